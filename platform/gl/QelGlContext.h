#pragma once

// The GL context library: one desktop OpenGL compatibility context on Mesa's surfaceless
// EGL platform (no window, no display server; llvmpipe renders on the CPU), run behind a
// recursive lock.
//
//     QelGlContext_perform([&](QelGlContextObj context) {
//         GLuint texture = QelGlTexturePool_use(context, GL_RGBA, 640, 360, GL_BGRA);
//         ...
//     });
//
// Every GL call must run inside a perform block. The block runs synchronously on the
// calling thread with the context current; blocks nest (an inner perform runs at once,
// on the same context); blocks of different threads run one at a time. There is one
// context, so every GL object (textures, buffers, vertex arrays, framebuffers, shaders,
// programs) is valid in every block, and the handle passed to blocks is the same for the
// life of the process. There is no default framebuffer: draw into framebuffer objects.
//
// When EGL or the context cannot be made, that is logged once and every perform skips
// its block; GL results of the pool functions are then 0 or NULL.

#include "platform/QelExport.h"
#include "platform/gl/QelGl.h"

#include <functional>
#include <map>
#include <utility>

struct QelGlContextRecord;
// The handle of the GL context given to perform blocks (the counterpart of CGLContextObj).
typedef QelGlContextRecord *QelGlContextObj;

#pragma GCC visibility push(default)

// Holds the context for the life of the scope: the outermost scope of a thread takes the
// lock and makes the context current, and its end (also when an exception unwinds it)
// releases the context and the lock. Use QelGlContext_perform unless a scope fits better.
class QelGlContextScope {
public:
    QelGlContextScope();
    ~QelGlContextScope();
    QelGlContextScope(const QelGlContextScope &) = delete;
    QelGlContextScope &operator=(const QelGlContextScope &) = delete;
    // The current context, or NULL when no context could be made.
    QelGlContextObj context() const { return current; }

private:
    QelGlContextObj current;
};

// Runs `block(context)` with the context current (see above); skipped without a context.
template <typename Block>
inline void QelGlContext_perform(Block &&block)
{
    QelGlContextScope scope;
    if (QelGlContextObj context = scope.context())
        std::forward<Block>(block)(context);
}

// Runs `block(context)` now when the context is free or already held by this thread;
// otherwise hands it to the thread holding the context, which runs it when its outermost
// block ends. Never waits for the lock, so it is safe where a blocking perform could
// deadlock (destructors, release paths called with other locks held). Without a context
// the block is dropped.
void QelGlContext_performSoon(std::function<void(QelGlContextObj)> block);

// Whether the context exists (making it on first call).
bool QelGlContext_isAvailable();

// GL_MAX_TEXTURE_SIZE of the context; 0 without a context.
int QelGlContext_getMaxTextureSize();

// Whether the calling thread is inside a perform block.
bool QelGlContext_isCurrentThreadInside();

// The program that the shader code last made current, per GL context handle. It belongs to
// this library; the shader code finds, inserts and overwrites entries while holding its own
// semaphore (QelShaderContext_semaphore) and never removes them. With one context it holds
// at most one entry. Made on first use (so any static initialiser may use it) and never
// destroyed.
std::map<QelGlContextObj, GLuint> &QelShaderContextMap();

// Reports every pending GL error of the context through QelLog with the caller's location
// ("OpenGL error GL_INVALID_ENUM (0x500)."), and returns the first one (GL_NO_ERROR when
// none was pending). A NULL context reports nothing.
GLenum _QGL(QelGlContextObj context, const char *file, int line, const char *function);

#pragma GCC visibility pop
