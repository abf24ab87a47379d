// Surfaces in a /dev/shm without room for them (a 4 MiB tmpfs of a child process's own, or,
// for the owner's side where the machine allows no such child, reservations made to fail):
// the owner's frame publishes null and the process goes on, and publishes again once there is
// room; a receiver of an object with pages missing in a full /dev/shm fails its read, never
// the process.

#include "tests/gl/GlTestSupport.h"
#include "library/QelImageComparisons.h"
#include "library/QelImageJson.h"
#include "platform/surface/QelIoSurface.hh"
#include "platform/surface/QelIoSurfaceObject.hh"
#include "platform/QelLog.hh"
#include "tests/support/QelSmallShm.h"
#include "tests/support/QelSurfaceObject.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace qel::surface;

namespace {

constexpr size_t kShmBytes = 4 << 20;

// A solid image of the size (retained: the caller releases it).
QelImage solidImage(uint32_t width, uint32_t height)
{
    QelImage image = QelImage_makeColorImage({0, 1, 0, 1}, width, height);
    QelImage_retain(image);
    return image;
}

// The image's interprocess form as text ("null" when there is none) and its surface id.
std::string publish(QelImage image, uint32_t *id = nullptr)
{
    json_object *json = QelImage_getInterprocessJson(image);
    std::string text = json ? json_object_to_json_string_ext(json, JSON_C_TO_STRING_PLAIN) : "null";
    json_object *member = nullptr;
    if (id)
        *id = json && json_object_object_get_ex(json, "ioSurface", &member) ? (uint32_t)json_object_get_int(member) : 0;
    json_object_put(json);
    return text;
}

// Reads the published surface as the runner client does (open, copy, signal) and tells
// whether every pixel is opaque green.
bool readsGreen(uint32_t id, uint32_t width, uint32_t height)
{
    QelIoSurfaceRef surface = QelIoSurfaceLookup(id);
    if (!surface)
        return false;
    std::vector<uint8_t> pixels(4 * (size_t)width * height);
    bool copied = QelIoSurface_copyPixels(surface, 0, height, width, pixels.data());
    QelIoSurfacePool_signal(surface);
    QelIoSurface_release(surface);
    return copied && gltest::countOther(pixels, 0, 255, 0, 255) == 0;
}

}  // namespace

TEST(SurfaceRoomChild, AFrameWithoutRoomPublishesNullAndALaterOneWithRoomPublishes)
{
    if (!qeltest::inSmallShm())
        GTEST_SKIP() << "runs in the child of SurfaceRoom.AFrameWithoutRoomPublishesNullAndALaterOneWithRoomPublishes";
    ASSERT_LE(qeltest::shmRoomLeft(), kShmBytes);
    setPoolLimits(8, 60);
    qel::log::Capture capture;
    const char *const kOutage = "Error: Couldn't reserve the memory of a";

    // Larger than /dev/shm: null, frame after frame, logged once with the reason; no object is
    // left behind.
    QelImage fullHd = solidImage(1920, 1080);
    for (int frame = 0; frame < 3; ++frame)
        EXPECT_EQ(publish(fullHd), "null") << frame;
    EXPECT_EQ(capture.count(kOutage), 1u);
    EXPECT_EQ(capture.count("1920x1080 surface (8294464 bytes in /dev/shm): No space left on device"), 1u);
    EXPECT_TRUE(ownedIds().empty());
    QelImage_release(fullHd);

    // Room taken by another object: null; once it is given back, the same image publishes,
    // and the log says so once.
    QelImage small = solidImage(640, 360);
    {
        qeltest::ShmFiller other;
        EXPECT_EQ(publish(small), "null");
        EXPECT_EQ(capture.count(kOutage), 1u) << "the outage goes on: not logged again";
    }
    uint32_t smallId = 0;
    EXPECT_NE(publish(small, &smallId), "null");
    EXPECT_TRUE(readsGreen(smallId, 640, 360));
    EXPECT_EQ(capture.count("Surfaces can be made again."), 1u);
    QelImage_release(small);

    // Room held by this pool's own surfaces of other sizes: one a receiver still waits for is
    // kept (null, a new outage logged), one signalled gives its room up.
    QelImage wide = solidImage(1000, 600), narrow = solidImage(1000, 500);  // 2.4 MB + 2.0 MB > 4 MiB
    uint32_t wideId = 0, narrowId = 0;
    EXPECT_NE(publish(wide, &wideId), "null");
    EXPECT_EQ(publish(narrow), "null");
    EXPECT_EQ(capture.count(kOutage), 2u);
    EXPECT_TRUE(readsGreen(wideId, 1000, 600));  // signals it
    EXPECT_NE(publish(narrow, &narrowId), "null");
    EXPECT_TRUE(readsGreen(narrowId, 1000, 500));
    EXPECT_EQ(ownedIds(), std::vector<uint32_t>{narrowId});
    EXPECT_EQ(QelIoSurfaceLookup(wideId), nullptr);
    QelImage_release(wide);
    QelImage_release(narrow);
    setPoolLimits(8, 1.0);
}

