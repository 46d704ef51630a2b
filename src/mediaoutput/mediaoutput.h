#pragma once
/*
 * The media-output module's outside layer: the current media output, its
 * lock and status record, the volume, and the tests of file extensions that
 * tell audio and video apart. No audio or video player is built yet.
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
    virtual ~MediaOutputBase() = default;
    virtual int Start(int msTime = 0) = 0;
    virtual int Stop() = 0;
    virtual int Process() = 0;
    virtual int Close() { return 1; }
    virtual int IsPlaying() = 0;

    std::string m_mediaFilename;
};

void InitMediaOutput();
void CleanupMediaOutput();
// Closes the current media output, if any. Takes mediaOutputLock.
void CloseMediaOutput();

// The least layer a remote follows a master's media through; playback fills
// in the players behind it. Names are plain file names inside "music" or
// "videos" (anything else is refused with an error); each call takes
// mediaOutputLock.
// Opens `filename` for playing; false when it cannot (no player for it yet).
bool OpenMediaOutput(const std::string& filename);
// Starts `filename`, opening it first unless it is the open file.
bool StartMediaOutput(const std::string& filename);
// True when the open output plays `filename`.
bool MatchesRunningMediaFilename(const std::string& filename);
// The master's position in the media `filename`, for the open output to
// follow.
void UpdateMasterMediaPosition(const std::string& filename, float seconds);

// The current output (owned here) or null; guarded by mediaOutputLock.
extern MediaOutputBase* mediaOutput;
extern std::recursive_mutex mediaOutputLock;
extern MediaOutputStatus mediaOutputStatus;

// 0 to 100; setVolume clamps what it is given, since callers pass numbers
// parsed from text unchecked.
int getVolume();
void setVolume(int volume);

// `ext` is the text after the last '.', in any letter case.
bool IsExtensionAudio(const std::string& ext);
bool IsExtensionVideo(const std::string& ext);
