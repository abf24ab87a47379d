#pragma once

// The shader activation's part for the library's drawing code.

#include "type/QelShader.h"

namespace qel::shader {

// Makes the per-context map of current programs (QelShaderContextMap) say what GL has current
// in the context, which a caller's own GL work may have changed behind the shader code's back
// (glUseProgram): the next activation then binds its program unless that is the one current.
// Call inside a perform block of that context.
void adoptCurrentProgram(QelGlContextObj glContext);

}  // namespace qel::shader
