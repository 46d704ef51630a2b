/*
 * Plays one sequence file at a time. A read-ahead thread fills a queue of frames; each take moves
 * the front frame to a short history and copies it into the channel buffer, composition lays
 * bridge data, effects and overlays over it, and sending fires the frame's triggers before passing
 * the buffer on. seqStarting is 2 while a file is being opened, 1 once it is open and 0 when it is
 * started. Where locks nest, the order is sequenceLock, bufferLock, then frameCacheLock;
 * readFileLock keeps the file from being deleted during a read.
 */
#include "Sequence.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <system_error>

#include "MultiSync.h"
#include "Player.h"
#include "Plugins.h"
#include "WarningHolder.h"
#include "channeloutput/channeloutputthread.h"
#include "channeltester/ChannelTester.h"
#include "command.h"
#include "common.h"
#include "effects.h"
#include "log.h"
#include "mediaoutput/SDLOut.h"
#include "overlays/PixelOverlay.h"
#include "settings.h"

Sequence* sequence = nullptr;

namespace {

constexpr size_t kMaxQueuedFrames = 40;  // read-ahead depth
constexpr size_t kMaxHistoryFrames = 21; // taken frames kept for seeks and steps back
constexpr int kReadAheadIdleMS = 25;     // idle wait of the read-ahead between passes
constexpr int kSlowFrameReadMS = 20;     // a frame read slower than this is logged
constexpr int kRemoteIdleTakes = 6;      // remote: takes without a sequence before blanking
constexpr int kEarlySeekFrame = 100;     // remote: seeks below this count as early
constexpr int kEarlySeekWarnCount = 6;
constexpr int kBlankSettleMS = 5;
// Bridge writes remembered between two holds: a frame of every universe the
// channel buffer holds; more, and the next hold copies everything live.
constexpr size_t kMaxBridgeDirtySpans = RIX_CHANNEL_COUNT / 512;
constexpr int kMissingFileWarningSeconds = 60;
// A remote plays this when the requested file is absent, and StartSequence accepts this name as a
// successful open.
constexpr const char* kFallbackSequence = "fallback.mseq";
constexpr const char* kPrioritizeSequence = "Prioritize Sequence";

// Monotonic, so a change of the wall clock cannot distort the read times measured with it.
int64_t steadyMS() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool isSyncMaster() {
    return multiSync && multiSync->sendingEnabled;
}

bool isRemote() {
    return getRixmode() == REMOTE_MODE;
}

// Frame number times step time can exceed an int: 60,000,000 frames of 50 ms make 3,000,000,000,
// which is held at 2,147,483,647 instead of wrapping negative.
int clampToInt(int64_t v) {
    return (int)std::max<int64_t>(INT_MIN, std::min<int64_t>(INT_MAX, v));
}


} // namespace

Sequence::Sequence() {
    memset(seqData, 0, sizeof(seqData));
    // Set after the memset, which would otherwise clear it again.
    seqData[RIX_SEQ_FULL_INDEX] = (char)255;
    blankBetweenSequences = getSettingInt("blankBetweenSequences", 0);
    // Only this exact text gives the sequence priority; with any other value SetBridgeData goes on
    // accepting data while a sequence runs.
    prioritizeSequence =
        getSetting("bridgeDataPriority", "Prioritize Bridge") == kPrioritizeSequence;
}

Sequence::~Sequence() {
    {
        std::lock_guard<std::mutex> lock(frameCacheLock);
        // Set under the lock the loop tests it under, so the wake-up cannot fall between that test
        // and the wait.
        shuttingDown = true;
    }
    readSignal.notify_all();
    if (readThread) {
        // The join must come before the frames and the file are freed, since the loop uses both
        // until it returns.
        readThread->join();
        readThread.reset();
    }
    {
        std::lock_guard<std::mutex> lock(frameCacheLock);
        // With no last frame left to spare, clearCaches then frees everything in both lists.
        SetLastFrameData(nullptr);
        clearCaches();
    }
    std::lock_guard<std::mutex> lock(readFileLock);
    delete seqFile.exchange(nullptr);
}

// ---- frame ownership (callers hold frameCacheLock) -------------------------

void Sequence::dropFrame(MSEQFile::FrameData* frame) {
    // The last frame may still be re-read by composition, so it outlives its place in the list;
    // SetLastFrameData deletes it once another frame or null replaces it.
    if (frame != lastFrameData) {
        delete frame;
    }
}

void Sequence::clearCaches() {
    for (auto* f : frameCache) {
        dropFrame(f);
    }
    for (auto* f : frameHistory) {
        dropFrame(f);
    }
    frameCache.clear();
    frameHistory.clear();
}

// A frame belongs to the queue, to the history or, once dropped from both, to lastFrameData alone.
// The old frame is deleted here only in that last case; otherwise its list still owns it.
void Sequence::SetLastFrameData(MSEQFile::FrameData* frame) {
    if (frame == lastFrameData) {
        return;
    }
    MSEQFile::FrameData* old = lastFrameData;
    lastFrameData = frame;
    if (old && std::find(frameCache.begin(), frameCache.end(), old) == frameCache.end() &&
        std::find(frameHistory.begin(), frameHistory.end(), old) == frameHistory.end()) {
        delete old;
    }
}

