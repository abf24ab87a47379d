// The live-edit composition diff on any text: the input is the diff, then (each after a NUL)
// a composition identifier, a node identifier and a port name to ask it about. Every question
// must be answered, hand over a change object only with a true answer, and leak nothing.

#include "fuzz/QelFuzz.h"

#include "runtime/QelCompositionDiff.hh"

#include <json-c/json.h>

#include <stdlib.h>

using qel::fuzz::Input;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qel::fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input input(data, size);
    std::string text = input.text();
    std::string compositionIdentifier = input.text();
    std::string nodeIdentifier = input.text();
    std::string portName = input.text();
    if (compositionIdentifier.empty())
        compositionIdentifier = "Top";

    QelCompositionDiff diff;
    diff.setDiff(strdup(text.c_str()));
    QEL_FUZZ_CHECK(!diff.isCompositionStartingOrStopping());

    json_object *entry = nullptr;
    QelCompositionDiff::ChangeKind kind = diff.findNode(compositionIdentifier.c_str(), nodeIdentifier.c_str(), &entry);
    QEL_FUZZ_CHECK(kind != QelCompositionDiff::ChangeKindNone);
    json_object_put(entry);

    for (bool removed : {true, false}) {
        entry = nullptr;
        bool answer = removed ? diff.isNodeBeingRemovedOrReplaced(compositionIdentifier.c_str(), nodeIdentifier.c_str(), &entry)
                              : diff.isNodeBeingAddedOrReplaced(compositionIdentifier.c_str(), nodeIdentifier.c_str(), &entry);
        QEL_FUZZ_CHECK(answer || !entry);
        if (!entry)
            continue;
        QelCompositionDiff::isPortBeingReplaced(portName.c_str(), entry);
        std::string replacedNode = nodeIdentifier, replacedPort;
        if (QelCompositionDiff::isPortReplacingAnother(portName.c_str(), entry, replacedNode, replacedPort))
            QEL_FUZZ_CHECK(replacedPort.size() >= replacedNode.size() + 2);
        json_object_put(entry);
    }

    // A path made of the identifiers splits back into its node identifier when that has no "/".
    std::string path = QelCompositionDiff::convertIdentifierToPath(compositionIdentifier.c_str(), nodeIdentifier.c_str());
    std::string parent = "unchanged", node = "unchanged";
    QelCompositionDiff::convertPathToIdentifier(path.c_str(), parent, node);
    if (nodeIdentifier.find('/') == std::string::npos)
        QEL_FUZZ_CHECK(node == nodeIdentifier);

    diff.setDiff(nullptr);
    QEL_FUZZ_CHECK(diff.isCompositionStartingOrStopping());
    return 0;
}
