/*
 * Checks times read from text and written as text. Readers for ISO 8601, RFC 822 and unknown
 * formats run through one table checker, with NaN as the answer for text they refuse. Writing is
 * checked from the format strings up to the finished text, in UTC and in a daylight-saving zone,
 * along with the choice of C library locale behind it. The last tests watch the locale lines
 * logged by the first formatting, which needs a fresh process, and send times through writing and
 * reading again.
 */
#include "platform/QelLog.hh"
#include "type/QelTextServices.hh"
#include "type/QelTime.hh"
#include "tests/type/time/TimeTesting.h"
#include "tests/type/QelTypeTesting.h"

#include <langinfo.h>
#include <math.h>

#include <optional>
#include <string>
#include <vector>

using qel::testing::local;
using qel::testing::perZone;
using qel::testing::take;

namespace {

constexpr QelTime july2016 = 489067200;  // 2016-07-01 12:00:00 UTC

// The cases' expectations: a fixed time, a local time, or no time (NaN).
struct Expected {
    // The kind decides which of the fields below count: time for Fixed, the calendar fields for
    // Local, and none of them for None.
    enum { Fixed, Local, None } kind;
    QelTime time = 0;
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The local time is worked out when the check asks for it, in the zone then in force. NAN for
    // None cannot be checked with EXPECT_EQ, as NaN equals nothing, so expectParses looks at kind
    // first.
    QelTime value() const
    {
        return kind == Fixed ? time : kind == Local ? local(year, month, day, hour, minute, second) : NAN;
    }
};
Expected at(QelTime time)
{
    return {Expected::Fixed, time};
}
Expected localAt(int64_t year, int64_t month, int64_t day, int64_t hour = 0, int64_t minute = 0, int64_t second = 0)
{
    // The 0 only fills time, which a Local expectation does not read.
    return {Expected::Local, 0, year, month, day, hour, minute, second};
}
const Expected none{Expected::None};

struct ParseCase {
    const char *text;
    Expected expected;
};

// Takes the reader as a pointer so that the three readers share the checks. A null text is a valid
// row, which is why the messages replace it with a word before printing.
void expectParses(QelTime (*parse)(const char *), const std::vector<ParseCase> &cases)
{
    for (const ParseCase &c : cases) {
        QelTime time = parse(c.text);
        if (c.expected.kind == Expected::None)
            EXPECT_TRUE(isnan(time)) << (c.text ? c.text : "NULL") << " gives " << time;
        else
            EXPECT_EQ(time, c.expected.value()) << (c.text ? c.text : "NULL");
    }
}

std::string nameOf(locale_t locale)
{
    // _NL_LOCALE_NAME is a glibc extension that gives the name of the locale loaded for one
    // category. The name is copied into the returned string, so it can still be used after the
    // locale is freed.
    return nl_langinfo_l(_NL_LOCALE_NAME(LC_TIME), locale);
}

}  // namespace

TEST(TimeText, Iso8601ReadsUtc)
{
    // Only a zero offset is taken, as Z or +00:00; +01:00 is refused rather than converted, and so
    // is a text with no zone. White space may follow, other text may not. 1969-12-31T23:59:59Z is
    // -1 in Unix time, the value C time functions also return on failure, so it must not be
    // mistaken for an error.
    expectParses(QelTime_makeFromISO8601, {
                                              {"2001-01-01T00:00:00Z", at(0)},
                                              {"2001-01-01 00:00:00Z", at(0)},
                                              {"2001-01-01T00:00:00+00:00", at(0)},
                                              {"2001-01-01 00:00:00+00:00", at(0)},
                                              {"2016-07-01T12:00:00Z \n\t", at(july2016)},
                                              {"1969-12-31T23:59:59Z", at(-978307201)},
                                              {"1900-01-01T00:00:00Z", at(-3187296000)},
                                              {"2001-01-01T00:00:00Z x", none},
                                              {"2001-01-01T00:00:00", none},
                                              {"2001-01-01T00:00:00+01:00", none},
                                              {"", none},
                                              {"   ", none},
                                              {nullptr, none},
                                              {"yesterday", none},
                                          });
}

