#pragma once
/*
 * Named timers that run a callback or fire a command preset at a wall-clock
 * time in milliseconds, once or periodically.
 *
 * Any thread may add or stop timers; the main loop fires the due ones after
 * each pass, so actions run on the main thread with the loop's resolution.
 * Actions run without the registry's lock: an action may add or stop timers,
 * itself included.
 *
 * Timers are kept ordered by fire time (and found by id through an index),
 * so adding, moving and stopping cost O(log n) and firing looks only at the
 * due ones. At most kMaxTimers exist at once: any client can add timers, and
 * an add past the cap is refused (false, logged).
 */

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class Timers {
public:
    static Timers INSTANCE;

    // Enough for every preset, plug-in and MultiSync timer a show uses.
    static constexpr size_t kMaxTimers = 4096;

    Timers();
    ~Timers(); // remaining timers are deleted without firing
    Timers(const Timers&) = delete;
    Timers& operator=(const Timers&) = delete;

    // Each add returns false (logged) when nothing was added: no action, or
    // a new timer past kMaxTimers. Moving an existing id always works.
    //
    // A one-shot timer. A non-empty id that exists moves that timer: new fire
    // time and callback, preset name cleared. An empty id always adds.
    bool addTimer(const std::string& id, int64_t fireTimeMS, const std::function<void()>& callback);
    // A one-shot timer that fires the preset; nothing for an empty preset name.
    bool addTimer(const std::string& id, int64_t fireTimeMS, const std::string& presetName);
    // First due at now + period, re-armed after each firing.
    bool addPeriodicTimer(const std::string& id, int64_t periodMS,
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
    size_t count();

    struct TimerInfo {
        std::string id;
        int64_t fireTimeMS = 0;
        int64_t periodMS = 0; // 0: one-shot
        std::string presetName;
        std::function<void()> callback; // used when presetName is empty
    };

private:
    using ByTime = std::multimap<int64_t, std::unique_ptr<TimerInfo>>;

    // Lock held. The timer of a non-empty id that exists, else a new one
    // with only its id; null past the cap. Set fields, then call place().
    TimerInfo* findOrAdd(const std::string& id, ByTime::iterator& where);
    // Lock held: files the timer at `where` under its (new) fire time.
    void place(ByTime::iterator where);
    void erase(ByTime::iterator where);
    void updateTimers(); // lock held

    std::atomic<bool> m_hasTimers{false};
    std::atomic<int64_t> m_nextFireTime{0};
    ByTime timers;                                       // by fire time
    std::unordered_map<std::string, ByTime::iterator> byId; // named timers
    bool capLogged = false; // the cap's warning is logged once per time it is reached
    std::mutex lock;
};
