#include "platform/gl/QelGlProgram.hh"

#include "platform/QelLog.h"
#include "platform/QelLogInput.hh"
#include "platform/gl/QelGl.hh"
#include "platform/gl/QelGlContext.hh"
#include "platform/gl/QelShaderFile.hh"

#include <ctype.h>
#include <stdlib.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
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

// The entries that nobody holds, least recently used first: an entry is in the list while
// its reference count is 0, and the caches free the front ones past their limit.
template <typename Entry>
struct UnusedEntries {
    std::list<Entry *> entries;

    void add(Entry *entry) { entry->unusedAt = entries.insert(entries.end(), entry); }
    // Marks an entry as used now: an unused one moves to the back.
    void touch(Entry *entry)
    {
        if (entry->references == 0)
            entries.splice(entries.end(), entries, entry->unusedAt);
    }
    void retain(Entry *entry)
    {
        if (entry->references++ == 0)
            entries.erase(entry->unusedAt);
    }
    void release(Entry *entry)
    {
        if (--entry->references == 0)
            add(entry);
    }
    void remove(Entry *entry)
    {
        if (entry->references == 0)
            entries.erase(entry->unusedAt);
    }
};

struct CompiledStage {
    GLuint name = 0;
    bool declaresInputLayout = false;
    bool declaresOutputLayout = false;
    std::vector<QelShaderIssues::Issue> issues;
    // The holders: shaders and callers that retained the stage, and the programs linked from
    // it (a failure, name 0, has none).
    long references = 0;
    std::list<CompiledStage *>::iterator unusedAt;
    const StageText *compiledText = nullptr;  // its key in byCompiledText
    std::vector<StageText> givenTexts;        // the keys of byGivenText that lead to it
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
    QelGlProgram program = {0, nullptr};
    std::unique_ptr<QelGlUniformTable> table;
    std::vector<QelShaderIssues::Issue> issues;
    GLuint layoutStage = 0;  // the geometry layouts it was linked with, retained for it
    // The stages of its key that it holds a reference to (failures too: the key names them, and
    // a freed stage's name may be given to a new one). The holders of the program itself:
    // shaders and callers that retained it.
    std::vector<CompiledStage *> stages;
    long references = 0;
    std::list<LinkedProgram *>::iterator unusedAt;
    ProgramKey key;
};

// What a look-up hands out, copied under the caches' lock (an entry nobody holds may be
// freed as soon as the lock is given back): the issues only of a failure.
struct StageUse {
    GLuint name = 0;
    std::vector<QelShaderIssues::Issue> issues;
};

struct ProgramUse {
    QelGlProgram program = {0, nullptr};
    std::vector<QelShaderIssues::Issue> issues;
};

// Deletes GL shader and program objects on the context soon, from any thread and with any
// locks held.
void deleteSoon(std::vector<GLuint> shaders, std::vector<GLuint> programs)
{
    if (shaders.empty() && programs.empty())
        return;
    QelGlContext_performSoon([shaders = std::move(shaders), programs = std::move(programs)](QelGlContextObj) {
        for (GLuint program : programs)
            glDeleteProgram(program);
        for (GLuint shader : shaders)
            glDeleteShader(shader);
    });
}

struct Caches {
    std::mutex lock;
    // By the text as the caller gave it (valid while the include table is unchanged), and by
    // the text as compiled.
    struct Given {
        unsigned includeGeneration;
        CompiledStage *stage;
    };
    std::unordered_map<StageText, Given, StageTextHash, StageTextEqual> byGivenText;
    std::unordered_map<StageText, std::unique_ptr<CompiledStage>, StageTextHash, StageTextEqual> byCompiledText;
    std::unordered_map<GLuint, CompiledStage *> byName;
    std::map<ProgramKey, std::unique_ptr<LinkedProgram>> programs;
    std::unordered_map<GLuint, LinkedProgram *> programsByName;

    UnusedEntries<CompiledStage> unusedStages;
    UnusedEntries<LinkedProgram> unusedPrograms;
    size_t mostUnusedStages = qel::gl::kMostUnusedStages;
    size_t mostUnusedPrograms = qel::gl::kMostUnusedPrograms;

