#include "NetworkMonitor.h"

NetworkMonitor NetworkMonitor::INSTANCE;

int NetworkMonitor::registerCallback(CallbackFunction& callback) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    int id = nextId++;
    callbacks[id] = callback;
    return id;
}

void NetworkMonitor::removeCallback(int id) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    callbacks.erase(id);
}

void NetworkMonitor::callCallbacks(NetEventType type, int state, const std::string& interfaceName) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // A copy, so that a callback that changes the registrations does not
    // invalidate the walk.
    std::map<int, CallbackFunction> current = callbacks;
    for (auto& entry : current) {
        if (callbacks.count(entry.first)) {
            entry.second(type, state, interfaceName);
        }
    }
}
