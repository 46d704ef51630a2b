#include "Events.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <json/json.h>

#include "Player.h"
#include "RixdStatus.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

// The publish thread waits this long before its first look at the settings,
// so that start-up has settled.
constexpr auto kPublishStartDelay = std::chrono::seconds(3);

struct BusState {
    // Serialises the operations that change the table or the list, and is
    // held while they call into handlers, so each handler sees one ordered
    // sequence of subscriptions and never misses a pattern.
    std::mutex registration;

    // Never held while calling out: callbacks and handlers may re-enter.
    std::mutex callbacksLock;
    std::map<std::string, Events::Callback> callbacks; // byte-wise pattern order

    // Held shared while publications are inside handlers, so a handler that
    // RemoveEventHandler took out is no longer in use when it returns.
    std::shared_mutex handlersLock;
    std::vector<EventHandler*> handlers;

    std::mutex lifeLock; // listener and publish thread
    std::unique_ptr<EventWarningListener> listener;
    std::thread publishThread;

    std::mutex runLock;
    std::condition_variable runSignal;
    bool runPublish = true;

    ~BusState() { stopPublishThread(); }

    // Wakes the publish thread from any sleep and waits for it to end.
    void stopPublishThread() {
        {
            std::lock_guard<std::mutex> l(runLock);
            runPublish = false;
            runSignal.notify_all();
        }
        if (publishThread.joinable()) {
            publishThread.join();
        }
    }
};

BusState& bus() {
    static BusState state;
    return state;
}

// A copy of the list. Safe to use while `registration` is held: no handler
// can be taken out meanwhile.
std::vector<EventHandler*> handlerList() {
    auto& b = bus();
    std::shared_lock<std::shared_mutex> l(b.handlersLock);
    return b.handlers;
}

std::vector<std::string> patterns() {
    auto& b = bus();
    std::lock_guard<std::mutex> l(b.callbacksLock);
    std::vector<std::string> out;
    out.reserve(b.callbacks.size());
    for (const auto& c : b.callbacks) {
        out.push_back(c.first);
    }
    return out;
}

// The JSON library's default stream form: a tab per level, then a line feed.
std::string styledText(const Json::Value& value) {
    return SaveJsonToString(value, "\t") + "\n";
}

// Source of the periodic playlist text: the player's status document.
bool playlistStatusJSON(Json::Value& status) {
    status = Player::INSTANCE.GetMqttStatusJSON();
    return !status.isNull();
}

void publishLoop() {
    SetThreadName("rix-event-pub");
    auto& b = bus();
    {
        std::unique_lock<std::mutex> l(b.runLock);
        if (b.runSignal.wait_for(l, kPublishStartDelay, [&b] { return !b.runPublish; })) {
            return;
        }
    }
    // Read once: the periods stay fixed for the thread's life.
    int playlistSeconds = std::max(0, getSettingInt("MQTTFrequency", 0));
    int statusSeconds = std::max(0, getSettingInt("MQTTStatusFrequency", 0));
    LogInfo(VB_CONTROL, "Starting Publish Thread with Playlist Frequency: %d and Status Frequency %d\n",
            playlistSeconds, statusSeconds);
    Events::PublishSchedule schedule(playlistSeconds, statusSeconds, time(nullptr));
    if (!schedule.active()) {
        LogInfo(VB_CONTROL, "Stopping Publish Thread as frequency is zero.\n");
        return;
    }

    std::unique_lock<std::mutex> l(b.runLock);
    while (b.runPublish) {
        l.unlock();
        int64_t now = time(nullptr);
        bool playlist = false, status = false;
        schedule.due(now, playlist, status);
        if (playlist) {
            Events::PublishPlaylistStatus();
        }
        if (status) {
            Events::PublishRIXDStatus();
        }
        // Paced against the absolute due second, so publishing takes no
        // time from the period.
        auto wake = std::chrono::system_clock::from_time_t((time_t)(now + schedule.secondsToNext(now)));
        l.lock();
        b.runSignal.wait_until(l, wake, [&b] { return !b.runPublish; });
    }
}

} // namespace

// ---- handlers -----------------------------------------------------------------

void Events::AddEventHandler(EventHandler* handler) {
    if (!handler) {
        LogErr(VB_CONTROL, "Ignoring a null event handler\n");
        return;
    }
    auto& b = bus();
    std::lock_guard<std::mutex> reg(b.registration);
    for (const auto& p : patterns()) {
        handler->RegisterCallback(p);
    }
    std::unique_lock<std::shared_mutex> l(b.handlersLock);
    b.handlers.push_back(handler);
}

void Events::RemoveEventHandler(EventHandler* handler) {
    if (!handler) {
        return;
    }
    auto& b = bus();
    std::lock_guard<std::mutex> reg(b.registration);
    for (const auto& p : patterns()) {
        handler->RemoveCallback(p);
    }
    std::unique_lock<std::shared_mutex> l(b.handlersLock);
    b.handlers.erase(std::remove(b.handlers.begin(), b.handlers.end(), handler), b.handlers.end());
}

bool Events::HasEventHandlers() {
    auto& b = bus();
    std::shared_lock<std::shared_mutex> l(b.handlersLock);
    return !b.handlers.empty();
}

bool Events::Publish(const std::string& topic, const std::string& payload) {
    auto& b = bus();
    std::shared_lock<std::shared_mutex> l(b.handlersLock);
    bool ok = true;
    for (auto* h : b.handlers) {
        ok = h->Publish(topic, payload) && ok;
    }
    return ok;
}

