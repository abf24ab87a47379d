#include "type/QelTime.hh"

#include "platform/QelDispatch.hh"
#include "type/list/QelList_QelTime.h"
#include "platform/QelLog.h"
#include "type/QelTextServices.hh"
#include "type/QelTypeProtocol.hh"

#include <json-c/json.h>

#include <ctype.h>
#include <langinfo.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

const char *const QelTime__moduleDetails =
    "{ \"title\" : \"Date-Time\", \"description\" : \"A date and time.\", \"keywords\" : [ ], "
    "\"version\" : \"1.0.0\", \"dependencies\" : [ \"QelText\", \"QelTimeUnit\", \"QelList_QelTime\" ] }";

const int32_t QelUnixTimeOffset = 978307200;

namespace {

constexpr double secondsPerDay = 86400;

using Wide = __int128;

Wide floorDiv(Wide a, Wide b)
{
    Wide quotient = a / b;
    if (a % b != 0 && (a < 0) != (b < 0))
        --quotient;
    return quotient;
}

Wide floorMod(Wide a, Wide b)
{
    return a - floorDiv(a, b) * b;
}

// The Unix time of the whole second at or before a time; false for NaN, the infinities and
// times so far out that no calendar year of the C library holds them.
bool unixSecond(QelTime time, time_t *out)
{
    double whole = floor(time);
    if (!(fabs(whole) < 4.0e18))
        return false;
    *out = (time_t)whole + QelUnixTimeOffset;
    return true;
}

bool localFields(QelTime time, struct tm *fields)
{
    time_t t;
    return unixSecond(time, &t) && localtime_r(&t, fields);
}

// The local second of the fields with the time's fraction.
double secondOf(const struct tm &fields, QelTime time)
{
    return fields.tm_sec + (time - floor(time));
}

// mktime or timegm of fields, as a QelTime; NaN when the C library cannot convert them.
template <class Convert>
QelTime converted(struct tm fields, Convert convert)
{
    // Both set the day of the year on success, which tells a failure from the time -1.
    fields.tm_yday = -1;
    time_t t = convert(&fields);
    if (t == (time_t)-1 && fields.tm_yday == -1)
        return NAN;
    return (double)(t - QelUnixTimeOffset);
}

// ---------------------------------------------------------------------------------------
// Locales

// The C locale, for texts that are English whatever the user's locale.
locale_t cLocale()
{
    static locale_t locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return locale;
}

// Whether an identifier is a plain locale name ("de_DE", "sr_RS@latin", "en_US.UTF-8"): the
// C library reads any other name, one with a slash above all, as a path to locale files.
bool isPlainLocaleName(const char *identifier)
{
    size_t length = strlen(identifier);
    if (length == 0 || length > 64 || !isalpha((unsigned char)identifier[0]))
        return false;
    for (const char *c = identifier; *c; ++c)
        if (!isalnum((unsigned char)*c) && !strchr("_-.@=", *c))
            return false;
    return true;
}

// The C library names to try for a locale identifier, best first: with the UTF-8 code set,
// then as given. ICU keywords ("@calendar=buddhist") are dropped; a modifier ("@euro")
// stays after the code set.
std::vector<std::string> localeNamesFor(const char *identifier)
{
    if (!identifier || !isPlainLocaleName(identifier))
        return {};
    std::string base = identifier, modifier;
    size_t at = base.find('@');
    if (at != std::string::npos) {
        modifier = base.substr(at);
        base.erase(at);
        if (modifier.find('=') != std::string::npos)
            modifier.clear();
    }
    if (base.empty())
        return {};
    if (base.find('.') != std::string::npos)
        return {base + modifier};
    return {base + ".UTF-8" + modifier, base + modifier};
}

const char *localeName(locale_t locale)
{
    return nl_langinfo_l(_NL_LOCALE_NAME(LC_TIME), locale);
}

// ---------------------------------------------------------------------------------------
// Format texts

enum class Part { None, Date, Time, Time12 };

// A format's text: the lead, then the locale's formats of the parts joined by a blank.
struct Pattern {
    const char *lead;
    Part first, second;
};

const Pattern patterns[] = {
    {"%Y-%m-%d %H:%M:%SZ", Part::None, Part::None},
    {"", Part::Date, Part::Time12},
    {"", Part::Date, Part::Time},
    {"%b %e, %Y ", Part::Time12, Part::None},
    {"%b %e, %Y ", Part::Time, Part::None},
    {"%A, %B %e, %Y ", Part::Time12, Part::None},
    {"%A, %B %e, %Y ", Part::Time, Part::None},
    {"", Part::Date, Part::None},
    {"%b %e, %Y", Part::None, Part::None},
    {"%A, %B %e, %Y", Part::None, Part::None},
    {"", Part::Time12, Part::None},
    {"", Part::Time, Part::None},
};
constexpr int formatCount = sizeof patterns / sizeof patterns[0];

const std::string *partOf(const qel::time::LocaleFormats &formats, Part part)
{
    switch (part) {
    case Part::Date:
        return &formats.date;
    case Part::Time:
        return &formats.time;
    case Part::Time12:
        return &formats.time12;
    case Part::None:
        break;
    }
    return nullptr;
}

std::string formatText(int format, const qel::time::LocaleFormats &formats)
{
    const Pattern &pattern = patterns[format];
    std::string text = pattern.lead;
    if (const std::string *first = partOf(formats, pattern.first))
        text += *first;
    if (const std::string *second = partOf(formats, pattern.second))
        text += " " + *second;
    return text;
}

// Whether a format is built on a locale format that the locale leaves empty.
bool usesEmptyPart(int format, const qel::time::LocaleFormats &formats)
{
    for (Part part : {patterns[format].first, patterns[format].second})
        if (const std::string *text = partOf(formats, part); text && text->empty())
            return true;
    return false;
}

// ---------------------------------------------------------------------------------------
// Parsing

// A tm_year that no year directive gives (they read at most four digits): it marks fields
// read without a year, which are in 2000.
constexpr int noYear = -1000000;

// Offsets east of UTC of the zone names of RFC 822.
struct NamedZone {
    const char *name;
    long offset;
};
const NamedZone namedZones[] = {
    {"UT", 0},           {"UTC", 0},          {"GMT", 0},          {"Z", 0},
    {"EST", -5 * 3600},  {"EDT", -4 * 3600},  {"CST", -6 * 3600},  {"CDT", -5 * 3600},
    {"MST", -7 * 3600},  {"MDT", -6 * 3600},  {"PST", -8 * 3600},  {"PDT", -7 * 3600},
};

// The offset a zone field gives: a zone name of RFC 822 or a numeric offset (+hhmm); none
// for other names, which leave the time local.
std::optional<long> offsetOfZone(const std::string &zone)
{
    for (const NamedZone &named : namedZones)
        if (strcasecmp(zone.c_str(), named.name) == 0)
            return named.offset;
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') &&
        std::all_of(zone.begin() + 1, zone.end(), [](char c) { return isdigit((unsigned char)c); })) {
        long hours = (zone[1] - '0') * 10 + (zone[2] - '0'), minutes = (zone[3] - '0') * 10 + (zone[4] - '0');
        if (minutes < 60) {
            long offset = hours * 3600 + minutes * 60;
            return zone[0] == '-' ? -offset : offset;
        }
    }
    return std::nullopt;
}

