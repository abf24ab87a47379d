// Mesh and submesh records: makers, copies and the destructor, element assembly methods with
// their counts, and the value forms with the summaries.

#include "type/QelMesh.h"

#include "platform/gl/QelGl.h"
#include "platform/gl/QelGlPool.h"
#include "platform/QelHeap.h"
#include "platform/QelLog.h"
#include "type/QelPoint4d.h"
#include "type/QelPointerForm.hh"
#include "type/QelText.h"
#include "type/QelTypeProtocol.hh"

#include <json-c/json.h>

#include <stdlib.h>
#include <string.h>

#include <string>

// Creates mesh records, hands their ownership to the heap, and derives copies, draw counts and
// texts from them. A submesh is a plain value that gathers array pointers and buffer names; once
// stored in a mesh it is owned by it, and the heap runs QelMesh_free to free the arrays and return
// the buffers. QelMesh_make and QelMesh_free bracket the period in which the address counts as a
// live mesh, which the JSON and string forms depend on. The counts, GL modes and summaries read
// only the submesh passed to them, choosing by its element assembly method.
const char *const QelMesh__moduleDetails =
    "{ \"title\" : \"Mesh\", "
    "\"description\" : \"A 3D shape represented by a set of vertices with associated normals and other per-vertex "
    "data.\", "
    "\"keywords\" : [ \"mesh\", \"vertex\" ], \"version\" : \"1.0.0\", "
    "\"dependencies\" : [ \"QelPoint2d\", \"QelPoint3d\", \"QelPoint4d\", \"QelList_QelPoint2d\", "
    "\"QelList_QelPoint3d\", \"QelText\", \"QelTransform\", \"QelGlContext\", \"QelGlPool\" ] }";

namespace {

const char *const kSource = "QelMesh";

// Indexed by the enumeration's values, so the order must follow QelMesh_ElementAssemblyMethod:
// entry 4 is "lineStrip" because QelMesh_LineStrip is 4. The words table in QelSubmesh_getSummary
// relies on the same order and length.
const char *const methodNames[] = {
    "individualTriangles", "triangleStrip", "triangleFan", "individualLines", "lineStrip", "points",
};
constexpr int methodCount = sizeof methodNames / sizeof methodNames[0];

// A submesh as every maker starts it: nothing, individual triangles, back faces culled.
QelSubmesh blankSubmesh()
{
    QelSubmesh submesh;
    // Zero means no arrays, no GL buffers and a primitiveSize of 0, so a maker sets only the
    // fields it has values for.
    memset(&submesh, 0, sizeof submesh);
    submesh.elementAssemblyMethod = QelMesh_IndividualTriangles;
    submesh.faceCullingMode = GL_BACK;
    return submesh;
}

// A new copy of an array (NULL for NULL).
template <typename T>
T *copyOf(const T *array, size_t count, size_t perItem)
{
    // Keeps an absent attribute absent in the copy instead of turning it into an empty array.
    if (!array)
        return nullptr;
    // For positions of 3 vertices this is 3 * 4 * 4 = 48 bytes; for 6 elements, with one item
    // each, 6 * 1 * 4 = 24.
    size_t bytes = count * perItem * sizeof(T);
    // malloc(0) may return NULL, so at least one byte is requested. An array that exists but has
    // no items then stays non-NULL, and the upload does tell a NULL element array from an empty
    // one.
    T *copy = (T *)malloc(bytes ? bytes : 1);
    if (copy)
        memcpy(copy, array, bytes);
    return copy;
}

// The n the counts work on: the elements when there are any, else the vertices.
unsigned long countOf(const QelSubmesh &submesh)
{
    return submesh.elementCount ? submesh.elementCount : submesh.vertexCount;
}

// A copy of the mesh's submeshes with what `fill` makes of their arrays, each buffer retained
// once more for the copy.
template <typename Fill>
QelMesh copyWith(QelMesh mesh, unsigned int combinedLine, unsigned int elementLine, const char *function, Fill fill)
{
    if (!mesh)
        return nullptr;
    // A mesh without submeshes also ends here with NULL, because QelMesh_make returns NULL for a
    // count of 0.
    QelMesh copy = QelMesh_make(mesh->submeshCount);
    if (!copy)
        return nullptr;
    for (uint32_t i = 0; i < mesh->submeshCount; ++i) {
        const QelSubmesh &from = mesh->submeshes[i];
        QelSubmesh &to = copy->submeshes[i];
        // Takes over the counts, method, culling, offsets and buffer names in one step, but the
        // array pointers still belong to the source mesh. `fill` must replace all six of them, or
        // both meshes would free the same memory.
        to = from;
        fill(from, to);
        // QelMesh_free releases each buffer once per mesh, so the copy needs references of its
        // own. Without them, destroying one mesh would give back buffers the other still uses.
        QelGlPool_retainF(to.combinedBuffer, kSource, combinedLine, function);
        QelGlPool_retainF(to.elementBuffer, kSource, elementLine, function);
    }
    return copy;
}

}  // namespace