// ---- read-ahead -------------------------------------------------------------

void Sequence::ReadSequenceDataThread(Sequence* seq) {
    SetThreadName("rix-seq-read");
    seq->ReadFramesLoop();
}

// Holds frameCacheLock except while it reads the file or sleeps, so takers and seeks do not wait
// behind disk access. Because the position can move meanwhile, each result is checked against it
// before it is queued.
void Sequence::ReadFramesLoop() {
    std::unique_lock<std::mutex> lock(frameCacheLock);
    while (!shuttingDown) {
        // Nothing to read: the queue is full, a file is still being opened, none is open, or the
        // end was reached. The wait is timed, so a missed signal costs at most 25 ms.
        if (frameCache.size() >= kMaxQueuedFrames || seqStarting > 1 || !seqFile || doneRead) {
            readSignal.wait_for(lock, std::chrono::milliseconds(kReadAheadIdleMS));
            continue;
        }
        // Remembered to detect a seek: if lastFrameRead differs after the read, the frame belongs
        // to an abandoned position.
        const int last = lastFrameRead;
        const int next = last + 1;
        lock.unlock();

        // The file is only touched under readFileLock, which closing takes
        // before it deletes the file; the frame count is read there too.
        MSEQFile* file = nullptr;
        MSEQFile::FrameData* frame = nullptr;
        bool atEnd = false;
        const int64_t t0 = steadyMS();
        int64_t t1, t2;
        {
            std::lock_guard<std::mutex> fileLock(readFileLock);
            t1 = steadyMS();
            file = seqFile;
            if (file && !doneRead) {
                // Frames count from 0: in a file of 100 frames, 99 is the last one read and 100
                // means the end.
                if ((uint32_t)next >= file->seqNumPeriods) {
                    atEnd = true;
                } else {
                    frame = file->getFrame((uint32_t)next);
                }
            }
            t2 = steadyMS();
        }
        const int64_t t3 = steadyMS();
        // A null frame is expected at the end, so only a failed read or a slow one is logged,
        // split into lock wait and read time.
        if (!atEnd && (t3 - t0 > kSlowFrameReadMS || !frame)) {
            LogDebug(VB_SEQUENCE,
                     "Problem reading frame %d:   %p    Time: %d ms     Last: %d     Lock: %d   "
                     "GetFrame: %d   Unlock: %d\n",
                     next, (void*)frame, (int)(t3 - t0), last, (int)(t1 - t0), (int)(t2 - t1),
                     (int)(t3 - t2));
        }

        lock.lock();
        // A seek, close or reopen meanwhile makes what was read stale.
        const bool current = lastFrameRead == last && seqFile == file && !doneRead;
        if (atEnd) {
            if (current) {
                // The notify below also wakes a taker waiting on doneRead, so the end of the file
                // is noticed without waiting out the timeout.
                doneRead = true;
            }
        } else if (frame && current) {
            lastFrameRead = next;
            frameCache.push_back(frame);
        } else {
            // Both a stale frame and a failed read (null, for which delete does nothing) end here,
            // and lastFrameRead stays as it is.
            delete frame;
            if (!frame && current) {
                // The same frame is tried again; a late taker skips it.
                readSignal.wait_for(lock, std::chrono::milliseconds(1));
            }
            continue;
        }
        lock.unlock();
        frameLoadedSignal.notify_all();
        // Lets the output thread have the queue lock between frames.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.lock();
    }
}

// Called and left with the lock held, whether or not a frame arrived, so callers must test the
// queue again. The wait is one step less 1 ms: 49 ms for a 50 ms step, none for a 1 ms step.
void Sequence::waitForReadAhead(std::unique_lock<std::mutex>& lock) {
    if (!frameCache.empty() || doneRead) {
        return;
    }
    readSignal.notify_all();
    const int waitMS = std::max(0, seqStepTime - 1);
    frameLoadedSignal.wait_for(lock, std::chrono::milliseconds(waitMS),
                               [this] { return !frameCache.empty() || doneRead; });
}

// ---- opening, starting, closing ---------------------------------------------

