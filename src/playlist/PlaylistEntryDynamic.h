#pragma once
/*
 * An entry that decides what to play when its turn comes: it reads a JSON
 * text from a source ("subType" "file", "url", "plugin" or "command"),
 * builds ordinary entries from it and plays them one after another. With
 * "drainQueue" it reads again after the last one until the source yields
 * nothing playable. Plug-in sources also hear, through two more page calls,
 * when the next item is about to be fetched and when it has started.
 *
 * Web reads never block the main loop: each request runs while the
 * playlist passes (the entry stays current until the answer or the
 * time-out) and Stop drops it at once. What comes from the web is
 * untrusted: at most 1 MiB within 5 s, and one element that does not load
 * (an unknown type, a name outside the media folders) rejects the read.
 *
 * Threads: the thread that runs the playlist, under its lock; status
 * readers see the sub-entries under the same lock.
 */

#include <memory>
#include <string>
#include <vector>

#include "PlaylistEntryBase.h"
#include "PlaylistHttpTransfer.h"

class PlaylistEntryDynamic : public PlaylistEntryBase {
public:
    PlaylistEntryDynamic(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryDynamic() override;

    bool Init(Json::Value& config) override;
    bool StartPlaying() override;
    bool Prep() override;
    int Process() override;
    int Stop() override;
    void Dump() override;
    Json::Value GetConfig() override;

    // The sub-entry that plays; null when there is none.
    PlaylistEntryBase* GetCurrentEntry();

    // Builds the sub-entries from dynamic data; false (logged) leaves the
    // entry without any when the text parsed, as before when it did not.
    bool ReadFromString(const std::string& text);

private:
    enum class Phase { Idle, Preparing, Loading, Playing };

    // Prepare, read, start: the start of every cycle. False when the entry
    // has finished already.
    bool BeginCycle();
    bool ReadSource();
    bool AfterRead(bool ok);
    bool ReadFromFile();
    bool ReadFromURL(const std::string& url);
    bool ReadFromPlugin();
    bool ReadFromCommand();
    bool PrepPlugin();
    bool StartedPlugin();
    bool Started();
    std::string PluginURL(const char* command) const;
    bool Request(const std::string& url);
    void ClearPlaylistEntries();

    std::string m_subType;
    std::string m_data;
    int m_drainQueue = 0;
    std::string m_pluginHost;
    std::vector<std::unique_ptr<PlaylistEntryBase>> m_playlistEntries;
    int m_currentIndex = -1;

    PlaylistHttpTransfer transfer; // one request at a time, cookies kept
    Phase phase = Phase::Idle;
    // What follows the started call still in flight after the last
    // sub-entry: the next cycle (drain) or the end, so the source hears
    // the calls of one item whole and in order.
    enum class AfterStarted { Nothing, Cycle, Finish };
    AfterStarted afterStarted = AfterStarted::Nothing;
};