// --- Submeshes ---------------------------------------------------------------------------------------

QelSubmesh QelSubmesh_make(uint32_t vertexCount, uint32_t elementCount)
{
    // The cast comes first so that the product is computed in size_t; in 32 bits, vertexCount * 4
    // would wrap from 2^30 vertices on. Three vertices need 3 * 4 * 4 = 48 bytes per attribute.
    size_t vertexBytes = (size_t)vertexCount * 4 * sizeof(float);
    return QelSubmesh_makeFromBuffers(vertexCount, (float *)malloc(vertexBytes), (float *)malloc(vertexBytes),
                                      (float *)malloc(vertexBytes), (float *)malloc(vertexBytes),
                                      (float *)malloc(vertexBytes), elementCount,
                                      (uint32_t *)malloc((size_t)elementCount * sizeof(uint32_t)),
                                      QelMesh_IndividualTriangles);
}

QelSubmesh QelSubmesh_makeFromBuffers(uint32_t vertexCount, float *positions, float *normals, float *tangents,
                                      float *bitangents, float *textureCoordinates, uint32_t elementCount,
                                      uint32_t *elements, QelMesh_ElementAssemblyMethod elementAssemblyMethod)
{
    QelSubmesh submesh = blankSubmesh();
    // The pointers are stored, not copied. Nothing frees them until the submesh is placed in a
    // mesh, whose QelMesh_free calls free on each one.
    submesh.vertexCount = vertexCount;
    submesh.positions = positions;
    submesh.normals = normals;
    submesh.tangents = tangents;
    submesh.bitangents = bitangents;
    submesh.textureCoordinates = textureCoordinates;
    submesh.elementCount = elementCount;
    submesh.elements = elements;
    submesh.elementAssemblyMethod = elementAssemblyMethod;
    return submesh;
}

QelSubmesh QelSubmesh_makeGl(uint32_t vertexCount, uint32_t combinedBuffer, uint32_t combinedBufferSize,
                             uint32_t combinedBufferStride, uint64_t normalOffset, uint64_t tangentOffset,
                             uint64_t bitangentOffset, uint64_t textureCoordinateOffset, uint32_t elementCount,
                             uint32_t elementBuffer, uint32_t elementBufferSize,
                             QelMesh_ElementAssemblyMethod elementAssemblyMethod)
{
    // The array pointers stay NULL, and the missing positions are what make QelMesh_upload leave
    // such a submesh and its buffers alone.
    QelSubmesh submesh = blankSubmesh();
    submesh.vertexCount = vertexCount;
    submesh.elementCount = elementCount;
    submesh.elementAssemblyMethod = elementAssemblyMethod;
    submesh.combinedBuffer = combinedBuffer;
    submesh.combinedBufferSize = combinedBufferSize;
    submesh.combinedBufferStride = combinedBufferStride;
    submesh.normalOffset = normalOffset;
    submesh.tangentOffset = tangentOffset;
    submesh.bitangentOffset = bitangentOffset;
    submesh.textureCoordinateOffset = textureCoordinateOffset;
    submesh.elementBuffer = elementBuffer;
    submesh.elementBufferSize = elementBufferSize;
    return submesh;
}

