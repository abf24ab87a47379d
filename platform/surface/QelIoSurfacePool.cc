// The owner's side of interprocess images: the pool of surfaces it renders into and publishes,
// their objects and clean-up, and the upload of a received surface into a GL texture.

#include "platform/surface/QelIoSurface.hh"
#include "platform/surface/QelIoSurfaceObject.hh"

#include "platform/gl/QelGlPixelStore.hh"
#include "platform/gl/QelGlPool.hh"
#include "platform/QelLog.h"
#include "platform/gl/QelGl.hh"
#include "platform/gl/QelGlContext.hh"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <type_traits>

using namespace qel::surface;

static_assert(std::is_same_v<GLuint, decltype(QelIoSurfaceRecord::texture)>);

namespace {

void writeUint32(uint8_t *p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(value >> (8 * i));
}

// The size limit of a side of a surface the pool makes: the context's texture limit (a guess
// without one).
uint32_t maxSide()
{
    int max = QelGlContext_getMaxTextureSize();
    return max > 0 ? (uint32_t)max : 16384;
}

// --- The objects this process owns, for their removal -------------------------------------

// The descriptor of each object this process owns, with a shared lock on it (flock) for as
// long as it is kept: the lock is what tells a live owner's objects from leftovers, in any pid
// namespace. It belongs to the descriptor's open file, not to the process: a receiver's own
// opening and closing of the object (in this process too) leaves it alone, and a child forked
// without exec (the descriptors close on exec) holds the objects as long as it lives.
struct Owned {
    std::mutex lock;
    std::map<uint32_t, int> descriptors;  // by id
    pid_t pid = getpid();
};

// Frees the object's memory and unlinks it, still holding its lock. Its memory goes at once,
// also while a receiver still has it mapped (as the runner client keeps the mappings of the
// last objects it read), which then fails its reads: an unlinked object that a mapping kept
// alive would hold its room in /dev/shm that long.
void removeObject(uint32_t id, int fd)
{
    (void)!ftruncate(fd, 0);
    shm_unlink(objectName(id).c_str());
    close(fd);
}

Owned &owned()
{
    // Never destroyed: the exit handler may run after static destructors.
    static Owned *o = new Owned;
    return *o;
}

void unlinkOwnedAtExit()
{
    Owned &o = owned();
    std::lock_guard<std::mutex> guard(o.lock);
    if (getpid() != o.pid)
        return;  // a forked child: the objects are its parent's
    for (auto [id, fd] : o.descriptors)
        removeObject(id, fd);
    o.descriptors.clear();
}

// --- Making and opening objects -----------------------------------------------------------

uint32_t randomId()
{
    static std::mutex lock;
    static std::mt19937 generator = [] {
        uint32_t seed[8];
        if (getrandom(seed, sizeof seed, 0) != (ssize_t)sizeof seed)
            for (uint32_t &s : seed)
                s = (uint32_t)std::random_device()();
        std::seed_seq sequence(std::begin(seed), std::end(seed));
        return std::mt19937(sequence);
    }();
    std::lock_guard<std::mutex> guard(lock);
    return std::uniform_int_distribution<uint32_t>(1, kMaxId)(generator);
}

void writeHeader(uint8_t *mapping, uint32_t width, uint32_t height)
{
    memset(mapping, 0, kHeaderSize);
    writeUint32(mapping + kVersionOffset, kVersion);
    writeUint32(mapping + kWidthOffset, width);
    writeUint32(mapping + kHeightOffset, height);
    writeUint32(mapping + kBytesPerRowOffset, 4 * width);
    memcpy(mapping + kPixelFormatOffset, kPixelFormat, 4);
    writeUint32(mapping + kOwnerPidOffset, (uint32_t)getpid());
    // The magic goes last, with a release store: a header with it is complete.
    uint64_t magic;
    memcpy(&magic, kMagic, sizeof magic);
    std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(mapping + kMagicOffset)).store(magic, std::memory_order_release);
}

// Why a new object could not be made.
struct MakeFailure {
    int error = 0;             // errno
    const char *step = "";     // what failed
};

// Reserves the object's memory: the pages of a shared-memory object are otherwise found only
// when they are first written, and a /dev/shm without room for them then kills the writer
// with SIGBUS. EINTR (a signal during a large reservation) is tried again.
std::atomic<int> forcedReservationFailure{0};

