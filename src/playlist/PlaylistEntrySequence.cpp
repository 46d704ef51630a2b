/*
 * Plays a sequence file through the global `sequence` and keeps the output in step with the clock.
 * PreparePlay() opens the file and caches its length and step, StartPlaying() starts it, and
 * Process() corrects the output delay until the sequence stops running. `prepared` records that
 * the open file belongs to this entry, so it must be cleared wherever the file is closed or has
 * ended. The cached values carry the status through a pause, when the file is closed.
 */
#include "PlaylistEntrySequence.h"

#include <memory>

#include "Events.h"
#include "Playlist.h"
#include "Sequence.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "log.h"
#include "mseq/MSEQFile.h"
#include "settings.h"

PlaylistEntrySequence::PlaylistEntrySequence(Playlist* pl, PlaylistEntryBase* p)
    : PlaylistEntryBase(pl, p) {
    LogDebug(VB_PLAYLIST, "PlaylistEntrySequence::PlaylistEntrySequence()\n");
    type = "sequence";
}

PlaylistEntrySequence::~PlaylistEntrySequence() {}

bool PlaylistEntrySequence::Init(Json::Value& cfg) {
    LogDebug(VB_PLAYLIST, "PlaylistEntrySequence::Init()\n");
    if (!cfg.isObject() || !cfg.isMember("sequenceName")) {
        LogErr(VB_PLAYLIST, "Missing sequenceName entry\n");
        return false;
    }
    if (!cfg["sequenceName"].isString() || !IsSafeRelativeName(cfg["sequenceName"].asString())) {
        LogErr(VB_PLAYLIST, "Invalid sequenceName entry\n");
        return false;
    }
    sequenceName = cfg["sequenceName"].asString();
    pausedFrame = -1;
    return PlaylistEntryBase::Init(cfg);
}

// A result below 1 from the open counts as failure; `prepared`, duration and stepTime then keep
// their earlier values. On success the length and step are copied, because GetConfig() needs them
// after Pause() has closed the file.
bool PlaylistEntrySequence::PreparePlay(int frame) {
    if (!sequence || sequence->OpenSequenceFile(sequenceName, frame, -1) < 1) {
        LogErr(VB_PLAYLIST, "Error opening sequence %s\n", sequenceName.c_str());
        return false;
    }
    prepared = true;
    duration = sequence->seqMSDuration;
    stepTime = sequence->seqStepTime;
    return true;
}

