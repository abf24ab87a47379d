// The owner's side of interprocess images: the pool of surfaces it renders into and publishes,
// their objects and clean-up, and the upload of a received surface into a GL texture.

#include "platform/surface/QelIoSurface.hh"
#include "platform/surface/QelIoSurfaceObject.hh"

#include "platform/gl/QelGlPixelStore.hh"
#include "platform/gl/QelGlPool.hh"
#include "platform/QelLog.h"
#include "platform/gl/QelGl.hh"
#include "platform/gl/QelGlContext.hh"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <set>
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

// --- The ids this process owns, for unlinking at exit ------------------------------------

struct Owned {
    std::mutex lock;
    std::set<uint32_t> ids;
    pid_t pid = getpid();
};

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
    for (uint32_t id : o.ids)
        shm_unlink(objectName(id).c_str());
    o.ids.clear();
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

// A new object of the size, mapped, with its header; NULL on failure (logged).
QelIoSurfaceRecord *createObject(uint32_t width, uint32_t height)
{
    size_t size = kHeaderSize + (size_t)4 * width * height;
    for (int attempt = 0; attempt < 64; ++attempt) {
        uint32_t id = randomId();
        std::string name = objectName(id);
        int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            QelLog("QelIoSurface", __LINE__, "QelIoSurfacePool_use", "Error: Couldn't create a surface: %s.",
                   strerror(errno));
            return nullptr;
        }
        void *mapping = MAP_FAILED;
        if (ftruncate(fd, (off_t)size) == 0)
            mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
        int error = errno;
        close(fd);
        if (mapping == MAP_FAILED) {
            shm_unlink(name.c_str());
            QelLog("QelIoSurface", __LINE__, "QelIoSurfacePool_use", "Error: Couldn't make a %ux%u surface: %s.",
                   width, height, strerror(error));
            return nullptr;
        }
        {
            Owned &o = owned();
            std::lock_guard<std::mutex> guard(o.lock);
            o.ids.insert(id);
        }
        auto *surface = new QelIoSurfaceRecord(id, width, height, mapping, true);
        writeHeader(surface->mapping, width, height);
        return surface;
    }
    QelLog("QelIoSurface", __LINE__, "QelIoSurfacePool_use", "Error: Couldn't find a free surface id.");
    return nullptr;
}

void destroyObject(QelIoSurfaceRecord *surface)
{
    shm_unlink(objectName(surface->id).c_str());
    {
        Owned &o = owned();
        std::lock_guard<std::mutex> guard(o.lock);
        o.ids.erase(surface->id);
    }
    QelIoSurface_release(surface);
}

bool processIsGone(pid_t pid)
{
    return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

// --- The pool -----------------------------------------------------------------------------

struct Pool {
    std::mutex lock;
    std::vector<QelIoSurfaceRecord *> surfaces;
    size_t maxSurfaces = 8;
    double reuseSeconds = 1.0;
    std::once_flag started;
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
        QelIoSurfaceRecord *made = createObject(width, height);
        if (!made)
            return nullptr;
        made->texture = makeTexture(context, width, height);
        if (!made->texture) {
            destroyObject(made);
            return nullptr;
        }
        p.surfaces.push_back(made);
        chosen = made;
    }
    chosen->state = State::InUse;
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
// pixels are looked at 16 at a time (a compare of every byte with 0, of which the alpha bytes
// count), and only a group that holds one is written. The scan runs over every published
// pixel, so it is kept to a few instructions a group: at 640x360 it takes about a tenth of
// the time a pixel-by-pixel loop took.
void clearTransparentPixels(uint8_t *pixels, size_t count)
{
    uint32_t *words = reinterpret_cast<uint32_t *>(pixels);  // 4-byte aligned (64 bytes in)
    auto clear = [](uint32_t *group, size_t length) {
        for (size_t i = 0; i < length; ++i)
            if (group[i] < 0x01000000u)  // the alpha byte is the highest
                group[i] = 0;
    };
    constexpr size_t kGroup = 16;
    size_t start = 0;
    for (; start + kGroup <= count; start += kGroup) {
        uint32_t *group = words + start;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        __m128i zeroBytes = zero;
        for (size_t i = 0; i < kGroup; i += 4)
            zeroBytes = _mm_or_si128(zeroBytes, _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(group + i)), zero));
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

// Reads a texture's pixels (BGRA, bottom row first) through a read framebuffer of the pool's
// own, leaving the read framebuffer and the pack state as they were. False when the texture
// can't be a framebuffer's colour attachment (nothing is read).
bool readTexturePixels(QelGlContextObj context, GLenum target, GLuint texture, uint32_t width, uint32_t height,
                       uint8_t *pixels)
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
        glReadPixels(0, 0, (GLsizei)width, (GLsizei)height, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, pixels);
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

}  // namespace

