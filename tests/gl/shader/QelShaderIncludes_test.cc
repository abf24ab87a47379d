/*
 * Builds shaders from texts that pull in the named GLSL includes, draws them on small targets and
 * judges the includes by the pixels. The geometry includes are drawn from points and lines whose
 * quads show their texture coordinates as colour, so coverage and orientation can be read back as
 * numbers. The fragment includes fill a whole target, which is checked against a known colour or,
 * for random and noise values, for variety and repeatability. In each test the upload or the size
 * of the pixel buffer is asserted before single pixels are read.
 */
#include "tests/gl/shader/ShaderTestSupport.h"
#include "platform/gl/QelGlProgram.hh"

#include <set>
#include <string>
#include <vector>

using shadertest::perform;

namespace {

// A vertex text for geometry stages, as the built-in point and line programs have.
const char *const kGeometryFeedingVertex =
    "#version 120\ninclude(QelGlslProjection)\nuniform mat4 modelviewMatrix;\n"
    "attribute vec4 position;\nattribute vec4 textureCoordinate;\n"
    "varying vec4 positionForGeometry;\nvarying vec4 textureCoordinateForGeometry;\n"
    "void main()\n{\n\tpositionForGeometry = cameraMatrixInverse * modelviewMatrix * position;\n"
    "\ttextureCoordinateForGeometry = textureCoordinate;\n"
    "\tgl_Position = QelGlsl_projectPosition(modelviewMatrix * position);\n}\n";

// A vertex text handing a flat surface on to the lighting include.
const char *const kLitVertex =
    "#version 120\ninclude(QelGlslProjection)\nuniform mat4 modelviewMatrix;\nattribute vec4 position;\n"
    "attribute vec4 textureCoordinate;\nvarying vec4 fragmentTextureCoordinate;\n"
    "varying vec4 vertexPosition;\nvarying mat3 vertexPlaneToWorld;\n"
    "void main()\n{\n\tfragmentTextureCoordinate = textureCoordinate;\n\tvertexPosition = modelviewMatrix * position;\n"
    "\tvertexPlaneToWorld = mat3(1.0);\n\tgl_Position = QelGlsl_projectPosition(vertexPosition);\n}\n";

// Puts u in red and v in green, with alpha 1. A covered pixel therefore differs from the cleared
// 0, 0, 0, 0 even where both coordinates are near zero.
const char *const kCoordinateFragment =
    "#version 120\nvarying vec4 fragmentTextureCoordinate;\nvarying vec4 vertexPosition;\n"
    "varying mat3 vertexPlaneToWorld;\n"
    "void main() { gl_FragColor = vec4(fragmentTextureCoordinate.xy, 0.0, 1.0); }\n";

// Draws the points or lines through the shader's program of the method over an 8 x 8 target.
std::vector<uint8_t> drawPrimitives(QelGlContextObj context, QelShader shader, QelMesh_ElementAssemblyMethod method,
                                    GLenum mode, const std::vector<float> &xy, float halfSize)
{
    // The target lives only in this function, so its pixels are copied out before the return. A
    // failed draw gives an empty vector, and callers must check the size before they index it.
    shadertest::Target target(context, 8, 8);
    bool drawn = shadertest::drawArrays(context, shader, method, mode, xy, {}, [&](QelGlProgram program) {
        // glUniform1f acts on the program in use, so the size is set in the callback of the draw
        // and not before it.
        glUniform1f(QelGlProgram_getUniformLocation(program, "primitiveHalfSize"), halfSize);
    });
    return drawn ? target.pixels() : std::vector<uint8_t>();
}

// The four bytes, blue first, of a pixel in a buffer 8 pixels wide: (5, 5) starts at byte (5 * 8 +
// 5) * 4 = 180. Nothing is checked against the size, and the pointer holds only as long as the
// vector is neither changed nor destroyed.
const uint8_t *pixel(const std::vector<uint8_t> &bgra, int x, int y)
{
    return &bgra[(size_t)(y * 8 + x) * 4];
}

}  // namespace

