/*
 * Checks how the IMG_ macros in a shader text become plain GLSL, first as text and then as pixels.
 * Most text tests give a source and a choice of bound image to a helper, which builds a shader,
 * runs the replacement and hands back the new text with the issue messages. Where logging matters,
 * the replacement is called without an issue collector and a log capture is read instead. The last
 * two tests render real images through the whole chain, since a rewritten text can look right and
 * still sample the wrong place.
 */
#include "tests/gl/shader/ShaderTestSupport.h"

#include "platform/QelLog.hh"
#include "platform/QelLogInput.hh"
#include "type/QelShaderInternal.hh"

#include <string>
#include <vector>

using shadertest::perform;

namespace {

// Uses each of five macros once below a commented image declaration. IMG_NORM_PIXEL has a blank
// before its parenthesis, which the rewrite keeps, and IMG_SIZE has a swizzle behind it, which
// must stay attached: IMG_SIZE(tex).x becomes _tex_imgSize.x.
const char *const kExample =
    "//uniform QelImage tex;\n"
    "IMG_PIXEL(tex, p)\n"
    "IMG_NORM_PIXEL (tex, p)\n"
    "IMG_THIS_PIXEL(tex)\n"
    "IMG_THIS_NORM_PIXEL(tex)\n"
    "IMG_SIZE(tex).x\n";

// None leaves the uniform unset and Null sets it to a null image. Both must lead to a 2D sampler,
// as Flat does; Rectangle leads to sampler2DRect.
enum class Bound { None, Null, Flat, Rectangle };

struct Rewrite {
    std::string text;
    std::vector<std::string> issues;
};

// The text rewritten for a shader with "tex" (and "rt", a rectangle image, when asked) bound.
Rewrite rewrite(QelGlContextObj context, const std::string &source, Bound tex, bool rt = false)
{
    // A shader from QelShader_make is retained here and released at the end, whereas the image
    // helpers return images that are already retained and need only the release.
    QelShader shader = QelShader_make("macros");
    QelShader_retain(shader);
    QelImage flat = shadertest::solidImage(context, 4, 2, 0, 0, 0, 255);
    QelImage rectangle = shadertest::rectangleImage(4, 2, 0, 0, 0, 255);
    if (rt)
        QelShader_setUniform_QelImage(shader, "rt", rectangle);
    if (tex == Bound::Null)
        QelShader_setUniform_QelImage(shader, "tex", nullptr);
    else if (tex != Bound::None)
        QelShader_setUniform_QelImage(shader, "tex", tex == Bound::Flat ? flat : rectangle);
    // A uniform that is no image must not disturb the lookup of image names; nothing of it may
    // show in the text or in the issues.
    QelShader_setUniform_QelReal(shader, "unrelated", 1);
    // From here on the rewrite can reach the images only through the shader's uniforms.
    QelImage_release(flat);
    QelImage_release(rectangle);

    // The replacement edits the string it is given, so the result starts as a copy and the
    // caller's source stays as it was.
    Rewrite result{source, {}};
    QelShaderIssues issues;
    qel::shader::replaceImageMacros(shader, result.text, QelShaderFile::Geometry, &issues);
    for (const QelShaderIssues::Issue &issue : issues.issues()) {
        // The stage has to be the one passed in above, and problems with image macros carry NoLine
        // in place of a line number.
        EXPECT_EQ(issue.stage, QelShaderFile::Geometry);
        EXPECT_EQ(issue.lineNumber, QelShaderIssues::NoLine);
        result.issues.push_back(issue.message);
    }
    QelShader_release(shader);
    return result;
}

// The part `count` times over.
std::string repeated(const std::string &part, size_t count)
{
    std::string text;
    // Reserving the full size first keeps the texts of several megabytes from being moved again
    // and again as they grow.
    text.reserve(part.size() * count);
    for (size_t i = 0; i < count; ++i)
        text += part;
    return text;
}

}  // namespace

