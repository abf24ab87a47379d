#pragma once

// The GL context library's own parts for the library: the scope that holds the context, the
// perform that never waits, what is known of the context, the shader code's per-context
// program map and the GL error check.

#include "platform/gl/QelGl.h"
#include "platform/gl/QelGlContext.h"

#include <functional>
#include <map>

// Holds the context for the life of the scope: the outermost scope of a thread takes the
// lock and makes the context current, and its end (also when an exception unwinds it)
// releases the context and the lock. QelGlContext_perform runs its block in one.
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
