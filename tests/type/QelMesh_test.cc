/*
 * Exercises meshes and their submeshes: construction, primitive counts, deep and shallow copies,
 * HTML summaries and the JSON form that carries a pointer. Two helpers build the input, one with
 * real vertex and element arrays and one with counts alone, which is enough where only arithmetic
 * is tested. Ownership runs through the whole file: arrays put into a mesh are freed when its last
 * reference goes, so a test either stores its submesh in a held mesh or frees the arrays itself.
 */
#include "type/QelMesh.h"

#include "platform/gl/QelGl.h"
#include "platform/QelHeap.hh"
#include "platform/QelLog.hh"
#include "tests/type/QelTypeTesting.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

using qel::testing::takeMalloc;

namespace {

// A submesh with `vertexCount` positions (vertex i at (i, 2i, 3i, 1)), the other attributes
// only where asked, and elements 0, 1, 2, ...
QelSubmesh submeshOf(uint32_t vertexCount, uint32_t elementCount, QelMesh_ElementAssemblyMethod method,
                     bool withNormals = false)
{
    // Positions take 16 bytes a vertex, four floats. The extra byte keeps the size above zero, as
    // malloc(0) may return null and a null array means that the attribute is absent.
    auto *positions = (float *)malloc(vertexCount * 16u + 1);
    for (uint32_t i = 0; i < vertexCount; ++i) {
        float *p = positions + 4 * i;
        p[0] = (float)i, p[1] = 2.0f * i, p[2] = 3.0f * i, p[3] = 1;
    }
    float *normals = withNormals ? (float *)calloc(vertexCount * 4u + 1, sizeof(float)) : nullptr;
    auto *elements = (uint32_t *)malloc(elementCount * 4u + 1);
    // Indices wrap at the vertex count so that they stay in range: 6 elements over 4 vertices are
    // 0, 1, 2, 3, 0, 1. The divisor 1 avoids a modulo by zero when there are no vertices.
    for (uint32_t i = 0; i < elementCount; ++i)
        elements[i] = i % (vertexCount ? vertexCount : 1);
    // The submesh refers to these arrays directly. They must end up in a mesh that is released, or
    // be freed by the caller.
    return QelSubmesh_makeFromBuffers(vertexCount, positions, normals, nullptr, nullptr, nullptr, elementCount,
                                      elements, method);
}

// Counts only: a submesh without arrays.
QelSubmesh countsOf(int method, uint32_t vertexCount, uint32_t elementCount)
{
    // The method comes in as an int so that tables can also pass values outside the enum.
    return QelSubmesh_makeFromBuffers(vertexCount, nullptr, nullptr, nullptr, nullptr, nullptr, elementCount, nullptr,
                                      (QelMesh_ElementAssemblyMethod)method);
}

using HeldMesh = qel::testing::Held<QelMesh, QelMesh_retain, QelMesh_release>;

}  // namespace

