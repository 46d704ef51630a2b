#include "ScheduleClock.h"

#include <atomic>

namespace {

time_t WallClock() {
    return time(nullptr);
}

// Atomic so that status readers on other threads never see a torn pointer;
// constant-initialised, so the static player may read it before main.
std::atomic<ScheduleTimeSource> timeSource{&WallClock};

} // namespace

void SetScheduleTimeSource(ScheduleTimeSource source) {
    timeSource.store(source ? source : &WallClock);
}

time_t GetScheduleTime() {
    return timeSource.load()();
}
