#pragma once
/*
 * Named timers that run a callback or fire a command preset at a wall-clock
 * time in milliseconds, once or periodically.
 *
 * Any thread may add or stop timers; the main loop fires the due ones after
 * each pass, so actions run on the main thread with the loop's resolution.
 * Actions run without the registry's lock: an action may add or stop timers,
 * itself included.
 */

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Timers {
public:
    static Timers INSTANCE;

    Timers();
    ~Timers(); // remaining timers are deleted without firing
    Timers(const Timers&) = delete;
    Timers& operator=(const Timers&) = delete;

    // A one-shot timer. A non-empty id that exists moves that timer: new fire
    // time and callback, preset name cleared. An empty id always adds.
    void addTimer(const std::string& id, int64_t fireTimeMS, const std::function<void()>& callback);
    // A one-shot timer that fires the preset; nothing for an empty preset name.
    void addTimer(const std::string& id, int64_t fireTimeMS, const std::string& presetName);
    // First due at now + period, re-armed after each firing.
    void addPeriodicTimer(const std::string& id, int64_t periodMS,
                          const std::function<void()>& callback);
    // Removes the timer with that id, periodic or not.
    void stopPeriodicTimer(const std::string& id);

    // Main loop, each pass: one flag test, and one clock reading when timers
    // exist; the list is looked at only once the earliest timer is due.
    void fireTimers();
    // Fires every timer due strictly before `now` (milliseconds). Periodic
    // timers are re-armed at now + period; missed periods are not caught up.
    void fireTimersInternal(int64_t now);

    // Read without the lock; at most one change old.
    bool hasTimers() const { return m_hasTimers.load(std::memory_order_relaxed); }
    int64_t nextFireTime() const { return m_nextFireTime.load(std::memory_order_relaxed); }

    struct TimerInfo {
        std::string id;
        int64_t fireTimeMS = 0;
        int64_t periodMS = 0; // 0: one-shot
        std::string presetName;
        std::function<void()> callback; // used when presetName is empty
    };

private:
    TimerInfo* find(const std::string& id); // lock held
    TimerInfo* findOrAdd(const std::string& id); // lock held; a new one has only its id
    void updateTimers();                    // lock held

    std::atomic<bool> m_hasTimers{false};
    std::atomic<int64_t> m_nextFireTime{0};
    std::vector<std::unique_ptr<TimerInfo>> timers; // order not significant
    std::mutex lock;
};