TEST(ShaderImageMacros, RewriteTable)
{
    struct Case {
        const char *what;
        // The name in a two-argument macro runs to the first comma, in a one-argument macro to the
        // first closing parenthesis, with no regard to nesting. IMG_PIXEL(tex) + g(a, b) therefore
        // has the name "tex) + g(a", and IMG_THIS_PIXEL(f(x)) has "f(x". Blanks belong to the name
        // too, so " tex" does not match the uniform "tex".
        std::string source;
        // A name that is declared in the text but has no image is taken as 2D without an issue. A
        // name with no declaration left to replace is reported as unknown and still rewritten.
        Bound tex;
        bool rt;
        // A declaration is replaced once, however many macros sample the image. It gets the extra
        // _imgNormScale uniform when a rectangle image is used by one of the THIS macros, because
        // their coordinate runs from 0 to 1 and a rectangle sampler wants pixels. IMG_SIZE alone
        // leaves the declaration a comment.
        std::string expected;
        // The whole list is compared, so an empty one asserts that nothing was reported. IMG_SIZE
        // stays silent where the sampling macros complain: an unfinished one is left as it stands,
        // and the undeclared a, b and d in "nested sizes" raise no issue. A syntax error leaves
        // its macro unchanged and the search goes on, which is why the last case has two entries.
        std::vector<std::string> issues;
    } cases[] = {
        {"no macros", "uniform float a; // IMG_ nothing\nvoid main() {}\n", Bound::Flat, false,
         "uniform float a; // IMG_ nothing\nvoid main() {}\n", {}},
        {"rectangle", kExample, Bound::Rectangle, false,
         "uniform vec2 _tex_imgNormScale; uniform sampler2DRect tex;\n"
         "VVSAMPLER_2DRECTBYPIXEL(tex, _tex_imgRect, _tex_imgSize, _tex_flip, p)\n"
         "VVSAMPLER_2DRECTBYNORM (tex, _tex_imgRect, _tex_imgSize, _tex_flip, p)\n"
         "texture2DRect(tex, isf_FragNormCoord * _tex_imgNormScale)\n"
         "texture2DRect(tex, isf_FragNormCoord * _tex_imgNormScale)\n"
         "_tex_imgSize.x\n",
         {}},
        {"2D", kExample, Bound::Flat, false,
         "uniform sampler2D tex;\n"
         "VVSAMPLER_2DBYPIXEL(tex, _tex_imgRect, _tex_imgSize, _tex_flip, p)\n"
         "VVSAMPLER_2DBYNORM (tex, _tex_imgRect, _tex_imgSize, _tex_flip, p)\n"
         "texture2D(tex, isf_FragNormCoord)\n"
         "texture2D(tex, isf_FragNormCoord)\n"
         "_tex_imgSize.x\n",
         {}},
        {"no uniform: 2D", "//uniform QelImage tex;\nIMG_THIS_PIXEL(tex)", Bound::None, false,
         "uniform sampler2D tex;\ntexture2D(tex, isf_FragNormCoord)", {}},
        {"NULL image after a rectangle one: 2D",
         "//uniform QelImage rt;\n//uniform QelImage tex;\nIMG_PIXEL(rt, p) IMG_PIXEL(tex, q)", Bound::Null, true,
         "uniform sampler2DRect rt;\nuniform sampler2D tex;\n"
         "VVSAMPLER_2DRECTBYPIXEL(rt, _rt_imgRect, _rt_imgSize, _rt_flip, p) "
         "VVSAMPLER_2DBYPIXEL(tex, _tex_imgRect, _tex_imgSize, _tex_flip, q)",
         {}},
        {"blank before the parenthesis and the name", "//uniform QelImage tex;\nIMG_PIXEL ( tex, p)", Bound::Rectangle,
         false, "//uniform QelImage tex;\nVVSAMPLER_2DBYPIXEL ( tex, _ tex_imgRect, _ tex_imgSize, _ tex_flip, p)",
         {"Unknown image \" tex\"."}},
        {"longer identifier", "IMG_PIXELS(tex, p)", Bound::Flat, false, "IMG_PIXELS(tex, p)",
         {"Syntax error in IMG_PIXEL: expected '('."}},
        {"no word boundary", "//uniform QelImage tex;\nMY_IMG_PIXEL(tex, p)", Bound::Flat, false,
         "uniform sampler2D tex;\nMY_VVSAMPLER_2DBYPIXEL(tex, _tex_imgRect, _tex_imgSize, _tex_flip, p)", {}},
        {"nested call in a one-argument form", "IMG_THIS_PIXEL(f(x))", Bound::None, false,
         "texture2D(f(x, isf_FragNormCoord))", {"Unknown image \"f(x\"."}},
        {"one argument given to a two-argument form", "IMG_PIXEL(tex) + g(a, b)", Bound::None, false,
         "VVSAMPLER_2DBYPIXEL(tex) + g(a, _tex) + g(a_imgRect, _tex) + g(a_imgSize, _tex) + g(a_flip, b)",
         {"Unknown image \"tex) + g(a\"."}},
        {"one image in two macros: one declaration", "//uniform QelImage tex;\nIMG_PIXEL(tex, p) IMG_THIS_PIXEL(tex)",
         Bound::Flat, false,
         "uniform sampler2D tex;\nVVSAMPLER_2DBYPIXEL(tex, _tex_imgRect, _tex_imgSize, _tex_flip, p) "
         "texture2D(tex, isf_FragNormCoord)",
         {}},
        {"declaration order", "//uniform QelImage rt2;\n//uniform QelImage rt;\nIMG_THIS_PIXEL(rt) IMG_THIS_PIXEL(rt2)",
         Bound::None, true,
         "uniform vec2 _rt_imgNormScale; uniform sampler2DRect rt2;\n//uniform QelImage rt;\n"
         "texture2DRect(rt, isf_FragNormCoord * _rt_imgNormScale) texture2D(rt2, isf_FragNormCoord)",
         {"Unknown image \"rt2\"."}},
        {"a rectangle image sampled by pixel only: no scale", "//uniform QelImage rt;\nIMG_PIXEL(rt, p)", Bound::None,
         true, "uniform sampler2DRect rt;\nVVSAMPLER_2DRECTBYPIXEL(rt, _rt_imgRect, _rt_imgSize, _rt_flip, p)", {}},
        {"used only through IMG_SIZE", "//uniform QelImage tex;\nIMG_SIZE(tex) IMG_SIZE (tex)", Bound::Flat, false,
         "//uniform QelImage tex;\n_tex_imgSize IMG_SIZE (tex)", {}},
        // Each use takes the first ')' behind it that an earlier one has not taken.
        {"nested sizes", "IMG_SIZE(IMG_SIZE(a)b)c IMG_SIZE(d)", Bound::None, false, "__a_imgSizeb_imgSizec _d_imgSize", {}},
        {"more sizes than parentheses", "IMG_SIZE(IMG_SIZE(a) IMG_SIZE(b", Bound::None, false,
         "_IMG_SIZE(a_imgSize IMG_SIZE(b", {}},
        {"a size whose parenthesis comes before it", ") IMG_SIZE(a)", Bound::None, false, ") _a_imgSize", {}},
        {"cut off by the end", "IMG_SIZE(tex IMG_NORM_PIXEL(tex IMG_THIS_PIXEL", Bound::Flat, false,
         "IMG_SIZE(tex IMG_NORM_PIXEL(tex IMG_THIS_PIXEL",
         {"Syntax error in IMG_NORM_PIXEL: expected ',' before the end of the text.",
          "Syntax error in IMG_THIS_PIXEL: expected '('."}},
    };
    perform([&](QelGlContextObj context) {
        for (const Case &c : cases) {
            // Each case gets a shader of its own, so no uniform of one case reaches the next.
            Rewrite result = rewrite(context, c.source, c.tex, c.rt);
            EXPECT_EQ(result.text, c.expected) << c.what;
            EXPECT_EQ(result.issues, c.issues) << c.what;
        }
    });
}

