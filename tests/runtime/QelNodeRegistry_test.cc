#include "runtime/QelNodeRegistry.hh"

#include "platform/QelLog.hh"
#include "runtime/QelRuntimeEntryPoints.h"
#include "runtime/QelRuntimePersistentState.hh"
#include "runtime/QelRuntimeState.hh"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// What the registry reads from the composition's executable. Weak, so that another test
// of this executable may define the same symbol.
extern "C" {
__attribute__((visibility("default"), weak)) const char *qelTopLevelCompositionIdentifier = "Top";
}

// Reads the registry's tables.
struct QelNodeRegistryTestAccess {
    static bool onlyHashRecordsLeft(const QelNodeRegistry &r)
    {
        return r.nodeMetadatas.empty() && r.nodeContextForIndex.empty() && r.dataForPort.empty() &&
               r.nodeSemaphoreForPort.empty() && r.nodeIndexForPort.empty() && r.typeIndexForPort.empty() &&
               nothingCarriedOver(r);
    }
    static bool nothingCarriedOver(const QelNodeRegistry &r)
    {
        return r.carriedOverNodeContexts.empty() && r.carriedOverDataForPort.empty() &&
               r.carriedOverNodeSemaphoreForPort.empty() && r.carriedOverNodeIndexForPort.empty() &&
               r.carriedOverTypeIndexForPort.empty();
    }
    static std::vector<std::string> recordedCompositions(const QelNodeRegistry &r)
    {
        std::vector<std::string> identifiers;
        for (const auto &entry : r.compositionIdentifierForHash)
            identifiers.push_back(entry.second);
        return identifiers;
    }
    static std::vector<std::string> carriedOverNodes(const QelNodeRegistry &r, const char *composition)
    {
        std::vector<std::string> nodes;
        auto found = r.carriedOverNodeContexts.find(composition);
        if (found != r.carriedOverNodeContexts.end())
            for (const auto &entry : found->second)
                nodes.push_back(entry.first);
        return nodes;
    }
    static std::vector<std::string> carriedOverPorts(const QelNodeRegistry &r, const char *composition)
    {
        std::vector<std::string> ports;
        auto found = r.carriedOverDataForPort.find(composition);
        if (found != r.carriedOverDataForPort.end())
            for (const auto &entry : found->second)
                ports.push_back(entry.first);
        return ports;
    }
};

using Tables = QelNodeRegistryTestAccess;
using Strings = std::vector<std::string>;

