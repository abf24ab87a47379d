/*
 * Expands include lines in shader stage texts and maps line numbers in the result back to the text
 * the caller gave. Registered pieces sit in one process-wide table behind a reader-writer lock.
 * Expansion walks a text line by line, recurses into pieces, and records an origin for each line
 * it writes, plus the line directives of the caller's own text. The mapping later replays the
 * compiler's numbering over the expanded text, finds the origin there and converts it to the
 * caller's numbering. The shader file class and the issue list at the end are thin layers that
 * load texts, expand them on request and format problems.
 */
#include "platform/gl/QelShaderFile.hh"

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

namespace {

// The lock guards `texts` only; `generation` is atomic so that it can be read without taking the
// lock.
struct IncludeTable {
    std::shared_mutex lock;
    std::unordered_map<std::string, std::string> texts;
    std::atomic<unsigned> generation{0};
};

// The table is made on first use, so static objects in other source files can register pieces
// during static initialization, whatever order those files are initialized in.
IncludeTable &includeTable()
{
    static IncludeTable table;
    return table;
}

// Returns a copy, so the lock is let go before the piece is expanded. The recursion then never
// holds the lock, and replacing the piece meanwhile cannot change the text being walked.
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
    // Only blanks may stand between the keyword and the parenthesis, so "included(x)" stops here
    // at the "d" and is left as ordinary text.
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
    // An empty name is refused, which leaves the empty string free to mean the caller's own text
    // in Expander and in origins.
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

// Where the comments of a text are, line by line: whether a line begins inside a block comment
// or continues the line before it (which ends with a backslash), and so is no include line.
class CommentState {
public:
    // Whether an include line may begin here.
    bool atLineStart() const { return !inBlock && !continued; }
    // Follows the comments through the line.
    void pass(std::string_view line)
    {
        for (size_t i = 0; i < line.size(); ++i) {
            if (inBlock) {
                if (line.substr(i, 2) == "*/") {
                    inBlock = false;
                    ++i;
                }
            } else if (line.substr(i, 2) == "//") {
                break;
            } else if (line.substr(i, 2) == "/*") {
                inBlock = true;
                ++i;
            }
        }
        // With CRLF line ends the line still carries its '\r' here; it is dropped so that a
        // backslash before it counts as a continuation.
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        continued = !line.empty() && line.back() == '\\';
    }

private:
    bool inBlock = false;
    bool continued = false;
};

// `expanded` holds each name included so far in this stage text, and `stack` only those whose text
// is being walked right now. The first prevents repeats, the second detects cycles.
struct Expander {
    qel::gl::ExpandedSource &out;
    std::set<std::string> expanded;
    std::vector<std::string> stack;

    // Text and origins grow together here, one origin per line, which keeps lines[k] describing
    // line k + 1 of the text.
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
        CommentState comments;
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

            std::optional<std::string> name;
            // The comment state must be asked before this line is passed to it, because passing
            // moves it on to the state for the next line.
            if (comments.atLineStart())
                name = includeName(line);
            if (!name) {
                comments.pass(line);
                if (include.empty())
                    if (std::optional<qel::gl::LineDirective> directive = qel::gl::lineDirective(line))
                        out.callerLineDirectives.push_back({lineNumber, directive->line});
                addLine(line, origin);
                // addLine always ends the line, so the extra newline is taken off again when the
                // caller's text did not end with one. A piece keeps it, as otherwise its last line
                // would run into the line after the include.
                if (lastWithoutNewline && include.empty())
                    out.text.pop_back();
                continue;
            }
            std::string where = include.empty() ? std::string() : "in include(" + include + "): ";
            // This test must come before the `expanded` test: a name on the stack is in both, so
            // the other order would turn a cycle into a silent empty line.
            if (std::find(stack.begin(), stack.end(), *name) != stack.end()) {
                out.problems.push_back({reportLine, where + "Include cycle through \"" + *name + "\"."});
                addLine(line, origin);
            } else if (expanded.count(*name)) {
                addLine("", origin);
            } else if (std::optional<std::string> piece = includeText(*name)) {
                // The name is entered before the recursion and stays after the stack entry is
                // popped, so when A and B both include C, only the first one brings in its text.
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

// Reads a line from its start: blanks, literal texts and decimal numbers, one after another.
struct LineReader {
    // `at` never passes the end of the line, which keeps the substr calls within range. A literal
    // that does not match leaves `at` where it was, so another can be tried at the same place.
    std::string_view line;
    size_t at = 0;

    // Skips blanks; whether there were any.
    bool blanks()
    {
        size_t from = at;
        while (at < line.size() && isBlank(line[at]))
            ++at;
        return at > from;
    }
    bool literal(std::string_view text)
    {
        if (line.substr(at, text.size()) != text)
            return false;
        at += text.size();
        return true;
    }
    // A decimal number (at most INT32_MAX); false, with nothing read, when none is here.
    bool number(int &value)
    {
        if (at >= line.size() || line[at] < '0' || line[at] > '9')
            return false;
        long read = 0;
        // Clamping at each digit keeps the value bounded however many digits follow: 9999999999
        // reads as 2147483647, with all its digits consumed.
        for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at)
            read = std::min<long>(read * 10 + (line[at] - '0'), INT32_MAX);
        value = (int)read;
        return true;
    }
    // Whether only blanks and a `//` comment are left.
    bool atEnd()
    {
        blanks();
        return at == line.size() || line.substr(at, 2) == "//";
    }
};

// Whether the text's `#line N` makes N the number of the line after it (GLSL 3.30 and later, and
// GLSL ES) rather than the one after that (the earlier versions; a text without a version line is
// GLSL 1.10). Only the text's first line that is neither blank nor a comment may be its version
// line.
bool lineDirectiveNamesTheNextLine(std::string_view text)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        LineReader reader{text.substr(start, end - start)};
        start = end + 1;
        if (reader.atEnd())
            continue;
        if (!reader.literal("#"))
            return false;
        reader.blanks();
        if (!reader.literal("version"))
            return false;
        reader.blanks();
        int version = 0;
        reader.number(version);
        reader.blanks();
        // The "es" test is needed beside the number: "#version 300 es" is below 330 yet names the
        // next line, while "#version 150" does not.
        return reader.literal("es") || version == 100 || version >= 330;
    }
    return false;
}

