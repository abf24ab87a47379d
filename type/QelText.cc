/*
 * Builds, measures, edits, compares and searches UTF-8 texts held as NUL-terminated heap strings.
 * Work that needs characters turns the bytes into ICU UTF-16 strings through the qel::text helpers
 * and comes back through makeFromUtf16 and make to QelText_make, which registers the new string
 * with free. Positions given by callers count UTF-16 units from 1, while the internal cuts count
 * from 0, hence the many "- 1" terms. Several operations return the text they were given when
 * nothing changes, so a result can be the same pointer as the argument. QelText_format,
 * QelText_getSummary and QelText_getUtf32Values return plain malloc memory that is not registered,
 * which the caller frees.
 */
#include "type/QelText.h"

#include "platform/QelHeap.h"
#include "type/list/QelList_QelInteger.h"
#include "type/QelReal.h"
#include "type/QelTextServices.hh"
#include "type/QelTypeProtocol.hh"

#include <unicode/brkiter.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <ctype.h>
#include <endian.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using qel::text::Cut;

const char *const QelText__moduleDetails =
    "{ \"title\" : \"Text\", \"description\" : \"A Unicode (UTF-8) text string.\", "
    "\"keywords\" : [ \"char *\", \"character\" ], \"version\" : \"1.0.0\", "
    "\"dependencies\" : [ \"Carbon.framework\", \"QelInteger\", \"QelReal\", \"QelTextCase\", "
    "\"QelList_QelInteger\" ] }";

namespace {

// Three bytes but one UTF-16 unit. It is added on top of the kept units, so a truncated text can
// measure maxLength + 1.
const char ellipsis[] = "\xE2\x80\xA6";  // U+2026

QelText make(const std::string &bytes)
{
    // c_str() is read up to its first NUL, so a U+0000 inside the bytes ends the text there.
    return QelText_make(bytes.c_str());
}

// A failed conversion gives the empty text, not NULL; callers that must tell the two apart call
// toUtf8 themselves, as QelText_makeFromMacRoman does.
QelText makeFromUtf16(const icu::UnicodeString &utf16)
{
    std::string utf8;
    if (!qel::text::toUtf8(utf16, utf8))
        return QelText_make("");
    return make(utf8);
}

// The UTF-16 length, or -1 when the text is NULL or not valid UTF-8.
int64_t lengthOf(QelText text)
{
    return qel::text::utf16Length(text);
}

// The bytes of the UTF-16 units [begin, end) of a valid text, cuts moved off surrogate
// pairs in the given directions.
std::string_view unitRange(std::string_view text, int64_t begin, int64_t end, Cut beginCut, Cut endCut)
{
    // A unit index inside a surrogate pair has no byte offset of its own. In an "a", a character
    // of four bytes and a "b", unit 2 is the middle of the pair: Backward gives byte 1, Forward
    // gives byte 5.
    size_t from = qel::text::byteOffsetOfUnit(text, begin, beginCut);
    size_t to = qel::text::byteOffsetOfUnit(text, end, endCut);
    // When both cuts land on the same place, as for a range inside one pair, the result is empty.
    // The test also keeps to - from from wrapping around.
    return to > from ? text.substr(from, to - from) : std::string_view();
}

// The cut of a valid text of the given UTF-16 length to at most maxLength units with the
// ellipsis, or false when it needs no cut. The kept text never exceeds maxLength units.
bool truncated(std::string_view text, int64_t length, int32_t maxLength, QelTextEllipsisSide side,
               std::string &out)
{
    // Compared as unsigned, so a negative maxLength becomes huge and means no limit.
    if ((uint64_t)length <= (uint64_t)(int64_t)maxLength)
        return false;
    // The cut moves towards the dropped part's opposite side, so half a pair is left out instead
    // of completed. With maxLength 3, "abcdef" becomes the ellipsis and "def" for Start, and "abc"
    // and the ellipsis for the other side.
    if (side == QelTextEllipsisSide_Start)
        out = std::string(ellipsis).append(unitRange(text, length - maxLength, length, Cut::Forward, Cut::Forward));
    else
        out = std::string(unitRange(text, 0, maxLength, Cut::Backward, Cut::Backward)).append(ellipsis);
    return true;
}

// The C library's white space, for 7-bit bytes only: bytes of multi-byte characters are
// never white space.
bool isSpace(char c)
{
    // The cast comes first because isspace is undefined for negative values, which a plain char
    // above 0x7F can be.
    return (unsigned char)c < 0x80 && isspace((unsigned char)c);
}

}  // namespace

