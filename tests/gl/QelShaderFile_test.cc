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
    EXPECT_EQ(expanded.originalLine(1, &prefix), 1);
    EXPECT_EQ(prefix, "");
    EXPECT_EQ(expanded.originalLine(3, &prefix), 2);
    EXPECT_EQ(prefix, "in include(ShaderFileTestInner), line 1: ");
    EXPECT_EQ(expanded.originalLine(4, &prefix), 2);
    EXPECT_EQ(prefix, "in include(ShaderFileTestOuter), line 3: ");
    EXPECT_EQ(expanded.originalLine(5, &prefix), 3);
    EXPECT_EQ(expanded.originalLine(7, &prefix), 5);
    EXPECT_EQ(prefix, "");
    EXPECT_EQ(expanded.originalLine(8, &prefix), QelShaderIssues::NoLine);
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
