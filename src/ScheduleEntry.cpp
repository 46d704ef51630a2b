/*
 * Reads schedule entries and turns them into concrete start and end times. Loading keeps clock
 * times as hour, minute and second, and dates as integers beside their text, with holiday names
 * resolved through the locale. pushStartEndTimes then expands one day: it places the times on that
 * date, replaces sun names with times from GetTimeFromSun, carries an end that lies before its
 * start to the next day, applies the date range and any shift, and cuts repeats into windows. An
 * entry has to be loaded first. For sun-based times the hour, minute and second fields are
 * rewritten at each expansion, so they hold the latest day's result.
 */
#include "ScheduleEntry.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "LocaleHolder.h"
#include "SunRise.h"
#include "common.h"
#include "log.h"
#include "settings.h"

// ---- helpers ----------------------------------------------------------------

namespace {

// Used when the "Latitude" or "Longitude" setting is empty or not a number:
// the prime meridian at Greenwich, so a missing setting is obvious from the
// times it gives.
constexpr double kDefaultLatitude = 51.4779;
constexpr double kDefaultLongitude = -0.0015;

constexpr int kMinutesPerDay = 1440;
constexpr int kFallbackMorningHour = 8; // sun time before the day's start
constexpr int kFallbackEveningHour = 20; // sun time past the day's end

// Indexed by day code. Codes 0 to 6 are Sunday to Saturday; the rest combine those bits, for
// example 9 is 0x4000 | 0x100 = 0x4100 for the weekend and 10 is 0x2000 | 0x800 | 0x200 = 0x2A00
// for Monday, Wednesday and Friday. The order has to match the texts in
// Scheduler::GetDayTextFromDayIndex.
const int kDayMasks[] = {0x4000, 0x2000, 0x1000, 0x800, 0x400, 0x200, 0x100,
                         0x7F00, 0x3E00, 0x4100, 0x2A00, 0x1400, 0x7C00, 0x300};

int ClampToInt(long long v) {
    if (v > INT_MAX) {
        return INT_MAX;
    }
    if (v < INT_MIN) {
        return INT_MIN;
    }
    return (int)v;
}

// Base 10 is explicit, so "08" reads as 8. Reading stops at the first character that is not a
// digit: "30s" gives 30, and text without a leading number gives 0. strtoll saturates by itself,
// so an overlong number ends up at the int limit.
int TextToInt(const std::string& text) {
    return ClampToInt(strtoll(text.c_str(), nullptr, 10));
}

// A number, boolean or numeric text as int; anything else gives `dflt`.
int JsonToInt(const Json::Value& v, int dflt) {
    if (v.isBool()) {
        return v.asBool() ? 1 : 0;
    }
    if (v.isInt()) {
        return v.asInt();
    }
    if (v.isNumeric()) {
        double d = v.asDouble();
        // A NaN or an out-of-range double must not reach the cast below, which is undefined for
        // values an int cannot hold. What passes is cut toward zero, so 2.9 gives 2.
        if (std::isnan(d)) {
            return dflt;
        }
        if (d >= (double)INT_MAX) {
            return INT_MAX;
        }
        if (d <= (double)INT_MIN) {
            return INT_MIN;
        }
        return (int)d;
    }
    if (v.isString()) {
        return TextToInt(v.asString());
    }
    return dflt;
}

// Arrays and objects give empty text, because jsoncpp throws when asked for them as a string. Null
// gives empty text too, so readers of a member treat missing, null and wrongly typed alike.
std::string JsonToText(const Json::Value& v) {
    if (v.isString() || v.isNumeric() || v.isBool()) {
        return v.asString();
    }
    return "";
}

// `obj` must be a JSON object or null, as isMember accepts nothing else; callers check that first.
// Through the const reference obj[key] is a plain lookup that cannot insert the key.
int MemberInt(const Json::Value& obj, const char* key, int dflt) {
    return obj.isMember(key) ? JsonToInt(obj[key], dflt) : dflt;
}

std::string MemberText(const Json::Value& obj, const char* key) {
    return obj.isMember(key) ? JsonToText(obj[key]) : "";
}

bool IsLeapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int MonthLength(int year, int month) {
    static const int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && IsLeapYear(year)) {
        return 29;
    }
    return kLengths[(month - 1) % 12];
}

