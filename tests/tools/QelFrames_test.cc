// The PNG files the frames command writes, read back with libpng: the pixels of every frame
// exactly, whatever its size and content, and in the export's frame order.

#include "tools/runner/QelFrames.h"

#include <gtest/gtest.h>
#include <png.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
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

struct Decoded {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
    std::string error;
};

// libpng checks the signature, each chunk's CRC and the zlib stream's checksum as it reads.
Decoded decode(std::span<const uint8_t> file)
{
    Decoded decoded;
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, file.data(), file.size())) {
        image.format = PNG_FORMAT_RGBA;
        decoded.rgba.resize(PNG_IMAGE_SIZE(image));
        if (png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr)) {
            decoded.width = image.width;
            decoded.height = image.height;
        }
    }
    if (PNG_IMAGE_FAILED(image))
        decoded.error = image.message;
    png_image_free(&image);
    return decoded;
}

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
    };
    qel::runner::PngEncoder encoder;  // one encoder for all: its buffers are reused across sizes
    for (const auto &c : cases) {
        std::string error;
        std::span<const uint8_t> file = encoder.encode(c.frame, error);
        ASSERT_FALSE(file.empty()) << c.name << ": " << error;
        Decoded decoded = decode(file);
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

TEST(PngExport, WritesEachFrameAsItsOwnFileInOrder)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-png-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    std::vector<Frame> frames;
    for (unsigned i = 0; i < 12; ++i)
        frames.push_back(i % 3 ? noiseFrame(31 + i, 17, 10 + i) : gradientFrame(64, 40));
    std::vector<qel::runner::PngExport::Written> written;
    {
        qel::runner::PngExport exporter(3, 4);
        for (size_t i = 0; i < frames.size(); ++i) {
            Frame frame = exporter.frame();  // a buffer of an earlier frame, overwritten
            frame = frames[i];
            exporter.write(std::move(frame), pattern + "/" + std::to_string(i) + ".png");
        }
        written = exporter.finish();
    }
    ASSERT_EQ(written.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(written[i].index, i);
        EXPECT_EQ(written[i].error, "") << i;
        std::ifstream in(written[i].path, std::ios::binary);
        std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Decoded decoded = decode(file);
        EXPECT_EQ(decoded.error, "") << i;
        EXPECT_EQ(decoded.width, frames[i].width) << i;
        EXPECT_TRUE(decoded.rgba == rgbaTopFirst(frames[i])) << i;
    }
    std::filesystem::remove_all(pattern);
}
