// The shader record: making and freeing, sources and program settings, upload through the GL
// pool, attribute locations, value forms, coordinates and the uniform setters.

#include "type/QelShaderInternal.hh"

#include "platform/QelHeap.h"
#include "type/QelImage.h"
#include "platform/QelLog.h"
#include "type/QelPointerForm.hh"
#include "type/QelTypeProtocol.hh"
#include "platform/gl/QelGlProgram.hh"

#include <json-c/json.h>

#include <stdlib.h>
#include <string.h>

#include <utility>
#include <vector>

// What a program's linked texts were rewritten for: the texture target of each bound image, in
// the order of the uniform table, and whether the sources changed since.
struct QelShaderDerivation {
    // Cleared by new sources and at the start of a rebuild; set again only once the program has
    // linked.
    bool valid = false;
    // Compared as a whole, so a changed name, target or order counts as a difference.
    std::vector<std::pair<std::string, GLenum>> boundTargets;
};

// Stands in when QelShader_addSource gets no vertex text. It hands the texture coordinate on in
// two varyings, the second under the name isf_FragNormCoord, so a fragment text can read either.
const char *const QelShader_defaultVertexShaderSource =
    "#version 120\n"
    "include(QelGlslProjection)\n"
    "uniform mat4 modelviewMatrix;\n"
    "attribute vec4 position;\n"
    "attribute vec4 textureCoordinate;\n"
    "varying vec4 fragmentTextureCoordinate;\n"
    "varying vec2 isf_FragNormCoord;\n"
    "void main()\n"
    "{\n"
    "\tfragmentTextureCoordinate = textureCoordinate;\n"
    "\tisf_FragNormCoord = textureCoordinate.xy;\n"
    "\tgl_Position = QelGlsl_projectPosition(modelviewMatrix * position);\n"
    "}\n";