// Nested uses, whose names reappear in what each rewrite inserts and each of whose rewrites
// goes over the rest of the text, stop at the bounds with one report, or (the image sizes) are
// rewritten in one sweep; a text of 4 MB takes a bounded amount of work either way.
TEST(ShaderImageMacros, NestedUsesStopAtTheBounds)
{
    // One level of IMG_THIS_PIXEL( with its closing parenthesis takes 16 bytes, so this many
    // levels, 262144, make 4 MB.
    const size_t kLarge = 4 * 1024 * 1024 / 16;
    struct Case {
        const char *what;
        // A two-argument rewrite writes its name four times. With further uses nested inside the
        // name the text can grow about fourfold per level, so 24 levels in a source of only 342
        // bytes are enough to reach the limit.
        std::string source;
        // How many issues say that the nesting is too deep. It is 1 and not one per level where
        // the rewriting gives up, and 0 where no use is ever terminated or only sizes are nested.
        size_t stops;
        // For the sizes each "IMG_SIZE(" leaves an underscore and each parenthesis becomes
        // _imgSize, so two levels around t give __t_imgSize_imgSize. A level shrinks from 10 bytes
        // to 9, and the growth limit does not come into play.
        std::string expected;  // empty: not compared
    } cases[] = {
        {"two-argument forms grow the text", repeated("IMG_PIXEL(", 24) + "tex, p" + repeated(", p)", 24), 1, ""},
        {"one-argument forms move the text", repeated("IMG_THIS_PIXEL(", kLarge) + "t" + std::string(kLarge, ')'), 1,
         ""},
        {"no terminator anywhere", repeated("IMG_NORM_PIXEL(", kLarge / 4), 0, repeated("IMG_NORM_PIXEL(", kLarge / 4)},
        {"image sizes", repeated("IMG_SIZE(", kLarge) + "t" + std::string(kLarge, ')'), 0,
         std::string(kLarge, '_') + "t" + repeated("_imgSize", kLarge)},
    };
    perform([&](QelGlContextObj context) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            Rewrite result = rewrite(context, c.source, Bound::None);
            // The limit is on the growth over the source and not on the total, so the same check
            // fits the source of 342 bytes and the one of 4 MB.
            EXPECT_LE(result.text.size(), c.source.size() + qel::shader::kMaxImageMacroGrowth);
            size_t stops = 0;
            for (const std::string &issue : result.issues)
                stops += issue.find("nested too deeply") != std::string::npos;
            EXPECT_EQ(stops, c.stops);
            // Where the rewriting stops at a limit, the exact text depends on that limit, so only
            // its size is checked.
            if (!c.expected.empty()) {
                // EXPECT_EQ would print both texts on a failure, which here means megabytes of
                // output.
                EXPECT_TRUE(result.text == c.expected) << "the text differs";
            }
        }
    });
}

