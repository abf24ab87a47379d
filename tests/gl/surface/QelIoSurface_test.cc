#include "tests/gl/ChildProcess.h"
#include "tests/gl/GlTestSupport.h"
#include "platform/surface/QelIoSurface.hh"
#include "platform/QelLog.hh"
#include "tests/support/QelSurfaceObject.h"
#include "platform/surface/QelIoSurfaceObject.hh"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>

using namespace qel::surface;


namespace {

// A gradient with distinct bytes per pixel: red 4x, green 8y, blue 255 - 2x, alpha 255.
const char *const kGradientFragment =
    "#version 120\n"
    "void main() {\n"
    "    vec2 p = floor(gl_FragCoord.xy);\n"
    "    gl_FragColor = vec4(p.x * 4.0, p.y * 8.0, 255.0 - p.x * 2.0, 255.0) / 255.0;\n"
    "}\n";

// The gradient's bytes in memory order (B, G, R, A) at column x of row y (row 0 at the bottom).
std::array<uint8_t, 4> gradientAt(int x, int y)
{
    return {(uint8_t)(255 - 2 * x), (uint8_t)(8 * y), (uint8_t)(4 * x), 255};
}

size_t gradientMismatches(const uint8_t *bgra, int width, int height, int bytesPerRow)
{
    size_t wrong = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (memcmp(bgra + (size_t)y * bytesPerRow + 4 * x, gradientAt(x, y).data(), 4) != 0)
                ++wrong;
    return wrong;
}

// Renders the gradient into the texture of a surface from the pool and publishes it; returns
// its id.
uint32_t publishGradient(int width, int height)
{
    uint32_t id = 0;
    QelGlContext_perform([&](QelGlContextObj context) {
        GLuint texture = 0;
        QelIoSurfaceRef surface =
            QelIoSurfacePool_use(context, (unsigned short)width, (unsigned short)height, &texture);
        ASSERT_NE(surface, nullptr);
        ASSERT_NE(texture, 0u);
        GLuint program = gltest::program(context, gltest::kPositionVertex, kGradientFragment);
        gltest::draw(program, GL_TEXTURE_RECTANGLE, texture, width, height, GL_TRIANGLE_STRIP, gltest::quad());
        id = QelIoSurfacePool_getId(surface);
        EXPECT_TRUE(QelIoSurfacePool_disuseReadingTexture(surface, GL_TEXTURE_RECTANGLE, texture));
    });
    return id;
}

bool objectExists(uint32_t id)
{
    int fd = shm_open(objectName(id).c_str(), O_RDONLY, 0);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

// The ids of the objects whose header names `pid` as the owner.
std::set<uint32_t> objectsOwnedBy(pid_t pid)
{
    std::set<uint32_t> ids;
    DIR *folder = opendir("/dev/shm");
    if (!folder)
        return ids;
    while (dirent *entry = readdir(folder)) {
        unsigned id = 0;
        if (sscanf(entry->d_name, "qel-iosurface-%u", &id) != 1)
            continue;
        int fd = shm_open(objectName(id).c_str(), O_RDONLY, 0);
        if (fd < 0)
            continue;
        uint8_t header[kHeaderSize];
        if (pread(fd, header, kHeaderSize, 0) == (ssize_t)kHeaderSize) {
            int32_t owner;
            memcpy(&owner, header + kOwnerPidOffset, 4);
            if (owner == pid)
                ids.insert(id);
        }
        close(fd);
    }
    closedir(folder);
    return ids;
}

using Header = qeltest::SurfaceHeader;

uint32_t makeObject(const Header &h, size_t objectSize = 0, uint32_t id = 0)
{
    uint32_t made = qeltest::makeSurfaceObject(h, objectSize, id);
    EXPECT_NE(made, 0u) << strerror(errno);
    return made;
}

}  // namespace

// Run by the round-trip test in a child process it starts; skipped otherwise.
TEST(SurfaceChild, PublishesAGradient)
{
    int toParent = -1, fromParent = -1;
    if (!gltest::childDescriptors("QEL_SURFACE_CHILD_FDS", toParent, fromParent))
        GTEST_SKIP() << "runs in the child of Surface.AForkedChildPublishesAndThenLeavesNothingBehind";
    uint32_t id = publishGradient(64, 32);
    ASSERT_EQ(write(toParent, &id, sizeof id), (ssize_t)sizeof id);
    ASSERT_TRUE(gltest::awaitParent(fromParent));
}

TEST(Surface, AForkedChildPublishesAndThenLeavesNothingBehind)
{
    gltest::Child child = gltest::startChild("QEL_SURFACE_CHILD_FDS", "SurfaceChild.PublishesAGradient");
    ASSERT_GT(child.pid, 0);

    uint32_t id = 0;
    ASSERT_TRUE(gltest::readWord(child, id)) << "the child published nothing";
    EXPECT_TRUE(objectsOwnedBy(child.pid).count(id));

    QelIoSurfaceRef surface = QelIoSurfaceLookup(id);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(QelIoSurface_getWidth(surface), 64u);
    EXPECT_EQ(QelIoSurface_getHeight(surface), 32u);
    EXPECT_EQ(QelIoSurface_getBytesPerRow(surface), 256u);
    EXPECT_EQ(QelIoSurface_getPublishSequence(surface), 1u);
    EXPECT_EQ(gradientMismatches(QelIoSurface_getBaseAddress(surface), 64, 32, 256), 0u);
    // Bound to a rectangle texture, the same pixels.
    QelGlContext_perform([&](QelGlContextObj context) {
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_RECTANGLE, texture);
        EXPECT_EQ(QelGlTexImageIoSurface2D(context, GL_TEXTURE_RECTANGLE, GL_RGBA, 64, 32, GL_BGRA,
                                           GL_UNSIGNED_INT_8_8_8_8_REV, surface, 0),
                  kQelGlNoError);
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        EXPECT_EQ(gradientMismatches(gltest::pixels(texture, 64, 32).data(), 64, 32, 256), 0u);
        glDeleteTextures(1, &texture);
    });
    QelIoSurfacePool_signal(surface);
    EXPECT_EQ(QelIoSurface_getSignalSequence(surface), 1u);
    QelIoSurface_release(surface);