int reserve(int fd, size_t size)
{
    if (int forced = forcedReservationFailure.load(std::memory_order_relaxed))
        return forced;
    int error;
    while ((error = posix_fallocate(fd, 0, (off_t)size)) == EINTR)
        ;
    return error;
}

// A new object of the size, its memory reserved, mapped, with its header; NULL on failure
// (`failure` says why; the caller logs it).
QelIoSurfaceRecord *createObject(uint32_t width, uint32_t height, MakeFailure &failure)
{
    size_t size = kHeaderSize + (size_t)4 * width * height;
    for (int attempt = 0; attempt < 64; ++attempt) {
        uint32_t id = randomId();
        std::string name = objectName(id);
        int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            failure = {errno, "create"};
            return nullptr;
        }
        // Held from here on. A scan that took the new, still empty object for a leftover first
        // holds it (the lock fails) or has removed it (the name is gone or another's): then
        // another id.
        struct stat made, named;
        if (flock(fd, LOCK_SH | LOCK_NB) != 0 || fstat(fd, &made) != 0 ||
            stat(("/dev/shm" + name).c_str(), &named) != 0 || made.st_dev != named.st_dev ||
            made.st_ino != named.st_ino) {
            close(fd);
            continue;
        }
        void *mapping = MAP_FAILED;
        failure = {reserve(fd, size), "reserve the memory of"};
        if (failure.error == 0) {
            mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
            if (mapping == MAP_FAILED)
                failure = {errno, "map"};
        }
        if (mapping == MAP_FAILED) {
            close(fd);
            shm_unlink(name.c_str());
            return nullptr;
        }
        {
            Owned &o = owned();
            std::lock_guard<std::mutex> guard(o.lock);
            o.descriptors[id] = fd;
        }
        auto *surface = new QelIoSurfaceRecord(id, width, height, mapping, true);
        writeHeader(surface->mapping, width, height);
        return surface;
    }
    failure = {EEXIST, "find a free id for"};
    return nullptr;
}

void destroyObject(QelIoSurfaceRecord *surface)
{
    {
        Owned &o = owned();
        std::lock_guard<std::mutex> guard(o.lock);
        auto found = o.descriptors.find(surface->id);
        if (found != o.descriptors.end()) {
            removeObject(found->first, found->second);
            o.descriptors.erase(found);
        }
    }
    QelIoSurface_release(surface);
}

// --- The pool -----------------------------------------------------------------------------

struct Pool {
    std::mutex lock;
    std::vector<QelIoSurfaceRecord *> surfaces;
    size_t maxSurfaces = 8;
    double reuseSeconds = 1.0;
    std::once_flag started;
    // The last attempt to make an object failed: that was logged, and the next failures are
    // not, until one is made again.
    bool cannotMake = false;
};

Pool &pool()
{
    static Pool *p = new Pool;
    return *p;
}

bool isSignalled(const QelIoSurfaceRecord *surface)
{
    return surface->sequence(kSignalSequenceOffset).load(std::memory_order_acquire) >= surface->publishedSequence;
}

bool isReusable(const QelIoSurfaceRecord *surface, double time, double reuseSeconds)
{
    using State = QelIoSurfaceRecord::State;
    return surface->state == State::Published &&
           (isSignalled(surface) || time - surface->disusedAt >= reuseSeconds);
}

// The rectangle texture the surface's pixels are read from; 0 on failure (logged).
GLuint makeTexture(QelGlContextObj context, uint32_t width, uint32_t height)
{
    _QGL(context, "QelIoSurface", __LINE__, "QelIoSurfacePool_use");
    GLenum error = GL_NO_ERROR;
    GLuint texture = qel::gl::makeRectangleTexture(GL_RGBA, width, height, &error);
    if (!texture)
        QelLog("QelIoSurface", __LINE__, "QelIoSurfacePool_use", "Error: Couldn't allocate a %ux%u surface texture: %s.",
               width, height, qel::gl::constantName(error).c_str());
    return texture;
}

// The pool hands the surface out: from now until it is published its pixels may be written.
// The write sequence goes one above the publish sequence before any of them is (the release
// fence keeps the mark ahead of the writes that follow), so that a receiver that copies
// meanwhile finds its copy torn. A surface given back unwritten loses the mark again.
void markWriting(QelIoSurfaceRecord *surface, bool writing)
{
    surface->sequence(kWriteSequenceOffset)
        .store(surface->publishedSequence + (writing ? 1 : 0), std::memory_order_relaxed);
    releaseFence();
}

