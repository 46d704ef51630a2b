/*
 * Chooses where a playlist goes next by evaluating a time, loop or MQTT test when the entry is
 * started. Init turns the JSON element into two complete targets, one for true and one for false,
 * and into the numbers the tests compare. StartPlaying runs the test named by branchType, and
 * SetNext copies the matching target into the next fields, which the header's getters return.
 * Those fields hold a result only once StartPlaying has run, and the entry is already finished
 * when it returns.
 */
#include "PlaylistEntryBranch.h"

#include <cstdlib>
#include <ctime>

#include "Playlist.h"
#include "ScheduleClock.h"
#include "common.h"
#include "log.h"
#include "mqtt.h"

namespace {
// Time parts and pass numbers beyond this are no time of day or pass a
// playlist reaches; the bound keeps the second counts inside an int.
constexpr long kMaxPart = 1000000;

// Limits both ends but lets ordinary negative values through, which matters because an hour of -1
// has a meaning of its own in Init.
int clampPart(long v) {
    return (int)(v < -kMaxPart ? -kMaxPart : (v > kMaxPart ? kMaxPart : v));
}

// A base-10 integer from a number or the leading number of a text; 0 when
// there is none.
int readNumber(const Json::Value& v) {
    if (v.isNumeric()) {
        // The range is checked while the value is still a double, because converting a double that
        // doesn't fit into a long is undefined. Fractions are cut off, so 2.9 reads as 2.
        double d = v.asDouble();
        return clampPart(d < -kMaxPart ? -kMaxPart : (d > kMaxPart ? kMaxPart : (long)d));
    }
    if (v.isString()) {
        return clampPart(strtol(v.asString().c_str(), nullptr, 10));
    }
    return 0;
}

// Gives an empty text for a missing key and also for a value that isn't a string, so callers
// needn't check the type.
std::string readText(const Json::Value& config, const char* key) {
    return config.isMember(key) && config[key].isString() ? config[key].asString() : "";
}

int kindOf(const std::string& text) {
    if (text == "None") {
        return 0;
    }
    if (text == "Offset") {
        return 2;
    }
    if (text == "Playlist") {
        return 3;
    }
    return 1; // "Index" and any other text
}

// "h:m:s"; parts that are missing read 0.
void splitTime(const std::string& text, int& h, int& m, int& s) {
    // With "18:30" the result is 18, 30 and 0. All three outputs are written each time, so no
    // earlier value survives.
    std::vector<std::string> parts = split(text, ':');
    int* out[] = {&h, &m, &s};
    for (size_t i = 0; i < 3; i++) {
        *out[i] = i < parts.size() ? clampPart(strtol(parts[i].c_str(), nullptr, 10)) : 0;
    }
}

// The text from the file wins and is returned exactly as loaded; the numbers are formatted only
// when there was none.
std::string timeText(const std::string& stored, int h, int m, int s) {
    if (!stored.empty()) {
        return stored;
    }
    // Room for eight characters and the terminator, as in "18:30:15"; snprintf cuts anything
    // longer.
    char buf[9];
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d", h, m, s);
    return buf;
}
} // namespace

PlaylistEntryBranch::PlaylistEntryBranch(Playlist* pl, PlaylistEntryBase* p)
    : PlaylistEntryBase(pl, p) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryBranch::PlaylistEntryBranch()\n");
    type = "branch";
}

PlaylistEntryBranch::~PlaylistEntryBranch() {}

