// The PNG files the frames command writes, read back with libpng: the pixels of every frame
// exactly, whatever its size and content, byte for byte the files of earlier versions, the
// same whether encoded from memory or straight from a surface, and in the export's frame
// order.

#include "tools/runner/QelFrameFile.h"
#include "tools/runner/QelPngEncoder.h"
#include "tools/runner/QelPngExport.h"
#include "tools/runner/QelSurfaceImage.h"
#include "tests/support/QelSanitizers.h"
#include "tests/support/QelSurfaceObject.h"
#include "tests/tools/QelPngDecode.h"
#include "tests/tools/QelToolsTestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

using qel::runner::Frame;

// The frame's pixels as PNG holds them: RGBA, top row first.
std::vector<uint8_t> rgbaTopFirst(const Frame &frame)
{
    std::vector<uint8_t> rgba;
    for (uint32_t y = frame.height; y-- > 0;)
        for (uint32_t x = 0; x < frame.width; ++x) {
            const uint8_t *p = frame.pixel(x, y);
            rgba.insert(rgba.end(), {p[2], p[1], p[0], p[3]});
        }
    return rgba;
}

using qeltest::Decoded;
using qeltest::decodePng;

Frame noiseFrame(uint32_t width, uint32_t height, unsigned seed)
{
    std::mt19937 random(seed);
    Frame frame{width, height, std::vector<uint8_t>(4 * (size_t)width * height)};
    for (uint8_t &byte : frame.bgra)
        byte = (uint8_t)random();
    return frame;
}

// A smooth picture, as shaders draw them: long runs of equal differences between rows.
Frame gradientFrame(uint32_t width, uint32_t height)
{
    Frame frame{width, height, std::vector<uint8_t>(4 * (size_t)width * height)};
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t *p = frame.bgra.data() + 4 * ((size_t)y * width + x);
            p[0] = 128, p[1] = (uint8_t)(255 * y / height), p[2] = (uint8_t)(255 * x / width), p[3] = 255;
        }
    return frame;
}

}  // namespace

TEST(Png, FilesDecodeToTheFramesPixelsExactly)
{
    const struct {
        const char *name;
        Frame frame;
    } cases[] = {
        {"one transparent pixel with colour", Frame{1, 1, {10, 20, 30, 0}}},
        {"one column", noiseFrame(1, 7, 1)},
        {"one row", noiseFrame(9, 1, 2)},
        {"odd sizes, every byte value, every alpha", noiseFrame(257, 13, 3)},
        {"a full-HD gradient", gradientFrame(1920, 1080)},
        {"full-HD noise (compresses to more than it holds)", noiseFrame(1920, 1080, 4)},
        {"rows of the largest side, each half a compressed block", noiseFrame(16384, 2, 5)},
        {"a column of 40000 pixels, hundreds of rows a block", noiseFrame(1, 40000, 6)},
    };
    qel::runner::PngEncoder encoder;  // one encoder for all: its buffers are reused across sizes
    for (const auto &c : cases) {
        std::string error;
        std::span<const uint8_t> file = encoder.encode(c.frame, error);
        ASSERT_FALSE(file.empty()) << c.name << ": " << error;
        Decoded decoded = decodePng(file);
        ASSERT_EQ(decoded.error, "") << c.name;
        EXPECT_EQ(decoded.width, c.frame.width) << c.name;
        EXPECT_EQ(decoded.height, c.frame.height) << c.name;
        EXPECT_TRUE(decoded.rgba == rgbaTopFirst(c.frame)) << c.name;

        std::vector<uint8_t> alone;
        ASSERT_TRUE(qel::runner::encodePng(c.frame, alone, error)) << c.name;
        EXPECT_TRUE(std::equal(alone.begin(), alone.end(), file.begin(), file.end()))
            << c.name << ": a reused encoder writes what a new one writes";
    }
}

// The files are what this encoder has always written, byte for byte: their size and CRC-32,
// as files of an earlier version of it had them.
TEST(Png, FilesAreByteForByteWhatTheyWere)
{
    const struct {
        Frame frame;
        size_t size;
        uint32_t crc;
    } cases[] = {
        {Frame{1, 1, {10, 20, 30, 0}}, 108, 0x47934117},
        {noiseFrame(257, 13, 3), 13489, 0x326557b0},
        {gradientFrame(1920, 1080), 14692, 0x3ce9a38a},
        {noiseFrame(1920, 1080, 4), 8301883, 0x3af3d216},
        {gradientFrame(16384, 9), 1430, 0xd7776aa7},
        {noiseFrame(16384, 2, 5), 131278, 0x78a3e9e4},
        {noiseFrame(1, 40000, 6), 179184, 0xbae182c4},
        {gradientFrame(3, 70000), 96828, 0x9484c042},
    };
    qel::runner::PngEncoder encoder;
    for (const auto &c : cases) {
        std::string error;
        std::span<const uint8_t> file = encoder.encode(c.frame, error);
        EXPECT_EQ(file.size(), c.size) << c.frame.width << "x" << c.frame.height;
        EXPECT_EQ(crc32(0, file.data(), (uInt)file.size()), c.crc) << c.frame.width << "x" << c.frame.height;
    }
}