namespace {

using qel::shader::UniformKind;

// The semaphore is made with a count of 1 and is not recursive: a thread that locks the same
// shader twice waits forever. The helpers that run under the lock, such as boundTargets and
// ensureUploaded, therefore don't take it themselves.
void lock(QelShader shader)
{
    qel::dispatchSemaphoreWait(shader->lock, qel::kDispatchTimeForever);
}

void unlock(QelShader shader)
{
    qel::dispatchSemaphoreSignal(shader->lock);
}

// Replaces a retained text field by a new text of `text`, handing the old one back for the
// caller to release.
QelText exchangeText(QelText &field, const char *text)
{
    // The new text is made and retained before the field changes, so the field goes straight from
    // one held text to the next.
    QelText made = QelText_make(text);
    QelRetain(made);
    return std::exchange(field, made);
}

struct TypeName {
    const char *text;
    UniformKind kind;
};

// The spellings must match the type names the setters pass to storeUniform; a type without a row
// here reads as Unknown.
const TypeName typeNames[] = {
    {"QelImage", UniformKind::Image},
    {"QelBoolean", UniformKind::Boolean},
    {"QelInteger", UniformKind::Integer},
    {"QelReal", UniformKind::Real},
    {"QelPoint2d", UniformKind::Point2d},
    {"QelPoint3d", UniformKind::Point3d},
    {"QelPoint4d", UniformKind::Point4d},
    {"QelColor", UniformKind::Color},
    {"QelList_QelBoolean", UniformKind::ListBoolean},
    {"QelList_QelInteger", UniformKind::ListInteger},
    {"QelList_QelReal", UniformKind::ListReal},
    {"QelList_QelPoint2d", UniformKind::ListPoint2d},
    {"QelList_QelPoint3d", UniformKind::ListPoint3d},
    {"QelList_QelPoint4d", UniformKind::ListPoint4d},
    {"QelList_QelColor", UniformKind::ListColor},
    {"mat2", UniformKind::Mat2},
    {"mat3", UniformKind::Mat3},
    {"mat4", UniformKind::Mat4},
};

// The texture targets of the bound images, in table order (the caller holds the lock).
std::vector<std::pair<std::string, GLenum>> boundTargets(QelShader shader)
{
    std::vector<std::pair<std::string, GLenum>> targets;
    for (uint32_t i = 0; i < shader->uniformsCount; ++i) {
        const QelShaderUniform &uniform = shader->uniforms[i];
        // Image uniforms holding null are left out, so binding an image to such a name later
        // changes the list.
        if (qel::shader::uniformKind(uniform.type) == UniformKind::Image && uniform.value.image)
            targets.emplace_back(uniform.name, (GLenum)uniform.value.image->glTextureTarget);
    }
    return targets;
}

// Rewrites a copy of a stage text, compiles it through the pool and stores the stage in the
// field, which holds a reference to it (given back for the stage it held before): false when
// it doesn't compile (the field then holds 0).
bool compileStage(QelShader shader, QelText source, QelShaderFile::Stage stage, GLenum glStage,
                  QelGlContextObj glContext, QelShaderIssues *issues, GLuint &field)
{
    // Only this copy is rewritten. The stored source keeps its macros, so it can be rewritten
    // again when an image with another texture target is bound.
    std::string text(source);
    qel::shader::replaceImageMacros(shader, text, stage, issues);
    // The new stage's reference is taken before the old one is given up. If the pool hands back
    // the same stage, its count never drops to zero in between.
    QelGlShader_release(std::exchange(field, qel::gl::useShaderRetained(glContext, glStage, text, issues)));
    return field != 0;
}

// Stores a uniform value (see the setters): the new references are taken before the lock,
// the replaced ones are given up after it.
void storeUniform(QelShader shader, const char *name, const char *type, QelShaderUniformValue value)
{
    if (!shader || !name)
        return;
    QelText typeText = QelText_make(type);
    QelRetain(typeText);
    bool retained = qel::shader::isRetainedType(typeText);
    // The pointer is retained through the list member whatever its type, since all pointer values
    // share that place in the value.
    if (retained)
        QelRetain(value.list);

    // What the entry held before is parked here, so that it can be released once the lock is free.
    QelText replacedType = nullptr;
    QelShaderUniformValue replacedValue{};
    bool replacedRetained = false;
    bool stored = true;

    lock(shader);
    QelShaderUniform *entry = nullptr;
    // Names are matched by their text and the search ends at the first match; since a found entry
    // is overwritten, a name takes up one entry.
    for (uint32_t i = 0; i < shader->uniformsCount && !entry; ++i)
        if (strcmp(shader->uniforms[i].name, name) == 0)
            entry = &shader->uniforms[i];
    if (entry) {
        // Type and value are replaced together, so a name may change its type, for example from
        // QelReal to QelImage. Whether the old value needs a release follows from the old type,
        // not the new one.
        replacedType = entry->type;
        replacedValue = entry->value;
        replacedRetained = qel::shader::isRetainedType(replacedType);
        entry->type = typeText;
        entry->value = value;
    } else if (auto *grown = (QelShaderUniform *)realloc(shader->uniforms,
                                                         (shader->uniformsCount + 1) * sizeof(QelShaderUniform))) {
        // realloc may have moved the array, so pointers to entries taken before this line are no
        // longer usable. When it fails, the old array and its count stay intact.
        shader->uniforms = grown;
        QelShaderUniform &added = grown[shader->uniformsCount++];
        added.name = QelText_make(name);
        QelRetain(added.name);
        added.type = typeText;
        added.value = value;
    } else {
        stored = false;
    }
    unlock(shader);

    // Nothing took over the new references, so they go through the release below in place of
    // replaced ones, which keeps the counts balanced.
    if (!stored) {
        QelLog("QelShader", __LINE__, "QelShader_setUniform", "Error: No memory for the uniform '%s'.", name);
        replacedType = typeText;
        replacedValue = value;
        replacedRetained = retained;
    }
    // Giving up the last reference may run a record's free function, which is kept out of the time
    // the shader is locked.
    if (replacedRetained)
        QelRelease(replacedValue.list);
    QelRelease(replacedType);
}

// Builds a value with one member set and the rest zeroed; the member pointer picks the field, so
// valueWith(&QelShaderUniformValue::real, 0.5) fills real. T is deduced from both arguments, so
// the value's type must match the member's exactly.
template <class T>
QelShaderUniformValue valueWith(T QelShaderUniformValue::*member, T value)
{
    QelShaderUniformValue stored{};
    stored.*member = value;
    return stored;
}

// Images, lists and matrices alike: a pointer at the start of the value.
QelShaderUniformValue valueOf(void *pointer)
{
    return valueWith(&QelShaderUniformValue::list, pointer);
}

}  // namespace

