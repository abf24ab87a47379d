/*
 * Exercises the functions that create, change and free port and node contexts, chiefly for who
 * owns which heap cell. A test hands calloc'd cells to a context and lets freeing the context
 * release them, or frees them itself after a retain or a replacement, so a wrong owner shows up as
 * a double free, a leak or a use after free. A node context takes over its port contexts along
 * with the array that holds them, so the node is freed only after the last look at its ports. The
 * closing test runs two readers against one writer on the node's event ids.
 */
#include "runtime/QelRuntimeContext.hh"
#include "platform/QelDispatch.hh"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace qel;

namespace {

// A semaphore of value 1 can be taken once without waiting, and not twice.
void expectValueOne(DispatchSemaphore *semaphore)
{
    // With kDispatchTimeNow a wait polls instead of blocking, and 0 means the semaphore was taken.
    // The second poll has to fail: a value of 2 would let it through.
    EXPECT_EQ(dispatchSemaphoreWait(semaphore, kDispatchTimeNow), 0);
    EXPECT_NE(dispatchSemaphoreWait(semaphore, kDispatchTimeNow), 0);
    // Undoes the one wait that succeeded, so the caller gets the semaphore back with the value it
    // had.
    dispatchSemaphoreSignal(semaphore);
}

// The array is a heap copy because the vector's storage ends with this call while the node context
// keeps the pointer. The tests don't free it themselves: it goes to the node together with the
// ports.
PortContext **portArray(std::vector<PortContext *> ports)
{
    auto array = static_cast<PortContext **>(malloc(ports.size() * sizeof(PortContext *)));
    memcpy(array, ports.data(), ports.size() * sizeof(PortContext *));
    return array;
}

}  // namespace

TEST(PortContext, EventOnlyPortHoldsNothing)
{
    // Without data and without a trigger the label has no queue to name, so the getters below
    // answer null. The event flag is still there and can be set.
    PortContext *port = qelCreatePortContext(nullptr, false, "ignored");
    EXPECT_FALSE(qelGetPortContextEvent(port));
    EXPECT_EQ(qelGetPortContextData(port), nullptr);
    EXPECT_EQ(qelGetPortContextTriggerQueue(port), nullptr);
    EXPECT_EQ(qelGetPortContextTriggerSemaphore(port), nullptr);
    EXPECT_EQ(qelGetPortContextTriggerFunction(port), nullptr);
    qelSetPortContextEvent(port, true);
    EXPECT_TRUE(qelGetPortContextEvent(port));
    qelFreePortContext(port);
}

TEST(PortContext, TriggerPortHasItsOwnSerialQueueAndSemaphore)
{
    PortContext *port = qelCreatePortContext(calloc(1, 8), true, "org.qel.composition.Node__spunOff");
    DispatchQueue *queue = qelGetPortContextTriggerQueue(port);
    ASSERT_NE(queue, nullptr);
    EXPECT_STREQ(queue->label(), "org.qel.composition.Node__spunOff");
    const char *label = nullptr;
    // The label is read from inside a block on the queue as well as from the queue object, which
    // shows that work put there sees the same name. The call is synchronous, so `label` is set and
    // `queue` is still alive when the next line reads it.
    dispatchSync(queue, [&] { label = dispatchCurrentQueueLabel(); });
    EXPECT_STREQ(label, "org.qel.composition.Node__spunOff");
    expectValueOne(qelGetPortContextTriggerSemaphore(port));

    // Static, because a lambda that captures a local would not convert to a plain function
    // pointer. It is therefore reset by hand, or a repeated run in the same process would start
    // from 1.
    static int fired;
    fired = 0;
    void (*trigger)() = [] { ++fired; };
    // The context stores the function as an untyped pointer, so the caller has to cast it back to
    // exactly the type it had before calling it.
    qelSetPortContextTriggerFunction(port, reinterpret_cast<void *>(trigger));
    reinterpret_cast<void (*)()>(qelGetPortContextTriggerFunction(port))();
    EXPECT_EQ(fired, 1);
    qelFreePortContext(port);
}