namespace {

// ---------------------------------------------------------------------------------------
// A fake compiled composition, described by a table. Its five functions record their
// calls. A data port's cell holds a heap copy of its value text, which the release
// function frees, so a value released twice or never shows under the address and leak
// sanitizers.

enum class PortKind { Data, Event, Trigger };

struct FakePort {
    std::string name;
    PortKind kind;
    uint64_t typeIndex;
    std::string initialValue;
};

struct FakeNode {
    std::string identifier;
    std::vector<FakePort> ports;
    bool hasInstanceData = false;
};

struct FakeComposition {
    std::string identifier;
    std::vector<FakeNode> nodes;
};

Strings calls;
FakeComposition fakes[2];  // one per composition of a test: a top level and a subcomposition

std::string flags(std::initializer_list<bool> values)
{
    std::string text;
    for (bool value : values)
        text += value ? '1' : '0';
    return text;
}

template <int Slot>
NodeContext *fakeCreate(uint64_t nodeIndex)
{
    const FakeComposition &fake = fakes[Slot];
    calls.push_back("create " + fake.identifier + " " + std::to_string(nodeIndex));
    if (nodeIndex >= fake.nodes.size())
        return nullptr;
    const FakeNode &node = fake.nodes[nodeIndex];
    NodeContext *context = qelCreateNodeContext(node.hasInstanceData, false, 0);
    auto ports = static_cast<PortContext **>(malloc(node.ports.size() * sizeof(PortContext *) + 1));
    for (size_t i = 0; i < node.ports.size(); ++i) {
        const FakePort &port = node.ports[i];
        std::string label = "org.qel.composition." + node.identifier + "__" + port.name;
        ports[i] = qelCreatePortContext(port.kind == PortKind::Data ? calloc(1, sizeof(char *)) : nullptr,
                                        port.kind == PortKind::Trigger, label.c_str());
    }
    qelSetNodeContextPortContexts(context, ports, node.ports.size());
    return context;
}

char *&valueIn(void *cell)
{
    return *static_cast<char **>(cell);
}

void fakeSet(QelCompositionState *state, const char *port, const char *value, bool lockNode, bool propagate,
             bool reportTelemetry, bool dropOldValue, bool storeNewValue)
{
    calls.push_back(std::string("set ") + port + "=" + value + " " +
                    flags({lockNode, propagate, reportTelemetry, dropOldValue, storeNewValue}));
    // As the compiled composition does: everything through the registry's caches.
    void *cell = qelGetDataForPort(state, port);
    if (!cell)
        return;
    qel::DispatchSemaphore *semaphore = qelGetNodeSemaphoreForPort(state, port);
    qelGetNodeIndexForPort(state, port);
    qelGetTypeIndexForPort(state, port);
    if (lockNode)
        qel::dispatchSemaphoreWait(semaphore, qel::kDispatchTimeForever);
    if (dropOldValue)
        free(valueIn(cell));
    if (storeNewValue)
        valueIn(cell) = strdup(value);
    if (lockNode)
        qel::dispatchSemaphoreSignal(semaphore);
}

char *fakeGet(QelCompositionState *state, const char *port, int valueForm, bool lockNode)
{
    calls.push_back(std::string("get ") + port + " " + std::to_string(valueForm) + flags({lockNode}));
    void *cell = qelGetDataForPort(state, port);
    if (!cell)
        return nullptr;
    return strdup(valueIn(cell) ? valueIn(cell) : "");
}

void fakeFire(QelCompositionState *, const char *port)
{
    calls.push_back(std::string("fire ") + port);
}

void fakeRelease(void *cell, uint64_t typeIndex)
{
    calls.push_back(std::string("release ") + (valueIn(cell) ? valueIn(cell) : "(null)") + " " +
                    std::to_string(typeIndex));
    free(valueIn(cell));
    valueIn(cell) = nullptr;
}

template <int Slot>
void registerFake(QelCompositionState *state)
{
    for (const FakeNode &node : fakes[Slot].nodes) {
        qelAddNodeMetadata(state, node.identifier.c_str(), fakeCreate<Slot>, fakeSet, fakeGet, fakeFire,
                           fakeRelease);
        for (const FakePort &port : node.ports)
            qelAddPortMetadata(state, (node.identifier + "__" + port.name).c_str(), port.name.c_str(),
                               port.typeIndex, port.initialValue.c_str());
    }
}

const char *valueOf(QelCompositionState *state, const char *port)
{
    void *cell = qelGetDataForPort(state, port);
    return cell ? valueIn(cell) : "(no cell)";
}

class NodeRegistryTest : public testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        fakes[0] = fakes[1] = FakeComposition();
        runtimeState = new QelRuntimeState();
        runtimeState->persistentState = new QelRuntimePersistentState("");
        runtimeState->persistentState->runtimeState = runtimeState;
        registry = runtimeState->persistentState->nodeRegistry;
        top = qelCreateCompositionState(runtimeState, "Top");
    }

    void TearDown() override
    {
        qelFreeCompositionState(top);
        delete runtimeState;
    }

    void setDiff(const char *diff)
    {
        qelSetCompositionDiff(top, diff ? strdup(diff) : nullptr);
    }

    // Registers the top-level fake and sets it up.
    void start(uint64_t publishedOutputCount = 1)
    {
        registerFake<0>(top);
        if (!fakes[1].identifier.empty()) {
            QelCompositionState *sub = qelCreateCompositionState(runtimeState, fakes[1].identifier.c_str());
            registerFake<1>(sub);
            qelFreeCompositionState(sub);
        }
        qelInitContextForTopLevelComposition(top, true, publishedOutputCount);
    }

    std::string printed()
    {
        testing::internal::CaptureStdout();
        registry->print();
        return testing::internal::GetCapturedStdout();
    }

    QelRuntimeState *runtimeState;
    QelNodeRegistry *registry;
    QelCompositionState *top;
};