// The % operator keeps the sign of its left side: -3 % 7 is -3, which becomes 4 here. `m` must be
// positive.
int PositiveMod(int a, int m) {
    int r = a % m;
    return r < 0 ? r + m : r;
}

// Weekday (0 = Sunday) of a Gregorian date.
int DayOfWeek(int y, int m, int d) {
    static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count as the end of the year before, so that a leap day falls after
    // them. For 2024-12-25 the sum is 2024 + 506 - 20 + 5 + 4 + 25 = 2544, and 2544 modulo 7 is 3,
    // a Wednesday.
    if (m < 3) {
        y -= 1;
    }
    return PositiveMod(y + y / 4 - y / 100 + y / 400 + t[m - 1] + d, 7);
}



std::string FormatDate(int year, int month, int day) {
    char buf[48];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d", year, month, day);
    return buf;
}

// Local time `dayOffset` calendar days from `base`'s date at h:m:s; daylight
// saving is left to mktime, so a day is not always 86400 seconds.
time_t LocalTimeOn(const struct tm& base, int dayOffset, int hour, int minute, int second) {
    struct tm t = base;
    // The day may run past the end of the month or below 1; mktime carries it over, so January 31
    // plus 1 becomes February 1. An hour of 24 becomes the next midnight in the same way.
    t.tm_mday += dayOffset;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

bool ParseCoordinate(const std::string& text, double limit, double& out) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    double v = strtod(text.c_str(), &end);
    while (end && isspace((unsigned char)*end)) {
        ++end;
    }
    // The whole text has to be a number, apart from trailing spaces: "51.5 " passes, "51.5N" does
    // not. Infinity, values out of range for a double and values beyond `limit` are refused, and
    // `out` is left untouched.
    if (errno != 0 || !end || *end != '\0' || !std::isfinite(v) || std::fabs(v) > limit) {
        return false;
    }
    out = v;
    return true;
}

void ReadCoordinates(double& latitude, double& longitude) {
    std::string latText = getSetting("Latitude");
    std::string lonText = getSetting("Longitude");
    if (latText.empty() || lonText.empty()) {
        LogErr(VB_SCHEDULE,
               "Latitude or Longitude not filled in, using default coordinates %.6f, %.6f\n",
               kDefaultLatitude, kDefaultLongitude);
        latitude = kDefaultLatitude;
        longitude = kDefaultLongitude;
        return;
    }
    if (!ParseCoordinate(latText, 90.0, latitude) || !ParseCoordinate(lonText, 180.0, longitude)) {
        LogErr(VB_SCHEDULE,
               "Latitude '%s' or Longitude '%s' is not a valid coordinate, using default "
               "coordinates %.6f, %.6f\n",
               latText.c_str(), lonText.c_str(), kDefaultLatitude, kDefaultLongitude);
        // Both are set again, since the latitude may have been read before the longitude failed; a
        // configured value is not mixed with a default one.
        latitude = kDefaultLatitude;
        longitude = kDefaultLongitude;
    }
}

} // namespace

// Codes outside the table come back unchanged, which lets a custom mask through: 0x12000 is the
// mask flag plus Monday. Callers test only the bits 0x4000 to 0x100, so the flag does not select a
// day.
int ScheduleDayMask(int dayIndex) {
    if (dayIndex >= 0 && dayIndex < (int)(sizeof(kDayMasks) / sizeof(kDayMasks[0]))) {
        return kDayMasks[dayIndex];
    }
    if (dayIndex == SCHEDULE_DAY_ODD || dayIndex == SCHEDULE_DAY_EVEN) {
        return 0;
    }
    return dayIndex;
}

// ---- reading ----------------------------------------------------------------

