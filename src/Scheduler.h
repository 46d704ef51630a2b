#pragma once
/*
 * The scheduler: starts and stops playlists and commands as the schedule says.
 */

class Scheduler {
public:
    Scheduler();
    ~Scheduler();

    // Starts the entry that should be playing now, unless it is skipEntry.
    void CheckIfShouldBePlayingNow(int ignoreRepeat = 0, int skipEntry = -1);
    // One main-loop step.
    void ScheduleProc();
};

extern Scheduler* scheduler;
