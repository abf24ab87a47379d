#pragma once

// The node classes the compiled composition runs: their functions and module
// descriptions, exported under their C names.
//
// A stateless class has a `nodeEvent` function. A stateful class has `nodeInstanceInit`,
// which returns a new instance record registered with the heap library and holding no
// reference, and `nodeInstanceEvent` and `nodeInstanceFini`, which receive the address of
// the node's instance-data cell (the cell holds the pointer to the record). Output ports
// are passed as the addresses of their data cells and of their event flags.

#include "platform/QelExport.h"

#include "type/QelBoolean.h"
#include "type/QelImage.h"
#include "type/QelImageColorDepth.h"
#include "type/QelInteger.h"
#include "type/QelPoint2d.h"
#include "type/QelPoint4d.h"
#include "type/QelReal.h"
#include "type/QelShader.h"
#include "type/QelText.h"

#include <stdbool.h>
#include <time.h>

// The instance record of Make Image with Shadertoy (registered with the heap library,
// destroyed with `free`).
struct QelShadertoyInstance {
    QelShader shader;    // the header and the current fragment text; one reference held
    QelPoint2d mouseXY;  // the mouse in pixels at the last execution with the mouse pressed
    QelPoint2d mouseZW;  // where the current press began; (-420, -285) while released
    bool wasPressed;     // the mouse was pressed at the last execution
};

// Its fixed texts: the header put before every fragment text, and the vertex text.
extern const char *const ShaderHeader;
extern const char *const shadertoyVertexShader;
// A mouse position (x from -1 to 1 across the width, y scaled by the width, 0 in the middle)
// in pixels of an image of the size.
QelPoint2d convertToPixelCoordinate(QelPoint2d point, QelPoint2d size);
// "iDate" at that calendar time: the local year, month (from 1), day of the month and the
// whole seconds since local midnight.
QelPoint4d QelShadertoy_dateUniform(time_t now);

QEL_C_BEGIN

// qel.in.3.height.time.width.QelInteger.QelReal.QelInteger: the published inputs. Each
// input with an event is copied to its output, which gets the event.
extern const char *const qel_in_3_height_time_width_QelInteger_QelReal_QelInteger__moduleDetails;
void qel_in_3_height_time_width_QelInteger_QelReal_QelInteger__nodeEvent(
    QelInteger height, bool heightEvent, QelReal time, bool timeEvent, QelInteger width, bool widthEvent,
    QelInteger *heightOut, bool *heightOutEvent, QelReal *timeOut, bool *timeOutEvent, QelInteger *widthOut,
    bool *widthOutEvent);

// qel.out.1.outputImage.QelImage: stands for the published output; does nothing.
extern const char *const qel_out_1_outputImage_QelImage__moduleDetails;
void qel_out_1_outputImage_QelImage__nodeEvent(QelImage outputImage, bool outputImageEvent, bool gatherEvent);

// qel.event.allowChanges2 for QelInteger: passes a value on only when it differs from the
// one passed last (the first value always passes).
extern const char *const qel_event_allowChanges2_QelInteger__moduleDetails;
void *qel_event_allowChanges2_QelInteger__nodeInstanceInit(void);
void qel_event_allowChanges2_QelInteger__nodeInstanceEvent(void *instance, QelInteger value, bool valueEvent,
                                                           QelInteger *changedValue, bool *changedValueEvent);
void qel_event_allowChanges2_QelInteger__nodeInstanceFini(void *instance);

// qel.time.changeSpeed: a time that advances at `speed` times the rate of its input. A step
// that would not leave it finite (NaN, an infinity, an overflow) is skipped, logged once.
extern const char *const qel_time_changeSpeed__moduleDetails;
void *qel_time_changeSpeed__nodeInstanceInit(void);
void qel_time_changeSpeed__nodeInstanceEvent(void *instance, QelReal time, bool timeEvent, QelReal speed,
                                             bool speedEvent, bool resetEvent, QelReal *changedTime,
                                             bool *changedTimeEvent);
void qel_time_changeSpeed__nodeInstanceFini(void *instance);

// qel.event.spinOffEvent2: fires its trigger.
extern const char *const qel_event_spinOffEvent2__moduleDetails;
void qel_event_spinOffEvent2__nodeEvent(bool fireEvent, void (*spunOff)(void));

// qel.image.make.shadertoy: renders a Shadertoy-form fragment shader into a new image.
extern const char *const qel_image_make_shadertoy__moduleDetails;
void *qel_image_make_shadertoy__nodeInstanceInit(QelText fragmentShader);
void qel_image_make_shadertoy__nodeInstanceEvent(void *instance, QelText fragmentShader, bool fragmentShaderEvent,
                                                 QelReal GlobalTime, QelImage Channel0, QelImage Channel1,
                                                 QelImage Channel2, QelImage Channel3, QelInteger width,
                                                 QelInteger height, QelImageColorDepth colorDepth,
                                                 QelPoint2d mousePosition, QelBoolean mouseIsPressed,
                                                 bool mousePositionEvent, bool mouseIsPressedEvent,
                                                 QelImage *shaderImage);
void qel_image_make_shadertoy__nodeInstanceFini(void *instance);

QEL_C_END
