#pragma once

// A linked program of the GL pool library, as shader activation hands it out
// (QelShader_activate): its GL name, for the drawing's own uniforms and attributes.

#include "platform/gl/QelGl.h"

// The uniform locations of a linked program (owned by the pool).
struct QelGlUniformTable;

// A linked program as the pool returns it: programName 0 when it could not be linked.
typedef struct QelGlProgram {
    GLuint programName;
    const struct QelGlUniformTable *uniformTable;
} QelGlProgram;
