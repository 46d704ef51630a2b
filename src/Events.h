#pragma once
/*
 * The event bus: status values published under relative topics ("status",
 * "playlist/name/status") go to every registered event handler (a broker
 * connection); incoming messages that match a registered pattern ("/set/#")
 * come back through InvokeCallback on the handler's thread.
 *
 * Integration seam: the subset of the bus that playback uses. The full bus
 * (Ready, the publish thread, the warning listener) replaces this unit.
 * With no handler, Publish does nothing and reports success.
 */

#include <functional>
#include <string>

class EventHandler {
public:
    virtual ~EventHandler() {}
    virtual bool Publish(const std::string& topic, const std::string& payload) = 0;
    virtual bool Publish(const std::string& topic, int value) = 0;
    virtual void RegisterCallback(const std::string& topic) = 0;
    virtual void RemoveCallback(const std::string& topic) = 0;
    virtual void PrepareForShutdown() = 0;
};

class Events {
public:
    typedef std::function<void(const std::string& topic, const std::string& payload)> Callback;

    // The bus does not own the handler.
    static void AddEventHandler(EventHandler* handler);
    static void RemoveEventHandler(EventHandler* handler);
    static bool HasEventHandlers();

    // True only when every handler accepted the value (true with none).
    static bool Publish(const std::string& topic, const std::string& payload);
    static bool Publish(const std::string& topic, int value);

    // Replaces a callback stored under the same pattern.
    static void AddCallback(const std::string& pattern, Callback callback);
    static void RemoveCallback(const std::string& pattern);
    // Called by a handler for a message that matched `pattern`; nothing
    // happens when no callback is stored under it.
    static void InvokeCallback(const std::string& pattern, const std::string& topic,
                               const std::string& payload);
};