    qel::runner::ProgramExit exit = gltest::finishChild(child);
    EXPECT_TRUE(exit.exited && exit.status == 0) << qel::runner::describe(exit);
    EXPECT_FALSE(objectExists(id));
    EXPECT_TRUE(objectsOwnedBy(child.pid).empty());
}

TEST(Surface, UnsignalledPublicationsStayWithinTheCap)
{
    setPoolLimits(8, 60);
    std::set<uint32_t> ids;
    size_t mostOwned = 0;
    QelGlContext_perform([&](QelGlContextObj context) {
        for (int i = 0; i < 1000; ++i) {
            GLuint texture = 0;
            QelIoSurfaceRef surface = QelIoSurfacePool_use(context, 24, 16, &texture);
            ASSERT_NE(surface, nullptr) << i;
            ids.insert(QelIoSurfacePool_getId(surface));
            ASSERT_TRUE(QelIoSurfacePool_disuseReadingTexture(surface, GL_TEXTURE_RECTANGLE, texture)) << i;
            mostOwned = std::max(mostOwned, ownedIds().size());
        }
    });
    EXPECT_EQ(ids.size(), 8u);
    EXPECT_EQ(mostOwned, 8u);
    EXPECT_EQ(poolStatistics().awaitingSignal, 8u);
    EXPECT_LE(objectsOwnedBy(getpid()).size(), 8u);

    // Other sizes at the cap: the oldest surfaces are evicted, and their objects unlinked.
    QelGlContext_perform([&](QelGlContextObj context) {
        for (int i = 0; i < 20; ++i) {
            GLuint texture = 0;
            QelIoSurfaceRef surface = QelIoSurfacePool_use(context, (unsigned short)(8 + i % 4), 8, &texture);
            ASSERT_NE(surface, nullptr) << i;
            ASSERT_TRUE(QelIoSurfacePool_disuseReadingTexture(surface, GL_TEXTURE_RECTANGLE, texture)) << i;
        }
    });
    std::vector<uint32_t> owned = ownedIds();
    EXPECT_LE(owned.size(), 8u);
    EXPECT_EQ(objectsOwnedBy(getpid()), std::set<uint32_t>(owned.begin(), owned.end()));
    for (uint32_t id : ids) {
        if (!std::count(owned.begin(), owned.end(), id)) {
            EXPECT_FALSE(objectExists(id)) << id;
        }
    }
    setPoolLimits(8, 1.0);
}

