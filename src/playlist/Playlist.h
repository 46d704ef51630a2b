#pragma once
/*
 * A playlist: entries in three sections (lead-in, main, lead-out) loaded
 * from "playlists/<name>.json" in the media directory, or made on the fly
 * for a bare sequence or media file, and the state machine that plays them.
 *
 * Threads: the main loop drives Process(); HTTP, MQTT and the command socket
 * reach the same object through the Player. The plain `mutex` serialises
 * the operations that change the playlist: each public operation takes it
 * once and works through private ...Locked() helpers, so no path takes it
 * twice. Calls into a parent or an inserted child take that playlist's own
 * lock. What may call back into the player (command presets, plug-in
 * callbacks, the command of a command entry) never runs under a playlist
 * lock: it waits until the calling thread has released its last one
 * (RunWhenPlaylistsUnlocked).
 *
 * Ownership: the playlist owns its entries. Entries removed by Cleanup()
 * are kept until the next Process() pass (or the destructor), because the
 * entry whose action caused the clean-up (a command that stops its own
 * playlist) may still be running.
 */

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "common.h"
#include "JsonSink.h"

class PlaylistEntryBase;


// Runs `action` at once when the calling thread holds no playlist lock;
// otherwise queues it, and the thread runs it right after it has released
// its last playlist lock, in the order queued. For actions that may call
// back into the player or a playlist.
void RunWhenPlaylistsUnlocked(std::function<void()> action);

// The name under which a media file exists in "music" or "videos" (as given,
// or with characters outside the allowed set removed), or empty.
std::string sanitizeMediaName(std::string name);

class Playlist {
public:
    explicit Playlist(Playlist* parent = nullptr);
    ~Playlist();

    // ---- loading -------------------------------------------------------------
    int Load(const char* name);
    int Load(Json::Value& json);
    Json::Value LoadJSON(const char* path);
    int LoadJSONIntoPlaylist(std::vector<PlaylistEntryBase*>& section, const Json::Value& elements);
    // The caller owns the entry; none for an unknown type or a failed Init.
    PlaylistEntryBase* LoadPlaylistEntry(Json::Value element);
    int ReloadPlaylist();
    void ReloadIfNeeded();
    int FileHasBeenModified();

    Json::Value GetInfo();
    Json::Value GetConfig();
    std::string GetConfigStr();
    int Cleanup();
    // Cleanup() under the lock, and only when the playlist is idle: the main
    // loop's clean-up after an end must not empty a playlist that another
    // thread has started meanwhile.
    int CleanupIfIdle();
    void Dump();

    // ---- playback --------------------------------------------------------------
    int Play(const char* name, int position = 0, int repeat = -1, int scheduleEntry = -1,
             int endPosition = -1);
    int Start();
    int Process();
    int StopNow(int forceStop = 0);
    int StopGracefully(int forceStop = 0, int afterCurrentLoop = 0);
    void SetIdle(bool idle = true);
    void Pause();
    void Resume();
    void NextItem();
    void PrevItem();
    void RestartItem();
    void SetPosition(int position);
    void SetRepeat(int repeat);
    int InsertPlaylistAsNext(const std::string& name, int position = 0, int endPosition = -1);
    int InsertPlaylistImmediate(const std::string& name, int position = 0, int endPosition = -1);
    Playlist* SwitchToInsertedPlaylist(bool replace);
    void SwitchToMainPlaylist();
    void SwitchToLeadOut();
    void RandomizeMainPlaylist();
    int WillStopAfterCurrent();
    void ProcessMedia();

    int IsPlaying() const;
    int getPlaylistStatus() const { return status; }

    // ---- status ----------------------------------------------------------------
    int GetPosition();
    int GetSize();
    // The 0-based position of the entry `ms` falls in, counting the entries
    // with a length in lead-in, main and lead-out order; `ms` becomes the
    // offset inside it. Past the end: -1 and `ms` = 0.
    int FindPosForMS(uint64_t& ms);
    // The sequence and media names of the entry at 0-based `position`; both
    // stay as they are when no entry is there or it plays neither.
    void GetFilenamesForPos(int position, std::string& sequenceName, std::string& mediaName);
    Json::Value GetCurrentEntry();
    Json::Value GetMqttStatusJSON();
    // Adds the playlist keys of the daemon status to `status`; takes `mutex`.
    void GetCurrentStatus(Json::Value& status);
    // What those keys show, read under `mutex` so the lock is held only for
    // the reading: status pollers run on many threads at once.
    struct StatusValues {
        bool active = false; // false: idle, the other members unused
        int repeat = 0;
        std::string description;
        std::string name;
        std::string type;
        int size = 0;
        int position = 0;
        std::string sequenceName;
        std::string songName;
        int64_t elapsed = 0;   // s
        int64_t remaining = 0; // s
    };
    StatusValues GetStatusValues();
    static void AddStatusKeys(const StatusValues& values, Json::Value& status);
    static void AddStatusKeys(const StatusValues& values, JsonSink& status);
    std::string ReplaceMatches(std::string in);
    bool MQTTHandler(std::string topic, std::string payload);

