/*
 * Turns requests from other threads into calls on the playlist at the head of the global chain,
 * and keeps the name, priority, times and stop method of the current start. The start methods
 * record these and call Play, but a scheduled start that meets a graceful stop is parked in
 * `deferred`. Process, run by the main loop, deletes ended playlists, acts on the recorded stop
 * time, steps the playlist and then releases a parked start once the playlist is idle. Init has to
 * come first: without a top-level playlist, starts return 0 and the forwarders give neutral
 * results. Methods that hold `chainLock` call others that take it again, so it must stay
 * recursive.
 */
#include "Player.h"

#include <algorithm>
#include <cstdlib>

#include "Events.h"
#include "ScheduleClock.h"
#include "common.h"
#include "log.h"
#include "playlist/Playlist.h"

Player Player::INSTANCE;

namespace {
// PlaylistTopicCallback cuts this prefix off by its length, so it has to agree with the
// "/set/playlist/#" pattern that Init registers.
const std::string kPlaylistTopicPrefix = "/set/playlist/";
// Adjustments of a scheduled stop: at most 3 hours earlier, 12 hours later.
constexpr int kMinStopAdjustSeconds = -10800;
// Both limits are themselves allowed: an adjustment of 43200 seconds is accepted, one of 43201 is
// refused.
constexpr int kMaxStopAdjustSeconds = 43200;
// A hard stop is repeated while the chain of inserted playlists unwinds.
constexpr int kMaxHardStopRounds = 16;

const char* stopMethodName(int method) {
    switch (method) {
    case 0:
        return "Graceful Stop";
    case 1:
        return "Hard Stop";
    case 2:
        return "Graceful Stop After Loop";
    default:
        return "";
    }
}

// Wording for the countdown lines in Process, where stopMethodName serves the line logged at the
// start. Both follow the same numbering of stop methods, so a new method needs a case in each and
// a branch in Process.
const char* stopActionName(int method) {
    switch (method) {
    case 0:
        return "Stopping Gracefully";
    case 1:
        return "Hard Stop";
    case 2:
        return "Stopping Gracefully After Loop";
    default:
        return "";
    }
}

// ctime_r ends its text with a line end, and the failure text is a bare line end, so a log format
// that closes with this text needs no "\n" of its own.
std::string ctimeText(time_t t) {
    char buf[64];
    return ctime_r(&t, buf) ? std::string(buf) : std::string("\n");
}
} // namespace

Player::Player() : lastProcessTime(GetScheduleTime()) {}

Player::~Player() {
    // At exit: the playlists that ended and the whole chain still standing.
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    // Runs while `playlist` still points at the chain, because DrainCleanups needs it to recognise
    // queued playlists that are also in the chain. With the pointer already cleared, such a
    // playlist would be deleted here and again in the loop below.
    DrainCleanups();
    Playlist* p = playlist;
    playlist = nullptr;
    while (p) {
        // The parent is read before the delete, since the link to the rest of the chain goes with
        // the object.
        Playlist* up = p->parent;
        delete p;
        p = up;
    }
}

void Player::Init() {
    Events::AddCallback("/set/playlist/#", [](const std::string& topic, const std::string& payload) {
        Player::INSTANCE.PlaylistTopicCallback(topic, payload);
    });
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    // A playlist that already exists is kept, so a second call does not replace a running chain.
    if (!playlist) {
        playlist = new Playlist(nullptr);
    }
}

// Deletes the playlists queued in PL_CLEANUPS. The caller holds `chainLock`, as the destructor and
// Process do, so the chain cannot change between the check and the delete.
void Player::DrainCleanups() {
    if (PL_CLEANUPS.empty()) {
        return;
    }
    std::vector<Playlist*> list;
    // The swap empties the global queue first. A playlist queued while the deletes below run lands
    // there and waits for the next drain instead of changing the list being walked.
    list.swap(PL_CLEANUPS);
    // A playlist can be queued more than once; sorting brings equal pointers together so that
    // unique can drop the repeats. A queue of A, B, A becomes A, B, and A is deleted once.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    for (Playlist* p : list) {
        // Never the running playlist or one it hands back to.
        bool inChain = false;
        for (Playlist* c = playlist; c; c = c->parent) {
            inChain |= c == p;
        }
        if (inChain) {
            LogErr(VB_PLAYLIST, "Playlist %p queued for deletion is still in use, kept\n", (void*)p);
            continue;
        }
        delete p;
    }
}

