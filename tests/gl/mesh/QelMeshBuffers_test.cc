// Meshes and the buffer pool: the references a mesh and its copies hold.

#include "platform/gl/QelGlPool.hh"
#include "platform/QelLog.hh"
#include "type/QelMesh.h"
#include "tests/gl/GlTestSupport.h"

#include <gtest/gtest.h>

using gltest::perform;

TEST(MeshBuffers, CopiesShareTheBuffersAndEachReleasesItsReference)
{
    GLuint array = 0, elements = 0;
    perform([&](QelGlContextObj context) {
        array = QelGlPool_use(context, QelGlPool_ArrayBuffer, 4 * 32);
        elements = QelGlPool_use(context, QelGlPool_ElementArrayBuffer, 6 * 4);
    });
    ASSERT_TRUE(array && elements);
    QelGlPool_retain(array);  // the references the submesh takes over
    QelGlPool_retain(elements);
    QelMesh mesh = QelMesh_make(2);
    mesh->submeshes[0] = QelSubmesh_makeGl(4, array, 4 * 32, 0, 0, 0, 0, 16, 6, elements, 6 * 4,
                                           QelMesh_IndividualTriangles);
    // The second submesh was never uploaded: its buffers are named 0.
    mesh->submeshes[1] = QelSubmesh_make(3, 3);
    QelMesh_retain(mesh);

    qel::log::Capture log;
    size_t idleBefore = qel::gl::poolStatistics().idleBuffers;
    QelMesh copies[] = {QelMesh_copyShallow(mesh), QelMesh_copy(mesh)};
    for (QelMesh copy : copies) {
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->submeshes[0].combinedBuffer, array);
        EXPECT_EQ(copy->submeshes[0].elementBuffer, elements);
        EXPECT_EQ(copy->submeshes[1].combinedBuffer, 0u);
        QelMesh_retain(copy);
    }
    EXPECT_EQ(copies[0]->submeshes[0].positions, nullptr);
    // Three holders: the buffers go back to the pool with the last one only.
    for (QelMesh holder : {copies[0], mesh, copies[1]}) {
        EXPECT_EQ(qel::gl::poolStatistics().idleBuffers, idleBefore);
        QelMesh_release(holder);
    }
    EXPECT_EQ(qel::gl::poolStatistics().idleBuffers, idleBefore + 2);
    EXPECT_TRUE(log.lines().empty()) << log.messages()[0];  // no release without a reference, none of 0
}
