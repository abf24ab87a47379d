/*
 * Keeps the table of a composition's nodes and ports and hands live node contexts over from one
 * composition to the next. Registration fills the node metadata first; initialisation then walks
 * it depth first, making or taking back a context per node and filling four port caches that the
 * port lookups read. On clean-up the same walk either frees contexts or sets them aside in
 * carried-over maps keyed by name, and the metadata is cleared last. For a live change the order
 * is clean-up with the old metadata, registration of the new, then initialisation, all guided by
 * the shared composition diff.
 */
#include "runtime/QelNodeRegistry.hh"

#include "platform/QelLog.h"
#include "platform/QelApp.hh"
#include "platform/QelLogInput.hh"
#include "runtime/QelRuntimeContext.hh"

#include <dlfcn.h>
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <stdexcept>

// A macro rather than a function, so that __LINE__ and __func__ name the place that logs.
#define LOG(...) QelLog("QelNodeRegistry", __LINE__, __func__, __VA_ARGS__)
// Identifiers may come from the runner: a line shows each of them cut to a prefix.
#define SHOWN(text) qel::log::shown(text).c_str()

namespace {

// Port context j's data cell; NULL for an event-only port, and for a port the context
// has no port context for (a context made for other metadata).
void *portDataAt(NodeContext *nodeContext, size_t index)
{
    // A null context is accepted because freeNodeContext still walks the ports of a node whose
    // context lookup failed.
    if (!nodeContext || index >= nodeContext->portContextCount)
        return nullptr;
    return qelGetPortContextData(qelGetNodeContextPortContext(nodeContext, index));
}

// The inner entry's value, or NULL.
template <typename Outer, typename OuterKey, typename InnerKey>
auto findInner(Outer &outer, const OuterKey &outerKey, const InnerKey &innerKey)
    -> decltype(&outer.begin()->second.begin()->second)
{
    // The result points into the map itself, so callers can overwrite the value in place. It
    // dangles once that entry is erased, so copy the value out before calling eraseInner.
    auto found = outer.find(outerKey);
    if (found == outer.end())
        return nullptr;
    auto inner = found->second.find(innerKey);
    return inner == found->second.end() ? nullptr : &inner->second;
}

// Erases the inner entry, and the outer one when it became empty.
template <typename Outer, typename OuterKey, typename InnerKey>
bool eraseInner(Outer &outer, const OuterKey &outerKey, const InnerKey &innerKey)
{
    auto found = outer.find(outerKey);
    if (found == outer.end())
        return false;
    auto inner = found->second.find(innerKey);
    if (inner == found->second.end())
        return false;
    found->second.erase(inner);
    // Dropping the emptied outer entry keeps compositions with nothing left in them out of the
    // maps and of the printout.
    if (found->second.empty())
        outer.erase(found);
    return true;
}

}  // namespace

// The diff is only borrowed: nothing here deletes it, and set-up and clean-up both consult it, so
// it must outlive those calls.
QelNodeRegistry::QelNodeRegistry(QelCompositionDiff *compositionDiff) : compositionDiff(compositionDiff) {}

// The maps hold raw context and cell pointers, so destroying them frees no context. Contexts are
// released by finiContextForTopLevelComposition, which has to run first.
QelNodeRegistry::~QelNodeRegistry() {}

// Must run after a composition binary is opened and before an empty identifier is resolved through
// defaultToTopLevelCompositionIdentifier. Throws std::runtime_error when the symbol is missing,
// leaving the former identifier in place.
void QelNodeRegistry::updateCompositionSymbols(void *compositionBinaryHandle)
{
    // Clears any older error, so that the dlerror() call below reports on this dlsym() alone.
    dlerror();
    auto symbol = static_cast<const char **>(dlsym(compositionBinaryHandle, "qelTopLevelCompositionIdentifier"));
    if (!symbol) {
        const char *error = dlerror();
        throw std::runtime_error(std::string("The composition couldn't be started because its "
                                             "qelTopLevelCompositionIdentifier variable couldn't be found : ") +
                                 (error ? error : ""));
    }
    // dlsym() gives the address of the variable, hence the dereference. Only the pointer is
    // stored, so the string it points to must stay in memory for as long as this registry uses it.
    topLevelCompositionIdentifier = *symbol;
}

// Null and "" both mean the top-level composition once its identifier is known. Before that, both
// give an empty string; the null check on the last line matters because a std::string can't be
// built from a null pointer.
std::string QelNodeRegistry::defaultToTopLevelCompositionIdentifier(const char *compositionIdentifier) const
{
    if ((!compositionIdentifier || !compositionIdentifier[0]) && topLevelCompositionIdentifier)
        return topLevelCompositionIdentifier;
    return compositionIdentifier ? compositionIdentifier : "";
}

// Builds the identifier of a node's subcomposition: "Top" and "Sub" give "Top__Sub".
// splitCompositionIdentifier undoes this as long as the second part holds no "__" and doesn't
// begin with an underscore.
std::string QelNodeRegistry::joinCompositionIdentifier(const char *first, const char *second)
{
    return std::string(first) + "__" + second;
}

