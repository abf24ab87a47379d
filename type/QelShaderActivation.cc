// Shader activation: the current program per context, the upload of the stored uniforms, the
// built-in uniforms (noise textures, buffer copies, time, date, frame index) and
// deactivation.

#include "type/QelShaderActivation.hh"
#include "type/QelShaderInternal.hh"

#include "platform/QelHeap.h"
#include "type/QelImage.h"
#include "platform/QelLog.h"
#include "platform/gl/QelGlContext.hh"
#include "platform/gl/QelGlPool.hh"
#include "platform/gl/QelGlProgram.hh"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <utility>
#include <mutex>
#include <string_view>
#include <vector>

namespace {

using qel::shader::UniformKind;

// --- The per-context current program ----------------------------------------------------------------

std::once_flag contextOnce;
// Set once inside the contextOnce call and not changed here afterwards. Read it through
// QelShaderContext_semaphore(), which runs that call first; a direct read before it would find
// nullptr.
qel::DispatchSemaphore *contextSemaphore = nullptr;

// Looks the context up under the semaphore and records `program` as its current one; true
// when that changes what the map says is current.
bool recordCurrentProgram(QelGlContextObj glContext, GLuint program)
{
    // This is taken while QelShader_activate already holds the shader's lock, so the order is
    // shader lock first, then this semaphore. It covers just the map access and no GL call, which
    // keeps the wait of threads drawing in other contexts short.
    qel::DispatchSemaphore *semaphore = QelShaderContext_semaphore();
    qel::dispatchSemaphoreWait(semaphore, qel::kDispatchTimeForever);
    std::map<QelGlContextObj, GLuint> &map = QelShaderContextMap();
    // A context seen for the first time counts as changed, so its first activation binds the
    // program whatever GL has current.
    bool changed = true;
    auto found = map.find(glContext);
    if (found == map.end())
        map.emplace(glContext, program);
    else if (found->second == program)
        changed = false;
    else
        found->second = program;
    // The map now names the new program although GL doesn't use it yet. The caller must follow a
    // true result with glUseProgram in the same context, or later activations would skip the bind
    // and set uniforms on the wrong program.
    qel::dispatchSemaphoreSignal(semaphore);
    return changed;
}

// --- Clocks -----------------------------------------------------------------------------------------

std::atomic<double (*)(void)> elapsedTimeClock{nullptr};
// While either pointer is null, the platform's own clock is used. They are atomic because a clock
// may be replaced while another thread activates a shader.
std::atomic<QelTime (*)(void)> currentTimeClock{nullptr};

double elapsedTime()
{
    // The pointer is loaded once into a local, so that the test and the call see the same clock
    // even if it is replaced in between.
    double (*clock)(void) = elapsedTimeClock.load();
    return clock ? clock() : QelLogGetElapsedTime();
}

QelTime currentTime()
{
    QelTime (*clock)(void) = currentTimeClock.load();
    return clock ? clock() : QelTime_getCurrent();
}

// --- Noise textures ---------------------------------------------------------------------------------

// The permutation of the improved-noise reference.
const unsigned char permutation[256] = {
    151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225, 140, 36,  103, 30,  69,  142,
    8,   99,  37,  240, 21,  10,  23,  190, 6,   148, 247, 120, 234, 75,  0,   26,  197, 62,  94,  252, 219, 203,
    117, 35,  11,  32,  57,  177, 33,  88,  237, 149, 56,  87,  174, 20,  125, 136, 171, 168, 68,  175, 74,  165,
    71,  134, 139, 48,  27,  166, 77,  146, 158, 231, 83,  111, 229, 122, 60,  211, 133, 230, 220, 105, 92,  41,
    55,  46,  245, 40,  244, 102, 143, 54,  65,  25,  63,  161, 1,   216, 80,  73,  209, 76,  132, 187, 208, 89,
    18,  169, 200, 196, 135, 130, 116, 188, 159, 86,  164, 100, 109, 198, 173, 186, 3,   64,  52,  217, 226, 250,
    124, 123, 5,   202, 38,  147, 118, 126, 255, 82,  85,  212, 207, 206, 59,  227, 47,  16,  58,  17,  182, 189,
    28,  42,  223, 183, 170, 213, 119, 248, 152, 2,   44,  154, 163, 70,  221, 153, 101, 155, 167, 43,  172, 9,
    129, 22,  39,  253, 19,  98,  108, 110, 79,  113, 224, 232, 178, 185, 112, 104, 218, 246, 97,  228, 251, 34,
    242, 193, 238, 210, 144, 12,  191, 179, 162, 241, 81,  51,  145, 235, 249, 14,  239, 107, 49,  192, 214, 31,
    181, 199, 106, 157, 184, 84,  204, 176, 115, 121, 50,  45,  127, 4,   150, 254, 138, 236, 205, 93,  222, 114,
    67,  29,  24,  72,  243, 141, 128, 195, 78,  66,  215, 61,  156, 180,
};

// The twelve edge directions of a cube, with four of them repeated to make 16.
const signed char grad3[16][3] = {
    {0, 1, 1},  {0, 1, -1},  {0, -1, 1},  {0, -1, -1}, {1, 0, 1},  {1, 0, -1},  {-1, 0, 1},  {-1, 0, -1},
    {1, 1, 0},  {1, -1, 0},  {-1, 1, 0},  {-1, -1, 0}, {1, 0, -1}, {-1, 0, -1}, {0, -1, 1},  {0, 1, 1},
};

// The 32 vectors with one component 0 and the others +1 or -1, by the position of the zero.
const signed char grad4[32][4] = {
    {0, 1, 1, 1},   {0, 1, 1, -1},   {0, 1, -1, 1},   {0, 1, -1, -1},   {0, -1, 1, 1},   {0, -1, 1, -1},
    {0, -1, -1, 1}, {0, -1, -1, -1}, {1, 0, 1, 1},    {1, 0, 1, -1},    {1, 0, -1, 1},   {1, 0, -1, -1},
    {-1, 0, 1, 1},  {-1, 0, 1, -1},  {-1, 0, -1, 1},  {-1, 0, -1, -1},  {1, 1, 0, 1},    {1, 1, 0, -1},
    {1, -1, 0, 1},  {1, -1, 0, -1},  {-1, 1, 0, 1},   {-1, 1, 0, -1},   {-1, -1, 0, 1},  {-1, -1, 0, -1},
    {1, 1, 1, 0},   {1, 1, -1, 0},   {1, -1, 1, 0},   {1, -1, -1, 0},   {-1, 1, 1, 0},   {-1, 1, -1, 0},
    {-1, -1, 1, 0}, {-1, -1, -1, 0},
};

// One flag and one texture name per kind for the whole process, not per context or per shader: the
// first activation of a program that declares the sampler builds the texture, and later ones bind
// the same name.
std::once_flag perlinOnce, gradOnce;
// Atomic because perlinTexture() and gradTexture() read the names without going through the flag.
// 0 means not built yet.
std::atomic<GLuint> perlinName{0}, gradName{0};

// Maps a gradient component of -1, 0 or 1 to 0, 64 or 128, since an unsigned texel can't hold a
// negative number. The gradient (0, 1, -1), for example, is stored as 64, 128, 0.
unsigned char noiseByte(int component)
{
    return (unsigned char)(component * 64 + 64);
}

// Makes a 256 x 256 noise texture on the active unit, leaving it bound: the Perlin texture
// holds the 3D gradient in red, green and blue and the permutation value in alpha, the
// gradient texture a 4D gradient.
GLuint makeNoiseTexture(bool fourDimensional)
{
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    // Four bytes for each of the 65536 texels, 262144 in all. The vector can go when the function
    // returns, because glTexImage2D copies the pixels during the call.
    std::vector<unsigned char> texels(256 * 256 * 4);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            // Hashes the pair (x, y) by two lookups in the permutation. The sum can reach 510, so
            // the remainder wraps it back into the table: x = 200 with permutation[y] = 100 reads
            // entry 44.
            int v = permutation[(x + permutation[y]) % 256];
            unsigned char *texel = &texels[(size_t)(y * 256 + x) * 4];  // blue, green, red, alpha
            if (fourDimensional) {
                // The remainder folds the 256 hash values onto the 32 directions, 8 values for
                // each; v = 70 picks row 6. The 3D case does the same with 16 rows, which is why
                // its table is padded from twelve directions to 16.
                const signed char *g = grad4[v % 32];
                texel[2] = noiseByte(g[0]);
                texel[1] = noiseByte(g[1]);
                texel[0] = noiseByte(g[2]);
                texel[3] = noiseByte(g[3]);
            } else {
                const signed char *g = grad3[v % 16];
                texel[2] = noiseByte(g[0]);
                texel[1] = noiseByte(g[1]);
                texel[0] = noiseByte(g[2]);
                // Alpha carries the hash itself, unscaled, so that one fetch gives a shader both
                // the gradient and the value for its next lookup. The 4D texture has no room for
                // it, as its fourth component takes alpha.
                texel[3] = (unsigned char)v;
            }
        }
    // GL_BGRA with the reversed packed type reads each texel as one 32-bit word with blue in its
    // lowest byte. On a little-endian machine that is the byte order the loop wrote; changing one
    // side without the other would swap red and blue.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 256, 256, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, texels.data());
    // Neighbouring texels are unrelated hash entries, so blending them would give meaningless
    // gradients. The minifying filter has to be set in any case: GL's default wants mipmaps, and
    // without them the texture would be incomplete and could not be sampled.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    return name;
}

