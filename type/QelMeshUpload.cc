// Meshes on the GPU: the upload into pooled buffers and the read back, the makers that upload,
// the shared shapes and the bounds.

#include "type/QelMesh.hh"

#include "platform/gl/QelGl.h"
#include "platform/gl/QelGlContext.hh"
#include "platform/gl/QelGlPool.h"
#include "platform/QelHeap.h"
#include "platform/QelLog.h"
#include "type/QelPointerForm.hh"
#include "type/QelTransform.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace {

const char *const kSource = "QelMesh";
constexpr size_t kAttributeBytes = 4 * sizeof(float);

// The four attributes besides positions, in record order, with their offsets.
struct Attribute {
    float *QelSubmesh::*array;
    uint64_t QelSubmesh::*offset;
};
const Attribute otherAttributes[] = {
    {&QelSubmesh::normals, &QelSubmesh::normalOffset},
    {&QelSubmesh::tangents, &QelSubmesh::tangentOffset},
    {&QelSubmesh::bitangents, &QelSubmesh::bitangentOffset},
    {&QelSubmesh::textureCoordinates, &QelSubmesh::textureCoordinateOffset},
};

// Uploads one submesh inside the upload's perform block.
void uploadSubmesh(QelGlContextObj context, QelSubmesh &submesh, uint32_t index, const char *function)
{
    if (!submesh.positions) {
        // Made from GL buffers: already on the GPU. Without those either, there is nothing to send.
        if (!submesh.combinedBuffer && submesh.vertexCount)
            QelLog(kSource, __LINE__, function, "Warning: Submesh %u has no positions; it isn't uploaded.", index);
        return;
    }
    // Slots: positions first, then each present attribute in record order.
    uint64_t offsets[4];
    size_t slots = 1;
    for (size_t i = 0; i < 4; ++i)
        offsets[i] = submesh.*otherAttributes[i].array ? kAttributeBytes * slots++ : 0;
    size_t recordBytes = kAttributeBytes * slots;
    size_t combinedBytes = (size_t)submesh.vertexCount * recordBytes;
    size_t elementBytes = (size_t)submesh.elementCount * sizeof(uint32_t);
    if (combinedBytes > UINT32_MAX || elementBytes > UINT32_MAX) {
        QelLog(kSource, __LINE__, function, "Error: Submesh %u of %u vertices and %u elements is too large to upload.",
               index, submesh.vertexCount, submesh.elementCount);
        return;
    }

    // A submesh uploaded before gives its earlier array buffer back, and its earlier element buffer
    // only when an element array replaces it: one read back from its buffers (elements are never
    // read back) keeps the elements it has on the GPU.
    bool newElements = submesh.elements != nullptr;
    QelGlPool_releaseF(QelGlPool_ArrayBuffer, submesh.combinedBufferSize, submesh.combinedBuffer, kSource, __LINE__,
                       function);
    submesh.combinedBuffer = submesh.combinedBufferSize = 0;
    if (newElements) {
        QelGlPool_releaseF(QelGlPool_ElementArrayBuffer, submesh.elementBufferSize, submesh.elementBuffer, kSource,
                           __LINE__, function);
        submesh.elementBuffer = submesh.elementBufferSize = 0;
    }

    std::vector<unsigned char> staging(combinedBytes);
    for (uint32_t v = 0; v < submesh.vertexCount; ++v) {
        unsigned char *record = staging.data() + v * recordBytes;
        memcpy(record, submesh.positions + 4 * (size_t)v, kAttributeBytes);
        for (size_t i = 0; i < 4; ++i)
            if (const float *array = submesh.*otherAttributes[i].array)
                memcpy(record + offsets[i], array + 4 * (size_t)v, kAttributeBytes);
    }
    GLuint combined = QelGlPool_use(context, QelGlPool_ArrayBuffer, combinedBytes);
    if (!combined)
        return;  // logged by the pool
    // The records are this upload's own: their layout replaces any the submesh was made with,
    // stride included (0: from the offsets).
    for (size_t i = 0; i < 4; ++i)
        submesh.*otherAttributes[i].offset = offsets[i];
    submesh.combinedBufferStride = 0;
    submesh.combinedBuffer = combined;
    submesh.combinedBufferSize = (uint32_t)combinedBytes;
    QelGlPool_retainF(combined, kSource, 384, function);
    glBindBuffer(GL_ARRAY_BUFFER, combined);
    glBufferSubData(GL_ARRAY_BUFFER, 0, (GLsizeiptr)combinedBytes, staging.data());

    if (!newElements) {
        if (submesh.elementCount && !submesh.elementBuffer)
            QelLog(kSource, __LINE__, function,
                   "Warning: Submesh %u has %u elements but no element array; it has no element buffer.", index,
                   submesh.elementCount);
        return;
    }
    GLuint elements = QelGlPool_use(context, QelGlPool_ElementArrayBuffer, elementBytes);
    if (!elements)
        return;
    submesh.elementBuffer = elements;
    submesh.elementBufferSize = (uint32_t)elementBytes;
    QelGlPool_retainF(elements, kSource, 393, function);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elements);
    glBufferSubData(GL_ELEMENT_ARRAY_BUFFER, 0, (GLsizeiptr)elementBytes, submesh.elements);
}