TEST(SurfaceRoom, AFrameWithoutRoomPublishesNullAndALaterOneWithRoomPublishes)
{
    qeltest::SmallShmRun run = qeltest::runWithSmallShm(
        "SurfaceRoomChild.AFrameWithoutRoomPublishesNullAndALaterOneWithRoomPublishes", kShmBytes);
    if (run.skipReason.empty()) {
        EXPECT_TRUE(run.passed) << run.output;
        return;
    }
    // Where no /dev/shm of its own can be had, the pool's side alone, with the reservations
    // made to fail as they fail without room.
    printf("%s: the reservations are made to fail instead.\n", run.skipReason.c_str());
    setPoolLimits(8, 60);
    std::vector<uint32_t> owned = ownedIds();
    QelImage image = solidImage(48, 32);
    qel::log::Capture capture;
    failReservationsForTesting(ENOSPC);
    for (int frame = 0; frame < 3; ++frame)
        EXPECT_EQ(publish(image), "null") << frame;
    failReservationsForTesting(0);
    EXPECT_EQ(capture.count("Error: Couldn't reserve the memory of a 48x32 surface (6208 bytes in /dev/shm): "
                            "No space left on device."),
              1u);
    EXPECT_EQ(ownedIds(), owned);
    uint32_t id = 0;
    EXPECT_NE(publish(image, &id), "null");
    EXPECT_TRUE(readsGreen(id, 48, 32));
    EXPECT_EQ(capture.count("Surfaces can be made again."), 1u);
    QelImage_release(image);
    setPoolLimits(8, 1.0);
}

TEST(SurfaceRoomChild, AReceiverOfAnObjectWithPagesMissingFailsItsReadNotTheProcess)
{
    if (!qeltest::inSmallShm())
        GTEST_SKIP() << "runs in the child of SurfaceRoom.AReceiverOfAnObjectWithPagesMissingFailsItsReadNotTheProcess";
    qeltest::SurfaceHeader header;
    header.width = header.height = 256;
    header.bytesPerRow = 1024;
    const size_t size = kHeaderSize + 256 * 1024;
    const off_t middle = (off_t)(kHeaderSize + 128 * 1024) & ~(off_t)4095;

    // A hole among the pixels, with as much memory again reserved past the object's end, so
    // that its blocks in all seem enough: refused at the lookup.
    uint32_t holey = qeltest::makeSurfaceObject(header);
    ASSERT_NE(holey, 0u);
    int fd = shm_open(objectName(holey).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, middle, 4096), 0) << strerror(errno);
    ASSERT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, (off_t)size, 65536), 0) << strerror(errno);
    close(fd);
    {
        qeltest::ShmFiller full;
        qel::log::Capture capture;
        EXPECT_EQ(QelIoSurfaceLookup(holey), nullptr);
        EXPECT_EQ(capture.count("does not hold its pixels"), 1u);
    }
    qeltest::removeSurfaceObject(holey);

    // A whole object, opened; then its owner punches a hole among its pixels while /dev/shm is
    // full: the copy and the upload fail (the page can't be had), the process goes on, and
    // once there is room again the copy works.
    uint32_t id = qeltest::makeSurfaceObject(header);
    ASSERT_NE(id, 0u);
    QelIoSurfaceRef surface = QelIoSurfaceLookup(id);
    ASSERT_NE(surface, nullptr);
    std::vector<uint8_t> pixels(size - kHeaderSize);
    ASSERT_TRUE(QelIoSurface_copyPixels(surface, 0, 256, 256, pixels.data()));
    fd = shm_open(objectName(id).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, middle, 4096), 0) << strerror(errno);
    close(fd);
    {
        qeltest::ShmFiller full;
        EXPECT_FALSE(QelIoSurface_copyPixels(surface, 0, 256, 256, pixels.data()));
        EXPECT_EQ(gltest::uploadSurface(surface, 256, 256), kQelGlSurfaceChanged);
        QelIoSurfacePool_signal(surface);  // the header's page is there
    }
    EXPECT_TRUE(QelIoSurface_copyPixels(surface, 0, 256, 256, pixels.data()));
    QelIoSurface_release(surface);
    qeltest::removeSurfaceObject(id);
}

TEST(SurfaceRoom, AReceiverOfAnObjectWithPagesMissingFailsItsReadNotTheProcess)
{
    qeltest::expectPassesWithSmallShm(
        "SurfaceRoomChild.AReceiverOfAnObjectWithPagesMissingFailsItsReadNotTheProcess", kShmBytes);
}