TEST(Surface, ASignalledSurfaceIsReusedAndAnUnsignalledOneWaits)
{
    setPoolLimits(8, 60);
    uint32_t first = publishGradient(32, 16);
    uint32_t second = publishGradient(32, 16);
    EXPECT_NE(first, second) << "an unsignalled surface was overwritten before the timeout";

    QelIoSurfaceRef received = QelIoSurfaceLookup(first);
    ASSERT_NE(received, nullptr);
    QelIoSurfacePool_signal(received);
    QelIoSurface_release(received);
    EXPECT_EQ(publishGradient(32, 16), first);

    // After the timeout an unsignalled one is reused too: no new object.
    setPoolLimits(8, 0);
    size_t owned = ownedIds().size();
    uint32_t third = publishGradient(32, 16);
    EXPECT_TRUE(third == first || third == second);
    EXPECT_EQ(ownedIds().size(), owned);

    // The publication carries the gradient and a new publish sequence.
    QelIoSurfaceRef again = QelIoSurfaceLookup(third);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(gradientMismatches(QelIoSurface_getBaseAddress(again), 32, 16, 128), 0u);
    EXPECT_EQ(QelIoSurface_getPublishSequence(again), 2u);
    QelIoSurface_release(again);
    setPoolLimits(8, 1.0);
}

// An object nobody holds is a leftover, whatever pid its header names (a pid means nothing in
// another pid namespace), with a header or none written yet; one that a live owner holds
// stays, as do objects of another magic or version. A receiver takes no hold: its mappings
// neither keep a leftover nor lose an owner its objects.
TEST(Surface, LeftoversAreTheObjectsNobodyHolds)
{
    const size_t whole = kHeaderSize + 4 * 4 * 4;
    Header earlier;
    earlier.version = 1;
    Header foreign;
    foreign.magic = "NOTOURS!";
    Header mine;
    mine.ownerPid = getpid();
    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
        bool held, removed;
    } cases[] = {
        {"a header, held", qeltest::surfaceBytes(Header()), true, false},
        {"a header, held by nobody", qeltest::surfaceBytes(Header()), false, true},
        {"a header naming this process, held by nobody", qeltest::surfaceBytes(mine), false, true},
        {"no header written yet, held", std::vector<uint8_t>(whole), true, false},
        {"no header written yet, held by nobody", std::vector<uint8_t>(whole), false, true},
        {"empty, held by nobody", {}, false, true},
        {"version 1, held by nobody", qeltest::surfaceBytes(earlier), false, false},
        {"another magic, held by nobody", qeltest::surfaceBytes(foreign), false, false},
    };
    std::vector<uint32_t> ids;
    for (const auto &c : cases) {
        ids.push_back(qeltest::makeSurfaceObject(c.bytes));
        ASSERT_NE(ids.back(), 0u) << c.what;
        if (!c.held)
            qeltest::releaseSurfaceObject(ids.back());
    }
    // A receiver that still maps a leftover keeps none of its memory: it is emptied.
    QelIoSurfaceRef received = QelIoSurfaceLookup(ids[1]);
    ASSERT_NE(received, nullptr);
    std::vector<uint8_t> pixels(4 * 4 * 4);
    EXPECT_TRUE(QelIoSurface_copyPixels(received, 0, 4, 4, pixels.data()));
    // This process's own surface, which its receiver has opened, read and released (its
    // mapping kept for the next lookup).
    uint32_t owned = publishGradient(8, 8);
    QelIoSurfaceRef own = QelIoSurfaceLookup(owned);
    ASSERT_NE(own, nullptr);
    QelIoSurfacePool_signal(own);
    QelIoSurface_release(own);

    removeLeftovers();
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(objectExists(ids[i]), !cases[i].removed) << cases[i].what;
    EXPECT_FALSE(QelIoSurface_copyPixels(received, 0, 4, 4, pixels.data()));
    QelIoSurface_release(received);
    EXPECT_TRUE(objectExists(owned));
    for (uint32_t id : ids)
        qeltest::removeSurfaceObject(id);
}

// A program killed while it publishes holds its objects no more: a scan removes them.
TEST(Surface, AKilledPublishersObjectsAreRemoved)
{
    gltest::Child child = gltest::startChild("QEL_SURFACE_CHILD_FDS", "SurfaceChild.PublishesAGradient");
    ASSERT_GT(child.pid, 0);
    uint32_t id = 0;
    ASSERT_TRUE(gltest::readWord(child, id)) << "the child published nothing";
    removeLeftovers();
    EXPECT_TRUE(objectExists(id)) << "a live owner's object was removed";

    child.process->kill(SIGKILL);
    qel::runner::ProgramExit exit = child.process->wait(60);
    EXPECT_EQ(exit.signal, SIGKILL) << qel::runner::describe(exit);
    close(child.fromChild);
    close(child.toChild);
    // The kernel may let go of the killed child's hold a little after its end: waited for.
    removeObjects(child.pid, 10);
    EXPECT_FALSE(objectExists(id));
}

