#pragma once

// The runtime's record of the running composition and its subcompositions: the node and
// port metadata the compiled composition registers (with its five per-node functions),
// the node contexts by node index, four caches per port identifier (data cell, owning
// node's claim semaphore, node index, type index), and their carried-over twins, which
// hold what survives a live edit from the old composition's clean-up to the new one's
// set-up.
//
// The registry takes no lock: its tables change only in the composition's set-up and
// clean-up, never while an event executes, and every lookup only reads. It owns none of
// the contexts, cells or semaphores it points to, and reaches port values only through
// the functions each node registered.

#include "platform/QelApp.h"
#include "runtime/QelCompositionDiff.hh"
#include "platform/QelDispatch.hh"
#include "runtime/QelRuntimeContext.h"

#include <stdbool.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QelNodeRegistry {
public:
    // The node index under which a composition's own context is stored.
    static constexpr uint64_t topLevelCompositionIndex = UINT64_MAX;
    // The answer for a node identifier that is not registered.
    static constexpr uint64_t invalidCompositionIndex = UINT64_MAX - 1;

    // The compiled composition's functions, the same for every node of one composition.
    using CreateContextForNode = NodeContext *(*)(uint64_t nodeIndex);
    using SetPortValue = void (*)(QelCompositionState *compositionState, const char *portIdentifier,
                                  const char *valueAsString, bool lockNode, bool propagate, bool reportTelemetry,
                                  bool dropOldValue, bool storeNewValue);
    // valueForm 0: summary, 1: text, 2: interprocess text. The caller frees the result.
    using GetPortValue = char *(*)(QelCompositionState *compositionState, const char *portIdentifier, int valueForm,
                                   bool lockNode);
    using FireTriggerPortEvent = void (*)(QelCompositionState *compositionState, const char *portIdentifier);
    using ReleasePortData = void (*)(void *portData, uint64_t typeIndex);

    struct PortMetadata {
        std::string identifier;  // node identifier "__" port name
        std::string name;
        uint64_t typeIndex;
        std::string initialValue;  // in the type's text form; "" for none
    };

    struct NodeMetadata {
        std::string identifier;
        std::vector<PortMetadata> ports;  // position j is port context j of the node's context
        CreateContextForNode compositionCreateContextForNode;
        SetPortValue compositionSetPortValue;
        GetPortValue compositionGetPortValue;
        FireTriggerPortEvent compositionFireTriggerPortEvent;
        ReleasePortData compositionReleasePortData;
    };

    // `compositionDiff`: the live-edit diff that the set-up and clean-up consult.
    explicit QelNodeRegistry(QelCompositionDiff *compositionDiff);
    ~QelNodeRegistry();
    QelNodeRegistry(const QelNodeRegistry &) = delete;
    QelNodeRegistry &operator=(const QelNodeRegistry &) = delete;

    // Reads the composition's top-level identifier from its exported
    // `qelTopLevelCompositionIdentifier`; throws std::runtime_error when it is missing.
    void updateCompositionSymbols(void *compositionBinaryHandle);
    // The top-level composition's identifier for "" (and for NULL), else the text given.
    std::string defaultToTopLevelCompositionIdentifier(const char *compositionIdentifier) const;
    // The top-level composition's identifier ("" until it has been read); lives as long as
    // the composition's executable.
    const char *getTopLevelCompositionIdentifier() const
    {
        return topLevelCompositionIdentifier ? topLevelCompositionIdentifier : "";
    }

    static std::string joinCompositionIdentifier(const char *first, const char *second);
    // Splits at the last "__"; without one, `first` is the whole identifier and `second` "".
    static void splitCompositionIdentifier(const char *identifier, std::string &first, std::string &second);

    // Registration, during the composition's set-up. A port belongs to the node
    // registered last before it in the same composition.
    void addNodeMetadata(const char *compositionIdentifier, const char *nodeIdentifier,
                         CreateContextForNode compositionCreateContextForNode, SetPortValue compositionSetPortValue,
                         GetPortValue compositionGetPortValue,
                         FireTriggerPortEvent compositionFireTriggerPortEvent,
                         ReleasePortData compositionReleasePortData);
    void addPortMetadata(const char *compositionIdentifier, const char *portIdentifier, const char *portName,
                         uint64_t typeIndex, const char *initialValue);

    // Lookups: each failure is logged, and the answer is then "", NULL, 0 or
    // invalidCompositionIndex.
    std::string getNodeIdentifierForIndex(const char *compositionIdentifier, uint64_t nodeIndex) const;
    uint64_t getNodeIndexForIdentifier(const char *compositionIdentifier, const char *nodeIdentifier) const;
    // Valid until the composition's metadata changes.
    const NodeMetadata *getNodeMetadataForPort(const char *compositionIdentifier, const char *portIdentifier) const;
    std::string getCompositionIdentifierForHash(uint64_t compositionHash) const;
    NodeContext *getNodeContext(const char *compositionIdentifier, uint64_t nodeIndex) const;
    NodeContext *getCompositionContext(const char *compositionIdentifier) const;
    void *getDataForPort(const char *compositionIdentifier, const char *portIdentifier) const;
    qel::DispatchSemaphore *getNodeSemaphoreForPort(const char *compositionIdentifier,
                                                    const char *portIdentifier) const;
    uint64_t getNodeIndexForPort(const char *compositionIdentifier, const char *portIdentifier) const;
    uint64_t getTypeIndexForPort(const char *compositionIdentifier, const char *portIdentifier) const;

    // Port values of the state's composition, through the owning node's functions with
    // the node locked.
    void setPortValue(QelCompositionState *compositionState, const char *portIdentifier, const char *valueAsString);
    char *getPortValue(QelCompositionState *compositionState, const char *portIdentifier, bool isInterprocess);
    char *getPortSummary(QelCompositionState *compositionState, const char *portIdentifier);
    void fireTriggerPortEvent(QelCompositionState *compositionState, const char *portIdentifier);

    // Set-up and clean-up of every context of the state's composition and its
    // subcompositions, or their carry-over while a live-edit diff is held.
    void initContextForTopLevelComposition(QelCompositionState *compositionState, bool hasInstanceData,
                                           uint64_t publishedOutputPortCount);
    void finiContextForTopLevelComposition(QelCompositionState *compositionState);

    // Writes the tables to standard output, for debugging.
    void print() const;

