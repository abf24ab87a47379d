// The graph, port values and published ports of the compiled composition, run in-process.

#include "tests/composition/QelCompositionTesting.h"
#include "tests/composition/QelCompositionValues.h"

#include "platform/QelHeap.hh"
#include "platform/QelLog.hh"
#include "runtime/QelNodeRegistry.hh"
#include "type/QelImage.h"
#include "type/QelText.h"
#include "platform/QelValueOrigin.h"

#include <json-c/json.h>

#include <string.h>

#include <string>
#include <vector>

using qozs::testing::number;
using qozs::testing::Running;
using namespace qozs;

namespace {

// The JSON value of a text, compared by its compact form.
std::string normalized(const std::string &text)
{
    // json-c gives a null pointer both for the JSON value null and for text it can't parse, so
    // each of them comes out as "(no JSON)", and two nulls compare equal.
    json_object *json = json_tokener_parse(text.c_str());
    // The plain text belongs to the json object, so it is copied into the result before the object
    // is given back below.
    std::string result = json ? json_object_to_json_string_ext(json, JSON_C_TO_STRING_PLAIN) : "(no JSON)";
    json_object_put(json);
    return result;
}

}  // namespace

// Walks the compiled tables and checks that each way of finding a port (by node and place, by
// identifier, through the registry) leads to the same node and cell.
TEST(CompositionGraph, RegistersEveryPortUnderItsNodeAndPlace)
{
    // The constructor starts the composition and the destructor stops it, so a failed ASSERT,
    // which returns from the test, still shuts the run down.
    Running run;
    QelNodeRegistry *registry = run.runtime()->persistentState->nodeRegistry;
    // Indexed by node, so the order must follow the nodes table. A port added to a node changes
    // its entry here and the sum checked after the loop.
    const size_t portCounts[] = {3, 7, 3, 3, 3, 5, 13, 3};
    size_t total = 0;
    for (uint64_t nodeIndex = 0; nodeIndex < kNodeCount; ++nodeIndex) {
        NodeContext *node = qelGetNodeContext(run.state, nodeIndex);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(node->portContextCount, portCounts[nodeIndex]) << nodes[nodeIndex].identifier;
        for (size_t portIndex = 0; portIndex < portCounts[nodeIndex]; ++portIndex) {
            const PortDescription &port = nodes[nodeIndex].ports[portIndex];
            // The identifier joins node and port name with two underscores: "PublishedInputs" and
            // "width" give "PublishedInputs__width". Sets and gets by identifier depend on this
            // form.
            std::string identifier = std::string(nodes[nodeIndex].identifier) + "__" + port.name;
            EXPECT_EQ(identifier, port.identifier);
            const QelNodeRegistry::NodeMetadata *metadata = registry->getNodeMetadataForPort("Top", port.identifier);
            ASSERT_NE(metadata, nullptr) << identifier;
            EXPECT_EQ(metadata->identifier, nodes[nodeIndex].identifier);
            // The registry must list a node's ports in the same order as the compiled table, since
            // both are read with the same index.
            EXPECT_EQ(metadata->ports[portIndex].identifier, identifier);
            EXPECT_EQ(qelGetNodeIndexForPort(run.state, port.identifier), nodeIndex);
            // A port has a data cell exactly when it carries data, and it is the cell the
            // registry caches.
            void *cell = qelGetPortContextData(qelGetNodeContextPortContext(node, portIndex));
            EXPECT_EQ(cell != nullptr, port.typeIndex != kTypeEventOnly) << identifier;
            if (cell) {
                EXPECT_EQ(qelGetDataForPort(run.state, port.identifier), cell);
            }
            ++total;
        }
    }
    // 3 + 7 + 3 + 3 + 3 + 5 + 13 + 3 = 40, which shows that the loops went through all eight
    // nodes.
    EXPECT_EQ(total, 40u);
    // The valid node indexes are 0 to 7. The first one past the end and the largest possible one
    // both have to give null instead of a context.
    EXPECT_EQ(qozs_SorvanePnTvnm__compositionCreateContextForNode(8), nullptr);
    EXPECT_EQ(qozs_SorvanePnTvnm__compositionCreateContextForNode(UINT64_MAX), nullptr);

    // The two trigger ports have their own serial queues; the other ports none.
    PortContext *published = portContext(run.state, PublishedInputsTrigger::spunOff);
    PortContext *manual = portContext(run.state, ManuallyFirableTrigger::spunOff);
    ASSERT_NE(qelGetPortContextTriggerQueue(published), nullptr);
    ASSERT_NE(qelGetPortContextTriggerQueue(manual), nullptr);
    EXPECT_STREQ(qelGetPortContextTriggerQueue(published)->label(),
                 "org.qel.composition.PublishedInputsTrigger__spunOff");
    EXPECT_STREQ(qelGetPortContextTriggerQueue(manual)->label(), "org.qel.composition.ManuallyFirableTrigger__spunOff");
    // This port is on the same node as the one above, so the queue goes with the trigger port and
    // not with the node.
    EXPECT_EQ(qelGetPortContextTriggerQueue(portContext(run.state, PublishedInputsTrigger::fire)), nullptr);
}

