// The image operations that render or read pixels: solid-colour images, copies, comparisons
// and the emptiness test.

#include "library/QelImageComparisons.h"

#include "library/QelImageRenderer.h"
#include "platform/QelLog.h"
#include "type/QelShaderShaders.hh"
#include "platform/gl/QelGl.hh"
#include "platform/gl/QelGlContext.hh"

#include <stdlib.h>

namespace {

// Makes images by rendering a shader into a new texture, and answers questions about images by
// reading their pixels back and scanning them on the CPU. The makers choose a shader for the
// source's texture target, hold it just for the render, and give NULL when no image comes out. The
// comparisons settle what they can from the records (NULL, size, texture name) before reading
// pixels as 8-bit BGRA. They then stop at the first pixel that decides the answer. Nothing is kept
// between calls here.
const char *const kSource = "QelImage";

// Renders the shader (made for the render and let go afterwards) into a new pool image.
QelImage renderWith(QelShader shader, uint32_t pixelsWide, uint32_t pixelsHigh, QelImageColorDepth colorDepth)
{
    // A new shader comes without a reference, so this one keeps it alive through the render. The
    // release below runs whether or not the render gave an image, and callers must not use the
    // shader afterwards.
    QelShader_retain(shader);
    QelImage image = QelImageRenderer_render(shader, pixelsWide, pixelsHigh, colorDepth);
    QelShader_release(shader);
    return image;
}

// The shader that copies an image as it is (upside down with `flip`), by its target; NULL
// (logged) for a target other than 2D and rectangle.
QelShader passthruShaderFor(QelImage image, bool flip, const char *function)
{
    if (QelShader shader = qel::shader::makeImageShaderForTarget(image, true, flip))
        return shader;
    QelLog(kSource, __LINE__, function, "Error: Unknown glTextureTarget %s",
           qel::gl::constantName((GLenum)image->glTextureTarget).c_str());
    return nullptr;
}

// The pixels of an image as 8-bit BGRA for a comparison; NULL (logged) when they can't be read.
const unsigned char *pixelsToCompare(QelImage image, const char *function)
{
    // Asking for GL_BGRA whatever the image's own format gives four bytes a pixel, which the index
    // arithmetic of the callers relies on.
    const unsigned char *pixels = QelImage_getBuffer(image, GL_BGRA);
    if (!pixels)
        QelLog(kSource, __LINE__, function, "Error: Couldn't read the pixels of the %llux%llu image of texture %u.",
               (unsigned long long)image->pixelsWide, (unsigned long long)image->pixelsHigh, image->glTextureName);
    return pixels;
}

int difference(unsigned char a, unsigned char b)
{
    // The subtraction is done in signed int, so 3 against 250 gives -247 and then 247 instead of
    // wrapping round.
    return abs((int)a - (int)b);
}

// A pixel's red, green, blue and alpha bytes as the debug messages give them; a one-channel
// image's colour bytes are all its red byte.
struct Rgba {
    int r, g, b, a;
};
Rgba rgbaOf(const unsigned char *bgra, bool oneChannel)
{
    // Bytes 10, 20, 30, 255 in BGRA order come out as 30, 30, 30, 255 for a one-channel image and
    // as 30, 20, 10, 255 otherwise.
    if (oneChannel)
        return {bgra[2], bgra[2], bgra[2], bgra[3]};
    return {bgra[2], bgra[1], bgra[0], bgra[3]};
}

}  // namespace

// --- Rendered makers ---------------------------------------------------------------------------------

QelImage QelImage_makeColorImage(QelColor color, uint32_t pixelsWide, uint32_t pixelsHigh)
{
    if (pixelsWide == 0 || pixelsHigh == 0)
        return nullptr;
    return renderWith(QelShader_makeUnlitColorShader(color), pixelsWide, pixelsHigh, QelImageColorDepth_8);
}

QelImage QelImage_makeCopy(QelImage image, bool flip)
{
    if (!image)
        return nullptr;
    QelShader shader = passthruShaderFor(image, flip, "QelImage_makeCopy");
    if (!shader)
        return nullptr;
    return renderWith(shader, (uint32_t)image->pixelsWide, (uint32_t)image->pixelsHigh, QelImage_getColorDepth(image));
}

QelImage QelImage_makeGlTextureRectangleCopy(QelImage image)
{
    if (!image)
        return nullptr;
    QelShader shader = qel::shader::makeImageShaderForTarget(image, false, false);
    QelImageColorDepth colorDepth = QelImage_getColorDepth(image);
    uint32_t pixelsWide = (uint32_t)image->pixelsWide, pixelsHigh = (uint32_t)image->pixelsHigh;
    QelShader_retain(shader);
    // The first flag decides what the returned number names: with false it is used here as a
    // texture, while the interprocess form passes true and gets a surface id. In both cases 0
    // means failure.
    GLuint texture = QelImageRenderer_draw_internal(shader, pixelsWide, pixelsHigh, colorDepth, false, true, 0);
    QelShader_release(shader);
    if (!texture)
        return nullptr;
    // The copy's texture has the renderer's internal format for the depth, whatever the source's.
    QelImage copy = QelImage_makeClientOwnedGlTextureRectangle(texture,
                                                               QelImageColorDepth_getGlInternalFormat(GL_BGRA, colorDepth),
                                                               pixelsWide, pixelsHigh, QelImage_deleteImage, nullptr);
    // Without an image no free callback will delete the texture, so it is deleted here. The lambda
    // captures the name by value and so doesn't depend on this function's locals.
    if (!copy)
        QelGlContext_performSoon([texture](QelGlContextObj) { glDeleteTextures(1, &texture); });
    return copy;
}

