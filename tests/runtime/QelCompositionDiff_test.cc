/*
 * Checks how a JSON text describing changes to a composition is turned into answers about single
 * nodes and ports. The text is an array of objects whose "add", "remove", "replace" and "with"
 * keys hold node paths. A node's identifiers are joined into such a path and looked up, which
 * gives a change kind and, for a replacement, the matching element as a json-c object that the
 * caller must release. That element is then what the port questions are asked of. The last test
 * goes the same way through the C entry points, which find the diff by way of the runtime state.
 * Ownership is checked throughout: diff texts are allocated with strdup because the diff frees
 * them, and entries must come back with a single reference.
 */
#include "runtime/QelCompositionDiff.hh"
#include "platform/QelLog.hh"
#include "runtime/QelRuntimeEntryPoints.h"
#include "runtime/QelRuntimePersistentState.hh"
#include "runtime/QelRuntimeState.hh"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <stdlib.h>
#include <string.h>

#include <string>

using Kind = QelCompositionDiff::ChangeKind;

namespace {

// Gives up the entry and tells whether that freed it: whether the caller held its only
// reference.
bool releaseIsLast(json_object *entry)
{
    // json_object_put returns 1 only when the count fell to zero and the object was freed. With 0,
    // something else still holds a reference, such as a parsed array that was not given up.
    return json_object_put(entry) == 1;
}

}  // namespace

