// Meshes on the GPU: the record layout of an upload, reading back, the shared shapes, the meshes
// of point lists and bounds.

#include "platform/gl/QelGlPool.h"
#include "platform/QelHeap.h"
#include "type/list/QelList_QelPoint2d.h"
#include "type/list/QelList_QelPoint3d.h"
#include "platform/QelLog.hh"
#include "type/QelMesh.h"
#include "tests/gl/GlTestSupport.h"
#include "tests/type/QelTypeTesting.h"

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

using gltest::perform;

namespace {

using HeldMesh = qel::testing::Held<QelMesh, QelMesh_retain, QelMesh_release>;

// The floats of a submesh's array buffer.
std::vector<float> arrayBufferOf(const QelSubmesh &submesh)
{
    // The buffer's size in bytes decides the count, so the result covers whole records with all
    // their attributes: 320 bytes give 80 floats.
    std::vector<float> floats(submesh.combinedBufferSize / sizeof(float));
    // The lambda fills a local by reference, so perform has to finish the GL call before it
    // returns.
    perform([&](QelGlContextObj) {
        glGetNamedBufferSubData(submesh.combinedBuffer, 0, submesh.combinedBufferSize, floats.data());
    });
    return floats;
}

// The shapes that are built once and shared. Each function returns the same mesh at every call,
// which the singleton test relies on.
const struct Shape {
    const char *name;
    QelMesh (*make)(void);
} shapes[] = {
    {"quad", QelMesh_makeQuad},
    {"quad without normals", QelMesh_makeQuadWithoutNormals},
    {"equilateral triangle", QelMesh_makeEquilateralTriangle},
    {"cube", QelMesh_makeCube},
};

// Compares centre and size separately, so that a failure prints the one that differs.
void expectBox(QelBox box, QelPoint3d center, QelPoint3d size)
{
    EXPECT_TRUE(QelPoint3d_areEqual(box.center, center))
        << box.center.x << ", " << box.center.y << ", " << box.center.z;
    EXPECT_TRUE(QelPoint3d_areEqual(box.size, size)) << box.size.x << ", " << box.size.y << ", " << box.size.z;
}

}  // namespace

// The expected numbers follow from one layout: each attribute takes 4 floats, 16 bytes, in the
// order position, normal, tangent, bitangent, texture coordinate. Five of them make a record of 80
// bytes, four records 320 bytes, and six 4-byte elements 24 bytes.
TEST(MeshUpload, TheQuadsRecordsInterleaveTheirAttributes)
{
    QelMesh quad = QelMesh_makeQuad();
    ASSERT_NE(quad, nullptr);
    ASSERT_EQ(quad->submeshCount, 1u);
    const QelSubmesh &q = quad->submeshes[0];
    EXPECT_NE(q.combinedBuffer, 0u);
    EXPECT_NE(q.elementBuffer, 0u);
    EXPECT_EQ(q.normalOffset, 16u);
    EXPECT_EQ(q.tangentOffset, 32u);
    EXPECT_EQ(q.bitangentOffset, 48u);
    EXPECT_EQ(q.textureCoordinateOffset, 64u);
    EXPECT_EQ(q.combinedBufferSize, 320u);
    EXPECT_EQ(q.elementBufferSize, 24u);
    EXPECT_EQ(q.combinedBufferStride, 0u);
    // The stored stride is 0, so it is worked out from the last attribute: texture coordinate at
    // 64 plus its 16 bytes gives 80.
    EXPECT_EQ(QelSubmesh_getStride(q), 80u);
    // Record 3: the top right corner, its normal, tangent, bitangent and texture coordinate.
    std::vector<float> floats = arrayBufferOf(q);
    ASSERT_EQ(floats.size(), 80u);
    // A record is 20 floats, so record 3 starts at float 60 and runs to the end of the buffer.
    EXPECT_EQ(std::vector<float>(floats.begin() + 60, floats.end()),
              (std::vector<float>{0.5f, 0.5f, 0, 1, 0, 0, 1, 1, 1, 0, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1}));
    uint32_t elements[6] = {};
    perform([&](QelGlContextObj) { glGetNamedBufferSubData(q.elementBuffer, 0, sizeof elements, elements); });
    // Two triangles, 2 0 1 and 1 3 2, which share the edge between vertices 1 and 2.
    EXPECT_EQ(std::vector<uint32_t>(elements, elements + 6), (std::vector<uint32_t>{2, 0, 1, 1, 3, 2}));

    // The reference into the mesh stays good without a retain because the shape is a shared
    // singleton.
    const QelSubmesh &bare = QelMesh_makeQuadWithoutNormals()->submeshes[0];
    // Offset 0 means that the attribute is absent: the position sits at byte 0, so nothing else
    // can start there.
    EXPECT_TRUE(bare.normalOffset == 0 && bare.tangentOffset == 0 && bare.bitangentOffset == 0);
    EXPECT_EQ(bare.textureCoordinateOffset, 16u);
    EXPECT_EQ(QelSubmesh_getStride(bare), 32u);
    EXPECT_EQ(bare.combinedBufferSize, 128u);
    floats = arrayBufferOf(bare);
    ASSERT_EQ(floats.size(), 32u);
    // Records are 8 floats here, so floats 8 to 15 are record 1: the bottom right corner and its
    // texture coordinate (1, 0).
    EXPECT_EQ(std::vector<float>(floats.begin() + 8, floats.begin() + 16),
              (std::vector<float>{0.5f, -0.5f, 0, 1, 1, 0, 0, 1}));

    // The stride given wins over the offsets.
    QelSubmesh strided = QelSubmesh_makeGl(1, 0, 0, 96, 16, 0, 0, 0, 0, 0, 0, QelMesh_Points);
    // The normal at 16 alone would give a stride of 32; the 96 passed in overrides that until it
    // is set to 0 below.
    EXPECT_EQ(QelSubmesh_getStride(strided), 96u);
    strided.combinedBufferStride = 0;
    EXPECT_EQ(QelSubmesh_getStride(strided), 32u);
}