const std::vector<FakeNode> threeNodes = {
    {"Trigger", {{"refresh", PortKind::Event, 0, ""}, {"spunOff", PortKind::Trigger, 0, ""}}},
    {"Adder", {{"refresh", PortKind::Event, 0, ""}, {"a", PortKind::Data, 1, "1"}, {"b", PortKind::Data, 3, "\"x\""}},
     true},
    {"Out", {{"value", PortKind::Data, 0, ""}}},
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Set-up and clean-up without a diff

TEST_F(NodeRegistryTest, SetUpMakesEveryContextAndStoresInitialValuesOnly)
{
    fakes[0] = {"Top", threeNodes};
    qel::log::Capture capture;
    start();

    EXPECT_EQ(calls, (Strings{"create Top 0", "create Top 1", "set Adder__a=1 00001", "set Adder__b=\"x\" 00001",
                              "create Top 2", "set Out__value= 00001"}));
    EXPECT_TRUE(capture.lines().empty()) << capture.messages()[0];

    NodeContext *composition = qelGetCompositionContext(top);
    ASSERT_NE(composition, nullptr);
    EXPECT_EQ(composition, qelGetNodeContext(top, QelNodeRegistry::topLevelCompositionIndex));
    EXPECT_NE(qelGetNodeContextExecutingGroup(composition), nullptr);
    EXPECT_NE(qelGetNodeContextInstanceData(composition), nullptr);
    EXPECT_FALSE(qelGetNodeContextOutputEvent(composition, 0));

    // Every port is cached; event-only ports with a NULL cell, found without a log line.
    NodeContext *adder = qelGetNodeContext(top, 1);
    ASSERT_NE(adder, nullptr);
    EXPECT_EQ(qelGetDataForPort(top, "Trigger__spunOff"), nullptr);
    EXPECT_EQ(qelGetDataForPort(top, "Adder__refresh"), nullptr);
    EXPECT_EQ(qelGetDataForPort(top, "Adder__a"), qelGetPortContextData(qelGetNodeContextPortContext(adder, 1)));
    EXPECT_EQ(qelGetNodeSemaphoreForPort(top, "Adder__refresh"), qelGetNodeContextSemaphore(adder));
    EXPECT_EQ(qelGetNodeIndexForPort(top, "Out__value"), 2u);
    EXPECT_EQ(qelGetTypeIndexForPort(top, "Adder__b"), 3u);
    EXPECT_STREQ(valueOf(top, "Adder__a"), "1");
    EXPECT_STREQ(valueOf(top, "Adder__b"), "\"x\"");
    EXPECT_STREQ(valueOf(top, "Out__value"), "");
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_NE(qelGetPortContextTriggerQueue(qelGetNodeContextPortContext(qelGetNodeContext(top, 0), 1)), nullptr);

    calls.clear();
    qelFiniContextForTopLevelComposition(top);
    // Each data port's value once, with its type index; nothing for event-only ports.
    EXPECT_EQ(calls, (Strings{"release 1 1", "release \"x\" 3", "release  0"}));
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_TRUE(Tables::onlyHashRecordsLeft(*registry));
    // Removing the top-level context erases the record of "Top__", never written.
    EXPECT_EQ(Tables::recordedCompositions(*registry), Strings{"Top"});
}

TEST_F(NodeRegistryTest, SubcompositionsAreSetUpDepthFirst)
{
    fakes[0] = {"Top", {{"First", {{"v", PortKind::Data, 1, "f"}}}, {"Sub", {}}, {"Last", {}}}};
    fakes[1] = {"Top__Sub", {{"Inner__Node", {{"v", PortKind::Data, 2, "i"}}}}};
    start();
    EXPECT_EQ(calls, (Strings{"create Top 0", "set First__v=f 00001", "create Top 1", "create Top__Sub 0",
                              "set Inner__Node__v=i 00001", "create Top 2"}));

    // A subcomposition's context is the context of the node standing for it.
    QelCompositionState *sub = qelCreateCompositionState(runtimeState, "Top__Sub");
    EXPECT_EQ(qelGetCompositionContext(sub), qelGetNodeContext(top, 1));
    // Port identifiers split at their last "__": the node identifier keeps its own.
    EXPECT_EQ(registry->getNodeMetadataForPort("Top__Sub", "Inner__Node__v")->identifier, "Inner__Node");
    EXPECT_STREQ(valueOf(sub, "Inner__Node__v"), "i");
    qelFreeCompositionState(sub);

    calls.clear();
    qelFiniContextForTopLevelComposition(top);
    EXPECT_EQ(calls, (Strings{"release f 1", "release i 2"}));
    EXPECT_TRUE(Tables::onlyHashRecordsLeft(*registry));
    EXPECT_EQ(Tables::recordedCompositions(*registry), Strings{"Top"});
}

// ---------------------------------------------------------------------------------------
// Lookups

TEST_F(NodeRegistryTest, LookupFailuresLogTheirLinesAndAnswerEmpty)
{
    fakes[0] = {"Top", threeNodes};
    start();
    const uint64_t invalid = QelNodeRegistry::invalidCompositionIndex;

    struct Case {
        const char *name;
        std::function<bool()> answersEmpty;
        Strings lines;
        const char *function;  // of the first line
    };
    const Case cases[] = {
        {"context of an unknown composition", [&] { return !registry->getNodeContext("Other", 0); },
         {"Couldn't find identifier for node Other:0", "Couldn't find context for node Other:"},
         "getNodeIdentifierForIndex"},
        {"identifier at the node count", [&] { return registry->getNodeIdentifierForIndex("Top", 3).empty(); },
         {"Couldn't find identifier for node Top:3"}, "getNodeIdentifierForIndex"},
        {"identifier of the composition's own context",
         [&] { return registry->getNodeIdentifierForIndex("Top", QelNodeRegistry::topLevelCompositionIndex).empty(); },
         {}, nullptr},
        {"index of the empty identifier",
         [&] { return registry->getNodeIndexForIdentifier("Top", "") == QelNodeRegistry::topLevelCompositionIndex; },
         {}, nullptr},
        {"index of an unknown node", [&] { return registry->getNodeIndexForIdentifier("Top", "Nope") == invalid; },
         {"Couldn't find index for node Top:Nope"}, "getNodeIndexForIdentifier"},
        {"metadata of an unknown node's port", [&] { return !registry->getNodeMetadataForPort("Top", "Nope__a"); },
         {"Couldn't find node metadata for port Top:Nope__a"}, "getNodeMetadataForPort"},
        {"identifier of an unknown hash", [&] { return registry->getCompositionIdentifierForHash(12345).empty(); },
         {"Couldn't find composition identifier for hash 12345"}, "getCompositionIdentifierForHash"},
        {"data", [&] { return !qelGetDataForPort(top, "Adder__zz"); }, {"Couldn't find data for port Top:Adder__zz"},
         "getDataForPort"},
        {"semaphore", [&] { return !qelGetNodeSemaphoreForPort(top, "Adder__zz"); },
         {"Couldn't find node semaphore for port Top:Adder__zz"}, "getNodeSemaphoreForPort"},
        {"node index", [&] { return qelGetNodeIndexForPort(top, "Adder__zz") == 0; },
         {"Couldn't find node index for port Top:Adder__zz"}, "getNodeIndexForPort"},
        {"type index", [&] { return qelGetTypeIndexForPort(top, "Adder__zz") == 0; },
         {"Couldn't find type index for port Top:Adder__zz"}, "getTypeIndexForPort"},
        {"context of an unknown subcomposition",
         [&] { return !registry->getCompositionContext("Top__Nope"); },
         {"Couldn't find index for node Top:Nope", "Couldn't find identifier for node Top:18446744073709551614",
          "Couldn't find context for node Top:"},
         "getNodeIndexForIdentifier"},
        {"value of an unknown node's port", [&] { return !registry->getPortValue(top, "Nope__a", false); },
         {"Couldn't find node metadata for port Top:Nope__a"}, "getNodeMetadataForPort"},
        {"value of an unknown port of a known node", [&] { return !registry->getPortSummary(top, "Adder__zz"); },
         {"Couldn't find data for port Top:Adder__zz"}, "getDataForPort"},
        {"set of an unknown node's port",
         [&] {
             calls.clear();
             registry->setPortValue(top, "Nope__a", "5");
             registry->fireTriggerPortEvent(top, "Nope__a");
             return calls.empty();
         },
         {"Couldn't find node metadata for port Top:Nope__a", "Couldn't find node metadata for port Top:Nope__a"},
         "getNodeMetadataForPort"},
    };
    std::string tables = printed();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qel::log::Capture capture;
        EXPECT_TRUE(c.answersEmpty());
        EXPECT_EQ(capture.messages(), c.lines);
        if (!c.lines.empty()) {
            EXPECT_EQ(capture.lines()[0].file, "QelNodeRegistry");
            EXPECT_EQ(capture.lines()[0].function, c.function);
        }
    }
    // Lookups only read: failed ones add no entry.
    EXPECT_EQ(printed(), tables);
    qelFiniContextForTopLevelComposition(top);
}