// Each row sets one diff and asks three questions of it: findNode, then the two yes-or-no
// questions. A row thus fixes the change kind, the entry handed back and the logging together.
TEST(CompositionDiff, ChangeKindsAndHandedBackEntries)
{
    // Serves both as the only element of a diff and as the entry expected back from it, so the
    // "replace" and "with" rows check that the element comes back complete, its ports included.
    const char *replaceX = R"({"replace":"Top/X","with":"Top/Y","ports":[{"map":"a","to":"b"}]})";
    struct Case {
        const char *name;
        const char *diff;  // NULL: no diff
        // Identifiers separate the levels of a composition by "__", the paths in the diff by "/".
        // "Top__Sub" with node "A__B" is looked up as "Top/Sub/A__B": the node's own "__" stays.
        const char *composition;
        const char *node;
        Kind kind;
        const char *entry;  // the change handed back, as printed; NULL for none
        bool added, removed;  // isNodeBeingAddedOrReplaced, isNodeBeingRemovedOrReplaced
        bool logged;          // "Couldn't parse the composition diff: <diff>"
    };
    // Must outlive the table, whose rows keep the pointer from c_str().
    std::string replaceDiff = std::string("[") + replaceX + "]";
    // An add or remove of the path decides the kind before a replacement does, wherever it stands
    // in the array, and add comes before remove. The entry is found apart from that:
    // [{"add":"Top/X"},{"replace":"Top/X"}] gives Added, yet hands back the replace element.
    // Without a diff the kind is None and both questions are answered true, whereas an empty array
    // means Unchanged and false twice.
    const Case cases[] = {
        {"no diff", nullptr, "Top", "X", Kind::ChangeKindNone, nullptr, true, true, false},
        {"empty", "[]", "Top", "X", Kind::ChangeKindUnchanged, nullptr, false, false, false},
        {"unparsable", "{", "Top", "X", Kind::ChangeKindUnchanged, nullptr, false, false, true},
        {"not named", R"([{"add":"Top/Other"}])", "Top", "X", Kind::ChangeKindUnchanged, nullptr, false, false, false},
        {"other key", R"([{"note":"Top/X"}])", "Top", "X", Kind::ChangeKindUnchanged, nullptr, false, false, false},
        {"add", R"([{"add":"Top/X"}])", "Top", "X", Kind::ChangeKindAdded, nullptr, true, false, false},
        {"remove", R"([{"remove":"Top/X"}])", "Top", "X", Kind::ChangeKindRemoved, nullptr, false, true, false},
        {"add wins over remove", R"([{"remove":"Top/X"},{"add":"Top/X"}])", "Top", "X", Kind::ChangeKindAdded,
         nullptr, true, false, false},
        {"replace", replaceDiff.c_str(), "Top", "X", Kind::ChangeKindReplaced, replaceX, true, true, false},
        {"with", replaceDiff.c_str(), "Top", "Y", Kind::ChangeKindReplaced, replaceX, true, true, false},
        {"replace and with in two elements, the later is handed back",
         R"([{"replace":"Top/X","with":"Top/Z"},{"replace":"Top/W","with":"Top/X"}])", "Top", "X",
         Kind::ChangeKindReplaced, R"({"replace":"Top/W","with":"Top/X"})", true, true, false},
        {"replace and with of one path in one element", R"([{"replace":"Top/X","with":"Top/X"}])", "Top", "X",
         Kind::ChangeKindReplaced, R"({"replace":"Top/X","with":"Top/X"})", true, true, false},
        {"add decides, replace still hands back", R"([{"add":"Top/X"},{"replace":"Top/X"}])", "Top", "X",
         Kind::ChangeKindAdded, R"({"replace":"Top/X"})", true, false, false},
        {"remove decides, with still hands back", R"([{"with":"Top/X"},{"remove":"Top/X"}])", "Top", "X",
         Kind::ChangeKindRemoved, R"({"with":"Top/X"})", false, true, false},
        {"subcomposition path", R"([{"remove":"Top/Sub/A__B"}])", "Top__Sub", "A__B", Kind::ChangeKindRemoved,
         nullptr, false, true, false},
        {"paths compare whole", R"([{"remove":"Top/Sub/A"}])", "Top__Sub", "A__B", Kind::ChangeKindUnchanged,
         nullptr, false, false, false},
        // Valid JSON of the wrong shape reads like a text that does not parse.
        {"object", "{}", "Top", "X", Kind::ChangeKindUnchanged, nullptr, false, false, true},
        {"null", "null", "Top", "X", Kind::ChangeKindUnchanged, nullptr, false, false, true},
        {"string", R"("Top/X")", "Top", "X", Kind::ChangeKindUnchanged, nullptr, false, false, true},
        {"element not an object", "[1]", "Top", "X", Kind::ChangeKindUnchanged, nullptr, false, false, true},
        {"null path", R"([{"add":null}])", "Top", "X", Kind::ChangeKindUnchanged, nullptr, false, false, true},
        {"number path", R"([{"replace":5,"with":"Top/X"}])", "Top", "X", Kind::ChangeKindUnchanged, nullptr, false,
         false, true},
        {"ports not an array", R"([{"replace":"Top/X","ports":{"map":"a"}}])", "Top", "X",
         Kind::ChangeKindUnchanged, nullptr, false, false, true},
        {"port not an object", R"([{"replace":"Top/X","ports":["a"]}])", "Top", "X", Kind::ChangeKindUnchanged,
         nullptr, false, false, true},
        {"null port name", R"([{"replace":"Top/X","ports":[{"map":null,"to":"b"}]}])", "Top", "X",
         Kind::ChangeKindUnchanged, nullptr, false, false, true},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QelCompositionDiff diff;
        // The diff takes over the text and frees it, so a literal can't be passed directly.
        diff.setDiff(c.diff ? strdup(c.diff) : nullptr);
        // A new capture for each row keeps one row's lines out of the next row's count.
        qel::log::Capture capture;

        json_object *entry = nullptr;
        EXPECT_EQ(diff.findNode(c.composition, c.node, &entry), c.kind);
        if (c.entry) {
            // Stops the whole test, the remaining rows too, when no entry came.
            ASSERT_NE(entry, nullptr);
            json_object *expected = json_tokener_parse(c.entry);
            // Compares structure, not text: spacing and the order of keys make no difference.
            EXPECT_TRUE(json_object_equal(entry, expected)) << json_object_to_json_string(entry);
            json_object_put(expected);
            // The entry has to outlive the array it was parsed from, and be the caller's alone: a
            // leaked array would still hold a reference, and this would fail.
            EXPECT_TRUE(releaseIsLast(entry));
        } else {
            EXPECT_EQ(entry, nullptr);
        }

        // The two questions hand back an entry only with a true answer (and never leak it:
        // the leak sanitizer watches the false ones).
        json_object *addedEntry = nullptr, *removedEntry = nullptr;
        EXPECT_EQ(diff.isNodeBeingAddedOrReplaced(c.composition, c.node, &addedEntry), c.added);
        EXPECT_EQ(diff.isNodeBeingRemovedOrReplaced(c.composition, c.node, &removedEntry), c.removed);
        // In the row where add decides over a replace, findNode hands back an entry, so the first
        // question does too; the second is answered false and must leave its pointer null.
        EXPECT_EQ(addedEntry != nullptr, c.added && c.entry != nullptr);
        EXPECT_EQ(removedEntry != nullptr, c.removed && c.entry != nullptr);
        if (addedEntry) {
            EXPECT_TRUE(releaseIsLast(addedEntry));
        }
        if (removedEntry) {
            EXPECT_TRUE(releaseIsLast(removedEntry));
        }

        // Parsed anew at each question: logged three times.
        std::string message = std::string("Couldn't parse the composition diff: ") + (c.diff ? c.diff : "");
        EXPECT_EQ(capture.count(message), c.logged ? 3u : 0u);
        if (c.logged) {
            // Only the first line's origin is checked, the one from the direct call of findNode.
            EXPECT_EQ(capture.lines()[0].file, "QelCompositionDiff");
            EXPECT_EQ(capture.lines()[0].function, "findNode");
        } else {
            EXPECT_TRUE(capture.lines().empty());
        }
    }
}

