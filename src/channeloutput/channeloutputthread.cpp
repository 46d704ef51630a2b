#include "channeloutput/channeloutputthread.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "MultiSync.h"
#include "Sequence.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeltester/ChannelTester.h"
#include "effects.h"
#include "common.h"
#include "log.h"
#include "mediaoutput/SDLOut.h"
#include "overlays/PixelOverlay.h"
#include "settings.h"

std::atomic<float> RefreshRate{20.0f};
std::atomic<int> LightDelay{50000};
std::atomic<int> SequenceLightDelay{50000};
std::atomic<int> BridgeLightDelay{50000};
std::atomic<int> OutputFrames{1};
std::atomic<int> MasterFramesPlayed{-1};
std::atomic<int> FrameSkip{0};
std::atomic<int> outputForced{0};
std::atomic<float> mediaOffset{0.0f};
std::atomic<int> alwaysTransmit{0};
std::atomic<int> RunThread{0};
std::atomic<int> ThreadIsRunning{0};
std::atomic<int> ThreadIsExiting{0};

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr int kDefaultBridgeIntervalMS = 50;
constexpr int kRemoteExtraFrames = 20;  // cycles a remote keeps sending after the last active one
constexpr int kMasterStartPolls = 2000; // remote: 1 ms polls for the master before giving up
constexpr int kMasterFramePolls = 1000; // remote: 1 ms polls for the master before a send
constexpr int kSlowLoopUS = 50000;      // cycles above this count towards the slow warning
constexpr int kVerySlowLoopUS = 150000; // one cycle above this counts three
constexpr int kSlowWarnCount = 3;
constexpr int kStatsIntervalUS = 1000000;
constexpr int kStartPollMS = 5;
constexpr auto kExitingWait = milliseconds(10);
constexpr auto kIdleEndWait = milliseconds(2500);
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr int kMaxSlowdownUS = 15000; // the servo never shortens the period by more

// Held by the running thread for its whole life, released only inside the
// frame sleep. Lock order: outputThreadLock before outputThreadStatusLock.
std::mutex outputThreadLock;
std::mutex outputThreadStatusLock;
std::condition_variable outputThreadSatusCond;
// The frame sleep waits on outputThreadCond under wakeLock, a leaf lock:
// wake requests are set and signalled under it, so one made just before
// the thread goes to sleep is never lost (outputThreadLock cannot serve, as
// the thread holds it through each frame's send and a waker would stall).
std::mutex wakeLock;
std::condition_variable outputThreadCond;

// Wake requests, kept so that a request made while the thread is busy is
// seen at its next wait rather than lost. resumeRequested is guarded by
// outputThreadStatusLock.
std::atomic<bool> forcePending{false};
bool resumeRequested = false;
// Set from a starter's spawn until the new thread runs (status lock), so a
// concurrent starter does not make a second one.
bool threadStarting = false;
// The running thread, so that its own calls (frame triggers starting
// effects) never wait for it.
std::atomic<std::thread::id> outputThreadId;

std::atomic<float> nextMediaCheck{0.5f};

// The thread, owned here: a starter joins the one that ended by itself
// before making the next, and StopChannelOutputThread joins it. Guarded by
// threadHandleLock, which comes before the status lock (never taken while
// the status lock is held); the thread itself never takes it.
std::mutex threadHandleLock;
struct OwnedThread {
    std::thread thread;
    ~OwnedThread() {
        // At exit: an ended thread is joined; a running one (nobody stopped
        // it) is let go rather than ending the process from a destructor.
        if (thread.joinable()) {
            if (ThreadIsRunning) {
                thread.detach();
            } else {
                thread.join();
            }
        }
    }
} outputThread;

int64_t nowMicros() {
    return std::chrono::duration_cast<microseconds>(Clock::now().time_since_epoch()).count();
}


bool isRemote() {
    return getRixmode() == REMOTE_MODE;
}

bool sequenceRunning() {
    return sequence && sequence->IsSequenceRunning();
}

bool bridgeLive() {
    return sequence && sequence->hasBridgeData();
}

// Anything besides a sequence that needs frames to go out.
bool localSourceActive() {
    return IsEffectRunning() || PixelOverlayManager::INSTANCE.hasActiveOverlays() ||
           SDLOutput::IsOverlayingVideo() || ChannelTester::INSTANCE.Testing() || alwaysTransmit ||
           bridgeLive();
}