// --- Uploading uniforms -------------------------------------------------------------------------------

struct Activation {
    // Borrowed, with its lock held by the activating thread for as long as this record lives.
    QelShader shader;
    QelGlContextObj glContext;
    QelGlProgram program;
    // The next free texture unit. It goes up by one for each image sampler that the program
    // declares, even when nothing could be bound for it. QelShader_deactivate repeats this count,
    // so a change to the numbering has to be made in both places.
    GLint unit = 0;
    // Set when the uniform table supplies an image named "colorBuffer" that the program declares.
    // The stored image then takes the place of the framebuffer copy, and captureBuffers makes
    // none.
    bool hasColorBuffer = false;

    // Gives -1 when the linked program has no such uniform. That includes uniforms the text
    // declares but the GLSL compiler dropped as unused.
    GLint location(std::string_view name) const { return QelGlProgram_getUniformLocation(program, name); }
};

void debugLog(const char *format, const char *a, const char *b, const char *c = "")
{
    if (QelIsDebugEnabled())
        QelLog("QelShader", __LINE__, "QelShader_activate", format, a, b, c);
}

void warnMissing(const Activation &activation, const QelShaderUniform &uniform)
{
    // Logged just while debugging, as a stored value without a matching uniform does no harm: the
    // linker may have dropped the uniform, or another of the shader's three programs may be the
    // one that uses it.
    if (QelIsDebugEnabled())
        QelLog("QelShader", __LINE__, "QelShader_activate",
               "Warning: Shader '%s' has a value for '%s', but the linked program has no uniform by that name.",
               activation.shader->name, uniform.name);
}

