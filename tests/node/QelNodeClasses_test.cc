// The published-port, event and time node classes, called as the composition calls them:
// stateful classes through the address of an instance-data cell that holds one reference
// to the record their init made.

#include "node/QelNodeClasses.h"
#include "node/QelNodeConversions.h"

#include "platform/QelHeap.hh"
#include "platform/QelLog.hh"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <float.h>
#include <math.h>

#include <string>
#include <vector>

namespace {

// An instance-data cell holding a new record, as the composition keeps it.
class Instance {
public:
    // Init hands back a record with a reference count of 0, so this retain makes the one reference
    // that the destructor gives back. The class can't be copied because two copies would each
    // release that same reference.
    explicit Instance(void *record) : cell(record) { QelRetain(cell); }
    ~Instance() { QelRelease(cell); }
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;
    // The node functions take the address of the cell, not the record itself, so passing the
    // record pointer would compile just as well (both convert to void *) and be wrong.
    void *address() { return &cell; }

private:
    void *cell;
};

// What one call gave: the output cell after it, which is still -1 when nothing passed, and the
// event flag.
struct AllowChangesStep {
    QelInteger value;
    bool passes;
};

// Feeds the values to a new Allow Changes instance; the output starts at -1 each time.
std::vector<AllowChangesStep> feedAllowChanges(const std::vector<QelInteger> &values)
{
    std::vector<AllowChangesStep> steps;
    Instance instance(qel_event_allowChanges2_QelInteger__nodeInstanceInit());
    QelInteger changedValue = -1;
    for (QelInteger value : values) {
        bool changedValueEvent = false;
        // Set back before each call, so that a value left from an earlier step can't look like a
        // new one.
        changedValue = -1;
        qel_event_allowChanges2_QelInteger__nodeInstanceEvent(instance.address(), value, true, &changedValue,
                                                              &changedValueEvent);
        // The output must be written exactly when the event is set. The check tells the two apart
        // by the -1, so a case can't use -1 as an input value.
        EXPECT_EQ(changedValueEvent, changedValue != -1) << value;
        steps.push_back({changedValue, changedValueEvent});
    }
    // Fini needs the cell to still hold its record. The reference goes afterwards, when the
    // Instance leaves its scope.
    qel_event_allowChanges2_QelInteger__nodeInstanceFini(instance.address());
    return steps;
}

// One call and its expected result: the first four fields are inputs, the last two what should
// come out. Where outputs is false, changedTime isn't compared, since the output must then be left
// untouched.
struct ChangeSpeedStep {
    QelReal time;
    bool timeEvent;
    QelReal speed;
    bool resetEvent;
    bool outputs;
    QelReal changedTime;
};

}  // namespace

// In {5, 6, 5, 5} the third value passes because the last one passed was 6, and the fourth is held
// back because that is now 5. Each case runs on a new instance, so no last value carries over from
// the case before.
TEST(AllowChanges, PassesAValueOnlyWhenItDiffersFromTheLastOnePassed)
{
    struct Case {
        std::vector<QelInteger> values;
        std::vector<bool> passes;
    } cases[] = {
        {{640, 640, 480}, {true, false, true}},
        {{0}, {true}},                              // the first value passes, whatever it is
        {{5, 6, 5, 5}, {true, true, true, false}},  // compared with the last value passed
        {{INT64_MIN, INT64_MAX, INT64_MAX}, {true, true, false}},
    };
    for (const Case &c : cases) {
        std::vector<AllowChangesStep> steps = feedAllowChanges(c.values);
        for (size_t i = 0; i < c.values.size(); ++i) {
            EXPECT_EQ(steps[i].passes, c.passes[i]) << "value " << i << " of " << c.values.size();
            if (c.passes[i]) {
                // Read only for steps that pass; for the others feedAllowChanges has already tied
                // the missing event to an output of -1.
                EXPECT_EQ(steps[i].value, c.values[i]);
            }
        }
    }
}

