#pragma once

// The GL pool library's shader stages and programs: stages compiled from their texts (include
// lines expanded), programs linked from them, and the uniform tables of linked programs.
// Textures and buffers are in QelGlPool.h.
//
// The `use` functions make GL calls and must run inside a QelGlContext_perform block (their
// context argument is the block's). Everything is thread-safe. Compiled stages and linked
// programs are kept for the life of the process (shaders hold on to their names).

#include "platform/QelExport.h"
#include "platform/gl/QelGl.h"
#include "platform/gl/QelGlContext.h"
#include "platform/gl/QelGlProgram.h"
#include "platform/gl/QelShaderFile.h"

#include <stddef.h>

#include <string_view>

#pragma GCC visibility push(default)

// Compiles a stage (GL_VERTEX_SHADER, GL_GEOMETRY_SHADER_EXT or GL_FRAGMENT_SHADER) after
// expanding its include lines (QelShaderFile.h). A geometry stage is compiled as
// "#version 150 compatibility" (its #version line is replaced, or one is added): write it
// with `in`/`out` and gl_in[]; its layout qualifiers may be left to QelGlProgram_use.
// Results are cached by stage and expanded text, failures too, so the same text gives the same
// name. Problems go to `issues` with their line in `source` (a cached failure adds them again);
// without `issues` they are logged, once. 0 on failure.
GLuint QelGlShader_use(QelGlContextObj context, GLenum stage, std::string_view source, QelShaderIssues *issues);

// Links the stages (geometry and fragment may be 0 for none), with the attribute "position" at
// location 0. For a geometry stage whose text declares no input or output layout, the missing
// ones come from the element assembly method (0-2 triangles, 3-4 lines, otherwise points: the
// input primitive) and the expected output primitive count (triangle strips of up to 3 x count
// vertices). Cached by the stages, and with a geometry stage by the primitive and the count; the
// label names the program in messages only. Link problems go to `issues` (or are logged once).
// programName 0 on failure.
QelGlProgram QelGlProgram_use(QelGlContextObj context, const char *label, GLuint vertexShader, GLuint geometryShader,
                              GLuint fragmentShader, int elementAssemblyMethod,
                              unsigned int expectedOutputPrimitiveCount, QelShaderIssues *issues);

// The location of an active uniform of the program ("color", "weights", "weights[2]",
// "light.position"), from a table made at link time; -1 for a name the linked program has no
// active uniform of ("x[0]" of a uniform x that is not an array). No GL call.
GLint QelGlProgram_getUniformLocation(QelGlProgram program, std::string_view name);

namespace qel::gl {

// The entries of the stage and program caches, failures included (poolStatistics() gives them
// with the pool's).
struct ProgramCacheSizes {
    size_t compiledShaders, linkedPrograms;
};
ProgramCacheSizes programCacheSizes();

}  // namespace qel::gl

#pragma GCC visibility pop
