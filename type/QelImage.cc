/*
 * Wraps GL textures in reference-counted image records and moves pixels between CPU buffers and
 * those textures. The makers check the size and end in makeRecord, which retains the texture;
 * QelImage_free undoes that when the record goes. An upload takes a pool texture inside a perform
 * block and leaves the caller's buffer with the new image, so that QelImage_getBuffer can often
 * return it without reading the texture back. The buffers live in a per-image cache made on first
 * use and stay there until the image is freed.
 */
#include "type/QelImage.hh"

#include "platform/gl/QelGlContext.hh"
#include "platform/gl/QelGlPixelStore.hh"
#include "platform/gl/QelGlPool.hh"
#include "platform/QelHeap.h"
#include "platform/QelLog.h"
#include "type/QelPointerForm.hh"
#include "type/QelText.h"
#include "platform/gl/QelGl.hh"

#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

const char *const QelImage__moduleDetails =
    "{ \"title\" : \"Image\", \"description\" : \"An image residing in GPU memory (GL Texture Object).\", "
    "\"keywords\" : [ ], \"version\" : \"1.0.0\", \"dependencies\" : [ \"QelBoolean\", \"QelColor\", "
    "\"QelImageColorDepth\", \"QelImageWrapMode\", \"QelPoint2d\", \"QelGlContext\", \"QelGlPool\", "
    "\"QelImageRenderer\", \"QelImageBlur\", \"QelImageMapColors\", \"CoreFoundation.framework\", "
    "\"IOSurface.framework\" ] }";

