/*
 * Answers how a live edit affects one node or port by looking it up in the stored JSON diff. Each
 * node lookup parses the text afresh, checks its shape, turns the node's identifiers into a path
 * and compares that with the strings in every change. A lookup can hand back the matching change
 * object, and the static port queries then read that object's port mappings without touching the
 * stored text. The text is therefore the only state, and with none set every node counts as both
 * added and removed, since the whole composition starts or stops.
 */
#include "runtime/QelCompositionDiff.hh"

#include "platform/QelLog.h"
#include "platform/QelLogInput.hh"

#include <json-c/json.h>

#include <stdlib.h>
#include <string.h>

namespace {

// The type is tested first so that a value of another type, JSON null included, compares as
// unequal. Lengths must agree before the bytes are compared, so a mere prefix doesn't match and
// memcmp stays within both texts.
bool stringEquals(json_object *value, const char *text, size_t length)
{
    return json_object_is_type(value, json_type_string) && (size_t)json_object_get_string_len(value) == length &&
           memcmp(json_object_get_string(value), text, length) == 0;
}

bool stringEquals(json_object *value, const char *text)
{
    return stringEquals(value, text, strlen(text));
}

bool isOptionalString(json_object *object, const char *key)
{
    json_object *value;
    // A missing key passes, but a key present with JSON null fails, because json-c hands that back
    // as a NULL value whose type isn't string.
    return !json_object_object_get_ex(object, key, &value) || json_object_is_type(value, json_type_string);
}

// The diff's shape: an array of objects whose "add", "remove", "replace" and "with" are
// strings, and whose "ports" is an array of objects with string "map" and "to". Anything
// else is answered like a text that does not parse (json-c asserts on reading a value as
// the wrong type).
bool isWellFormed(json_object *diff)
{
    if (!json_object_is_type(diff, json_type_array))
        return false;
    size_t count = json_object_array_length(diff);
    for (size_t i = 0; i < count; ++i) {
        json_object *change = json_object_array_get_idx(diff, i);
        if (!json_object_is_type(change, json_type_object))
            return false;
        for (const char *key : {"add", "remove", "replace", "with"})
            if (!isOptionalString(change, key))
                return false;
        json_object *ports;
        // A change without "ports" is complete as it is; only a present one has its elements
        // checked.
        if (!json_object_object_get_ex(change, "ports", &ports))
            continue;
        if (!json_object_is_type(ports, json_type_array))
            return false;
        size_t portCount = json_object_array_length(ports);
        for (size_t j = 0; j < portCount; ++j) {
            json_object *port = json_object_array_get_idx(ports, j);
            if (!json_object_is_type(port, json_type_object) || !isOptionalString(port, "map") ||
                !isOptionalString(port, "to"))
                return false;
        }
    }
    return true;
}

// The entry's "ports" array, or NULL when it has none of that shape.
json_object *portsOf(json_object *entry)
{
    json_object *ports;
    // The type test comes first, so a NULL entry, as a caller holds when no change object was
    // handed over, ends here as "no ports".
    if (!json_object_is_type(entry, json_type_object) || !json_object_object_get_ex(entry, "ports", &ports) ||
        !json_object_is_type(ports, json_type_array))
        return nullptr;
    return ports;
}

// The first element of "ports" whose `key` is the port name.
json_object *findPortMapping(json_object *entry, const char *key, const char *portName)
{
    json_object *ports = portsOf(entry);
    if (!ports)
        return nullptr;
    size_t count = json_object_array_length(ports);
    for (size_t i = 0; i < count; ++i) {
        json_object *port = json_object_array_get_idx(ports, i);
        json_object *name;
        if (json_object_is_type(port, json_type_object) && json_object_object_get_ex(port, key, &name) &&
            stringEquals(name, portName))
            return port;
    }
    return nullptr;
}

}  // namespace

QelCompositionDiff::QelCompositionDiff() {}

QelCompositionDiff::~QelCompositionDiff()
{
    free(diff);
}

void QelCompositionDiff::setDiff(char *text)
{
    // Passing the pointer already held must not free it, or the member would be left pointing at
    // released memory.
    if (text != diff)
        free(diff);
    diff = text;
}

bool QelCompositionDiff::isCompositionStartingOrStopping()
{
    return diff == nullptr;
}

