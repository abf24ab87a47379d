// The image macros of shader texts: rewritten, before each compile, for the texture target of
// the image bound to each name; and the sampling functions the rewritten calls name.

#include "QelShaderInternal.hh"

#include "QelLog.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

namespace {

using qel::shader::RewriteBudget;

// Reports one problem: to the collector without a line, or to the log.
void report(QelShaderIssues *issues, QelShaderFile::Stage stage, int line, const char *function,
            const std::string &message)
{
    if (issues)
        issues->addIssue(stage, QelShaderIssues::NoLine, message);
    else
        QelLog("QelShader", line, function, "%s", message.c_str());
}

std::string formatted(const char *format, const std::string &argument)
{
    int size = snprintf(nullptr, 0, format, argument.c_str());
    std::string text(size > 0 ? (size_t)size : 0, '\0');
    snprintf(text.data(), text.size() + 1, format, argument.c_str());
    return text;
}

// Whether a rewrite that leaves the text `newSize` bytes long may go ahead; the first refusal
// is reported.
bool spend(RewriteBudget &budget, size_t newSize, QelShaderFile::Stage stage, QelShaderIssues *issues)
{
    if (budget.stopped)
        return false;
    if (budget.rewrites >= qel::shader::kMaxImageMacroRewrites || newSize > budget.maxSize) {
        budget.stopped = true;
        report(issues, stage, __LINE__, "QelShader_replaceImageMacros",
               "Image macros are nested too deeply or used too often: the rewriting stopped there.");
        return false;
    }
    ++budget.rewrites;
    return true;
}

void replaceImageSizes(std::string &source, RewriteBudget &budget, QelShaderFile::Stage stage,
                       QelShaderIssues *issues)
{
    static const char macro[] = "IMG_SIZE(";
    const size_t length = sizeof macro - 1;
    size_t search = 0;
    for (size_t at; (at = source.find(macro, search)) != std::string::npos; search = at) {
        size_t end = source.find(')', at + length);
        if (end == std::string::npos)
            return;  // cut off by the end of the text: left as it is
        std::string replacement(1, '_');
        replacement.append(source, at + length, end - at - length).append("_imgSize");
        if (!spend(budget, source.size() - (end + 1 - at) + replacement.size(), stage, issues))
            return;
        source.replace(at, end + 1 - at, replacement);
    }
}

void replaceDeclarations(std::string &source, const qel::shader::UsedImages &usedImages, QelShaderFile::Stage stage,
                         QelShaderIssues *issues)
{
    for (const auto &[name, used] : usedImages) {
        std::string comment = "//uniform QelImage " + name;
        size_t at = source.find(comment);
        if (at == std::string::npos) {
            report(issues, stage, __LINE__, "QelShader_replaceImageMacros", formatted("Unknown image \"%s\".", name));
            continue;
        }
        const char *sampler = used.target == GL_TEXTURE_RECTANGLE ? "sampler2DRect" : "sampler2D";
        std::string declaration;
        if (used.scalesNormCoordinate)
            declaration = "uniform vec2 _" + name + "_imgNormScale; ";
        declaration.append("uniform ").append(sampler).append(" ").append(name);
        source.replace(at, comment.size(), declaration);
    }
}

}  // namespace

namespace qel::shader {

void replaceImageMacro(QelShader shader, std::string &source, UsedImages &usedImages, const char *macro,
                       bool oneArgument, const char *replacement2D, const char *replacementRectangle,
                       QelShaderFile::Stage stage, QelShaderIssues *issues, RewriteBudget &budget)
{
    const size_t length = strlen(macro);
    const char terminator = oneArgument ? ')' : ',';
    size_t search = 0;
    for (size_t at; !budget.stopped && (at = source.find(macro, search)) != std::string::npos;) {
        size_t i = at + length;
        while (i < source.size() && isspace((unsigned char)source[i]))
            ++i;
        if (i >= source.size() || source[i] != '(') {
            report(issues, stage, __LINE__, "QelShader_replaceImageMacro",
                   formatted("Syntax error in %s: expected '('.", macro));
            search = at + length;
            continue;
        }
        size_t start = i + 1;
        size_t end = source.find(terminator, start);
        if (end == std::string::npos) {
            report(issues, stage, __LINE__, "QelShader_replaceImageMacro",
                   formatted(oneArgument ? "Syntax error in %s: expected ')' before the end of the text."
                                         : "Syntax error in %s: expected ',' before the end of the text.",
                             macro));
            search = at + length;
            continue;
        }
        std::string name = source.substr(start, end - start);
        GLenum target = boundImageTarget(shader, name);
        bool rectangle = target == GL_TEXTURE_RECTANGLE;
        // A rectangle texture is sampled in pixels: the fragment's 0..1 coordinate is scaled by
        // the image's size.
        std::string inserted = !oneArgument ? ", _" + name + "_imgRect, _" + name + "_imgSize, _" + name + "_flip"
                               : rectangle  ? ", isf_FragNormCoord * _" + name + "_imgNormScale"
                                            : std::string(", isf_FragNormCoord");
        const char *replacement = rectangle ? replacementRectangle : replacement2D;
        if (!spend(budget, source.size() + inserted.size() + strlen(replacement) - length, stage, issues))
            return;
        source.insert(end, inserted);
        source.replace(at, length, replacement);
        UsedImage &used = usedImages.emplace(std::move(name), UsedImage{target, false}).first->second;
        used.scalesNormCoordinate |= oneArgument && rectangle;
        // The replacement never holds the macro's name: the next search starts at it.
        search = at;
    }
}

void replaceImageMacros(QelShader shader, std::string &source, QelShaderFile::Stage stage, QelShaderIssues *issues)
{
    struct Pass {
        const char *macro;
        bool oneArgument;
        const char *replacement2D;
        const char *replacementRectangle;
    };
    static const Pass passes[] = {
        {"IMG_PIXEL", false, "VVSAMPLER_2DBYPIXEL", "VVSAMPLER_2DRECTBYPIXEL"},
        {"IMG_NORM_PIXEL", false, "VVSAMPLER_2DBYNORM", "VVSAMPLER_2DRECTBYNORM"},
        {"IMG_THIS_PIXEL", true, "texture2D", "texture2DRect"},
        {"IMG_THIS_NORM_PIXEL", true, "texture2D", "texture2DRect"},
    };
    UsedImages usedImages;
    RewriteBudget budget;
    budget.maxSize = source.size() + kMaxImageMacroGrowth;
    for (const Pass &pass : passes)
        replaceImageMacro(shader, source, usedImages, pass.macro, pass.oneArgument, pass.replacement2D,
                          pass.replacementRectangle, stage, issues, budget);
    replaceImageSizes(source, budget, stage, issues);
    replaceDeclarations(source, usedImages, stage, issues);
}

}  // namespace qel::shader