// Starts a playlist by hand and gives back Play's result. The schedule entry handed to Play is -1,
// the value by which WasScheduled tells a manual start from a scheduled one.
int Player::StartPlaylist(const std::string& name, int repeat, int startPosition, int endPosition,
                          int prio) {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    if (!playlist) {
        LogErr(VB_PLAYLIST, "Player::StartPlaylist('%s') before Player::Init()\n", name.c_str());
        return 0;
    }
    deferred = DeferredStart(); // a start by hand replaces a waiting scheduled one
    // Starting the playlist that is already running under the same name keeps its priority, start
    // time and scheduled stop. A different name, or an idle player, begins a new record with no
    // stop time, and Process takes a `stopTime` of 0 to mean that no stop is due.
    if (playlist->getPlaylistStatus() == 0 || name != playlistName) {
        playlistName = name;
        priority = prio;
        startTime = GetScheduleTime();
        stopTime = 0;
        origStopTime = 0;
        stopMethod = 0;
    }
    forceStopped = 0;
    forceStoppedPlaylist = "";
    // Used for the log text only: a repeat of -1 is handed to Play unchanged, and the line shows
    // the current playlist's setting in its place.
    int effectiveRepeat = repeat == -1 ? playlist->repeat : repeat;
    LogInfo(VB_PLAYLIST, "Manually starting %srepeating playlist '%s'\n",
            effectiveRepeat == 0 ? "non-" : "", playlistName.c_str());
    std::string n = playlistName;
    return playlist->Play(n.c_str(), startPosition, repeat, -1, endPosition);
}

// Records the scheduled window before it is known whether the playlist can start at once. While a
// start is parked, `playlistName`, `stopTime` and `stopMethod` therefore already describe the
// waiting playlist, not the one still finishing. Returns 1 for a parked start, otherwise Play's
// result.
int Player::StartScheduledPlaylist(const std::string& name, int position, int repeat,
                                   int scheduleEntry, int prio, time_t origStart, time_t origStop,
                                   int method) {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    if (!playlist) {
        LogErr(VB_PLAYLIST, "Player::StartScheduledPlaylist('%s') before Player::Init()\n",
               name.c_str());
        return 0;
    }
    playlistName = name;
    origStartTime = origStart;
    origStopTime = origStop;
    stopMethod = method;
    priority = prio;
    startTime = GetScheduleTime();
    stopTime = origStopTime;
    forceStopped = 0;
    forceStoppedPlaylist = "";
    LogInfo(VB_PLAYLIST, "Starting %srepeating playlist '%s' with scheduled '%s' in %d seconds\n",
            repeat == 0 ? "non-" : "", name.c_str(), stopMethodName(method),
            (int)(stopTime - GetScheduleTime()));
    // Only the newest scheduled start can wait; an earlier one that is still parked is replaced
    // here.
    deferred = DeferredStart();
    int status = playlist->getPlaylistStatus();
    if (status == 2 || status == 3) {
        // The playlist this one interrupts was asked to stop gracefully: let
        // it, and start this one when it has gone idle (Process), rather
        // than turn its graceful stop into a hard one.
        LogInfo(VB_PLAYLIST, "Playlist '%s' starts when the playlist stopping now has ended\n",
                name.c_str());
        deferred.name = name;
        deferred.position = position;
        deferred.repeat = repeat;
        deferred.scheduleEntry = scheduleEntry;
        return 1;
    }
    return playlist->Play(name.c_str(), position, repeat, scheduleEntry, -1);
}

// Called by Process under `chainLock`. Does nothing until a start is parked and the playlist's
// status has reached 0.
void Player::StartDeferred() {
    if (deferred.name.empty() || !playlist || playlist->getPlaylistStatus() != 0) {
        return;
    }
    // The request is copied and cleared before Play, so it is tried once: a start that fails is
    // not repeated on the next pass.
    DeferredStart d = deferred;
    deferred = DeferredStart();
    LogInfo(VB_PLAYLIST, "Starting playlist '%s' after the graceful stop\n", d.name.c_str());
    playlist->Play(d.name.c_str(), d.position, d.repeat, d.scheduleEntry, -1);
}