// The pool hands a client's free callback a QelGlTextureRecord in place of the image.
#define QEL_SAME_FIELD(field) \
    static_assert(offsetof(_QelImage, field) == offsetof(QelGlTextureRecord, field), #field " is out of place")
// A field that moves in either struct stops the build here instead of giving the callback wrong
// values. Offsets alone are compared, so the field types have to be kept alike by hand.
QEL_SAME_FIELD(glTextureName);
QEL_SAME_FIELD(glInternalFormat);
QEL_SAME_FIELD(glTextureTarget);
QEL_SAME_FIELD(pixelsWide);
QEL_SAME_FIELD(pixelsHigh);
QEL_SAME_FIELD(scaleFactor);
QEL_SAME_FIELD(freeCallbackContext);
#undef QEL_SAME_FIELD

// The CPU buffers of one image. The lock guards only the books: it is never held while
// waiting for the GL context, so a reader inside a perform block cannot deadlock against one
// outside. A reader outside perform marks its format as being read, and later readers of the
// format wait for it instead of reading again.
struct QelImageCpuCache {
    // Has no destructor, so moving or copying one between containers frees nothing. The pixels are
    // freed by dispose, which must run once per buffer.
    struct Buffer {
        void *pixels;
        QelImageBufferFreeBlock freeBlock;  // empty: free()
    };
    std::mutex lock;
    std::condition_variable readEnded;
    // Keyed by the format asked of QelImage_getBuffer, not by the texture's internal format.
    // Entries are neither replaced nor removed while the image lives, so a pointer handed out
    // stays valid until the image is freed.
    std::map<uint32_t, Buffer> byFormat;
    // Holds a format from the moment a reader claims it until that same reader erases it and
    // signals readEnded.
    std::set<uint32_t> beingRead;
    // A buffer the image took over whose layout is not one that QelImage_getBuffer gives.
    std::vector<Buffer> keptApart;

    // Takes no lock: it runs when the image is freed, or on a still empty cache that lost the race
    // in cacheOf.
    ~QelImageCpuCache()
    {
        for (auto &entry : byFormat)
            dispose(entry.second);
        for (Buffer &buffer : keptApart)
            dispose(buffer);
    }
    static void dispose(Buffer &buffer)
    {
        // Buffers that readTexture made carry no block and came from malloc, hence free().
        if (buffer.freeBlock)
            buffer.freeBlock(buffer.pixels);
        else
            free(buffer.pixels);
    }
};

namespace {

const char *const kSource = "QelImage";

// --- Formats -------------------------------------------------------------------------------------

bool isDepthFormat(GLenum internalFormat)
{
    // Formats that also carry stencil count as depth, so QelImage_getBuffer gives their depth
    // values alone.
    switch (internalFormat) {
    case GL_DEPTH_COMPONENT:
    case GL_DEPTH_COMPONENT16:
    case GL_DEPTH_COMPONENT24:
    case GL_DEPTH_COMPONENT32:
    case GL_DEPTH_COMPONENT32F:
    case GL_DEPTH_STENCIL:
    case GL_DEPTH24_STENCIL8:
    case GL_DEPTH32F_STENCIL8:
        return true;
    default:
        return false;
    }
}

// How QelImage_getBuffer reads a format.
struct ReadLayout {
    // What the caller asks for. It can differ from readFormat, which must be one that GL accepts
    // for a transfer: GL_R16 is read as GL_RED with 16-bit values.
    uint32_t format;
    unsigned channels;
    unsigned bytesPerChannel;
    GLenum readFormat;
    GLenum readType;
};

// The two sizes must agree with the read format and type, because readTexture allocates by the
// sizes while GL writes by the format and type. GL_RGBA32F_ARB, for instance, is 4 channels of 4
// bytes, 16 bytes a pixel, and arrives in blue, green, red, alpha order.
const ReadLayout readLayouts[] = {
    {GL_LUMINANCE, 1, 1, GL_LUMINANCE, GL_UNSIGNED_BYTE},
    {GL_R16, 1, 2, GL_RED, GL_UNSIGNED_SHORT},
    {GL_DEPTH_COMPONENT16, 1, 2, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT},
    {GL_LUMINANCE_ALPHA, 2, 1, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE},
    {GL_RGBA, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE},
    {GL_BGRA, 4, 1, GL_BGRA, GL_UNSIGNED_BYTE},
    {GL_RGBA16I_EXT, 4, 2, GL_BGRA, GL_UNSIGNED_SHORT},
    {GL_RGBA16F_ARB, 4, 2, GL_BGRA, GL_HALF_FLOAT_ARB},
    {GL_RGBA32F_ARB, 4, 4, GL_BGRA, GL_FLOAT},
};

// The result points into the static table, so it needs no freeing. Null means that the format
// can't be read.
const ReadLayout *readLayoutOf(uint32_t format)
{
    for (const ReadLayout &layout : readLayouts)
        if (layout.format == format)
            return &layout;
    return nullptr;
}

// Tests the upper bound alone; the makers reject zero sides themselves before calling it.
bool sidesFit(uint64_t pixelsWide, uint64_t pixelsHigh, const char *function)
{
    uint64_t largest = qel::image::largestSide();
    if (pixelsWide <= largest && pixelsHigh <= largest)
        return true;
    QelLog(kSource, __LINE__, function, "Error: Can't make a %llux%llu image: each side must be 1 to %llu pixels.",
           (unsigned long long)pixelsWide, (unsigned long long)pixelsHigh, (unsigned long long)largest);
    return false;
}

// --- Records -------------------------------------------------------------------------------------

QelImage makeRecord(uint32_t name, uint32_t internalFormat, uint64_t pixelsWide, uint64_t pixelsHigh,
                    QelGlTextureFreeCallback freeCallback, void *freeCallbackContext)
{
    // When this fails nothing has been retained yet, so the caller of makeRecord still has to give
    // the texture back.
    QelImage t = new (std::nothrow) _QelImage{};
    if (!t) {
        QelLog(kSource, __LINE__, "QelImage_make_internal", "Error: Couldn't allocate an image record.");
        return nullptr;
    }
    // Names QelImage_free as the function that frees the record, which is why the cleanup there
    // must match the steps below.
    QelRegisterF(t, QelImage_free, "QelImage", 114, "QelImage_make_internal", "t");
    t->glTextureName = name;
    t->glTextureTarget = GL_TEXTURE_2D;
    t->glInternalFormat = internalFormat;
    t->pixelsWide = pixelsWide;
    t->pixelsHigh = pixelsHigh;
    t->scaleFactor = 1;
    t->freeCallbackContext = freeCallbackContext;
    // Paired with the one QelGlTexture_release in QelImage_free.
    QelGlTexture_retain(name, freeCallback, freeCallbackContext);
    qel::type::addLiveRecord(qel::type::PointerKind::Image, t);
    return t;
}

// Makes the cache on first use without a lock, so images whose pixels are never asked for on the
// CPU carry none. Threads that race here all end up with the same cache.
QelImageCpuCache *cacheOf(QelImage image)
{
    // The acquire pairs with the release in the exchange below, so a thread that sees the pointer
    // also sees a fully built cache.
    QelImageCpuCache *cache = image->cpu.load(std::memory_order_acquire);
    if (cache)
        return cache;
    QelImageCpuCache *made = new QelImageCpuCache;
    // On failure the exchange stores the winner's pointer in `cache`, which is what gets returned
    // after the losing copy is deleted.
    if (image->cpu.compare_exchange_strong(cache, made, std::memory_order_acq_rel))
        return made;
    delete made;  // another thread made it first
    return cache;
}


// --- Buffer uploads ------------------------------------------------------------------------------

struct UploadLayout {
    GLenum pixelType;
    uint32_t bytesPerPixel;
};

// Bytes per pixel follow from the channel count and the depth: a four-channel format takes 4, 8 or
// 16 bytes. Any depth value other than the two named cases is treated as 32-bit float.
UploadLayout uploadLayoutOf(uint32_t format, QelImageColorDepth colorDepth)
{
    uint32_t channels = QelGlTexture_getChannelCount(format);
    switch (colorDepth) {
    case QelImageColorDepth_8:
        return {QelGlTexture_getType(format), channels};
    case QelImageColorDepth_16:
        return {GL_HALF_FLOAT_ARB, channels * 2};
    default:
        return {GL_FLOAT, channels * 4};
    }
}

// Whether a buffer in this layout is byte for byte what QelImage_getBuffer gives for `format`.
bool isReadLayout(uint32_t format, QelImageColorDepth colorDepth, bool tightRows)
{
    // A read gives tight rows, so padded ones can't match. The format must also be one that is
    // read back as itself in single bytes, which leaves GL_LUMINANCE, GL_LUMINANCE_ALPHA, GL_RGBA
    // and GL_BGRA.
    const ReadLayout *layout = readLayoutOf(format);
    return tightRows && colorDepth == QelImageColorDepth_8 && layout && layout->bytesPerChannel == 1 &&
           layout->readFormat == format;
}

// --- Buffer reads --------------------------------------------------------------------------------

// Reads the texture in the layout into a new malloc buffer; NULL on failure (logged).
void *readTexture(QelGlContextObj context, QelImage image, const ReadLayout &layout)
{
    const char *function = "QelImage_getBuffer";
    // Computed in 64 bits so that the limit below sees the true size. A 16384x16384 image is
    // 1073741824 bytes as GL_RGBA and passes, but 2147483648 bytes as GL_RGBA16F_ARB, one more
    // than INT_MAX, and is refused, since GL takes the size as a signed 32-bit value.
    uint64_t size = image->pixelsWide * image->pixelsHigh * layout.channels * layout.bytesPerChannel;
    if (size > (uint64_t)INT_MAX) {
        QelLog(kSource, __LINE__, function, "Error: A %llux%llu image is too large to read as %s.",
               (unsigned long long)image->pixelsWide, (unsigned long long)image->pixelsHigh,
               qel::gl::constantName(layout.format).c_str());
        return nullptr;
    }
    void *buffer = malloc(size);
    if (!buffer) {
        QelLog(kSource, __LINE__, function, "Error: Couldn't allocate %llu bytes for the pixels of a %llux%llu image.",
               (unsigned long long)size, (unsigned long long)image->pixelsWide, (unsigned long long)image->pixelsHigh);
        return nullptr;
    }
    _QGL(context, kSource, __LINE__, function);  // errors of earlier work are not this read's
    GLint textureWide = 0, textureHigh = 0;
    glGetTextureLevelParameteriv(image->glTextureName, 0, GL_TEXTURE_WIDTH, &textureWide);
    glGetTextureLevelParameteriv(image->glTextureName, 0, GL_TEXTURE_HEIGHT, &textureHigh);
    GLenum error = glGetError();
    // The buffer is sized from the record, whose sides came from whoever made the image, while GL
    // writes the texture's real extent. The two must agree before the read.
    if (error == GL_NO_ERROR && ((uint64_t)textureWide != image->pixelsWide || (uint64_t)textureHigh != image->pixelsHigh)) {
        QelLog(kSource, __LINE__, function, "Error: Texture %u is %dx%d pixels, not %llux%llu as its image says.",
               image->glTextureName, textureWide, textureHigh, (unsigned long long)image->pixelsWide,
               (unsigned long long)image->pixelsHigh);
        free(buffer);
        return nullptr;
    }
    if (error == GL_NO_ERROR) {
        // Row length 0 and alignment 1 make GL write rows without padding, as the size above
        // assumes: a row of 5 GL_LUMINANCE_ALPHA pixels is 10 bytes, not 12.
        QelGlPixelStore store(QelGlPixelStore::Pack, 0, 1);
        glGetTextureImage(image->glTextureName, 0, layout.readFormat, layout.readType, (GLsizei)size, buffer);
        error = glGetError();
    }
    if (error != GL_NO_ERROR) {
        QelLog(kSource, __LINE__, function, "OpenGL Error: %d", (int)error);
        _QGL(context, kSource, __LINE__, function);
        free(buffer);
        return nullptr;
    }
    return buffer;
}

}  // namespace

// --- Makers ----------------------------------------------------------------------------------------

QelImage QelImage_make(uint32_t glTextureName, uint32_t glInternalFormat, uint64_t pixelsWide, uint64_t pixelsHigh)
{
    // A zero name or side gives null without a message; an oversized side is logged. Nothing is
    // retained in either case, so the texture stays the caller's concern.
    if (glTextureName == 0 || pixelsWide == 0 || pixelsHigh == 0 || !sidesFit(pixelsWide, pixelsHigh, __func__))
        return nullptr;
    return makeRecord(glTextureName, glInternalFormat, pixelsWide, pixelsHigh, nullptr, nullptr);
}

QelImage QelImage_makeClientOwned(uint32_t glTextureName, uint32_t glInternalFormat, uint64_t pixelsWide,
                                  uint64_t pixelsHigh, QelGlTextureFreeCallback freeCallback, void *freeCallbackContext)
{
    // The callback is how the owner learns that the image no longer uses the texture, so an image
    // without one is refused.
    if (!freeCallback) {
        QelLog(kSource, __LINE__, __func__, "Error: freeCallback may not be NULL.");
        return nullptr;
    }
    // The callback is not called on this path: a null result leaves the texture with the client.
    if (glTextureName == 0 || pixelsWide == 0 || pixelsHigh == 0 || !sidesFit(pixelsWide, pixelsHigh, __func__))
        return nullptr;
    return makeRecord(glTextureName, glInternalFormat, pixelsWide, pixelsHigh, freeCallback, freeCallbackContext);
}

QelImage QelImage_makeClientOwnedGlTextureRectangle(uint32_t glTextureName, uint32_t glInternalFormat,
                                                    uint64_t pixelsWide, uint64_t pixelsHigh,
                                                    QelGlTextureFreeCallback freeCallback, void *freeCallbackContext)
{
    QelImage image = QelImage_makeClientOwned(glTextureName, glInternalFormat, pixelsWide, pixelsHigh, freeCallback,
                                              freeCallbackContext);
    // makeRecord always starts with GL_TEXTURE_2D, so the target is corrected here, before the
    // image is handed out. QelImage_free passes the target on when it releases the texture.
    if (image)
        image->glTextureTarget = GL_TEXTURE_RECTANGLE;
    return image;
}

QelImage QelImage_makeFromBuffer(void *pixels, uint32_t format, uint32_t pixelsWide, uint32_t pixelsHigh,
                                 QelImageColorDepth colorDepth, QelImageBufferFreeBlock freeBlock)
{
    // A stride of 0 stands for tightly packed rows.
    return QelImage_makeFromBufferWithStride(pixels, format, pixelsWide, pixelsHigh, 0, colorDepth,
                                             std::move(freeBlock));
}

QelImage QelImage_makeFromBufferWithStride(void *pixels, uint32_t format, uint32_t pixelsWide, uint32_t pixelsHigh,
                                           uint32_t bytesPerRow, QelImageColorDepth colorDepth,
                                           QelImageBufferFreeBlock freeBlock)
{
    const char *function = "QelImage_makeFromBufferWithStride";
    // The call owns the pixels even when it makes no image, so they are freed here too. The block
    // is tested because a missing one is dealt with only further down.
    if (!pixels || pixelsWide == 0 || pixelsHigh == 0) {
        if (pixels && freeBlock)
            freeBlock(pixels);
        return nullptr;
    }
    if (!freeBlock) {
        // Shared by all calls: exchange returns the old value, so one thread logs the message and
        // the backtrace, once per process. Later calls without a block return null silently, and
        // the pixels are left untouched.
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true)) {
            QelLog(kSource, __LINE__, function,
                   "QelImage_makeFromBuffer() and QelImage_makeFromBufferWithStride() now take ownership of `pixels`, "
                   "and therefore `freeCallback` is required.  Since there's no `freeCallback`, I'm giving up and "
                   "outputting an empty image.  Please update the plugin listed in the backtrace below.");
            QelLog_backtrace();
        }
        return nullptr;
    }
    // From here on the buffer is the image's, or given back through the block.
    auto refuse = [&]() -> QelImage {
        // The block is captured by reference, so refuse may be used only until freeBlock is moved
        // into the cache buffer near the end.
        freeBlock(pixels);
        return nullptr;
    };
    // Must come before the row arithmetic and the casts to unsigned short below: with sides of at
    // most 65535 those casts lose nothing.
    if (!sidesFit(pixelsWide, pixelsHigh, function))
        return refuse();

    GLenum internalFormat = QelImageColorDepth_getGlInternalFormat(format, colorDepth);
    UploadLayout upload = uploadLayoutOf(format, colorDepth);
    uint32_t tightBytesPerRow = upload.bytesPerPixel * pixelsWide;
    if (bytesPerRow == 0)
        bytesPerRow = tightBytesPerRow;
    if (bytesPerRow < tightBytesPerRow) {
        QelLog(kSource, __LINE__, function, "Error: bytesPerRow %u is less than a row of %u pixels (%u bytes).",
               bytesPerRow, pixelsWide, tightBytesPerRow);
        return refuse();
    }
    // GL counts the row length in whole pixels, so a stride that ends partway through a pixel
    // can't be expressed. With 4-byte pixels a stride of 64 works and 66 is refused.
    if (bytesPerRow % upload.bytesPerPixel != 0) {
        QelLog(kSource, __LINE__, function, "Not sure how to handle this stride:");
        QelLog(kSource, __LINE__, function, "\t%dx%d", (int)pixelsWide, (int)pixelsHigh);
        QelLog(kSource, __LINE__, function, "\tbytesPerRow   = %d", (int)bytesPerRow);
        QelLog(kSource, __LINE__, function, "\tbytesPerPixel = %d", (int)upload.bytesPerPixel);
        QelLog(kSource, __LINE__, function, "\tleftoverBytes = %d", (int)(bytesPerRow - tightBytesPerRow));
        return refuse();
    }
    // With 0, GL takes the row length from the image width. A 10-pixel row of 4-byte pixels with a
    // stride of 64 gives 16, so GL skips 6 pixels at each row's end.
    GLint rowLength = bytesPerRow == tightBytesPerRow ? 0 : (GLint)(bytesPerRow / upload.bytesPerPixel);

    // Staying 0 is how the block below reports failure, whether the pool gave no texture or the
    // upload failed.
    GLuint texture = 0;
    QelGlContext_perform([&](QelGlContextObj context) {
        texture = QelGlTexturePool_use(context, internalFormat, (unsigned short)pixelsWide,
                                       (unsigned short)pixelsHigh, format);
        if (!texture)
            return;
        _QGL(context, kSource, __LINE__, function);  // errors of earlier work are not this upload's
        {
            // Rows of any width are packed as given: alignment 1, so a 3-pixel-wide 8-bit row is
            // 3 bytes, not 4.
            QelGlPixelStore store(QelGlPixelStore::Unpack, rowLength, 1);
            glTextureSubImage2D(texture, 0, 0, 0, (GLsizei)pixelsWide, (GLsizei)pixelsHigh, format, upload.pixelType,
                                pixels);
        }
        // The pool texture has no record yet that would release it, so a failed upload returns it
        // by hand, under the same internal format and size it was taken with.
        if (GLenum error = glGetError(); error != GL_NO_ERROR) {
            QelLog(kSource, __LINE__, function, "Error: Couldn't upload a %ux%u image of format %s: %s.", pixelsWide,
                   pixelsHigh, qel::gl::constantName(format).c_str(), qel::gl::constantName(error).c_str());
            _QGL(context, kSource, __LINE__, function);
            qel::gl::giveBackToPool(texture, internalFormat, pixelsWide, pixelsHigh);
            texture = 0;
            return;
        }
        // Submits the upload without waiting for it, so that it doesn't sit in this context's
        // queue while another context wants the texture.
        glFlush();
    });
    if (!texture)
        return refuse();

    QelImage image = makeRecord(texture, internalFormat, pixelsWide, pixelsHigh, nullptr, nullptr);
    if (!image) {
        // Without a record there is no later release, so both the texture and the pixels go back
        // here.
        qel::gl::giveBackToPool(texture, internalFormat, pixelsWide, pixelsHigh);
        return refuse();
    }
    QelImageCpuCache *cache = cacheOf(image);
    QelImageCpuCache::Buffer buffer{pixels, std::move(freeBlock)};
    // Tight 8-bit GL_RGBA pixels, for example, answer a later GL_RGBA request directly. Padded
    // rows, deeper pixels or GL_RGB are merely kept until the image is freed, and
    // QelImage_getBuffer reads the texture instead.
    if (isReadLayout(format, colorDepth, bytesPerRow == tightBytesPerRow))
        cache->byFormat.emplace(format, std::move(buffer));
    else
        cache->keptApart.push_back(std::move(buffer));
    return image;
}