void evict(QelIoSurfaceRecord *surface)
{
    if (surface->texture)
        glDeleteTextures(1, &surface->texture);
    destroyObject(surface);
}

}  // namespace

// --- Sender ------------------------------------------------------------------------------------

QelIoSurfaceRef QelIoSurfacePool_use(QelGlContextObj context, unsigned short width, unsigned short height,
                                     GLuint *outTexture)
{
    if (outTexture)
        *outTexture = 0;
    if (!context)
        return nullptr;
    if (width == 0 || height == 0 || width > maxSide() || height > maxSide()) {
        QelLog("QelIoSurface", __LINE__, "QelIoSurfacePool_use",
               "Error: Can't make a %ux%u surface: each side must be 1 to GL_MAX_TEXTURE_SIZE (%u).", width, height,
               maxSide());
        return nullptr;
    }
    Pool &p = pool();
    std::call_once(p.started, [] {
        removeLeftovers();
        atexit(unlinkOwnedAtExit);
    });

    using State = QelIoSurfaceRecord::State;
    std::lock_guard<std::mutex> guard(p.lock);
    double time = QelLogGetElapsedTime();
    // A reusable surface of the size, the one disused longest ago.
    QelIoSurfaceRecord *chosen = nullptr;
    for (QelIoSurfaceRecord *s : p.surfaces)
        if (s->width == width && s->height == height && isReusable(s, time, p.reuseSeconds) &&
            (!chosen || s->disusedAt < chosen->disusedAt))
            chosen = s;
    if (!chosen && p.surfaces.size() >= p.maxSurfaces) {
        // At the cap: give up the surface disused longest ago, reusable ones first (a receiver
        // that has not signalled by now loses its image).
        QelIoSurfaceRecord *victim = nullptr;
        for (QelIoSurfaceRecord *s : p.surfaces) {
            if (s->state == State::InUse)
                continue;
            bool reusable = isReusable(s, time, p.reuseSeconds);
            if (!victim || (reusable && !isReusable(victim, time, p.reuseSeconds)) ||
                (reusable == isReusable(victim, time, p.reuseSeconds) && s->disusedAt < victim->disusedAt))
                victim = s;
        }
        if (!victim) {
            QelLog("QelIoSurface", __LINE__, "QelIoSurfacePool_use", "Error: All %zu surfaces are in use.",
                   p.surfaces.size());
            return nullptr;
        }
        if (victim->width == width && victim->height == height) {
            chosen = victim;
        } else {
            p.surfaces.erase(std::find(p.surfaces.begin(), p.surfaces.end(), victim));
            evict(victim);
        }
    }
    if (!chosen) {
        MakeFailure failure;
        QelIoSurfaceRecord *made = createObject(width, height, failure);
        // Without room, the surfaces of other sizes that no receiver waits for give theirs up,
        // the one disused longest ago first, until the new one fits or none is left.
        while (!made && (failure.error == ENOSPC || failure.error == ENOMEM)) {
            QelIoSurfaceRecord *idle = nullptr;
            for (QelIoSurfaceRecord *s : p.surfaces)
                if (isReusable(s, time, p.reuseSeconds) && (!idle || s->disusedAt < idle->disusedAt))
                    idle = s;
            if (!idle)
                break;
            p.surfaces.erase(std::find(p.surfaces.begin(), p.surfaces.end(), idle));
            evict(idle);
            made = createObject(width, height, failure);
        }
        if (!made) {
            if (!p.cannotMake)
                QelLog("QelIoSurface", __LINE__, "QelIoSurfacePool_use",
                       "Error: Couldn't %s a %ux%u surface (%zu bytes in /dev/shm): %s. Images are published as null "
                       "until surfaces can be made again.",
                       failure.step, width, height, kHeaderSize + (size_t)4 * width * height, strerror(failure.error));
            p.cannotMake = true;
            return nullptr;
        }
        if (p.cannotMake)
            QelLog("QelIoSurface", __LINE__, "QelIoSurfacePool_use", "Surfaces can be made again.");
        p.cannotMake = false;
        p.surfaces.push_back(made);
        chosen = made;
    }
    // The texture comes with the first use that asks for it, and stays with the surface.
    if (outTexture && !chosen->texture) {
        chosen->texture = makeTexture(context, width, height);
        if (!chosen->texture) {
            if (chosen->publishedSequence == 0) {
                // Made for this use: nothing of it is left. A published one stays as it was.
                p.surfaces.erase(std::find(p.surfaces.begin(), p.surfaces.end(), chosen));
                destroyObject(chosen);
            }
            return nullptr;
        }
    }
    chosen->state = State::InUse;
    chosen->useHasTexture = outTexture != nullptr;
    markWriting(chosen, true);
    if (outTexture)
        *outTexture = chosen->texture;
    return chosen;
}

