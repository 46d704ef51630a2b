/*
 * Keeps one-shot and periodic timers sorted by firing time and runs a timer's callback or command
 * preset once its time has passed. One map holds the timers by time, a second finds them by id,
 * and both change together under one lock. Adding goes through findOrAdd, filling in the fields,
 * place, and then updateTimers, which publishes the earliest time. Firing depends on fireTimers
 * being called repeatedly, and actions run on the thread that calls it.
 */
#include "Timers.h"

#include <utility>
#include <vector>

#include "command.h"
#include "common.h"
#include "log.h"

Timers Timers::INSTANCE;

Timers::Timers() = default;

Timers::~Timers() = default;

size_t Timers::count() {
    std::lock_guard<std::mutex> l(lock);
    return timers.size();
}

// Callers hold the lock. A known id gives back its existing timer, even at the cap; an empty id
// skips the lookup, so it makes a new timer each time, one that cannot be stopped by id. A new
// timer is filed under key 0 for the moment and must go through place.
Timers::TimerInfo* Timers::findOrAdd(const std::string& id, ByTime::iterator& where) {
    if (!id.empty()) {
        auto found = byId.find(id);
        if (found != byId.end()) {
            where = found->second;
            return where->second.get();
        }
    }
    if (timers.size() >= kMaxTimers) {
        if (!capLogged) {
            LogWarn(VB_GENERAL, "Not adding timer \"%s\": %zu timers exist, the most there may be\n",
                    id.c_str(), timers.size());
            capLogged = true;
        }
        return nullptr;
    }
    auto t = std::make_unique<TimerInfo>();
    t->id = id;
    TimerInfo* raw = t.get();
    where = timers.emplace(0, std::move(t));
    if (!id.empty()) {
        byId[id] = where;
    }
    return raw;
}

// A map key cannot change in place, so the node is taken out, rekeyed and put back. The TimerInfo
// keeps its address, but the old iterator is no longer valid, hence the new one stored in byId.
void Timers::place(ByTime::iterator where) {
    auto node = timers.extract(where);
    node.key() = node.mapped()->fireTimeMS;
    auto placed = timers.insert(std::move(node));
    if (!placed->second->id.empty()) {
        byId[placed->second->id] = placed;
    }
}

void Timers::erase(ByTime::iterator where) {
    if (!where->second->id.empty()) {
        byId.erase(where->second->id);
    }
    timers.erase(where);
    if (timers.size() < kMaxTimers) {
        capLogged = false;
    }
}

bool Timers::addTimer(const std::string& id, int64_t fireTimeMS,
                      const std::function<void()>& callback) {
    if (!callback) {
        LogWarn(VB_GENERAL, "Not adding timer \"%s\": it has no action\n", id.c_str());
        return false;
    }
    std::lock_guard<std::mutex> l(lock);
    ByTime::iterator where;
    TimerInfo* t = findOrAdd(id, where);
    if (!t) {
        return false;
    }
    t->fireTimeMS = fireTimeMS;
    t->callback = callback;
    // Firing looks at the preset name first, so one left from an earlier use of this id would run
    // instead of the callback.
    t->presetName.clear();
    place(where);
    updateTimers();
    return true;
}

bool Timers::addTimer(const std::string& id, int64_t fireTimeMS, const std::string& presetName) {
    if (presetName.empty()) {
        LogDebug(VB_GENERAL, "Not adding timer \"%s\": no preset name\n", id.c_str());
        return false;
    }
    std::lock_guard<std::mutex> l(lock);
    ByTime::iterator where;
    TimerInfo* t = findOrAdd(id, where);
    if (!t) {
        return false;
    }
    t->fireTimeMS = fireTimeMS;
    t->presetName = presetName;
    place(where);
    updateTimers();
    return true;
}

bool Timers::addPeriodicTimer(const std::string& id, int64_t periodMS,
                              const std::function<void()>& callback) {
    if (!callback) {
        LogWarn(VB_GENERAL, "Not adding periodic timer \"%s\": it has no action\n", id.c_str());
        return false;
    }
    int64_t first = GetTimeMS() + periodMS;
    std::lock_guard<std::mutex> l(lock);
    ByTime::iterator where;
    TimerInfo* t = findOrAdd(id, where);
    if (!t) {
        return false;
    }
    t->fireTimeMS = first;
    t->periodMS = periodMS;
    t->callback = callback;
    t->presetName.clear();
    place(where);
    updateTimers();
    return true;
}

void Timers::stopPeriodicTimer(const std::string& id) {
    if (id.empty()) {
        return;
    }
    std::lock_guard<std::mutex> l(lock);
    auto found = byId.find(id);
    if (found == byId.end()) {
        return;
    }
    erase(found->second);
    updateTimers();
}

void Timers::fireTimers() {
    if (!hasTimers()) {
        return;
    }
    int64_t now = GetTimeMS();
    if (now >= nextFireTime()) {
        fireTimersInternal(now);
    }
}

void Timers::fireTimersInternal(int64_t now) {
    struct Action {
        std::string presetName;
        std::function<void()> callback;
    };
    // Actions are copies: a running action may stop or change its own timer.
    std::vector<Action> actions;
    std::vector<std::unique_ptr<TimerInfo>> finished; // one-shots, deleted after their action
    {
        std::lock_guard<std::mutex> l(lock);
        std::vector<ByTime::iterator> periodic;
        for (auto it = timers.begin(); it != timers.end() && it->first < now;) {
            TimerInfo* t = it->second.get();
            // With a period of 1000, a timer due at 5000 but fired at 5030 comes next at 6030. Its
            // callback is copied, not moved, since later firings need it.
            if (t->periodMS > 0) {
                actions.push_back({t->presetName, t->callback});
                // From this firing on: a late firing shifts the later ones.
                t->fireTimeMS = now + t->periodMS;
                periodic.push_back(it++);
            } else {
                actions.push_back({t->presetName, std::move(t->callback)});
                if (!t->id.empty()) {
                    // Has to go along with the map entry, or byId would keep a dangling iterator.
                    byId.erase(t->id);
                }
                finished.push_back(std::move(it->second));
                it = timers.erase(it);
            }
        }
        // Possible because fireTimers compared the time before this lock was taken: another thread
        // may have stopped or moved the timer since.
        if (actions.empty()) {
            return;
        }
        // Re-filed after the walk, so a re-armed timer is not met again.
        for (auto it : periodic) {
            place(it);
        }
        updateTimers();
        if (timers.size() < kMaxTimers) {
            capLogged = false;
        }
    }
    // The lock is released by now: an action may call addTimer or stopPeriodicTimer, which take
    // the same non-recursive mutex and would otherwise deadlock.
    for (auto& a : actions) {
        if (!a.presetName.empty()) {
            CommandManager::INSTANCE.TriggerPreset(a.presetName);
        } else if (a.callback) {
            a.callback();
        }
    }
}

void Timers::updateTimers() {
    m_nextFireTime.store(timers.empty() ? 0 : timers.begin()->first, std::memory_order_relaxed);
    m_hasTimers.store(!timers.empty(), std::memory_order_relaxed);
}