// How a format's text fixes the zone of what it reads.
struct FormatZone {
    enum Kind { Local, Utc, Offset, Named } kind = Local;
    // For Named: where the zone-name directive stands in the format.
    size_t nameAt = 0, nameEnd = 0;
};

FormatZone zoneOf(const char *format)
{
    FormatZone zone;
    size_t literalFrom = 0;
    for (size_t i = 0; format[i];) {
        if (format[i] != '%') {
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (format[j] && (strchr("EO-_0^#", format[j]) || isdigit((unsigned char)format[j])))
            ++j;
        char directive = format[j];
        if (directive == 'z') {
            zone.kind = FormatZone::Offset;
        } else if (directive == 'Z' && zone.kind != FormatZone::Offset) {
            zone.kind = FormatZone::Named;
            zone.nameAt = i;
            zone.nameEnd = j + 1;
        } else if (zone.kind == FormatZone::Named) {
            // A zone name is read only as the last field; before others it is skipped.
            zone.kind = FormatZone::Local;
        }
        i = directive ? j + 1 : j;
        literalFrom = i;
    }
    if (zone.kind == FormatZone::Local) {
        std::string_view tail(format + literalFrom);
        if (tail.ends_with("Z") || tail.ends_with("+00:00"))
            zone.kind = FormatZone::Utc;
    }
    return zone;
}

bool onlySpace(const char *text)
{
    for (; *text; ++text)
        if (!isspace((unsigned char)*text))
            return false;
    return true;
}

// The time a text gives in one format, or nothing when the format does not take all of it
// (white space may follow). A text that matches but names no time the C library can
// convert gives NaN.
std::optional<QelTime> readWith(const char *text, const char *format, locale_t locale)
{
    FormatZone zone = zoneOf(format);
    struct tm fields = {};
    fields.tm_year = noYear;
    const char *rest;
    std::optional<long> offset;
    if (zone.kind == FormatZone::Named) {
        std::string head(format, zone.nameAt);
        rest = strptime_l(text, head.c_str(), &fields, locale);
        if (!rest)
            return std::nullopt;
        while (isspace((unsigned char)*rest))
            ++rest;
        const char *end = rest;
        while (*end && !isspace((unsigned char)*end))
            ++end;
        offset = offsetOfZone(std::string(rest, end));
        rest = strptime_l(end, format + zone.nameEnd, &fields, locale);
    } else {
        rest = strptime_l(text, format, &fields, locale);
        if (zone.kind == FormatZone::Utc)
            offset = 0;
        else if (zone.kind == FormatZone::Offset)
            offset = fields.tm_gmtoff;
    }
    if (!rest || !onlySpace(rest))
        return std::nullopt;
    if (fields.tm_year == noYear)
        fields.tm_year = 100;
    if (offset) {
        QelTime utc = converted(fields, timegm);
        return utc - *offset;
    }
    fields.tm_isdst = -1;
    return converted(fields, mktime);
}

const char *cString(const char *text)
{
    return text;
}

const char *cString(const std::string &text)
{
    return text.c_str();
}

// The time of the first format that takes the text; NaN for none and for an empty text.
template <class Formats>
QelTime parse(const char *text, const Formats &formats, locale_t locale)
{
    if (!text || !*text)
        return NAN;
    for (const auto &format : formats)
        if (std::optional<QelTime> time = readWith(text, cString(format), locale))
            return *time;
    return NAN;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Helpers shared with the tests

namespace qel::time {

LocaleFormats localeFormats(locale_t locale)
{
    if (!locale)
        locale = cLocale();
    return {nl_langinfo_l(D_FMT, locale), nl_langinfo_l(T_FMT, locale), nl_langinfo_l(T_FMT_AMPM, locale)};
}

std::vector<std::string> unknownFormats(const LocaleFormats &formats)
{
    // The date-based formats come first with a two-digit year, which fails on a four-digit
    // year and so leaves it to the four-digit form.
    struct Entry {
        int format;
        bool twoDigitYear;
    };
    const Entry order[] = {{0, false}, {1, true},  {1, false}, {2, true}, {2, false},
                           {3, false}, {4, false}, {5, false}, {6, false}, {7, true},
                           {7, false}, {8, false}, {9, false}, {10, false}, {11, false}};
    std::vector<std::string> texts;
    for (const Entry &entry : order) {
        if (usesEmptyPart(entry.format, formats))
            continue;
        std::string text = formatText(entry.format, formats);
        if (entry.twoDigitYear)
            QelTime_changeTo2DigitYear(text.data());
        texts.push_back(text);
    }
    return texts;
}

locale_t openLocale(const char *identifier)
{
    for (const std::string &name : localeNamesFor(identifier))
        if (locale_t locale = newlocale(LC_ALL_MASK, name.c_str(), (locale_t)0))
            return locale;
    return newlocale(LC_ALL_MASK, "C", (locale_t)0);
}

}  // namespace qel::time

// ---------------------------------------------------------------------------------------
// Type protocol

QelTime QelTime_makeFromJson(json_object *json)
{
    return json_object_get_double(json);
}

json_object *QelTime_getJson(QelTime time)
{
    return json_object_new_double(time);
}

char *QelTime_getSummary(QelTime time)
{
    int64_t year, month, day, hour, minute;
    double second;
    if (!QelTime_getComponents(time, &year, nullptr, &month, &day, nullptr, nullptr, &hour, &minute, &second))
        return strdup("(unknown)");
    return QelText_format("%04lld-%02lld-%02lld %02lld:%02lld:%05.02f", (long long)year, (long long)month,
                          (long long)day, (long long)hour, (long long)minute, second);
}

QelTime QelTime_makeFromString(const char *text)
{
    return qel::type::makeFromString(text, QelTime_makeFromJson);
}

char *QelTime_getString(QelTime time)
{
    return qel::type::stringFromJson(QelTime_getJson(time));
}

void QelTime_retain(QelTime)
{
}

void QelTime_release(QelTime)
{
}

bool QelTime_areEqual(QelTime a, QelTime b)
{
    return a == b;
}

bool QelTime_isLessThan(QelTime a, QelTime b)
{
    return a < b;
}

// ---------------------------------------------------------------------------------------
// Clock and calendar

QelTime QelTime_getCurrent(void)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return (double)(now.tv_sec - QelUnixTimeOffset) + now.tv_usec / 1000000.;
}

bool QelTime_getComponents(QelTime time, int64_t *year, int64_t *dayOfYear, int64_t *month, int64_t *dayOfMonth,
                           int64_t *week, QelWeekday *dayOfWeek, int64_t *hour, int64_t *minute, double *second)
{
    struct tm fields;
    if (!localFields(time, &fields))
        return false;
    if (year)
        *year = (int64_t)fields.tm_year + 1900;
    if (dayOfYear)
        *dayOfYear = fields.tm_yday + 1;
    if (month)
        *month = fields.tm_mon + 1;
    if (dayOfMonth)
        *dayOfMonth = fields.tm_mday;
    if (week) {
        char text[3] = "";
        strftime(text, sizeof text, "%V", &fields);
        *week = atoi(text);
    }
    if (dayOfWeek)
        *dayOfWeek = (QelWeekday)fields.tm_wday;
    if (hour)
        *hour = fields.tm_hour;
    if (minute)
        *minute = fields.tm_min;
    if (second)
        *second = secondOf(fields, time);
    return true;
}

QelTime QelTime_make(int64_t year, int64_t month, int64_t dayOfMonth, int64_t hour, int64_t minute, double second)
{
    // Every field is brought into the range of the C library's fields first: months carry
    // into years, minutes and hours into days, and whole 400-year cycles of days (after
    // which the calendar repeats) into years.
    constexpr Wide daysPerCycle = 146097;
    Wide months = (Wide)month - 1;
    Wide years = (Wide)year + floorDiv(months, 12);
    Wide minutes = (Wide)hour * 60 + minute;
    Wide days = (Wide)dayOfMonth - 1 + floorDiv(minutes, 1440);
    Wide cycles = floorDiv(days, daysPerCycle);
    days -= cycles * daysPerCycle;
    years += cycles * 400;
    // Years beyond what mktime takes move by whole cycles to the edge of its range, where
    // the zone keeps the rules it has at the year itself; the cycles come back as seconds.
    constexpr Wide yearLimit = 100000000;
    Wide shift = 0;
    if (years > yearLimit)
        shift = (years - yearLimit + 399) / 400;
    else if (years < -yearLimit)
        shift = -((-yearLimit - years + 399) / 400);
    years -= shift * 400;

    struct tm fields = {};
    fields.tm_year = (int)(years - 1900);
    fields.tm_mon = (int)floorMod(months, 12);
    fields.tm_mday = (int)days + 1;
    Wide minuteOfDay = floorMod(minutes, 1440);
    fields.tm_hour = (int)(minuteOfDay / 60);
    fields.tm_min = (int)(minuteOfDay % 60);
    fields.tm_isdst = -1;
    return converted(fields, mktime) + (double)shift * (double)(daysPerCycle * 86400) + second;
}

bool QelTime_isLeapYear(int64_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// ---------------------------------------------------------------------------------------
// Parsing

QelTime QelTime_makeFromRFC822(const char *text)
{
    // Between the numeric zone with seconds and the named zone without them comes the
    // named zone with seconds, the most common form of all.
    static const char *const formats[] = {"%a, %d %b %Y %T %z", "%a, %d %b %Y %T %Z", "%a, %d %b %Y %R %Z"};
    return parse(text, formats, cLocale());
}

QelTime QelTime_makeFromISO8601(const char *text)
{
    static const char *const formats[] = {"%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%d %H:%M:%SZ", "%Y-%m-%dT%H:%M:%S+00:00",
                                          "%Y-%m-%d %H:%M:%S+00:00"};
    return parse(text, formats, cLocale());
}

QelTime QelTime_makeFromUnknownFormat(const char *text)
{
    if (!text || !*text)
        return NAN;
    locale_t locale = qel::time::openLocale(qel::text::currentLocaleIdentifier().c_str());
    QelTime time = parse(text, qel::time::unknownFormats(qel::time::localeFormats(locale)), locale);
    freelocale(locale);
    return time;
}

// ---------------------------------------------------------------------------------------
// Formatting

char *QelTime_stringForFormat(QelTimeFormat format, locale_t locale)
{
    if (format < 0 || format >= formatCount)
        return nullptr;
    return strdup(formatText(format, qel::time::localeFormats(locale)).c_str());
}

void QelTime_changeTo2DigitYear(char *format)
{
    if (!format)
        return;
    for (char *c = format; *c; ++c)
        if (*c == 'Y')
            *c = 'y';
}

QelText QelTime_format(QelTimeFormat format, QelTime time)
{
    return QelTime_formatWithLocale(format, qel::text::currentLocaleIdentifier().c_str(), time);
}

QelText QelTime_formatWithLocale(QelTimeFormat format, const char *localeIdentifier, QelTime time)
{
    locale_t locale = qel::time::openLocale(localeIdentifier);
    static qel::DispatchOnce logged;
    qel::dispatchOnce(logged, [&] {
        QelLog("QelTime", __LINE__, "QelTime_formatWithLocale", "macOS Locale: %s",
               localeIdentifier ? localeIdentifier : "(null)");
        QelLog("QelTime", __LINE__, "QelTime_formatWithLocale", "    C Locale: %s", localeName(locale));
    });

    QelText result = nullptr;
    char *text = QelTime_stringForFormat(format, locale);
    time_t t;
    struct tm fields;
    if (text && unixSecond(time, &t) &&
        (format == QelTimeFormat_DateTimeSortable ? gmtime_r(&t, &fields) : localtime_r(&t, &fields))) {
        char buffer[1024];
        // strftime_l writes nothing useful when the text does not fit.
        size_t length = strftime_l(buffer, sizeof buffer, text, &fields, locale);
        buffer[length] = '\0';
        result = QelText_make(buffer);
    }
    free(text);
    freelocale(locale);
    return result;
}

// ---------------------------------------------------------------------------------------
// Rounding

QelTime QelTime_round(QelTime time, QelTimeUnit unit, QelRoundingMethod method)
{
    if (unit < QelTimeUnit_Millennium || unit > QelTimeUnit_Second || method < QelRoundingMethod_Nearest ||
        method > QelRoundingMethod_Up)
        return time;
    if (unit == QelTimeUnit_Second)
        return method == QelRoundingMethod_Nearest ? round(time)
             : method == QelRoundingMethod_Down    ? floor(time)
                                                   : ceil(time);

    struct tm fields;
    if (!localFields(time, &fields))
        return NAN;
    int64_t Y = (int64_t)fields.tm_year + 1900, M = fields.tm_mon + 1, D = fields.tm_mday;
    int64_t h = fields.tm_hour, m = fields.tm_min;
    double s = secondOf(fields, time);
    int W = fields.tm_wday;
    // Whether method picks the unit's next boundary: up when the time is past the start
    // of its unit, nearest by the unit's own rule.
    auto next = [method](bool pastStart, bool nearestNext) {
        return method == QelRoundingMethod_Up ? pastStart : method == QelRoundingMethod_Nearest && nearestNext;
    };

    if (unit >= QelTimeUnit_Hour) {
        // Parts of a local hour: the start of the span is the time less the local minutes
        // and seconds into it, which stays right when daylight saving repeats an hour.
        int64_t spanMinutes = unit == QelTimeUnit_Hour         ? 60
                            : unit == QelTimeUnit_HalfHour     ? 30
                            : unit == QelTimeUnit_QuarterHour  ? 15
                                                               : 1;
        int64_t minutesIn = m % spanMinutes;
        bool nearestNext = unit == QelTimeUnit_Minute ? s > 30 : minutesIn > spanMinutes / 2;
        double start = floor(time) - (double)(minutesIn * 60 + fields.tm_sec);
        return next(start < time, nearestNext) ? start + (double)(spanMinutes * 60) : start;
    }

    // Calendar units: local midnight of the unit's first day, or of the next unit's.
    struct Date {
        int64_t year, month, day;
    };
    bool dayStarted = h > 0 || m > 0 || s > 0;
    Date start, following;
    bool pastStart, nearestNext;
    switch (unit) {
    case QelTimeUnit_Millennium:
    case QelTimeUnit_Century:
    case QelTimeUnit_Decade: {
        int64_t span = unit == QelTimeUnit_Millennium ? 1000 : unit == QelTimeUnit_Century ? 100 : 10;
        int64_t first = (int64_t)floorDiv(Y, span) * span, yearsIn = Y - first;
        start = {first, 1, 1};
        following = {first + span, 1, 1};
        pastStart = yearsIn > 0 || M > 1 || D > 1 || dayStarted;
        nearestNext = yearsIn > span / 2;
        break;
    }
    case QelTimeUnit_Year:
        start = {Y, 1, 1};
        following = {Y + 1, 1, 1};
        pastStart = M > 1 || D > 1 || dayStarted;
        nearestNext = M > 6;
        break;
    case QelTimeUnit_Quarter: {
        int64_t monthsIn = (M - 1) % 3;
        start = {Y, M - monthsIn, 1};
        following = {Y, M - monthsIn + 3, 1};
        pastStart = monthsIn > 0 || D > 1 || dayStarted;
        nearestNext = monthsIn == 2;
        break;
    }
    case QelTimeUnit_Month:
        start = {Y, M, 1};
        following = {Y, M + 1, 1};
        pastStart = D > 1 || dayStarted;
        nearestNext = D > 15;
        break;
    case QelTimeUnit_WeekSunday:
        start = {Y, M, D - W};
        following = {Y, M, D + 7 - W};
        pastStart = W > 0 || dayStarted;
        nearestNext = W > 3;
        break;
    case QelTimeUnit_WeekMonday: {
        int daysIn = (W + 6) % 7;  // Monday 0 to Sunday 6
        start = {Y, M, D - daysIn};
        following = {Y, M, D - daysIn + 7};
        pastStart = daysIn > 0 || dayStarted;
        nearestNext = daysIn > 3;
        break;
    }
    default:  // day
        start = {Y, M, D};
        following = {Y, M, D + 1};
        pastStart = dayStarted;
        nearestNext = h > 12;
        break;
    }
    const Date &date = next(pastStart, nearestNext) ? following : start;
    return QelTime_make(date.year, date.month, date.day, 0, 0, 0);
}

// ---------------------------------------------------------------------------------------
// Comparisons

bool QelTime_areEqualWithinTolerance(QelList_QelTime times, QelTimeUnit unit, QelReal tolerance)
{
    const QelTime *values = QelListGetData_QelTime(times);
    uint64_t count = QelListGetCount_QelTime(times);
    double smallest = INFINITY;
    for (uint64_t i = 0; i < count; ++i) {
        if (isnan(values[i]))
            return false;
        smallest = std::min(smallest, values[i]);
    }
    double limit = tolerance * (double)QelTimeUnit_getSeconds(unit);
    for (uint64_t i = 0; i < count; ++i)
        if (limit < fabs(values[i] - smallest))
            return false;
    return true;
}

QelTime QelTime_removeDate(QelTime time)
{
    double second = fmod(time, secondsPerDay);
    if (second < 0)
        second += secondsPerDay;
    // A tiny negative remainder rounds up to a whole day; -0 becomes 0.
    if (second >= secondsPerDay)
        second = 0;
    return second + 0.;
}

bool QelTime_areTimesOfDayEqualWithinTolerance(QelList_QelTime times, QelTimeUnit unit, QelReal tolerance)
{
    const QelTime *values = QelListGetData_QelTime(times);
    uint64_t count = QelListGetCount_QelTime(times);
    std::vector<double> seconds;
    seconds.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        double second = QelTime_removeDate(values[i]);
        if (isnan(second))
            return false;
        seconds.push_back(second);
    }
    if (seconds.size() < 2)
        return true;
    // The times fit round the clock in the day less the widest gap between neighbours.
    std::sort(seconds.begin(), seconds.end());
    double widestGap = seconds.front() + secondsPerDay - seconds.back();
    for (size_t i = 1; i < seconds.size(); ++i)
        widestGap = std::max(widestGap, seconds[i] - seconds[i - 1]);
    double limit = tolerance * (double)QelTimeUnit_getSeconds(unit);
    return !(limit < secondsPerDay - widestGap);
}

bool QelTime_isTimeOfDayLessThan(QelTime a, QelTime b, QelTime startOfDay)
{
    double start = QelTime_removeDate(startOfDay);
    return fmod(secondsPerDay + QelTime_removeDate(a) - start, secondsPerDay) <
           fmod(secondsPerDay + QelTime_removeDate(b) - start, secondsPerDay);
}