namespace qel::shader {

// Maps a drawing method to one of the shader's three programs by its expanded primitive mode.
// Methods with the same expanded mode share one program, and a mode that is neither individual
// triangles nor individual lines gets the point program. The result refers into the shader record
// and lives no longer than it.
QelShaderProgram &programOf(QelShader shader, QelMesh_ElementAssemblyMethod method)
{
    switch (QelMesh_getExpandedPrimitiveMode(method)) {
    case QelMesh_IndividualTriangles:
        return shader->triangleProgram;
    case QelMesh_IndividualLines:
        return shader->lineProgram;
    default:
        return shader->pointProgram;
    }
}

std::string methodName(QelMesh_ElementAssemblyMethod method)
{
    const char *name = QelMesh_cStringForElementAssemblyMethod(method);
    // A method without a name is shown by its number.
    return name ? name : std::to_string((int)method);
}

UniformKind uniformKind(QelText type)
{
    // A null type skips the search and counts as Unknown.
    if (type)
        for (const TypeName &entry : typeNames)
            if (strcmp(type, entry.text) == 0)
                return entry.kind;
    return UniformKind::Unknown;
}

// Decides whether a value of this type is a counted pointer. storeUniform and QelShader_free both
// rely on it, so a new pointer type must be recognised here, or its values would be neither
// retained nor released.
bool isRetainedType(QelText type)
{
    if (!type)
        return false;
    switch (uniformKind(type)) {
    case UniformKind::Image:
    case UniformKind::Mat2:
    case UniformKind::Mat3:
    case UniformKind::Mat4:
        return true;
    default:
        // Lists are recognised by prefix, not by the table, so a list type without a row there
        // still counts as retained.
        return strncmp(type, "QelList_", 8) == 0;
    }
}

// Reads the uniform table without locking, so the caller must hold the shader's lock. A name with
// no image bound to it gets GL_TEXTURE_2D.
GLenum boundImageTarget(QelShader shader, const std::string &name)
{
    for (uint32_t i = 0; i < shader->uniformsCount; ++i) {
        const QelShaderUniform &uniform = shader->uniforms[i];
        if (uniformKind(uniform.type) == UniformKind::Image && uniform.value.image && name == uniform.name)
            return (GLenum)uniform.value.image->glTextureTarget;
    }
    return GL_TEXTURE_2D;
}

// Makes sure that the program for the method is compiled and linked, with the caller holding the
// lock. It collects the current texture targets, compiles the stages that have a text, links them
// and then records the targets the texts were rewritten for. Any failing step returns false and
// leaves the derivation invalid, though stages stored before the failure stay in their fields.
bool ensureUploaded(QelShader shader, QelMesh_ElementAssemblyMethod method, QelGlContextObj glContext,
                    QelShaderIssues *issues)
{
    if (!shader)
        return false;
    QelShaderProgram &program = programOf(shader, method);
    // Image macros are rewritten by texture target, so with images bound a linked program is
    // reused only for the same list. If an image moves from GL_TEXTURE_2D to a rectangle texture,
    // the lists differ and the program is built again.
    std::vector<std::pair<std::string, GLenum>> targets = boundTargets(shader);
    if (program.glProgram.programName != 0
        && (targets.empty() || (program.derivation && program.derivation->valid && program.derivation->boundTargets == targets)))
        return true;
    // QelShader_addSource always fills in a vertex text, so a null here means that no source was
    // added for this kind of primitive.
    if (!program.vertexSource)
        return false;

    if (!program.derivation)
        program.derivation = new QelShaderDerivation;
    // Cleared before the first compile, because a failure returns early and may leave an older
    // program in place that must not pass for one built from the current targets.
    program.derivation->valid = false;

    // The stages and the program stay the pool's; the program holds a reference to each it
    // stores, so that the pool keeps them while the shader lives.
    if (!compileStage(shader, program.vertexSource, QelShaderFile::Vertex, GL_VERTEX_SHADER, glContext, issues,
                      program.vertexShaderName))
        return false;
    // Geometry and fragment stages are optional: without a text nothing is compiled and the stage
    // name keeps its value, 0 in a new record, which is what linking then receives.
    if (!QelText_isEmpty(program.geometrySource) &&
        !compileStage(shader, program.geometrySource, QelShaderFile::Geometry, GL_GEOMETRY_SHADER_EXT, glContext,
                      issues, program.geometryShaderName))
        return false;
    if (!QelText_isEmpty(program.fragmentSource) &&
        !compileStage(shader, program.fragmentSource, QelShaderFile::Fragment, GL_FRAGMENT_SHADER, glContext,
                      issues, program.fragmentShaderName))
        return false;
    QelGlProgram linked = qel::gl::useProgramRetained(glContext, shader->name, program.vertexShaderName,
                                                      program.geometryShaderName, program.fragmentShaderName, method,
                                                      program.expectedOutputPrimitiveCount, issues);
    // As with the stages, the new program is already held when the old one is released. A failed
    // link stores program name 0, so the next call tries again.
    QelGlProgram_release(std::exchange(program.glProgram, linked).programName);
    if (program.glProgram.programName == 0)
        return false;
    program.derivation->valid = true;
    // This list was taken before compiling, under the same lock, so it describes exactly the
    // images the texts were rewritten for. It is moved, so targets must not be read after this.
    program.derivation->boundTargets = std::move(targets);
    return true;
}

}  // namespace qel::shader