QelText QelText_make(const char *bytes)
{
    // NULL becomes the empty text, so callers can pass it on without a test of their own.
    char *text = strdup(bytes ? bytes : "");
    // The registered destructor is free, so the string must come from the malloc family, never
    // from new or a static literal.
    QelRegisterF(text, free, "QelText", 130, "QelText_make", "text");
    return text;
}

QelText QelText_makeWithMaxLength(const char *bytes, size_t n)
{
    if (!bytes || n == 0)
        return QelText_make("");
    // Never reads past the first NUL or byte n − 1.
    size_t length = strnlen(bytes, n);
    // The extra byte is zeroed by calloc and serves as the terminator, since memcpy copies just
    // the bytes before it.
    char *text = (char *)calloc(length + 1, 1);
    memcpy(text, bytes, length);
    QelRegisterF(text, free, "QelText", 169, "QelText_makeWithMaxLength", "text");
    return text;
}

QelText QelText_makeFromData(const char *bytes, size_t size)
{
    // Unlike QelText_makeWithMaxLength, this answers NULL for empty or rejected input. Checking
    // and copying both stop at the first NUL, so bytes after it are neither examined nor kept.
    if (!bytes || size == 0 || !QelText_isValidUtf8(bytes, size))
        return nullptr;
    return QelText_makeWithMaxLength(bytes, size);
}

// The decoding automaton of Bjoern Hoehrmann's UTF-8 decoder (first form): 256 byte
// classes, then 9 states × 16 classes of transitions. State 0 accepts, state 1 rejects.
static const uint8_t utf8d[] = {
    // clang-format off
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,  // 00..1f
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,  // 20..3f
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,  // 40..5f
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,  // 60..7f
    1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,  // 80..9f
    7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,  // a0..bf
    8,8,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,  // c0..df
    10,3,3,3,3,3,3,3,3,3,3,3,3,4,3,3,11,6,6,6,5,8,8,8,8,8,8,8,8,8,8,8,  // e0..ff
    0,1,2,3,5,8,7,1,1,1,4,6,1,1,1,1,  // s0: ready
    1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,  // s1: rejected
    1,0,1,1,1,1,1,0,1,0,1,1,1,1,1,1,  // s2: one continuation byte to come
    1,2,1,1,1,1,1,2,1,2,1,1,1,1,1,1,  // s3: two to come
    1,1,1,1,1,1,1,2,1,1,1,1,1,1,1,1,  // s4: after E0, a0..bf then one
    1,2,1,1,1,1,1,1,1,2,1,1,1,1,1,1,  // s5: after ED, 80..9f then one
    1,1,1,1,1,1,1,3,1,3,1,1,1,1,1,1,  // s6: after F0, 90..bf then two
    1,3,1,1,1,1,1,3,1,3,1,1,1,1,1,1,  // s7: three to come
    1,3,1,1,1,1,1,1,1,1,1,1,1,1,1,1,  // s8: after F4, 80..8f then two
    // clang-format on
};

bool QelText_isValidUtf8(const char *bytes, size_t size)
{
    if (!bytes)
        return true;
    unsigned state = 0;
    for (size_t i = 0; i < size && bytes[i]; ++i) {
        // The cast keeps the index within 0..255 where char is signed. The 256 steps over the byte
        // classes to the transitions, and each state owns a row of 16.
        state = utf8d[256 + state * 16 + utf8d[(unsigned char)bytes[i]]];
        // The rejecting state leads back to itself for every class, so nothing later could change
        // the answer.
        if (state == 1)
            return false;
    }
    return true;
}

QelText QelText_makeFromUtf32(const uint32_t *values, size_t count)
{
    // A code point takes up to two UTF-16 units; the limit keeps count * 2 within the int32_t
    // sizes that ICU takes.
    if (!values || count == 0 || count > INT32_MAX / 2)
        return QelText_make("");
    std::vector<UChar32> codePoints(count);
    // The input is little-endian on every host, so it is converted into a separate array before
    // ICU reads it.
    for (size_t i = 0; i < count; ++i)
        codePoints[i] = (UChar32)le32toh(values[i]);
    icu::UnicodeString utf16;
    // Between getBuffer and releaseBuffer the string must not be used otherwise; releaseBuffer
    // sets its length, 0 after a failure.
    UChar *buffer = utf16.getBuffer((int32_t)count * 2);
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    // ICU fails on values that are not code points, such as lone surrogates or anything above
    // 0x10FFFF, so one bad value makes the whole result empty.
    u_strFromUTF32(buffer, (int32_t)count * 2, &length, codePoints.data(), (int32_t)count, &status);
    utf16.releaseBuffer(U_SUCCESS(status) ? length : 0);
    if (U_FAILURE(status))
        return QelText_make("");
    return makeFromUtf16(utf16);
}