// Splits at the last "__", so only the final component comes off: "Top__Sub__Node" gives
// "Top__Sub" and "Node". Without a separator, "Top" gives "Top" and an empty second part, which
// getCompositionContext relies on. In "a___b" the last pair starts at offset 2, giving "a_" and
// "b".
void QelNodeRegistry::splitCompositionIdentifier(const char *identifier, std::string &first, std::string &second)
{
    std::string whole(identifier);
    size_t at = whole.rfind("__");
    if (at == std::string::npos) {
        first = whole;
        second.clear();
        return;
    }
    first = whole.substr(0, at);
    second = whole.substr(at + 2);
}

// ---------------------------------------------------------------------------------------
// Registration

void QelNodeRegistry::addNodeMetadata(const char *compositionIdentifier, const char *nodeIdentifier,
                                      CreateContextForNode compositionCreateContextForNode,
                                      SetPortValue compositionSetPortValue, GetPortValue compositionGetPortValue,
                                      FireTriggerPortEvent compositionFireTriggerPortEvent,
                                      ReleasePortData compositionReleasePortData)
{
    NodeMetadata node{nodeIdentifier,
                      {},
                      compositionCreateContextForNode,
                      compositionSetPortValue,
                      compositionGetPortValue,
                      compositionFireTriggerPortEvent,
                      compositionReleasePortData};
    // The position in this vector is the node's index, later passed to the composition's create
    // function and used as the key for its context. Nodes must therefore be added in the order of
    // the indexes the composition uses.
    nodeMetadatas[compositionIdentifier].push_back(std::move(node));
}

void QelNodeRegistry::addPortMetadata(const char *compositionIdentifier, const char *portIdentifier,
                                      const char *portName, uint64_t typeIndex, const char *initialValue)
{
    // A port names its composition but not its node: it is attached to the node most recently
    // added there. Each addNodeMetadata call must be followed by that node's ports before the next
    // node of the same composition is added.
    auto nodes = nodeMetadatas.find(compositionIdentifier);
    if (nodes == nodeMetadatas.end() || nodes->second.empty()) {
        LOG("Couldn't add port %s:%s because no node has been added before it", SHOWN(compositionIdentifier),
            SHOWN(portIdentifier));
        return;
    }
    // The position of the port in this list must match its port context's position in the node
    // context, since makeNodeContext and freeNodeContext pair them by index. A null initial value
    // is stored as "", so that it can later be passed on as a C string.
    nodes->second.back().ports.push_back(
        PortMetadata{portIdentifier, portName, typeIndex, initialValue ? initialValue : ""});
}

// ---------------------------------------------------------------------------------------
// Lookups

std::string QelNodeRegistry::getNodeIdentifierForIndex(const char *compositionIdentifier, uint64_t nodeIndex) const
{
    // The top-level index stands for the composition itself and has no name, so it gives an empty
    // string without a log line. getNodeIndexForIdentifier does the reverse. An unknown index
    // gives an empty string as well, but is logged.
    if (nodeIndex == topLevelCompositionIndex)
        return std::string();
    auto nodes = nodeMetadatas.find(compositionIdentifier);
    if (nodes != nodeMetadatas.end() && nodeIndex < nodes->second.size())
        return nodes->second[nodeIndex].identifier;
    LOG("Couldn't find identifier for node %s:%lu", SHOWN(compositionIdentifier), nodeIndex);
    return std::string();
}

// A linear search over the composition's nodes. An unknown name gives invalidCompositionIndex,
// while an empty name is a proper request for the composition's own context, so the two cases need
// different return values.
uint64_t QelNodeRegistry::getNodeIndexForIdentifier(const char *compositionIdentifier,
                                                    const char *nodeIdentifier) const
{
    if (!nodeIdentifier[0])
        return topLevelCompositionIndex;
    auto nodes = nodeMetadatas.find(compositionIdentifier);
    if (nodes != nodeMetadatas.end())
        for (size_t i = 0; i < nodes->second.size(); ++i)
            if (nodes->second[i].identifier == nodeIdentifier)
                return i;
    LOG("Couldn't find index for node %s:%s", SHOWN(compositionIdentifier), SHOWN(nodeIdentifier));
    return invalidCompositionIndex;
}

// Takes the node name from the port identifier: for "Node__port" it searches for "Node". The
// returned pointer goes into the metadata vector, so it is good only until a node is added to that
// composition or clean-up clears the metadata.
const QelNodeRegistry::NodeMetadata *QelNodeRegistry::getNodeMetadataForPort(const char *compositionIdentifier,
                                                                             const char *portIdentifier) const
{
    std::string nodeIdentifier, portName;
    splitCompositionIdentifier(portIdentifier, nodeIdentifier, portName);
    auto nodes = nodeMetadatas.find(compositionIdentifier);
    if (nodes != nodeMetadatas.end())
        for (const NodeMetadata &node : nodes->second)
            if (node.identifier == nodeIdentifier)
                return &node;
    LOG("Couldn't find node metadata for port %s:%s", SHOWN(compositionIdentifier), SHOWN(portIdentifier));
    return nullptr;
}

std::string QelNodeRegistry::getCompositionIdentifierForHash(uint64_t compositionHash) const
{
    auto found = compositionIdentifierForHash.find(compositionHash);
    if (found != compositionIdentifierForHash.end())
        return found->second;
    LOG("Couldn't find composition identifier for hash %lu", compositionHash);
    return std::string();
}

