// Allow Changes, specialised for QelInteger: passes a value on only when it differs from
// the value it passed last. The first value after the node starts always passes.
//
// Ports:
//   value         qelInputData qelType:QelInteger (with event)
//   changedValue  qelOutputData qelType:QelInteger (with event)
//
// The class is written for any port type, so it retains the value it keeps and releases
// it when it is replaced (for integers both do nothing), and compares with the type's
// equality (`QelInteger_areEqual`, inline from its header).

#include "node/QelNodeClasses.h"

#include "platform/QelHeap.h"

#include <stdlib.h>

namespace {

struct AllowChangesInstance {
    bool isFirst;          // no value has been passed yet
    QelInteger lastValue;  // the value passed last, once isFirst is false
};

void pass(AllowChangesInstance *context, QelInteger value, QelInteger *changedValue, bool *changedValueEvent)
{
    *changedValue = value;
    *changedValueEvent = true;
    context->lastValue = value;
    QelInteger_retain(context->lastValue);
}

}  // namespace

QEL_C_BEGIN

const char *const qel_event_allowChanges2_QelInteger__moduleDetails =
    "{\"title\":\"Allow Changes\",\"keywords\":[\"pulse\",\"watcher\",\"filter\",\"hold\",\"block\",\"prevent\","
    "\"unchanged\",\"same\",\"duplicate\",\"pass\"],\"version\":\"2.0.0\",\"genericTypes\":{\"QelInteger\":{"
    "\"compatibleTypes\":["
    "\"QelBoolean\",\"QelBlurShape\",\"QelBox\",\"QelColor\",\"QelDispersion\",\"QelImage\","
    "\"QelImageColorDepth\",\"QelImageWrapMode\",\"QelInteger\",\"QelMesh\",\"QelPoint2d\",\"QelPoint3d\","
    "\"QelPoint4d\",\"QelReal\",\"QelRectangle\",\"QelRoundingMethod\",\"QelShader\",\"QelText\","
    "\"QelTextCase\",\"QelTextEllipsisSide\",\"QelTextMatchKind\",\"QelTextMatchSpec\",\"QelTime\","
    "\"QelTimeFormat\",\"QelTimeUnit\",\"QelTransform\",\"QelTransform2d\",\"QelWeekday\","
    "\"QelList_QelBoolean\",\"QelList_QelBox\",\"QelList_QelColor\",\"QelList_QelImage\","
    "\"QelList_QelImageColorDepth\",\"QelList_QelImageWrapMode\",\"QelList_QelInteger\",\"QelList_QelMesh\","
    "\"QelList_QelPoint2d\",\"QelList_QelPoint3d\",\"QelList_QelPoint4d\",\"QelList_QelReal\","
    "\"QelList_QelRectangle\",\"QelList_QelRoundingMethod\",\"QelList_QelShader\",\"QelList_QelText\","
    "\"QelList_QelTextCase\",\"QelList_QelTime\",\"QelList_QelTimeFormat\",\"QelList_QelTimeUnit\","
    "\"QelList_QelTransform\",\"QelList_QelTransform2d\",\"QelList_QelWeekday\""
    "]}},\"node\":{\"exampleCompositions\":[]}}";

void *qel_event_allowChanges2_QelInteger__nodeInstanceInit(void)
{
    auto *context = static_cast<AllowChangesInstance *>(malloc(sizeof(AllowChangesInstance)));
    QelRegisterF(context, free, "qel.event.allowChanges2", __LINE__, "nodeInstanceInit", "context");
    context->isFirst = true;
    return context;
}

void qel_event_allowChanges2_QelInteger__nodeInstanceEvent(void *instance, QelInteger value, bool,
                                                           QelInteger *changedValue, bool *changedValueEvent)
{
    auto *context = *static_cast<AllowChangesInstance **>(instance);
    if (context->isFirst) {
        context->isFirst = false;
        pass(context, value, changedValue, changedValueEvent);
    } else if (!QelInteger_areEqual(context->lastValue, value)) {
        QelInteger_release(context->lastValue);
        pass(context, value, changedValue, changedValueEvent);
    }
}

void qel_event_allowChanges2_QelInteger__nodeInstanceFini(void *instance)
{
    auto *context = *static_cast<AllowChangesInstance **>(instance);
    if (!context->isFirst)
        QelInteger_release(context->lastValue);
}

QEL_C_END
