#pragma once
/*
 * One entry of "schedule.json": what to run, on which days and dates, from
 * when to when, how often and how to stop it; and the occurrence windows it
 * gives for one day.
 *
 * A plain value class, copied freely. It has no lock: the scheduler calls it
 * only while holding its schedule lock.
 */

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "ScheduleClock.h"

// Stop methods of a scheduled playlist at its window's end.
constexpr int SCHEDULE_STOP_GRACEFUL = 0;
constexpr int SCHEDULE_STOP_HARD = 1;
constexpr int SCHEDULE_STOP_GRACEFUL_LOOP = 2;

// Day codes that are not plain masks.
constexpr int SCHEDULE_DAY_ODD = 14;
constexpr int SCHEDULE_DAY_EVEN = 15;
constexpr int SCHEDULE_DAY_MASK_FLAG = 0x10000;

// The mask of days (bit 0x4000 Sunday ... 0x100 Saturday) a day code selects;
// codes 14 and 15 (odd and even days) select none here.
int ScheduleDayMask(int dayIndex);

class ScheduleEntry {
public:
    ScheduleEntry() = default;

    // Reads one element of the schedule array; false (logged) when it is
    // unusable. May add "startDate"/"endDate" defaults to `entry`.
    bool LoadFromJson(Json::Value& entry);
    Json::Value GetJson();
    // The older one-line form "enabled,playlist,day,sh,sm,ss,eh,em,es,repeat[,sd[,ed[,stop]]]".
    bool LoadFromString(std::string line);

    // Appends the windows of day `day` (0 = Sunday of the current week, may
    // be negative or beyond 6) that have not ended yet. `timeDelta` windows
    // before `timeDeltaThreshold` are shifted; an expired shift resets it to 0.
    void pushStartEndTimes(int day, int& timeDelta, time_t timeDeltaThreshold);
    // Moves `when` to the sun-relative time `name` plus `offsetMinutes` on
    // its own local date, and reports that time of day.
    void GetTimeFromSun(time_t& when, std::string name, int offsetMinutes, int& hour, int& minute,
                        int& second);
    std::string CheckHoliday(std::string text);
    std::string DateFromLocaleHoliday(Json::Value& holiday);
    void CalculateEaster(int year, int& month, int& day);

    bool enabled = false;
    std::string playlist;
    bool sequence = false;
    std::string command;
    Json::Value args;
    bool multisyncCommand = false;
    std::string multisyncHosts;
    int dayIndex = 0;
    int startHour = 12;
    int startMinute = 0;
    int startSecond = 0;
    int endHour = 12;
    int endMinute = 0;
    int endSecond = 0;
    bool repeat = false;
    int repeatInterval = 0;
    std::vector<std::pair<time_t, time_t>> startEndTimes;
    int startDateInt = 0;
    int endDateInt = 0;
    int stopType = SCHEDULE_STOP_GRACEFUL;
    int startTimeOffset = 0;
    int endTimeOffset = 0;
    std::string startTime;
    std::string endTime;
    std::string startDate;
    std::string endDate;

private:
    bool ReadTime(Json::Value& entry, const char* key, std::string& text, int& hour, int& minute,
                  int& second);
    void ReadDate(const std::string& text, const char* fallbackText, int fallbackInt,
                  std::string& date, int& dateInt);
};