// Returns a malloc array that the caller frees, or NULL with a count of 0 for NULL, empty or
// malformed text.
uint32_t *QelText_getUtf32Values(QelText text, size_t *count)
{
    if (count)
        *count = 0;
    icu::UnicodeString utf16;
    if (!qel::text::toUtf16(text, utf16) || utf16.isEmpty())
        return nullptr;
    // A text never has more code points than UTF-16 units, so this is enough. Having no room for a
    // terminator is only a warning in ICU, which U_FAILURE does not count.
    int32_t capacity = utf16.length();
    uint32_t *values = (uint32_t *)malloc(sizeof(uint32_t) * (size_t)capacity);
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF32WithSub((UChar32 *)values, capacity, &length, utf16.getBuffer(), utf16.length(), '?', nullptr,
                        &status);
    if (U_FAILURE(status)) {
        free(values);
        return nullptr;
    }
    if (count)
        *count = (size_t)length;
    return values;
}

QelText QelText_makeFromMacRoman(const char *bytes)
{
    if (!bytes)
        return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    UConverter *converter = ucnv_open("macintosh", &status);
    if (U_FAILURE(status))
        return nullptr;
    size_t size = strlen(bytes);
    icu::UnicodeString utf16;
    if (size <= INT32_MAX / 2) {
        // Every Mac OS Roman byte is one character of the Basic Multilingual Plane.
        int32_t capacity = (int32_t)size + 1;
        // One unit more than the bytes leaves room for the terminator; the size limit above keeps
        // that sum within int32_t.
        UChar *buffer = utf16.getBuffer(capacity);
        int32_t length = ucnv_toUChars(converter, buffer, capacity, bytes, (int32_t)size, &status);
        utf16.releaseBuffer(U_SUCCESS(status) ? length : 0);
    } else {
        // Marks the oversized input as failed instead of returning, so that the converter is still
        // closed below.
        status = U_BUFFER_OVERFLOW_ERROR;
    }
    ucnv_close(converter);
    if (U_FAILURE(status))
        return nullptr;
    std::string utf8;
    if (!qel::text::toUtf8(utf16, utf8))
        return nullptr;
    return make(utf8);
}

char *QelText_format(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // vsnprintf uses up the argument list it reads. The first pass measures with a copy, so the
    // second can still read the arguments from the start.
    va_list measuring;
    va_copy(measuring, args);
    int length = vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    // A negative length is a formatting error. The answer is still a heap string, so the caller
    // can free the result in either case.
    if (length < 0) {
        va_end(args);
        return strdup("");
    }
    char *text = (char *)malloc((size_t)length + 1);
    vsnprintf(text, (size_t)length + 1, format, args);
    va_end(args);
    return text;
}

// Counts UTF-16 units, not bytes or characters: "é" as one code point gives 1 here and 2 in
// QelText_byteCount. NULL and malformed text both give 0.
size_t QelText_length(QelText text)
{
    int64_t length = lengthOf(text);
    return length < 0 ? 0 : (size_t)length;
}

size_t QelText_byteCount(QelText text)
{
    return text ? strlen(text) : 0;
}

bool QelText_isEmpty(QelText text)
{
    return !text || !*text;
}

bool QelText_isASCII7(QelText text)
{
    if (!text)
        return true;
    for (const unsigned char *p = (const unsigned char *)text; *p; ++p)
        if (*p > 0x7F)
            return false;
    return true;
}

QelText QelText_substring(QelText text, int32_t start, int32_t count)
{
    if (!text)
        return QelText_make("");
    int64_t n = QelText_length(text);
    // Widened to 64 bits, so that the sums below cannot overflow for extreme start and count
    // values.
    int64_t first = start, units = count;
    if (first > n)
        return QelText_make("");
    // Positions before the text use up part of the count. For "hello" with start -1 and count 4,
    // positions -1 and 0 take two, leaving units 2 and first 1, which gives "he".
    if (first < 1) {
        units -= 1 - first;
        first = 1;
    }
    if (units < 0)
        return QelText_make("");
    // Clips the range to the end: "hello" with start 4 and count 10 gives units 5 - 4 + 1 = 2,
    // which is "lo".
    if (first + units - 1 > n)
        units = n - first + 1;
    // Both cuts move backward, so a pair split by the start is taken whole and one split by the
    // end is left out. Substrings of neighbouring ranges therefore join without losing or doubling
    // a character.
    return make(std::string(unitRange(text, first - 1, first - 1 + units, Cut::Backward, Cut::Backward)));
}