TEST(Surface, LookupRefusesWhatIsNotAValidSurface)
{
    Header base;
    struct Case {
        const char *what;
        Header header;
        size_t objectSize;
        const char *reason;
    };
    std::vector<Case> cases;
    auto add = [&](const char *what, auto change, size_t objectSize, const char *reason) {
        Header h = base;
        change(h);
        cases.push_back({what, h, objectSize, reason});
    };
    add("wrong magic", [](Header &h) { h.magic = "QELSURF2"; }, 0, "has no surface magic");
    add("version 1", [](Header &h) { h.version = 1; }, 0, "has an unknown version");
    add("RGBA pixels", [](Header &h) { h.format = "RGBA"; }, 0, "has an unknown pixel format");
    add("taller than the object", [](Header &h) { h.height = 1000; }, kHeaderSize + 16 * 4, "is smaller than its pixels");
    add("wider than a surface can be", [](Header &h) { h.width = 100000; h.bytesPerRow = 400000; h.height = 1; },
        0, "has a size outside the surface limits");
    add("padded rows", [](Header &h) { h.bytesPerRow = 20; }, 0, "has bytes per row other than 4 x width");
    add("no header", [](Header &) {}, 10, "is smaller than a surface header");

    for (const Case &c : cases) {
        uint32_t id = makeObject(c.header, c.objectSize);
        qel::log::Capture capture;
        EXPECT_EQ(QelIoSurfaceLookup(id), nullptr) << c.what;
        EXPECT_EQ(capture.count(c.reason), 1u) << c.what;
        qeltest::removeSurfaceObject(id);
    }

    // A header claiming 16384 x 16384 pixels on a sparse object of that size, which holds
    // memory for its header alone: refused before anything of it is mapped.
    {
        Header huge = base;
        huge.width = huge.height = 16384;
        huge.bytesPerRow = 4 * 16384;
        uint32_t id = qeltest::makeSurfaceObject(qeltest::surfaceBytes(huge, kHeaderSize), 0,
                                                 kHeaderSize + (size_t)4 * 16384 * 16384);
        ASSERT_NE(id, 0u);
        qel::log::Capture capture;
        EXPECT_EQ(QelIoSurfaceLookup(id), nullptr);
        EXPECT_EQ(capture.count("does not hold its pixels"), 1u);
        qeltest::removeSurfaceObject(id);
    }

    qel::log::Capture capture;
    EXPECT_EQ(QelIoSurfaceLookup(0), nullptr);
    EXPECT_EQ(QelIoSurfaceLookup(0x80000000u), nullptr);
    EXPECT_EQ(capture.count("is not a surface id"), 2u);
    uint32_t gone = makeObject(base);
    qeltest::removeSurfaceObject(gone);
    EXPECT_EQ(QelIoSurfaceLookup(gone), nullptr);
    EXPECT_EQ(capture.count("can't be opened"), 1u);
}

TEST(Surface, UploadTakesAnyPartFromTheBottomLeftButNeverMore)
{
    Header header;  // 4 x 4, pixel (x, y) = x, y, x + y, 255
    uint32_t id = makeObject(header);
    QelIoSurfaceRef surface = QelIoSurfaceLookup(id);
    ASSERT_NE(surface, nullptr);
    QelGlContext_perform([&](QelGlContextObj context) {
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_RECTANGLE, texture);
        auto upload = [&](GLsizei w, GLsizei h, GLenum format, GLenum type, GLuint plane) {
            return QelGlTexImageIoSurface2D(context, GL_TEXTURE_RECTANGLE, GL_RGBA, w, h, format, type, surface, plane);
        };
        EXPECT_EQ(upload(5, 4, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, 0), kQelGlBadValue);
        EXPECT_EQ(upload(4, 5, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, 0), kQelGlBadValue);
        EXPECT_EQ(upload(0, 4, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, 0), kQelGlBadValue);
        EXPECT_EQ(upload(4, 4, GL_RGBA, GL_UNSIGNED_BYTE, 0), kQelGlBadFormat);
        EXPECT_EQ(upload(4, 4, GL_BGRA, GL_UNSIGNED_BYTE, 1), kQelGlBadSurface);
        EXPECT_EQ(QelGlTexImageIoSurface2D(context, GL_TEXTURE_3D, GL_RGBA, 4, 4, GL_BGRA, GL_UNSIGNED_BYTE, surface, 0),
                  kQelGlBadTarget);
        EXPECT_STREQ(QelGlErrorString(kQelGlBadValue), "invalid size: 0 or larger than the surface");

        // A 2 x 3 part keeps the surface's rows: its pixel (1, 2) is the surface's (1, 2).
        GLint rowLength = -1;
        EXPECT_EQ(upload(2, 3, GL_BGRA, GL_UNSIGNED_BYTE, 0), kQelGlNoError);
        glGetIntegerv(GL_UNPACK_ROW_LENGTH, &rowLength);
        EXPECT_EQ(rowLength, 0) << "the unpack state was left changed";
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        std::vector<uint8_t> part = gltest::pixels(texture, 2, 3);
        const uint8_t expected[4] = {1, 2, 3, 255};
        EXPECT_EQ(memcmp(part.data() + (2 * 2 + 1) * 4, expected, 4), 0);
        glDeleteTextures(1, &texture);
    });
    QelIoSurface_release(surface);
    qeltest::removeSurfaceObject(id);
}