// --- Making ---------------------------------------------------------------------------------------

QelShader QelShader_make(const char *name)
{
    qel::shader::registerIncludes();
    // The zeroed memory is relied upon: texts and derivations start as null, GL names as 0, and a
    // null uniforms array lets the first realloc act as an allocation.
    auto *t = (QelShader)calloc(1, sizeof(_QelShader));
    if (!t)
        return nullptr;
    // Names QelShader_free as the function that ends the record, so it is the counterpart of
    // everything set up below.
    QelRegisterF(t, QelShader_free, "QelShader", 125, "QelShader_make", "t");
    t->name = QelText_make(name);
    QelRetain(t->name);
    for (QelShaderProgram *program : {&t->pointProgram, &t->lineProgram, &t->triangleProgram})
        program->expectedOutputPrimitiveCount = 1;
    t->objectScale = 1;
    t->isTransparent = false;
    t->activationCount = 0;
    t->lastActivationTime = 0;
    // A count of 1 lets a single thread through at a time, which makes the semaphore a mutex.
    t->lock = qel::dispatchSemaphoreCreate(1);
    // Booked last, when the fields are filled in, so the address can't be resolved from JSON
    // before the shader is complete.
    qel::type::addLiveRecord(qel::type::PointerKind::Shader, t);
    return t;
}

