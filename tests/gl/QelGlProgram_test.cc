/*
 * Checks how shader text becomes cached stages and how stages become cached programs.
 * QelGlShader_use expands include lines, compiles the text and returns the stage, and
 * QelGlProgram_use links stages and returns the program with its uniform locations. Problems go to
 * an issue collector if one is passed and to the log otherwise. Entries that nobody retains count
 * as unused and are dropped, oldest use first, beyond a limit, while a program keeps its own
 * stages alive. The tests share the cache, so several compare counts with a value taken beforehand
 * or set small limits first.
 */
#include "tests/gl/GlTestSupport.h"
#include "platform/gl/QelGlPool.hh"
#include "platform/gl/QelGlProgram.hh"
#include "platform/QelLog.hh"
#include "platform/gl/QelShaderFile.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using gltest::countOther;
using gltest::giveBack;
using gltest::kPositionVertex;
using gltest::perform;
using gltest::pixels;

namespace {
QelGlInclude colourPiece("GlPoolTestColour",
                         "// a piece of five lines\n"
                         "vec4 pieceColour()\n"
                         "{\n"
                         "    return vec4(0.0, 1.0, 0.0, 1.0);\n"
                         "}\n");
// The error sits on the second line of the piece, which lets the tests tell a line inside the
// include from a line of the text that includes it.
QelGlInclude brokenPiece("GlPoolTestBroken",
                         "vec4 brokenColour()\n"
                         "{ return notDeclaredAnywhere; }\n");
}  // namespace

TEST(GlProgram, ShaderIncludesExpandAndIssuesPointAtTheGivenLines)
{
    perform([](QelGlContextObj context) {
        QelShaderIssues issues;
        EXPECT_NE(QelGlShader_use(context, GL_FRAGMENT_SHADER,
                                  "#version 120\ninclude(GlPoolTestColour)\nvoid main() { gl_FragColor = pieceColour(); }\n",
                                  &issues),
                  0u)
            << issues.description();

        const struct {
            const char *source;
            int line;
            const char *message;
        } cases[] = {
            {"#version 120\ninclude(GlPoolTestColour)\nvoid main()\n{\n    gl_FragColor = missingColour;\n}\n", 5,
             "missingColour"},
            {"#version 120\n\ninclude(GlPoolTestBroken)\nvoid main() { gl_FragColor = brokenColour(); }\n", 3,
             "in include(GlPoolTestBroken), line 2: "},
            {"#version 120\ninclude(GlPoolTestNoSuchPiece)\nvoid main() {}\n", 2,
             "Unknown include \"GlPoolTestNoSuchPiece\"."},
        };
        for (const auto &c : cases) {
            // The cases share one collector and the checks read its first entry, so the issues of
            // the case before must be gone.
            issues.clear();
            EXPECT_EQ(QelGlShader_use(context, GL_FRAGMENT_SHADER, c.source, &issues), 0u) << c.source;
            ASSERT_FALSE(issues.isEmpty()) << c.source;
            EXPECT_EQ(issues.issues()[0].stage, QelShaderFile::Fragment);
            EXPECT_EQ(issues.issues()[0].lineNumber, c.line) << issues.description();
            EXPECT_NE(issues.issues()[0].message.find(c.message), std::string::npos) << issues.description();
        }
    });
}