TEST(ShaderIncludes, PointsAndLinesBecomeQuadsWithTheirOwnCoordinates)
{
    perform([](QelGlContextObj context) {
        QelShader shader = QelShader_make("geometry");
        QelShader_retain(shader);
        QelShader_addSource(shader, QelMesh_Points, kGeometryFeedingVertex, "#version 120\ninclude(trianglePoint)\n",
                            kCoordinateFragment);
        // Added for individual lines but uploaded and drawn below as a line strip, so the one
        // source has to serve both ways of assembling lines.
        QelShader_addSource(shader, QelMesh_IndividualLines, kGeometryFeedingVertex,
                            "#version 120\ninclude(triangleLine)\n", kCoordinateFragment);
        // One shader holds both programs. Both are uploaded before the first draw, so that a
        // compile error is shown with its text and not as missing pixels.
        for (QelMesh_ElementAssemblyMethod method : {QelMesh_Points, QelMesh_LineStrip}) {
            QelShaderIssues issues;
            ASSERT_TRUE(QelShader_upload(shader, method, context, &issues)) << method << issues.description();
        }

        // A point at the centre with half size 0.5 covers the middle 4 x 4 pixels, the quad's
        // coordinates running from 0 at its bottom left to 1 at its top right.
        std::vector<uint8_t> bgra = drawPrimitives(context, shader, QelMesh_Points, GL_POINTS, {0, 0}, 0.5f);
        ASSERT_EQ(bgra.size(), 8u * 8 * 4);
        // The clip range of 2 units spans 8 pixels, so a half size of 0.5 reaches 2 pixels to each
        // side: columns and rows 2 to 5, 16 pixels that are not clear.
        EXPECT_EQ(gltest::countOther(bgra, 0, 0, 0, 0), 16u);
        EXPECT_EQ(pixel(bgra, 1, 1)[3], 0);
        // Pixel 2 has its centre half a pixel into a quad 4 wide, 0.5 / 4 * 255 = 31.9. Pixel 5
        // gives 3.5 / 4 * 255 = 223.1.
        EXPECT_NEAR(pixel(bgra, 2, 2)[2], 32, 1);  // red: u of the pixel centre, 1/8
        EXPECT_NEAR(pixel(bgra, 5, 5)[2], 223, 1);
        EXPECT_NEAR(pixel(bgra, 5, 5)[1], 223, 1);

        // A line across the middle with half width 0.25 covers two rows; u runs along it.
        bgra = drawPrimitives(context, shader, QelMesh_LineStrip, GL_LINE_STRIP, {-1, 0, 1, 0}, 0.25f);
        ASSERT_EQ(bgra.size(), 8u * 8 * 4);
        // A half width of 0.25 is one pixel, so the line fills rows 3 and 4 over all 8 columns.
        EXPECT_EQ(gltest::countOther(bgra, 0, 0, 0, 0), 16u);
        EXPECT_EQ(pixel(bgra, 0, 2)[3], 0);
        EXPECT_NEAR(pixel(bgra, 0, 3)[2], 16, 1);   // u at x = 1/16
        EXPECT_NEAR(pixel(bgra, 7, 4)[2], 239, 1);  // u at x = 15/16
        // Row 4 is the second of two, its centre 1.5 / 2 = 0.75 across the line, and 0.75 * 255 =
        // 191.25.
        EXPECT_NEAR(pixel(bgra, 7, 4)[1], 191, 1);  // v at 3/4 of the width
        QelShader_release(shader);
    });
}

