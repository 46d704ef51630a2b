/*
 * Plays one audio or video file through a media output object and, when sync sending is on, tells
 * other players to open, start and stop with it. Init fixes the file or draws a random one,
 * PreparePlay opens the output, StartPlaying starts it and Process watches for its end. `output`
 * is also deleted when its child process exits, so `mutex` guards it. That mutex is not recursive:
 * methods release it before they call others that lock it. Pause closes the output and keeps the
 * position, from which Resume opens the file afresh.
 */
#include "PlaylistEntryMedia.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <thread>

#include "Events.h"
#include "MultiSync.h"
#include "Playlist.h"
#include "Plugins.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "common.h"
#include "log.h"
#include "mediaoutput/MediaDetails.h"
#include "settings.h"

// Shared by all media entries. -1 means not read yet: the first entry built fetches the setting
// and later ones reuse it.
int PlaylistEntryMedia::m_openStartDelay = -1;

namespace {
bool sendingSync() {
    return multiSync && multiSync->sendingEnabled;
}

// Sleeps `ms`, going on after signals.
void sleepMS(int64_t ms) {
    // StartPlaying passes the delay less the time already gone, which can be negative.
    if (ms <= 0) {
        return;
    }
    // 1500 ms becomes 1 s and 500,000,000 ns; nanosleep refuses a nanosecond part of a full second
    // or more.
    struct timespec t{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    // After a signal nanosleep writes the time left into `t`, so each further round sleeps only
    // the rest.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Depth bound of the folder walk: a loop of links can't recurse for ever.
constexpr int kMaxWalkDepth = 16;

// Visits the tree depth first and hands each entry to `f`, folders included, before going into it.
// A folder that can't be opened is skipped without a message.
void walk(const std::string& dir, int depth, const std::function<void(const std::string&, bool)>& f) {
    // The start folder is depth 0, so folders down to depth 16 are read.
    if (depth > kMaxWalkDepth) {
        return;
    }
    DIR* d = opendir(dir.c_str());
    if (!d) {
        return;
    }
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = dir + "/" + name;
        struct stat st;
        // lstat looks at a link itself, not its target. A link is therefore neither a regular file
        // nor a folder: it is not drawn and not entered.
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        const bool regular = S_ISREG(st.st_mode);
        f(path, regular);
        if (S_ISDIR(st.st_mode)) {
            walk(path, depth + 1, f);
        }
    }
    closedir(d);
}
} // namespace

PlaylistEntryMedia::PlaylistEntryMedia(Playlist* pl, PlaylistEntryBase* p)
    : PlaylistEntryBase(pl, p), randomSeed((unsigned)time(nullptr)) {
    type = "media";
    LogDebug(VB_PLAYLIST, "PlaylistEntryMedia::PlaylistEntryMedia()\n");
    if (m_openStartDelay == -1) {
        m_openStartDelay = getSettingInt("openStartDelay", 0);
    }
}

PlaylistEntryMedia::~PlaylistEntryMedia() {
    std::lock_guard<std::mutex> l(mutex);
    delete output;
    output = nullptr;
}

bool PlaylistEntryMedia::Init(Json::Value& cfg) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryMedia::Init()\n");
    if (!cfg.isObject()) {
        return false;
    }
    if (cfg.isMember("fileMode") && cfg["fileMode"].isString()) {
        fileMode = cfg["fileMode"].asString();
    }
    if (fileMode != "single") {
        if (cfg.isMember("mediaPrefix") && cfg["mediaPrefix"].isString()) {
            mediaPrefix = cfg["mediaPrefix"].asString();
        }
        // A random entry that matches no file fails when it is loaded, not when its turn comes.
        if (GetFileList() == 0) {
            LogErr(VB_PLAYLIST, "Error, no files found when trying to play random file in %s mode\n",
                   fileMode.c_str());
            return false;
        }
        // Drawn now so that the entry has a file name to report before it plays. The flag makes
        // the first PreparePlay use this file instead of drawing a second one.
        mediaFilename = GetNextRandomFile();
        drawnByInit = true;
    } else {
        if (!cfg.isMember("mediaName")) {
            LogErr(VB_PLAYLIST, "Missing mediaName entry\n");
            return false;
        }
        mediaFilename = cfg["mediaName"].asString();
    }
    if (cfg.isMember("videoOut") && cfg["videoOut"].isString()) {
        videoOut = cfg["videoOut"].asString();
    }
    // Negative means not paused, because 0 is a valid position to pause at.
    pausedTime = -1;
    return PlaylistEntryBase::Init(cfg);
}