// A text may number its own lines with a line directive, as the Shadertoy node's header does
// (`#line 0` as its last line, so that the fragment text's lines count from 1): an issue names
// the text's own line as the directive numbers it, whatever the includes before it expand to,
// and names an include's line only where the problem is inside the include. Includes inside
// comments are no include lines.
TEST(GlProgram, IssuesNameTheTextsOwnLineAfterALineDirective)
{
    const std::string header = "#version 120\nuniform float iGlobalTime;\n  #line 0\n";
    const std::string glsl330 = "#version 330 core\nout vec4 colour;\n#line 20\n";
    const struct {
        const char *name;
        std::string source;
        int line;
        const char *message;
    } cases[] = {
        {"an error after an include", header + "include(GlPoolTestColour)\nvoid main()\n{\n    gl_FragColor = oops;\n}\n",
         4, "error: `oops' undeclared"},
        {"an error inside an include", header + "\ninclude(GlPoolTestBroken)\nvoid main() { gl_FragColor = brokenColour(); }\n",
         2, "in include(GlPoolTestBroken), line 2: error: `notDeclaredAnywhere' undeclared"},
        {"an error without an include", header + "void main()\n{\n    gl_FragColor = vec4(1.0;\n}\n", 3,
         "error: syntax error"},
        {"GLSL 3.30 numbers the line after the directive with its number",
         glsl330 + "include(GlPoolTestColour)\nvoid main() { colour = oops; }\n", 21, "error: `oops' undeclared"},
        {"an unknown include, numbered as the text numbers it", header + "void main() {}\ninclude(GlPoolTestNoSuchPiece)\n",
         2, "Unknown include \"GlPoolTestNoSuchPiece\"."},
    };
    perform([&](QelGlContextObj context) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            QelShaderIssues issues;
            EXPECT_EQ(QelGlShader_use(context, GL_FRAGMENT_SHADER, c.source, &issues), 0u);
            ASSERT_FALSE(issues.isEmpty());
            EXPECT_EQ(issues.issues()[0].lineNumber, c.line) << issues.description();
            // The message must begin with the expected text, not merely contain it. An error in
            // the text itself would fail here if it wrongly carried the prefix that names an
            // include. The part after the prefix is the GL driver's wording.
            EXPECT_EQ(issues.issues()[0].message.rfind(c.message, 0), 0u) << issues.description();
        }
        // An include line inside a comment stays a comment.
        for (const char *comment : {"/*\ninclude(NoSuchInclude)\n*/\n", "// include(NoSuchInclude)\n",
                                    "float unused; /* include(NoSuchInclude)\ninclude(NoSuchInclude)\n*/\n"}) {
            SCOPED_TRACE(comment);
            QelShaderIssues issues;
            // An include that was really expanded would fail as unknown, so a stage that compiles
            // shows that the line was left alone. The third comment opens after code on its line
            // and has an include at the start of a line inside it.
            EXPECT_NE(QelGlShader_use(context, GL_FRAGMENT_SHADER,
                                      header + comment + "void main() { gl_FragColor = vec4(1.0); }\n", &issues),
                      0u)
                << issues.description();
        }
    });
}

TEST(GlProgram, CompiledStagesAreCachedFailuresToo)
{
    perform([](QelGlContextObj context) {
        const char *good = "#version 120\nvoid main() { gl_FragColor = vec4(0.25); }\n";
        GLuint fragment = QelGlShader_use(context, GL_FRAGMENT_SHADER, good, nullptr);
        EXPECT_NE(fragment, 0u);
        // The text is passed as a fresh copy, so the cache has to recognise it by its characters
        // and not by its address.
        EXPECT_EQ(QelGlShader_use(context, GL_FRAGMENT_SHADER, std::string(good), nullptr), fragment);
        const char *vertexText = "#version 120\nvoid main() { gl_Position = vec4(0.0); }\n";
        EXPECT_NE(QelGlShader_use(context, GL_VERTEX_SHADER, vertexText, nullptr),
                  QelGlShader_use(context, GL_FRAGMENT_SHADER, "#version 120\nvoid main() { }\n", nullptr));

        // A failure is compiled once; its problems go to the log at every use without a
        // collector, the cached failure's as the first's, and to a collector every time.
        const char *bad = "#version 120\nvoid main() { gl_FragColor = oops; }\n";
        // Taken before the first use of the bad text: the three uses below, one of them with a
        // collector, may raise this count by one altogether.
        size_t compiledBefore = qel::gl::poolStatistics().compiledShaders;
        qel::log::Capture capture;
        EXPECT_EQ(QelGlShader_use(context, GL_FRAGMENT_SHADER, bad, nullptr), 0u);
        std::vector<std::string> first = capture.messages();
        EXPECT_GE(first.size(), 2u);
        EXPECT_GE(capture.count("line 2: "), 1u);
        EXPECT_EQ(QelGlShader_use(context, GL_FRAGMENT_SHADER, bad, nullptr), 0u);
        std::vector<std::string> both = capture.messages();
        // The capture keeps collecting, so after the second use it holds the first use's messages
        // twice. The second half must equal the first, entry by entry.
        ASSERT_EQ(both.size(), 2 * first.size());
        EXPECT_TRUE(std::equal(first.begin(), first.end(), both.begin() + (long)first.size()));
        QelShaderIssues issues;
        EXPECT_EQ(QelGlShader_use(context, GL_FRAGMENT_SHADER, bad, &issues), 0u);
        ASSERT_FALSE(issues.isEmpty());
        EXPECT_EQ(issues.issues()[0].lineNumber, 2);
        EXPECT_EQ(qel::gl::poolStatistics().compiledShaders, compiledBefore + 1);

        // The stage kind is refused before the text matters: the same text compiled as a fragment
        // stage above.
        EXPECT_EQ(QelGlShader_use(context, GL_COMPUTE_SHADER, good, nullptr), 0u);
        EXPECT_EQ(capture.count("Unknown shader stage"), 1u);
    });
}

