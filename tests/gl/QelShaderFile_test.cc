#include "platform/gl/QelShaderFile.hh"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace {
QelGlInclude outer("ShaderFileTestOuter", "// outer\ninclude(ShaderFileTestInner)\nfloat outer() { return inner(); }");
QelGlInclude inner("ShaderFileTestInner", "float inner() { return 1.0; }\n");
QelGlInclude cycleA("ShaderFileTestCycleA", "include(ShaderFileTestCycleB)\n");
QelGlInclude cycleB("ShaderFileTestCycleB", "include(ShaderFileTestCycleA)\n");
}  // namespace

TEST(ShaderFile, IncludeLinesExpandOnceEachAndKeepTheirOrigins)
{
    qel::gl::ExpandedSource expanded = qel::gl::expandIncludes(
        "#version 120\n"
        "  include( ShaderFileTestOuter );  // blanks, semicolon and comment\n"
        "include(ShaderFileTestInner)\n"
        "float x = include(ShaderFileTestInner);\n"
        "void main() {}");
    EXPECT_TRUE(expanded.problems.empty());
    EXPECT_EQ(expanded.text,
              "#version 120\n"
              "// outer\n"
              "float inner() { return 1.0; }\n"
              "float outer() { return inner(); }\n"
              "\n"  // the second include of the inner piece
              "float x = include(ShaderFileTestInner);\n"
              "void main() {}");
    std::string prefix;
    EXPECT_EQ(expanded.originalLine(0, 1, &prefix), 1);
    EXPECT_EQ(prefix, "");
    EXPECT_EQ(expanded.originalLine(0, 3, &prefix), 2);
    EXPECT_EQ(prefix, "in include(ShaderFileTestInner), line 1: ");
    EXPECT_EQ(expanded.originalLine(0, 4, &prefix), 2);
    EXPECT_EQ(prefix, "in include(ShaderFileTestOuter), line 3: ");
    EXPECT_EQ(expanded.originalLine(0, 5, &prefix), 3);
    EXPECT_EQ(expanded.originalLine(0, 7, &prefix), 5);
    EXPECT_EQ(prefix, "");
    EXPECT_EQ(expanded.originalLine(0, 8, &prefix), QelShaderIssues::NoLine);
}