void QelImage_deleteImage(QelImage image)
{
    if (!image)
        return;
    // Copied out because the deletion may run after the record is gone. The record and its
    // references are left as they are.
    GLuint name = image->glTextureName;
    QelGlContext_performSoon([name](QelGlContextObj) { glDeleteTextures(1, &name); });
}

// --- Freeing ---------------------------------------------------------------------------------------

void QelImage_retain(QelImage image)
{
    QelRetain(image);
}

void QelImage_release(QelImage image)
{
    QelRelease(image);
}

void QelImage_free(void *record)
{
    QelImage image = (QelImage)record;
    // Taken off the live list first, so that a lookup there can't find a record that is being torn
    // down.
    qel::type::removeLiveRecord(qel::type::PointerKind::Image, image);
    // The pool recycles a pool texture or calls the client's free callback. Uploads copied
    // their pixels, so no texture refers to the buffers freed below.
    QelGlTexture_release(image->glInternalFormat, (unsigned short)image->pixelsWide,
                         (unsigned short)image->pixelsHigh, image->glTextureName, (GLenum)image->glTextureTarget);
    // Null when no buffer was ever stored or asked for, which delete accepts. Pointers from
    // QelImage_getBuffer end here.
    delete image->cpu.load(std::memory_order_acquire);
    delete image;
}