private:
    template <typename T>
    using PortCache = std::map<std::string, std::map<std::string, T, std::less<>>, std::less<>>;

    template <typename T>
    bool findCachedInfoForPort(const PortCache<T> &cache, const char *compositionIdentifier,
                               const char *portIdentifier,
                               typename std::map<std::string, T, std::less<>>::const_iterator &position) const;

    void addNodeContext(const char *compositionIdentifier, uint64_t nodeIndex, NodeContext *nodeContext);
    void removeNodeContext(const char *compositionIdentifier, uint64_t nodeIndex);
    void relocateNodeContext(const char *compositionIdentifier, uint64_t nodeIndex);
    NodeContext *carryOverNodeContext(const char *compositionIdentifier, uint64_t nodeIndex);

    void addPortIdentifier(const char *compositionIdentifier, const char *portIdentifier, void *data,
                           qel::DispatchSemaphore *nodeSemaphore, uint64_t nodeIndex, uint64_t typeIndex);
    void removePortIdentifier(const char *compositionIdentifier, const char *portIdentifier);
    void relocatePortIdentifier(const char *compositionIdentifier, const char *portIdentifier);
    void carryOverPortIdentifier(const char *compositionIdentifier, const char *portIdentifier, uint64_t nodeIndex,
                                 uint64_t typeIndex);
    void removeCarriedOverPortIdentifier(const char *compositionIdentifier, const char *portIdentifier);
    void carryOverPortIdentifiersForNode(const char *compositionIdentifier,
                                         const std::vector<std::string> &portIdentifiers, uint64_t nodeIndex,
                                         const std::vector<uint64_t> &typeIndexes);
    bool carryOverPortData(const char *compositionIdentifier, const char *replacedPortIdentifier,
                           const char *replacingPortIdentifier, PortContext *replacingPortContext);

    void makeNodeContext(QelCompositionState *compositionState, const NodeMetadata &node, uint64_t nodeIndex,
                         QelCompositionDiff::ChangeKind kind, json_object *entry);
    void freeNodeContext(const NodeMetadata &node, const char *compositionIdentifier, uint64_t nodeIndex,
                         QelCompositionDiff::ChangeKind kind, json_object *entry);
    void initContextsForCompositionContents(QelCompositionState *compositionState);
    void finiContextsForCompositionContents(QelCompositionState *compositionState);
    // Visits the composition's nodes in index order with their change kinds, each one
    // followed by the contents of the subcomposition it stands for, if any.
    using NodeVisitor = std::function<void(QelCompositionState *compositionState, const NodeMetadata &node,
                                           uint64_t nodeIndex, QelCompositionDiff::ChangeKind kind,
                                           json_object *entry)>;
    void forEachNodeOfComposition(QelCompositionState *compositionState, const NodeVisitor &visit);

    std::map<std::string, std::vector<NodeMetadata>, std::less<>> nodeMetadatas;
    std::map<uint64_t, std::map<uint64_t, NodeContext *>> nodeContextForIndex;
    std::map<uint64_t, std::string> compositionIdentifierForHash;
    PortCache<void *> dataForPort;
    PortCache<qel::DispatchSemaphore *> nodeSemaphoreForPort;
    PortCache<uint64_t> nodeIndexForPort;
    PortCache<uint64_t> typeIndexForPort;
    std::map<std::string, std::map<std::string, NodeContext *, std::less<>>, std::less<>> carriedOverNodeContexts;
    PortCache<void *> carriedOverDataForPort;
    PortCache<qel::DispatchSemaphore *> carriedOverNodeSemaphoreForPort;
    PortCache<uint64_t> carriedOverNodeIndexForPort;
    PortCache<uint64_t> carriedOverTypeIndexForPort;
    QelCompositionDiff *compositionDiff;
    const char *topLevelCompositionIdentifier = nullptr;

    friend struct QelNodeRegistryTestAccess;  // tests
};
