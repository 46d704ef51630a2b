// The scheduler's read side for the HTTP API and the daemon status: the
// schedule as JSON, the scheduler's own status and the next playlist texts.
// All of it runs on reader threads under the schedule lock.

#include "Scheduler.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "JsonSink.h"
#include "Player.h"
#include "log.h"
#include "ScheduleClock.h"
#include "settings.h"

namespace {

constexpr const char* kStartPlaylist = "Start Playlist";
// Date and time texts are rendered into a buffer of this size.
constexpr size_t kTimeTextSize = 32;

// "DateFormat @ TimeFormat" of the local time.
std::string formatTime(time_t when) {
    // strftime returns 0 when the text and its terminator do not fit the buffer, so an over-long
    // format gives an empty string, not a cut one. The formats are read from the settings on each
    // call. localtime_r fills a local struct, so several reader threads can render times at once.
    std::string format = getSetting("DateFormat") + " @ " + getSetting("TimeFormat");
    struct tm tm;
    localtime_r(&when, &tm);
    char buf[kTimeTextSize];
    size_t n = strftime(buf, sizeof(buf), format.c_str(), &tm);
    return std::string(buf, n);
}

// Values other than 1 and 2, including 0, read as "Graceful".
const char* stopTypeText(int stopType) {
    switch (stopType) {
    case 2:
        return "Graceful Loop";
    case 1:
        return "Hard";
    default:
        return "Graceful";
    }
}

// The next playlist's start: the time, then its entry's days.
std::string startText(time_t start, int dayIndex) {
    return formatTime(start) + " - (" + Scheduler::GetDayTextFromDayIndex(dayIndex) + ")";
}

// A playlist that is winding down still counts as playing. WriteInfo reports any status outside
// these three as idle.
bool playingOrStopping(int status) {
    return status == RIX_STATUS_PLAYING || status == RIX_STATUS_STOPPING_GRACEFULLY ||
           status == RIX_STATUS_STOPPING_GRACEFULLY_AFTER_LOOP;
}

// A whole decimal integer, in the range of an int.
bool decimalArg(const std::string& text, int& out) {
    // strtol would turn an empty text into 0 without an error, so it is refused first.
    if (text.empty()) {
        return false;
    }
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good number fail.
    errno = 0;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    // The end pointer must have reached the terminator: "300" passes, while "300s" stops at the
    // 's' and is refused. The INT_MIN and INT_MAX tests matter where long is wider than int. On
    // failure `out` keeps its old value.
    if (errno != 0 || !end || *end != '\0' || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    out = (int)v;
    return true;
}

// The pointer is read under the link's own mutex and may be null, so callers test it before use.
Scheduler* linkedScheduler(const std::shared_ptr<ScheduleCommandLink>& link) {
    std::lock_guard<std::mutex> l(link->lock);
    return link->scheduler;
}

} // namespace

// ---- commands ---------------------------------------------------------------

ScheduleCommand::ScheduleCommand(const std::string& n, std::shared_ptr<ScheduleCommandLink> l)
    : Command(n), link(std::move(l)) {
    // The parameter has been moved from and is empty here, so the mutex must be reached through
    // the member. Each command enters itself in the shared `alive` list, and the destructor takes
    // it out again.
    std::lock_guard<std::mutex> g(link->lock);
    link->alive.push_back(this);
}

ScheduleCommand::~ScheduleCommand() {
    // The entry has to leave the list before the object is gone, or `alive` would keep a dangling
    // pointer. The shared_ptr keeps the mutex and the list in existence until the last holder lets
    // go.
    std::lock_guard<std::mutex> g(link->lock);
    link->alive.erase(std::remove(link->alive.begin(), link->alive.end(), this),
                      link->alive.end());
}

StartNextItemCommand::StartNextItemCommand(std::shared_ptr<ScheduleCommandLink> l)
    : ScheduleCommand("Start Next Scheduled Item", std::move(l)) {}

// A missing scheduler and a refused start give the same text, as a plain Result and not an
// ErrorResult.
std::unique_ptr<Command::Result> StartNextItemCommand::run(const std::vector<std::string>&) {
    Scheduler* s = linkedScheduler(link);
    if (s && s->StartNextScheduledItemNow()) {
        return std::make_unique<Command::Result>("Next scheduled item started");
    }
    return std::make_unique<Command::Result>("Unable to start next scheduled item");
}

ExtendScheduleCommand::ExtendScheduleCommand(std::shared_ptr<ScheduleCommandLink> l)
    : ScheduleCommand("Extend Schedule", std::move(l)) {
    const struct {
        const char* name;
        const char* description;
        const char* defaultValue;
    } described[] = {
        {"Seconds", "Extend for Seconds", "300"},
        {"Limit", "For schedule events occurring in the next x Seconds", "0"},
    };
    // Both arguments share the range of -43200 to 43200 seconds, twelve hours either way. A
    // negative value shortens instead of extending.
    for (const auto& d : described) {
        CommandArg arg(d.name, "int", d.description, false);
        arg.min = -43200;
        arg.max = 43200;
        arg.defaultValue = d.defaultValue;
        arg.adjustable = true;
        args.push_back(arg);
    }
}

std::unique_ptr<Command::Result> ExtendScheduleCommand::run(const std::vector<std::string>& a) {
    if (a.empty()) {
        return std::make_unique<Command::ErrorResult>(
            "Command needs at least 1 argument, found " + std::to_string(a.size()));
    }
    int seconds = 0;
    int limit = 0;
    // Both arguments are parsed before anything is changed, so a bad second one leaves the player
    // and the schedule as they were. Without a second argument `limit` stays 0.
    if (!decimalArg(a[0], seconds) || (a.size() > 1 && !decimalArg(a[1], limit))) {
        LogWarn(VB_SCHEDULE, "Extend Schedule: arguments must be whole numbers of seconds\n");
        return std::make_unique<Command::ErrorResult>("Invalid argument");
    }
    // The running playlist is adjusted first. If the player refuses, the scheduler's time delta is
    // not touched either.
    if (!Player::INSTANCE.AdjustPlaylistStopTime(seconds)) {
        return std::make_unique<Command::Result>("Error extending Schedule");
    }
    Scheduler* s = linkedScheduler(link);
    // With a limit of 0 only the running playlist moves; the later schedule items keep their
    // times.
    if (s && limit != 0) {
        s->SetTimeDelta(seconds, limit);
    }
    return std::make_unique<Command::Result>("Schedule Updated");
}

void Scheduler::SetTimeDelta(int delta, int limit) {
    // Under the lock: a reader of the schedule or a reload on the main loop
    // must never see half of the change.
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    // Repeated extensions add up; the sum stays an int.
    long long sum = (long long)timeDelta + delta;
    // The sum is made in long long because two ints could overflow. 300 followed by 300 gives 600,
    // and a further -900 gives -300. Clamping to half the int range also leaves headroom for later
    // arithmetic.
    timeDelta = (int)std::max<long long>(INT_MIN / 2, std::min<long long>(INT_MAX / 2, sum));
    // The threshold counts from the moment of this call and replaces the earlier one, unlike the
    // delta, which accumulates. At time 1000 a limit of 3600 gives 4600.
    timeDeltaThreshold = GetScheduleTime() + limit;
    reloadRequested = true;
}

// Finds the first playlist item whose time window holds the present moment. An empty result with
// `repeat` at 0 means that the scheduler is disabled or that no window matches.
std::string Scheduler::GetPlaylistThatShouldBePlaying(int& repeat) {
    repeat = 0;
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    if (disabled) {
        return "";
    }
    const time_t now = GetScheduleTime();
    for (const auto& slot : items) {
        // Stopping here relies on `items` being ordered by start time: once a slot lies in the
        // future, so do the ones behind it.
        if (slot.first > now) {
            break;
        }
        for (const auto& item : slot.second) {
            // The window includes its start and excludes its end: an item from 100 to 200 matches
            // at 100 and 199 but not at 200, so back-to-back items do not overlap.
            if (item->command == kStartPlaylist && item->entry && item->startTime <= now &&
                now < item->endTime) {
                repeat = item->entry->repeat ? 1 : 0;
                return item->entry->playlist;
            }
        }
    }
    return "";
}

// Builds the whole document under one lock, so the entries and the items come from the same state
// of the schedule.
Json::Value Scheduler::GetSchedule() {
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    Json::Value result(Json::objectValue);
    result["enabled"] = disabled ? 0 : 1;
    Json::Value& list = result["entries"] = Json::Value(Json::arrayValue);
    for (size_t i = 0; i < entries.size(); ++i) {
        ScheduleEntry& e = entries[i];
        Json::Value j = e.GetJson();
        // The id is the entry's position in `entries`, so it can name another entry after the
        // schedule changes.
        j["id"] = (int)i;
        j["type"] = e.playlist.empty() ? "command" : "playlist";
        j["dayStr"] = GetDayTextFromDayIndex(e.dayIndex);
        list.append(j);
    }

    Json::Value& out = result["items"] = Json::Value(Json::arrayValue);
    Player& player = Player::INSTANCE;
    // A running playlist that the schedule started is listed first, with the player's own times.
    // One started by hand is not listed.
    if (player.GetStatus() != RIX_STATUS_IDLE && player.WasScheduled()) {
        Json::Value j;
        j["priority"] = player.priority;
        j["id"] = player.GetScheduleEntry();
        j["startTimeStr"] = formatTime(player.origStartTime);
        j["startTime"] = (Json::Int64)player.origStartTime;
        j["endTimeStr"] = formatTime(player.stopTime);
        j["endTime"] = (Json::Int64)player.stopTime;
        j["command"] = kStartPlaylist;
        // Appending to the still null "args" value turns it into an array.
        j["args"].append(player.GetPlaylistName());
        out.append(j);
    }
    for (const auto& slot : items) {
        for (const auto& item : slot.second) {
            if (item->ran) {
                continue;
            }
            Json::Value j;
            j["priority"] = item->priority;
            j["id"] = item->entryIndex;
            j["startTimeStr"] = formatTime(item->startTime);
            j["startTime"] = (Json::Int64)item->startTime;
            j["endTimeStr"] = formatTime(item->endTime);
            j["endTime"] = (Json::Int64)item->endTime;
            j["command"] = item->command;
            j["args"] = item->args;
            // An item may have no entry. The defaults keep both multisync keys present for it.
            j["multisyncCommand"] = item->entry ? item->entry->multisyncCommand : false;
            j["multisyncHosts"] = item->entry ? item->entry->multisyncHosts : std::string();
            out.append(j);
        }
    }
    return result;
}

// Collects WriteInfo's output in a JSON tree; the two texts it also hands back are not needed
// here.
Json::Value Scheduler::GetInfo() {
    Json::Value result(Json::objectValue);
    JsonTreeSink sink(result);
    std::string nextName;
    std::string nextStart;
    WriteInfo(sink, nextName, nextStart);
    return result;
}

void Scheduler::WriteInfo(JsonSink& out, std::string& nextName, std::string& nextStart) {
    // The lock is held only to read the next item; the texts are made
    // after it, since status pollers call this on many threads at once.
    bool off;
    bool haveNext = false;
    time_t nextTime = 0;
    int nextDay = 0;
    nextName.clear();
    {
        std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
        off = disabled;
        // The item belongs to the schedule and may vanish in a reload, so the fields needed are
        // copied out before the lock is released.
        ScheduledItem* item = off ? nullptr : GetNextScheduledPlaylist();
        if (item) {
            haveNext = true;
            nextName = item->entry->playlist;
            nextTime = item->startTime;
            nextDay = item->entry->dayIndex;
        }
    }
    if (off) {
        nextName = "Scheduler is disabled.";
    } else if (!haveNext) {
        nextName = "No playlist scheduled.";
    }
    // With no next playlist the start text is empty and the start time written below is 0, while
    // the name carries the reason.
    nextStart = haveNext ? startText(nextTime, nextDay) : std::string();
    out.Int("enabled", off ? 0 : 1);
    out.BeginObject("nextPlaylist");
    out.Text("playlistName", nextName);
    out.Int("scheduledStartTime", nextTime);
    out.Text("scheduledStartTimeStr", nextStart);
    out.EndObject();

    Player& player = Player::INSTANCE;
    if (!playingOrStopping(player.GetStatus())) {
        out.Fixed("status", "idle");
        return;
    }
    out.BeginObject("currentPlaylist");
    out.Text("playlistName", player.GetPlaylistName());
    // The object must be closed on this path too, or "status" would end up inside
    // "currentPlaylist".
    if (!player.WasScheduled()) {
        out.EndObject();
        out.Fixed("status", "manual");
        return;
    }
    // One reading of the clock serves both the current time and the remaining seconds, so they
    // agree: a stop time of 1500 at 1200 leaves 300.
    const time_t now = GetScheduleTime();
    out.Int("currentTime", now);
    out.Text("currentTimeStr", formatTime(now));
    out.Int("scheduledStartTime", player.origStartTime);
    out.Text("scheduledStartTimeStr", formatTime(player.origStartTime));
    out.Int("actualStartTime", player.startTime);
    out.Text("actualStartTimeStr", formatTime(player.startTime));
    out.Int("scheduledEndTime", player.origStopTime);
    out.Text("scheduledEndTimeStr", formatTime(player.origStopTime));
    out.Int("actualEndTime", player.stopTime);
    out.Text("actualEndTimeStr", formatTime(player.stopTime));
    out.Int("secondsRemaining", player.stopTime - now);
    const int stopType = player.GetStopMethod();
    out.Int("stopType", stopType);
    out.Fixed("stopTypeStr", stopTypeText(stopType));
    out.EndObject();
    out.Fixed("status", "playing");
}

// The name is copied into the returned string while the lock is still held. The fallback texts are
// the same as in WriteInfo.
std::string Scheduler::GetNextPlaylistName() {
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    if (disabled) {
        return "Scheduler is disabled.";
    }
    ScheduledItem* item = GetNextScheduledPlaylist();
    return item ? item->entry->playlist : "No playlist scheduled.";
}

// Unlike the name, this has no explanatory text: disabled and nothing scheduled both give an empty
// string.
std::string Scheduler::GetNextPlaylistStartStr() {
    std::lock_guard<std::recursive_mutex> lock(m_scheduleLock);
    if (disabled) {
        return "";
    }
    ScheduledItem* item = GetNextScheduledPlaylist();
    if (!item) {
        return "";
    }
    return startText(item->startTime, item->entry->dayIndex);
}