TEST(MeshShapes, SharedSingletonsThatAShallowCopyReadsBack)
{
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        QelMesh mesh = shape.make();
        ASSERT_NE(mesh, nullptr);
        // The same pointer, not an equal mesh: callers share one object and must not change it.
        EXPECT_EQ(shape.make(), mesh);
        for (int i = 0; i < 3; ++i)
            QelMesh_release(mesh);  // a singleton: releases never free it
        EXPECT_EQ(mesh->submeshCount, 1u);
        // The JSON pointer form finds the live mesh again instead of building a copy.
        EXPECT_EQ(QelMesh_makeFromString(("{\"pointer\":" + std::to_string((intptr_t)mesh) + "}").c_str()), mesh);

        const QelSubmesh &original = mesh->submeshes[0];
        // A shallow copy shares the GPU buffers but starts without arrays of its own, so whatever
        // arrays it has later were read back from the GPU.
        HeldMesh copy(QelMesh_copyShallow(mesh));
        QelSubmesh *submesh = &copy.value->submeshes[0];
        EXPECT_EQ(QelSubmeshMesh_download(submesh), submesh);
        EXPECT_EQ(submesh->elements, nullptr);  // elements are never read back
        const std::pair<const float *, const float *> arrays[] = {
            {original.positions, submesh->positions},
            {original.normals, submesh->normals},
            {original.tangents, submesh->tangents},
            {original.bitangents, submesh->bitangents},
            {original.textureCoordinates, submesh->textureCoordinates},
        };
        for (const auto &[table, readBack] : arrays) {
            // An attribute must be missing on both sides or present on both; only then is there
            // something to compare.
            ASSERT_EQ(table == nullptr, readBack == nullptr);
            if (table) {
                // Each attribute takes 16 bytes per vertex. The comparison is byte for byte, since
                // upload and read-back do no arithmetic on the floats.
                EXPECT_EQ(memcmp(table, readBack, original.vertexCount * 16u), 0);
            }
        }
    }
    // NULL is accepted and does nothing; the test passes by getting past this call.
    QelSubmesh_download(nullptr);

    const QelSubmesh &cube = QelMesh_makeCube()->submeshes[0];
    // Six faces with four corners of their own make 24 vertices instead of 8, and two triangles a
    // face make 36 elements.
    EXPECT_EQ(cube.vertexCount, 24u);
    EXPECT_EQ(cube.elementCount, 36u);
    // The last face uses vertices 20 to 23 in the quad's own pattern: 2 0 1 1 3 2 with 20 added to
    // each.
    EXPECT_EQ(std::vector<uint32_t>(cube.elements + 30, cube.elements + 36),
              (std::vector<uint32_t>{22, 20, 21, 21, 23, 22}));
    const QelSubmesh &triangle = QelMesh_makeEquilateralTriangle()->submeshes[0];
    EXPECT_EQ(triangle.elementAssemblyMethod, QelMesh_TriangleStrip);
    // A triangle of side 1 with its centroid at the origin: the top is 1/√3 = 0.57735 up, and the
    // base half of that, 0.288675, down.
    const float corners[3][2] = {{0, 0.57735f}, {-0.5f, -0.288675f}, {0.5f, -0.288675f}};
    for (int v = 0; v < 3; ++v) {
        EXPECT_NEAR(triangle.positions[4 * v], corners[v][0], 1e-5) << v;
        EXPECT_NEAR(triangle.positions[4 * v + 1], corners[v][1], 1e-5) << v;
        // The fourth component of a position is 1, so that a matrix's translation applies to it.
        EXPECT_EQ(triangle.positions[4 * v + 3], 1.0f) << v;
    }
}