// Fills the list with full paths, subfolders included. An unknown mode gives 0, which callers
// treat like an empty folder.
int PlaylistEntryMedia::GetFileList() {
    fileList.clear();
    std::string dir;
    if (fileMode == "randomVideo") {
        dir = getRixMediaDir("/videos");
    } else if (fileMode == "randomAudio") {
        dir = getRixMediaDir("/music");
    } else {
        return 0;
    }
    walk(dir, 0, [&](const std::string& path, bool regular) {
        // Only regular files play; folders and links are never drawn.
        if (!regular) {
            return;
        }
        if (!mediaPrefix.empty()) {
            // For a path ending in "/sub/Snow.v2.mp4" the first cut leaves "Snow.v2.mp4" and the
            // second "Snow.v2". The prefix is thus compared with the file name alone, not with its
            // folders.
            std::string stem = path.substr(path.rfind('/') + 1);
            const size_t dot = stem.rfind('.');
            if (dot != std::string::npos) {
                stem = stem.substr(0, dot);
            }
            if (!startsWith(stem, mediaPrefix)) {
                return;
            }
            LogDebug(VB_PLAYLIST, "match: %s\n", path.c_str());
        }
        fileList.push_back(path);
    });
    LogDebug(VB_PLAYLIST, "%d files in %s directory\n", (int)fileList.size(), dir.c_str());
    return (int)fileList.size();
}

// Draws without repeats: a drawn file leaves the list, and the folder is scanned again only when
// the list is empty. With three files, three draws give each of them once; the fourth rescans and
// may repeat the last one. New files are noticed at that rescan.
std::string PlaylistEntryMedia::GetNextRandomFile() {
    if (fileList.empty()) {
        GetFileList();
    }
    if (fileList.empty()) {
        LogWarn(VB_PLAYLIST, "No files found in GetNextRandomFile()\n");
        return "";
    }
    // The list can't be empty here, or the remainder would divide by zero.
    const size_t i = (size_t)rand_r(&randomSeed) % fileList.size();
    std::string f = fileList[i];
    fileList.erase(fileList.begin() + (long)i);
    LogDebug(VB_PLAYLIST, "GetNextRandomFile() = %s\n", f.c_str());
    return f;
}

bool PlaylistEntryMedia::OpenMediaOutput() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryMedia::OpenMediaOutput() - Starting\n");
    bool hasOutput;
    {
        std::lock_guard<std::mutex> l(mutex);
        hasOutput = output != nullptr;
    }
    // CloseMediaOutput locks the same mutex, so the lock above has to end first or this thread
    // would block itself.
    if (hasOutput) {
        CloseMediaOutput();
    }
    std::unique_lock<std::mutex> l(mutex);
    if (mediaFilename.find('.') == std::string::npos) {
        LogWarn(VB_PLAYLIST, "Unable to determine extension of media file %s\n",
                mediaFilename.c_str());
        return false;
    }
    LogDebug(VB_PLAYLIST, "PlaylistEntryMedia - Starting %s\n", mediaFilename.c_str());
    // Fills the shared instance, from which PublishMediaTopics and GetMqttStatus take the title
    // and artist.
    MediaDetails::INSTANCE.ParseMedia(mediaFilename);
    if (playlist) {
        // Plug-ins may call back into the player: they run once this thread
        // holds no playlist lock, with the tags read now.
        Playlist* pl = playlist;
        MediaDetails details = MediaDetails::INSTANCE;
        RunWhenPlaylistsUnlocked(
            [pl, details] { PluginManager::INSTANCE.mediaCallback(pl->GetInfo(), details); });
    }
    std::string target = videoOut;
    // Two steps: "--Default--" is replaced by the setting, then a name that is empty, from either
    // place, becomes "--Disabled--".
    if (target == "--Default--") {
        target = getSetting("VideoOutput", "");
    }
    if (target.empty()) {
        target = "--Disabled--";
    }
    output = CreateMediaOutput(mediaFilename, target);
    l.unlock();
    if (output) {
        LogDebug(VB_PLAYLIST, "PlaylistEntryMedia::OpenMediaOutput() - Complete\n");
        return true;
    }
    LogErr(VB_PLAYLIST, "No Media Output handler for %s\n", mediaFilename.c_str());
    return false;
}