QelText QelText_append(const QelText *texts, size_t count)
{
    std::string joined;
    // NULL and malformed entries are skipped without a sign to the caller, and a NULL array gives
    // the empty text.
    for (size_t i = 0; texts && i < count; ++i)
        if (texts[i] && qel::text::isWellFormed(texts[i]))
            joined += texts[i];
    return make(joined);
}

QelText QelText_truncateWithEllipsis(QelText text, int32_t maxLength, QelTextEllipsisSide side)
{
    if (!text)
        return QelText_make("");
    std::string cut;
    // Without a cut the caller gets its own text back, not a copy. Malformed text measures 0 and
    // so comes back unchanged for any maxLength.
    if (!truncated(text, QelText_length(text), maxLength, side, cut))
        return text;
    return make(cut);
}

// Replaces matches by canonical equivalence: a composed "é" in the pattern also finds "e" followed
// by a combining acute in the text. A NULL replacement deletes the matches, and malformed input
// leaves the text as it is.
QelText QelText_replace(QelText text, QelText find, QelText replacement)
{
    if (!text)
        return nullptr;
    if (!find)
        return text;
    icu::UnicodeString source, pattern, with;
    if (!qel::text::toUtf16(find, pattern) || (replacement && !qel::text::toUtf16(replacement, with)) ||
        !qel::text::toUtf16(text, source))
        return text;

    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status))
        return text;
    icu::UnicodeString target = nfd->normalize(pattern, status);
    if (U_FAILURE(status) || target.isEmpty())
        return make(text);

    // The text in segments that start at normalisation boundaries (a character and the
    // combining marks after it), each decomposed on its own: the decomposed text is their
    // concatenation. A match counts only when it covers whole segments, so it maps back
    // onto whole characters of the text.
    struct Segment {
        int32_t begin, end;                // in the text
        int32_t decomposedBegin, decomposedEnd;  // in `decomposed`
    };
    std::vector<Segment> segments;
    icu::UnicodeString decomposed;
    for (int32_t i = 0; i < source.length();) {
        // The first character is taken without asking for a boundary, so a text that begins with a
        // combining mark still moves forward.
        int32_t j = i + U16_LENGTH(source.char32At(i));
        while (j < source.length() && !nfd->hasBoundaryBefore(source.char32At(j)))
            j += U16_LENGTH(source.char32At(j));
        icu::UnicodeString piece = nfd->normalize(source.tempSubString(i, j - i), status);
        if (U_FAILURE(status))
            return text;
        // The decomposed offsets are read before the piece is appended, so they name where it is
        // about to be placed.
        segments.push_back({i, j, decomposed.length(), decomposed.length() + piece.length()});
        decomposed.append(piece);
        i = j;
    }

    icu::UnicodeString result;
    for (size_t k = 0; k < segments.size();) {
        const Segment &segment = segments[k];
        size_t last = k;
        bool matched = false;
        if (decomposed.compare(segment.decomposedBegin, target.length(), target) == 0) {
            int32_t matchEnd = segment.decomposedBegin + target.length();
            // Walks to the segment in which the match ends. Looking for "e" in a decomposed "é"
            // ends the match after one unit, while the segment ends after two, so the accented
            // letter is not a match.
            while (last < segments.size() && segments[last].decomposedEnd < matchEnd)
                ++last;
            matched = last < segments.size() && segments[last].decomposedEnd == matchEnd;
        }
        if (matched) {
            result.append(with);
            // The search goes on after the whole match, so matches never overlap and the inserted
            // replacement is not searched again.
            k = last + 1;
        } else {
            // Copied from the source and not from the decomposed string, so parts that do not
            // match keep their own composed or decomposed spelling.
            result.append(source, segment.begin, segment.end - segment.begin);
            ++k;
        }
    }
    return makeFromUtf16(result);
}

