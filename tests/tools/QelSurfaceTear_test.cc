// A receiver reading a surface that its owner keeps drawing into: the owner's pool is held to
// one surface that it reuses at once, signalled or not, so that every frame overwrites the
// pixels another process may be reading. Each frame is one colour: a read that any reader
// takes for whole holds the pixels of one frame, and each reader tells the others as torn.

#include "library/QelImageJson.h"
#include "platform/QelLog.hh"
#include "platform/gl/QelGlContext.h"
#include "platform/surface/QelIoSurface.hh"
#include "tests/gl/ChildProcess.h"
#include "tests/tools/QelPngDecode.h"
#include "tools/runner/QelPngEncoder.h"
#include "tools/runner/QelSurfaceImage.h"
#include "type/QelImage.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kWidth = 512, kHeight = 256;
constexpr char kChildVariable[] = "QEL_TEAR_CHILD_FDS";

// Whether every 4-byte pixel is the first one.
bool oneColour(const uint8_t *pixels, size_t bytes)
{
    for (size_t at = 4; at + 4 <= bytes; at += 4)
        if (memcmp(pixels + at, pixels, 4) != 0)
            return false;
    return true;
}

bool oneColour(const std::vector<uint8_t> &pixels)
{
    return oneColour(pixels.data(), pixels.size());
}

enum Outcome { Whole, WholeOfTwoFrames, Torn, Failed, kOutcomes };

Outcome judge(bool whole, bool oneFrame)
{
    return !whole ? Torn : oneFrame ? Whole : WholeOfTwoFrames;
}

// A texture's pixels, 8-bit BGRA.
std::vector<uint8_t> texturePixels(GLuint texture, uint32_t width, uint32_t height)
{
    std::vector<uint8_t> bytes(4 * (size_t)width * height);
    glGetTextureImage(texture, 0, GL_BGRA, GL_UNSIGNED_BYTE, (GLsizei)bytes.size(), bytes.data());
    return bytes;
}

}  // namespace

// Started by the test below: draws frame after frame into its one surface, each frame one
// colour, with a pause of a random length after each (now and then a long one), until the
// parent's word. It writes the surface's id once.
TEST(SurfaceTearChild, DrawsFramesIntoOneSurface)
{
    int toParent = -1, fromParent = -1;
    if (!gltest::childDescriptors(kChildVariable, toParent, fromParent))
        GTEST_SKIP() << "runs in the child of SurfaceTear.NoReaderTakesPixelsOfTwoFramesForWhole";
    qel::surface::setPoolLimits(1, 0);
    ASSERT_EQ(fcntl(fromParent, F_SETFL, O_NONBLOCK), 0);
    std::mt19937 random(7);
    bool told = false;
    for (uint32_t frame = 1;; ++frame) {
        uint32_t id = 0;
        QelGlContext_perform([&](QelGlContextObj context) {
            GLuint texture = 0;
            QelIoSurfaceRef surface = QelIoSurfacePool_use(context, kWidth, kHeight, &texture);
            ASSERT_NE(surface, nullptr);
            const uint8_t colour[4] = {(uint8_t)frame, (uint8_t)(frame >> 8), 0x40, 0xff};
            glClearTexImage(texture, 0, GL_BGRA, GL_UNSIGNED_BYTE, colour);
            id = QelIoSurfacePool_getId(surface);
            ASSERT_TRUE(QelIoSurfacePool_disuseReadingTexture(surface, GL_TEXTURE_RECTANGLE, texture));
        });
        ASSERT_NE(id, 0u);
        if (!told) {
            ASSERT_EQ(write(toParent, &id, sizeof id), (ssize_t)sizeof id);
            told = true;
        }
        char word;
        if (read(fromParent, &word, 1) == 1)
            break;
        int pause = frame % 8 == 0 ? 30000 : (int)(random() % 3000);
        usleep((useconds_t)pause);
    }
}

