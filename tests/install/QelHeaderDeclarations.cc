// Lists what a set of headers declares and writes a program that takes the address of every
// function and global among it, for the check that an installed library defines and exports
// everything its installed headers declare.
//
//   qel-header-declarations ROOT PREPROCESSED [--list FILE] [--program FILE]
//
// PREPROCESSED is the C++ preprocessor's output (with its line markers) for a file that
// includes every header under the folder ROOT. The declarations counted are those written in
// files under ROOT; what system headers declare is left out. --list writes one line per
// declaration and function template (header:line, a tab, its qualified name); --program writes
// a C++ program that includes the headers and takes the address of each function and global
// that the headers declare, so that it links only when the library gives every one of them a
// symbol other images can use.
//
// Functions defined in the headers (inline, constexpr, static, member functions defined in
// their class) are taken too: emitting them makes the linker resolve what their bodies call.
// Constructors and destructors, whose address C++ does not give, are reached through a class
// derived from theirs. What the program can't reach is refused with a message, so the check
// never passes over a declaration in silence: classes with virtual functions (their virtual
// tables and type information would have to be exported too), constructors it can't call
// and variables of unnamed types. Function templates have no instance to take: they are
// listed, and the programs that use them are their check.
//
// The reading is of declarations, not of expressions: it knows namespaces, linkage blocks,
// classes with their access, templates, attributes and the declarators of functions, function
// pointers, arrays and variables, which is what headers are made of.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------
// Tokens

struct Token {
    // Literal covers strings and characters alike, prefixed and raw ones included. Keywords are
    // Identifiers here, so the reader tells them from names by the word sets further down.
    enum Kind { Identifier, Number, Literal, Punctuator } kind;
    std::string text;
    // Index into Source::files and Source::underRoot, not an index among the headers under ROOT
    // alone.
    int file;
    // Line in the header itself, worked out from the markers, so messages point at the file a
    // maintainer edits and not at the preprocessed text.
    int line;
};

// The result of tokenize. The first two vectors run in parallel and cover every file the markers
// name, system headers too, because tokens refer to them by index.
struct Source {
    std::vector<std::string> files;    // as the line markers name them
    std::vector<bool> underRoot;       // per file: a header under ROOT
    std::vector<Token> tokens;         // the tokens of files under ROOT only
};

// compare() clamps the length to what text holds, so a text shorter than the prefix compares
// unequal and gives false without a separate length test.
bool startsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Reads the preprocessor's output: line markers say which file the following lines come from.
Source tokenize(const std::string &text, const std::string &root)
{
    Source source;
    std::map<std::string, int> fileIndex;
    // No file is current until the first marker names one; tokens met before that are dropped by
    // the check at the end of the loop.
    int file = -1, line = 1;
    // Gives each file name one index, however often the markers come back to it after a nested
    // include, so a header is listed once and its tokens share one index.
    auto setFile = [&](const std::string &name) {
        auto found = fileIndex.find(name);
        if (found == fileIndex.end()) {
            found = fileIndex.emplace(name, (int)source.files.size()).first;
            source.files.push_back(name);
            // The slash keeps out neighbours whose names merely begin alike: with ROOT /x/inc, the
            // file /x/inc/a.h counts and /x/include/a.h does not.
            source.underRoot.push_back(startsWith(name, root + "/"));
        }
        file = found->second;
    };
    size_t i = 0, n = text.size();
    // True until the first token of a line. A '#' counts as a marker or directive only while this
    // holds.
    bool lineStart = true;
    while (i < n) {
        char c = text[i];
        if (c == '\n') {
            ++line;
            ++i;
            lineStart = true;
            continue;
        }
        if (isspace((unsigned char)c)) {
            ++i;
            continue;
        }
        if (lineStart && c == '#') {
            // A line marker ("# 12 "file" 1 3") or a directive the preprocessor leaves (#pragma).
            size_t end = text.find('\n', i);
            if (end == std::string::npos)
                end = n;
            // The text after the '#' and up to the line break, which is left out.
            std::string directive = text.substr(i + 1, end - i - 1);
            std::istringstream in(directive);
            int number;
            std::string name;
            if (in >> number) {
                // The name lies between the first and the last quote, which leaves out the flags
                // that follow it.
                size_t open = directive.find('"'), close = directive.rfind('"');
                if (open != std::string::npos && close > open) {
                    setFile(directive.substr(open + 1, close - open - 1));
                    // For '# 12 "a.h"' the line is set to 11, and the line break after the marker
                    // makes it 12 for the next line's tokens.
                    line = number - 1;  // the marker's own line break brings it to `number`
                }
            }
            // Stops on the line break itself, not past it, so the branch at the top of the loop
            // counts it and sets lineStart again.
            i = end;
            continue;
        }
        lineStart = false;
        // The line is stored before the token is scanned: a raw string that spans several lines
        // carries the line it starts on. Punctuator is the kind that stays when no branch below
        // sets another.
        Token token{Token::Punctuator, "", file, line};
        size_t start = i;
        if (isalpha((unsigned char)c) || c == '_' || c == '$') {
            while (i < n && (isalnum((unsigned char)text[i]) || text[i] == '_' || text[i] == '$'))
                ++i;
            token.kind = Token::Identifier;
            // A string or character literal with a prefix (u8"", L'', R"(...)").
            std::string word = text.substr(start, i - start);
            // The prefix is scanned as a word first. Only when a quote follows directly is it
            // joined with the literal into one token; a variable that is merely called u or L
            // stays an Identifier.
            bool prefix = word == "u8" || word == "u" || word == "U" || word == "L" || word == "R" ||
                          word == "u8R" || word == "uR" || word == "UR" || word == "LR";
            if (prefix && i < n && (text[i] == '"' || text[i] == '\'')) {
                if (word.back() == 'R' && text[i] == '"') {
                    size_t open = text.find('(', i);
                    // In R"x(a"b)x" the text between the quote and the parenthesis is x, so the
                    // literal ends at )x" and the quote inside it is passed over. Searching for
                    // the next plain quote would cut it short.
                    std::string delimiter = ")" + text.substr(i + 1, open - i - 1) + "\"";
                    size_t close = text.find(delimiter, open);
                    // A raw string that never ends takes the rest of the text, so the loop still
                    // finishes.
                    close = close == std::string::npos ? n : close + delimiter.size();
                    // The main loop doesn't see line breaks inside the literal, so they are
                    // counted here; without this every later line number up to the next marker
                    // would be too small.
                    line += (int)std::count(text.begin() + (long)i, text.begin() + (long)close, '\n');
                    i = close;
                } else {
                    char quote = text[i++];
                    // A backslash takes the character after it along, so an escaped quote doesn't
                    // end the literal. The index may step past the end of the text; the loop
                    // conditions and substr both allow for that.
                    while (i < n && text[i] != quote)
                        i += text[i] == '\\' ? 2 : 1;
                    ++i;
                }
                token.kind = Token::Literal;
            }
        } else if (isdigit((unsigned char)c) || (c == '.' && i + 1 < n && isdigit((unsigned char)text[i + 1]))) {
            // Follows the preprocessor's own wide idea of a number: suffixes, digit separators and
            // a sign after an exponent letter all belong to it, so 1'000UL and 1e-5 are one token
            // each. Taking the separator here also keeps it from opening a character literal.
            while (i < n && (isalnum((unsigned char)text[i]) || text[i] == '.' || text[i] == '_' || text[i] == '\'' ||
                             ((text[i] == '+' || text[i] == '-') && strchr("eEpP", text[i - 1]))))
                ++i;
            token.kind = Token::Number;
        } else if (c == '"' || c == '\'') {
            ++i;
            while (i < n && text[i] != c)
                i += text[i] == '\\' ? 2 : 1;
            ++i;
            token.kind = Token::Literal;
        } else if (text.compare(i, 3, "...") == 0 || text.compare(i, 3, "->*") == 0) {
            i += 3;
        } else if (text.compare(i, 2, "::") == 0 || text.compare(i, 2, "->") == 0 || text.compare(i, 2, "&&") == 0 ||
                   text.compare(i, 2, "||") == 0 || text.compare(i, 2, "==") == 0 || text.compare(i, 2, "!=") == 0 ||
                   text.compare(i, 2, "<=") == 0 || text.compare(i, 2, ">=") == 0 || text.compare(i, 2, "++") == 0 ||
                   text.compare(i, 2, "--") == 0 || text.compare(i, 2, "+=") == 0 || text.compare(i, 2, "-=") == 0 ||
                   text.compare(i, 2, "*=") == 0 || text.compare(i, 2, "/=") == 0 || text.compare(i, 2, "|=") == 0 ||
                   text.compare(i, 2, "&=") == 0 || text.compare(i, 2, "^=") == 0 || text.compare(i, 2, "%=") == 0 ||
                   text.compare(i, 2, ".*") == 0) {
            // Angle brackets stay single ('>>' closes two template argument lists).
            i += 2;
        } else {
            // Any other character is a token by itself, the angle brackets, braces and semicolons
            // that the reader steers by among them.
            ++i;
        }
        token.text = text.substr(start, i - start);
        // Tokens outside ROOT are scanned like the rest, to keep the position right, but not
        // stored. The declarations of system headers thus vanish before the reader starts, and
        // tokens from different headers lie side by side in the list.
        if (file >= 0 && source.underRoot[(size_t)file])
            source.tokens.push_back(token);
    }
    return source;
}

