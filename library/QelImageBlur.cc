#include "QelImageBlur.h"

#include "QelImageRenderer.h"
#include "QelList_QelReal.h"
#include "QelLog.h"

#include <math.h>
#include <stdlib.h>

// No code reads this text; it keeps the comma after its last dependency, as it always had.
const char *const QelImageBlur__moduleDetails =
    "{ \"title\" : \"QelImageBlur\", \"dependencies\" : [ \"QelImageRenderer\", \"QelInteger\", \"QelReal\", ] }";

namespace {

const uint64_t kMaxWeights = 16384;

// What both shaders share: the source of the output's pixel (`uv`, from the output, which
// is `inset` pixels larger on every side, onto the source image) and the sample rule (outside
// the source is transparent when the output is expanded, else the texture's wrap mode applies).
#define QEL_BLUR_SHARED                                                                            \
    "#version 120\n"                                                                               \
    "include(QelGlslAlpha)\n"                                                                      \
    "include(QelGlslRandom)\n"                                                                     \
    "include(hsl)\n"                                                                               \
    "varying vec4 fragmentTextureCoordinate;\n"                                                    \
    "uniform sampler2D texture;\n"                                                                 \
    "uniform sampler2D gaussianWeights;\n"                                                         \
    "uniform float aspectRatio;\n"                                                                 \
    "uniform sampler2D mask;\n"                                                                    \
    "uniform bool hasMask;\n"                                                                      \
    "uniform float width;\n"                                                                       \
    "uniform float height;\n"                                                                      \
    "uniform float inset;\n"                                                                       \
    "vec4 sampleAt(vec2 p)\n"                                                                      \
    "{\n"                                                                                          \
    "\tif (inset > 0.0 && (p.x < 0.0 || p.x > 1.0 || p.y < 0.0 || p.y > 1.0))\n"                   \
    "\t\treturn vec4(0.0);\n"                                                                      \
    "\treturn QelGlsl_sample(texture, p);\n"                                                       \
    "}\n"                                                                                          \
    "vec2 sourceCoordinate()\n"                                                                    \
    "{\n"                                                                                          \
    "\tvec2 uv = fragmentTextureCoordinate.xy;\n"                                                  \
    "\tuv.x = (uv.x - inset / width) * width / (width - 2.0 * inset);\n"                           \
    "\tuv.y = (uv.y - inset / height) * height / (height - 2.0 * inset);\n"                        \
    "\treturn uv;\n"                                                                               \
    "}\n"                                                                                          \
    "float maskLightness(vec2 uv)\n"                                                               \
    "{\n"                                                                                          \
    "\treturn rgbToHsl(QelGlsl_sample(mask, uv).rgb).z;\n"                                         \
    "}\n"

// Weighted samples along `direction` (one pixel of the source per step), forward (symmetry 0),
// backward (1) or both ways (2); with `zoom` the step grows with the distance from `center`
// (rays from it); with `radial` the samples follow the circle around `center` instead, each step
// an angle. Weight j is the red channel of pixel j of `gaussianWeights`; the sum is divided by
// the weights used.
const char *const blurFragmentSource = QEL_BLUR_SHARED
    "uniform int gaussianWeightCount;\n"
    "uniform float quality;\n"
    "uniform bool radial;\n"
    "uniform int symmetry;\n"
    "uniform bool zoom;\n"
    "uniform vec2 center;\n"
    "uniform vec2 direction;\n"
    "float weight(int j)\n"
    "{\n"
    "\treturn texture2D(gaussianWeights, vec2((float(j) + 0.5) / float(gaussianWeightCount), 0.5)).r;\n"
    "}\n"
    "vec2 rotated(vec2 n, float angle)\n"
    "{\n"
    "\tvec2 v = vec2(n.x * cos(angle) - n.y * sin(angle), n.x * sin(angle) + n.y * cos(angle));\n"
    "\tv.y *= aspectRatio;\n"
    "\treturn v;\n"
    "}\n"
    "void main()\n"
    "{\n"
    "\tvec2 uv = sourceCoordinate();\n"
    "\tvec2 dir = direction;\n"
    "\tif (zoom)\n"
    "\t\tdir *= uv - center;\n"
    "\tfloat scale = 1.0;\n"
    "\tif (hasMask)\n"
    "\t{\n"
    "\t\tscale = maskLightness(uv);\n"
    "\t\tdir *= scale;\n"
    "\t}\n"
    "\tint iterations = int(ceil(float(gaussianWeightCount) * quality));\n"
    "\tvec2 fuzz = vec2(0.0);\n"
    "\tif (quality < 0.75)\n"
    "\t{\n"
    "\t\tfuzz = QelGlsl_random2D2D(uv);\n"
    "\t\tif (symmetry == 0)\n"
    "\t\t\tfuzz *= 0.5;\n"
    "\t\telse if (symmetry == 1)\n"
    "\t\t\tfuzz *= -0.5;\n"
    "\t\telse\n"
    "\t\t\tfuzz -= vec2(0.5);\n"
    "\t\tfuzz *= dir * float(gaussianWeightCount) * 2.0 / (1.0 + float(iterations));\n"
    "\t}\n"
    "\tbool forward = symmetry == 0 || symmetry == 2;\n"
    "\tbool backward = symmetry == 1 || symmetry == 2;\n"
    "\tfloat mixSum = weight(0);\n"
    "\tvec4 colorSum = sampleAt(uv + fuzz) * mixSum;\n"
    "\tif (!radial)\n"
    "\t{\n"
    "\t\tfor (int i = 1; i < iterations; ++i)\n"
    "\t\t{\n"
    "\t\t\tint s = int(float(i) / quality);\n"
    "\t\t\tfloat w = weight(s);\n"
    "\t\t\tvec2 offset = dir * float(s);\n"
    "\t\t\tif (forward)\n"
    "\t\t\t{\n"
    "\t\t\t\tcolorSum += sampleAt(uv + offset + fuzz) * w;\n"
    "\t\t\t\tmixSum += w;\n"
    "\t\t\t}\n"
    "\t\t\tif (backward)\n"
    "\t\t\t{\n"
    "\t\t\t\tcolorSum += sampleAt(uv - offset + fuzz) * w;\n"
    "\t\t\t\tmixSum += w;\n"
    "\t\t\t}\n"
    "\t\t}\n"
    "\t}\n"
    "\telse\n"
    "\t{\n"
    "\t\tvec2 n = uv - center;\n"
    "\t\tn.y /= aspectRatio;\n"
    "\t\tfloat dist = distance(uv, center) * direction.x * scale;\n"
    "\t\tfor (int i = 1; i < iterations; ++i)\n"
    "\t\t{\n"
    "\t\t\tint s = int(float(i) / quality);\n"
    "\t\t\tfloat w = weight(s);\n"
    "\t\t\tif (forward)\n"
    "\t\t\t{\n"
    "\t\t\t\tcolorSum += sampleAt(rotated(n, float(s) * dist) + center + fuzz) * w;\n"
    "\t\t\t\tmixSum += w;\n"
    "\t\t\t}\n"
    "\t\t\tif (backward)\n"
    "\t\t\t{\n"
    "\t\t\t\tcolorSum += sampleAt(rotated(n, -float(s) * dist) + center + fuzz) * w;\n"
    "\t\t\t\tmixSum += w;\n"
    "\t\t\t}\n"
    "\t\t}\n"
    "\t}\n"
    "\tgl_FragColor = colorSum / mixSum;\n"
    "}\n";

// The samples of a disc of `radius` source pixels (scaled by the mask's lightness), each
// weighted 1 inside and 0 outside with an edge of about one pixel. Steps are source pixels
// also when the output is expanded. Below quality 1 the samples are 1 / quality pixels apart,
// and below 0.75 a random offset per pixel covers the gaps.
const char *const discBlurFragmentSource = QEL_BLUR_SHARED
    "uniform float radius;\n"
    "uniform float quality;\n"
    "void main()\n"
    "{\n"
    "\tfloat delta = fwidth(fragmentTextureCoordinate.x) * width / 2.0;\n"
    "\tvec2 uv = sourceCoordinate();\n"
    "\tvec2 sourceSize = vec2(width, height) - 2.0 * inset;\n"
    "\tfloat r = radius;\n"
    "\tif (hasMask)\n"
    "\t\tr *= maskLightness(uv);\n"
    "\tvec2 fuzz = vec2(0.0);\n"
    "\tif (quality < 0.75)\n"
    "\t\tfuzz = (QelGlsl_random2D2D(uv) - vec2(0.5)) * (0.75 - quality) * r / sourceSize / 0.75;\n"
    "\tint reach = int(ceil(r * quality));\n"
    "\tvec4 colorSum = vec4(0.0);\n"
    "\tfloat mixSum = 0.0;\n"
    "\tfor (int x = 0; x <= reach; ++x)\n"
    "\t{\n"
    "\t\tfor (int y = 0; y <= reach; ++y)\n"
    "\t\t{\n"
    "\t\t\tvec2 offset = vec2(float(x), float(y)) / quality;\n"
    // 1 - smoothstep(r - delta, r + delta, d): the falling edge, with the edges in GLSL's order.
    "\t\t\tfloat f = 1.0 - smoothstep(r - delta, r + delta, length(offset));\n"
    "\t\t\tvec2 s = offset / sourceSize;\n"
    "\t\t\tvec4 sum = sampleAt(uv + s + fuzz);\n"
    "\t\t\tfloat samples = 1.0;\n"
    "\t\t\tif (x > 0)\n"
    "\t\t\t{\n"
    "\t\t\t\tsum += sampleAt(uv + vec2(-s.x, s.y) + fuzz);\n"
    "\t\t\t\tsamples += 1.0;\n"
    "\t\t\t}\n"
    "\t\t\tif (y > 0)\n"
    "\t\t\t{\n"
    "\t\t\t\tsum += sampleAt(uv + vec2(s.x, -s.y) + fuzz);\n"
    "\t\t\t\tsamples += 1.0;\n"
    "\t\t\t}\n"
    "\t\t\tif (x > 0 && y > 0)\n"
    "\t\t\t{\n"
    "\t\t\t\tsum += sampleAt(uv - s + fuzz);\n"
    "\t\t\t\tsamples += 1.0;\n"
    "\t\t\t}\n"
    "\t\t\tcolorSum += f * sum;\n"
    "\t\t\tmixSum += f * samples;\n"
    "\t\t}\n"
    "\t}\n"
    "\tgl_FragColor = colorSum / mixSum;\n"
    "}\n";

#undef QEL_BLUR_SHARED

QelShader makeShader(const char *name, const char *fragmentSource)
{
    QelShader shader = QelShader_make(name);
    QelShader_addSource(shader, QelMesh_IndividualTriangles, nullptr, nullptr, fragmentSource);
    QelShader_retain(shader);
    return shader;
}

// A count of weights, clamped to 0 ... kMaxWeights (NaN gives 0).
uint64_t clampedCount(double count)
{
    if (!(count > 0))
        return 0;
    return count < (double)kMaxWeights ? (uint64_t)count : kMaxWeights;
}

// The Gaussian weights, up to and including the first at or below 0.1 / 255.
QelList_QelReal gaussianWeights(double radius)
{
    QelList_QelReal weights = QelListCreate_QelReal();
    QelRetain(weights);
    double k = 1 / (radius * 0.6 * 1.4142135623730951);
    double last = 1;
    for (double i = 0; last > 0.1 / 255 && QelListGetCount_QelReal(weights) < kMaxWeights; ++i) {
        last = (erf(k * (i + 0.5)) - erf(k * (i - 0.5))) * 0.5;
        QelListAppendValue_QelReal(weights, last);
    }
    return weights;
}

// Holds one reference on an image for the scope.
struct HeldImage {
    QelImage image;
    explicit HeldImage(QelImage image) : image(image) { QelImage_retain(image); }
    ~HeldImage() { QelImage_release(image); }
    HeldImage(const HeldImage &) = delete;
    HeldImage &operator=(const HeldImage &) = delete;
};

double clampedQuality(double quality, double lowest)
{
    if (!(quality > lowest))  // NaN too
        return lowest;
    return quality < 1 ? quality : 1;
}

// What every blur works out first: the weights (a new image, which the blur holds for the
// call), the inset and the output size.
struct Plan {
    QelImage weights = nullptr;
    uint32_t weightCount = 0;
    int32_t inset = 0;
    uint32_t outputWide = 0;
    uint32_t outputHigh = 0;
};

Plan plan(QelImage image, QelBlurShape shape, double radius, QelBoolean expandBounds)
{
    Plan p;
    p.weights = QelImageBlur_calculateWeights(shape, radius);
    p.weightCount = p.weights ? (uint32_t)p.weights->pixelsWide : 0;
    p.inset = expandBounds && p.weightCount ? (int32_t)p.weightCount - 1 : 0;
    p.outputWide = (uint32_t)((int32_t)image->pixelsWide + 2 * p.inset);
    p.outputHigh = (uint32_t)((int32_t)image->pixelsHigh + 2 * p.inset);
    return p;
}

// The uniforms of the source and the output, which both shaders have. They are set first, in
// this order: the order of a shader's table gives its images their texture units.
void setSourceUniforms(QelShader shader, const Plan &p, QelImage image, QelImage mask)
{
    QelShader_setUniform_QelReal(shader, "inset", p.inset);
    QelShader_setUniform_QelReal(shader, "width", p.outputWide);
    QelShader_setUniform_QelReal(shader, "height", p.outputHigh);
    QelShader_setUniform_QelImage(shader, "texture", image);
    QelShader_setUniform_QelImage(shader, "mask", mask);
    QelShader_setUniform_QelBoolean(shader, "hasMask", mask != nullptr);
}

// The uniforms of the general shader that every use sets.
void setLineUniforms(QelShader shader, const Plan &p, QelImage image, QelImage mask, double quality)
{
    setSourceUniforms(shader, p, image, mask);
    QelShader_setUniform_QelImage(shader, "gaussianWeights", p.weights);
    QelShader_setUniform_QelInteger(shader, "gaussianWeightCount", p.weightCount);
    QelShader_setUniform_QelReal(shader, "quality", clampedQuality(quality, 0));
    QelShader_setUniform_QelBoolean(shader, "radial", false);
    QelShader_setUniform_QelInteger(shader, "symmetry", 2);
    QelShader_setUniform_QelBoolean(shader, "zoom", false);
}

// A render at the output size and the input's colour depth, with the input's wrap mode.
QelImage render(QelShader shader, const Plan &p, QelImage image, QelImageWrapMode wrapMode)
{
    QelImage rendered = QelImageRenderer_render(shader, p.outputWide, p.outputHigh, QelImage_getColorDepth(image));
    if (rendered)
        QelImage_setWrapMode(rendered, wrapMode);
    return rendered;
}

void setDirection(QelShader shader, double x, double y)
{
    QelShader_setUniform_QelPoint2d(shader, "direction", QelPoint2d{(float)x, (float)y});
}

}  // namespace