// With `empty` the same topics get blank text, so subscribers don't go on showing a file that has
// ended.
void PlaylistEntryMedia::PublishMediaTopics(bool empty) {
    Events::Publish("playlist/media/status", empty ? "" : mediaFilename);
    Events::Publish("playlist/media/title", empty ? "" : MediaDetails::INSTANCE.title);
    Events::Publish("playlist/media/artist", empty ? "" : MediaDetails::INSTANCE.artist);
}

bool PlaylistEntryMedia::PreparePlay() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryMedia::PreparePlay()\n");
    if (CanPlay()) {
        if (fileMode != "single") {
            // True for the file drawn by Init and for the paused file that Resume keeps. Other
            // plays draw a new one.
            if (drawnByInit) {
                drawnByInit = false;
            } else {
                if (fileList.empty() && GetFileList() == 0) {
                    LogErr(VB_PLAYLIST,
                           "Error, no files found when trying to play random file in %s mode\n",
                           fileMode.c_str());
                    return false;
                }
                mediaFilename = GetNextRandomFile();
            }
        }
        if (OpenMediaOutput()) {
            if (sendingSync()) {
                // Sent when the file is opened, ahead of the start packet, so that other players
                // can open it too. `openTime` marks the moment from which StartPlaying counts the
                // delay.
                multiSync->SendMediaOpenPacket(mediaFilename);
            }
            openTime = GetTimeMS();
            PublishMediaTopics(false);
            return true;
        }
    }
    // Reached when the entry may not play or its output did not open; it then counts as finished.
    FinishPlay();
    return false;
}

bool PlaylistEntryMedia::StartPlaying() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryMedia::StartPlaying()\n");
    if (sendingSync() && openTime != 0) {
        // With a delay of 500 ms and an opening 200 ms ago, 300 ms are slept. After 700 ms the
        // difference is -200 and sleepMS returns at once, so a file opened early enough costs no
        // wait.
        const int64_t since = (int64_t)(GetTimeMS() - openTime);
        sleepMS((int64_t)m_openStartDelay - since);
    }
    bool hasOutput;
    {
        std::lock_guard<std::mutex> l(mutex);
        hasOutput = output != nullptr;
    }
    // An output opened ahead by PreparePlay is used as it is; otherwise it is opened now.
    if (!hasOutput) {
        PreparePlay();
        std::lock_guard<std::mutex> l(mutex);
        if (!output) {
            return false;
        }
    }
    std::unique_lock<std::mutex> l(mutex);
    if (sendingSync()) {
        multiSync->SendMediaSyncStartPacket(mediaFilename);
    }
    ResetChannelOutputFrameNumber();
    if (!output->Start(0)) {
        LogErr(VB_PLAYLIST, "Could not start media %s\n", mediaFilename.c_str());
        delete output;
        output = nullptr;
        // FinishPlay is called without the lock here, as elsewhere in this class.
        l.unlock();
        FinishPlay();
        return false;
    }
    // A length known already is kept, else it comes from the output: 3 min 20 s gives (20 + 180) *
    // 1000 = 200000 ms. If `mediaSeconds` is 200.5, the next step raises that to 200500; the
    // larger value wins.
    if (lengthMS == 0) {
        const MediaOutputStatus& s = *output->m_mediaOutputStatus;
        lengthMS = (uint64_t)(s.secondsTotal + s.minutesTotal * 60) * 1000;
    }
    const float media = output->m_mediaOutputStatus->mediaSeconds;
    if (media > 0) {
        lengthMS = std::max<uint64_t>(lengthMS, (uint64_t)(media * 1000));
    }
    l.unlock();
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntryMedia::Process() {
    std::unique_lock<std::mutex> l(mutex);
    if (output) {
        output->Process();
        // Asked after output->Process(), so an end noticed in this pass finishes the entry in the
        // same pass.
        if (!output->IsPlaying()) {
            l.unlock();
            FinishPlay();
            CloseMediaOutput();
            return PlaylistEntryBase::Process();
        }
    } else {
        // The output may be gone because the child process exited or a start failed. There is
        // nothing left to wait for, so the entry finishes.
        l.unlock();
        FinishPlay();
        return PlaylistEntryBase::Process();
    }
    l.unlock();
    return PlaylistEntryBase::Process();
}