// Problems are dropped here. The text is expanded anew at each call, so pieces registered since
// the last call are picked up.
std::string expandedText(const std::string &source)
{
    return qel::gl::expandIncludes(source).text;
}

// Binary mode keeps the bytes as they are, line ends included. An empty file gives an empty
// string, not nothing.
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

std::optional<LineDirective> lineDirective(std::string_view line)
{
    LineReader reader{line};
    LineDirective directive;
    reader.blanks();
    if (!reader.literal("#"))
        return std::nullopt;
    reader.blanks();
    if (!reader.literal("line") || !reader.blanks() || !reader.number(directive.line))
        return std::nullopt;
    if (reader.blanks())
        reader.number(directive.sourceString);
    if (!reader.atEnd())
        return std::nullopt;
    return directive;
}

int ExpandedSource::callerLineNumber(int line, bool nextLineNamed) const
{
    if (line == QelShaderIssues::NoLine)
        return line;
    int number = line;
    for (const CallerLineDirective &directive : callerLineDirectives)
        if (directive.line < line)
            number = directive.number + (nextLineNamed ? 0 : 1) + (line - directive.line - 1);
    return number;
}

int ExpandedSource::callerLineNumber(int line) const
{
    // The version is looked for in the expanded text, so a version line that comes from an include
    // counts too.
    return callerLineNumber(line, lineDirectiveNamesTheNextLine(text));
}

int ExpandedSource::originalLine(int sourceString, int number, std::string *prefix) const
{
    if (prefix)
        prefix->clear();
    // The lines of the text as the compiler numbers them: one after another, from 1 in source
    // string 0, and as each line directive says from the line after it. Where two lines come out
    // with the same number, the later one is taken.
    bool nextLineNamed = lineDirectiveNamesTheNextLine(text);
    int lineSource = 0, lineNumber = 1;
    // lines.size() stands for "not found", as no index can equal it.
    size_t found = lines.size();
    size_t start = 0;
    for (size_t k = 0; k < lines.size() && start <= text.size(); ++k) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (lineSource == sourceString && lineNumber == number)
            found = k;
        std::optional<LineDirective> directive = lineDirective(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (directive) {
            lineNumber = directive->line + (nextLineNamed ? 0 : 1);
            if (directive->sourceString >= 0)
                lineSource = directive->sourceString;
        } else {
            ++lineNumber;
        }
    }
    if (found == lines.size())
        return QelShaderIssues::NoLine;
    const Origin &origin = lines[found];
    if (prefix && !origin.include.empty())
        *prefix = "in include(" + origin.include + "), line " + std::to_string(origin.includeLine) + ": ";
    return callerLineNumber(origin.line, nextLineNamed);
}

ExpandedSource expandIncludes(std::string_view source)
{
    ExpandedSource out;
    out.text.reserve(source.size());
    Expander expander{out, {}, {}};
    expander.expand(source, "", 0);
    return out;
}

// The acquire load pairs with the increment made after a text is stored, so whoever sees the new
// value also finds the new text. Code that caches expansions should read this before expanding;
// read afterwards, it could mark an old text as current.
unsigned includeGeneration()
{
    return includeTable().generation.load(std::memory_order_acquire);
}

}  // namespace qel::gl

void QelGlShader_registerInclude(const std::string &name, const std::string &text)
{
    IncludeTable &table = includeTable();
    std::unique_lock<std::shared_mutex> guard(table.lock);
    // Replacing a piece affects later expansions only; texts already expanded keep the old one.
    // The counter moves even when the new text equals the old.
    table.texts[name] = text;
    table.generation.fetch_add(1, std::memory_order_acq_rel);
}

// In the initializers the plain names mean the parameters, not the members of the same name, so
// each text is moved from its argument.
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
    // A dot in a directory name is no extension: in "dir.v2/blur" the last dot is at 3 and the
    // name starts at 7, so the whole path is the stem. For "shaders/blur.fs" the name starts at 8
    // and the dot is at 12, giving "blur" and the stem "shaders/blur".
    if (dot == std::string::npos || dot < nameStart)
        dot = fragmentPath.size();
    std::string stem = fragmentPath.substr(0, dot);
    // Missing or unreadable vertex and geometry files become empty texts; only the fragment file
    // is required.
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
    // Reached only for a value outside the enumeration, such as a cast integer.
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
