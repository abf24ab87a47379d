#pragma once

// Shader texts for the GL pool: shader files, whose stage texts may hold include lines, and
// the issue collector that compiles report to.
//
// Include lines. A line of a stage text that holds only `include(name)` (blanks around it
// and a trailing `;` or `//` comment allowed) is replaced by the text registered under that
// name, itself expanded the same way. A line that begins inside a block comment, or continues
// the line before it (which ends with a backslash), is no include line. Each name is expanded
// once per stage text: a later include of the same name becomes an empty line, so pieces may
// include what they need.
// Issue line numbers keep pointing at the text the caller gave, numbered as the compiler
// numbers that text: from 1, or as a `#line` directive in it says (a header that ends with
// `#line 0` makes the lines after it count from 1 in GLSL before 3.30). A problem inside an
// included text is reported at the include line, with the piece's own line in the message.
//
// The library registers the pieces its shaders include (QelShader.h names them).

#include "platform/QelExport.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#pragma GCC visibility push(default)

// A named shader with its three stage texts (any may be empty).
class QelShaderFile {
public:
    enum Stage : int { Vertex, Geometry, Fragment };

    QelShaderFile(std::string name, std::string vertexSource, std::string geometrySource,
                  std::string fragmentSource);

    // Reads a fragment text file and, next to it, the vertex and geometry texts of the same
    // stem with the extensions ".vs" and ".gs" when they exist ("blur.fs", "blur.vs"). The
    // name is the file's stem. Nothing when the fragment file cannot be read.
    static std::optional<QelShaderFile> load(const std::string &fragmentPath);

    const std::string &name() const { return shaderName; }
    // The stage texts with their include lines expanded (an unknown include stays as it is,
    // and its compile reports it).
    std::string expandedVertexSource() const;
    std::string expandedGeometrySource() const;
    std::string expandedFragmentSource() const;

    // "vertex", "geometry", "fragment".
    static const char *stageName(Stage stage);

private:
    std::string shaderName;
    std::string vertexSource;
    std::string geometrySource;
    std::string fragmentSource;
};

// Collects the problems of a compile or link; made by the caller, used by one thread.
class QelShaderIssues {
public:
    // The line number of an issue that has none.
    static constexpr int NoLine = -1;

    struct Issue {
        QelShaderFile::Stage stage;
        int lineNumber;  // 1-based line of the caller's stage text, or NoLine
        std::string message;
    };

    void addIssue(QelShaderFile::Stage stage, int lineNumber, std::string message);

    const std::vector<Issue> &issues() const { return list; }
    bool isEmpty() const { return list.empty(); }
    void clear() { list.clear(); }
    // One issue a line: "fragment shader, line 4: error: ..." ("..., no line: ...").
    std::string description() const;

private:
    std::vector<Issue> list;
};

#pragma GCC visibility pop