uint32_t QelIoSurfacePool_getId(QelIoSurfaceRef surface)
{
    return surface ? surface->id : 0;
}

namespace {

// Stores every pixel whose alpha is 0 as 0 in all four bytes. Most images have none: the
// pixels are looked at 32 at a time (the byte-wise minimum of the group, whose alpha bytes
// are 0 only where a pixel's is), and only a group that holds one is written. The scan runs
// over every published pixel, right behind the read of each band while the band is still in
// the cache, so it is kept to about one instruction for every four pixels.
void clearTransparentPixels(uint8_t *pixels, size_t count)
{
    uint32_t *words = reinterpret_cast<uint32_t *>(pixels);  // 4-byte aligned (64 bytes in)
    auto clear = [](uint32_t *group, size_t length) {
        for (size_t i = 0; i < length; ++i)
            if (group[i] < 0x01000000u)  // the alpha byte is the highest
                group[i] = 0;
    };
    constexpr size_t kGroup = 32;
    size_t start = 0;
    for (; start + kGroup <= count; start += kGroup) {
        uint32_t *group = words + start;
#if defined(__SSE2__)
        auto load = [group](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(group) + i); };
        __m128i low = _mm_min_epu8(_mm_min_epu8(load(0), load(1)), _mm_min_epu8(load(2), load(3)));
        __m128i high = _mm_min_epu8(_mm_min_epu8(load(4), load(5)), _mm_min_epu8(load(6), load(7)));
        __m128i zeroBytes = _mm_cmpeq_epi8(_mm_min_epu8(low, high), _mm_setzero_si128());
        bool any = (_mm_movemask_epi8(zeroBytes) & 0x8888) != 0;  // bytes 3, 7, 11 and 15: the alphas
#else
        bool any = false;
        for (size_t i = 0; i < kGroup; ++i)
            any |= group[i] < 0x01000000u;
#endif
        if (any)
            clear(group, kGroup);
    }
    clear(words + start, count - start);
}

// The rows of a read that clears transparent pixels go a band at a time, each band scanned
// while it is still in the cache: bands of about this many bytes (a band is at least a row),
// half of a core's second-level cache here. On llvmpipe a band costs little more to read than
// its share of one whole read (bands of 64 to 512 KiB took the same time within the noise, and
// rows one at a time more).
constexpr size_t kReadBandBytes = 256 << 10;

// Reads a texture's pixels (BGRA, bottom row first) through a read framebuffer of the pool's
// own, leaving the read framebuffer and the pack state as they were; with `clearTransparent`,
// every pixel whose alpha byte is 0 is stored as 0 in all four bytes, band by band as the
// rows are read, so that the pixels are gone over once. False when the texture can't be a
// framebuffer's colour attachment (nothing is read).
bool readTexturePixels(QelGlContextObj context, GLenum target, GLuint texture, uint32_t width, uint32_t height,
                       uint8_t *pixels, bool clearTransparent)
{
    static GLuint framebuffer = 0;
    if (!framebuffer || !glIsFramebuffer(framebuffer))
        glGenFramebuffers(1, &framebuffer);
    GLint previous = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previous);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target, texture, 0);
    bool complete = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (complete) {
        QelGlPixelStore store(QelGlPixelStore::Pack, 0, 1);
        size_t rowBytes = 4 * (size_t)width;
        uint32_t bandRows =
            clearTransparent ? (uint32_t)std::clamp<size_t>(kReadBandBytes / rowBytes, 1, height) : height;
        for (uint32_t row = 0; row < height; row += bandRows) {
            uint32_t rows = std::min(bandRows, height - row);
            uint8_t *band = pixels + row * rowBytes;
            glReadPixels(0, (GLint)row, (GLsizei)width, (GLsizei)rows, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, band);
            if (clearTransparent)
                clearTransparentPixels(band, (size_t)width * rows);
        }
    }
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target, 0, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, (GLuint)previous);
    _QGL(context, "QelIoSurface", __LINE__, "readTexturePixels");
    return complete;
}