int composeMS(bool seqRunning) {
    if (seqRunning) {
        return (int)(channelOutputFrame * 1000.0 / RefreshRate.load());
    }
    return (int)(mediaElapsedSeconds * 1000.0);
}

void RunChannelOutputThread() {
    pthread_setname_np(pthread_self(), "ChannelOutput");
    const bool remote = isRemote();
    const int extraFramesReset = remote ? kRemoteExtraFrames : 1;
    int extraFrames = extraFramesReset;
    alwaysTransmit = getSettingInt("alwaysTransmit", 0);
    LogDebug(VB_CHANNELOUT, "RunChannelOutputThread() starting\n");

    std::unique_lock<std::mutex> lifeLock(outputThreadLock);
    outputThreadId = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> status(outputThreadStatusLock);
        ThreadIsRunning = 1;
        ThreadIsExiting = 0;
        resumeRequested = false;
        threadStarting = false;
    }
    forcePending = false;
    StartingOutput();

    bool run = true;
    if (remote) {
        auto haveWork = [] {
            return MasterFramesPlayed != -1 || localSourceActive() || outputForced > 0;
        };
        for (int i = 0; i < kMasterStartPolls && RunThread && !haveWork(); ++i) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        // Local sources play without a master too.
        if (!haveWork()) {
            std::lock_guard<std::mutex> status(outputThreadStatusLock);
            RunThread = 0;
            run = false;
        }
    }

    bool sendOnce = false;
    bool wasPlaying = false;
    int slowCount = 0;
    int64_t lastStats = 0;
    // Frames are paced against absolute due times, so wake-up latency never
    // adds up into drift.
    Clock::time_point due = Clock::now();

    while (run && RunThread) {
        const int64_t t0 = nowMicros();
        const bool seqRunning = sequenceRunning();
        const int frame = channelOutputFrame;
        if (seqRunning && !wasPlaying) {
            // Idle cycles left the bridge period in place; a sequence that
            // starts plays at its own.
            LightDelay = SequenceLightDelay.load();
        }
        wasPlaying = seqRunning;

        if (seqRunning && multiSync && multiSync->sendingEnabled) {
            const float media = mediaElapsedSeconds;
            const float seconds = media > 0 ? media : (float)frame / RefreshRate.load();
            multiSync->SendSeqSyncPacket(sequence->seqFilename, frame, seconds);
        }

        const bool bridge = bridgeLive();
        if (localSourceActive()) {
            sendOnce = true;
        } else if (outputForced > 0) {
            sendOnce = true;
        }

        // An opened sequence's first frame goes out when the sequence
        // starts, not also before: sent at the open and again at the start,
        // the show would begin with the same frame twice. Anything else that
        // needs output sends the buffer as it is.
        const bool holdFirstFrame = sequence && !seqRunning && !sendOnce && sequence->seqFile &&
                                    sequence->seqStarting == 1;
        if (OutputFrames && sequence) {
            if (!sequence->dataProcessed || bridge) {
                sequence->ProcessSequenceData(composeMS(seqRunning));
            }
            if (!sendOnce && remote) {
                for (int i = 0; i < kMasterFramePolls && RunThread && MasterFramesPlayed == -1 &&
                                !bridgeLive();
                     ++i) {
                    std::this_thread::sleep_for(milliseconds(1));
                }
            }
            if (holdFirstFrame) {
                LogExcess(VB_CHANNELOUT, "First frame waits for the sequence to start\n");
            } else {
                sequence->SendSequenceData();
            }
        }

        const int64_t t1 = nowMicros();
        // A first frame that was held is not replaced by the next before it
        // has been sent.
        if (sequence && (seqRunning || extraFrames) && !holdFirstFrame) {
            const int skip = FrameSkip;
            if (skip && seqRunning) {
                sequence->SeekSequenceFile(channelOutputFrame + 1 + skip);
                FrameSkip = 0;
            }
            sequence->ReadSequenceData(false);
        }

        const int64_t t2 = nowMicros();
        if (OutputFrames && sequence && !bridge) {
            // Composed now so that the next cycle sends as soon as it is due.
            sequence->ProcessSequenceData(composeMS(sequenceRunning()));
        }

        const int64_t t3 = nowMicros();
        const int loop = (int)(t3 - t0);
        if (loop > kVerySlowLoopUS) {
            slowCount = kSlowWarnCount;
        } else if (loop <= kSlowLoopUS) {
            slowCount = 0;
        } else if (++slowCount > kSlowWarnCount) {
            LogWarn(VB_CHANNELOUT,
                    "SLOW Output Thread: Loop: %dus, Send: %lldus, Read: %lldus, Process: %lldus, "
                    "FrameNum: %ld\n",
                    LightDelay.load(), (long long)(t1 - t0), (long long)(t2 - t1),
                    (long long)(t3 - t2), (long)channelOutputFrame);
        }

        bool resumed = false;
        {
            std::unique_lock<std::mutex> status(outputThreadStatusLock);
            if (sequenceRunning() || sendOnce || bridge) {
                extraFrames = extraFramesReset;
                resumeRequested = false;
                const int delay = LightDelay;
                const int expectedSleep = std::max(delay - loop, 0);
                if (channelOutputFrame <= 1 || expectedSleep <= 0 ||
                    t3 - lastStats >= kStatsIntervalUS) {
                    lastStats = t3;
                    LogDebug(VB_CHANNELOUT,
                             "Output Thread: Loop: %dus, Send: %lldus, Read: %lldus, Process: "
                             "%lldus, Sleep: %dus, FrameNum: %ld\n",
                             delay, (long long)(t1 - t0), (long long)(t2 - t1),
                             (long long)(t3 - t2), expectedSleep, (long)channelOutputFrame);
                }
            } else {
                LightDelay = BridgeLightDelay.load();
                if (extraFrames > 0) {
                    --extraFrames;
                }
                if (extraFrames == 0) {
                    ThreadIsExiting = 1;
                    const bool woken = outputThreadSatusCond.wait_for(
                        status, kIdleEndWait, [] { return resumeRequested || !RunThread; });
                    if (!RunThread) {
                        break;
                    }
                    if (!woken) {
                        // Decided under the status lock, so a start request
                        // either woke us above or will see us exiting.
                        RunThread = 0;
                        break;
                    }
                    resumeRequested = false;
                    ThreadIsExiting = 0;
                    outputThreadSatusCond.notify_all();
                    extraFrames = 1;
                    resumed = true;
                }
            }
        }
        if (resumed) {
            due = Clock::now();
            continue;
        }

        const int delay = LightDelay;
        due += microseconds(delay);
        Clock::time_point now = Clock::now();
        if (due + microseconds(delay) < now) {
            // More than a whole period behind: start afresh instead of
            // sending a burst to catch up.
            due = now;
        }
        if (RunThread && due > now) {
            lifeLock.unlock();
            bool early;
            {
                std::unique_lock<std::mutex> wake(wakeLock);
                early = outputThreadCond.wait_until(
                    wake, due, [] { return forcePending.load() || !RunThread; });
            }
            lifeLock.lock();
            if (early && RunThread) {
                forcePending = false;
                LogDebug(VB_CHANNELOUT, "Forced output\n");
                sendOnce = true;
                due = Clock::now();
            } else {
                sendOnce = false;
            }
        } else {
            forcePending = false;
            sendOnce = false;
        }
    }

    StoppingOutput();
    LogDebug(VB_CHANNELOUT, "RunChannelOutputThread() completed\n");
    {
        std::lock_guard<std::mutex> status(outputThreadStatusLock);
        ThreadIsRunning = 0;
    }
    outputThreadId = std::thread::id();
    lifeLock.unlock();
    std::lock_guard<std::mutex> status(outputThreadStatusLock);
    ThreadIsExiting = 0;
    outputThreadSatusCond.notify_all();
}

} // namespace