template <class Element, class Value, class Convert>
std::vector<Value> converted(const Element *data, uint64_t count, Convert convert)
{
    // GL takes arrays of 32-bit elements, so lists of other element types are converted one by one
    // into this temporary. It has to live until the glUniform call returns, by which time GL has
    // copied the values.
    std::vector<Value> values;
    values.reserve(count);
    for (uint64_t i = 0; i < count; ++i)
        values.push_back(convert(data[i]));
    return values;
}

void uploadList(const Activation &activation, const QelShaderUniform &uniform)
{
    // An array uniform is looked up by its first element, so a list stored as "weights" goes to
    // "weights[0]". A plain uniform that isn't an array has no such name and ends in the
    // missing-uniform warning.
    GLint location = activation.location(std::string(uniform.name) + "[0]");
    if (location == -1) {
        warnMissing(activation, uniform);
        return;
    }
    void *list = uniform.value.list;
    // For every kind below, the list's own length is the count given to GL. GL ignores elements
    // past the end of the declared array, and a shorter list leaves the remaining elements as they
    // were from an earlier upload.
    switch (qel::shader::uniformKind(uniform.type)) {
    case UniformKind::ListBoolean: {
        auto typed = (QelList_QelBoolean)list;
        auto values = converted<QelBoolean, GLint>(QelListGetData_QelBoolean(typed), QelListGetCount_QelBoolean(typed),
                                                   [](QelBoolean b) { return (GLint)(uint32_t)b; });
        glUniform1iv(location, (GLsizei)values.size(), values.data());
        break;
    }
    case UniformKind::ListInteger: {
        auto typed = (QelList_QelInteger)list;
        // Keeps the low 32 bits of each integer: 4294967297 arrives as 1, while -1 stays -1.
        auto values = converted<QelInteger, GLint>(QelListGetData_QelInteger(typed), QelListGetCount_QelInteger(typed),
                                                   [](QelInteger i) { return (GLint)(uint32_t)(uint64_t)i; });
        glUniform1iv(location, (GLsizei)values.size(), values.data());
        break;
    }
    case UniformKind::ListReal: {
        auto typed = (QelList_QelReal)list;
        auto values = converted<QelReal, GLfloat>(QelListGetData_QelReal(typed), QelListGetCount_QelReal(typed),
                                                  [](QelReal r) { return (GLfloat)r; });
        glUniform1fv(location, (GLsizei)values.size(), values.data());
        break;
    }
    // Points and colours lie as GL wants them: floats, element after element.
    case UniformKind::ListPoint2d: {
        auto typed = (QelList_QelPoint2d)list;
        glUniform2fv(location, (GLsizei)QelListGetCount_QelPoint2d(typed), (const GLfloat *)QelListGetData_QelPoint2d(typed));
        break;
    }
    case UniformKind::ListPoint3d: {
        auto typed = (QelList_QelPoint3d)list;
        glUniform3fv(location, (GLsizei)QelListGetCount_QelPoint3d(typed), (const GLfloat *)QelListGetData_QelPoint3d(typed));
        break;
    }
    case UniformKind::ListPoint4d: {
        auto typed = (QelList_QelPoint4d)list;
        glUniform4fv(location, (GLsizei)QelListGetCount_QelPoint4d(typed), (const GLfloat *)QelListGetData_QelPoint4d(typed));
        break;
    }
    case UniformKind::ListColor: {
        auto typed = (QelList_QelColor)list;
        glUniform4fv(location, (GLsizei)QelListGetCount_QelColor(typed), (const GLfloat *)QelListGetData_QelColor(typed));
        break;
    }
    default:
        // Reached by a type name that begins with "QelList_" but matches none of the kinds above.
        // The uniform keeps its previous value.
        debugLog("Warning: Shader '%s' has unknown type '%s' for uniform '%s'.", activation.shader->name, uniform.type,
                 uniform.name);
        break;
    }
}

