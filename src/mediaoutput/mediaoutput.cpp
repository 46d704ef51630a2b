#include "mediaoutput.h"

#include <algorithm>
#include <atomic>
#include <set>

#include "common.h"
#include "log.h"
#include "settings.h"

MediaOutputBase* mediaOutput = nullptr;
std::recursive_mutex mediaOutputLock;
MediaOutputStatus mediaOutputStatus;

namespace {
// The module's own volume level; no mixer is driven yet.
std::atomic<int> currentVolume{70};

// The formats the media outputs decode.
const std::set<std::string> kAudioExtensions = {"mp3", "ogg", "m4a", "m4p", "wav",
                                                "au",  "wma", "flac", "aac", "opus"};
const std::set<std::string> kVideoExtensions = {"mp4", "avi", "mov", "mkv", "mpg",
                                                "mpeg", "m4v", "webm", "wmv"};
} // namespace

void InitMediaOutput() {
    LogDebug(VB_MEDIAOUT, "InitMediaOutput()\n");
}

void CleanupMediaOutput() {
    LogDebug(VB_MEDIAOUT, "CleanupMediaOutput()\n");
    CloseMediaOutput();
}

void CloseMediaOutput() {
    std::lock_guard<std::recursive_mutex> lock(mediaOutputLock);
    mediaOutputStatus.status = MEDIAOUTPUTSTATUS_IDLE;
    if (!mediaOutput) {
        return;
    }
    LogDebug(VB_MEDIAOUT, "Closing media output for %s\n", mediaOutput->m_mediaFilename.c_str());
    mediaOutput->Close();
    delete mediaOutput;
    mediaOutput = nullptr;
}

namespace {
// The path of a media name inside "music" or "videos", or empty. Media names
// arrive from HTTP, MQTT and sync packets, so only names confined to those
// folders become paths.
std::string mediaPath(const std::string& filename) {
    if (!IsSafeRelativeName(filename)) {
        LogErr(VB_MEDIAOUT, "Refusing media name '%s': it leaves the media folders\n",
               filename.c_str());
        return "";
    }
    for (const char* folder : {"/music/", "/videos/"}) {
        std::string path = getRixMediaDir(folder) + filename;
        if (FileExists(path)) {
            return path;
        }
    }
    LogErr(VB_MEDIAOUT, "Media file %s not found in music or videos\n", filename.c_str());
    return "";
}
} // namespace

bool OpenMediaOutput(const std::string& filename) {
    std::lock_guard<std::recursive_mutex> lock(mediaOutputLock);
    if (mediaPath(filename).empty()) {
        return false;
    }
    LogWarn(VB_MEDIAOUT, "No media player for %s in this build\n", filename.c_str());
    return false;
}

bool StartMediaOutput(const std::string& filename) {
    std::lock_guard<std::recursive_mutex> lock(mediaOutputLock);
    if (!MatchesRunningMediaFilename(filename)) {
        CloseMediaOutput();
        if (!OpenMediaOutput(filename)) {
            return false;
        }
    }
    if (!mediaOutput || mediaOutput->Start() == 0) {
        return false;
    }
    mediaOutputStatus.status = MEDIAOUTPUTSTATUS_PLAYING;
    return true;
}

bool MatchesRunningMediaFilename(const std::string& filename) {
    std::lock_guard<std::recursive_mutex> lock(mediaOutputLock);
    return mediaOutput && !filename.empty() && mediaOutput->m_mediaFilename == filename;
}

void UpdateMasterMediaPosition(const std::string& filename, float seconds) {
    std::lock_guard<std::recursive_mutex> lock(mediaOutputLock);
    if (!MatchesRunningMediaFilename(filename)) {
        return;
    }
    // The players that follow a master's clock come with playback.
    LogExcess(VB_MEDIAOUT, "Master media position %s: %.3f\n", filename.c_str(), (double)seconds);
}

int getVolume() {
    return currentVolume.load();
}

void setVolume(int volume) {
    int v = std::max(0, std::min(100, volume));
    if (v != volume) {
        LogWarn(VB_MEDIAOUT, "Volume %d out of range, using %d\n", volume, v);
    }
    currentVolume = v;
    LogDebug(VB_MEDIAOUT, "Volume set to %d\n", v);
}

bool IsExtensionAudio(const std::string& ext) {
    return kAudioExtensions.count(toLowerCopy(ext)) > 0;
}

bool IsExtensionVideo(const std::string& ext) {
    return kVideoExtensions.count(toLowerCopy(ext)) > 0;
}