int StartChannelOutputThread() {
    LogDebug(VB_CHANNELOUT, "StartChannelOutputThread()\n");
    int interval = getSettingInt("E131BridgingInterval", kDefaultBridgeIntervalMS);
    if (interval < 1) {
        // A period of 0 would spin the thread flat out.
        LogErr(VB_CHANNELOUT, "E131BridgingInterval of %d ms is not valid, using %d ms\n", interval,
               kDefaultBridgeIntervalMS);
        interval = kDefaultBridgeIntervalMS;
    }
    BridgeLightDelay = (int)std::min<int64_t>((int64_t)interval * 1000, INT_MAX);
    if (getRixmode() & PLAYER_MODE) {
        mediaOffset = (float)(getSettingInt("mediaOffset", 0) * 0.001);
        LogDebug(VB_MEDIAOUT, "Using mediaOffset of %.3f\n", mediaOffset.load());
    }

    if (outputThreadId.load() == std::this_thread::get_id()) {
        return 1;
    }
    {
        std::unique_lock<std::mutex> status(outputThreadStatusLock);
        resumeRequested = true;
        outputThreadSatusCond.notify_all();
        if (threadStarting && RunThread) {
            LogDebug(VB_CHANNELOUT, "Channel Output thread is already running\n");
            return 1;
        }
        if (ThreadIsRunning && RunThread) {
            // Alive: a thread waiting to end has been asked to resume and
            // does so as soon as it runs.
            if (ThreadIsExiting) {
                outputThreadSatusCond.wait_for(status, kExitingWait, [] {
                    return !ThreadIsExiting || !ThreadIsRunning || !RunThread;
                });
            }
            if (ThreadIsRunning && RunThread) {
                LogDebug(VB_CHANNELOUT, "Channel Output thread is already running\n");
                return 1;
            }
        }
        if (ThreadIsRunning) {
            // Ending: a second thread must not start while it still runs.
            if (!outputThreadSatusCond.wait_for(
                    status, kStopWait, [] { return !ThreadIsRunning && !ThreadIsExiting; })) {
                LogErr(VB_CHANNELOUT, "Channel output thread did not end; not starting another\n");
                return 0;
            }
        }
        RunThread = 1;
        ThreadIsExiting = 0;
        threadStarting = true;
    }

    try {
        std::lock_guard<std::mutex> handle(threadHandleLock);
        if (outputThread.thread.joinable()) {
            // The previous thread has ended (ThreadIsRunning is clear); it
            // only has its last steps left.
            outputThread.thread.join();
        }
        outputThread.thread = std::thread(RunChannelOutputThread);
    } catch (const std::system_error& e) {
        std::lock_guard<std::mutex> status(outputThreadStatusLock);
        threadStarting = false;
        RunThread = 0;
        LogErr(VB_CHANNELOUT, "ERROR creating channel output thread: %s\n",
               ThreadCreateErrorText(e.code().value()));
        return 0;
    }
    while (!ThreadIsRunning) {
        std::this_thread::sleep_for(milliseconds(kStartPollMS));
    }
    return 1;
}