// The owner's write sequence one above its publish sequence: it is writing the pixels. A read
// that begins then, or during which the owner takes the surface back, is torn, for the
// receiver's own read, the upload and the library's image made from the image's form; a read
// of the publication before and after is whole.
TEST(Surface, AReadWhileTheOwnerWritesIsTorn)
{
    Header header;
    header.published = 3;
    header.writing = true;
    uint32_t id = makeObject(header);
    QelIoSurfaceRef surface = QelIoSurfaceLookup(id);
    ASSERT_NE(surface, nullptr);
    int fd = shm_open(objectName(id).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    auto setSequence = [&](size_t offset, uint64_t value) {
        ASSERT_EQ(pwrite(fd, &value, sizeof value, (off_t)offset), (ssize_t)sizeof value);
    };

    uint64_t sequence = 0;
    EXPECT_FALSE(QelIoSurface_beginRead(surface, &sequence));
    EXPECT_EQ(sequence, 3u);
    EXPECT_EQ(gltest::uploadSurface(surface, 4, 4), kQelGlSurfaceTorn);
    {
        qel::log::Capture capture;
        EXPECT_FALSE(qeltest::libraryReadsImage(id));
        EXPECT_EQ(capture.count("Error in CGLTexImageIOSurface2D(): the surface was written again while it was read"),
                  1u);
    }

    // Published: whole; then taken back between the start and the end of a read: torn.
    setSequence(kPublishSequenceOffset, 4);
    ASSERT_TRUE(QelIoSurface_beginRead(surface, &sequence));
    EXPECT_EQ(sequence, 4u);
    EXPECT_TRUE(QelIoSurface_endRead(surface, sequence));
    EXPECT_EQ(gltest::uploadSurface(surface, 4, 4), kQelGlNoError);
    EXPECT_TRUE(qeltest::libraryReadsImage(id));
    setSequence(kWriteSequenceOffset, 5);
    EXPECT_FALSE(QelIoSurface_endRead(surface, sequence));
    setSequence(kPublishSequenceOffset, 5);
    EXPECT_FALSE(QelIoSurface_endRead(surface, sequence));
    close(fd);
    QelIoSurface_release(surface);
    qeltest::removeSurfaceObject(id);
}

TEST(Surface, ReadsOfAnObjectThatShrankUnderThemFailAndLeaveTheProcessUp)
{
    // The owner truncates the object after it was opened: every read of it fails (none
    // raises SIGBUS), and once it is whole again the reads work again.
    Header header;
    header.width = header.height = 64;
    header.bytesPerRow = 256;
    uint32_t id = makeObject(header);
    int fd = shm_open(objectName(id).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    QelIoSurfaceRef surface = QelIoSurfaceLookup(id);
    ASSERT_NE(surface, nullptr);
    std::vector<uint8_t> pixels(64 * 64 * 4);
    auto upload = [&] { return gltest::uploadSurface(surface, 64, 64); };
    struct Case {
        const char *what;
        off_t size;
        bool readable;
    };
    for (const Case &c : {Case{"to its header", (off_t)kHeaderSize, false}, Case{"to nothing", 0, false},
                          Case{"by its last row", (off_t)(kHeaderSize + 63 * 256), false}}) {
        ASSERT_EQ(ftruncate(fd, c.size), 0) << c.what;
        EXPECT_FALSE(QelIoSurface_copyPixels(surface, 0, 64, 64, pixels.data())) << c.what;
        EXPECT_EQ(upload(), kQelGlSurfaceChanged) << c.what;
        EXPECT_EQ(QelIoSurface_getPublishSequence(surface), 0u) << c.what;
        QelIoSurfacePool_signal(surface);
    }
    // The rows that are still there can be read on their own.
    EXPECT_TRUE(QelIoSurface_copyPixels(surface, 0, 63, 64, pixels.data()));
    EXPECT_STREQ(QelGlErrorString(kQelGlSurfaceChanged), "the surface shrank while it was read");

    std::vector<uint8_t> whole = qeltest::surfaceBytes(header);
    ASSERT_EQ(pwrite(fd, whole.data(), whole.size(), 0), (ssize_t)whole.size());
    EXPECT_TRUE(QelIoSurface_copyPixels(surface, 0, 64, 64, pixels.data()));
    EXPECT_EQ(memcmp(pixels.data(), whole.data() + kHeaderSize, pixels.size()), 0);
    EXPECT_EQ(upload(), kQelGlNoError);
    QelIoSurface_release(surface);

    // Truncated to nothing between its lookups: refused, logged.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    qel::log::Capture capture;
    EXPECT_EQ(QelIoSurfaceLookup(id), nullptr);
    EXPECT_EQ(capture.count("is smaller than a surface header"), 1u);
    close(fd);
    qeltest::removeSurfaceObject(id);
}

TEST(Surface, APublicationCanBeReadStraightFromTheSendersTexture)
{
    const int width = 8, height = 4;
    std::vector<uint8_t> gradient;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::array<uint8_t, 4> pixel = gradientAt(x, y);
            gradient.insert(gradient.end(), pixel.begin(), pixel.end());
        }
    uint32_t id = 0;
    QelGlContext_perform([&](QelGlContextObj context) {
        GLuint colour = 0, depth = 0;
        glGenTextures(1, &colour);
        glBindTexture(GL_TEXTURE_2D, colour);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, gradient.data());
        glGenTextures(1, &depth);
        glBindTexture(GL_TEXTURE_2D, depth);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT24, width, height, 0, GL_DEPTH_COMPONENT, GL_FLOAT, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        GLuint own = 0;
        QelIoSurfaceRef surface = QelIoSurfacePool_use(context, width, height, &own);
        ASSERT_NE(surface, nullptr);
        size_t inUse = poolStatistics().inUse;

        // A texture that can't be a colour attachment is not read: the surface stays in use.
        EXPECT_FALSE(QelIoSurfacePool_disuseReadingTexture(surface, GL_TEXTURE_2D, depth));
        EXPECT_EQ(poolStatistics().inUse, inUse);
        GLint readFramebuffer = -1;
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
        EXPECT_EQ(readFramebuffer, 0);

        EXPECT_TRUE(QelIoSurfacePool_disuseReadingTexture(surface, GL_TEXTURE_2D, colour));
        EXPECT_EQ(poolStatistics().inUse, inUse - 1);
        id = QelIoSurfacePool_getId(surface);
        glDeleteTextures(1, &colour);
        glDeleteTextures(1, &depth);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    });
    QelIoSurfaceRef received = QelIoSurfaceLookup(id);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(gradientMismatches(QelIoSurface_getBaseAddress(received), width, height, 4 * width), 0u);
    EXPECT_EQ(QelIoSurface_getPublishSequence(received), QelIoSurface_getSignalSequence(received) + 1);
    QelIoSurfacePool_signal(received);
    QelIoSurface_release(received);
}