// --- Meshes --------------------------------------------------------------------------------------------

QelMesh QelMesh_make(uint32_t submeshCount)
{
    if (submeshCount == 0)
        return nullptr;
    auto *m = (QelMesh)malloc(sizeof(_QelMesh));
    // Zero-filled so that a mesh destroyed before its submeshes are assigned has only NULL arrays
    // and buffers named 0. Culling is therefore 0 (none) here, not the GL_BACK that the submesh
    // makers set.
    QelSubmesh *submeshes = (QelSubmesh *)calloc(submeshCount, sizeof(QelSubmesh));
    // Both allocations are tried before the check, so one branch handles either failure; free
    // ignores the NULL one.
    if (!m || !submeshes) {
        free(m);
        free(submeshes);
        return nullptr;
    }
    m->submeshCount = submeshCount;
    m->submeshes = submeshes;
    // Names QelMesh_free as the function that destroys the record, which is why users call
    // QelMesh_release and not free.
    QelRegisterF(m, QelMesh_free, kSource, 306, "QelMesh_make", "m");
    // Lets a {"pointer": address} value be resolved to this mesh; QelMesh_free takes the entry out
    // again.
    qel::type::addLiveRecord(qel::type::PointerKind::Mesh, m);
    return m;
}

void QelMesh_free(void *record)
{
    auto *mesh = (QelMesh)record;
    // Done before any memory is freed, so that a pointer form can't be resolved to a record that
    // is being taken apart, or to an address malloc has since reused.
    qel::type::removeLiveRecord(qel::type::PointerKind::Mesh, mesh);
    for (uint32_t i = 0; i < mesh->submeshCount; ++i) {
        QelSubmesh &submesh = mesh->submeshes[i];
        free(submesh.positions);
        free(submesh.normals);
        free(submesh.tangents);
        free(submesh.bitangents);
        free(submesh.textureCoordinates);
        free(submesh.elements);
        // The size handed back is the one stored with the buffer's name, so code that changes one
        // of these fields must change the other too.
        QelGlPool_releaseF(QelGlPool_ArrayBuffer, submesh.combinedBufferSize, submesh.combinedBuffer, kSource, 287,
                           "QelMesh_free");
        QelGlPool_releaseF(QelGlPool_ElementArrayBuffer, submesh.elementBufferSize, submesh.elementBuffer, kSource,
                           288, "QelMesh_free");
    }
    // The submesh array goes after the loop that reads it and before the record that holds its
    // address.
    free(mesh->submeshes);
    free(mesh);
}

QelMesh QelMesh_copy(QelMesh mesh)
{
    return copyWith(mesh, 959, 960, "QelMesh_copy", [](const QelSubmesh &from, QelSubmesh &to) {
        // Each attribute has four floats per vertex, whatever it stands for; elements are single
        // indices, hence the 1 below.
        to.positions = copyOf(from.positions, from.vertexCount, 4);
        to.normals = copyOf(from.normals, from.vertexCount, 4);
        to.tangents = copyOf(from.tangents, from.vertexCount, 4);
        to.bitangents = copyOf(from.bitangents, from.vertexCount, 4);
        to.textureCoordinates = copyOf(from.textureCoordinates, from.vertexCount, 4);
        to.elements = copyOf(from.elements, from.elementCount, 1);
    });
}

