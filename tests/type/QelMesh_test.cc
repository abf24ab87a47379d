#include "QelMesh.h"

#include <gtest/gtest.h>

TEST(MeshElementAssemblyMethod, NamesAndExpandedModes)
{
    struct Case {
        int method;
        const char *name;
        QelMesh_ElementAssemblyMethod expanded;
    } cases[] = {
        {0, "individualTriangles", QelMesh_IndividualTriangles}, {1, "triangleStrip", QelMesh_IndividualTriangles},
        {2, "triangleFan", QelMesh_IndividualTriangles},         {3, "individualLines", QelMesh_IndividualLines},
        {4, "lineStrip", QelMesh_IndividualLines},               {5, "points", QelMesh_Points},
        {6, nullptr, QelMesh_Points},                            {9, nullptr, QelMesh_Points},
        {-1, nullptr, QelMesh_Points},
    };
    for (const Case &c : cases) {
        auto method = (QelMesh_ElementAssemblyMethod)c.method;
        EXPECT_STREQ(QelMesh_cStringForElementAssemblyMethod(method), c.name) << c.method;
        EXPECT_EQ(QelMesh_getExpandedPrimitiveMode(method), c.expanded) << c.method;
        if (c.name) {
            EXPECT_EQ(QelMesh_elementAssemblyMethodFromCString(c.name), method);
        }
    }
    for (const char *other : {"Points", "", "points ", "lines"})
        EXPECT_EQ(QelMesh_elementAssemblyMethodFromCString(other), QelMesh_IndividualTriangles) << other;
    EXPECT_EQ(QelMesh_elementAssemblyMethodFromCString(nullptr), QelMesh_IndividualTriangles);
}