// The insertion goes before the unit at the 1-based position: "X" at 3 in "abcd" gives "abXcd".
// Positions of 1 or less put it in front, and those past the length put it at the end. A NULL
// argument returns the other one itself.
QelText QelText_insert(QelText text, int32_t position, QelText insertion)
{
    if (!insertion)
        return text;
    if (!text)
        return insertion;
    int64_t n = QelText_length(text);
    if (position > n) {
        QelText pieces[] = {text, insertion};
        return QelText_append(pieces, 2);
    }
    if (position > 1) {
        std::string_view bytes(text);
        // A position in the middle of a surrogate pair inserts before the whole pair.
        size_t cut = qel::text::byteOffsetOfUnit(bytes, position - 1, Cut::Backward);
        std::string joined(bytes.substr(0, cut));
        // Malformed insertions are left out, matching what QelText_append does in the other two
        // cases.
        if (qel::text::isWellFormed(insertion))
            joined += insertion;
        joined += bytes.substr(cut);
        return make(joined);
    }
    QelText pieces[] = {insertion, text};
    return QelText_append(pieces, 2);
}

QelText QelText_removeAt(QelText text, int32_t start, int32_t count)
{
    int64_t n = QelText_length(text);
    int64_t first = start, units = count;
    if (first < 1) {
        units -= 1 - first;
        first = 1;
    }
    // NULL and malformed text measure 0 and leave here too: NULL becomes the empty text, a
    // malformed one a copy of its bytes.
    if (first > n || units < 1)
        return QelText_make(text);
    std::string_view bytes(text);
    std::string kept(unitRange(bytes, 0, first - 1, Cut::Backward, Cut::Backward));
    // Both cuts move backward, so a surrogate pair goes or stays as a whole: a range that starts
    // at its second unit removes it, one that ends after its first unit keeps it.
    kept += unitRange(bytes, first - 1 + units, n, Cut::Backward, Cut::Backward);
    return make(kept);
}

QelText QelText_trim(QelText text)
{
    if (!text)
        return nullptr;
    size_t size = strlen(text);
    size_t begin = 0;
    while (begin < size && isSpace(text[begin]))
        ++begin;
    // Past this test text[begin] is known not to be white space, so the loop below leaves at least
    // that byte.
    if (begin == size)
        return QelText_make("");
    size_t end = size;
    while (end > begin + 1 && isSpace(text[end - 1]))
        --end;
    return QelText_makeWithMaxLength(text + begin, end - begin);
}

namespace {

// A temporary text of this file, disposed of (retain, release) when the scope ends.
class Temporary {
public:
    explicit Temporary(QelText text) : text_(text) { QelRetain(text_); }
    ~Temporary() { QelRelease(text_); }
    // A copy would release the same text a second time, so copying is ruled out.
    Temporary(const Temporary &) = delete;
    Temporary &operator=(const Temporary &) = delete;
    QelText get() const { return text_; }

private:
    QelText text_;
};

// Non-literal order of two valid texts: <0, 0 or >0; nullopt when either is invalid.
std::optional<int> compareForms(QelText a, QelText b, bool caseInsensitive)
{
    icu::UnicodeString ua, ub;
    if (!qel::text::toUtf16(a, ua) || !qel::text::toUtf16(b, ub))
        return std::nullopt;
    // Plain unit order would place characters above U+FFFF, whose surrogates start at 0xD800,
    // before those from U+E000 to U+FFFF. Code point order places them after.
    return qel::text::comparisonForm(ua, caseInsensitive).compareCodePointOrder(
        qel::text::comparisonForm(ub, caseInsensitive));
}

bool isLessThan(QelText a, QelText b, bool caseInsensitive)
{
    // NULL sorts after any text: a text is less than NULL, NULL is less than nothing, and two
    // NULLs are not less than each other.
    if (!a || !b)
        return a && !b;
    std::optional<int> order = compareForms(a, b, caseInsensitive);
    // A malformed text is less than nothing in either direction.
    return order && *order < 0;
}

// Finds a pattern in a text at 1-based UTF-16 positions, each candidate being the
// pattern's length of units there, compared as QelText_areEqual compares.
class Matcher {
public:
    Matcher(QelText text, QelText pattern)
    {
        patternValid_ = qel::text::toUtf16(pattern, patternUnits_);
        qel::text::toUtf16(text, text_);
        // The pattern's form is computed once here; each candidate position then needs just its
        // own window brought into that form.
        form_ = qel::text::comparisonForm(patternUnits_, false);
    }
    int64_t textLength() const { return text_.length(); }
    int64_t patternLength() const { return patternUnits_.length(); }
    // The last position a match can start at.
    int64_t lastStart() const { return textLength() - patternLength() + 1; }
    // The window has the pattern's number of units, so an equivalent spelling that takes more or
    // fewer units is not seen whole; QelText_replace works on segments and does find those.
    bool matchesAt(int64_t position) const
    {
        if (!patternValid_)
            return false;
        int32_t begin = qel::text::alignCut(text_, position - 1, Cut::Backward);
        int32_t end = qel::text::alignCut(text_, position - 1 + patternLength(), Cut::Backward);
        return qel::text::comparisonForm(text_.tempSubString(begin, end - begin), false) == form_;
    }

private:
    // Lengths and positions come from the first two strings. The comparison form can have another
    // length and is used for nothing but the equality test.
    icu::UnicodeString text_, patternUnits_, form_;
    bool patternValid_;
};

// A new text of one UTF-16 range of a valid string.
QelText makeFromUnits(const icu::UnicodeString &units, int32_t begin, int32_t end)
{
    return makeFromUtf16(units.tempSubString(begin, end - begin));
}

}  // namespace