int StopChannelOutputThread() {
    LogDebug(VB_CHANNELOUT, "StopChannelOutputThread()\n");
    std::unique_lock<std::mutex> status(outputThreadStatusLock);
    RunThread = 0;
    outputThreadSatusCond.notify_all();
    {
        std::lock_guard<std::mutex> wake(wakeLock);
        outputThreadCond.notify_all();
    }
    const bool stopped = outputThreadSatusCond.wait_for(
        status, kStopWait, [] { return !ThreadIsRunning && !ThreadIsExiting && !threadStarting; });
    status.unlock();
    if (!stopped) {
        LogErr(VB_CHANNELOUT, "Channel output thread did not end within 5 s\n");
        return -1;
    }
    std::lock_guard<std::mutex> handle(threadHandleLock);
    bool ended = false;
    {
        // A starter may have made a new thread since the wait: that one is
        // not joined here.
        std::lock_guard<std::mutex> again(outputThreadStatusLock);
        ended = !ThreadIsRunning && !threadStarting;
    }
    if (ended && outputThread.thread.joinable()) {
        outputThread.thread.join();
    }
    return 0;
}

int ChannelOutputThreadIsRunning() {
    return ThreadIsRunning;
}

int ChannelOutputThreadIsEnabled() {
    return OutputFrames;
}

void EnableChannelOutput() {
    LogDebug(VB_CHANNELOUT, "EnableChannelOutput()\n");
    OutputFrames = 1;
}

void DisableChannelOutput() {
    LogDebug(VB_CHANNELOUT, "DisableChannelOutput()\n");
    OutputFrames = 0;
}