// Each time event adds (time - last time) * speed to a sum, and both start at 0. With a negative
// speed, 10 * -1 gives -10, then going back from 10 to 4 at speed 1 adds -6, which makes -16. A
// reset zeroes the sum but keeps the last time: after a step to 10 and a reset, a step to 40 gives
// 30 * 0.05 = 1.5.
TEST(ChangeSpeed, AccumulatesTheTimeStepsTimesTheSpeed)
{
    struct Case {
        const char *name;
        std::vector<ChangeSpeedStep> steps;
        // Says whether the warning is expected at all, not how often: the case with infinite times
        // skips two steps and still expects one message.
        bool skips = false;  // a step is skipped
    } cases[] = {
        {"default speed",
         {{10, true, 0.05, false, true, 0.5}, {20, true, 0.05, false, true, 1.0}, {30, true, 0.05, false, true, 1.5}}},
        {"reset, then a time event",
         {{10, true, 0.05, false, true, 0.5}, {0, false, 0.05, true, false, 0}, {40, true, 0.05, false, true, 1.5}}},
        {"reset and time together: the reset zeroes first",
         {{10, true, 0.05, false, true, 0.5}, {30, true, 0.05, true, true, 1.0}}},
        {"only a speed event: no output", {{10, false, 2, false, false, 0}}},
        {"negative speed and time going back",
         {{10, true, -1, false, true, -10}, {4, true, 1, false, true, -16}}},
        // A step that would not leave the output finite is skipped: the output keeps its value
        // (with its event), and the next step is taken from the last finite time.
        {"a NaN time",
         {{0, true, 0.05, false, true, 0}, {10, true, 0.05, false, true, 0.5}, {NAN, true, 0.05, false, true, 0.5},
          {10, true, 0.05, false, true, 0.5}, {20, true, 0.05, false, true, 1.0}, {30, true, 0.05, false, true, 1.5}}, true},
        {"infinite times, then a finite one",
         {{10, true, 0.05, false, true, 0.5}, {INFINITY, true, 0.05, false, true, 0.5},
          {-INFINITY, true, 0.05, false, true, 0.5}, {30, true, 0.05, false, true, 1.5},
          {20, true, 0.05, false, true, 1.0}}, true},
        {"a difference too large for a double (both times finite and taken)",
         {{1e308, true, 0.05, false, true, 5e306}, {-1e308, true, 0.05, false, true, 5e306},
          {0, true, 0.05, false, true, 1e307}}, true},
        {"a step times the speed too large, then a small step from that time",
         {{1e10, true, 1e300, false, true, 0}, {1e10 + 10, true, 0.05, false, true, 0.5}}, true},
        {"a sum too large", {{1.5e308, true, 1, false, true, 1.5e308}, {0, true, -1, false, true, 1.5e308},
                             {-1e308, true, 1, false, true, 0.5e308}}, true},
        {"a NaN or infinite speed", {{10, true, NAN, false, true, 0}, {20, true, INFINITY, false, true, 0},
                                     {30, true, 0.05, false, true, 0.5}}, true},
        {"a reset with a NaN time zeroes the output", {{10, true, 0.05, false, true, 0.5},
                                                       {NAN, true, 0.05, true, true, 0},
                                                       {20, true, 0.05, false, true, 0.5}}, true},
    };
    for (const Case &c : cases) {
        // A new capture and a new instance for each case, so the count below covers the messages
        // of this instance alone.
        qel::log::Capture log;
        Instance instance(qel_time_changeSpeed__nodeInstanceInit());
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const ChangeSpeedStep &step = c.steps[i];
            // No case expects -99, so finding it after the call shows that the node wrote nothing.
            QelReal changedTime = -99;
            bool changedTimeEvent = false;
            // The constant true is the speed's event, set on every step. The case with only a
            // speed event shows that it gives no output by itself.
            qel_time_changeSpeed__nodeInstanceEvent(instance.address(), step.time, step.timeEvent, step.speed, true,
                                                    step.resetEvent, &changedTime, &changedTimeEvent);
            EXPECT_EQ(changedTimeEvent, step.outputs) << c.name << ", step " << i;
            // Compared within a few units in the last place, because sums of multiples of 0.05 are
            // not exact in binary.
            EXPECT_DOUBLE_EQ(changedTime, step.outputs ? step.changedTime : -99) << c.name << ", step " << i;
        }
        qel_time_changeSpeed__nodeInstanceFini(instance.address());
        // The first skipped step of the instance is logged, and only that one.
        EXPECT_EQ(log.count("Warning: Skipped a time step that does not give a finite time"), c.skips ? 1u : 0u)
            << c.name;
    }
}