namespace qel::image {

uint32_t largestSide()
{
    // The pool functions take sides as unsigned short, so 65535 is the ceiling whatever the GPU
    // allows.
    uint32_t side = 65535;
    int maxTextureSize = QelGlContext_getMaxTextureSize();
    // A limit of 0 or less leaves the ceiling in place. A limit of 16384 lowers it to 16384, while
    // one of 100000 changes nothing.
    if (maxTextureSize > 0)
        side = std::min<uint32_t>(side, (uint32_t)maxTextureSize);
    return side;
}

}  // namespace qel::image

// --- Queries ---------------------------------------------------------------------------------------

QelImageColorDepth QelImage_getColorDepth(QelImage image)
{
    if (!image)
        return QelImageColorDepth_8;
    switch (image->glInternalFormat) {
    case GL_LUMINANCE8:
    case GL_LUMINANCE8_ALPHA8:
    case GL_RGB:
    case GL_RGBA:
    case GL_RGBA8:
    case GL_BGRA:
        return QelImageColorDepth_8;
    case GL_LUMINANCE16F_ARB:
    case GL_LUMINANCE_ALPHA16F_ARB:
    // These two depth formats must be listed here, or the default branch would report them as
    // 32-bit.
    case GL_DEPTH_COMPONENT:
    case GL_DEPTH_COMPONENT16:
    case GL_RGB16:
    case GL_RGBA16:
    case GL_RGB16F_ARB:
    case GL_RGBA16F_ARB:
        return QelImageColorDepth_16;
    case GL_LUMINANCE32F_ARB:
    case GL_LUMINANCE_ALPHA32F_ARB:
    case GL_RGB32F_ARB:
    case GL_RGBA32F_ARB:
        return QelImageColorDepth_32;
    default:
        if (isDepthFormat(image->glInternalFormat))
            return QelImageColorDepth_32;  // 24 bits and more
        // An unknown format is logged and then treated as 8-bit, so callers always get a usable
        // depth.
        QelLog(kSource, __LINE__, __func__, "Error: Unknown glInternalFormat %x (%s)", image->glInternalFormat,
               qel::gl::constantName(image->glInternalFormat).c_str());
        return QelImageColorDepth_8;
    }
}