// The uniforms that the image macros name for an image.
void uploadImageDerived(const Activation &activation, const QelShaderUniform &uniform)
{
    // The image is dereferenced without a test; uploadUniform calls this function only when there
    // is one.
    QelImage image = uniform.value.image;
    std::string prefix = std::string("_") + uniform.name;
    float wide = (float)image->pixelsWide, high = (float)image->pixelsHigh;
    GLint location = activation.location(prefix + "_imgRect");
    if (location != -1) {
        // A 2D texture is addressed from 0 to 1 and a rectangle texture in pixels. For a 640 x 480
        // image the rectangle is (0, 0, 1, 1) in the first case and (0, 0, 640, 480) in the
        // second, while _imgSize is (640, 480) in both.
        if (image->glTextureTarget == GL_TEXTURE_2D)
            glUniform4f(location, 0, 0, 1, 1);
        else
            glUniform4f(location, 0, 0, wide, high);
    }
    if ((location = activation.location(prefix + "_imgSize")) != -1)
        glUniform2f(location, wide, high);
    // The factor that turns a normalised coordinate into what the sampler expects: with a 640 x
    // 480 rectangle texture, (0.5, 0.5) times (640, 480) gives pixel (320, 240). For a 2D texture
    // the factor is 1 and changes nothing.
    if ((location = activation.location(prefix + "_imgNormScale")) != -1) {
        if (image->glTextureTarget == GL_TEXTURE_2D)
            glUniform2f(location, 1, 1);
        else
            glUniform2f(location, wide, high);
    }
    // Always set to false here, whatever the image. Writing it replaces a value that the program
    // object may have kept from elsewhere.
    if ((location = activation.location(prefix + "_flip")) != -1)
        glUniform1i(location, 0);
}

