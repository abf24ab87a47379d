#pragma once

// Desktop OpenGL for the graphics code: the GL 4.5 compatibility prototypes (GL 2.1 calls,
// vertex array objects, framebuffer objects, rectangle textures, geometry stages), linked
// from libGL and dispatched to the one context of QelGlContext.h.
//
// The Apple extensions of the macOS code map to core forms here:
//   glGenVertexArraysAPPLE, glBindVertexArrayAPPLE, glDeleteVertexArraysAPPLE
//       -> glGenVertexArrays, glBindVertexArray, glDeleteVertexArrays
//   glFlushRenderAPPLE -> glFlush
//   GL_UNPACK_CLIENT_STORAGE_APPLE: not supported; upload normally (glTexImage2D copies)
//   CGLTexImageIOSurface2D -> platform/surface/QelIoSurface.hh, IOSurfaceLookup -> QelIoSurfaceReceiver.h
// GL_TEXTURE_RECTANGLE, GL_GEOMETRY_SHADER_EXT (= GL_GEOMETRY_SHADER), GL_HALF_FLOAT_ARB,
// GL_RGBA16F_ARB and the other ARB/EXT names keep their values.

#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <GL/gl.h>
#include <GL/glext.h>

#include "platform/QelExport.h"

QEL_C_BEGIN

// A new malloc'd text naming a GL constant ("GL_BGRA", "GL_RGBA16F_ARB",
// "GL_TEXTURE_RECTANGLE", "GL_INVALID_ENUM"...), or its value in hexadecimal ("0x1234")
// when the table has no name for it. Where several GL names share a value, the one the
// graphics code uses is given (GL_RGBA16F_ARB, not GL_RGBA16F). The caller frees it.
char *QelGl_stringForConstant(GLenum constant);

QEL_C_END