TEST(CompositionGraph, PortsHoldTheirInitialValuesAfterSetUp)
{
    Running run;
    struct Case {
        const char *port;
        const char *json;
    } cases[] = {
        {"ImageWithShadertoy__width", "640"},
        {"ImageWithShadertoy__height", "480"},
        {"ImageWithShadertoy__colorDepth", "\"8bpc\""},
        {"ImageWithShadertoy__mousePosition", "{\"x\":0.0,\"y\":0.0}"},
        {"ImageWithShadertoy__mouseIsPressed", "false"},
        {"ImageWithShadertoy__GlobalTime", "0"},
        {"ImageWithShadertoy__Channel0", "null"},
        {"ImageWithShadertoy__shaderImage", "null"},
        // The published inputs' defaults, passed downstream at set-up without events.
        {"PublishedInputs__width", "0"},
        {"AllowChanges2__value", "0"},
        {"AllowChanges3__value", "0"},
        {"ChangeSpeed__time", "0"},
    };
    for (const Case &c : cases) {
        std::string value = run.get(c.port);
        // A NaN is not equal to itself, so this holds unless number() gives NaN for the expected
        // text. Numbers are then compared by value, whatever their formatting, and the rest as
        // JSON.
        if (number(c.json) == number(c.json))
            EXPECT_EQ(number(value), number(c.json)) << c.port << ": " << value;
        else
            EXPECT_EQ(normalized(value), normalized(c.json)) << c.port << ": " << value;
    }
    // The loop accepts different spellings of one value; these two also pin down the exact text
    // that a get returns.
    EXPECT_EQ(run.get("ImageWithShadertoy__width"), "640");
    EXPECT_EQ(run.get("ImageWithShadertoy__colorDepth"), "\"8bpc\"");
    EXPECT_EQ(number(run.get("ChangeSpeed__speed")), 0.05);
    // Form 0 asks for the summary: the depth stored as "8bpc" reads "8 bits per channel" there.
    EXPECT_EQ(run.get("ImageWithShadertoy__colorDepth", 0), "8 bits per channel");
    EXPECT_EQ(run.get("ImageWithShadertoy__shaderImage", 0), "(no image)");

    // The port's text is a quoted JSON string with escapes, so it is decoded before it is compared
    // with the raw shader source.
    json_object *shader = json_tokener_parse(run.get("ImageWithShadertoy__fragmentShader").c_str());
    ASSERT_NE(shader, nullptr);
    EXPECT_STREQ(json_object_get_string(shader), defaultFragmentShader);
    json_object_put(shader);

    // Port 1 of these nodes is the input fed by a published input. It has its value by now, but
    // set-up must not have marked an event on it.
    for (uint64_t nodeIndex : {kAllowChanges2, kAllowChanges3, kChangeSpeed})
        EXPECT_FALSE(run.portEvent(nodeIndex, 1)) << nodes[nodeIndex].identifier;
}