namespace {

struct WrapValue {
    QelImageWrapMode mode;
    GLint glWrap;
};

// Used in both directions, so each mode and each GL value appears once.
const WrapValue wrapValues[] = {
    {QelImageWrapMode_None, GL_CLAMP_TO_BORDER},
    {QelImageWrapMode_ClampEdge, GL_CLAMP_TO_EDGE},
    {QelImageWrapMode_Repeat, GL_REPEAT},
    {QelImageWrapMode_MirroredRepeat, GL_MIRRORED_REPEAT},
};

}  // namespace

QelImageWrapMode QelImage_getWrapMode(QelImage image)
{
    if (!image)
        return QelImageWrapMode_None;
    // 0 matches no row of the table, so a query that fails to write a value ends as
    // QelImageWrapMode_None.
    GLint glWrap = 0;
    QelGlContext_perform([&](QelGlContextObj) {
        // Reading one axis is enough for images set through QelImage_setWrapMode, which gives both
        // axes the same value.
        glGetTextureParameteriv(image->glTextureName, GL_TEXTURE_WRAP_S, &glWrap);
    });
    for (const WrapValue &value : wrapValues)
        if (value.glWrap == glWrap)
            return value.mode;
    return QelImageWrapMode_None;
}

void QelImage_setWrapMode(QelImage image, QelImageWrapMode wrapMode)
{
    if (!image)
        return;
    // A mode outside the table keeps this value and so acts like QelImageWrapMode_None.
    GLint glWrap = GL_CLAMP_TO_BORDER;
    for (const WrapValue &value : wrapValues)
        if (value.mode == wrapMode)
            glWrap = value.glWrap;
    QelGlContext_perform([&](QelGlContextObj context) {
        _QGL(context, kSource, __LINE__, __func__);
        glTextureParameteri(image->glTextureName, GL_TEXTURE_WRAP_S, glWrap);
        glTextureParameteri(image->glTextureName, GL_TEXTURE_WRAP_T, glWrap);
        _QGL(context, kSource, __LINE__, __func__);  // a rectangle texture can't repeat
        glFlush();
    });
}

