// Change Speed: turns an input time into a time that advances at `speed` times its rate.
// Each time event adds the step since the last time event, times the speed; a reset event
// starts the output from 0 again. A time that goes backwards, or a negative speed, gives a
// decreasing output; nothing is clamped.
//
// A step that would not leave the output finite (a time or speed of NaN or infinity, or times
// or a sum too far apart for a double, such as 1e308 after -1e308) is skipped: the output keeps
// its value (and still gets its event), and the next step is taken from the last finite time,
// so one bad time can't stop the clock for the rest of the run. The first skipped step of an
// instance is logged.
//
// Ports:
//   time         qelInputData qelType:QelReal (with event)
//   speed        qelInputData qelType:QelReal (with event)
//   reset        qelInputEvent
//   changedTime  qelOutputData qelType:QelReal (with event)

#include "node/QelNodeClasses.h"

#include "platform/QelHeap.h"
#include "platform/QelLog.h"

#include <math.h>
#include <stdlib.h>

namespace {

struct ChangeSpeedInstance {
    QelReal changedTime;  // the accumulated output time
    QelReal lastTime;     // the input time at the last time event with a finite time
    bool toldOfSkippedStep;  // a skipped step has been logged
};

}  // namespace

QEL_C_BEGIN

const char *const qel_time_changeSpeed__moduleDetails =
    "{\"title\":\"Change Speed\",\"keywords\":[\"retime\",\"faster\",\"fast forward\",\"slower\",\"slow motion\","
    "\"reverse\",\"backwards\",\"rewind\",\"multiply\",\"adjust\",\"accelerate\",\"decelerate\",\"speed up\","
    "\"slow down\"],\"version\":\"1.0.0\",\"node\":{\"exampleCompositions\":[\"SlowDownTime.qoz\"]}}";

void *qel_time_changeSpeed__nodeInstanceInit(void)
{
    auto *context = static_cast<ChangeSpeedInstance *>(calloc(1, sizeof(ChangeSpeedInstance)));
    QelRegisterF(context, free, "qel.time.changeSpeed", __LINE__, "nodeInstanceInit", "context");
    return context;
}

void qel_time_changeSpeed__nodeInstanceEvent(void *instance, QelReal time, bool timeEvent, QelReal speed, bool,
                                             bool resetEvent, QelReal *changedTime, bool *changedTimeEvent)
{
    auto *context = *static_cast<ChangeSpeedInstance **>(instance);
    if (resetEvent)
        context->changedTime = 0;
    if (timeEvent) {
        QelReal changed = context->changedTime + (time - context->lastTime) * speed;
        if (isfinite(changed)) {
            context->changedTime = changed;
        } else if (!context->toldOfSkippedStep) {
            context->toldOfSkippedStep = true;
            QelLog("qel.time.changeSpeed", __LINE__, "nodeInstanceEvent",
                   "Warning: Skipped a time step that does not give a finite time (time %g after %g, speed %g): "
                   "changedTime stays %g. Later such steps are skipped without a message.",
                   time, context->lastTime, speed, context->changedTime);
        }
        *changedTime = context->changedTime;
        *changedTimeEvent = true;
        if (isfinite(time))
            context->lastTime = time;
    }
}

void qel_time_changeSpeed__nodeInstanceFini(void *) {}

QEL_C_END
