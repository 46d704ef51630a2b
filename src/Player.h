#pragma once
/*
 * The daemon's single front for playlists: the main loop, the scheduler,
 * the command socket, HTTP, MultiSync and the event bus reach the running
 * playlist only through Player::INSTANCE. The player owns the top-level
 * playlist, remembers how and until when the current playlist was started,
 * carries out a scheduled stop, and answers the playlist status.
 *
 * Threads: Process() runs on the main loop; the start and stop forms, the
 * forwarders and GetStatusJSON() are also called from HTTP, MQTT and the
 * command socket. `chainLock` keeps the chain of playlists (the global
 * `playlist` and PL_CLEANUPS) still while one of them is in use, so a
 * playlist is never deleted under another thread. GetStatus() and
 * IsPlaying() take no lock: the channel-output thread asks them while it
 * holds the sequence's lock.
 *
 * Its seconds (start times, the scheduled stop) come from the schedule's
 * clock (ScheduleClock.h), so a window's end means the same second to the
 * player as to the scheduler that set it.
 *
 * The player is also the "/player" resource of the HTTP API.
 */

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include <json/json.h>

#include "httpserver/httpserver.h"

class JsonSink;
class Playlist;

// Playlist statuses, as GetStatus() reports them.
enum PlaylistStatus {
    RIX_STATUS_IDLE = 0,
    RIX_STATUS_PLAYING = 1,
    RIX_STATUS_STOPPING_GRACEFULLY = 2,
    RIX_STATUS_STOPPING_GRACEFULLY_AFTER_LOOP = 3,
    RIX_STATUS_STOPPING_NOW = 4,
    RIX_STATUS_PAUSED = 5,
};

// The player is also the "/player" resource of the HTTP API: GET of
// "/player" or "/player/status" answers the status JSON, every other path and
// every POST or PUT answers 404.
class Player : public httpserver::http_resource {
public:
    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_PUT(const httpserver::http_request& req) override;

    static Player INSTANCE;

    Player();
    ~Player();

    // Registers "/set/playlist/#" and creates the top-level playlist.
    void Init();

    int StartPlaylist(const std::string& name, int repeat = -1, int startPosition = 0,
                      int endPosition = -1, int priority = 0);
    int StartScheduledPlaylist(const std::string& name, int position, int repeat,
                               int scheduleEntry, int priority, time_t origStartTime,
                               time_t origStopTime, int stopMethod);
    void StopNow(int forceStop = 0);
    void StopGracefully(int forceStop = 0, int afterCurrentLoop = 0);
    bool AdjustPlaylistStopTime(int seconds);

    // One main-loop step while a playlist plays.
    int Process();

    Json::Value GetStatusJSON();

    // ---- forwarders to the running playlist ------------------------------------
    void ProcessMedia();
    int IsPlaying();
    int GetStatus();
    int GetPosition();
    Json::Value GetInfo();
    Json::Value GetConfig();
    Json::Value GetMqttStatusJSON();
    // The current playlist's keys of the daemon status; the idle texts when
    // there is no playlist.
    void GetCurrentStatus(Json::Value& status);
    void GetCurrentStatus(JsonSink& status);
    int Load(const std::string& name);
    // Positions in the current playlist by time (Playlist::FindPosForMS);
    // -1 when there is none.
    int FindPosForMS(uint64_t& ms);
    void GetFilenamesForPos(int position, std::string& sequenceName, std::string& mediaName);
    int Start();
    void RestartItem();
    void NextItem();
    void PrevItem();
    void Pause();
    void Resume();
    int Cleanup();
    int InsertPlaylistAsNext(const std::string& name, int position = 0, int endPosition = -1);
    int InsertPlaylistImmediate(const std::string& name, int position = 0, int endPosition = -1);

    int GetRepeat();
    int GetScheduleEntry();
    bool WasScheduled();
    int64_t GetFileTime();
    std::string GetPlaylistName();
    int GetStopMethod() const { return stopMethod; }

    // The "/set/playlist/#" handler; the topic is relative to the topic base.
    void PlaylistTopicCallback(const std::string& topic, const std::string& payload);
    // A playlist topic relative to "playlist/" ("name/set", ...), handed to
    // the playlist that runs now.
    void PlaylistMQTT(const std::string& topic, const std::string& payload);

    // True for "/player" paths that answer the status: one component, or
    // two whose second is "status".
    static bool IsStatusPath(const std::string& path);

    // Read by the scheduler.
    std::string playlistName;
    time_t lastProcessTime;
    time_t origStartTime = 0;
    time_t origStopTime = 0;
    time_t startTime = 0;
    time_t stopTime = 0;
    int stopMethod = 0;
    int priority = 0;
    int forceStopped = 0;
    std::string forceStoppedPlaylist;

private:
    struct DeferredStart {
        std::string name;
        int position = 0;
        int repeat = -1;
        int scheduleEntry = -1;
    };
    void DrainCleanups();
    void StartDeferred();

    std::recursive_mutex chainLock;
    // A scheduled start that waits for the graceful stop of the playlist it
    // interrupts; empty name when none waits.
    DeferredStart deferred;
};
