#pragma once

// Unicode services of the text type, on ICU (C++ only): strict conversions between UTF-8
// and UTF-16, UTF-16 measures and cut positions, the folded form that non-literal
// comparisons use, and the process's current locale.
//
// Conversions are strict: ill-formed UTF-8 (and unpaired surrogates in UTF-16) fail
// instead of being replaced, so a text that is not valid UTF-8 has no UTF-16 form.

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <stdint.h>

#include <string>
#include <string_view>

namespace qel::text {

// The current locale as an ICU identifier ("en_US", "tr_TR"). Unless set, it comes from
// the environment the way ICU reads it (LC_ALL, then LC_MESSAGES, then LANG), without the
// encoding and modifier; "C", "POSIX" and no setting give "en_US_POSIX". The C library's
// locale is never changed: printf and strtod keep the C locale's decimal point.
std::string currentLocaleIdentifier();
icu::Locale currentLocale();
// Sets the current locale of the process (for tests and hosts); an empty identifier goes
// back to the environment's. Thread-safe.
void setCurrentLocaleIdentifier(const std::string &identifier);

// Strict UTF-8 (NUL-terminated, or the given bytes) to UTF-16. False, with `out` empty,
// for NULL or ill-formed input.
bool toUtf16(const char *utf8, icu::UnicodeString &out);
bool toUtf16(std::string_view utf8, icu::UnicodeString &out);
// Strict UTF-16 to UTF-8; false for an unpaired surrogate.
bool toUtf8(const icu::UnicodeString &utf16, std::string &out);
// The length in UTF-16 units, or -1 for NULL or ill-formed UTF-8.
int64_t utf16Length(const char *utf8);
bool isWellFormed(const char *utf8);

// Where a cut at a UTF-16 position inside a surrogate pair goes: before the pair or after
// it. Cuts never split a character, so no text is lost when the pieces are converted.
enum class Cut { Backward, Forward };
// The byte offset in well-formed UTF-8 of the cut before UTF-16 unit `unit` (counted from
// 0); positions at or past the end give the byte count.
size_t byteOffsetOfUnit(std::string_view utf8, int64_t unit, Cut cut);
// The same cut on a UTF-16 string: the unit index, moved off the middle of a pair.
int32_t alignCut(const icu::UnicodeString &utf16, int64_t unit, Cut cut);

// The form in which texts are compared non-literally: full-width and half-width forms
// folded to their ordinary forms, optionally case-folded, then canonically decomposed.
// Two texts are equal, or ordered, as these forms are (in code point order).
icu::UnicodeString comparisonForm(const icu::UnicodeString &text, bool caseInsensitive);

}  // namespace qel::text