// ---------------------------------------------------------------------------------------
// Declarations

struct Declaration {
    enum Kind { Function, Variable, Constructor, Destructor } kind = Function;
    std::string header;                // the file, relative to ROOT
    int line = 0;
    // Outermost first. For a member the last part is its class, which is how constructors are
    // recognized and how writeProgram matches members to their ClassInfo.
    std::vector<std::string> scope;    // enclosing namespaces and classes
    std::string name;                  // unqualified ("operator==" for operators)
    bool member = false;               // of a class
    // Decides which class the generated code names when it takes the address, as C++ grants access
    // to a protected member only through the derived class.
    bool isProtected = false;          // a protected member
    bool staticMember = false;
    bool isVirtual = false;
    bool deleted = false;              // = delete
    std::string returnType;            // functions: for a typed address where a name is overloaded
    std::vector<std::string> parameters;  // functions: each parameter, default arguments removed
    // Parallel to parameters: parametersOf adds to both together, so one index serves both.
    std::vector<std::string> parameterNames;  // their names ("" for none, "(" inside a declarator)
    std::string qualifiers;            // member functions: const, &, &&
    bool variadic = false;

    // For scope a, C and name f this gives a::C::f, without a leading "::"; writeProgram puts that
    // in front where the name has to be looked up from the global namespace.
    std::string qualifiedName() const
    {
        std::string text;
        for (const std::string &part : scope)
            text += part + "::";
        return text + name;
    }
};

// One class whose body was read. Its members are not held here: they are the declarations whose
// scope equals this one's.
struct ClassInfo {
    std::vector<std::string> scope;  // the class's own qualified path
    // For a class D nested in a::b::C the scope has four parts and this is 2. The generated code
    // can reopen the namespaces but not the class C, so it has to know where the namespaces end.
    size_t namespaces = 0;           // how many of its first parts are namespaces
    std::string header;
    int line = 0;
    bool isFinal = false;
    bool isUnion = false;
    // Set only after the body has been read, from the declarations found in it.
    bool hasVirtual = false;
    std::string qualifiedName() const
    {
        std::string text;
        for (size_t i = 0; i < scope.size(); ++i)
            text += (i ? "::" : "") + scope[i];
        return text;
    }
};

// Something the program can't reach, with its place as header:line. A single one makes the tool
// end with status 1.
struct Problem {
    std::string where;
    std::string message;
};

// A token or a balanced group of tokens ((...), [...], {...}, <...>) of one declaration.
struct Item {
    // Positions are indexes into Source::tokens, so an item stays valid when withoutAttributes
    // drops its neighbours.
    size_t begin, end;  // tokens [begin, end); a group includes its brackets
    // For a group this is its opening bracket, '<' for a template argument list.
    char group;         // 0 for a single token
};

// Words that are tokenized as identifiers but can't be what a declaration declares. The set keeps
// int in "unsigned int" from passing for a parameter's name, and it is also the set from which
// readSimpleDeclaration collects the specifiers.
const std::set<std::string> kNotNames = {
    "const", "volatile", "unsigned", "signed", "int", "long", "short", "char", "bool", "float", "double", "void",
    "wchar_t", "char8_t", "char16_t", "char32_t", "auto", "struct", "class", "union", "enum", "typename",
    "extern", "static", "inline", "constexpr", "consteval", "constinit", "virtual", "explicit", "thread_local",
    "mutable", "friend", "typedef", "register", "__restrict", "__restrict__", "restrict", "_Bool", "__inline",
    "__inline__", "_Thread_local", "noexcept", "override", "final", "_Noreturn", "__extension__"};
// Words followed by a parenthesized group that is no declarator's parameter list.
const std::set<std::string> kGroupWords = {"__attribute__", "__attribute", "alignas", "_Alignas", "__declspec",
                                           "__asm__", "__asm", "asm", "noexcept", "throw", "decltype",
                                           "__typeof__", "__typeof", "typeof", "sizeof", "alignof", "_Alignof",
                                           "static_assert", "_Static_assert", "__underlying_type", "requires"};
// Enumerations are included so that their bodies are recognized as type bodies; readClass then
// leaves them alone.
const std::set<std::string> kClassKeys = {"class", "struct", "union", "enum"};

// A descent over the token list in which one position, passed by reference as `at`, moves forward
// through nested calls. Sequences hold declarations, and namespaces and classes hold sequences
// again; the scope stack says where the reading is. The results collect in the public vectors.
class Reader {
public:
    // Only a reference to the source is kept, so the Source has to outlive the Reader.
    Reader(const Source &source, const std::string &root) : source(source), root(root) {}

    void readAll()
    {
        size_t at = 0;
        readSequence(at, source.tokens.size(), false);
    }

    // In the order of the tokens. A function declared twice is recorded twice, and writeProgram
    // takes it twice and counts it twice.
    std::vector<Declaration> declarations;
    std::vector<ClassInfo> classes;
    std::vector<Problem> problems;

private:
    const Source &source;
    std::string root;
    std::vector<std::string> scope;
    // Parallel to scope: true where the part is a class. Both are pushed and cut back together.
    std::vector<bool> scopeIsClass;
    bool protectedAccess = false;  // in a class, after "protected:"

