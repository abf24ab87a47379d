/*
 * Checks what the typed uniform setters leave behind in a shader by reading its uniforms array
 * directly: the name, the type text, the value and the order of entries. Heap reference counts
 * then show who owns an image, list or matrix at each step, where -1 means the pointer is no
 * longer registered. Each test takes one reference to its shader and gives it back, and what the
 * shader held must go with it. The last test uses a destructor as a probe, to see whether the
 * shader's lock is held when an old value is freed.
 */
#include "tests/gl/shader/ShaderTestSupport.h"

#include "platform/QelHeap.hh"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

using shadertest::perform;

namespace {

// Returns the shader with one reference that the caller must release.
QelShader newShader()
{
    QelShader shader = QelShader_make("uniforms");
    QelShader_retain(shader);
    return shader;
}

// Scans by name and returns a pointer into the shader's own array, so look an entry up again after
// a setter has run instead of keeping the pointer. An absent name gives nullptr.
const QelShaderUniform *find(QelShader shader, const char *name)
{
    for (uint32_t i = 0; i < shader->uniformsCount; ++i)
        if (strcmp(shader->uniforms[i].name, name) == 0)
            return &shader->uniforms[i];
    return nullptr;
}

// A heap-registered matrix that records, when it is freed, whether the shader's lock was free.
struct WatchedMatrix {
    // Has to stay the first member: the test registers the struct's address but hands values to
    // the setter, and the heap knows the matrix only if both are the same address.
    float values[16];
    QelShader shader;
    bool freed;
    bool lockWasFree;
};

// Records its findings and leaves the memory allocated, so the test can still read both flags
// after the heap has let the matrix go. The lock is probed without waiting, so a held lock gives
// false instead of a hang.
void destroyWatched(void *pointer)
{
    auto *matrix = (WatchedMatrix *)pointer;
    matrix->freed = true;
    matrix->lockWasFree = shadertest::isFree(matrix->shader->lock);
}

}  // namespace

TEST(ShaderUniforms, SettersStoreTheirTypesAndValues)
{
    QelShader shader = newShader();
    float *matrix = (float *)calloc(4, sizeof(float));
    // Registering adds no reference of the test's own. The count of 1 checked below is therefore
    // the shader's, and releasing the shader frees the matrix.
    QelRegister(matrix, free);
    QelShader_setUniform_QelBoolean(shader, "b", 1);
    QelShader_setUniform_QelInteger(shader, "i", -7);
    QelShader_setUniform_QelReal(shader, "r", 0.25);
    QelShader_setUniform_QelPoint2d(shader, "p2", {1, 2});
    QelShader_setUniform_QelPoint3d(shader, "p3", {1, 2, 3});
    QelShader_setUniform_QelPoint4d(shader, "p4", {1, 2, 3, 4});
    QelShader_setUniform_QelColor(shader, "c", {1, 0.5f, 0, 0.5f});
    QelShader_setUniform_mat2(shader, "m", matrix);

    // Same order as the setter calls above, because new names are expected to be appended.
    const char *const order[] = {"b", "i", "r", "p2", "p3", "p4", "c", "m"};
    const char *const types[] = {"QelBoolean", "QelInteger", "QelReal", "QelPoint2d",
                                 "QelPoint3d", "QelPoint4d", "QelColor", "mat2"};
    // An assertion, since the loop below indexes eight entries.
    ASSERT_EQ(shader->uniformsCount, 8u);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_STREQ(shader->uniforms[i].name, order[i]);
        EXPECT_STREQ(shader->uniforms[i].type, types[i]);
    }
    EXPECT_EQ(find(shader, "b")->value.boolean, 1u);
    EXPECT_EQ(find(shader, "i")->value.integer, -7);
    EXPECT_EQ(find(shader, "r")->value.real, 0.25);
    EXPECT_EQ(find(shader, "p3")->value.point3d.z, 3);
    EXPECT_EQ(find(shader, "p4")->value.point4d.w, 4);
    // Colour is multiplied by alpha and alpha is kept: {1, 0.5, 0, 0.5} becomes {0.5, 0.25, 0,
    // 0.5}.
    QelColor stored = find(shader, "c")->value.color;
    EXPECT_EQ(stored.r, 0.5f);  // premultiplied
    EXPECT_EQ(stored.g, 0.25f);
    EXPECT_EQ(stored.b, 0.0f);
    EXPECT_EQ(stored.a, 0.5f);
    EXPECT_EQ(find(shader, "m")->value.matrix, matrix);
    EXPECT_EQ(qel::heap::referenceCount(matrix), 1);

    // A NULL shader or name stores nothing.
    QelShader_setUniform_QelReal(nullptr, "r", 1);
    QelShader_setUniform_QelReal(shader, nullptr, 1);
    EXPECT_EQ(shader->uniformsCount, 8u);
    QelShader_release(shader);
    EXPECT_EQ(qel::heap::referenceCount(matrix), -1);  // freed with the shader
}