int Sequence::OpenSequenceFile(const std::string& filename, int startFrame, int startSecond) {
    LogDebug(VB_SEQUENCE, "OpenSequenceFile(%s, %d, %d)\n", filename.c_str(), startFrame,
             startSecond);
    if (filename.empty()) {
        LogErr(VB_SEQUENCE, "Empty Sequence Filename!\n");
        return 0;
    }
    // Names come from HTTP, commands, MQTT and sync packets.
    if (!IsSafeRelativeName(filename)) {
        LogErr(VB_SEQUENCE, "Refusing sequence name '%s': it leaves the sequences folder\n",
               filename.c_str());
        return 0;
    }
    if (startFrame < 0) {
        startFrame = 0;
    }

    std::unique_lock<std::recursive_mutex> lock(sequenceLock);
    // The same file, already open but not started, is kept with its queue. A running file has
    // seqStarting 0, so it falls through and is closed and reopened.
    if (seqFile && seqFilename == filename && seqStarting) {
        return 1;
    }
    if (IsSequenceRunning()) {
        CloseSequenceFile();
    }
    {
        // An opened but never started file; the read-ahead may be inside it.
        std::lock_guard<std::mutex> fileLock(readFileLock);
        delete seqFile.exchange(nullptr);
    }

    // Keeps the read-ahead idle while the position and the queue are reset for the new file.
    seqStarting = 2;
    doneRead = false;
    // The read-ahead fetches lastFrameRead + 1, so a start at frame 100 stores 99 here.
    lastFrameRead = startFrame - 1;
    {
        std::lock_guard<std::mutex> cacheLock(frameCacheLock);
        clearCaches();
    }
    seqPaused = 0;
    seqMSDuration = seqMSElapsed = seqMSRemaining = 0;
    SetChannelOutputFrameNumber(lastFrameRead + 1);

    // One thread serves every file opened in this object's lifetime; it is joined in the
    // destructor.
    if (!readThread) {
        try {
            readThread.reset(new std::thread(ReadSequenceDataThread, this));
        } catch (const std::system_error& e) {
            LogErr(VB_SEQUENCE, "Could not start the sequence read-ahead thread: %s\n", e.what());
            seqStarting = 0;
            return 0;
        }
    }

    seqFilename = filename;
    const std::string folder = getRixMediaDir("/sequences");
    std::string path = folder + "/" + filename;
    const bool remote = isRemote();
    if (remote) {
        CheckForHostSpecificFile(getSetting("HostName"), path);
    }
    if (!FileExists(path)) {
        const std::string warning = "Sequence file " + path + " does not exist\n";
        if (!remote) {
            LogErr(VB_SEQUENCE, "Sequence file %s does not exist\n", path.c_str());
            WarningHolder::AddWarningTimeout(warning, kMissingFileWarningSeconds);
            seqStarting = 0;
            // The empty name is how StartSequence(filename, startFrame) recognises that the open
            // failed.
            seqFilename.clear();
            return 0;
        }
        LogDebug(VB_SEQUENCE, "Sequence file %s does not exist\n", path.c_str());
        const std::string fallback = folder + "/" + kFallbackSequence;
        if (!FileExists(fallback)) {
            LogDebug(VB_SEQUENCE, "Fallback Sequence file %s does not exist\n", fallback.c_str());
            WarningHolder::AddWarningTimeout(warning, kMissingFileWarningSeconds);
            seqStarting = 0;
            seqFilename.clear();
            return 0;
        }
        seqFilename = kFallbackSequence;
        path = fallback;
        LogDebug(VB_SEQUENCE, "Playing Fallback Sequence file %s\n", path.c_str());
    }

    if (isSyncMaster()) {
        // Sending may block on the network: not under the lock.
        lock.unlock();
        multiSync->SendSeqOpenPacket(filename);
        lock.lock();
    }

    MSEQFile* file = MSEQFile::openMSEQFile(path);
    if (!file) {
        LogErr(VB_SEQUENCE,
               "Error opening sequence file: %s. MSEQFile::openMSEQFile returned NULL\n",
               path.c_str());
        seqStarting = 0;
        seqFilename.clear();
        return 0;
    }
    if (file->seqStepTime <= 0) {
        // Every rate and frame time is derived from the step time.
        LogErr(VB_SEQUENCE, "Sequence file %s has a step time of %d ms and cannot be played\n",
               path.c_str(), file->seqStepTime);
        WarningHolder::AddWarningTimeout("Sequence file " + path + " has no step time",
                                         kMissingFileWarningSeconds);
        delete file;
        seqStarting = 0;
        seqFilename.clear();
        return 0;
    }

    seqStepTime = file->seqStepTime;
    // A step of 50 ms gives 20 frames a second, one of 25 ms gives 40.
    seqRefreshRate = 1000.0f / (float)seqStepTime;
    if (startSecond >= 0) {
        // A start second overrides the start frame. With 50 ms steps, second 10 gives 10 * 1000 /
        // 50 - 1 = 199, so frame 200 is read next; second 0 gives -1, the start of the file.
        int64_t frame = (int64_t)startSecond * 1000 / seqStepTime - 1;
        lastFrameRead = clampToInt(std::max<int64_t>(frame, -1));
        SetChannelOutputFrameNumber(lastFrameRead + 1);
    }
    file->prepareRead(GetOutputRanges(true), (uint32_t)startFrame);
    // For example, 1200 frames of 50 ms last 60000 ms.
    seqMSDuration = seqMSRemaining = clampToInt((int64_t)file->seqNumPeriods * seqStepTime);
    seqMSElapsed = 0;
    SetChannelOutputRefreshRate(seqRefreshRate);

    {
        std::lock_guard<std::mutex> cacheLock(frameCacheLock);
        // File and state are published together under the lock the read-ahead tests them under.
        // The position must be final by now, because reading may begin as soon as the lock is
        // free. State 1 permits reading while IsSequenceRunning still says no.
        seqFile = file;
        seqStarting = 1;
    }
    readSignal.notify_all();
    seqPaused = 0;
    dataProcessed = false;
    seqSingleStep = 0;
    seqSingleStepBack = 0;
    // Comes before the first take, because SendSequenceData looks triggers up by frame number and
    // would otherwise consult those of the previous file.
    ProcessVariableHeaders();
    // Forced, since ordinary takes return at once until the sequence is started; this puts the
    // opening frame into the buffer beforehand.
    ReadSequenceData(true);
    lock.unlock();

    StartChannelOutputThread();
    remoteSeekCount = 0;
    LogDebug(VB_SEQUENCE, "seqRefreshRate        : %f\n", seqRefreshRate);
    LogDebug(VB_SEQUENCE, "seqMSDuration         : %d\n", seqMSDuration);
    LogDebug(VB_SEQUENCE, "seqMSRemaining        : %d\n", seqMSRemaining);
    return 1;
}

