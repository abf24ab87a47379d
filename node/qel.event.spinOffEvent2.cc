// Spin Off Event: an event on `fire` fires the node's trigger `spunOff`, whose event the
// composition then runs on its own queue.
//
// Ports:
//   fire     qelInputEvent
//   spunOff  qelOutputTrigger

#include "node/QelNodeClasses.h"

QEL_C_BEGIN

const char *const qel_event_spinOffEvent2__moduleDetails =
    "{\"title\":\"Spin Off Event\",\"keywords\":[\"scatter\",\"fork\",\"spawn\",\"thread\",\"multithread\","
    "\"multicore\",\"parallel\",\"concurrent\",\"asynchronous\",\"background\"],\"version\":\"1.0.0\","
    "\"node\":{\"exampleCompositions\":[\"SpinOffSlowWork.qoz\"]}}";

void qel_event_spinOffEvent2__nodeEvent(bool, void (*spunOff)(void))
{
    spunOff();
}

QEL_C_END
