#include "platform/gl/QelGlProgram.hh"

#include "platform/QelLog.h"
#include "platform/QelLogInput.hh"
#include "platform/gl/QelGl.hh"
#include "platform/gl/QelShaderFile.hh"

#include <ctype.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

// Messages name the GL pool library ("QelGlPool"), as those of its textures and buffers do.

struct QelGlUniformTable {
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };
    std::unordered_map<std::string, GLint, Hash, std::equal_to<>> locations;
};

namespace {

// --- Shaders and programs: the caches -------------------------------------------------------

struct StageText {
    GLenum stage;
    std::string text;
};

struct StageTextView {
    GLenum stage;
    std::string_view text;
};

struct StageTextHash {
    using is_transparent = void;
    size_t operator()(const StageTextView &key) const
    {
        return std::hash<std::string_view>()(key.text) * 31 + key.stage;
    }
    size_t operator()(const StageText &key) const { return (*this)(StageTextView{key.stage, key.text}); }
};

struct StageTextEqual {
    using is_transparent = void;
    static StageTextView view(const StageText &k) { return {k.stage, k.text}; }
    static StageTextView view(const StageTextView &k) { return k; }
    template <typename A, typename B>
    bool operator()(const A &a, const B &b) const
    {
        StageTextView x = view(a), y = view(b);
        return x.stage == y.stage && x.text == y.text;
    }
};

struct CompiledStage {
    GLuint name;
    bool declaresInputLayout;
    bool declaresOutputLayout;
    std::vector<QelShaderIssues::Issue> issues;
};

struct ProgramKey {
    GLuint vertex, geometry, fragment;
    GLenum inputPrimitive;  // with a geometry stage only
    unsigned outputPrimitives;
    bool operator<(const ProgramKey &o) const
    {
        return std::tie(vertex, geometry, fragment, inputPrimitive, outputPrimitives) <
               std::tie(o.vertex, o.geometry, o.fragment, o.inputPrimitive, o.outputPrimitives);
    }
};

struct LinkedProgram {
    QelGlProgram program;
    std::unique_ptr<QelGlUniformTable> table;
    std::vector<QelShaderIssues::Issue> issues;
};

struct Caches {
    std::mutex lock;
    // By the text as the caller gave it (valid while the include table is unchanged), and by
    // the text as compiled.
    struct Given {
        unsigned includeGeneration;
        const CompiledStage *stage;
    };
    std::unordered_map<StageText, Given, StageTextHash, StageTextEqual> byGivenText;
    std::unordered_map<StageText, std::unique_ptr<CompiledStage>, StageTextHash, StageTextEqual> byCompiledText;
    std::unordered_map<GLuint, const CompiledStage *> byName;
    std::map<ProgramKey, std::unique_ptr<LinkedProgram>> programs;
};

Caches &caches()
{
    static Caches c;
    return c;
}

QelShaderFile::Stage stageOf(GLenum stage)
{
    switch (stage) {
    case GL_VERTEX_SHADER:
        return QelShaderFile::Vertex;
    case GL_GEOMETRY_SHADER:
        return QelShaderFile::Geometry;
    default:
        return QelShaderFile::Fragment;
    }
}

void replayIssues(const std::vector<QelShaderIssues::Issue> &issues, QelShaderIssues *collector)
{
    if (collector)
        for (const auto &issue : issues)
            collector->addIssue(issue.stage, issue.lineNumber, issue.message);
}

// The GL's messages quote the shader's text, which may come from outside (a runner's fragment
// text) and be of any size, with one message a use of an undeclared name: the log shows the
// first few messages, each cut, and counts the rest.
constexpr size_t kMostLoggedIssues = 16;
constexpr size_t kMostShownIssueBytes = 256;

void logIssues(const char *function, const char *what, const std::vector<QelShaderIssues::Issue> &issues)
{
    QelLog("QelGlPool", __LINE__, function, "Error: %s", what);
    for (size_t i = 0; i < issues.size() && i < kMostLoggedIssues; ++i) {
        const QelShaderIssues::Issue &issue = issues[i];
        std::string message = qel::log::shown(issue.message, kMostShownIssueBytes);
        if (issue.lineNumber == QelShaderIssues::NoLine)
            QelLog("QelGlPool", __LINE__, function, "    %s shader: %s", QelShaderFile::stageName(issue.stage),
                   message.c_str());
        else
            QelLog("QelGlPool", __LINE__, function, "    %s shader, line %d: %s", QelShaderFile::stageName(issue.stage),
                   issue.lineNumber, message.c_str());
    }
    if (issues.size() > kMostLoggedIssues)
        QelLog("QelGlPool", __LINE__, function, "    and %zu more messages.", issues.size() - kMostLoggedIssues);
}

bool isIdentifierCharacter(char c)
{
    return isalnum((unsigned char)c) || c == '_';
}

size_t skipBlanks(std::string_view text, size_t i)
{
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r'))
        ++i;
    return i;
}

size_t skipDigits(std::string_view text, size_t i)
{
    while (i < text.size() && isdigit((unsigned char)text[i]))
        ++i;
    return i;
}

// A log line of the form "0:12(5): error: ...": the line number (12) and the message.
bool parseLocatedLine(std::string_view line, int *lineNumber, std::string_view *message)
{
    size_t i = skipBlanks(line, 0), end;
    if ((end = skipDigits(line, i)) == i || end >= line.size() || line[end] != ':')
        return false;
    i = end + 1;
    if ((end = skipDigits(line, i)) == i)
        return false;
    *lineNumber = atoi(std::string(line.substr(i, end - i)).c_str());
    i = end;
    if (i >= line.size() || line[i] != '(')
        return false;
    if ((end = skipDigits(line, i + 1)) == i + 1 || end + 1 >= line.size() || line[end] != ')' || line[end + 1] != ':')
        return false;
    *message = line.substr(skipBlanks(line, end + 2));
    return true;
}

// The lines of a compiler or linker log; `lineOf` maps the line number of a located line
// (other lines get NoLine).
template <typename LineOf>
std::vector<QelShaderIssues::Issue> parseLog(const std::string &log, QelShaderFile::Stage stage, LineOf lineOf)
{
    std::vector<QelShaderIssues::Issue> issues;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        std::string_view line = std::string_view(log).substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        int lineNumber = 0;
        std::string_view message;
        if (parseLocatedLine(line, &lineNumber, &message)) {
            std::string prefix;
            int original = lineOf(lineNumber, &prefix);
            issues.push_back({stage, original, prefix + std::string(message)});
        } else {
            issues.push_back({stage, QelShaderIssues::NoLine, std::string(line)});
        }
    }
    return issues;
}