// A surface gets its GL texture at the first use that asks for one, and keeps it for later
// uses; one published from the sender's own texture has none.
TEST(Surface, ASurfaceHasATextureOnlyOnceAUseAsksForOne)
{
    setPoolLimits(8, 60);
    const int width = 21, height = 13;  // a size of this test's own
    size_t textures = poolStatistics().textures;
    uint32_t id = 0;
    QelGlContext_perform([&](QelGlContextObj context) {
        std::vector<uint8_t> white(4 * width * height, 255);
        GLuint colour = 0;
        glGenTextures(1, &colour);
        glBindTexture(GL_TEXTURE_2D, colour);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, white.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        QelIoSurfaceRef surface = QelIoSurfacePool_use(context, width, height, nullptr);
        ASSERT_NE(surface, nullptr);
        EXPECT_TRUE(QelIoSurfacePool_disuseReadingTexture(surface, GL_TEXTURE_2D, colour));
        id = QelIoSurfacePool_getId(surface);
        glDeleteTextures(1, &colour);
    });
    EXPECT_EQ(poolStatistics().textures, textures);
    QelIoSurfaceRef received = QelIoSurfaceLookup(id);
    ASSERT_NE(received, nullptr);
    uint64_t sequence = 0;
    EXPECT_TRUE(QelIoSurface_beginRead(received, &sequence));
    EXPECT_EQ(sequence, 1u);
    EXPECT_EQ(QelIoSurface_getBaseAddress(received)[0], 255);
    QelIoSurfacePool_signal(received);

    // Asked for, the texture is made for the surface already published, and drawn into; a
    // later use gets the same texture.
    EXPECT_EQ(publishGradient(width, height), id);
    EXPECT_EQ(poolStatistics().textures, textures + 1);
    EXPECT_EQ(gradientMismatches(QelIoSurface_getBaseAddress(received), width, height, 4 * width), 0u);
    EXPECT_EQ(QelIoSurface_getPublishSequence(received), 2u);
    QelIoSurface_release(received);
    received = QelIoSurfaceLookup(id);  // a receiver signals the publication it opened
    ASSERT_NE(received, nullptr);
    QelIoSurfacePool_signal(received);
    QelIoSurface_release(received);
    QelGlContext_perform([&](QelGlContextObj context) {
        GLuint first = 0, again = 0;
        QelIoSurfaceRef surface = QelIoSurfacePool_use(context, width, height, &first);
        ASSERT_EQ(QelIoSurfacePool_getId(surface), id);
        QelIoSurfacePool_giveBack(surface);
        surface = QelIoSurfacePool_use(context, width, height, &again);
        EXPECT_EQ(again, first);
        EXPECT_NE(again, 0u);
        QelIoSurfacePool_giveBack(surface);
    });
    EXPECT_EQ(poolStatistics().textures, textures + 1);
    setPoolLimits(8, 1.0);
}

