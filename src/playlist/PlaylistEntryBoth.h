#pragma once
// A playlist entry that plays a sequence together with its audio or video:
// the media's clock times the lights. It ends when either part ends. Media
// that can't be initialised or prepared leaves the sequence to play alone,
// timed by its own clock.

#include <mutex>
#include <string>

#include "PlaylistEntryBase.h"

class PlaylistEntryMedia;
class PlaylistEntrySequence;

class PlaylistEntryBoth : public PlaylistEntryBase {
public:
    PlaylistEntryBoth(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryBoth() override;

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

    PlaylistEntrySequence* getSequence() { return sequenceEntry; }
    PlaylistEntryMedia* getMedia() { return mediaEntry; }

    std::string sequenceName;
    std::string mediaName;

private:
    void dropMedia();

    PlaylistEntrySequence* sequenceEntry = nullptr;
    PlaylistEntryMedia* mediaEntry = nullptr;
    std::recursive_mutex mutex;
};