    // Records that the given text leads to the stage.
    void rememberGivenText(GLenum stage, std::string_view source, unsigned generation, CompiledStage *entry)
    {
        auto [given, inserted] = byGivenText.try_emplace(StageText{stage, std::string(source)}, Given{generation, entry});
        if (!inserted) {
            CompiledStage *previous = std::exchange(given->second, Given{generation, entry}).stage;
            if (previous == entry)
                return;
            auto &texts = previous->givenTexts;
            const StageText &key = given->first;
            auto text = std::find_if(texts.begin(), texts.end(),
                                     [&](const StageText &t) { return StageTextEqual()(t, key); });
            if (text != texts.end())
                texts.erase(text);
        }
        entry->givenTexts.push_back(given->first);
    }

    // Hands the stage out: with a reference counted for the caller, or marked as used now.
    StageUse handOut(CompiledStage *entry, bool retain)
    {
        if (retain && entry->name)
            unusedStages.retain(entry);
        else
            unusedStages.touch(entry);
        StageUse use;
        use.name = entry->name;
        if (!entry->name)
            use.issues = entry->issues;
        return use;
    }

    ProgramUse handOut(LinkedProgram *entry, bool retain)
    {
        if (retain && entry->program.programName)
            unusedPrograms.retain(entry);
        else
            unusedPrograms.touch(entry);
        ProgramUse use;
        use.program = entry->program;
        if (!entry->program.programName)
            use.issues = entry->issues;
        return use;
    }

    // The stage of a name the pool compiled; NULL for any other name.
    CompiledStage *stageNamed(GLuint name)
    {
        auto found = byName.find(name);
        return found == byName.end() ? nullptr : found->second;
    }

    // The program of a name the pool linked; NULL for any other name.
    LinkedProgram *programNamed(GLuint name)
    {
        auto found = programsByName.find(name);
        return found == programsByName.end() ? nullptr : found->second;
    }

    // Frees the least recently used entries that nobody holds beyond the limits, programs
    // first (which lets their stages go); the GL names to delete go to the vectors.
    void trim(std::vector<GLuint> &deadShaders, std::vector<GLuint> &deadPrograms)
    {
        while (unusedPrograms.entries.size() > mostUnusedPrograms) {
            LinkedProgram *entry = unusedPrograms.entries.front();
            unusedPrograms.remove(entry);
            if (entry->program.programName) {
                programsByName.erase(entry->program.programName);
                deadPrograms.push_back(entry->program.programName);
            }
            for (CompiledStage *stage : entry->stages)
                unusedStages.release(stage);
            programs.erase(entry->key);
        }
        while (unusedStages.entries.size() > mostUnusedStages) {
            CompiledStage *entry = unusedStages.entries.front();
            unusedStages.remove(entry);
            for (const StageText &text : entry->givenTexts) {
                auto given = byGivenText.find(text);
                if (given != byGivenText.end() && given->second.stage == entry)
                    byGivenText.erase(given);
            }
            if (entry->name) {
                byName.erase(entry->name);
                deadShaders.push_back(entry->name);
            }
            byCompiledText.erase(byCompiledText.find(StageTextEqual::view(*entry->compiledText)));
        }
    }
};

// Made on first use and never destroyed, so that a shader released while the process exits
// (by a static object's destructor) still finds the books.
Caches &caches()
{
    static Caches *c = new Caches;
    return *c;
}

// Trims the caches (the caller holds their lock) into the vectors, whose names the caller
// deletes once the lock is given back.
struct Trimming {
    std::vector<GLuint> deadShaders, deadPrograms;
    void trim(Caches &c) { c.trim(deadShaders, deadPrograms); }
    ~Trimming() { deleteSoon(std::move(deadShaders), std::move(deadPrograms)); }
};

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