    // Past the last token it returns an empty text, which equals no word or bracket, so looking
    // ahead with at + 1 needs no bounds check. The static string gives that reference something
    // that lives on.
    const std::string &text(size_t i) const
    {
        static const std::string none;
        return i < source.tokens.size() ? source.tokens[i].text : none;
    }
    // The place for messages: the path relative to ROOT, with the extra 1 dropping the slash. A
    // position past the end is reported as the last token's place.
    std::string where(size_t i) const
    {
        const Token &token = source.tokens[std::min(i, source.tokens.size() - 1)];
        std::string file = source.files[(size_t)token.file].substr(root.size() + 1);
        return file + ":" + std::to_string(token.line);
    }
    // Unlike where(), this doesn't limit the position, so it must be that of an existing token.
    std::string header(size_t i) const
    {
        return source.files[(size_t)source.tokens[i].file].substr(root.size() + 1);
    }
    // Puts tokens back into source text with spacing of its own: const char*name comes out as
    // "const char * name", and std::vector<int> keeps no spaces. Signatures are compared as text
    // later, so how a header spaced its tokens must not show in the result.
    std::string join(size_t begin, size_t end) const
    {
        std::string out;
        for (size_t i = begin; i < end; ++i) {
            const std::string &word = text(i);
            if (!out.empty()) {
                char last = out.back(), first = word[0];
                bool wordLike = isalnum((unsigned char)first) || first == '_';
                bool lastWordLike = isalnum((unsigned char)last) || last == '_';
                // A space is needed between two words, or they would run together into one. The
                // other cases, before a '*' and after a comma, '*', '&' or '>', make the generated
                // program readable.
                if ((wordLike && lastWordLike) || (first == '*' && lastWordLike) || last == ',' ||
                    (wordLike && (last == '*' || last == '&' || last == '>')))
                    out += ' ';
            }
            out += word;
        }
        return out;
    }

    // Past the group that opens at `i` ((, [, {), counting all three bracket kinds.
    size_t skipGroup(size_t i, size_t limit) const
    {
        int depth = 0;
        for (; i < limit; ++i) {
            const std::string &t = text(i);
            if (t == "(" || t == "[" || t == "{")
                ++depth;
            else if (t == ")" || t == "]" || t == "}") {
                if (--depth == 0)
                    return i + 1;
            }
        }
        return limit;
    }
    // Past the template argument list that opens at `i`, or `i` when the '<' opens none.
    size_t skipAngles(size_t i, size_t limit) const
    {
        int depth = 0;
        for (size_t j = i; j < limit;) {
            const std::string &t = text(j);
            // Parentheses and square brackets are passed whole, so a '>' inside them, as in A<(x >
            // y)>, doesn't close the list.
            if (t == "(" || t == "[") {
                j = skipGroup(j, limit);
                continue;
            }
            // None of these is expected inside a template argument list, so reaching one shows
            // that the '<' was a comparison.
            if (t == ";" || t == "{" || t == "}")
                return i;
            if (t == "<")
                ++depth;
            else if (t == ">" && --depth == 0)
                return j + 1;
            ++j;
        }
        return i;
    }

    // One declaration from `at`, as items; `at` ends past its ';' or its function body.
    std::vector<Item> readItems(size_t &at, size_t limit)
    {
        std::vector<Item> items;
        // In order: an initializer's '=' was seen; a class, struct, union or enum key was seen; a
        // function's parameter list was seen; the ':' of a constructor's member initializers was
        // seen; the word operator was seen.
        bool equals = false, classKey = false, parameters = false, memberInit = false, isOperator = false;
        while (at < limit) {
            const std::string &t = text(at);
            if (t == ";") {
                ++at;
                return items;
            }
            if (t == "}")
                return items;
            if (t == "(" || t == "[") {
                size_t end = skipGroup(at, limit);
                // The name of an operator ends in a punctuator, so the test below, which wants an
                // identifier before the parenthesis, would miss its parameter list.
                if (t == "(" && isOperator && !equals)
                    parameters = true;  // operator+(...), operator()(...)
                if (t == "(" && !items.empty() && !items.back().group) {
                    const std::string &before = text(items.back().begin);
                    const Token &previous = source.tokens[items.back().begin];
                    // Only a parenthesis after an ordinary name is a parameter list. The one after
                    // __attribute__ or alignas isn't, nor the one after int in "int (*f)(int)".
                    if (previous.kind == Token::Identifier && !kGroupWords.count(before) && !kNotNames.count(before))
                        parameters = true;
                }
                items.push_back({at, end, t[0]});
                at = end;
                continue;
            }
            // After the word operator the '<' belongs to the name, as in operator<, and opens no
            // list.
            if (t == "<" && !items.empty() && !items.back().group &&
                source.tokens[items.back().begin].kind == Token::Identifier && text(items.back().begin) != "operator") {
                size_t end = skipAngles(at, limit);
                if (end > at) {
                    items.push_back({at, end, '<'});
                    at = end;
                    continue;
                }
            }
            if (t == "{") {
                size_t end = skipGroup(at, limit);
                // Braces hold an initializer after '=', or when neither parameters nor a class key
                // came before, as in "int x{3};". After the ':' of a constructor they do so when a
                // name or template arguments come just before: in "C() : a{1}, b{2} { }" the first
                // two groups follow a and b, and the third follows a group, so it is the body.
                bool initializer = equals || (!parameters && !classKey) ||
                                   (memberInit && !items.empty() &&
                                    (items.back().group == '<' ||
                                     (!items.back().group && source.tokens[items.back().begin].kind == Token::Identifier)));
                // A class key without parameters means a type's body. With parameters, as in
                // "struct S f() { }", the key only belongs to the return type and the braces are
                // the function's body.
                bool body = !initializer && !(classKey && !parameters);
                items.push_back({at, end, '{'});
                at = end;
                if (body) {
                    // A ';' after a function's body is allowed and taken along.
                    if (at < limit && text(at) == ";")
                        ++at;
                    return items;
                }
                continue;
            }
            // In "operator=(const T &) = delete" the first '=' is part of the name, since no
            // parameters have been seen yet; only the second one counts.
            if (t == "=" && !(isOperator && !parameters))
                equals = true;
            if (t == "operator")
                isOperator = true;
            if (t == ":" && parameters)
                memberInit = true;
            if (kClassKeys.count(t))
                classKey = true;
            items.push_back({at, at + 1, 0});
            ++at;
        }
        return items;
    }