TEST(PortContext, RetainedDataOutlivesTheContexts)
{
    // Freed alone and within a node: the cell stays usable (the address sanitizer
    // reports a use after free otherwise) and is freed here.
    char *alone = static_cast<char *>(calloc(1, 8));
    // The first half frees a retained port by itself; the second half repeats this with the port
    // owned by a node.
    PortContext *port = qelCreatePortContext(alone, false, "");
    qelRetainPortContextData(port);
    qelFreePortContext(port);
    strcpy(alone, "kept");

    char *inNode = static_cast<char *>(calloc(1, 8));
    char *other = static_cast<char *>(calloc(1, 8));
    PortContext *retained = qelCreatePortContext(inNode, false, "");
    qelRetainPortContextData(retained);
    NodeContext *node = qelCreateNodeContext(false, false, 0);
    // Only the first port's data is retained. `other` is not freed here, so the node has to
    // release it, which shows that retaining works per port.
    qelSetNodeContextPortContexts(node, portArray({retained, qelCreatePortContext(other, false, "")}), 2);
    qelFreeNodeContext(node);
    strcpy(inNode, "kept");

    EXPECT_STREQ(alone, "kept");
    EXPECT_STREQ(inNode, "kept");
    free(alone);
    free(inNode);
}

// Setting the data does not free the earlier cell. The caller still owns `first`, can write to it
// after the context is gone, and must free it.
TEST(PortContext, SetDataReplacesThePointerOnly)
{
    char *first = static_cast<char *>(calloc(1, 8));
    void *second = calloc(1, 8);
    PortContext *port = qelCreatePortContext(first, false, "");
    qelSetPortContextData(port, second);
    EXPECT_EQ(qelGetPortContextData(port), second);
    qelFreePortContext(port);  // frees `second`
    strcpy(first, "alive");
    EXPECT_STREQ(first, "alive");
    free(first);
}

TEST(NodeContext, FreshContextsByKind)
{
    struct Case {
        bool hasInstanceData;
        bool isComposition;
        unsigned long outputEventCount;
    };
    // Two cases cross the inputs on purpose: a count of 5 without a composition must give no flag
    // array, and a composition with a count of 0 must still give a non-null one.
    for (Case c : {Case{false, false, 0}, Case{true, false, 5}, Case{false, true, 0}, Case{true, true, 3}}) {
        SCOPED_TRACE(testing::Message() << c.hasInstanceData << c.isComposition << c.outputEventCount);
        NodeContext *node = qelCreateNodeContext(c.hasInstanceData, c.isComposition, c.outputEventCount);
        EXPECT_EQ(node->portContexts, nullptr);
        EXPECT_EQ(node->portContextCount, 0u);
        EXPECT_EQ(qelGetNodeContextClaimingEventId(node), 0u);
        EXPECT_EQ(qelGetNodeContextExecutingEventId(node), 0u);
        expectValueOne(qelGetNodeContextSemaphore(node));
        void *instanceData = qelGetNodeContextInstanceData(node);
        if (c.hasInstanceData) {
            ASSERT_NE(instanceData, nullptr);
            // The instance data is a cell that holds a pointer. The cell exists from the start,
            // but the pointer in it is null.
            EXPECT_EQ(*static_cast<void **>(instanceData), nullptr);
        } else {
            EXPECT_EQ(instanceData, nullptr);
        }
        // The output-event count only matters for compositions.
        EXPECT_EQ(qelGetNodeContextExecutingGroup(node) != nullptr, c.isComposition);
        EXPECT_EQ(node->outputEvents != nullptr, c.isComposition);
        if (c.isComposition) {
            // Nothing has entered the group yet, so even a wait that does not block succeeds at
            // once.
            EXPECT_EQ(dispatchGroupWait(qelGetNodeContextExecutingGroup(node), kDispatchTimeNow), 0);
            for (unsigned long i = 0; i < c.outputEventCount; ++i)
                EXPECT_FALSE(qelGetNodeContextOutputEvent(node, i));
            if (c.outputEventCount) {
                // Sets the last flag and expects the first to stay clear. With the count of 3 used
                // here these are flags 2 and 0; a count of 1 would make them the same flag and the
                // check below would fail.
                qelSetNodeContextOutputEvent(node, c.outputEventCount - 1, true);
                EXPECT_TRUE(qelGetNodeContextOutputEvent(node, c.outputEventCount - 1));
                EXPECT_FALSE(qelGetNodeContextOutputEvent(node, 0));
            }
        }
        qelResetNodeContextEvents(node);  // no port contexts: nothing to do
        qelFreeNodeContext(node);
    }
}

