#pragma once

// The GL context library: one desktop OpenGL compatibility context on Mesa's surfaceless
// EGL platform (no window, no display server; llvmpipe renders on the CPU), run behind a
// recursive lock.
//
//     QelGlContext_perform([&](QelGlContextObj context) {          // C++
//         GLuint texture = QelGlTexturePool_use(context, GL_RGBA, 640, 360, GL_BGRA);
//         ...
//     });
//
//     static void draw(void *state, QelGlContextObj context) { ... }   // C
//     QelGlContext_performF(&state, draw);
//
// Every GL call must run inside a perform block: the library's own and a program's alike, so
// that a program's GL work takes its turn with the library's on the one context. The block
// runs synchronously on the calling thread with the context current; blocks nest (an inner
// perform runs at once, on the same context); blocks of different threads run one at a time.
// There is one context, so every GL object (textures, buffers, vertex arrays, framebuffers,
// shaders, programs) is valid in every block, and the handle passed to blocks is the same for
// the life of the process. There is no default framebuffer: draw into framebuffer objects.
//
// When EGL or the context cannot be made, that is logged once and every perform skips
// its block; GL results of the pool functions are then 0 or NULL.

#include "platform/QelExport.h"
#include "platform/gl/QelGl.h"

// The handle of the GL context given to perform blocks (the counterpart of CGLContextObj).
typedef struct QelGlContextRecord *QelGlContextObj;

QEL_C_BEGIN

// Runs function(context, glContext) with the GL context current, as QelGlContext_perform
// runs its block: `context` is the caller's, passed on as it is; `glContext` is the handle
// that the GL functions of the library take. Skipped without a GL context.
void QelGlContext_performF(void *context, void (*function)(void *context, QelGlContextObj glContext));

QEL_C_END

#ifdef __cplusplus
#include <memory>
#include <type_traits>

// Runs `block(context)` with the context current (see above); skipped without a context. An
// exception the block throws leaves the context and goes on to the caller.
template <typename Block>
inline void QelGlContext_perform(Block &&block)
{
    using BlockType = std::remove_reference_t<Block>;
    QelGlContext_performF(const_cast<void *>(static_cast<const void *>(std::addressof(block))),
                          [](void *context, QelGlContextObj glContext) { (*static_cast<BlockType *>(context))(glContext); });
}
#endif
