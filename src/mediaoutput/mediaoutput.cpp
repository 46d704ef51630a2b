/*
 * Keeps the one current media player and the state shared around it: a status record, a lock and a
 * volume. Media names go through ResolveMediaPath before a player is made or tags are read, so a
 * name outside the media folders stops there. StartMediaOutput keeps the open player when the name
 * matches; otherwise OpenMediaOutput closes it and CreateMediaOutput picks a new one by extension,
 * display setting and mode. UpdateMasterMediaPosition then hands positions to that player.
 */
#include "mediaoutput.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "commands/MediaCommands.h"
#include "common.h"
#include "log.h"
#include "mediaoutput/MediaDetails.h"
#include "mediaoutput/SDLOut.h"
#include "mediaoutput/VLCOut.h"
#include "settings.h"

MediaOutputBase* mediaOutput = nullptr;
// Recursive because the calls nest with it held: StartMediaOutput enters OpenMediaOutput, which
// enters CloseMediaOutput. A plain mutex would deadlock there.
std::recursive_mutex mediaOutputLock;
MediaOutputStatus mediaOutputStatus;
MediaDetails MediaDetails::INSTANCE;

namespace {
// Atomic, so the volume can be read and set without mediaOutputLock.
std::atomic<int> currentVolume{70};

// The formats the media outputs decode.
const std::set<std::string> kAudioExtensions = {"mp3", "ogg", "m4a", "m4p", "wav",
                                                "au",  "wma", "flac", "aac", "opus"};
const std::set<std::string> kVideoExtensions = {"mp4", "avi", "mov", "mkv", "mpg",
                                                "mpeg", "m4v", "webm", "wmv"};

// stat follows links, so a link to a regular file passes, while a folder or a missing path does
// not.
bool isRegular(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The result has no links and no ".." parts, which is what lets ResolveMediaPath compare folder
// prefixes as text. Empty when the path does not exist.
std::string realPath(const std::string& path) {
    char buf[PATH_MAX];
    if (!realpath(path.c_str(), buf)) {
        return "";
    }
    return buf;
}

// The letter case is kept: "show.part.MP3" gives "MP3". In "a.b/song" the last dot belongs to a
// folder, so the slash after it makes the result empty.
std::string extensionOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.find('/', dot) != std::string::npos) {
        return "";
    }
    return name.substr(dot + 1);
}
} // namespace

MediaOutputBase::~MediaOutputBase() = default;

std::string MediaOutputBase::OpenMedia(const std::string& mediaFilename,
                                       MediaOutputStatus* status) {
    m_mediaOutputStatus = status;
    status->status = MEDIAOUTPUTSTATUS_IDLE;
    status->secondsElapsed = 0;
    status->subSecondsElapsed = 0;
    status->mediaSeconds = 0;
    std::string path = ResolveMediaPath(mediaFilename);
    if (path.empty()) {
        LogErr(VB_MEDIAOUT, "%s does not exist!\n", mediaFilename.c_str());
        return path;
    }
    m_mediaFilename = mediaFilename;
    return path;
}

// Players that follow no master inherit this, so a position handed to them changes nothing.
int MediaOutputBase::AdjustSpeed(float) {
    return 1;
}

// Sets the module-wide volume, not one of this player alone, so it carries over to the next
// player.
void MediaOutputBase::SetVolume(int volume) {
    setVolume(volume);
}

void InitMediaOutput() {
    LogDebug(VB_MEDIAOUT, "InitMediaOutput()\n");
}

void CleanupMediaOutput() {
    LogDebug(VB_MEDIAOUT, "CleanupMediaOutput()\n");
    // The current player may be the libvlc one, so it has to be gone before the instance is
    // released below.
    CloseMediaOutput();
    // Command-started media play through the libvlc instance: they stop first.
    CleanupCommandMedia();
    ReleaseVLCInstance();
    SDLOutput::Shutdown();
}