bool QelText_areEqual(QelText a, QelText b)
{
    // Makes two NULLs equal, and a malformed text equal to itself though to no other text.
    if (a == b)
        return true;
    if (!a || !b)
        return false;
    std::optional<int> order = compareForms(a, b, false);
    return order && *order == 0;
}

bool QelText_isLessThan(QelText a, QelText b)
{
    return isLessThan(a, b, false);
}

bool QelText_isLessThanCaseInsensitive(QelText a, QelText b)
{
    return isLessThan(a, b, true);
}

bool QelText_isLessThanNumeric(QelText a, QelText b)
{
    // Compares the parsed numbers: "9" is less than "10" here, while QelText_isLessThan puts "10"
    // first because "1" precedes "9".
    return QelReal_makeFromString(a) < QelReal_makeFromString(b);
}

bool QelText_compare(QelText text1, QelText text2, QelTextMatchSpec match)
{
    // text1 and text2 are pointed at these lowered texts below, so they must live until the
    // function returns, not just to the end of the if block.
    std::unique_ptr<Temporary> lowered1, lowered2;
    if (!match.isCaseSensitive) {
        lowered1 = std::make_unique<Temporary>(QelText_changeCase(text1, QelTextCase_LowercaseAll));
        lowered2 = std::make_unique<Temporary>(QelText_changeCase(text2, QelTextCase_LowercaseAll));
        text1 = lowered1->get();
        text2 = lowered2->get();
    }
    switch (match.kind) {
    case QelTextMatchKind_Equals:
        return QelText_areEqual(text1, text2);
    case QelTextMatchKind_Contains:
        // An empty text2 is found at position 1, so any text contains it.
        return QelText_findFirstOccurrence(text1, text2, 1) > 0;
    case QelTextMatchKind_BeginsWith:
    case QelTextMatchKind_EndsWith: {
        int64_t length1 = QelText_length(text1), length2 = QelText_length(text2);
        if (length2 == 0)
            return true;
        // For EndsWith, "hello" and "lo" give 5 - 2 + 1 = 4, where the last two units begin. A
        // text2 longer than text1 gives a start below 1 and so no match.
        int64_t start = match.kind == QelTextMatchKind_BeginsWith ? 1 : length1 - length2 + 1;
        if (start < 1)
            return false;
        Temporary piece(QelText_substring(text1, (int32_t)start, (int32_t)length2));
        return QelText_areEqual(piece.get(), text2);
    }
    }
    return false;
}

