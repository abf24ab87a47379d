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

#include "QelExport.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct json_object;

typedef const char *QelText;
typedef struct QelList_QelInteger_struct *QelList_QelInteger;

// Where QelText_truncateWithEllipsis puts the ellipsis.
typedef enum {
    QelTextEllipsisSide_Start = 0,  // "…" and then the text's end
    QelTextEllipsisSide_End = 1,    // the text's beginning and then "…"
} QelTextEllipsisSide;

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