QelImageBlur QelImageBlur_make(void)
{
    QelImageBlur bi = static_cast<QelImageBlur>(calloc(1, sizeof(struct _QelImageBlur)));
    QelRegisterF(bi, QelImageBlur_free, "QelImageBlur", 145, "QelImageBlur_make", "bi");
    bi->blurShader = makeShader("Blur Shader", blurFragmentSource);
    bi->discBlurShader = makeShader("Disc Blur Shader", discBlurFragmentSource);
    return bi;
}

void QelImageBlur_free(void *blur)
{
    QelImageBlur bi = static_cast<QelImageBlur>(blur);
    QelShader_release(bi->blurShader);
    QelShader_release(bi->discBlurShader);
    free(bi);
}

QelImage QelImageBlur_calculateWeights(QelBlurShape shape, double radius)
{
    uint64_t count = 0;
    float *weights = nullptr;
    auto allocate = [&](uint64_t n) {
        count = n;
        weights = n ? static_cast<float *>(malloc((size_t)n * sizeof(float))) : nullptr;
        return weights != nullptr;
    };
    if (shape == QelBlurShape_Gaussian) {
        QelList_QelReal list = gaussianWeights(radius);
        if (allocate(QelListGetCount_QelReal(list))) {
            const QelReal *values = QelListGetData_QelReal(list);
            for (uint64_t i = 0; i < count; ++i)
                weights[i] = (float)values[i];
        }
        QelRelease(list);
    } else if (shape == QelBlurShape_Linear) {
        double r = radius * 1.4 + 1;
        if (allocate(clampedCount(ceil(r))))
            for (uint64_t i = 0; i < count; ++i)
                weights[i] = (float)(1 - (double)(float)i / r);
    } else {
        if (allocate(clampedCount(ceil(radius + 1)))) {
            for (uint64_t i = 0; i + 1 < count; ++i)
                weights[i] = 1;
            float fraction = (float)(radius - floor(radius));
            weights[count - 1] = fraction == 0 ? 1 : fraction;
        }
    }
    if (!weights)
        return nullptr;  // no weights (or no memory for them): nothing was written
    return QelImage_makeFromBuffer(weights, GL_LUMINANCE, (uint32_t)count, 1, QelImageColorDepth_32, free);
}

