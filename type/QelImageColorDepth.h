#pragma once

// QelImageColorDepth: the bits per channel of an image, and the GL internal format that a
// base format gets at each depth.

#include "type/QelEnum.h"
#include "platform/QelExport.h"

#include <stdint.h>

struct json_object;

typedef QEL_ENUM(QelImageColorDepth){
    QelImageColorDepth_8 = 0,   // "8bpc", the default
    QelImageColorDepth_16 = 1,  // "16bpc": half floats
    QelImageColorDepth_32 = 2,  // "32bpc": floats
} QelImageColorDepth;

typedef struct QelList_QelImageColorDepth_struct *QelList_QelImageColorDepth;

QEL_C_BEGIN

extern const char *const QelImageColorDepth__moduleDetails;

// "16bpc" and "32bpc" (exactly) give 16 and 32 bits; anything else, NULL included, 8 bits.
QelImageColorDepth QelImageColorDepth_makeFromJson(struct json_object *json);
// "8bpc", "16bpc" or "32bpc"; a value outside the enumeration gives "".
struct json_object *QelImageColorDepth_getJson(QelImageColorDepth value);
// "8 bits per channel" ...; a value outside the enumeration gives "0 bits per channel".
char *QelImageColorDepth_getSummary(QelImageColorDepth value);
// A new list of the three values in order, with no reference held.
QelList_QelImageColorDepth QelImageColorDepth_getAllowedValues(void);
QelImageColorDepth QelImageColorDepth_makeFromString(const char *text);
char *QelImageColorDepth_getString(QelImageColorDepth value);
void QelImageColorDepth_retain(QelImageColorDepth value);
void QelImageColorDepth_release(QelImageColorDepth value);

// The internal format of a texture that holds `baseFormat` pixels at the depth:
//   GL_RGB, GL_BGR, GL_YCBCR_422_APPLE -> GL_RGB, GL_RGB16F_ARB, GL_RGB32F_ARB
//   GL_RGBA, GL_BGRA                   -> GL_RGBA, GL_RGBA16F_ARB, GL_RGBA32F_ARB
//   GL_LUMINANCE                       -> GL_LUMINANCE8, GL_LUMINANCE16F_ARB, GL_LUMINANCE32F_ARB
//   GL_LUMINANCE_ALPHA                 -> GL_LUMINANCE8_ALPHA8, ..._ALPHA16F_ARB, ..._ALPHA32F_ARB
// A depth outside the enumeration counts as 8 bits. Another base format is logged and gives
// GL_RGB.
uint32_t QelImageColorDepth_getGlInternalFormat(uint32_t baseFormat, QelImageColorDepth depth);

QEL_C_END