TEST_F(NodeRegistryTest, PortValuesGoThroughTheOwningNodeWithTheNodeLocked)
{
    fakes[0] = {"Top", threeNodes};
    start();
    calls.clear();
    registry->setPortValue(top, "Adder__a", "5");  // drops the old value: no leak
    EXPECT_STREQ(valueOf(top, "Adder__a"), "5");

    char *text = registry->getPortValue(top, "Adder__a", false);
    char *interprocess = registry->getPortValue(top, "Adder__a", true);
    char *summary = registry->getPortSummary(top, "Adder__b");
    EXPECT_STREQ(text, "5");
    EXPECT_STREQ(interprocess, "5");
    EXPECT_STREQ(summary, "\"x\"");
    free(text);
    free(interprocess);
    free(summary);
    registry->fireTriggerPortEvent(top, "Trigger__spunOff");
    EXPECT_EQ(calls, (Strings{"set Adder__a=5 11111", "get Adder__a 11", "get Adder__a 21", "get Adder__b 01",
                              "fire Trigger__spunOff"}));
    qelFiniContextForTopLevelComposition(top);
}

TEST_F(NodeRegistryTest, ConcurrentLookupsOnlyRead)
{
    // The event path looks up contexts and caches from many threads at once, also for
    // entries that are missing; the thread sanitizer sees any write.
    fakes[0] = {"Top", threeNodes};
    start();
    std::string tables = printed();
    qel::log::Capture capture;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (!qelGetNodeContext(top, i % 3) || !qelGetCompositionContext(top) ||
                    qelGetNodeIndexForPort(top, "Out__value") != 2 || !qelGetDataForPort(top, "Adder__a"))
                    ++wrong;
                if (i % 500 == t) {
                    qelGetDataForPort(top, "Missing__port");
                    qelGetNodeContext(top, 9);
                    registry->getNodeContext("Missing", 0);
                }
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(printed(), tables);
    qelFiniContextForTopLevelComposition(top);
}

