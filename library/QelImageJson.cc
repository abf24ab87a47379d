// The value forms of images: the in-process address form, the interprocess surface form with
// its receivers, the solid-colour form and the text forms.

#include "library/QelImageJson.h"

#include "platform/gl/QelGlContext.hh"
#include "library/QelImageComparisons.h"
#include "library/QelImageRenderer.h"
#include "platform/surface/QelIoSurface.hh"
#include "platform/QelLog.h"
#include "type/QelPointerForm.hh"
#include "type/QelShaderShaders.hh"
#include "type/QelTypeProtocol.hh"
#include "type/QelImage.hh"

#include <json-c/json.h>

namespace {

const char *const kSource = "QelImage";

json_object *member(json_object *json, const char *key)
{
    json_object *value = nullptr;
    return json_object_object_get_ex(json, key, &value) ? value : nullptr;
}

// A side of a form: false when the member is missing or 0 (no image, no message), and when it
// is negative or larger than the largest texture (logged). Sides are never cut to fit.
bool readSide(json_object *json, const char *key, uint32_t &side, const char *function)
{
    json_object *value = member(json, key);
    if (!value)
        return false;
    int64_t read = json_object_get_int64(value);
    if (read == 0)
        return false;
    uint32_t largest = qel::image::largestSide();
    if (read < 0 || read > (int64_t)largest) {
        QelLog(kSource, __LINE__, function, "Error: Can't read an image whose %s is %lld: each side must be 1 to %u pixels.",
               key, (long long)read, largest);
        return false;
    }
    side = (uint32_t)read;
    return true;
}

bool readSize(json_object *json, uint32_t &pixelsWide, uint32_t &pixelsHigh, const char *function)
{
    return readSide(json, "pixelsWide", pixelsWide, function) && readSide(json, "pixelsHigh", pixelsHigh, function);
}

// Opens the published surface and checks that it has the form's size, before anything of it is
// read; NULL (logged) otherwise.
QelIoSurfaceRef openSurface(int32_t id, uint32_t pixelsWide, uint32_t pixelsHigh, const char *function)
{
    QelIoSurfaceRef surface = QelIoSurfaceLookup((uint32_t)id);
    if (!surface) {
        QelLog(kSource, __LINE__, function, "Error: IOSurfaceLookup(%d) failed.", id);
        return nullptr;
    }
    uint32_t surfaceWide = QelIoSurface_getWidth(surface), surfaceHigh = QelIoSurface_getHeight(surface);
    if (surfaceWide != pixelsWide || surfaceHigh != pixelsHigh) {
        QelLog(kSource, __LINE__, function, "Error: Surface %d is %ux%u pixels, not %ux%u as its image says.", id,
               surfaceWide, surfaceHigh, pixelsWide, pixelsHigh);
        QelIoSurface_release(surface);
        return nullptr;
    }
    return surface;
}

// Uploads the surface's pixels into the texture bound to GL_TEXTURE_RECTANGLE; false (logged)
// when that fails. Call inside perform.
bool uploadSurface(QelGlContextObj context, QelIoSurfaceRef surface, uint32_t pixelsWide, uint32_t pixelsHigh,
                   const char *function)
{
    QelGlError error = QelGlTexImageIoSurface2D(context, GL_TEXTURE_RECTANGLE, GL_RGBA, (GLsizei)pixelsWide,
                                                (GLsizei)pixelsHigh, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, surface, 0);
    if (error != kQelGlNoError) {
        QelLog(kSource, __LINE__, function, "Error in CGLTexImageIOSurface2D(): %s", QelGlErrorString(error));
        return false;
    }
    return true;
}

// The image of a published surface: its pixels uploaded into a rectangle texture, copied into a
// pool image by a render.
QelImage makeFromSurface(int32_t id, uint32_t pixelsWide, uint32_t pixelsHigh, float scaleFactor)
{
    const char *function = "QelImage_makeFromJson";
    QelIoSurfaceRef surface = openSurface(id, pixelsWide, pixelsHigh, function);
    if (!surface)
        return nullptr;
    GLuint texture = 0;
    QelGlContext_perform([&](QelGlContextObj context) {
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_RECTANGLE, texture);
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        bool uploaded = uploadSurface(context, surface, pixelsWide, pixelsHigh, function);
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        if (!uploaded) {
            glDeleteTextures(1, &texture);
            texture = 0;
            return;
        }
        glFlush();
    });
    QelImage image = nullptr;
    if (texture) {
        QelImage rectangle = QelImage_makeClientOwnedGlTextureRectangle(texture, GL_RGBA, pixelsWide, pixelsHigh,
                                                                        QelImage_deleteImage, nullptr);
        QelImage_retain(rectangle);
        QelShader shader = QelShader_makeGlTextureRectangleShader(rectangle, 1);
        QelShader_retain(shader);
        image = QelImageRenderer_render(shader, pixelsWide, pixelsHigh, QelImage_getColorDepth(rectangle));
        QelShader_release(shader);
        QelImage_release(rectangle);  // its free callback deletes the rectangle texture
    }
    QelIoSurfacePool_signal(surface);
    QelIoSurface_release(surface);
    if (image)
        image->scaleFactor = scaleFactor;
    return image;
}

}  // namespace

