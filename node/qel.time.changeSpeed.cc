// Change Speed: turns an input time into a time that advances at `speed` times its rate.
// Each time event adds the step since the last time event, times the speed; a reset event
// starts the output from 0 again.
//
// Ports:
//   time         qelInputData qelType:QelReal (with event)
//   speed        qelInputData qelType:QelReal (with event)
//   reset        qelInputEvent
//   changedTime  qelOutputData qelType:QelReal (with event)

#include "node/QelNodeClasses.h"

#include "platform/QelHeap.h"

#include <stdlib.h>

namespace {

struct ChangeSpeedInstance {
    QelReal changedTime;  // the accumulated output time
    QelReal lastTime;     // the input time at the last time event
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
        context->changedTime = context->changedTime + (time - context->lastTime) * speed;
        *changedTime = context->changedTime;
        *changedTimeEvent = true;
        context->lastTime = time;
    }
}

void qel_time_changeSpeed__nodeInstanceFini(void *) {}

QEL_C_END
