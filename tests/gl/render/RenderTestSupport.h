#pragma once

// Helpers of the renderer, built-in shader, comparison and image form tests.

#include "platform/gl/QelGlContext.h"
#include "type/QelImage.h"
#include "library/QelImageComparisons.h"
#include "library/QelImageJson.h"
#include "library/QelImageRenderer.h"
#include "type/QelMesh.h"
#include "type/QelShader.h"
#include "type/QelShaderShaders.h"
#include "tests/gl/GlTestSupport.h"
#include "tests/type/QelTypeTesting.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace rendertest {

using gltest::perform;

// One reference on an image, a shader, a colour list or a mesh for the life of the scope.
using qel::testing::Held;
using HeldImage = Held<QelImage, QelImage_retain, QelImage_release>;
using HeldShader = Held<QelShader, QelShader_retain, QelShader_release>;
using HeldList = Held<QelList_QelColor, QelList_QelColor_retain, QelList_QelColor_release>;
using HeldMesh = Held<QelMesh, QelMesh_retain, QelMesh_release>;

// A shader with a triangle program of the default vertex text and this fragment text.
inline QelShader fragmentShader(const std::string &fragment)
{
    QelShader shader = QelShader_make("test");
    QelShader_addSource(shader, QelMesh_IndividualTriangles, nullptr, nullptr, fragment.c_str());
    return shader;
}

inline std::string fragmentWriting(const std::string &expression)
{
    return "#version 120\n"
           "varying vec4 fragmentTextureCoordinate;\n"
           "uniform float aspectRatio;\n"
           "uniform vec2 viewportSize;\n"
           "void main() { gl_FragColor = " +
           expression + "; }\n";
}

// A new 8-bit image of BGRA bytes (bottom row first).
inline QelImage bgraImage(int width, int height, const std::vector<uint8_t> &bgra)
{
    void *pixels = malloc(bgra.size());
    memcpy(pixels, bgra.data(), bgra.size());
    return QelImage_makeFromBuffer(pixels, GL_BGRA, (uint32_t)width, (uint32_t)height, QelImageColorDepth_8, free);
}

// A new image of a rectangle texture of BGRA bytes, deleted with the image.
inline QelImage rectangleImage(int width, int height, const std::vector<uint8_t> &bgra)
{
    GLuint texture = 0;
    perform([&](QelGlContextObj) {
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_RECTANGLE, texture);
        glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, bgra.data());
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    });
    return QelImage_makeClientOwnedGlTextureRectangle(texture, GL_RGBA, (uint64_t)width, (uint64_t)height,
                                                      QelImage_deleteImage, nullptr);
}

// The pixels of an image as BGRA bytes, bottom row first (empty when they can't be read).
inline std::vector<uint8_t> bgraOf(QelImage image)
{
    const unsigned char *pixels = QelImage_getBuffer(image, GL_BGRA);
    if (!pixels)
        return {};
    return std::vector<uint8_t>(pixels, pixels + image->pixelsWide * image->pixelsHigh * 4);
}

// The BGRA bytes of pixel (x, y) of BGRA bytes `width` pixels wide.
inline std::vector<uint8_t> pixelAt(const std::vector<uint8_t> &bgra, int width, int x, int y)
{
    auto p = bgra.begin() + (ptrdiff_t)(y * width + x) * 4;
    return std::vector<uint8_t>(p, p + 4);
}

// w x h pixels of one BGRA colour.
inline std::vector<uint8_t> filled(int width, int height, std::vector<uint8_t> bgra)
{
    std::vector<uint8_t> bytes;
    for (int i = 0; i < width * height; ++i)
        bytes.insert(bytes.end(), bgra.begin(), bgra.end());
    return bytes;
}

inline QelColor color(float r, float g, float b, float a)
{
    QelColor c = {r, g, b, a};
    return c;
}

inline QelPoint2d point(float x, float y)
{
    QelPoint2d p = {x, y};
    return p;
}

// A new colour list of the colours (no reference held).
inline QelList_QelColor colorList(const std::vector<QelColor> &colors)
{
    QelList_QelColor list = QelListCreate_QelColor();
    for (const QelColor &c : colors)
        QelListAppendValue_QelColor(list, c);
    return list;
}

inline float halfToFloat(uint16_t half)
{
    int exponent = (half >> 10) & 0x1f, mantissa = half & 0x3ff;
    float value = exponent == 0 ? ldexpf((float)mantissa, -24) : ldexpf((float)(mantissa | 0x400), exponent - 25);
    return (half & 0x8000) ? -value : value;
}

// The red, green, blue and alpha of each pixel of an image as floats, bottom row first (read
// at the image's colour depth).
inline std::vector<float> rgbaFloats(QelImage image)
{
    std::vector<float> rgba;
    size_t count = image->pixelsWide * image->pixelsHigh;
    auto push = [&](float b, float g, float r, float a) { rgba.insert(rgba.end(), {r, g, b, a}); };
    switch (QelImage_getColorDepth(image)) {
    case QelImageColorDepth_8: {
        const unsigned char *p = QelImage_getBuffer(image, GL_BGRA);
        for (size_t i = 0; p && i < count; ++i)
            push(p[4 * i] / 255.f, p[4 * i + 1] / 255.f, p[4 * i + 2] / 255.f, p[4 * i + 3] / 255.f);
        break;
    }
    case QelImageColorDepth_16: {
        auto p = (const uint16_t *)QelImage_getBuffer(image, GL_RGBA16F_ARB);
        for (size_t i = 0; p && i < count; ++i)
            push(halfToFloat(p[4 * i]), halfToFloat(p[4 * i + 1]), halfToFloat(p[4 * i + 2]), halfToFloat(p[4 * i + 3]));
        break;
    }
    default: {
        auto p = (const float *)QelImage_getBuffer(image, GL_RGBA32F_ARB);
        for (size_t i = 0; p && i < count; ++i)
            push(p[4 * i], p[4 * i + 1], p[4 * i + 2], p[4 * i + 3]);
        break;
    }
    }
    return rgba;
}

// A column-major matrix turning about y: x' = x cos + z sin, z' = z cos - x sin (the +x side
// turns away from the viewer).
inline std::vector<float> turnedAboutY(double degrees)
{
    auto c = (float)cos(degrees * M_PI / 180), s = (float)sin(degrees * M_PI / 180);
    return {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1};
}

// A shader whose triangles show the mesh's own normal n as the colour n * 0.4 + 0.6.
inline QelShader normalShader()
{
    QelShader shader = QelShader_make("normals");
    QelShader_addSource(shader, QelMesh_IndividualTriangles,
                        "#version 120\n"
                        "include(QelGlslProjection)\n"
                        "uniform mat4 modelviewMatrix;\n"
                        "attribute vec4 position;\n"
                        "attribute vec4 normal;\n"
                        "varying vec3 faceNormal;\n"
                        "void main() { faceNormal = normal.xyz; gl_Position = QelGlsl_projectPosition(modelviewMatrix * position); }\n",
                        nullptr,
                        "#version 120\n"
                        "varying vec3 faceNormal;\n"
                        "void main() { gl_FragColor = vec4(faceNormal * 0.4 + 0.6, 1.0); }\n");
    return shader;
}

}  // namespace rendertest