bool ScheduleEntry::ReadTime(Json::Value& entry, const char* key, std::string& text, int& hour,
                             int& minute, int& second) {
    text = MemberText(entry, key);
    if (text.empty()) {
        LogErr(VB_SCHEDULE, "Missing or invalid %s for playlist %s\n", key, playlist.c_str());
        return false;
    }
    // Without a colon the text is taken as the name of a sun time, and the three numbers stay as
    // they are until pushStartEndTimes works them out. Absent parts count as 0, so "7:30" is
    // 07:30:00.
    if (text.find(':') != std::string::npos) {
        std::vector<std::string> parts = split(text, ':');
        hour = parts.size() > 0 ? TextToInt(parts[0]) : 0;
        minute = parts.size() > 1 ? TextToInt(parts[1]) : 0;
        second = parts.size() > 2 ? TextToInt(parts[2]) : 0;
    }
    return true;
}

void ScheduleEntry::ReadDate(const std::string& text, const char* fallbackText, int fallbackInt,
                             std::string& date, int& dateInt) {
    date = text;
    std::string resolved = CheckHoliday(date);
    // Ten characters is the length of "YYYY-MM-DD", both for a date as typed and for a resolved
    // holiday. `date` keeps the text as entered, so a holiday name stays visible while `dateInt`
    // carries its date.
    if (resolved.size() == 10) {
        dateInt = DateStrToInt(resolved.c_str());
    } else {
        dateInt = fallbackInt;
        date = fallbackText;
    }
}

bool ScheduleEntry::LoadFromJson(Json::Value& entry) {
    if (!entry.isObject()) {
        LogErr(VB_SCHEDULE, "Schedule entry is not a JSON object, ignoring it\n");
        return false;
    }
    enabled = MemberInt(entry, "enabled", 0) != 0;
    playlist = MemberText(entry, "playlist");
    dayIndex = MemberInt(entry, "day", 0);
    // One key carries two meanings: 1 sets `repeat`, while 1500 leaves it false and gives a
    // `repeatInterval` of 15 * 60 = 900 seconds.
    const int repeatValue = MemberInt(entry, "repeat", 0);
    repeat = repeatValue == 1;

    if (entry.isMember("sequence")) {
        sequence = MemberInt(entry, "sequence", 0) != 0;
    }
    if (entry.isMember("command")) {
        command = MemberText(entry, "command");
    }
    if (entry.isMember("args")) {
        args = entry["args"];
    }
    multisyncCommand = entry.isMember("multisyncCommand") && MemberInt(entry, "multisyncCommand", 0);
    multisyncHosts = entry.isMember("multisyncCommand") ? MemberText(entry, "multisyncHosts") : "";

    // A "repeat" of 100 or more is the interval in minutes times 100; 1 only
    // repeats the playlist itself.
    repeatInterval = (repeatValue / 100) * 60;

    // Both times are required, for a command entry too, although the scheduler uses only the start
    // of a command.
    if (!ReadTime(entry, "startTime", startTime, startHour, startMinute, startSecond) ||
        !ReadTime(entry, "endTime", endTime, endHour, endMinute, endSecond)) {
        return false;
    }
    // Minutes, possibly negative, added to a sun time; an offset has no effect on a time given
    // with a colon.
    if (entry.isMember("startTimeOffset")) {
        startTimeOffset = JsonToInt(entry["startTimeOffset"], 0);
    }
    if (entry.isMember("endTimeOffset")) {
        endTimeOffset = JsonToInt(entry["endTimeOffset"], 0);
    }

    // The default is written into the caller's JSON as well, replacing null or empty text, so the
    // reads below see the same value as the caller.
    if (MemberText(entry, "startDate").empty()) {
        entry["startDate"] = "2019-01-01";
    }
    ReadDate(MemberText(entry, "startDate"), "20190101", 20190101, startDate, startDateInt);
    if (MemberText(entry, "endDate").empty()) {
        entry["endDate"] = "2099-12-31";
    }
    ReadDate(MemberText(entry, "endDate"), "20991231", 20991231, endDate, endDateInt);

    stopType = MemberInt(entry, "stopType", SCHEDULE_STOP_GRACEFUL);
    return true;
}

