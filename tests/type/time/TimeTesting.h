#pragma once

// Helpers for the date-time tests, which run in UTC (TZ=UTC0) and in a zone with daylight
// saving time (TZ=CET-1CEST,M3.5.0,M10.5.0/3).

#include "type/QelTime.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

namespace qel::testing {

// Whether this run is in the daylight-saving zone (UTC+1, UTC+2 in summer).
inline bool inDaylightSavingZone()
{
    const char *zone = getenv("TZ");
    return zone && strstr(zone, "CEST");
}

// The value for this run's zone.
template <class T>
T perZone(T utc, T daylightSaving)
{
    return inDaylightSavingZone() ? daylightSaving : utc;
}

// A local time, made with the function under test (its own tests check it against fixed
// values).
inline QelTime local(int64_t year, int64_t month, int64_t day, int64_t hour = 0, int64_t minute = 0,
                     double second = 0)
{
    return QelTime_make(year, month, day, hour, minute, second);
}

// The local fields of a time as "YYYY-MM-DD hh:mm:ss.ss", or "(unknown)".
inline std::string fieldsOf(QelTime time)
{
    char *summary = QelTime_getSummary(time);
    std::string text = summary;
    free(summary);
    return text;
}

// Sets another zone for the scope, and the run's zone back after it.
class ZoneOverride {
public:
    explicit ZoneOverride(const char *zone) : saved(getenv("TZ"))
    {
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneOverride()
    {
        setenv("TZ", saved.c_str(), 1);
        tzset();
    }

private:
    std::string saved;
};

}  // namespace qel::testing