bool PlaylistEntryBranch::Init(Json::Value& config) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryBranch::Init()\n");
    // A missing key leaves the kind at 0, so the playlist just goes on. A key that is present but
    // not a string reads as empty text, which kindOf turns into 1.
    if (config.isMember("trueNextBranchType")) {
        trueNextBranchType = kindOf(readText(config, "trueNextBranchType"));
    }
    if (config.isMember("falseNextBranchType")) {
        falseNextBranchType = kindOf(readText(config, "falseNextBranchType"));
    }
    if (config.isMember("trueNextSection")) {
        trueNextSection = readText(config, "trueNextSection");
    }
    if (config.isMember("falseNextSection")) {
        falseNextSection = readText(config, "falseNextSection");
    }
    // The branch type has to be read before this, since it decides how the number is meant. For
    // kind 1, item 3 in the file becomes index 2; for kind 2 the number is an offset and stays as
    // written, so -1 remains -1.
    if (config.isMember("trueNextItem")) {
        trueNextItem = readNumber(config["trueNextItem"]);
        if (trueNextBranchType == 1) {
            trueNextItem--; // the file holds a 1-based index
        }
    }
    if (config.isMember("falseNextItem")) {
        falseNextItem = readNumber(config["falseNextItem"]);
        if (falseNextBranchType == 1) {
            falseNextItem--;
        }
    }
    if (config.isMember("trueBranchPlaylist")) {
        trueBranchPlaylist = readText(config, "trueBranchPlaylist");
    }
    if (config.isMember("falseBranchPlaylist")) {
        falseBranchPlaylist = readText(config, "falseBranchPlaylist");
    }
    // Two keys are accepted for the test's name, with "branchType" preferred; GetConfig reports it
    // as "branchTest".
    branchType = config.isMember("branchType") ? readText(config, "branchType")
                                               : readText(config, "branchTest");
    if (config.isMember("startTime")) {
        startTime = readText(config, "startTime");
        if (!startTime.empty()) {
            splitTime(startTime, startHour, startMinute, startSecond);
        }
    }
    if (config.isMember("endTime")) {
        endTime = readText(config, "endTime");
        if (!endTime.empty()) {
            splitTime(endTime, endHour, endMinute, endSecond);
        }
    }
    if (config.isMember("iterationStart")) {
        iterationStart = readNumber(config["iterationStart"]);
    }
    if (config.isMember("iterationCount")) {
        iterationCount = readNumber(config["iterationCount"]);
    }
    if (config.isMember("mqttTopic")) {
        mqttTopic = readText(config, "mqttTopic");
    }
    if (config.isMember("mqttMessage")) {
        mqttMessage = readText(config, "mqttMessage");
    }
    // Runs after the time texts were split, so a number given here replaces the one from the text.
    // Parts that are absent keep their value: "18:30:00" with a startMinute of 45 gives 18:45:00.
    if (branchType == "Time" && config.isMember("compInfo") && config["compInfo"].isObject()) {
        const Json::Value& c = config["compInfo"];
        const struct {
            const char* key;
            int* field;
        } parts[] = {{"startHour", &startHour}, {"startMinute", &startMinute},
                     {"startSecond", &startSecond}, {"endHour", &endHour},
                     {"endMinute", &endMinute}, {"endSecond", &endSecond}};
        for (const auto& p : parts) {
            if (c.isMember(p.key)) {
                *p.field = readNumber(c[p.key]);
            }
        }
    }
    // Worked out only now, when both sources of the parts have been applied. For 18:30:15 the
    // second of the hour is 30 * 60 + 15 = 1815, and the second of the day is 18 * 3600 + 1815 =
    // 66615.
    startHourSecond = startMinute * 60 + startSecond;
    endHourSecond = endMinute * 60 + endSecond;
    // A negative start hour leaves startDaySecond at its initial -1, which EvaluateTime takes as a
    // window that repeats every hour. A negative end hour likewise leaves endDaySecond at -1,
    // meaning no end.
    if (startHour >= 0) {
        startDaySecond = startHour * 3600 + startHourSecond;
    }
    if (endHour >= 0) {
        endDaySecond = endHour * 3600 + endHourSecond;
    }
    return PlaylistEntryBase::Init(config);
}

// Copies all four fields from the same side, so the getters never mix the two targets.
void PlaylistEntryBranch::SetNext(int isTrue) {
    nextBranchType = isTrue ? trueNextBranchType : falseNextBranchType;
    nextSection = isTrue ? trueNextSection : falseNextSection;
    nextItem = isTrue ? trueNextItem : falseNextItem;
    nextData = isTrue ? trueBranchPlaylist : falseBranchPlaylist;
}

bool PlaylistEntryBranch::EvaluateTime() {
    time_t now = GetScheduleTime();
    // localtime_r fills a struct owned by the caller, so other threads asking for the time can't
    // overwrite it.
    struct tm tm;
    localtime_r(&now, &tm);
    const int h = tm.tm_hour, m = tm.tm_min, s = tm.tm_sec;
    bool result;
    // Hourly window: only minutes and seconds count. With an hour of -1, a start at minute 10 and
    // an end at minute 20, the test is 600 <= t < 1200, so 14:10:00 is inside and 14:20:00 is not.
    if (startDaySecond < 0) {
        int t = m * 60 + s;
        result = startHourSecond <= t && t < endHourSecond;
    } else {
        int t = h * 3600 + m * 60 + s;
        // Daily window: the start second belongs to it and the end second doesn't, so adjoining
        // windows never both match. Without an end it lasts from the start until midnight.
        result = endDaySecond < 0 ? t >= startDaySecond
                                  : (startDaySecond <= t && t < endDaySecond);
    }
    // The target is set here, so StartPlaying ignores the return value; the log below also needs
    // nextSection and nextItem already chosen.
    SetNext(result);
    LogDebug(VB_PLAYLIST,
             "Now: %02d:%02d:%02d, Start: %02d:%02d:%02d, End: %02d:%02d:%02d, NS: %s, NI: %d\n",
             h, m, s, startHour, startMinute, startSecond, endHour, endMinute, endSecond,
             nextSection.c_str(), nextItem);
    return result;
}

