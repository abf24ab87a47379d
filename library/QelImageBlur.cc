#include "library/QelImageBlur.h"

#include "library/QelImageRenderer.h"
#include "platform/gl/QelGlContext.h"
#include "type/list/QelList_QelPoint2d.h"
#include "type/list/QelList_QelReal.h"
#include "platform/QelLog.h"

#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

// No code reads this text; it keeps the comma after its last dependency, as it always had.
const char *const QelImageBlur__moduleDetails =
    "{ \"title\" : \"QelImageBlur\", \"dependencies\" : [ \"QelImageRenderer\", \"QelInteger\", \"QelReal\", ] }";

namespace {

const uint64_t kMaxWeights = 16384;
// The Gaussian weights end at this fraction of the first weight at the latest (e^-2: two
// standard deviations out; see gaussianWeights).
const double kGaussianTailOfPeak = 0.1353352832366127;

// The line shaders: the separable and directional blurs of at most this many weights take them
// from a uniform array.
const uint64_t kUniformWeights = 512;

// What every blur shader shares: the source of the output's pixel (`uv`, from the output, which
// is `inset` pixels larger on every side, onto the source image) and the sample rule (outside
// the source is transparent when the output is expanded, else the texture's wrap mode applies).
//
// The texts are made with preprocessor switches. Without any, a text does all a blur may ask of
// it. QEL_BLUR_LINE makes a line shader, which leaves out what a blur along lines never does, and
// what the blur it serves does not do unless a switch says it does: QEL_BLUR_EXPANDED, samples
// may fall outside the source; QEL_BLUR_MASKED, it has a mask; QEL_BLUR_BACKWARD, it samples
// only backward (symmetry 1, else both ways); QEL_BLUR_PARTIAL, its quality is below 1, and
// QEL_BLUR_FUZZ, below 0.75. The software rasteriser runs both sides of a branch on a uniform,
// so what a blur does not use costs it unless it is left out.
const char *const sharedSource = R"(
include(QelGlslAlpha)
include(QelGlslRandom)
include(hsl)
varying vec4 fragmentTextureCoordinate;
uniform sampler2D texture;
uniform sampler2D gaussianWeights;
uniform float aspectRatio;
uniform sampler2D mask;
uniform bool hasMask;
uniform float width;
uniform float height;
uniform float inset;
vec4 sampleAt(vec2 p)
{
#if !defined(QEL_BLUR_LINE) || defined(QEL_BLUR_EXPANDED)
	if (inset > 0.0 && (p.x < 0.0 || p.x > 1.0 || p.y < 0.0 || p.y > 1.0))
		return vec4(0.0);
#endif
	return QelGlsl_sample(texture, p);
}
vec2 sourceCoordinate()
{
	vec2 uv = fragmentTextureCoordinate.xy;
	uv.x = (uv.x - inset / width) * width / (width - 2.0 * inset);
	uv.y = (uv.y - inset / height) * height / (height - 2.0 * inset);
	return uv;
}
float maskLightness(vec2 uv)
{
	return rgbToHsl(QelGlsl_sample(mask, uv).rgb).z;
}
)";