TEST(ShaderImageMacros, WithoutACollectorProblemsAreLoggedByTheRoutineThatFindsThem)
{
    // The capture has to be in place before the replacement logs anything. No graphics context is
    // involved, as the replacement works on the text and the shader's uniforms.
    qel::log::Capture capture;
    QelShader shader = QelShader_make("log");
    QelShader_retain(shader);
    // The first use is followed by x instead of a parenthesis; the second is well formed but its
    // image is neither declared nor bound. That gives one problem for each of the two routines.
    std::string text = "IMG_THIS_PIXEL x IMG_THIS_PIXEL(tex)";
    qel::shader::replaceImageMacros(shader, text, QelShaderFile::Fragment, nullptr);
    std::vector<qel::log::Line> lines = capture.lines();
    // Asserted, not just expected, because the indexing below needs both lines to exist.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].file, "QelShader");
    EXPECT_EQ(lines[0].function, "QelShader_replaceImageMacro");
    EXPECT_EQ(lines[0].message, "Syntax error in IMG_THIS_PIXEL: expected '('.");
    EXPECT_EQ(lines[1].function, "QelShader_replaceImageMacros");
    EXPECT_EQ(lines[1].message, "Unknown image \"tex\".");
    QelShader_release(shader);
}

// A problem found many times in one text is told once with its count, and names from the
// text are cut: a text of 7 MB of unterminated uses gives one line, not 700,000.
TEST(ShaderImageMacros, ARepeatedProblemIsToldOnceWithItsCount)
{
    {
        // The surrounding block ends this capture before the later cases, which collect issues
        // instead of reading the log.
        qel::log::Capture capture;
        QelShader shader = QelShader_make("log");
        QelShader_retain(shader);
        // Each use is followed by a blank and then the next use, so the same message arises every
        // time and can be merged under one count.
        std::string text = repeated("IMG_PIXEL ", 700000);
        qel::shader::replaceImageMacros(shader, text, QelShaderFile::Fragment, nullptr);
        QelShader_release(shader);
        std::vector<qel::log::Line> lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].function, "QelShader_replaceImageMacro");
        EXPECT_EQ(lines[0].message, "Syntax error in IMG_PIXEL: expected '('. (700000 times)");
    }

    // Many different unknown images of long names: the first 16 problems told, each name cut,
    // and one line for the rest.
    std::string names;
    std::vector<std::string> unknown;
    for (int i = 0; i < 40; ++i) {
        // Counting from 10 gives every one of the 40 names two digits and so exactly 1002 bytes.
        // With the number in front, the names still differ after they are cut.
        std::string name = std::to_string(i + 10) + std::string(1000, 'n');
        names += "IMG_THIS_PIXEL(" + name + ")\n";
        if (i < 16)
            unknown.push_back("Unknown image \"" + name.substr(0, qel::log::kShownInputBytes) + "... (1002 bytes)\".");
    }
    // 40 names less the 16 that are told leave 24.
    unknown.push_back("24 more problems with the image macros were not reported.");
    // Merging does not depend on the problems being neighbours: the syntax errors before and after
    // the three good uses share one entry with "(2 times)". The unknown name t is used three times
    // and told once, without a count.
    struct Case {
        const char *what;
        std::string source;
        std::vector<std::string> issues;
    } cases[] = {
        {"unterminated two-argument uses", repeated("IMG_NORM_PIXEL(", 100000),
         {"Syntax error in IMG_NORM_PIXEL: expected ',' before the end of the text. (100000 times)"}},
        {"one-argument uses of two kinds, each told with its count",
         "IMG_THIS_PIXEL x " + repeated("IMG_THIS_PIXEL(t) ", 3) + "IMG_THIS_PIXEL y",
         {"Syntax error in IMG_THIS_PIXEL: expected '('. (2 times)", "Unknown image \"t\"."}},
        {"many unknown images", names, unknown},
    };
    perform([&](QelGlContextObj context) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(rewrite(context, c.source, Bound::None).issues, c.issues);
        }
    });
}