    // Reads declarations until the limit or a '}', which is left for the caller to step over. For
    // a class, structDefaultPublic is the access its members have before any access word; at
    // namespace level the default of true lets everything count.
    void readSequence(size_t &at, size_t limit, bool inClass, bool structDefaultPublic = true)
    {
        bool isPublic = structDefaultPublic;
        // A nested class starts with its own access, so the outer class's protected state is put
        // aside here. The destructor of restore brings it back on both ways out, the early return
        // and the end of the loop.
        bool savedProtected = protectedAccess;
        protectedAccess = false;
        struct Restore {
            bool &flag;
            bool value;
            ~Restore() { flag = value; }
        } restore{protectedAccess, savedProtected};
        while (at < limit) {
            const std::string &t = text(at);
            if (t == "}")
                return;
            if (t == ";") {
                ++at;
                continue;
            }
            if (inClass && (t == "public" || t == "private" || t == "protected") && text(at + 1) == ":") {
                // Protected members count as reachable, because a derived class can name them;
                // protectedAccess keeps the difference for later.
                isPublic = t != "private";
                protectedAccess = t == "protected";
                at += 2;
                continue;
            }
            if (!inClass && (t == "namespace" || (t == "inline" && text(at + 1) == "namespace"))) {
                readNamespace(at, limit);
                continue;
            }
            // A linkage block adds nothing to the names inside it, so no scope is pushed. Without
            // a brace the linkage applies to the single declaration that follows.
            if (!inClass && t == "extern" && source.tokens[at + 1].kind == Token::Literal) {
                at += 2;
                if (text(at) == "{") {
                    ++at;
                    readSequence(at, limit, false);
                    if (at < limit)
                        ++at;  // '}'
                } else {
                    readDeclaration(at, limit, inClass, isPublic);
                }
                continue;
            }
            // Also takes explicit instantiations, with or without extern, which have no parameter
            // list after the word. All these are consumed as one declaration, and none goes into
            // `declarations`.
            if (t == "template" || (t == "extern" && text(at + 1) == "template")) {
                size_t start = at;
                at += t == "extern" ? 2 : 1;
                if (text(at) == "<") {
                    size_t end = skipAngles(at, limit);
                    // Steps over the '<' even when no list could be made out, so the reading moves
                    // on.
                    at = end > at ? end : at + 1;
                }
                std::vector<Item> items = readItems(at, limit);
                bool isFunction = false;
                for (const Item &item : items)
                    if (item.group == '(')
                        isFunction = true;
                bool isClass = !items.empty() && kClassKeys.count(text(items[0].begin));
                // A function template (not a class template, nor an alias or a variable template).
                if (isFunction && !isClass && (inClass ? isPublic : true) && text(start) == "template" &&
                    !(items.size() && (text(items[0].begin) == "using" || text(items[0].begin) == "friend"))) {
                    // Its name: the word before its first parameter list.
                    std::string name;
                    for (size_t k = 1; k < items.size() && name.empty(); ++k)
                        if (items[k].group == '(' && !items[k - 1].group)
                            name = text(items[k - 1].begin);
                    std::string qualified;
                    for (const std::string &part : scope)
                        qualified += part + "::";
                    templates.push_back({where(start), qualified + name});
                }
                continue;
            }
            readDeclaration(at, limit, inClass, isPublic);
        }
    }

    // Handles a::b { as two names at once, and an unnamed namespace as none, in which case the
    // scope stays as it was.
    void readNamespace(size_t &at, size_t limit)
    {
        if (text(at) == "inline")
            ++at;
        ++at;  // namespace
        std::vector<std::string> names;
        while (at < limit && text(at) != "{" && text(at) != "=" && text(at) != ";") {
            if (source.tokens[at].kind == Token::Identifier && text(at) != "inline")
                names.push_back(text(at));
            ++at;
        }
        // An alias declares nothing to link, so it is passed over up to and including its ';'.
        if (text(at) != "{") {  // an alias
            while (at < limit && text(at) != ";")
                ++at;
            ++at;
            return;
        }
        ++at;
        // One namespace line may push several names, so the earlier depth is remembered and the
        // stacks are cut back to it, rather than popped once.
        size_t depth = scope.size();
        for (const std::string &name : names) {
            scope.push_back(name);
            scopeIsClass.push_back(false);
        }
        readSequence(at, limit, false);
        if (at < limit)
            ++at;  // '}'
        scope.resize(depth);
        scopeIsClass.resize(depth);
    }

    // Removes attributes and the like, which are neither type nor declarator.
    std::vector<Item> withoutAttributes(const std::vector<Item> &items) const
    {
        std::vector<Item> out;
        for (size_t i = 0; i < items.size(); ++i) {
            const Item &item = items[i];
            if (!item.group) {
                const std::string &t = text(item.begin);
                if (t == "__extension__" || t == "__restrict" || t == "__restrict__")
                    continue;
                if ((t == "__attribute__" || t == "__attribute" || t == "alignas" || t == "_Alignas" ||
                     t == "__declspec" || t == "__asm__" || t == "__asm" || t == "asm" || t == "throw") &&
                    i + 1 < items.size() && items[i + 1].group == '(') {
                    ++i;
                    continue;
                }
                if (t == "noexcept") {
                    if (i + 1 < items.size() && items[i + 1].group == '(')
                        ++i;
                    continue;
                }
            } else if (item.group == '[' && item.end - item.begin >= 2 && text(item.begin + 1) == "[") {
                continue;  // [[attribute]]
            }
            out.push_back(item);
        }
        return out;
    }

    // The parameters of a group "(a, b = 1, ...)", each without its default argument, and the
    // name each is declared with ("" for none; "(" for one inside a parenthesized declarator).
    std::vector<std::string> parametersOf(const Item &group, bool &variadic, std::vector<std::string> &names) const
    {
        std::vector<std::string> out;
        variadic = false;
        names.clear();
        size_t begin = group.begin + 1, end = group.end - 1;
        // Zero can mean "no default argument" because a '=' inside the group always comes after
        // the opening parenthesis, so its index is above zero.
        size_t start = begin, defaultAt = 0;
        int depth = 0;
        bool nested = false;
        // Ends the parameter that runs from start to stop, cutting it off at the '=' when there is
        // one.
        auto finish = [&](size_t stop) {
            size_t last = defaultAt ? defaultAt : stop;
            std::string parameter = join(start, last);
            // The dots set the flag and are also kept as a parameter, so that the pointer type
            // written from the list is variadic too.
            if (parameter == "...")
                variadic = true;
            // Both () and (void) mean no parameters. The void counts as that only when it is the
            // whole list.
            if (parameter.empty() || (parameter == "void" && out.empty() && stop == end))
                return;
            out.push_back(parameter);
            // The last word is the parameter's name when a type comes before it.
            std::string name;
            if (nested)
                name = "(";
            else if (last > start + 1 && source.tokens[last - 1].kind == Token::Identifier &&
                     !kNotNames.count(text(last - 1))) {
                const Token &before = source.tokens[last - 2];
                if ((before.kind == Token::Identifier && text(last - 2) != "struct" && text(last - 2) != "class" &&
                     text(last - 2) != "enum" && text(last - 2) != "union" && text(last - 2) != "typename") ||
                    before.text == "*" || before.text == "&" || before.text == "&&" || before.text == ">")
                    name = text(last - 1);
            }
            names.push_back(name);
        };
        for (size_t i = begin; i < end; ++i) {
            const std::string &t = text(i);
            if (t == "(" || t == "[" || t == "{") {
                // A parenthesis at the parameter's own level, as in "void (*done)(int)", puts the
                // name inside it. One after '=' belongs to the default value and says nothing
                // about the name.
                if (depth == 0 && t == "(" && !defaultAt)
                    nested = true;
                ++depth;
            } else if (t == ")" || t == "]" || t == "}")
                --depth;
            else if (t == "<" && depth == 0 && i > begin && source.tokens[i - 1].kind == Token::Identifier) {
                // Passing the template arguments as a whole keeps the comma in map<int, int> from
                // splitting the parameter. The loop's own increment then moves to `past`, hence
                // the minus one.
                size_t past = skipAngles(i, end);
                if (past > i) {
                    i = past - 1;
                    continue;
                }
            } else if (depth == 0 && t == "=" && !defaultAt)
                defaultAt = i;
            else if (depth == 0 && t == ",") {
                finish(i);
                start = i + 1;
                defaultAt = 0;
                nested = false;
            }
        }
        // The last parameter has no comma after it. For an empty list this call returns without
        // adding anything.
        finish(end);
        return out;
    }