void publish(QelIoSurfaceRef surface)
{
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    std::atomic_ref<uint64_t> sequence = surface->sequence(kPublishSequenceOffset);
    surface->publishedSequence = sequence.load(std::memory_order_relaxed) + 1;
    sequence.store(surface->publishedSequence, std::memory_order_release);
    surface->state = QelIoSurfaceRecord::State::Published;
    surface->disusedAt = QelLogGetElapsedTime();
}

// Reads the texture's pixels into the surface and publishes it; false when they can't be read
// (nothing is then published, and the surface is still in use).
bool readAndPublish(QelIoSurfaceRef surface, GLenum target, GLuint texture, bool clearTransparent,
                    const char *function)
{
    bool read = false;
    QelGlContext_perform([&](QelGlContextObj context) {
        _QGL(context, "QelIoSurface", __LINE__, function);
        read = readTexturePixels(context, target, texture, surface->width, surface->height, surface->pixels(),
                                 clearTransparent);
    });
    if (read)
        publish(surface);
    return read;
}

}  // namespace

void QelIoSurfacePool_disuse(QelIoSurfaceRef surface)
{
    if (!surface || !surface->owned)
        return;
    bool withTexture = false;
    {
        Pool &p = pool();
        std::lock_guard<std::mutex> guard(p.lock);
        if (surface->state != QelIoSurfaceRecord::State::InUse)
            return;
        withTexture = surface->useHasTexture;
    }
    if (!withTexture) {
        // The pixels are what the sender wrote into the object: the surface's texture, which
        // an earlier use drew into, holds nothing of this one.
        publish(surface);
        return;
    }
    if (!readAndPublish(surface, GL_TEXTURE_RECTANGLE, surface->texture, false, "QelIoSurfacePool_disuse")) {
        QelLog("QelIoSurface", __LINE__, "QelIoSurfacePool_disuse",
               "Error: Couldn't read the texture of surface %u: it goes back unpublished.", surface->id);
        QelIoSurfacePool_giveBack(surface);
    }
}

uint8_t *qel::surface::pixelsToWrite(QelIoSurfaceRef surface)
{
    if (!surface || !surface->owned)
        return nullptr;
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    return surface->state == QelIoSurfaceRecord::State::InUse ? surface->pixels() : nullptr;
}

bool QelIoSurfacePool_disuseReadingTexture(QelIoSurfaceRef surface, GLenum target, GLuint texture)
{
    return qel::surface::disuseReadingTexture(surface, target, texture, true);
}

void QelIoSurfacePool_giveBack(QelIoSurfaceRef surface)
{
    if (!surface || !surface->owned)
        return;
    QelGlContext_perform([&](QelGlContextObj) {
        Pool &p = pool();
        std::lock_guard<std::mutex> guard(p.lock);
        if (surface->state != QelIoSurfaceRecord::State::InUse)
            return;
        if (surface->publishedSequence == 0) {
            // Made for this use and never published: nothing of it is left.
            p.surfaces.erase(std::find(p.surfaces.begin(), p.surfaces.end(), surface));
            evict(surface);
            return;
        }
        // Its last publication stands as it was (its pixels were not touched).
        markWriting(surface, false);
        surface->state = QelIoSurfaceRecord::State::Published;
    });
}

// --- The upload of a received surface ----------------------------------------------------------