namespace {
// A geometry piece without layout qualifiers: the program's primitive decides them.
QelGlInclude pointToQuad("GlPoolTestPointToQuad",
                         "in vec4 colourForGeometry[];\n"
                         "out vec4 fragmentColour;\n"
                         "void main()\n"
                         "{\n"
                         "    const vec2 corners[4] = vec2[4](vec2(-1, -1), vec2(1, -1), vec2(-1, 1), vec2(1, 1));\n"
                         "    for (int i = 0; i < 4; ++i) {\n"
                         "        fragmentColour = colourForGeometry[0];\n"
                         "        gl_Position = vec4(corners[i], 0.0, 1.0);\n"
                         "        EmitVertex();\n"
                         "    }\n"
                         "    EndPrimitive();\n"
                         "}\n");
// The names link the three stages: this vertex stage writes colourForGeometry, the geometry piece
// reads it as an array and writes fragmentColour, and the fragment stage below reads that. Without
// the geometry stage nothing would write fragmentColour.
const char *const kColourVertex =
    "#version 120\nattribute vec4 position;\nvarying vec4 colourForGeometry;\n"
    "void main() { colourForGeometry = vec4(0.0, 1.0, 0.0, 1.0); gl_Position = position; }\n";
const char *const kColourFragment =
    "#version 120\nvarying vec4 fragmentColour;\nvoid main() { gl_FragColor = fragmentColour; }\n";
}  // namespace

TEST(GlProgram, GeometryStageLinksWithGlsl120Stages)
{
    perform([](QelGlContextObj context) {
        // One point becomes a quad over the whole target.
        std::string geometry = "#version 120\ninclude(GlPoolTestPointToQuad)\n";
        // The geometry text has no layouts of its own, so the last two arguments decide them:
        // primitive 5 gives point input, and a count of 2 gives room for 3 * 2 = 6 output
        // vertices. The piece emits four, which fits.
        GLuint points = gltest::program(context, kColourVertex, kColourFragment, geometry, /*points*/ 5, 2);
        ASSERT_NE(points, 0u);
        GLint input = 0, vertices = 0;
        glGetProgramiv(points, GL_GEOMETRY_INPUT_TYPE, &input);
        glGetProgramiv(points, GL_GEOMETRY_VERTICES_OUT, &vertices);
        EXPECT_EQ(input, GL_POINTS);
        EXPECT_EQ(vertices, 6);
        GLuint target = QelGlTexturePool_use(context, GL_RGBA, 16, 16, GL_BGRA);
        // The position of the point does not matter, because the geometry stage ignores it and
        // emits corners from -1 to 1. All 256 pixels must therefore be green.
        gltest::draw(points, GL_TEXTURE_2D, target, 16, 16, GL_POINTS, {0.5f, 0.5f});
        EXPECT_EQ(countOther(pixels(target, 16, 16), 0, 255, 0, 255), 0u);
        giveBack(target, GL_RGBA, 16, 16);

        // The same stages for lines give another program with line input.
        GLuint lines = gltest::program(context, kColourVertex, kColourFragment, geometry, /*line strip*/ 4, 2);
        // The texts and the count are equal and the primitive alone differs, so with a geometry
        // stage the primitive has to be part of what identifies a program.
        EXPECT_NE(lines, points);
        glGetProgramiv(lines, GL_GEOMETRY_INPUT_TYPE, &input);
        EXPECT_EQ(input, GL_LINES);

        // A geometry text that declares its own layouts keeps them.
        std::string declared = "#version 120\nlayout(lines) in;\nlayout(triangle_strip, max_vertices = 4) out;\n"
                               "include(GlPoolTestPointToQuad)\n";
        // The arguments ask for points and would allow 6 vertices. Lines and 4 in the linked
        // program show that the declared layouts won.
        GLuint own = gltest::program(context, kColourVertex, kColourFragment, declared, /*points*/ 5, 2);
        glGetProgramiv(own, GL_GEOMETRY_INPUT_TYPE, &input);
        glGetProgramiv(own, GL_GEOMETRY_VERTICES_OUT, &vertices);
        EXPECT_EQ(input, GL_LINES);
        EXPECT_EQ(vertices, 4);
    });
}

