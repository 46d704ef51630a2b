#include "Events.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace {
// Patterns are registered at run time by playlists while the MQTT thread
// delivers messages, so the table and the handler list are guarded.
std::recursive_mutex& busLock() {
    static std::recursive_mutex lock;
    return lock;
}
std::vector<EventHandler*>& handlers() {
    static std::vector<EventHandler*> list;
    return list;
}
std::map<std::string, Events::Callback>& callbacks() {
    static std::map<std::string, Events::Callback> table;
    return table;
}
} // namespace

void Events::AddEventHandler(EventHandler* handler) {
    if (!handler) {
        return;
    }
    std::lock_guard<std::recursive_mutex> l(busLock());
    for (const auto& cb : callbacks()) {
        handler->RegisterCallback(cb.first);
    }
    handlers().push_back(handler);
}

void Events::RemoveEventHandler(EventHandler* handler) {
    std::lock_guard<std::recursive_mutex> l(busLock());
    for (const auto& cb : callbacks()) {
        handler->RemoveCallback(cb.first);
    }
    auto& h = handlers();
    h.erase(std::remove(h.begin(), h.end(), handler), h.end());
}

bool Events::HasEventHandlers() {
    std::lock_guard<std::recursive_mutex> l(busLock());
    return !handlers().empty();
}

bool Events::Publish(const std::string& topic, const std::string& payload) {
    std::lock_guard<std::recursive_mutex> l(busLock());
    bool ok = true;
    for (auto* h : handlers()) {
        ok = h->Publish(topic, payload) && ok;
    }
    return ok;
}

bool Events::Publish(const std::string& topic, int value) {
    std::lock_guard<std::recursive_mutex> l(busLock());
    bool ok = true;
    for (auto* h : handlers()) {
        ok = h->Publish(topic, value) && ok;
    }
    return ok;
}

void Events::AddCallback(const std::string& pattern, Callback callback) {
    std::lock_guard<std::recursive_mutex> l(busLock());
    callbacks()[pattern] = std::move(callback);
    for (auto* h : handlers()) {
        h->RegisterCallback(pattern);
    }
}

void Events::RemoveCallback(const std::string& pattern) {
    std::lock_guard<std::recursive_mutex> l(busLock());
    for (auto* h : handlers()) {
        h->RemoveCallback(pattern);
    }
    callbacks().erase(pattern);
}

void Events::InvokeCallback(const std::string& pattern, const std::string& topic,
                            const std::string& payload) {
    Callback cb;
    {
        std::lock_guard<std::recursive_mutex> l(busLock());
        auto it = callbacks().find(pattern);
        if (it == callbacks().end()) {
            return;
        }
        cb = it->second;
    }
    // Run outside the lock: a callback may register patterns or publish.
    cb(topic, payload);
}
