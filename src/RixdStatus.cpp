#include "RixdStatus.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <list>
#include <mutex>
#include <string>

#include "JsonSink.h"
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
// Room for the whole text of a playing player's document.
constexpr size_t kStatusTextReserve = 2048;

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
struct RemotePlayback {
    std::string sequenceName;
    std::string mediaName;
    int elapsed = 0;
    int remaining = 0;

    bool playing() const { return !sequenceName.empty() || !mediaName.empty(); }
};

RemotePlayback remotePlayback() {
    RemotePlayback r;
    Sequence* seq = sequence;
    if (seq && seq->IsSequenceRunning()) {
        r.sequenceName = seq->seqFilename;
        r.elapsed = seq->seqMSElapsed / 1000;
        r.remaining = seq->seqMSRemaining / 1000;
    }
    // Playback may close the output meanwhile.
    std::lock_guard<std::recursive_mutex> lock(mediaOutputLock);
    if (mediaOutput) {
        r.mediaName = mediaOutput->m_mediaFilename;
        r.elapsed = mediaOutputStatus.secondsElapsed;
        r.remaining = mediaOutputStatus.secondsRemaining;
    }
    return r;
}

void writeRemoteKeys(const RemotePlayback& r, JsonSink& out) {
    out.Text("playlist", r.sequenceName);
    out.Text("sequence_filename", r.sequenceName);
    out.Text("media_filename", r.mediaName);
    out.Text("current_sequence", r.sequenceName);
    out.Text("current_song", r.mediaName);
    const std::string elapsed = std::to_string(r.elapsed);
    out.Text("seconds_played", elapsed);
    out.Text("seconds_elapsed", elapsed);
    out.Text("seconds_remaining", std::to_string(r.remaining));
    out.Text("time_elapsed", secondsToTime(r.elapsed));
    out.Text("time_remaining", secondsToTime(r.remaining));
}

void writePlayerKeys(JsonSink& out) {
    // The scheduler's status holds the next playlist's name and start text
    // as well: one visit under its lock gives both parts the same view. So
    // "scheduler" is written first; the order of keys means nothing.
    std::string nextName = "Scheduler is disabled.";
    std::string nextStart;
    out.BeginObject("scheduler");
    if (Scheduler* sched = scheduler) {
        sched->WriteInfo(out, nextName, nextStart);
    } else {
        out.Int("enabled", 0);
        out.Fixed("status", "idle");
    }
    out.EndObject();
    out.BeginObject("next_playlist");
    out.Text("playlist", nextName);
    out.Text("start_time", nextStart);
    out.EndObject();
    Player::INSTANCE.GetCurrentStatus(out);
}

void writeUptimeKeys(JsonSink& out, int64_t up) {
    const double days = (double)up / (double)kSecondsPerDay;
    const double hours = (double)(up % kSecondsPerDay) / (double)kSecondsPerHour;
    const double minutes = (double)(up % kSecondsPerHour) / (double)kSecondsPerMinute;
    const int64_t seconds = up % kSecondsPerMinute;
    out.Text("uptime", secondsToTime((int)std::min<int64_t>(up, INT_MAX)));
    out.Int("uptimeTotalSeconds", up);
    out.Int("uptimeSeconds", seconds);
    out.Real("uptimeDays", days);
    out.Real("uptimeMinutes", minutes);
    out.Real("uptimeHours", hours);
    std::string text = std::to_string((int64_t)days);
    text += " days, ";
    text += std::to_string((int64_t)hours);
    text += " hours, ";
    text += std::to_string((int64_t)minutes);
    text += " minutes, ";
    text += std::to_string(seconds);
    text += " seconds";
    out.Text("uptimeStr", text);
}

// The document, key by key, into either sink.
void writeStatus(JsonSink& out) {
    const int mode = (int)getRixmode();
    int status = Player::INSTANCE.GetStatus();
    const char* name = ChannelTester::INSTANCE.Testing() ? "testing" : statusName(status);
    // A remote that plays something reports so in place of the player's
    // status; read first so that each key is written once.
    RemotePlayback remote;
    if (mode == REMOTE_MODE) {
        remote = remotePlayback();
        if (remote.playing()) {
            status = RIX_STATUS_PLAYING;
            name = "playing";
        }
    }
    // One moment for every clock text and the uptime, converted once.
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);

    out.Fixed("rixd", "running");
    out.Text("uuid", systemUUID());
    out.Int("mode", mode);
    out.Text("mode_name", getRixmodeStr(mode));
    out.Int("status", status);
    out.Bool("bridging", HasBridgeData());
    out.Bool("multisync", multiSync ? multiSync->sendingEnabled : false);
    out.Fixed("status_name", name);
    out.Int("volume", getVolume());
    out.Text("time", localTimeText(local));
    const std::string timeFormat = getSetting("TimeFormat", "");
    std::string fullFormat = timeFormat;
    replaceAll(fullFormat, "%M", "%M:%S");
    out.Text("timeStrFull", GetTimeStr(fullFormat, local));
    out.Text("timeStr", GetTimeStr(timeFormat, local));
    out.Text("dateStr", GetTimeStr(getSetting("DateFormat", ""), local));

    time_t start = startupTime.load();
    const time_t before = start;
    int64_t up = RixdUptimeSeconds(now, start, systemUptimeSeconds());
    if (start != before) {
        startupTime.store(start);
    }
    writeUptimeKeys(out, up);

    {
        Json::Value sensors;
        Sensors::INSTANCE.reportSensors(sensors);
        if (sensors.isMember("sensors")) {
            out.Tree("sensors", sensors["sensors"]);
        } else {
            out.Remove("sensors");
        }
    }
    const std::list<std::string> warnings = WarningHolder::GetWarnings();
    if (!warnings.empty()) {
        Json::Value list(Json::arrayValue);
        for (const auto& w : warnings) {
            list.append(w);
        }
        out.Tree("warnings", list);
    } else {
        out.Remove("warnings");
    }
    if (mode == BRIDGE_MODE) {
        return;
    }

    out.BeginObject("MQTT");
    out.Bool("configured", mqtt != nullptr);
    out.Bool("connected", mqtt ? mqtt->IsConnected() : false);
    out.EndObject();

    if (mode == REMOTE_MODE) {
        writeRemoteKeys(remote, out);
    } else {
        writePlayerKeys(out);
    }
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
    JsonTreeSink sink(result);
    writeUptimeKeys(sink, up);
}

void GetCurrentRIXDStatus(Json::Value& result) {
    JsonTreeSink sink(result);
    writeStatus(sink);
}

std::string GetCurrentRIXDStatusText() {
    JsonTextSink sink(kStatusTextReserve);
    writeStatus(sink);
    return sink.Finish();
}