TEST(GlProgram, ProgramsAreCachedByTheirStagesAndAnswerUniformLocations)
{
    perform([](QelGlContextObj context) {
        const char *fragment = "#version 120\n"
                               "uniform float x;\n"
                               "uniform vec4 a[3];\n"
                               "struct Light { vec4 colour; float strength; };\n"
                               "uniform Light light;\n"
                               "uniform float unused;\n"
                               "void main() { gl_FragColor = x * a[0] + a[2] + light.colour * light.strength; }\n";
        GLuint vs = QelGlShader_use(context, GL_VERTEX_SHADER, kPositionVertex, nullptr);
        GLuint fs = QelGlShader_use(context, GL_FRAGMENT_SHADER, fragment, nullptr);
        QelGlProgram program = QelGlProgram_use(context, "Uniforms", vs, 0, fs, 0, 1, nullptr);
        ASSERT_NE(program.programName, 0u);
        // Label, primitive and count all differ from the first call. The label does not identify a
        // program, and without a geometry stage the other two have nothing to decide, so the same
        // program comes back.
        EXPECT_EQ(QelGlProgram_use(context, "Another label", vs, 0, fs, 1, 7, nullptr).programName,
                  program.programName);

        // The absent names each have their reason: x is no array, a has elements 0 to 2, light is
        // a struct and only its members have locations, unused is never read, and built-in
        // uniforms have no location.
        const struct {
            const char *name;
            bool present;
        } cases[] = {
            {"x", true},        {"x[0]", false},       {"a", true},          {"a[0]", true},
            {"a[2]", true},     {"a[3]", false},       {"light.colour", true}, {"light.strength", true},
            {"light", false},   {"unused", false},     {"missing", false},   {"gl_ModelViewMatrix", false},
        };
        for (const auto &c : cases) {
            GLint expected = c.present ? glGetUniformLocation(program.programName, c.name) : -1;
            EXPECT_EQ(QelGlProgram_getUniformLocation(program, c.name), expected) << c.name;
            // Without this check, a name for which GL itself answered -1 would pass, since both
            // sides would agree on -1.
            if (c.present) {
                EXPECT_GE(expected, 0) << c.name;
            }
        }
        EXPECT_EQ(QelGlProgram_getUniformLocation(program, "a"), QelGlProgram_getUniformLocation(program, "a[0]"));
        // A program that failed to link has the name 0 and no table behind it, and asking it for a
        // uniform must still give -1.
        EXPECT_EQ(QelGlProgram_getUniformLocation(QelGlProgram{0, nullptr}, "x"), -1);
        EXPECT_EQ(glGetAttribLocation(program.programName, "position"), 0);
    });
}

TEST(GlProgram, LinkFailuresGiveNoProgramAndAnIssue)
{
    perform([](QelGlContextObj context) {
        GLuint vs = QelGlShader_use(context, GL_VERTEX_SHADER, kPositionVertex, nullptr);
        GLuint noMain = QelGlShader_use(context, GL_FRAGMENT_SHADER, "#version 120\nvoid helper() { }\n", nullptr);
        // A fragment text without main compiles, because a missing main is an error of linking.
        // The stage must exist here for the failure below to come from the link.
        ASSERT_NE(noMain, 0u);
        QelShaderIssues issues;
        EXPECT_EQ(QelGlProgram_use(context, "Broken", vs, 0, noMain, 0, 1, &issues).programName, 0u);
        ASSERT_FALSE(issues.isEmpty());
        // The linking problem is put down to the stage that lacks main, but it belongs to no
        // source line.
        EXPECT_EQ(issues.issues()[0].stage, QelShaderFile::Fragment) << issues.description();
        EXPECT_EQ(issues.issues()[0].lineNumber, QelShaderIssues::NoLine);

        qel::log::Capture capture;
        // A vertex stage of 0 means none. With no collector passed, the refusal goes to the log
        // and names the program by its label.
        EXPECT_EQ(QelGlProgram_use(context, "No vertex", 0, 0, noMain, 0, 1, nullptr).programName, 0u);
        EXPECT_EQ(capture.count("Program 'No vertex' has no vertex stage."), 1u);
    });
}