void uploadUniform(Activation &activation, const QelShaderUniform &uniform)
{
    UniformKind kind = qel::shader::uniformKind(uniform.type);
    if (strncmp(uniform.type, "QelList_", 8) == 0) {
        uploadList(activation, uniform);
        return;
    }
    // Done before the sampler's own location is checked, because a program may use nothing but an
    // image's size. The linker then drops the sampler, and the early return below would leave
    // _imgSize unset.
    if (kind == UniformKind::Image && uniform.value.image)
        uploadImageDerived(activation, uniform);
    GLint location = activation.location(uniform.name);
    // Returning here uses up no texture unit, so an image that the program doesn't sample leaves
    // no gap in the numbering.
    if (location == -1) {
        warnMissing(activation, uniform);
        return;
    }
    const QelShaderUniformValue &value = uniform.value;
    switch (kind) {
    case UniformKind::Image:
        // The unit must be made active before the bind, because glBindTexture acts on whichever
        // unit is active.
        glActiveTexture(GL_TEXTURE0 + activation.unit);
        if (value.image) {
            glBindTexture((GLenum)value.image->glTextureTarget, value.image->glTextureName);
        } else {
            // With no image there is nothing to tell which kind of sampler the program has, so
            // both targets are cleared. Otherwise the sampler could read a texture that earlier
            // drawing left on this unit.
            glBindTexture(GL_TEXTURE_2D, 0);
            glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        }
        // The sampler is given the unit's index, not the texture name. The increment happens for a
        // NULL image too, which QelShader_deactivate counts in the same way.
        glUniform1i(location, activation.unit++);
        // This holds even when the stored image is NULL: setting "colorBuffer" to NULL turns the
        // framebuffer copy off instead of asking for one.
        if (strcmp(uniform.name, "colorBuffer") == 0)
            activation.hasColorBuffer = true;
        break;
    case UniformKind::Boolean:
        glUniform1i(location, (GLint)(uint32_t)value.boolean);
        break;
    case UniformKind::Integer:
        glUniform1i(location, (GLint)(uint32_t)(uint64_t)value.integer);
        break;
    case UniformKind::Real:
        glUniform1f(location, (GLfloat)value.real);
        break;
    case UniformKind::Point2d:
        glUniform2f(location, value.point2d.x, value.point2d.y);
        break;
    case UniformKind::Point3d:
        glUniform3f(location, value.point3d.x, value.point3d.y, value.point3d.z);
        break;
    case UniformKind::Point4d:
        glUniform4f(location, value.point4d.x, value.point4d.y, value.point4d.z, value.point4d.w);
        break;
    case UniformKind::Color:
        glUniform4f(location, value.color.r, value.color.g, value.color.b, value.color.a);
        break;
    // A NULL matrix uploads nothing: the program keeps what it had.
    case UniformKind::Mat2:
        // GL_FALSE tells GL that the floats already lie column by column, the layout the setters
        // ask for. The other matrix sizes do the same.
        if (value.matrix)
            glUniformMatrix2fv(location, 1, GL_FALSE, value.matrix);
        break;
    case UniformKind::Mat3:
        if (value.matrix)
            glUniformMatrix3fv(location, 1, GL_FALSE, value.matrix);
        break;
    case UniformKind::Mat4:
        if (value.matrix)
            glUniformMatrix4fv(location, 1, GL_FALSE, value.matrix);
        break;
    default:
        QelLog("QelShader", __LINE__, "QelShader_activate", "Error: Unknown type %s for '%s'", uniform.type,
               uniform.name);
        break;
    }
}

void bindNoiseTexture(Activation &activation, const char *name, std::once_flag &once, std::atomic<GLuint> &texture,
                      bool fourDimensional)
{
    GLint location = activation.location(name);
    if (location == -1)
        return;
    // Made active before the texture is built, since makeNoiseTexture binds on the active unit.
    // Building it on another unit would displace an image bound there a moment ago.
    glActiveTexture(GL_TEXTURE0 + activation.unit);
    // Activation runs inside a perform block: every thread that reaches the flag holds the GL
    // context already, so none waits for the flag while its builder waits for the context.
    std::call_once(once, [&] { texture = makeNoiseTexture(fourDimensional); });
    // The builder leaves its texture bound, but that happens in one activation only; the later
    // ones depend on this bind.
    glBindTexture(GL_TEXTURE_2D, texture);
    glUniform1i(location, activation.unit++);
}


bool fitsPool(GLint width, GLint height)
{
    // The pool takes sizes as unsigned short. Without the upper limit a width of 65536 would be
    // cut to 0 by the cast. An empty viewport is turned down as well.
    return width > 0 && height > 0 && width <= 65535 && height <= 65535;
}

// Copies the colour of the framebuffer being drawn into (resolving a multisampled one).
QelImage captureColor(QelGlContextObj glContext, GLint width, GLint height)
{
    GLuint texture = fitsPool(width, height)
                         ? QelGlTexturePool_use(glContext, GL_RGBA, (unsigned short)width, (unsigned short)height, GL_BGRA)
                         : 0;
    // Also runs with texture 0, which clears the unit, so that the sampler doesn't read an
    // unrelated texture when no copy can be made.
    glBindTexture(GL_TEXTURE_2D, texture);
    if (!texture)
        return nullptr;
    if (glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        // Nothing to read (no framebuffer bound, or an incomplete one).
        glBindTexture(GL_TEXTURE_2D, 0);
        // No QelImage holds the texture yet, so it has to be returned by hand on this path and on
        // the one where QelImage_make fails.
        qel::gl::giveBackToPool(texture, GL_RGBA, width, height);
        return nullptr;
    }
    GLint sampleBuffers = 0, framebuffer = 0;
    glGetIntegerv(GL_SAMPLE_BUFFERS, &sampleBuffers);
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
    // glCopyTexSubImage2D can't read a multisampled framebuffer object, so that case goes through
    // a blit into a temporary single-sampled framebuffer. Framebuffer 0, the context's own, takes
    // the plain copy.
    if (sampleBuffers && framebuffer) {
        GLuint resolve = 0;
        glGenFramebuffers(1, &resolve);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, resolve);
        // GL_FRAMEBUFFER here means the draw binding, so the pool texture is attached to the
        // temporary framebuffer and not to the one being copied.
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, (GLuint)framebuffer);
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        glDrawBuffer(GL_COLOR_ATTACHMENT0);
        // Source and target rectangles are equal, so no scaling takes place; the blit merely
        // merges the samples of each pixel into one colour.
        glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        // Drawing gets its own framebuffer back before the temporary one is deleted. Deleting a
        // framebuffer while it is bound would switch the binding to 0, and the shader's drawing
        // would go there.
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, (GLuint)framebuffer);
        glDeleteFramebuffers(1, &resolve);
    } else {
        // Into the pool texture's own storage (same format and size).
        glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, width, height);
    }
    QelImage image = QelImage_make(texture, GL_RGBA, (uint64_t)width, (uint64_t)height);
    if (!image)
        qel::gl::giveBackToPool(texture, GL_RGBA, width, height);
    return image;
}