TEST(MeshShapes, MeshesOfPointLists)
{
    QelList_QelPoint2d flat = QelListCreate_QelPoint2d();
    QelList_QelPoint3d deep = QelListCreate_QelPoint3d();
    QelList_QelPoint2d emptyFlat = QelListCreate_QelPoint2d();
    QelList_QelPoint3d emptyDeep = QelListCreate_QelPoint3d();
    for (void *list : {(void *)flat, (void *)deep, (void *)emptyFlat, (void *)emptyDeep})
        QelRetain(list);
    // Point i is (i, -i) or (i, -i, 2i): the coordinates differ in sign or size, so a swapped pair
    // would show.
    for (int i = 0; i < 4; ++i) {
        QelListAppendValue_QelPoint2d(flat, QelPoint2d_make((float)i, -(float)i));
        QelListAppendValue_QelPoint3d(deep, QelPoint3d_make((float)i, -(float)i, 2.0f * i));
    }
    const struct {
        const char *what;
        // Makes the mesh when the case runs, not when the table is built, so each mesh is created
        // and released within its own turn of the loop.
        std::function<QelMesh()> make;
        uint32_t count;
        // The z expected of point i is this times i: 0 for the flat points, and 6 for point 3 of
        // the 3D list.
        float zPerIndex;
    } cases[] = {
        {"2D points", [&] { return QelMesh_make_QelPoint2d(flat, QelMesh_Points, 3); }, 4, 0},
        {"3D points", [&] { return QelMesh_make_QelPoint3d(deep, QelMesh_Points, 3); }, 4, 2},
        {"no 2D points", [] { return QelMesh_make_QelPoint2d(nullptr, QelMesh_Points, 3); }, 0, 0},
        {"no 3D points", [] { return QelMesh_make_QelPoint3d(nullptr, QelMesh_Points, 3); }, 0, 0},
        {"an empty 2D list", [&] { return QelMesh_make_QelPoint2d(emptyFlat, QelMesh_Points, 3); }, 0, 0},
        {"an empty 3D list", [&] { return QelMesh_make_QelPoint3d(emptyDeep, QelMesh_Points, 3); }, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeldMesh mesh(c.make());
        // A NULL or empty list still gives a mesh with one submesh of no vertices, not NULL.
        ASSERT_NE(mesh.value, nullptr);
        ASSERT_EQ(mesh.value->submeshCount, 1u);
        const QelSubmesh &s = mesh->submeshes[0];
        EXPECT_EQ(s.vertexCount, c.count);
        EXPECT_EQ(s.elementCount, c.count);
        EXPECT_EQ(s.elementAssemblyMethod, QelMesh_Points);
        EXPECT_EQ(s.primitiveSize, 3.0);
        EXPECT_TRUE(!s.normals && !s.tangents && !s.bitangents && !s.textureCoordinates);
        // Positions are the only attribute, so a vertex takes 16 bytes: four points make 64, and
        // an empty list makes 0.
        EXPECT_EQ(s.combinedBufferSize, 16 * c.count);
        for (uint32_t i = 0; i < c.count; ++i) {
            // The elements simply count up, so each point is used once and in list order.
            EXPECT_EQ(s.elements[i], i);
            const float *p = s.positions + 4 * i;
            EXPECT_EQ(std::vector<float>(p, p + 4), (std::vector<float>{(float)i, -(float)i, c.zPerIndex * i, 1}));
        }
        EXPECT_EQ(QelMesh_isPopulated(mesh.value), c.count != 0);
    }
    // The lambdas in the table read these lists each time they run, so the lists are released only
    // after the loop.
    for (void *list : {(void *)flat, (void *)deep, (void *)emptyFlat, (void *)emptyDeep})
        QelRelease(list);
}

TEST(MeshBounds, OfShapesUnderMatricesAndOfNothing)
{
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Column-major, with the translation in elements 12 to 14: the shape is doubled, then moved by
    // 1 along x. A cube from -0.5 to 0.5 thus spans 0 to 2 in x, which gives centre 1 and size 2.
    const float doubledAndMoved[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 0, 0, 1};
    HeldMesh shallowCube(QelMesh_copyShallow(QelMesh_makeCube()));  // positions only on the GPU
    HeldMesh nothing(QelMesh_make_QelPoint2d(nullptr, QelMesh_Points, 1));
    // The triangle's box isn't centred on its centroid: y runs from -0.288675 to 0.57735, so the
    // centre is at 0.1443375 and the height is 0.866025. A NULL matrix counts as the identity, and
    // a mesh with no points, or no mesh, gives a box of zeros.
    const struct {
        const char *what;
        QelMesh mesh;
        const float *matrix;
        QelPoint3d center, size;
    } cases[] = {
        {"cube", QelMesh_makeCube(), identity, {0, 0, 0}, {1, 1, 1}},
        {"cube, no matrix", QelMesh_makeCube(), nullptr, {0, 0, 0}, {1, 1, 1}},
        {"cube read back", shallowCube.value, doubledAndMoved, {1, 0, 0}, {2, 2, 2}},
        {"quad doubled and moved", QelMesh_makeQuad(), doubledAndMoved, {1, 0, 0}, {2, 2, 0}},
        {"triangle", QelMesh_makeEquilateralTriangle(), identity, {0, 0.1443375f, 0}, {1, 0.866025f, 0}},
        {"empty point list", nothing.value, identity, {0, 0, 0}, {0, 0, 0}},
        {"no mesh", nullptr, identity, {0, 0, 0}, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expectBox(QelMesh_bounds(c.mesh, c.matrix), c.center, c.size);
    }
}

TEST(MeshUpload, UploadingAgainGivesTheEarlierBuffersBack)
{
    QelSubmesh submesh = QelSubmesh_make(3, 3);
    for (int i = 0; i < 12; ++i)
        submesh.positions[i] = submesh.normals[i] = submesh.tangents[i] = submesh.bitangents[i] =
            submesh.textureCoordinates[i] = (float)i;
    for (uint32_t i = 0; i < 3; ++i)
        submesh.elements[i] = i;
    // Making the mesh from a submesh uploads it at once, so it already has a buffer to be
    // replaced.
    QelMesh mesh = QelMesh_makeFromSingleSubmesh(submesh);
    QelMesh_retain(mesh);
    GLuint first = mesh->submeshes[0].combinedBuffer;
    ASSERT_NE(first, 0u);
    HeldMesh copy(QelMesh_copyShallow(mesh));  // shares the first buffers
    // The mesh moves on to new buffers and gives up its reference on the first ones, while the
    // copy keeps its own.
    QelMesh_upload(mesh);
    // 3 vertices of 5 attributes of 16 bytes each.
    EXPECT_EQ(mesh->submeshes[0].combinedBufferSize, 240u);
    QelMesh_release(mesh);
    QelMesh_release(copy.value);
    // The copy was released by hand to settle the count before the check below; clearing the
    // pointer keeps the holder from releasing it a second time.
    copy.value = nullptr;
    // Every holder has given the first array buffer back: one more release is refused.
    qel::log::Capture log;
    QelGlPool_releaseF(QelGlPool_ArrayBuffer, 240, first, "test", 1, "test");
    // If the mesh or its copy had kept a reference, this release would have used it up and logged
    // nothing.
    EXPECT_EQ(log.count("released without a reference"), 1u);
}

namespace {

// A submesh of `vertexCount` vertices on the GPU only: a pool array buffer holding `floats`, with
// the stride and normal offset given and no element buffer. The submesh holds the one reference.
QelSubmesh onTheGpu(const std::vector<float> &floats, uint32_t vertexCount, uint32_t stride, uint64_t normalOffset)
{
    auto bytes = (uint32_t)(floats.size() * sizeof(float));
    GLuint buffer = 0;
    perform([&](QelGlContextObj context) {
        buffer = QelGlPool_use(context, QelGlPool_ArrayBuffer, bytes);
        glNamedBufferSubData(buffer, 0, bytes, floats.data());
    });
    // This is the reference that the submesh takes over, so releasing its mesh gives the buffer
    // back.
    QelGlPool_retain(buffer);
    return QelSubmesh_makeGl(vertexCount, buffer, bytes, stride, normalOffset, 0, 0, 0, 0, 0, 0, QelMesh_Points);
}

}  // namespace

TEST(MeshUpload, ReadingBackTakesTheStrideGivenAndRefusesBuffersTooSmall)
{
    // Records of 12 floats: the position, 4 floats unused, the normal at byte 32.
    std::vector<float> floats;
    // Every float a correct read must skip is -1, so a wrong offset or stride shows up in the
    // values. The normal (0, 0, v, 0) differs per vertex, which also catches a record read twice.
    for (int v = 0; v < 3; ++v)
        floats.insert(floats.end(), {(float)v, 10.0f * v, -(float)v, 1, -1, -1, -1, -1, 0, 0, (float)v, 0});
    // Three records of 48 bytes need 144, so 128 is too few. With stride 32, a normal at 32 ends
    // at byte 48, past its record. With stride 0, the normal at 16 gives records of 32 bytes, and
    // three of those need 96, not 64.
    const struct {
        const char *what;
        uint32_t bytes, stride;
        uint64_t normalOffset;
        const char *refusal;  // "" when it reads back
    } cases[] = {
        {"stride 48, normal at 32", 144, 48, 32, ""},
        {"one record short", 128, 48, 32, "The array buffer of 128 bytes can't hold 3 vertices of 48 bytes"},
        {"the normal past the record", 144, 32, 32, "can't hold 3 vertices of 32 bytes with attributes up to byte 48"},
        {"records from the offsets (32 bytes)", 64, 0, 16, "can't hold 3 vertices of 32 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QelMesh mesh = QelMesh_make(1);
        // Copies only the first c.bytes of the records, four bytes to a float, so the buffer
        // really has the size that the case names.
        mesh->submeshes[0] = onTheGpu(std::vector<float>(floats.begin(), floats.begin() + c.bytes / 4), 3, c.stride,
                                      c.normalOffset);
        HeldMesh held(mesh);
        qel::log::Capture log;
        QelBox box = QelMesh_bounds(mesh, nullptr);  // reads the positions back first
        const QelSubmesh &s = mesh->submeshes[0];
        if (*c.refusal) {
            EXPECT_EQ(log.count(c.refusal), 1u) << (log.lines().empty() ? "" : log.messages()[0]);
            // A refusal is all or nothing: not even the positions are kept, and the bounds are
            // those of an empty mesh.
            EXPECT_TRUE(!s.positions && !s.normals);
            expectBox(box, {0, 0, 0}, {0, 0, 0});
            continue;
        }
        EXPECT_TRUE(log.lines().empty());
        ASSERT_TRUE(s.positions && s.normals);
        // These offsets are 0, so the attributes are absent and get no arrays.
        EXPECT_TRUE(!s.tangents && !s.bitangents && !s.textureCoordinates);
        for (int v = 0; v < 3; ++v) {
            EXPECT_EQ(std::vector<float>(s.positions + 4 * v, s.positions + 4 * v + 4),
                      (std::vector<float>{(float)v, 10.0f * v, -(float)v, 1}));
            EXPECT_EQ(std::vector<float>(s.normals + 4 * v, s.normals + 4 * v + 4),
                      (std::vector<float>{0, 0, (float)v, 0}));
        }
        // x runs from 0 to 2, y from 0 to 20 and z from -2 to 0.
        expectBox(box, {1, 10, -1}, {2, 20, 2});
    }
}

TEST(MeshUpload, SubmeshesItCantSendAreLeftWithoutBuffers)
{
    // Room for a single position. Each call allocates a new block, so no two submeshes share one.
    auto positions = [] { return (float *)calloc(4, sizeof(float)); };
    // Both size limits are passed by the least amount: 2^28 records of 16 bytes and 2^30 elements
    // of 4 bytes each come to 2^32 bytes, one more than 32 bits hold.
    const struct {
        const char *what;
        QelSubmesh submesh;
        const char *message;
        bool arrayBuffer;  // whether the positions are still sent
    } cases[] = {
        {"no positions", QelSubmesh_makeFromBuffers(3, nullptr, positions(), nullptr, nullptr, nullptr, 0, nullptr,
                                                    QelMesh_Points),
         "Submesh 0 has no positions; it isn't uploaded.", false},
        // 2^28 records of 16 bytes are one byte more than a buffer size holds; nothing is read.
        {"array buffer too large", QelSubmesh_makeFromBuffers(1u << 28, positions(), nullptr, nullptr, nullptr,
                                                              nullptr, 0, nullptr, QelMesh_Points),
         "Submesh 0 of 268435456 vertices and 0 elements is too large to upload.", false},
        {"element buffer too large", QelSubmesh_makeFromBuffers(1, positions(), nullptr, nullptr, nullptr, nullptr,
                                                                1u << 30, nullptr, QelMesh_Points),
         "Submesh 0 of 1 vertices and 1073741824 elements is too large to upload.", false},
        {"elements without their array", QelSubmesh_makeFromBuffers(1, positions(), nullptr, nullptr, nullptr,
                                                                     nullptr, 3, nullptr, QelMesh_Points),
         "Submesh 0 has 3 elements but no element array; it has no element buffer.", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QelMesh mesh = QelMesh_make(1);
        mesh->submeshes[0] = c.submesh;
        HeldMesh held(mesh);
        qel::log::Capture log;
        QelMesh_upload(mesh);
        EXPECT_EQ(log.count(c.message), 1u) << (log.lines().empty() ? "" : log.messages()[0]);
        const QelSubmesh &s = mesh->submeshes[0];
        // A submesh that is too large is refused whole, even where its positions alone would fit.
        // Missing elements cost only the element buffer, so one position of 16 bytes is still
        // sent.
        EXPECT_EQ(s.combinedBuffer != 0, c.arrayBuffer);
        EXPECT_EQ(s.combinedBufferSize, c.arrayBuffer ? 16u : 0u);
        EXPECT_TRUE(s.elementBuffer == 0 && s.elementBufferSize == 0);
        EXPECT_EQ(s.normalOffset, 0u);
    }
}

TEST(MeshUpload, ASubmeshOfGivenBuffersReadBackAndUploadedAgainKeepsItsElementsInItsOwnLayout)
{
    // Four records of 80 bytes: the position, 4 floats unused, the normal at byte 32, the texture
    // coordinate at byte 64; and the six elements of two triangles.
    std::vector<float> records;
    // v % 2 and v / 2 give the corners (0, 0), (1, 0), (0, 1) and (1, 1), used both as position
    // and as texture coordinate. The -1 floats fill the places that no offset names.
    for (int v = 0; v < 4; ++v)
        records.insert(records.end(), {(float)(v % 2), (float)(v / 2), 0, 1, -1, -1, -1, -1, 0, 0, 1, 0, -1, -1, -1,
                                       -1, (float)(v % 2), (float)(v / 2), 0, 0});
    const uint32_t elements[6] = {2, 0, 1, 1, 3, 2};
    GLuint arrayBuffer = 0, elementBuffer = 0;
    perform([&](QelGlContextObj context) {
        arrayBuffer = QelGlPool_use(context, QelGlPool_ArrayBuffer, 320);
        glNamedBufferSubData(arrayBuffer, 0, 320, records.data());
        elementBuffer = QelGlPool_use(context, QelGlPool_ElementArrayBuffer, sizeof elements);
        glNamedBufferSubData(elementBuffer, 0, sizeof elements, elements);
    });
    // One reference on each buffer for the submesh to take over; without them its mesh would later
    // release what it never held.
    QelGlPool_retain(arrayBuffer);
    QelGlPool_retain(elementBuffer);
    QelMesh mesh = QelMesh_make(1);
    mesh->submeshes[0] = QelSubmesh_makeGl(4, arrayBuffer, 320, 80, 32, 0, 0, 64, 6, elementBuffer, sizeof elements,
                                           QelMesh_IndividualTriangles);
    QelMesh_retain(mesh);
    QelSubmesh &s = mesh->submeshes[0];
    // Reads the arrays back so that they can be edited; the upload below takes its data from them.
    QelSubmesh_download(&s);
    ASSERT_TRUE(s.positions && s.normals && s.textureCoordinates);
    for (uint32_t v = 0; v < 4; ++v) {
        s.positions[4 * v + 2] = 0.25f * (float)v;  // raised, one step further per vertex
        s.normals[4 * v] = 1;
    }

    qel::log::Capture log;
    QelMesh_upload(mesh);
    EXPECT_TRUE(log.lines().empty()) << log.messages()[0];
    // The upload's own layout: 48-byte records with the normal at 16 and the texture coordinate at 32.
    EXPECT_EQ(s.combinedBufferSize, 192u);
    // The tangents and bitangents were never given, so the new records close the gap: texture
    // coordinate at 32 plus 16 bytes makes 48, and four records make 192.
    EXPECT_EQ(QelSubmesh_getStride(s), 48u);
    EXPECT_EQ(s.normalOffset, 16u);
    EXPECT_EQ(s.textureCoordinateOffset, 32u);
    // Elements are never read back: the buffer given stays.
    EXPECT_EQ(s.elementBuffer, elementBuffer);
    // The submesh has an element count but no element array. Here that is no error, because a
    // buffer already holds the elements, and dropping it would lose them.
    EXPECT_EQ(s.elementBufferSize, sizeof elements);
    EXPECT_EQ(s.elementCount, 6u);

    // The copy takes over the new layout and buffers but not the edited arrays, so what it reads
    // back comes from the upload.
    HeldMesh copy(QelMesh_copyShallow(mesh));
    QelSubmesh *readBack = &copy.value->submeshes[0];
    QelSubmesh_download(readBack);
    EXPECT_TRUE(log.lines().empty()) << log.messages()[0];
    ASSERT_TRUE(readBack->positions && readBack->normals && readBack->textureCoordinates);
    EXPECT_EQ(readBack->tangents, nullptr);
    // Each array holds 4 vertices of 4 floats, so 16 floats compare all of it.
    for (const auto &[edited, read] : {std::pair{s.positions, readBack->positions}, {s.normals, readBack->normals},
                                       {s.textureCoordinates, readBack->textureCoordinates}})
        EXPECT_EQ(std::vector<float>(read, read + 16), std::vector<float>(edited, edited + 16));
    // The z of vertex 3, raised by 0.25 a step; the first buffer had 0 there, so this is the
    // edited data.
    EXPECT_EQ(readBack->positions[4 * 3 + 2], 0.75f);

    // The mesh and its copy held one reference each on the element buffer, which both gave back.
    QelMesh_release(mesh);
    QelMesh_release(copy.value);
    copy.value = nullptr;
    QelGlPool_releaseF(QelGlPool_ElementArrayBuffer, sizeof elements, elementBuffer, "test", 1, "test");
    // The log was empty until the extra release, so this one message shows that neither the mesh
    // nor the copy left a reference behind.
    EXPECT_EQ(log.count("released without a reference"), 1u);
}