bool QelImage_isLessThan(QelImage a, QelImage b)
{
    // Null sorts after every image, and two nulls are equivalent, which keeps this a valid
    // ordering for sorting.
    if (!a)
        return false;
    if (!b)
        return true;
    // Width decides first: 100x900 comes before 200x100. Images of equal size are equivalent even
    // when their textures differ, so this can't serve as a test of identity.
    if (a->pixelsWide != b->pixelsWide)
        return a->pixelsWide < b->pixelsWide;
    return a->pixelsHigh < b->pixelsHigh;
}

bool QelImage_isPopulated(QelImage image)
{
    return image && image->pixelsWide && image->pixelsHigh;
}

QelRectangle QelImage_getRectangle(QelImage image)
{
    // A zero width would otherwise divide by zero below.
    if (!image || !image->pixelsWide)
        return QelRectangle_make(0, 0, 0, 0);
    // The width is always 2 and the height follows the aspect ratio: 1920x1080 gives 2 by 1.125.
    // The division is done in double because the integer sides would truncate.
    return QelRectangle_make(0, 0, 2, (float)(2.0 * (double)image->pixelsHigh / (double)image->pixelsWide));
}

// --- CPU buffers -----------------------------------------------------------------------------------

const unsigned char *QelImage_getBuffer(QelImage image, uint32_t format)
{
    const char *function = "QelImage_getBuffer";
    if (!image)
        return nullptr;
    // Other formats would ask GL for colour from a depth texture, so the request is refused before
    // any cache or GL work.
    if (isDepthFormat(image->glInternalFormat) && format != GL_DEPTH_COMPONENT16) {
        QelLog(kSource, __LINE__, function, "Error: Image has format %s, which must be fetched as GL_DEPTH_COMPONENT16.",
               qel::gl::constantName(image->glInternalFormat).c_str());
        return nullptr;
    }
    const ReadLayout *layout = readLayoutOf(format);
    if (!layout) {
        QelLog(kSource, __LINE__, function, "Error: Unknown format %s.", qel::gl::constantName(format).c_str());
        return nullptr;
    }
    QelImageCpuCache *cache = cacheOf(image);
    // A thread inside a perform block holds the GL context: it must not wait for a reader that
    // needs the context, so it reads for itself.
    bool insidePerform = QelGlContext_isCurrentThreadInside();
    // Records whether this call put the mark in beingRead, since only that call may take it out.
    bool marked = false;
    {
        std::unique_lock<std::mutex> guard(cache->lock);
        // Looks again after each wake-up: the reader waited for may have failed, or may have read
        // another format. If the buffer is still missing and nobody is reading it, this thread
        // becomes the reader.
        for (;;) {
            auto found = cache->byFormat.find(format);
            if (found != cache->byFormat.end())
                return (const unsigned char *)found->second.pixels;
            if (insidePerform || !cache->beingRead.count(format))
                break;
            cache->readEnded.wait(guard);
        }
        // insert reports false when a thread inside perform finds another reader's mark. It then
        // reads without owning the mark.
        marked = cache->beingRead.insert(format).second;
    }

    void *read = nullptr;
    bool alreadyRead = false;
    QelGlContext_perform([&](QelGlContextObj context) {
        {
            // Another reader may have stored the buffer while this thread waited for the GL
            // context. The lock is dropped again before the slow read.
            std::lock_guard<std::mutex> guard(cache->lock);
            alreadyRead = cache->byFormat.count(format) != 0;
        }
        if (!alreadyRead)
            read = readTexture(context, image, *layout);
    });

    std::lock_guard<std::mutex> guard(cache->lock);
    // Done after a failed read as well, since the waiting threads would otherwise never wake. They
    // can't go on until this function returns and releases the lock, by which time a successful
    // buffer is stored.
    if (marked) {
        cache->beingRead.erase(format);
        cache->readEnded.notify_all();
    }
    // Two reads can overlap when one thread was inside perform. The first buffer stored wins,
    // because its pointer may already be in use.
    auto found = cache->byFormat.find(format);
    if (found != cache->byFormat.end()) {
        free(read);  // another reader was first
        return (const unsigned char *)found->second.pixels;
    }
    if (!read)
        return nullptr;  // nothing cached: a later call reads again
    // The empty block makes the cache release this malloc buffer with free().
    cache->byFormat.emplace(format, QelImageCpuCache::Buffer{read, {}});
    return (const unsigned char *)read;
}