// Copies the depth of the framebuffer being read, when it has a single-sampled depth
// attachment: reading depth from a framebuffer without one, or a multisampled one, is a GL
// error that would leave the copy undefined.
QelImage captureDepth(QelGlContextObj glContext, GLint width, GLint height)
{
    GLint readFramebuffer = 0, attachment = GL_NONE, samples = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
    // Framebuffer 0 is left out before the attachment is queried, because GL_DEPTH_ATTACHMENT is
    // not a valid name to ask of the context's own framebuffer.
    bool readable = readFramebuffer != 0 && fitsPool(width, height)
                    && glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (readable) {
        glGetFramebufferAttachmentParameteriv(GL_READ_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &attachment);
        glGetNamedFramebufferParameteriv((GLuint)readFramebuffer, GL_SAMPLES, &samples);
        // All tests come before the pool is asked, so a refusal has no texture to give back. It
        // still falls through to the bind of 0 below, which clears the unit.
        readable = attachment != GL_NONE && samples == 0;
    }
    GLuint texture = readable ? QelGlTexturePool_use(glContext, GL_DEPTH_COMPONENT16, (unsigned short)width,
                                                     (unsigned short)height, GL_DEPTH_COMPONENT)
                              : 0;
    glBindTexture(GL_TEXTURE_2D, texture);
    if (!texture)
        return nullptr;
    glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, width, height);
    QelImage image = QelImage_make(texture, GL_DEPTH_COMPONENT16, (uint64_t)width, (uint64_t)height);
    if (!image)
        qel::gl::giveBackToPool(texture, GL_DEPTH_COMPONENT16, width, height);
    return image;
}

void captureBuffers(Activation &activation)
{
    GLint colorLocation = activation.location("colorBuffer");
    GLint depthLocation = activation.location("depthBuffer");
    // An image stored under "colorBuffer" was already bound by uploadUniform and keeps its place,
    // so no copy is made over it.
    bool wantsColor = !activation.hasColorBuffer && colorLocation != -1;
    bool wantsDepth = depthLocation != -1;
    if (!wantsColor && !wantsDepth)
        return;
    // The copies take the viewport's width and height, which are its third and fourth values.
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    QelShader shader = activation.shader;
    // Without a copy the sampler still gets a unit of its own, with nothing bound.
    if (wantsColor) {
        glActiveTexture(GL_TEXTURE0 + activation.unit);
        shader->colorBuffer = captureColor(activation.glContext, viewport[2], viewport[3]);
        // Held until QelShader_deactivate releases it, so that the texture can't return to the
        // pool and be reused while the shader draws from it.
        QelRetain(shader->colorBuffer);
        glUniform1i(colorLocation, activation.unit++);
    }
    if (wantsDepth) {
        // Depth comes after colour in the numbering, and QelShader_deactivate unbinds in that
        // order too.
        glActiveTexture(GL_TEXTURE0 + activation.unit);
        shader->depthBuffer = captureDepth(activation.glContext, viewport[2], viewport[3]);
        QelRetain(shader->depthBuffer);
        glUniform1i(depthLocation, activation.unit++);
    }
}

