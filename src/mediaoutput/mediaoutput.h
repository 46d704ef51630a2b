#pragma once
/*
 * The media-output module: the base of the media players, the current
 * playlist output with its lock and status record, the volume, the choice of
 * player for a file and the calls the sync follower makes.
 *
 * Media names from entries, commands, MQTT and sync packets resolve only
 * inside the media directory's "music" and "videos" folders
 * (ResolveMediaPath): a name from a peer never opens another file.
 */

#include <mutex>
#include <string>

// Media statuses.
constexpr int MEDIAOUTPUTSTATUS_IDLE = 0;
constexpr int MEDIAOUTPUTSTATUS_PLAYING = 1;

struct MediaOutputStatus {
    int status = MEDIAOUTPUTSTATUS_IDLE; // 1 while media plays
    int secondsElapsed = 0;
    int subSecondsElapsed = 0;
    int secondsRemaining = 0;
    int subSecondsRemaining = 0;
    int minutesTotal = 0;
    int secondsTotal = 0;
    float mediaSeconds = 0.0f;
};

// One open media file; the concrete players derive from it.
class MediaOutputBase {
public:
    MediaOutputBase() = default;
    virtual ~MediaOutputBase();
    MediaOutputBase(const MediaOutputBase&) = delete;
    MediaOutputBase& operator=(const MediaOutputBase&) = delete;

    // Offset in ms; 0 or less plays from the start. 1 when playback started.
    virtual int Start(int msTime = 0) = 0;
    virtual int Stop() = 0;
    // 1 while playing.
    virtual int Process() = 0;
    // The master's position in seconds; players that follow one override it.
    virtual int AdjustSpeed(float masterMediaPosition);
    // 0 to 100.
    virtual void SetVolume(int volume);
    virtual int Close() { return 0; }
    virtual int IsPlaying() = 0;

protected:
    // The start of a player's constructor: points it at status, reset to
    // idle at 0 s, and resolves the media. On success the player takes the
    // name and the full path is returned; empty (logged) when the name
    // resolves to no media file.
    std::string OpenMedia(const std::string& mediaFilename, MediaOutputStatus* status);

public:
    std::string m_mediaFilename;                 // as given, for matching and logs
    MediaOutputStatus* m_mediaOutputStatus = nullptr;
    int m_childPID = 0; // the players here run no child process
};

void InitMediaOutput();
// Stops every media the module started (commands included) before the
// players' libraries go away.
void CleanupMediaOutput();
// Closes the current media output, if any. Takes mediaOutputLock.
void CloseMediaOutput();

// The current output (owned here) or null; guarded by mediaOutputLock.
extern MediaOutputBase* mediaOutput;
extern std::recursive_mutex mediaOutputLock;
extern MediaOutputStatus mediaOutputStatus;

// 0 to 100; setVolume clamps what it is given, since callers pass numbers
// parsed from text unchecked. The players scale what they play by it.
int getVolume();
void setVolume(int volume);

// `ext` is the text after the last '.', in any letter case.
bool IsExtensionAudio(const std::string& ext);
bool IsExtensionVideo(const std::string& ext);

// The full path of a media name: a relative name inside "music", then
// "videos", or a full path that lies inside one of them (as random draws
// give). Empty when the name resolves to no regular file there.
std::string ResolveMediaPath(const std::string& name);

// A player for the file, or null when its extension is neither audio nor
// video. Video to "--HDMI--"/"HDMI", and every file in remote mode, go to the
// libvlc player (only it follows a master); the rest to the SDL player.
MediaOutputBase* CreateMediaOutput(const std::string& mediaFilename, const std::string& videoOut);

// The sync follower's side (remote mode): open the named media as the
// current output, start it, ask whether it is the one playing, and hand the
// master's position to it.
bool OpenMediaOutput(const std::string& filename);
bool StartMediaOutput(const std::string& filename);
bool MatchesRunningMediaFilename(const std::string& filename);
void UpdateMasterMediaPosition(const std::string& filename, float seconds);
