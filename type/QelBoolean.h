#pragma once

// QelBoolean: a port value of true or false, held as an unsigned 64-bit 0 or 1.

#include "platform/QelExport.h"

#include <stdbool.h>
#include <stdint.h>

struct json_object;

typedef uint64_t QelBoolean;
typedef struct QelList_QelBoolean_struct *QelList_QelBoolean;

QEL_C_BEGIN

extern const char *const QelBoolean__moduleDetails;

// A JSON string beginning with 'n' or 'f' (either case) is false; everything else reads
// as json-c's boolean reading (a number is true when nonzero, any other string when not
// empty; null, NULL, objects and arrays are false).
QelBoolean QelBoolean_makeFromJson(struct json_object *json);
struct json_object *QelBoolean_getJson(QelBoolean value);
// A new list [false, true] with no reference held.
QelList_QelBoolean QelBoolean_getAllowedValues(void);
// "true" or "false", as a new malloc text.
char *QelBoolean_getSummary(QelBoolean value);
QelBoolean QelBoolean_makeFromString(const char *text);
char *QelBoolean_getString(QelBoolean value);
void QelBoolean_retain(QelBoolean value);
void QelBoolean_release(QelBoolean value);

QEL_C_END

static inline bool QelBoolean_areEqual(QelBoolean a, QelBoolean b)
{
    return a == b;
}

// false orders before true.
static inline bool QelBoolean_isLessThan(QelBoolean a, QelBoolean b)
{
    return !a && b;
}
