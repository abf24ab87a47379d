#pragma once

// The GL pool library's shader stages and programs: stages compiled from their texts (include
// lines expanded), programs linked from them, and the uniform tables of linked programs.
// Textures and buffers are in QelGlPool.h.
//
// The `use` functions make GL calls and must run inside a QelGlContext_perform block (their
// context argument is the block's). Retain and release only keep books: they may be called
// anywhere, also outside perform and with other locks held; GL objects they free are deleted on
// the context soon after. Everything is thread-safe.
//
// The caches are bounded. A stage or program that somebody holds (a shader keeps the ones it
// uses, a caller counts references with the retain and release below, a linked program holds
// its stages) is never freed. Those that nobody holds are kept for reuse, the most recently
// used first, up to kMostUnusedStages stages and kMostUnusedPrograms programs; past these the
// least recently used are freed and their GL objects deleted. A name that a `use` hands out
// without a reference may be used at once (it is the most recently used), but the stages and
// programs used or let go after it push it out: a caller that keeps a name retains it (or gets
// it from the retaining forms in qel::gl), and a shader does.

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
// name while the cache keeps it (above). A failure's problems go to `issues` with their line in
// `source`, or without `issues` to the log (the first 16, each cut to 256 bytes), at every use
// that fails, a cached failure too: each failed draw's log says why. 0 on failure.
GLuint QelGlShader_use(QelGlContextObj context, GLenum stage, std::string_view source, QelShaderIssues *issues);

// Links the stages (geometry and fragment may be 0 for none), with the attribute "position" at
// location 0. For a geometry stage whose text declares no input or output layout, the missing
// ones come from the element assembly method (0-2 triangles, 3-4 lines, otherwise points: the
// input primitive) and the expected output primitive count (triangle strips of up to 3 x count
// vertices). Cached by the stages, and with a geometry stage by the primitive and the count; the
// label names the program in messages only. Link problems go to `issues`, or to the log, at
// every use that fails, as a stage's do. programName 0 on failure.
QelGlProgram QelGlProgram_use(QelGlContextObj context, const char *label, GLuint vertexShader, GLuint geometryShader,
                              GLuint fragmentShader, int elementAssemblyMethod,
                              unsigned int expectedOutputPrimitiveCount, QelShaderIssues *issues);

// Counts a reference to a stage that QelGlShader_use gave, or gives one back; likewise a program
// that QelGlProgram_use linked (its uniform table lives as long as the program). 0 (a failure)
// is ignored; other names the pool did not make, and releases without a reference, are logged
// and ignored.
void QelGlShader_retain(GLuint name);
void QelGlShader_release(GLuint name);
void QelGlProgram_retain(GLuint programName);
void QelGlProgram_release(GLuint programName);

// The location of an active uniform of the program ("color", "weights", "weights[2]",
// "light.position"), from a table made at link time; -1 for a name the linked program has no
// active uniform of ("x[0]" of a uniform x that is not an array). No GL call.
GLint QelGlProgram_getUniformLocation(QelGlProgram program, std::string_view name);

namespace qel::gl {

// How many stages and programs that nobody holds the caches keep (see above). A failure (name
// 0) is never held, so failures count here too.
constexpr size_t kMostUnusedStages = 64;
constexpr size_t kMostUnusedPrograms = 16;

// QelGlShader_use and QelGlProgram_use that count a reference to what they give (none for 0) in
// the same step as the look-up, so that nothing frees it in between: for holders that keep the
// names, as shaders do, and give them back with QelGlShader_release and QelGlProgram_release.
GLuint useShaderRetained(QelGlContextObj context, GLenum stage, std::string_view source, QelShaderIssues *issues);
QelGlProgram useProgramRetained(QelGlContextObj context, const char *label, GLuint vertexShader,
                                GLuint geometryShader, GLuint fragmentShader, int elementAssemblyMethod,
                                unsigned int expectedOutputPrimitiveCount, QelShaderIssues *issues);

// The entries of the stage and program caches, failures included, and of those the ones that
// nobody holds (poolStatistics() gives the first two with the pool's).
struct ProgramCacheSizes {
    size_t compiledShaders, linkedPrograms;
    size_t unusedShaders, unusedPrograms;
};
ProgramCacheSizes programCacheSizes();

// For tests: how many unused stages and programs the caches keep (at least 1 each; the defaults
// are the constants above); trims at once.
void setProgramCacheLimits(size_t unusedStages, size_t unusedPrograms);

}  // namespace qel::gl

#pragma GCC visibility pop