// Ten fields are required; the two dates and the stop type may be left off the end, and their
// members then keep the values they had. Any non-zero repeat field counts as repeat here, and no
// interval is read.
bool ScheduleEntry::LoadFromString(std::string line) {
    std::vector<std::string> f = split(line, ',');
    if (f.size() < 10) {
        LogErr(VB_SCHEDULE, "Invalid Schedule Entry: '%s', %d elements\n", line.c_str(),
               (int)f.size());
        return false;
    }
    enabled = TextToInt(f[0]) != 0;
    playlist = f[1];
    dayIndex = TextToInt(f[2]);
    startHour = TextToInt(f[3]);
    startMinute = TextToInt(f[4]);
    startSecond = TextToInt(f[5]);
    endHour = TextToInt(f[6]);
    endMinute = TextToInt(f[7]);
    endSecond = TextToInt(f[8]);
    repeat = TextToInt(f[9]) != 0;
    if (f.size() > 10) {
        ReadDate(f[10], "20190101", 20190101, startDate, startDateInt);
    }
    if (f.size() > 11) {
        ReadDate(f[11], "20991231", 20991231, endDate, endDateInt);
    }
    if (f.size() > 12) {
        stopType = TextToInt(f[12]);
    }
    return true;
}

// This is a report of the current state rather than the file format: the interval appears in
// seconds under its own key, and sun-based times appear as the clock times last worked out.
// Passing it back to LoadFromJson would lose the interval.
Json::Value ScheduleEntry::GetJson() {
    Json::Value e;
    e["enabled"] = enabled ? 1 : 0;
    e["playlist"] = playlist;
    if (playlist.empty()) {
        e["command"] = command;
        e["args"] = args;
        e["multisyncCommand"] = multisyncCommand;
        e["multisyncHosts"] = multisyncHosts;
    }
    e["day"] = dayIndex;
    char buf[48];
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d", startHour, startMinute, startSecond);
    e["startTime"] = buf;
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d", endHour, endMinute, endSecond);
    e["endTime"] = buf;
    e["repeat"] = repeat ? 1 : 0;
    e["repeatInterval"] = repeatInterval;
    e["startDate"] = startDate;
    e["endDate"] = endDate;
    e["stopType"] = stopType;
    e["stopTypeStr"] = stopType == SCHEDULE_STOP_HARD          ? "Hard"
                       : stopType == SCHEDULE_STOP_GRACEFUL_LOOP ? "Graceful Loop"
                                                                 : "Graceful";
    return e;
}

// ---- holidays ---------------------------------------------------------------

std::string ScheduleEntry::CheckHoliday(std::string text) {
    // A leading digit marks a real date, which needs no lookup. A name that matches no holiday is
    // returned as it is, and ReadDate then judges it by its length.
    if (text.empty() || isdigit((unsigned char)text[0])) {
        return text;
    }
    Json::Value locale = LocaleHolder::GetLocale();
    if (!locale.isObject() || !locale.isMember("holidays") || !locale["holidays"].isArray()) {
        return text;
    }
    Json::Value& holidays = locale["holidays"];
    for (Json::ArrayIndex i = 0; i < holidays.size(); ++i) {
        Json::Value& h = holidays[i];
        if (h.isObject() && h.isMember("shortName") && h["shortName"].isString() &&
            h["shortName"].asString() == text) {
            return DateFromLocaleHoliday(h);
        }
    }
    return text;
}

