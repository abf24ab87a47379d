/*
 * Exercises the reference counts of registered blocks. Registering starts a block at count 0,
 * retain and release move the count, and the release that brings it back to 0 runs the block's
 * destroy function and ends its registration. The destroy functions count their runs in one shared
 * counter, which a test resets before relying on it. Misuse and the report of live blocks are
 * checked through captured log lines.
 */
#include "platform/QelHeap.hh"
#include "platform/QelLog.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {
std::atomic<int> destroyed{0};
void countDestroy(void *p)
{
    destroyed++;
    free(p);
}
}  // namespace

TEST(Heap, DestroyRunsOnceAtTheLastReleaseUnderConcurrency)
{
    for (int round = 0; round < 20; ++round) {
        destroyed = 0;
        void *block = malloc(16);
        QelRegister(block, countDestroy);
        // With this reference the count stays between 1 and 9 while the eight threads run, so none
        // of their 16,000 releases is the last one.
        QelRetain(block);  // the test's own reference
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([block] {
                for (int i = 0; i < 2000; ++i) {
                    QelRetain(block);
                    QelRelease(block);
                }
            });
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(destroyed.load(), 0);
        EXPECT_EQ(qel::heap::referenceCount(block), 1);
        QelRelease(block);
        EXPECT_EQ(destroyed.load(), 1);
        // -1 means not registered, as opposed to 0 for a registered block without references. The
        // block is already freed, so its address serves only as a key.
        EXPECT_EQ(qel::heap::referenceCount(block), -1);
    }
}

namespace {
struct Chain {
    Chain *next;
};
void destroyChain(void *p)
{
    Chain *c = static_cast<Chain *>(p);
    // The tail's next is null, which release ignores, and that ends the chain.
    QelRelease(c->next);  // releases another block from inside a destroy function
    destroyed++;
    delete c;
}
}  // namespace

TEST(Heap, DestroyThatReleasesAnotherBlockDoesNotDeadlock)
{
    destroyed = 0;
    Chain *head = nullptr;
    for (int i = 0; i < 500; ++i) {
        Chain *c = new Chain{head};
        QelRegister(c, destroyChain);
        // This one reference belongs to the next block in the chain, or to the test for the last
        // block. Releasing the head therefore destroys all 500, each from inside the one before.
        QelRetain(c);
        head = c;
    }
    QelRelease(head);
    EXPECT_EQ(destroyed.load(), 500);
}

TEST(Heap, NullUnregisteredAndOverReleaseAreIgnoredWithALogLine)
{
    qel::log::Capture capture;
    EXPECT_EQ(QelRetain(nullptr), 0);
    EXPECT_EQ(QelRelease(nullptr), 0);
    EXPECT_EQ(capture.lines().size(), 0u);

    int local = 0;
    QelRetain(&local);
    QelRelease(&local);
    EXPECT_EQ(capture.count("isn't registered"), 2u);

    destroyed = 0;
    void *block = malloc(8);
    QelRegister(block, countDestroy);
    QelRelease(block);  // count 0: nothing to release
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(capture.count("holds no reference"), 1u);
    QelRetain(block);
    QelRelease(block);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(Heap, SingletonsAreNeverFreed)
{
    destroyed = 0;
    // Static, because the registration outlives the test and the address must stay valid.
    static int singleton;
    QelRegisterSingleton(&singleton);
    QelRetain(&singleton);
    QelRelease(&singleton);
    // One release more than there were retains: the count stays at 0 instead of going negative.
    QelRelease(&singleton);
    EXPECT_EQ(qel::heap::referenceCount(&singleton), 0);

    // A registered block turned into a singleton keeps living.
    void *block = malloc(8);
    QelRegister(block, countDestroy);
    QelRegisterSingleton(block);
    QelRetain(block);
    QelRelease(block);
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(qel::heap::referenceCount(block), 0);
}

TEST(Heap, ReportListsLiveBlocks)
{
    // Other tests may have left blocks registered, so only the difference is checked.
    size_t before = qel::heap::liveCount();
    void *block = malloc(8);
    QelRegisterF(block, free, "qel.test.file", 42, "makeIt", "theBlock");
    EXPECT_EQ(qel::heap::liveCount(), before + 1);
    {
        qel::log::Capture capture;
        QelHeap_report();
        EXPECT_EQ(capture.count("qel.test.file:42  makeIt  theBlock"), 1u);
    }
    // A release at count 0 does nothing, so the block must be retained first for its release to
    // free it.
    QelRetain(block);
    QelRelease(block);
    EXPECT_EQ(qel::heap::liveCount(), before);
}
