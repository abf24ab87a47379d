/* A program outside the source tree that uses the installed library through its C names:
 * values read from their JSON texts and written back, a value handed out as a json-c object
 * that the program reads and frees with json-c's own calls (json-c's include folder and
 * library come with the library's), a text measured in UTF-16 units, and a mesh made from the
 * GL buffers of another. That mesh counts references of its own on them, so it keeps them
 * when the first mesh is freed, and freeing both gives each reference back once; its buffers
 * are read back inside the library's GL context. */

#include "platform/gl/QelGlContext.h"
#include "platform/gl/QelGlPool.h"
#include "type/QelMesh.h"
#include "type/QelReal.h"
#include "type/QelBoolean.h"
#include "type/QelText.h"

#include <json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int same(const char *what, char *got, const char *expected)
{
    int ok = got && strcmp(got, expected) == 0;
    if (!ok)
        fprintf(stderr, "%s: got %s, expected %s\n", what, got ? got : "NULL", expected);
    free(got);
    return ok;
}

static int values(void)
{
    int ok = same("real", QelReal_getString(QelReal_makeFromString("2.5")), "2.5");

    QelText text = QelText_makeFromString("\"caf\\u00e9\"");
    QelText_retain(text);
    ok &= same("text", QelText_getString(text), "\"caf\xc3\xa9\"");
    if (QelText_length(text) != 4) {
        fprintf(stderr, "text length: got %zu, expected 4\n", QelText_length(text));
        ok = 0;
    }
    QelText_release(text);

    struct json_object *json = QelBoolean_getJson(1);
    if (!json_object_is_type(json, json_type_boolean) || !json_object_get_boolean(json)) {
        fprintf(stderr, "boolean: got %s, expected true\n", json ? json_object_to_json_string(json) : "NULL");
        ok = 0;
    }
    json_object_put(json);
    return ok;
}

/* An uploaded mesh of a quad whose x coordinates are shifted by `x`. */
static QelMesh quad(float x)
{
    static const float corners[4][2] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {-0.5f, 0.5f}, {0.5f, 0.5f}};
    static const uint32_t elements[6] = {2, 0, 1, 1, 3, 2};
    float *positions = malloc(sizeof(float) * 16);
    uint32_t *indices = malloc(sizeof elements);
    for (int v = 0; v < 4; ++v) {
        positions[4 * v] = corners[v][0] + x;
        positions[4 * v + 1] = corners[v][1];
        positions[4 * v + 2] = 0;
        positions[4 * v + 3] = 1;
    }
    memcpy(indices, elements, sizeof elements);
    QelMesh mesh = QelMesh_makeFromSingleSubmesh(
        QelSubmesh_makeFromBuffers(4, positions, NULL, NULL, NULL, NULL, 6, indices, QelMesh_IndividualTriangles));
    QelMesh_retain(mesh);
    return mesh;
}

struct ReadBack {
    GLuint buffer;
    GLsizeiptr size;
    float positions[16];
};

/* Runs inside the GL context: the first four floats of each vertex of the array buffer. */
static void readPositions(void *context, QelGlContextObj glContext)
{
    struct ReadBack *readBack = context;
    (void)glContext;
    float *data = malloc((size_t)readBack->size);
    glBindBuffer(GL_ARRAY_BUFFER, readBack->buffer);
    glGetBufferSubData(GL_ARRAY_BUFFER, 0, readBack->size, data);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    memcpy(readBack->positions, data, sizeof readBack->positions);
    free(data);
}

static int meshFromAnothersBuffers(void)
{
    int ok = 1;
    QelMesh first = quad(0);
    QelSubmesh on = first->submeshes[0];
    if (!on.combinedBuffer || !on.elementBuffer) {
        fprintf(stderr, "mesh: the first mesh was not uploaded\n");
        QelMesh_release(first);
        return 0;
    }

    /* The second mesh takes over a reference of each buffer: counted here. */
    QelGlPool_retain(on.combinedBuffer);
    QelGlPool_retain(on.elementBuffer);
    QelMesh second = QelMesh_make(1);
    second->submeshes[0] = QelSubmesh_makeGl(on.vertexCount, on.combinedBuffer, on.combinedBufferSize,
                                             on.combinedBufferStride, on.normalOffset, on.tangentOffset,
                                             on.bitangentOffset, on.textureCoordinateOffset, on.elementCount,
                                             on.elementBuffer, on.elementBufferSize, on.elementAssemblyMethod);
    QelMesh_retain(second);
    QelMesh_release(first);

    /* Were the buffers given back with the first mesh, a mesh of the same sizes would get them. */
    QelMesh third = quad(10);
    if (third->submeshes[0].combinedBuffer == on.combinedBuffer || third->submeshes[0].elementBuffer == on.elementBuffer) {
        fprintf(stderr, "mesh: the buffers went back to the pool while the second mesh held them\n");
        ok = 0;
    }

    struct ReadBack readBack = {on.combinedBuffer, (GLsizeiptr)on.combinedBufferSize, {0}};
    QelGlContext_performF(&readBack, readPositions);
    static const float expected[16] = {-0.5f, -0.5f, 0, 1, 0.5f, -0.5f, 0, 1, -0.5f, 0.5f, 0, 1, 0.5f, 0.5f, 0, 1};
    if (on.combinedBufferSize != sizeof expected || memcmp(readBack.positions, expected, sizeof expected) != 0) {
        fprintf(stderr, "mesh: the second mesh's array buffer does not hold the first mesh's vertices\n");
        ok = 0;
    }
    QelBox bounds = QelMesh_bounds(second, NULL);
    if (bounds.size.x != 1 || bounds.size.y != 1 || bounds.center.x != 0) {
        fprintf(stderr, "mesh: the second mesh's bounds are (%g, %g) at %g\n", bounds.size.x, bounds.size.y,
                bounds.center.x);
        ok = 0;
    }

    QelMesh_release(second);
    QelMesh_release(third);
    return ok;
}

int main(void)
{
    int ok = values();
    ok &= meshFromAnothersBuffers();
    puts(ok ? "the installed library works" : "the installed library failed");
    return ok ? 0 : 1;
}
