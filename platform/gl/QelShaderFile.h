#pragma once

// Shader texts for the GL pool: the include table, include expansion, shader files and the
// issue collector that compiles report to.
//
// Include lines. A line of a stage text that holds only `include(name)` (blanks around it
// and a trailing `;` or `//` comment allowed) is replaced by the text registered under that
// name, itself expanded the same way. Each name is expanded once per stage text: a later
// include of the same name becomes an empty line, so pieces may include what they need.
// Issue line numbers keep pointing at the text the caller gave; a problem inside an
// included text is reported at the include line, with the piece's own line in the message.
//
// Registering a piece (once, before the first compile that uses it), in any source file:
//
//     static QelGlInclude projection("QelGlslProjection", R"(
//     uniform mat4 cameraMatrixInverse;
//     vec4 QelGlsl_projectPosition(vec4 position) { ... }
//     )");
//
// Geometry pieces are compiled as "#version 150 compatibility" (see QelGlShader_use):
// write them with `in`/`out` arrays and gl_in[], not the EXT `varying in` forms.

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

// Registers (or replaces) the include text for `name`. Thread-safe.
void QelGlShader_registerInclude(const std::string &name, const std::string &text);

// Registers an include text when constructed: a static object per piece.
struct QelGlInclude {
    QelGlInclude(const char *name, const char *text) { QelGlShader_registerInclude(name, text); }
};

namespace qel::gl {

// A stage text with its include lines expanded, and where each of its lines came from.
struct ExpandedSource {
    struct Origin {
        int line;             // 1-based line of the caller's text holding this line or its include
        std::string include;  // the include the line comes from, "" for the caller's own text
        int includeLine;      // the line within that include's text (0 for the caller's text)
    };
    struct Problem {
        int line;  // 1-based line of the caller's text
        std::string message;
    };
    std::string text;
    std::vector<Origin> lines;  // lines[k] describes line k + 1 of text
    std::vector<Problem> problems;

    // The caller's line and the message prefix for line `expandedLine` (1-based) of text:
    // an included line maps to its include line, with "in include(name), line N: ".
    int originalLine(int expandedLine, std::string *prefix) const;
};

// Expands the include lines of `source`. Unknown includes and include cycles are problems
// (the line stays as it is).
ExpandedSource expandIncludes(std::string_view source);

// A counter that changes whenever an include text is registered.
unsigned includeGeneration();

}  // namespace qel::gl

#pragma GCC visibility pop