TEST(CompositionDiff, OutEntryIsLeftAloneWhenNothingIsHandedBack)
{
    QelCompositionDiff diff;
    diff.setDiff(strdup(R"([{"add":"Top/X"}])"));
    // A pointer that isn't null tells an untouched argument from one that was set to null.
    json_object *marker = json_object_new_object();
    json_object *entry = marker;
    EXPECT_EQ(diff.findNode("Top", "X", &entry), Kind::ChangeKindAdded);
    EXPECT_EQ(entry, marker);
    EXPECT_FALSE(diff.isNodeBeingRemovedOrReplaced("Top", "X", &entry));
    EXPECT_EQ(entry, marker);
    // Still the test's own reference, since neither call above took or replaced it.
    json_object_put(marker);
    // A caller that does not want the entry may pass none.
    diff.setDiff(strdup(R"([{"replace":"Top/X"}])"));
    // This diff does have an element to hand back, unlike the add above, so the null argument is
    // really put to use.
    EXPECT_EQ(diff.findNode("Top", "X", nullptr), Kind::ChangeKindReplaced);
}

// Walks one object through no diff, an empty diff, a change and back to none. Having no diff is
// what counts as starting or stopping; "[]" is a diff that changes nothing.
TEST(CompositionDiff, SetDiffReplacesAndClears)
{
    QelCompositionDiff diff;
    EXPECT_TRUE(diff.isCompositionStartingOrStopping());
    diff.setDiff(strdup("[]"));
    EXPECT_FALSE(diff.isCompositionStartingOrStopping());
    diff.setDiff(strdup(R"([{"add":"Top/X"}])"));  // the earlier text is freed (leak sanitizer)
    EXPECT_EQ(diff.findNode("Top", "X", nullptr), Kind::ChangeKindAdded);
    diff.setDiff(nullptr);
    EXPECT_TRUE(diff.isCompositionStartingOrStopping());
    // None, not Unchanged: clearing brings back the state of a new object.
    EXPECT_EQ(diff.findNode("Top", "X", nullptr), Kind::ChangeKindNone);
    diff.setDiff(strdup("[]"));  // freed by the destructor
}

// These functions are static and work on an entry alone, as findNode hands it back. A port under
// "map" is being replaced; one under "to" takes the place of another, whose identifier is built
// from the node in "replace" and the name in "map": "Top/X" and "a" give "X__a".
TEST(CompositionDiff, PortMappings)
{
    struct Case {
        const char *entry;  // NULL: no entry
        const char *port;
        bool isBeingReplaced;     // named under "map"
        bool isReplacingAnother;  // named under "to"
        // "unset" is the value the test puts in beforehand, so it stands for an argument that was
        // not written.
        const char *replacedPortIdentifier;
    };
    // Malformed ports are passed over here, while findNode rejects a whole diff for them. In
    // [7,{"map":5,"to":"a"}] the 7 is skipped and the 5 read as an empty name, leaving "X__".
    const Case cases[] = {
        {R"({"replace":"Top/X","with":"Top/Y","ports":[{"map":"a","to":"b"}]})", "a", true, false, "unset"},
        {R"({"replace":"Top/X","with":"Top/Y","ports":[{"map":"a","to":"b"}]})", "b", false, true, "X__a"},
        // The first element naming the port under "to" decides.
        {R"({"replace":"Top/X","ports":[{"map":"a","to":"b"},{"map":"c","to":"b"}]})", "b", false, true, "X__a"},
        // A missing "map" names the empty port name.
        {R"({"replace":"Top/X","ports":[{"to":"b"}]})", "b", false, true, "X__"},
        // Only the text after the last "/" names the replaced node.
        {R"({"replace":"Top/Sub/X__Y","ports":[{"map":"a","to":"b"}]})", "b", false, true, "X__Y__a"},
        // A path without "/" leaves the replaced node as the caller passed it ("").
        {R"({"replace":"X","ports":[{"map":"a","to":"b"}]})", "b", false, true, "__a"},
        {R"({"replace":"Top/X"})", "a", false, false, "unset"},
        {R"({"replace":"Top/X","ports":{"map":"a"}})", "a", false, false, "unset"},
        {R"({"replace":"Top/X","ports":[7,{"map":5,"to":"a"}]})", "a", false, true, "X__"},
        {nullptr, "a", false, false, "unset"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.entry ? c.entry : "(none)") + " " + c.port);
        json_object *entry = c.entry ? json_tokener_parse(c.entry) : nullptr;
        EXPECT_EQ(QelCompositionDiff::isPortBeingReplaced(c.port, entry), c.isBeingReplaced);
        std::string node, port = "unset";
        EXPECT_EQ(QelCompositionDiff::isPortReplacingAnother(c.port, entry, node, port), c.isReplacingAnother);
        EXPECT_EQ(port, c.replacedPortIdentifier);
        // The functions only look at the entry, so the test still owns it. json_object_put accepts
        // the null of the last row.
        json_object_put(entry);
    }
}

