#pragma once

// Pixel-store state for one transfer between client memory and a texture (run inside a
// perform block).

#include "platform/gl/QelGl.h"

// For the life of the object: rows of `rowLength` pixels (0: as wide as the transfer) with
// the given alignment, no skipped rows or pixels, and no pixel buffer bound for the direction
// (so a pointer means client memory). The end puts back exactly what it changed.
class QelGlPixelStore {
public:
    enum Direction { Pack, Unpack };

    QelGlPixelStore(Direction direction, GLint rowLength, GLint alignment = 4)
        : buffer(direction == Pack ? GL_PIXEL_PACK_BUFFER : GL_PIXEL_UNPACK_BUFFER),
          settings{{GLenum(direction == Pack ? GL_PACK_ALIGNMENT : GL_UNPACK_ALIGNMENT), alignment, 0},
                   {GLenum(direction == Pack ? GL_PACK_ROW_LENGTH : GL_UNPACK_ROW_LENGTH), rowLength, 0},
                   {GLenum(direction == Pack ? GL_PACK_SKIP_ROWS : GL_UNPACK_SKIP_ROWS), 0, 0},
                   {GLenum(direction == Pack ? GL_PACK_SKIP_PIXELS : GL_UNPACK_SKIP_PIXELS), 0, 0}}
    {
        glGetIntegerv(direction == Pack ? GL_PIXEL_PACK_BUFFER_BINDING : GL_PIXEL_UNPACK_BUFFER_BINDING,
                      &bufferBinding);
        if (bufferBinding)
            glBindBuffer(buffer, 0);
        for (Setting &s : settings) {
            glGetIntegerv(s.name, &s.previous);
            if (s.previous != s.wanted)
                glPixelStorei(s.name, s.wanted);
        }
    }
    ~QelGlPixelStore()
    {
        for (Setting &s : settings)
            if (s.previous != s.wanted)
                glPixelStorei(s.name, s.previous);
        if (bufferBinding)
            glBindBuffer(buffer, (GLuint)bufferBinding);
    }
    QelGlPixelStore(const QelGlPixelStore &) = delete;
    QelGlPixelStore &operator=(const QelGlPixelStore &) = delete;

private:
    struct Setting {
        GLenum name;
        GLint wanted, previous;
    };
    GLenum buffer;
    GLint bufferBinding = 0;
    Setting settings[4];
};
