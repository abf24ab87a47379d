#pragma once

// QelImageWrapMode: what a sampler reads outside an image (QelImage_setWrapMode).

#include "type/QelEnum.h"
#include "platform/QelExport.h"

struct json_object;

typedef QEL_ENUM(QelImageWrapMode){
    QelImageWrapMode_None = 0,            // "none": GL_CLAMP_TO_BORDER (transparent), the default
    QelImageWrapMode_ClampEdge = 1,       // "clamp": GL_CLAMP_TO_EDGE
    QelImageWrapMode_Repeat = 2,          // "repeat": GL_REPEAT
    QelImageWrapMode_MirroredRepeat = 3,  // "mirror": GL_MIRRORED_REPEAT
} QelImageWrapMode;

typedef struct QelList_QelImageWrapMode_struct *QelList_QelImageWrapMode;

QEL_C_BEGIN

extern const char *const QelImageWrapMode__moduleDetails;

// "none", "clamp", "repeat" and "mirror" (exactly) give their modes; anything else, NULL
// included, none.
QelImageWrapMode QelImageWrapMode_makeFromJson(struct json_object *json);
// The mode's key; a value outside the enumeration gives "".
struct json_object *QelImageWrapMode_getJson(QelImageWrapMode value);
// "None", "Clamp Edge", "Repeat" or "Mirror Repeat"; a value outside the enumeration gives "".
char *QelImageWrapMode_getSummary(QelImageWrapMode value);
// A new list of the four values in order, with no reference held.
QelList_QelImageWrapMode QelImageWrapMode_getAllowedValues(void);
QelImageWrapMode QelImageWrapMode_makeFromString(const char *text);
char *QelImageWrapMode_getString(QelImageWrapMode value);
void QelImageWrapMode_retain(QelImageWrapMode value);
void QelImageWrapMode_release(QelImageWrapMode value);

QEL_C_END
