#pragma once

// QelMesh: the port type of 3D geometry. This header holds the element assembly methods (how
// a submesh's elements form primitives) with their names and the primitive mode that picks a
// shader's program.

#include "QelEnum.h"
#include "QelExport.h"

typedef QEL_ENUM(QelMesh_ElementAssemblyMethod){
    QelMesh_IndividualTriangles = 0,  // "individualTriangles"
    QelMesh_TriangleStrip = 1,        // "triangleStrip"
    QelMesh_TriangleFan = 2,          // "triangleFan"
    QelMesh_IndividualLines = 3,      // "individualLines"
    QelMesh_LineStrip = 4,            // "lineStrip"
    QelMesh_Points = 5,               // "points"
} QelMesh_ElementAssemblyMethod;

QEL_C_BEGIN

// The method whose name equals the text exactly; any other text, NULL included, gives
// QelMesh_IndividualTriangles.
QelMesh_ElementAssemblyMethod QelMesh_elementAssemblyMethodFromCString(const char *name);

// The method's constant name text; NULL for a value outside the enumeration.
const char *QelMesh_cStringForElementAssemblyMethod(QelMesh_ElementAssemblyMethod method);

// The input primitive of a method: QelMesh_IndividualTriangles for the three triangle
// methods, QelMesh_IndividualLines for the two line methods, QelMesh_Points for points and
// for every value outside the enumeration.
QelMesh_ElementAssemblyMethod QelMesh_getExpandedPrimitiveMode(QelMesh_ElementAssemblyMethod method);

QEL_C_END