TEST(CompositionPorts, PublishedInputSetPassesTheValueDownstreamWithoutEvents)
{
    Running run;
    // The reads follow without any wait, so the set has to have passed the value on by the time it
    // returns.
    setPublishedInputPortValue("width", "800");
    EXPECT_EQ(run.get("PublishedInputs__width"), "800");
    EXPECT_EQ(run.get("PublishedInputs__widthOut"), "800");
    EXPECT_EQ(run.get("AllowChanges2__value"), "800");
    setPublishedInputPortValue("height", "600");
    EXPECT_EQ(run.get("AllowChanges3__value"), "600");
    setPublishedInputPortValue("time", "2.5");
    EXPECT_EQ(number(run.get("ChangeSpeed__time")), 2.5);

    // No downstream input got an event, nothing runs further, and every node is free.
    for (uint64_t nodeIndex : {kAllowChanges2, kAllowChanges3, kChangeSpeed})
        EXPECT_FALSE(run.portEvent(nodeIndex, 1)) << nodes[nodeIndex].identifier;
    // The 800 stops at AllowChanges2: without an event that node doesn't run, and the image node
    // keeps its initial width.
    EXPECT_EQ(run.get("ImageWithShadertoy__width"), "640");
    // A set holds nodes while it writes to them. One left held would block later events, so each
    // must be available again here.
    for (uint64_t nodeIndex = 0; nodeIndex < kNodeCount; ++nodeIndex)
        EXPECT_TRUE(run.isFree(nodeIndex)) << nodes[nodeIndex].identifier;

    // Names are matched exactly; no port of another name changes.
    for (const char *name : {"Width", "width ", "", "outputImage", "PublishedInputs__width"})
        setPublishedInputPortValue(name, "1");
    EXPECT_EQ(run.get("PublishedInputs__width"), "800");
    EXPECT_EQ(run.get("AllowChanges2__value"), "800");
    EXPECT_EQ(run.get("AllowChanges3__value"), "600");

    // Text that does not parse stores the type's default.
    setPublishedInputPortValue("width", "eight hundred");
    // The 800 stored before is replaced by 0, not kept, and the default travels downstream like a
    // parsed value.
    EXPECT_EQ(run.get("AllowChanges2__value"), "0");
}

TEST(CompositionPorts, PublishedPortTablesAndValues)
{
    Running run;
    // The counts are asserted, not just expected, because the loop below reads the tables up to
    // these sizes.
    ASSERT_EQ(getPublishedInputPortCount(), 3);
    ASSERT_EQ(getPublishedOutputPortCount(), 1);
    EXPECT_EQ(getPublishedInputPortNames(), getPublishedInputPortNames());
    // Names, types and details are parallel tables: entry i of each describes the same port. The
    // inputs stand in alphabetical order.
    const std::vector<std::vector<std::string>> inputs = {{"height", "QelInteger", "{}"},
                                                          {"time", "QelReal", "{}"},
                                                          {"width", "QelInteger", "{}"}};
    for (int i = 0; i < 3; ++i) {
        // The std::string on the right makes this a comparison of characters, not of pointers.
        EXPECT_EQ(getPublishedInputPortNames()[i], inputs[i][0]);
        EXPECT_EQ(getPublishedInputPortTypes()[i], inputs[i][1]);
        EXPECT_EQ(getPublishedInputPortDetails()[i], inputs[i][2]);
    }
    EXPECT_STREQ(getPublishedOutputPortNames()[0], "outputImage");
    EXPECT_STREQ(getPublishedOutputPortTypes()[0], "QelImage");
    EXPECT_STREQ(getPublishedOutputPortDetails()[0], "{}");

    setPublishedInputPortValue("time", "0.25");
    char *time = getPublishedInputPortValue("time", false);
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(number(time), 0.25);
    // The caller owns the text that a value getter returns and has to free it.
    free(time);
    char *output = getPublishedOutputPortValue("outputImage", true);
    ASSERT_NE(output, nullptr);
    // An output without an image still has a text, the JSON null; a null pointer is kept for names
    // that are not found.
    EXPECT_STREQ(output, "null");
    free(output);
    // Output names are no input names and the other way round.
    EXPECT_EQ(getPublishedInputPortValue("outputImage", false), nullptr);
    EXPECT_EQ(getPublishedOutputPortValue("width", false), nullptr);
    EXPECT_EQ(getPublishedInputPortValue("Time", false), nullptr);
}

