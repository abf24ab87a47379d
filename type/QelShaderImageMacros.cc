// The image macros of shader texts: rewritten, before each compile, for the texture target of
// the image bound to each name; and the sampling functions the rewritten calls name.

#include "type/QelShaderInternal.hh"

#include "platform/QelLog.h"
#include "platform/QelLogInput.hh"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace {

using qel::shader::RewriteBudget;
using qel::shader::UsedImage;
using qel::shader::UsedImages;

// The problems one call of replaceImageMacros finds, told when it ends: each different message
// once, in the order they first came, with how many times it came when more than once ("...
// (700000 times)"), so that a text with many uses of one broken macro gives one line, not one
// a use. At most kMaxToldImageMacroProblems different messages are told; one more line counts
// the rest.
constexpr size_t kMaxToldImageMacroProblems = 16;

class RewriteProblems {
public:
    RewriteProblems(QelShaderFile::Stage stage, QelShaderIssues *issues) : stage(stage), issues(issues) {}
    ~RewriteProblems() { tell(); }
    RewriteProblems(const RewriteProblems &) = delete;
    RewriteProblems &operator=(const RewriteProblems &) = delete;

    // `function` and `line` name where it is logged (without a collector).
    void add(int line, const char *function, const std::string &message);

private:
    struct Problem {
        int line;
        const char *function;
        std::string message;
        size_t count;
    };
    QelShaderFile::Stage stage;
    QelShaderIssues *issues;
    std::vector<Problem> problems;
    size_t untold = 0;  // uses of messages beyond the ones told

    // Tells what was added: to the collector without a line, or to the log.
    void tell();
};

void RewriteProblems::add(int line, const char *function, const std::string &message)
{
    for (Problem &problem : problems)
        if (problem.message == message) {
            ++problem.count;
            return;
        }
    if (problems.size() < kMaxToldImageMacroProblems)
        problems.push_back({line, function, message, 1});
    else
        ++untold;
}

void RewriteProblems::tell()
{
    auto one = [this](int line, const char *function, const std::string &message) {
        if (issues)
            issues->addIssue(stage, QelShaderIssues::NoLine, message);
        else
            QelLog("QelShader", line, function, "%s", message.c_str());
    };
    for (const Problem &problem : problems)
        one(problem.line, problem.function,
            problem.count == 1 ? problem.message : problem.message + " (" + std::to_string(problem.count) + " times)");
    if (untold)
        one(__LINE__, "QelShader_replaceImageMacros",
            std::to_string(untold) + " more problems with the image macros were not reported.");
}

std::string formatted(const char *format, const std::string &argument)
{
    int size = snprintf(nullptr, 0, format, argument.c_str());
    std::string text(size > 0 ? (size_t)size : 0, '\0');
    snprintf(text.data(), text.size() + 1, format, argument.c_str());
    return text;
}

// Whether a rewrite that leaves the text `newSize` bytes long and costs `work` bytes read or
// moved may go ahead; the first refusal is reported. A declaration's search (`isRewrite`
// false) counts only its work.
bool spend(RewriteBudget &budget, size_t newSize, size_t work, RewriteProblems &problems, bool isRewrite = true)
{
    if (budget.stopped)
        return false;
    if ((isRewrite && budget.rewrites >= qel::shader::kMaxImageMacroRewrites) || newSize > budget.maxSize ||
        work > qel::shader::kMaxImageMacroWork - budget.work) {
        budget.stopped = true;
        problems.add(__LINE__, "QelShader_replaceImageMacros",
                     "Image macros are nested too deeply or used too often: the rewriting stopped there.");
        return false;
    }
    budget.rewrites += isRewrite;
    budget.work += work;
    return true;
}

// Every "IMG_SIZE(" and the first ')' behind it that an earlier use has not taken: "_", the
// bytes between and "_imgSize". Done in one sweep: what a rewrite puts in ("_", "_imgSize")
// never forms or breaks a use, and the search goes on at the rewrite, so the uses are those of
// the text as it came, in order, each taking the first ')' behind it that is still there. A use
// with no ')' left behind it ends the pass, leaving it and the rest as they are.
void replaceImageSizes(std::string &source, const RewriteBudget &budget)
{
    static const char macro[] = "IMG_SIZE(";
    const size_t length = sizeof macro - 1;
    if (budget.stopped)
        return;
    std::vector<size_t> uses, closes;  // what is rewritten, in ascending order
    size_t close = 0;                  // where the search for the next ')' goes on
    for (size_t at = source.find(macro); at != std::string::npos; at = source.find(macro, at + length)) {
        close = source.find(')', std::max(close, at + length));
        if (close == std::string::npos)
            break;
        uses.push_back(at);
        closes.push_back(close++);
    }
    if (uses.empty())
        return;
    std::string rewritten;
    rewritten.reserve(source.size());
    size_t from = 0, use = 0, end = 0;
    while (use < uses.size() || end < closes.size()) {
        if (use < uses.size() && uses[use] < closes[end]) {
            rewritten.append(source, from, uses[use] - from).push_back('_');
            from = uses[use++] + length;
        } else {
            rewritten.append(source, from, closes[end] - from).append("_imgSize");
            from = closes[end++] + 1;
        }
    }
    rewritten.append(source, from, std::string::npos);
    source = std::move(rewritten);
}

