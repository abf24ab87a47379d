// Make Image with Shadertoy: renders a fragment shader written in the Shadertoy form into a
// new image of the requested size and colour depth.
//
// The node keeps a shader built from a fixed header, which declares the Shadertoy uniforms,
// followed by the text of its `fragmentShader` input. On every execution it sets the
// uniforms from its inputs, the clock and the mouse state it remembers, and renders.
//
// Ports:
//   fragmentShader  qelInputData qelType:QelText (with event)
//   GlobalTime      qelInputData qelType:QelReal
//   Channel0..3     qelInputData qelType:QelImage
//   width, height   qelInputData qelType:QelInteger
//   colorDepth      qelInputData qelType:QelImageColorDepth
//   mousePosition   qelInputData qelType:QelPoint2d (with event)
//   mouseIsPressed  qelInputData qelType:QelBoolean (with event)
//   shaderImage     qelOutputData qelType:QelImage

#include "node/QelNodeClasses.h"
#include "node/QelNodeConversions.h"

#include "platform/QelHeap.h"
#include "library/QelImageRenderer.h"
#include "type/QelMesh.h"
#include "type/QelPoint3d.h"
#include "type/QelPoint4d.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

// The header every fragment text follows: the Shadertoy uniforms, the sample rate, and a
// line directive so that compiler messages count the fragment text's lines from 0. Its
// whitespace is part of it (484 characters in 13 lines).
const char *const ShaderHeader =
    "\t\t\t\t#version 120\t\t\t\t\t\t\t\t\n"
    " \tuniform vec3      iResolution;           \t\n"
    " \tuniform float     iGlobalTime;           \t\n"
    " \tuniform vec4      iMouse;\t\t\t\t\t\n"
    " \tuniform float \t  iChannelTime[4]; \t\t\t\n"
    "  uniform vec3      iChannelResolution[4];\t\n"
    " \tuniform sampler2D iChannel0;\t         \t\n"
    " \tuniform sampler2D iChannel1;\t         \t\n"
    " \tuniform sampler2D iChannel2;\t         \t\n"
    " \tuniform sampler2D iChannel3;\t         \t\n"
    " \tuniform vec4 \t  iDate;\t\t\t\t\t\n"
    " \tconst float \t  iSampleRate = 44100;      \n"
    "  #line 0\n";

// Passes the vertex position through (122 characters).
const char *const shadertoyVertexShader =
    "#version 120\n"
    " \tattribute vec4 position;\t\t\t\t\t\t\t\t\tvoid main()\t\t\t\t\t\t\t\t\t\t\t\t\t{"
    "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tgl_Position = position; \t\t\t\t\t\t\t\t}";

namespace {

const char *const kShaderName = "Shadertoy Fragment Shader";

// Where the press began while the mouse is released.
constexpr QelPoint2d kReleasedMouseZW = {-420, -285};

// The component-wise product.
QelPoint2d QelPoint2d_scale(QelPoint2d a, QelPoint2d b)
{
    return QelPoint2d_make(a.x * b.x, a.y * b.y);
}

// A shader of the header and the fragment text (none without a text), with one reference
// held by the caller.
QelShader makeShader(QelText fragmentShader)
{
    QelShader shader = QelShader_make(kShaderName);
    QelShader_retain(shader);
    if (fragmentShader) {
        size_t headerLength = strlen(ShaderHeader);
        size_t textLength = strlen(fragmentShader);
        char *source = static_cast<char *>(malloc(headerLength + textLength + 1));
        memcpy(source, ShaderHeader, headerLength);
        memcpy(source + headerLength, fragmentShader, textLength + 1);
        QelShader_addSource(shader, QelMesh_IndividualTriangles, shadertoyVertexShader, nullptr, source);
        free(source);
    }
    return shader;
}

}  // namespace

QelPoint2d convertToPixelCoordinate(QelPoint2d point, QelPoint2d size)
{
    float w = size.x, h = size.y;
    // x = -1 is the left edge and x = 1 the right one; y is scaled by the width, as x is, about
    // the middle. The halving of x is done in double precision.
    QelPoint2d normalized = QelPoint2d_make((float)((point.x + 1) / 2.), (point.y + h / w) / (2 * h / w));
    return QelPoint2d_scale(normalized, size);
}

