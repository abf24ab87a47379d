#pragma once

// The graph of the compiled composition qozs_SorvanePnTvnm in one table: the port data
// types, the nodes in registration order with their ports in port order, the cables, the
// published ports, and the chains in which an event of the published-input trigger runs.
//
// Each port is written once, in its node class's list below. From that line come the
// port's record (name, identifier, direction, type, initial value, cell, trigger queue),
// and a reference to it in its node's scope (`AllowChanges3::value`) with which cables,
// chains and code name it. References are made only from the table, so a cable or chain
// that names a missing node or port does not compile, and a cable that does not run from
// an output to an input of the same type is refused where it is written.
//
// This header needs nothing of the runtime: it is the graph as data.

#include <stddef.h>
#include <stdint.h>

namespace qozs {

template <typename T, size_t N>
constexpr size_t countOf(const T (&)[N])
{
    return N;
}

// Consecutive records of one of the table's arrays.
template <typename T>
struct Records {
    constexpr Records(const T *first, size_t count) : first(first), count(count) {}
    template <size_t N>
    constexpr Records(const T (&array)[N]) : first(array), count(N) {}

    const T *first;
    size_t count;

    constexpr const T *begin() const { return first; }
    constexpr const T *end() const { return first + count; }
    constexpr size_t size() const { return count; }
};

// Type indexes: the port data types of this composition.
enum : uint64_t {
    kTypeImage = 0,
    kTypeInteger = 1,
    kTypeReal = 2,
    kTypeText = 3,
    kTypeImageColorDepth = 4,
    kTypePoint2d = 5,
    kTypeBoolean = 6,
    kTypeEventOnly = 7,
    kTypeCount = 8,
};

struct TypeDescription {
    const char *name;  // nullptr: event only
    size_t cellSize;   // 0: no data cell
};

inline constexpr TypeDescription types[kTypeCount] = {
    {"QelImage", 8},           {"QelInteger", 8}, {"QelReal", 8},    {"QelText", 8},
    {"QelImageColorDepth", 4}, {"QelPoint2d", 8}, {"QelBoolean", 8}, {nullptr, 0},
};

// A node's inputs come before its outputs. A trigger port is an output whose events start
// events of their own, on the port's serial queue.
enum class Direction { Input, Output, Trigger };

struct PortDescription {
    const char *name;
    const char *identifier;  // the node's identifier, "__", the name
    Direction direction;
    uint64_t typeIndex;
    const char *initialValue;  // JSON text; "" for the type's default (see kDefaultShaderJson)
    size_t cellSize;           // 0: no data cell
    const char *triggerQueueLabel;  // trigger ports only