// Contexts are keyed by the hash of the composition identifier, then by node index. The registry
// keeps ownership; null means the node has no active context, which includes one that has been
// relocated and not yet carried over.
NodeContext *QelNodeRegistry::getNodeContext(const char *compositionIdentifier, uint64_t nodeIndex) const
{
    auto contexts = nodeContextForIndex.find(QelRuntimeUtilities::hash(compositionIdentifier));
    if (contexts != nodeContextForIndex.end()) {
        auto found = contexts->second.find(nodeIndex);
        if (found != contexts->second.end())
            return found->second;
    }
    LOG("Couldn't find context for node %s:%s", SHOWN(compositionIdentifier),
        SHOWN(getNodeIdentifierForIndex(compositionIdentifier, nodeIndex)));
    return nullptr;
}

// A subcomposition's context is that of the node holding it in its parent: "Top__Sub" looks up
// node "Sub" in "Top". "Top" alone splits into "Top" and "", and the empty name maps to the
// top-level index under "Top".
NodeContext *QelNodeRegistry::getCompositionContext(const char *compositionIdentifier) const
{
    std::string parent, node;
    splitCompositionIdentifier(compositionIdentifier, parent, node);
    return getNodeContext(parent.c_str(), getNodeIndexForIdentifier(parent.c_str(), node.c_str()));
}

// Serves both the active and the carried-over caches. It reports presence separately from the
// value, because null is a proper cached value for an event-only port's data. On failure the
// position is left untouched, so it must not be read.
template <typename T>
bool QelNodeRegistry::findCachedInfoForPort(const PortCache<T> &cache, const char *compositionIdentifier,
                                            const char *portIdentifier,
                                            typename std::map<std::string, T, std::less<>>::const_iterator &position) const
{
    auto ports = cache.find(compositionIdentifier);
    if (ports == cache.end())
        return false;
    auto found = ports->second.find(portIdentifier);
    if (found == ports->second.end())
        return false;
    position = found;
    return true;
}

// Null has two causes: an unknown port, which is logged, or a cached port without a data cell,
// which is not.
void *QelNodeRegistry::getDataForPort(const char *compositionIdentifier, const char *portIdentifier) const
{
    PortCache<void *>::mapped_type::const_iterator position;
    if (findCachedInfoForPort(dataForPort, compositionIdentifier, portIdentifier, position))
        return position->second;
    LOG("Couldn't find data for port %s:%s", SHOWN(compositionIdentifier), SHOWN(portIdentifier));
    return nullptr;
}

qel::DispatchSemaphore *QelNodeRegistry::getNodeSemaphoreForPort(const char *compositionIdentifier,
                                                                 const char *portIdentifier) const
{
    PortCache<qel::DispatchSemaphore *>::mapped_type::const_iterator position;
    if (findCachedInfoForPort(nodeSemaphoreForPort, compositionIdentifier, portIdentifier, position))
        return position->second;
    LOG("Couldn't find node semaphore for port %s:%s", SHOWN(compositionIdentifier), SHOWN(portIdentifier));
    return nullptr;
}

// An unknown port gives 0, which is also the first node's index, so only the log line tells the
// two apart. getTypeIndexForPort behaves the same way.
uint64_t QelNodeRegistry::getNodeIndexForPort(const char *compositionIdentifier, const char *portIdentifier) const
{
    PortCache<uint64_t>::mapped_type::const_iterator position;
    if (findCachedInfoForPort(nodeIndexForPort, compositionIdentifier, portIdentifier, position))
        return position->second;
    LOG("Couldn't find node index for port %s:%s", SHOWN(compositionIdentifier), SHOWN(portIdentifier));
    return 0;
}

uint64_t QelNodeRegistry::getTypeIndexForPort(const char *compositionIdentifier, const char *portIdentifier) const
{
    PortCache<uint64_t>::mapped_type::const_iterator position;
    if (findCachedInfoForPort(typeIndexForPort, compositionIdentifier, portIdentifier, position))
        return position->second;
    LOG("Couldn't find type index for port %s:%s", SHOWN(compositionIdentifier), SHOWN(portIdentifier));
    return 0;
}

// ---------------------------------------------------------------------------------------
// Port values

void QelNodeRegistry::setPortValue(QelCompositionState *compositionState, const char *portIdentifier,
                                   const char *valueAsString)
{
    // Port values are reached through the function the composition registered with the node, since
    // the registry itself doesn't know the port's type. For an unknown port the lookup logs and
    // nothing is set.
    const NodeMetadata *node = getNodeMetadataForPort(compositionState->compositionIdentifier, portIdentifier);
    if (node)
        node->compositionSetPortValue(compositionState, portIdentifier, valueAsString, true, true, true, true, true);
}

// Passes mode 2 for interprocess use and 1 otherwise; getPortSummary passes 0 to the same
// function. An unknown port gives null.
char *QelNodeRegistry::getPortValue(QelCompositionState *compositionState, const char *portIdentifier,
                                    bool isInterprocess)
{
    const NodeMetadata *node = getNodeMetadataForPort(compositionState->compositionIdentifier, portIdentifier);
    return node ? node->compositionGetPortValue(compositionState, portIdentifier, isInterprocess ? 2 : 1, true)
                : nullptr;
}