// --- Comparisons ---------------------------------------------------------------------------------------

bool QelImage_areEqualWithinTolerance(QelImage a, QelImage b, unsigned char tolerance)
{
    const char *function = "QelImage_areEqualWithinTolerance";
    if (!a || !b)
        return !a && !b;
    if (a->pixelsWide != b->pixelsWide || a->pixelsHigh != b->pixelsHigh)
        return false;
    // This comes after the size check, so two records of one texture that give different sizes are
    // still unequal.
    if (a->glTextureName == b->glTextureName)
        return true;
    const unsigned char *pixelsA = pixelsToCompare(a, function);
    const unsigned char *pixelsB = pixelsToCompare(b, function);
    if (!pixelsA || !pixelsB) {
        QelLog(kSource, __LINE__, function, "Error: Images whose pixels can't be read count as not equal.");
        return false;
    }
    // The channel counts only choose how to compare; both buffers hold four bytes a pixel either
    // way.
    unsigned channelsA = QelGlTexture_getChannelCount(a->glInternalFormat);
    unsigned channelsB = QelGlTexture_getChannelCount(b->glInternalFormat);
    uint64_t pixelCount = a->pixelsWide * a->pixelsHigh;
    uint64_t wide = a->pixelsWide;

    // Any other pairing, including two one-channel images, goes to the byte-by-byte loop below.
    if ((channelsA == 4 && channelsB == 1) || (channelsA == 1 && channelsB == 4)) {
        // The one-channel image's red byte against each colour byte of the other.
        bool aIsGrey = channelsA == 1;
        const unsigned char *colour = aIsGrey ? pixelsB : pixelsA;
        const unsigned char *grey = aIsGrey ? pixelsA : pixelsB;
        for (uint64_t i = 0; i < pixelCount; ++i) {
            const unsigned char *c = colour + 4 * i, *g = grey + 4 * i;
            // With tolerance 2 and a grey red byte of 100, colour bytes 101, 98 and 103 fail on
            // the last, whose difference is 3.
            if (difference(c[0], g[2]) > tolerance || difference(c[1], g[2]) > tolerance ||
                difference(c[2], g[2]) > tolerance || difference(c[3], g[3]) > tolerance) {
                if (QelIsDebugEnabled()) {
                    // The flags are opposite because exactly one image is grey here; the message
                    // keeps the caller's order of a and b.
                    Rgba pa = rgbaOf(pixelsA + 4 * i, aIsGrey), pb = rgbaOf(pixelsB + 4 * i, !aIsGrey);
                    QelLog(kSource, __LINE__, function,
                           "Difference found at pixel coordinate (%ld,%ld): RGBA %d,%d,%d,%d vs %d,%d,%d,%d",
                           (long)(i % wide), (long)(i / wide), pa.r, pa.g, pa.b, pa.a, pb.r, pb.g, pb.b, pb.a);
                }
                return false;
            }
        }
        return true;
    }

    uint64_t byteCount = pixelCount * 4;
    // A difference equal to the tolerance passes, so 0 demands identical bytes and 255 accepts
    // any.
    for (uint64_t i = 0; i < byteCount; ++i)
        if (difference(pixelsA[i], pixelsB[i]) > tolerance) {
            if (QelIsDebugEnabled()) {
                // In an image 10 pixels wide, byte 94 belongs to pixel 23, reported as (3,2).
                uint64_t pixel = i / 4;
                Rgba pa = rgbaOf(pixelsA + 4 * pixel, false), pb = rgbaOf(pixelsB + 4 * pixel, false);
                QelLog(kSource, __LINE__, function,
                       "Difference found at pixel coordinate (%ld,%ld): abs(%d - %d) > %d (RGBA %d,%d,%d,%d vs "
                       "%d,%d,%d,%d)",
                       (long)(pixel % wide), (long)(pixel / wide), pixelsA[i], pixelsB[i], tolerance, pa.r, pa.g, pa.b,
                       pa.a, pb.r, pb.g, pb.b, pb.a);
            }
            return false;
        }
    return true;
}

bool QelImage_areEqual(QelImage a, QelImage b)
{
    return QelImage_areEqualWithinTolerance(a, b, 0);
}

bool QelImage_isEmpty(QelImage image)
{
    const char *function = "QelImage_isEmpty";
    // Decided before the read, so an image without pixels never reaches the unreadable case, which
    // gives the opposite answer.
    if (!image || !image->pixelsWide || !image->pixelsHigh)
        return true;
    const unsigned char *pixels = pixelsToCompare(image, function);
    if (!pixels) {
        QelLog(kSource, __LINE__, function, "Error: An image whose pixels can't be read counts as not empty.");
        return false;
    }
    // Only the fourth byte of each pixel counts: colour left under zero alpha doesn't make an
    // image non-empty.
    uint64_t pixelCount = image->pixelsWide * image->pixelsHigh;
    for (uint64_t i = 0; i < pixelCount; ++i)
        if (pixels[4 * i + 3] != 0)
            return false;
    return true;
}