// The info log of a shader or program object, read with its pair of GL functions.
template <typename GetParameter, typename GetLog>
std::string infoLog(GLuint object, GetParameter getParameter, GetLog getLog)
{
    GLint length = 0;
    getParameter(object, GL_INFO_LOG_LENGTH, &length);
    std::string log((size_t)std::max(length, 1), '\0');
    GLsizei written = 0;
    getLog(object, (GLsizei)log.size(), &written, log.data());
    log.resize((size_t)written);
    return log;
}

std::string shaderLog(GLuint shader)
{
    return infoLog(shader, glGetShaderiv, glGetShaderInfoLog);
}

std::string programLog(GLuint program)
{
    return infoLog(program, glGetProgramiv, glGetProgramInfoLog);
}

// Whether the line is a #version directive.
bool isVersionLine(std::string_view line)
{
    size_t i = skipBlanks(line, 0);
    if (i >= line.size() || line[i] != '#')
        return false;
    i = skipBlanks(line, i + 1);
    return line.substr(i, 7) == "version" && (i + 7 == line.size() || !isIdentifierCharacter(line[i + 7]));
}

// Gives a geometry stage the version line it is compiled with, keeping the line count.
void setGeometryVersion(qel::gl::ExpandedSource &source)
{
    size_t lineStart = 0;
    while (lineStart <= source.text.size()) {
        size_t lineEnd = source.text.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = source.text.size();
        std::string_view line = std::string_view(source.text).substr(lineStart, lineEnd - lineStart);
        if (isVersionLine(line)) {
            source.text.replace(lineStart, lineEnd - lineStart, "#version 150 compatibility");
            return;
        }
        size_t first = skipBlanks(line, 0);
        if (first < line.size() && line.substr(first, 2) != "//")
            break;  // the version line must come first
        lineStart = lineEnd + 1;
    }
    source.text.insert(0, "#version 150 compatibility\n");
    source.lines.insert(source.lines.begin(), {QelShaderIssues::NoLine, "", 0});
}