char *QelNodeRegistry::getPortSummary(QelCompositionState *compositionState, const char *portIdentifier)
{
    const NodeMetadata *node = getNodeMetadataForPort(compositionState->compositionIdentifier, portIdentifier);
    return node ? node->compositionGetPortValue(compositionState, portIdentifier, 0, true) : nullptr;
}

void QelNodeRegistry::fireTriggerPortEvent(QelCompositionState *compositionState, const char *portIdentifier)
{
    const NodeMetadata *node = getNodeMetadataForPort(compositionState->compositionIdentifier, portIdentifier);
    if (node)
        node->compositionFireTriggerPortEvent(compositionState, portIdentifier);
}

// ---------------------------------------------------------------------------------------
// Node-context table

void QelNodeRegistry::addNodeContext(const char *compositionIdentifier, uint64_t nodeIndex, NodeContext *nodeContext)
{
    // The table is keyed by hash, and a hash can't be turned back into a name, so the name is
    // recorded beside it for getCompositionIdentifierForHash and the printout.
    uint64_t hash = QelRuntimeUtilities::hash(compositionIdentifier);
    auto &contexts = nodeContextForIndex[hash];
    if (contexts.count(nodeIndex))
        LOG("Context overwritten for node %s:%s", SHOWN(compositionIdentifier),
            SHOWN(getNodeIdentifierForIndex(compositionIdentifier, nodeIndex)));
    // Replaces only the pointer: a context that was already here is not freed by this.
    contexts[nodeIndex] = nodeContext;
    compositionIdentifierForHash[hash] = compositionIdentifier;
}

// Takes the context out of the table without freeing it, so the caller must already hold the
// pointer. The name is resolved first because both the log line and the subcomposition's
// identifier need it.
void QelNodeRegistry::removeNodeContext(const char *compositionIdentifier, uint64_t nodeIndex)
{
    std::string nodeIdentifier = getNodeIdentifierForIndex(compositionIdentifier, nodeIndex);
    if (!eraseInner(nodeContextForIndex, QelRuntimeUtilities::hash(compositionIdentifier), nodeIndex)) {
        LOG("Couldn't find context for node %s:%s", SHOWN(compositionIdentifier), SHOWN(nodeIdentifier));
        return;
    }
    // When the node holds a subcomposition, that one's hash entry goes with it: removing "Sub"
    // from "Top" drops the name recorded for "Top__Sub".
    std::string subcomposition = joinCompositionIdentifier(compositionIdentifier, nodeIdentifier.c_str());
    compositionIdentifierForHash.erase(QelRuntimeUtilities::hash(subcomposition.c_str()));
}

// Sets a context aside under its node's name instead of its index, because indexes may shift
// between compositions. If "B" is node 1 now and node 2 in the next composition, it is stored as
// "B" here and carryOverNodeContext enters it again under 2. The old metadata must still be
// present to turn the index into a name.
void QelNodeRegistry::relocateNodeContext(const char *compositionIdentifier, uint64_t nodeIndex)
{
    std::string nodeIdentifier = getNodeIdentifierForIndex(compositionIdentifier, nodeIndex);
    uint64_t hash = QelRuntimeUtilities::hash(compositionIdentifier);
    NodeContext **found = findInner(nodeContextForIndex, hash, nodeIndex);
    if (!found) {
        LOG("Couldn't find context for node %s:%s", SHOWN(compositionIdentifier), SHOWN(nodeIdentifier));
        return;
    }
    carriedOverNodeContexts[compositionIdentifier][nodeIdentifier] = *found;
    eraseInner(nodeContextForIndex, hash, nodeIndex);
}

// The counterpart of relocateNodeContext, run against the new metadata. Null means nothing was set
// aside under this name, and callers then make a fresh context.
NodeContext *QelNodeRegistry::carryOverNodeContext(const char *compositionIdentifier, uint64_t nodeIndex)
{
    std::string nodeIdentifier = getNodeIdentifierForIndex(compositionIdentifier, nodeIndex);
    NodeContext **found = findInner(carriedOverNodeContexts, compositionIdentifier, nodeIdentifier);
    if (!found) {
        LOG("Couldn't find context for node %s:%s", SHOWN(compositionIdentifier), SHOWN(nodeIdentifier));
        return nullptr;
    }
    // Copied before the erase, because the found pointer refers to the map entry that is about to
    // go.
    NodeContext *nodeContext = *found;
    eraseInner(carriedOverNodeContexts, compositionIdentifier, nodeIdentifier);
    addNodeContext(compositionIdentifier, nodeIndex, nodeContext);
    return nodeContext;
}

// ---------------------------------------------------------------------------------------
// Port caches

void QelNodeRegistry::addPortIdentifier(const char *compositionIdentifier, const char *portIdentifier, void *data,
                                        qel::DispatchSemaphore *nodeSemaphore, uint64_t nodeIndex,
                                        uint64_t typeIndex)
{
    // The four caches are written together, so a port found in one is expected in the others. The
    // overwrite check looks for the key rather than a non-null value, since an event-only port is
    // cached with null data.
    auto &data_ = dataForPort[compositionIdentifier];
    if (data_.count(portIdentifier))
        LOG("Cache overwritten for port %s:%s", SHOWN(compositionIdentifier), SHOWN(portIdentifier));
    data_[portIdentifier] = data;
    nodeSemaphoreForPort[compositionIdentifier][portIdentifier] = nodeSemaphore;
    nodeIndexForPort[compositionIdentifier][portIdentifier] = nodeIndex;
    typeIndexForPort[compositionIdentifier][portIdentifier] = typeIndex;
}

