#pragma once
/*
 * The event bus: publishers such as the MQTT client register as event
 * handlers; parts of the daemon register callbacks for relative topic
 * patterns ("/system/rixd/#") that the handlers deliver to.
 */

#include <functional>
#include <string>

// One broker connection.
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
    // The bus does not own the handler.
    static void AddEventHandler(EventHandler* handler);
    static void RemoveEventHandler(EventHandler* handler);
    // The callback gets the topic below the daemon's topic base and the payload.
    static void AddCallback(const std::string& pattern,
                            std::function<void(const std::string&, const std::string&)>&& callback);
    // The main loop is about to start its first pass.
    static void Ready();
    static void PrepareForShutdown();
};