void CloseMediaOutput() {
    std::lock_guard<std::recursive_mutex> lock(mediaOutputLock);
    // Set before the null check, so the record reads idle even when no player was open.
    mediaOutputStatus.status = MEDIAOUTPUTSTATUS_IDLE;
    if (!mediaOutput) {
        return;
    }
    LogDebug(VB_MEDIAOUT, "Closing media output for %s\n", mediaOutput->m_mediaFilename.c_str());
    // Called before delete, while the object is whole: from the base destructor a virtual Close
    // would no longer reach the player's override.
    mediaOutput->Close();
    delete mediaOutput;
    mediaOutput = nullptr;
}

int getVolume() {
    return currentVolume.load();
}

void setVolume(int volume) {
    // 130 becomes 100 and -5 becomes 0; the adjusted value is stored after a warning.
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

std::string ResolveMediaPath(const std::string& name) {
    // c_str() ends at an embedded zero byte, so the file calls would see a shorter name than the
    // one checked here.
    if (name.empty() || name.find('\0') != std::string::npos) {
        return "";
    }
    if (name[0] == '/') {
        // A full path counts only inside the media folders (random draws
        // give such paths); links are followed before the check.
        const std::string real = realPath(name);
        if (real.empty() || !isRegular(real)) {
            return "";
        }
        for (const char* folder : {"/music", "/videos"}) {
            const std::string base = realPath(getRixMediaDir(folder));
            // The slash is part of the comparison: with a base of /m/music, the file
            // /m/music2/a.mp3 differs at that character and is refused.
            if (!base.empty() && real.compare(0, base.size() + 1, base + "/") == 0) {
                return name;
            }
        }
        return "";
    }
    if (!IsSafeRelativeName(name)) {
        return "";
    }
    // "music" is tried first, so a name present in both folders resolves to the one there.
    for (const char* folder : {"/music/", "/videos/"}) {
        const std::string path = getRixMediaDir(folder + name);
        if (isRegular(path)) {
            return path;
        }
    }
    return "";
}

MediaOutputBase* CreateMediaOutput(const std::string& mediaFilename, const std::string& videoOut) {
    const std::string ext = toLowerCopy(extensionOf(mediaFilename));
    const bool video = IsExtensionVideo(ext);
    if (!IsExtensionAudio(ext) && !video) {
        LogDebug(VB_MEDIAOUT, "No media output for the extension of %s\n", mediaFilename.c_str());
        return nullptr;
    }
    // A missing file, or one outside the media folders, no player can play.
    if (ResolveMediaPath(mediaFilename).empty()) {
        LogErr(VB_MEDIAOUT, "%s does not exist!\n", mediaFilename.c_str());
        return nullptr;
    }
    // Only the libvlc player follows a master; it also shows video on the
    // display.
    if ((video && (videoOut == "--HDMI--" || videoOut == "HDMI")) || getRixmode() == REMOTE_MODE) {
        return new VLCOutput(mediaFilename, &mediaOutputStatus, videoOut);
    }
    return new SDLOutput(mediaFilename, &mediaOutputStatus, videoOut);
}

bool OpenMediaOutput(const std::string& filename) {
    LogDebug(VB_MEDIAOUT, "OpenMediaOutput(%s)\n", filename.c_str());
    std::lock_guard<std::recursive_mutex> lock(mediaOutputLock);
    // The old player goes first because the new one is given the same mediaOutputStatus record.
    if (mediaOutput) {
        CloseMediaOutput();
    }
    std::string videoOut = getSetting("VideoOutput", "");
    if (videoOut.empty()) {
        videoOut = "--Disabled--";
    }
    mediaOutput = CreateMediaOutput(filename, videoOut);
    if (!mediaOutput) {
        LogErr(VB_MEDIAOUT, "No Media Output handler for %s\n", filename.c_str());
        return false;
    }
    return true;
}

bool StartMediaOutput(const std::string& filename) {
    std::lock_guard<std::recursive_mutex> lock(mediaOutputLock);
    // A match skips the open. Past this line mediaOutput is not null, and the lock held here keeps
    // it so for the calls below.
    if (!MatchesRunningMediaFilename(filename) && !OpenMediaOutput(filename)) {
        return false;
    }
    if (mediaOutput->IsPlaying()) {
        return true;
    }
    // A player that fails to start is dropped; left in place, it would match the next request for
    // this name and block a fresh open.
    if (!mediaOutput->Start(0)) {
        LogErr(VB_MEDIAOUT, "Could not start media %s\n", filename.c_str());
        delete mediaOutput;
        mediaOutput = nullptr;
        return false;
    }
    return true;
}

bool MatchesRunningMediaFilename(const std::string& filename) {
    std::lock_guard<std::recursive_mutex> lock(mediaOutputLock);
    if (!mediaOutput) {
        return false;
    }
    // Names are compared as given, not as resolved: "a.mp3" and the full path of the same file do
    // not match.
    return !filename.empty() && mediaOutput->m_mediaFilename == filename;
}

void UpdateMasterMediaPosition(const std::string& filename, float seconds) {
    std::lock_guard<std::recursive_mutex> lock(mediaOutputLock);
    // A position for another file than the open one is dropped.
    if (!mediaOutput || !MatchesRunningMediaFilename(filename)) {
        return;
    }
    mediaOutput->AdjustSpeed(seconds);
}

void MediaDetails::Clear() {
    *this = MediaDetails();
}

bool MediaDetails::ParseMedia(const std::string& name) {
    // Cleared first, so a failed parse leaves no tags of the previous file behind.
    Clear();
    const std::string path = ResolveMediaPath(name);
    if (path.empty()) {
        LogWarn(VB_MEDIAOUT, "Media file %s not found\n", name.c_str());
        return false;
    }
    // Null makes avformat_open_input allocate the context. It frees it again on failure, so only
    // the exits after a successful open close it.
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) {
        LogWarn(VB_MEDIAOUT, "Could not read the tags of %s\n", name.c_str());
        return false;
    }
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        avformat_close_input(&fmt);
        return false;
    }
    auto tag = [&](const char* key) -> std::string {
        // The flag accepts keys that merely begin with the given text, so "comment" also finds
        // "comment-eng".
        AVDictionaryEntry* e = av_dict_get(fmt->metadata, key, nullptr, AV_DICT_IGNORE_SUFFIX);
        if (!e) {
            // Ogg and some others carry the tags on the stream.
            for (unsigned i = 0; i < fmt->nb_streams && !e; i++) {
                e = av_dict_get(fmt->streams[i]->metadata, key, nullptr, AV_DICT_IGNORE_SUFFIX);
            }
        }
        return e && e->value ? e->value : "";
    };
    title = tag("title");
    artist = tag("artist");
    album = tag("album");
    comment = tag("comment");
    genre = tag("genre");
    // atoi stops at the first non-digit: "2004-05-01" gives 2004, a track of "3/12" gives 3, and a
    // missing tag gives 0.
    year = atoi(tag("date").c_str());
    track = atoi(tag("track").c_str());
    // The duration is in microseconds: 185500000 gives 185500 ms, then 185 s, split into 3 minutes
    // and 5 seconds.
    if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0) {
        lengthMS = fmt->duration / 1000;
    }
    length = (int)(lengthMS / 1000);
    minutes = length / 60;
    seconds = length % 60;
    bitrate = (int)(fmt->bit_rate / 1000);
    const int audio = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // Negative when the file has no audio stream; the rate and channel count then stay as Clear
    // left them.
    if (audio >= 0) {
        sampleRate = fmt->streams[audio]->codecpar->sample_rate;
        channels = fmt->streams[audio]->codecpar->ch_layout.nb_channels;
    }
    avformat_close_input(&fmt);
    return true;
}
