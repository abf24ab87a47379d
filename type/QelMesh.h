#pragma once

// QelMesh: the port type of 3D geometry. A mesh is a reference-counted array of submeshes;
// a submesh is one drawable set of vertices (up to five attributes of four floats each),
// an element index list and the way its elements form primitives.
//
//     QelSubmesh submesh = QelSubmesh_make(3, 3);   // arrays from malloc, not initialised
//     ... fill submesh.positions (x, y, z, w per vertex) and submesh.elements ...
//     free(submesh.normals);  submesh.normals = NULL;   // attributes it has not
//     ...
//     QelMesh mesh = QelMesh_makeFromSingleSubmesh(submesh);  // takes the arrays, uploads
//     QelMesh_retain(mesh);                                   // a new mesh holds no reference
//     ...
//     QelMesh_release(mesh);
//
// A submesh owns its CPU arrays (freed with free) and holds one reference of the GL buffer
// pool (QelGlPool.h) on each of its two buffers; a mesh owns its submeshes. Records, makers,
// counts and value forms are in QelMesh.cc; uploading, reading back, the shared shapes and
// bounds in QelMeshUpload.cc.

#include "type/QelEnum.h"
#include "platform/QelExport.h"
#include "type/list/QelList_QelPoint2d.h"
#include "type/list/QelList_QelPoint3d.h"
#include "type/QelPoint3d.h"

#include <stdbool.h>
#include <stdint.h>

struct json_object;

typedef QEL_ENUM(QelMesh_ElementAssemblyMethod){
    QelMesh_IndividualTriangles = 0,  // "individualTriangles", GL_TRIANGLES
    QelMesh_TriangleStrip = 1,        // "triangleStrip", GL_TRIANGLE_STRIP
    QelMesh_TriangleFan = 2,          // "triangleFan", GL_TRIANGLE_FAN
    QelMesh_IndividualLines = 3,      // "individualLines", GL_LINES
    QelMesh_LineStrip = 4,            // "lineStrip", GL_LINE_STRIP
    QelMesh_Points = 5,               // "points", GL_POINTS
} QelMesh_ElementAssemblyMethod;

// One drawable set of vertices, passed by value. Each attribute array holds vertexCount x 4
// floats (x, y, z, w) and is NULL when the submesh has not that attribute or has it only on
// the GPU. The fields from combinedBuffer on (the upload group) describe the GL buffers:
// after an upload the array buffer holds one record per vertex with the present attributes,
// 16 bytes each, positions at byte 0 and every other present attribute at its offset (0 for
// an absent one).
typedef struct {
    uint32_t vertexCount;
    float *positions;
    float *normals;
    float *tangents;
    float *bitangents;
    float *textureCoordinates;
    uint32_t elementCount;
    uint32_t *elements;
    QelMesh_ElementAssemblyMethod elementAssemblyMethod;
    double primitiveSize;      // the size of points or the width of lines; 0 unless set
    uint32_t faceCullingMode;  // the GL face to cull (GL_BACK from every maker); 0: none

    uint32_t combinedBuffer;        // the pooled array buffer (0 before upload)
    uint32_t combinedBufferSize;    // its size in bytes
    uint32_t combinedBufferStride;  // bytes per vertex; 0: from the offsets (QelSubmesh_getStride)
    uint64_t normalOffset;
    uint64_t tangentOffset;
    uint64_t bitangentOffset;
    uint64_t textureCoordinateOffset;
    uint32_t elementBuffer;      // the pooled element array buffer (0 before upload)
    uint32_t elementBufferSize;  // its size in bytes
} QelSubmesh;

// The mesh record. NULL is the empty mesh.
struct _QelMesh {
    uint32_t submeshCount;
    QelSubmesh *submeshes;
};
typedef struct _QelMesh *QelMesh;

QEL_C_BEGIN

extern const char *const QelMesh__moduleDetails;

// --- Submeshes ---------------------------------------------------------------------------------
//
// Every maker sets primitiveSize 0 and faceCullingMode GL_BACK.

// Five vertex arrays of vertexCount x 16 bytes and an element array of elementCount x 4 bytes,
// from malloc and not initialised; individual triangles; not uploaded.
QelSubmesh QelSubmesh_make(uint32_t vertexCount, uint32_t elementCount);
// Takes over the arrays (any may be NULL, each from malloc); not uploaded.
QelSubmesh QelSubmesh_makeFromBuffers(uint32_t vertexCount, float *positions, float *normals, float *tangents,
                                      float *bitangents, float *textureCoordinates, uint32_t elementCount,
                                      uint32_t *elements, QelMesh_ElementAssemblyMethod elementAssemblyMethod);