TEST(Surface, ASurfaceGivenBackIsNotPublished)
{
    setPoolLimits(8, 60);
    // A surface made for a use and given back leaves no object behind, in the pool's count
    // nor in /dev/shm. (Made at the cap, it may have evicted another: tests before this one in
    // the same process leave surfaces in the pool.)
    std::vector<uint32_t> before = ownedIds();
    uint32_t givenBack = 0;
    QelGlContext_perform([&](QelGlContextObj context) {
        GLuint texture = 0;
        QelIoSurfaceRef surface = QelIoSurfacePool_use(context, 24, 12, &texture);
        ASSERT_NE(surface, nullptr);
        givenBack = QelIoSurfacePool_getId(surface);
        EXPECT_FALSE(std::count(before.begin(), before.end(), givenBack)) << "not a surface made for this use";
        EXPECT_TRUE(objectExists(givenBack));
        QelIoSurfacePool_giveBack(surface);
    });
    std::vector<uint32_t> after = ownedIds();
    EXPECT_FALSE(std::count(after.begin(), after.end(), givenBack));
    EXPECT_LE(after.size(), before.size());
    EXPECT_FALSE(objectExists(givenBack));
    EXPECT_EQ(poolStatistics().inUse, 0u);

    // A published surface taken again and given back keeps its publication: the same
    // sequence and pixels, and a later use takes it again.
    uint32_t id = publishGradient(24, 12);
    QelIoSurfaceRef received = QelIoSurfaceLookup(id);
    ASSERT_NE(received, nullptr);
    QelIoSurfacePool_signal(received);
    uint64_t sequence = QelIoSurface_getPublishSequence(received);
    QelGlContext_perform([&](QelGlContextObj context) {
        GLuint texture = 0;
        QelIoSurfaceRef surface = QelIoSurfacePool_use(context, 24, 12, &texture);
        ASSERT_EQ(QelIoSurfacePool_getId(surface), id);
        glClearTexImage(texture, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);  // a drawing that failed half-way
        QelIoSurfacePool_giveBack(surface);
    });
    EXPECT_EQ(QelIoSurface_getPublishSequence(received), sequence);
    EXPECT_EQ(gradientMismatches(QelIoSurface_getBaseAddress(received), 24, 12, 4 * 24), 0u);
    EXPECT_EQ(poolStatistics().inUse, 0u);
    EXPECT_EQ(publishGradient(24, 12), id);
    QelIoSurface_release(received);
    setPoolLimits(8, 1.0);
}