TEST(ShaderUniforms, ReplacingKeepsOneEntryAndBalancesReferences)
{
    perform([](QelGlContextObj context) {
        QelShader shader = newShader();
        QelImage image = shadertest::solidImage(context, 2, 2, 0, 0, 0, 255);  // one reference: ours

        QelShader_setUniform_QelReal(shader, "alpha", 0.5);
        QelShader_setUniform_QelReal(shader, "alpha", 0.75);
        ASSERT_EQ(shader->uniformsCount, 1u);
        EXPECT_EQ(shader->uniforms[0].value.real, 0.75);

        // Real to image retains; the same image again keeps the count (never freed between).
        QelShader_setUniform_QelImage(shader, "alpha", image);
        // One reference is the test's and one the shader's.
        EXPECT_EQ(qel::heap::referenceCount(image), 2);
        QelShader_setUniform_QelImage(shader, "alpha", image);
        EXPECT_EQ(qel::heap::referenceCount(image), 2);
        EXPECT_EQ(QelShader_getUniform_QelImage(shader, "alpha"), image);
        // Image to real releases.
        QelShader_setUniform_QelReal(shader, "alpha", 1);
        EXPECT_EQ(qel::heap::referenceCount(image), 1);
        EXPECT_STREQ(shader->uniforms[0].type, "QelReal");
        EXPECT_EQ(shader->uniformsCount, 1u);

        // The entry exists but now holds a real, so the getter has to compare the type as well as
        // the name.
        EXPECT_EQ(QelShader_getUniform_QelImage(shader, "alpha"), nullptr);  // another type
        EXPECT_EQ(QelShader_getUniform_QelImage(shader, "missing"), nullptr);
        EXPECT_EQ(QelShader_getUniform_QelImage(shader, nullptr), nullptr);
        // A null image is still stored as an entry, which makes two with "alpha". The failed
        // lookups above add none.
        QelShader_setUniform_QelImage(shader, "none", nullptr);
        EXPECT_EQ(QelShader_getUniform_QelImage(shader, "none"), nullptr);
        EXPECT_EQ(shader->uniformsCount, 2u);

        // Leaves the shader holding a reference when it is released, so the count must fall from 2
        // back to the test's 1.
        QelShader_setUniform_QelImage(shader, "kept", image);
        QelShader_release(shader);
        EXPECT_EQ(qel::heap::referenceCount(image), 1);
        QelImage_release(image);
    });
}

TEST(ShaderUniforms, ListsAreHeldAndColourListsCopiedPremultiplied)
{
    QelShader shader = newShader();
    QelList_QelReal reals = QelListCreate_QelReal();
    QelListAppendValue_QelReal(reals, 2);
    // A new list comes without a counted reference. This one is the test's, so the setter's retain
    // below brings the count to 2.
    QelRetain(reals);
    QelList_QelColor colors = QelListCreate_QelColor();
    QelListAppendValue_QelColor(colors, {1, 1, 1, 0.5f});
    QelRetain(colors);

    QelShader_setUniform_QelList_QelReal(shader, "weights", reals);
    EXPECT_EQ(find(shader, "weights")->value.list, (void *)reals);
    EXPECT_EQ(qel::heap::referenceCount(reals), 2);

    QelShader_setUniform_QelList_QelColor(shader, "colors", colors);
    auto stored = (QelList_QelColor)find(shader, "colors")->value.list;
    // Premultiplying in place would change the caller's colours, so the shader holds a new list of
    // which it is the only owner.
    ASSERT_NE(stored, colors);
    EXPECT_EQ(qel::heap::referenceCount(stored), 1);
    // List indexes start at 1, so this is the single colour appended above.
    EXPECT_EQ(QelListGetValue_QelColor(stored, 1).r, 0.5f);
    EXPECT_EQ(QelListGetValue_QelColor(colors, 1).r, 1.0f);  // the caller's list is untouched

    // Drops the shader's only reference to the copy, so stored must not be used from here on. The
    // entry stays, with its type and a null value.
    QelShader_setUniform_QelList_QelColor(shader, "colors", nullptr);
    EXPECT_EQ(find(shader, "colors")->value.list, nullptr);
    EXPECT_STREQ(find(shader, "colors")->type, "QelList_QelColor");

    QelShader_release(shader);
    EXPECT_EQ(qel::heap::referenceCount(reals), 1);
    QelRelease(reals);
    QelRelease(colors);
}

// Releasing an image can wait for the GL context while a renderer that holds the context
// waits for the shader's lock: the setter lets the old value go after giving the lock back.
TEST(ShaderUniforms, TheReplacedValueIsReleasedOutsideTheLock)
{
    QelShader shader = newShader();
    auto *watched = (WatchedMatrix *)calloc(1, sizeof(WatchedMatrix));
    // Set before the matrix is handed over, because the destructor reads the lock through it.
    watched->shader = shader;
    QelRegister(watched, destroyWatched);
    QelShader_setUniform_mat4(shader, "watched", watched->values);
    // Reusing the name replaces the matrix and gives up its only reference, so destroyWatched runs
    // inside this call.
    QelShader_setUniform_QelReal(shader, "watched", 1);
    EXPECT_TRUE(watched->freed);
    EXPECT_TRUE(watched->lockWasFree);
    // The destructor does not free the struct, so the test does, once it has read the flags.
    free(watched);
    QelShader_release(shader);
}