// A submesh of buffers already on the GPU, without CPU arrays; it takes over the caller's pool
// reference on each buffer.
QelSubmesh QelSubmesh_makeGl(uint32_t vertexCount, uint32_t combinedBuffer, uint32_t combinedBufferSize,
                             uint32_t combinedBufferStride, uint64_t normalOffset, uint64_t tangentOffset,
                             uint64_t bitangentOffset, uint64_t textureCoordinateOffset, uint32_t elementCount,
                             uint32_t elementBuffer, uint32_t elementBufferSize,
                             QelMesh_ElementAssemblyMethod elementAssemblyMethod);

// --- Meshes ------------------------------------------------------------------------------------

// NULL for 0. Otherwise a new heap-registered mesh (no reference held) of zero-filled submeshes.
QelMesh QelMesh_make(uint32_t submeshCount);
// The heap's destroy function: frees every submesh's arrays, gives its two buffers back to the
// pool (buffers named 0 are none), then the record. Not called directly.
void QelMesh_free(void *mesh);
// A new mesh with copies of every CPU array and the same buffers (one more pool reference
// each); NULL for NULL.
QelMesh QelMesh_copy(QelMesh mesh);
// A new mesh of the same submeshes without their CPU arrays (all NULL), sharing the buffers
// (one more pool reference each); NULL for NULL.
QelMesh QelMesh_copyShallow(QelMesh mesh);
// Whether some submesh has vertices; false for NULL.
bool QelMesh_isPopulated(QelMesh mesh);

// --- Element assembly methods and counts -------------------------------------------------------

// The method whose name equals the text exactly; any other text, NULL included, gives
// QelMesh_IndividualTriangles.
QelMesh_ElementAssemblyMethod QelMesh_elementAssemblyMethodFromCString(const char *name);
// The method's constant name text; NULL for a value outside the enumeration.
const char *QelMesh_cStringForElementAssemblyMethod(QelMesh_ElementAssemblyMethod method);
// The input primitive of a method, which picks a shader's program: QelMesh_IndividualTriangles
// for the three triangle methods, QelMesh_IndividualLines for the two line methods,
// QelMesh_Points for points and for every value outside the enumeration.
QelMesh_ElementAssemblyMethod QelMesh_getExpandedPrimitiveMode(QelMesh_ElementAssemblyMethod method);

// The GL mode that draws the submesh's method (GL_TRIANGLES for a value outside it).
uint32_t QelSubmesh_getGlMode(QelSubmesh submesh);

// The counts below take n = elementCount when it is not 0, else vertexCount.
// Primitives the elements form: n / 3 triangles, n - 2 in a strip or fan, n / 2 lines, n - 1
// in a line strip, n points; 0 for too few and for an unknown method.
unsigned long QelSubmesh_getSplitPrimitiveCount(QelSubmesh submesh);
// Vertices of those primitives drawn apart: n for individual triangles, lines and points,
// 3n - 6 for a strip or fan, 2(n - 1) for a line strip; 0 for too few and an unknown method.
unsigned long QelSubmesh_getSplitVertexCount(QelSubmesh submesh);
// The elements to draw: n when it fits the method, else (with a warning) n rounded down to
// whole triangles or lines, or 0 for a strip, fan or line strip too short; 0 (with an error)
// for an unknown method.
unsigned long QelSubmesh_getCompleteElementCount(QelSubmesh submesh);

// --- Value forms -------------------------------------------------------------------------------
//
// In the process a mesh travels as the address of its record, {"pointer": address}, which holds
// no reference: it is valid only while its maker keeps the mesh, and only in this process.

// The mesh at a {"pointer": address} with no reference added, only when it is a live mesh
// record (a dead or foreign address is logged and gives NULL; 0 gives NULL), and never for
// values a runner in another process sent (logged, NULL). Any other JSON gives NULL.
QelMesh QelMesh_makeFromJson(struct json_object *json);
// {"pointer": address}; NULL for NULL. The interprocess form is the same.
struct json_object *QelMesh_getJson(QelMesh mesh);
struct json_object *QelMesh_getInterprocessJson(QelMesh mesh);
// The protocol's text forms ("null" for NULL); the caller frees the texts.
QelMesh QelMesh_makeFromString(const char *text);
char *QelMesh_getString(QelMesh mesh);
char *QelMesh_getInterprocessString(QelMesh mesh);

