#include "platform/gl/QelShaderFile.hh"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

namespace {

struct IncludeTable {
    std::shared_mutex lock;
    std::unordered_map<std::string, std::string> texts;
    std::atomic<unsigned> generation{0};
};

IncludeTable &includeTable()
{
    static IncludeTable table;
    return table;
}

std::optional<std::string> includeText(const std::string &name)
{
    IncludeTable &table = includeTable();
    std::shared_lock<std::shared_mutex> guard(table.lock);
    auto found = table.texts.find(name);
    if (found == table.texts.end())
        return std::nullopt;
    return found->second;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// The name of an include line ("  include(QelGlslAlpha);  // comment"), or nothing.
std::optional<std::string> includeName(std::string_view line)
{
    size_t i = 0;
    while (i < line.size() && isBlank(line[i]))
        ++i;
    constexpr std::string_view keyword = "include";
    if (line.substr(i, keyword.size()) != keyword)
        return std::nullopt;
    i += keyword.size();
    while (i < line.size() && isBlank(line[i]))
        ++i;
    if (i >= line.size() || line[i] != '(')
        return std::nullopt;
    size_t close = line.find(')', i + 1);
    if (close == std::string_view::npos)
        return std::nullopt;
    std::string_view name = line.substr(i + 1, close - i - 1);
    while (!name.empty() && isBlank(name.front()))
        name.remove_prefix(1);
    while (!name.empty() && isBlank(name.back()))
        name.remove_suffix(1);
    if (name.empty())
        return std::nullopt;
    i = close + 1;
    while (i < line.size() && isBlank(line[i]))
        ++i;
    if (i < line.size() && line[i] == ';')
        ++i;
    while (i < line.size() && isBlank(line[i]))
        ++i;
    if (i < line.size() && line.substr(i, 2) != "//")
        return std::nullopt;
    return std::string(name);
}

struct Expander {
    qel::gl::ExpandedSource &out;
    std::set<std::string> expanded;
    std::vector<std::string> stack;

    void addLine(std::string_view line, const qel::gl::ExpandedSource::Origin &origin)
    {
        out.text.append(line);
        out.text.push_back('\n');
        out.lines.push_back(origin);
    }

    // `callerLine` is the caller's line of the outermost include, 0 while expanding the
    // caller's own text.
    void expand(std::string_view text, const std::string &include, int callerLine)
    {
        int lineNumber = 0;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            bool lastWithoutNewline = end == std::string_view::npos;
            if (lastWithoutNewline)
                end = text.size();
            std::string_view line = text.substr(start, end - start);
            start = end + 1;
            ++lineNumber;
            int reportLine = callerLine ? callerLine : lineNumber;
            qel::gl::ExpandedSource::Origin origin{reportLine, include, include.empty() ? 0 : lineNumber};

            std::optional<std::string> name = includeName(line);
            if (!name) {
                addLine(line, origin);
                if (lastWithoutNewline && include.empty())
                    out.text.pop_back();
                continue;
            }
            std::string where = include.empty() ? std::string() : "in include(" + include + "): ";
            if (std::find(stack.begin(), stack.end(), *name) != stack.end()) {
                out.problems.push_back({reportLine, where + "Include cycle through \"" + *name + "\"."});
                addLine(line, origin);
            } else if (expanded.count(*name)) {
                addLine("", origin);
            } else if (std::optional<std::string> piece = includeText(*name)) {
                expanded.insert(*name);
                stack.push_back(*name);
                expand(*piece, *name, reportLine);
                stack.pop_back();
            } else {
                out.problems.push_back({reportLine, where + "Unknown include \"" + *name + "\"."});
                addLine(line, origin);
            }
        }
    }
};

std::string expandedText(const std::string &source)
{
    return qel::gl::expandIncludes(source).text;
}

std::optional<std::string> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return text.str();
}

}  // namespace

namespace qel::gl {

int ExpandedSource::originalLine(int expandedLine, std::string *prefix) const
{
    if (prefix)
        prefix->clear();
    if (expandedLine < 1 || (size_t)expandedLine > lines.size())
        return QelShaderIssues::NoLine;
    const Origin &origin = lines[(size_t)expandedLine - 1];
    if (prefix && !origin.include.empty())
        *prefix = "in include(" + origin.include + "), line " + std::to_string(origin.includeLine) + ": ";
    return origin.line;
}

ExpandedSource expandIncludes(std::string_view source)
{
    ExpandedSource out;
    out.text.reserve(source.size());
    Expander expander{out, {}, {}};
    expander.expand(source, "", 0);
    return out;
}

unsigned includeGeneration()
{
    return includeTable().generation.load(std::memory_order_acquire);
}

}  // namespace qel::gl

void QelGlShader_registerInclude(const std::string &name, const std::string &text)
{
    IncludeTable &table = includeTable();
    std::unique_lock<std::shared_mutex> guard(table.lock);
    table.texts[name] = text;
    table.generation.fetch_add(1, std::memory_order_acq_rel);
}

QelShaderFile::QelShaderFile(std::string name, std::string vertexSource, std::string geometrySource,
                             std::string fragmentSource)
    : shaderName(std::move(name)), vertexSource(std::move(vertexSource)),
      geometrySource(std::move(geometrySource)), fragmentSource(std::move(fragmentSource))
{
}

std::optional<QelShaderFile> QelShaderFile::load(const std::string &fragmentPath)
{
    std::optional<std::string> fragment = readFile(fragmentPath);
    if (!fragment)
        return std::nullopt;
    size_t slash = fragmentPath.find_last_of('/');
    size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = fragmentPath.find_last_of('.');
    if (dot == std::string::npos || dot < nameStart)
        dot = fragmentPath.size();
    std::string stem = fragmentPath.substr(0, dot);
    return QelShaderFile(fragmentPath.substr(nameStart, dot - nameStart), readFile(stem + ".vs").value_or(""),
                         readFile(stem + ".gs").value_or(""), std::move(*fragment));
}

std::string QelShaderFile::expandedVertexSource() const
{
    return expandedText(vertexSource);
}

std::string QelShaderFile::expandedGeometrySource() const
{
    return expandedText(geometrySource);
}

std::string QelShaderFile::expandedFragmentSource() const
{
    return expandedText(fragmentSource);
}

const char *QelShaderFile::stageName(Stage stage)
{
    switch (stage) {
    case Vertex:
        return "vertex";
    case Geometry:
        return "geometry";
    case Fragment:
        return "fragment";
    }
    return "unknown";
}

void QelShaderIssues::addIssue(QelShaderFile::Stage stage, int lineNumber, std::string message)
{
    list.push_back({stage, lineNumber, std::move(message)});
}

std::string QelShaderIssues::description() const
{
    std::string text;
    for (const Issue &issue : list) {
        text += QelShaderFile::stageName(issue.stage);
        text += " shader, ";
        text += issue.lineNumber == NoLine ? std::string("no line") : "line " + std::to_string(issue.lineNumber);
        text += ": ";
        text += issue.message;
        text += '\n';
    }
    return text;
}