void QelNodeRegistry::removePortIdentifier(const char *compositionIdentifier, const char *portIdentifier)
{
    // Each cache is handled on its own, so a gap in one is logged without leaving stale entries in
    // the rest. The data cell itself is not freed.
    if (!eraseInner(dataForPort, compositionIdentifier, portIdentifier))
        LOG("Couldn't find data for port %s:%s", SHOWN(compositionIdentifier), SHOWN(portIdentifier));
    if (!eraseInner(nodeSemaphoreForPort, compositionIdentifier, portIdentifier))
        LOG("Couldn't find node semaphore for port %s:%s", SHOWN(compositionIdentifier), SHOWN(portIdentifier));
    if (!eraseInner(nodeIndexForPort, compositionIdentifier, portIdentifier))
        LOG("Couldn't find node index for port %s:%s", SHOWN(compositionIdentifier), SHOWN(portIdentifier));
    if (!eraseInner(typeIndexForPort, compositionIdentifier, portIdentifier))
        LOG("Couldn't find type index for port %s:%s", SHOWN(compositionIdentifier), SHOWN(portIdentifier));
}

// Copies each cached value to its carried-over map, then drops the active entries. The copying has
// to come first, since the positions point into the caches that removePortIdentifier erases from.
void QelNodeRegistry::relocatePortIdentifier(const char *compositionIdentifier, const char *portIdentifier)
{
    PortCache<void *>::mapped_type::const_iterator data;
    if (findCachedInfoForPort(dataForPort, compositionIdentifier, portIdentifier, data))
        carriedOverDataForPort[compositionIdentifier][portIdentifier] = data->second;
    else
        LOG("Couldn't find data for port %s:%s", SHOWN(compositionIdentifier), SHOWN(portIdentifier));

    PortCache<qel::DispatchSemaphore *>::mapped_type::const_iterator semaphore;
    if (findCachedInfoForPort(nodeSemaphoreForPort, compositionIdentifier, portIdentifier, semaphore))
        carriedOverNodeSemaphoreForPort[compositionIdentifier][portIdentifier] = semaphore->second;
    else
        LOG("Couldn't find node semaphore for port %s:%s", SHOWN(compositionIdentifier), SHOWN(portIdentifier));

    PortCache<uint64_t>::mapped_type::const_iterator index;
    if (findCachedInfoForPort(nodeIndexForPort, compositionIdentifier, portIdentifier, index))
        carriedOverNodeIndexForPort[compositionIdentifier][portIdentifier] = index->second;
    else
        LOG("Couldn't find node index for port %s:%s", SHOWN(compositionIdentifier), SHOWN(portIdentifier));

    if (findCachedInfoForPort(typeIndexForPort, compositionIdentifier, portIdentifier, index))
        carriedOverTypeIndexForPort[compositionIdentifier][portIdentifier] = index->second;
    else
        LOG("Couldn't find type index for port %s:%s", SHOWN(compositionIdentifier), SHOWN(portIdentifier));

    removePortIdentifier(compositionIdentifier, portIdentifier);
}

void QelNodeRegistry::carryOverPortIdentifier(const char *compositionIdentifier, const char *portIdentifier,
                                              uint64_t nodeIndex, uint64_t typeIndex)
{
    // The data entry decides whether the port was carried over at all. Its value may be null, for
    // an event-only port.
    PortCache<void *>::mapped_type::const_iterator data;
    if (!findCachedInfoForPort(carriedOverDataForPort, compositionIdentifier, portIdentifier, data)) {
        LOG("Couldn't find cache for port %s:%s", SHOWN(compositionIdentifier), SHOWN(portIdentifier));
        return;
    }
    qel::DispatchSemaphore *semaphore = nullptr;
    PortCache<qel::DispatchSemaphore *>::mapped_type::const_iterator carriedSemaphore;
    if (findCachedInfoForPort(carriedOverNodeSemaphoreForPort, compositionIdentifier, portIdentifier,
                              carriedSemaphore))
        semaphore = carriedSemaphore->second;
    // The cell and semaphore are the old ones, as they belong to the context that was carried over
    // with them. The node and type indexes come from the caller, because the new composition may
    // number both differently. The position stays valid here, since the insertions go to other
    // maps.
    addPortIdentifier(compositionIdentifier, portIdentifier, data->second, semaphore, nodeIndex, typeIndex);
    removeCarriedOverPortIdentifier(compositionIdentifier, portIdentifier);
}

// The data entry again stands for the whole set: if it is missing, the call logs and stops,
// otherwise the other three go without a check.
void QelNodeRegistry::removeCarriedOverPortIdentifier(const char *compositionIdentifier, const char *portIdentifier)
{
    if (!eraseInner(carriedOverDataForPort, compositionIdentifier, portIdentifier)) {
        LOG("Couldn't find cache for port %s:%s", SHOWN(compositionIdentifier), SHOWN(portIdentifier));
        return;
    }
    eraseInner(carriedOverNodeSemaphoreForPort, compositionIdentifier, portIdentifier);
    eraseInner(carriedOverNodeIndexForPort, compositionIdentifier, portIdentifier);
    eraseInner(carriedOverTypeIndexForPort, compositionIdentifier, portIdentifier);
}