int PlaylistEntryMedia::Stop() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryMedia::Stop()\n");
    CloseMediaOutput();
    PublishMediaTopics(true);
    return PlaylistEntryBase::Stop();
}

// Returns false when nothing was open; the status is set to idle even then. Other players are told
// to stop before the local output is.
bool PlaylistEntryMedia::CloseMediaOutput() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryMedia::CloseMediaOutput()\n");
    mediaOutputStatus.status = MEDIAOUTPUTSTATUS_IDLE;
    std::unique_lock<std::mutex> l(mutex);
    if (!output) {
        return false;
    }
    if (sendingSync()) {
        multiSync->SendMediaSyncStopPacket(mediaFilename);
    }
    // Stopping ends the child process, and HandleSigChild needs the same mutex to deal with that,
    // so the lock is given up meanwhile. It may have deleted and cleared `output` by the time the
    // lock is back. That is why the member, not `o`, is deleted below: deleting null does nothing.
    if (output->m_childPID) {
        MediaOutputBase* o = output;
        l.unlock();
        o->Stop();
        l.lock();
    }
    delete output;
    output = nullptr;
    return true;
}

// Returns 1 only when the process belonged to this entry's output; 0 tells the caller that the
// exit was not for this entry.
int PlaylistEntryMedia::HandleSigChild(int pid) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryMedia::HandleSigChild(%d)\n", pid);
    std::unique_lock<std::mutex> l(mutex);
    if (output && output->m_childPID == pid) {
        output->Close();
        output->m_childPID = 0;
        delete output;
        output = nullptr;
        l.unlock();
        FinishPlay();
        PublishMediaTopics(true);
        return 1;
    }
    return 0;
}

void PlaylistEntryMedia::Pause() {
    // The order matters. Closing sets the status to idle and deletes the output, after which
    // GetElapsedMS would give 0, so both are saved first. `pausedTime` is set last and from then
    // on marks the entry as paused.
    pausedStatus = mediaOutputStatus;
    const int elapsed = (int)GetElapsedMS();
    CloseMediaOutput();
    pausedTime = elapsed;
    PublishMediaTopics(true);
}

bool PlaylistEntryMedia::IsPaused() {
    return pausedTime >= 0;
}

void PlaylistEntryMedia::Resume() {
    if (pausedTime < 0) {
        return;
    }
    if (fileMode != "single") {
        // The paused file is the one to go on with, not the next draw.
        drawnByInit = true;
    }
    // Pause deleted the output, so the file has to be opened again before it can start at the old
    // position.
    PreparePlay();
    std::lock_guard<std::mutex> l(mutex);
    if (sendingSync()) {
        multiSync->SendMediaSyncStartPacket(mediaFilename);
    }
    // The output is null when PreparePlay could not open the file.
    if (output && !output->Start(pausedTime)) {
        LogErr(VB_PLAYLIST, "Could not start media %s\n", mediaFilename.c_str());
        delete output;
        output = nullptr;
    }
    // Cleared only after Start has used it. The saved status is then put back, so readers see the
    // old position until the output reports again.
    pausedTime = -1;
    mediaOutputStatus = pausedStatus;
}