// Weighted samples along `direction` (one pixel of the source per step), forward (symmetry 0),
// backward (1) or both ways (2); with `zoom` the step grows with the distance from `center`
// (rays from it); with `radial` the samples follow the circle around `center` instead, each step
// an angle. Weight j is the red channel of pixel j of `gaussianWeights` (in a line shader,
// element j of `gaussianWeightValues`); the sum is divided by the weights used.
const char *const blurSource = R"(
uniform int gaussianWeightCount;
uniform float quality;
uniform bool radial;
uniform int symmetry;
uniform bool zoom;
uniform vec2 center;
uniform vec2 direction;
#ifdef QEL_BLUR_LINE
uniform float gaussianWeightValues[QEL_BLUR_UNIFORM_WEIGHTS];
float weight(int j)
{
	return gaussianWeightValues[j];
}
#else
float weight(int j)
{
	return texture2D(gaussianWeights, vec2((float(j) + 0.5) / float(gaussianWeightCount), 0.5)).r;
}
vec2 rotated(vec2 n, float angle)
{
	vec2 v = vec2(n.x * cos(angle) - n.y * sin(angle), n.x * sin(angle) + n.y * cos(angle));
	v.y *= aspectRatio;
	return v;
}
#endif
void main()
{
	vec2 uv = sourceCoordinate();
	vec2 dir = direction;
#ifndef QEL_BLUR_LINE
	if (zoom)
		dir *= uv - center;
#endif
	float scale = 1.0;
#if !defined(QEL_BLUR_LINE) || defined(QEL_BLUR_MASKED)
	if (hasMask)
	{
		scale = maskLightness(uv);
		dir *= scale;
	}
#endif
	int iterations = int(ceil(float(gaussianWeightCount) * quality));
	vec2 fuzz = vec2(0.0);
#if !defined(QEL_BLUR_LINE) || defined(QEL_BLUR_FUZZ)
	if (quality < 0.75)
	{
		fuzz = QelGlsl_random2D2D(uv);
		if (symmetry == 0)
			fuzz *= 0.5;
		else if (symmetry == 1)
			fuzz *= -0.5;
		else
			fuzz -= vec2(0.5);
		fuzz *= dir * float(gaussianWeightCount) * 2.0 / (1.0 + float(iterations));
	}
#endif
	float mixSum = weight(0);
	vec4 colorSum = sampleAt(uv + fuzz) * mixSum;
#ifdef QEL_BLUR_LINE
	for (int i = 1; i < iterations; ++i)
	{
#ifdef QEL_BLUR_PARTIAL
		int s = int(float(i) / quality);
#else
		int s = i;
#endif
		float w = weight(s);
		vec2 offset = dir * float(s);
#ifdef QEL_BLUR_BACKWARD
		colorSum += sampleAt(uv - offset + fuzz) * w;
		mixSum += w;
#else
		colorSum += (sampleAt(uv + offset + fuzz) + sampleAt(uv - offset + fuzz)) * w;
		mixSum += w + w;
#endif
	}
#else
	bool forward = symmetry == 0 || symmetry == 2;
	bool backward = symmetry == 1 || symmetry == 2;
	if (!radial)
	{
		for (int i = 1; i < iterations; ++i)
		{
			int s = int(float(i) / quality);
			float w = weight(s);
			vec2 offset = dir * float(s);
			if (forward)
			{
				colorSum += sampleAt(uv + offset + fuzz) * w;
				mixSum += w;
			}
			if (backward)
			{
				colorSum += sampleAt(uv - offset + fuzz) * w;
				mixSum += w;
			}
		}
	}
	else
	{
		vec2 n = uv - center;
		n.y /= aspectRatio;
		float dist = distance(uv, center) * direction.x * scale;
		for (int i = 1; i < iterations; ++i)
		{
			int s = int(float(i) / quality);
			float w = weight(s);
			if (forward)
			{
				colorSum += sampleAt(rotated(n, float(s) * dist) + center + fuzz) * w;
				mixSum += w;
			}
			if (backward)
			{
				colorSum += sampleAt(rotated(n, -float(s) * dist) + center + fuzz) * w;
				mixSum += w;
			}
		}
	}
#endif
	gl_FragColor = colorSum / mixSum;
}
)";

// The samples of a disc of `radius` source pixels (scaled by the mask's lightness), each
// weighted 1 inside and 0 outside with an edge of about one pixel. Steps are source pixels
// also when the output is expanded. Below quality 1 the samples are 1 / quality pixels apart,
// and below 0.75 a random offset per pixel covers the gaps.
const char *const discBlurSource = R"(
uniform float radius;
uniform float quality;
void main()
{
	float delta = fwidth(fragmentTextureCoordinate.x) * width / 2.0;
	vec2 uv = sourceCoordinate();
	vec2 sourceSize = vec2(width, height) - 2.0 * inset;
	float r = radius;
	if (hasMask)
		r *= maskLightness(uv);
	vec2 fuzz = vec2(0.0);
	if (quality < 0.75)
		fuzz = (QelGlsl_random2D2D(uv) - vec2(0.5)) * (0.75 - quality) * r / sourceSize / 0.75;
	int reach = int(ceil(r * quality));
	vec4 colorSum = vec4(0.0);
	float mixSum = 0.0;
	for (int x = 0; x <= reach; ++x)
	{
		for (int y = 0; y <= reach; ++y)
		{
			vec2 offset = vec2(float(x), float(y)) / quality;
			// The falling edge: smoothstep with its edges in the order GLSL defines.
			float f = 1.0 - smoothstep(r - delta, r + delta, length(offset));
			vec2 s = offset / sourceSize;
			vec4 sum = sampleAt(uv + s + fuzz);
			float samples = 1.0;
			if (x > 0)
			{
				sum += sampleAt(uv + vec2(-s.x, s.y) + fuzz);
				samples += 1.0;
			}
			if (y > 0)
			{
				sum += sampleAt(uv + vec2(s.x, -s.y) + fuzz);
				samples += 1.0;
			}
			if (x > 0 && y > 0)
			{
				sum += sampleAt(uv - s + fuzz);
				samples += 1.0;
			}
			colorSum += f * sum;
			mixSum += f * samples;
		}
	}
	gl_FragColor = colorSum / mixSum;
}
)";