TEST(TimeText, Rfc822AppliesTheZone)
{
    // The offset is subtracted to reach UTC: 01:00 at +0100 is 0, and midnight at -0500 is 5 hours
    // later. Its digits are hours and minutes, so -0130 is 90 minutes, or 5400 seconds. An unknown
    // zone name such as XYZ leaves the time local instead of failing, and the seconds may be
    // missing.
    expectParses(QelTime_makeFromRFC822, {
                                             {"Mon, 01 Jan 2001 01:00:00 +0100", at(0)},
                                             {"Mon, 01 Jan 2001 00:00:00 -0500", at(5 * 3600)},
                                             {"Mon, 01 Jan 2001 00:00:00 Z", at(0)},
                                             {"Fri, 01 Jul 2016 12:00:00 GMT", at(july2016)},
                                             {"Mon, 01 Jan 2001 00:00 GMT", at(0)},
                                             {"Mon, 01 Jan 2001 00:00 ut", at(0)},
                                             {"Mon, 01 Jan 2001 00:00 EST", at(5 * 3600)},
                                             {"Mon, 01 Jan 2001 00:00 PDT", at(7 * 3600)},
                                             {"Mon, 01 Jan 2001 00:00 -0130", at(5400)},
                                             {"Mon, 01 Jan 2001 00:00 XYZ", localAt(2001, 1, 1)},
                                             {"Mon, 01 Jan 2001 00:00:00 +0100 trailing", none},
                                             {"Mon, 01 Jan 2001", none},
                                             {"", none},
                                         });
}

// The sortable text ends in Z and is read as UTC; the other formats are read as local time. The
// whole text must match but for white space at the end, so "Jul 1, 2016 noon" fails although its
// start is a full date. 01/02/03 is month, day, year: 2 January 2003.
TEST(TimeText, UnknownFormatsOfTheCurrentLocale)
{
    // The C locale's formats (C.UTF-8 has no locale of its own in ICU's terms): D is
    // %m/%d/%y, T %H:%M:%S and TA %I:%M:%S %p.
    expectParses(QelTime_makeFromUnknownFormat, {
                                                    {"2001-01-01 00:00:00Z", at(0)},
                                                    {"01/02/03 04:05:06 PM", localAt(2003, 1, 2, 16, 5, 6)},
                                                    {"01/02/03 04:05:06", localAt(2003, 1, 2, 4, 5, 6)},
                                                    {"Jan 2, 2003 04:05:06 PM", localAt(2003, 1, 2, 16, 5, 6)},
                                                    {"Jan 2, 2003 16:05:06", localAt(2003, 1, 2, 16, 5, 6)},
                                                    {"Thursday, January 2, 2003 04:05:06 AM",
                                                     localAt(2003, 1, 2, 4, 5, 6)},
                                                    {"Thursday, January 2, 2003 16:05:06", localAt(2003, 1, 2, 16, 5, 6)},
                                                    {"07/01/16", localAt(2016, 7, 1)},
                                                    {"Jul 1, 2016", localAt(2016, 7, 1)},
                                                    {"Friday, July 1, 2016", localAt(2016, 7, 1)},
                                                    // A time alone is on day 0 of January 2000.
                                                    {"04:05:06 PM", localAt(1999, 12, 31, 16, 5, 6)},
                                                    {"16:05:06\n", localAt(1999, 12, 31, 16, 5, 6)},
                                                    {"Jul 1, 2016 noon", none},
                                                    {"noon", none},
                                                    {" ", none},
                                                    {"", none},
                                                    {nullptr, none},
                                                });
}

// The arguments are the locale's date, 24-hour and 12-hour formats. With all three set there are
// 15 results: the sortable one, 4 forms of the date with each of 2 times, the 4 dates alone and
// the 2 times alone. The date comes with a two-digit year before the four-digit one.
TEST(TimeText, UnknownFormatsSkipEmptyLocaleFormats)
{
    using qel::time::unknownFormats;
    using Texts = std::vector<std::string>;
    // The order is part of what is checked: dates with a time stand before dates alone, and those
    // before times alone.
    EXPECT_EQ(unknownFormats({"%m/%d/%Y", "%H:%M:%S", "%I:%M:%S %p"}),
              Texts({"%Y-%m-%d %H:%M:%SZ", "%m/%d/%y %I:%M:%S %p", "%m/%d/%Y %I:%M:%S %p", "%m/%d/%y %H:%M:%S",
                     "%m/%d/%Y %H:%M:%S", "%b %e, %Y %I:%M:%S %p", "%b %e, %Y %H:%M:%S",
                     "%A, %B %e, %Y %I:%M:%S %p", "%A, %B %e, %Y %H:%M:%S", "%m/%d/%y", "%m/%d/%Y", "%b %e, %Y",
                     "%A, %B %e, %Y", "%I:%M:%S %p", "%H:%M:%S"}));
    // A locale without a 12-hour format, as many have.
    EXPECT_EQ(unknownFormats({"%d.%m.%Y", "%T", ""}),
              Texts({"%Y-%m-%d %H:%M:%SZ", "%d.%m.%y %T", "%d.%m.%Y %T", "%b %e, %Y %T", "%A, %B %e, %Y %T",
                     "%d.%m.%y", "%d.%m.%Y", "%b %e, %Y", "%A, %B %e, %Y", "%T"}));
    // With nothing from the locale, just the formats that do not depend on it remain. No entry may
    // be left with a blank where the missing part was.
    EXPECT_EQ(unknownFormats({"", "", ""}), Texts({"%Y-%m-%d %H:%M:%SZ", "%b %e, %Y", "%A, %B %e, %Y"}));
}

