#pragma once

// QelColor: a straight (not premultiplied) colour of four floats, red, green, blue and
// alpha, nominally 0 to 1 and never clamped except in the hex and 8-bit texts; with its
// texts, HSLA and CMYKA conversions, lightness, the alpha-weighted average of a colour
// list, comparisons, and the blending helpers of the shader code.

#include "type/QelBoolean.h"
#include "platform/QelExport.h"
#include "type/QelReal.h"
#include "type/QelText.h"

#include <stdbool.h>

struct json_object;

typedef struct {
    float r;
    float g;
    float b;
    float a;
} QelColor;

typedef struct QelList_QelColor_struct *QelList_QelColor;

QEL_C_BEGIN

extern const char *const QelColor__moduleDetails;

// Starts from (0, 0, 0, 0). A JSON string "#rgb", "#rgba", "#rrggbb" or "#rrggbbaa" gives
// its hex digits (non-digits count as 0; other lengths leave the colour transparent
// black); any other string is scanned as "r, g, b, a" over an alpha of 1; an array gives
// r, g, b (and a when it has four elements, else alpha 1); an object its "r", "g", "b"
// and "a" members as reals (a missing "a" leaves alpha 0); anything else stays (0, 0, 0, 0).
QelColor QelColor_makeFromJson(struct json_object *json);
// The object {"r", "g", "b", "a"}, each member a real's JSON.
struct json_object *QelColor_getJson(QelColor color);
// An HTML table with a swatch and the normalized, 8-bit and hex values.
char *QelColor_getSummary(QelColor color);
// One line of HTML: a swatch and the four components with two decimals.
char *QelColor_getShortSummary(QelColor color);
// "#rrggbb" or "#rrggbbaa", lower case, each component clamped to 0..1 and times 255
// truncated (0.5 gives 7f, NaN 00). A new text with no reference held.
QelText QelColor_getHex(QelColor color, QelBoolean includeAlpha);
QelColor QelColor_makeFromString(const char *text);
char *QelColor_getString(QelColor color);
void QelColor_retain(QelColor color);
void QelColor_release(QelColor color);

// From hue (in turns: 1 is a full circle, and any hue wraps into [0, 1)), saturation,
// lightness and alpha. A saturation below 1e-5 gives a grey of the lightness itself,
// unclamped; otherwise saturation and lightness are clamped to 0..1. Alpha passes through.
QelColor QelColor_makeWithHSLA(double hue, double saturation, double lightness, double alpha);
// Hue in [0, 1), saturation, lightness and alpha; a grey has hue and saturation 0.
void QelColor_getHSLA(QelColor color, double *hue, double *saturation, double *lightness, double *alpha);
// The mean of the largest and the smallest of red, green and blue.
double QelColor_getLightness(QelColor color);
// From cyan, magenta, yellow, black and alpha, nothing clamped.
QelColor QelColor_makeWithCMYKA(double cyan, double magenta, double yellow, double black, double alpha);
// Black (within 1e-5) has cyan, magenta and yellow 0.
void QelColor_getCMYKA(QelColor color, double *cyan, double *magenta, double *yellow, double *black, double *alpha);

// The colours' alpha-weighted mean: red, green and blue weighted by alpha, alpha the plain
// mean; (0, 0, 0, 0) when the alphas add up to less than 1e-5 (an empty list included).
QelColor QelColor_average(QelList_QelColor colors);

// QelReal_areEqual on each component, red first.
bool QelColor_areEqual(QelColor a, QelColor b);
// Every component's difference within the tolerance, included; a NaN difference fails.
bool QelColor_areEqualWithinTolerance(QelColor a, QelColor b, float tolerance);
// Lexicographic in float: red, green, blue, then alpha.
bool QelColor_isLessThan(QelColor a, QelColor b);

QEL_C_END

static inline QelColor QelColor_makeWithRGBA(double r, double g, double b, double a)
{
    QelColor c = {(float)r, (float)g, (float)b, (float)a};
    return c;
}

static inline void QelColor_getRGBA(QelColor color, double *r, double *g, double *b, double *a)
{
    *r = color.r;
    *g = color.g;
    *b = color.b;
    *a = color.a;
}

// Red, green and blue times alpha.
static inline QelColor QelColor_premultiply(QelColor c)
{
    QelColor p = {c.r * c.a, c.g * c.a, c.b * c.a, c.a};
    return p;
}

// Mixes the premultiplied colours by t (0 gives a, 1 gives b) and returns the straight
// mix: alpha is the mixed alpha, red, green and blue are divided by it (kept away from 0).
static inline QelColor QelColor_lerp(QelColor a, QelColor b, float t)
{
    QelColor pa = QelColor_premultiply(a);
    QelColor pb = QelColor_premultiply(b);
    float r = pa.r * (1 - t) + pb.r * t;
    float g = pa.g * (1 - t) + pb.g * t;
    float bl = pa.b * (1 - t) + pb.b * t;
    float alpha = pa.a * (1 - t) + pb.a * t;
    float divisor = (float)QelReal_makeNonzero(alpha);
    QelColor c = {r / divisor, g / divisor, bl / divisor, alpha};
    return c;
}