    // Reads one declaration and hands it on by form: to readClass when it has a class or
    // enumeration body, otherwise to readSimpleDeclaration.
    void readDeclaration(size_t &at, size_t limit, bool inClass, bool isPublic)
    {
        size_t start = at;
        std::vector<Item> raw = readItems(at, limit);
        // readItems stands still only at a '}' or at the limit. Stepping on here keeps the
        // caller's loop from running forever.
        if (at == start) {  // nothing read: a stray token
            ++at;
            return;
        }
        std::vector<Item> items = withoutAttributes(raw);
        // Happens when the declaration consisted of attributes only.
        if (items.empty())
            return;
        const std::string &first = text(items[0].begin);
        // Typedefs, aliases and static assertions give the linker nothing to resolve.
        if (first == "typedef" || first == "using" || first == "static_assert" || first == "_Static_assert" ||
            first == "friend")
            return;

        // A class, structure, union or enumeration with its body.
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].group || !kClassKeys.count(text(items[i].begin)))
                continue;
            // Zero means no body: a body comes after its key, so it can't be the first item.
            size_t bodyIndex = 0;
            for (size_t j = i + 1; j < items.size(); ++j) {
                if (items[j].group == '{') {
                    bodyIndex = j;
                    break;
                }
                // A parenthesis before any brace means that the key belongs to a function's return
                // type, and the braces that may follow are the function's body.
                if (items[j].group == '(')
                    break;
            }
            if (!bodyIndex)
                break;  // an elaborated type in a declaration (struct json_object *f(...);)
            readClass(items, i, bodyIndex, inClass, isPublic);
            return;
        }
        if (inClass && !isPublic)
            return;  // private members: reached through what calls them
        readSimpleDeclaration(items, inClass);
    }

    // Records the class, reads its body through readSequence with the class on the scope stack,
    // then looks back over what was added. The items are those of one declaration without
    // attributes, and bodyIndex is the '{' group.
    void readClass(const std::vector<Item> &items, size_t keyIndex, size_t bodyIndex, bool inClass, bool isPublic)
    {
        const std::string &key = text(items[keyIndex].begin);
        // Enumerators are values without an address, so an enumeration leaves nothing to take.
        if (key == "enum")
            return;
        std::string name;
        bool isFinal = false;
        for (size_t j = keyIndex + 1; j < bodyIndex; ++j) {
            if (items[j].group)
                continue;
            // The last identifier before the body or the ':' of the bases wins, so in "class
            // EXPORT_MACRO Name final" the name is Name even when the macro is still there as a
            // word.
            const std::string &t = text(items[j].begin);
            if (t == ":")
                break;  // the bases
            if (t == "final")
                isFinal = true;
            else if (source.tokens[items[j].begin].kind == Token::Identifier)
                name = t;
        }
        // The ';' is not among the items, so whatever follows the body is a variable declared
        // along with the type.
        bool hasDeclarators = bodyIndex + 1 < items.size();
        // Private nested classes can't be named from outside, and unnamed ones not at all, so
        // their bodies are not read. Outside a class this point is reached only for an unnamed
        // type, which is why the message speaks of one.
        if (name.empty() || (inClass && !isPublic)) {
            if (hasDeclarators && !inClass)
                problems.push_back({where(items[keyIndex].begin),
                                    "a variable of an unnamed " + key + ": name the type to let the check reach it"});
            return;
        }
        ClassInfo info;
        info.scope = scope;
        info.scope.push_back(name);
        // Counts the leading parts that are namespaces: with a, b and the class C on the stack it
        // stops at 2.
        while (info.namespaces < scopeIsClass.size() && !scopeIsClass[info.namespaces])
            ++info.namespaces;
        info.header = header(items[keyIndex].begin);
        info.line = source.tokens[items[keyIndex].begin].line;
        info.isFinal = isFinal;
        info.isUnion = key == "union";
        // The index is kept, not a reference, because nested classes add to the same vector while
        // the body is read and may move its elements.
        size_t classIndex = classes.size();
        classes.push_back(info);

        scope.push_back(name);
        scopeIsClass.push_back(true);
        // The range lies between the braces, so the inner reading ends at its limit and doesn't
        // meet this class's own '}'.
        size_t at = items[bodyIndex].begin + 1, end = items[bodyIndex].end - 1;
        size_t firstDeclaration = declarations.size();
        // Members of struct and union start public, those of class private.
        readSequence(at, end, true, key != "class");
        // The comparison of scopes leaves out the virtual functions of nested classes, which were
        // added in the same stretch but belong to those classes.
        for (size_t d = firstDeclaration; d < declarations.size(); ++d)
            if (declarations[d].isVirtual && declarations[d].scope == info.scope)
                classes[classIndex].hasVirtual = true;
        scope.pop_back();
        scopeIsClass.pop_back();
        if (hasDeclarators && !inClass)
            problems.push_back({where(items[keyIndex].begin),
                                "a variable declared with its class's definition: declare it apart"});
    }

    // First looks for the declarator of a function or function pointer. If one of a function is
    // found, the declaration is recorded as such; everything else is taken for variables. Callers
    // have removed attributes, class bodies and private members before.
    void readSimpleDeclaration(const std::vector<Item> &items, bool inClass)
    {
        std::set<std::string> specifiers;
        // The declarator: the first parameter list after a name, or a parenthesized declarator
        // ("(*name)(...)": a pointer to a function), before any initializer.
        size_t nameIndex = 0, parametersIndex = 0;
        bool found = false, pointerDeclarator = false;
        std::string name;
        for (size_t i = 0; i < items.size() && !found; ++i) {
            const Item &item = items[i];
            if (!item.group) {
                const std::string &t = text(item.begin);
                // What follows '=' is an initializer, where a call like g(1) would look like a
                // declarator. The '=' of operator= is the exception.
                if (t == "=" && !(i > 0 && !items[i - 1].group && text(items[i - 1].begin) == "operator"))
                    break;
                if (kNotNames.count(t))
                    specifiers.insert(t);
                continue;
            }
            if (item.group != '(' || i == 0)
                continue;
            const std::string &inner = text(item.begin + 1);
            if ((inner == "*" || inner == "&" || inner == "&&" || inner == "^") && i + 1 < items.size() &&
                (items[i + 1].group == '(' || items[i + 1].group == '[')) {
                // Keywords are passed over, so "(*const handler)(int)" yields handler.
                for (size_t k = item.begin + 1; k + 1 < item.end; ++k)
                    if (source.tokens[k].kind == Token::Identifier && !kNotNames.count(text(k))) {
                        name = text(k);
                        nameIndex = i;
                    }
                pointerDeclarator = true;
                found = true;
                break;
            }
            // operator(): the first, empty group is part of the name.
            size_t operatorAt = items.size();
            // Walks back from the parenthesis to the word operator, across punctuators, an empty
            // () directly before, and []. An ordinary name directly before the parenthesis ends
            // the search at once, as this is then a plain function.
            for (size_t k = i; k-- > 0;) {
                if (items[k].group && !(items[k].group == '(' && k + 1 == i && items[k].end - items[k].begin == 2) &&
                    !(items[k].group == '[' && items[k].end - items[k].begin == 2))
                    break;
                if (!items[k].group && text(items[k].begin) == "operator") {
                    operatorAt = k;
                    break;
                }
                if (!items[k].group && source.tokens[items[k].begin].kind == Token::Identifier && k + 1 == i)
                    break;
            }
            if (operatorAt < items.size()) {
                // In operator()(int) the walk meets the empty group first, directly after the word
                // operator. The group after it holds the parameters.
                if (i == operatorAt + 1 && item.end - item.begin == 2 && i + 1 < items.size() &&
                    items[i + 1].group == '(') {
                    name = "operator()";
                    nameIndex = operatorAt;
                    parametersIndex = i + 1;
                } else {
                    name = "operator";
                    // Puts the name together from what lies between the word and the parameters,
                    // with a space only before words: operator== has none, operator new[] has one.
                    for (size_t k = operatorAt + 1; k < i; ++k)
                        name += (items[k].group ? "" : (source.tokens[items[k].begin].kind == Token::Identifier ? " " : "")) +
                                join(items[k].begin, items[k].end);
                    nameIndex = operatorAt;
                    parametersIndex = i;
                }
                found = true;
                break;
            }
            const Item &before = items[i - 1];
            if (before.group == '<' && i >= 2 && !items[i - 2].group) {
                // f<int>(...): an explicit specialization, defined elsewhere.
                return;
            }
            if (before.group || source.tokens[before.begin].kind != Token::Identifier)
                continue;
            const std::string &word = text(before.begin);
            // Passes over groups that belong to a word such as decltype or alignas, and goes on to
            // the real parameter list further along.
            if (kGroupWords.count(word) || kNotNames.count(word))
                continue;
            name = word;
            nameIndex = i - 1;
            parametersIndex = i;
            found = true;
        }

        Declaration declaration;
        declaration.scope = scope;
        declaration.member = inClass;
        declaration.isProtected = inClass && protectedAccess;

        if (found && !pointerDeclarator) {
            // A function. Qualified names (A::f) are definitions of what is declared elsewhere.
            if (nameIndex >= 2 && !items[nameIndex - 1].group && text(items[nameIndex - 1].begin) == "::")
                return;
            size_t declaredAt = items[nameIndex].begin;
            bool destructor = nameIndex >= 1 && !items[nameIndex - 1].group && text(items[nameIndex - 1].begin) == "~";
            declaration.header = header(declaredAt);
            declaration.line = source.tokens[declaredAt].line;
            declaration.name = (destructor ? "~" : "") + name;
            // A constructor is known only by having the name of the innermost class. The inClass
            // test comes first and ensures that the scope isn't empty when back() is called.
            declaration.kind = destructor ? Declaration::Destructor
                               : (inClass && name == scope.back()) ? Declaration::Constructor
                                                                   : Declaration::Function;
            // What comes before the name, without the specifiers, is the return type.
            std::string returnType;
            // For a destructor the '~' is the item just before the name and must not get into the
            // type.
            size_t typeEnd = destructor ? nameIndex - 1 : nameIndex;
            for (size_t k = 0; k < typeEnd; ++k) {
                // "static inline const char *f()" leaves "const char *". These words may stand in
                // a declaration but not in the pointer type that the program casts to. Items are
                // joined with spaces, so std::string becomes "std :: string", which means the
                // same.
                const std::string &t = text(items[k].begin);
                if (!items[k].group && (t == "extern" || t == "static" || t == "inline" || t == "constexpr" ||
                                        t == "consteval" || t == "virtual" || t == "explicit" || t == "friend" ||
                                        t == "__inline" || t == "__inline__" || t == "_Noreturn"))
                    continue;
                returnType += (returnType.empty() ? "" : " ") + join(items[k].begin, items[k].end);
            }
            declaration.returnType = returnType;
            declaration.parameters =
                parametersOf(items[parametersIndex], declaration.variadic, declaration.parameterNames);
            // Looks at what follows the parameters. The groups are passed over, so a function's
            // body isn't examined.
            for (size_t k = parametersIndex + 1; k < items.size(); ++k) {
                if (items[k].group)
                    continue;
                const std::string &t = text(items[k].begin);
                if (t == "const" || t == "volatile" || t == "&" || t == "&&")
                    declaration.qualifiers += (declaration.qualifiers.empty() ? "" : " ") + t;
                else if (t == "->") {  // a trailing return type
                    std::string trailing;
                    // The type runs up to the body or a '='. It replaces the auto that was taken
                    // from before the name.
                    for (size_t r = k + 1; r < items.size() && items[r].group != '{' && text(items[r].begin) != "=";
                         ++r)
                        trailing += (trailing.empty() ? "" : " ") + join(items[r].begin, items[r].end);
                    declaration.returnType = trailing;
                    break;
                } else if (t == "=") {
                    // Only "= delete" matters, as such a function has no address; "= default" and
                    // "= 0" leave the flag unset.
                    if (text(items[k].begin + 1) == "delete")
                        declaration.deleted = true;
                    break;
                }
            }
            declaration.isVirtual = specifiers.count("virtual") > 0;
            declaration.staticMember = inClass && specifiers.count("static");
            if (specifiers.count("friend"))
                return;
            declarations.push_back(declaration);
            return;
        }

        // Variables: the names before '=', '[', ':' or ',' (a data member is part of its class's
        // type: only static ones are declared for a symbol).
        if (inClass && !specifiers.count("static"))
            return;
        bool anyName = false;
        std::vector<std::string> names;
        std::vector<size_t> nameTokens;
        if (pointerDeclarator) {
            names.push_back(name);
            nameTokens.push_back(items[nameIndex].begin);
        } else {
            // The last name seen since the previous comma. In "Type x" it is first Type and then
            // x, so what remains at the separator is the variable.
            std::string last;
            size_t lastAt = 0;
            bool afterEquals = false;
            // Runs one round past the items, so the last variable is stored by the same code as
            // those that end in a comma.
            for (size_t i = 0; i <= items.size(); ++i) {
                bool end = i == items.size();
                const std::string &t = end ? std::string() : text(items[i].begin);
                bool separator = end || (!items[i].group && t == ",");
                // Words in an initializer or after a ':' are not names. The next comma ends this
                // state: "int a = b, c;" gives a and c.
                if (!end && !items[i].group && (t == "=" || t == ":"))
                    afterEquals = true;
                if (separator) {
                    if (!last.empty()) {
                        names.push_back(last);
                        nameTokens.push_back(lastAt);
                    }
                    last.clear();
                    afterEquals = false;
                    continue;
                }
                if (afterEquals || items[i].group)
                    continue;
                if (source.tokens[items[i].begin].kind == Token::Identifier && !kNotNames.count(t)) {
                    // In "std::string s" the word std is passed over because "::" follows it.
                    bool qualifiedNext = i + 1 < items.size() && !items[i + 1].group && text(items[i + 1].begin) == "::";
                    if (!qualifiedNext) {
                        last = t;
                        lastAt = items[i].begin;
                    }
                    anyName = true;
                }
            }
            // A forward declaration ("struct json_object;", "enum class E : int;") declares no variable.
            size_t k = 0;
            while (k < items.size() && !items[k].group && (text(items[k].begin) == "extern" || text(items[k].begin) == "static"))
                ++k;
            if (k < items.size() && !items[k].group && kClassKeys.count(text(items[k].begin))) {
                // Becomes false as soon as a token other than a name or "::" appears, such as the
                // '*' in "struct S *p;", which shows that something is declared with the type.
                bool forward = true;
                for (size_t j = k + 1; j < items.size(); ++j) {
                    const std::string &t = text(items[j].begin);
                    if (items[j].group || t == ":")
                        break;
                    if (t != "::" && t != "class" && t != "struct" && source.tokens[items[j].begin].kind != Token::Identifier)
                        forward = false;
                }
                size_t colon = 0;
                for (size_t j = k + 1; j < items.size() && !colon; ++j)
                    if (!items[j].group && text(items[j].begin) == ":")
                        colon = j;
                // Counts the names after the key, without qualifiers and up to the ':' of an
                // enumeration's type. "struct S;" has one and declares only the type; "struct S
                // x;" has two and declares x.
                size_t names = 0;
                for (size_t j = k + 1; j < (colon ? colon : items.size()); ++j)
                    if (!items[j].group && source.tokens[items[j].begin].kind == Token::Identifier &&
                        !kNotNames.count(text(items[j].begin)) &&
                        !(j + 1 < items.size() && text(items[j + 1].begin) == "::"))
                        ++names;
                if (forward && names <= 1)
                    return;
            }
            // A variable takes at least a type and a name, so a single item declares none.
            if (!anyName || items.size() < 2)
                return;
        }
        // "int a, b;" gives two declarations that share scope and access but have their own names
        // and lines.
        for (size_t k = 0; k < names.size(); ++k) {
            Declaration variable = declaration;
            variable.kind = Declaration::Variable;
            variable.name = names[k];
            variable.header = header(nameTokens[k]);
            variable.line = source.tokens[nameTokens[k]].line;
            variable.staticMember = inClass;
            declarations.push_back(variable);
        }
    }

