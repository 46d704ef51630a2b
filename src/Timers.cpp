#include "Timers.h"

#include <algorithm>

#include "command.h"
#include "common.h"
#include "log.h"

Timers Timers::INSTANCE;

Timers::Timers() = default;

Timers::~Timers() = default;

Timers::TimerInfo* Timers::find(const std::string& id) {
    if (id.empty()) {
        return nullptr;
    }
    for (auto& t : timers) {
        if (t && t->id == id) {
            return t.get();
        }
    }
    return nullptr;
}

Timers::TimerInfo* Timers::findOrAdd(const std::string& id) {
    TimerInfo* t = find(id);
    if (!t) {
        timers.push_back(std::make_unique<TimerInfo>());
        t = timers.back().get();
        t->id = id;
    }
    return t;
}

void Timers::addTimer(const std::string& id, int64_t fireTimeMS,
                      const std::function<void()>& callback) {
    if (!callback) {
        LogWarn(VB_GENERAL, "Not adding timer \"%s\": it has no action\n", id.c_str());
        return;
    }
    std::lock_guard<std::mutex> l(lock);
    TimerInfo* t = findOrAdd(id);
    t->fireTimeMS = fireTimeMS;
    t->callback = callback;
    t->presetName.clear();
    updateTimers();
}

void Timers::addTimer(const std::string& id, int64_t fireTimeMS, const std::string& presetName) {
    if (presetName.empty()) {
        LogDebug(VB_GENERAL, "Not adding timer \"%s\": no preset name\n", id.c_str());
        return;
    }
    std::lock_guard<std::mutex> l(lock);
    TimerInfo* t = findOrAdd(id);
    t->fireTimeMS = fireTimeMS;
    t->presetName = presetName;
    updateTimers();
}

void Timers::addPeriodicTimer(const std::string& id, int64_t periodMS,
                              const std::function<void()>& callback) {
    if (!callback) {
        LogWarn(VB_GENERAL, "Not adding periodic timer \"%s\": it has no action\n", id.c_str());
        return;
    }
    int64_t first = GetTimeMS() + periodMS;
    std::lock_guard<std::mutex> l(lock);
    TimerInfo* t = findOrAdd(id);
    t->fireTimeMS = first;
    t->periodMS = periodMS;
    t->callback = callback;
    t->presetName.clear();
    updateTimers();
}

void Timers::stopPeriodicTimer(const std::string& id) {
    if (id.empty()) {
        return;
    }
    std::lock_guard<std::mutex> l(lock);
    for (auto& t : timers) {
        if (t && t->id == id) {
            t.reset();
            updateTimers();
            return;
        }
    }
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
        for (auto& t : timers) {
            if (!t || t->fireTimeMS >= now) {
                continue;
            }
            if (t->periodMS > 0) {
                actions.push_back({t->presetName, t->callback});
                // From this firing on: a late firing shifts the later ones.
                t->fireTimeMS = now + t->periodMS;
            } else {
                actions.push_back({t->presetName, std::move(t->callback)});
                finished.push_back(std::move(t));
            }
        }
        if (actions.empty()) {
            return;
        }
        updateTimers();
    }
    for (auto& a : actions) {
        if (!a.presetName.empty()) {
            CommandManager::INSTANCE.TriggerPreset(a.presetName);
        } else if (a.callback) {
            a.callback();
        }
    }
}

void Timers::updateTimers() {
    // Order does not matter: the last element fills each gap.
    for (size_t i = 0; i < timers.size();) {
        if (!timers[i]) {
            timers[i] = std::move(timers.back());
            timers.pop_back();
        } else {
            ++i;
        }
    }
    int64_t next = 0;
    for (size_t i = 0; i < timers.size(); ++i) {
        if (i == 0 || timers[i]->fireTimeMS < next) {
            next = timers[i]->fireTimeMS;
        }
    }
    m_nextFireTime.store(next, std::memory_order_relaxed);
    m_hasTimers.store(!timers.empty(), std::memory_order_relaxed);
}
