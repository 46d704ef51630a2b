#pragma once
/*
 * Network interface events for the parts of the daemon that follow their
 * network (the UDP output, MultiSync). Whoever registers a callback is told
 * when an interface comes up or gets an address (INTERFACE_UP, state 1) and
 * when it goes away (INTERFACE_DOWN, state 0), with the interface's name.
 *
 * Thread-safe. Callbacks run on the thread that delivers the event; a
 * callback being run is never removed underneath it: removeCallback waits
 * until a delivery in progress has returned.
 */

#include <functional>
#include <map>
#include <mutex>
#include <string>

enum class NetEventType : int {
    INTERFACE_UP = 2,
    INTERFACE_DOWN = 3,
};

class NetworkMonitor {
public:
    typedef std::function<void(NetEventType, int, const std::string&)> CallbackFunction;

    static NetworkMonitor INSTANCE;

    // Keeps a copy of the callback; returns its registration number (> 0).
    int registerCallback(CallbackFunction& callback);
    // Unknown numbers are ignored.
    void removeCallback(int id);

    // Hands one event to every registered callback, in registration order,
    // on the calling thread.
    void callCallbacks(NetEventType type, int state, const std::string& interfaceName);

private:
    // Recursive: a callback may register or remove callbacks.
    std::recursive_mutex lock;
    std::map<int, CallbackFunction> callbacks;
    int nextId = 1;
};
