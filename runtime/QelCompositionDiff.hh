#pragma once

// The live-edit composition diff: how a newly compiled composition differs from the one
// it replaces in this process. The text is a JSON array of node changes:
//   {"add": path}, {"remove": path},
//   {"replace": path, "with": path, "ports": [{"map": oldPortName, "to": newPortName}, ...]}
// where a node's path is its composition identifier with "__" turned into "/", then "/"
// and the node identifier (Top/ChangeSpeed).

#include <stdbool.h>

#include <string>

struct json_object;

class QelCompositionDiff {
public:
    // What a diff says about one node.
    enum ChangeKind {
        ChangeKindNone = 0,       // no diff: the composition starts or stops as a whole
        ChangeKindUnchanged = 1,  // not named (also: a diff that cannot be read)
        ChangeKindAdded = 2,
        ChangeKindRemoved = 3,
        ChangeKindReplaced = 4,
    };

    QelCompositionDiff();
    ~QelCompositionDiff();
    QelCompositionDiff(const QelCompositionDiff &) = delete;
    QelCompositionDiff &operator=(const QelCompositionDiff &) = delete;

    // Takes ownership of a text from the C allocator (freed with `free`); NULL clears.
    void setDiff(char *diff);
    bool isCompositionStartingOrStopping();

    // When the diff names the node under "replace" or "with", `*entry` receives the last
    // such change object with one reference, which the caller gives up with
    // json_object_put; otherwise `*entry` is left as it was (`entry` may be NULL).
    ChangeKind findNode(const char *compositionIdentifier, const char *nodeIdentifier, json_object **entry);
    // `*entry` receives a change object only when the answer is true.
    bool isNodeBeingRemovedOrReplaced(const char *compositionIdentifier, const char *nodeIdentifier,
                                      json_object **entry);
    bool isNodeBeingAddedOrReplaced(const char *compositionIdentifier, const char *nodeIdentifier,
                                    json_object **entry);
    // Whether a change object maps the old node's port of this name to another port.
    static bool isPortBeingReplaced(const char *portName, json_object *entry);
    // Whether a change object gives this port of the new node the data of an old port; if
    // so, the old port's identifier (replaced node identifier "__" port name).
    // `replacedNodeIdentifier` keeps what the caller passed when "replace" has no "/".
    static bool isPortReplacingAnother(const char *portName, json_object *entry, std::string &replacedNodeIdentifier,
                                       std::string &replacedPortIdentifier);

    static std::string convertIdentifierToPath(const char *compositionIdentifier, const char *nodeIdentifier);
    // Splits at the last "/"; without one, both outputs stay as they were.
    static void convertPathToIdentifier(const char *path, std::string &parentPath, std::string &nodeIdentifier);
    static std::string joinPortIdentifier(const char *nodeIdentifier, const char *portName);

private:
    // Whether the node starts or stops as a whole, is replaced, or has the given change.
    bool isNodeBeingChangedTo(ChangeKind change, const char *compositionIdentifier, const char *nodeIdentifier,
                              json_object **entry);

    char *diff = nullptr;
};
