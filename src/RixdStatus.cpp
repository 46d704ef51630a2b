#include "RixdStatus.h"

#include <time.h>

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

// Keys and fixed texts are literals: the document keeps a pointer to each
// instead of a copy, which status pollers would pay for on every request.
using Lit = Json::StaticString;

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

Lit statusName(int status) {
    switch (status) {
    case RIX_STATUS_IDLE:
        return Lit("idle");
    case RIX_STATUS_PLAYING:
        return Lit("playing");
    case RIX_STATUS_STOPPING_GRACEFULLY:
        return Lit("stopping gracefully");
    case RIX_STATUS_STOPPING_GRACEFULLY_AFTER_LOOP:
        return Lit("stopping gracefully after loop");
    case RIX_STATUS_STOPPING_NOW:
        return Lit("stopping now");
    case RIX_STATUS_PAUSED:
        return Lit("paused");
    default:
        return Lit("unknown");
    }
}

std::string localTimeText(const struct tm& tm) {
    char buf[kTimeTextSize];
    size_t n = strftime(buf, sizeof(buf), kTimeFormat, &tm);
    return std::string(buf, n);
}

// The kernel's uptime as the system information call reports it (whole
// seconds, a started second counting as one), read from the boot-time clock:
// the same value without a system call and the memory and load statistics
// that call gathers each time.
long systemUptimeSeconds() {
    struct timespec boot;
    if (clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
        return -1;
    }
    return (long)boot.tv_sec + (boot.tv_nsec ? 1 : 0);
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
        result[Lit("status")] = RIX_STATUS_PLAYING;
        result[Lit("status_name")] = Lit("playing");
    }
    result[Lit("playlist")] = sequenceName;
    result[Lit("sequence_filename")] = sequenceName;
    result[Lit("media_filename")] = mediaName;
    result[Lit("current_sequence")] = sequenceName;
    result[Lit("current_song")] = mediaName;
    const std::string elapsedText = std::to_string(elapsed);
    result[Lit("seconds_played")] = elapsedText;
    result[Lit("seconds_elapsed")] = elapsedText;
    result[Lit("seconds_remaining")] = std::to_string(remaining);
    result[Lit("time_elapsed")] = secondsToTime(elapsed);
    result[Lit("time_remaining")] = secondsToTime(remaining);
}

void addPlayerKeys(Json::Value& result) {
    Scheduler* sched = scheduler;
    // The scheduler's status holds the next playlist's name and start text
    // as well: one visit under its lock gives both parts the same view.
    Json::Value info;
    if (sched) {
        info = sched->GetInfo();
    } else {
        info[Lit("enabled")] = 0;
        info[Lit("status")] = Lit("idle");
        Json::Value& next = info[Lit("nextPlaylist")];
        next[Lit("playlistName")] = Lit("Scheduler is disabled.");
        next[Lit("scheduledStartTimeStr")] = Lit("");
    }
    Json::Value& next = result[Lit("next_playlist")];
    const Json::Value& scheduled = info["nextPlaylist"];
    next[Lit("playlist")] = scheduled["playlistName"];
    next[Lit("start_time")] = scheduled["scheduledStartTimeStr"];
    Player::INSTANCE.GetCurrentStatus(result);
    if (!sched) {
        info.removeMember("nextPlaylist");
    }
    result[Lit("scheduler")] = std::move(info);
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
    result[Lit("uptime")] = secondsToTime((int)std::min<int64_t>(up, INT_MAX));
    result[Lit("uptimeTotalSeconds")] = (Json::Int64)up;
    result[Lit("uptimeSeconds")] = (Json::Int64)seconds;
    result[Lit("uptimeDays")] = days;
    result[Lit("uptimeMinutes")] = minutes;
    result[Lit("uptimeHours")] = hours;
    std::string text = std::to_string((int64_t)days);
    text += " days, ";
    text += std::to_string((int64_t)hours);
    text += " hours, ";
    text += std::to_string((int64_t)minutes);
    text += " minutes, ";
    text += std::to_string(seconds);
    text += " seconds";
    result[Lit("uptimeStr")] = text;
}

void GetCurrentRIXDStatus(Json::Value& result) {
    if (!result.isObject()) {
        result = Json::Value(Json::objectValue);
    }
    const int mode = (int)getRixmode();
    const int status = Player::INSTANCE.GetStatus();
    // One moment for every clock text and the uptime, converted once.
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);

    result[Lit("rixd")] = Lit("running");
    result[Lit("uuid")] = systemUUID();
    result[Lit("mode")] = mode;
    result[Lit("mode_name")] = getRixmodeStr(mode);
    result[Lit("status")] = status;
    result[Lit("bridging")] = HasBridgeData();
    result[Lit("multisync")] = multiSync ? multiSync->sendingEnabled : false;
    result[Lit("status_name")] =
        ChannelTester::INSTANCE.Testing() ? Lit("testing") : statusName(status);
    result[Lit("volume")] = getVolume();
    result[Lit("time")] = localTimeText(local);
    const std::string timeFormat = getSetting("TimeFormat", "");
    std::string fullFormat = timeFormat;
    replaceAll(fullFormat, "%M", "%M:%S");
    result[Lit("timeStrFull")] = GetTimeStr(fullFormat, local);
    result[Lit("timeStr")] = GetTimeStr(timeFormat, local);
    result[Lit("dateStr")] = GetTimeStr(getSetting("DateFormat", ""), local);

    time_t start = startupTime.load();
    const time_t before = start;
    int64_t up = RixdUptimeSeconds(now, start, systemUptimeSeconds());
    if (start != before) {
        startupTime.store(start);
    }
    AddRixdUptimeKeys(result, up);

    Sensors::INSTANCE.reportSensors(result);
    std::list<std::string> warnings = WarningHolder::GetWarnings();
    if (!warnings.empty()) {
        Json::Value& list = result[Lit("warnings")] = Json::Value(Json::arrayValue);
        for (const auto& w : warnings) {
            list.append(w);
        }
    } else {
        result.removeMember("warnings");
    }
    if (mode == BRIDGE_MODE) {
        return;
    }

    Json::Value& m = result[Lit("MQTT")];
    m[Lit("configured")] = mqtt != nullptr;
    m[Lit("connected")] = mqtt ? mqtt->IsConnected() : false;

    if (mode == REMOTE_MODE) {
        addRemoteKeys(result);
    } else {
        addPlayerKeys(result);
    }
}