TEST(TimeText, FormatTexts)
{
    // A locale object of its own keeps the expected formats independent of the locale set for the
    // process.
    locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    struct {
        int format;
        std::optional<std::string> text;
    } cases[] = {
        {0, "%Y-%m-%d %H:%M:%SZ"},
        {1, "%m/%d/%y %I:%M:%S %p"},
        {2, "%m/%d/%y %H:%M:%S"},
        {3, "%b %e, %Y %I:%M:%S %p"},
        {6, "%A, %B %e, %Y %H:%M:%S"},
        {7, "%m/%d/%y"},
        {10, "%I:%M:%S %p"},
        {11, "%H:%M:%S"},
        {12, std::nullopt},
        {-1, std::nullopt},
    };
    for (auto &c2 : cases) {
        // The caller owns the text and frees it. It is null for 12 and -1, which lie outside the
        // formats, and free does nothing with null.
        char *text = QelTime_stringForFormat((QelTimeFormat)c2.format, c);
        EXPECT_EQ(text ? std::optional<std::string>(text) : std::nullopt, c2.text) << c2.format;
        free(text);
    }
    freelocale(c);

    // An array rather than a pointer to a literal, because the text is changed in place. The year
    // in %EY must be found behind its modifier as well.
    char format[] = "%Y-%m-%d %EY";
    QelTime_changeTo2DigitYear(format);
    EXPECT_STREQ(format, "%y-%m-%d %Ey");
    // Passes by returning: null has nothing to change.
    QelTime_changeTo2DigitYear(nullptr);
}

TEST(TimeText, FormatWithLocale)
{
    // Each row holds one moment as written in a UTC zone and in the daylight-saving zone. A
    // fraction is dropped downwards, also before 2001: -0.5 is 23:59:59 of the day before, not
    // midnight. In format 7 that same moment is already January 1 in the zone an hour ahead, so
    // even the dates differ.
    struct {
        int format;
        QelTime time;
        std::optional<std::string> utc, daylightSaving;
    } cases[] = {
        // The sortable format is UTC in every zone.
        {0, 0, "2001-01-01 00:00:00Z", "2001-01-01 00:00:00Z"},
        {0, -0.5, "2000-12-31 23:59:59Z", "2000-12-31 23:59:59Z"},
        {0, -978307200 - 0.5, "1969-12-31 23:59:59Z", "1969-12-31 23:59:59Z"},
        {1, 0, "01/01/01 12:00:00 AM", "01/01/01 01:00:00 AM"},
        {2, july2016, "07/01/16 12:00:00", "07/01/16 14:00:00"},
        {3, july2016, "Jul  1, 2016 12:00:00 PM", "Jul  1, 2016 02:00:00 PM"},
        {5, july2016, "Friday, July  1, 2016 12:00:00 PM", "Friday, July  1, 2016 02:00:00 PM"},
        {7, -0.5, "12/31/00", "01/01/01"},
        {9, 0, "Monday, January  1, 2001", "Monday, January  1, 2001"},
        {11, july2016 + 0.75, "12:00:00", "14:00:00"},
        {12, 0, std::nullopt, std::nullopt},
        {-1, 0, std::nullopt, std::nullopt},
        {0, NAN, std::nullopt, std::nullopt},
        {2, 1e300, std::nullopt, std::nullopt},
    };
    for (auto &c : cases) {
        // Two checks follow for each row, and the trace names the row for both.
        SCOPED_TRACE(testing::Message() << "format " << c.format << " of " << c.time);
        EXPECT_EQ(take(QelTime_formatWithLocale((QelTimeFormat)c.format, "C", c.time)),
                  perZone(c.utc, c.daylightSaving));
        // The current locale (C.UTF-8, ICU's en_US_POSIX) has the C library's C formats.
        EXPECT_EQ(take(QelTime_format((QelTimeFormat)c.format, c.time)), perZone(c.utc, c.daylightSaving));
    }
}