// Ends playback at once and drops a parked start, which would otherwise begin as soon as the
// player went idle. A non-zero `forceStop` also records the playlist's name in
// `forceStoppedPlaylist`; zero wipes an earlier record.
void Player::StopNow(int forceStop) {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    forceStopped = forceStop != 0;
    forceStoppedPlaylist = forceStop ? playlistName : "";
    deferred = DeferredStart();
    if (playlist) {
        playlist->StopNow(forceStop);
    }
}

// Keeps the same records as StopNow, and also cancels a parked start. StartScheduledPlaylist parks
// its request only after the stop was asked for, so that request survives the stop it waits on.
void Player::StopGracefully(int forceStop, int afterCurrentLoop) {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    forceStopped = forceStop != 0;
    forceStoppedPlaylist = forceStop ? playlistName : "";
    deferred = DeferredStart();
    if (playlist) {
        playlist->StopGracefully(forceStop, afterCurrentLoop);
    }
}

// Moves the stop time of a scheduled playlist that is playing or stopping gracefully; returns
// false and changes nothing when it is idle, paused, started by hand or the amount is out of
// range.
bool Player::AdjustPlaylistStopTime(int seconds) {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    int status = GetStatus();
    if (status != 1 && status != 2 && status != 3) {
        LogInfo(VB_SCHEDULE,
                "Tried to extend a running playlist, but there is no playlist running.\n");
        return false;
    }
    if (!WasScheduled()) {
        LogInfo(VB_SCHEDULE, "Tried to extend running playlist, but it was manually started.\n");
        return false;
    }
    if (seconds < kMinStopAdjustSeconds || seconds > kMaxStopAdjustSeconds) {
        return false;
    }
    if (seconds < 0) {
        LogInfo(VB_SCHEDULE, "Shortening scheduled playlist '%s' by %d seconds\n",
                playlistName.c_str(), -seconds);
    } else {
        LogInfo(VB_SCHEDULE, "Extending scheduled playlist '%s' by %d seconds\n",
                playlistName.c_str(), seconds);
    }
    // `origStopTime` stays as the schedule set it. Process compares the two to tell a shortened
    // window from one that ran its full length.
    stopTime += seconds;
    LogInfo(VB_SCHEDULE, "New end time is now: %s", ctimeText(stopTime).c_str());
    return true;
}

int Player::Process() {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    // Playlists that ended are deleted here, before any playlist runs its
    // pass: the one that queued itself may be on the stack otherwise.
    DrainCleanups();
    if (!playlist) {
        return 0;
    }
    time_t now = GetScheduleTime();
    // The stop time is examined at most once per clock second, however often the main loop comes
    // by. Only status 1 qualifies, so a playlist that is already stopping is not asked again, and
    // a start parked behind it is not lost to the stop methods, which clear `deferred`.
    if (playlist->getPlaylistStatus() == 1 && stopTime != 0 && now != lastProcessTime) {
        lastProcessTime = now;
        if (now < stopTime) {
            int r = (int)(stopTime - now);
            // Announces the stop more often as it nears: at multiples of 300 seconds, from 300 on
            // at full minutes, from 60 on at tens, and from 10 on each second. With 600, 240, 40
            // or 7 seconds left a line is logged; with 400, 250 or 45 none is.
            if (r <= 10 || (r <= 60 && r % 10 == 0) || (r <= 300 && r % 60 == 0) ||
                (r > 300 && r % 300 == 0)) {
                LogInfo(VB_PLAYLIST, "Playlist '%s' will switch to '%s' in %d second%s\n",
                        playlistName.c_str(), stopActionName(stopMethod), r, r == 1 ? "" : "s");
            }
        } else {
            // A stop earlier than the schedule's own counts as forced. With an original stop at
            // 5000 and an adjustment of -600, the stop comes at 4400 with `forced` 1 and the name
            // is recorded in `forceStoppedPlaylist`; extended to 5600 it is 0.
            int forced = stopTime < origStopTime ? 1 : 0;
            if (stopMethod == 0) {
                StopGracefully(forced, 0);
            } else if (stopMethod == 2) {
                StopGracefully(forced, 1);
            } else {
                // Method 1, like any number other than 0 and 2, stops hard. `playlist` is read
                // afresh in each round because the head of the chain may change as it unwinds; the
                // loop ends at status 0 or after 16 rounds.
                for (int i = 0; i < kMaxHardStopRounds && playlist->getPlaylistStatus() != 0; i++) {
                    StopNow(forced);
                }
            }
        }
    }
    int result = 1;
    // A hard stop above leaves nothing to step.
    if (playlist->IsPlaying()) {
        result = playlist->Process();
    }
    // Comes after the step, so a graceful stop that completes in this pass is followed by the
    // parked playlist in the same pass.
    StartDeferred();
    return result;
}