TEST(PublishedInputs, CopiesOnlyTheInputsWithEvents)
{
    // The outputs start at -1, which none of the inputs has, so an output copied without its event
    // would show.
    QelInteger heightOut = -1, widthOut = -1;
    QelReal timeOut = -1;
    bool heightOutEvent = false, timeOutEvent = false, widthOutEvent = false;
    qel_in_3_height_time_width_QelInteger_QelReal_QelInteger__nodeEvent(
        480, false, 2.5, false, 640, true, &heightOut, &heightOutEvent, &timeOut, &timeOutEvent, &widthOut,
        &widthOutEvent);
    EXPECT_EQ(widthOut, 640);
    EXPECT_TRUE(widthOutEvent);
    EXPECT_EQ(heightOut, -1);
    EXPECT_FALSE(heightOutEvent);
    EXPECT_EQ(timeOut, -1);
    EXPECT_FALSE(timeOutEvent);

    // The events are now the other way round. Height and time had no event in the first call, so
    // their values and flags can only come from this one.
    qel_in_3_height_time_width_QelInteger_QelReal_QelInteger__nodeEvent(
        480, true, 2.5, true, 640, false, &heightOut, &heightOutEvent, &timeOut, &timeOutEvent, &widthOut,
        &widthOutEvent);
    EXPECT_EQ(heightOut, 480);
    EXPECT_EQ(timeOut, 2.5);
    EXPECT_TRUE(heightOutEvent && timeOutEvent);
}

namespace {
// Kept outside the trigger, which takes no argument and returns nothing. It isn't set back between
// calls, so it is the total that the test compares.
int spunOffCount = 0;
void spunOff()
{
    ++spunOffCount;
}
}  // namespace

TEST(SpinOffEvent, FiresItsTriggerWhateverTheEvent)
{
    qel_event_spinOffEvent2__nodeEvent(true, spunOff);
    qel_event_spinOffEvent2__nodeEvent(false, spunOff);
    EXPECT_EQ(spunOffCount, 2);
}

TEST(NodeClasses, InstanceRecordsAreHeapValuesWithNoReferenceHeld)
{
    // Taken before the table below makes its records, so that an equal count at the end shows that
    // each of them was freed.
    size_t live = qel::heap::liveCount();
    // Hides the class of the same name above: this one holds a bare record and its fini, so that
    // the test can do the retain and release itself and look at the count in between.
    struct Instance {
        void *record;
        void (*fini)(void *);
    } instances[] = {
        {qel_event_allowChanges2_QelInteger__nodeInstanceInit(), qel_event_allowChanges2_QelInteger__nodeInstanceFini},
        {qel_time_changeSpeed__nodeInstanceInit(), qel_time_changeSpeed__nodeInstanceFini},
        {qel_image_make_shadertoy__nodeInstanceInit(nullptr), qel_image_make_shadertoy__nodeInstanceFini},
    };
    // As the composition holds them: one reference from init to fini.
    for (Instance &instance : instances) {
        // A record comes from init with no reference, so the holder must retain it before use.
        EXPECT_EQ(qel::heap::referenceCount(instance.record), 0);
        QelRetain(instance.record);
        instance.fini(&instance.record);
        // Fini leaves the holder's reference in place, so this release is what frees the record.
        QelRelease(instance.record);
    }
    EXPECT_EQ(qel::heap::liveCount(), live);
}