TEST(TimeText, LocaleIdentifiersMapToPlainLocaleNames)
{
    // Expected are the names of the locales really opened. A calendar suffix is dropped, so
    // C@calendar=buddhist opens the same locale as C, while an unknown, empty or null identifier
    // falls back to plain C.
    struct {
        const char *identifier;
        const char *name;
    } cases[] = {
        {"C", "C.UTF-8"},
        {"C.UTF-8", "C.UTF-8"},
        {"C@calendar=buddhist", "C.UTF-8"},
        {"en_US_POSIX", "C"},
        {"xx_XX", "C"},
        // Names that the C library would read as paths to locale files.
        {"/usr/lib/locale/C.utf8", "C"},
        {"./C.utf8", "C"},
        {"C/../C.utf8", "C"},
        {"", "C"},
        {nullptr, "C"},
    };
    for (auto &c : cases) {
        locale_t locale = qel::time::openLocale(c.identifier);
        // Stops the test here, since a null locale must not reach nameOf or freelocale.
        ASSERT_TRUE(locale);
        EXPECT_EQ(nameOf(locale), c.name) << (c.identifier ? c.identifier : "NULL");
        freelocale(locale);
    }
    // Formatting with any of them works, in the C locale's formats.
    for (auto &c : cases)
        EXPECT_EQ(take(QelTime_formatWithLocale(QelTimeFormat_Date, c.identifier, 0)), perZone("01/01/01", "01/01/01"));
}

namespace {

// Formats three times and exits with 0 when exactly the two locale lines were logged.
[[noreturn]] void formatAndCheckTheLog()
{
    // Must exist before the first formatting, or the lines would be gone before anyone listens.
    qel::log::Capture log;
    for (int i = 0; i < 3; ++i)
        take(QelTime_formatWithLocale(QelTimeFormat_Date, "C", 0));
    // The second line is indented so that the two names stand in one column; the comparison
    // includes those spaces, the order and the number of lines.
    std::vector<std::string> expected = {"macOS Locale: C", "    C Locale: C.UTF-8"};
    // Stays true if nothing was logged at all, but then the comparison of the messages fails.
    bool fromTime = true;
    for (const qel::log::Line &line : log.lines())
        fromTime = fromTime && line.file == "QelTime" && line.function == "QelTime_formatWithLocale";
    // The exit code carries the result, because a failed expectation in the child process would
    // not be counted by the parent.
    exit(log.messages() == expected && fromTime ? 0 : 1);
}

}  // namespace

TEST(TimeText, TheFirstFormattingLogsTheLocalesOnce)
{
    // The lines come once per process: watch them in a process of their own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test program anew for the child and runs it up to this
    // statement. A plain fork would inherit the state of a process in which earlier tests may
    // already have formatted a time, and the lines would not come again.
    EXPECT_EXIT(formatAndCheckTheLog(), testing::ExitedWithCode(0), "");
}

TEST(TimeText, FormatAndParseRoundTrip)
{
    // Whole seconds written in each format with a date and a time come back, in this
    // run's zone.
    for (QelTime time : {0., july2016, -978307201., local(2016, 10, 30, 1, 30)}) {
        // Two of these formats write a two-digit year. By the POSIX rule 69 to 99 mean 1969 to
        // 1999 and 00 to 68 mean 2000 to 2068, so the time from the end of 1969 comes back, while
        // one from 1968 would return as 2068.
        for (QelTimeFormat format : {QelTimeFormat_DateTimeSortable, QelTimeFormat_DateTime12,
                                     QelTimeFormat_DateTime24, QelTimeFormat_DateTextTime12,
                                     QelTimeFormat_DateTextWithDayTime24}) {
            std::optional<std::string> text = take(QelTime_format(format, time));
            // The text is dereferenced next, so a missing one has to end the test.
            ASSERT_TRUE(text);
            // The local time of 30 October 2016 is 01:30, just before the hour that comes twice in
            // the daylight-saving zone. A time within that hour would not say which of the two it
            // means, and might come back an hour off.
            EXPECT_EQ(QelTime_makeFromUnknownFormat(text->c_str()), time) << *text;
        }
    }
}
