#include "Scheduler.h"

#include "log.h"

Scheduler* scheduler = nullptr;

// Has no entries yet: the schedule file is read by the scheduler proper.

Scheduler::Scheduler() {}

Scheduler::~Scheduler() {}

void Scheduler::CheckIfShouldBePlayingNow(int ignoreRepeat, int skipEntry) {
    LogDebug(VB_SCHEDULE, "CheckIfShouldBePlayingNow(%d, %d)\n", ignoreRepeat, skipEntry);
}

void Scheduler::ScheduleProc() {}