QelText QelText_changeCase(QelText text, QelTextCase textCase)
{
    if (!text)
        return nullptr;
    // Lower-casing 7-bit text keeps its length, so it is done in place on a copy without a trip
    // through UTF-16. The ICU locale plays no part on this path.
    if (textCase == QelTextCase_LowercaseAll && QelText_isASCII7(text)) {
        char *processedString = strdup(text);
        for (char *p = processedString; *p; ++p)
            *p = (char)tolower((unsigned char)*p);
        // Registered directly, because going through QelText_make would copy the string once more.
        QelRegisterF(processedString, free, "QelText", 970, "QelText_changeCase", "processedString");
        return processedString;
    }
    icu::UnicodeString units;
    if (!qel::text::toUtf16(text, units))
        return QelText_make("");
    icu::Locale locale = qel::text::currentLocale();
    switch (textCase) {
    case QelTextCase_LowercaseAll:
        units.toLower(locale);
        break;
    case QelTextCase_UppercaseAll:
        units.toUpper(locale);
        break;
    case QelTextCase_UppercaseFirstLetterWord:
        units.toTitle(nullptr, locale);  // first letter of each word upper, the rest lower
        break;
    case QelTextCase_UppercaseFirstLetterSentence: {
        units.toLower(locale);
        // Sentences are found in an uppercased copy (sentence breaks need the capitals).
        // Uppercasing can change lengths (ß becomes SS), so each sentence start is taken
        // back to its place in the lowercased text through the edits of the uppercasing.
        UErrorCode status = U_ZERO_ERROR;
        icu::Edits edits;
        std::u16string capitals(units.length(), u'\0');
        int32_t length = icu::CaseMap::toUpper(locale.getName(), 0, units.getBuffer(), units.length(),
                                               capitals.data(), (int32_t)capitals.size(), &edits, status);
        // ICU still reports the length it needs when the buffer is too small: "straße" has 6 units
        // but "STRASSE" needs 7. The second run gets a buffer of that size, and the edits of the
        // first are cleared so that they are not recorded twice.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            status = U_ZERO_ERROR;
            edits.reset();
            capitals.assign((size_t)length, u'\0');
            length = icu::CaseMap::toUpper(locale.getName(), 0, units.getBuffer(), units.length(), capitals.data(),
                                           (int32_t)capitals.size(), &edits, status);
        }
        std::unique_ptr<icu::BreakIterator> sentences(icu::BreakIterator::createSentenceInstance(locale, status));
        // Also catches a failed uppercasing, since the status is shared. The result is then the
        // text in lower case without capitals.
        if (U_FAILURE(status))
            break;
        icu::UnicodeString upper(capitals.data(), length);
        sentences->setText(upper);
        icu::Edits::Iterator toLowercased = edits.getFineIterator();
        std::vector<int32_t> starts;
        for (int32_t p = sentences->first(); p != icu::BreakIterator::DONE && p < upper.length(); p = sentences->next()) {
            int32_t start = toLowercased.sourceIndexFromDestinationIndex(p, status);
            start = qel::text::alignCut(units, start, Cut::Backward);
            // Only growing positions are kept, so two breaks that map back to the same character
            // capitalise it once.
            if (U_SUCCESS(status) && start < units.length() && (starts.empty() || start > starts.back()))
                starts.push_back(start);
        }
        // From the last sentence to the first, so that a capital of another length does
        // not move the positions still to be done.
        for (auto p = starts.rbegin(); p != starts.rend(); ++p) {
            UChar32 c = units.char32At(*p);
            icu::UnicodeString capital(c);
            capital.toTitle(nullptr, locale);
            // The capital can be longer than the character it replaces: "ß" becomes "Ss". A
            // sentence that begins with a digit or a quote keeps that character unchanged.
            units.replace(*p, U16_LENGTH(c), capital);
        }
        break;
    }
    default:
        break;
    }
    return makeFromUtf16(units);
}

uint64_t QelText_findFirstOccurrence(QelText text, QelText pattern, uint64_t startIndex)
{
    if (QelText_isEmpty(pattern))
        return 1;
    if (!text)
        return 0;
    Matcher matcher(text, pattern);
    if (matcher.textLength() < matcher.patternLength())
        return 0;
    // A startIndex of 0 counts as 1. Values above INT64_MAX would turn negative in i, so the
    // second test ends the loop before they are used.
    for (int64_t i = std::max<uint64_t>(startIndex, 1); startIndex <= (uint64_t)INT64_MAX && i <= matcher.lastStart();
         ++i)
        if (matcher.matchesAt(i))
            return (uint64_t)i;
    return 0;
}

uint64_t QelText_findLastOccurrence(QelText text, QelText pattern)
{
    // An empty pattern counts as found just behind the last unit, so "abc" gives 4;
    // QelText_findFirstOccurrence gives 1 for it.
    if (QelText_isEmpty(pattern))
        return text ? QelText_length(text) + 1 : 1;
    if (!text)
        return 0;
    Matcher matcher(text, pattern);
    if (matcher.textLength() < matcher.patternLength())
        return 0;
    for (int64_t i = matcher.lastStart(); i >= 1; --i)
        if (matcher.matchesAt(i))
            return (uint64_t)i;
    return 0;
}