QelMesh QelMesh_copyShallow(QelMesh mesh)
{
    return copyWith(mesh, 1001, 1002, "QelMesh_copyShallow", [](const QelSubmesh &, QelSubmesh &to) {
        // These still point to the source's arrays after the struct assignment, so they are
        // cleared, not freed. The vertex and element counts stay, since they describe the shared
        // buffers too.
        to.positions = to.normals = to.tangents = to.bitangents = to.textureCoordinates = nullptr;
        to.elements = nullptr;
    });
}

bool QelMesh_isPopulated(QelMesh mesh)
{
    if (mesh)
        for (uint32_t i = 0; i < mesh->submeshCount; ++i)
            if (mesh->submeshes[i].vertexCount)
                return true;
    return false;
}

// --- Element assembly methods and counts ------------------------------------------------------------------

QelMesh_ElementAssemblyMethod QelMesh_elementAssemblyMethodFromCString(const char *name)
{
    if (name)
        for (int method = 0; method < methodCount; ++method)
            if (strcmp(name, methodNames[method]) == 0)
                return (QelMesh_ElementAssemblyMethod)method;
    return QelMesh_IndividualTriangles;
}

const char *QelMesh_cStringForElementAssemblyMethod(QelMesh_ElementAssemblyMethod method)
{
    // The range is checked before indexing: 5 gives "points", while 6 or -1 gives NULL.
    return method >= 0 && method < methodCount ? methodNames[method] : nullptr;
}

QelMesh_ElementAssemblyMethod QelMesh_getExpandedPrimitiveMode(QelMesh_ElementAssemblyMethod method)
{
    // Strips and fans assemble into triangles, and line strips into lines, before a geometry
    // shader sees them, so the methods of each group share one input primitive.
    switch (method) {
    case QelMesh_IndividualTriangles:
    case QelMesh_TriangleStrip:
    case QelMesh_TriangleFan:
        return QelMesh_IndividualTriangles;
    case QelMesh_IndividualLines:
    case QelMesh_LineStrip:
        return QelMesh_IndividualLines;
    default:
        return QelMesh_Points;
    }
}

uint32_t QelSubmesh_getGlMode(QelSubmesh submesh)
{
    // The enumeration has its own numbering and can't be passed to GL directly: QelMesh_LineStrip
    // is 4, which is the value of GL_TRIANGLES.
    switch (submesh.elementAssemblyMethod) {
    case QelMesh_TriangleStrip:
        return GL_TRIANGLE_STRIP;
    case QelMesh_TriangleFan:
        return GL_TRIANGLE_FAN;
    case QelMesh_IndividualLines:
        return GL_LINES;
    case QelMesh_LineStrip:
        return GL_LINE_STRIP;
    case QelMesh_Points:
        return GL_POINTS;
    default:
        return GL_TRIANGLES;
    }
}

unsigned long QelSubmesh_getSplitPrimitiveCount(QelSubmesh submesh)
{
    unsigned long n = countOf(submesh);
    switch (submesh.elementAssemblyMethod) {
    case QelMesh_IndividualTriangles:
        // Integer division drops an incomplete triangle: 7 elements give 2.
        return n / 3;
    case QelMesh_TriangleStrip:
    case QelMesh_TriangleFan:
        // The first triangle takes three elements and each later one adds one, so 5 elements give
        // 3. The test comes first because n is unsigned and 1 - 2 would wrap to a huge count.
        return n < 2 ? 0 : n - 2;
    case QelMesh_IndividualLines:
        return n / 2;
    case QelMesh_LineStrip:
        return n < 1 ? 0 : n - 1;
    case QelMesh_Points:
        return n;
    default:
        return 0;
    }
}