// Errors give "0000-00-00", which has the ten characters ReadDate looks for, so its fallback date
// is not used in that case.
std::string ScheduleEntry::DateFromLocaleHoliday(Json::Value& holiday) {
    if (!holiday.isObject()) {
        LogErr(VB_SCHEDULE, "Holiday definition is not a JSON object\n");
        return "0000-00-00";
    }
    if (!holiday.isMember("calc")) {
        // A fixed holiday without a year comes out with year 0000, for example "0000-12-25".
        return FormatDate(MemberInt(holiday, "year", 0), MemberInt(holiday, "month", 0),
                          MemberInt(holiday, "day", 0));
    }
    const Json::Value& calc = holiday["calc"];
    if (!calc.isObject()) {
        LogErr(VB_SCHEDULE, "Holiday calculation of '%s' is not a JSON object\n",
               MemberText(holiday, "shortName").c_str());
        return "0000-00-00";
    }
    const std::string type = MemberText(calc, "type");
    const int week = MemberInt(calc, "week", 1);
    const int dow = MemberInt(calc, "dow", 0);
    const int offset = MemberInt(calc, "offset", 0);

    time_t now = GetScheduleTime();
    struct tm tm;
    localtime_r(&now, &tm);
    int year = tm.tm_year + 1900;

    if (type == "easter") {
        int month = 0;
        int day = 0;
        CalculateEaster(year, month, day);
        // Once Easter is well past, the coming one is meant.
        if (tm.tm_mon > month + 3) {
            ++year;
            CalculateEaster(year, month, day);
        }
        if (offset != 0) {
            int y = 0;
            // Going through a day number carries the offset over month ends: Easter on 2024-03-31
            // with offset 1 becomes April 1. The year is dropped, as the result is written with
            // year 0000.
            CivilFromDays(DaysFromCivil(year, month, day) + offset, y, month, day);
        }
        return FormatDate(0, month, day);
    }
    if (type == "head" || type == "tail") {
        int month = MemberInt(calc, "month", 0);
        if (month < 1 || month > 12) {
            LogErr(VB_SCHEDULE, "Invalid month %d in holiday calculation of '%s'\n", month,
                   MemberText(holiday, "shortName").c_str());
            return "0000-00-00";
        }
        // With tm_mon counting from 0, this is true once the holiday's month has passed: a
        // November holiday keeps this year through November and moves to the next one in December.
        if (tm.tm_mon >= month) {
            ++year;
        }
        const int first = DayOfWeek(year, month, 1);
        if (type == "head") {
            // Steps from the 1st to the first wanted weekday, then adds whole weeks. The fourth
            // Thursday of November 2024: the 1st is a Friday (5), so PositiveMod(4 - 5, 7) = 6,
            // and 6 + 1 + 21 gives the 28th.
            int day = PositiveMod(dow - first, 7) + 1 + 7 * (week - 1) + offset;
            // Negative offsets may reach back into earlier months.
            while (day <= 0) {
                if (--month == 0) {
                    month = 12;
                    --year;
                }
                day += MonthLength(year, month);
            }
            return FormatDate(0, month, day);
        }
        const int last = MonthLength(year, month);
        // Counts back from the last day by its distance to the wanted weekday. The last Monday of
        // May 2024: the 1st is a Wednesday (3), so 30 % 7 + 3 - 1 = 4, and 31 - 4 gives the 27th.
        int day = last - PositiveMod((last - 1) % 7 + first - dow, 7) - 7 * (week - 1) + offset;
        return FormatDate(0, month, day);
    }
    LogErr(VB_SCHEDULE, "Unknown holiday calculation type %s\n", type.c_str());
    return "0000-00-00";
}

// The month comes out as 3 or 4. For 2024: h = 4, l = 5 and m = 0, so the sum is 123, which gives
// month 3 and day 123 % 31 + 1 = 31.
void ScheduleEntry::CalculateEaster(int year, int& month, int& day) {
    // Anonymous Gregorian computus.
    const int a = year % 19;
    const int b = year / 100;
    const int c = year % 100;
    const int d = b / 4;
    const int e = b % 4;
    const int f = (b + 8) / 25;
    const int g = (b - f + 1) / 3;
    const int h = (19 * a + b - d - g + 15) % 30;
    const int i = c / 4;
    const int k = c % 4;
    const int l = PositiveMod(32 + 2 * e + 2 * i - h - k, 7);
    const int m = (a + 11 * h + 22 * l) / 451;
    month = (h + l - 7 * m + 114) / 31;
    day = ((h + l - 7 * m + 114) % 31) + 1;
}