// ---------------------------------------------------------------------------------------
// Identifiers, registration, symbols, printout

TEST(NodeRegistryIdentifiers, SplitAtTheLastSeparator)
{
    struct Case {
        const char *identifier, *first, *second;
    };
    for (Case c : {Case{"Top", "Top", ""}, Case{"Top__Sub", "Top", "Sub"}, Case{"Top__Sub__Node", "Top__Sub", "Node"},
                   Case{"Top__", "Top", ""}, Case{"", "", ""}}) {
        std::string first = "x", second = "x";
        QelNodeRegistry::splitCompositionIdentifier(c.identifier, first, second);
        EXPECT_EQ(first, c.first) << c.identifier;
        EXPECT_EQ(second, c.second) << c.identifier;
    }
    EXPECT_EQ(QelNodeRegistry::joinCompositionIdentifier("Top", "Sub"), "Top__Sub");
    EXPECT_EQ(QelNodeRegistry::topLevelCompositionIndex, 18446744073709551615ull);
    EXPECT_EQ(QelNodeRegistry::invalidCompositionIndex, 18446744073709551614ull);
}

TEST_F(NodeRegistryTest, TopLevelIdentifierComesFromTheCompositionsSymbol)
{
    EXPECT_EQ(registry->defaultToTopLevelCompositionIdentifier(""), "");  // not read yet
    void *self = dlopen(nullptr, RTLD_LAZY);
    registry->updateCompositionSymbols(self);
    dlclose(self);
    EXPECT_EQ(registry->defaultToTopLevelCompositionIdentifier(""), "Top");
    EXPECT_EQ(registry->defaultToTopLevelCompositionIdentifier("Top__Sub"), "Top__Sub");

    void *other = dlopen("libm.so.6", RTLD_LAZY);
    ASSERT_NE(other, nullptr);
    try {
        registry->updateCompositionSymbols(other);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()).rfind("The composition couldn't be started because its "
                                                  "qelTopLevelCompositionIdentifier variable couldn't be found : ",
                                                  0),
                  0u)
            << error.what();
        EXPECT_NE(strstr(error.what(), "qelTopLevelCompositionIdentifier"), nullptr);
    }
    dlclose(other);

    // An empty identifier stands for the top-level composition at the entry points.
    fakes[0] = {"Top", threeNodes};
    start();
    QelCompositionState *unnamed = qelCreateCompositionState(runtimeState, "");
    EXPECT_EQ(qelGetCompositionContext(unnamed), qelGetCompositionContext(top));
    qelFreeCompositionState(unnamed);
    qelFiniContextForTopLevelComposition(top);
}

