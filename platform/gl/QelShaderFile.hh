#pragma once

// The include table of the GL pool and its expansion of include lines (QelShaderFile.h says
// what an include line is), for the library's own code and the tests.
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

#include "platform/gl/QelShaderFile.h"

#include <string>
#include <string_view>
#include <vector>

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