void ForceChannelOutputNow() {
    LogDebug(VB_CHANNELOUT, "ForceChannelOutputNow()\n");
    {
        std::lock_guard<std::mutex> wake(wakeLock);
        forcePending = true;
        outputThreadCond.notify_all();
    }
    std::lock_guard<std::mutex> status(outputThreadStatusLock);
    resumeRequested = true;
    outputThreadSatusCond.notify_all();
}

void StartForcingChannelOutput() {
    ++outputForced;
    StartChannelOutputThread();
}

void StopForcingChannelOutput() {
    int cur = outputForced;
    while (cur > 0 && !outputForced.compare_exchange_weak(cur, cur - 1)) {
    }
}

void SetChannelOutputRefreshRate(float fps) {
    if (!std::isfinite(fps) || fps <= 0.0f || 1000000.0 / fps > INT_MAX) {
        LogErr(VB_CHANNELOUT, "Refusing a refresh rate of %f frames per second\n", (double)fps);
        return;
    }
    RefreshRate = fps;
    const int delay = (int)(1000000.0 / fps);
    SequenceLightDelay = delay;
    LightDelay = delay;
}

float GetChannelOutputRefreshRate() {
    return RefreshRate;
}

void ResetMasterPosition() {
    MasterFramesPlayed = -1;
}

void UpdateMasterPosition(int frame) {
    MasterFramesPlayed = frame;
    CalculateNewChannelOutputDelayForFrame(frame);
}

void CalculateNewChannelOutputDelayForFrame(int expectedFramePosition) {
    const int frame = channelOutputFrame;
    const int expected = expectedFramePosition;
    int64_t diff = (int64_t)frame - expected; // positive: this system is ahead
    const int normal = sequenceRunning() ? SequenceLightDelay.load() : BridgeLightDelay.load();
    const float rate = RefreshRate;

    if (!(multiSync && multiSync->sendingEnabled)) {
        if (diff < -4 && diff <= -(0.5 * rate)) {
            LogDebug(VB_CHANNELOUT, "Skipping many frames - We are at %d, master is at: %d\n",
                     frame, expected);
            FrameSkip = (int)std::min<int64_t>(-diff, INT_MAX);
            LightDelay = normal;
            return;
        } else if (diff < -4) {
            LogDebug(VB_CHANNELOUT, "Skipping a few frames - We are at %d, master is at: %d\n",
                     frame, expected);
            FrameSkip = 4;
            diff += 4;
        } else if (diff > 2) {
            FrameSkip = -1;
            diff -= 1;
        }
    }

    const int cur = LightDelay;
    if (diff == -1) {
        if (cur > normal) {
            LightDelay = normal;
        }
    } else if (diff == 1) {
        if (cur < normal) {
            LightDelay = normal;
        }
    } else if (diff == 0) {
        LightDelay = normal;
    } else {
        int64_t next;
        if ((expected >= frame && cur > normal) || (expected < frame && cur < normal)) {
            // The last adjustment went the wrong way: undo it first.
            next = normal;
        } else {
            next = (int64_t)cur + diff * (normal / 100);
            next = std::max<int64_t>(next, (int64_t)normal - kMaxSlowdownUS);
            next = std::min<int64_t>(next, INT_MAX);
        }
        LogDebug(VB_CHANNELOUT, "LightDelay: %d, newLightDelay: %d,   DiffFrames: %d     %d/%d\n",
                 cur, (int)next, (int)diff, frame, expected);
        LightDelay = (int)next;
    }
}

void CalculateNewChannelOutputDelay(float mediaPosition) {
    mediaElapsedSeconds = mediaPosition;
    if (isRemote() || !sequenceRunning()) {
        return;
    }
    const float next = nextMediaCheck;
    // Every 20 frames, or at once when the media jumped back.
    if (!(mediaPosition > next || next - mediaPosition >= 2.0f)) {
        return;
    }
    const float rate = RefreshRate;
    nextMediaCheck = mediaPosition + 20.0f / rate;
    const float offset = mediaOffset;
    const int expected = (int)(rate * (mediaPosition - offset));
    LogDebug(VB_CHANNELOUT,
             "Media Position: %.2f, Offset: %.3f, Frames Sent: %d, Expected: %d, Diff: %d\n",
             (double)mediaPosition, (double)offset, channelOutputFrame, expected,
             channelOutputFrame - expected);
    CalculateNewChannelOutputDelayForFrame(expected);
}