TEST_F(NodeRegistryTest, PortsBelongToTheNodeRegisteredLast)
{
    qel::log::Capture capture;
    qelAddPortMetadata(top, "A__early", "early", 1, "");
    EXPECT_EQ(capture.messages(), Strings{"Couldn't add port Top:A__early because no node has been added before it"});
    qelAddNodeMetadata(top, "A", fakeCreate<0>, fakeSet, fakeGet, fakeFire, fakeRelease);
    qelAddNodeMetadata(top, "B", fakeCreate<0>, fakeSet, fakeGet, fakeFire, fakeRelease);
    qelAddPortMetadata(top, "B__x", "x", 1, "");
    qelAddPortMetadata(top, "B__y", "y", 2, nullptr);
    std::string text = printed();
    EXPECT_NE(text.find("  Top\n    0 A, 0 ports\n    1 B, 2 ports\n"), std::string::npos) << text;
    EXPECT_EQ(registry->getNodeMetadataForPort("Top", "B__y")->ports[1].initialValue, "");
}

TEST_F(NodeRegistryTest, PrintShowsEveryTable)
{
    EXPECT_EQ(printed(), "=== node metadatas ===\n\n"
                         "\n=== node contexts ===\n\n"
                         "\n=== carried-over node contexts ===\n\n"
                         "\n=== cached ports ===\n\n"
                         "\n=== carried-over cached ports ===\n\n"
                         "\n");

    fakes[0] = {"Top", {{"Node", {{"v", PortKind::Data, 1, "1"}}}}};
    start();
    char expected[512];
    snprintf(expected, sizeof expected,
             "=== node metadatas ===\n\n  Top\n    0 Node, 1 ports\n"
             "\n=== node contexts ===\n\n  Top\n    Node %p\n     %p\n"
             "\n=== carried-over node contexts ===\n\n"
             "\n=== cached ports ===\n\n  Top\n    Node__v %p\n"
             "\n=== carried-over cached ports ===\n\n\n",
             (void *)qelGetNodeContext(top, 0), (void *)qelGetCompositionContext(top), qelGetDataForPort(top, "Node__v"));
    EXPECT_EQ(printed(), expected);
    qelFiniContextForTopLevelComposition(top);
}

// ---------------------------------------------------------------------------------------
// Live edits