void uploadClockUniforms(Activation &activation)
{
    QelShader shader = activation.shader;
    double now = elapsedTime();
    GLint location = activation.location("TIMEDELTA");
    // The difference is taken in double and narrowed afterwards. Narrowing each time first would
    // lose the small step between two frames once the clock has run for long. On the first
    // activation the earlier time is 0, so the value is the whole clock reading.
    if (location != -1)
        glUniform1f(location, (GLfloat)(now - shader->lastActivationTime));
    // Updated even when the program has no TIMEDELTA, because the time belongs to the shader and
    // not to one program: its line and triangle programs share it.
    shader->lastActivationTime = now;

    if ((location = activation.location("DATE")) != -1) {
        int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0;
        double second = 0;
        // If the time can't be split into components, DATE keeps what the program had. At 13:30:15
        // the fourth value is 15 + (30 + 13 * 60) * 60 = 48615 seconds.
        if (QelTime_getComponents(currentTime(), &year, nullptr, &month, &day, nullptr, nullptr, &hour, &minute,
                                  &second))
            glUniform4f(location, (GLfloat)year, (GLfloat)month, (GLfloat)day,
                        (GLfloat)(second + (double)(minute + hour * 60) * 60));
    }

    if ((location = activation.location("FRAMEINDEX")) != -1)
        glUniform1i(location, (GLint)(uint32_t)shader->activationCount);
    // Counted after the upload, so the first activation sees 0. As with the time, all three
    // programs of the shader share the count.
    ++shader->activationCount;
}

void logProgramValidation(GLuint program)
{
    // Validation judges the program against the GL state of this moment, and it runs before this
    // activation's uniforms are uploaded. Its messages are therefore hints for debugging and don't
    // stop the activation.
    glValidateProgram(program);
    GLint length = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    if (length > 0) {
        std::vector<char> log((size_t)length + 1, '\0');
        glGetProgramInfoLog(program, length, nullptr, log.data());
        // The log goes in as an argument and not as the format, so that a percent sign in the
        // driver's text isn't taken for a conversion.
        QelLog("QelShader", __LINE__, "QelShader_activate", "%s", log.data());
    }
}

}  // namespace

namespace qel::shader {

GLuint perlinTexture()
{
    // 0 until a program that declares "perlinTexture" has been activated for the first time.
    return perlinName.load();
}

GLuint gradTexture()
{
    return gradName.load();
}

void setElapsedTimeClock(double (*clock)(void))
{
    // A null clock brings back the platform's own. Shaders keep their last activation time, so the
    // first TIMEDELTA after a change is the difference between readings of two clocks.
    elapsedTimeClock = clock;
}

void setCurrentTimeClock(QelTime (*clock)(void))
{
    currentTimeClock = clock;
}

}  // namespace qel::shader

void QelShaderContext_init(void)
{
    // Any number of threads may arrive here together: one creates the semaphore and the map, and
    // the others wait until both exist.
    std::call_once(contextOnce, [] {
        contextSemaphore = qel::dispatchSemaphoreCreate(1);
        QelShaderContextMap();
    });
}

qel::DispatchSemaphore *QelShaderContext_semaphore()
{
    QelShaderContext_init();
    return contextSemaphore;
}

void QelShader_resetContext(QelGlContextObj glContext)
{
    // Only the record is changed under the semaphore; the GL call follows once it is free.
    qel::DispatchSemaphore *semaphore = QelShaderContext_semaphore();
    qel::dispatchSemaphoreWait(semaphore, qel::kDispatchTimeForever);
    std::map<QelGlContextObj, GLuint> &map = QelShaderContextMap();
    auto found = map.find(glContext);
    bool known = found != map.end();
    // A linked program's name is never 0, so the next activation finds a difference and binds
    // again. A context without an entry needs nothing, as its first activation binds in any case.
    if (known)
        found->second = 0;
    qel::dispatchSemaphoreSignal(semaphore);
    if (known)
        glUseProgram(0);
}

void qel::shader::adoptCurrentProgram(QelGlContextObj glContext)
{
    // Asks GL for the program that is really current and corrects the record to match, where
    // QelShader_resetContext drops the program instead. Like that function it needs the context to
    // be current on this thread.
    GLint current = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    qel::DispatchSemaphore *semaphore = QelShaderContext_semaphore();
    qel::dispatchSemaphoreWait(semaphore, qel::kDispatchTimeForever);
    std::map<QelGlContextObj, GLuint> &map = QelShaderContextMap();
    auto found = map.find(glContext);
    // No entry is added for an unknown context: the lack of one already makes the next activation
    // bind its program.
    if (found != map.end())
        found->second = (GLuint)current;
    qel::dispatchSemaphoreSignal(semaphore);
}

