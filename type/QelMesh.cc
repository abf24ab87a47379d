#include "QelMesh.h"

#include <string.h>

namespace {

const char *const methodNames[] = {
    "individualTriangles", "triangleStrip", "triangleFan", "individualLines", "lineStrip", "points",
};
constexpr int methodCount = sizeof methodNames / sizeof methodNames[0];

}  // namespace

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
    return method >= 0 && method < methodCount ? methodNames[method] : nullptr;
}

QelMesh_ElementAssemblyMethod QelMesh_getExpandedPrimitiveMode(QelMesh_ElementAssemblyMethod method)
{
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