// Every reader of an interprocess image, each in a table row: the receiver's copy between the
// start and end of its read, the upload into a texture, the library's image made from the
// image's form, the runner client's read, and the PNG encoder reading straight from the
// surface. None may take the pixels of two frames for a whole image; each sees torn reads
// (the owner was writing when it began, or took the surface back during it) and whole ones.
TEST(SurfaceTear, NoReaderTakesPixelsOfTwoFramesForWhole)
{
    gltest::Child child = gltest::startChild(kChildVariable, "SurfaceTearChild.DrawsFramesIntoOneSurface");
    ASSERT_GT(child.pid, 0);
    uint32_t id = 0;
    ASSERT_TRUE(gltest::readWord(child, id, 60000)) << "the child published nothing";
    const std::string form = "{\"ioSurface\":" + std::to_string(id) + ",\"pixelsWide\":" + std::to_string(kWidth) +
                             ",\"pixelsHigh\":" + std::to_string(kHeight) + ",\"scaleFactor\":1}";

    std::vector<uint8_t> pixels(4 * (size_t)kWidth * kHeight);
    qel::runner::PngEncoder encoder;
    const struct {
        const char *reader;
        std::function<Outcome()> read;
    } rows[] = {
        {"the receiver's copy",
         [&] {
             QelIoSurfaceRef surface = QelIoSurfaceLookup(id);
             if (!surface)
                 return Failed;
             uint64_t sequence = 0;
             bool whole = QelIoSurface_beginRead(surface, &sequence) &&
                          QelIoSurface_copyPixels(surface, 0, kHeight, kWidth, pixels.data()) &&
                          QelIoSurface_endRead(surface, sequence);
             QelIoSurfacePool_signal(surface);
             QelIoSurface_release(surface);
             return judge(whole, oneColour(pixels));
         }},
        {"the upload into a texture",
         [&] {
             QelIoSurfaceRef surface = QelIoSurfaceLookup(id);
             if (!surface)
                 return Failed;
             Outcome outcome = Failed;
             QelGlContext_perform([&](QelGlContextObj context) {
                 GLuint texture = 0;
                 glGenTextures(1, &texture);
                 glBindTexture(GL_TEXTURE_RECTANGLE, texture);
                 QelGlError error = QelGlTexImageIoSurface2D(context, GL_TEXTURE_RECTANGLE, GL_RGBA, kWidth, kHeight,
                                                             GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, surface, 0);
                 glBindTexture(GL_TEXTURE_RECTANGLE, 0);
                 if (error == kQelGlNoError || error == kQelGlSurfaceTorn)
                     outcome = judge(error == kQelGlNoError, oneColour(texturePixels(texture, kWidth, kHeight)));
                 glDeleteTextures(1, &texture);
             });
             QelIoSurfacePool_signal(surface);
             QelIoSurface_release(surface);
             return outcome;
         }},
        {"the library's image from the form",
         [&] {
             qel::log::Capture capture;
             json_object *json = json_tokener_parse(form.c_str());
             QelImage image = QelImage_makeFromJson(json);
             json_object_put(json);
             if (!image)
                 return capture.count("the surface was written again while it was read") == 1 ? Torn
                                                                                              : Failed;
             QelImage_retain(image);
             std::vector<uint8_t> drawn;
             QelGlContext_perform([&](QelGlContextObj) { drawn = texturePixels(image->glTextureName, kWidth, kHeight); });
             QelImage_release(image);
             return judge(true, oneColour(drawn));
         }},
        {"the runner client's read",
         [&] {
             qel::runner::Frame frame;
             std::string error;
             if (qel::runner::readInterprocessImage(form, frame, error))
                 return judge(true, oneColour(frame.bgra));
             return error == "surface " + std::to_string(id) + " changed while it was read" ? Torn
                                                                                            : Failed;
         }},
        {"the PNG encoder straight from the surface",
         [&] {
             std::string error;
             std::optional<qel::runner::SurfaceImage> image = qel::runner::SurfaceImage::open(form, error);
             if (!image)
                 return Failed;
             std::span<const uint8_t> file = encoder.encode(*image, error);
             if (file.empty())
                 return error == image->tornReason() ? Torn : Failed;
             qeltest::Decoded decoded = qeltest::decodePng(file);
             return decoded.error.empty() ? judge(true, oneColour(decoded.rgba)) : Failed;
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.reader);
        // At least 300 reads, and on until both kinds have been seen a few times (a loaded
        // machine gives fewer of one or the other): at most 3,000 reads or a minute.
        int counts[kOutcomes] = {};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (int i = 0; i < 3000 && (i < 300 || counts[Whole] < 20 || counts[Torn] < 20) &&
                        std::chrono::steady_clock::now() < deadline;
             ++i)
            ++counts[row.read()];
        printf("%s: %d whole, %d torn, %d taken for whole with pixels of two frames\n", row.reader, counts[Whole],
               counts[Torn], counts[WholeOfTwoFrames]);
        EXPECT_EQ(counts[WholeOfTwoFrames], 0);
        EXPECT_EQ(counts[Failed], 0);
        EXPECT_GT(counts[Whole], 0);
        EXPECT_GT(counts[Torn], 0);
    }
    qel::runner::ProgramExit exit = gltest::finishChild(child);
    EXPECT_TRUE(exit.exited && exit.status == 0) << qel::runner::describe(exit);
}