    // Time from the start to now, over the entries with a length (0-based
    // `position`); `position` -1 and 0 ms when idle. Take `mutex`.
    uint64_t GetCurrentPosInMS(int& position, uint64_t& entryElapsedMS);
    uint64_t GetCurrentPosInMS();
    // Time from the start to the entry at 0-based `position`; the total when
    // no entry is there.
    uint64_t GetPosStartInMS(int position);

    // ---- state -----------------------------------------------------------------
    int status = 0; // 0 idle, 1 playing, 2 stopping gracefully, 3 after loop, 4 now, 5 paused
    Playlist* parent;
    std::string filename;
    std::string name;
    std::string desc;
    int repeat = 0;
    int loop = 0;
    int loopCount = 0;
    int random = 0;
    int blankBetweenSequences = 0;
    int blankBetweenIterations = 0;
    int blankAtEnd = 1;
    int64_t startTime = 0;
    int subPlaylistDepth = 0;
    // Depth at which this playlist's own loads start: a playlist played by
    // an entry of another counts on from there.
    int nestingBase = 0;
    // Playlist files read by the load in progress; bounded so that files
    // that include themselves many times cannot hold the lock for long.
    int filesRead = 0;
    bool depthErrorLogged = false; // once per load, however many includes hit it
    // Files of the playlists this one was inserted into, outermost first:
    // a branch that inserts one of them again nests only so deep.
    std::vector<std::string> insertChain;
    int scheduleEntry = -1;
    int forceStop = 0;
    int endPosition = -1;
    time_t fileTime = 0;
    Json::Value configCache;
    time_t configTime = 0;
    Json::Value playlistInfo;
    std::string currentState = "idle";
    std::string currentSection = "New";
    int sectionPosition = 0;
    int startPosition = 0;
    std::string insertedPlaylist;
    int insertedPosition = 0;
    int insertedEndPosition = -1;
    std::string pendingPlaylist;
    int pendingPosition = 0;
    int pendingRepeat = -1;
    int pendingScheduleEntry = -1;
    int pendingEndPosition = -1;
    std::mutex mutex;
    std::vector<PlaylistEntryBase*> leadIn;
    std::vector<PlaylistEntryBase*> mainPlaylist;
    std::vector<PlaylistEntryBase*> leadOut;
    std::vector<PlaylistEntryBase*>* currentEntries = nullptr;

private:
    // Holds `mutex`; counts the playlist locks the thread holds, and runs the
    // queued unlocked actions when the last one is released.
    class Lock {
    public:
        explicit Lock(Playlist& p);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        Playlist& owner;
    };

    // The bodies of the public operations; `mutex` held.
    int PlayLocked(const std::string& name, int position, int repeat, int scheduleEntry,
                   int endPosition);
    int StartLocked();
    // Sets `inserted` to the playlist it switched to, whose pass the caller
    // runs once this one's lock is released.
    int ProcessLocked(Playlist*& inserted);
    // `switching`: the stop is the first half of starting another playlist
    // in this one; the status stays "stopping now" (not idle) in between.
    int StopNowLocked(int forceStop, bool switching = false);
    void SetIdleLocked(bool idle, bool switching);
    void PauseLocked();
    void ResumeLocked();
    int InsertPlaylistAsNextLocked(const std::string& name, int position, int endPosition);
    void SwitchToMainPlaylistLocked();
    void SwitchToLeadOutLocked();
    int LoadLocked(const std::string& name);
    int ReloadPlaylistLocked();
    void ReloadIfNeededLocked();
    Json::Value GetInfoLocked();
    Json::Value GetConfigLocked();
    int GetPositionLocked();
    int GetSizeLocked();
    Json::Value GetCurrentEntryLocked();

    PlaylistEntryBase* CurrentEntry(); // null when none is current
    void SetSection(std::vector<PlaylistEntryBase*>* section);
    void TriggerPlaylistPreset(const char* preset);
    void NotifyPlugins(const char* action);
    void EndOfMainSectionAfterReload();
    void RunPendingPlay();
    void DeleteRetiredEntries();
    int ChooseItem(int target);

    // Handed back to its parent or replaced: a request that still reaches
    // this object goes to the playlist that runs now.
    bool retired = false;
    // Made on the fly for a media file: there is no playlist file to watch.
    bool mediaOnTheFly = false;
    std::vector<PlaylistEntryBase*> retiredEntries;
};

// The sequence and media file names an entry plays; only the names its type
// has are changed.
void GetFilenames(PlaylistEntryBase* entry, std::string& sequenceName, std::string& mediaName);

// The deprecated "/playlist/<name|repeat|sectionPosition>/set" topics, for
// the playlist that runs now; registered by each playlist while the bus has a
// broker connection (again replaces the earlier registration).
void RegisterDeprecatedPlaylistTopics();

// The playlist that runs now (the end of the chain of inserted playlists).
extern Playlist* playlist;
// Playlists that ended, deleted at the start of the Player's next pass.
// A reference to a vector that is never destroyed, so that it may be used
// during static destruction in any order.
extern std::vector<Playlist*>& PL_CLEANUPS;