void QelNodeRegistry::carryOverPortIdentifiersForNode(const char *compositionIdentifier,
                                                      const std::vector<std::string> &portIdentifiers,
                                                      uint64_t nodeIndex, const std::vector<uint64_t> &typeIndexes)
{
    // The lists are parallel, entry i of one belonging to entry i of the other; the loop ends with
    // the shorter one.
    for (size_t i = 0; i < portIdentifiers.size() && i < typeIndexes.size(); ++i)
        carryOverPortIdentifier(compositionIdentifier, portIdentifiers[i].c_str(), nodeIndex, typeIndexes[i]);
}

bool QelNodeRegistry::carryOverPortData(const char *compositionIdentifier, const char *replacedPortIdentifier,
                                        const char *replacingPortIdentifier, PortContext *replacingPortContext)
{
    PortCache<void *>::mapped_type::const_iterator carried;
    if (!findCachedInfoForPort(carriedOverDataForPort, compositionIdentifier, replacedPortIdentifier, carried)) {
        LOG("Couldn't find data for carried-over port %s:%s", SHOWN(compositionIdentifier),
            SHOWN(replacedPortIdentifier));
        return false;
    }
    // The fresh cell made with the context holds no value yet.
    free(qelGetPortContextData(replacingPortContext));
    // The new context now holds the replaced port's cell. The old context must have given it up
    // before being freed, which is why freeNodeContext retains the data before relocating such a
    // port.
    qelSetPortContextData(replacingPortContext, carried->second);

    // The cache still points to the fresh cell that was just freed, so it must be redirected as
    // well. The semaphore and indexes stay as they are, because the port belongs to the new node.
    if (void **replacing = findInner(dataForPort, compositionIdentifier, replacingPortIdentifier))
        *replacing = carried->second;
    else
        LOG("Couldn't find data for port %s:%s", SHOWN(compositionIdentifier), SHOWN(replacingPortIdentifier));
    return true;
}

// ---------------------------------------------------------------------------------------
// Set-up and clean-up

void QelNodeRegistry::initContextForTopLevelComposition(QelCompositionState *compositionState, bool hasInstanceData,
                                                        uint64_t publishedOutputPortCount)
{
    const char *compositionIdentifier = compositionState->compositionIdentifier;
    NodeContext *compositionContext = nullptr;
    // Only a live change has a context to take back. If none was set aside, the pointer stays null
    // and the code below makes one, as it does on a start.
    if (!compositionDiff->isCompositionStartingOrStopping()) {
        compositionContext = carryOverNodeContext(compositionIdentifier, topLevelCompositionIndex);
        if (compositionContext) {
            // The new composition may have more published outputs, or want instance data
            // that the one which made the context did not.
            qelEnsureNodeContextOutputEventCount(compositionContext, publishedOutputPortCount);
            if (hasInstanceData && !qelGetNodeContextInstanceData(compositionContext))
                qelSetNodeContextInstanceData(compositionContext, calloc(1, sizeof(void *)));
        }
    }
    // carryOverNodeContext has already entered a context it found, so only a newly made one is
    // added here. The top-level context is in place before any node's context is made.
    if (!compositionContext) {
        compositionContext = qelCreateNodeContext(hasInstanceData, true, publishedOutputPortCount);
        addNodeContext(compositionIdentifier, topLevelCompositionIndex, compositionContext);
    }
    initContextsForCompositionContents(compositionState);
}

void QelNodeRegistry::finiContextForTopLevelComposition(QelCompositionState *compositionState)
{
    const char *compositionIdentifier = compositionState->compositionIdentifier;
    // A stop frees the top-level context; a live change sets it aside for the next
    // initContextForTopLevelComposition. On a stop the pointer is fetched before the table entry
    // goes, as removeNodeContext doesn't return it.
    if (compositionDiff->isCompositionStartingOrStopping()) {
        NodeContext *compositionContext = getNodeContext(compositionIdentifier, topLevelCompositionIndex);
        if (compositionContext) {
            removeNodeContext(compositionIdentifier, topLevelCompositionIndex);
            qelFreeNodeContext(compositionContext);
        }
    } else {
        relocateNodeContext(compositionIdentifier, topLevelCompositionIndex);
    }
    finiContextsForCompositionContents(compositionState);
    // Has to come last: the walk above and the translation of indexes into names both read the
    // metadata. Clearing it lets the next composition register its nodes from index 0 again.
    nodeMetadatas.clear();
}