void Sequence::StartSequence() {
    if (!IsSequenceRunning() && seqFile) {
        if (isSyncMaster()) {
            // The output frame number restarts with the file, at the frame
            // it was opened at: remotes follow this number, and a resumed
            // entry opens past its first frame.
            const int opened = channelOutputFrame;
            ResetChannelOutputFrameNumber();
            SetChannelOutputFrameNumber(opened);
            multiSync->SendSeqSyncStartPacket(seqFilename);
        }
        // From here on IsSequenceRunning is true and ordinary takes are let through.
        seqStarting = 0;
        StartChannelOutputThread();
    }
    std::map<std::string, std::string> keywords{{"SEQUENCE_NAME", seqFilename}};
    CommandManager::INSTANCE.TriggerPreset("SEQUENCE_STARTED", keywords);
}

// A file already open under this name is not reopened, only started and moved to the start frame.
// The lock is recursive, so the open, close and seek called here can take it again.
void Sequence::StartSequence(const std::string& filename, int startFrame) {
    std::lock_guard<std::recursive_mutex> lock(sequenceLock);
    if (seqFilename != filename) {
        CloseSequenceFile();
        OpenSequenceFile(filename, startFrame, -1);
        if (seqFilename != filename && seqFilename != kFallbackSequence) {
            return;
        }
    }
    StartSequence();
    if (startFrame) {
        // After a fresh open at frame 100 that frame is normally in the history already; the seek
        // moves it back to the queue's front, so the first regular take shows it and nothing is
        // read twice. A file that was already open may stand elsewhere and really move.
        SeekSequenceFile(startFrame);
    }
}

// Also runs with no file open: the stop packet, the clearing and the blanking still happen, but
// SEQUENCE_STOPPED fires only if a file was deleted here.
void Sequence::CloseSequenceFile() {
    LogDebug(VB_SEQUENCE, "CloseSequenceFile() %s\n", seqFilename.c_str());
    if (isSyncMaster()) {
        multiSync->SendSeqSyncStopPacket(seqFilename);
    }

    std::lock_guard<std::recursive_mutex> lock(sequenceLock);
    bool wasOpen = false;
    {
        // Waits for a frame read in progress to finish.
        std::lock_guard<std::mutex> fileLock(readFileLock);
        MSEQFile* file = seqFile.exchange(nullptr);
        if (file) {
            delete file;
            wasOpen = true;
        }
    }
    if (wasOpen) {
        // Fired after the file lock is released: a preset runs arbitrary
        // commands, which must not wait behind the read-ahead.
        std::map<std::string, std::string> keywords{{"SEQUENCE_NAME", seqFilename}};
        CommandManager::INSTANCE.TriggerPreset("SEQUENCE_STOPPED", keywords);
    }
    {
        std::lock_guard<std::mutex> cacheLock(frameCacheLock);
        if (wasOpen) {
            commandPresets.clear();
            effectStarts.clear();
            effectStops.clear();
        }
        clearCaches();
        // Parks the read-ahead and, with the notify below, releases a taker that is waiting for a
        // frame that will not come.
        doneRead = true;
        lastFrameRead = -1;
    }
    frameLoadedSignal.notify_all();

    // Cleared only now, because the stop packet and the preset above still need the name.
    seqFilename.clear();
    seqPaused = 0;

    // Blanks at once only if no effect runs, this is not a remote and the player status is not 1.
    // Otherwise it blanks only with blankBetweenSequences; a remote without it is blanked later by
    // ReadSequenceData, after several idle takes.
    if (!IsEffectRunning() && !isRemote() && Player::INSTANCE.GetStatus() != 1) {
        SendBlankingData();
    } else if (blankBetweenSequences) {
        SendBlankingData();
    }
}

void Sequence::CloseIfOpen(const std::string& filename) {
    // Held across test and close, so another thread cannot open a different file in between.
    std::lock_guard<std::recursive_mutex> lock(sequenceLock);
    if (seqFilename == filename) {
        CloseSequenceFile();
    }
}

// A file that is open but not started does not count; a paused one does.
int Sequence::IsSequenceRunning() {
    return seqFile && seqStarting == 0 ? 1 : 0;
}

int Sequence::IsSequenceRunning(const std::string& filename) {
    std::lock_guard<std::recursive_mutex> lock(sequenceLock);
    return seqFilename == filename && IsSequenceRunning() ? 1 : 0;
}

int Sequence::SequenceIsPaused() {
    return seqPaused;
}

void Sequence::ToggleSequencePause() {
    seqPaused = seqPaused ? 0 : 1;
}

// Only sets a flag. The next take during a pause consumes it, so several requests before that take
// yield one step.
void Sequence::SingleStepSequence() {
    seqSingleStep = 1;
}

void Sequence::SingleStepSequenceBack() {
    seqSingleStepBack = 1;
}

// ---- positioning ------------------------------------------------------------