TEST(NodeClasses, ModuleDescriptions)
{
    struct Case {
        const char *text;
        std::vector<std::string> keys;
        // Null for the published-port classes, whose description is an empty object; the title and
        // version lookups are then left out.
        const char *title;
        const char *version;
    } cases[] = {
        {qel_in_3_height_time_width_QelInteger_QelReal_QelInteger__moduleDetails, {}, nullptr, nullptr},
        {qel_out_1_outputImage_QelImage__moduleDetails, {}, nullptr, nullptr},
        {qel_event_allowChanges2_QelInteger__moduleDetails,
         {"title", "keywords", "version", "genericTypes", "node"},
         "Allow Changes",
         "2.0.0"},
        {qel_time_changeSpeed__moduleDetails, {"title", "keywords", "version", "node"}, "Change Speed", "1.0.0"},
        {qel_event_spinOffEvent2__moduleDetails, {"title", "keywords", "version", "node"}, "Spin Off Event", "1.0.0"},
        {qel_image_make_shadertoy__moduleDetails,
         {"title", "keywords", "version", "dependencies", "node"},
         "Make Image with Shadertoy",
         "2.1.0"},
    };
    for (const Case &c : cases) {
        json_object *json = json_tokener_parse(c.text);
        // The parser gives NULL for a text that isn't JSON, and NULL is not of the object type, so
        // a malformed description stops the test here.
        ASSERT_TRUE(json_object_is_type(json, json_type_object)) << c.text;
        std::vector<std::string> keys;
        // json-c walks the members in the order they were added, so the comparison below checks
        // the order of the keys as well as their names. The macro declares value too, hence the
        // cast for the unused variable.
        json_object_object_foreach(json, key, value)
        {
            (void)value;
            keys.push_back(key);
        }
        EXPECT_EQ(keys, c.keys) << c.text;
        json_object *member;
        if (c.title) {
            // The member found is borrowed from the parsed object: it takes no put of its own and
            // must not be read after the root's put below.
            ASSERT_TRUE(json_object_object_get_ex(json, "title", &member));
            EXPECT_STREQ(json_object_get_string(member), c.title);
            ASSERT_TRUE(json_object_object_get_ex(json, "version", &member));
            EXPECT_STREQ(json_object_get_string(member), c.version);
        }
        json_object_put(json);
    }

    json_object *allowChanges = json_tokener_parse(qel_event_allowChanges2_QelInteger__moduleDetails);
    json_object *genericTypes, *integer, *compatibleTypes;
    ASSERT_TRUE(json_object_object_get_ex(allowChanges, "genericTypes", &genericTypes));
    ASSERT_TRUE(json_object_object_get_ex(genericTypes, "QelInteger", &integer));
    ASSERT_TRUE(json_object_object_get_ex(integer, "compatibleTypes", &compatibleTypes));
    // The exact length of the list in the description, so adding or removing a compatible type
    // means changing this number too.
    EXPECT_EQ(json_object_array_length(compatibleTypes), 51u);
    json_object_put(allowChanges);

    json_object *shadertoy = json_tokener_parse(qel_image_make_shadertoy__moduleDetails);
    json_object *node, *deprecated;
    ASSERT_TRUE(json_object_object_get_ex(shadertoy, "node", &node));
    ASSERT_TRUE(json_object_object_get_ex(node, "isDeprecated", &deprecated));
    EXPECT_TRUE(json_object_get_boolean(deprecated));
    json_object_put(shadertoy);
}

TEST(NodeConversions, PixelCountsAndFloatsStayDefined)
{
    // Counts are held to the range of a uint32_t rather than cut to their low 32 bits: negative
    // ones give 0, and 4294967296 + 640, which would be cut to 640, gives 4294967295.
    const struct {
        QelInteger count;
        uint32_t pixels;
    } counts[] = {{640, 640}, {0, 0}, {-1, 0}, {INT64_MIN, 0}, {4294967295LL, 4294967295u},
                  {4294967296LL + 640, 4294967295u}, {INT64_MAX, 4294967295u}};
    for (const auto &c : counts)
        EXPECT_EQ(QelNode_pixelCount(c.count), c.pixels) << c.count;

    // A finite value beyond the float range becomes the largest float of its sign, as converting
    // it directly would be undefined in C++. Infinities stay infinite.
    const struct {
        QelReal value;
        float expected;
    } reals[] = {{0.05, 0.05f}, {-2.5, -2.5f}, {1e300, FLT_MAX}, {-1e300, -FLT_MAX}, {DBL_MAX, FLT_MAX},
                 {(double)FLT_MAX, FLT_MAX}, {__builtin_inf(), __builtin_inff()},
                 {-__builtin_inf(), -__builtin_inff()}};
    for (const auto &r : reals)
        EXPECT_EQ(QelNode_float(r.value), r.expected) << r.value;
    // NaN is the one value that differs from itself, so two results for the same input are unequal
    // only when NaN comes through.
    EXPECT_NE(QelNode_float(__builtin_nan("")), QelNode_float(__builtin_nan("")));
}