TEST(MeshElementAssemblyMethod, NamesGlModesAndExpandedModes)
{
    // Strips and fans expand to the individual form of the same primitive. Unknown methods fall
    // back differently depending on the question: points for the expanded mode, but GL_TRIANGLES
    // for the GL mode.
    struct Case {
        int method;
        const char *name;
        QelMesh_ElementAssemblyMethod expanded;
        GLenum glMode;
    } cases[] = {
        {0, "individualTriangles", QelMesh_IndividualTriangles, GL_TRIANGLES},
        {1, "triangleStrip", QelMesh_IndividualTriangles, GL_TRIANGLE_STRIP},
        {2, "triangleFan", QelMesh_IndividualTriangles, GL_TRIANGLE_FAN},
        {3, "individualLines", QelMesh_IndividualLines, GL_LINES},
        {4, "lineStrip", QelMesh_IndividualLines, GL_LINE_STRIP},
        {5, "points", QelMesh_Points, GL_POINTS},
        {6, nullptr, QelMesh_Points, GL_TRIANGLES},
        {9, nullptr, QelMesh_Points, GL_TRIANGLES},
        {-1, nullptr, QelMesh_Points, GL_TRIANGLES},
    };
    for (const Case &c : cases) {
        auto method = (QelMesh_ElementAssemblyMethod)c.method;
        EXPECT_STREQ(QelMesh_cStringForElementAssemblyMethod(method), c.name) << c.method;
        EXPECT_EQ(QelMesh_getExpandedPrimitiveMode(method), c.expanded) << c.method;
        EXPECT_EQ(QelSubmesh_getGlMode(countsOf(c.method, 3, 3)), c.glMode) << c.method;
        // Unknown methods have no name, so only the known ones can be read back from it.
        if (c.name) {
            EXPECT_EQ(QelMesh_elementAssemblyMethodFromCString(c.name), method);
        }
    }
    // Names must match exactly, including case and trailing spaces; the rest, and null, give
    // individual triangles.
    for (const char *other : {"Points", "", "points ", "lines"})
        EXPECT_EQ(QelMesh_elementAssemblyMethodFromCString(other), QelMesh_IndividualTriangles) << other;
    EXPECT_EQ(QelMesh_elementAssemblyMethodFromCString(nullptr), QelMesh_IndividualTriangles);
}