// Found once and then kept; while the result is 0 the next call tries again. If the file's details
// give no length, the totals of the output status are used.
uint64_t PlaylistEntryMedia::GetLengthInMS() {
    if (lengthMS) {
        return lengthMS;
    }
    // A local object, because parsing into the shared instance would replace the tags of the file
    // now playing.
    MediaDetails details;
    details.ParseMedia(mediaFilename);
    lengthMS = details.lengthMS > 0 ? (uint64_t)details.lengthMS
                                    : (uint64_t)(mediaOutputStatus.secondsTotal +
                                                 mediaOutputStatus.minutesTotal * 60) *
                                          1000;
    return lengthMS;
}

// CloseMediaOutput resets the live status, so a paused entry reports the copy that Pause saved.
const MediaOutputStatus& PlaylistEntryMedia::statusSource() const {
    return pausedTime >= 0 ? pausedStatus : mediaOutputStatus;
}

uint64_t PlaylistEntryMedia::GetElapsedMS() {
    if (pausedTime >= 0) {
        return (uint64_t)pausedTime;
    }
    {
        std::lock_guard<std::mutex> l(mutex);
        if (!output) {
            return 0;
        }
    }
    const MediaOutputStatus& s = mediaOutputStatus;
    // 12 s and 34 hundredths give 12 * 1000 + 34 * 10 = 12340 ms. The max() calls matter because a
    // negative value cast to unsigned would become huge.
    const uint64_t ms = (uint64_t)std::max(0, s.secondsElapsed) * 1000 +
                        (uint64_t)std::max(0, s.subSecondsElapsed) * 10;
    if (lengthMS == 0) {
        lengthMS = (uint64_t)(s.secondsTotal + s.minutesTotal * 60) * 1000;
    }
    // Keeps the length from falling below the elapsed time, so that length minus elapsed can't
    // wrap round in unsigned arithmetic.
    if (lengthMS < ms) {
        lengthMS = ms;
    }
    return ms;
}

Json::Value PlaylistEntryMedia::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    // Chosen once, so that all the fields below come from the same source, live or paused.
    const MediaOutputStatus& s = statusSource();
    result["mediaFilename"] = mediaFilename;
    result["status"] = s.status;
    result["secondsElapsed"] = s.secondsElapsed;
    result["subSecondsElapsed"] = s.subSecondsElapsed;
    result["secondsRemaining"] = s.secondsRemaining;
    result["subSecondsRemaining"] = s.subSecondsRemaining;
    result["minutesTotal"] = s.minutesTotal;
    result["secondsTotal"] = s.secondsTotal;
    result["mediaSeconds"] = s.mediaSeconds;
    return result;
}

Json::Value PlaylistEntryMedia::GetMqttStatus() {
    Json::Value result = PlaylistEntryBase::GetMqttStatus();
    const MediaOutputStatus& s = statusSource();
    result["secondsElapsed"] = s.secondsElapsed;
    result["secondsRemaining"] = s.secondsRemaining;
    // Here the total is in seconds alone: 3 min 20 s gives 200, whereas GetConfig gives 20 beside
    // a separate 3 for the minutes.
    result["secondsTotal"] = s.secondsTotal + s.minutesTotal * 60;
    result["mediaName"] = mediaFilename;
    result["mediaTitle"] = MediaDetails::INSTANCE.title;
    result["mediaArtist"] = MediaDetails::INSTANCE.artist;
    return result;
}

void PlaylistEntryMedia::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(VB_PLAYLIST, "Media Filename: %s\n", mediaFilename.c_str());
}