// Builds the status under one lock, so the playlist's own values and the player's records belong
// to the same moment. "playlists" holds one entry, or is an empty array before Init.
Json::Value Player::GetStatusJSON() {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    Json::Value result;
    result["playlists"] = Json::Value(Json::arrayValue);
    if (!playlist) {
        return result;
    }
    // GetInfo supplies the base object; the keys set below are added to it and replace those of
    // the same name.
    Json::Value pl = playlist->GetInfo();
    pl["details"] = playlist->GetConfig();
    pl["status"] = playlist->getPlaylistStatus();
    pl["scheduled"] = playlist->scheduleEntry != -1;
    pl["position"] = playlist->GetPosition();
    pl["lastModified"] = (Json::Int64)playlist->fileTime;
    pl["origStartTime"] = (Json::Int64)origStartTime;
    pl["origStopTime"] = (Json::Int64)origStopTime;
    pl["startTime"] = (Json::Int64)startTime;
    pl["stopTime"] = (Json::Int64)stopTime;
    pl["stopMethod"] = stopMethod;
    pl["priority"] = priority;
    result["playlists"].append(pl);
    return result;
}

// Empty components are dropped, so "/player/" and "/player/status/" count as well, while "/" has
// no component and fails. The first component is not compared: keeping other resources' paths away
// is left to the registration.
bool Player::IsStatusPath(const std::string& path) {
    std::vector<std::string> parts;
    for (const auto& p : split(path, '/')) {
        if (!p.empty()) {
            parts.push_back(p);
        }
    }
    return parts.size() == 1 || (parts.size() == 2 && parts[1] == "status");
}

// Splits the topic into a playlist name and a command. "/set/playlist/show/start" with payload "3"
// gives the name "show" and the tail "/start", and starts it at position 3 with priority 1. A
// topic without a slash after the name is logged and ignored.
void Player::PlaylistTopicCallback(const std::string& topic, const std::string& payload) {
    if (topic.size() <= kPlaylistTopicPrefix.size() ||
        topic.compare(0, kPlaylistTopicPrefix.size(), kPlaylistTopicPrefix) != 0) {
        LogWarn(VB_PLAYLIST, "Ignoring Invalid playlist topic: playlist/%s\n", topic.c_str());
        return;
    }
    std::string rest = topic.substr(kPlaylistTopicPrefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        LogWarn(VB_PLAYLIST, "Ignoring Invalid playlist topic: playlist/%s\n", rest.c_str());
        return;
    }
    std::string name = rest.substr(0, slash);
    std::string tail = rest.substr(slash);
    if (tail == "/start") {
        // An empty payload means position 0, and so does text that does not begin with a number,
        // for which atoi gives 0.
        int position = payload.empty() ? 0 : atoi(payload.c_str());
        LogInfo(VB_PLAYLIST, "Starting Playlist '%s' with message '%s'\n", name.c_str(),
                payload.c_str());
        StartPlaylist(name, -1, position, -1, 1);
        LogDebug(VB_PLAYLIST, "Call to Player::INSTANCE.StartPlaylist complete\n");
    } else {
        // Other commands go to the running playlist with the name put back in front, for example
        // "show/set/x". The lock is taken only in this branch because StartPlaylist takes it for
        // itself.
        std::lock_guard<std::recursive_mutex> lock(chainLock);
        if (playlist) {
            playlist->MQTTHandler(name + tail, payload);
        }
    }
    LogDebug(VB_PLAYLIST, "exit playlist_callback (MQTT)\n");
}

// ---- forwarders ---------------------------------------------------------------

void Player::ProcessMedia() {
    Playlist* p = playlist;
    if (p) {
        p->ProcessMedia();
    }
}

int Player::IsPlaying() {
    // The global is read once into a local, so the null test and the call use the same pointer;
    // GetStatus does likewise.
    Playlist* p = playlist;
    return p ? p->IsPlaying() : 0;
}

