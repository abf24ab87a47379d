// The image-macro rewrite of shader texts on any text: the first byte picks the stage and which
// images the shader has bound ("tex" a 2D texture, "rt" a rectangle one), the rest is the text.
// The rewrite must end, and within its bounds: the text grows by at most the rewrite's growth
// limit and what the declarations of the images it used add.

#include "fuzz/QelFuzz.h"

#include "type/QelImage.h"
#include "type/QelShader.h"
#include "type/QelShaderInternal.hh"

using qel::fuzz::Input;

namespace {

QelShader shaders[4];  // by the bound images: none, "tex", "rt", both

// The images' textures exist only by name: there is nothing to delete (and the shaders, which
// hold the images, live to the end).
void keepTexture(QelImage) {}

void bindImage(QelShader shader, const char *name, QelImage image)
{
    if (!image)
        qel::fuzz::fail(__FILE__, __LINE__, "the image is made");
    QelShader_setUniform_QelImage(shader, name, image);
}

QelShader makeShader(bool tex, bool rt)
{
    QelShader shader = QelShader_make("fuzz");
    QelShader_retain(shader);
    // Records of textures that exist only by name: the rewrite reads just their targets.
    if (tex)
        bindImage(shader, "tex", QelImage_makeClientOwned(1, GL_RGBA, 4, 4, keepTexture, nullptr));
    if (rt)
        bindImage(shader, "rt", QelImage_makeClientOwnedGlTextureRectangle(2, GL_RGBA, 4, 4, keepTexture, nullptr));
    QelShader_setUniform_QelReal(shader, "unrelated", 1);
    return shader;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qel::fuzz::quietLog();
    for (int i = 0; i < 4; ++i)
        shaders[i] = makeShader(i & 1, i & 2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input input(data, size);
    uint8_t selector = input.byte();
    const QelShaderFile::Stage stages[] = {QelShaderFile::Vertex, QelShaderFile::Geometry, QelShaderFile::Fragment};
    QelShaderFile::Stage stage = stages[(selector >> 2) % 3];
    bool collect = selector & 0x20;
    std::string text = input.rest();
    size_t before = text.size();

    QelShaderIssues issues;
    qel::shader::replaceImageMacros(shaders[selector & 3], text, stage, collect ? &issues : nullptr);

    // A used image's declaration: "//uniform QelImage " becomes "uniform sampler2DRect ".
    constexpr size_t declarationGrowth = 3 * qel::shader::kMaxImageMacroRewrites;
    QEL_FUZZ_CHECK(text.size() <= before + qel::shader::kMaxImageMacroGrowth + declarationGrowth);
    for (const QelShaderIssues::Issue &issue : issues.issues())
        QEL_FUZZ_CHECK(issue.stage == stage && issue.lineNumber == QelShaderIssues::NoLine);
    return 0;
}
