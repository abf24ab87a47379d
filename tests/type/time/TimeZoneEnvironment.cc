// Reads the run's zone before any test (CTest sets TZ and LC_ALL; a direct run gets UTC and
// the C.UTF-8 locale).

#include "TimeTesting.h"

namespace {

class ZoneEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("TZ", "UTC0", 0);
        setenv("LC_ALL", "C.UTF-8", 0);
        tzset();
        const char *zone = getenv("TZ");
        if (strcmp(zone, "UTC0") != 0 && !qel::testing::inDaylightSavingZone())
            ADD_FAILURE() << "The date-time tests expect TZ=UTC0 or a CET-1CEST zone, not " << zone;
    }
};

[[maybe_unused]] const auto *environment = ::testing::AddGlobalTestEnvironment(new ZoneEnvironment);

}  // namespace
