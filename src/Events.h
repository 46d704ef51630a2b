#pragma once
/*
 * The event bus: connects the daemon's parts to outside message brokers.
 *
 * Parts publish values under relative topics ("ready", "playlist/name/status")
 * and register callbacks for relative patterns with a leading "/" that may end
 * in "#" ("/set/command/#"). Event handlers (broker connections) carry the
 * publications out and hand matching incoming messages back through
 * InvokeCallback. With no handler registered, publishing does nothing and no
 * callback is ever invoked.
 *
 * Every operation is thread-safe. Contract for handlers: InvokeCallback is to
 * be called without holding a lock that the handler's RegisterCallback or
 * RemoveCallback also take (a callback may register patterns itself).
 */

#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "WarningHolder.h"

// One broker connection. The bus does not own its handlers.
class EventHandler {
public:
    virtual ~EventHandler() = default;
    virtual bool Publish(const std::string& topic, const std::string& payload) = 0;
    virtual bool Publish(const std::string& topic, int value) = 0;
    virtual void RegisterCallback(const std::string& topic) = 0;
    virtual void RemoveCallback(const std::string& topic) = 0;
    virtual void PrepareForShutdown() = 0;
};

// Republishes the user-visible warnings as "warnings", a one-line JSON array.
class EventWarningListener : public WarningListener {
public:
    void handleWarnings(const std::list<std::string>& warnings) override;
    ~EventWarningListener() override = default;
};

class Events {
public:
    using Callback = std::function<void(const std::string& topic, const std::string& payload)>;

    // A late handler first subscribes to every pattern registered before it.
    static void AddEventHandler(EventHandler* handler);
    // Unsubscribes and removes the handler; when this returns, no publication
    // is inside it any more, so its owner may delete it.
    static void RemoveEventHandler(EventHandler* handler);
    static bool HasEventHandlers();

    // True only when every handler succeeded (true with no handler).
    static bool Publish(const std::string& topic, const std::string& payload);
    static bool Publish(const std::string& topic, int value);

    // Replaces a callback stored under the same pattern; subscribes again.
    static void AddCallback(const std::string& pattern, const Callback& callback);
    static void RemoveCallback(const std::string& pattern);
    // Called by a handler, on its own thread, for a message that matched
    // `pattern`; `topic` is relative to the handler's base. The callback runs
    // on the calling thread without any lock of the bus held.
    static void InvokeCallback(const std::string& pattern, const std::string& topic,
                               const std::string& payload);

    // Main loop, once before its first pass: warning listener, "ready" 1,
    // "version", "branch", and the periodic publish thread when the settings
    // "MQTTFrequency" or "MQTTStatusFrequency" ask for it.
    static void Ready();
    // Shut-down, once: stops and joins the publish thread, drops the warning
    // listener, publishes "ready" 0 and tells every handler.
    static void PrepareForShutdown();

    // "playlist_details" and "rixd_status" as styled JSON text.
    static void PublishPlaylistStatus();
    static void PublishRIXDStatus();

    // When the publish thread publishes what, in wall-clock seconds; apart
    // from the thread so that the schedule is tested without sleeping.
    struct PublishSchedule {
        int playlistPeriod = 0; // "MQTTFrequency"; 0: never
        int statusPeriod = 0;   // "MQTTStatusFrequency"; 0: never
        int64_t lastPlaylist = 0;
        int64_t lastStatus = 0;

        PublishSchedule(int playlistSeconds, int statusSeconds, int64_t start);
        bool active() const { return playlistPeriod > 0 || statusPeriod > 0; }
        // What is due at `now`; what is due counts as published at `now`.
        void due(int64_t now, bool& playlist, bool& status);
        // Seconds from `now` to the earlier next due time, at least 1. A clock
        // that went back never makes it longer than a period.
        int64_t secondsToNext(int64_t now) const;
    };
};