    constexpr bool isOutput() const { return direction != Direction::Input; }
};

// The initial value of the fragment shader: the JSON string of the default shader, made
// when the port is registered.
inline constexpr const char *kDefaultShaderJson = nullptr;

struct NodeDescription {
    const char *identifier;
    bool hasInstanceData;
    const PortDescription *ports;
    size_t portCount;
};

// ---------------------------------------------------------------------------------------
// The table.

// The ports of each node class, in port order, one line a port:
//     PORT(node, name, direction, type, initial value)
#define QOZS_PORTS_SpinOffEvent(PORT, node)     \
    PORT(node, refresh, Input, EventOnly, "")   \
    PORT(node, fire, Input, EventOnly, "")      \
    PORT(node, spunOff, Trigger, EventOnly, "")

#define QOZS_PORTS_PublishedInput(PORT, node)  \
    PORT(node, refresh, Input, EventOnly, "")  \
    PORT(node, height, Input, Integer, "")     \
    PORT(node, time, Input, Real, "")          \
    PORT(node, width, Input, Integer, "")      \
    PORT(node, heightOut, Output, Integer, "") \
    PORT(node, timeOut, Output, Real, "")      \
    PORT(node, widthOut, Output, Integer, "")

#define QOZS_PORTS_AllowChanges(PORT, node)       \
    PORT(node, refresh, Input, EventOnly, "")     \
    PORT(node, value, Input, Integer, "")         \
    PORT(node, changedValue, Output, Integer, "")

#define QOZS_PORTS_ChangeSpeed(PORT, node)                 \
    PORT(node, refresh, Input, EventOnly, "")              \
    PORT(node, time, Input, Real, "")                      \
    PORT(node, speed, Input, Real, "0.050000000000000003") \
    PORT(node, reset, Input, EventOnly, "")                \
    PORT(node, changedTime, Output, Real, "")

#define QOZS_PORTS_Shadertoy(PORT, node)                           \
    PORT(node, refresh, Input, EventOnly, "")                      \
    PORT(node, fragmentShader, Input, Text, kDefaultShaderJson)    \
    PORT(node, GlobalTime, Input, Real, "")                        \
    PORT(node, Channel0, Input, Image, "")                         \
    PORT(node, Channel1, Input, Image, "")                         \
    PORT(node, Channel2, Input, Image, "")                         \
    PORT(node, Channel3, Input, Image, "")                         \
    PORT(node, width, Input, Integer, "640")                       \
    PORT(node, height, Input, Integer, "480")                      \
    PORT(node, colorDepth, Input, ImageColorDepth, "\"8bpc\"")     \
    PORT(node, mousePosition, Input, Point2d, "{\"x\":0,\"y\":0}") \
    PORT(node, mouseIsPressed, Input, Boolean, "false")            \
    PORT(node, shaderImage, Output, Image, "")

#define QOZS_PORTS_PublishedOutput(PORT, node) \
    PORT(node, refresh, Input, EventOnly, "")  \
    PORT(node, outputImage, Input, Image, "")  \
    PORT(node, gather, Input, EventOnly, "")

// The nodes in node-index order, which is their registration order:
//     NODE(identifier, node class's ports, has instance data)
#define QOZS_NODES(NODE)                              \
    NODE(PublishedInputsTrigger, SpinOffEvent, false) \
    NODE(PublishedInputs, PublishedInput, false)      \
    NODE(ManuallyFirableTrigger, SpinOffEvent, false) \
    NODE(AllowChanges2, AllowChanges, true)           \
    NODE(AllowChanges3, AllowChanges, true)           \
    NODE(ChangeSpeed, ChangeSpeed, true)              \
    NODE(ImageWithShadertoy, Shadertoy, true)         \
    NODE(PublishedOutputs, PublishedOutput, false)

// ---------------------------------------------------------------------------------------
// What the table makes.

// Node indexes (kPublishedInputs, ...).
#define QOZS_NODE_INDEX(Node, Ports, instance) k##Node,
enum : uint64_t { QOZS_NODES(QOZS_NODE_INDEX) kNodeCount };
#undef QOZS_NODE_INDEX

#define QOZS_NODE_DECLARATION(Node, Ports, instance) struct Node;
QOZS_NODES(QOZS_NODE_DECLARATION)
#undef QOZS_NODE_DECLARATION
#define QOZS_NODE_FRIEND(Node, Ports, instance) friend struct qozs::Node;

// A node of the table (`ChangeSpeed::node`); only the table makes them.
class NodeRef {
public:
    constexpr uint64_t index() const { return index_; }

private:
    explicit constexpr NodeRef(uint64_t index) : index_(index) {}
    uint64_t index_;
    QOZS_NODES(QOZS_NODE_FRIEND)
};

// A port of the table (`ChangeSpeed::time`): its node and its index there; only the table
// makes them.
class PortRef {
public:
    constexpr uint64_t node() const { return node_; }
    constexpr unsigned long index() const { return index_; }
    constexpr const PortDescription &description() const;
    constexpr const char *name() const { return description().name; }
    constexpr const char *identifier() const { return description().identifier; }
    constexpr uint64_t typeIndex() const { return description().typeIndex; }

private:
    constexpr PortRef(uint64_t node, unsigned long index) : node_(node), index_(index) {}
    uint64_t node_;
    unsigned long index_;
    QOZS_NODES(QOZS_NODE_FRIEND)
};
#undef QOZS_NODE_FRIEND

constexpr bool sameText(const char *a, const char *b)
{
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

// The index of the port of that name among a node's ports.
template <size_t N>
consteval unsigned long portIndexNamed(const PortDescription (&ports)[N], const char *name)
{
    for (size_t i = 0; i < N; ++i)
        if (sameText(ports[i].name, name))
            return (unsigned long)i;
    throw "no port of that name";
}

// One scope per node: its index, identifier and port records, and a reference per port.
#define QOZS_PORT_RECORD(Node, name, direction, type, initial)                                           \
    PortDescription{#name,                                                                               \
                    #Node "__" #name,                                                                    \
                    Direction::direction,                                                                \
                    kType##type,                                                                         \
                    initial,                                                                             \
                    types[kType##type].cellSize,                                                         \
                    Direction::direction == Direction::Trigger ? "org.qel.composition." #Node "__" #name \
                                                               : nullptr},
#define QOZS_PORT_REF(Node, name, direction, type, initial)               \
    static constexpr PortRef name{k##Node, portIndexNamed(ports, #name)};
#define QOZS_NODE_SCOPE(Node, Ports, instance)                                                   \
    struct Node {                                                                                \
        static constexpr NodeRef node{k##Node};                                                  \
        static constexpr const char *identifier = #Node;                                         \
        static constexpr bool hasInstanceData = instance;                                        \
        static constexpr PortDescription ports[] = {QOZS_PORTS_##Ports(QOZS_PORT_RECORD, Node)}; \
        QOZS_PORTS_##Ports(QOZS_PORT_REF, Node)                                                  \
    };
QOZS_NODES(QOZS_NODE_SCOPE)
#undef QOZS_NODE_SCOPE
#undef QOZS_PORT_REF
#undef QOZS_PORT_RECORD

#define QOZS_NODE_RECORD(Node, Ports, instance)                                                    \
    NodeDescription{Node::identifier, Node::hasInstanceData, Node::ports, countOf(Node::ports)},
inline constexpr NodeDescription nodes[kNodeCount] = {QOZS_NODES(QOZS_NODE_RECORD)};
#undef QOZS_NODE_RECORD

constexpr const PortDescription &PortRef::description() const
{
    return nodes[node_].ports[index_];
}

// ---------------------------------------------------------------------------------------
// Cables: every one carries data and event from an output to an input of the same type.

// Not constexpr, and defined nowhere: a cable that breaks a rule calls one of these while
// it is made at compile time, which the compiler refuses, naming the rule.
void cableMustLeaveAnOutput();
void cableMustEnterAnInput();
void cableMustJoinPortsOfOneType();

class Cable {
public:
    consteval Cable(PortRef from, PortRef to) : from(from), to(to)
    {
        if (from.description().direction != Direction::Output)
            cableMustLeaveAnOutput();
        if (to.description().direction != Direction::Input)
            cableMustEnterAnInput();
        if (from.typeIndex() != to.typeIndex())
            cableMustJoinPortsOfOneType();
    }
    constexpr uint64_t typeIndex() const { return from.typeIndex(); }

    PortRef from;
    PortRef to;
};

// By node and, within a node, by output port: the order in which a node's outputs are
// transmitted everywhere.
inline constexpr Cable cables[] = {
    {PublishedInputs::heightOut, AllowChanges3::value},
    {PublishedInputs::timeOut, ChangeSpeed::time},
    {PublishedInputs::widthOut, AllowChanges2::value},
    {AllowChanges2::changedValue, ImageWithShadertoy::width},
    {AllowChanges3::changedValue, ImageWithShadertoy::height},
    {ChangeSpeed::changedTime, ImageWithShadertoy::GlobalTime},
    {ImageWithShadertoy::shaderImage, PublishedOutputs::outputImage},
};

// The cables that leave a node's outputs, in port order.
constexpr Records<Cable> cablesFrom(uint64_t nodeIndex)
{
    size_t first = 0;
    while (first < countOf(cables) && cables[first].from.node() != nodeIndex)
        ++first;
    size_t end = first;
    while (end < countOf(cables) && cables[end].from.node() == nodeIndex)
        ++end;
    return {cables + first, end - first};
}

// ---------------------------------------------------------------------------------------
// Published ports. A published port has the name of the port it stands for.

struct PublishedPort {
    PortRef port;
    const char *details;

    constexpr const char *name() const { return port.name(); }
    constexpr const char *typeName() const { return types[port.typeIndex()].name; }
};

inline constexpr PublishedPort publishedInputPorts[] = {
    {PublishedInputs::height, "{}"},
    {PublishedInputs::time, "{}"},
    {PublishedInputs::width, "{}"},
};

inline constexpr PublishedPort publishedOutputPorts[] = {
    {PublishedOutputs::outputImage, "{}"},
};

// ---------------------------------------------------------------------------------------
// Chains of the published-input trigger's events. A chain runs one node, then claims the
// nodes its cables lead to (in ascending index) and transmits to them. Chain 0 runs inside
// the trigger worker; every other chain has a worker of its own and waits for the chains
// whose nodes have cables into its node (its upstream chains); the first of them schedules
// it.

struct Chain {
    NodeRef node;
};

inline constexpr Chain chains[] = {
    {PublishedInputs::node},    {AllowChanges2::node},      {AllowChanges3::node},
    {ChangeSpeed::node},        {ImageWithShadertoy::node}, {PublishedOutputs::node},
};
inline constexpr uint64_t kChainCount = countOf(chains);

// Node or chain indexes, in ascending order.
struct Indexes {
    uint64_t at[kNodeCount] = {};
    size_t count = 0;

    constexpr const uint64_t *begin() const { return at; }
    constexpr const uint64_t *end() const { return at + count; }
    constexpr bool contains(uint64_t index) const
    {
        for (uint64_t i : *this)
            if (i == index)
                return true;
        return false;
    }
    constexpr void insert(uint64_t index)
    {
        if (contains(index))
            return;
        size_t i = count++;
        for (; i > 0 && at[i - 1] > index; --i)
            at[i] = at[i - 1];
        at[i] = index;
    }
};

struct ChainLinks {
    Indexes downstreamNodes;  // claimed after the chain's node has run
    Indexes upstreamChains;   // the chains it waits for
    Indexes followers;        // the chains it schedules
};

// The chain that runs a node; kChainCount for none.
constexpr uint64_t chainOf(uint64_t nodeIndex)
{
    for (uint64_t k = 0; k < kChainCount; ++k)
        if (chains[k].node.index() == nodeIndex)
            return k;
    return kChainCount;
}

struct ChainTable {
    ChainLinks links[kChainCount];

    constexpr ChainLinks &operator[](uint64_t chainIndex) { return links[chainIndex]; }
    constexpr const ChainLinks &operator[](uint64_t chainIndex) const { return links[chainIndex]; }
};

constexpr ChainTable linkChains()
{
    ChainTable links{};
    for (uint64_t k = 0; k < kChainCount; ++k) {
        for (const Cable &cable : cablesFrom(chains[k].node.index())) {
            links[k].downstreamNodes.insert(cable.to.node());
            if (uint64_t downstream = chainOf(cable.to.node()); downstream != kChainCount)
                links[downstream].upstreamChains.insert(k);
        }
    }
    for (uint64_t k = 0; k < kChainCount; ++k)
        if (links[k].upstreamChains.count)
            links[links[k].upstreamChains.at[0]].followers.insert(k);
    return links;
}

inline constexpr ChainTable chainLinks = linkChains();

// ---------------------------------------------------------------------------------------
// What the code relies on.

consteval bool inputsComeFirst()
{
    for (const NodeDescription &node : nodes)
        for (size_t i = 1; i < node.portCount; ++i)
            if (node.ports[i - 1].isOutput() && !node.ports[i].isOutput())
                return false;
    return true;
}
static_assert(inputsComeFirst(), "a node's inputs come before its outputs");

consteval bool everyOutputHasOneCableAndEveryInputAtMostOne()
{
    for (uint64_t node = 0; node < kNodeCount; ++node) {
        for (unsigned long port = 0; port < nodes[node].portCount; ++port) {
            size_t leaving = 0, entering = 0;
            for (const Cable &cable : cables) {
                leaving += cable.from.node() == node && cable.from.index() == port;
                entering += cable.to.node() == node && cable.to.index() == port;
            }
            if (nodes[node].ports[port].direction == Direction::Output ? leaving != 1 : entering > 1)
                return false;
        }
    }
    return true;
}
static_assert(everyOutputHasOneCableAndEveryInputAtMostOne(),
              "every output has one cable, and no input has more than one");

consteval bool cablesInOutputOrder()
{
    for (size_t i = 1; i < countOf(cables); ++i) {
        const PortRef &before = cables[i - 1].from, &after = cables[i].from;
        if (before.node() > after.node() || (before.node() == after.node() && before.index() >= after.index()))
            return false;
    }
    return true;
}
static_assert(cablesInOutputOrder(), "cables are listed by node and output port");

// Every node a chain's cables reach is run by a later chain, which waits for it.
consteval bool chainsFollowTheirCables()
{
    for (uint64_t k = 0; k < kChainCount; ++k) {
        for (uint64_t node : chainLinks[k].downstreamNodes)
            if (chainOf(node) <= k || chainOf(node) == kChainCount)
                return false;
        if (k > 0 && chainLinks[k].upstreamChains.count == 0)
            return false;
    }
    return true;
}
static_assert(chainsFollowTheirCables(), "chains follow the cables, each after the chains it waits for");

}  // namespace qozs

#undef QOZS_NODES
#undef QOZS_PORTS_SpinOffEvent
#undef QOZS_PORTS_PublishedInput
#undef QOZS_PORTS_AllowChanges
#undef QOZS_PORTS_ChangeSpeed
#undef QOZS_PORTS_Shadertoy
#undef QOZS_PORTS_PublishedOutput
