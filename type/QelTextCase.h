#pragma once

// QelTextCase: how QelText_changeCase changes letter case.

#include "type/QelEnum.h"
#include "platform/QelExport.h"

struct json_object;

typedef QEL_ENUM(QelTextCase){
    QelTextCase_LowercaseAll = 0,                  // "lower"
    QelTextCase_UppercaseAll = 1,                  // "upper"
    QelTextCase_UppercaseFirstLetterWord = 2,      // "word"
    QelTextCase_UppercaseFirstLetterSentence = 3,  // "sentence", the default
} QelTextCase;

typedef struct QelList_QelTextCase_struct *QelList_QelTextCase;

QEL_C_BEGIN

extern const char *const QelTextCase__moduleDetails;

// "lower", "upper" and "word" (exactly) give 0, 1 and 2; anything else, NULL included, 3.
QelTextCase QelTextCase_makeFromJson(struct json_object *json);
// The value's key; values other than 0, 1 and 2 give "sentence".
struct json_object *QelTextCase_getJson(QelTextCase value);
// The value's description, as a new malloc text; other values give the sentence one.
char *QelTextCase_getSummary(QelTextCase value);
// A new list of the four values in order, with no reference held.
QelList_QelTextCase QelTextCase_getAllowedValues(void);
QelTextCase QelTextCase_makeFromString(const char *text);
char *QelTextCase_getString(QelTextCase value);
void QelTextCase_retain(QelTextCase value);
void QelTextCase_release(QelTextCase value);

QEL_C_END
