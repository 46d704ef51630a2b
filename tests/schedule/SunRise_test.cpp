/*
 * Checks sun times at two levels: schedule entries that turn a name such as SunRise or Dusk into a
 * local clock time, and the SunRise calculator itself in polar and twilight cases. The first test
 * works through process-wide state, so zone, position and clock are set before each lookup.
 * Results are compared with almanac times within two minutes, or with each other where only the
 * order matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ScheduleEntry.h"
#include "ScheduleTestUtil.h"
#include "SunRise.h"

using schedtest::Local;
using schedtest::LocalText;

namespace {

using SunTimesTest = schedtest::ClockFixture;

// Published almanac times, to the minute, in local clock time; the two
// American dates are the days daylight saving starts and ends.
TEST_F(SunTimesTest, AlmanacTimes) {
    struct Case {
        const char* tz;
        const char* lat;
        const char* lon;
        int y, m, d;
        const char* name;
        int hour, minute;
    } cases[] = {
        {"America/New_York", "40.7128", "-74.0060", 2021, 6, 21, "SunRise", 5, 25},
        {"America/New_York", "40.7128", "-74.0060", 2021, 6, 21, "SunSet", 20, 31},
        {"America/New_York", "40.7128", "-74.0060", 2021, 12, 21, "SunRise", 7, 17},
        {"America/New_York", "40.7128", "-74.0060", 2021, 12, 21, "SunSet", 16, 32},
        {"Europe/London", "51.5074", "-0.1278", 2021, 6, 21, "SunRise", 4, 43},
        {"Europe/London", "51.5074", "-0.1278", 2021, 6, 21, "SunSet", 21, 21},
        {"Europe/London", "51.5074", "-0.1278", 2021, 6, 21, "Dawn", 3, 55},
        {"Europe/London", "51.5074", "-0.1278", 2021, 6, 21, "Dusk", 22, 9},
        {"Europe/London", "51.5074", "-0.1278", 2021, 12, 21, "SunRise", 8, 4},
        {"Europe/London", "51.5074", "-0.1278", 2021, 12, 21, "SunSet", 15, 53},
        {"Australia/Sydney", "-33.8688", "151.2093", 2022, 1, 15, "SunRise", 5, 59},
        {"Australia/Sydney", "-33.8688", "151.2093", 2022, 1, 15, "SunSet", 20, 9},
        {"America/Los_Angeles", "34.0522", "-118.2437", 2025, 3, 9, "SunRise", 7, 11},
        {"America/Los_Angeles", "34.0522", "-118.2437", 2025, 3, 9, "SunSet", 18, 56},
        {"America/Denver", "39.7392", "-104.9903", 2024, 11, 3, "SunRise", 6, 31},
        {"America/Denver", "39.7392", "-104.9903", 2024, 11, 3, "SunSet", 16, 55},
    };
    for (const auto& c : cases) {
        // The zone has to be set first, because Local reads its fields as clock time in the
        // current zone.
        schedtest::SetTZ(c.tz);
        SetSetting("Latitude", c.lat);
        SetSetting("Longitude", c.lon);
        // On the two American dates 00:30 lies before the 02:00 clock change, while the noon
        // passed as `when` lies after it.
        SetNow(Local(c.y, c.m, c.d, 0, 30, 0));
        ScheduleEntry e;
        time_t when = Local(c.y, c.m, c.d, 12, 0, 0);
        int h = 0, mi = 0, s = 0;
        // `when` goes in as noon and comes back as the sun time. Left at noon, the New York June
        // sunrise of 5:25 would be 23700 seconds off, far above the 120 allowed.
        e.GetTimeFromSun(when, c.name, 0, h, mi, s);
        const time_t expected = Local(c.y, c.m, c.d, c.hour, c.minute, 0);
        EXPECT_LE(std::llabs((long long)(when - expected)), 120)
            << c.tz << " " << c.name << " got " << LocalText(when);
        // The reported fields are the clock time of `when`.
        EXPECT_EQ(LocalText(when).substr(11), [&] {
            char buf[16];
            snprintf(buf, sizeof(buf), "%02d:%02d:%02d", h, mi, s);
            return std::string(buf);
        }()) << c.tz << " " << c.name;
    }
}

TEST(SunRise, PolarDayAndNight) {
    schedtest::SetTZ("UTC");
    SunRise sun;
    // Tromso: no sunrise in December, no sunset in June.
    sun.calculate(69.6496, 18.9560, (long)1703160000, TWILIGHT_NONE); // 2023-12-21 12:00 UTC
    EXPECT_FALSE(sun.hasRise);
    EXPECT_EQ(sun.riseTime, sun.setTime);
    // The same object is calculated again, so December's equal rise and set times must be
    // replaced.
    sun.calculate(69.6496, 18.9560, (long)1687348800, TWILIGHT_NONE); // 2023-06-21 12:00 UTC
    EXPECT_FALSE(sun.hasSet);
    EXPECT_LT(sun.riseTime, sun.setTime);
    // Dawn comes before sun rise and dusk after sun set.
    SunRise rise, civil;
    // Both calls use 2021-06-21 12:00 UTC in New York, so only the twilight setting differs.
    rise.calculate(40.7128, -74.0060, (long)1624276800, TWILIGHT_NONE);
    civil.calculate(40.7128, -74.0060, (long)1624276800, TWILIGHT_CIVIL);
    EXPECT_LT(civil.riseTime, rise.riseTime);
    EXPECT_GT(civil.setTime, rise.setTime);
}

} // namespace
