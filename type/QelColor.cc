/*
 * Reads colours from JSON, hex and component texts, writes them back as JSON, hex and HTML
 * summaries, and converts them to and from HSLA and CMYKA. Strings go through the JSON reader, and
 * both colour-model makers end in QelColor_makeWithRGBA. The 8-bit and hex texts clamp each
 * component to 0..1, while the JSON writer passes it on as it is. Averaging weights colours by
 * their alpha, and ordering compares components one after another.
 */
#include "type/QelColor.h"

#include "platform/QelHeap.h"
#include "type/QelInteger.h"
#include "type/list/QelList_QelColor.h"
#include "type/QelPointForms.hh"

#include <json-c/json.h>

#include <math.h>
#include <string.h>

const char *const QelColor__moduleDetails =
    "{ \"title\" : \"Color\", "
    "\"description\" : \"A color, with component values specifying red, green, blue, and alpha (opacity).\", "
    "\"keywords\" : [ \"rgba\" ], \"version\" : \"1.0.0\", "
    "\"dependencies\" : [ \"QelList_QelColor\", \"QelReal\", \"QelText\" ] }";

namespace {

float hexDigit(char c)
{
    return (float)QelInteger_makeFromHexByte(c);
}

// "#rgb", "#rgba", "#rrggbb" or "#rrggbbaa"; any other length leaves the colour as it is.
void readHex(const char *text, size_t length, QelColor &color)
{
    const char *d = text + 1;
    // The length counts the '#', so "#rgb" is 4. One digit over 15 equals the same digit doubled
    // over 255: 8 / 15 is 0x88 / 255, so "#888" and "#888888" give the same grey.
    switch (length) {
    case 4:
        color = {hexDigit(d[0]) / 15, hexDigit(d[1]) / 15, hexDigit(d[2]) / 15, 1};
        break;
    case 5:
        color = {hexDigit(d[0]) / 15, hexDigit(d[1]) / 15, hexDigit(d[2]) / 15, hexDigit(d[3]) / 15};
        break;
    case 7:
    case 9: {
        // Six digits run the loop three times and leave alpha at 1; eight digits run it a fourth
        // time and replace it. In "#ff8000" the green is (16 * 8 + 0) / 255, about 0.502.
        float c[4] = {0, 0, 0, 1};
        for (size_t i = 0; i < (length - 1) / 2; ++i)
            c[i] = (16 * hexDigit(d[2 * i]) + hexDigit(d[2 * i + 1])) / 255;
        color = {c[0], c[1], c[2], c[3]};
        break;
    }
    default:
        break;
    }
}

// A component as the 8-bit texts show it: clamped to 0..1, times 255, truncated (NaN 0).
int eightBit(float component)
{
    // Truncation turns 0.5 into 127 (hex 7f), not 128; only a component of 1 or more reaches 255.
    return (int)(QelReal_clamp(component, 0, 1) * 255);
}

double printable(float component)
{
    return qel::type::printable(component);
}

}  // namespace

QelColor QelColor_makeFromJson(json_object *json)
{
    // Transparent black is what remains for null, for a number and for a hex text of another
    // length.
    QelColor color = {0, 0, 0, 0};
    if (json_object_is_type(json, json_type_string)) {
        const char *text = json_object_get_string(json);
        if (text[0] == '#') {
            readHex(text, (size_t)json_object_get_string_len(json), color);
        } else {
            float c[4] = {0, 0, 0, 1};
            qel::point::scanComponents(text, c, 4);
            color = {c[0], c[1], c[2], c[3]};
        }
    } else if (json_object_is_type(json, json_type_array)) {
        size_t n = json_object_array_length(json);
        // Components that the array lacks keep these defaults, so [1, 0.5] reads as red 1, green
        // 0.5, blue 0 and alpha 1; elements past the fourth are ignored.
        float c[4] = {0, 0, 0, 1};
        for (size_t i = 0; i < 4 && i < n; ++i)
            c[i] = (float)json_object_get_double(json_object_array_get_idx(json, i));
        color = {c[0], c[1], c[2], c[3]};
    } else {
        // Unlike in texts and arrays, a missing "a" leaves alpha at 0 here, so an object with only
        // r, g and b is fully transparent.
        float *c[4] = {&color.r, &color.g, &color.b, &color.a};
        const char *keys[4] = {"r", "g", "b", "a"};
        for (int i = 0; i < 4; ++i) {
            json_object *member;
            if (json_object_object_get_ex(json, keys[i], &member))
                *c[i] = (float)QelReal_makeFromJson(member);
        }
    }
    return color;
}