void QelNodeRegistry::makeNodeContext(QelCompositionState *compositionState, const NodeMetadata &node,
                                      uint64_t nodeIndex, QelCompositionDiff::ChangeKind kind, json_object *entry)
{
    const char *compositionIdentifier = compositionState->compositionIdentifier;
    NodeContext *nodeContext = node.compositionCreateContextForNode(nodeIndex);
    // Without a context none of the node's ports are cached, so later lookups for them log and
    // fail.
    if (!nodeContext) {
        LOG("Couldn't create context for node %s:%s", SHOWN(compositionIdentifier), SHOWN(node.identifier));
        return;
    }
    addNodeContext(compositionIdentifier, nodeIndex, nodeContext);
    qel::DispatchSemaphore *semaphore = qelGetNodeContextSemaphore(nodeContext);

    // Every port is entered before any value is set: the composition's set function finds
    // the cell, the semaphore and the indexes through these caches.
    for (size_t j = 0; j < node.ports.size(); ++j)
        addPortIdentifier(compositionIdentifier, node.ports[j].identifier.c_str(), portDataAt(nodeContext, j),
                          semaphore, nodeIndex, node.ports[j].typeIndex);

    for (size_t j = 0; j < node.ports.size(); ++j) {
        // An event-only port has no cell to carry over or to set.
        if (!portDataAt(nodeContext, j))
            continue;
        const PortMetadata &port = node.ports[j];
        std::string replacedNodeIdentifier, replacedPortIdentifier;
        if (kind == QelCompositionDiff::ChangeKindReplaced &&
            QelCompositionDiff::isPortReplacingAnother(port.name.c_str(), entry, replacedNodeIdentifier,
                                                       replacedPortIdentifier)) {
            // A port of a new node may take over the value of a port on the node it replaces. If
            // "Old__value" was set aside and "New__value" replaces it, the new port gets that very
            // cell and the initial value is skipped, so the value survives the change.
            bool isCarriedOver = carryOverPortData(compositionIdentifier, replacedPortIdentifier.c_str(),
                                                   port.identifier.c_str(),
                                                   qelGetNodeContextPortContext(nodeContext, j));
            // Done after the takeover, since carryOverPortData reads the entry but leaves it in
            // place. Removing it keeps a second port from taking the same cell.
            removeCarriedOverPortIdentifier(compositionIdentifier, replacedPortIdentifier.c_str());
            if (isCarriedOver)
                continue;
            // Nothing to take over: the port starts like any new one.
        }
        node.compositionSetPortValue(compositionState, port.identifier.c_str(), port.initialValue.c_str(), false,
                                     false, false, false, true);
    }
}

void QelNodeRegistry::freeNodeContext(const NodeMetadata &node, const char *compositionIdentifier,
                                      uint64_t nodeIndex, QelCompositionDiff::ChangeKind kind, json_object *entry)
{
    // A missing context (after an inconsistent diff) is logged by the lookup; its ports'
    // entries still go, but nothing is read from it.
    NodeContext *nodeContext = getNodeContext(compositionIdentifier, nodeIndex);
    for (size_t j = 0; j < node.ports.size(); ++j) {
        const PortMetadata &port = node.ports[j];
        if (void *data = portDataAt(nodeContext, j)) {
            // The replacing port will take over this cell, so it must outlive the context freed at
            // the end. It is retained there and its entry set aside under the old identifier,
            // where makeNodeContext looks for it. The continue skips the release and also the
            // removal, which relocatePortIdentifier has already done.
            if (kind == QelCompositionDiff::ChangeKindReplaced &&
                QelCompositionDiff::isPortBeingReplaced(port.name.c_str(), entry)) {
                qelRetainPortContextData(qelGetNodeContextPortContext(nodeContext, j));
                relocatePortIdentifier(compositionIdentifier, port.identifier.c_str());
                continue;
            }
            // Must happen while the context still exists, because the cell was obtained from it.
            node.compositionReleasePortData(data, port.typeIndex);
        }
        removePortIdentifier(compositionIdentifier, port.identifier.c_str());
    }
    if (nodeContext) {
        // The ports come first, since their cells and semaphore belong to this context; the table
        // entry then goes before the context it points to.
        removeNodeContext(compositionIdentifier, nodeIndex);
        qelFreeNodeContext(nodeContext);
    }
}

void QelNodeRegistry::forEachNodeOfComposition(QelCompositionState *compositionState, const NodeVisitor &visit)
{
    const char *compositionIdentifier = compositionState->compositionIdentifier;
    // By index, against the list's current length: a node is complete, with its
    // subcomposition's contents, before the next one starts.
    for (uint64_t i = 0;; ++i) {
        auto nodes = nodeMetadatas.find(compositionIdentifier);
        if (nodes == nodeMetadatas.end() || i >= nodes->second.size())
            break;
        // A copy, not a reference: if anything run by the visitor added a node to this
        // composition, the vector could move its elements and leave a reference dangling.
        NodeMetadata node = nodes->second[i];

        json_object *entry = nullptr;
        QelCompositionDiff::ChangeKind kind =
            compositionDiff->findNode(compositionIdentifier, node.identifier.c_str(), &entry);
        visit(compositionState, node, i, kind, entry);
        // The entry is released after each visit and json_object_put() accepts null, so no check
        // is needed. A visitor that wants to keep the entry longer must take its own reference
        // with json_object_get().
        json_object_put(entry);

        std::string subcomposition = joinCompositionIdentifier(compositionIdentifier, node.identifier.c_str());
        // Metadata registered under the joined name marks the node as a subcomposition. With "Top"
        // holding "Sub" and "Z", the order is "Sub", the nodes of "Top__Sub", then "Z", so a node
        // is visited before its contents on clean-up too.
        if (nodeMetadatas.count(subcomposition)) {
            // The contents need a state carrying their own composition identifier, while the
            // runtime state is shared with the parent. The identifier string lives until after the
            // state is freed.
            QelCompositionState *subcompositionState =
                qelCreateCompositionState(compositionState->runtimeState, subcomposition.c_str());
            forEachNodeOfComposition(subcompositionState, visit);
            qelFreeCompositionState(subcompositionState);
        }
    }
}