bool Sequence::repositionLocked(int frameNumber) {
    // Frames already taken from the target on go back to the queue, newest
    // first, as long as they join the queue without a gap.
    int next = frameCache.empty() ? lastFrameRead + 1 : (int)frameCache.front()->frame;
    // With the queue starting at 50 and frames 40 to 49 in the history, a seek to 45 moves 49 down
    // to 45 back and needs no file read. A gap, such as a frame skipped by a late take, ends the
    // loop.
    while (!frameHistory.empty()) {
        const int64_t n = frameHistory.back()->frame;
        if (n < frameNumber || n + 1 != next) {
            break;
        }
        frameCache.splice(frameCache.begin(), frameHistory, std::prev(frameHistory.end()));
        next = (int)n;
    }
    // A forward seek within the queue: from a front of 50 to frame 60, frames 50 to 59 are dropped
    // and the rest stays usable.
    while (!frameCache.empty() && (int64_t)frameCache.front()->frame < frameNumber) {
        MSEQFile::FrameData* f = frameCache.front();
        frameCache.pop_front();
        dropFrame(f);
    }
    // False tells the caller that the target was at hand. The queue's tail is unchanged, so
    // lastFrameRead stays valid and the read-ahead simply continues.
    if (!frameCache.empty() && (int64_t)frameCache.front()->frame == frameNumber) {
        return false;
    }
    // Restarting: what is left in either list lies elsewhere in the file.
    clearCaches();
    LogDebug(VB_SEQUENCE, "Seeking to %d.   Last read is %d\n", frameNumber, (int)lastFrameRead);
    // Makes the target the next frame read. A read in progress for another position finds this
    // value changed and discards its frame.
    lastFrameRead = frameNumber - 1;
    // The read-ahead may have reached the end already; it reads on from here.
    doneRead = false;
    readSignal.notify_all();
    return true;
}

void Sequence::stepBackLocked() {
    // The newest taken frame is the one on show; without one, the frame
    // before the queue's front is the one before the current position.
    int target;
    if (!frameHistory.empty()) {
        target = (int)frameHistory.back()->frame - 1;
    } else if (!frameCache.empty()) {
        target = (int)frameCache.front()->frame - 1;
    } else {
        target = 0;
    }
    // With frame 80 on show the target is 79: both frames go back to the queue and the next take
    // shows 79. At frame 0 the target stays 0 and that frame is shown again.
    repositionLocked(std::max(target, 0));
}

void Sequence::SeekSequenceFile(int frameNumber) {
    LogDebug(VB_SEQUENCE, "SeekSequenceFile(%d)\n", frameNumber);
    {
        std::lock_guard<std::recursive_mutex> lock(sequenceLock);
        if (!IsSequenceRunning()) {
            LogDebug(VB_SEQUENCE, "No sequence is running\n");
            return;
        }
    }
    if (frameNumber < 0) {
        frameNumber = 0;
    }
    std::unique_lock<std::mutex> lock(frameCacheLock);
    // The order of the tests matters, as the count must rise only for seeks that restarted reading
    // on a remote below frame 100. The seventh such seek since the file was opened raises the
    // warning.
    if (repositionLocked(frameNumber) && isRemote() && frameNumber < kEarlySeekFrame &&
        ++remoteSeekCount > kEarlySeekWarnCount) {
        WarningHolder::AddWarning("Multiple Frame Skips During Playback - Likely Slow Network");
    }
    lock.unlock();
    readSignal.notify_all();
}

// ---- taking frames ----------------------------------------------------------