public:
    struct Template {
        std::string where, name;
    };
    // These are written by --list only; writeProgram is not given them.
    std::vector<Template> templates;
};

// ---------------------------------------------------------------------------------------
// The program

std::string functionPointerType(const Declaration &d, const std::string &className)
{
    std::string parameters;
    for (size_t i = 0; i < d.parameters.size(); ++i)
        parameters += (i ? ", " : "") + d.parameters[i];
    std::string pointer = d.member && !d.staticMember ? "(" + className + "::*)" : "(*)";
    return d.returnType + " " + pointer + "(" + parameters + ")" + (d.qualifiers.empty() ? "" : " " + d.qualifiers);
}

// Builds the program in three layers: fixed helpers, then functions and derived structs placed in
// the headers' own namespaces, then a main that calls them. `count` must rise by one for each
// keep() written, because the generated main compares it with what it took. What can't be reached
// is added to `problems`.
std::string writeProgram(const std::vector<std::string> &headers, const std::vector<Declaration> &declarations,
                         const std::vector<ClassInfo> &classes, int &count, std::vector<Problem> &problems)
{
    std::ostringstream out;
    out << "// Generated: takes the address of every function and global that the installed headers\n"
           "// declare, so that it links only when the library gives each one a symbol.\n\n";
    for (const std::string &header : headers)
        out << "#include \"" << header << "\"\n";
    // keep() stores the address in a volatile variable, a write the compiler may not leave out, so
    // the symbol stays referenced even in an optimized build.
    out << "\n#include <cstdio>\n\nnamespace {\nint taken = 0;\n"
           "template <typename T>\nvoid keep(T address)\n{\n    static T volatile kept;\n    kept = address;\n"
           "    ++taken;\n}\ntemplate <int>\nstruct QelConstructorTag {};\n"
           "// Null, but the compiler can't know it: the destructors are reached, never run.\n"
           "void *volatile noObject = nullptr;\n}  // namespace\n\n";

    // The signatures each name is declared with in its scope: overloaded names take a typed address.
    std::map<std::string, std::set<std::string>> signatures;
    // The class name "C" is only a filler, as the key already holds the class. Repeated
    // declarations spelled alike fall together in the set. Deleted overloads are included on
    // purpose of the lookup: they too make a plain &name ambiguous.
    for (const Declaration &d : declarations)
        if (d.kind == Declaration::Function)
            signatures[d.qualifiedName()].insert(functionPointerType(d, "C"));

    std::vector<std::string> calls;
    count = 0;
    // Kept apart from count, because constructors and destructors don't go through keep() and
    // don't raise `taken`.
    int reached = 0;  // constructors and destructors
    // Numbers both kinds of helper below, so no two generated names are alike even within one
    // namespace.
    int helper = 0;
    auto at = [](const Declaration &d) { return "  // " + d.header + ":" + std::to_string(d.line); };

    // Free functions and globals.
    for (const Declaration &d : declarations) {
        // Members have their own loop below, and a deleted function has no address to take.
        if (d.member || d.deleted)
            continue;
        // With a single signature the plain address is unambiguous, and main can take it by its
        // full name.
        if (d.kind == Declaration::Variable || signatures[d.qualifiedName()].size() == 1) {
            calls.push_back("keep(&::" + d.qualifiedName() + ");" + at(d));
            ++count;
            continue;
        }
        // Overloaded: in its namespace, where the names of its signature mean what they mean there.
        std::string function = "qelTakeOverload" + std::to_string(helper++);
        std::string open, close;
        for (const std::string &part : d.scope) {
            open += "namespace " + part + " { ";
            close += "} ";
        }
        // For int f(int) in namespace a this writes: namespace a { void qelTakeOverload0() {
        // ::keep(static_cast<int (*)(int)>(&f)); } }. The cast picks the overload; the "::" finds
        // keep() even when a header declares a name like it.
        out << open << "void " << function << "() { ::keep(static_cast<" << functionPointerType(d, "") << ">(&"
            << d.name << ")); } " << close << at(d) << "\n";
        std::string prefix;
        for (const std::string &part : d.scope)
            prefix += part + "::";
        calls.push_back(prefix + function + "();");
        ++count;
    }
    out << "\n";

    // Members: from a class derived from theirs, in the namespace of theirs, where the names of
    // the class and of its namespace are in scope and its protected members can be reached.
    // Constructors are called from the derived class's own (one per constructor, told apart by
    // a tag), destructors by name.
    for (const ClassInfo &c : classes) {
        // Pointers into the caller's vector, which is const here and so can't move its elements.
        std::vector<const Declaration *> members;
        for (const Declaration &d : declarations)
            if (d.member && d.scope == c.scope && !d.deleted)
                members.push_back(&d);
        if (members.empty())
            continue;
        std::string name = "::" + c.qualifiedName();
        // Without a derived class only what can be named from outside is left, so functions and
        // static members are taken by their full names.
        if (c.isFinal || c.isUnion) {
            for (const Declaration *d : members) {
                if (d->kind == Declaration::Constructor || d->kind == Declaration::Destructor) {
                    problems.push_back({d->header + ":" + std::to_string(d->line),
                                        d->qualifiedName() + ": no class can derive from " + c.qualifiedName() +
                                            " to reach its constructors and destructor"});
                    continue;
                }
                calls.push_back("keep(&" + name + "::" + d->name + ");" + at(*d));
                ++count;
            }
            continue;
        }
        std::string derived = "QelTakeMembers" + std::to_string(helper++);
        std::string open, close, prefix;
        // Only namespaces are reopened. For a nested class a::C::D the derived struct is put into
        // a, next to C, and names its base as ::a::C::D.
        for (size_t i = 0; i < c.namespaces; ++i) {
            open += "namespace " + c.scope[i] + " {\n";
            close += "}\n";
            prefix += "::" + c.scope[i];
        }
        // Three parts gathered in one pass: constructors declared inside the struct, the same ones
        // defined after it, and the statements of take().
        std::ostringstream declared, defined, taken;
        int constructors = 0;
        for (const Declaration *d : members) {
            if (d->kind == Declaration::Constructor) {
                std::string parameters, arguments;
                // Dots can't be handed on to another constructor, so a variadic one is refused.
                bool reachable = !d->variadic;
                for (size_t i = 0; i < d->parameters.size() && reachable; ++i) {
                    std::string argument = d->parameterNames[i];
                    std::string parameter = d->parameters[i];
                    // The parameter's name lies inside its declarator and isn't known, so it could
                    // not be passed on.
                    if (argument == "(")
                        reachable = false;
                    // An unnamed parameter gets a name to be passed on by: "int" as the first one
                    // becomes "int qelArgument0".
                    if (argument.empty()) {
                        argument = "qelArgument" + std::to_string(i);
                        parameter += " " + argument;
                    }
                    parameters += ", " + parameter;
                    // Works like std::forward: a parameter taken by value is passed on as an
                    // rvalue, so types that can only be moved work, while an lvalue reference
                    // stays one because T & && collapses to T &.
                    arguments += std::string(i ? ", " : "") + "static_cast<decltype(" + argument + ") &&>(" +
                                 argument + ")";
                }
                if (!reachable) {
                    problems.push_back({d->header + ":" + std::to_string(d->line),
                                        d->qualifiedName() + ": a constructor with a parameter the check can't "
                                                             "pass on (a variadic one or a function pointer)"});
                    continue;
                }
                // The number starts from zero in each class. The tag comes first in the parameter
                // list, so a constructor that takes over the copy constructor's parameters isn't
                // itself a copy constructor of the derived struct.
                std::string tag = "::QelConstructorTag<" + std::to_string(constructors++) + ">";
                declared << "    " << derived << "(" << tag << parameters << ");" << at(*d) << "\n";
                // The base in the initializer list is what makes this constructor call the one
                // being checked, with its parameters passed on in order.
                defined << derived << "::" << derived << "(" << tag << parameters << ") : " << name << "("
                        << arguments << ") {}\n";
                ++reached;
                continue;
            }
            if (d->kind == Declaration::Destructor) {
                // The qualified call names this class's destructor directly. The pointer is null
                // when the program runs, so the call isn't made, but the linker has to resolve it.
                taken << "    if (object)\n        object->" << name << "::~" << c.scope.back() << "();" << at(*d)
                      << "\n";
                ++reached;
                continue;
            }
            // A protected member is reached through the derived class; a public one through its
            // own (the derived class's implicit assignments would hide operator=).
            std::string address = "&" + (d->isProtected ? derived : name) + "::" + d->name;
            if (d->kind == Declaration::Function &&
                (signatures[d->qualifiedName()].size() > 1 || d->name == "operator="))
                address = "static_cast<" + functionPointerType(*d, name) + ">(" + address + ")";
            taken << "    ::keep(" << address << ");" << at(*d) << "\n";
            ++count;
        }
        // take() is a static member of the derived struct, which is what gives its statements
        // access to the protected members. The cast to void keeps `object` from being an unused
        // parameter when the class declares no destructor.
        out << open << "struct " << derived << " : " << name << " {\n"
            << declared.str() << "    static void take(" << derived << " *object);\n};\n"
            << defined.str() << "void " << derived << "::take(" << derived << " *object)\n{\n"
            << "    (void)object;\n" << taken.str() << "}\n" << close;
        // For a class outside any namespace the prefix is empty and the call starts with "::"
        // alone.
        calls.push_back(prefix + "::" + derived + "::take(static_cast<" + prefix + "::" + derived + " *>(noObject));");
    }

    out << "\nint main()\n{\n";
    for (const std::string &call : calls)
        out << "    " << call << "\n";
    // The number of constructors and destructors is fixed when the program is written; the other
    // one is counted while it runs. The program ends with 0 only if every keep() that was counted
    // here was also executed.
    out << "    std::printf(\"took the addresses of %d functions and globals and reached " << reached
        << " constructors and destructors\\n\", taken);\n"
           "    return taken == " << count << " ? 0 : 1;\n}\n";
    return out.str();
}

}  // namespace