// A log line of the form "0:12(5): error: ...": the source string (0), the line number (12)
// and the message.
bool parseLocatedLine(std::string_view line, int *sourceString, int *lineNumber, std::string_view *message)
{
    size_t i = skipBlanks(line, 0), end;
    if ((end = skipDigits(line, i)) == i || end >= line.size() || line[end] != ':')
        return false;
    *sourceString = atoi(std::string(line.substr(i, end - i)).c_str());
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

// The lines of a compiler or linker log; `lineOf` maps the source string and line number of a
// located line (other lines get NoLine).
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
        int sourceString = 0, lineNumber = 0;
        std::string_view message;
        if (parseLocatedLine(line, &sourceString, &lineNumber, &message)) {
            std::string prefix;
            int original = lineOf(sourceString, lineNumber, &prefix);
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
    compiled->issues =
        parseLog(shaderLog(shader), stageOf(stage), [&](int sourceString, int line, std::string *prefix) {
            return source.originalLine(sourceString, line, prefix);
        });
    if (compiled->issues.empty())
        compiled->issues.push_back({stageOf(stage), QelShaderIssues::NoLine, "The stage didn't compile."});
    glDeleteShader(shader);
    return compiled;
}

// The stage of a text, from the caches or compiled; with a reference counted for the caller
// when `retain` is set.
StageUse findOrCompile(GLenum stage, std::string_view source, bool retain)
{
    Caches &c = caches();
    unsigned generation = qel::gl::includeGeneration();
    {
        std::lock_guard<std::mutex> guard(c.lock);
        auto given = c.byGivenText.find(StageTextView{stage, source});
        if (given != c.byGivenText.end() && given->second.includeGeneration == generation)
            return c.handOut(given->second.stage, retain);
    }

    qel::gl::ExpandedSource expanded = qel::gl::expandIncludes(source);
    if (stage == GL_GEOMETRY_SHADER)
        setGeometryVersion(expanded);
    {
        std::lock_guard<std::mutex> guard(c.lock);
        auto found = c.byCompiledText.find(StageTextView{stage, expanded.text});
        if (found != c.byCompiledText.end()) {
            c.rememberGivenText(stage, source, generation, found->second.get());
            return c.handOut(found->second.get(), retain);
        }
    }

    std::unique_ptr<CompiledStage> made;
    if (!expanded.problems.empty()) {
        made = std::make_unique<CompiledStage>();
        for (const auto &problem : expanded.problems)
            made->issues.push_back({stageOf(stage), expanded.callerLineNumber(problem.line), problem.message});
    } else {
        made = compile(stage, expanded);
    }
    Trimming trimming;
    std::lock_guard<std::mutex> guard(c.lock);
    auto inserted = c.byCompiledText.emplace(StageText{stage, expanded.text}, nullptr);
    CompiledStage *entry = inserted.first->second.get();
    if (inserted.second) {
        entry = made.get();
        entry->compiledText = &inserted.first->first;
        inserted.first->second = std::move(made);
        if (entry->name)
            c.byName[entry->name] = entry;
        c.unusedStages.add(entry);
    } else if (made->name) {
        trimming.deadShaders.push_back(made->name);  // compiled meanwhile: the first one stays
    }
    c.rememberGivenText(stage, source, generation, entry);
    StageUse use = c.handOut(entry, retain);
    trimming.trim(c);
    return use;
}

// QelGlShader_use, with a reference counted for the caller when `retain` is set.
GLuint useShader(QelGlContextObj context, GLenum stage, std::string_view source, QelShaderIssues *issues, bool retain)
{
    if (!context)
        return 0;
    if (stage != GL_VERTEX_SHADER && stage != GL_GEOMETRY_SHADER && stage != GL_FRAGMENT_SHADER) {
        QelLog("QelGlPool", __LINE__, "QelGlShader_use", "Error: Unknown shader stage %s.",
               qel::gl::constantName(stage).c_str());
        return 0;
    }
    StageUse use = findOrCompile(stage, source, retain);
    if (!use.name) {
        if (issues)
            replayIssues(use.issues, issues);
        else
            logIssues("QelGlShader_use", "Couldn't compile a shader stage:", use.issues);
    }
    return use.name;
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

// A geometry stage that only declares the layouts a geometry text left out, with a reference
// counted for the program that is linked with it.
GLuint layoutStage(QelGlContextObj context, bool declaresInputLayout, bool declaresOutputLayout, GLenum primitive,
                   unsigned outputPrimitives)
{
    std::string text = "#version 150 compatibility\n";
    if (!declaresInputLayout)
        text += std::string("layout(") +
                (primitive == GL_TRIANGLES ? "triangles" : primitive == GL_LINES ? "lines" : "points") + ") in;\n";
    if (!declaresOutputLayout) {
        GLint maxVertices = 256;
        glGetIntegerv(GL_MAX_GEOMETRY_OUTPUT_VERTICES, &maxVertices);
        long vertices = std::clamp<long>(3l * std::max(outputPrimitives, 1u), 3, maxVertices);
        text += "layout(triangle_strip, max_vertices = " + std::to_string(vertices) + ") out;\n";
    }
    return useShader(context, GL_GEOMETRY_SHADER, text, nullptr, true);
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
    linked->key = key;
    bool hasGeometry = false, declaresInputLayout = false, declaresOutputLayout = false;
    if (key.geometry) {
        Caches &c = caches();
        std::lock_guard<std::mutex> guard(c.lock);
        if (const CompiledStage *geometry = c.stageNamed(key.geometry)) {
            hasGeometry = true;
            declaresInputLayout = geometry->declaresInputLayout;
            declaresOutputLayout = geometry->declaresOutputLayout;
        }
    }
    if (hasGeometry && (!declaresInputLayout || !declaresOutputLayout))
        linked->layoutStage =
            layoutStage(context, declaresInputLayout, declaresOutputLayout, key.inputPrimitive, key.outputPrimitives);

    GLuint program = glCreateProgram();
    if (!program) {
        linked->issues.push_back({QelShaderFile::Vertex, QelShaderIssues::NoLine, "Couldn't create a program object."});
        return linked;
    }
    for (GLuint shader : {key.vertex, key.geometry, linked->layoutStage, key.fragment})
        if (shader)
            glAttachShader(program, shader);
    glBindAttribLocation(program, 0, "position");
    glLinkProgram(program);
    GLint status = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &status);
    if (status != GL_TRUE) {
        std::string log = programLog(program);
        for (auto &issue : parseLog(log, QelShaderFile::Vertex, [](int, int, std::string *) { return QelShaderIssues::NoLine; }))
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

// The program of the key, from the cache or linked; with a reference counted for the caller
// when `retain` is set.
ProgramUse findOrLink(QelGlContextObj context, const ProgramKey &key, bool retain)
{
    Caches &c = caches();
    {
        std::lock_guard<std::mutex> guard(c.lock);
        auto found = c.programs.find(key);
        if (found != c.programs.end())
            return c.handOut(found->second.get(), retain);
    }
    std::unique_ptr<LinkedProgram> made = link(context, key);
    Trimming trimming;
    std::lock_guard<std::mutex> guard(c.lock);
    auto inserted = c.programs.emplace(key, nullptr);
    LinkedProgram *entry = inserted.first->second.get();
    if (inserted.second) {
        entry = made.get();
        inserted.first->second = std::move(made);
        for (GLuint name : {key.vertex, key.geometry, key.fragment})
            if (CompiledStage *stage = name ? c.stageNamed(name) : nullptr) {
                c.unusedStages.retain(stage);
                entry->stages.push_back(stage);
            }
        if (CompiledStage *layout = entry->layoutStage ? c.stageNamed(entry->layoutStage) : nullptr)
            entry->stages.push_back(layout);  // retained when it was made
        if (entry->program.programName)
            c.programsByName[entry->program.programName] = entry;
        c.unusedPrograms.add(entry);
    } else {
        // Linked meanwhile: the first one stays.
        if (made->program.programName)
            trimming.deadPrograms.push_back(made->program.programName);
        if (CompiledStage *layout = made->layoutStage ? c.stageNamed(made->layoutStage) : nullptr)
            c.unusedStages.release(layout);
    }
    ProgramUse use = c.handOut(entry, retain);
    trimming.trim(c);
    return use;
}

// QelGlProgram_use, with a reference counted for the caller when `retain` is set.
QelGlProgram useProgram(QelGlContextObj context, const char *label, GLuint vertexShader, GLuint geometryShader,
                        GLuint fragmentShader, int elementAssemblyMethod, unsigned int expectedOutputPrimitiveCount,
                        QelShaderIssues *issues, bool retain)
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
    ProgramUse use = findOrLink(context, key, retain);
    if (!use.program.programName) {
        if (issues)
            replayIssues(use.issues, issues);
        else
            logIssues("QelGlProgram_use", ("Couldn't link program '" + std::string(label ? label : "") + "':").c_str(),
                      use.issues);
    }
    return use.program;
}

// Counts a reference to the entry of a name (retain) or gives one back, for the retain and
// release functions of stages and programs.
template <typename Entry>
void countReference(Entry *(Caches::*named)(GLuint), UnusedEntries<Entry> Caches::*unused, GLuint name, bool retain,
                    const char *function, const char *what)
{
    if (!name)
        return;
    Caches &c = caches();
    Trimming trimming;
    std::lock_guard<std::mutex> guard(c.lock);
    Entry *entry = (c.*named)(name);
    if (retain) {
        if (entry)
            (c.*unused).retain(entry);
        else
            QelLog("QelGlPool", __LINE__, function, "Warning: %s %u isn't from the GL pool; ignoring the retain.", what,
                   name);
    } else if (entry && entry->references > 0) {
        (c.*unused).release(entry);
        trimming.trim(c);
    } else {
        QelLog("QelGlPool", __LINE__, function, "Warning: %s %u was released without a reference; ignoring the release.",
               what, name);
    }
}

}  // namespace

// --- Shader stages and programs ----------------------------------------------------------------

GLuint QelGlShader_use(QelGlContextObj context, GLenum stage, std::string_view source, QelShaderIssues *issues)
{
    return useShader(context, stage, source, issues, false);
}

QelGlProgram QelGlProgram_use(QelGlContextObj context, const char *label, GLuint vertexShader, GLuint geometryShader,
                              GLuint fragmentShader, int elementAssemblyMethod,
                              unsigned int expectedOutputPrimitiveCount, QelShaderIssues *issues)
{
    return useProgram(context, label, vertexShader, geometryShader, fragmentShader, elementAssemblyMethod,
                      expectedOutputPrimitiveCount, issues, false);
}

void QelGlShader_retain(GLuint name)
{
    countReference(&Caches::stageNamed, &Caches::unusedStages, name, true, "QelGlShader_retain", "Shader");
}

void QelGlShader_release(GLuint name)
{
    countReference(&Caches::stageNamed, &Caches::unusedStages, name, false, "QelGlShader_release", "Shader");
}

void QelGlProgram_retain(GLuint programName)
{
    countReference(&Caches::programNamed, &Caches::unusedPrograms, programName, true, "QelGlProgram_retain",
                   "Program");
}

void QelGlProgram_release(GLuint programName)
{
    countReference(&Caches::programNamed, &Caches::unusedPrograms, programName, false, "QelGlProgram_release",
                   "Program");
}

GLint QelGlProgram_getUniformLocation(QelGlProgram program, std::string_view name)
{
    if (!program.uniformTable)
        return -1;
    auto found = program.uniformTable->locations.find(name);
    return found == program.uniformTable->locations.end() ? -1 : found->second;
}

namespace qel::gl {

GLuint useShaderRetained(QelGlContextObj context, GLenum stage, std::string_view source, QelShaderIssues *issues)
{
    return useShader(context, stage, source, issues, true);
}

QelGlProgram useProgramRetained(QelGlContextObj context, const char *label, GLuint vertexShader,
                                GLuint geometryShader, GLuint fragmentShader, int elementAssemblyMethod,
                                unsigned int expectedOutputPrimitiveCount, QelShaderIssues *issues)
{
    return useProgram(context, label, vertexShader, geometryShader, fragmentShader, elementAssemblyMethod,
                      expectedOutputPrimitiveCount, issues, true);
}

ProgramCacheSizes programCacheSizes()
{
    Caches &c = caches();
    std::lock_guard<std::mutex> guard(c.lock);
    return {c.byCompiledText.size(), c.programs.size(), c.unusedStages.entries.size(),
            c.unusedPrograms.entries.size()};
}

void setProgramCacheLimits(size_t unusedStages, size_t unusedPrograms)
{
    Caches &c = caches();
    Trimming trimming;
    std::lock_guard<std::mutex> guard(c.lock);
    c.mostUnusedStages = std::max<size_t>(unusedStages, 1);
    c.mostUnusedPrograms = std::max<size_t>(unusedPrograms, 1);
    trimming.trim(c);
}

}  // namespace qel::gl