json_object *QelColor_getJson(QelColor color)
{
    json_object *json = json_object_new_object();
    json_object_object_add(json, "r", QelReal_getJson(color.r));
    json_object_object_add(json, "g", QelReal_getJson(color.g));
    json_object_object_add(json, "b", QelReal_getJson(color.b));
    json_object_object_add(json, "a", QelReal_getJson(color.a));
    return json;
}

char *QelColor_getSummary(QelColor color)
{
    QelText hex = QelColor_getHex(color, false);
    // The reference keeps the hex text alive until the formatting below, which uses it twice, is
    // done.
    QelRetain(hex);
    char *summary = QelText_format(
        "<style> th,td { text-align: right; } td { font-weight: normal; } .left { text-align: left; } </style> "
        "<table cellspacing=6> "
        "<tr> <td class='left'><span style='background-color:%s;'>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;</span></td> "
        "<th>Red</th> <th>Green</th> <th>Blue</th> <th>Alpha</th> </tr> "
        "<tr> <th>Normalized:</th> <td>%4.03f</td> <td>%4.03f</td> <td>%4.03f</td> <td>%4.03f</td> </tr> "
        "<tr> <th>8-bit:</th> <td>%d</td> <td>%d</td> <td>%d</td> <td>%d</td> </tr> "
        "<tr> <th>Hex:</th> <td class='left' colspan=4>&nbsp;%s</td> </tr> </table>",
        hex, printable(color.r), printable(color.g), printable(color.b), printable(color.a), eightBit(color.r),
        eightBit(color.g), eightBit(color.b), eightBit(color.a), hex);
    QelRelease(hex);
    return summary;
}

char *QelColor_getShortSummary(QelColor color)
{
    return QelText_format("<span style='background-color:#%02x%02x%02x;'>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;</span> "
                          "%4.02f, %4.02f, %4.02f, %4.02f",
                          eightBit(color.r), eightBit(color.g), eightBit(color.b), printable(color.r),
                          printable(color.g), printable(color.b), printable(color.a));
}

QelText QelColor_getHex(QelColor color, QelBoolean includeAlpha)
{
    char *text = includeAlpha ? QelText_format("#%02x%02x%02x%02x", eightBit(color.r), eightBit(color.g),
                                               eightBit(color.b), eightBit(color.a))
                              : QelText_format("#%02x%02x%02x", eightBit(color.r), eightBit(color.g),
                                               eightBit(color.b));
    // The formatted text is freed right after this, and the result is returned without a reference
    // taken here: a caller retains it while using it, as QelColor_getSummary does.
    QelText hex = QelText_make(text);
    free(text);
    return hex;
}

QelColor QelColor_makeFromString(const char *text)
{
    return qel::type::makeFromString(text, QelColor_makeFromJson);
}

char *QelColor_getString(QelColor color)
{
    return qel::type::stringFromJson(QelColor_getJson(color));
}

void QelColor_retain(QelColor)
{
}

void QelColor_release(QelColor)
{
}

namespace {

const float oneThird = 1.0f / 3;

// One channel of an HSL colour: `t` is the hue shifted by a third for red and blue. It lies
// between -1/3 and 4/3, so one step of 1 either way brings it into range. The value climbs from p
// to q over the first sixth, stays at q up to a half, falls back to p by two thirds and stays
// there.
float channel(float p, float q, float t)
{
    if (t < 0)
        t += 1;
    if (t > 1)
        t -= 1;
    if (t < 1.0f / 6)
        return p + (q - p) * 6 * t;
    if (t < 0.5f)
        return q;
    if (t < 2.0f / 3)
        return p + (q - p) * (2.0f / 3 - t) * 6;
    return p;
}

}  // namespace

QelColor QelColor_makeWithHSLA(double hue, double saturation, double lightness, double alpha)
{
    double red, green, blue;
    // With next to no saturation the hue makes no difference, so it isn't read and the result is a
    // grey.
    if (saturation < 1e-5) {
        red = green = blue = lightness;
    } else {
        // Any hue, negative ones included, wraps into [0, 1): -0.9 is the hue 0.1.
        double h = hue - floor(hue);
        float l = (float)QelReal_clamp(lightness, 0, 1);
        float s = (float)QelReal_clamp(saturation, 0, 1);
        // p and q are the lowest and highest channel values, with the lightness midway between
        // them. Hue 0, saturation 1 and lightness 0.5 give q = 1 and p = 0; red is then taken at
        // 1/3 and gets 1, green at 0 gets 0, and blue, wrapped to about 2/3, ends at 0 but for
        // rounding.
        float q = lightness < 0.5 ? l * (1 + s) : l + s - l * s;
        float p = 2 * l - q;
        red = channel(p, q, (float)(h + oneThird));
        green = channel(p, q, (float)h);
        blue = channel(p, q, (float)(h - oneThird));
    }
    return QelColor_makeWithRGBA(red, green, blue, alpha);
}