TEST(ShaderIncludes, FragmentIncludesGiveWhatTheirUsersTake)
{
    struct Case {
        const char *what;
        // Null selects the default vertex text. Lighting brings its own, since it needs the
        // surface's position and orientation handed on.
        const char *vertex;
        std::string body;
        // For hsl, the blue 0.8 has hue 240 / 360, saturation 1 and lightness 0.4. Written to red,
        // green and blue these are 170, 255 and 102.
        int b, g, r;  // the expected colour everywhere, or -1 to skip
    } cases[] = {
        {"hsl", nullptr, "include(hsl)\nvoid main() { gl_FragColor = vec4(rgbToHsl(vec3(0.0, 0.0, 0.8)), 1.0); }\n",
         102, 255, 170},
        {"lighting", kLitVertex,
         "include(lighting)\nvoid main()\n{\n\tvec3 ambient = vec3(0.0);\n\tvec3 diffuse = vec3(0.0);\n"
         "\tvec3 specular = vec3(0.0);\n\tcalculateLighting(8.0, vec3(0.0, 0.0, 1.0), ambient, diffuse, specular);\n"
         "\tgl_FragColor = vec4(ambient + diffuse, 1.0);\n}\n",
         225, 225, 225},
        {"random", nullptr,
         "include(QelGlslRandom)\nvarying vec4 fragmentTextureCoordinate;\n"
         "void main() { gl_FragColor = vec4(QelGlsl_random2D3D(fragmentTextureCoordinate.xy),"
         " QelGlsl_random2D2D(fragmentTextureCoordinate.xy).x); }\n",
         -1, -1, -1},
        {"noise3D", nullptr,
         "include(noise3D)\nvarying vec4 fragmentTextureCoordinate;\n"
         "void main() { gl_FragColor = vec4(snoise3D2DFractal(vec3(fragmentTextureCoordinate.xy * 3.0, 0.5), 3, 0.5,"
         " 2.0) * 0.5 + 0.5, 0.0, 1.0); }\n",
         -1, -1, -1},
    };
    perform([&](QelGlContextObj context) {
        for (const Case &c : cases) {
            QelShader shader = QelShader_make(c.what);
            QelShader_retain(shader);
            // The version line goes in front of the include, because GLSL allows nothing but
            // blanks and comments before it.
            std::string fragment = "#version 120\n" + c.body;
            QelShader_addSource(shader, QelMesh_IndividualTriangles, c.vertex, nullptr, fragment.c_str());
            QelShaderIssues issues;
            // A failed ASSERT leaves the lambda, so the cases after it are not run.
            ASSERT_TRUE(QelShader_upload(shader, QelMesh_IndividualTriangles, context, &issues))
                << c.what << "\n" << issues.description();
            std::vector<uint8_t> bgra = shadertest::render(context, shader, 8, 8);
            ASSERT_EQ(bgra.size(), 8u * 8 * 4) << c.what;
            // Blue alone decides whether the case has an expected colour, so the three values must
            // be set or skipped together.
            if (c.b >= 0) {
                // Steps over whole pixels and leaves alpha unchecked. The tolerance of 1 allows
                // for rounding, and the first wrong pixel ends the test instead of adding up to 64
                // failures.
                for (size_t i = 0; i < bgra.size(); i += 4) {
                    ASSERT_NEAR(bgra[i], c.b, 1) << c.what;
                    ASSERT_NEAR(bgra[i + 1], c.g, 1) << c.what;
                    ASSERT_NEAR(bgra[i + 2], c.r, 1) << c.what;
                }
            } else {
                // Values vary over the target, and the same points give the same values.
                std::set<uint32_t> colours;
                // Packs blue, green and red into one number: 1, 2, 3 becomes 0x030201. Alpha,
                // where the random case puts its fourth value, is left out here but takes part in
                // the comparison of the two renders.
                for (size_t i = 0; i < bgra.size(); i += 4)
                    colours.insert((uint32_t)bgra[i] | bgra[i + 1] << 8 | bgra[i + 2] << 16);
                // More than 16 colours among 64 pixels rules out a constant, and also a value that
                // changes only by row or only by column, which could give at most 8.
                EXPECT_GT(colours.size(), 16u) << c.what;
                EXPECT_EQ(shadertest::render(context, shader, 8, 8), bgra) << c.what;
            }
            QelShader_release(shader);
        }
    });
}

TEST(ShaderIncludes, AlphaSamplesBothTargetsAndDiscardsWhatCannotBeSeen)
{
    const char *const fragment =
        "#version 120\ninclude(QelGlslAlpha)\nuniform sampler2D flat;\nuniform sampler2DRect rect;\n"
        "varying vec4 fragmentTextureCoordinate;\n"
        "void main()\n{\n\tQelGlsl_discardInvisible(fragmentTextureCoordinate.x < 0.5 ? 0.001 : 0.01);\n"
        "\tgl_FragColor = QelGlsl_sample(flat, vec2(0.5)) + QelGlsl_sampleRect(rect, vec2(1.5, 0.5));\n}\n";
    // The text has no image macros, so its sampler types are fixed and each image must be of the
    // matching kind. The 2D sampler takes 0..1, while the rectangle one takes pixels: (1.5, 0.5)
    // is the centre of the second texel of a 2 x 1 image.
    perform([&](QelGlContextObj context) {
        QelShader shader = shadertest::fragmentShader(fragment);
        QelImage flat = shadertest::solidImage(context, 2, 2, 10, 20, 30, 100);
        QelImage rect = shadertest::rectangleImage(2, 1, 40, 50, 60, 100);
        QelShader_setUniform_QelImage(shader, "flat", flat);
        QelShader_setUniform_QelImage(shader, "rect", rect);
        std::vector<uint8_t> bgra = shadertest::render(context, shader, 8, 8);
        ASSERT_EQ(bgra.size(), 8u * 8 * 4);
        // Columns 0 and 3 are the ends of the left half, where alpha 0.001 is only 0.255 of an
        // 8-bit step and the fragment is discarded. The target keeps its clear value there.
        for (int x : {0, 3}) {
            const uint8_t *p = pixel(bgra, x, 4);
            EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{0, 0, 0, 0})) << x;
        }
        // In the right half alpha 0.01 is about 2.55 steps and the fragment stays. The result is
        // the plain sum of the two images, 10 + 40, 20 + 50, 30 + 60 and 100 + 100, which stays
        // below 255, so no channel is clamped and a missing sample would show.
        for (int x : {4, 7}) {
            const uint8_t *p = pixel(bgra, x, 4);
            EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{50, 70, 90, 200})) << x;
        }
        QelShader_release(shader);
        QelImage_release(flat);
        QelImage_release(rect);
    });
}