// Whether the text declares a layout for its inputs or outputs: `layout(...) in;`.
bool declaresLayout(std::string_view text, std::string_view direction)
{
    for (size_t at = text.find("layout"); at != std::string_view::npos; at = text.find("layout", at + 1)) {
        if (at > 0 && isIdentifierCharacter(text[at - 1]))
            continue;
        size_t i = text.find_first_not_of(" \t\r\n", at + 6);
        if (i == std::string_view::npos || text[i] != '(')
            continue;
        size_t close = text.find(')', i);
        if (close == std::string_view::npos)
            return false;
        i = text.find_first_not_of(" \t\r\n", close + 1);
        if (i == std::string_view::npos || text.substr(i, direction.size()) != direction)
            continue;
        i += direction.size();
        if (i < text.size() && isIdentifierCharacter(text[i]))
            continue;
        i = text.find_first_not_of(" \t\r\n", i);
        if (i != std::string_view::npos && text[i] == ';')
            return true;
    }
    return false;
}

// Compiles a stage text that has been expanded; the caches' lock is not held.
std::unique_ptr<CompiledStage> compile(GLenum stage, const qel::gl::ExpandedSource &source)
{
    auto compiled = std::make_unique<CompiledStage>();
    compiled->name = 0;
    compiled->declaresInputLayout = stage == GL_GEOMETRY_SHADER && declaresLayout(source.text, "in");
    compiled->declaresOutputLayout = stage == GL_GEOMETRY_SHADER && declaresLayout(source.text, "out");
    GLuint shader = glCreateShader(stage);
    if (!shader) {
        compiled->issues.push_back({stageOf(stage), QelShaderIssues::NoLine, "Couldn't create a shader object."});
        return compiled;
    }
    const char *text = source.text.c_str();
    GLint length = (GLint)source.text.size();
    glShaderSource(shader, 1, &text, &length);
    glCompileShader(shader);
    GLint status = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status == GL_TRUE) {
        compiled->name = shader;
        return compiled;
    }
    compiled->issues = parseLog(shaderLog(shader), stageOf(stage), [&](int line, std::string *prefix) {
        return source.originalLine(line, prefix);
    });
    if (compiled->issues.empty())
        compiled->issues.push_back({stageOf(stage), QelShaderIssues::NoLine, "The stage didn't compile."});
    glDeleteShader(shader);
    return compiled;
}

const CompiledStage *compiledStage(GLenum stage, std::string_view source, bool *isNew)
{
    Caches &c = caches();
    *isNew = false;
    unsigned generation = qel::gl::includeGeneration();
    {
        std::lock_guard<std::mutex> guard(c.lock);
        auto given = c.byGivenText.find(StageTextView{stage, source});
        if (given != c.byGivenText.end() && given->second.includeGeneration == generation)
            return given->second.stage;
    }

    qel::gl::ExpandedSource expanded = qel::gl::expandIncludes(source);
    if (stage == GL_GEOMETRY_SHADER)
        setGeometryVersion(expanded);

    const CompiledStage *result = nullptr;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        auto found = c.byCompiledText.find(StageTextView{stage, expanded.text});
        if (found != c.byCompiledText.end())
            result = found->second.get();
    }
    if (!result) {
        std::unique_ptr<CompiledStage> made;
        if (!expanded.problems.empty()) {
            made = std::make_unique<CompiledStage>();
            made->name = 0;
            made->declaresInputLayout = made->declaresOutputLayout = false;
            for (const auto &problem : expanded.problems)
                made->issues.push_back({stageOf(stage), problem.line, problem.message});
        } else {
            made = compile(stage, expanded);
        }
        std::lock_guard<std::mutex> guard(c.lock);
        auto inserted = c.byCompiledText.emplace(StageText{stage, expanded.text}, nullptr);
        if (inserted.second) {
            inserted.first->second = std::move(made);
            *isNew = true;
            if (inserted.first->second->name)
                c.byName[inserted.first->second->name] = inserted.first->second.get();
        }
        result = inserted.first->second.get();
    }
    std::lock_guard<std::mutex> guard(c.lock);
    c.byGivenText[StageText{stage, std::string(source)}] = {generation, result};
    return result;
}

