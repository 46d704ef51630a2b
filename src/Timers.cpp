#include "Timers.h"

#include "common.h"

Timers Timers::INSTANCE;

void Timers::fireTimers() {
    if (hasTimers) {
        int64_t now = GetTimeMS();
        if (now >= nextTimer) {
            fireTimersInternal(now);
        }
    }
}

void Timers::fireTimersInternal(int64_t) {
    // Holds no timers yet: nothing adds any.
}