// The two conversions are not exact inverses: going to a path turns "__" into "/" in the
// composition, while coming back only splits at the last "/" and leaves "Top/Sub" as it is. In
// "Top___x" the first two underscores are the separator, which gives "Top/_x".
TEST(CompositionDiff, Identifiers)
{
    struct PathCase {
        const char *composition, *node, *path;
    };
    for (PathCase c : {PathCase{"Top", "ChangeSpeed", "Top/ChangeSpeed"}, PathCase{"Top__Sub", "A", "Top/Sub/A"},
                       PathCase{"Top__Sub__Inner", "A__B", "Top/Sub/Inner/A__B"}, PathCase{"Top___x", "A", "Top/_x/A"},
                       PathCase{"", "A", "/A"}})
        EXPECT_EQ(QelCompositionDiff::convertIdentifierToPath(c.composition, c.node), c.path) << c.composition;

    // Preset so that the path without "/" can be seen to leave both arguments unwritten.
    std::string composition = "before", node = "before";
    QelCompositionDiff::convertPathToIdentifier("Top/Sub/A__B", composition, node);
    EXPECT_EQ(composition, "Top/Sub");
    EXPECT_EQ(node, "A__B");
    composition = node = "before";
    QelCompositionDiff::convertPathToIdentifier("NoSlash", composition, node);
    EXPECT_EQ(composition, "before");
    EXPECT_EQ(node, "before");

    EXPECT_EQ(QelCompositionDiff::joinPortIdentifier("ImageWithShadertoy", "width"), "ImageWithShadertoy__width");
}

TEST(CompositionDiff, EntryPointsReachTheDiffOfTheRuntimeState)
{
    QelRuntimeState *runtimeState = new QelRuntimeState();
    runtimeState->persistentState = new QelRuntimePersistentState("");
    // Links the two states in both directions by hand, as this test builds them itself.
    runtimeState->persistentState->runtimeState = runtimeState;
    QelCompositionState *state = qelCreateCompositionState(runtimeState, "Top");

    json_object *entry = nullptr;
    EXPECT_TRUE(qelIsNodeBeingAddedOrReplaced(state, "X", &entry));
    EXPECT_TRUE(qelIsNodeBeingRemovedOrReplaced(state, "X", &entry));
    EXPECT_EQ(entry, nullptr);

    // X is both added and replaced, Y appears only under "with". X therefore counts as added but
    // not removed, with the replace element as its entry, and Y as replaced, which answers the
    // removal question with true.
    qelSetCompositionDiff(state, strdup(R"([{"add":"Top/X"},{"replace":"Top/X","with":"Top/Y"}])"));
    EXPECT_TRUE(qelIsNodeBeingAddedOrReplaced(state, "X", &entry));
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(releaseIsLast(entry));
    // The object was just freed, so the pointer is cleared before it can show whether the next
    // call writes to it.
    entry = nullptr;
    // Answering false, the entry point gives the entry up itself.
    EXPECT_FALSE(qelIsNodeBeingRemovedOrReplaced(state, "X", &entry));
    EXPECT_EQ(entry, nullptr);
    EXPECT_TRUE(qelIsNodeBeingRemovedOrReplaced(state, "Y", &entry));
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(releaseIsLast(entry));

    qelSetCompositionDiff(state, nullptr);
    // Read from the persistent state directly, which shows where the entry point keeps the diff.
    EXPECT_TRUE(runtimeState->persistentState->compositionDiff->isCompositionStartingOrStopping());

    // Without any runtime state no diff is held; a diff handed in is freed.
    QelCompositionState *orphan = qelCreateCompositionState(nullptr, "Top");
    qelSetCompositionDiff(orphan, strdup("[]"));
    // The answers are those of a runtime state without a diff: true to both.
    EXPECT_TRUE(qelIsNodeBeingAddedOrReplaced(orphan, "X", &entry));
    EXPECT_TRUE(qelIsNodeBeingRemovedOrReplaced(orphan, "X", &entry));
    qelFreeCompositionState(orphan);

    // Goes before the runtime state it was created with.
    qelFreeCompositionState(state);
    delete runtimeState;
}