// A pass of a separable blur that takes every weight from pixel centres of a linearly filtered
// source (a line shader's switches, none of QEL_BLUR_EXPANDED ... QEL_BLUR_FUZZ): weight 0 at the
// pixel itself, then pairs of neighbouring weights each way, each pair taken with one fetch at
// `pairs[i].x` steps, between the pair's two pixels where the filter gives each pixel its
// weight's share, weighted by the sum of the two (`pairs[i].y`).
const char *const pairedBlurSource = R"(
uniform float centreWeight;
uniform int pairCount;
uniform vec2 pairs[QEL_BLUR_UNIFORM_WEIGHTS / 2];
uniform vec2 direction;
void main()
{
	vec2 uv = sourceCoordinate();
	float mixSum = centreWeight;
	vec4 colorSum = sampleAt(uv) * mixSum;
	for (int i = 0; i < pairCount; ++i)
	{
		vec2 offset = direction * pairs[i].x;
		float w = pairs[i].y;
		colorSum += (sampleAt(uv + offset) + sampleAt(uv - offset)) * w;
		mixSum += w + w;
	}
	gl_FragColor = colorSum / mixSum;
}
)";

// A fragment text: the version line, the switches, the shared part and the shader's own.
std::string fragmentSource(const char *switches, const char *own)
{
    return std::string("#version 120\n") + switches + sharedSource + own;
}

// The switches of every line shader.
std::string lineSwitches()
{
    return "#define QEL_BLUR_LINE\n#define QEL_BLUR_UNIFORM_WEIGHTS " + std::to_string(kUniformWeights) + "\n";
}

// What a line shader does besides its line sums (see the switches above).
struct LineVariant {
    bool expanded;      // a first pass into an expanded output
    bool masked;
    bool backwardOnly;  // symmetry 1; else 2
    double quality;     // clamped to 0 ... 1

    static constexpr unsigned count = 24;
    // The index of its shader in a blur object's lineBlurShaders.
    unsigned index() const
    {
        unsigned qualityKind = quality < 0.75 ? 2 : quality < 1 ? 1 : 0;
        return (expanded ? 1u : 0u) | (masked ? 2u : 0u) | (backwardOnly ? 4u : 0u) | qualityKind * 8;
    }

    std::string switches() const
    {
        std::string text = lineSwitches();
        if (expanded)
            text += "#define QEL_BLUR_EXPANDED\n";
        if (masked)
            text += "#define QEL_BLUR_MASKED\n";
        if (backwardOnly)
            text += "#define QEL_BLUR_BACKWARD\n";
        if (quality < 1)
            text += "#define QEL_BLUR_PARTIAL\n";
        if (quality < 0.75)
            text += "#define QEL_BLUR_FUZZ\n";
        return text;
    }
};

static_assert(sizeof(_QelImageBlur::lineBlurShaders) / sizeof(QelShader) == LineVariant::count);