QelImage QelImageBlur_blur(QelImageBlur blur, QelImage image, QelImage mask, QelBlurShape shape, double radius,
                           QelBoolean expandBounds, double quality)
{
    if (!image)
        return nullptr;
    if (!(radius >= 0.0001))  // NaN too
        return image;
    Plan p = plan(image, shape, radius, expandBounds);
    HeldImage weights(p.weights);
    if (!weights.image)
        return nullptr;
    QelImageWrapMode wrapMode = QelImage_getWrapMode(image);

    if (shape == QelBlurShape_Disc) {
        QelShader shader = blur->discBlurShader;
        setSourceUniforms(shader, p, image, mask);
        QelShader_setUniform_QelReal(shader, "radius", radius);
        QelShader_setUniform_QelReal(shader, "quality", clampedQuality(quality, 0.01));
        return render(shader, p, image, wrapMode);
    }

    // Separable: along x over the source, then along y over the first pass.
    QelShader shader = blur->blurShader;
    setLineUniforms(shader, p, image, mask, quality);
    setDirection(shader, 1.0 / (double)image->pixelsWide, 0);
    HeldImage firstPass(render(shader, p, image, wrapMode));
    if (!firstPass.image)
        return nullptr;
    QelShader_setUniform_QelReal(shader, "inset", 0);
    QelShader_setUniform_QelImage(shader, "texture", firstPass.image);
    setDirection(shader, 0, 1.0 / (double)p.outputHigh);
    return render(shader, p, image, wrapMode);
}