QelList_QelInteger QelText_findOccurrences(QelText text, QelText pattern)
{
    if (QelText_isEmpty(text) || QelText_isEmpty(pattern))
        return nullptr;
    Matcher matcher(text, pattern);
    if (matcher.textLength() < matcher.patternLength())
        return nullptr;
    // From here on a search without a match returns an empty list; NULL is the answer for empty
    // input or a pattern longer than the text.
    QelList_QelInteger positions = QelListCreate_QelInteger();
    // Advances one position at a time, so overlapping matches count: "aa" in "aaa" is found at 1
    // and 2.
    for (int64_t i = 1; i <= matcher.lastStart(); ++i)
        if (matcher.matchesAt(i))
            QelListAppendValue_QelInteger(positions, i);
    return positions;
}

// Separators are compared unit by unit, without the normalisation that the find functions apply.
// Malformed or NULL input gives NULL and a count of 0.
QelText *QelText_split(QelText text, QelText separator, bool includeEmptyParts, size_t *count)
{
    if (count)
        *count = 0;
    icu::UnicodeString units, separatorUnits;
    if (!qel::text::toUtf16(text, units) || !qel::text::toUtf16(separator, separatorUnits))
        return nullptr;
    int32_t n = units.length(), m = separatorUnits.length();
    std::vector<QelText> pieces;
    if (m == 0) {
        // One piece per character: a surrogate pair stays one piece.
        for (int32_t i = 0; i < n; i += U16_LENGTH(units.char32At(i)))
            pieces.push_back(makeFromUnits(units, i, i + U16_LENGTH(units.char32At(i))));
    } else {
        int32_t start = 0, end = 0;  // 0-based
        while (start < n) {
            end = units.indexOf(separatorUnits, start);
            if (end < 0)
                end = n;
            // An empty piece arises from a leading separator or from two in a row.
            if (end > start || includeEmptyParts)
                pieces.push_back(makeFromUnits(units, start, end));
            start = end + m;
        }
        // The loop stops once start reaches n, so it misses the empty piece behind a final
        // separator. For "a,b," the last end is 3 and 3 + 1 equals n, which adds it; for "a,b" the
        // last end is n itself and nothing is added.
        if (includeEmptyParts && n > 0 && end + m == n)  // the text ends with the separator
            pieces.push_back(QelText_make(""));
    }
    if (pieces.empty())
        return nullptr;
    // The array comes from malloc and has no end mark, so count is the way to know its size. The
    // pieces in it are not retained here.
    QelText *array = (QelText *)malloc(sizeof(QelText) * pieces.size());
    std::copy(pieces.begin(), pieces.end(), array);
    if (count)
        *count = pieces.size();
    return array;
}

QelText QelText_makeFromJson(json_object *json)
{
    if (!json_object_is_type(json, json_type_string))
        return nullptr;
    // The string belongs to the JSON object; QelText_make copies it, so the text stays valid after
    // the object is gone.
    return QelText_make(json_object_get_string(json));
}

json_object *QelText_getJson(QelText text)
{
    return text ? json_object_new_string(text) : nullptr;
}

char *QelText_getSummary(QelText text)
{
    if (QelText_isEmpty(text))
        return strdup("<code>&#0;</code>");
    std::string shown;
    // Cut before escaping, so that the limit counts the text's own units and never splits an
    // "&amp;".
    if (!truncated(text, QelText_length(text), 1024, QelTextEllipsisSide_End, shown))
        shown = text;
    // "&" first, so that the "&" of "&lt;" stays as it is. Both are ASCII, so replacing
    // bytes never touches a multi-byte character.
    std::string escaped;
    for (char c : shown) {
        if (c == '&')
            escaped += "&amp;";
        else if (c == '<')
            escaped += "&lt;";
        else
            escaped += c;
    }
    // The text is passed as an argument and not as the format, so a "%" in it is printed as it
    // stands.
    return QelText_format("<code>%s</code>", escaped.c_str());
}

QelText QelText_makeFromString(const char *json)
{
    // QelText_makeFromJson turns the parsed value into the text and answers NULL for a value that
    // is not a JSON string.
    return qel::type::makeFromString(json, QelText_makeFromJson);
}

char *QelText_getString(QelText text)
{
    return qel::type::stringFromJson(QelText_getJson(text));
}

void QelText_retain(QelText text)
{
    QelRetain(text);
}

void QelText_release(QelText text)
{
    QelRelease(text);
}