void QelColor_getHSLA(QelColor color, double *hue, double *saturation, double *lightness, double *alpha)
{
    *alpha = color.a;
    double r = color.r, g = color.g, b = color.b;
    float max = (float)fmax(r, fmax(g, b));
    float min = (float)fmin(r, fmin(g, b));
    float l = (max + min) / 2;
    *lightness = l;
    // A grey has no hue, and going on would divide by a zero `d`.
    if (max == min) {
        *hue = 0;
        *saturation = 0;
        return;
    }
    float d = max - min;
    *saturation = l > 0.5f ? d / (2 - max - min) : d / (max + min);
    double h;
    // These comparisons are exact because max is one of the components, which started as floats.
    // The largest channel picks the sector, and the 6 keeps the hue from going negative: (1, 0,
    // 0.5) gives -0.5 + 6 = 5.5, a hue of about 0.917.
    if (max == r)
        h = (g - b) / d + (g < b ? 6 : 0);
    else if (max == g)
        h = (b - r) / d + 2;
    else
        h = (r - g) / d + 4;
    *hue = h / 6;
}

double QelColor_getLightness(QelColor color)
{
    double r = color.r, g = color.g, b = color.b;
    float max = (float)fmax(r, fmax(g, b));
    float min = (float)fmin(r, fmin(g, b));
    return (double)(max + min) / 2;
}

QelColor QelColor_makeWithCMYKA(double cyan, double magenta, double yellow, double black, double alpha)
{
    // Black scales down what each ink leaves: cyan 0, magenta 0.5, yellow 1 and black 0.2 give
    // (0.8, 0.4, 0). With black at 1 all three channels are 0, whatever the inks.
    return QelColor_makeWithRGBA((1 - cyan) * (1 - black), (1 - magenta) * (1 - black), (1 - yellow) * (1 - black),
                                 alpha);
}

void QelColor_getCMYKA(QelColor color, double *cyan, double *magenta, double *yellow, double *black, double *alpha)
{
    double r = color.r, g = color.g, b = color.b;
    double k = 1 - fmax(r, fmax(g, b));
    // For black, 1 - k is 0 and the divisions below would fail, so the inks are set to 0.
    // Otherwise (0.8, 0.4, 0) gives k = 0.2 and magenta (1 - 0.4 - 0.2) / 0.8 = 0.5.
    if (QelReal_areEqual(k, 1)) {
        *cyan = *magenta = *yellow = 0;
    } else {
        *cyan = (1 - r - k) / (1 - k);
        *magenta = (1 - g - k) / (1 - k);
        *yellow = (1 - b - k) / (1 - k);
    }
    *black = k;
    *alpha = color.a;
}

QelColor QelColor_average(QelList_QelColor colors)
{
    float r = 0, g = 0, b = 0, a = 0;
    uint64_t count = QelListGetCount_QelColor(colors);
    // List positions start at 1. Weighting by alpha keeps the hidden colour of a transparent entry
    // out of the result: opaque red with a fully transparent blue averages to pure red at alpha
    // 0.5.
    for (uint64_t i = 1; i <= count; ++i) {
        QelColor c = QelListGetValue_QelColor(colors, i);
        r += c.r * c.a;
        g += c.g * c.a;
        b += c.b * c.a;
        a += c.a;
    }
    // Catches an empty list as well as entirely transparent colours, before the divisions by `a`
    // and `count`.
    if ((double)a < 1e-5)
        return {0, 0, 0, 0};
    return {r / a, g / a, b / a, a / (float)count};
}

bool QelColor_areEqual(QelColor a, QelColor b)
{
    return QelReal_areEqual(a.r, b.r) && QelReal_areEqual(a.g, b.g) && QelReal_areEqual(a.b, b.b) &&
           QelReal_areEqual(a.a, b.a);
}

bool QelColor_areEqualWithinTolerance(QelColor a, QelColor b, float tolerance)
{
    // The tolerance itself still counts as within, and a NaN component is never within it.
    auto within = [tolerance](float x, float y) { return fabs((double)(x - y)) <= tolerance; };
    return within(a.r, b.r) && within(a.g, b.g) && within(a.b, b.b) && within(a.a, b.a);
}

bool QelColor_isLessThan(QelColor a, QelColor b)
{
    // Red decides first, then green, blue and alpha: (0.2, 0.9, 0, 1) comes before (0.3, 0, 0, 1).
    // Equal colours reach the end and are not less, as a sort requires.
    const float ca[4] = {a.r, a.g, a.b, a.a}, cb[4] = {b.r, b.g, b.b, b.a};
    for (int i = 0; i < 4; ++i) {
        if (ca[i] < cb[i])
            return true;
        if (ca[i] > cb[i])
            return false;
    }
    return false;
}