QelShader QelShader_makeFromFile(const QelShaderFile &shaderFile)
{
    // The expansions below need the include texts.
    qel::shader::registerIncludes();
    // Only the triangle program gets sources, so an upload for points or lines returns false until
    // texts are added for them. If making fails, QelShader_addSource ignores the null shader and
    // null is returned.
    QelShader shader = QelShader_make(shaderFile.name().c_str());
    QelShader_addSource(shader, QelMesh_IndividualTriangles, shaderFile.expandedVertexSource().c_str(),
                        shaderFile.expandedGeometrySource().c_str(), shaderFile.expandedFragmentSource().c_str());
    return shader;
}

void QelShader_free(void *record)
{
    auto *shader = (QelShader)record;
    // Taken off the live table first, so the address no longer resolves from JSON while the record
    // is being dismantled.
    qel::type::removeLiveRecord(qel::type::PointerKind::Shader, shader);
    QelRelease(shader->name);
    for (QelShaderProgram *program : {&shader->pointProgram, &shader->lineProgram, &shader->triangleProgram}) {
        QelRelease(program->vertexSource);
        QelRelease(program->geometrySource);
        QelRelease(program->fragmentSource);
        delete program->derivation;
        // The pool may free what no other shader holds.
        QelGlProgram_release(program->glProgram.programName);
        // Gives back the references that compileStage stored, one for each stage name.
        for (GLuint stage : {program->vertexShaderName, program->geometryShaderName, program->fragmentShaderName})
            QelGlShader_release(stage);
    }
    for (uint32_t i = 0; i < shader->uniformsCount; ++i) {
        QelShaderUniform &uniform = shader->uniforms[i];
        QelRelease(uniform.name);
        // The type text decides whether the value is a counted pointer, so it has to be released
        // after this test.
        if (qel::shader::isRetainedType(uniform.type))
            QelRelease(uniform.value.list);
        QelRelease(uniform.type);
    }
    free(shader->uniforms);
    // Set only during an activation, which holds a reference to the shader; released here all
    // the same should a caller free a shader it never deactivated.
    QelRelease(shader->colorBuffer);
    QelRelease(shader->depthBuffer);
    qel::dispatchRelease(shader->lock);
    free(shader);
}

void QelShader_retain(QelShader shader)
{
    QelRetain(shader);
}

void QelShader_release(QelShader shader)
{
    QelRelease(shader);
}

// --- Sources and settings ------------------------------------------------------------------------

void QelShader_addSource(QelShader shader, QelMesh_ElementAssemblyMethod method, const char *vertexSource,
                         const char *geometrySource, const char *fragmentSource)
{
    if (!shader)
        return;
    // Entries stay null for texts that are not replaced; the old texts are released after
    // unlocking.
    QelText replaced[3] = {};
    lock(shader);
    QelShaderProgram &program = qel::shader::programOf(shader, method);
    // An empty vertex text selects the default, while an empty geometry or fragment text leaves
    // the earlier one in place. Adding (v1, g1, f1) and then (null, null, f2) gives the default
    // vertex text with g1 and f2.
    replaced[0] = exchangeText(program.vertexSource,
                               QelText_isEmpty(vertexSource) ? QelShader_defaultVertexShaderSource : vertexSource);
    if (!QelText_isEmpty(geometrySource))
        replaced[1] = exchangeText(program.geometrySource, geometrySource);
    if (!QelText_isEmpty(fragmentSource))
        replaced[2] = exchangeText(program.fragmentSource, fragmentSource);
    if (program.derivation)
        program.derivation->valid = false;
    unlock(shader);
    for (QelText text : replaced)
        QelRelease(text);
}

void QelShader_setExpectedOutputPrimitiveCount(QelShader shader, QelMesh_ElementAssemblyMethod method, uint32_t count)
{
    if (!shader)
        return;
    lock(shader);
    // The setting belongs to the program, not to the method, so it applies to all methods that
    // expand to the same primitive.
    qel::shader::programOf(shader, method).expectedOutputPrimitiveCount = count;
    unlock(shader);
}

