#pragma once

// The locale formats behind the parsing and formatting of times, for the library's own code
// and the tests.

#include "type/QelTime.h"

#include <locale.h>

#include <string>
#include <vector>

namespace qel::time {

// A locale's own format texts (nl_langinfo_l of D_FMT, T_FMT and T_FMT_AMPM).
struct LocaleFormats {
    std::string date, time, time12;
};
LocaleFormats localeFormats(locale_t locale);

// The texts that QelTime_makeFromUnknownFormat tries, in order: each format, and for the
// ones built on the date format its two-digit-year form first. Formats built on an empty
// locale format are left out.
std::vector<std::string> unknownFormats(const LocaleFormats &formats);

// The C library locale of a locale identifier, as QelTime_formatWithLocale opens it (the C
// locale when none fits); the caller frees it with freelocale.
locale_t openLocale(const char *identifier);

}  // namespace qel::time
