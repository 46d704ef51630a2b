#pragma once
// An entry that waits for its "duration" (seconds, fractions allowed) and
// then finishes. It can be paused: the time paused does not count.

#include "PlaylistEntryBase.h"

class PlaylistEntryPause : public PlaylistEntryBase {
public:
    PlaylistEntryPause(Playlist* playlist, PlaylistEntryBase* parent = nullptr);

    bool Init(Json::Value& config) override;
    bool StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Pause() override;
    bool IsPaused() override;
    void Resume() override;
    void Dump() override;
    Json::Value GetConfig() override;
    Json::Value GetMqttStatus() override;
    uint64_t GetLengthInMS() override;
    uint64_t GetElapsedMS() override;

private:
    int64_t durationMS = 0;
    int64_t startTime = 0;  // ms, moved forward by the time spent paused
    int64_t pausedTime = -1; // ms when paused, -1 while not paused
};