TEST(Png, AFrameWithoutItsPixelsIsNotEncoded)
{
    const Frame cases[] = {{0, 0, {}}, {4, 0, {}}, {2, 2, std::vector<uint8_t>(15)}};
    for (const Frame &frame : cases) {
        std::vector<uint8_t> file = {1, 2, 3};
        std::string error;
        EXPECT_FALSE(qel::runner::encodePng(frame, file, error)) << frame.width << "x" << frame.height;
        EXPECT_EQ(error, "the frame has no pixels");
        EXPECT_TRUE(file.empty());
    }
}

// A frame's file name has as many digits as the count of frames, and at least four: the first
// and the last name of runs on either side of each step.
TEST(FrameFile, NamesHaveTheDigitsOfTheFrameCountAndAtLeastFour)
{
    const struct {
        uint64_t frames;
        const char *first, *last;
    } cases[] = {
        {1, "frame-0001.png", "frame-0001.png"},
        {9999, "frame-0001.png", "frame-9999.png"},
        {10000, "frame-00001.png", "frame-10000.png"},
        {99999, "frame-00001.png", "frame-99999.png"},
        {100000, "frame-000001.png", "frame-100000.png"},
        {1000000, "frame-0000001.png", "frame-1000000.png"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames");
        EXPECT_EQ(qel::runner::framePath("out/frames", c.frames, 0), std::string("out/frames/") + c.first);
        EXPECT_EQ(qel::runner::framePath("out/frames", c.frames, c.frames - 1), std::string("out/frames/") + c.last);
    }
}

// Frames of changing sizes through an export of three threads at most: each its own file, in
// order. One without pixels among them is reported in its place, and once it has failed no
// frame after it is written (the ones queued behind it are reported as not written).
TEST(PngExport, WritesEachFrameAsItsOwnFileInOrderUntilOneFails)
{
    const size_t kNoPixels = 7, kFrames = 12;
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "frame 8 without pixels" : "every frame whole");
        qeltest::TemporaryFolder folder;
        ASSERT_FALSE(folder.path.empty());
        std::vector<Frame> frames;
        for (unsigned i = 0; i < kFrames; ++i)
            frames.push_back(i % 3 ? noiseFrame(31 + i, 17, 10 + i) : gradientFrame(64, 40));
        if (failing)
            frames[kNoPixels] = Frame{5, 5, {}};
        std::vector<qel::runner::PngExport::Written> written;
        size_t threads = 0;
        {
            qel::runner::PngExport exporter(3, 4);
            for (size_t i = 0; i < frames.size(); ++i)
                exporter.write(frames[i], folder.path + "/" + std::to_string(i) + ".png");
            written = exporter.finish();
            threads = exporter.threadCount();
        }
        EXPECT_GE(threads, 1u);
        EXPECT_LE(threads, 3u);
        ASSERT_EQ(written.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(written[i].index, i);
            if (failing && i >= kNoPixels) {
                EXPECT_EQ(written[i].error, i == kNoPixels ? "the frame has no pixels" : "not written") << i;
                EXPECT_FALSE(std::filesystem::exists(written[i].path)) << i;
                continue;
            }
            EXPECT_EQ(written[i].error, "") << i;
            std::ifstream in(written[i].path, std::ios::binary);
            std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            Decoded decoded = decodePng(file);
            EXPECT_EQ(decoded.error, "") << i;
            EXPECT_EQ(decoded.width, frames[i].width) << i;
            EXPECT_TRUE(decoded.rgba == rgbaTopFirst(frames[i])) << i;
        }
    }
}

namespace {

// This process's address space, in bytes.
size_t addressSpace()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return pages * (size_t)sysconf(_SC_PAGESIZE);
}

const char kBoundedAddressSpace[] = "the sanitizers reserve far more address space than a test can bound";

}  // namespace