TEST(NodeContext, ResetEventsClearsEveryPort)
{
    NodeContext *node = qelCreateNodeContext(false, false, 0);
    // One port with neither data nor trigger, one with data and one with a trigger but no data, so
    // the reset is seen to work on all three kinds.
    std::vector<PortContext *> ports = {qelCreatePortContext(nullptr, false, ""),
                                        qelCreatePortContext(calloc(1, 8), false, ""),
                                        qelCreatePortContext(nullptr, true, "org.qel.test.trigger")};
    qelSetNodeContextPortContexts(node, portArray(ports), ports.size());
    for (unsigned long i = 0; i < ports.size(); ++i) {
        EXPECT_EQ(qelGetNodeContextPortContext(node, i), ports[i]);
        qelSetPortContextEvent(qelGetNodeContextPortContext(node, i), true);
    }
    qelResetNodeContextEvents(node);
    for (PortContext *port : ports)
        EXPECT_FALSE(qelGetPortContextEvent(port));
    // Frees the three ports too, so the flags have to be read before this.
    qelFreeNodeContext(node);
}

TEST(NodeContext, SetInstanceDataFreesTheEarlierCellButNotTheSameOne)
{
    NodeContext *node = qelCreateNodeContext(true, false, 0);
    int value = 7;
    // The node takes over this cell and frees it at the end, but not what it points to: `value`
    // lives on the stack.
    void **cell = static_cast<void **>(malloc(sizeof(void *)));
    *cell = &value;
    qelSetNodeContextInstanceData(node, cell);  // frees the cell made with the context
    EXPECT_EQ(qelGetNodeContextInstanceData(node), cell);
    // Freeing the earlier cell without comparing the pointers would leave the node holding freed
    // memory here, and the read below would touch it.
    qelSetNodeContextInstanceData(node, cell);  // the same cell again: kept
    EXPECT_EQ(*static_cast<int *>(*static_cast<void **>(qelGetNodeContextInstanceData(node))), 7);
    qelFreeNodeContext(node);

    // A node made without instance data can still be given a cell later, and then frees it like
    // any other.
    NodeContext *without = qelCreateNodeContext(false, false, 0);
    qelSetNodeContextInstanceData(without, calloc(1, sizeof(void *)));
    EXPECT_NE(qelGetNodeContextInstanceData(without), nullptr);
    qelFreeNodeContext(without);
}

TEST(NodeContext, MoreOutputEventFlagsKeepTheEarlierOnes)
{
    NodeContext *composition = qelCreateNodeContext(false, true, 1);
    qelSetNodeContextOutputEvent(composition, 0, true);
    // Growing from 1 flag to 3 has to carry flag 0 over and start the new ones as false.
    qelEnsureNodeContextOutputEventCount(composition, 3);
    EXPECT_TRUE(qelGetNodeContextOutputEvent(composition, 0));
    EXPECT_FALSE(qelGetNodeContextOutputEvent(composition, 2));
    qelSetNodeContextOutputEvent(composition, 2, true);
    // Asks for fewer flags than there are: 2 against 3. Flag 2 must stay in place with its value.
    qelEnsureNodeContextOutputEventCount(composition, 2);  // never shrinks
    EXPECT_TRUE(qelGetNodeContextOutputEvent(composition, 2));
    qelFreeNodeContext(composition);
}

TEST(NodeContext, ClaimingEventIdReadsAreSafeWhileTheHolderWrites)
{
    // Claimers look at the id without holding the claim; the thread sanitizer checks that
    // this is no data race, and every read sees an id that was written.
    NodeContext *node = qelCreateNodeContext(false, true, 0);
    std::atomic<bool> done{false};
    std::atomic<bool> sawOther{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&] {
            while (!done.load()) {
                // The writer stores only 0 to 20000, so a larger value was never written. The
                // check can't tell a stale id from a fresh one; it catches only values outside
                // that range.
                if (qelGetNodeContextClaimingEventId(node) > 20000 || qelGetNodeContextExecutingEventId(node) > 20000)
                    sawOther = true;
            }
        });
    // Imitates one event after another: claim, mark as executing, give up the claim. The executing
    // id is not cleared, so it stays at the last event's.
    for (uint64_t id = 1; id <= 20000; ++id) {
        qelSetNodeContextClaimingEventId(node, id);
        qelSetNodeContextExecutingEventId(node, id);
        qelSetNodeContextClaimingEventId(node, 0);
    }
    // The readers loop until they see this, so it has to come before the joins. They also read the
    // node, so the node can be freed only after the joins.
    done = true;
    for (auto &reader : readers)
        reader.join();
    EXPECT_FALSE(sawOther);
    qelFreeNodeContext(node);
}
