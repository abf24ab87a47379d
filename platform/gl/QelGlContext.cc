#include "platform/gl/QelGlContext.hh"

#include "platform/QelLog.h"
#include "platform/gl/QelGl.hh"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

struct QelGlContextRecord {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    GLint maxTextureSize = 0;
};

std::map<QelGlContextObj, GLuint> &QelShaderContextMap()
{
    static auto *map = new std::map<QelGlContextObj, GLuint>;
    return *map;
}

namespace {

std::recursive_mutex &contextLock()
{
    static std::recursive_mutex lock;
    return lock;
}

// How many scopes the thread has open; the context is current on it while above 0.
thread_local int scopeDepth = 0;
// eglBindAPI is per thread, and a release (EGL_NO_CONTEXT) acts on the bound API's context.
thread_local bool openGlApiBound = false;

struct Deferred {
    std::mutex lock;
    std::vector<std::function<void(QelGlContextObj)>> blocks;
    std::atomic<bool> pending{false};
};

Deferred &deferred()
{
    static Deferred d;
    return d;
}

// Shaders written for other platforms' GL (Shadertoy texts among them) put #extension
// directives after other text, which the GLSL rules refuse; Mesa accepts them with its driver
// option allow_glsl_extension_directive_midshader. Driver options are read from the
// environment when the display is initialised, so it is set when the library is loaded,
// before any thread that could read the environment meanwhile. A value the user set stays;
// without MESA_DEBUG Mesa is told not to announce the override on every run ("silent" only
// hushes messages, which a release build of Mesa does not print anyway).
struct DriverOptions {
    DriverOptions()
    {
        if (getenv("allow_glsl_extension_directive_midshader"))
            return;
        setenv("allow_glsl_extension_directive_midshader", "true", 0);
        setenv("MESA_DEBUG", "silent", 0);
    }
} driverOptions;

bool hasExtension(const char *extensions, const char *name)
{
    if (!extensions)
        return false;
    size_t length = strlen(name);
    for (const char *p = extensions; (p = strstr(p, name)); p += length)
        if ((p == extensions || p[-1] == ' ') && (p[length] == ' ' || p[length] == '\0'))
            return true;
    return false;
}

void bindOpenGlApi()
{
    if (!openGlApiBound) {
        eglBindAPI(EGL_OPENGL_API);
        openGlApiBound = true;
    }
}

QelGlContextRecord *makeContext()
{
    auto fail = [](const char *what) -> QelGlContextRecord * {
        QelLog("QelGlContext", __LINE__, "QelGlContext_perform",
               "Error: Couldn't start OpenGL: %s (EGL error 0x%x). GL work is skipped.", what, eglGetError());
        return nullptr;
    };
    EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY)
        return fail("no surfaceless EGL display");
    if (!eglInitialize(display, nullptr, nullptr))
        return fail("eglInitialize failed");
    const char *extensions = eglQueryString(display, EGL_EXTENSIONS);
    if (!hasExtension(extensions, "EGL_KHR_no_config_context") && !hasExtension(extensions, "EGL_MESA_configless_context"))
        return fail("the display cannot make a context without a config");
    if (!hasExtension(extensions, "EGL_KHR_surfaceless_context"))
        return fail("the display cannot make a context current without a surface");
    bindOpenGlApi();
    if (eglQueryAPI() != EGL_OPENGL_API)
        return fail("desktop OpenGL is not available");

    std::vector<EGLint> attributes = {EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT};
    // Handing the context from thread to thread need not flush it: it is the same context.
    if (hasExtension(extensions, "EGL_KHR_context_flush_control")) {
        attributes.push_back(EGL_CONTEXT_RELEASE_BEHAVIOR_KHR);
        attributes.push_back(EGL_CONTEXT_RELEASE_BEHAVIOR_NONE_KHR);
    }
    attributes.push_back(EGL_NONE);
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes.data());
    if (context == EGL_NO_CONTEXT)
        return fail("eglCreateContext failed");
    if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        eglDestroyContext(display, context);
        return fail("eglMakeCurrent failed");
    }
    GLint major = 0, minor = 0, maxTextureSize = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTextureSize);
    if (QelIsDebugEnabled())
        QelLog("QelGlContext", __LINE__, "QelGlContext_perform", "OpenGL %s on %s",
               (const char *)glGetString(GL_VERSION), (const char *)glGetString(GL_RENDERER));
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (major * 10 + minor < 32) {
        eglDestroyContext(display, context);
        return fail("OpenGL 3.2 or later is needed");
    }
    auto *record = new QelGlContextRecord;
    record->display = display;
    record->context = context;
    record->maxTextureSize = maxTextureSize;
    return record;
}