void Sequence::ReadSequenceData(bool forceFirstFrame) {
    LogExcess(VB_SEQUENCE, "ReadSequenceData()\n");
    // Records that this take has already waited, so a late frame does not hold it up for a second
    // step time.
    bool waited = false;
    if (!forceFirstFrame && IsSequenceRunning() && !seqPaused) {
        // A late read-ahead is waited for before sequenceLock is taken, so
        // the transport controls are never held up by the wait.
        std::unique_lock<std::mutex> lock(frameCacheLock);
        waitForReadAhead(lock);
        waited = true;
    }

    std::lock_guard<std::recursive_mutex> seqLock(sequenceLock);
    // Between open and start, only the forced take of OpenSequenceFile passes.
    if (!forceFirstFrame && seqStarting) {
        return;
    }
    if (IsSequenceRunning() && seqPaused) {
        // Both flags are consumed even when only one is acted on; if both are set, the result is a
        // single step back.
        const bool step = seqSingleStep.exchange(0) != 0;
        const bool back = seqSingleStepBack.exchange(0) != 0;
        if (!step && !back) {
            return;
        }
        if (back) {
            std::lock_guard<std::mutex> lock(frameCacheLock);
            stepBackLocked();
        }
        // Stepping back may just have emptied the queue, so the take below may wait for the frame
        // to be read.
        waited = false;
    } else if (!forceFirstFrame && !IsSequenceRunning()) {
        // With blankBetweenSequences every idle take blanks. Without it, a player that is busy and
        // any mode lacking the PLAYER_MODE bit keep the buffer as it is.
        if (!blankBetweenSequences) {
            const rixMode mode = getRixmode();
            if (mode == REMOTE_MODE) {
                // Takes one to six without a sequence leave the last picture standing, which
                // bridges short gaps between files; the seventh and later ones blank.
                if (remoteBlankCount < kRemoteIdleTakes) {
                    ++remoteBlankCount;
                    return;
                }
            } else if (Player::INSTANCE.IsPlaying() || !(mode & PLAYER_MODE)) {
                return;
            }
        }
        // Bridge data is kept, so it is still composed over the blanked buffer.
        BlankSequenceData(false);
        return;
    }

    remoteBlankCount = 0;
    std::unique_lock<std::recursive_mutex> buffer(bufferLock);
    std::unique_lock<std::mutex> lock(frameCacheLock);
    if (!waited) {
        waitForReadAhead(lock);
    }
    if (frameCache.empty()) {
        if (doneRead) {
            // CloseSequenceFile takes frameCacheLock itself, and that mutex is not recursive:
            // closing with it held would deadlock.
            lock.unlock();
            buffer.unlock();
            seqMSElapsed = seqMSDuration;
            seqMSRemaining = 0;
            CloseSequenceFile();
            return;
        }
        // The read-ahead is late: show the current frame again and let the
        // read-ahead skip one to catch up.
        if (lastFrameRead > 0) {
            // If frame 51 is late while lastFrameRead is 50, this makes it 51. A read of 51 still
            // in progress then counts as stale, and 52 is fetched next, keeping playback in time.
            ++lastFrameRead;
            if (!frameHistory.empty()) {
                SetLastFrameData(frameHistory.back());
                lastFrameData->readFrame((uint8_t*)seqData, RIX_CHANNEL_COUNT);
                dataProcessed = false;
            }
        }
        lock.unlock();
        readSignal.notify_all();
        return;
    }

    MSEQFile::FrameData* frame = frameCache.front();
    if (frameHistory.size() >= kMaxHistoryFrames) {
        MSEQFile::FrameData* oldest = frameHistory.front();
        frameHistory.pop_front();
        // If the oldest frame is also the last frame it survives this call, and SetLastFrameData
        // below deletes it.
        dropFrame(oldest);
    }
    // Moves the list node, so ownership passes to the history without a copy and the pointer stays
    // valid.
    frameHistory.splice(frameHistory.end(), frameCache, frameCache.begin());
    SetLastFrameData(frame);
    // Copied under the lock: a seek or blank on another thread may otherwise
    // delete the frame while it is being copied.
    frame->readFrame((uint8_t*)seqData, RIX_CHANNEL_COUNT);
    // Taken while the lock is held, because the frame may be deleted as soon as it is released.
    const int number = (int)frame->frame;
    lock.unlock();
    readSignal.notify_all();

    // The number comes from the frame itself, so output and elapsed time stay right after skipped
    // frames and seeks.
    SetChannelOutputFrameNumber(number);
    // Frame 200 at 50 ms gives 10000 ms elapsed; of 60000 ms, 50000 remain.
    seqMSElapsed = clampToInt((int64_t)number * seqStepTime);
    seqMSRemaining = seqMSDuration - seqMSElapsed;
    dataProcessed = false;
}

// ---- frame triggers -----------------------------------------------------------

void Sequence::ProcessVariableHeaders() {
    // Filled without a lock and swapped in at the end, so senders see either the old triggers or
    // the complete new set.
    std::map<int, std::vector<std::string>> presets, starts, stops;
    MSEQFile* file = seqFile;
    if (file) {
        for (const auto& h : file->variableHeaders) {
            const bool fc = h.code[0] == 'F' && h.code[1] == 'C';
            const bool fe = h.code[0] == 'F' && h.code[1] == 'E';
            // Only FC and FE headers whose first data byte is 1 are taken; an empty one is
            // rejected before that byte is read.
            if ((!fc && !fe) || h.data.empty() || h.data[0] != 1) {
                continue;
            }
            std::vector<MSEQFile::FrameTrigger> items;
            if (!MSEQFile::parseFrameTriggers(h, items)) {
                LogErr(VB_SEQUENCE, "Frame trigger header %c%c of %s is malformed and ignored\n",
                       h.code[0], h.code[1], seqFilename.c_str());
                continue;
            }
            for (const auto& item : items) {
                for (const auto& r : item.ranges) {
                    // The maps are keyed by int, so a range reaching beyond INT_MAX is left out
                    // rather than wrapped to a negative frame.
                    if (r.first > INT_MAX || r.second > INT_MAX) {
                        continue;
                    }
                    if (fc) {
                        // For a range of 10 to 20, preset X fires as "X" on frame 10 and as
                        // "X_END" on frame 20; an effect starts on 10 and stops on 20.
                        presets[(int)r.first].push_back(item.name);
                        presets[(int)r.second].push_back(item.name + "_END");
                    } else {
                        starts[(int)r.first].push_back(item.name);
                        stops[(int)r.second].push_back(item.name);
                    }
                }
            }
        }
    }
    // Replaces whatever an earlier file left: a file opened but never
    // started is not closed, so its triggers are still here.
    std::lock_guard<std::mutex> lock(frameCacheLock);
    // The old maps end up in the locals, which are destroyed after the lock has been released.
    commandPresets.swap(presets);
    effectStarts.swap(starts);
    effectStops.swap(stops);
}

// ---- composition ---------------------------------------------------------------