// The float array of `slot` (16 bytes each) of every record in a copy of the array buffer.
float *readSlot(const std::vector<float> &buffer, uint32_t vertexCount, uint32_t stride, uint64_t slot)
{
    auto *array = (float *)malloc((size_t)vertexCount * kAttributeBytes + 1);
    if (!array)
        return nullptr;
    for (uint32_t i = 0; i < vertexCount; ++i)
        memcpy(array + 4 * (size_t)i, buffer.data() + (size_t)(stride / 4) * i + slot * 4, kAttributeBytes);
    return array;
}

// A mesh record of one submesh, booked as live, not yet registered with the heap.
QelMesh recordOf(const QelSubmesh &submesh)
{
    auto *m = (QelMesh)malloc(sizeof(_QelMesh));
    auto *submeshes = (QelSubmesh *)calloc(1, sizeof(QelSubmesh));
    if (!m || !submeshes) {
        free(m);
        free(submeshes);
        return nullptr;
    }
    m->submeshCount = 1;
    m->submeshes = submeshes;
    m->submeshes[0] = submesh;
    return m;
}

// Writes (x, y, z, 1) into a vertex array.
void put(float *array, uint32_t vertex, float x, float y, float z)
{
    float *p = array + 4 * (size_t)vertex;
    p[0] = x, p[1] = y, p[2] = z, p[3] = 1;
}

// A shared shape: built once, a singleton with one more reference, the same mesh for every call.
// Building it uploads, which takes the GL context, and a caller may already hold the context (be
// inside a perform block) when it asks for the shape the first time. Were the once flag taken
// first, a thread building the shape would wait for the context while that caller waited for the
// flag. So the context is taken first, by every thread that may build, and the flag after it.
template <QelSubmesh (*build)()>
QelMesh sharedShape()
{
    static std::atomic<QelMesh> shape{nullptr};
    if (QelMesh made = shape.load(std::memory_order_acquire))
        return made;
    static std::once_flag once;
    QelGlContextScope context;  // without a GL context it takes no lock, and the upload none either
    std::call_once(once, [] {
        QelMesh made = QelMesh_makeSingletonFromSingleSubmesh(build());
        QelRetain(made);
        shape.store(made, std::memory_order_release);
    });
    return shape.load(std::memory_order_acquire);
}

QelSubmesh quadSubmesh(bool withNormals)
{
    static const float corners[4][2] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {-0.5f, 0.5f}, {0.5f, 0.5f}};
    static const uint32_t elements[6] = {2, 0, 1, 1, 3, 2};
    QelSubmesh submesh = QelSubmesh_make(4, 6);
    if (!withNormals) {
        free(submesh.normals);
        free(submesh.tangents);
        free(submesh.bitangents);
        submesh.normals = submesh.tangents = submesh.bitangents = nullptr;
    }
    for (uint32_t v = 0; v < 4; ++v) {
        put(submesh.positions, v, corners[v][0], corners[v][1], 0);
        put(submesh.textureCoordinates, v, corners[v][0] + 0.5f, corners[v][1] + 0.5f, 0);
        if (withNormals) {
            put(submesh.normals, v, 0, 0, 1);
            put(submesh.tangents, v, 1, 0, 0);
            put(submesh.bitangents, v, 0, 1, 0);
        }
    }
    memcpy(submesh.elements, elements, sizeof elements);
    return submesh;
}