TEST(GlProgram, UnusedStagesGoLeastRecentlyUsedFirstAndHeldOnesStay)
{
    perform([](QelGlContextObj context) {
        // At most two unused stages and one unused program may stay in the cache.
        gltest::CacheLimits limits(2, 1);
        qel::log::Capture capture;
        auto use = [&](int n) { return QelGlShader_use(context, GL_FRAGMENT_SHADER, gltest::redFragment(n), nullptr); };
        // Stages that are not unused are held, by a retain or by a linked program. The difference
        // from heldBefore leaves out programs of earlier tests.
        auto heldStages = [] {
            qel::gl::ProgramCacheSizes sizes = qel::gl::programCacheSizes();
            return sizes.compiledShaders - sizes.unusedShaders;
        };
        size_t heldBefore = heldStages();  // by programs cached before, if any
        GLuint held = use(0);
        // Takes the stage out of the unused ones, so the two places there are free for a and b.
        QelGlShader_retain(held);
        GLuint a = use(1), b = use(2);
        size_t entries = qel::gl::programCacheSizes().compiledShaders;
        EXPECT_EQ(use(1), a);  // from the cache, and now used more recently than b
        EXPECT_EQ(qel::gl::programCacheSizes().compiledShaders, entries);
        // The unused stages were a, b in order of use, and asking for a again made the order b, a.
        // This third one exceeds the limit of two, so b goes, although a was compiled before it.
        GLuint c = use(3);
        EXPECT_FALSE(glIsShader(b));
        EXPECT_TRUE(glIsShader(a));
        EXPECT_TRUE(glIsShader(c));

        // Eight more stages pass through the two unused places. The held stage must outlast them,
        // and the number of held ones must have grown by exactly one.
        for (int n = 4; n < 12; ++n)
            use(n);
        EXPECT_EQ(qel::gl::programCacheSizes().unusedShaders, 2u);
        EXPECT_EQ(heldStages(), heldBefore + 1);
        EXPECT_TRUE(glIsShader(held));
        EXPECT_EQ(use(0), held);

        // Given back, it is the most recently used of the unused ones, then goes in its turn.
        QelGlShader_release(held);
        // After the release the unused stages are 11 and the released one. Stage 20 pushes out 11,
        // then stage 21 pushes out the released one.
        use(20);
        EXPECT_TRUE(glIsShader(held));
        use(21);
        EXPECT_FALSE(glIsShader(held));

        // A failure is never held: it goes like any unused stage, and is compiled again when
        // its text comes back after that (each use logs it).
        const std::string bad = "#version 120\nvoid main() { gl_FragColor = oops; }\n";
        // Both uses share one cached failure, which takes one of the two unused places. Stages 30
        // and 31 below then fill both, so the failure is gone when its text comes back.
        for (int round = 0; round < 2; ++round)
            EXPECT_EQ(QelGlShader_use(context, GL_FRAGMENT_SHADER, bad, nullptr), 0u);
        EXPECT_EQ(capture.count("Couldn't compile a shader stage"), 2u);
        EXPECT_EQ(qel::gl::programCacheSizes().unusedShaders, 2u);
        use(30);
        use(31);
        EXPECT_EQ(QelGlShader_use(context, GL_FRAGMENT_SHADER, bad, nullptr), 0u);
        EXPECT_EQ(capture.count("Couldn't compile a shader stage"), 3u);
        EXPECT_EQ(qel::gl::programCacheSizes().unusedShaders, 2u);

        // References the pool did not count are refused, and change nothing.
        const struct {
            std::function<void()> call;
            const char *message;
        } misuses[] = {
            {[&] { QelGlShader_release(held); }, "was released without a reference"},
            {[&] { QelGlShader_retain(987654); }, "isn't from the GL pool"},
            {[&] { QelGlProgram_retain(987654); }, "isn't from the GL pool"},
            {[&] { QelGlProgram_release(987654); }, "was released without a reference"},
        };
        for (const auto &misuse : misuses) {
            // The misuses share two messages and the capture has run since the start of the test,
            // so each call is measured by the increase.
            size_t before = capture.count(misuse.message);
            misuse.call();
            EXPECT_EQ(capture.count(misuse.message), before + 1) << misuse.message;
        }
        // Name 0 stands for no stage, and neither call may disturb the counts.
        QelGlShader_retain(0);
        QelGlShader_release(0);
        EXPECT_EQ(qel::gl::programCacheSizes().unusedShaders, 2u);
    });
}