QelGlContextRecord *sharedContext()
{
    static QelGlContextRecord *record = makeContext();
    return record;
}

void runDeferred(QelGlContextObj context)
{
    Deferred &d = deferred();
    while (d.pending.load(std::memory_order_acquire)) {
        std::vector<std::function<void(QelGlContextObj)>> blocks;
        {
            std::lock_guard<std::mutex> guard(d.lock);
            blocks.swap(d.blocks);
            d.pending.store(false, std::memory_order_relaxed);
        }
        for (auto &block : blocks) {
            try {
                block(context);
            } catch (const std::exception &e) {
                QelLog("QelGlContext", __LINE__, "QelGlContext_performSoon", "Error: A deferred GL block threw: %s", e.what());
            } catch (...) {
                QelLog("QelGlContext", __LINE__, "QelGlContext_performSoon", "Error: A deferred GL block threw.");
            }
        }
    }
}

}  // namespace

QelGlContextScope::QelGlContextScope() : current(nullptr)
{
    QelGlContextRecord *record = sharedContext();
    if (!record)
        return;
    contextLock().lock();
    if (scopeDepth == 0) {
        bindOpenGlApi();
        if (!eglMakeCurrent(record->display, EGL_NO_SURFACE, EGL_NO_SURFACE, record->context)) {
            static std::atomic<bool> logged{false};
            if (!logged.exchange(true))
                QelLog("QelGlContext", __LINE__, "QelGlContext_perform",
                       "Error: Couldn't make the GL context current (EGL error 0x%x).", eglGetError());
            contextLock().unlock();
            return;
        }
        scopeDepth = 1;
        runDeferred(record);
    } else {
        ++scopeDepth;
    }
    current = record;
}

QelGlContextScope::~QelGlContextScope()
{
    if (!current)
        return;
    if (scopeDepth == 1) {
        runDeferred(current);
        eglMakeCurrent(current->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    --scopeDepth;
    contextLock().unlock();
}

void QelGlContext_performF(void *context, void (*function)(void *context, QelGlContextObj glContext))
{
    if (!function)
        return;
    QelGlContextScope scope;
    if (QelGlContextObj glContext = scope.context())
        function(context, glContext);
}

void QelGlContext_performSoon(std::function<void(QelGlContextObj)> block)
{
    QelGlContextRecord *record = sharedContext();
    if (!record || !block)
        return;
    if (scopeDepth > 0) {
        block(record);
        return;
    }
    if (contextLock().try_lock()) {
        QelGlContextScope scope;
        contextLock().unlock();
        if (scope.context())
            block(scope.context());
        return;
    }
    Deferred &d = deferred();
    {
        std::lock_guard<std::mutex> guard(d.lock);
        d.blocks.push_back(std::move(block));
        d.pending.store(true, std::memory_order_release);
    }
    // The holder may have passed its last look at the queue: if the lock is free now, run
    // the queue here (opening a scope runs it).
    if (contextLock().try_lock()) {
        QelGlContextScope scope;
        contextLock().unlock();
    }
}

bool QelGlContext_isAvailable()
{
    return sharedContext() != nullptr;
}

int QelGlContext_getMaxTextureSize()
{
    QelGlContextRecord *record = sharedContext();
    return record ? record->maxTextureSize : 0;
}

bool QelGlContext_isCurrentThreadInside()
{
    return scopeDepth > 0;
}

GLenum _QGL(QelGlContextObj context, const char *file, int line, const char *function)
{
    if (!context)
        return GL_NO_ERROR;
    GLenum first = GL_NO_ERROR;
    // A lost context can report errors for ever: stop after a handful.
    for (int i = 0; i < 16; ++i) {
        GLenum error = glGetError();
        if (error == GL_NO_ERROR)
            break;
        if (first == GL_NO_ERROR)
            first = error;
        QelLog(file, line, function, "OpenGL error %s (0x%x).", qel::gl::constantName(error).c_str(), error);
    }
    return first;
}