void QelNodeRegistry::initContextsForCompositionContents(QelCompositionState *compositionState)
{
    forEachNodeOfComposition(compositionState, [this](QelCompositionState *state, const NodeMetadata &node,
                                                      uint64_t nodeIndex, QelCompositionDiff::ChangeKind kind,
                                                      json_object *entry) {
        const char *compositionIdentifier = state->compositionIdentifier;
        if (kind == QelCompositionDiff::ChangeKindUnchanged || kind == QelCompositionDiff::ChangeKindRemoved) {
            // A carried-over context keeps its port values, so only the table and the caches are
            // rebuilt and no initial value is set. The context goes first, and the ports follow
            // only if it was found.
            if (carryOverNodeContext(compositionIdentifier, nodeIndex)) {
                std::vector<std::string> portIdentifiers;
                std::vector<uint64_t> typeIndexes;
                for (const PortMetadata &port : node.ports) {
                    portIdentifiers.push_back(port.identifier);
                    typeIndexes.push_back(port.typeIndex);
                }
                carryOverPortIdentifiersForNode(compositionIdentifier, portIdentifiers, nodeIndex, typeIndexes);
                return;
            }
            // A node the diff keeps but whose context was never set aside is made anew
            // (its lookup has logged), so that it never runs without a context.
        }
        // Reached for added and replaced nodes as well as for the fallback above.
        makeNodeContext(state, node, nodeIndex, kind, entry);
    });
}

void QelNodeRegistry::finiContextsForCompositionContents(QelCompositionState *compositionState)
{
    forEachNodeOfComposition(compositionState, [this](QelCompositionState *state, const NodeMetadata &node,
                                                      uint64_t nodeIndex, QelCompositionDiff::ChangeKind kind,
                                                      json_object *entry) {
        const char *compositionIdentifier = state->compositionIdentifier;
        // The walk runs over the old metadata here. Kept nodes have their ports and context set
        // aside under their names for initContextsForCompositionContents to pick up; the rest are
        // freed, apart from port data that a replacing port will take over.
        if (kind == QelCompositionDiff::ChangeKindUnchanged || kind == QelCompositionDiff::ChangeKindAdded) {
            for (const PortMetadata &port : node.ports)
                relocatePortIdentifier(compositionIdentifier, port.identifier.c_str());
            relocateNodeContext(compositionIdentifier, nodeIndex);
        } else {
            freeNodeContext(node, compositionIdentifier, nodeIndex, kind, entry);
        }
    });
}

// ---------------------------------------------------------------------------------------
// Printout

void QelNodeRegistry::print() const
{
    printf("=== node metadatas ===\n\n");
    for (const auto &[compositionIdentifier, nodes] : nodeMetadatas) {
        printf("%s%s\n", "  ", compositionIdentifier.c_str());
        for (size_t i = 0; i < nodes.size(); ++i)
            printf("%s%s%lu %s, %lu ports\n", "  ", "  ", (unsigned long)i, nodes[i].identifier.c_str(),
                   (unsigned long)nodes[i].ports.size());
    }

    printf("\n=== node contexts ===\n\n");
    // Active contexts are stored by hash and index, so their names are resolved through the hash
    // map and the metadata. A composition's own context is listed with a blank name. The
    // carried-over maps are keyed by name and need no such lookup.
    for (const auto &[hash, contexts] : nodeContextForIndex) {
        std::string compositionIdentifier = getCompositionIdentifierForHash(hash);
        printf("%s%s\n", "  ", compositionIdentifier.c_str());
        for (const auto &[index, context] : contexts)
            printf("%s%s%s %p\n", "  ", "  ", getNodeIdentifierForIndex(compositionIdentifier.c_str(), index).c_str(),
                   (void *)context);
    }

    printf("\n=== carried-over node contexts ===\n\n");
    for (const auto &[compositionIdentifier, contexts] : carriedOverNodeContexts) {
        printf("%s%s\n", "  ", compositionIdentifier.c_str());
        for (const auto &[nodeIdentifier, context] : contexts)
            printf("%s%s%s %p\n", "  ", "  ", nodeIdentifier.c_str(), (void *)context);
    }

    auto printPorts = [](const PortCache<void *> &cache) {
        for (const auto &[compositionIdentifier, ports] : cache) {
            printf("%s%s\n", "  ", compositionIdentifier.c_str());
            for (const auto &[portIdentifier, data] : ports)
                printf("%s%s%s %p\n", "  ", "  ", portIdentifier.c_str(), data);
        }
    };
    printf("\n=== cached ports ===\n\n");
    printPorts(dataForPort);
    printf("\n=== carried-over cached ports ===\n\n");
    printPorts(carriedOverDataForPort);
    printf("\n");
    // Standard output may be buffered when it isn't a terminal, so the listing is pushed out at
    // once.
    fflush(stdout);
}
