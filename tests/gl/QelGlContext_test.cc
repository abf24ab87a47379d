#include "tests/gl/GlTestSupport.h"
#include "platform/gl/QelGlContext.hh"
#include "platform/QelLog.hh"

#include <EGL/egl.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Runs `work` on a thread and waits for it at most `seconds`: a deadlock fails the test
// instead of hanging it (the stuck thread is left behind).
bool finishesWithin(std::function<void()> work, int seconds = 20)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread thread([work, done] {
        work();
        done->set_value();
    });
    bool ready = finished.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
    // A thread that used the GL and is still ending while the process exits races the EGL
    // library's own clean-up of its per-thread state at exit (seen as a double free under
    // load): one that finished is joined, and only one that hangs is left behind.
    if (ready)
        thread.join();
    else
        thread.detach();
    return ready;
}

}  // namespace

TEST(GlContext, RunsOnLlvmpipeWithOneStableHandle)
{
    QelGlContextObj outer = nullptr, inner = nullptr, later = nullptr;
    std::string renderer, version;
    bool innerRanInline = false;
    QelGlContext_perform([&](QelGlContextObj context) {
        outer = context;
        renderer = (const char *)glGetString(GL_RENDERER);
        version = (const char *)glGetString(GL_VERSION);
        QelGlContext_perform([&](QelGlContextObj nested) {
            inner = nested;
            innerRanInline = QelGlContext_isCurrentThreadInside();
        });
        EXPECT_TRUE(innerRanInline);
        EXPECT_NE(eglGetCurrentContext(), EGL_NO_CONTEXT) << "the inner block's end released the context";
    });
    QelGlContext_perform([&](QelGlContextObj context) { later = context; });

    ASSERT_NE(outer, nullptr);
    EXPECT_NE(renderer.find("llvmpipe"), std::string::npos) << renderer;
    EXPECT_NE(version.find("Compatibility"), std::string::npos) << version;
    EXPECT_EQ(inner, outer);
    EXPECT_EQ(later, outer);
    EXPECT_FALSE(QelGlContext_isCurrentThreadInside());
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    EXPECT_GE(QelGlContext_getMaxTextureSize(), 4096);
}

TEST(GlContext, AnExceptionInABlockReleasesTheContext)
{
    EXPECT_THROW(QelGlContext_perform([](QelGlContextObj) {
                     QelGlContext_perform([](QelGlContextObj) { throw std::runtime_error("inner"); });
                 }),
                 std::runtime_error);
    EXPECT_FALSE(QelGlContext_isCurrentThreadInside());
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    bool ran = false;
    EXPECT_TRUE(finishesWithin([&] { QelGlContext_perform([&](QelGlContextObj) { ran = true; }); }));
    EXPECT_TRUE(ran);
}

// Each thread keeps its own texture and colour; every nested block uploads the colour and
// reads it back. A block that ran on a context another thread was using, or with the wrong
// texture bound, reads someone else's colour.
TEST(GlContext, EightThreadsOfNestedBlocksEachSeeTheirOwnWork)
{
    constexpr int kThreads = 8, kRounds = 200;
    std::atomic<int> wrong{0}, blocks{0};
    auto worker = [&](int index) {
        GLuint texture = 0;
        for (int round = 0; round < kRounds; ++round) {
            QelGlContext_perform([&](QelGlContextObj) {
                QelGlContext_perform([&](QelGlContextObj) {
                    if (!texture) {
                        glGenTextures(1, &texture);
                        glBindTexture(GL_TEXTURE_2D, texture);
                        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
                        glBindTexture(GL_TEXTURE_2D, 0);
                    }
                    uint8_t colour[4] = {(uint8_t)(index * 30), (uint8_t)round, (uint8_t)(255 - index), 255};
                    std::vector<uint8_t> upload(16 * 4);
                    for (size_t i = 0; i < upload.size(); ++i)
                        upload[i] = colour[i % 4];
                    glTextureSubImage2D(texture, 0, 0, 0, 4, 4, GL_BGRA, GL_UNSIGNED_BYTE, upload.data());
                    if (gltest::countOther(gltest::pixels(texture, 4, 4), colour[0], colour[1], colour[2], colour[3]))
                        ++wrong;
                    ++blocks;
                });
            });
        }
        QelGlContext_perform([&](QelGlContextObj) { glDeleteTextures(1, &texture); });
    };
    EXPECT_TRUE(finishesWithin([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back(worker, t);
        for (auto &thread : threads)
            thread.join();
    }, 60));
    EXPECT_EQ(blocks.load(), kThreads * kRounds);
    EXPECT_EQ(wrong.load(), 0);
}

