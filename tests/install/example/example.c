/* A program outside the source tree that uses the installed library through its C names:
 * values read from their JSON texts and written back, a text measured in UTF-16 units. */

#include "type/QelReal.h"
#include "type/QelText.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int same(const char *what, char *got, const char *expected)
{
    int ok = got && strcmp(got, expected) == 0;
    if (!ok)
        fprintf(stderr, "%s: got %s, expected %s\n", what, got ? got : "NULL", expected);
    free(got);
    return ok;
}

int main(void)
{
    int ok = same("real", QelReal_getString(QelReal_makeFromString("2.5")), "2.5");

    QelText text = QelText_makeFromString("\"caf\\u00e9\"");
    QelText_retain(text);
    ok &= same("text", QelText_getString(text), "\"caf\xc3\xa9\"");
    if (QelText_length(text) != 4) {
        fprintf(stderr, "text length: got %zu, expected 4\n", QelText_length(text));
        ok = 0;
    }
    QelText_release(text);

    puts(ok ? "the installed library works" : "the installed library failed");
    return ok ? 0 : 1;
}