GLenum inputPrimitive(int elementAssemblyMethod)
{
    switch (elementAssemblyMethod) {
    case 0:
    case 1:
    case 2:
        return GL_TRIANGLES;
    case 3:
    case 4:
        return GL_LINES;
    default:
        return GL_POINTS;
    }
}

// A geometry stage that only declares the layouts a geometry text left out.
GLuint layoutStage(QelGlContextObj context, const CompiledStage &geometry, GLenum primitive, unsigned outputPrimitives)
{
    std::string text = "#version 150 compatibility\n";
    if (!geometry.declaresInputLayout)
        text += std::string("layout(") +
                (primitive == GL_TRIANGLES ? "triangles" : primitive == GL_LINES ? "lines" : "points") + ") in;\n";
    if (!geometry.declaresOutputLayout) {
        GLint maxVertices = 256;
        glGetIntegerv(GL_MAX_GEOMETRY_OUTPUT_VERTICES, &maxVertices);
        long vertices = std::clamp<long>(3l * std::max(outputPrimitives, 1u), 3, maxVertices);
        text += "layout(triangle_strip, max_vertices = " + std::to_string(vertices) + ") out;\n";
    }
    return QelGlShader_use(context, GL_GEOMETRY_SHADER, text, nullptr);
}

// The stage a link message is about, from the stage it names.
QelShaderFile::Stage linkMessageStage(const std::string &message, bool hasGeometry, bool hasFragment)
{
    if (message.find("fragment") != std::string::npos && hasFragment)
        return QelShaderFile::Fragment;
    if (message.find("geometry") != std::string::npos && hasGeometry)
        return QelShaderFile::Geometry;
    return QelShaderFile::Vertex;
}

std::unique_ptr<QelGlUniformTable> uniformTable(GLuint program)
{
    auto table = std::make_unique<QelGlUniformTable>();
    GLint count = 0, maxLength = 0;
    glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
    glGetProgramiv(program, GL_ACTIVE_UNIFORM_MAX_LENGTH, &maxLength);
    std::string name((size_t)std::max(maxLength, 1), '\0');
    for (GLint i = 0; i < count; ++i) {
        GLsizei length = 0;
        GLint size = 0;
        GLenum type = 0;
        glGetActiveUniform(program, (GLuint)i, (GLsizei)name.size(), &length, &size, &type, name.data());
        std::string uniform(name.data(), (size_t)length);
        GLint location = glGetUniformLocation(program, uniform.c_str());
        if (location < 0)
            continue;  // built-in state or a block member: no location
        table->locations[uniform] = location;
        // An array is reported as "x[0]": "x" names it too, and every element has a name.
        if (uniform.size() > 3 && uniform.compare(uniform.size() - 3, 3, "[0]") == 0) {
            std::string base = uniform.substr(0, uniform.size() - 3);
            table->locations[base] = location;
            for (GLint element = 1; element < size; ++element) {
                std::string elementName = base + "[" + std::to_string(element) + "]";
                GLint elementLocation = glGetUniformLocation(program, elementName.c_str());
                if (elementLocation >= 0)
                    table->locations[elementName] = elementLocation;
            }
        }
    }
    return table;
}

