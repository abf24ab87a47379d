// A C++ program outside the source tree that draws with a shader of the installed library in
// the library's GL context: the shader is uploaded and activated through the context handle
// that QelGlContext_perform gives, and the program's own GL calls (a framebuffer on a pooled
// texture, a pooled vertex buffer, the draw, the read back) run in the same block. A shader
// that does not compile is refused, with the compiler's problem in the issues collected.

#include "platform/gl/QelGlContext.h"
#include "platform/gl/QelGlPool.h"
#include "platform/gl/QelShaderFile.h"
#include "type/QelShader.h"

#include <cstdio>
#include <cstdlib>

namespace {

const char *const kVertex = "#version 120\n"
                            "attribute vec4 position;\n"
                            "void main() { gl_Position = position; }\n";
const char *const kFragment = "#version 120\n"
                              "uniform vec4 tint;\n"
                              "void main() { gl_FragColor = tint; }\n";
const int kSide = 4;
const QelMesh_ElementAssemblyMethod kMethod = QelMesh_IndividualTriangles;

// The tint over the whole of a kSide x kSide framebuffer, drawn as a four-corner strip.
bool draw(QelShader shader, QelGlContextObj context)
{
    QelShaderIssues issues;
    if (!QelShader_upload(shader, kMethod, context, &issues)) {
        std::fprintf(stderr, "draw: the shader did not upload:\n%s\n", issues.description().c_str());
        return false;
    }
    GLint position = -1;
    if (!QelShader_getAttributeLocations(shader, kMethod, context, &position, nullptr, nullptr, nullptr, nullptr) ||
        position < 0) {
        std::fprintf(stderr, "draw: the shader has no position attribute\n");
        return false;
    }

    GLuint texture = QelGlTexturePool_use(context, GL_RGBA, kSide, kSide, GL_RGBA);
    QelGlTexture_retain(texture, nullptr, nullptr);
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;

    static const float corners[16] = {-1, -1, 0, 1, 1, -1, 0, 1, -1, 1, 0, 1, 1, 1, 0, 1};
    GLuint buffer = QelGlPool_use(context, QelGlPool_ArrayBuffer, sizeof corners);
    QelGlPool_retain(buffer);
    GLuint vertexArray = 0;
    glGenVertexArrays(1, &vertexArray);
    glBindVertexArray(vertexArray);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof corners, corners);
    glVertexAttribPointer((GLuint)position, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray((GLuint)position);

    unsigned char pixels[kSide * kSide * 4] = {};
    QelGlProgram program;
    bool drawn = false;
    if (complete && QelShader_activate(shader, kMethod, context, &program)) {
        glViewport(0, 0, kSide, kSide);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        QelShader_deactivate(shader, kMethod, context);
        glReadPixels(0, 0, kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
        drawn = program.programName != 0;
    }

    glBindVertexArray(0);
    glDeleteVertexArrays(1, &vertexArray);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    QelGlPool_release(QelGlPool_ArrayBuffer, sizeof corners, buffer);
    QelGlTexture_release(GL_RGBA, kSide, kSide, texture, GL_TEXTURE_2D);

    if (!drawn) {
        std::fprintf(stderr, "draw: nothing was drawn (framebuffer complete: %d)\n", complete);
        return false;
    }
    // The tint (1, 0.5, 0, 1) in every pixel.
    for (int i = 0; i < kSide * kSide; ++i) {
        const unsigned char *p = pixels + 4 * i;
        if (p[0] != 255 || std::abs(p[1] - 128) > 1 || p[2] != 0 || p[3] != 255) {
            std::fprintf(stderr, "draw: pixel %d is (%d, %d, %d, %d)\n", i, p[0], p[1], p[2], p[3]);
            return false;
        }
    }
    return true;
}

// A fragment text that does not compile: the upload fails and says why.
bool refuseBrokenShader(QelGlContextObj context)
{
    QelShader broken = QelShader_make("Broken");
    QelShader_retain(broken);
    QelShader_addSource(broken, kMethod, kVertex, nullptr, "#version 120\nvoid main() { gl_FragColor = tint; }\n");
    QelShaderIssues issues;
    bool uploaded = QelShader_upload(broken, kMethod, context, &issues);
    QelShader_release(broken);
    if (uploaded || issues.isEmpty() || issues.issues()[0].stage != QelShaderFile::Fragment) {
        std::fprintf(stderr, "draw: a broken fragment text was %s with %zu issues\n", uploaded ? "uploaded" : "refused",
                     issues.issues().size());
        return false;
    }
    return true;
}

}  // namespace

int main()
{
    QelShader shader = QelShader_make("Tint");
    QelShader_retain(shader);
    QelShader_addSource(shader, kMethod, kVertex, nullptr, kFragment);
    QelShader_setUniform_QelColor(shader, "tint", QelColor{1, 0.5f, 0, 1});

    bool ran = false, ok = false;
    QelGlContext_perform([&](QelGlContextObj context) {
        ran = true;
        ok = draw(shader, context) && refuseBrokenShader(context);
    });
    QelShader_release(shader);
    if (!ran)
        std::fprintf(stderr, "draw: no GL context\n");
    std::puts(ran && ok ? "a shader of the installed library draws" : "drawing with the installed library failed");
    return ran && ok ? 0 : 1;
}