QelImage QelImageBlur_blurDirectionally(QelImageBlur blur, QelImage image, QelImage mask, QelBlurShape shape,
                                        double radius, double quality, double angle, QelBoolean symmetric,
                                        QelBoolean expandBounds)
{
    if (!image)
        return nullptr;
    if (!(radius >= 0.0001))  // NaN too
        return image;
    Plan p = plan(image, shape == QelBlurShape_Disc ? QelBlurShape_Box : shape, radius, expandBounds);
    HeldImage weights(p.weights);
    if (!weights.image)
        return nullptr;
    QelShader shader = blur->blurShader;
    setLineUniforms(shader, p, image, mask, quality);
    QelShader_setUniform_QelInteger(shader, "symmetry", symmetric ? 2 : 1);
    double theta = angle * 3.141592653589793 / 180;
    setDirection(shader, cos(theta) / (double)image->pixelsWide, sin(theta) / (double)image->pixelsHigh);
    return render(shader, p, image, QelImage_getWrapMode(image));
}

QelImage QelImageBlur_blurRadially(QelImageBlur blur, QelImage image, QelImage mask, QelBlurShape shape,
                                   QelDispersion dispersion, int32_t symmetry, QelPoint2d center, double radius,
                                   double quality, QelBoolean expandBounds)
{
    if (!image)
        return nullptr;
    if (!(radius >= 0.0001))  // NaN too
        return image;
    bool spin = dispersion == QelDispersion_Radial;
    Plan p = plan(image, shape, spin ? radius * 2 : radius, expandBounds);
    HeldImage weights(p.weights);
    if (!weights.image)
        return nullptr;
    QelShader shader = blur->blurShader;
    setLineUniforms(shader, p, image, mask, quality);
    QelShader_setUniform_QelBoolean(shader, "radial", spin);
    QelShader_setUniform_QelInteger(shader, "symmetry", symmetry);
    QelShader_setUniform_QelBoolean(shader, "zoom", true);
    QelShader_setUniform_QelPoint2d(shader, "center", QelShader_samplerCoordinatesFromQelCoordinates(center, image));
    // Both from the width, so that a zoom step stays parallel to the ray from the centre.
    setDirection(shader, 1.0 / (double)image->pixelsWide, 1.0 / (double)image->pixelsWide);
    return render(shader, p, image, QelImage_getWrapMode(image));
}

QelImage QelImage_blur(QelImage image, double radius)
{
    QelImageBlur blur = QelImageBlur_make();
    QelRetain(blur);
    QelImage blurred = QelImageBlur_blur(blur, image, nullptr, QelBlurShape_Gaussian, radius, false, 1);
    QelRelease(blur);
    return blurred;
}