// Run alone by the test below, as it bounds this process's address space (RLIMIT_AS) a little
// above what it uses: an export that can't start the thread to encode a frame, or whose encoder
// can't have its buffers for it, fails that frame with the reason and writes no file, where
// the command would otherwise end at once (std::terminate) without its clean-up.
TEST(PngExportAloneChild, AFrameWithoutItsThreadOrItsBuffersFails)
{
    if (!qeltest::runsAlone())
        GTEST_SKIP() << "runs alone, started by PngExport.AFrameWithoutItsThreadOrItsBuffersFailsAndTheProcessGoesOn";
    if (qeltest::kSanitized)
        GTEST_SKIP() << kBoundedAddressSpace;
    const struct {
        size_t room;  // above what the process uses
        std::string error;
    } cases[] = {
        {2 << 20, std::string(qel::runner::PngExport::kNoThread) + strerror(EAGAIN)},  // less than a stack
        {48 << 20, std::string(qel::runner::PngExport::kNotEncoded) + "std::bad_alloc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        qeltest::TemporaryFolder folder;
        ASSERT_FALSE(folder.path.empty());
        Frame frame = gradientFrame(4096, 4096);  // 64 MiB, and a file of as much to make
        std::vector<qel::runner::PngExport::Written> written;
        rlimit unbounded, bounded;
        ASSERT_EQ(getrlimit(RLIMIT_AS, &unbounded), 0);
        {
            qel::runner::PngExport exporter(1);
            bounded = unbounded;
            bounded.rlim_cur = addressSpace() + c.room;
            ASSERT_EQ(setrlimit(RLIMIT_AS, &bounded), 0);
            exporter.write(std::move(frame), folder.path + "/frame.png");
            written = exporter.finish();
        }
        ASSERT_EQ(setrlimit(RLIMIT_AS, &unbounded), 0);
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].error, c.error);
        EXPECT_EQ(qeltest::namesIn(folder.path), std::vector<std::string>());
    }
}

TEST(PngExport, AFrameWithoutItsThreadOrItsBuffersFailsAndTheProcessGoesOn)
{
    if (qeltest::kSanitized)
        GTEST_SKIP() << kBoundedAddressSpace;
    qeltest::AloneRun run = qeltest::runAlone("PngExportAloneChild.AFrameWithoutItsThreadOrItsBuffersFails");
    EXPECT_TRUE(run.passed) << run.output;
}

// Run alone by the test below, as the sweep is for good: once a process about to end has swept
// the temporary files being written, no file is made any more, so that an encoder that comes
// to its file after the sweep leaves none behind.
TEST(FrameFileAloneChild, NoFileIsMadeAfterTheSweep)
{
    if (!qeltest::runsAlone())
        GTEST_SKIP() << "runs alone, started by FrameFile.NoTemporaryFileIsMadeOnceTheFilesBeingWrittenAreSwept";
    qeltest::TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    std::vector<uint8_t> bytes(100, 7);
    std::string error;
    ASSERT_TRUE(qel::runner::writeFile(folder.path + "/frame-0001.png", bytes, error)) << error;
    qel::runner::removeFilesBeingWritten();
    EXPECT_FALSE(qel::runner::writeFile(folder.path + "/frame-0002.png", bytes, error));
    EXPECT_EQ(error, "can't write " + folder.path + "/frame-0002.png: " + strerror(ECANCELED));
    EXPECT_EQ(qeltest::namesIn(folder.path), std::vector<std::string>{"frame-0001.png"});
}

TEST(FrameFile, NoTemporaryFileIsMadeOnceTheFilesBeingWrittenAreSwept)
{
    qeltest::AloneRun run = qeltest::runAlone("FrameFileAloneChild.NoFileIsMadeAfterTheSweep");
    EXPECT_TRUE(run.passed) << run.output;
}

namespace {

// A surface object of another process with the pattern of qeltest::surfaceBytes and the
// publish sequence 5.
uint32_t patternSurface(uint32_t width, uint32_t height)
{
    qeltest::SurfaceHeader header;
    header.width = width;
    header.height = height;
    header.bytesPerRow = 4 * width;
    header.published = 5;
    return qeltest::makeSurfaceObject(header);
}

std::string formOf(uint32_t id, uint32_t width, uint32_t height)
{
    return "{\"ioSurface\":" + std::to_string(id) + ",\"pixelsWide\":" + std::to_string(width) +
           ",\"pixelsHigh\":" + std::to_string(height) + ",\"scaleFactor\":1}";
}

// The object's sequence at `offset`, read from the object itself.
uint64_t sequenceOf(uint32_t id, size_t offset)
{
    uint64_t value = 0;
    int fd = shm_open(qel::surface::objectName(id).c_str(), O_RDONLY, 0);
    if (fd >= 0 && pread(fd, &value, sizeof value, (off_t)offset) != (ssize_t)sizeof value)
        value = 0;
    if (fd >= 0)
        close(fd);
    return value;
}

// What an owner does to the object: it takes it back to write it (the write sequence goes one
// above the publish sequence), and publishes it again (the publish sequence follows).
void raiseSequence(uint32_t id, size_t offset)
{
    uint64_t raised = sequenceOf(id, offset) + 1;
    int fd = shm_open(qel::surface::objectName(id).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &raised, sizeof raised, (off_t)offset), (ssize_t)sizeof raised);
    close(fd);
}

}  // namespace

