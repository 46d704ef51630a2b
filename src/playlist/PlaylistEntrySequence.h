#pragma once
// A playlist entry that plays one sequence file without media through the
// one running sequence (the global `sequence`). It pauses by closing the
// sequence and remembering the frame, and resumes by reopening there.

#include "PlaylistEntryBase.h"

class PlaylistEntrySequence : public PlaylistEntryBase {
public:
    PlaylistEntrySequence(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntrySequence() override;

    bool Init(Json::Value& config) override;
    // Opens the sequence at `frame` without starting it.
    bool PreparePlay(int frame = 0);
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

    int64_t startTime = 0;    // ms; moved back on resume by the time already played
    bool adjustTiming = true; // servo the output from this entry's clock
    bool prepared = false;    // the file is open in `sequence` for this entry
    int duration = 0;         // ms; 0 = not read yet
    int stepTime = 50;        // ms
    std::string sequenceName; // relative to the media "sequences" folder
    int pausedFrame = -1;     // -1 = not paused
};