// HTML summaries (new texts the caller frees). A submesh: its vertex and primitive counts,
// its first position, and a mark per attribute ("✓" on the CPU or the GPU, "◻" absent). A
// mesh: "(empty mesh)" for NULL or no submeshes, else a list of its first 20 submeshes'
// summaries, "..." standing for the rest.
char *QelSubmesh_getSummary(QelSubmesh submesh);
char *QelMesh_getSummary(QelMesh mesh);

void QelMesh_retain(QelMesh mesh);
void QelMesh_release(QelMesh mesh);

// --- Upload and read back (QelMeshUpload.cc; each runs one QelGlContext_perform block) ---------
//
// The upload interleaves each submesh's present attributes into one record per vertex of an array
// buffer from the pool and copies its elements into an element array buffer from the pool;
// submeshes without positions (those made from GL buffers) are left as they are. The offsets
// and the stride (0: from the offsets) become those of the records written. A submesh uploaded
// before gives its earlier array buffer back, and its earlier element buffer when its element
// array replaces it; one without an element array (read back: elements are never read back)
// keeps the element buffer it has. The CPU arrays stay. NULL does nothing.
void QelMesh_upload(QelMesh mesh);
// combinedBufferStride when it is not 0, else 16 x (1 + the attributes with a nonzero offset).
uint32_t QelSubmesh_getStride(QelSubmesh submesh);
// Fills the submesh's missing CPU attribute arrays (positions, and each other attribute with a
// nonzero offset) from its array buffer; elements are never read back. Nothing for NULL, for a
// submesh without an array buffer, and (logged) for one whose buffer is too small for its
// vertices at its stride and offsets.
void QelSubmesh_download(QelSubmesh *submesh);
// QelSubmesh_download, returning its argument.
QelSubmesh *QelSubmeshMesh_download(QelSubmesh *submesh);

// --- Makers that upload --------------------------------------------------------------------------

// A new mesh (no reference held) of the one submesh, which it takes over, uploaded.
QelMesh QelMesh_makeFromSingleSubmesh(QelSubmesh submesh);
// The same as a singleton: retains and releases never free it.
QelMesh QelMesh_makeSingletonFromSingleSubmesh(QelSubmesh submesh);

// The shared shapes, each made once per process and always the same mesh, which no release
// frees. Every vector has w = 1; faces are counter-clockwise seen from outside.
//   quad: 4 vertices in the z = 0 plane from (-0.5, -0.5) to (0.5, 0.5), facing +z, with normal
//     (0, 0, 1), tangent (1, 0, 0), bitangent (0, 1, 0) and texture coordinates (0, 0) at the
//     bottom left to (1, 1) at the top right; two individual triangles (elements 2 0 1 1 3 2)
//   quad without normals: the same positions, texture coordinates and elements only
//   equilateral triangle: side 1, centred on the origin with a corner at the top, facing +z,
//     a strip of 3 vertices with texture coordinates (0.5, 1), (0, 0), (1, 0)
//   cube: side 1, centred on the origin, 24 vertices (4 per face, each face with its own normal,
//     tangent, bitangent and texture coordinates 0..1), 36 elements of individual triangles
QelMesh QelMesh_makeQuad(void);
QelMesh QelMesh_makeQuadWithoutNormals(void);
QelMesh QelMesh_makeEquilateralTriangle(void);
QelMesh QelMesh_makeCube(void);

// A new uploaded mesh (no reference held) of one submesh with a position per point, (x, y, 0, 1)
// or (x, y, z, 1), elements 0 to n - 1, the method and primitiveSize. A NULL or empty list gives
// a submesh without vertices.
QelMesh QelMesh_make_QelPoint2d(QelList_QelPoint2d points, QelMesh_ElementAssemblyMethod elementAssemblyMethod,
                                double primitiveSize);
QelMesh QelMesh_make_QelPoint3d(QelList_QelPoint3d points, QelMesh_ElementAssemblyMethod elementAssemblyMethod,
                                double primitiveSize);

// The box around the mesh's positions transformed by the column-major 4x4 matrix (NULL: the
// identity; w is ignored): its centre and size, all 0 for a mesh without vertices. Submeshes
// whose positions are only on the GPU are read back first (QelSubmesh_download).
QelBox QelMesh_bounds(QelMesh mesh, const float *matrix);

QEL_C_END