TEST(CompositionPorts, SetAndGetByPortIdentifier)
{
    Running run;
    // Event-only ports have no value and take none.
    EXPECT_EQ(run.get("PublishedInputs__refresh"), "(none)");
    // Nothing is checked afterwards: the set only has to return without harm on a port that has no
    // data cell.
    run.set("ChangeSpeed__reset", "1");
    {
        qel::log::Capture capture;
        EXPECT_EQ(run.get("Nowhere__value"), "(none)");
        run.set("Nowhere__value", "1");
        // The get and the set each log the message once, which makes two. The capture's scope
        // holds just these two calls.
        EXPECT_EQ(capture.count("Couldn't find data for port Top:Nowhere__value"), 2u);
    }

    // The interprocess form of a non-image port is its text form.
    EXPECT_EQ(run.get("ImageWithShadertoy__width", 2), run.get("ImageWithShadertoy__width", 1));

    struct Case {
        const char *port;
        const char *value;
        const char *text;
        const char *summary;
    } cases[] = {
        {"ImageWithShadertoy__width", "320", "320", "320"},
        {"ImageWithShadertoy__colorDepth", "\"16bpc\"", "\"16bpc\"", "16 bits per channel"},
        {"ImageWithShadertoy__colorDepth", "\"64bpc\"", "\"8bpc\"", "8 bits per channel"},
        {"ImageWithShadertoy__mouseIsPressed", "true", "true", "true"},
        {"ImageWithShadertoy__mousePosition", "{\"x\":0.5,\"y\":-1}", nullptr, "0.5, -1"},
        {"ImageWithShadertoy__Channel0", "", "null", "(no image)"},
        {"ImageWithShadertoy__fragmentShader", "\"void main() {}\"", "\"void main() {}\"",
         "<code>void main() {}</code>"},
        {"ImageWithShadertoy__fragmentShader", "", "null", "<code>&#0;</code>"},
        {"ChangeSpeed__speed", "-2", nullptr, "-2"},
    };
    // The rows run in order on one composition, so earlier values matter: "64bpc" follows a stored
    // "16bpc" and still gives "8bpc", so an unknown depth falls back to the default instead of
    // keeping the old value.
    for (const Case &c : cases) {
        run.set(c.port, c.value);
        // Rows with a null text check the summary only, as the exact spelling of their real
        // numbers is not pinned down.
        if (c.text) {
            EXPECT_EQ(run.get(c.port), c.text) << c.port << " " << c.value;
        }
        EXPECT_EQ(run.get(c.port, 0), c.summary) << c.port << " " << c.value;
    }

    // A set of a published input by identifier propagates like the published-input set.
    run.set("PublishedInputs__height", "90");
    EXPECT_EQ(run.get("AllowChanges3__value"), "90");
    // A set of another node's port goes nowhere else.
    run.set("AllowChanges2__value", "5");
    // The 320 comes from the first row of the table above; the 5 set on AllowChanges2 must not
    // reach it.
    EXPECT_EQ(run.get("ImageWithShadertoy__width"), "320");
}