unsigned long QelSubmesh_getSplitVertexCount(QelSubmesh submesh)
{
    unsigned long n = countOf(submesh);
    switch (submesh.elementAssemblyMethod) {
    case QelMesh_IndividualTriangles:
    case QelMesh_IndividualLines:
    case QelMesh_Points:
        return n;
    case QelMesh_TriangleStrip:
    case QelMesh_TriangleFan:
        // Three vertices for each of the n - 2 triangles: 5 elements give 3 * 5 - 6 = 9. Below 2
        // the subtraction would wrap; at exactly 2 it gives 0.
        return n < 2 ? 0 : 3 * n - 6;
    case QelMesh_LineStrip:
        // Two ends for each of the n - 1 segments: 4 elements give 3 lines and 6 vertices.
        return n < 1 ? 0 : 2 * (n - 1);
    default:
        return 0;
    }
}

unsigned long QelSubmesh_getCompleteElementCount(QelSubmesh submesh)
{
    const char *function = "QelSubmesh_getCompleteElementCount";
    unsigned long n = countOf(submesh);
    // An empty submesh is no mistake, so it returns before the checks below, which would log a
    // warning for an empty strip or fan.
    if (n == 0)
        return 0;
    // The log formats use %ld, which needs a signed long.
    long shown = (long)n;
    switch (submesh.elementAssemblyMethod) {
    case QelMesh_IndividualTriangles:
        if (n % 3 == 0)
            return n;
        QelLog(kSource, 221, function,
               "Warning: QelMesh_IndividualTriangles requires elementCount %% 3 == 0, but this mesh has %ld.  "
               "Rounding down.",
               shown);
        // Dividing and multiplying back drops the remainder: 7 / 3 * 3 = 6, so the last element
        // isn't drawn.
        return n / 3 * 3;
    case QelMesh_TriangleStrip:
        // A long enough strip returns n itself, not a number of triangles, because this is a count
        // of elements to draw: 5 stays 5, where QelSubmesh_getSplitPrimitiveCount gives 3.
        if (n >= 3)
            return n;
        QelLog(kSource, 229, function,
               "Warning: QelMesh_TriangleStrip requires elementCount >= 3, but this mesh only has %ld.", shown);
        return 0;
    case QelMesh_TriangleFan:
        if (n >= 3)
            return n;
        QelLog(kSource, 237, function,
               "Warning: QelMesh_TriangleFan requires elementCount >= 3, but this mesh only has %ld.", shown);
        return 0;
    case QelMesh_IndividualLines:
        if (n % 2 == 0)
            return n;
        QelLog(kSource, 245, function,
               "Warning: QelMesh_IndividualLines requires elementCount %% 2 == 0, but this mesh has %ld.  "
               "Rounding down.",
               shown);
        // n is odd here, so taking one away leaves whole pairs: 5 becomes 4.
        return n - 1;
    case QelMesh_LineStrip:
        if (n >= 2)
            return n;
        QelLog(kSource, 253, function,
               "Warning: QelMesh_LineStrip requires elementCount >= 2, but this mesh only has %ld.", shown);
        return 0;
    case QelMesh_Points:
        return n;
    default:
        QelLog(kSource, 263, function, "Error: Unknown submesh element assembly method: %d",
               (int)submesh.elementAssemblyMethod);
        return 0;
    }
}

// --- Value forms --------------------------------------------------------------------------------------------

QelMesh QelMesh_makeFromJson(json_object *json)
{
    // Required by the call but not used: callers get NULL whether the JSON was no pointer form or
    // named no live mesh.
    bool found = false;
    return (QelMesh)qel::type::recordOfPointerForm(qel::type::PointerKind::Mesh, json, "QelMesh_makeFromJson", found);
}

json_object *QelMesh_getJson(QelMesh mesh)
{
    return qel::type::pointerJson(mesh);
}

json_object *QelMesh_getInterprocessJson(QelMesh mesh)
{
    return QelMesh_getJson(mesh);
}

QelMesh QelMesh_makeFromString(const char *text)
{
    return qel::type::makeFromString(text, QelMesh_makeFromJson);
}

char *QelMesh_getString(QelMesh mesh)
{
    return qel::type::stringFromJson(QelMesh_getJson(mesh));
}

