#include "mediaoutput.h"

#include <set>

#include "common.h"

MediaOutputBase* mediaOutput = nullptr;
std::recursive_mutex mediaOutputLock;

namespace {
// The formats the media outputs decode.
const std::set<std::string> kAudioExtensions = {"mp3", "ogg", "m4a", "m4p", "wav",
                                                "au",  "wma", "flac", "aac", "opus"};
const std::set<std::string> kVideoExtensions = {"mp4", "avi", "mov", "mkv", "mpg",
                                                "mpeg", "m4v", "webm", "wmv"};
} // namespace

bool IsExtensionAudio(const std::string& ext) {
    return kAudioExtensions.count(toLowerCopy(ext)) > 0;
}

bool IsExtensionVideo(const std::string& ext) {
    return kVideoExtensions.count(toLowerCopy(ext)) > 0;
}
