// Sets the run's zone before any test: the one QEL_TEST_TZ names, else TZ as CTest pins it
// (a direct run without either gets UTC, and the C.UTF-8 locale).

#include "tests/type/time/TimeTesting.h"

namespace {

class ZoneEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (const char *zone = getenv("QEL_TEST_TZ"))
            setenv("TZ", zone, 1);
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