char *QelMesh_getInterprocessString(QelMesh mesh)
{
    return qel::type::stringFromJson(QelMesh_getInterprocessJson(mesh));
}

char *QelSubmesh_getSummary(QelSubmesh submesh)
{
    // Returning here also guarantees that the code below has a first vertex to read. The text is
    // duplicated because the caller frees the result on every path.
    if (submesh.vertexCount == 0)
        return strdup("0 vertices");
    unsigned long primitives = QelSubmesh_getSplitPrimitiveCount(submesh);
    // How the count joins the vertices, and what it counts, by method.
    static const struct {
        const char *joining, *primitive;
    } words[] = {
        {", ", "triangle"}, {" in a strip of ", "triangle"}, {" in a fan of ", "triangle"},
        {", ", "line"},     {" in a strip of ", "line"},     {", ", "point"},
    };
    int method = submesh.elementAssemblyMethod;
    // Guards the lookups in `words`, whose entries follow the enumeration's order. The int also
    // lets a negative value be caught.
    bool known = method >= 0 && method < methodCount;
    const char *joining = known ? words[method].joining : " (unknown element assembly method)";
    const char *primitive = known ? words[method].primitive : "";
    std::string positionLine;
    if (submesh.positions) {
        const float *p = submesh.positions;
        char *first = QelPoint4d_getSummary(QelPoint4d_make(p[0], p[1], p[2], p[3]));
        char *line = QelText_format("<div>with first position (%s)</div>", first);
        // The std::string takes its own copy of the text, so both C strings can be freed right
        // after.
        positionLine = line;
        free(line);
        free(first);
    }
    auto mark = [](bool present) { return present ? "✓" : "◻"; };
    // Four vertices with 6 elements as individual triangles read "4 vertices, 2 triangles"; three
    // vertices as a strip read "3 vertices in a strip of 1 triangle". An attribute only on the GPU
    // is recognised by its nonzero offset, which works because byte 0 belongs to positions; those
    // are marked by the buffer itself.
    return QelText_format(
        "<div>%u %s%s%lu %s%s</div>%s<div>%s positions</div><div>%s normals</div><div>%s tangents</div><div>%s "
        "bitangents</div><div>%s texture coordinates</div>",
        submesh.vertexCount, submesh.vertexCount == 1 ? "vertex" : "vertices", joining, primitives, primitive,
        primitives == 1 ? "" : "s", positionLine.c_str(), mark(submesh.positions || submesh.combinedBuffer),
        mark(submesh.normals || submesh.normalOffset), mark(submesh.tangents || submesh.tangentOffset),
        mark(submesh.bitangents || submesh.bitangentOffset),
        mark(submesh.textureCoordinates || submesh.textureCoordinateOffset));
}

char *QelMesh_getSummary(QelMesh mesh)
{
    if (!mesh || mesh->submeshCount == 0)
        return strdup("(empty mesh)");
    const uint32_t shown = 20;
    std::string summary = "Mesh containing: <ul>";
    // Stops at the shorter of the two limits: 25 submeshes give 20 entries and then "...", while
    // exactly 20 give no "...".
    for (uint32_t i = 0; i < mesh->submeshCount && i < shown; ++i) {
        char *submesh = QelSubmesh_getSummary(mesh->submeshes[i]);
        summary += "<li>";
        summary += submesh;
        summary += "</li>";
        // Each submesh summary is a new text, already copied into the list by the appends above.
        free(submesh);
    }
    summary += mesh->submeshCount <= shown ? "</ul>" : "<li>...</li></ul>";
    return strdup(summary.c_str());
}

void QelMesh_retain(QelMesh mesh)
{
    QelRetain(mesh);
}

void QelMesh_release(QelMesh mesh)
{
    // Giving up the last reference makes the heap run QelMesh_free, so the pointer must not be
    // used afterwards unless another reference is held.
    QelRelease(mesh);
}