void Sequence::collectBridgeSpans(std::vector<std::pair<int64_t, int64_t>>& spans) {
    // The caller must hold bridgeRangesLock, as expired entries are erased from the shared map
    // during the walk.
    spans.clear();
    const uint64_t now = (uint64_t)GetTimeMS();
    // Runs come in start order from the map itself, so spans are merged on
    // the fly.
    for (auto it = bridgeRanges.begin(); it != bridgeRanges.end();) {
        auto& expiries = it->second.expiries;
        for (auto e = expiries.begin(); e != expiries.end();) {
            // An entry still counts during the very millisecond of its expiry.
            e = e->second < now ? expiries.erase(e) : std::next(e);
        }
        if (expiries.empty()) {
            it = bridgeRanges.erase(it);
            continue;
        }
        // Lengths are the map's keys in rising order, so this is the longest one still live. If
        // 512 and 100 channels were written from the same start, 512 applies until it expires,
        // then 100.
        const uint32_t length = expiries.rbegin()->first;
        if (length > 0) {
            const int64_t start = std::max<int64_t>(it->first, 0);
            const int64_t end = std::min<int64_t>(it->first + length, RIX_CHANNEL_COUNT);
            if (end > start) {
                // Touching runs are joined: 0-512 and 512-1024 become 0-1024. A run lying inside
                // the previous one must not shorten it, hence the maximum below.
                if (spans.empty() || start > spans.back().second) {
                    spans.emplace_back(start, end);
                } else {
                    spans.back().second = std::max(spans.back().second, end);
                }
            }
        }
        ++it;
    }
}

void Sequence::copyBridgeSpans(const char* from,
                               const std::vector<std::pair<int64_t, int64_t>>& spans, char* to) {
    for (const auto& span : spans) {
        memcpy(to + span.first, from + span.first, (size_t)(span.second - span.first));
    }
}

// Freezes the live bridge data so that packets arriving before the next composition do not mix
// into it. After the first full copy, only the spans written since the previous hold need copying.
void Sequence::HoldBridgeFrame() {
    std::lock_guard<std::mutex> lock(bridgeRangesLock);
    if (!bridgeData || bridgeRanges.empty()) {
        return;
    }
    if (!heldBridgeData) {
        heldBridgeData.reset(new char[RIX_SEQ_DATA_SIZE]());
        // The new buffer holds only zeros, so every live span has to be copied once.
        bridgeAllDirty = true;
    }
    if (bridgeAllDirty) {
        collectBridgeSpans(bridgeSpans);
        copyBridgeSpans(bridgeData.get(), bridgeSpans, heldBridgeData.get());
    } else {
        copyBridgeSpans(bridgeData.get(), bridgeDirtySpans, heldBridgeData.get());
    }
    bridgeDirtySpans.clear();
    bridgeAllDirty = false;
    bridgeFrameHeld = true;
}

// Builds the output in a fixed order: frame, bridge data, effects, video, pixel overlays, test
// data. Each stage works on the result of those before it, so changing the order changes which one
// prevails. Plugins are called twice, before the effects and after the test data.
void Sequence::ProcessSequenceData(int ms) {
    std::lock_guard<std::recursive_mutex> buffer(bufferLock);
    if (dataProcessed) {
        // Start again from the frame so that overlays do not accumulate.
        std::lock_guard<std::mutex> lock(frameCacheLock);
        if (lastFrameData) {
            lastFrameData->readFrame((uint8_t*)seqData, RIX_CHANNEL_COUNT);
        }
    }

    {
        std::lock_guard<std::mutex> lock(bridgeRangesLock);
        if (bridgeData && !bridgeRanges.empty()) {
            collectBridgeSpans(bridgeSpans);
            // The frame a sync completed, not what came in after it.
            copyBridgeSpans(bridgeFrameHeld ? heldBridgeData.get() : bridgeData.get(), bridgeSpans,
                            seqData);
        }
        // A hold serves one composition; without a new one, the next uses the live bridge data.
        bridgeFrameHeld = false;
    }

    PluginManager::INSTANCE.modifySequenceData(ms, (uint8_t*)seqData);
    if (IsEffectRunning()) {
        OverlayEffects(seqData);
    }
    if (SDLOutput::IsOverlayingVideo()) {
        // A negative time cast to unsigned would become huge, with -1 turning into 4294967295.
        SDLOutput::ProcessVideoOverlay((unsigned int)std::max(ms, 0));
    }
    if (PixelOverlayManager::INSTANCE.hasActiveOverlays()) {
        PixelOverlayManager::INSTANCE.doOverlays((uint8_t*)seqData);
    }
    if (ChannelTester::INSTANCE.Testing()) {
        ChannelTester::INSTANCE.OverlayTestData(seqData);
    }
    PluginManager::INSTANCE.modifyChannelData(ms, (uint8_t*)seqData);
    PrepareChannelData(seqData);
    dataProcessed = true;
}

