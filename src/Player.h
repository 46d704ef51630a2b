#pragma once
/*
 * Stand-in for the player front, which is built in its own unit and replaces
 * this file: only the status readers the running sequence asks are here.
 */

#include <atomic>

class Player {
public:
    static Player INSTANCE;

    // True while the current playlist plays (statuses 1, 2, 3 and 5).
    bool IsPlaying();
    // The current playlist's status; 1 is playing.
    int GetStatus();

    // Probe of the stand-in: the status the readers report (0 = idle).
    std::atomic<int> probeStatus{0};
};
