/*
 * Turns a color depth into its JSON key, its summary and a GL internal format, and reads the key
 * back. One table, indexed by the enumeration value, supplies the key, the summary and the list of
 * allowed values, and its length decides which values count as known. For the GL format, the base
 * format picks a row and the depth picks the column.
 */
#include "type/QelImageColorDepth.h"

#include "platform/gl/QelGl.hh"
#include "type/list/QelList_QelImageColorDepth.h"
#include "platform/QelLog.h"
#include "type/QelText.h"
#include "type/QelTypeProtocol.hh"

#include <json-c/json.h>

#include <stdlib.h>

const char *const QelImageColorDepth__moduleDetails =
    "{ \"title\" : \"Image Color Depth\", \"description\" : \"An image's color bit-depth\", \"keywords\" : [ ], "
    "\"version\" : \"1.0.0\", \"dependencies\" : [ \"QelList_QelImageColorDepth\", \"QelText\", \"QelGlPool\" ] }";

namespace {

struct Form {
    const char *key;
    int bits;
};

// A row's position is its enumeration value, so the order must match. Another row would also make
// its value pass isKnown, and the GL format rows below would then need a matching column.
const Form forms[] = {{"8bpc", 8}, {"16bpc", 16}, {"32bpc", 32}};
const int formCount = sizeof forms / sizeof forms[0];

bool isKnown(QelImageColorDepth value)
{
    return value >= 0 && value < formCount;
}

}  // namespace

QelImageColorDepth QelImageColorDepth_makeFromJson(json_object *json)
{
    return (QelImageColorDepth)qel::type::valueOfKey(forms, json, QelImageColorDepth_8);
}

json_object *QelImageColorDepth_getJson(QelImageColorDepth value)
{
    // A value outside the table gets no key of its own, so a round trip through JSON turns it into
    // 8 bits.
    return json_object_new_string(isKnown(value) ? forms[value].key : "");
}

char *QelImageColorDepth_getSummary(QelImageColorDepth value)
{
    return QelText_format("%d bits per channel", isKnown(value) ? forms[value].bits : 0);
}

QelList_QelImageColorDepth QelImageColorDepth_getAllowedValues(void)
{
    QelList_QelImageColorDepth list = QelListCreate_QelImageColorDepth();
    for (int value = 0; value < formCount; ++value)
        QelListAppendValue_QelImageColorDepth(list, (QelImageColorDepth)value);
    return list;
}

QelImageColorDepth QelImageColorDepth_makeFromString(const char *text)
{
    return qel::type::makeFromString(text, QelImageColorDepth_makeFromJson);
}

char *QelImageColorDepth_getString(QelImageColorDepth value)
{
    return qel::type::stringFromJson(QelImageColorDepth_getJson(value));
}

void QelImageColorDepth_retain(QelImageColorDepth)
{
}

void QelImageColorDepth_release(QelImageColorDepth)
{
}

uint32_t QelImageColorDepth_getGlInternalFormat(uint32_t baseFormat, QelImageColorDepth depth)
{
    // One row per family of base formats: the 8-, 16- and 32-bit internal formats.
    struct Row {
        GLenum depths[3];
    };
    static const Row rgb = {{GL_RGB, GL_RGB16F_ARB, GL_RGB32F_ARB}};
    static const Row rgba = {{GL_RGBA, GL_RGBA16F_ARB, GL_RGBA32F_ARB}};
    static const Row luminance = {{GL_LUMINANCE8, GL_LUMINANCE16F_ARB, GL_LUMINANCE32F_ARB}};
    static const Row luminanceAlpha = {{GL_LUMINANCE8_ALPHA8, GL_LUMINANCE_ALPHA16F_ARB, GL_LUMINANCE_ALPHA32F_ARB}};
    const Row *row;
    // GL_BGRA at 16 bits takes the rgba row, column 1: GL_RGBA16F_ARB. Channel order belongs to
    // the pixel data, not to the internal format, so both orders share a row.
    switch (baseFormat) {
    case GL_RGB:
    case GL_BGR:
    case GL_YCBCR_422_APPLE:
        row = &rgb;
        break;
    case GL_RGBA:
    case GL_BGRA:
        row = &rgba;
        break;
    case GL_LUMINANCE:
        row = &luminance;
        break;
    case GL_LUMINANCE_ALPHA:
        row = &luminanceAlpha;
        break;
    default: {
        QelLog("QelImageColorDepth", __LINE__, __func__, "Error: Unknown baseFormat %x (%s)", baseFormat,
               qel::gl::constantName(baseFormat).c_str());
        // Returned before the depth is looked at, so the result is GL_RGB even at 32 bits.
        return GL_RGB;
    }
    }
    return row->depths[isKnown(depth) ? depth : QelImageColorDepth_8];
}