// ---- times ------------------------------------------------------------------

void ScheduleEntry::GetTimeFromSun(time_t& when, std::string name, int offsetMinutes, int& hour,
                                   int& minute, int& second) {
    double latitude = 0;
    double longitude = 0;
    ReadCoordinates(latitude, longitude);

    struct tm local;
    localtime_r(&when, &local);
    LogExcess(VB_SCHEDULE, "Lat/Lon: %.6f, %.6f\n", latitude, longitude);
    LogExcess(VB_SCHEDULE, "Lookup Date is %02d/%02d/%04d\n", local.tm_mon + 1, local.tm_mday,
              local.tm_year + 1900);

    const bool twilight = name == "Dawn" || name == "Dusk";
    SunRise sun;
    sun.calculate(latitude, longitude, (long)when, twilight ? TWILIGHT_CIVIL : TWILIGHT_NONE);

    const time_t midnight = LocalTimeOn(local, 0, 0, 0, 0);

    // Minutes of clock time since midnight. On a daylight-saving change day
    // the elapsed seconds differ from the clock by the change, so the offset
    // difference between midnight and the sun time is added back.
    auto clockMinutes = [midnight](time_t t) {
        struct tm a, b;
        localtime_r(&t, &a);
        localtime_r(&midnight, &b);
        // If clocks go forward at 02:00, a sunrise at 07:00 is 360 elapsed minutes after midnight;
        // the offset difference adds 60 and gives 420, which is 07:00.
        return (double)(t - midnight) / 60.0 + (double)(a.tm_gmtoff - b.tm_gmtoff) / 60.0;
    };
    // A name that is none of the four leaves this at 0, so the result is the offset counted from
    // midnight.
    double sunMinutes = 0;
    if (name == "SunRise" || name == "Dawn") {
        sunMinutes = clockMinutes(sun.riseTime);
        // This is only logged; the range test on `total` below decides whether the fallback hour
        // is used.
        if (!sun.hasRise) {
            LogWarn(VB_SCHEDULE, "The sun does not cross the horizon for %s on %02d/%02d/%04d\n",
                    name.c_str(), local.tm_mon + 1, local.tm_mday, local.tm_year + 1900);
        }
    } else if (name == "SunSet" || name == "Dusk") {
        sunMinutes = clockMinutes(sun.setTime);
        if (!sun.hasSet) {
            LogWarn(VB_SCHEDULE, "The sun does not cross the horizon for %s on %02d/%02d/%04d\n",
                    name.c_str(), local.tm_mon + 1, local.tm_mday, local.tm_year + 1900);
        }
    }
    const double total = (double)offsetMinutes + sunMinutes;

    if (total < 0 || total >= kMinutesPerDay) {
        if (total < 0) {
            LogWarn(VB_SCHEDULE,
                    "%s offset calculated as %.2f minutes, using 8AM. Check your time zone to "
                    "make sure it is valid.\n",
                    name.c_str(), total);
            hour = kFallbackMorningHour;
        } else {
            LogWarn(VB_SCHEDULE,
                    "%s offset calculated as %.2f minutes, using 8PM. Check your time zone to "
                    "make sure it is valid.\n",
                    name.c_str(), total);
            hour = kFallbackEveningHour;
        }
        minute = 0;
        second = 0;
        LogWarn(VB_SCHEDULE, "w: %lld, m: %lld, rt: %lld, st: %lld\n", (long long)when,
                (long long)midnight, (long long)sun.riseTime, (long long)sun.setTime);
        LogWarn(VB_SCHEDULE,
                "info: %s, infoOffset: %d, sunOffset: %.4f, lat: %.6f, lon: %.6f, date: "
                "%02d/%02d/%04d\n",
                name.c_str(), offsetMinutes, total, latitude, longitude, local.tm_mon + 1,
                local.tm_mday, local.tm_year + 1900);
    } else {
        LogExcess(VB_SCHEDULE, "%s Time Offset: %.2f minutes\n", name.c_str(), total);
        const int m = (int)total;
        hour = m / 60;
        minute = m % 60;
        // Takes two decimals of the minute: 425.75 gives 07:05 and 75 hundredths, which is 45
        // seconds. The largest value, 99 hundredths, gives 59.
        second = (int)((double)((long long)(total * 100) % 100) * 0.01 * 60);
        LogExcess(VB_SCHEDULE, "%s on %0d/%d/%d is at %02d:%02d:%02d\n", name.c_str(),
                  local.tm_mon + 1, local.tm_mday, local.tm_year + 1900, hour, minute, second);
    }
    // The clock time on `when`'s own date, not midnight plus elapsed seconds,
    // so the result is right on daylight-saving change days too.
    when = LocalTimeOn(local, 0, hour, minute, second);
}