TEST_F(NodeRegistryTest, LiveEditCarriesOverKeptNodesAndReplacedPorts)
{
    fakes[0] = {"Top",
                {
                    {"Trigger", {{"refresh", PortKind::Event, 0, ""}, {"spunOff", PortKind::Trigger, 0, ""}}},
                    {"A1", {{"v", PortKind::Data, 1, "a1"}}},
                    {"A2", {{"v", PortKind::Data, 1, "a2"}}},
                    {"Keep", {{"v", PortKind::Data, 3, "keep"}}, true},
                    {"X", {{"a", PortKind::Data, 3, "xa"}, {"c", PortKind::Data, 1, "xc"}, {"ev", PortKind::Event, 0, ""}}},
                    {"Gone", {{"g", PortKind::Data, 1, "gone"}}},
                }};
    start();
    registry->setPortValue(top, "X__a", "edited");
    registry->setPortValue(top, "Keep__v", "kept");
    NodeContext *keep = qelGetNodeContext(top, 3);
    NodeContext *composition = qelGetCompositionContext(top);
    NodeContext *a1 = qelGetNodeContext(top, 1);
    static int instance;
    *static_cast<void **>(qelGetNodeContextInstanceData(keep)) = &instance;
    void *keepCell = qelGetDataForPort(top, "Keep__v");
    void *xaCell = qelGetDataForPort(top, "X__a");

    setDiff(R"([{"add":"Top/New1"},{"remove":"Top/Gone"},)"
            R"({"replace":"Top/X","with":"Top/Y","ports":[{"map":"a","to":"b"}]}])");
    qel::log::Capture capture;
    calls.clear();
    qelFiniContextForTopLevelComposition(top);
    // X's other data port and the removed node's port are released; nothing else.
    EXPECT_EQ(calls, (Strings{"release xc 1", "release gone 1"}));
    EXPECT_EQ(Tables::carriedOverNodes(*registry, "Top"), (Strings{"", "A1", "A2", "Keep", "Trigger"}));
    EXPECT_EQ(Tables::carriedOverPorts(*registry, "Top"),
              (Strings{"A1__v", "A2__v", "Keep__v", "Trigger__refresh", "Trigger__spunOff", "X__a"}));

    // The new composition: a node added at 3, X replaced by Y at 4, Keep moved to 5.
    fakes[0] = {"Top",
                {
                    {"Trigger", {{"refresh", PortKind::Event, 0, ""}, {"spunOff", PortKind::Trigger, 0, ""}}},
                    {"A1", {{"v", PortKind::Data, 1, "a1"}}},
                    {"A2", {{"v", PortKind::Data, 1, "a2"}}},
                    {"New1", {{"n", PortKind::Data, 1, "new1"}}},
                    {"Y", {{"b", PortKind::Data, 5, "yb"}, {"d", PortKind::Data, 1, "yd"}}},
                    {"Keep", {{"v", PortKind::Data, 4, "keep2"}}, true},
                }};
    calls.clear();
    start(1);
    EXPECT_EQ(calls, (Strings{"create Top 3", "set New1__n=new1 00001", "create Top 4", "set Y__d=yd 00001"}));
    EXPECT_TRUE(capture.lines().empty()) << capture.messages()[0];
    EXPECT_TRUE(Tables::nothingCarriedOver(*registry));

    // Kept nodes: the same records, values and instance data, under their new indexes.
    EXPECT_EQ(qelGetCompositionContext(top), composition);
    EXPECT_EQ(qelGetNodeContext(top, 1), a1);
    EXPECT_EQ(qelGetNodeContext(top, 5), keep);
    EXPECT_EQ(qelGetDataForPort(top, "Keep__v"), keepCell);
    EXPECT_STREQ(valueOf(top, "Keep__v"), "kept");
    EXPECT_EQ(qelGetNodeIndexForPort(top, "Keep__v"), 5u);
    EXPECT_EQ(qelGetTypeIndexForPort(top, "Keep__v"), 4u);
    EXPECT_EQ(qelGetNodeSemaphoreForPort(top, "Keep__v"), qelGetNodeContextSemaphore(keep));
    EXPECT_EQ(*static_cast<void **>(qelGetNodeContextInstanceData(keep)), &instance);

    // Y.b holds X.a's cell and value, in its port context as in the cache.
    NodeContext *y = qelGetNodeContext(top, 4);
    EXPECT_EQ(qelGetPortContextData(qelGetNodeContextPortContext(y, 0)), xaCell);
    EXPECT_EQ(qelGetDataForPort(top, "Y__b"), xaCell);
    EXPECT_STREQ(valueOf(top, "Y__b"), "edited");
    EXPECT_STREQ(valueOf(top, "Y__d"), "yd");

    // Stopping for good releases everything once, with the new type indexes.
    setDiff(nullptr);
    calls.clear();
    qelFiniContextForTopLevelComposition(top);
    EXPECT_EQ(calls, (Strings{"release a1 1", "release a2 1", "release new1 1", "release edited 5", "release yd 1",
                              "release kept 4"}));
    EXPECT_TRUE(Tables::onlyHashRecordsLeft(*registry));
}

TEST_F(NodeRegistryTest, DiffsThatNameNoNodeCarryEverythingOver)
{
    // "[]" names nothing; a diff that cannot be read answers the same for every node.
    for (const char *diff : {"[]", "{", "{}"}) {
        SCOPED_TRACE(diff);
        calls.clear();
        fakes[0] = {"Top", threeNodes};
        start();
        registry->setPortValue(top, "Adder__a", "changed");
        NodeContext *adder = qelGetNodeContext(top, 1);
        NodeContext *composition = qelGetCompositionContext(top);

        qel::log::Capture capture;
        setDiff(diff);
        qelFiniContextForTopLevelComposition(top);
        calls.clear();
        start();
        EXPECT_TRUE(calls.empty()) << calls[0];
        EXPECT_EQ(qelGetNodeContext(top, 1), adder);
        EXPECT_EQ(qelGetCompositionContext(top), composition);
        EXPECT_STREQ(valueOf(top, "Adder__a"), "changed");
        EXPECT_TRUE(Tables::nothingCarriedOver(*registry));
        for (const std::string &message : capture.messages())
            EXPECT_EQ(message.rfind("Couldn't parse the composition diff: ", 0), 0u) << message;

        setDiff(nullptr);
        qelFiniContextForTopLevelComposition(top);
        EXPECT_TRUE(Tables::onlyHashRecordsLeft(*registry));
    }
}