// Ends with 2 for wrong usage or an unreadable input, 1 when something declared can't be checked,
// and 0 otherwise.
int main(int argc, char **argv)
{
    if (argc < 3) {
        std::cerr << "usage: " << argv[0] << " ROOT PREPROCESSED [--list FILE] [--program FILE]\n";
        return 2;
    }
    std::string root = argv[1];
    // tokenize adds one slash of its own and the relative paths are cut at root.size() + 1, so a
    // slash at the end of ROOT would spoil both.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::cerr << "can't read " << argv[2] << "\n";
        return 2;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Declared before the reader and alive until the end of main, as the reader only refers to it.
    Source source = tokenize(text, root);
    Reader reader(source, root);
    reader.readAll();

    std::vector<std::string> headers;
    // The names are relative to ROOT, so the generated program is to be compiled with ROOT as an
    // include folder. Sorting makes its text independent of the order in which the headers were
    // included.
    for (size_t i = 0; i < source.files.size(); ++i)
        if (source.underRoot[i])
            headers.push_back(source.files[i].substr(root.size() + 1));
    std::sort(headers.begin(), headers.end());

    // A copy, because more is added to it: the classes with virtual functions here and what
    // writeProgram refuses below.
    std::vector<Problem> problems = reader.problems;
    for (const ClassInfo &c : reader.classes)
        if (c.hasVirtual)
            problems.push_back({c.header + ":" + std::to_string(c.line),
                                c.qualifiedName() + " has virtual functions: its virtual table and type information "
                                                    "would have to be exported"});

    // Options come in pairs of name and path and are handled in the order given, so one run can
    // write both files.
    for (int i = 3; i + 1 < argc; i += 2) {
        std::string option = argv[i], path = argv[i + 1];
        std::ofstream file(path, std::ios::binary);
        if (option == "--list") {
            for (const Declaration &d : reader.declarations)
                file << d.header << ":" << d.line << "\t" << d.qualifiedName() << "\n";
            for (const Reader::Template &t : reader.templates)
                file << t.where << "\t" << t.name << "\n";
        } else if (option == "--program") {
            int count = 0;
            // The count is already written into the program's text; the variable only receives it.
            file << writeProgram(headers, reader.declarations, reader.classes, count, problems);
        } else {
            std::cerr << "unknown option " << option << "\n";
            return 2;
        }
    }
    // Printed after the options are handled, since writeProgram adds to the list. The files are
    // written even when there are problems; the exit status is what tells the caller.
    for (const Problem &problem : problems)
        std::cerr << problem.where << ": " << problem.message << "\n";
    return problems.empty() ? 0 : 1;
}