bool Events::Publish(const std::string& topic, int value) {
    auto& b = bus();
    std::shared_lock<std::shared_mutex> l(b.handlersLock);
    bool ok = true;
    for (auto* h : b.handlers) {
        ok = h->Publish(topic, value) && ok;
    }
    return ok;
}

// ---- callbacks ----------------------------------------------------------------

void Events::AddCallback(const std::string& pattern, const Callback& callback) {
    auto& b = bus();
    std::lock_guard<std::mutex> reg(b.registration);
    {
        std::lock_guard<std::mutex> l(b.callbacksLock);
        b.callbacks[pattern] = callback;
    }
    for (auto* h : handlerList()) {
        h->RegisterCallback(pattern);
    }
}

void Events::RemoveCallback(const std::string& pattern) {
    auto& b = bus();
    std::lock_guard<std::mutex> reg(b.registration);
    for (auto* h : handlerList()) {
        h->RemoveCallback(pattern);
    }
    std::lock_guard<std::mutex> l(b.callbacksLock);
    b.callbacks.erase(pattern);
}

void Events::InvokeCallback(const std::string& pattern, const std::string& topic,
                            const std::string& payload) {
    Callback callback;
    {
        auto& b = bus();
        std::lock_guard<std::mutex> l(b.callbacksLock);
        auto it = b.callbacks.find(pattern);
        if (it == b.callbacks.end()) {
            return;
        }
        callback = it->second; // a copy: the table may change while it runs
    }
    if (callback) {
        callback(topic, payload);
    }
}

// ---- life ---------------------------------------------------------------------

void Events::Ready() {
    auto& b = bus();
    {
        std::lock_guard<std::mutex> l(b.lifeLock);
        if (!b.listener) {
            b.listener = std::make_unique<EventWarningListener>();
            WarningHolder::AddWarningListener(b.listener.get());
        }
    }

    Publish("ready", 1);
    Publish("version", getRixVersion());
    Publish("branch", getRixBranch());

    int playlistSeconds = getSettingInt("MQTTFrequency", 0);
    int statusSeconds = getSettingInt("MQTTStatusFrequency", 0);
    std::lock_guard<std::mutex> l(b.lifeLock);
    if (!b.publishThread.joinable() && (playlistSeconds > 0 || statusSeconds > 0)) {
        {
            std::lock_guard<std::mutex> r(b.runLock);
            b.runPublish = true;
        }
        b.publishThread = std::thread(publishLoop);
    }
}

void Events::PrepareForShutdown() {
    auto& b = bus();
    {
        std::lock_guard<std::mutex> l(b.lifeLock);
        // Joined here, before shut-down deletes what its publications read.
        b.stopPublishThread();
        if (b.listener) {
            WarningHolder::RemoveWarningListener(b.listener.get());
            b.listener.reset();
        }
    }

    Publish("ready", 0);

    // Called on a copy, no lock held: a handler may still publish or drop
    // its subscriptions while it shuts down. Handlers are taken out later,
    // by the same shut-down.
    for (auto* h : handlerList()) {
        h->PrepareForShutdown();
    }
}

// ---- status publications ------------------------------------------------------

void Events::PublishPlaylistStatus() {
    Json::Value status;
    if (!playlistStatusJSON(status)) {
        LogDebug(VB_CONTROL, "No playlist status to publish\n");
        return;
    }
    Publish("playlist_details", styledText(status));
}

void Events::PublishRIXDStatus() {
    Json::Value status(Json::objectValue);
    GetCurrentRIXDStatus(status);
    Publish("rixd_status", styledText(status));
}

void EventWarningListener::handleWarnings(const std::list<std::string>& warnings) {
    if (!Events::HasEventHandlers()) {
        return;
    }
    Json::Value list(Json::arrayValue);
    for (const auto& w : warnings) {
        list.append(w);
    }
    std::string text = SaveJsonToString(list, "");
    LogDebug(VB_CONTROL, "Sending warning message: %s\n", text.c_str());
    Events::Publish("warnings", text);
}

// ---- publish schedule ---------------------------------------------------------

Events::PublishSchedule::PublishSchedule(int playlistSeconds, int statusSeconds, int64_t start)
    : playlistPeriod(std::max(0, playlistSeconds)),
      statusPeriod(std::max(0, statusSeconds)),
      lastPlaylist(start),
      lastStatus(start) {}

void Events::PublishSchedule::due(int64_t now, bool& playlist, bool& status) {
    // A clock that went back restarts the periods instead of stalling them.
    lastPlaylist = std::min(lastPlaylist, now);
    lastStatus = std::min(lastStatus, now);
    playlist = playlistPeriod > 0 && now - lastPlaylist >= playlistPeriod;
    status = statusPeriod > 0 && now - lastStatus >= statusPeriod;
    if (playlist) {
        lastPlaylist = now;
    }
    if (status) {
        lastStatus = now;
    }
}

int64_t Events::PublishSchedule::secondsToNext(int64_t now) const {
    int64_t next = std::numeric_limits<int64_t>::max();
    if (playlistPeriod > 0) {
        next = std::min(next, playlistPeriod - std::max<int64_t>(0, now - lastPlaylist));
    }
    if (statusPeriod > 0) {
        next = std::min(next, statusPeriod - std::max<int64_t>(0, now - lastStatus));
    }
    if (next == std::numeric_limits<int64_t>::max()) {
        return 1;
    }
    return std::max<int64_t>(1, next);
}