TEST(GlProgram, UnusedProgramsGoLeastRecentlyUsedFirstAndHoldTheirStages)
{
    perform([](QelGlContextObj context) {
        gltest::CacheLimits limits(1, 1);
        qel::log::Capture capture;
        // Returned with a reference already counted. With room for just one unused stage, an
        // unretained vertex stage would be dropped as soon as the fragment stages are compiled.
        GLuint vertex = qel::gl::useShaderRetained(context, GL_VERTEX_SHADER, kPositionVertex, nullptr);
        ASSERT_NE(vertex, 0u);
        struct Linked {
            GLuint program, fragment;
        };
        // The program holds its fragment stage: the test lets its own reference go.
        auto link = [&](int n) {
            // The reference keeps the stage alive until the program is linked. After the release
            // below the program alone holds it, so the stage lives as long as the program does.
            GLuint fragment = qel::gl::useShaderRetained(context, GL_FRAGMENT_SHADER, gltest::redFragment(n), nullptr);
            GLuint program = QelGlProgram_use(context, "cache", vertex, 0, fragment, 0, 1, nullptr).programName;
            EXPECT_NE(program, 0u) << n;
            QelGlShader_release(fragment);
            return Linked{program, fragment};
        };
        Linked held = link(1);
        QelGlProgram_retain(held.program);
        // The retained program does not count as unused. Programs 2 and 3 compete for the single
        // unused place, and linking 3 pushes out 2.
        Linked second = link(2), third = link(3);
        EXPECT_FALSE(glIsProgram(second.program));
        EXPECT_TRUE(glIsProgram(third.program));
        for (int n = 4; n < 10; ++n)
            link(n);
        EXPECT_TRUE(glIsProgram(held.program));
        EXPECT_TRUE(glIsShader(held.fragment));
        // The fragment name is still valid because the held program keeps that stage alive. The
        // same stages must find the held program and not link a new one.
        EXPECT_EQ(QelGlProgram_use(context, "cache", vertex, 0, held.fragment, 0, 1, nullptr).programName, held.program);
        qel::gl::ProgramCacheSizes sizes = qel::gl::programCacheSizes();
        EXPECT_EQ(sizes.unusedPrograms, 1u);
        EXPECT_EQ(sizes.linkedPrograms, 2u);
        // The vertex stage, the fragment stages of the two programs, and one unused stage.
        EXPECT_EQ(sizes.compiledShaders, 4u);

        // Given back, the program goes in its turn, and its stage after it.
        QelGlProgram_release(held.program);
        link(10);
        EXPECT_FALSE(glIsProgram(held.program));
        link(11);
        EXPECT_FALSE(glIsShader(held.fragment));

        // Programs with a geometry stage hold the layout stage they were linked with, and let it
        // go with them: each output count below needs a layout stage of its own.
        GLuint colourVertex = qel::gl::useShaderRetained(context, GL_VERTEX_SHADER, kColourVertex, nullptr);
        GLuint colourFragment = qel::gl::useShaderRetained(context, GL_FRAGMENT_SHADER, kColourFragment, nullptr);
        GLuint geometry = qel::gl::useShaderRetained(context, GL_GEOMETRY_SHADER_EXT,
                                                     "#version 120\ninclude(GlPoolTestPointToQuad)\n", nullptr);
        // The counts 2 to 7 must give 6 to 21 output vertices. No program is retained, so each new
        // one displaces the one before, and its properties are read before the next is linked.
        for (unsigned count = 2; count < 8; ++count) {
            QelGlProgram program =
                QelGlProgram_use(context, "layouts", colourVertex, geometry, colourFragment, 5, count, nullptr);
            EXPECT_NE(program.programName, 0u) << count;
            GLint vertices = 0;
            glGetProgramiv(program.programName, GL_GEOMETRY_VERTICES_OUT, &vertices);
            EXPECT_EQ(vertices, (GLint)(3 * count));
        }
        // These are the test's own references. The last program still holds its stages, so they
        // stay alive after this loop.
        for (GLuint stage : {vertex, colourVertex, colourFragment, geometry})
            QelGlShader_release(stage);
        // Nothing is held now but the four stages of the last program, and one unused stage.
        sizes = qel::gl::programCacheSizes();
        EXPECT_EQ(sizes.linkedPrograms, 1u);
        EXPECT_LE(sizes.compiledShaders, 5u);
        // The capture covers the whole test, so this shows that no release above was refused and
        // that each one matched a counted reference.
        EXPECT_EQ(capture.count("without a reference"), 0u);
    });
}
