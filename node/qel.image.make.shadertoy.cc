// Make Image with Shadertoy: renders a Shadertoy-form fragment shader into a new image.
//
// Until the shader and the renderer are part of the library, the node keeps an instance
// record without a shader and renders nothing: its `shaderImage` output is no image.
//
// Ports:
//   fragmentShader  qelInputData qelType:QelText (with event)
//   GlobalTime      qelInputData qelType:QelReal
//   Channel0..3     qelInputData qelType:QelImage
//   width, height   qelInputData qelType:QelInteger
//   colorDepth      qelInputData qelType:QelImageColorDepth
//   mousePosition   qelInputData qelType:QelPoint2d (with event)
//   mouseIsPressed  qelInputData qelType:QelBoolean (with event)
//   shaderImage     qelOutputData qelType:QelImage

#include "node/QelNodeClasses.h"

#include "QelHeap.h"

#include <stdlib.h>

namespace {

struct ShadertoyInstance {
    QelPoint2d mouseXY;  // the mouse position in pixels at the last execution with the mouse pressed
    QelPoint2d mouseZW;  // where the current press began
    bool wasPressed;
};

}  // namespace

QEL_C_BEGIN

const char *const qel_image_make_shadertoy__moduleDetails =
    "{\"title\":\"Make Image with Shadertoy\",\"keywords\":[\"opengl\",\"glsl\",\"scenegraph\",\"graphics\","
    "\"lighting\",\"lit\",\"lighted\",\"Blinn\",\"Phong\",\"Lambert\",\"tone\",\"chroma\"],\"version\":\"2.1.0\","
    "\"dependencies\":[],\"node\":{\"isDeprecated\":true,\"exampleCompositions\":[\"ShadeWithShadertoy.qoz\"]}}";

void *qel_image_make_shadertoy__nodeInstanceInit(QelText)
{
    auto *instance = static_cast<ShadertoyInstance *>(calloc(1, sizeof(ShadertoyInstance)));
    QelRegisterF(instance, free, "qel.image.make.shadertoy", __LINE__, "nodeInstanceInit", "instance");
    return instance;
}

void qel_image_make_shadertoy__nodeInstanceEvent(void *, QelText, bool, QelReal, QelImage, QelImage, QelImage,
                                                 QelImage, QelInteger, QelInteger, QelImageColorDepth, QelPoint2d,
                                                 QelBoolean, bool, bool, QelImage *shaderImage)
{
    *shaderImage = nullptr;
}

void qel_image_make_shadertoy__nodeInstanceFini(void *) {}

QEL_C_END