QelPoint4d QelShadertoy_dateUniform(time_t now)
{
    // localtime_r: the chain workers of several events may render at once.
    struct tm local;
    if (!localtime_r(&now, &local))
        return QelPoint4d_make(0, 0, 0, 0);
    int secondsSinceMidnight = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    return QelPoint4d_make((float)(local.tm_year + 1900), (float)(local.tm_mon + 1), (float)local.tm_mday,
                           (float)secondsSinceMidnight);
}

QEL_C_BEGIN

const char *const qel_image_make_shadertoy__moduleDetails =
    "{\"title\":\"Make Image with Shadertoy\",\"keywords\":[\"opengl\",\"glsl\",\"scenegraph\",\"graphics\","
    "\"lighting\",\"lit\",\"lighted\",\"Blinn\",\"Phong\",\"Lambert\",\"tone\",\"chroma\"],\"version\":\"2.1.0\","
    "\"dependencies\":[],\"node\":{\"isDeprecated\":true,\"exampleCompositions\":[\"ShadeWithShadertoy.qoz\"]}}";

void *qel_image_make_shadertoy__nodeInstanceInit(QelText fragmentShader)
{
    auto *instance = static_cast<QelShadertoyInstance *>(calloc(1, sizeof(QelShadertoyInstance)));
    QelRegisterF(instance, free, "qel.image.make.shadertoy", __LINE__, "nodeInstanceInit", "instance");
    instance->shader = makeShader(fragmentShader);
    instance->mouseXY = QelPoint2d_make(0, 0);
    instance->mouseZW = QelPoint2d_make(0, 0);
    instance->wasPressed = false;
    return instance;
}

void qel_image_make_shadertoy__nodeInstanceEvent(void *instanceCell, QelText fragmentShader, bool fragmentShaderEvent,
                                                 QelReal GlobalTime, QelImage Channel0, QelImage Channel1,
                                                 QelImage Channel2, QelImage Channel3, QelInteger width,
                                                 QelInteger height, QelImageColorDepth colorDepth,
                                                 QelPoint2d mousePosition, QelBoolean mouseIsPressed, bool, bool,
                                                 QelImage *shaderImage)
{
    auto *instance = *static_cast<QelShadertoyInstance **>(instanceCell);

    if (fragmentShader && fragmentShaderEvent) {
        QelShader_release(instance->shader);
        instance->shader = makeShader(fragmentShader);
    }
    QelShader shader = instance->shader;

    // A time beyond the float range is the largest float, never an undefined conversion.
    QelShader_setUniform_QelReal(shader, "iGlobalTime", QelNode_float(GlobalTime));
    QelShader_setUniform_QelPoint3d(shader, "iResolution", QelPoint3d_make((float)width, (float)height, 1));

    if (mouseIsPressed) {
        instance->mouseXY = convertToPixelCoordinate(mousePosition, QelPoint2d_make((float)width, (float)height));
        if (!instance->wasPressed) {
            instance->wasPressed = true;
            instance->mouseZW = instance->mouseXY;
        }
    } else {
        instance->mouseZW = kReleasedMouseZW;
        instance->wasPressed = false;
    }
    QelShader_setUniform_QelPoint4d(shader, "iMouse",
                                    QelPoint4d_make(instance->mouseXY.x, instance->mouseXY.y, instance->mouseZW.x,
                                                    instance->mouseZW.y));

    static const char *const resolutionNames[] = {"iChannelResolution[0]", "iChannelResolution[1]",
                                                  "iChannelResolution[2]", "iChannelResolution[3]"};
    static const char *const channelNames[] = {"iChannel0", "iChannel1", "iChannel2", "iChannel3"};
    const QelImage channels[] = {Channel0, Channel1, Channel2, Channel3};
    for (int i = 0; i < 4; ++i) {
        if (!channels[i])
            continue;
        QelShader_setUniform_QelPoint3d(
            shader, resolutionNames[i],
            QelPoint3d_make((float)channels[i]->pixelsWide, (float)channels[i]->pixelsHigh, 1));
        QelShader_setUniform_QelImage(shader, channelNames[i], channels[i]);
    }

    QelShader_setUniform_QelPoint4d(shader, "iDate", QelShadertoy_dateUniform(time(nullptr)));

    // The execute step retains the new image and releases the one the cell held.
    *shaderImage = QelImageRenderer_render(shader, QelNode_pixelCount(width), QelNode_pixelCount(height), colorDepth);
}

void qel_image_make_shadertoy__nodeInstanceFini(void *instanceCell)
{
    auto *instance = *static_cast<QelShadertoyInstance **>(instanceCell);
    QelShader_release(instance->shader);
    instance->shader = nullptr;
}

QEL_C_END
