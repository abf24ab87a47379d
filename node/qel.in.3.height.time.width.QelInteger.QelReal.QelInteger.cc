// The published-input node class of the composition: hands the published inputs height,
// time and width into the graph.
//
// Ports (each two parameters, the data and then its event):
//   height    qelInputData qelType:QelInteger qelDetails:{}
//             qelInputEvent qelDetails:{"data":"height","eventBlocking":"door"}
//   time      qelInputData qelType:QelReal qelDetails:{}
//             qelInputEvent qelDetails:{"data":"time","eventBlocking":"door"}
//   width     qelInputData qelType:QelInteger qelDetails:{}
//             qelInputEvent qelDetails:{"data":"width","eventBlocking":"door"}
//   heightOut qelOutputData qelType:QelInteger qelDetails:{}
//             qelOutputEvent qelDetails:{"data":"heightOut"}
//   timeOut   qelOutputData qelType:QelReal qelDetails:{}
//             qelOutputEvent qelDetails:{"data":"timeOut"}
//   widthOut  qelOutputData qelType:QelInteger qelDetails:{}
//             qelOutputEvent qelDetails:{"data":"widthOut"}

#include "node/QelNodeClasses.h"

QEL_C_BEGIN

const char *const qel_in_3_height_time_width_QelInteger_QelReal_QelInteger__moduleDetails = "{}";

void qel_in_3_height_time_width_QelInteger_QelReal_QelInteger__nodeEvent(
    QelInteger height, bool heightEvent, QelReal time, bool timeEvent, QelInteger width, bool widthEvent,
    QelInteger *heightOut, bool *heightOutEvent, QelReal *timeOut, bool *timeOutEvent, QelInteger *widthOut,
    bool *widthOutEvent)
{
    if (heightEvent) {
        *heightOut = height;
        *heightOutEvent = true;
    }
    if (timeEvent) {
        *timeOut = time;
        *timeOutEvent = true;
    }
    if (widthEvent) {
        *widthOut = width;
        *widthOutEvent = true;
    }
}

QEL_C_END