QelSubmesh quadWithNormals()
{
    return quadSubmesh(true);
}

QelSubmesh quadWithoutNormals()
{
    return quadSubmesh(false);
}

QelSubmesh equilateralTriangle()
{
    static const float coordinates[3][2] = {{0.5f, 1}, {0, 0}, {1, 0}};
    QelSubmesh submesh = QelSubmesh_make(3, 3);
    submesh.elementAssemblyMethod = QelMesh_TriangleStrip;
    for (uint32_t v = 0; v < 3; ++v) {
        double angle = (float)(2.0 * v * M_PI / 3.0 + M_PI / 2.0);
        put(submesh.positions, v, (float)(cos(angle) / sqrt(3.0)), (float)(sin(angle) / sqrt(3.0)), 0);
        put(submesh.normals, v, 0, 0, 1);
        put(submesh.tangents, v, 1, 0, 0);
        put(submesh.bitangents, v, 0, 1, 0);
        put(submesh.textureCoordinates, v, coordinates[v][0], coordinates[v][1], 0);
        submesh.elements[v] = v;
    }
    return submesh;
}

// The cube's faces: the positions of their four vertices, then their normal, tangent and bitangent.
const float cubeFaces[6][7][3] = {
    {{-0.5f, -0.5f, 0.5f}, {0.5f, -0.5f, 0.5f}, {-0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
    {{0.5f, -0.5f, 0.5f}, {0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, -0.5f}, {1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
    {{-0.5f, -0.5f, -0.5f}, {0.5f, -0.5f, -0.5f}, {-0.5f, -0.5f, 0.5f}, {0.5f, -0.5f, 0.5f}, {0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
    {{-0.5f, -0.5f, -0.5f}, {-0.5f, -0.5f, 0.5f}, {-0.5f, 0.5f, -0.5f}, {-0.5f, 0.5f, 0.5f}, {-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
    {{-0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {-0.5f, 0.5f, -0.5f}, {0.5f, 0.5f, -0.5f}, {0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
    {{0.5f, -0.5f, -0.5f}, {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, -0.5f}, {-0.5f, 0.5f, -0.5f}, {0, 0, -1}, {-1, 0, 0}, {0, 1, 0}},
};

QelSubmesh cube()
{
    static const float coordinates[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    static const uint32_t faceElements[6] = {2, 0, 1, 1, 3, 2};
    QelSubmesh submesh = QelSubmesh_make(24, 36);
    for (uint32_t f = 0; f < 6; ++f) {
        const float(*face)[3] = cubeFaces[f];
        for (uint32_t corner = 0; corner < 4; ++corner) {
            uint32_t v = 4 * f + corner;
            put(submesh.positions, v, face[corner][0], face[corner][1], face[corner][2]);
            put(submesh.normals, v, face[4][0], face[4][1], face[4][2]);
            put(submesh.tangents, v, face[5][0], face[5][1], face[5][2]);
            put(submesh.bitangents, v, face[6][0], face[6][1], face[6][2]);
            put(submesh.textureCoordinates, v, coordinates[corner][0], coordinates[corner][1], 0);
        }
        for (uint32_t e = 0; e < 6; ++e)
            submesh.elements[6 * f + e] = 4 * f + faceElements[e];
    }
    return submesh;
}

// A mesh of the points, whose coordinates `point` gives for each index.
template <typename Point>
QelMesh meshOfPoints(uint64_t count, Point point, QelMesh_ElementAssemblyMethod method, double primitiveSize,
                     const char *function)
{
    if (count > UINT32_MAX) {
        QelLog(kSource, __LINE__, function, "Error: A mesh can't have %llu vertices.", (unsigned long long)count);
        return nullptr;
    }
    auto n = (uint32_t)count;
    auto *positions = (float *)malloc((size_t)n * kAttributeBytes + 1);
    auto *elements = (uint32_t *)malloc((size_t)n * sizeof(uint32_t) + 1);
    if (!positions || !elements) {
        free(positions);
        free(elements);
        return nullptr;
    }
    for (uint32_t i = 0; i < n; ++i) {
        QelPoint3d p = point(i);
        put(positions, i, p.x, p.y, p.z);
        elements[i] = i;
    }
    QelSubmesh submesh =
        QelSubmesh_makeFromBuffers(n, positions, nullptr, nullptr, nullptr, nullptr, n, elements, method);
    submesh.primitiveSize = primitiveSize;
    return QelMesh_makeFromSingleSubmesh(submesh);
}

}  // namespace

// --- Upload and read back ---------------------------------------------------------------------------

void QelMesh_upload(QelMesh mesh)
{
    if (!mesh)
        return;
    QelGlContext_perform([&](QelGlContextObj context) {
        // The element array binding belongs to the bound vertex array: a temporary one keeps the
        // caller's as it was.
        GLint callersVertexArray = 0;
        glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &callersVertexArray);
        GLuint vertexArray = 0;
        glGenVertexArrays(1, &vertexArray);
        glBindVertexArray(vertexArray);
        for (uint32_t i = 0; i < mesh->submeshCount; ++i)
            uploadSubmesh(context, mesh->submeshes[i], i, "QelMesh_upload");
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glBindVertexArray((GLuint)callersVertexArray);
        glDeleteVertexArrays(1, &vertexArray);
        glFlush();
    });
}

uint32_t QelSubmesh_getStride(QelSubmesh submesh)
{
    if (submesh.combinedBufferStride)
        return submesh.combinedBufferStride;
    uint32_t present = 1;
    for (const Attribute &a : otherAttributes)
        if (submesh.*a.offset)
            ++present;
    return (uint32_t)kAttributeBytes * present;
}

void QelSubmesh_download(QelSubmesh *submesh)
{
    const char *function = "QelSubmesh_download";
    if (!submesh || !submesh->combinedBuffer || !qel::mesh::buffersFit(*submesh, kSource, __LINE__, function))
        return;
    QelGlContext_perform([&](QelGlContextObj) {
        uint32_t stride = QelSubmesh_getStride(*submesh);
        glBindBuffer(GL_ARRAY_BUFFER, submesh->combinedBuffer);
        glFlush();
        std::vector<float> buffer(submesh->combinedBufferSize / sizeof(float) + 1);
        glGetBufferSubData(GL_ARRAY_BUFFER, 0, submesh->combinedBufferSize, buffer.data());
        if (!submesh->positions)
            submesh->positions = readSlot(buffer, submesh->vertexCount, stride, 0);
        for (const Attribute &a : otherAttributes)
            if (!(submesh->*a.array) && submesh->*a.offset)
                submesh->*a.array = readSlot(buffer, submesh->vertexCount, stride, submesh->*a.offset / kAttributeBytes);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
    });
}

QelSubmesh *QelSubmeshMesh_download(QelSubmesh *submesh)
{
    QelSubmesh_download(submesh);
    return submesh;
}

namespace qel::mesh {

bool buffersFit(const QelSubmesh &submesh, const char *file, int line, const char *function)
{
    uint64_t stride = QelSubmesh_getStride(submesh);
    uint64_t recordEnd = kAttributeBytes;  // positions
    for (const Attribute &a : otherAttributes)
        if (submesh.*a.offset)
            recordEnd = std::max<uint64_t>(recordEnd, submesh.*a.offset + kAttributeBytes);
    if (submesh.vertexCount &&
        (recordEnd > stride || (submesh.vertexCount - 1) * stride + recordEnd > submesh.combinedBufferSize)) {
        QelLog(file, line, function,
               "Error: The array buffer of %u bytes can't hold %u vertices of %llu bytes with attributes up to byte "
               "%llu.",
               submesh.combinedBufferSize, submesh.vertexCount, (unsigned long long)stride,
               (unsigned long long)recordEnd);
        return false;
    }
    if ((uint64_t)submesh.elementCount * sizeof(uint32_t) > submesh.elementBufferSize && submesh.elementBuffer) {
        QelLog(file, line, function, "Error: The element buffer of %u bytes can't hold %u elements.",
               submesh.elementBufferSize, submesh.elementCount);
        return false;
    }
    return true;
}

}  // namespace qel::mesh

// --- Makers that upload ---------------------------------------------------------------------------------

QelMesh QelMesh_makeFromSingleSubmesh(QelSubmesh submesh)
{
    QelMesh mesh = QelMesh_make(1);
    if (!mesh)
        return nullptr;
    mesh->submeshes[0] = submesh;
    QelMesh_upload(mesh);
    return mesh;
}

QelMesh QelMesh_makeSingletonFromSingleSubmesh(QelSubmesh submesh)
{
    QelMesh m = recordOf(submesh);
    if (!m)
        return nullptr;
    QelRegisterSingletonF(m, kSource, 428, "QelMesh_makeSingletonFromSingleSubmesh", "m");
    qel::type::addLiveRecord(qel::type::PointerKind::Mesh, m);
    QelMesh_upload(m);
    return m;
}

QelMesh QelMesh_makeQuad(void)
{
    return sharedShape<quadWithNormals>();
}

QelMesh QelMesh_makeQuadWithoutNormals(void)
{
    return sharedShape<quadWithoutNormals>();
}

QelMesh QelMesh_makeEquilateralTriangle(void)
{
    return sharedShape<equilateralTriangle>();
}

QelMesh QelMesh_makeCube(void)
{
    return sharedShape<cube>();
}

QelMesh QelMesh_make_QelPoint2d(QelList_QelPoint2d points, QelMesh_ElementAssemblyMethod elementAssemblyMethod,
                                double primitiveSize)
{
    const QelPoint2d *data = QelListGetData_QelPoint2d(points);
    return meshOfPoints(
        QelListGetCount_QelPoint2d(points), [&](uint32_t i) { return QelPoint3d_make(data[i].x, data[i].y, 0); },
        elementAssemblyMethod, primitiveSize, "QelMesh_make_QelPoint2d");
}

QelMesh QelMesh_make_QelPoint3d(QelList_QelPoint3d points, QelMesh_ElementAssemblyMethod elementAssemblyMethod,
                                double primitiveSize)
{
    const QelPoint3d *data = QelListGetData_QelPoint3d(points);
    return meshOfPoints(
        QelListGetCount_QelPoint3d(points), [&](uint32_t i) { return data[i]; }, elementAssemblyMethod,
        primitiveSize, "QelMesh_make_QelPoint3d");
}

// --- Bounds -----------------------------------------------------------------------------------------------

QelBox QelMesh_bounds(QelMesh mesh, const float *matrix)
{
    static const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    if (!matrix)
        matrix = identity;
    bool seen = false;
    QelPoint3d low = QelPoint3d_make(0, 0, 0), high = low;
    for (uint32_t s = 0; mesh && s < mesh->submeshCount; ++s) {
        QelSubmesh &submesh = mesh->submeshes[s];
        if (!submesh.positions)
            QelSubmesh_download(&submesh);
        if (!submesh.positions)
            continue;
        for (uint32_t v = 0; v < submesh.vertexCount; ++v) {
            const float *p = submesh.positions + 4 * (size_t)v;
            QelPoint3d t = QelTransform_transformPoint(matrix, QelPoint3d_make(p[0], p[1], p[2]));
            if (!seen) {
                low = high = t;
                seen = true;
                continue;
            }
            if (t.x < low.x) low.x = t.x;
            if (t.y < low.y) low.y = t.y;
            if (t.z < low.z) low.z = t.z;
            if (t.x > high.x) high.x = t.x;
            if (t.y > high.y) high.y = t.y;
            if (t.z > high.z) high.z = t.z;
        }
    }
    if (!seen)
        return QelBox_make(QelPoint3d_make(0, 0, 0), QelPoint3d_make(0, 0, 0));
    return QelBox_make(QelPoint3d_multiply(QelPoint3d_add(low, high), 0.5f), QelPoint3d_subtract(high, low));
}