void QelShader_setMayChangeOutputPrimitiveCount(QelShader shader, QelMesh_ElementAssemblyMethod method, bool flag)
{
    if (!shader)
        return;
    lock(shader);
    qel::shader::programOf(shader, method).mayChangeOutputPrimitiveCount = flag;
    unlock(shader);
}

uint32_t QelShader_getExpectedOutputPrimitiveCount(QelShader shader, QelMesh_ElementAssemblyMethod method)
{
    if (!shader)
        return 0;
    lock(shader);
    uint32_t count = qel::shader::programOf(shader, method).expectedOutputPrimitiveCount;
    unlock(shader);
    return count;
}

bool QelShader_getMayChangeOutputPrimitiveCount(QelShader shader, QelMesh_ElementAssemblyMethod method)
{
    if (!shader)
        return false;
    lock(shader);
    bool flag = qel::shader::programOf(shader, method).mayChangeOutputPrimitiveCount;
    unlock(shader);
    return flag;
}

bool QelShader_isTransformFeedback(QelShader shader)
{
    if (!shader)
        return false;
    lock(shader);
    // Looks at the compiled fragment stages of all three programs, not at their source texts, so
    // the answer reflects what has been uploaded so far.
    bool none = shader->pointProgram.fragmentShaderName == 0 && shader->lineProgram.fragmentShaderName == 0
                && shader->triangleProgram.fragmentShaderName == 0;
    unlock(shader);
    return none;
}

// --- Upload and attributes -------------------------------------------------------------------------

bool QelShader_upload(QelShader shader, QelMesh_ElementAssemblyMethod method, QelGlContextObj glContext,
                      QelShaderIssues *issues)
{
    if (!shader)
        return false;
    // Held through compiling and linking, so neither the sources nor the bound images can change
    // halfway; setters on other threads wait that long.
    lock(shader);
    bool uploaded = qel::shader::ensureUploaded(shader, method, glContext, issues);
    unlock(shader);
    return uploaded;
}

// Uploads if needed, then asks the linked program for its attributes. glGetAttribLocation works on
// the calling thread's current GL context, so a suitable context must be current. When the upload
// fails, the locations are left untouched.
bool QelShader_getAttributeLocations(QelShader shader, QelMesh_ElementAssemblyMethod method, QelGlContextObj glContext,
                                     GLint *positionLocation, GLint *normalLocation, GLint *tangentLocation,
                                     GLint *bitangentLocation, GLint *textureCoordinateLocation)
{
    if (!shader)
        return false;
    lock(shader);
    bool uploaded = qel::shader::ensureUploaded(shader, method, glContext, nullptr);
    if (uploaded) {
        GLuint program = qel::shader::programOf(shader, method).glProgram.programName;
        const std::pair<GLint *, const char *> attributes[] = {
            {positionLocation, "position"},   {normalLocation, "normal"},
            {tangentLocation, "tangent"},     {bitangentLocation, "bitangent"},
            {textureCoordinateLocation, "textureCoordinate"},
        };
        // Null outputs are skipped, so a caller can ask for just some attributes. GL gives -1 for
        // an attribute the program doesn't use.
        for (const auto &[location, attribute] : attributes)
            if (location)
                *location = glGetAttribLocation(program, attribute);
    }
    unlock(shader);
    return uploaded;
}

// --- Value forms ------------------------------------------------------------------------------------

QelShader QelShader_makeFromJson(json_object *json)
{
    if (!json)
        return nullptr;
    bool found = false;
    auto *shader = (QelShader)qel::type::recordOfPointerForm(qel::type::PointerKind::Shader, json,
                                                             "QelShader_makeFromJson", found);
    // Only JSON without a "pointer" member gives the default shader. A member that names no live
    // shader gives null, so a bad address is not silently replaced by the default.
    return found ? shader : QelShader_makeDefaultShader();
}

json_object *QelShader_getJson(QelShader shader)
{
    return qel::type::pointerJson(shader);
}

