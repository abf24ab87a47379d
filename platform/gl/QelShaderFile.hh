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

#include <optional>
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

// A line directive, `#line N` or `#line N S` (decimal numbers, blanks and a trailing `//`
// comment allowed): N and S, -1 for S when it is not given.
struct LineDirective {
    int line = 0;
    int sourceString = -1;
};
std::optional<LineDirective> lineDirective(std::string_view line);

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
    // A line directive of the caller's own text: its line and the number it gives.
    struct CallerLineDirective {
        int line;
        int number;
    };
    std::string text;
    std::vector<Origin> lines;  // lines[k] describes line k + 1 of text
    std::vector<Problem> problems;
    std::vector<CallerLineDirective> callerLineDirectives;

    // The number the compiler gives line `line` (1-based) of the caller's text as the caller
    // wrote it (each include line one line): the line itself, or as the caller's last line
    // directive before it says (`#line 0` in a GLSL 1.20 text makes the line after it line 1).
    // NoLine stays NoLine.
    int callerLineNumber(int line) const;

    // The caller's line (numbered as callerLineNumber numbers it) and the message prefix of
    // the compiler's line `number` of source string `sourceString`, the compiler numbering the
    // lines of text from 1 and as its line directives say: a line of an include maps to its
    // include line, with "in include(name), line N: ". Where a directive gives two lines the
    // same number, the later one is taken (after the Shadertoy header's `#line 0`, its own
    // lines and the text's first ones have the same numbers). NoLine for a number no line has.
    int originalLine(int sourceString, int number, std::string *prefix) const;

private:
    int callerLineNumber(int line, bool nextLineNamed) const;
};

// Expands the include lines of `source`. Unknown includes and include cycles are problems
// (the line stays as it is).
ExpandedSource expandIncludes(std::string_view source);

// A counter that changes whenever an include text is registered.
unsigned includeGeneration();

}  // namespace qel::gl