void Sequence::SendSequenceData() {
    // Names are copied out under the lock (only on frames that carry
    // triggers) and fired after it: a preset or effect may call back here.
    std::vector<std::string> presets, starts, stops;
    {
        std::lock_guard<std::mutex> lock(frameCacheLock);
        // After blanking there is no last frame, and so no trigger fires.
        if (lastFrameData) {
            const int frame = (int)lastFrameData->frame;
            auto p = commandPresets.find(frame);
            if (p != commandPresets.end()) {
                presets = p->second;
            }
            auto s = effectStarts.find(frame);
            if (s != effectStarts.end()) {
                starts = s->second;
            }
            auto e = effectStops.find(frame);
            if (e != effectStops.end()) {
                stops = e->second;
            }
        }
    }
    if (!presets.empty()) {
        std::map<std::string, std::string> keywords{{"SEQUENCE_NAME", seqFilename}};
        for (const auto& name : presets) {
            CommandManager::INSTANCE.TriggerPreset(name, keywords);
        }
    }
    for (const auto& name : starts) {
        StartEffect(name, 0, 1, false);
    }
    for (const auto& name : stops) {
        StopEffect(name);
    }
    // Taken only after the triggers have run, so presets and effects are not started with the
    // buffer locked.
    std::lock_guard<std::recursive_mutex> buffer(bufferLock);
    SendChannelData(seqData);
}

// ---- blanking and bridge data --------------------------------------------------

void Sequence::BlankSequenceData(bool clearBridge) {
    LogExcess(VB_SEQUENCE, "BlankSequenceData()\n");
    std::lock_guard<std::recursive_mutex> buffer(bufferLock);
    const auto& ranges = GetOutputRanges(true);
    for (const auto& r : ranges) {
        // This test also keeps the subtraction below from wrapping around. A range of 100 channels
        // starting 10 before the buffer's end is cut to 10.
        if (r.first >= RIX_CHANNEL_COUNT) {
            continue;
        }
        const size_t count = std::min<uint64_t>(r.second, RIX_CHANNEL_COUNT - r.first);
        memset(seqData + r.first, 0, count);
    }
    if (clearBridge) {
        std::lock_guard<std::mutex> lock(bridgeRangesLock);
        if (bridgeData) {
            for (const auto& r : ranges) {
                if (r.first >= RIX_CHANNEL_COUNT) {
                    continue;
                }
                const size_t count = std::min<uint64_t>(r.second, RIX_CHANNEL_COUNT - r.first);
                memset(bridgeData.get() + r.first, 0, count);
            }
        }
        bridgeRanges.clear();
        bridgeFrameHeld = false;
        // The held copy was not zeroed here, so the next hold must copy everything live and not
        // just the recent writes.
        bridgeAllDirty = true;
    }
    dataProcessed = false;
    std::lock_guard<std::mutex> lock(frameCacheLock);
    // Otherwise a later ProcessSequenceData would reload the old frame and bring its picture back.
    SetLastFrameData(nullptr);
}

void Sequence::SendBlankingData() {
    LogDebug(VB_SEQUENCE, "SendBlankingData()\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(kBlankSettleMS));
    if (isSyncMaster()) {
        multiSync->SendBlankingDataPacket();
    }
    BlankSequenceData(true);
    // A running, enabled output thread is told to output now; without one, the blank frame is
    // composed and sent on the calling thread.
    if (ChannelOutputThreadIsRunning() && ChannelOutputThreadIsEnabled()) {
        ForceChannelOutputNow();
    } else {
        ProcessSequenceData(0);
        SendSequenceData();
    }
}

void Sequence::SetBridgeData(const uint8_t* data, int startChannel, int length, uint64_t expiryMs) {
    // With sequence priority, data arriving during a running or paused sequence is dropped without
    // a log entry.
    if (prioritizeSequence && IsSequenceRunning()) {
        return;
    }
    if (!data || startChannel < 0 || length < 0 || (uint32_t)startChannel >= RIX_CHANNEL_COUNT) {
        LogErr(VB_SEQUENCE, "Bridge data for channels %d + %d lies outside the channel buffer\n",
               startChannel, length);
        return;
    }
    length = (int)std::min<uint64_t>((uint64_t)length, RIX_CHANNEL_COUNT - (uint32_t)startChannel);
    {
        // The copy is made under the lock composition reads under, so no
        // composed frame ever carries half a packet.
        std::lock_guard<std::mutex> lock(bridgeRangesLock);
        if (!bridgeData) {
            bridgeData.reset(new char[RIX_SEQ_DATA_SIZE]());
        }
        memcpy(bridgeData.get() + startChannel, data, (size_t)length);
        // Nothing is recorded while the next hold will copy everything anyway, which includes the
        // time before the first hold.
        if (heldBridgeData && !bridgeAllDirty) {
            if (bridgeDirtySpans.size() < kMaxBridgeDirtySpans) {
                bridgeDirtySpans.emplace_back(startChannel, (int64_t)startChannel + length);
            } else {
                // Too many writes to list one by one: the list is given up and the next hold
                // copies every live span.
                bridgeDirtySpans.clear();
                bridgeAllDirty = true;
            }
        }
        BridgeRange& range = bridgeRanges[startChannel];
        range.startChannel = startChannel;
        // Each length written from this start keeps its own expiry, and writing the same length
        // again renews it.
        range.expiries[(uint32_t)length] = expiryMs;
    }
    dataProcessed = false;
}

// Expired runs still count until a composition or a full hold next removes them.
int Sequence::hasBridgeData() {
    std::lock_guard<std::mutex> lock(bridgeRangesLock);
    return bridgeRanges.empty() ? 0 : 1;
}