bool PlaylistEntrySequence::StartPlaying() {
    LogDebug(VB_PLAYLIST, "PlaylistEntrySequence::StartPlaying()\n");
    if (!CanPlay()) {
        prepared = false;
        FinishPlay();
        return false;
    }
    // A caller may have opened the file ahead of time with PreparePlay(), perhaps at a later
    // frame; opening it again here would lose that position.
    if (!prepared) {
        // A file that does not open leaves nothing running; the entry then
        // ends at its first Process().
        PreparePlay(0);
    }
    pausedFrame = -1;
    ResetChannelOutputFrameNumber();
    if (sequence) {
        sequence->StartSequence();
    }
    startTime = GetTimeMS();
    LogDebug(VB_PLAYLIST, "Started Sequence, ID: %s\n", sequenceName.c_str());
    Events::Publish("playlist/sequence/status", sequenceName);
    if (duration > 0) {
        Events::Publish("playlist/sequence/secondsTotal", duration / 1000);
    } else {
        Events::Publish("playlist/sequence/secondsTotal", "");
    }
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntrySequence::Process() {
    if (!sequence || !sequence->IsSequenceRunning()) {
        FinishPlay();
        prepared = false;
        Events::Publish("playlist/sequence/status", "");
        Events::Publish("playlist/sequence/secondsTotal", "");
    } else if (adjustTiming) {
        int step = sequence->seqStepTime;
        if (step > 0) {
            int32_t elapsed = (int32_t)(GetTimeMS() - startTime);
            // Passes on the frame that should be out by now: 1030 ms after the start with a 50 ms
            // step, that is frame 20. With adjustTiming off, the entry leaves the output's pace
            // alone.
            CalculateNewChannelOutputDelayForFrame(elapsed / step);
        }
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntrySequence::Stop() {
    LogDebug(VB_PLAYLIST, "PlaylistEntrySequence::Stop()\n");
    if (sequence) {
        sequence->CloseSequenceFile();
    }
    prepared = false;
    Events::Publish("playlist/sequence/status", "");
    Events::Publish("playlist/sequence/secondsTotal", "");
    return PlaylistEntryBase::Stop();
}

void PlaylistEntrySequence::Pause() {
    if (!sequence) {
        return;
    }
    int step = sequence->seqStepTime;
    // Rounds down to a whole frame: 1230 ms at 50 ms a step gives frame 24, so up to one step is
    // played again on resume. A step of 0 falls back to frame 0 and avoids a division by zero.
    pausedFrame = step > 0 ? sequence->seqMSElapsed / step : 0;
    sequence->CloseSequenceFile();
    sequence->SendBlankingData();
    prepared = false;
}

bool PlaylistEntrySequence::IsPaused() {
    // Frame 0 is a valid place to pause, so only -1 means "not paused".
    return pausedFrame != -1;
}

void PlaylistEntrySequence::Resume() {
    if (pausedFrame < 0 || !sequence) {
        return;
    }
    // Reopens at the saved frame directly, since StartPlaying() would open the file at frame 0.
    PreparePlay(pausedFrame);
    sequence->StartSequence();
    // Dates the start back by the part already played: frame 24 at 50 ms puts it 1200 ms in the
    // past, so Process() carries on from frame 24. Without this the correction would aim at frame
    // 0. The cast keeps the product from overflowing 32 bits.
    startTime = GetTimeMS() - (int64_t)pausedFrame * sequence->seqStepTime;
    LogDebug(VB_PLAYLIST, "Started Sequence, ID: %s\n", sequenceName.c_str());
    pausedFrame = -1;
    Events::Publish("playlist/sequence/status", sequenceName);
}

uint64_t PlaylistEntrySequence::GetLengthInMS() {
    // Once known, the length is not read again. Before that the file is opened just to read its
    // header values, so 6000 frames of 50 ms give 300000 ms. A file that is missing or cannot be
    // opened yields 0 and is tried again on the next call.
    if (duration != 0) {
        return (uint64_t)duration;
    }
    std::string path = getRixMediaDir("/sequences/" + sequenceName);
    if (FileExists(path)) {
        std::unique_ptr<MSEQFile> f(MSEQFile::openMSEQFile(path));
        if (f) {
            uint64_t ms = (uint64_t)f->seqNumPeriods * (uint64_t)f->seqStepTime;
            // The running sequence counts in 32-bit milliseconds as well.
            duration = ms > 0x7FFFFFFF ? 0x7FFFFFFF : (int)ms;
        }
    }
    return (uint64_t)duration;
}

uint64_t PlaylistEntrySequence::GetElapsedMS() {
    // `sequence` is shared, so its position counts only while this entry has the file open. The
    // result is therefore also 0 during a pause.
    if (prepared && sequence && sequence->seqMSElapsed > 0) {
        return (uint64_t)sequence->seqMSElapsed;
    }
    return 0;
}

Json::Value PlaylistEntrySequence::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["sequenceName"] = sequenceName;
    if (IsPaused()) {
        // The file is closed during a pause, so the position comes from the saved frame: frame 24
        // at 50 ms is 1200 ms, which for a 60000 ms sequence reports 1 second elapsed and 58
        // remaining.
        int played = pausedFrame * stepTime;
        result["secondsElapsed"] = played / 1000;
        result["secondsRemaining"] = (duration - played) / 1000;
    } else {
        result["secondsElapsed"] = sequence ? sequence->seqMSElapsed / 1000 : 0;
        result["secondsRemaining"] = sequence ? sequence->seqMSRemaining / 1000 : 0;
    }
    return result;
}

Json::Value PlaylistEntrySequence::GetMqttStatus() {
    Json::Value result = PlaylistEntryBase::GetMqttStatus();
    // Taken from GetConfig() so that both reports treat a pause in the same way.
    Json::Value cfg = GetConfig();
    result["sequenceName"] = cfg["sequenceName"];
    result["secondsElapsed"] = cfg["secondsElapsed"];
    result["secondsRemaining"] = cfg["secondsRemaining"];
    if (IsPaused()) {
        result["secondsTotal"] = duration / 1000;
    } else {
        result["secondsTotal"] = sequence ? sequence->seqMSDuration / 1000 : 0;
    }
    return result;
}

void PlaylistEntrySequence::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(VB_PLAYLIST, "Sequence Filename: %s\n", sequenceName.c_str());
}