bool PlaylistEntryBranch::EvaluateLoop() {
    // Adds 1 so that a loop value of 0 is compared as pass 1. Without a playlist the pass is 1 as
    // well.
    int current = (playlist ? playlist->loop : 0) + 1;
    LogDebug(VB_PLAYLIST, "Current Loop is %d, we want every %d iteration(s) starting at %d\n",
             current, iterationCount, iterationStart);
    if (current < iterationStart) {
        return false;
    }
    // A count of 0 or less cannot repeat: only the starting pass is true.
    if (iterationCount <= 0) {
        return current == iterationStart;
    }
    // With a start of 2 and a count of 3, passes 2, 5 and 8 are true. Earlier passes were turned
    // away above, so the difference is never negative, and the count is at least 1, so nothing
    // divides by zero.
    return (current - iterationStart) % iterationCount == 0;
}

bool PlaylistEntryBranch::StartPlaying() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryBranch::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return false;
    }
    if (branchType == "Time") {
        EvaluateTime();
    } else if (branchType == "Loop") {
        SetNext(EvaluateLoop());
    } else if (branchType == "MQTT") {
        // Without an MQTT client the test counts as false instead of failing the entry.
        SetNext(mqtt && mqtt->CacheCheckMessage(mqttTopic, mqttMessage));
    } else {
        // An unknown or empty test name takes the false target.
        SetNext(false);
    }
    // The base call counts the play, which playOnce depends on, and FinishPlay then ends it at
    // once. In the other order the entry would be left marked as playing.
    PlaylistEntryBase::StartPlaying();
    FinishPlay();
    return true;
}

void PlaylistEntryBranch::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(VB_PLAYLIST, "Branch Test       : %s\n", branchType.c_str());
    // Only the settings of the test in use are logged.
    if (branchType == "Time") {
        LogDebug(VB_PLAYLIST, "Start Time        : %s\n", startTime.c_str());
        LogDebug(VB_PLAYLIST, "End Time          : %s\n", endTime.c_str());
        LogDebug(VB_PLAYLIST, "Start Hour        : %d\n", startHour);
        LogDebug(VB_PLAYLIST, "Start Minute      : %d\n", startMinute);
        LogDebug(VB_PLAYLIST, "Start Second      : %d\n", startSecond);
        LogDebug(VB_PLAYLIST, "Start Day Second  : %d\n", startDaySecond);
        LogDebug(VB_PLAYLIST, "Start Hour Second : %d\n", startHourSecond);
        LogDebug(VB_PLAYLIST, "End Hour          : %d\n", endHour);
        LogDebug(VB_PLAYLIST, "End Minute        : %d\n", endMinute);
        LogDebug(VB_PLAYLIST, "End Second        : %d\n", endSecond);
        LogDebug(VB_PLAYLIST, "End Day Second    : %d\n", endDaySecond);
        LogDebug(VB_PLAYLIST, "End Hour Second   : %d\n", endHourSecond);
    } else if (branchType == "Loop") {
        LogDebug(VB_PLAYLIST, "Iteration Start   : %d\n", iterationStart);
        LogDebug(VB_PLAYLIST, "Iteration Count   : %d\n", iterationCount);
    } else if (branchType == "MQTT") {
        LogDebug(VB_PLAYLIST, "MQTT Topic        : %s\n", mqttTopic.c_str());
        LogDebug(VB_PLAYLIST, "MQTT Message      : %s\n", mqttMessage.c_str());
    }
    switch (trueNextBranchType) {
    case 1:
        LogDebug(VB_PLAYLIST, "True Next Section : %s\n", trueNextSection.c_str());
        LogDebug(VB_PLAYLIST, "True Next Item    : %d\n", trueNextItem);
        break;
    case 2:
        LogDebug(VB_PLAYLIST, "True Item Offset  : %d\n", trueNextItem);
        break;
    case 3:
        LogDebug(VB_PLAYLIST, "True Branch PList : %s\n", trueBranchPlaylist.c_str());
        break;
    default:
        LogDebug(VB_PLAYLIST, "ERROR Unknown True branch type: %d\n", trueNextBranchType);
    }
    switch (falseNextBranchType) {
    case 1:
        LogDebug(VB_PLAYLIST, "False Next Section: %s\n", falseNextSection.c_str());
        LogDebug(VB_PLAYLIST, "False Next Item   : %d\n", falseNextItem);
        break;
    case 2:
        LogDebug(VB_PLAYLIST, "False Item Offset : %d\n", falseNextItem);
        break;
    case 3:
        LogDebug(VB_PLAYLIST, "False Branch PList: %s\n", falseBranchPlaylist.c_str());
        break;
    default:
        LogDebug(VB_PLAYLIST, "ERROR Unknown False branch type: %d\n", falseNextBranchType);
    }
}

Json::Value PlaylistEntryBranch::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["branchTest"] = branchType;
    result["startTime"] = timeText(startTime, startHour, startMinute, startSecond);
    result["endTime"] = timeText(endTime, endHour, endMinute, endSecond);
    return result;
}
