// The image forms on any text: the in-process address form, the solid-colour form and the
// interprocess surface form, read as an image, as a list of images and by the two receivers of
// the interprocess form. In the text, "@S" stands for the id of a surface this process has
// published (a 4x4 image) and "@P" for the address of a live image, so that the fuzzer reaches
// what lies behind them.
//
// The first byte picks the reader (bits 0-1), whether the text came from another process
// (bit 2) and whether an image read is written in its interprocess form and read back, which
// must give the same pixels (bit 3).
//
// Sides above 64 pixels and lists of more than 16 images are skipped: a large image is a large
// amount of work by design, not a fault.

#include "fuzz/QelFuzz.h"

#include "type/QelColor.h"
#include "platform/gl/QelGlContext.h"
#include "type/QelImage.h"
#include "library/QelImageComparisons.h"
#include "library/QelImageJson.h"
#include "platform/surface/QelIoSurface.hh"
#include "library/QelList_QelImage.h"
#include "platform/QelValueOrigin.h"

#include <json-c/json.h>

#include <stdlib.h>

using qel::fuzz::Input;

namespace {

QelImage liveImage;
std::string surfaceId;
std::string liveAddress;
GLuint framebuffer;

constexpr int64_t kMaxSide = 64;
constexpr size_t kMaxImages = 16;

bool isSmallForm(json_object *json)
{
    for (const char *key : {"pixelsWide", "pixelsHigh"}) {
        json_object *side = nullptr;
        if (json_object_object_get_ex(json, key, &side) && json_object_get_int64(side) > kMaxSide)
            return false;
    }
    return true;
}

// Whether the text, as JSON, asks for small images only.
bool isSmall(const std::string &text)
{
    json_object *json = json_tokener_parse(text.c_str());
    bool small = true;
    if (json_object_is_type(json, json_type_array)) {
        size_t count = json_object_array_length(json);
        small = count <= kMaxImages;
        for (size_t i = 0; small && i < count; ++i)
            small = isSmallForm(json_object_array_get_idx(json, i));
    } else {
        small = isSmallForm(json);
    }
    json_object_put(json);
    return small;
}

std::string substituted(std::string text)
{
    for (size_t at = 0; (at = text.find('@', at)) != std::string::npos;) {
        const std::string *value = nullptr;
        if (text.compare(at, 2, "@S") == 0)
            value = &surfaceId;
        else if (text.compare(at, 2, "@P") == 0)
            value = &liveAddress;
        if (!value) {
            ++at;
            continue;
        }
        text.replace(at, 2, *value);
        at += value->size();
    }
    return text;
}

// The image written in its interprocess form and read back has its pixels.
void checkRoundTrip(QelImage image)
{
    char *form = QelImage_getInterprocessString(image);
    QelImage back = QelImage_makeFromString(form);
    QelImage_retain(back);
    if (back) {
        QEL_FUZZ_CHECK(back->pixelsWide == image->pixelsWide && back->pixelsHigh == image->pixelsHigh);
        QEL_FUZZ_CHECK(QelImage_areEqual(image, back));
    }
    QelImage_release(back);
    free(form);
}

void readImage(const std::string &text, bool roundTrip)
{
    QelImage image = QelImage_makeFromString(text.c_str());
    QelImage_retain(image);
    free(QelImage_getSummary(image));
    free(QelImage_getString(image));
    if (image && roundTrip)
        checkRoundTrip(image);
    QelImage_release(image);
}

void readList(const std::string &text)
{
    QelList_QelImage list = QelList_QelImage_makeFromString(text.c_str());
    QelList_QelImage_retain(list);
    free(QelList_QelImage_getSummary(list));
    free(QelList_QelImage_getString(list));
    QelList_QelImage_release(list);
}

void resolveIntoTexture(const std::string &text)
{
    json_object *json = json_tokener_parse(text.c_str());
    uint32_t wide = 0, high = 0;
    QelIoSurfaceRecord *surface = nullptr;
    GLuint given = 0;
    GLuint texture = QelImage_resolveInterprocessJsonUsingTextureProvider(
        json,
        [&](uint32_t, uint32_t) {
            QelGlContext_perform([&](QelGlContextObj) { glGenTextures(1, &given); });
            return given;
        },
        &wide, &high, &surface);
    QEL_FUZZ_CHECK(texture == 0 || texture == given);
    QEL_FUZZ_CHECK((texture != 0) == (surface != nullptr));
    if (surface) {
        QelIoSurfacePool_signal(surface);
        QelIoSurface_release(surface);
    }
    if (given)
        QelGlContext_perform([&](QelGlContextObj) { glDeleteTextures(1, &given); });
    json_object_put(json);
}

void resolveOntoFramebuffer(const std::string &text)
{
    json_object *json = json_tokener_parse(text.c_str());
    QelGlContext_perform([&](QelGlContextObj context) {
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glViewport(0, 0, 16, 16);
        QelImage_resolveInterprocessJsonOntoFramebuffer(json, context, -1, 1, 1, -1);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    });
    json_object_put(json);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qel::fuzz::quietLog();
    liveImage = QelImage_makeColorImage(QelColor{0.25f, 0.5f, 0.75f, 1}, 4, 4);
    QelImage_retain(liveImage);
    json_object *form = QelImage_getInterprocessJson(liveImage);
    json_object *id = nullptr;
    if (!json_object_object_get_ex(form, "ioSurface", &id))
        qel::fuzz::fail(__FILE__, __LINE__, "the image is published");
    surfaceId = std::to_string(json_object_get_int64(id));
    json_object_put(form);
    liveAddress = std::to_string((int64_t)(intptr_t)liveImage);

    QelGlContext_perform([&](QelGlContextObj) {
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        glGenFramebuffers(1, &framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input input(data, size);
    uint8_t selector = input.byte();
    std::string text = substituted(input.rest());
    if (!isSmall(text))
        return -1;  // not kept in the corpus
    QelValuesFromAnotherProcessScope origin(selector & 4);
    switch (selector & 3) {
    case 0:
        readImage(text, selector & 8);
        break;
    case 1:
        readList(text);
        break;
    case 2:
        resolveIntoTexture(text);
        break;
    default:
        resolveOntoFramebuffer(text);
        break;
    }
    return 0;
}
