#include "platform/gl/QelGlPool.h"

#include "platform/QelLog.h"

#include <ctype.h>
#include <stdlib.h>

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct QelGlUniformTable {
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };
    std::unordered_map<std::string, GLint, Hash, std::equal_to<>> locations;
};

namespace {

constexpr double kMaxIdleSeconds = 30;

std::string constantName(GLenum constant)
{
    char *name = QelGl_stringForConstant(constant);
    std::string text = name;
    free(name);
    return text;
}

// Logs the GL errors that are pending before a call whose own error the pool checks, so that
// they are neither mistaken for its failure nor lost.
void reportPendingErrors(QelGlContextObj context, const char *function)
{
    _QGL(context, "QelGlPool", __LINE__, function);
}

// Deletes GL objects on the context soon, from any thread and with any locks held.
void deleteSoon(std::vector<GLuint> textures, std::vector<GLuint> buffers)
{
    if (textures.empty() && buffers.empty())
        return;
    QelGlContext_performSoon([textures = std::move(textures), buffers = std::move(buffers)](QelGlContextObj) {
        if (!textures.empty())
            glDeleteTextures((GLsizei)textures.size(), textures.data());
        if (!buffers.empty())
            glDeleteBuffers((GLsizei)buffers.size(), buffers.data());
    });
}

// --- Textures and buffers: the books -------------------------------------------------------

struct TextureKey {
    GLenum internalFormat;
    unsigned short width, height;
    bool operator<(const TextureKey &o) const
    {
        return std::tie(internalFormat, width, height) < std::tie(o.internalFormat, o.width, o.height);
    }
};

struct IdleTexture {
    GLuint name;
    TextureKey key;
    size_t bytes;
    double since;
};

struct RetainedTexture {
    long references;
    QelGlTextureFreeCallback freeCallback;
    void *freeCallbackContext;
};

struct BufferInfo {
    int kind;
    size_t capacity;
    long references;
};

struct IdleBuffer {
    GLuint name;
    int kind;
    size_t capacity;
    double since;
};

struct Books {
    std::mutex lock;
    size_t textureByteCap = 256u << 20;
    size_t bufferByteCap = 32u << 20;

    std::list<IdleTexture> idleTextures;  // least recently released first
    std::multimap<TextureKey, std::list<IdleTexture>::iterator> idleTexturesByKey;
    size_t idleTextureBytes = 0;
    std::unordered_map<GLuint, RetainedTexture> retainedTextures;

    std::unordered_map<GLuint, BufferInfo> buffers;  // every buffer the pool made
    std::list<IdleBuffer> idleBuffers;
    std::multimap<std::pair<int, size_t>, std::list<IdleBuffer>::iterator> idleBuffersBySize;
    size_t idleBufferBytes = 0;

    void removeIdleTexture(std::list<IdleTexture>::iterator it)
    {
        auto range = idleTexturesByKey.equal_range(it->key);
        for (auto i = range.first; i != range.second; ++i)
            if (i->second == it) {
                idleTexturesByKey.erase(i);
                break;
            }
        idleTextureBytes -= it->bytes;
        idleTextures.erase(it);
    }

    void removeIdleBuffer(std::list<IdleBuffer>::iterator it)
    {
        auto range = idleBuffersBySize.equal_range({it->kind, it->capacity});
        for (auto i = range.first; i != range.second; ++i)
            if (i->second == it) {
                idleBuffersBySize.erase(i);
                break;
            }
        idleBufferBytes -= it->capacity;
        idleBuffers.erase(it);
    }