TEST(CompositionPorts, HeapValuesAreHeldOnceByTheirCell)
{
    Running run;
    run.set("ImageWithShadertoy__fragmentShader", "\"first\"");
    // Counted after the first set, so the baseline already includes one text set by this test. Any
    // later set that fails to release the text it replaces would raise the count.
    size_t live = qel::heap::liveCount();
    // This is the address of the port's variable, not of the characters, so it stays valid while
    // the sets below swap the text inside.
    auto *cell = static_cast<QelText *>(qelGetDataForPort(run.state, "ImageWithShadertoy__fragmentShader"));
    for (int i = 0; i < 100; ++i) {
        // Even rounds store "second" and odd ones "first", so each round replaces a different
        // text, and round 99 ends on "first" as at the start.
        run.set("ImageWithShadertoy__fragmentShader", i % 2 ? "\"first\"" : "\"second\"");
        ASSERT_EQ(qel::heap::referenceCount(*cell), 1);
    }
    EXPECT_EQ(qel::heap::liveCount(), live);

    // The release callback gives the cell's reference back and leaves the cell alone.
    QelText text = *cell;
    // The test's own reference brings the count to 2. Without it, the callback would drop the last
    // one and the checks below would read freed memory.
    QelRetain(text);
    qozs_SorvanePnTvnm__compositionReleasePortData(cell, kTypeText);
    EXPECT_EQ(qel::heap::referenceCount(text), 1);
    EXPECT_EQ(*cell, text);
    QelRetain(text);  // the cell's reference again, for the clean-up
    // The count goes from 2 back to 1, and that one belongs to the cell, which the clean-up
    // releases.
    QelRelease(text);
}

TEST(CompositionPorts, SetWithoutPropagationLeavesTheNodeFree)
{
    Running run;
    // Calls the compiled setter directly, because run.set passes a published input's value on to
    // the nodes after it.
    qozs_SorvanePnTvnm__compositionSetPortValue(run.state, "PublishedInputs__width", "12", true, false, true, true,
                                                true);
    EXPECT_EQ(run.get("PublishedInputs__width"), "12");
    // Still the value from set-up: the 12 is stored in the published input alone.
    EXPECT_EQ(run.get("AllowChanges2__value"), "0");
    EXPECT_TRUE(run.isFree(kPublishedInputs));
}

TEST(CompositionPorts, AnImageAddressIsTakenOnlyFromThisProcess)
{
    Running run;
    run.set("ImageWithShadertoy__Channel0", R"({"color":{"r":1,"g":0,"b":0,"a":1},"pixelsWide":4,"pixelsHigh":2})");
    // The pointer is borrowed from the cell without a retain, which is why the count is 1. It
    // stays valid as long as Channel0 keeps this image.
    QelImage image = *static_cast<QelImage *>(qelGetDataForPort(run.state, "ImageWithShadertoy__Channel0"));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(qel::heap::referenceCount(image), 1);
    std::string address = run.get("ImageWithShadertoy__Channel0");

    // Within the process, the address names the image, which the port then holds too; set
    // over itself, it stays alive.
    run.set("ImageWithShadertoy__Channel1", address.c_str());
    EXPECT_EQ(run.get("ImageWithShadertoy__Channel1"), address);
    // One reference for Channel0 and one for Channel1; the local pointer holds none.
    EXPECT_EQ(qel::heap::referenceCount(image), 2);
    run.set("ImageWithShadertoy__Channel1", address.c_str());
    // Setting the same image again takes one reference and drops one, so the count doesn't move.
    EXPECT_EQ(qel::heap::referenceCount(image), 2);

    // From a runner in another process it names nothing.
    {
        // Values count as coming from another process only while this object lives, so the reads
        // after the block are ordinary ones again.
        QelValuesFromAnotherProcessScope fromAnotherProcess;
        qel::log::Capture capture;
        run.set("ImageWithShadertoy__Channel2", address.c_str());
        EXPECT_EQ(capture.count("can't be read by its address"), 1u);
    }
    EXPECT_EQ(run.get("ImageWithShadertoy__Channel2"), "null");
    // The refused address took no reference, so the two channels remain the only holders.
    EXPECT_EQ(qel::heap::referenceCount(image), 2);
}