// The whole road: a text in the macro dialect samples a 2D image, then, rebuilt for it, a
// rectangle image bound to the same name.
TEST(ShaderImageMacros, OneTextSamplesA2DAndARectangleImage)
{
    // The text declares _tex_imgRect, _tex_imgSize and _tex_flip itself, because the rewrite adds
    // only the sampler while its calls use all three. IMG_PIXEL wants pixels, hence the factor
    // IMG_SIZE: 0.25 on an image 4 wide is pixel 1. The left half of the target shows one macro
    // and the right half the other, so an error in either is seen.
    const char *const fragment =
        "#version 120\n"
        "include(QelGlslImageMacros)\n"
        "//uniform QelImage tex;\n"
        "uniform vec4 _tex_imgRect;\n"
        "uniform vec2 _tex_imgSize;\n"
        "uniform bool _tex_flip;\n"
        "varying vec4 fragmentTextureCoordinate;\n"
        "void main()\n"
        "{\n"
        "\tvec4 byPixel = IMG_PIXEL(tex, fragmentTextureCoordinate.xy * IMG_SIZE(tex));\n"
        "\tvec4 byNorm = IMG_NORM_PIXEL(tex, fragmentTextureCoordinate.xy);\n"
        "\tgl_FragColor = fragmentTextureCoordinate.x < 0.5 ? byPixel : byNorm;\n"
        "}\n";
    perform([&](QelGlContextObj context) {
        QelShader shader = shadertest::fragmentShader(fragment);
        // The two images differ in colour, which tells which one was sampled. The values are in
        // the order blue, green, red, alpha.
        QelImage flat = shadertest::solidImage(context, 4, 2, 10, 20, 30, 255);
        QelImage rectangle = shadertest::rectangleImage(8, 4, 40, 50, 60, 255);

        QelShader_setUniform_QelImage(shader, "tex", flat);
        std::vector<uint8_t> bgra = shadertest::render(context, shader, 4, 4);
        // An empty buffer has no pixel that could differ, so the count below would prove nothing.
        ASSERT_FALSE(bgra.empty());
        EXPECT_EQ(gltest::countOther(bgra, 10, 20, 30, 255), 0u);
        GLuint flatProgram = shader->triangleProgram.glProgram.programName;

        QelShader_setUniform_QelImage(shader, "tex", rectangle);
        bgra = shadertest::render(context, shader, 4, 4);
        ASSERT_FALSE(bgra.empty());
        EXPECT_EQ(gltest::countOther(bgra, 40, 50, 60, 255), 0u);
        // The sampler type is compiled into the program, so the one built for the 2D image cannot
        // serve the rectangle image.
        EXPECT_NE(shader->triangleProgram.glProgram.programName, flatProgram);

        QelImage_release(flat);
        QelImage_release(rectangle);
        QelShader_release(shader);
    });
}