std::unique_ptr<LinkedProgram> link(QelGlContextObj context, const ProgramKey &key)
{
    auto linked = std::make_unique<LinkedProgram>();
    linked->program = {0, nullptr};
    const CompiledStage *geometry = nullptr;
    if (key.geometry) {
        std::lock_guard<std::mutex> guard(caches().lock);
        auto found = caches().byName.find(key.geometry);
        if (found != caches().byName.end())
            geometry = found->second;
    }
    GLuint layout = 0;
    if (geometry && (!geometry->declaresInputLayout || !geometry->declaresOutputLayout))
        layout = layoutStage(context, *geometry, key.inputPrimitive, key.outputPrimitives);

    GLuint program = glCreateProgram();
    if (!program) {
        linked->issues.push_back({QelShaderFile::Vertex, QelShaderIssues::NoLine, "Couldn't create a program object."});
        return linked;
    }
    for (GLuint shader : {key.vertex, key.geometry, layout, key.fragment})
        if (shader)
            glAttachShader(program, shader);
    glBindAttribLocation(program, 0, "position");
    glLinkProgram(program);
    GLint status = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &status);
    if (status != GL_TRUE) {
        std::string log = programLog(program);
        for (auto &issue : parseLog(log, QelShaderFile::Vertex, [](int, std::string *) { return QelShaderIssues::NoLine; }))
            linked->issues.push_back({linkMessageStage(issue.message, key.geometry, key.fragment), issue.lineNumber,
                                      issue.message});
        if (linked->issues.empty())
            linked->issues.push_back({QelShaderFile::Vertex, QelShaderIssues::NoLine, "The program didn't link."});
        glDeleteProgram(program);
        return linked;
    }
    linked->table = uniformTable(program);
    linked->program = {program, linked->table.get()};
    return linked;
}

}  // namespace

// --- Shader stages and programs ----------------------------------------------------------------

GLuint QelGlShader_use(QelGlContextObj context, GLenum stage, std::string_view source, QelShaderIssues *issues)
{
    if (!context)
        return 0;
    if (stage != GL_VERTEX_SHADER && stage != GL_GEOMETRY_SHADER && stage != GL_FRAGMENT_SHADER) {
        QelLog("QelGlPool", __LINE__, "QelGlShader_use", "Error: Unknown shader stage %s.",
               qel::gl::constantName(stage).c_str());
        return 0;
    }
    bool isNew = false;
    const CompiledStage *compiled = compiledStage(stage, source, &isNew);
    if (!compiled->name) {
        if (issues)
            replayIssues(compiled->issues, issues);
        else if (isNew)
            logIssues("QelGlShader_use", "Couldn't compile a shader stage:", compiled->issues);
    }
    return compiled->name;
}

QelGlProgram QelGlProgram_use(QelGlContextObj context, const char *label, GLuint vertexShader, GLuint geometryShader,
                              GLuint fragmentShader, int elementAssemblyMethod,
                              unsigned int expectedOutputPrimitiveCount, QelShaderIssues *issues)
{
    if (!context)
        return {0, nullptr};
    if (!vertexShader) {
        if (issues)
            issues->addIssue(QelShaderFile::Vertex, QelShaderIssues::NoLine, "The program has no vertex stage.");
        else
            QelLog("QelGlPool", __LINE__, "QelGlProgram_use", "Error: Program '%s' has no vertex stage.",
                   label ? label : "");
        return {0, nullptr};
    }
    ProgramKey key{vertexShader, geometryShader, fragmentShader, 0, 0};
    if (geometryShader) {
        key.inputPrimitive = inputPrimitive(elementAssemblyMethod);
        key.outputPrimitives = expectedOutputPrimitiveCount;
    }
    Caches &c = caches();
    const LinkedProgram *linked = nullptr;
    bool isNew = false;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        auto found = c.programs.find(key);
        if (found != c.programs.end())
            linked = found->second.get();
    }
    if (!linked) {
        std::unique_ptr<LinkedProgram> made = link(context, key);
        std::lock_guard<std::mutex> guard(c.lock);
        auto inserted = c.programs.emplace(key, nullptr);
        if (inserted.second) {
            inserted.first->second = std::move(made);
            isNew = true;
        }
        linked = inserted.first->second.get();
    }
    if (!linked->program.programName) {
        if (issues)
            replayIssues(linked->issues, issues);
        else if (isNew)
            logIssues("QelGlProgram_use", ("Couldn't link program '" + std::string(label ? label : "") + "':").c_str(),
                      linked->issues);
    }
    return linked->program;
}

GLint QelGlProgram_getUniformLocation(QelGlProgram program, std::string_view name)
{
    if (!program.uniformTable)
        return -1;
    auto found = program.uniformTable->locations.find(name);
    return found == program.uniformTable->locations.end() ? -1 : found->second;
}
namespace qel::gl {

ProgramCacheSizes programCacheSizes()
{
    Caches &c = caches();
    std::lock_guard<std::mutex> guard(c.lock);
    return {c.byCompiledText.size(), c.programs.size()};
}

}  // namespace qel::gl
