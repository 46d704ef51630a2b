#pragma once
/*
 * Base of every playlist entry. A playlist owns its entries and drives them
 * from its own thread (the main loop): StartPlaying, then Process on every
 * pass until IsFinished, or Stop. Between a successful StartPlaying and
 * FinishPlay or Stop the entry is playing.
 *
 * Common keys of every element: "enabled" (default true: a disabled entry
 * is skipped) and "playOnce" (default false: when true the entry plays only
 * the first time it comes round in one load of its playlist).
 */

#include <cstdint>
#include <string>

#include <json/json.h>

class Playlist;

class PlaylistEntryBase {
public:
    PlaylistEntryBase(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    virtual ~PlaylistEntryBase();

    virtual bool Init(Json::Value& config);

    virtual bool StartPlaying();
    virtual int IsStarted();
    virtual int IsPlaying();
    virtual int IsFinished();

    virtual bool Prep();
    virtual int Process();
    virtual int Stop();

    virtual void Pause() {}
    virtual bool IsPaused() { return false; }
    virtual void Resume() {}

    virtual int HandleSigChild(int pid);

    virtual void Dump();

    virtual Json::Value GetConfig();
    virtual Json::Value GetMqttStatus();

    virtual std::string ReplaceMatches(std::string in);

    virtual uint64_t GetLengthInMS() { return 0; }
    virtual uint64_t GetElapsedMS() { return 0; }

    virtual int GetNextBranchType() { return 0; }
    virtual std::string GetNextSection() { return ""; }
    virtual int GetNextItem() { return 0; }
    virtual std::string GetNextData() { return ""; }

    // Whether the entry may play now: enabled, and not a play-once entry
    // that has already played.
    bool CanPlay();
    void FinishPlay();

    std::string type;      // "sequence", "pause", ... set by each constructor
    int positionIndex = 0; // 0-based over lead-in, main and lead-out; set by the loader
    bool isPrepared = false;

protected:
    Playlist* playlist;
    PlaylistEntryBase* parent;
    bool enabled = true;
    bool playOnce = false;
    int playCount = 0;
    bool isStarted = false;
    bool isPlaying = false;
    bool isFinished = false;
    Json::Value config; // the element as loaded
};
