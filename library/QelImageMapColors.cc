/*
 * Recolours an image in one shader pass. The colour list is first packed into a strip image one
 * pixel high, which the shader samples at a position computed from each source pixel's brightness.
 * The strip, the source image and two numbers reach the shader as uniforms, and
 * QelImageRenderer_render draws the result at the source's size and depth.
 */
#include "library/QelImageMapColors.h"

#include "type/QelColorBytes.hh"
#include "library/QelImageRenderer.h"
#include "platform/QelLog.h"
#include "type/QelShader.h"
#include "type/QelImage.hh"

#include <stdlib.h>

const char *const QelImageMapColors__moduleDetails =
    "{ \"title\" : \"QelImageMapColors\", \"dependencies\" : [ \"QelImageRenderer\" ] }";

namespace {

// Brightness 0 and 1 fall on the centres of the first and last pixels of the strip. A
// transparent pixel has no straight colour: it maps as black and stays transparent.
const char *const mapColorsFragmentSource =
    "#version 120\n"
    "uniform float gradientCount;\n"
    "uniform sampler2D image;\n"
    "uniform sampler2D gradientStrip;\n"
    "uniform float amount;\n"
    "varying vec4 fragmentTextureCoordinate;\n"
    "void main()\n"
    "{\n"
    "\tvec4 orig = texture2D(image, fragmentTextureCoordinate.xy);\n"
    "\tvec3 straight = orig.a > 0.0 ? orig.rgb / orig.a : vec3(0.0);\n"
    "\tfloat lum = dot(straight, vec3(0.299, 0.587, 0.114));\n"
    "\tfloat halfTexel = (1.0 / gradientCount) / 2.0;\n"
    "\tlum = lum * (1.0 - 2.0 * halfTexel) + halfTexel;\n"
    "\tvec4 color = texture2D(gradientStrip, vec2(clamp(lum, halfTexel, 1.0 - halfTexel), 0.5));\n"
    "\tgl_FragColor = mix(orig, color, amount) * orig.a;\n"
    "}\n";

}  // namespace

QelImage QelImage_mapColors(QelImage image, QelList_QelColor colors, double amount)
{
    if (!image || !colors)
        return image;
    // No colours, no gradient to map to.
    uint64_t count = QelListGetCount_QelColor(colors);
    if (count == 0)
        return image;
    // The strip is one pixel wide per colour, so the texture side limit caps the list. Checking
    // here also keeps the byte count and the later cast to 32 bits in range.
    if (count > qel::image::largestSide()) {
        QelLog("QelImageMapColors", __LINE__, __func__,
               "Error: Can't map an image's colours to %llu colours: a gradient has at most %u.",
               (unsigned long long)count, qel::image::largestSide());
        return nullptr;
    }
    uint8_t *bytes = static_cast<uint8_t *>(malloc((size_t)count * 4));
    if (!bytes)
        return nullptr;
    // The list counts from 1 and the buffer from 0: colour 3 fills bytes 8 to 11.
    for (uint64_t j = 1; j <= count; ++j)
        qelPremultipliedBgra8(QelListGetValue_QelColor(colors, j), bytes + (j - 1) * 4);
    // The buffer goes over together with free, so it isn't freed here.
    QelImage strip = QelImage_makeFromBuffer(bytes, GL_BGRA, (uint32_t)count, 1, QelImageColorDepth_8, free);
    if (!strip)
        return nullptr;  // logged

    QelShader shader = QelShader_make("Map Image Colors Shader");
    QelShader_addSource(shader, QelMesh_IndividualTriangles, nullptr, nullptr, mapColorsFragmentSource);
    QelShader_retain(shader);
    QelShader_setUniform_QelImage(shader, "gradientStrip", strip);
    QelShader_setUniform_QelImage(shader, "image", image);
    // With 4 colours half a texel is 0.125, so brightness 0 samples at 0.125, 0.5 at 0.5 and 1 at
    // 0.875. A single colour is sampled at 0.5 for every brightness.
    QelShader_setUniform_QelReal(shader, "gradientCount", (double)count);
    QelShader_setUniform_QelReal(shader, "amount", amount);
    QelImage result = QelImageRenderer_render(shader, (uint32_t)image->pixelsWide, (uint32_t)image->pixelsHigh,
                                              QelImage_getColorDepth(image));
    // Reached whether or not the render succeeded, to balance the retain above.
    QelShader_release(shader);  // and the strip with it
    return result;
}
