/*
 * Runs a media entry and a sequence entry as one playlist entry, both built from the same JSON
 * element. Init creates the two children, StartPlaying prepares both before it starts either, and
 * Process drives both and ends the pair when one finishes. The media child may be missing at any
 * time after Init, so the methods test it before use; the sequence child is required for playing.
 * The recursive mutex is held through these calls, so a child isn't deleted by dropMedia while
 * another of them uses it.
 */
#include "PlaylistEntryBoth.h"

#include <cerrno>
#include <ctime>

#include "MultiSync.h"
#include "PlaylistEntryMedia.h"
#include "PlaylistEntrySequence.h"
#include "common.h"
#include "log.h"
#include "mediaoutput/MediaDetails.h"

PlaylistEntryBoth::PlaylistEntryBoth(Playlist* pl, PlaylistEntryBase* p) : PlaylistEntryBase(pl, p) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryBoth::PlaylistEntryBoth()\n");
    type = "both";
}

// Both pointers start as null, so an entry that never reached Init is destroyed without trouble.
PlaylistEntryBoth::~PlaylistEntryBoth() {
    delete mediaEntry;
    delete sequenceEntry;
}

// Expects the caller to hold the mutex, as StartPlaying does. The media entry isn't created again
// afterwards, so later starts of this entry play the sequence alone; mediaName keeps its text for
// the logs.
void PlaylistEntryBoth::dropMedia() {
    delete mediaEntry;
    mediaEntry = nullptr;
    // Without media the sequence keeps its own time.
    if (sequenceEntry) {
        sequenceEntry->adjustTiming = true;
    }
}

bool PlaylistEntryBoth::Init(Json::Value& cfg) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryBoth::Init()\n");
    std::lock_guard<std::recursive_mutex> l(mutex);
    sequenceEntry = new PlaylistEntrySequence(playlist, this);
    mediaEntry = new PlaylistEntryMedia(playlist, this);
    // A media failure isn't a failure of the entry: the child is removed and Init goes on with the
    // sequence. A sequence failure further down makes Init return false.
    if (!mediaEntry->Init(cfg)) {
        delete mediaEntry;
        mediaEntry = nullptr;
    } else {
        mediaName = mediaEntry->mediaFilename;
    }
    // True only when there is no media, since the sequence then has no other clock to follow.
    sequenceEntry->adjustTiming = mediaEntry == nullptr;
    if (!sequenceEntry->Init(cfg)) {
        return false;
    }
    sequenceName = sequenceEntry->sequenceName;
    return PlaylistEntryBase::Init(cfg);
}

