/*
 * Converts text through ICU, measures it in UTF-16 units and holds the process's locale setting.
 * Both conversions size the output for the worst case, convert once and cut it to the real length.
 * The two cut functions apply one rule to UTF-8 bytes and to UTF-16 units. The locale override,
 * guarded by its mutex, is the state that outlives a call.
 */
#include "type/QelTextServices.hh"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>

namespace qel::text {

namespace {

std::mutex localeMutex;
std::string localeOverride;

std::string environmentLocaleIdentifier()
{
    const char *names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::string posix;
    for (const char *name : names) {
        const char *value = getenv(name);
        if (value && *value) {
            posix = value;
            break;
        }
    }
    // With neither mark present the whole name stays. "de_DE.UTF-8@euro" becomes "de_DE", and
    // "C.UTF-8" becomes "C", which the next test turns into "en_US_POSIX".
    posix = posix.substr(0, posix.find_first_of(".@"));
    if (posix.empty() || posix == "C" || posix == "POSIX")
        return "en_US_POSIX";
    return posix;
}

}  // namespace

std::string currentLocaleIdentifier()
{
    {
        std::lock_guard<std::mutex> lock(localeMutex);
        if (!localeOverride.empty())
            return localeOverride;
    }
    return environmentLocaleIdentifier();
}

icu::Locale currentLocale()
{
    return icu::Locale(currentLocaleIdentifier().c_str());
}

void setCurrentLocaleIdentifier(const std::string &identifier)
{
    std::lock_guard<std::mutex> lock(localeMutex);
    localeOverride = identifier;
}

bool toUtf16(std::string_view utf8, icu::UnicodeString &out)
{
    out.remove();
    if (utf8.size() > INT32_MAX)
        return false;
    // UTF-16 never needs more units than UTF-8 has bytes.
    int32_t capacity = (int32_t)utf8.size() + 1;
    // getBuffer opens the string for direct writing, and it stays unusable until releaseBuffer
    // sets its length; 0 on failure leaves it empty.
    UChar *buffer = out.getBuffer(capacity);
    if (!buffer)
        return false;
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(buffer, capacity, &length, utf8.data(), (int32_t)utf8.size(), &status);
    out.releaseBuffer(U_SUCCESS(status) ? length : 0);
    return U_SUCCESS(status);
}

bool toUtf16(const char *utf8, icu::UnicodeString &out)
{
    if (!utf8) {
        out.remove();
        return false;
    }
    return toUtf16(std::string_view(utf8), out);
}

bool toUtf8(const icu::UnicodeString &utf16, std::string &out)
{
    out.clear();
    // At most three bytes per UTF-16 unit.
    int64_t capacity = (int64_t)utf16.length() * 3 + 1;
    if (capacity > INT32_MAX)
        return false;
    out.resize((size_t)capacity);
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), (int32_t)capacity, &length, utf16.getBuffer(), utf16.length(), &status);
    if (U_FAILURE(status)) {
        out.clear();
        return false;
    }
    out.resize((size_t)length);
    return true;
}

int64_t utf16Length(const char *utf8)
{
    if (!utf8)
        return -1;
    size_t bytes = strlen(utf8);
    if (bytes > INT32_MAX)
        return -1;
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    // Without a buffer ICU only counts, and it reports an overflow for a non-empty text although
    // the length is right. Ill-formed input gives another error and so -1.
    u_strFromUTF8(nullptr, 0, &length, utf8, (int32_t)bytes, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status))
        return length;
    return -1;
}

bool isWellFormed(const char *utf8)
{
    return utf16Length(utf8) >= 0;
}

size_t byteOffsetOfUnit(std::string_view utf8, int64_t unit, Cut cut)
{
    if (unit <= 0)
        return 0;
    int64_t units = 0;
    size_t offset = 0;
    while (offset < utf8.size()) {
        if (units >= unit)
            return offset;
        unsigned char lead = (unsigned char)utf8[offset];
        // The lead byte alone gives the sequence length, which holds only for well-formed text. In
        // "a", U+1F600, "b", unit 2 is inside the pair that starts at byte 1, so Backward gives 1
        // and Forward 5.
        size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (bytes == 4 && units + 1 == unit)  // the cut falls inside a surrogate pair
            return cut == Cut::Backward ? offset : std::min(offset + 4, utf8.size());
        units += bytes == 4 ? 2 : 1;
        offset += bytes;
    }
    return utf8.size();
}

int32_t alignCut(const icu::UnicodeString &utf16, int64_t unit, Cut cut)
{
    if (unit <= 0)
        return 0;
    if (unit >= utf16.length())
        return utf16.length();
    int32_t i = (int32_t)unit;
    // The early returns keep both i and i - 1 inside the string. For the same three characters,
    // unit 2 moves to 1 or 3.
    if (U16_IS_TRAIL(utf16[i]) && U16_IS_LEAD(utf16[i - 1]))
        return cut == Cut::Backward ? i - 1 : i + 1;
    return i;
}

icu::UnicodeString comparisonForm(const icu::UnicodeString &text, bool caseInsensitive)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2 *nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status))
        return text;
    icu::UnicodeString folded;
    for (int32_t i = 0; i < text.length();) {
        UChar32 c = text.char32At(i);
        i += U16_LENGTH(c);
        int32_t type = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
        icu::UnicodeString ordinary;
        // Other compatibility characters, such as the "fi" ligature, stay distinct because only
        // the width types are replaced. U+FF21 becomes "A", while a character without a
        // decomposition is kept.
        if ((type == U_DT_WIDE || type == U_DT_NARROW) && nfkd->getDecomposition(c, ordinary))
            folded.append(ordinary);
        else
            folded.append(c);
    }
    if (caseInsensitive)
        folded.foldCase();
    // Decomposing comes last so that whatever the width and case folding produced also ends in
    // canonical form, with combining marks in canonical order.
    icu::UnicodeString decomposed = nfd->normalize(folded, status);
    return U_SUCCESS(status) ? decomposed : folded;
}

}  // namespace qel::text