int Player::GetStatus() {
    Playlist* p = playlist;
    return p ? p->getPlaylistStatus() : 0;
}

int Player::GetPosition() {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    return playlist ? playlist->GetPosition() : 0;
}

Json::Value Player::GetInfo() {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    return playlist ? playlist->GetInfo() : Json::Value();
}

Json::Value Player::GetConfig() {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    if (!playlist) {
        return Json::Value();
    }
    return playlist->GetConfig();
}

Json::Value Player::GetMqttStatusJSON() {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    return playlist ? playlist->GetMqttStatusJSON() : Json::Value();
}

int Player::Load(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    return playlist ? playlist->Load(name.c_str()) : 0;
}

// `ms` is both input and output: without a playlist it is set to 0 and the position is -1.
int Player::FindPosForMS(uint64_t& ms) {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    if (!playlist) {
        ms = 0;
        return -1;
    }
    return playlist->FindPosForMS(ms);
}

// Without a playlist both strings keep what the caller put in them.
void Player::GetFilenamesForPos(int position, std::string& sequenceName, std::string& mediaName) {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    if (playlist) {
        playlist->GetFilenamesForPos(position, sequenceName, mediaName);
    }
}

int Player::Start() {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    return playlist ? playlist->Start() : 0;
}

void Player::RestartItem() {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    if (playlist) {
        playlist->RestartItem();
    }
}

void Player::NextItem() {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    if (playlist) {
        playlist->NextItem();
    }
}

void Player::PrevItem() {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    if (playlist) {
        playlist->PrevItem();
    }
}

void Player::Pause() {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    if (playlist) {
        playlist->Pause();
    }
}

void Player::Resume() {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    if (playlist) {
        playlist->Resume();
    }
}

int Player::Cleanup() {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    if (!playlist) {
        return 0;
    }
    // Only an idle playlist: the main loop calls this when it saw the player
    // go idle, and another thread may have started a playlist since.
    return playlist->CleanupIfIdle();
}

int Player::InsertPlaylistAsNext(const std::string& name, int position, int endPosition) {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    return playlist ? playlist->InsertPlaylistAsNext(name, position, endPosition) : 0;
}

int Player::InsertPlaylistImmediate(const std::string& name, int position, int endPosition) {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    return playlist ? playlist->InsertPlaylistImmediate(name, position, endPosition) : 0;
}

int Player::GetRepeat() {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    return playlist ? playlist->repeat : 0;
}

int Player::GetScheduleEntry() {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    return playlist ? playlist->scheduleEntry : -1;
}

// Also false when there is no playlist, since GetScheduleEntry then gives -1.
bool Player::WasScheduled() {
    return GetScheduleEntry() != -1;
}

int64_t Player::GetFileTime() {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    return playlist ? (int64_t)playlist->fileTime : 0;
}

// Names the playlist at the head of the chain, which can differ from `playlistName`, for instance
// while a scheduled start is parked.
std::string Player::GetPlaylistName() {
    std::lock_guard<std::recursive_mutex> lock(chainLock);
    if (!playlist) {
        return "";
    }
    // Taken after `chainLock`; code that takes both locks has to keep this order, or two threads
    // could block each other. The name is copied out while both are held.
    std::lock_guard<std::mutex> plock(playlist->mutex);
    return playlist->name;
}

// ---- the "/player" resource ----------------------------------------------


namespace {
std::shared_ptr<httpserver::http_response> playerNotFound() {
    return std::shared_ptr<httpserver::http_response>(
        new httpserver::string_response("Not Found", 404, "text/plain"));
}
} // namespace

// The path is checked before the status is built, so an unknown path costs no wait for
// `chainLock`.
std::shared_ptr<httpserver::http_response> Player::render_GET(const httpserver::http_request& req) {
    if (!Player::IsStatusPath(std::string(req.get_path()))) {
        return playerNotFound();
    }
    std::string body = SaveJsonToString(GetStatusJSON(), "  ");
    return std::shared_ptr<httpserver::http_response>(
        new httpserver::string_response(body, 200, "application/json"));
}

std::shared_ptr<httpserver::http_response> Player::render_POST(const httpserver::http_request&) {
    return playerNotFound();
}

std::shared_ptr<httpserver::http_response> Player::render_PUT(const httpserver::http_request&) {
    return playerNotFound();
}