json_object *QelShader_getInterprocessJson(QelShader shader)
{
    // The same address form as within the process; recordAtPointer refuses it when it arrives as a
    // value from another process.
    return QelShader_getJson(shader);
}

QelShader QelShader_makeFromString(const char *text)
{
    return qel::type::makeFromString(text, QelShader_makeFromJson);
}

char *QelShader_getString(QelShader shader)
{
    return qel::type::stringFromJson(QelShader_getJson(shader));
}

char *QelShader_getInterprocessString(QelShader shader)
{
    return qel::type::stringFromJson(QelShader_getInterprocessJson(shader));
}

char *QelShader_getSummary(QelShader shader)
{
    // The copy comes from strdup, so the caller frees it.
    return strdup(shader ? shader->name : "(no shader)");
}

// --- Coordinates ----------------------------------------------------------------------------------

double QelShader_samplerSizeFromQelSize(double size)
{
    // A width of 2 in Qel coordinates spans the whole sampler range of 1, hence the half.
    return size / 2;
}

QelPoint2d QelShader_samplerCoordinatesFromQelCoordinates(QelPoint2d coordinates, QelImage image)
{
    // Height over width, so y is scaled by the image's own proportions. For an image 200 wide and
    // 100 high it is 0.5, and the point (1, 0.5) becomes (1 / 2 + 0.5, 0.25 / 0.5 + 0.5) = (1, 1).
    // Without an image, or with a width of 0, it is 1, which avoids a division by zero.
    double aspect = image && image->pixelsWide ? (double)image->pixelsHigh / (double)image->pixelsWide : 1;
    QelPoint2d sampler;
    sampler.x = (float)(QelShader_samplerSizeFromQelSize(coordinates.x) + 0.5);
    sampler.y = (float)(QelShader_samplerSizeFromQelSize(coordinates.y) / aspect + 0.5);
    return sampler;
}

// Scales the 0 to 1 range to pixels, as rectangle textures are addressed: (0.5, 0.25) in a 640 by
// 480 image gives (320, 120). Values outside that range are not clamped.
QelPoint2d QelShader_samplerRectCoordinatesFromNormalizedCoordinates(QelPoint2d coordinates, int32_t width,
                                                                     int32_t height)
{
    QelPoint2d pixels;
    pixels.x = coordinates.x * (float)width;
    pixels.y = coordinates.y * (float)height;
    return pixels;
}

// --- Uniform setters --------------------------------------------------------------------------------

void QelShader_setUniform_QelImage(QelShader shader, const char *name, QelImage value)
{
    storeUniform(shader, name, "QelImage", valueOf(value));
}

void QelShader_setUniform_QelBoolean(QelShader shader, const char *name, QelBoolean value)
{
    storeUniform(shader, name, "QelBoolean", valueWith(&QelShaderUniformValue::boolean, value));
}

void QelShader_setUniform_QelInteger(QelShader shader, const char *name, QelInteger value)
{
    storeUniform(shader, name, "QelInteger", valueWith(&QelShaderUniformValue::integer, value));
}

void QelShader_setUniform_QelReal(QelShader shader, const char *name, QelReal value)
{
    storeUniform(shader, name, "QelReal", valueWith(&QelShaderUniformValue::real, value));
}

void QelShader_setUniform_QelPoint2d(QelShader shader, const char *name, QelPoint2d value)
{
    storeUniform(shader, name, "QelPoint2d", valueWith(&QelShaderUniformValue::point2d, value));
}

void QelShader_setUniform_QelPoint3d(QelShader shader, const char *name, QelPoint3d value)
{
    storeUniform(shader, name, "QelPoint3d", valueWith(&QelShaderUniformValue::point3d, value));
}

void QelShader_setUniform_QelPoint4d(QelShader shader, const char *name, QelPoint4d value)
{
    storeUniform(shader, name, "QelPoint4d", valueWith(&QelShaderUniformValue::point4d, value));
}