bool PlaylistEntryBoth::StartPlaying() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryBoth::StartPlaying()\n");
    std::lock_guard<std::recursive_mutex> l(mutex);
    if (!CanPlay()) {
        // Marks the refused entry as finished, so that IsFinished doesn't report a run still to
        // come.
        FinishPlay();
        return false;
    }
    if (mediaEntry && !mediaEntry->PreparePlay()) {
        dropMedia();
    }
    if (!mediaEntry) {
        LogDebug(VB_PLAYLIST, "Skipping media playlist entry, likely blacklisted audio: %s\n",
                 mediaName.c_str());
        if (sequenceEntry) {
            sequenceEntry->adjustTiming = true;
        }
    }
    // A failed preparation is only logged here; whether the entry can go on is decided by the
    // sequence's StartPlaying below.
    if (!sequenceEntry->PreparePlay(0)) {
        LogErr(VB_PLAYLIST, "Problems starting sequence: %s\n", sequenceName.c_str());
    }
    // With multisync sending on, the start is held back until m_openStartDelay milliseconds, less
    // 2, have passed since the media was opened. With a delay of 1500 and 200 ms already gone, d
    // is 1298, which becomes 1 second and 298000000 nanoseconds. An open time of 0 skips the wait.
    // The mutex stays held meanwhile, so calls from other threads that need it wait too.
    if (multiSync && multiSync->sendingEnabled && mediaEntry && mediaEntry->GetOpenTime()) {
        int64_t d = (int64_t)PlaylistEntryMedia::m_openStartDelay -
                    (int64_t)(GetTimeMS() - mediaEntry->GetOpenTime()) - 2;
        if (d > 0) {
            struct timespec t{(time_t)(d / 1000), (long)(d % 1000) * 1000000L};
            // nanosleep writes the time left back into t when a signal interrupts it, so the loop
            // sleeps only the remainder.
            while (nanosleep(&t, &t) != 0 && errno == EINTR) {
            }
        }
    }
    // The sequence starts before the media. If it fails, the prepared media is stopped but kept,
    // and playCount doesn't rise because the base StartPlaying isn't reached.
    if (!sequenceEntry->StartPlaying()) {
        LogErr(VB_PLAYLIST, "Could not start sequence: %s\n", sequenceName.c_str());
        if (mediaEntry) {
            mediaEntry->Stop();
        }
        FinishPlay();
        return false;
    }
    // Failing here ends this run, unlike a failed PreparePlay. The media is dropped for good, and
    // the sequence, already running by now, has to be stopped as well.
    if (mediaEntry && !mediaEntry->StartPlaying()) {
        LogErr(VB_PLAYLIST, "Could not start media: %s\n", mediaName.c_str());
        dropMedia();
        sequenceEntry->Stop();
        FinishPlay();
        return false;
    }
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntryBoth::Process() {
    LogExcess(VB_PLAYLIST, "PlaylistEntryBoth::Process()\n");
    std::lock_guard<std::recursive_mutex> l(mutex);
    if (mediaEntry) {
        mediaEntry->Process();
    }
    sequenceEntry->Process();
    // Whichever part ends first stops the other. FinishPlay only sets flags, so reaching it
    // through both tests in one pass does no harm.
    if (mediaEntry && mediaEntry->IsFinished()) {
        FinishPlay();
        sequenceEntry->Stop();
    }
    if (sequenceEntry->IsFinished()) {
        FinishPlay();
        if (mediaEntry) {
            mediaEntry->Stop();
        }
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntryBoth::Stop() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryBoth::Stop()\n");
    std::lock_guard<std::recursive_mutex> l(mutex);
    if (mediaEntry) {
        mediaEntry->Stop();
    }
    sequenceEntry->Stop();
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryBoth::Pause() {
    std::lock_guard<std::recursive_mutex> l(mutex);
    if (mediaEntry) {
        mediaEntry->Pause();
    }
    sequenceEntry->Pause();
}

bool PlaylistEntryBoth::IsPaused() {
    std::lock_guard<std::recursive_mutex> l(mutex);
    // The media's state speaks for the pair while there is media.
    return mediaEntry ? mediaEntry->IsPaused() : sequenceEntry->IsPaused();
}

void PlaylistEntryBoth::Resume() {
    std::lock_guard<std::recursive_mutex> l(mutex);
    if (mediaEntry) {
        mediaEntry->Resume();
    }
    sequenceEntry->Resume();
}

uint64_t PlaylistEntryBoth::GetLengthInMS() {
    std::lock_guard<std::recursive_mutex> l(mutex);
    if (!sequenceEntry) {
        return 0;
    }
    // Gives the shorter length, as the entry ends with its first part. A media length of 0 is
    // ignored: media 180000 and sequence 200000 give 180000, media 0 gives 200000.
    const uint64_t m = mediaEntry ? mediaEntry->GetLengthInMS() : 0;
    const uint64_t s = sequenceEntry->GetLengthInMS();
    return (m != 0 && m < s) ? m : s;
}

uint64_t PlaylistEntryBoth::GetElapsedMS() {
    std::lock_guard<std::recursive_mutex> l(mutex);
    return mediaEntry ? mediaEntry->GetElapsedMS() : sequenceEntry->GetElapsedMS();
}

Json::Value PlaylistEntryBoth::GetConfig() {
    std::lock_guard<std::recursive_mutex> l(mutex);
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["media"] = mediaEntry ? mediaEntry->GetConfig() : sequenceEntry->GetConfig();
    result["sequence"] = sequenceEntry->GetConfig();
    return result;
}

Json::Value PlaylistEntryBoth::GetMqttStatus() {
    std::lock_guard<std::recursive_mutex> l(mutex);
    Json::Value result = PlaylistEntryBase::GetMqttStatus();
    if (mediaEntry) {
        const uint64_t len = mediaEntry->GetLengthInMS();
        const uint64_t el = mediaEntry->GetElapsedMS();
        result["secondsRemaining"] = (Json::Int64)((len > el ? len - el : 0) / 1000);
        result["secondsTotal"] = (Json::Int64)(len / 1000);
        result["secondsElapsed"] = (Json::Int64)(el / 1000);
        result["mediaName"] = mediaEntry->mediaFilename;
    }
    Json::Value seq = sequenceEntry->GetMqttStatus();
    for (const char* k : {"sequenceName", "secondsRemaining", "secondsTotal", "secondsElapsed"}) {
        result[k] = seq[k];
    }
    // Title and artist come from the shared MediaDetails instance, not from the media child, so
    // they are filled in even when there is none.
    result["mediaTitle"] = MediaDetails::INSTANCE.title;
    result["mediaArtist"] = MediaDetails::INSTANCE.artist;
    return result;
}

void PlaylistEntryBoth::Dump() {
    std::lock_guard<std::recursive_mutex> l(mutex);
    PlaylistEntryBase::Dump();
    if (mediaEntry) {
        mediaEntry->Dump();
    }
    sequenceEntry->Dump();
}