bool QelShader_activate(QelShader shader, QelMesh_ElementAssemblyMethod method, QelGlContextObj glContext,
                        QelGlProgram *outProgram)
{
    if (!shader)
        return false;
    // On success this lock is still held when the function returns, and QelShader_deactivate gives
    // it back. It keeps the uniform table and the buffer copies unchanged while the caller draws.
    qel::dispatchSemaphoreWait(shader->lock, qel::kDispatchTimeForever);
    if (!qel::shader::ensureUploaded(shader, method, glContext, nullptr)) {
        QelLog("QelShader", __LINE__, "QelShader_activate",
               "Error: '%s' doesn't have a program for inputPrimitiveMode '%s'.", shader->name,
               qel::shader::methodName(method).c_str());
        qel::dispatchSemaphoreSignal(shader->lock);
        return false;
    }
    // Read after ensureUploaded, which may have linked the program anew; a copy taken earlier
    // could name a program that is no longer the shader's.
    Activation activation{shader, glContext, qel::shader::programOf(shader, method).glProgram};
    GLuint program = activation.program.programName;
    // Skips glUseProgram when this program was the last one recorded for the context. The uniforms
    // are uploaded either way, because their values may have changed since.
    if (recordCurrentProgram(glContext, program)) {
        if (QelIsDebugEnabled())
            logProgramValidation(program);
        glUseProgram(program);
    }

    // glUniform acts on the current program, so this has to follow the bind above. The four steps
    // from here also fix the texture units: two stored images, perlinTexture and a colour copy get
    // units 0, 1, 2 and 3.
    for (uint32_t i = 0; i < shader->uniformsCount; ++i)
        uploadUniform(activation, shader->uniforms[i]);
    bindNoiseTexture(activation, "perlinTexture", perlinOnce, perlinName, false);
    bindNoiseTexture(activation, "gradTexture", gradOnce, gradName, true);
    captureBuffers(activation);
    uploadClockUniforms(activation);

    if (outProgram)
        *outProgram = activation.program;
    return true;
}

void QelShader_deactivate(QelShader shader, QelMesh_ElementAssemblyMethod method, QelGlContextObj glContext)
{
    if (!shader)
        return;
    // The lock has been held since activation, so the uniforms are the ones it saw and this finds
    // the same program. Should it fail, the unbinding is skipped, but the copies and the lock are
    // still given back.
    if (qel::shader::ensureUploaded(shader, method, glContext, nullptr)) {
        // Units are counted as activation handed them out.
        QelGlProgram program = qel::shader::programOf(shader, method).glProgram;
        auto uses = [&](const char *name) { return QelGlProgram_getUniformLocation(program, name) != -1; };
        GLint unit = 0;
        bool hasColorBuffer = false;
        for (uint32_t i = 0; i < shader->uniformsCount; ++i) {
            const QelShaderUniform &uniform = shader->uniforms[i];
            // Passes over the same uniforms for which uploadUniform took no unit: those of other
            // types and images the program doesn't declare.
            if (qel::shader::uniformKind(uniform.type) != UniformKind::Image || !uses(uniform.name))
                continue;
            // A NULL image had nothing bound, so there is nothing to undo, but its unit is counted
            // below all the same.
            if (uniform.value.image) {
                glActiveTexture(GL_TEXTURE0 + unit);
                glBindTexture((GLenum)uniform.value.image->glTextureTarget, 0);
            }
            if (strcmp(uniform.name, "colorBuffer") == 0)
                hasColorBuffer = true;
            ++unit;
        }
        // A copy that could not be made still took a unit during activation. The unit is therefore
        // counted even when there is nothing to unbind, or the ones after it would be off by one.
        auto unbind = [&](bool bound) {
            if (bound) {
                glActiveTexture(GL_TEXTURE0 + unit);
                glBindTexture(GL_TEXTURE_2D, 0);
            }
            ++unit;
        };
        for (const char *noise : {"perlinTexture", "gradTexture"})
            if (uses(noise))
                unbind(true);
        if (!hasColorBuffer && uses("colorBuffer"))
            unbind(shader->colorBuffer != nullptr);
        if (uses("depthBuffer"))
            unbind(shader->depthBuffer != nullptr);
        // Leaves unit 0 active, so that code which binds a texture without choosing a unit doesn't
        // land on the last one used here.
        glActiveTexture(GL_TEXTURE0);
    }
    // The copies go back to the pool once the lock is free.
    QelImage released[] = {std::exchange(shader->colorBuffer, nullptr), std::exchange(shader->depthBuffer, nullptr)};
    // The copies were moved out of the record before this signal. Afterwards another thread may
    // activate the shader and store its own copies in the same fields, so only the local array may
    // be touched from here on.
    qel::dispatchSemaphoreSignal(shader->lock);
    for (QelImage image : released)
        QelRelease(image);
}
