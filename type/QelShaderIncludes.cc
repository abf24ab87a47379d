// The include texts that shader stages name with "include(name)" lines (QelShaderFile.h).
// None holds an #extension line: they are expanded in the middle of a text, where GLSL allows
// none. They are registered when the first shader is made, not by static initialisers, so that
// nothing depends on the order in which those run.

#include "type/QelShaderInternal.hh"
#include "platform/gl/QelShaderFile.hh"

#include <mutex>

namespace {

struct Include {
    const char *name;
    const char *text;
};

const Include includes[] = {

    // Projection of positions to clip space. The drawing code sets the matrices (the image
    // renderer sets every one to the identity). QelGlsl_projectPosition takes a position in world
    // space (after the modelview matrix), QelGlsl_projectCameraPosition one in camera space (after
    // cameraMatrixInverse too). With useFisheyeProjection the direction of a position maps to the
    // view plane by its angle from the view axis (-z): 90 degrees reach the edge.
    {"QelGlslProjection", R"(
uniform mat4 projectionMatrix;
uniform mat4 cameraMatrixInverse;
uniform bool useFisheyeProjection;
vec4 QelGlsl_projectCameraPosition(vec4 cameraPosition)
{
	vec4 projected = projectionMatrix * cameraPosition;
	if (!useFisheyeProjection)
		return projected;
	vec3 direction = cameraPosition.xyz;
	float planar = length(direction.xy);
	float radius = atan(planar, -direction.z) / 1.5707963267948966;
	vec2 xy = planar > 0.0 ? direction.xy / planar * radius : vec2(0.0);
	if (projectionMatrix[1][1] != 0.0)
		xy.x *= projectionMatrix[0][0] / projectionMatrix[1][1];
	return vec4(xy * projected.w, projected.z, projected.w);
}
vec4 QelGlsl_projectPosition(vec4 position)
{
	return QelGlsl_projectCameraPosition(cameraMatrixInverse * position);
}
    )"},

    // Sampling of images (fragment stages). Image colours are premultiplied and stay so: a sample
    // is the texture's own value. QelGlsl_sample takes 0..1 coordinates of a 2D texture,
    // QelGlsl_sampleRect pixel coordinates of a rectangle texture. QelGlsl_discardInvisible
    // discards a fragment whose alpha would be 0 in an 8-bit image.
    {"QelGlslAlpha", R"(
vec4 QelGlsl_sample(sampler2D tex, vec2 coordinate)
{
	return texture2D(tex, coordinate);
}
vec4 QelGlsl_sampleRect(sampler2DRect tex, vec2 coordinate)
{
	return texture2DRect(tex, coordinate);
}
void QelGlsl_discardInvisible(float alpha)
{
	if (alpha < 0.5 / 255.0)
		discard;
}
    )"},

    // Hash-like pseudo-random values in 0..1 from a point: the same point gives the same values,
    // neighbouring points unrelated ones.
    {"QelGlslRandom", R"(
vec2 QelGlsl_random2D2D(vec2 p)
{
	vec2 q = vec2(dot(p, vec2(127.1, 311.7)), dot(p, vec2(269.5, 183.3)));
	return fract(sin(q) * 43758.5453);
}
vec3 QelGlsl_random2D3D(vec2 p)
{
	vec3 q = vec3(dot(p, vec2(127.1, 311.7)), dot(p, vec2(269.5, 183.3)), dot(p, vec2(419.2, 371.9)));
	return fract(sin(q) * 43758.5453);
}
    )"},

    // Hue, saturation and lightness of an RGB colour, in x, y and z (the hue 0..1 from red).
    {"hsl", R"(
vec3 rgbToHsl(vec3 color)
{
	float high = max(max(color.r, color.g), color.b);
	float low = min(min(color.r, color.g), color.b);
	float lightness = (high + low) / 2.0;
	float chroma = high - low;
	if (chroma <= 0.0)
		return vec3(0.0, 0.0, lightness);
	float saturation = chroma / max(1.0 - abs(2.0 * lightness - 1.0), 0.000001);
	float hue;
	if (high == color.r)
		hue = mod((color.g - color.b) / chroma, 6.0);
	else if (high == color.g)
		hue = (color.b - color.r) / chroma + 2.0;
	else
		hue = (color.r - color.g) / chroma + 4.0;
	return vec3(hue / 6.0, saturation, lightness);
}
    )"},

    // Lighting of a surface (fragment stages). The surface comes from the stage before: its
    // position and the matrix from its tangent plane to world space, which this include declares
    // as the varyings `vertexPosition` (vec4) and `vertexPlaneToWorld` (mat3); a text that
    // includes it must not declare them again. calculateLighting adds, for a normal given in the
    // tangent plane ((0, 0, 1) faces straight out of the surface), a soft ambient term and one white
    // light from above left of the viewer: Lambert diffuse and a Blinn-Phong highlight of the given
    // power.
    {"lighting", R"(
varying vec4 vertexPosition;
varying mat3 vertexPlaneToWorld;
void calculateLighting(float specularPower, vec3 normal, inout vec3 ambient, inout vec3 diffuse, inout vec3 specular)
{
	vec3 worldNormal = vertexPlaneToWorld * normal;
	vec3 n = length(worldNormal) > 0.000001 ? normalize(worldNormal) : normalize(normal);
	vec3 toLight = normalize(vec3(-0.3, 0.5, 1.0));
	vec3 toViewer = vec3(0.0, 0.0, 1.0);
	float lambert = max(dot(n, toLight), 0.0);
	ambient += vec3(0.15);
	diffuse += vec3(0.85 * lambert);
	if (lambert > 0.0)
		specular += vec3(pow(max(dot(n, normalize(toLight + toViewer)), 0.0), specularPower));
}
    )"},

    // Fractal gradient noise. QelGlsl_noise3D is gradient noise of about -1..1 with a lattice of
    // spacing 1 (0 at the lattice points). snoise3D2DFractal gives two unrelated channels of it,
    // summed over `levels` octaves (at most 16), each at `spacing` times the frequency and
    // `roughness` times the amplitude of the one before, divided by the total amplitude.
    {"noise3D", R"(
vec3 QelGlsl_noiseGradient(vec3 lattice)
{
	vec3 h = vec3(dot(lattice, vec3(127.1, 311.7, 74.7)), dot(lattice, vec3(269.5, 183.3, 246.1)), dot(lattice, vec3(113.5, 271.9, 124.6)));
	return fract(sin(h) * 43758.5453) * 2.0 - 1.0;
}
float QelGlsl_noise3D(vec3 p)
{
	vec3 cell = floor(p);
	vec3 f = p - cell;
	vec3 u = f * f * f * (f * (f * 6.0 - 15.0) + 10.0);
	float n000 = dot(QelGlsl_noiseGradient(cell), f);
	float n100 = dot(QelGlsl_noiseGradient(cell + vec3(1.0, 0.0, 0.0)), f - vec3(1.0, 0.0, 0.0));
	float n010 = dot(QelGlsl_noiseGradient(cell + vec3(0.0, 1.0, 0.0)), f - vec3(0.0, 1.0, 0.0));
	float n110 = dot(QelGlsl_noiseGradient(cell + vec3(1.0, 1.0, 0.0)), f - vec3(1.0, 1.0, 0.0));
	float n001 = dot(QelGlsl_noiseGradient(cell + vec3(0.0, 0.0, 1.0)), f - vec3(0.0, 0.0, 1.0));
	float n101 = dot(QelGlsl_noiseGradient(cell + vec3(1.0, 0.0, 1.0)), f - vec3(1.0, 0.0, 1.0));
	float n011 = dot(QelGlsl_noiseGradient(cell + vec3(0.0, 1.0, 1.0)), f - vec3(0.0, 1.0, 1.0));
	float n111 = dot(QelGlsl_noiseGradient(cell + vec3(1.0, 1.0, 1.0)), f - vec3(1.0, 1.0, 1.0));
	return mix(mix(mix(n000, n100, u.x), mix(n010, n110, u.x), u.y), mix(mix(n001, n101, u.x), mix(n011, n111, u.x), u.y), u.z);
}
vec2 snoise3D2DFractal(vec3 p, int levels, float roughness, float spacing)
{
	vec2 sum = vec2(0.0);
	float amplitude = 1.0;
	float total = 0.0;
	float frequency = 1.0;
	for (int i = 0; i < 16; ++i)
	{
		if (i >= levels)
			break;
		vec3 q = p * frequency;
		sum += amplitude * vec2(QelGlsl_noise3D(q), QelGlsl_noise3D(q + vec3(31.416, 47.853, 12.793)));
		total += amplitude;
		amplitude *= roughness;
		frequency *= spacing;
	}
	return total > 0.0 ? sum / total : sum;
}
    )"},

    // Geometry stages that draw each point, or each line, as a quad of two triangles. They read
    // the vertex stage's clip position and its varyings `positionForGeometry` and
    // `textureCoordinateForGeometry` (vec4), and hand the fragment stage `fragmentTextureCoordinate`
    // (vec4: 0..1 across the quad; along the line in x, across it in y), `vertexPosition` (vec4:
    // positionForGeometry moved to the quad's corner) and `vertexPlaneToWorld` (mat3: the quad's
    // plane). The quad is 2 x `primitiveHalfSize` wide (a point's side, a line's width), in the
    // units of positionForGeometry, facing the viewer; the drawing code sets that uniform.
    //
    // What both share: the interface, and the emission of one corner from input vertex `end`
    // moved by `offset` (in camera space). Included after the input layout, which sizes the arrays.
    {"QelGlslQuadGeometry", R"(
uniform mat4 projectionMatrix;
uniform float primitiveHalfSize;
in vec4 positionForGeometry[];
in vec4 textureCoordinateForGeometry[];
out vec4 fragmentTextureCoordinate;
out vec4 vertexPosition;
out mat3 vertexPlaneToWorld;
void QelGlsl_emitQuadCorner(int end, vec4 offset, vec2 coordinate, mat3 plane)
{
	fragmentTextureCoordinate = vec4(coordinate, 0.0, 1.0);
	vertexPosition = positionForGeometry[end] + offset;
	vertexPlaneToWorld = plane;
	gl_Position = gl_in[end].gl_Position + projectionMatrix * offset;
	EmitVertex();
}
    )"},

    {"trianglePoint", R"(
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;
include(QelGlslQuadGeometry)
void main()
{
	for (int i = 0; i < 4; ++i)
	{
		vec2 corner = vec2(float(i % 2), float(i / 2));
		QelGlsl_emitQuadCorner(0, vec4((corner * 2.0 - 1.0) * primitiveHalfSize, 0.0, 0.0), corner, mat3(1.0));
	}
	EndPrimitive();
}
    )"},

    {"triangleLine", R"(
layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;
include(QelGlslQuadGeometry)
void main()
{
	vec2 along = positionForGeometry[1].xy - positionForGeometry[0].xy;
	float len = length(along);
	vec2 direction = len > 0.0 ? along / len : vec2(1.0, 0.0);
	vec2 across = vec2(-direction.y, direction.x);
	mat3 plane = mat3(vec3(direction, 0.0), vec3(across, 0.0), vec3(0.0, 0.0, 1.0));
	for (int i = 0; i < 4; ++i)
	{
		int end = i / 2;
		float side = float(i % 2);
		QelGlsl_emitQuadCorner(end, vec4(across * (side * 2.0 - 1.0) * primitiveHalfSize, 0.0, 0.0), vec2(float(end), side), plane);
	}
	EndPrimitive();
}
    )"},

    // The functions that the rewritten macros call: a sampler, the image's rectangle in its
    // texture's coordinates ((0, 0, 1, 1) for a 2D texture, (0, 0, width, height) for a
    // rectangle texture), its size in pixels, whether it is upside down, and the coordinate in
    // pixels (BYPIXEL) or in 0..1 (BYNORM). The flag may be declared bool or int.
    {"QelGlslImageMacros", R"(
vec2 QelGlsl_imagePixelCoordinate(vec2 samplerSize, bool samplerFlip, vec2 pixel)
{
	return samplerFlip ? vec2(pixel.x, samplerSize.y - pixel.y) : pixel;
}
vec2 QelGlsl_imageNormCoordinate(bool samplerFlip, vec2 norm)
{
	return samplerFlip ? vec2(norm.x, 1.0 - norm.y) : norm;
}
vec4 VVSAMPLER_2DBYPIXEL(sampler2D tex, vec4 samplerRect, vec2 samplerSize, bool samplerFlip, vec2 pixel)
{
	return texture2D(tex, QelGlsl_imagePixelCoordinate(samplerSize, samplerFlip, pixel) / samplerSize * samplerRect.zw + samplerRect.xy);
}
vec4 VVSAMPLER_2DRECTBYPIXEL(sampler2DRect tex, vec4 samplerRect, vec2 samplerSize, bool samplerFlip, vec2 pixel)
{
	return texture2DRect(tex, QelGlsl_imagePixelCoordinate(samplerSize, samplerFlip, pixel) / samplerSize * samplerRect.zw + samplerRect.xy);
}
vec4 VVSAMPLER_2DBYNORM(sampler2D tex, vec4 samplerRect, vec2 samplerSize, bool samplerFlip, vec2 norm)
{
	return texture2D(tex, QelGlsl_imageNormCoordinate(samplerFlip, norm) * samplerRect.zw + samplerRect.xy);
}
vec4 VVSAMPLER_2DRECTBYNORM(sampler2DRect tex, vec4 samplerRect, vec2 samplerSize, bool samplerFlip, vec2 norm)
{
	return texture2DRect(tex, QelGlsl_imageNormCoordinate(samplerFlip, norm) * samplerRect.zw + samplerRect.xy);
}
vec4 VVSAMPLER_2DBYPIXEL(sampler2D tex, vec4 samplerRect, vec2 samplerSize, int samplerFlip, vec2 pixel)
{
	return VVSAMPLER_2DBYPIXEL(tex, samplerRect, samplerSize, samplerFlip != 0, pixel);
}
vec4 VVSAMPLER_2DRECTBYPIXEL(sampler2DRect tex, vec4 samplerRect, vec2 samplerSize, int samplerFlip, vec2 pixel)
{
	return VVSAMPLER_2DRECTBYPIXEL(tex, samplerRect, samplerSize, samplerFlip != 0, pixel);
}
vec4 VVSAMPLER_2DBYNORM(sampler2D tex, vec4 samplerRect, vec2 samplerSize, int samplerFlip, vec2 norm)
{
	return VVSAMPLER_2DBYNORM(tex, samplerRect, samplerSize, samplerFlip != 0, norm);
}
vec4 VVSAMPLER_2DRECTBYNORM(sampler2DRect tex, vec4 samplerRect, vec2 samplerSize, int samplerFlip, vec2 norm)
{
	return VVSAMPLER_2DRECTBYNORM(tex, samplerRect, samplerSize, samplerFlip != 0, norm);
}
    )"},
};

}  // namespace

namespace qel::shader {

void registerIncludes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (const Include &include : includes)
            QelGlShader_registerInclude(include.name, include.text);
    });
}

}  // namespace qel::shader