// --- JSON forms ------------------------------------------------------------------------------------

json_object *QelImage_getJson(QelImage image)
{
    return qel::type::pointerJson(image);
}

QelImage QelImage_makeFromJson(json_object *json)
{
    const char *function = "QelImage_makeFromJson";
    if (!json)
        return nullptr;
    if (json_object *pointer = member(json, "pointer"))
        return (QelImage)qel::type::recordAtPointer(qel::type::PointerKind::Image, pointer, function);
    uint32_t pixelsWide = 0, pixelsHigh = 0;
    if (!readSize(json, pixelsWide, pixelsHigh, function))
        return nullptr;
    float scaleFactor = 1;
    if (json_object *scale = member(json, "scaleFactor"))
        scaleFactor = (float)json_object_get_double(scale);
    if (json_object *color = member(json, "color"))
        return QelImage_makeColorImage(QelColor_makeFromJson(color), pixelsWide, pixelsHigh);
    if (json_object *surface = member(json, "ioSurface"))
        return makeFromSurface(json_object_get_int(surface), pixelsWide, pixelsHigh, scaleFactor);
    return nullptr;
}

namespace {

// Draws the image into a pooled surface through the pass-through shader of its target, and
// publishes the surface; its id, or 0.
uint32_t drawOnSurface(QelImage image)
{
    // An image of another target has no shader: the renderer then refuses (logged).
    QelShader shader = qel::shader::makeImageShaderForTarget(image, true, false);
    QelShader_retain(shader);
    uint32_t id = QelImageRenderer_draw_internal(shader, (uint32_t)image->pixelsWide, (uint32_t)image->pixelsHigh,
                                                 QelImage_getColorDepth(image), true, true, 0);
    QelShader_release(shader);
    return id;
}

// Whether the image's texture is read into a surface with the bytes the pass-through draw
// would give it: a colour texture (RGBA of any depth), 2D or rectangle, whose real size and
// internal format are the image's. Sampled at the texel centres and written into the 8-bit
// surface, such a texture gives each texel as the read converts it, except that the draw
// discards fragments whose alpha is below 0.5/255 (alpha byte 0), which the read then clears.
// Call inside perform.
bool isReadLikeTheDraw(QelImage image)
{
    auto isColour = [](GLint format) {
        return format == GL_RGBA || format == GL_RGBA8 || format == GL_RGBA16F_ARB || format == GL_RGBA32F_ARB;
    };
    if (!isColour((GLint)image->glInternalFormat) ||
        (image->glTextureTarget != GL_TEXTURE_2D && image->glTextureTarget != GL_TEXTURE_RECTANGLE) ||
        image->pixelsWide > 65535 || image->pixelsHigh > 65535 || !image->glTextureName)
        return false;
    GLint wide = 0, high = 0, format = 0;
    glGetTextureLevelParameteriv(image->glTextureName, 0, GL_TEXTURE_WIDTH, &wide);
    glGetTextureLevelParameteriv(image->glTextureName, 0, GL_TEXTURE_HEIGHT, &high);
    glGetTextureLevelParameteriv(image->glTextureName, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    bool same = glGetError() == GL_NO_ERROR && (uint64_t)wide == image->pixelsWide &&
                (uint64_t)high == image->pixelsHigh && isColour(format);
    return same;
}

// The image's pixels on a pooled surface, published; its id, or 0. A colour image whose texture
// is what its record says is read into the surface straight from its texture, which gives the
// bytes of the pass-through draw without a draw; any other (luminance, depth, a texture of
// another size) is drawn.
uint32_t publishOnSurface(QelImage image)
{
    const char *function = "QelImage_getInterprocessJson";
    uint32_t id = 0;
    bool drawInstead = false;
    QelGlContext_perform([&](QelGlContextObj context) {
        _QGL(context, kSource, __LINE__, function);  // errors of earlier work are not this check's
        if (!isReadLikeTheDraw(image)) {
            drawInstead = true;
            return;
        }
        // Read from the image's texture: the surface needs no texture of its own.
        QelIoSurfaceRef surface = QelIoSurfacePool_use(context, (unsigned short)image->pixelsWide,
                                                       (unsigned short)image->pixelsHigh, nullptr);
        if (!surface)
            return;
        if (QelIoSurfacePool_disuseReadingTexture(surface, (GLenum)image->glTextureTarget, image->glTextureName)) {
            id = QelIoSurfacePool_getId(surface);
            return;
        }
        // Not readable after all: the surface goes back unpublished, and the image is drawn.
        QelIoSurfacePool_giveBack(surface);
        drawInstead = true;
    });
    return drawInstead ? drawOnSurface(image) : id;
}

}  // namespace

json_object *QelImage_getInterprocessJson(QelImage image)
{
    if (!image)
        return nullptr;
    uint32_t id = publishOnSurface(image);
    if (!id)
        return nullptr;
    json_object *json = json_object_new_object();
    json_object_object_add(json, "ioSurface", json_object_new_int((int32_t)id));
    json_object_object_add(json, "pixelsWide", json_object_new_int64((int64_t)image->pixelsWide));
    json_object_object_add(json, "pixelsHigh", json_object_new_int64((int64_t)image->pixelsHigh));
    json_object_object_add(json, "scaleFactor", json_object_new_double(image->scaleFactor));
    return json;
}

QelImage QelImage_makeFromString(const char *text)
{
    return qel::type::makeFromString(text, QelImage_makeFromJson);
}

char *QelImage_getString(QelImage image)
{
    return qel::type::stringFromJson(QelImage_getJson(image));
}

char *QelImage_getInterprocessString(QelImage image)
{
    return qel::type::stringFromJson(QelImage_getInterprocessJson(image));
}

// --- Receivers ---------------------------------------------------------------------------------------

GLuint QelImage_resolveInterprocessJsonUsingTextureProvider(json_object *json,
                                                            const std::function<GLuint(uint32_t, uint32_t)> &provider,
                                                            uint32_t *outPixelsWide, uint32_t *outPixelsHigh,
                                                            QelIoSurfaceRecord **outSurface)
{
    const char *function = "QelImage_resolveInterprocessJsonUsingTextureProvider";
    if (outSurface)
        *outSurface = nullptr;
    uint32_t pixelsWide = 0, pixelsHigh = 0;
    bool hasWidth = readSide(json, "pixelsWide", pixelsWide, function);
    if (outPixelsWide && member(json, "pixelsWide"))
        *outPixelsWide = pixelsWide;
    bool hasHeight = readSide(json, "pixelsHigh", pixelsHigh, function);
    if (outPixelsHigh && member(json, "pixelsHigh"))
        *outPixelsHigh = pixelsHigh;
    json_object *id = member(json, "ioSurface");
    if (!hasWidth || !hasHeight || !id || !provider)
        return 0;

    QelIoSurfaceRef surface = openSurface(json_object_get_int(id), pixelsWide, pixelsHigh, function);
    if (!surface)
        return 0;
    GLuint texture = provider(pixelsWide, pixelsHigh);
    bool uploaded = false;
    if (texture)
        QelGlContext_perform([&](QelGlContextObj context) {
            _QGL(context, kSource, __LINE__, function);  // errors of earlier work are not this upload's
            glBindTexture(GL_TEXTURE_RECTANGLE, texture);
            if (glGetError() != GL_NO_ERROR) {
                QelLog(kSource, __LINE__, function, "Error: Texture %u can't be bound as a rectangle texture.", texture);
                return;
            }
            uploaded = uploadSurface(context, surface, pixelsWide, pixelsHigh, function);
            glBindTexture(GL_TEXTURE_RECTANGLE, 0);
            if (uploaded)
                glFlush();
        });
    if (!uploaded) {
        QelIoSurface_release(surface);
        return 0;
    }
    if (outSurface)
        *outSurface = surface;
    else
        QelIoSurface_release(surface);
    return texture;
}

void QelImage_resolveInterprocessJsonOntoFramebuffer(json_object *json, QelGlContextObj context, double left,
                                                     double right, double top, double bottom)
{
    const char *function = "QelImage_resolveInterprocessJsonOntoFramebuffer";
    uint32_t pixelsWide = 0, pixelsHigh = 0;
    json_object *id = member(json, "ioSurface");
    if (!readSize(json, pixelsWide, pixelsHigh, function) || !id)
        return;
    QelIoSurfaceRef surface = openSurface(json_object_get_int(id), pixelsWide, pixelsHigh, function);
    if (!surface)
        return;
    GLuint texture = 0;
    glGenTextures(1, &texture);
    if (!texture) {
        QelLog(kSource, __LINE__, function, "Error: Couldn't allocate texture.");
        _QGL(context, kSource, __LINE__, function);
        QelIoSurface_release(surface);
        return;
    }
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_RECTANGLE, texture);
    if (!uploadSurface(context, surface, pixelsWide, pixelsHigh, function)) {
        _QGL(context, kSource, __LINE__, function);
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        glDeleteTextures(1, &texture);
        QelIoSurface_release(surface);
        return;
    }
    // Fixed-function drawing needs no program current; the shaders' record of the current
    // program is told so.
    QelShader_resetContext(context);
    float wide = (float)pixelsWide, high = (float)pixelsHigh;
    glEnable(GL_TEXTURE_RECTANGLE);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 0);
    glVertex2f((float)left, (float)bottom);
    glTexCoord2f(wide, 0);
    glVertex2f((float)right, (float)bottom);
    glTexCoord2f(wide, high);
    glVertex2f((float)right, (float)top);
    glTexCoord2f(0, high);
    glVertex2f((float)left, (float)top);
    glEnd();
    glDisable(GL_TEXTURE_RECTANGLE);
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    glDeleteTextures(1, &texture);
    QelIoSurfacePool_signal(surface);
    QelIoSurface_release(surface);
}