// After a line directive the compiler numbers the lines as it says: a GLSL 1.20 text's `#line 0`
// makes the line after it line 1, a GLSL 3.30 text's `#line 10` makes it line 10. The caller's
// own lines keep the numbers the directive gives them, however long the pieces included before
// them; a piece's lines map to their include line, numbered in the same way.
TEST(ShaderFile, LineDirectivesNumberTheCallersLines)
{
    // The header's last line is `#line 0`; its own lines 1 and 2 share their numbers with the
    // text's first lines, and the later lines are taken. The include on the text's line 1
    // expands to three lines (numbered 1 to 3), and the text's lines 2 and 3 are numbered 4 and 5.
    const char *const header = "#version 120\nuniform float t;\n#line 0\n";
    const std::string withInclude = std::string(header) + "include(ShaderFileTestOuter)\nfoo\nbar\n";
    const struct {
        const char *name;
        std::string text;
        int sourceString, number;  // as the compiler numbers the expanded text
        int line;                  // as the caller's text numbers its lines
        const char *prefix;
    } cases[] = {
        {"after an include", withInclude, 0, 5, 3, ""},
        {"inside an include", withInclude, 0, 2, 1, "in include(ShaderFileTestInner), line 1: "},
        {"inside a nested include's includer", withInclude, 0, 3, 1, "in include(ShaderFileTestOuter), line 3: "},
        {"without one", std::string(header) + "foo\nbar\n", 0, 2, 2, ""},
        {"without a directive", "#version 120\ninclude(ShaderFileTestInner)\nfoo\n", 0, 3, 3, ""},
        {"GLSL 3.30", "#version 330 core\n#line 10\ninclude(ShaderFileTestInner)\nfoo\n", 0, 11, 11, ""},
        {"a directive with a source string", "#version 120\n#line 0 7\nfoo\nbar\n", 7, 2, 2, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel::gl::ExpandedSource expanded = qel::gl::expandIncludes(c.text);
        std::string prefix;
        EXPECT_EQ(expanded.originalLine(c.sourceString, c.number, &prefix), c.line);
        EXPECT_EQ(prefix, c.prefix);
    }
    qel::gl::ExpandedSource expanded = qel::gl::expandIncludes(header);
    EXPECT_EQ(expanded.originalLine(0, 9, nullptr), QelShaderIssues::NoLine);
    EXPECT_EQ(expanded.originalLine(1, 1, nullptr), QelShaderIssues::NoLine);
    EXPECT_EQ(expanded.callerLineNumber(2), 2);
    EXPECT_EQ(expanded.callerLineNumber(4), 1);
}

// A line inside a block comment, a line that continues the one before it (which ends with a
// backslash), or one after `//` is no include line, and stays as it is.
TEST(ShaderFile, IncludesInCommentsAreNotExpanded)
{
    const char *const texts[] = {
        "/*\ninclude(ShaderFileTestNothing)\n*/\n",
        "/* a comment\n   include(ShaderFileTestNothing)\n   that ends here */ float x;\n",
        "float x; /* starts here\ninclude(ShaderFileTestNothing)\n*/\n",
        "// include(ShaderFileTestNothing)\n",
        "// a comment that goes on \\\ninclude(ShaderFileTestNothing)\n",
        "#define PIECE \\\ninclude(ShaderFileTestNothing)\n",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        qel::gl::ExpandedSource expanded = qel::gl::expandIncludes(text);
        EXPECT_TRUE(expanded.problems.empty());
        EXPECT_EQ(expanded.text, text);
    }
    // Once a comment ends, include lines are include lines again.
    qel::gl::ExpandedSource expanded =
        qel::gl::expandIncludes("/* include(ShaderFileTestInner)\n*/\ninclude(ShaderFileTestInner)\n/**/ x\n");
    EXPECT_EQ(expanded.text, "/* include(ShaderFileTestInner)\n*/\nfloat inner() { return 1.0; }\n/**/ x\n");
}

TEST(ShaderFile, UnknownIncludesAndCyclesAreProblemsAtTheirLines)
{
    qel::gl::ExpandedSource expanded =
        qel::gl::expandIncludes("#version 120\ninclude(ShaderFileTestNothing)\ninclude(ShaderFileTestCycleA)\n");
    ASSERT_EQ(expanded.problems.size(), 2u);
    EXPECT_EQ(expanded.problems[0].line, 2);
    EXPECT_EQ(expanded.problems[0].message, "Unknown include \"ShaderFileTestNothing\".");
    EXPECT_EQ(expanded.problems[1].line, 3);
    EXPECT_EQ(expanded.problems[1].message,
              "in include(ShaderFileTestCycleB): Include cycle through \"ShaderFileTestCycleA\".");
}

TEST(ShaderFile, LoadsTheStagesNextToTheFragmentFile)
{
    char folder[] = "/tmp/qel-shaderfile-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string base = std::string(folder) + "/glow";
    std::ofstream(base + ".fs") << "#version 120\ninclude(ShaderFileTestInner)\nvoid main() {}\n";
    std::ofstream(base + ".vs") << "#version 120\nvoid main() { gl_Position = vec4(0.0); }\n";

    std::optional<QelShaderFile> file = QelShaderFile::load(base + ".fs");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->name(), "glow");
    EXPECT_EQ(file->expandedFragmentSource(), "#version 120\nfloat inner() { return 1.0; }\nvoid main() {}\n");
    EXPECT_EQ(file->expandedVertexSource(), "#version 120\nvoid main() { gl_Position = vec4(0.0); }\n");
    EXPECT_EQ(file->expandedGeometrySource(), "");
    EXPECT_FALSE(QelShaderFile::load(base + ".missing.fs").has_value());

    unlink((base + ".fs").c_str());
    unlink((base + ".vs").c_str());
    rmdir(folder);
}

TEST(ShaderFile, IssuesDescribeTheirStageAndLine)
{
    QelShaderIssues issues;
    EXPECT_TRUE(issues.isEmpty());
    issues.addIssue(QelShaderFile::Fragment, 4, "error: no function with name 'foo'");
    issues.addIssue(QelShaderFile::Geometry, QelShaderIssues::NoLine, "Unknown image \"tex\".");
    EXPECT_EQ(issues.description(),
              "fragment shader, line 4: error: no function with name 'foo'\n"
              "geometry shader, no line: Unknown image \"tex\".\n");
}