// A fragment-only text of the one-argument macros links with the default vertex text, whose
// isf_FragNormCoord puts every fragment on its own pixel of an image of the target's size, a
// 2D texture (sampled 0..1) or a rectangle texture (sampled in pixels).
TEST(ShaderImageMacros, ThisPixelSamplesTheFragmentsOwnPixel)
{
    // Unequal sides make swapped axes visible.
    const int width = 4, height = 3;
    std::vector<uint8_t> bgra;
    // Each pixel gets its own colour, so a shift by a single pixel is seen. The largest index, 11,
    // gives 220, 35 and 77, so no cast wraps. Pixel (1, 1) has index 5 and holds blue 100, green
    // 155 and red 35.
    for (int i = 0; i < width * height; ++i)
        bgra.insert(bgra.end(), {(uint8_t)(i * 20), (uint8_t)(255 - i * 20), (uint8_t)(i * 7), 255});
    for (const char *macro : {"IMG_THIS_PIXEL", "IMG_THIS_NORM_PIXEL"})
        for (bool rectangle : {false, true}) {
            SCOPED_TRACE(testing::Message() << macro << (rectangle ? " of a rectangle texture" : " of a 2D texture"));
            const std::string fragment = std::string("#version 120\n"
                                                     "//uniform QelImage tex;\n"
                                                     "varying vec2 isf_FragNormCoord;\n"
                                                     "void main() { gl_FragColor = ") +
                                         macro + "(tex); }\n";
            perform([&](QelGlContextObj context) {
                QelImage image = nullptr;  // retained
                if (rectangle) {
                    image = shadertest::rectangleImage(width, height, bgra);
                } else {
                    GLuint texture = QelGlTexturePool_use(context, GL_RGBA, width, height, GL_BGRA);
                    // A failed ASSERT leaves only this lambda, so the other pairs of macro and
                    // texture kind are still tried.
                    ASSERT_NE(texture, 0u);
                    // The call names the texture directly and changes no binding. With 4 bytes to
                    // a pixel the rows meet the default unpack alignment without padding.
                    glTextureSubImage2D(texture, 0, 0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, bgra.data());
                    image = QelImage_make(texture, GL_RGBA, width, height);
                    QelImage_retain(image);
                }
                ASSERT_NE(image, nullptr);
                QelShader shader = shadertest::fragmentShader(fragment);
                QelShader_setUniform_QelImage(shader, "tex", image);
                QelShaderIssues issues;
                // Uploading ahead of the render gives access to the compile and link messages,
                // while the render hands back only pixels.
                EXPECT_TRUE(QelShader_upload(shader, QelMesh_IndividualTriangles, context, &issues))
                    << issues.description();
                // The centre of pixel 1 in a row of 4 lies at 1.5 / 4 = 0.375, the centre of texel
                // 1, and the rectangle texture is read at 0.375 * 4 = 1.5. At a texel centre even
                // linear filtering returns the stored value, so the bytes can be compared exactly.
                EXPECT_EQ(shadertest::render(context, shader, width, height), bgra);
                QelShader_release(shader);
                QelImage_release(image);
            });
        }
}