QelShader makeShader(const char *name, const std::string &fragmentSource)
{
    QelShader shader = QelShader_make(name);
    QelShader_addSource(shader, QelMesh_IndividualTriangles, nullptr, nullptr, fragmentSource.c_str());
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

// The Gaussian weights, up to and including the first at or below 0.1 / 255, or at or below
// e^-2 times the first weight where that comes sooner. The fixed level alone cuts ever more of
// the curve as the radius grows (the first weight falls as 1 / radius): the count would peak
// near radius 1000 and come down to 1 weight, no blur at all, from about radius 1700. Two
// standard deviations (0.6 radius each) past the centre the curve is at e^-2 of its peak; the
// fixed level reaches further than that up to about radius 229, so the weights of every
// smaller radius are those of the fixed level alone, and beyond it the count grows as
// 1.2 radius + 2.
QelList_QelReal gaussianWeights(double radius)
{
    QelList_QelReal weights = QelListCreate_QelReal();
    QelRetain(weights);
    double k = 1 / (radius * 0.6 * 1.4142135623730951);
    double last = 1;
    double level = 0.1 / 255;
    for (double i = 0; last > level && QelListGetCount_QelReal(weights) < kMaxWeights; ++i) {
        last = (erf(k * (i + 0.5)) - erf(k * (i - 0.5))) * 0.5;
        if (i == 0)
            level = fmin(level, last * kGaussianTailOfPeak);
        QelListAppendValue_QelReal(weights, last);
    }
    return weights;
}

// The weights of the shape for the radius (see QelImageBlur_calculateWeights); none when the
// count comes out as 0, and none for a radius that is not finite (an infinite one would give a
// Gaussian a single weight of 0, and box and disc weights a last one of NaN).
std::vector<float> weightValues(QelBlurShape shape, double radius)
{
    std::vector<float> weights;
    if (!std::isfinite(radius))
        return weights;
    if (shape == QelBlurShape_Gaussian) {
        QelList_QelReal list = gaussianWeights(radius);
        const QelReal *values = QelListGetData_QelReal(list);
        weights.assign(values, values + QelListGetCount_QelReal(list));
        QelRelease(list);
    } else if (shape == QelBlurShape_Linear) {
        double r = radius * 1.4 + 1;
        weights.resize(clampedCount(ceil(r)));
        for (size_t i = 0; i < weights.size(); ++i)
            weights[i] = (float)(1 - (double)(float)i / r);
    } else {
        weights.assign(clampedCount(ceil(radius + 1)), 1.0f);
        if (!weights.empty()) {
            float fraction = (float)(radius - floor(radius));
            weights.back() = fraction == 0 ? 1 : fraction;
        }
    }
    return weights;
}

// The weights image: one float pixel a weight. NULL for no weights.
QelImage weightsImage(const std::vector<float> &weights)
{
    if (weights.empty())
        return nullptr;
    void *buffer = malloc(weights.size() * sizeof(float));
    if (!buffer)
        return nullptr;
    memcpy(buffer, weights.data(), weights.size() * sizeof(float));
    return QelImage_makeFromBuffer(buffer, GL_LUMINANCE, (uint32_t)weights.size(), 1, QelImageColorDepth_32, free);
}

// Holds one reference on an image for the scope.
struct HeldImage {
    QelImage image;
    explicit HeldImage(QelImage image) : image(image) { QelImage_retain(image); }
    ~HeldImage() { QelImage_release(image); }
    HeldImage(const HeldImage &) = delete;
    HeldImage &operator=(const HeldImage &) = delete;
};

// Whether a blur of the radius changes the image: a radius below 0.0001, NaN or infinite gives
// the input itself.
bool blurs(double radius)
{
    return radius >= 0.0001 && std::isfinite(radius);
}

double clampedQuality(double quality, double lowest)
{
    if (!(quality > lowest))  // NaN too
        return lowest;
    return quality < 1 ? quality : 1;
}

// What every blur works out first: the weights (and their image, which the plan holds), the
// inset and the output size.
struct Plan {
    std::vector<float> weights;
    HeldImage weightsImage;
    int32_t inset = 0;
    uint32_t outputWide = 0;
    uint32_t outputHigh = 0;

    Plan(QelImage image, QelBlurShape shape, double radius, QelBoolean expandBounds)
        : weights(weightValues(shape, radius)), weightsImage(::weightsImage(weights))
    {
        inset = expandBounds && !weights.empty() ? (int32_t)weights.size() - 1 : 0;
        outputWide = (uint32_t)((int32_t)image->pixelsWide + 2 * inset);
        outputHigh = (uint32_t)((int32_t)image->pixelsHigh + 2 * inset);
    }
    bool ready() const { return weightsImage.image != nullptr; }
};

// The uniforms of the source and the output, which every shader has. They are set first, in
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

// The shader of one pass of a blur along lines (`radial` false) with symmetry 2, or 1 when
// `backwardOnly`: a line shader, made on first use, when it can hold the weights; else the
// general one.
QelShader lineShader(QelImageBlur blur, const Plan &p, bool expanded, QelImage mask, bool backwardOnly,
                     double quality)
{
    if (p.weights.size() > kUniformWeights)
        return blur->blurShader;
    LineVariant variant{expanded, mask != nullptr, backwardOnly, clampedQuality(quality, 0)};
    QelShader &shader = blur->lineBlurShaders[variant.index()];
    if (!shader)
        shader = makeShader("Line Blur Shader", fragmentSource(variant.switches().c_str(), blurSource));
    return shader;
}

// The uniforms of the general and the line shader that every use sets.
void setLineUniforms(QelShader shader, const Plan &p, QelImage image, QelImage mask, double quality)
{
    setSourceUniforms(shader, p, image, mask);
    QelShader_setUniform_QelImage(shader, "gaussianWeights", p.weightsImage.image);
    QelShader_setUniform_QelInteger(shader, "gaussianWeightCount", (QelInteger)p.weights.size());
    QelShader_setUniform_QelReal(shader, "quality", clampedQuality(quality, 0));
    QelShader_setUniform_QelBoolean(shader, "radial", false);
    QelShader_setUniform_QelInteger(shader, "symmetry", 2);
    QelShader_setUniform_QelBoolean(shader, "zoom", false);
    if (p.weights.size() <= kUniformWeights) {
        QelList_QelReal values = QelListCreate_QelReal();
        for (float w : p.weights)
            QelListAppendValue_QelReal(values, w);
        QelShader_setUniform_QelList_QelReal(shader, "gaussianWeightValues", values);  // which holds it
    }
}

// Whether a fetch between the centres of two neighbouring pixels of the image is their mean
// weighted by its distance from each: a 2D texture filtered linearly when magnified and minified.
bool filtersLinearly(QelImage image)
{
    if (image->glTextureTarget != GL_TEXTURE_2D)
        return false;
    GLint magnified = 0, minified = 0;
    QelGlContext_perform([&](QelGlContextObj) {
        glGetTextureParameteriv(image->glTextureName, GL_TEXTURE_MAG_FILTER, &magnified);
        glGetTextureParameteriv(image->glTextureName, GL_TEXTURE_MIN_FILTER, &minified);
    });
    return magnified == GL_LINEAR && minified == GL_LINEAR;
}

// The shader of one pass of a separable blur over `source`: the paired shader, made on first use,
// when the pass takes every weight (quality 1), unmasked, from inside a linearly filtered source
// (not into an expanded output, where a pair could straddle the source's edge); else a line
// shader.
QelShader separablePassShader(QelImageBlur blur, const Plan &p, QelImage source, bool expanded, QelImage mask,
                              double quality)
{
    if (expanded || mask || clampedQuality(quality, 0) < 1 || p.weights.size() > kUniformWeights ||
        !filtersLinearly(source))
        return lineShader(blur, p, expanded, mask, false, quality);
    QelShader &shader = blur->pairedBlurShader;
    if (!shader)
        shader = makeShader("Paired Blur Shader", fragmentSource(lineSwitches().c_str(), pairedBlurSource));
    return shader;
}

// The weights after the first, two at a time: for weights 2k - 1 and 2k, the steps from the
// centre to the point between their pixels where linear filtering gives each pixel its weight's
// share of the pair (the far one's share past the near pixel), and the pair's sum. A last weight
// without a partner is a pair of its own, at its pixel.
QelList_QelPoint2d weightPairs(const std::vector<float> &weights)
{
    QelList_QelPoint2d pairs = QelListCreate_QelPoint2d();
    for (size_t i = 1; i < weights.size(); i += 2) {
        double near = weights[i], far = i + 1 < weights.size() ? weights[i + 1] : 0;
        double sum = near + far;
        double steps = (double)i + (sum > 0 ? far / sum : 0);
        QelListAppendValue_QelPoint2d(pairs, QelPoint2d{(float)steps, (float)sum});
    }
    return pairs;
}

// The uniforms of a pass of a separable blur (the shader from separablePassShader).
void setPassUniforms(QelImageBlur blur, QelShader shader, const Plan &p, QelImage image, QelImage mask,
                     double quality)
{
    if (shader != blur->pairedBlurShader) {
        setLineUniforms(shader, p, image, mask, quality);
        return;
    }
    setSourceUniforms(shader, p, image, mask);
    QelList_QelPoint2d pairs = weightPairs(p.weights);
    QelShader_setUniform_QelReal(shader, "centreWeight", p.weights[0]);
    QelShader_setUniform_QelInteger(shader, "pairCount", (QelInteger)QelListGetCount_QelPoint2d(pairs));
    QelShader_setUniform_QelList_QelPoint2d(shader, "pairs", pairs);  // which holds it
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
    bi->blurShader = makeShader("Blur Shader", fragmentSource("", blurSource));
    bi->discBlurShader = makeShader("Disc Blur Shader", fragmentSource("", discBlurSource));
    return bi;
}

void QelImageBlur_free(void *blur)
{
    QelImageBlur bi = static_cast<QelImageBlur>(blur);
    QelShader_release(bi->blurShader);
    QelShader_release(bi->discBlurShader);
    for (QelShader shader : bi->lineBlurShaders)
        QelShader_release(shader);
    QelShader_release(bi->pairedBlurShader);
    free(bi);
}

QelImage QelImageBlur_calculateWeights(QelBlurShape shape, double radius)
{
    return weightsImage(weightValues(shape, radius));
}

QelImage QelImageBlur_blur(QelImageBlur blur, QelImage image, QelImage mask, QelBlurShape shape, double radius,
                           QelBoolean expandBounds, double quality)
{
    if (!image)
        return nullptr;
    if (!blurs(radius))
        return image;
    Plan p(image, shape, radius, expandBounds);
    if (!p.ready())
        return nullptr;
    QelImageWrapMode wrapMode = QelImage_getWrapMode(image);

    if (shape == QelBlurShape_Disc) {
        QelShader shader = blur->discBlurShader;
        setSourceUniforms(shader, p, image, mask);
        QelShader_setUniform_QelReal(shader, "radius", radius);
        QelShader_setUniform_QelReal(shader, "quality", clampedQuality(quality, 0.01));
        return render(shader, p, image, wrapMode);
    }

    // Separable: along x over the source, then along y over the first pass (which fills the
    // output: no sample of it is outside).
    QelShader shader = separablePassShader(blur, p, image, p.inset > 0, mask, quality);
    setPassUniforms(blur, shader, p, image, mask, quality);
    setDirection(shader, 1.0 / (double)image->pixelsWide, 0);
    HeldImage firstPass(render(shader, p, image, wrapMode));
    if (!firstPass.image)
        return nullptr;
    QelShader second = separablePassShader(blur, p, firstPass.image, false, mask, quality);
    if (second != shader)
        setPassUniforms(blur, second, p, firstPass.image, mask, quality);
    QelShader_setUniform_QelReal(second, "inset", 0);
    QelShader_setUniform_QelImage(second, "texture", firstPass.image);
    setDirection(second, 0, 1.0 / (double)p.outputHigh);
    return render(second, p, image, wrapMode);
}

QelImage QelImageBlur_blurDirectionally(QelImageBlur blur, QelImage image, QelImage mask, QelBlurShape shape,
                                        double radius, double quality, double angle, QelBoolean symmetric,
                                        QelBoolean expandBounds)
{
    if (!image)
        return nullptr;
    if (!blurs(radius))
        return image;
    Plan p(image, shape == QelBlurShape_Disc ? QelBlurShape_Box : shape, radius, expandBounds);
    if (!p.ready())
        return nullptr;
    QelShader shader = lineShader(blur, p, p.inset > 0, mask, !symmetric, quality);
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
    if (!blurs(radius))
        return image;
    bool spin = dispersion == QelDispersion_Radial;
    // Twice a finite radius stays finite (the weight count is capped long before).
    Plan p(image, shape, spin ? std::fmin(radius * 2, DBL_MAX) : radius, expandBounds);
    if (!p.ready())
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
