// The mesh and submesh functions are exported from libqel.so under their C names.

#include <dlfcn.h>

#include <gtest/gtest.h>


// Looks the names up at run time instead of calling the functions, so a missing export is reported
// by name and does not stop the test from linking.
TEST(MeshExports, EveryMeshAndSubmeshNameIsInTheLibrary)
{
    // Plain C names: a function compiled with C++ name mangling would not be found under them. The
    // list mixes functions with the data symbol QelMesh__moduleDetails, and dlsym finds both.
    const char *const names[] = {
        "QelSubmesh_make", "QelSubmesh_makeFromBuffers", "QelSubmesh_makeGl", "QelMesh_make", "QelMesh_free",
        "QelMesh_copy", "QelMesh_copyShallow", "QelMesh_isPopulated", "QelMesh_elementAssemblyMethodFromCString",
        "QelMesh_cStringForElementAssemblyMethod", "QelMesh_getExpandedPrimitiveMode", "QelSubmesh_getGlMode",
        "QelSubmesh_getSplitPrimitiveCount", "QelSubmesh_getSplitVertexCount", "QelSubmesh_getCompleteElementCount",
        "QelMesh_makeFromJson", "QelMesh_getJson", "QelMesh_getInterprocessJson", "QelMesh_makeFromString",
        "QelMesh_getString", "QelMesh_getInterprocessString", "QelSubmesh_getSummary", "QelMesh_getSummary",
        "QelMesh_retain", "QelMesh_release", "QelMesh__moduleDetails", "QelMesh_upload", "QelSubmesh_getStride",
        "QelSubmesh_download", "QelSubmeshMesh_download", "QelMesh_makeFromSingleSubmesh",
        "QelMesh_makeSingletonFromSingleSubmesh", "QelMesh_makeQuad", "QelMesh_makeQuadWithoutNormals",
        "QelMesh_makeEquilateralTriangle", "QelMesh_makeCube", "QelMesh_make_QelPoint2d", "QelMesh_make_QelPoint3d",
        "QelMesh_bounds", "QelImageRenderer_renderMesh",
    };
    // RTLD_NOW resolves the library's undefined functions at load time, so an unresolved one fails
    // here and not at a later call.
    void *library = dlopen(QEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    // Stops the test on failure, since the lookups below need a valid handle.
    ASSERT_NE(library, nullptr) << dlerror();
    for (const char *name : names)
        EXPECT_NE(dlsym(library, name), nullptr) << name;
    // The library stays loaded: what its initialisers made stays reachable for the leak checker.
}