QelCompositionDiff::ChangeKind QelCompositionDiff::findNode(const char *compositionIdentifier,
                                                            const char *nodeIdentifier, json_object **entry)
{
    // With no diff, `*entry` is not written, so a caller that reads it afterwards must have
    // initialised it.
    if (!diff)
        return ChangeKindNone;

    json_object *changes = json_tokener_parse(diff);
    if (!changes || !isWellFormed(changes)) {
        QelLog("QelCompositionDiff", __LINE__, __func__, "Couldn't parse the composition diff: %s",
               qel::log::shown(diff).c_str());
        // When parsing failed this is NULL, which json_object_put accepts; otherwise it releases
        // the badly shaped tree.
        json_object_put(changes);
        return ChangeKindUnchanged;
    }

    std::string path = convertIdentifierToPath(compositionIdentifier, nodeIdentifier);
    bool isAdded = false, isRemoved = false, isReplaced = false, isReplacement = false;
    json_object *found = nullptr;
    size_t count = json_object_array_length(changes);
    for (size_t i = 0; i < count; ++i) {
        json_object *change = json_object_array_get_idx(changes, i);
        // All changes are scanned without stopping at a match, since a node may be named more than
        // once and the flags are weighed only after the loop.
        json_object_object_foreach(change, key, value)
        {
            if (!stringEquals(value, path.c_str(), path.size()))
                continue;
            if (!strcmp(key, "add"))
                isAdded = true;
            else if (!strcmp(key, "remove"))
                isRemoved = true;
            else if (!strcmp(key, "replace"))
                isReplaced = true;
            else if (!strcmp(key, "with"))
                isReplacement = true;
            else
                continue;
            if (!strcmp(key, "replace") || !strcmp(key, "with")) {
                // One reference for the caller, to the last change naming the node so.
                json_object_get(change);
                json_object_put(found);
                found = change;
            }
        }
    }
    // Releases the whole tree; `found` outlives it through the reference of its own taken above.
    json_object_put(changes);

    if (found) {
        if (entry)
            *entry = found;
        else
            json_object_put(found);
    }

    // Added wins over removed, and removed over replaced. `*entry` may still hold a change object
    // when the kind is added or removed, if another change or key names the node under "replace"
    // or "with".
    if (isAdded)
        return ChangeKindAdded;
    if (isRemoved)
        return ChangeKindRemoved;
    if (isReplaced || isReplacement)
        return ChangeKindReplaced;
    return ChangeKindUnchanged;
}

bool QelCompositionDiff::isNodeBeingChangedTo(ChangeKind change, const char *compositionIdentifier,
                                              const char *nodeIdentifier, json_object **entry)
{
    json_object *found = nullptr;
    ChangeKind kind = findNode(compositionIdentifier, nodeIdentifier, &found);
    // With no diff the answer is true for either question, yet no change object comes with it, so
    // a true answer alone doesn't mean `*entry` was set.
    bool answer = kind == ChangeKindNone || kind == change || kind == ChangeKindReplaced;
    if (answer && found && entry)
        *entry = found;
    else
        json_object_put(found);  // only a true answer hands it over
    return answer;
}

bool QelCompositionDiff::isNodeBeingRemovedOrReplaced(const char *compositionIdentifier, const char *nodeIdentifier,
                                                      json_object **entry)
{
    return isNodeBeingChangedTo(ChangeKindRemoved, compositionIdentifier, nodeIdentifier, entry);
}

bool QelCompositionDiff::isNodeBeingAddedOrReplaced(const char *compositionIdentifier, const char *nodeIdentifier,
                                                    json_object **entry)
{
    return isNodeBeingChangedTo(ChangeKindAdded, compositionIdentifier, nodeIdentifier, entry);
}

bool QelCompositionDiff::isPortBeingReplaced(const char *portName, json_object *entry)
{
    // "map" holds the old node's port name, so this is asked about the node going away; a NULL
    // entry gives false.
    return findPortMapping(entry, "map", portName) != nullptr;
}

// For "replace": "Top/Old" and a port {"map": "speed", "to": "rate"}, asking about "rate" gives
// node "Old" and port "Old__speed". The node identifier is filled in before the port is looked up,
// so it can change even when the answer is false, while the port identifier changes only on true.
bool QelCompositionDiff::isPortReplacingAnother(const char *portName, json_object *entry,
                                                std::string &replacedNodeIdentifier,
                                                std::string &replacedPortIdentifier)
{
    json_object *replace;
    if (json_object_is_type(entry, json_type_object) && json_object_object_get_ex(entry, "replace", &replace) &&
        json_object_is_type(replace, json_type_string)) {
        std::string parentPath;
        convertPathToIdentifier(json_object_get_string(replace), parentPath, replacedNodeIdentifier);
    }

    json_object *port = findPortMapping(entry, "to", portName);
    if (!port)
        return false;
    json_object *map;
    // A mapping without "map" still counts as a match; the identifier then ends in the bare
    // separator, as in "Old__".
    const char *mapName = "";
    if (json_object_object_get_ex(port, "map", &map) && json_object_is_type(map, json_type_string))
        mapName = json_object_get_string(map);
    replacedPortIdentifier = joinPortIdentifier(replacedNodeIdentifier.c_str(), mapName);
    return true;
}

// "Top__Inner" with node "ChangeSpeed" gives "Top/Inner/ChangeSpeed". Only the composition part is
// converted: a "__" inside the node identifier stays, and the diff's paths must be spelled the
// same way to match.
std::string QelCompositionDiff::convertIdentifierToPath(const char *compositionIdentifier, const char *nodeIdentifier)
{
    // Each "__" becomes "/"; the search goes on after it, so "___" gives "/_".
    std::string path;
    for (const char *p = compositionIdentifier; *p;) {
        if (p[0] == '_' && p[1] == '_') {
            path += '/';
            p += 2;
        } else {
            path += *p++;
        }
    }
    path += "/";
    path += nodeIdentifier;
    return path;
}

void QelCompositionDiff::convertPathToIdentifier(const char *path, std::string &parentPath,
                                                 std::string &nodeIdentifier)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        return;
    // "Top/Inner/ChangeSpeed" splits into "Top/Inner" and "ChangeSpeed"; the parent keeps its
    // slashes rather than going back to "__".
    parentPath.assign(path, slash - path);
    nodeIdentifier.assign(slash + 1);
}

std::string QelCompositionDiff::joinPortIdentifier(const char *nodeIdentifier, const char *portName)
{
    return std::string(nodeIdentifier) + "__" + portName;
}