    // Evicts what is over the caps or too old; returns the names to delete.
    void trim(std::vector<GLuint> &textures, std::vector<GLuint> &deadBuffers)
    {
        double oldest = QelLogGetElapsedTime() - kMaxIdleSeconds;
        while (!idleTextures.empty() &&
               (idleTextureBytes > textureByteCap || idleTextures.front().since < oldest)) {
            textures.push_back(idleTextures.front().name);
            removeIdleTexture(idleTextures.begin());
        }
        while (!idleBuffers.empty() && (idleBufferBytes > bufferByteCap || idleBuffers.front().since < oldest)) {
            deadBuffers.push_back(idleBuffers.front().name);
            buffers.erase(idleBuffers.front().name);
            removeIdleBuffer(idleBuffers.begin());
        }
    }
};

Books &books()
{
    static Books b;
    return b;
}

void setTextureDefaults(GLuint texture)
{
    glTextureParameteri(texture, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTextureParameteri(texture, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTextureParameteri(texture, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTextureParameteri(texture, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// Unbinds a pixel buffer from `target` for the life of the object, so that a NULL or client
// pointer means client memory.
class PixelBufferUnbinding {
public:
    PixelBufferUnbinding(GLenum target, GLenum binding) : target(target)
    {
        glGetIntegerv(binding, &previous);
        if (previous)
            glBindBuffer(target, 0);
    }
    ~PixelBufferUnbinding()
    {
        if (previous)
            glBindBuffer(target, (GLuint)previous);
    }

private:
    GLenum target;
    GLint previous = 0;
};

GLuint makeTexture(QelGlContextObj context, GLenum internalFormat, unsigned short width, unsigned short height,
                   GLenum format)
{
    reportPendingErrors(context, "QelGlTexturePool_use");
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    GLenum error;
    {
        PixelBufferUnbinding unbinding(GL_PIXEL_UNPACK_BUFFER, GL_PIXEL_UNPACK_BUFFER_BINDING);
        glTexImage2D(GL_TEXTURE_2D, 0, (GLint)internalFormat, width, height, 0, format, QelGlTexture_getType(format),
                     nullptr);
        error = glGetError();
    }
    glBindTexture(GL_TEXTURE_2D, (GLuint)previous);
    if (error != GL_NO_ERROR) {
        glDeleteTextures(1, &texture);
        QelLog("QelGlPool", __LINE__, "QelGlTexturePool_use",
               "Error: Couldn't allocate a %ux%u texture with internal format %s and format %s: %s.", width, height,
               constantName(internalFormat).c_str(), constantName(format).c_str(), constantName(error).c_str());
        return 0;
    }
    setTextureDefaults(texture);
    return texture;
}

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

void logIssues(const char *function, const char *what, const std::vector<QelShaderIssues::Issue> &issues)
{
    QelLog("QelGlPool", __LINE__, function, "Error: %s", what);
    for (const auto &issue : issues) {
        if (issue.lineNumber == QelShaderIssues::NoLine)
            QelLog("QelGlPool", __LINE__, function, "    %s shader: %s", QelShaderFile::stageName(issue.stage),
                   issue.message.c_str());
        else
            QelLog("QelGlPool", __LINE__, function, "    %s shader, line %d: %s", QelShaderFile::stageName(issue.stage),
                   issue.lineNumber, issue.message.c_str());
    }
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

// --- Textures ----------------------------------------------------------------------------------

GLuint QelGlTexturePool_use(QelGlContextObj context, GLenum internalFormat, unsigned short width, unsigned short height,
                            GLenum format)
{
    if (!context)
        return 0;
    int maxSize = QelGlContext_getMaxTextureSize();
    if (width == 0 || height == 0 || width > maxSize || height > maxSize) {
        QelLog("QelGlPool", __LINE__, "QelGlTexturePool_use",
               "Error: Can't make a %ux%u texture: each side must be 1 to GL_MAX_TEXTURE_SIZE (%d).", width, height,
               maxSize);
        return 0;
    }
    Books &b = books();
    GLuint texture = 0;
    std::vector<GLuint> deadTextures, deadBuffers;
    {
        std::lock_guard<std::mutex> guard(b.lock);
        auto found = b.idleTexturesByKey.find({internalFormat, width, height});
        if (found != b.idleTexturesByKey.end()) {
            texture = found->second->name;
            b.removeIdleTexture(found->second);
        }
        b.trim(deadTextures, deadBuffers);
    }
    deleteSoon(std::move(deadTextures), std::move(deadBuffers));
    if (texture) {
        setTextureDefaults(texture);
        return texture;
    }
    return makeTexture(context, internalFormat, width, height, format);
}

void QelGlTexture_retain(GLuint name, QelGlTextureFreeCallback freeCallback, void *freeCallbackContext)
{
    if (!name)
        return;
    Books &b = books();
    std::lock_guard<std::mutex> guard(b.lock);
    auto inserted = b.retainedTextures.emplace(name, RetainedTexture{0, freeCallback, freeCallbackContext});
    ++inserted.first->second.references;
}

void QelGlTexture_release(GLenum internalFormat, unsigned short width, unsigned short height, GLuint name,
                          GLenum target)
{
    if (!name)
        return;
    Books &b = books();
    RetainedTexture released{};
    std::vector<GLuint> deadTextures, deadBuffers;
    {
        std::lock_guard<std::mutex> guard(b.lock);
        auto found = b.retainedTextures.find(name);
        if (found == b.retainedTextures.end()) {
            QelLog("QelGlPool", __LINE__, "QelGlTexture_release",
                   "Warning: Texture %u was released without a reference; ignoring the release.", name);
            return;
        }
        if (--found->second.references > 0)
            return;
        released = found->second;
        b.retainedTextures.erase(found);
        if (!released.freeCallback) {
            if (target == GL_TEXTURE_2D) {
                TextureKey key{internalFormat, width, height};
                size_t bytes = (size_t)width * height * qel::gl::bytesPerPixel(internalFormat);
                b.idleTextures.push_back({name, key, bytes, QelLogGetElapsedTime()});
                b.idleTexturesByKey.emplace(key, std::prev(b.idleTextures.end()));
                b.idleTextureBytes += bytes;
            } else {
                deadTextures.push_back(name);
            }
            b.trim(deadTextures, deadBuffers);
        }
    }
    deleteSoon(std::move(deadTextures), std::move(deadBuffers));
    if (released.freeCallback) {
        QelGlTextureRecord record{name, internalFormat, target, width, height, 1, released.freeCallbackContext};
        released.freeCallback(reinterpret_cast<QelImage>(&record));
    }
}

GLenum QelGlTexture_getType(GLenum format)
{
    switch (format) {
    case GL_BGRA:
        return GL_UNSIGNED_INT_8_8_8_8_REV;
    case GL_YCBCR_422_APPLE:
        return GL_UNSIGNED_SHORT_8_8_APPLE;
    case GL_DEPTH_COMPONENT:
        return GL_UNSIGNED_SHORT;
    default:
        return GL_UNSIGNED_BYTE;
    }
}

unsigned char QelGlTexture_getChannelCount(GLenum format)
{
    switch (format) {
    case GL_RED:
    case GL_GREEN:
    case GL_BLUE:
    case GL_ALPHA:
    case GL_ALPHA8:
    case GL_ALPHA16F_ARB:
    case GL_ALPHA32F_ARB:
    case GL_LUMINANCE:
    case GL_LUMINANCE8:
    case GL_LUMINANCE16:
    case GL_LUMINANCE16F_ARB:
    case GL_LUMINANCE32F_ARB:
    case GL_INTENSITY:
    case GL_INTENSITY8:
    case GL_INTENSITY16F_ARB:
    case GL_INTENSITY32F_ARB:
    case GL_R8:
    case GL_R16:
    case GL_R16F:
    case GL_R32F:
    case GL_RED_INTEGER:
    case GL_STENCIL_INDEX:
    case GL_DEPTH_COMPONENT:
    case GL_DEPTH_COMPONENT16:
    case GL_DEPTH_COMPONENT24:
    case GL_DEPTH_COMPONENT32:
    case GL_DEPTH_COMPONENT32F:
        return 1;
    case GL_LUMINANCE_ALPHA:
    case GL_LUMINANCE8_ALPHA8:
    case GL_LUMINANCE16_ALPHA16:
    case GL_LUMINANCE_ALPHA16F_ARB:
    case GL_LUMINANCE_ALPHA32F_ARB:
    case GL_RG:
    case GL_RG8:
    case GL_RG16:
    case GL_RG16F:
    case GL_RG32F:
    case GL_DEPTH_STENCIL:
    case GL_YCBCR_422_APPLE:
        return 2;
    case GL_RGB:
    case GL_BGR:
    case GL_RGB4:
    case GL_RGB5:
    case GL_RGB8:
    case GL_RGB10:
    case GL_RGB12:
    case GL_RGB16:
    case GL_RGB16F_ARB:
    case GL_RGB32F_ARB:
    case GL_SRGB:
    case GL_SRGB8:
    case GL_RGB_INTEGER:
    case GL_RGB8UI_EXT:
    case GL_RGB16UI_EXT:
    case GL_RGB32UI_EXT:
    case GL_RGB8I_EXT:
    case GL_RGB16I_EXT:
    case GL_RGB32I_EXT:
        return 3;
    default:
        return 4;
    }
}

// --- Buffers -----------------------------------------------------------------------------------

GLuint QelGlPool_use(QelGlContextObj context, int kind, unsigned long size)
{
    if (!context)
        return 0;
    if (kind != QelGlPool_ArrayBuffer && kind != QelGlPool_ElementArrayBuffer) {
        QelLog("QelGlPool", __LINE__, "QelGlPool_use", "Error: Unknown buffer kind %d.", kind);
        return 0;
    }
    Books &b = books();
    GLuint buffer = 0;
    std::vector<GLuint> deadTextures, deadBuffers;
    {
        std::lock_guard<std::mutex> guard(b.lock);
        auto found = b.idleBuffersBySize.lower_bound({kind, (size_t)size});
        if (found != b.idleBuffersBySize.end() && found->first.first == kind &&
            found->first.second <= std::max<size_t>(2 * (size_t)size, 64)) {
            buffer = found->second->name;
            b.removeIdleBuffer(found->second);
        }
        b.trim(deadTextures, deadBuffers);
    }
    deleteSoon(std::move(deadTextures), std::move(deadBuffers));
    if (buffer)
        return buffer;

    reportPendingErrors(context, "QelGlPool_use");
    glCreateBuffers(1, &buffer);
    glNamedBufferData(buffer, (GLsizeiptr)size, nullptr, GL_DYNAMIC_DRAW);
    GLenum error = glGetError();
    if (error != GL_NO_ERROR || !buffer) {
        glDeleteBuffers(1, &buffer);
        QelLog("QelGlPool", __LINE__, "QelGlPool_use", "Error: Couldn't allocate a buffer of %lu bytes: %s.", size,
               constantName(error).c_str());
        return 0;
    }
    std::lock_guard<std::mutex> guard(b.lock);
    b.buffers[buffer] = {kind, (size_t)size, 0};
    return buffer;
}

void QelGlPool_retainF(GLuint name, const char *file, unsigned int line, const char *function)
{
    if (name == 0)  // no buffer: a mesh that was never uploaded
        return;
    Books &b = books();
    std::lock_guard<std::mutex> guard(b.lock);
    auto found = b.buffers.find(name);
    if (found == b.buffers.end()) {
        QelLog(file, (int)line, function, "Warning: Buffer %u isn't from the buffer pool; ignoring the retain.", name);
        return;
    }
    ++found->second.references;
}

void QelGlPool_releaseF(int kind, unsigned long size, GLuint name, const char *file, unsigned int line,
                        const char *function)
{
    if (name == 0)  // no buffer: a mesh that was never uploaded
        return;
    Books &b = books();
    std::vector<GLuint> deadTextures, deadBuffers;
    {
        std::lock_guard<std::mutex> guard(b.lock);
        auto found = b.buffers.find(name);
        if (found == b.buffers.end() || found->second.references <= 0) {
            QelLog(file, (int)line, function, "Warning: Buffer %u was released without a reference; ignoring the release.",
                   name);
            return;
        }
        BufferInfo &info = found->second;
        if (info.kind != kind || size > info.capacity)
            QelLog(file, (int)line, function,
                   "Warning: Buffer %u was released as kind %d of %lu bytes, but it is kind %d of %zu bytes.", name,
                   kind, size, info.kind, info.capacity);
        if (--info.references > 0)
            return;
        b.idleBuffers.push_back({name, info.kind, info.capacity, QelLogGetElapsedTime()});
        b.idleBuffersBySize.emplace(std::make_pair(info.kind, info.capacity), std::prev(b.idleBuffers.end()));
        b.idleBufferBytes += info.capacity;
        b.trim(deadTextures, deadBuffers);
    }
    deleteSoon(std::move(deadTextures), std::move(deadBuffers));
}

// --- Shader stages and programs ----------------------------------------------------------------

GLuint QelGlShader_use(QelGlContextObj context, GLenum stage, std::string_view source, QelShaderIssues *issues)
{
    if (!context)
        return 0;
    if (stage != GL_VERTEX_SHADER && stage != GL_GEOMETRY_SHADER && stage != GL_FRAGMENT_SHADER) {
        QelLog("QelGlPool", __LINE__, "QelGlShader_use", "Error: Unknown shader stage %s.", constantName(stage).c_str());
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

PoolStatistics poolStatistics()
{
    PoolStatistics s{};
    {
        Books &b = books();
        std::lock_guard<std::mutex> guard(b.lock);
        s.idleTextures = b.idleTextures.size();
        s.idleTextureBytes = b.idleTextureBytes;
        s.idleBuffers = b.idleBuffers.size();
        s.idleBufferBytes = b.idleBufferBytes;
        s.retainedTextures = b.retainedTextures.size();
    }
    Caches &c = caches();
    std::lock_guard<std::mutex> guard(c.lock);
    s.compiledShaders = c.byCompiledText.size();
    s.linkedPrograms = c.programs.size();
    return s;
}

void setPoolLimits(size_t idleTextureBytes, size_t idleBufferBytes)
{
    Books &b = books();
    std::vector<GLuint> deadTextures, deadBuffers;
    {
        std::lock_guard<std::mutex> guard(b.lock);
        b.textureByteCap = idleTextureBytes;
        b.bufferByteCap = idleBufferBytes;
        b.trim(deadTextures, deadBuffers);
    }
    deleteSoon(std::move(deadTextures), std::move(deadBuffers));
}

size_t bytesPerPixel(GLenum internalFormat)
{
    size_t channels = QelGlTexture_getChannelCount(internalFormat);
    switch (internalFormat) {
    case GL_RGBA16F_ARB:
    case GL_RGB16F_ARB:
    case GL_LUMINANCE16F_ARB:
    case GL_LUMINANCE_ALPHA16F_ARB:
    case GL_ALPHA16F_ARB:
    case GL_INTENSITY16F_ARB:
    case GL_R16F:
    case GL_RG16F:
    case GL_RGBA16:
    case GL_RGB16:
    case GL_R16:
    case GL_RG16:
    case GL_LUMINANCE16:
    case GL_LUMINANCE16_ALPHA16:
    case GL_DEPTH_COMPONENT16:
        return channels * 2;
    case GL_RGBA32F_ARB:
    case GL_RGB32F_ARB:
    case GL_LUMINANCE32F_ARB:
    case GL_LUMINANCE_ALPHA32F_ARB:
    case GL_ALPHA32F_ARB:
    case GL_INTENSITY32F_ARB:
    case GL_R32F:
    case GL_RG32F:
    case GL_DEPTH_COMPONENT:
    case GL_DEPTH_COMPONENT24:
    case GL_DEPTH_COMPONENT32:
    case GL_DEPTH_COMPONENT32F:
        return channels * 4;
    default:
        return channels;
    }
}

}  // namespace qel::gl
