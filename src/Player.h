#pragma once
/*
 * The single front for playlists.
 */

#include <string>

// Playlist statuses.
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

    void Init();

    int IsPlaying() const;
    int GetStatus() const;
    // One main-loop step while a playlist plays.
    int Process();
    void ProcessMedia();
    void Cleanup();

    int GetScheduleEntry() const { return scheduleEntry; }
    bool WasScheduled() const { return scheduleEntry != -1; }
    std::string GetPlaylistName() const;
    int GetPosition() const;

    // 1 when the last stop was requested by hand.
    int forceStopped = 0;

private:
    int scheduleEntry = -1;
};