// The sender's disuse publishes what its use made: after a use that asked for the surface's
// texture, the pixels drawn into it; after a use that asked for none, the pixels written into the
// object, not the texture's older ones under the new sequence (the surface keeps the texture an
// earlier use asked for).
TEST(Surface, ADisusePublishesWhatItsUseMade)
{
    setPoolLimits(8, 60);
    const int width = 19, height = 7;  // a size of this test's own
    // What a receiver reads whole, with the sequence it was published under.
    auto receive = [&](uint32_t id, uint64_t &sequence) {
        std::vector<uint8_t> bytes(4 * width * height);
        QelIoSurfaceRef received = QelIoSurfaceLookup(id);
        EXPECT_NE(received, nullptr);
        if (!received)
            return bytes;
        EXPECT_EQ(pixelsToWrite(received), nullptr) << "a receiver's surface is not the sender's to write";
        EXPECT_TRUE(QelIoSurface_beginRead(received, &sequence) &&
                    QelIoSurface_copyPixels(received, 0, height, width, bytes.data()) &&
                    QelIoSurface_endRead(received, sequence));
        QelIoSurfacePool_signal(received);
        QelIoSurface_release(received);
        return bytes;
    };
    auto gradientMatches = [&](const std::vector<uint8_t> &bytes) {
        return gradientMismatches(bytes.data(), width, height, 4 * width) == 0;
    };

    // Drawn into the surface's texture.
    uint32_t id = 0;
    QelGlContext_perform([&](QelGlContextObj context) {
        GLuint texture = 0;
        QelIoSurfaceRef surface = QelIoSurfacePool_use(context, width, height, &texture);
        ASSERT_NE(surface, nullptr);
        ASSERT_NE(texture, 0u);
        GLuint program = gltest::program(context, gltest::kPositionVertex, kGradientFragment);
        gltest::draw(program, GL_TEXTURE_RECTANGLE, texture, width, height, GL_TRIANGLE_STRIP, gltest::quad());
        id = QelIoSurfacePool_getId(surface);
        QelIoSurfacePool_disuse(surface);
    });
    uint64_t sequence = 0;
    EXPECT_TRUE(gradientMatches(receive(id, sequence)));
    EXPECT_EQ(sequence, 1u);

    // Written into the object by a use without the texture, which still holds the gradient.
    std::vector<uint8_t> written(4 * width * height);
    for (size_t i = 0; i < written.size(); ++i)
        written[i] = (uint8_t)(i * 7 + 3);
    QelGlContext_perform([&](QelGlContextObj context) {
        QelIoSurfaceRef surface = QelIoSurfacePool_use(context, width, height, nullptr);
        ASSERT_EQ(QelIoSurfacePool_getId(surface), id);
        uint8_t *pixels = pixelsToWrite(surface);
        ASSERT_NE(pixels, nullptr);
        memcpy(pixels, written.data(), written.size());
        QelIoSurfacePool_disuse(surface);
        EXPECT_EQ(pixelsToWrite(surface), nullptr) << "published: no longer the sender's to write";
        QelIoSurfacePool_disuse(surface);  // not in use: nothing happens
    });
    EXPECT_EQ(receive(id, sequence), written);
    EXPECT_EQ(sequence, 2u);
    EXPECT_EQ(poolStatistics().inUse, 0u);

    // A use that asks for the texture again gets the same one, and its drawing is published.
    QelGlContext_perform([&](QelGlContextObj context) {
        GLuint texture = 0;
        QelIoSurfaceRef surface = QelIoSurfacePool_use(context, width, height, &texture);
        ASSERT_EQ(QelIoSurfacePool_getId(surface), id);
        const uint8_t blue[4] = {255, 0, 0, 255};
        glClearTexImage(texture, 0, GL_BGRA, GL_UNSIGNED_BYTE, blue);
        QelIoSurfacePool_disuse(surface);
    });
    std::vector<uint8_t> blues(4 * width * height);
    for (size_t i = 0; i < blues.size(); i += 4)
        memcpy(&blues[i], std::array<uint8_t, 4>{255, 0, 0, 255}.data(), 4);
    EXPECT_EQ(receive(id, sequence), blues);
    EXPECT_EQ(sequence, 3u);

    QelIoSurfacePool_disuse(nullptr);
    EXPECT_EQ(pixelsToWrite(nullptr), nullptr);
    setPoolLimits(8, 1.0);
}

TEST(Surface, AnObjectMadeAgainUnderItsIdIsReadAnew)
{
    // A receiver keeps the mapping of a surface it opened after releasing it; one made again
    // under the same id must not be read through that old mapping.
    Header header;  // 4 x 4, pixel (x, y) = x, y, x + y, 255
    uint32_t id = makeObject(header);
    auto pixelOne = [&] {
        QelIoSurfaceRef surface = QelIoSurfaceLookup(id);
        EXPECT_NE(surface, nullptr);
        std::array<uint8_t, 4> pixel{};
        if (surface) {
            memcpy(pixel.data(), QelIoSurface_getBaseAddress(surface) + 4, 4);
            QelIoSurface_release(surface);
        }
        return pixel;
    };
    EXPECT_EQ(pixelOne(), (std::array<uint8_t, 4>{1, 0, 1, 255}));
    EXPECT_EQ(pixelOne(), (std::array<uint8_t, 4>{1, 0, 1, 255}));

    // The same id and size, another object with other pixels.
    ASSERT_TRUE(qeltest::removeSurfaceObject(id));
    header.firstByte = 100;
    ASSERT_EQ(makeObject(header, 0, id), id);
    EXPECT_EQ(pixelOne(), (std::array<uint8_t, 4>{101, 0, 1, 255}));
    qeltest::removeSurfaceObject(id);
}
