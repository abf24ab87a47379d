// The first use of the shared mesh shapes from two threads at once, one of them inside a perform
// block. The shapes are made once per process, so each case runs in a fresh child process. (It
// lives beside the GL context's tests, which the thread-sanitizer build runs too.)

#include "tests/gl/ChildProcess.h"
#include "platform/gl/QelGlContext.hh"
#include "type/QelMesh.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

const struct Shape {
    const char *name;
    QelMesh (*make)(void);
} shapes[] = {
    {"cube", QelMesh_makeCube},
    {"quad", QelMesh_makeQuad},
    {"quad without normals", QelMesh_makeQuadWithoutNormals},
    {"equilateral triangle", QelMesh_makeEquilateralTriangle},
};
constexpr size_t kShapes = sizeof shapes / sizeof shapes[0];

// What one thread got: each shape, `first` asked for first, then the others in table order.
struct Made {
    std::array<std::atomic<QelMesh>, kShapes> meshes{};
    bool done = false;  // guarded by the race's lock

    void make(size_t first)
    {
        meshes[first] = shapes[first].make();
        for (size_t i = 0; i < kShapes; ++i)
            if (i != first)
                meshes[i] = shapes[i].make();
    }
};

// What the two threads of a race share. A race that does not end leaves it to its stuck threads.
struct Race {
    Made inside, outside;
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false, asking = false;

    void signal(bool &flag)
    {
        std::lock_guard<std::mutex> guard(lock);
        flag = true;
        changed.notify_all();
    }
    void await(bool &flag)
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return flag; });
    }
};

// The race of one child: one thread holds the GL context when it asks for its shapes, while the
// other has just asked for `first` without it. "ok", or what went wrong.
std::string race(size_t first)
{
    if (!QelGlContext_isAvailable())
        return "no GL context";
    auto *r = new Race;
    auto start = std::chrono::steady_clock::now();
    std::thread insideThread([r, first] {
        QelGlContext_perform([&](QelGlContextObj) {
            r->signal(r->holding);
            r->await(r->asking);
            // Time for the other thread to get as far as it can into making its first shape.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            r->inside.make(first);
        });
        r->signal(r->inside.done);
    });
    std::thread outsideThread([r, first] {
        r->await(r->holding);
        r->signal(r->asking);
        r->outside.make(first);
        r->signal(r->outside.done);
    });

    bool finished;
    {
        std::unique_lock<std::mutex> guard(r->lock);
        finished = r->changed.wait_until(guard, start + std::chrono::seconds(1),
                                         [&] { return r->inside.done && r->outside.done; });
    }
    if (!finished) {
        std::string report = "not done within 1 s:";
        for (Made *made : {&r->inside, &r->outside})
            for (size_t i = 0; i < kShapes; ++i)
                if (!made->meshes[i])
                    report += std::string(" ") + (made == &r->inside ? "inside" : "outside") + " " +
                              shapes[i].name + ";";
        insideThread.detach();  // stuck: the child ends without them
        outsideThread.detach();
        return report;
    }
    insideThread.join();
    outsideThread.join();
    std::string report;
    for (size_t i = 0; i < kShapes; ++i) {
        QelMesh mesh = r->inside.meshes[i];
        if (!mesh || mesh != r->outside.meshes[i] || mesh != shapes[i].make())
            report += std::string(shapes[i].name) + ": not one shape; ";
        else if (!mesh->submeshes[0].combinedBuffer || !mesh->submeshes[0].elementBuffer)
            report += std::string(shapes[i].name) + ": not uploaded; ";
    }
    delete r;
    return report.empty() ? "ok" : report;
}

}  // namespace

TEST(MeshSharedShapesChild, RacesForItsFirstShapes)
{
    int toParent = -1, fromParent = -1;
    if (!gltest::childDescriptors("QEL_SHAPES_CHILD_FDS", toParent, fromParent))
        GTEST_SKIP() << "runs in the child of MeshSharedShapes.FirstUseFromTwoThreadsOneHoldingTheContext";
    unsigned char first = 0;
    ASSERT_EQ(read(fromParent, &first, 1), 1);
    ASSERT_LT(first, kShapes);
    std::string report = race(first) + "\n";
    ASSERT_EQ(write(toParent, report.data(), report.size()), (ssize_t)report.size());
    if (report != "ok\n")
        _exit(3);  // threads may be stuck holding the GL context
    ASSERT_TRUE(gltest::awaitParent(fromParent));
}

TEST(MeshSharedShapes, FirstUseFromTwoThreadsOneHoldingTheContext)
{
    for (size_t first = 0; first < kShapes; ++first) {
        SCOPED_TRACE(std::string("first asked for: ") + shapes[first].name);
        gltest::Child child = gltest::startChild("QEL_SHAPES_CHILD_FDS", "MeshSharedShapesChild.RacesForItsFirstShapes");
        ASSERT_GT(child.pid, 0);
        auto index = (unsigned char)first;
        ASSERT_EQ(write(child.toChild, &index, 1), 1);
        std::string report;
        char c = 0;
        while (report.find('\n') == std::string::npos && gltest::waitReadable(child, 60000) &&
               read(child.fromChild, &c, 1) == 1)
            report += c;
        EXPECT_EQ(report, "ok\n");
        qel::runner::ProgramExit exit = gltest::finishChild(child);
        EXPECT_TRUE(report != "ok\n" || (exit.exited && exit.status == 0)) << qel::runner::describe(exit);
    }
}
