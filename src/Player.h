#pragma once
/*
 * Stand-in for the player front, holding only what the scheduler calls and
 * reads. The real unit replaces this file and Player.cpp; the scheduler's
 * tests use the members marked "stand-in only" to set the player's state and
 * to observe the calls.
 *
 * Not thread-safe: the scheduler calls it on the main loop, the tests on
 * their own thread.
 */

#include <ctime>
#include <string>
#include <vector>

// Playlist statuses as the player reports them.
enum PlaylistStatus {
    RIX_STATUS_IDLE = 0,
    RIX_STATUS_PLAYING = 1,
    RIX_STATUS_STOPPING_GRACEFULLY = 2,
    RIX_STATUS_STOPPING_GRACEFULLY_AFTER_LOOP = 3,
    RIX_STATUS_STOPPING_NOW = 4,
    RIX_STATUS_PAUSED = 5,
};

class Player {
public:
    static Player INSTANCE;

    int GetStatus() const { return status; }
    std::string GetPlaylistName() const { return playlistName; }
    int GetScheduleEntry() const { return scheduleEntry; }
    bool WasScheduled() const { return scheduleEntry != -1; }
    int GetRepeat() const { return repeat; }
    int GetStopMethod() const { return stopMethod; }

    // A start by hand (the scheduler never calls it; its tests do).
    bool StartPlaylist(const std::string& name, int repeat, int startPosition, int endPosition,
                       int priority);
    bool StartScheduledPlaylist(const std::string& name, int position, int repeat,
                                int scheduleEntry, int priority, time_t origStartTime,
                                time_t origStopTime, int stopMethod);
    void StopNow(int forceStop);
    void StopGracefully(int forceStop, int afterCurrentLoop);

    // Read by the scheduler directly.
    int priority = 0;
    time_t origStartTime = 0;
    time_t origStopTime = 0;
    time_t startTime = 0;
    time_t stopTime = 0;
    int stopMethod = 0;
    int forceStopped = 0;
    std::string forceStoppedPlaylist;

    // ---- stand-in only ------------------------------------------------------
    // One text per call, e.g. "StopNow(1)" or
    // "StartScheduledPlaylist(show,0,1,2,2,1700000000,1700003600,0)".
    std::vector<std::string> calls;
    // When false, StopNow leaves the status at "stopping now" (a player that
    // never reaches idle).
    bool stopNowReachesIdle = true;
    // When false, StartScheduledPlaylist fails (a playlist that cannot load).
    bool startSucceeds = true;
    // Ends a graceful stop, as the real player does when the current entry or
    // loop has finished.
    void FinishStopping() { status = RIX_STATUS_IDLE; }
    void Reset() { *this = Player(); }

    int status = RIX_STATUS_IDLE;
    std::string playlistName;
    int scheduleEntry = -1;
    int repeat = 0;
};