void QelShader_setUniform_QelColor(QelShader shader, const char *name, QelColor value)
{
    // Premultiplied before storing, so whoever reads the table must not multiply by alpha again.
    // The list setter below does the same for each element.
    storeUniform(shader, name, "QelColor", valueWith(&QelShaderUniformValue::color, QelColor_premultiply(value)));
}

void QelShader_setUniform_QelList_QelBoolean(QelShader shader, const char *name, QelList_QelBoolean value)
{
    storeUniform(shader, name, "QelList_QelBoolean", valueOf(value));
}

void QelShader_setUniform_QelList_QelInteger(QelShader shader, const char *name, QelList_QelInteger value)
{
    storeUniform(shader, name, "QelList_QelInteger", valueOf(value));
}

void QelShader_setUniform_QelList_QelReal(QelShader shader, const char *name, QelList_QelReal value)
{
    storeUniform(shader, name, "QelList_QelReal", valueOf(value));
}

void QelShader_setUniform_QelList_QelPoint2d(QelShader shader, const char *name, QelList_QelPoint2d value)
{
    storeUniform(shader, name, "QelList_QelPoint2d", valueOf(value));
}

void QelShader_setUniform_QelList_QelPoint3d(QelShader shader, const char *name, QelList_QelPoint3d value)
{
    storeUniform(shader, name, "QelList_QelPoint3d", valueOf(value));
}

void QelShader_setUniform_QelList_QelPoint4d(QelShader shader, const char *name, QelList_QelPoint4d value)
{
    storeUniform(shader, name, "QelList_QelPoint4d", valueOf(value));
}

void QelShader_setUniform_QelList_QelColor(QelShader shader, const char *name, QelList_QelColor value)
{
    // storeUniform makes the same test, but only after the copy below would exist; returning here
    // means no copy is made that nobody would retain.
    if (!shader || !name)
        return;
    // Works on a copy so that the caller's list keeps its colors. The reference storeUniform takes
    // keeps the copy alive until the uniform is replaced or the shader freed.
    QelList_QelColor premultiplied = QelListCopy_QelColor(value);
    QelColor *colors = QelListGetData_QelColor(premultiplied);
    // The data array counts from 0, unlike the list's positions, which start at 1.
    for (uint64_t i = 0, count = QelListGetCount_QelColor(premultiplied); i < count; ++i)
        colors[i] = QelColor_premultiply(colors[i]);
    storeUniform(shader, name, "QelList_QelColor", valueOf(premultiplied));
}

void QelShader_setUniform_mat2(QelShader shader, const char *name, float *value)
{
    // The floats are not copied: the pointer itself is stored and retained, so the array must be
    // one the heap counts references for, and later writes to it change the uniform. The same
    // holds for mat3 and mat4.
    storeUniform(shader, name, "mat2", valueOf(value));
}

void QelShader_setUniform_mat3(QelShader shader, const char *name, float *value)
{
    storeUniform(shader, name, "mat3", valueOf(value));
}

void QelShader_setUniform_mat4(QelShader shader, const char *name, float *value)
{
    storeUniform(shader, name, "mat4", valueOf(value));
}

// Gives the image bound under the name, or null when the name is unknown or its value is of
// another type. No reference is added, so a caller that keeps the image beyond the uniform's
// lifetime retains it.
QelImage QelShader_getUniform_QelImage(QelShader shader, const char *name)
{
    if (!shader || !name)
        return nullptr;
    QelImage image = nullptr;
    lock(shader);
    for (uint32_t i = 0; i < shader->uniformsCount; ++i) {
        const QelShaderUniform &uniform = shader->uniforms[i];
        if (strcmp(uniform.name, name) == 0) {
            if (qel::shader::uniformKind(uniform.type) == UniformKind::Image)
                image = uniform.value.image;
            // Names are unique in the table, so the search can stop even when the type doesn't
            // fit.
            break;
        }
    }
    unlock(shader);
    return image;
}
