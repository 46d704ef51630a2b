#include "RixdStatus.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "MultiSync.h"
#include "Player.h"
#include "Scheduler.h"
#include "Sensors.h"
#include "Sequence.h"
#include "WarningHolder.h"
#include "channeltester/ChannelTester.h"
#include "common.h"
#include "e131bridge.h"
#include "mediaoutput/mediaoutput.h"
#include "mqtt.h"
#include "settings.h"

namespace {

constexpr int64_t kSecondsPerMinute = 60;
constexpr int64_t kSecondsPerHour = 3600;
constexpr int64_t kSecondsPerDay = 86400;
// "time" is rendered into a buffer of this size.
constexpr size_t kTimeTextSize = 64;
constexpr const char* kTimeFormat = "%a %b %d %H:%M:%S %Z %Y";

// The daemon's start, set when the library is loaded and moved forward by
// the uptime rule. Atomic because the HTTP workers and the publish thread
// may apply the rule at once; both then write nearly the same second.
std::atomic<time_t> startupTime{time(nullptr)};

// Read on the first call; a later change of the setting is seen only after
// a restart. The static's initialisation runs exactly once.
const std::string& systemUUID() {
    static const std::string uuid = getSetting("SystemUUID", "");
    return uuid;
}

const char* statusName(int status) {
    switch (status) {
    case RIX_STATUS_IDLE:
        return "idle";
    case RIX_STATUS_PLAYING:
        return "playing";
    case RIX_STATUS_STOPPING_GRACEFULLY:
        return "stopping gracefully";
    case RIX_STATUS_STOPPING_GRACEFULLY_AFTER_LOOP:
        return "stopping gracefully after loop";
    case RIX_STATUS_STOPPING_NOW:
        return "stopping now";
    case RIX_STATUS_PAUSED:
        return "paused";
    default:
        return "unknown";
    }
}

std::string modeName(int mode) {
    std::unique_ptr<char, decltype(&free)> text(modeToString(mode), &free);
    return text ? std::string(text.get()) : std::string();
}

std::string localTimeText() {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char buf[kTimeTextSize];
    size_t n = strftime(buf, sizeof(buf), kTimeFormat, &tm);
    return std::string(buf, n);
}

long systemUptimeSeconds() {
    struct sysinfo info;
    return sysinfo(&info) == 0 ? info.uptime : -1;
}

// A remote plays what the master tells it, not a playlist: its playback
// keys come from the running sequence and the media output.
void addRemoteKeys(Json::Value& result) {
    std::string sequenceName;
    std::string mediaName;
    int elapsed = 0;
    int remaining = 0;
    Sequence* seq = sequence;
    if (seq && seq->IsSequenceRunning()) {
        sequenceName = seq->seqFilename;
        elapsed = seq->seqMSElapsed / 1000;
        remaining = seq->seqMSRemaining / 1000;
    }
    {
        // Playback may close the output meanwhile.
        std::lock_guard<std::recursive_mutex> lock(mediaOutputLock);
        if (mediaOutput) {
            mediaName = mediaOutput->m_mediaFilename;
            elapsed = mediaOutputStatus.secondsElapsed;
            remaining = mediaOutputStatus.secondsRemaining;
        }
    }
    if (!sequenceName.empty() || !mediaName.empty()) {
        result["status"] = RIX_STATUS_PLAYING;
        result["status_name"] = "playing";
    }
    result["playlist"] = sequenceName;
    result["sequence_filename"] = sequenceName;
    result["media_filename"] = mediaName;
    result["current_sequence"] = sequenceName;
    result["current_song"] = mediaName;
    result["seconds_played"] = std::to_string(elapsed);
    result["seconds_elapsed"] = std::to_string(elapsed);
    result["seconds_remaining"] = std::to_string(remaining);
    result["time_elapsed"] = secondsToTime(elapsed);
    result["time_remaining"] = secondsToTime(remaining);
}

void addPlayerKeys(Json::Value& result) {
    Scheduler* sched = scheduler;
    // The scheduler's status holds the next playlist's name and start text
    // as well: one visit under its lock gives both parts the same view.
    Json::Value info;
    if (sched) {
        info = sched->GetInfo();
    } else {
        info["enabled"] = 0;
        info["status"] = "idle";
        info["nextPlaylist"]["playlistName"] = "Scheduler is disabled.";
        info["nextPlaylist"]["scheduledStartTimeStr"] = "";
    }
    Json::Value& next = result["next_playlist"];
    next["playlist"] = info["nextPlaylist"]["playlistName"];
    next["start_time"] = info["nextPlaylist"]["scheduledStartTimeStr"];
    Player::INSTANCE.GetCurrentStatus(result);
    if (!sched) {
        info.removeMember("nextPlaylist");
    }
    result["scheduler"] = std::move(info);
}

} // namespace