// --- Summary -------------------------------------------------------------------------------------------

namespace {

struct TypeText {
    GLenum internalFormat;
    const char *text;
};

// Formats not listed here are shown in the summary by the name of their GL constant.
const TypeText typeTexts[] = {
    {GL_DEPTH_COMPONENT, "intensity, stored as 16-bit signed float (GL_DEPTH_COMPONENT)"},
    {GL_RGB, "RGB, each channel stored as 8-bit unsigned integer (GL_RGB)"},
    {GL_RGBA, "RGBA, each channel stored as 8-bit unsigned integer (GL_RGBA)"},
    {GL_LUMINANCE8, "intensity, stored as 8-bit unsigned integer (GL_LUMINANCE8)"},
    {GL_LUMINANCE8_ALPHA8, "intensity+alpha, each channel stored as 8-bit unsigned integer (GL_LUMINANCE8_ALPHA8)"},
    {GL_RGB16F_ARB, "RGB, each channel stored as 16-bit signed float (GL_RGB16F_ARB)"},
    {GL_RGBA16F_ARB, "RGBA, each channel stored as 16-bit signed float (GL_RGBA16F_ARB)"},
    {GL_LUMINANCE16F_ARB, "intensity, stored as 16-bit signed float (GL_LUMINANCE16F_ARB)"},
    {GL_LUMINANCE_ALPHA16F_ARB, "intensity+alpha, each channel stored as 16-bit signed float (GL_LUMINANCE_ALPHA16F_ARB)"},
    {GL_RGB32F_ARB, "RGB, each channel stored as 32-bit signed float (GL_RGB32F_ARB)"},
    {GL_RGBA32F_ARB, "RGBA, each channel stored as 32-bit signed float (GL_RGBA32F_ARB)"},
    {GL_LUMINANCE32F_ARB, "intensity, stored as 32-bit signed float (GL_LUMINANCE32F_ARB)"},
    {GL_LUMINANCE_ALPHA32F_ARB, "intensity+alpha, each channel stored as 32-bit signed float (GL_LUMINANCE_ALPHA32F_ARB)"},
};

}  // namespace

char *QelImage_getSummary(QelImage image)
{
    // Copied to the heap like the other results, so the caller can free the text in every case.
    if (!image)
        return strdup("(no image)");
    char *typeText = nullptr;
    for (const TypeText &entry : typeTexts)
        if (entry.internalFormat == image->glInternalFormat)
            typeText = strdup(entry.text);
    // Both sources give a heap string, so the single free below fits either one.
    if (!typeText)
        typeText = QelGl_stringForConstant(image->glInternalFormat);
    char *summary = QelText_format(
        "<div>GL Texture (ID %u)</div><div>Size: %lux%lu pixels</div><div>Scale Factor: %gx</div><div>Type: %s</div>",
        image->glTextureName, (unsigned long)image->pixelsWide, (unsigned long)image->pixelsHigh,
        (double)image->scaleFactor, typeText);
    free(typeText);
    return summary;
}
