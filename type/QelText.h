#pragma once

// QelText: the text port value, a heap-registered NUL-terminated UTF-8 string that never
// changes once made. NULL is a valid text; most operations treat it as the empty text,
// while JSON, equality and ordering tell the two apart.
//
// Lengths and positions count UTF-16 units (a character outside the Basic Multilingual
// Plane counts 2) from 1. Bytes that are not valid UTF-8 have length 0, give empty
// substrings and are skipped by joins. A cut at a position inside a surrogate pair moves
// to the character's boundary, so no operation splits a character.
//
// Every text returned is registered with the heap and holds no reference: the caller
// retains it, passes it on, or disposes of it with a retain followed by a release.

#include "type/QelEnum.h"
#include "platform/QelExport.h"
#include "type/QelTextCase.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct json_object;

typedef const char *QelText;
typedef struct QelList_QelInteger_struct *QelList_QelInteger;

// Where QelText_truncateWithEllipsis puts the ellipsis.
typedef QEL_ENUM(QelTextEllipsisSide){
    QelTextEllipsisSide_Start = 0,  // "…" and then the text's end
    QelTextEllipsisSide_End = 1,    // the text's beginning and then "…"
} QelTextEllipsisSide;

// What QelText_compare looks for.
typedef QEL_ENUM(QelTextMatchKind){
    QelTextMatchKind_Equals = 0,
    QelTextMatchKind_Contains = 1,
    QelTextMatchKind_BeginsWith = 2,
    QelTextMatchKind_EndsWith = 3,
} QelTextMatchKind;

typedef struct {
    QelTextMatchKind kind;
    bool isCaseSensitive;
} QelTextMatchSpec;

QEL_C_BEGIN

extern const char *const QelText__moduleDetails;

// Makers and conversions.

// A copy of the string; NULL gives the empty text.
QelText QelText_make(const char *bytes);
// A copy of at most n bytes, stopping at a NUL; NULL and n = 0 give the empty text.
QelText QelText_makeWithMaxLength(const char *bytes, size_t n);
// A text of size bytes, or NULL when bytes is NULL, size is 0 or the bytes fail
// QelText_isValidUtf8.
QelText QelText_makeFromData(const char *bytes, size_t size);
// Whether the bytes, up to a NUL or size bytes, hold no ill-formed UTF-8 (a sequence cut
// short at the end passes).
bool QelText_isValidUtf8(const char *bytes, size_t size);
// A text of count little-endian code points; invalid code points or count 0 give the
// empty text.
QelText QelText_makeFromUtf32(const uint32_t *values, size_t count);
// The text's code points in host byte order, as a malloc array that the caller frees;
// *count receives their number. NULL (count 0) for NULL, empty or invalid texts.
uint32_t *QelText_getUtf32Values(QelText text, size_t *count);
// A text from a NUL-terminated Mac OS Roman string; NULL for NULL.
QelText QelText_makeFromMacRoman(const char *bytes);
// printf-style formatting into a new malloc buffer of exactly the needed size. The
// result is plain memory, not a registered text: the caller frees it.
char *QelText_format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Measures.

// The length in UTF-16 units; 0 for NULL and for invalid UTF-8.
size_t QelText_length(QelText text);
// The length in bytes; 0 for NULL.
size_t QelText_byteCount(QelText text);
bool QelText_isEmpty(QelText text);
// Whether no byte is above 0x7F (NULL counts as 7-bit).
bool QelText_isASCII7(QelText text);

// Editing by position.

// count units from position start; positions before 1 shorten the range, ranges past the
// end are cut to it; the empty text when nothing is left.
QelText QelText_substring(QelText text, int32_t start, int32_t count);
// The texts joined in order; NULL and invalid elements are skipped.
QelText QelText_append(const QelText *texts, size_t count);
// The text itself when it is at most maxLength units long (a negative maxLength never
// truncates); otherwise maxLength units of it with "…" at the given side.
QelText QelText_truncateWithEllipsis(QelText text, int32_t maxLength, QelTextEllipsisSide side);
// Every occurrence of find (left to right, not overlapping; canonically equivalent
// composed and decomposed forms match) replaced; a NULL replacement removes them. NULL
// text gives NULL; NULL find, or an invalid find or replacement, gives the text itself.
QelText QelText_replace(QelText text, QelText find, QelText replacement);
// The insertion placed so that it starts at position; positions at or before 1 put it in
// front, positions past the end after the text. A NULL insertion gives the text itself,
// a NULL text the insertion itself.
QelText QelText_insert(QelText text, int32_t position, QelText insertion);
// The text without count units from position start (positions before 1 shorten the
// range); a copy when nothing is in range.
QelText QelText_removeAt(QelText text, int32_t start, int32_t count);
// Without leading and trailing white space bytes; NULL gives NULL.
QelText QelText_trim(QelText text);

// Comparison, case, search and split. Texts compare non-literally: canonically
// equivalent forms (a precomposed letter and the letter with a combining mark) and
// full-width and half-width forms are equal; otherwise texts order by code point.

// True for the same pointer (NULL and NULL included); false when only one is NULL or
// either is not valid UTF-8; otherwise whether they are equal non-literally.
bool QelText_areEqual(QelText a, QelText b);
// Every text orders before NULL; false when either is not valid UTF-8.
bool QelText_isLessThan(QelText a, QelText b);
bool QelText_isLessThanCaseInsensitive(QelText a, QelText b);
// By the numbers the texts hold as JSON (0 for NULL and for text that is no JSON).
bool QelText_isLessThanNumeric(QelText a, QelText b);
// Whether text1 equals, contains, begins with or ends with text2 (an empty text2 is
// contained in, begins and ends every text); case-insensitive matching compares the texts
// lowercased.
bool QelText_compare(QelText text1, QelText text2, QelTextMatchSpec match);
// The text with its case changed in the current locale (lowercasing a 7-bit text is done
// byte by byte, whatever the locale); NULL gives NULL.
QelText QelText_changeCase(QelText text, QelTextCase textCase);
// The 1-based position of the first match of pattern at or after startIndex (starts
// before 1 count as 1); 1 for an empty pattern; 0 for none.
uint64_t QelText_findFirstOccurrence(QelText text, QelText pattern, uint64_t startIndex);
// The position of the last match; length + 1 for an empty pattern; 0 for none.
uint64_t QelText_findLastOccurrence(QelText text, QelText pattern);
// A new list of every match position, overlapping matches included (empty when none);
// NULL when either text is empty or the pattern is longer.
QelList_QelInteger QelText_findOccurrences(QelText text, QelText pattern);
// The pieces between literal occurrences of the separator, as a new malloc array of new
// texts (the caller frees the array and owns the texts); empty pieces only with
// includeEmptyParts. An empty separator gives one piece per character. NULL, with count
// 0, for NULL or invalid arguments and when there are no pieces.
QelText *QelText_split(QelText text, QelText separator, bool includeEmptyParts, size_t *count);

// Type protocol.

// A JSON string gives its characters; anything else NULL.
QelText QelText_makeFromJson(struct json_object *json);
// NULL gives NULL; otherwise a JSON string.
struct json_object *QelText_getJson(QelText text);
// "<code>…</code>" holding the text cut to 1024 units (then "…"), with "&" and "<"
// escaped; "<code>&#0;</code>" for NULL or empty text.
char *QelText_getSummary(QelText text);
QelText QelText_makeFromString(const char *json);
char *QelText_getString(QelText text);
void QelText_retain(QelText text);
void QelText_release(QelText text);

QEL_C_END