TEST(GlContext, PerformSoonRunsNowOrWhenTheHolderIsDone)
{
    // Free: at once, on this thread.
    bool ranNow = false;
    QelGlContext_performSoon([&](QelGlContextObj context) { ranNow = context != nullptr; });
    EXPECT_TRUE(ranNow);

    // Inside a block of this thread: at once as well.
    bool ranNested = false;
    QelGlContext_perform([&](QelGlContextObj) {
        QelGlContext_performSoon([&](QelGlContextObj) { ranNested = true; });
        EXPECT_TRUE(ranNested);
    });

    // Held by another thread: handed over, and run by that thread when its block ends.
    std::promise<void> holding, mayFinish;
    std::shared_future<void> mayFinishFuture = mayFinish.get_future().share();
    std::thread::id holderId, ranOn;
    std::atomic<bool> ranDeferred{false};
    std::thread holder([&] {
        holderId = std::this_thread::get_id();
        QelGlContext_perform([&](QelGlContextObj) {
            holding.set_value();
            mayFinishFuture.wait();
        });
    });
    holding.get_future().wait();
    QelGlContext_performSoon([&](QelGlContextObj) {
        ranOn = std::this_thread::get_id();
        ranDeferred = true;
    });
    EXPECT_FALSE(ranDeferred.load()) << "performSoon waited for the holder";
    mayFinish.set_value();
    holder.join();
    EXPECT_TRUE(ranDeferred.load());
    EXPECT_EQ(ranOn, holderId);
}

TEST(GlContext, ErrorCheckReportsPendingErrorsWithTheCallersPlace)
{
    QelGlContext_perform([](QelGlContextObj context) {
        qel::log::Capture capture;
        glEnable(0xFFFF);
        EXPECT_EQ(_QGL(context, "QelImage", 77, "QelImage_draw"), (GLenum)GL_INVALID_ENUM);
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].file, "QelImage");
        EXPECT_EQ(lines[0].line, 77);
        EXPECT_EQ(lines[0].function, "QelImage_draw");
        EXPECT_EQ(lines[0].message, "OpenGL error GL_INVALID_ENUM (0x500).");
        EXPECT_EQ(_QGL(context, "QelImage", 78, "QelImage_draw"), (GLenum)GL_NO_ERROR);
        EXPECT_EQ(capture.lines().size(), 1u);
    });
}

TEST(GlContext, ConstantNames)
{
    const struct {
        GLenum constant;
        const char *name;
    } cases[] = {
        {GL_BGRA, "GL_BGRA"},
        {GL_RGBA, "GL_RGBA"},
        {GL_RGBA8, "GL_RGBA8"},
        {GL_RGBA16F_ARB, "GL_RGBA16F_ARB"},
        {GL_LUMINANCE_ALPHA32F_ARB, "GL_LUMINANCE_ALPHA32F_ARB"},
        {GL_DEPTH_COMPONENT16, "GL_DEPTH_COMPONENT16"},
        {GL_RGBA16I_EXT, "GL_RGBA16I_EXT"},
        {GL_HALF_FLOAT_ARB, "GL_HALF_FLOAT_ARB"},
        {GL_UNSIGNED_INT_8_8_8_8_REV, "GL_UNSIGNED_INT_8_8_8_8_REV"},
        {GL_TEXTURE_RECTANGLE, "GL_TEXTURE_RECTANGLE"},
        {GL_GEOMETRY_SHADER_EXT, "GL_GEOMETRY_SHADER_EXT"},
        {GL_TRIANGLE_STRIP, "GL_TRIANGLE_STRIP"},
        {GL_INVALID_OPERATION, "GL_INVALID_OPERATION"},
        {0, "GL_NONE"},
        {0x1234, "0x1234"},
    };
    for (const auto &c : cases) {
        char *name = QelGl_stringForConstant(c.constant);
        EXPECT_STREQ(name, c.name);
        free(name);
    }
}
