#include "mediaoutput.h"

#include <algorithm>
#include <atomic>
#include <set>

#include "common.h"
#include "log.h"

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