int64_t RixdUptimeSeconds(time_t now, time_t& start, long systemUptime) {
    int64_t up = (int64_t)now - (int64_t)start;
    // Forward: a late time synchronisation; back: the clock was set back.
    // Either way the old start means nothing now.
    if (up < 0 || (systemUptime >= 0 && up > systemUptime)) {
        start = now;
        up = 0;
    }
    return up;
}

void AddRixdUptimeKeys(Json::Value& result, int64_t up) {
    const double days = (double)up / (double)kSecondsPerDay;
    const double hours = (double)(up % kSecondsPerDay) / (double)kSecondsPerHour;
    const double minutes = (double)(up % kSecondsPerHour) / (double)kSecondsPerMinute;
    const int64_t seconds = up % kSecondsPerMinute;
    result["uptime"] = secondsToTime((int)std::min<int64_t>(up, INT_MAX));
    result["uptimeTotalSeconds"] = (Json::Int64)up;
    result["uptimeSeconds"] = (Json::Int64)seconds;
    result["uptimeDays"] = days;
    result["uptimeMinutes"] = minutes;
    result["uptimeHours"] = hours;
    result["uptimeStr"] = std::to_string((int64_t)days) + " days, " +
                          std::to_string((int64_t)hours) + " hours, " +
                          std::to_string((int64_t)minutes) + " minutes, " +
                          std::to_string(seconds) + " seconds";
}

void GetCurrentRIXDStatus(Json::Value& result) {
    if (!result.isObject()) {
        result = Json::Value(Json::objectValue);
    }
    const int mode = (int)getRixmode();
    const int status = Player::INSTANCE.GetStatus();

    result["rixd"] = "running";
    result["uuid"] = systemUUID();
    result["mode"] = mode;
    result["mode_name"] = modeName(mode);
    result["status"] = status;
    result["bridging"] = HasBridgeData();
    result["multisync"] = multiSync ? multiSync->sendingEnabled : false;
    result["status_name"] = ChannelTester::INSTANCE.Testing() ? "testing" : statusName(status);
    result["volume"] = getVolume();
    result["time"] = localTimeText();
    std::string timeFormat = getSetting("TimeFormat", "");
    std::string fullFormat = timeFormat;
    replaceAll(fullFormat, "%M", "%M:%S");
    result["timeStrFull"] = GetTimeStr(fullFormat);
    result["timeStr"] = GetTimeStr(timeFormat);
    result["dateStr"] = GetDateStr(getSetting("DateFormat", ""));

    time_t start = startupTime.load();
    const time_t before = start;
    int64_t up = RixdUptimeSeconds(time(nullptr), start, systemUptimeSeconds());
    if (start != before) {
        startupTime.store(start);
    }
    AddRixdUptimeKeys(result, up);

    Sensors::INSTANCE.reportSensors(result);
    std::list<std::string> warnings = WarningHolder::GetWarnings();
    if (!warnings.empty()) {
        Json::Value& list = result["warnings"] = Json::Value(Json::arrayValue);
        for (const auto& w : warnings) {
            list.append(w);
        }
    } else {
        result.removeMember("warnings");
    }
    if (mode == BRIDGE_MODE) {
        return;
    }

    Json::Value& m = result["MQTT"];
    m["configured"] = mqtt != nullptr;
    m["connected"] = mqtt ? mqtt->IsConnected() : false;

    if (mode == REMOTE_MODE) {
        addRemoteKeys(result);
    } else {
        addPlayerKeys(result);
    }
}