void ScheduleEntry::pushStartEndTimes(int day, int& timeDelta, time_t timeDeltaThreshold) {
    const time_t now = GetScheduleTime();
    struct tm today;
    localtime_r(&now, &today);
    // Days are counted from this week's Sunday: on a Wednesday, day 5 is two days ahead, and day
    // -1 on a Sunday is yesterday.
    const int dayOffset = day - today.tm_wday;

    time_t start = LocalTimeOn(today, dayOffset, startHour, startMinute, startSecond);
    time_t end = LocalTimeOn(today, dayOffset, endHour, endMinute, endSecond);
    const bool sunStart = startTime.find(':') == std::string::npos;
    const bool sunEnd = endTime.find(':') == std::string::npos;
    // The time placed above only tells GetTimeFromSun which date to work on.
    if (sunStart) {
        GetTimeFromSun(start, startTime, startTimeOffset, startHour, startMinute, startSecond);
    }
    if (sunEnd) {
        GetTimeFromSun(end, endTime, endTimeOffset, endHour, endMinute, endSecond);
    }
    if (end < start) {
        // The window runs past midnight: the same clock time on the next
        // calendar day (not +86400, which is an hour off across a change).
        end = LocalTimeOn(today, dayOffset + 1, endHour, endMinute, endSecond);
        // The sun time differs from day to day, so it is worked out again for the new date.
        if (sunEnd) {
            GetTimeFromSun(end, endTime, endTimeOffset, endHour, endMinute, endSecond);
        }
    }

    // A window ending in this very second still counts. Only the start is held against the date
    // range, so an overnight window that begins on the last date is kept whole.
    if (now > end || !DateInRange(start, startDateInt, endDateInt)) {
        return;
    }

    if (timeDelta != 0) {
        if (now >= timeDeltaThreshold) {
            timeDelta = 0;
        } else {
            // A window that has begun keeps its start and only its end moves. With a shift of 600
            // seconds, a window from 18:00 to 20:00 seen at 19:00 ends at 20:10, provided 20:00
            // lies before the threshold.
            if (start < timeDeltaThreshold && now < start) {
                start += timeDelta;
            }
            if (end < timeDeltaThreshold) {
                end += timeDelta;
            }
        }
    }

    // A non-positive interval means a single start: stepping by it would
    // never reach the end.
    if (repeatInterval <= 0 || start == end) {
        startEndTimes.emplace_back(start, end);
        return;
    }
    // From 18:00 to 19:00 with 900 seconds this gives 18:00:00 to 18:14:59, then 18:15:00 and
    // 18:30:00 in the same way, and last 18:45:00 to 19:00:00.
    while (start < end) {
        // Each window stops a second before the next begins; the last one
        // runs to the entry's own end.
        time_t windowEnd = start + repeatInterval >= end ? end : start + repeatInterval - 1;
        startEndTimes.emplace_back(start, windowEnd);
        start += repeatInterval;
    }
}