void replaceDeclarations(std::string &source, const UsedImages &usedImages, RewriteBudget &budget,
                         RewriteProblems &problems)
{
    for (const auto &[name, used] : usedImages) {
        // Each search reads the text up to the declaration.
        if (!spend(budget, 0, source.size(), problems, false))
            return;
        std::string comment = "//uniform QelImage " + name;
        size_t at = source.find(comment);
        if (at == std::string::npos) {
            // The name is the author's text, of any length.
            problems.add(__LINE__, "QelShader_replaceImageMacros",
                         formatted("Unknown image \"%s\".", qel::log::shown(name)));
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

// One macro's pass: rewrites every use of `macro`, recording the images it names.
void replaceImageMacro(QelShader shader, std::string &source, UsedImages &usedImages, const char *macro,
                       bool oneArgument, const char *replacement2D, const char *replacementRectangle,
                       RewriteProblems &problems, RewriteBudget &budget)
{
    const size_t length = strlen(macro);
    const char terminator = oneArgument ? ')' : ',';
    // A text may hold a broken use many times over: the two messages are made once.
    const std::string noParenthesis = formatted("Syntax error in %s: expected '('.", macro);
    const std::string noTerminator =
        formatted(oneArgument ? "Syntax error in %s: expected ')' before the end of the text."
                              : "Syntax error in %s: expected ',' before the end of the text.",
                  macro);
    size_t search = 0;
    // Once no terminator follows a position, none follows a later one, and the text is not
    // changed again: later uses are reported without a search through the rest of the text.
    size_t noTerminatorFrom = std::string::npos;
    for (size_t at; !budget.stopped && (at = source.find(macro, search)) != std::string::npos;) {
        size_t i = at + length;
        while (i < source.size() && isspace((unsigned char)source[i]))
            ++i;
        if (i >= source.size() || source[i] != '(') {
            problems.add(__LINE__, "QelShader_replaceImageMacro", noParenthesis);
            search = at + length;
            continue;
        }
        size_t start = i + 1;
        size_t end = start >= noTerminatorFrom ? std::string::npos : source.find(terminator, start);
        if (end == std::string::npos) {
            noTerminatorFrom = std::min(noTerminatorFrom, start);
            problems.add(__LINE__, "QelShader_replaceImageMacro", noTerminator);
            search = at + length;
            continue;
        }
        std::string name = source.substr(start, end - start);
        GLenum target = qel::shader::boundImageTarget(shader, name);
        bool rectangle = target == GL_TEXTURE_RECTANGLE;
        // A rectangle texture is sampled in pixels: the fragment's 0..1 coordinate is scaled by
        // the image's size.
        std::string inserted = !oneArgument ? ", _" + name + "_imgRect, _" + name + "_imgSize, _" + name + "_flip"
                               : rectangle  ? ", isf_FragNormCoord * _" + name + "_imgNormScale"
                                            : std::string(", isf_FragNormCoord");
        const char *replacement = rectangle ? replacementRectangle : replacement2D;
        // The search for the terminator, the name's three copies, and the two moves of the
        // text behind the use.
        size_t work = (end - start) * 4 + 2 * (source.size() - at);
        if (!spend(budget, source.size() + inserted.size() + strlen(replacement) - length, work, problems))
            return;
        source.insert(end, inserted);
        source.replace(at, length, replacement);
        UsedImage &used = usedImages.emplace(std::move(name), UsedImage{target, false}).first->second;
        used.scalesNormCoordinate |= oneArgument && rectangle;
        // The replacement never holds the macro's name: the next search starts at it.
        search = at;
    }
}

}  // namespace

namespace qel::shader {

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
    RewriteProblems problems(stage, issues);
    RewriteBudget budget;
    budget.maxSize = source.size() + kMaxImageMacroGrowth;
    for (const Pass &pass : passes)
        replaceImageMacro(shader, source, usedImages, pass.macro, pass.oneArgument, pass.replacement2D,
                          pass.replacementRectangle, problems, budget);
    replaceImageSizes(source, budget);
    replaceDeclarations(source, usedImages, budget, problems);
}

}  // namespace qel::shader