TEST(MeshCounts, PrimitivesVerticesAndCompleteElementsWithTheirWarnings)
{
    // With 0 elements the vertices are counted instead. A strip of 5 makes 5 - 2 = 3 triangles,
    // which need 3 * 3 = 9 vertices once split. Individual primitives are already split, so 7
    // stays 7 there, and only the complete count rounds down to 6.
    struct Case {
        int method;
        uint32_t vertices, elements;
        unsigned long primitives, splitVertices, complete;
        const char *message;  // logged by the complete count, or ""
    } cases[] = {
        {0, 4, 6, 2, 6, 6, ""},
        {0, 7, 0, 2, 7, 6, "requires elementCount % 3 == 0, but this mesh has 7.  Rounding down."},
        {0, 3, 7, 2, 7, 6, "Warning: QelMesh_IndividualTriangles requires elementCount % 3 == 0, but this mesh has 7."},
        {1, 4, 1, 0, 0, 0, "Warning: QelMesh_TriangleStrip requires elementCount >= 3, but this mesh only has 1."},
        {1, 5, 5, 3, 9, 5, ""},
        {2, 2, 0, 0, 0, 0, "Warning: QelMesh_TriangleFan requires elementCount >= 3, but this mesh only has 2."},
        {2, 6, 6, 4, 12, 6, ""},
        {3, 7, 7, 3, 7, 6, "Warning: QelMesh_IndividualLines requires elementCount % 2 == 0, but this mesh has 7."},
        {3, 4, 4, 2, 4, 4, ""},
        {4, 1, 1, 0, 0, 0, "Warning: QelMesh_LineStrip requires elementCount >= 2, but this mesh only has 1."},
        {4, 3, 3, 2, 4, 3, ""},
        {5, 3, 0, 3, 3, 3, ""},
        {9, 3, 3, 0, 0, 0, "Error: Unknown submesh element assembly method: 9"},
        {1, 0, 0, 0, 0, 0, ""},  // nothing at all: no warning
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "method " << c.method << ", " << c.vertices << " vertices, " << c.elements
                                        << " elements");
        QelSubmesh submesh = countsOf(c.method, c.vertices, c.elements);
        EXPECT_EQ(QelSubmesh_getSplitPrimitiveCount(submesh), c.primitives);
        EXPECT_EQ(QelSubmesh_getSplitVertexCount(submesh), c.splitVertices);
        // Capturing starts after the two other counts, so the log holds only what the complete
        // count writes.
        qel::log::Capture log;
        EXPECT_EQ(QelSubmesh_getCompleteElementCount(submesh), c.complete);
        auto lines = log.lines();
        if (*c.message) {
            // One warning at most is expected for a call, and the fatal check protects the
            // indexing below.
            ASSERT_EQ(lines.size(), 1u);
            // A substring match, so a row may quote only part of the message.
            EXPECT_NE(lines[0].message.find(c.message), std::string::npos) << lines[0].message;
            EXPECT_EQ(lines[0].file, "QelMesh");
            EXPECT_EQ(lines[0].function, "QelSubmesh_getCompleteElementCount");
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(Mesh, MakersStartEveryField)
{
    // This maker allocates all six arrays for the given counts, unlike the one that takes buffers
    // and keeps absent ones null.
    QelSubmesh made = QelSubmesh_make(4, 6);
    EXPECT_EQ(made.vertexCount, 4u);
    EXPECT_EQ(made.elementCount, 6u);
    EXPECT_TRUE(made.positions && made.normals && made.tangents && made.bitangents && made.textureCoordinates &&
                made.elements);
    QelSubmesh fromBuffers = submeshOf(3, 3, QelMesh_Points);
    // The arguments describe one interleaved buffer: 3 vertices with a stride of 48 bytes make 144
    // bytes, with normals at offset 16 and texture coordinates at 32. The 3 elements of 4 bytes
    // make up the 12 bytes of the element buffer.
    QelSubmesh gl = QelSubmesh_makeGl(3, 7, 144, 48, 16, 0, 0, 32, 3, 8, 12, QelMesh_LineStrip);
    EXPECT_EQ(fromBuffers.elementAssemblyMethod, QelMesh_Points);
    EXPECT_EQ(gl.elementAssemblyMethod, QelMesh_LineStrip);
    // The loop works on copies of the structs, which share the array pointers and don't free them.
    for (const QelSubmesh &s : {made, fromBuffers, gl}) {
        EXPECT_EQ(s.primitiveSize, 0.0);
        EXPECT_EQ(s.faceCullingMode, (uint32_t)GL_BACK);
    }
    EXPECT_EQ(made.elementAssemblyMethod, QelMesh_IndividualTriangles);
    for (const QelSubmesh &s : {made, fromBuffers})
        EXPECT_TRUE(s.combinedBuffer == 0 && s.combinedBufferSize == 0 && s.combinedBufferStride == 0 &&
                    s.normalOffset == 0 && s.tangentOffset == 0 && s.bitangentOffset == 0 &&
                    s.textureCoordinateOffset == 0 && s.elementBuffer == 0 && s.elementBufferSize == 0);
    EXPECT_TRUE(gl.combinedBuffer == 7 && gl.combinedBufferSize == 144 && gl.combinedBufferStride == 48 &&
                gl.normalOffset == 16 && gl.textureCoordinateOffset == 32 && gl.elementBuffer == 8 &&
                gl.elementBufferSize == 12 && !gl.positions && !gl.elements);

    // A mesh of them owns them: its release frees every array (the address sanitizer sees a leak
    // otherwise).
    EXPECT_EQ(QelMesh_make(0), nullptr);
    QelMesh mesh = QelMesh_make(2);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(qel::heap::referenceCount(mesh), 0);  // no reference held yet
    EXPECT_EQ(mesh->submeshes[1].vertexCount, 0u);  // zero-filled
    // A mesh whose submeshes are still zero-filled doesn't count as populated, even though it
    // exists.
    EXPECT_FALSE(QelMesh_isPopulated(mesh));
    // From here on the arrays belong to the mesh, so made and fromBuffers must not be freed
    // separately.
    mesh->submeshes[0] = made;
    mesh->submeshes[1] = fromBuffers;
    EXPECT_TRUE(QelMesh_isPopulated(mesh));
    EXPECT_FALSE(QelMesh_isPopulated(nullptr));
    // Takes the first reference, and dropping it at the end of the scope frees the mesh along with
    // both submeshes' arrays.
    HeldMesh held(mesh);
}

TEST(Mesh, CopiesHaveTheirOwnArraysOrNone)
{
    QelMesh mesh = QelMesh_make(1);
    mesh->submeshes[0] = submeshOf(4, 6, QelMesh_TriangleFan, true);
    // The size and culling mode are set to values other than the makers' defaults of 0 and
    // GL_BACK, so a copy that merely started afresh would fail.
    mesh->submeshes[0].primitiveSize = 3;
    mesh->submeshes[0].faceCullingMode = GL_FRONT;
    HeldMesh original(mesh);
    HeldMesh deep(QelMesh_copy(mesh));
    HeldMesh shallow(QelMesh_copyShallow(mesh));
    const QelSubmesh &from = mesh->submeshes[0];
    // Apart from the arrays, both kinds of copy must carry over the same fields.
    for (QelMesh copy : {deep.value, shallow.value}) {
        ASSERT_NE(copy, nullptr);
        ASSERT_EQ(copy->submeshCount, 1u);
        const QelSubmesh &to = copy->submeshes[0];
        EXPECT_EQ(to.vertexCount, 4u);
        EXPECT_EQ(to.elementCount, 6u);
        EXPECT_EQ(to.elementAssemblyMethod, QelMesh_TriangleFan);
        EXPECT_EQ(to.primitiveSize, 3.0);
        EXPECT_EQ(to.faceCullingMode, (uint32_t)GL_FRONT);
    }
    const QelSubmesh &d = deep.value->submeshes[0];
    ASSERT_TRUE(d.positions && d.normals && d.elements);
    // Different addresses with equal contents show separate allocations. Sharing them would free
    // the same array twice, as all three meshes are released here.
    EXPECT_NE(d.positions, from.positions);
    EXPECT_EQ(memcmp(d.positions, from.positions, 4 * 16), 0);
    EXPECT_EQ(memcmp(d.normals, from.normals, 4 * 16), 0);
    EXPECT_EQ(memcmp(d.elements, from.elements, 6 * 4), 0);
    // Attributes absent from the original stay null in the copy and aren't allocated.
    EXPECT_TRUE(!d.tangents && !d.bitangents && !d.textureCoordinates);
    const QelSubmesh &s = shallow.value->submeshes[0];
    // A shallow copy keeps the counts but has no arrays at all, so its counts don't mean that
    // there is data to read.
    EXPECT_TRUE(!s.positions && !s.normals && !s.tangents && !s.bitangents && !s.textureCoordinates && !s.elements);
    EXPECT_EQ(QelMesh_copy(nullptr), nullptr);
    EXPECT_EQ(QelMesh_copyShallow(nullptr), nullptr);
}

TEST(MeshSummary, SubmeshesAndMeshes)
{
    EXPECT_EQ(takeMalloc(QelMesh_getSummary(nullptr)), "(empty mesh)");
    // Without vertices the summary stops at this text, whatever the element count.
    EXPECT_EQ(takeMalloc(QelSubmesh_getSummary(countsOf(0, 0, 6))), "0 vertices");

    QelSubmesh quad = submeshOf(4, 6, QelMesh_IndividualTriangles);
    EXPECT_EQ(takeMalloc(QelSubmesh_getSummary(quad)),
              "<div>4 vertices, 2 triangles</div><div>with first position (0, 0, 0, 1)</div>"
              "<div>✓ positions</div><div>◻ normals</div><div>◻ tangents</div><div>◻ bitangents</div>"
              "<div>◻ texture coordinates</div>");
    // This submesh never joins a mesh, so its two arrays are freed by hand; the others are null.
    free(quad.positions);
    free(quad.elements);

    // On the GPU only: marks from the buffer and the offsets, no position line.
    QelSubmesh gl = QelSubmesh_makeGl(1, 5, 32, 0, 0, 0, 0, 16, 0, 0, 0, QelMesh_Points);
    EXPECT_EQ(takeMalloc(QelSubmesh_getSummary(gl)),
              "<div>1 vertex, 1 point</div><div>✓ positions</div><div>◻ normals</div><div>◻ tangents</div>"
              "<div>◻ bitangents</div><div>✓ texture coordinates</div>");
    // Strips and fans are worded as one joined shape, and the noun follows the count: 5 vertices
    // make 3 triangles, 3 make 1 triangle.
    const struct {
        int method;
        uint32_t vertices;
        const char *start;
    } joined[] = {
        {1, 5, "<div>5 vertices in a strip of 3 triangles</div>"},
        {2, 3, "<div>3 vertices in a fan of 1 triangle</div>"},
        {3, 4, "<div>4 vertices, 2 lines</div>"},
        {4, 2, "<div>2 vertices in a strip of 1 line</div>"},
        {9, 2, "<div>2 vertices (unknown element assembly method)0 s</div>"},
    };
    for (const auto &c : joined) {
        std::string summary = takeMalloc(QelSubmesh_getSummary(countsOf(c.method, c.vertices, 0)));
        // rfind with position 0 can only match at the start, so this is a prefix test.
        EXPECT_EQ(summary.rfind(c.start, 0), 0u) << summary;
    }

    // At most 20 submeshes are listed. A mesh of exactly 20 ends normally, and one of 21 ends with
    // an item holding dots.
    const struct {
        uint32_t submeshes;
        const char *end;
    } lists[] = {{20, "</li></ul>"}, {21, "</li><li>...</li></ul>"}};
    for (const auto &c : lists) {
        QelMesh mesh = QelMesh_make(c.submeshes);
        for (uint32_t i = 0; i < c.submeshes; ++i)
            mesh->submeshes[i] = countsOf(5, 1, 0);
        // Held inside the loop body, so the mesh is released before the next one is made.
        HeldMesh held(mesh);
        std::string summary = takeMalloc(QelMesh_getSummary(mesh));
        const std::string item = "<li><div>1 vertex, 1 point</div>";
        size_t items = 0;
        // Counts the items by searching on from one character past the previous match.
        for (size_t at = summary.find(item); at != std::string::npos; at = summary.find(item, at + 1))
            ++items;
        EXPECT_EQ(summary.rfind("Mesh containing: <ul><li>", 0), 0u);
        EXPECT_EQ(items, 20u) << c.submeshes;
        EXPECT_EQ(summary.substr(summary.size() - strlen(c.end)), c.end) << c.submeshes;
    }
}

TEST(MeshValueForms, ThePointerFormNamesOnlyLiveMeshes)
{
    HeldMesh mesh(QelMesh_make(1));
    std::string text = takeMalloc(QelMesh_getString(mesh.value));
    // The address is written as a decimal number, so the text is only meaningful while the mesh is
    // alive, which holding it ensures here.
    EXPECT_EQ(text, "{\"pointer\":" + std::to_string((intptr_t)mesh.value) + "}");
    EXPECT_EQ(takeMalloc(QelMesh_getInterprocessString(mesh.value)), text);
    EXPECT_EQ(QelMesh_makeFromString(text.c_str()), mesh.value);
    // The one reference is the holder's own. Code that reads a mesh back from text has to retain
    // it if it wants to keep it.
    EXPECT_EQ(qel::heap::referenceCount(mesh.value), 1);  // the forms add no reference
    EXPECT_EQ(takeMalloc(QelMesh_getString(nullptr)), "null");
    EXPECT_EQ(QelMesh_getJson(nullptr), nullptr);
    // JSON of another shape, unparsable text and a zero pointer give null quietly, without a log
    // line.
    for (const char *other : {"null", "not json", "{}", "[1]", "\"mesh\"", "{\"pointer\":0}"}) {
        qel::log::Capture log;
        EXPECT_EQ(QelMesh_makeFromString(other), nullptr) << other;
        EXPECT_TRUE(log.lines().empty()) << other;
    }
}