TEST_F(NodeRegistryTest, KeptNodeWithoutASetAsideContextIsMadeAnew)
{
    // A diff at the very first set-up: nothing was set aside.
    fakes[0] = {"Top", threeNodes};
    setDiff("[]");
    qel::log::Capture capture;
    start(2);
    EXPECT_EQ(capture.messages(),
              (Strings{"Couldn't find context for node Top:", "Couldn't find context for node Top:Trigger",
                       "Couldn't find context for node Top:Adder", "Couldn't find context for node Top:Out"}));
    EXPECT_EQ(calls, (Strings{"create Top 0", "create Top 1", "set Adder__a=1 00001", "set Adder__b=\"x\" 00001",
                              "create Top 2", "set Out__value= 00001"}));
    NodeContext *composition = qelGetCompositionContext(top);
    ASSERT_NE(composition, nullptr);
    qelSetNodeContextOutputEvent(composition, 1, true);
    EXPECT_STREQ(valueOf(top, "Adder__b"), "\"x\"");

    setDiff(nullptr);
    calls.clear();
    qelFiniContextForTopLevelComposition(top);
    EXPECT_EQ(calls, (Strings{"release 1 1", "release \"x\" 3", "release  0"}));
    EXPECT_TRUE(Tables::onlyHashRecordsLeft(*registry));
}

TEST_F(NodeRegistryTest, CarriedOverCompositionContextGrowsToTheNewComposition)
{
    fakes[0] = {"Top", {{"Node", {}}}};
    registerFake<0>(top);
    qelInitContextForTopLevelComposition(top, false, 1);
    NodeContext *composition = qelGetCompositionContext(top);
    EXPECT_EQ(qelGetNodeContextInstanceData(composition), nullptr);
    qelSetNodeContextOutputEvent(composition, 0, true);

    setDiff("[]");
    qelFiniContextForTopLevelComposition(top);
    registerFake<0>(top);
    qelInitContextForTopLevelComposition(top, true, 3);
    ASSERT_EQ(qelGetCompositionContext(top), composition);
    // Three flags now (the address sanitizer checks the writes), the first one kept.
    EXPECT_TRUE(qelGetNodeContextOutputEvent(composition, 0));
    EXPECT_FALSE(qelGetNodeContextOutputEvent(composition, 2));
    qelSetNodeContextOutputEvent(composition, 2, true);
    ASSERT_NE(qelGetNodeContextInstanceData(composition), nullptr);
    EXPECT_EQ(*static_cast<void **>(qelGetNodeContextInstanceData(composition)), nullptr);

    setDiff(nullptr);
    qelFiniContextForTopLevelComposition(top);
    EXPECT_TRUE(Tables::onlyHashRecordsLeft(*registry));
}

TEST_F(NodeRegistryTest, ReplacingPortWithoutACarriedOverCellStartsWithItsInitialValue)
{
    fakes[0] = {"Top", {{"X", {{"a", PortKind::Data, 1, "xa"}}}}};
    start();
    // The diff maps a port X does not have.
    setDiff(R"([{"replace":"Top/X","with":"Top/Y","ports":[{"map":"zz","to":"b"}]}])");
    calls.clear();
    qelFiniContextForTopLevelComposition(top);
    EXPECT_EQ(calls, Strings{"release xa 1"});

    fakes[0] = {"Top", {{"Y", {{"b", PortKind::Data, 1, "yb"}}}}};
    qel::log::Capture capture;
    calls.clear();
    start();
    EXPECT_EQ(capture.messages(), (Strings{"Couldn't find data for carried-over port Top:X__zz",
                                           "Couldn't find cache for port Top:X__zz"}));
    EXPECT_EQ(calls, (Strings{"create Top 0", "set Y__b=yb 00001"}));
    EXPECT_STREQ(valueOf(top, "Y__b"), "yb");

    setDiff(nullptr);
    qelFiniContextForTopLevelComposition(top);
    EXPECT_TRUE(Tables::onlyHashRecordsLeft(*registry));
}
