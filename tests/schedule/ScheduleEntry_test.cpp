/*
 * Checks how a schedule entry is read from JSON or a comma-separated line, and which windows,
 * holiday dates and sun times it works out from that. Entries are loaded first, then asked for the
 * windows of one day, which they collect in startEndTimes as pairs of start and end. Results
 * depend on the fake clock, the TZ variable and the settings, which the process shares, so tests
 * that need another zone or time set the zone first and the clock after it. The last test covers
 * day codes and needs no clock.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ScheduleEntry.h"
#include "ScheduleTestUtil.h"
#include "Scheduler.h"

using schedtest::Local;
using schedtest::LocalText;

namespace {

using Windows = std::vector<std::pair<std::string, std::string>>;

class ScheduleEntryTest : public schedtest::ClockFixture {
protected:
    // The base call has to come first: it switches TZ to UTC, and Local() converts by whatever
    // zone is current.
    void SetUp() override {
        ClockFixture::SetUp();
        SetNow(Local(2024, 5, 15, 10, 0, 0)); // a Wednesday (day 3)
    }

    // A failed parse is recorded but does not end the test. Valid JSON that is no object, such as
    // an array or a plain string, passes here, which lets a test hand it on to LoadFromJson.
    static Json::Value Parse(const std::string& text) {
        Json::Value v;
        EXPECT_TRUE(LoadJsonFromString(text, v)) << text;
        return v;
    }

    // The windows of one day of an entry, as local texts.
    Windows WindowsOf(const std::string& json, int day) {
        Json::Value v = Parse(json);
        ScheduleEntry e;
        EXPECT_TRUE(e.LoadFromJson(v));
        // The shift is passed by reference and can be changed by the call, so it needs a variable.
        // Zero leaves the windows where the entry puts them.
        int delta = 0;
        e.pushStartEndTimes(day, delta, 0);
        Windows out;
        for (auto& w : e.startEndTimes) {
            out.emplace_back(LocalText(w.first), LocalText(w.second));
        }
        return out;
    }
};

TEST_F(ScheduleEntryTest, RepeatValues) {
    // 1 turns on plain repeating, without an interval. Larger values hold minutes times 100, and
    // the interval is in seconds: 2000 is 20 minutes or 1200 s, 1250 counts as 12 whole minutes or
    // 720 s, and 99 is below one minute and gives 0.
    struct Case {
        int value;
        bool repeat;
        int interval;
    } cases[] = {{1, true, 0},  {2000, false, 1200}, {99, false, 0},
                 {500, false, 300}, {1250, false, 720}, {0, false, 0}};
    for (const auto& c : cases) {
        // Parsed anew for each case because LoadFromJson can write defaults into the object it is
        // given.
        Json::Value v = Parse(R"({"playlist":"p","startTime":"20:00:00","endTime":"21:00:00"})");
        v["repeat"] = c.value;
        ScheduleEntry e;
        ASSERT_TRUE(e.LoadFromJson(v));
        EXPECT_EQ(e.repeat, c.repeat) << c.value;
        EXPECT_EQ(e.repeatInterval, c.interval) << c.value;
    }
}

TEST_F(ScheduleEntryTest, ReadsFieldsAndFillsDefaults) {
    Json::Value v = Parse(R"({"enabled":true,"playlist":"","command":"Volume Set","args":["50"],
        "multisyncCommand":1,"multisyncHosts":"10.0.0.2","day":9,"startTime":"7:5",
        "endTime":"SunSet","endTimeOffset":"-30","startTimeOffset":15,"stopType":2,
        "startDate":"whenever"})");
    ScheduleEntry e;
    ASSERT_TRUE(e.LoadFromJson(v));
    EXPECT_TRUE(e.enabled);
    EXPECT_EQ(e.command, "Volume Set");
    EXPECT_EQ(e.args[0].asString(), "50");
    EXPECT_TRUE(e.multisyncCommand);
    EXPECT_EQ(e.multisyncHosts, "10.0.0.2");
    EXPECT_EQ(e.dayIndex, 9);
    // "7:5" has neither leading zeros nor seconds; the missing part becomes 0.
    EXPECT_EQ(e.startHour, 7);
    EXPECT_EQ(e.startMinute, 5);
    EXPECT_EQ(e.startSecond, 0);
    EXPECT_EQ(e.endTime, "SunSet");
    EXPECT_EQ(e.endHour, 12); // a sun name keeps the fields until a window is computed
    // This offset came as text and the start offset as a number; both forms are accepted.
    EXPECT_EQ(e.endTimeOffset, -30);
    EXPECT_EQ(e.startTimeOffset, 15);
    EXPECT_EQ(e.stopType, 2);
    // A text that is neither a holiday nor a date falls back.
    EXPECT_EQ(e.startDateInt, 20190101);
    EXPECT_EQ(e.startDate, "20190101");
    // A missing end date is written into the object.
    EXPECT_EQ(v["endDate"].asString(), "2099-12-31");
    // Dates are compared as year * 10000 + month * 100 + day, so 2099-12-31 becomes 20991231.
    EXPECT_EQ(e.endDateInt, 20991231);

    // Hosts are read only along with "multisyncCommand".
    Json::Value w = Parse(R"({"playlist":"p","multisyncHosts":"h","startTime":"20:00:00",
        "endTime":"21:00:00","startDate":"Christmas"})");
    ScheduleEntry f;
    ASSERT_TRUE(f.LoadFromJson(w));
    EXPECT_FALSE(f.multisyncCommand);
    EXPECT_EQ(f.multisyncHosts, "");
    // The holiday name stays in the JSON and in the entry; just the number is resolved. It has no
    // year, so December 25 is 12 * 100 + 25 = 1225.
    EXPECT_EQ(w["startDate"].asString(), "Christmas");
    EXPECT_EQ(f.startDate, "Christmas");
    EXPECT_EQ(f.startDateInt, 1225);
}

TEST_F(ScheduleEntryTest, RejectsUnusableEntries) {
    // An entry is refused when a start or end time is absent, when the start is empty or an array,
    // or when the top-level value is not an object.
    const char* bad[] = {
        R"({"playlist":"p","endTime":"21:00:00"})",
        R"({"playlist":"p","startTime":"","endTime":"21:00:00"})",
        R"({"playlist":"p","startTime":"20:00:00"})",
        R"({"playlist":"p","startTime":["20:00:00"],"endTime":"21:00:00"})",
        R"(["not", "an", "object"])",
        R"("text")",
    };
    for (const char* text : bad) {
        Json::Value v = Parse(text);
        ScheduleEntry e;
        EXPECT_FALSE(e.LoadFromJson(v)) << text;
    }
    // Wrongly typed optional members take their defaults instead of throwing.
    Json::Value v = Parse(R"({"playlist":"p","startTime":"20:00:00","endTime":"21:00:00",
        "day":{"x":1},"repeat":[1],"stopType":"x","enabled":null})");
    ScheduleEntry e;
    EXPECT_TRUE(e.LoadFromJson(v));
    // An object as day gives 0, and an array as repeat or a null as enabled gives false, while the
    // entry as a whole still loads.
    EXPECT_EQ(e.dayIndex, 0);
    EXPECT_FALSE(e.repeat);
    EXPECT_FALSE(e.enabled);
}

TEST_F(ScheduleEntryTest, WindowsOfOneDay) {
    // A repeat of 500 is 300 s, so 20:00 to 20:12 gives starts at 20:00, 20:05 and 20:10. A window
    // followed by another ends one second before it, and the last is cut at 20:12. With an
    // interval as long as the whole span, as with 1000 and ten minutes, a second start would fall
    // on the end, so one window remains.
    struct Case {
        const char* json;
        // Counted from Sunday, May 12: 3 is May 15, 8 is May 20 and -1 is May 11. Windows already
        // over at 10:00 on May 15 are left out, but one still open, 08:00 to 11:00, is kept with
        // its original start.
        int day;
        Windows expected;
    } cases[] = {
        {R"({"startTime":"20:00:00","endTime":"20:10:00","repeat":3000})", 3,
         {{"2024-05-15 20:00:00", "2024-05-15 20:10:00"}}},
        // The last window ends at the entry's end, not a second before it.
        {R"({"startTime":"20:00:00","endTime":"20:10:00","repeat":500})", 3,
         {{"2024-05-15 20:00:00", "2024-05-15 20:04:59"},
          {"2024-05-15 20:05:00", "2024-05-15 20:10:00"}}},
        {R"({"startTime":"20:00:00","endTime":"20:10:00","repeat":1000})", 3,
         {{"2024-05-15 20:00:00", "2024-05-15 20:10:00"}}},
        {R"({"startTime":"20:00:00","endTime":"20:12:00","repeat":500})", 3,
         {{"2024-05-15 20:00:00", "2024-05-15 20:04:59"},
          {"2024-05-15 20:05:00", "2024-05-15 20:09:59"},
          {"2024-05-15 20:10:00", "2024-05-15 20:12:00"}}},
        {R"({"startTime":"23:00:00","endTime":"01:00:00"})", 3,
         {{"2024-05-15 23:00:00", "2024-05-16 01:00:00"}}},
        // A negative interval is a single start, not an endless loop.
        {R"({"startTime":"20:00:00","endTime":"21:00:00","repeat":-500})", 3,
         {{"2024-05-15 20:00:00", "2024-05-15 21:00:00"}}},
        // Days before today and after this week are relative to this Sunday.
        {R"({"startTime":"08:00:00","endTime":"09:00:00"})", 2, {}},
        {R"({"startTime":"08:00:00","endTime":"11:00:00"})", 3,
         {{"2024-05-15 08:00:00", "2024-05-15 11:00:00"}}},
        {R"({"startTime":"08:00:00","endTime":"09:00:00"})", 8,
         {{"2024-05-20 08:00:00", "2024-05-20 09:00:00"}}},
        {R"({"startTime":"08:00:00","endTime":"09:00:00"})", -1,
         {}},
        // Date ranges, with and without a year.
        {R"({"startTime":"20:00:00","endTime":"21:00:00","startDate":"2024-06-01"})", 3, {}},
        {R"({"startTime":"20:00:00","endTime":"21:00:00","startDate":"0000-05-01",
             "endDate":"0000-05-15"})",
         3, {{"2024-05-15 20:00:00", "2024-05-15 21:00:00"}}},
        {R"({"startTime":"20:00:00","endTime":"21:00:00","startDate":"0000-05-16",
             "endDate":"0000-04-30"})",
         3, {}},
        // Start and end equal (a command) give one window of no length.
        {R"({"command":"x","startTime":"20:00:00","endTime":"20:00:00","repeat":500})", 3,
         {{"2024-05-15 20:00:00", "2024-05-15 20:00:00"}}},
    };
    // The end date belongs to the range: 0000-05-15 still admits May 15. That day lies after 04-30
    // and before 05-16, so the range from 05-16 to 04-30 excludes it even across the new year.
    for (const auto& c : cases) {
        EXPECT_EQ(WindowsOf(c.json, c.day), c.expected) << c.json << " day " << c.day;
    }
}

TEST_F(ScheduleEntryTest, TimeDeltaShiftsUntilThreshold) {
    Json::Value v = Parse(R"({"startTime":"10:30:00","endTime":"11:00:00"})");
    ScheduleEntry e;
    ASSERT_TRUE(e.LoadFromJson(v));
    // Ten minutes, in seconds. The threshold passed with it is 12:00, later than the window's
    // 10:30 start, so both ends move and the shift itself is kept.
    int delta = 600;
    e.pushStartEndTimes(3, delta, Now() + 7200);
    ASSERT_EQ(e.startEndTimes.size(), 1u);
    EXPECT_EQ(LocalText(e.startEndTimes[0].first), "2024-05-15 10:40:00");
    EXPECT_EQ(LocalText(e.startEndTimes[0].second), "2024-05-15 11:10:00");
    EXPECT_EQ(delta, 600);
    // Once the threshold has passed the shift is dropped.
    e.startEndTimes.clear();
    // The list was emptied first so that element 0 is this call's window. The threshold is now
    // 10:00, before the window starts, and the caller's shift is reset to 0.
    e.pushStartEndTimes(3, delta, Now());
    EXPECT_EQ(delta, 0);
    EXPECT_EQ(LocalText(e.startEndTimes[0].first), "2024-05-15 10:30:00");
}

TEST_F(ScheduleEntryTest, SunRelativeWindows) {
    SetSetting("Latitude", "40.7128");
    SetSetting("Longitude", "-74.0060");
    schedtest::SetTZ("America/New_York");
    // Set again after the zone change: the 10:00 UTC from SetUp would be 06:00 in New York.
    SetNow(Local(2024, 5, 15, 10, 0, 0));

    // The expected sunsets come from the same method the entry uses, so this test checks how
    // windows apply them, not the astronomy.
    ScheduleEntry probe;
    // Noon just selects the day; the call replaces it with that day's sunset.
    time_t sunset = Local(2024, 5, 15, 12, 0, 0);
    int h, m, s;
    probe.GetTimeFromSun(sunset, "SunSet", 0, h, m, s);
    time_t tomorrowSunset = Local(2024, 5, 16, 12, 0, 0);
    probe.GetTimeFromSun(tomorrowSunset, "SunSet", 0, h, m, s);

    Json::Value v = Parse(R"({"startTime":"18:00:00","endTime":"SunSet","endTimeOffset":-30})");
    ScheduleEntry e;
    ASSERT_TRUE(e.LoadFromJson(v));
    int delta = 0;
    e.pushStartEndTimes(3, delta, 0);
    ASSERT_EQ(e.startEndTimes.size(), 1u);
    // The offset is in minutes, so -30 is 1800 s before sunset.
    EXPECT_EQ(e.startEndTimes[0].second, sunset - 30 * 60);
    // The entry's JSON shows the computed clock time.
    EXPECT_EQ(e.GetJson()["endTime"].asString(), LocalText(sunset - 1800).substr(11));

    // An end before the start moves to the next day's sun set.
    Json::Value w = Parse(R"({"startTime":"23:00:00","endTime":"SunSet"})");
    ScheduleEntry f;
    ASSERT_TRUE(f.LoadFromJson(w));
    f.pushStartEndTimes(3, delta, 0);
    ASSERT_EQ(f.startEndTimes.size(), 1u);
    // The end is the sunset worked out for May 16 itself. Adding 24 hours to the one of May 15
    // would miss it, as sunset shifts from day to day.
    EXPECT_EQ(f.startEndTimes[0].second, tomorrowSunset);
}

TEST_F(ScheduleEntryTest, SunTimesOutsideTheDayFallBack) {
    // An unknown sun name counts from midnight, so the offset alone decides.
    struct Case {
        // In minutes: 1234 is 20:34. Leaving the day at the front, as -5 does, gives 08:00, and
        // passing 1440, as 1445 does, gives 20:00; 0 is still within the day.
        int offset;
        const char* expected;
    } cases[] = {{-5, "08:00:00"}, {1445, "20:00:00"}, {1234, "20:34:00"}, {0, "00:00:00"}};
    for (const auto& c : cases) {
        ScheduleEntry e;
        time_t when = Local(2024, 5, 15, 12, 0, 0);
        int h = -1, m = -1, s = -1;
        e.GetTimeFromSun(when, "Noon", c.offset, h, m, s);
        EXPECT_EQ(LocalText(when), std::string("2024-05-15 ") + c.expected) << c.offset;
    }
    // Coordinates that are not numbers use the defaults instead of failing.
    SetSetting("Latitude", "north");
    SetSetting("Longitude", "-74");
    ScheduleEntry e;
    time_t when = Local(2024, 5, 15, 12, 0, 0);
    // Starting at -1 makes the range check below fail if the call leaves the hour unset.
    int h = -1, m = -1, s = -1;
    e.GetTimeFromSun(when, "SunRise", 0, h, m, s);
    EXPECT_GE(h, 0);
    EXPECT_LT(h, 24);
}

TEST_F(ScheduleEntryTest, HolidaysOverTwoYears) {
    struct Case {
        // The clock decides which year's date is meant. On December 10, 2024, Thanksgiving of 2024
        // (November 28) is over, so the answer is November 27 of 2025. Results carry 0000 as the
        // year.
        time_t now;
        const char* name;
        const char* expected;
    } cases[] = {
        {Local(2024, 1, 10), "NewYearsDay", "0000-01-01"},
        {Local(2024, 1, 10), "Easter", "0000-03-31"},
        {Local(2024, 1, 10), "GoodFriday", "0000-03-29"},
        {Local(2024, 1, 10), "EasterMonday", "0000-04-01"}, // carried into April
        {Local(2024, 1, 10), "MLKDay", "0000-01-15"},
        {Local(2024, 1, 10), "MemorialDay", "0000-05-27"},
        {Local(2024, 1, 10), "Thanksgiving", "0000-11-28"},
        {Local(2025, 1, 10), "Easter", "0000-04-20"},
        {Local(2025, 1, 10), "GoodFriday", "0000-04-18"},
        {Local(2025, 1, 10), "MLKDay", "0000-01-20"},
        {Local(2025, 1, 10), "MemorialDay", "0000-05-26"},
        {Local(2025, 1, 10), "Thanksgiving", "0000-11-27"},
        // Once the day is past for the year, the coming one is meant.
        {Local(2024, 12, 10), "Thanksgiving", "0000-11-27"},
        {Local(2024, 9, 1), "Easter", "0000-04-20"},
        // Not holiday names: unchanged.
        {Local(2024, 1, 10), "easter", "easter"},
        {Local(2024, 1, 10), "2024-07-04", "2024-07-04"},
        {Local(2024, 1, 10), "", ""},
    };
    for (const auto& c : cases) {
        SetNow(c.now);
        ScheduleEntry e;
        EXPECT_EQ(e.CheckHoliday(c.name), c.expected) << c.name << " at " << LocalText(c.now);
    }
}

TEST_F(ScheduleEntryTest, HolidayCalculationRules) {
    // "head" counts weeks from the start of the month and "tail" from its end, with dow 0 as
    // Sunday. The first Sunday of March 2024 is the 3rd, and an offset of -10 days leads to
    // February 22. Week 2 from the tail in February 2024 is 29 - 7 = 22. An unknown type, month 13
    // or a "calc" that is no object gives 0000-00-00.
    struct Case {
        time_t now;
        const char* holiday;
        const char* expected;
    } cases[] = {
        // Week 1 Monday of a month whose 1st is a Monday, then a Tuesday.
        {Local(2024, 1, 10), R"({"calc":{"type":"head","week":1,"dow":1,"month":4,"offset":0}})",
         "0000-04-01"},
        {Local(2025, 1, 10), R"({"calc":{"type":"head","week":1,"dow":1,"month":4,"offset":0}})",
         "0000-04-07"},
        // A negative offset before the 1st moves into the previous month.
        {Local(2024, 1, 10), R"({"calc":{"type":"head","week":1,"dow":0,"month":3,"offset":-10}})",
         "0000-02-22"},
        // Last Monday of May when May 31 is a Monday.
        {Local(2021, 1, 10), R"({"calc":{"type":"tail","week":1,"dow":1,"month":5,"offset":0}})",
         "0000-05-31"},
        // Last Thursday of February: leap year from the 29th, else the 28th.
        {Local(2024, 1, 10), R"({"calc":{"type":"tail","week":1,"dow":4,"month":2,"offset":0}})",
         "0000-02-29"},
        {Local(2023, 1, 10), R"({"calc":{"type":"tail","week":1,"dow":4,"month":2,"offset":0}})",
         "0000-02-23"},
        {Local(2024, 1, 10), R"({"calc":{"type":"tail","week":2,"dow":4,"month":2,"offset":0}})",
         "0000-02-22"},
        {Local(2024, 1, 10), R"({"calc":{"type":"lunar","week":1,"dow":4,"month":2}})",
         "0000-00-00"},
        {Local(2024, 1, 10), R"({"calc":{"type":"head","week":1,"dow":4,"month":13}})",
         "0000-00-00"},
        {Local(2024, 1, 10), R"({"calc":"easter"})", "0000-00-00"},
        {Local(2024, 1, 10), R"({"year":2024,"month":7,"day":4})", "2024-07-04"},
    };
    for (const auto& c : cases) {
        SetNow(c.now);
        Json::Value h = Parse(c.holiday);
        ScheduleEntry e;
        EXPECT_EQ(e.DateFromLocaleHoliday(h), c.expected) << c.holiday;
    }
}

TEST_F(ScheduleEntryTest, EasterDates) {
    // 2285 and 2038 hold the earliest and latest dates Easter can fall on, March 22 and April 25.
    struct Case {
        int year, month, day;
    } cases[] = {{2000, 4, 23}, {2008, 3, 23}, {2011, 4, 24}, {2019, 4, 21},
                 {2024, 3, 31}, {2025, 4, 20}, {2038, 4, 25}, {2285, 3, 22}};
    for (const auto& c : cases) {
        ScheduleEntry e;
        int m = 0, d = 0;
        e.CalculateEaster(c.year, m, d);
        EXPECT_EQ(m * 100 + d, c.month * 100 + c.day) << c.year;
    }
}

TEST_F(ScheduleEntryTest, EasterOffsetInEveryTimeZone) {
    for (const char* tz : {"UTC", "Pacific/Kiritimati", "Pacific/Pago_Pago", "Asia/Kolkata"}) {
        schedtest::SetTZ(tz);
        // Late evening is a hard case for date arithmetic: at 23:30 in Pago Pago the UTC date is
        // already February 2. Good Friday must still be two days before April 20.
        SetNow(Local(2025, 2, 1, 23, 30, 0));
        ScheduleEntry e;
        EXPECT_EQ(e.CheckHoliday("GoodFriday"), "0000-04-18") << tz;
    }
}

TEST_F(ScheduleEntryTest, OneLineForm) {
    ScheduleEntry e;
    // Thirteen fields in fixed order: enabled, playlist, day, three for the start time, three for
    // the end time, repeat, start date, end date, stop type.
    EXPECT_TRUE(e.LoadFromString("1,show,7,18,30,0,22,0,0,1,2024-12-01,Christmas,1"));
    EXPECT_TRUE(e.enabled);
    EXPECT_EQ(e.playlist, "show");
    EXPECT_EQ(e.dayIndex, 7);
    EXPECT_EQ(e.startHour * 100 + e.startMinute, 1830);
    EXPECT_EQ(e.endHour, 22);
    EXPECT_TRUE(e.repeat);
    EXPECT_EQ(e.startDateInt, 20241201);
    EXPECT_EQ(e.endDateInt, 1225);
    EXPECT_EQ(e.stopType, 1);
    ScheduleEntry f;
    // Nine fields stop after the end time, and a line that short is refused.
    EXPECT_FALSE(f.LoadFromString("1,show,7,18,30,0,22,0,0"));
}

TEST(ScheduleDayText, CodesAndMasks) {
    struct Case {
        // 0x10000 marks a mask, whose day bits run from 0x4000 for Sunday down to 0x100 for
        // Saturday. Low bits such as the 5 select no day, and day bits without the mark are an
        // error.
        int code;
        const char* text;
    } cases[] = {{0, "Sunday"},       {6, "Saturday"},   {7, "Everyday"},
                 {8, "Weekdays"},     {9, "Weekends"},   {10, "Mon/Wed/Fri"},
                 {11, "Tues-Thurs"},  {12, "Sun-Thurs"}, {13, "Fri/Sat"},
                 {14, "Odd Days"},    {15, "Even Days"}, {0x10000 + 5, "Mask: -------"},
                 {0x10000 | 0x4000 | 0x200, "Mask: S----F-"},
                 {0x10000 | 0x7F00, "Mask: SMTWTFS"},
                 {0x7F00, "Error"},   {-0x10001, "Error"}, {16, "Error"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Scheduler::GetDayTextFromDayIndex(c.code), c.text) << c.code;
    }
}

} // namespace