// Encoded straight from a surface of another process, a frame is the file of the same pixels
// copied out and encoded from memory, whatever the shape (bands of one row or of many, rows
// wider than a compressed block), and the surface is signalled with the publication read. One
// that its owner was writing when it was opened, took back to write while it was read, or
// published again meanwhile is torn: no file, the reason, and the signal of what was seen when
// it was opened.
TEST(Png, AFrameEncodedFromItsSurfaceIsTheFrameEncodedFromMemory)
{
    enum class Owner { Idle, WritingWhenOpened, TakesItBack, PublishesAgain };
    const struct {
        uint32_t width, height;
        Owner owner;
    } cases[] = {
        {1, 1, Owner::Idle},         {257, 13, Owner::Idle},
        {1920, 1080, Owner::Idle},   {16384, 3, Owner::Idle},
        {2, 30000, Owner::Idle},     {64, 64, Owner::WritingWhenOpened},
        {64, 64, Owner::TakesItBack}, {64, 64, Owner::PublishesAgain},
    };
    qel::runner::PngEncoder encoder;  // one for all: its buffers are reused across shapes
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " owner " +
                     std::to_string((int)c.owner));
        uint32_t id = patternSurface(c.width, c.height);
        ASSERT_NE(id, 0u);
        std::string form = formOf(id, c.width, c.height), error;
        Frame frame;
        ASSERT_TRUE(qel::runner::readInterprocessImage(form, frame, error)) << error;
        std::vector<uint8_t> fromMemory;
        ASSERT_TRUE(qel::runner::encodePng(frame, fromMemory, error)) << error;

        if (c.owner == Owner::WritingWhenOpened)
            raiseSequence(id, qel::surface::kWriteSequenceOffset);
        std::optional<qel::runner::SurfaceImage> image = qel::runner::SurfaceImage::open(form, error);
        ASSERT_TRUE(image) << error;
        if (c.owner == Owner::TakesItBack || c.owner == Owner::PublishesAgain)
            raiseSequence(id, qel::surface::kWriteSequenceOffset);
        if (c.owner == Owner::PublishesAgain)
            raiseSequence(id, qel::surface::kPublishSequenceOffset);
        bool taken = false;
        std::span<const uint8_t> file = encoder.encode(*image, error, [&] { taken = true; });
        EXPECT_TRUE(taken);
        EXPECT_EQ(sequenceOf(id, qel::surface::kSignalSequenceOffset), 5u);
        if (c.owner != Owner::Idle) {
            EXPECT_TRUE(file.empty());
            EXPECT_EQ(error, "surface " + std::to_string(id) + " changed while it was read");
        } else {
            EXPECT_TRUE(std::equal(file.begin(), file.end(), fromMemory.begin(), fromMemory.end()));
        }
        image.reset();
        qeltest::removeSurfaceObject(id);
    }
}

// While the one encoder works on a large frame, two surfaces wait unread behind it: the
// program may not publish its next image yet, so waitBeforeNextImage() returns only once the
// encoder has read (and signalled) one of them.
TEST(PngExport, LeavesTheProgramRoomForItsNextImage)
{
    qeltest::TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    std::vector<uint32_t> ids = {patternSurface(32, 32), patternSurface(32, 32)};
    ASSERT_NE(ids[0], 0u);
    ASSERT_NE(ids[1], 0u);
    std::vector<qel::runner::PngExport::Written> written;
    {
        qel::runner::PngExport exporter(1);
        exporter.write(noiseFrame(3840, 2160, 7), folder.path + "/large.png");
        for (size_t i = 0; i < ids.size(); ++i) {
            std::string error;
            std::optional<qel::runner::SurfaceImage> image =
                qel::runner::SurfaceImage::open(formOf(ids[i], 32, 32), error);
            ASSERT_TRUE(image) << error;
            exporter.write(std::move(*image), folder.path + "/" + std::to_string(i) + ".png");
        }
        static_assert(qel::runner::PngExport::kMostUnread == 2);
        exporter.waitBeforeNextImage();
        EXPECT_EQ(sequenceOf(ids[0], qel::surface::kSignalSequenceOffset), 5u) << "the first surface is unread";
        written = exporter.finish();
        EXPECT_EQ(exporter.threadCount(), 1u);
    }
    ASSERT_EQ(written.size(), 3u);
    for (const auto &file : written)
        EXPECT_EQ(file.error, "") << file.path;
    EXPECT_EQ(sequenceOf(ids[1], qel::surface::kSignalSequenceOffset), 5u);
    for (uint32_t id : ids)
        qeltest::removeSurfaceObject(id);
}