QelGlError QelGlTexImageIoSurface2D(QelGlContextObj context, GLenum target, GLenum internalFormat, GLsizei width,
                                    GLsizei height, GLenum format, GLenum type, QelIoSurfaceRef surface, GLuint plane)
{
    if (!context)
        return kQelGlBadContext;
    if (!surface || plane != 0)
        return kQelGlBadSurface;
    if (target != GL_TEXTURE_RECTANGLE && target != GL_TEXTURE_2D)
        return kQelGlBadTarget;
    if (format != GL_BGRA || (type != GL_UNSIGNED_INT_8_8_8_8_REV && type != GL_UNSIGNED_BYTE))
        return kQelGlBadFormat;
    if (width <= 0 || height <= 0 || (uint32_t)width > surface->width || (uint32_t)height > surface->height)
        return kQelGlBadValue;
    uint64_t sequence = 0;
    if (ReadStart start = beginRead(surface, sequence); start != ReadStart::Whole)
        return start == ReadStart::Writing ? kQelGlSurfaceTorn : kQelGlSurfaceChanged;
    _QGL(context, "QelIoSurface", __LINE__, "QelGlTexImageIoSurface2D");
    // The object may belong to another process, which may shrink it while it is read: the
    // pixels go to GL through private memory, a band of rows at a time, each copied under the
    // receiver's guard, so that a shrunk object fails the upload and not the process.
    QelGlPixelStore store(QelGlPixelStore::Unpack, 0);
    glTexImage2D(target, 0, (GLint)internalFormat, width, height, 0, format, type, nullptr);
    if (_QGL(context, "QelIoSurface", __LINE__, "QelGlTexImageIoSurface2D") != GL_NO_ERROR)
        return kQelGlGlError;
    constexpr size_t kBandBytes = 4 << 20;
    size_t rowBytes = 4 * (size_t)width;
    uint32_t bandRows = (uint32_t)std::clamp<size_t>(kBandBytes / rowBytes, 1, (size_t)height);
    std::vector<uint8_t> band(rowBytes * bandRows);
    for (uint32_t row = 0; row < (uint32_t)height; row += bandRows) {
        uint32_t rows = std::min(bandRows, (uint32_t)height - row);
        if (!QelIoSurface_copyPixels(surface, row, rows, (uint32_t)width, band.data()))
            return kQelGlSurfaceChanged;
        glTexSubImage2D(target, 0, 0, (GLint)row, width, (GLsizei)rows, format, type, band.data());
    }
    if (!QelIoSurface_endRead(surface, sequence))
        return kQelGlSurfaceTorn;
    return _QGL(context, "QelIoSurface", __LINE__, "QelGlTexImageIoSurface2D") == GL_NO_ERROR ? kQelGlNoError
                                                                                               : kQelGlGlError;
}

const char *QelGlErrorString(QelGlError error)
{
    switch (error) {
    case kQelGlNoError:
        return "no error";
    case kQelGlBadContext:
        return "no GL context";
    case kQelGlBadSurface:
        return "invalid surface or plane";
    case kQelGlBadValue:
        return "invalid size: 0 or larger than the surface";
    case kQelGlBadFormat:
        return "invalid format: surfaces hold 8-bit BGRA";
    case kQelGlBadTarget:
        return "invalid texture target";
    case kQelGlGlError:
        return "the upload raised an OpenGL error";
    case kQelGlSurfaceChanged:
        return "the surface shrank while it was read";
    case kQelGlSurfaceTorn:
        return "the surface was written again while it was read";
    default:
        return "unknown error";
    }
}

// --- Housekeeping ------------------------------------------------------------------------------

namespace qel::surface {

bool disuseReadingTexture(QelIoSurfaceRef surface, GLenum target, GLuint texture, bool clearTransparent)
{
    if (!surface || !surface->owned || !texture)
        return false;
    return readAndPublish(surface, target, texture, clearTransparent, "QelIoSurfacePool_disuseReadingTexture");
}

size_t removeLeftovers()
{
    return removeObjects();
}

void failReservationsForTesting(int error)
{
    forcedReservationFailure.store(error, std::memory_order_relaxed);
}

void setPoolLimits(size_t maxSurfaces, double unsignalledReuseSeconds)
{
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    p.maxSurfaces = std::max<size_t>(maxSurfaces, 1);
    p.reuseSeconds = unsignalledReuseSeconds;
}

PoolStatistics poolStatistics()
{
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    PoolStatistics s{p.surfaces.size(), 0, 0, 0};
    for (QelIoSurfaceRecord *surface : p.surfaces) {
        if (surface->texture)
            ++s.textures;
        if (surface->state == QelIoSurfaceRecord::State::InUse)
            ++s.inUse;
        else if (surface->state == QelIoSurfaceRecord::State::Published && !isSignalled(surface))
            ++s.awaitingSignal;
    }
    return s;
}

std::vector<uint32_t> ownedIds()
{
    Owned &o = owned();
    std::lock_guard<std::mutex> guard(o.lock);
    std::vector<uint32_t> ids;
    for (const auto &entry : o.descriptors)
        ids.push_back(entry.first);
    return ids;
}

}  // namespace qel::surface
