#pragma once
/*
 * Named one-shot and periodic timers, fired by the main loop after each pass.
 */

#include <atomic>
#include <cstdint>

class Timers {
public:
    static Timers INSTANCE;

    // Main loop only: fires what is due. Costs one flag test when nothing is.
    void fireTimers();
    void fireTimersInternal(int64_t now);

private:
    std::atomic<bool> hasTimers{false};
    std::atomic<int64_t> nextTimer{0};
};
