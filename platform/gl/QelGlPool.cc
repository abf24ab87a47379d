/*
 * Recycles GL textures and buffers so that repeated requests of the same shape skip allocation. A
 * use call takes a fitting idle object out of the shared Books, or allocates a new one on the
 * current context; the caller then retains it, and the last release makes it idle again, deletes
 * it or hands it to a free callback. A buffer stays in the books from its creation to its
 * eviction, while a texture in use is known there only as long as it is retained. Calls that
 * change the idle lists also trim them under the mutex, collecting names that deleteSoon deletes
 * once the mutex is dropped.
 */
#include "platform/gl/QelGlPool.hh"

#include "platform/gl/QelGlProgram.hh"

#include "platform/QelLog.h"
#include "platform/gl/QelGl.hh"
#include "platform/gl/QelGlContext.hh"

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace {

// The age counts from the last release and is checked only when trim runs, so an object can stay
// idle for longer while the pool is not called.
constexpr double kMaxIdleSeconds = 30;

// Logs the GL errors that are pending before a call whose own error the pool checks, so that
// they are neither mistaken for its failure nor lost.
void reportPendingErrors(QelGlContextObj context, const char *function)
{
    _QGL(context, "QelGlPool", __LINE__, function);
}

// Deletes GL objects on the context soon, from any thread and with any locks held.
void deleteSoon(std::vector<GLuint> textures, std::vector<GLuint> buffers)
{
    // Most calls evict nothing, and this keeps them from touching the context at all.
    if (textures.empty() && buffers.empty())
        return;
    // The block owns the name lists because it may run later on another thread, after this call
    // has returned.
    QelGlContext_performSoon([textures = std::move(textures), buffers = std::move(buffers)](QelGlContextObj) {
        if (!textures.empty())
            glDeleteTextures((GLsizei)textures.size(), textures.data());
        if (!buffers.empty())
            glDeleteBuffers((GLsizei)buffers.size(), buffers.data());
    });
}

// --- Textures and buffers: the books -------------------------------------------------------

struct TextureKey {
    GLenum internalFormat;
    unsigned short width, height;
    bool operator<(const TextureKey &o) const
    {
        return std::tie(internalFormat, width, height) < std::tie(o.internalFormat, o.width, o.height);
    }
};

// A texture that nobody references, waiting to be reused or evicted. Its byte count is stored so
// that removal subtracts exactly what the release added.
struct IdleTexture {
    GLuint name;
    TextureKey key;
    size_t bytes;
    double since;
};

// The count and callback of a texture in use. The entry appears at the first retain and goes at
// the last release, so between calls the count is at least 1.
struct RetainedTexture {
    long references;
    QelGlTextureFreeCallback freeCallback;
    void *freeCallbackContext;
};

// The pool's own record of a buffer, kept while it is in use and while it is idle. A count of 0
// means that it is idle or was handed out and not yet retained.
struct BufferInfo {
    int kind;
    size_t capacity;
    long references;
};

struct IdleBuffer {
    GLuint name;
    int kind;
    size_t capacity;
    double since;
};

// The pool's whole state. Each idle object is in a list ordered by release time, for eviction, and
// in a multimap, for lookup; both and the byte total must change together.
struct Books {
    // Guards every field here, and the member functions expect it to be held. It is not recursive,
    // so nothing that calls back into the pool may run under it.
    std::mutex lock;
    size_t textureByteCap = 256u << 20;
    size_t bufferByteCap = 32u << 20;

    std::list<IdleTexture> idleTextures;  // least recently released first
    // Holds list iterators, which stay valid while other list entries come and go. Several idle
    // textures may share one key.
    std::multimap<TextureKey, std::list<IdleTexture>::iterator> idleTexturesByKey;
    size_t idleTextureBytes = 0;
    std::unordered_map<GLuint, RetainedTexture> retainedTextures;

    std::unordered_map<GLuint, BufferInfo> buffers;  // every buffer the pool made
    std::list<IdleBuffer> idleBuffers;
    // Sorted by kind and then capacity, so lower_bound gives the smallest buffer of a kind that is
    // large enough.
    std::multimap<std::pair<int, size_t>, std::list<IdleBuffer>::iterator> idleBuffersBySize;
    size_t idleBufferBytes = 0;

    void removeIdleTexture(std::list<IdleTexture>::iterator it)
    {
        // Equal keys are common, so the entry is identified by its list iterator; erasing by key
        // would drop the index entries of other textures too.
        auto range = idleTexturesByKey.equal_range(it->key);
        for (auto i = range.first; i != range.second; ++i)
            if (i->second == it) {
                idleTexturesByKey.erase(i);
                break;
            }
        idleTextureBytes -= it->bytes;
        // Erased last, because the steps above still read the key and the byte count through the
        // iterator.
        idleTextures.erase(it);
    }

    void removeIdleBuffer(std::list<IdleBuffer>::iterator it)
    {
        auto range = idleBuffersBySize.equal_range({it->kind, it->capacity});
        for (auto i = range.first; i != range.second; ++i)
            if (i->second == it) {
                idleBuffersBySize.erase(i);
                break;
            }
        idleBufferBytes -= it->capacity;
        idleBuffers.erase(it);
    }

    // Evicts what is over the caps or too old; returns the names to delete.
    void trim(std::vector<GLuint> &textures, std::vector<GLuint> &deadBuffers)
    {
        // Entries are appended at release with the current time, so the front is the oldest and
        // each loop can stop at the first one that is within the cap and young enough. For
        // example, with the cap at 268435456 bytes, 291 idle textures of 921600 bytes (640x360, 4
        // bytes per pixel) fit, and a 292nd evicts the front one.
        double oldest = QelLogGetElapsedTime() - kMaxIdleSeconds;
        while (!idleTextures.empty() &&
               (idleTextureBytes > textureByteCap || idleTextures.front().since < oldest)) {
            textures.push_back(idleTextures.front().name);
            removeIdleTexture(idleTextures.begin());
        }
        while (!idleBuffers.empty() && (idleBufferBytes > bufferByteCap || idleBuffers.front().since < oldest)) {
            deadBuffers.push_back(idleBuffers.front().name);
            // The record must go along with the buffer: GL may give the deleted name to a new
            // object, and a stale entry would accept retains and releases for it.
            buffers.erase(idleBuffers.front().name);
            removeIdleBuffer(idleBuffers.begin());
        }
    }
};

Books &books()
{
    // Constructed on first use, which C++ makes safe when several threads arrive at once.
    static Books b;
    return b;
}

// Works on the texture by name and so disturbs no binding. GL's initial minification filter for a
// 2D texture expects mipmaps, and with only level 0 filled such a texture would be incomplete when
// sampled.
void setTextureDefaults(GLuint texture)
{
    glTextureParameteri(texture, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTextureParameteri(texture, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTextureParameteri(texture, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTextureParameteri(texture, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// Unbinds a pixel buffer from `target` for the life of the object, so that a NULL or client
// pointer means client memory.
class PixelBufferUnbinding {
public:
    PixelBufferUnbinding(GLenum target, GLenum binding) : target(target)
    {
        glGetIntegerv(binding, &previous);
        // With a buffer bound, GL would read a NULL pointer as offset 0 into that buffer and copy
        // its content into the texture.
        if (previous)
            glBindBuffer(target, 0);
    }
    ~PixelBufferUnbinding()
    {
        if (previous)
            glBindBuffer(target, (GLuint)previous);
    }

private:
    GLenum target;
    GLint previous = 0;
};

// A new texture of the target with storage of the size (undefined content) and the pool's
// filters and wrapping; the target's binding and the pixel unpack buffer are left as they
// were. 0 with the GL error when the storage can't be had.
GLuint allocateTexture(GLenum target, GLenum internalFormat, GLsizei width, GLsizei height, GLenum format,
                       GLenum *error)
{
    GLint previous = 0;
    glGetIntegerv(target == GL_TEXTURE_RECTANGLE ? GL_TEXTURE_BINDING_RECTANGLE : GL_TEXTURE_BINDING_2D, &previous);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    // The first bind turns the generated name into a texture object of this target; the calls by
    // name in setTextureDefaults need that object to exist.
    glBindTexture(target, texture);
    {
        PixelBufferUnbinding unbinding(GL_PIXEL_UNPACK_BUFFER, GL_PIXEL_UNPACK_BUFFER_BINDING);
        glTexImage2D(target, 0, (GLint)internalFormat, width, height, 0, format, QelGlTexture_getType(format),
                     nullptr);
        *error = glGetError();
    }
    // The old binding is restored before the error is looked at, so failure and success leave the
    // same state.
    glBindTexture(target, (GLuint)previous);
    if (*error != GL_NO_ERROR) {
        glDeleteTextures(1, &texture);
        return 0;
    }
    setTextureDefaults(texture);
    return texture;
}

// Pending errors are flushed first because allocateTexture takes whatever glGetError returns as
// the outcome of its own allocation.
GLuint makeTexture(QelGlContextObj context, GLenum internalFormat, unsigned short width, unsigned short height,
                   GLenum format)
{
    reportPendingErrors(context, "QelGlTexturePool_use");
    GLenum error = GL_NO_ERROR;
    GLuint texture = allocateTexture(GL_TEXTURE_2D, internalFormat, width, height, format, &error);
    if (!texture)
        QelLog("QelGlPool", __LINE__, "QelGlTexturePool_use",
               "Error: Couldn't allocate a %ux%u texture with internal format %s and format %s: %s.", width, height,
               qel::gl::constantName(internalFormat).c_str(), qel::gl::constantName(format).c_str(),
               qel::gl::constantName(error).c_str());
    return texture;
}

}  // namespace

// --- Textures ----------------------------------------------------------------------------------

GLuint QelGlTexturePool_use(QelGlContextObj context, GLenum internalFormat, unsigned short width, unsigned short height,
                            GLenum format)
{
    if (!context)
        return 0;
    int maxSize = QelGlContext_getMaxTextureSize();
    if (width == 0 || height == 0 || width > maxSize || height > maxSize) {
        QelLog("QelGlPool", __LINE__, "QelGlTexturePool_use",
               "Error: Can't make a %ux%u texture: each side must be 1 to GL_MAX_TEXTURE_SIZE (%d).", width, height,
               maxSize);
        return 0;
    }
    Books &b = books();
    GLuint texture = 0;
    std::vector<GLuint> deadTextures, deadBuffers;
    {
        std::lock_guard<std::mutex> guard(b.lock);
        // The key has no client format, since that only matters when new storage is allocated. A
        // 640x360 request never gets a larger idle texture: unlike buffers, textures must match
        // exactly.
        auto found = b.idleTexturesByKey.find({internalFormat, width, height});
        if (found != b.idleTexturesByKey.end()) {
            texture = found->second->name;
            // Taken out before trim runs, so that trim cannot evict the very texture about to be
            // returned.
            b.removeIdleTexture(found->second);
        }
        b.trim(deadTextures, deadBuffers);
    }
    // Called after the guard's scope has ended: the deletion may run at once on this thread, and
    // no GL work should happen under the books' mutex.
    deleteSoon(std::move(deadTextures), std::move(deadBuffers));
    if (texture) {
        // The previous user may have changed the filters or wrapping, so a reused texture is set
        // up again like a new one.
        setTextureDefaults(texture);
        return texture;
    }
    return makeTexture(context, internalFormat, width, height, format);
}

void QelGlTexture_retain(GLuint name, QelGlTextureFreeCallback freeCallback, void *freeCallbackContext)
{
    if (!name)
        return;
    Books &b = books();
    std::lock_guard<std::mutex> guard(b.lock);
    // emplace leaves an existing entry alone, so callbacks passed by later retains are ignored. A
    // new entry starts at 0 and the increment below makes it 1.
    auto inserted = b.retainedTextures.emplace(name, RetainedTexture{0, freeCallback, freeCallbackContext});
    ++inserted.first->second.references;
}

void QelGlTexture_release(GLenum internalFormat, unsigned short width, unsigned short height, GLuint name,
                          GLenum target)
{
    if (!name)
        return;
    Books &b = books();
    RetainedTexture released{};
    std::vector<GLuint> deadTextures, deadBuffers;
    {
        std::lock_guard<std::mutex> guard(b.lock);
        auto found = b.retainedTextures.find(name);
        if (found == b.retainedTextures.end()) {
            QelLog("QelGlPool", __LINE__, "QelGlTexture_release",
                   "Warning: Texture %u was released without a reference; ignoring the release.", name);
            return;
        }
        if (--found->second.references > 0)
            return;
        // Copied out because the entry is erased here while the callback runs further down,
        // outside the lock, where it may call the pool itself.
        released = found->second;
        b.retainedTextures.erase(found);
        if (!released.freeCallback) {
            if (target == GL_TEXTURE_2D) {
                // The books keep no size or format for a texture in use, so the caller's values
                // become the key. They must be the real ones, or a later use would be given a
                // texture of another shape.
                TextureKey key{internalFormat, width, height};
                size_t bytes = (size_t)width * height * qel::gl::bytesPerPixel(internalFormat);
                b.idleTextures.push_back({name, key, bytes, QelLogGetElapsedTime()});
                b.idleTexturesByKey.emplace(key, std::prev(b.idleTextures.end()));
                b.idleTextureBytes += bytes;
            } else {
                deadTextures.push_back(name);
            }
            // May evict the texture just added, when it alone is larger than the cap, as well as
            // old buffers.
            b.trim(deadTextures, deadBuffers);
        }
    }
    deleteSoon(std::move(deadTextures), std::move(deadBuffers));
    if (released.freeCallback) {
        // The record lives on this stack frame, so the callback must not keep the pointer. The
        // pool has already forgotten the texture, and the callback now decides what becomes of it.
        QelGlTextureRecord record{name, internalFormat, target, width, height, 1, released.freeCallbackContext};
        released.freeCallback(reinterpret_cast<QelImage>(&record));
    }
}

GLenum QelGlTexture_getType(GLenum format)
{
    switch (format) {
    case GL_BGRA:
        // Each pixel is one 32-bit word with alpha in the top byte, which on a little-endian
        // machine is the byte order B, G, R, A in memory.
        return GL_UNSIGNED_INT_8_8_8_8_REV;
    case GL_YCBCR_422_APPLE:
        return GL_UNSIGNED_SHORT_8_8_APPLE;
    case GL_DEPTH_COMPONENT:
        return GL_UNSIGNED_SHORT;
    default:
        return GL_UNSIGNED_BYTE;
    }
}

unsigned char QelGlTexture_getChannelCount(GLenum format)
{
    switch (format) {
    case GL_RED:
    case GL_GREEN:
    case GL_BLUE:
    case GL_ALPHA:
    case GL_ALPHA8:
    case GL_ALPHA16F_ARB:
    case GL_ALPHA32F_ARB:
    case GL_LUMINANCE:
    case GL_LUMINANCE8:
    case GL_LUMINANCE16:
    case GL_LUMINANCE16F_ARB:
    case GL_LUMINANCE32F_ARB:
    case GL_INTENSITY:
    case GL_INTENSITY8:
    case GL_INTENSITY16F_ARB:
    case GL_INTENSITY32F_ARB:
    case GL_R8:
    case GL_R16:
    case GL_R16F:
    case GL_R32F:
    case GL_RED_INTEGER:
    case GL_STENCIL_INDEX:
    case GL_DEPTH_COMPONENT:
    case GL_DEPTH_COMPONENT16:
    case GL_DEPTH_COMPONENT24:
    case GL_DEPTH_COMPONENT32:
    case GL_DEPTH_COMPONENT32F:
        return 1;
    case GL_LUMINANCE_ALPHA:
    case GL_LUMINANCE8_ALPHA8:
    case GL_LUMINANCE16_ALPHA16:
    case GL_LUMINANCE_ALPHA16F_ARB:
    case GL_LUMINANCE_ALPHA32F_ARB:
    case GL_RG:
    case GL_RG8:
    case GL_RG16:
    case GL_RG16F:
    case GL_RG32F:
    case GL_DEPTH_STENCIL:
    // Each pixel has its own luma and shares a chroma pair with its neighbour, which averages to 2
    // values per pixel.
    case GL_YCBCR_422_APPLE:
        return 2;
    case GL_RGB:
    case GL_BGR:
    case GL_RGB4:
    case GL_RGB5:
    case GL_RGB8:
    case GL_RGB10:
    case GL_RGB12:
    case GL_RGB16:
    case GL_RGB16F_ARB:
    case GL_RGB32F_ARB:
    case GL_SRGB:
    case GL_SRGB8:
    case GL_RGB_INTEGER:
    case GL_RGB8UI_EXT:
    case GL_RGB16UI_EXT:
    case GL_RGB32UI_EXT:
    case GL_RGB8I_EXT:
    case GL_RGB16I_EXT:
    case GL_RGB32I_EXT:
        return 3;
    default:
        return 4;
    }
}

// --- Buffers -----------------------------------------------------------------------------------

GLuint QelGlPool_use(QelGlContextObj context, int kind, unsigned long size)
{
    if (!context)
        return 0;
    if (kind != QelGlPool_ArrayBuffer && kind != QelGlPool_ElementArrayBuffer) {
        QelLog("QelGlPool", __LINE__, "QelGlPool_use", "Error: Unknown buffer kind %d.", kind);
        return 0;
    }
    Books &b = books();
    GLuint buffer = 0;
    std::vector<GLuint> deadTextures, deadBuffers;
    {
        std::lock_guard<std::mutex> guard(b.lock);
        // Finds the smallest idle buffer of at least this size, but may run on into the next kind,
        // hence the kind check. The upper limit keeps small requests from tying up large buffers:
        // 1000 bytes accepts capacities from 1000 to 2000, and 10 bytes accepts up to 64.
        auto found = b.idleBuffersBySize.lower_bound({kind, (size_t)size});
        if (found != b.idleBuffersBySize.end() && found->first.first == kind &&
            found->first.second <= std::max<size_t>(2 * (size_t)size, 64)) {
            buffer = found->second->name;
            b.removeIdleBuffer(found->second);
        }
        b.trim(deadTextures, deadBuffers);
    }
    deleteSoon(std::move(deadTextures), std::move(deadBuffers));
    if (buffer)
        return buffer;

    reportPendingErrors(context, "QelGlPool_use");
    // Creating and filling by name leaves the buffer bindings untouched.
    glCreateBuffers(1, &buffer);
    glNamedBufferData(buffer, (GLsizeiptr)size, nullptr, GL_DYNAMIC_DRAW);
    GLenum error = glGetError();
    if (error != GL_NO_ERROR || !buffer) {
        glDeleteBuffers(1, &buffer);
        QelLog("QelGlPool", __LINE__, "QelGlPool_use", "Error: Couldn't allocate a buffer of %lu bytes: %s.", size,
               qel::gl::constantName(error).c_str());
        return 0;
    }
    // The mutex was not held during the GL calls and is taken again just to record the buffer. The
    // count starts at 0, so the caller must retain it before a release is accepted.
    std::lock_guard<std::mutex> guard(b.lock);
    b.buffers[buffer] = {kind, (size_t)size, 0};
    return buffer;
}

void QelGlPool_retainF(GLuint name, const char *file, unsigned int line, const char *function)
{
    if (name == 0)  // no buffer: a mesh that was never uploaded
        return;
    Books &b = books();
    std::lock_guard<std::mutex> guard(b.lock);
    auto found = b.buffers.find(name);
    if (found == b.buffers.end()) {
        QelLog(file, (int)line, function, "Warning: Buffer %u isn't from the buffer pool; ignoring the retain.", name);
        return;
    }
    ++found->second.references;
}

void QelGlPool_releaseF(int kind, unsigned long size, GLuint name, const char *file, unsigned int line,
                        const char *function)
{
    if (name == 0)  // no buffer: a mesh that was never uploaded
        return;
    Books &b = books();
    std::vector<GLuint> deadTextures, deadBuffers;
    {
        std::lock_guard<std::mutex> guard(b.lock);
        auto found = b.buffers.find(name);
        if (found == b.buffers.end() || found->second.references <= 0) {
            QelLog(file, (int)line, function, "Warning: Buffer %u was released without a reference; ignoring the release.",
                   name);
            return;
        }
        BufferInfo &info = found->second;
        // A mismatch is only reported. The buffer is filed below under its recorded kind and
        // capacity, so a wrong argument cannot corrupt the index. A size below the capacity is
        // normal, because a reused buffer may be larger than requested.
        if (info.kind != kind || size > info.capacity)
            QelLog(file, (int)line, function,
                   "Warning: Buffer %u was released as kind %d of %lu bytes, but it is kind %d of %zu bytes.", name,
                   kind, size, info.kind, info.capacity);
        if (--info.references > 0)
            return;
        b.idleBuffers.push_back({name, info.kind, info.capacity, QelLogGetElapsedTime()});
        b.idleBuffersBySize.emplace(std::make_pair(info.kind, info.capacity), std::prev(b.idleBuffers.end()));
        b.idleBufferBytes += info.capacity;
        b.trim(deadTextures, deadBuffers);
    }
    deleteSoon(std::move(deadTextures), std::move(deadBuffers));
}

namespace qel::gl {

PoolStatistics poolStatistics()
{
    PoolStatistics s{};
    {
        Books &b = books();
        std::lock_guard<std::mutex> guard(b.lock);
        s.idleTextures = b.idleTextures.size();
        s.idleTextureBytes = b.idleTextureBytes;
        s.idleBuffers = b.idleBuffers.size();
        s.idleBufferBytes = b.idleBufferBytes;
        s.retainedTextures = b.retainedTextures.size();
    }
    // Read after the mutex is dropped, so these counts may belong to a slightly later moment than
    // the pool's.
    ProgramCacheSizes programs = programCacheSizes();
    s.compiledShaders = programs.compiledShaders;
    s.linkedPrograms = programs.linkedPrograms;
    return s;
}

void setPoolLimits(size_t idleTextureBytes, size_t idleBufferBytes)
{
    Books &b = books();
    std::vector<GLuint> deadTextures, deadBuffers;
    {
        std::lock_guard<std::mutex> guard(b.lock);
        b.textureByteCap = idleTextureBytes;
        b.bufferByteCap = idleBufferBytes;
        // Lower caps take effect at once rather than at the next release.
        b.trim(deadTextures, deadBuffers);
    }
    deleteSoon(std::move(deadTextures), std::move(deadBuffers));
}

// An estimate for the byte cap, computed as channels times bytes per channel: GL_RGBA16F_ARB gives
// 4 * 2 = 8, GL_DEPTH_COMPONENT24 gives 1 * 4 = 4, and formats not listed count one byte per
// channel.
size_t bytesPerPixel(GLenum internalFormat)
{
    size_t channels = QelGlTexture_getChannelCount(internalFormat);
    switch (internalFormat) {
    case GL_RGBA16F_ARB:
    case GL_RGB16F_ARB:
    case GL_LUMINANCE16F_ARB:
    case GL_LUMINANCE_ALPHA16F_ARB:
    case GL_ALPHA16F_ARB:
    case GL_INTENSITY16F_ARB:
    case GL_R16F:
    case GL_RG16F:
    case GL_RGBA16:
    case GL_RGB16:
    case GL_R16:
    case GL_RG16:
    case GL_LUMINANCE16:
    case GL_LUMINANCE16_ALPHA16:
    case GL_DEPTH_COMPONENT16:
        return channels * 2;
    case GL_RGBA32F_ARB:
    case GL_RGB32F_ARB:
    case GL_LUMINANCE32F_ARB:
    case GL_LUMINANCE_ALPHA32F_ARB:
    case GL_ALPHA32F_ARB:
    case GL_INTENSITY32F_ARB:
    case GL_R32F:
    case GL_RG32F:
    case GL_DEPTH_COMPONENT:
    case GL_DEPTH_COMPONENT24:
    case GL_DEPTH_COMPONENT32:
    case GL_DEPTH_COMPONENT32F:
        return channels * 4;
    default:
        return channels;
    }
}

// For a texture without references, the retain and release take its count from 0 to 1 and back,
// which files it as idle. If someone else still holds a reference, it stays in use. The sides are
// narrowed to 16 bits and so must not exceed 65535.
void giveBackToPool(GLuint texture, GLenum internalFormat, uint32_t width, uint32_t height)
{
    QelGlTexture_retain(texture, nullptr, nullptr);
    QelGlTexture_release(internalFormat, (unsigned short)width, (unsigned short)height, texture, GL_TEXTURE_2D);
}

// Must run inside a perform block with no GL error pending, because an earlier error would be
// taken for a failed allocation. The result never becomes idle: a last release with this target
// deletes it, unless a free callback takes it.
GLuint makeRectangleTexture(GLenum internalFormat, uint32_t width, uint32_t height, GLenum *error)
{
    return allocateTexture(GL_TEXTURE_RECTANGLE, internalFormat, (GLsizei)width, (GLsizei)height, GL_BGRA, error);
}

}  // namespace qel::gl