void QelIoSurfacePool_disuse(QelIoSurfaceRef surface)
{
    if (!surface || !surface->owned)
        return;
    QelGlContext_perform([&](QelGlContextObj context) {
        _QGL(context, "QelIoSurface", __LINE__, "QelIoSurfacePool_disuse");
        readTexturePixels(context, GL_TEXTURE_RECTANGLE, surface->texture, surface->width, surface->height,
                          surface->pixels());
    });
    publish(surface);
}

bool QelIoSurfacePool_disuseReadingTexture(QelIoSurfaceRef surface, GLenum target, GLuint texture)
{
    if (!surface || !surface->owned || !texture)
        return false;
    bool read = false;
    QelGlContext_perform([&](QelGlContextObj context) {
        _QGL(context, "QelIoSurface", __LINE__, "QelIoSurfacePool_disuseReadingTexture");
        read = readTexturePixels(context, target, texture, surface->width, surface->height, surface->pixels());
    });
    if (!read)
        return false;
    clearTransparentPixels(surface->pixels(), (size_t)surface->width * surface->height);
    publish(surface);
    return true;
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
    surface->observedSequence.store(QelIoSurface_getPublishSequence(surface), std::memory_order_relaxed);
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
    default:
        return "unknown error";
    }
}

// --- Housekeeping ------------------------------------------------------------------------------

namespace qel::surface {

size_t removeLeftovers()
{
    DIR *folder = opendir("/dev/shm");
    if (!folder)
        return 0;
    constexpr std::string_view prefix = "qel-iosurface-";
    std::set<uint32_t> mine;
    {
        Owned &o = owned();
        std::lock_guard<std::mutex> guard(o.lock);
        mine = o.ids;
    }
    size_t removed = 0;
    while (dirent *entry = readdir(folder)) {
        std::string_view name = entry->d_name;
        if (name.substr(0, prefix.size()) != prefix || name.size() == prefix.size() ||
            name.find_first_not_of("0123456789", prefix.size()) != std::string_view::npos)
            continue;
        unsigned long id = strtoul(entry->d_name + prefix.size(), nullptr, 10);
        if (id == 0 || id > kMaxId || mine.count((uint32_t)id))
            continue;
        struct stat status;
        if (fstatat(dirfd(folder), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
            status.st_uid != geteuid())
            continue;
        std::string objectPath = objectName((uint32_t)id);
        int fd = shm_open(objectPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
        if (fd < 0)
            continue;
        uint8_t header[kHeaderSize];
        bool valid = fstat(fd, &status) == 0 && status.st_uid == geteuid() && (size_t)status.st_size >= kHeaderSize &&
                     pread(fd, header, kHeaderSize, 0) == (ssize_t)kHeaderSize &&
                     memcmp(header + kMagicOffset, kMagic, sizeof kMagic) == 0;
        close(fd);
        if (!valid)
            continue;  // not ours to judge, or still being made
        pid_t ownerPid = (pid_t)readUint32(header + kOwnerPidOffset);
        // An object naming this process that it does not own is an earlier process's that had
        // the same pid.
        if ((ownerPid == getpid() || processIsGone(ownerPid)) && shm_unlink(objectPath.c_str()) == 0)
            ++removed;
    }
    closedir(folder);
    return removed;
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
    PoolStatistics s{p.surfaces.size(), 0, 0};
    for (QelIoSurfaceRecord *surface : p.surfaces) {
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
    return std::vector<uint32_t>(o.ids.begin(), o.ids.end());
}

}  // namespace qel::surface
