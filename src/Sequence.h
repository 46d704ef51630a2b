#pragma once
/*
 * The running sequence: the daemon's one channel buffer and the sequence
 * file that fills it frame by frame.
 *
 * A read-ahead thread of its own decodes frames up to 40 ahead of playback;
 * the channel-output thread takes one frame per output cycle
 * (ReadSequenceData), composes the buffer (ProcessSequenceData) and sends it
 * (SendSequenceData). Playlists, the command socket, the HTTP API and sync
 * drive the transport from their own threads.
 *
 * Lock order: sequenceLock -> readFileLock -> frameCacheLock, and
 * sequenceLock -> bufferLock -> frameCacheLock; readFileLock and
 * frameCacheLock are never held together. sequenceLock is recursive
 * because closing, blanking and starting call one another while it is held.
 *
 * Ownership: the object owns the open file and every frame in frameCache,
 * frameHistory and lastFrameData; a frame that leaves both lists is deleted
 * unless it is lastFrameData, which is deleted when lastFrameData moves on.
 */

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channeloutput/ChannelOutputSetup.h"
#include "mseq/MSEQFile.h"

// The channel buffer: RIX_CHANNEL_COUNT channels (byte N = channel N + 1)
// and 8 spare bytes.
constexpr size_t RIX_SEQ_DATA_SIZE = RIX_CHANNEL_COUNT + 8;
// Spare bytes pixel maps read: one that is always 0, one that is always 255.
constexpr size_t RIX_SEQ_ZERO_INDEX = RIX_CHANNEL_COUNT;
constexpr size_t RIX_SEQ_FULL_INDEX = RIX_CHANNEL_COUNT + 4;

class Sequence {
public:
    // Received network data for one start channel: each length carries its
    // own expiry (ms on the GetTimeMS clock).
    struct BridgeRange {
        int64_t startChannel = 0;
        std::map<uint32_t, uint64_t> expiries;
    };

    Sequence();
    ~Sequence();
    Sequence(const Sequence&) = delete;
    Sequence& operator=(const Sequence&) = delete;

    // ---- transport (any thread) ----------------------------------------
    // Opens without starting; non-zero on success. startSecond >= 0
    // overrides startFrame.
    int OpenSequenceFile(const std::string& filename, int startFrame = 0, int startSecond = -1);
    void StartSequence();
    void StartSequence(const std::string& filename, int startFrame);
    void CloseSequenceFile();
    void CloseIfOpen(const std::string& filename);
    int IsSequenceRunning();
    int IsSequenceRunning(const std::string& filename);
    int SequenceIsPaused();
    void ToggleSequencePause();
    void SingleStepSequence();
    void SingleStepSequenceBack();
    void SeekSequenceFile(int frameNumber);

    // ---- frame path (the channel-output thread) --------------------------
    // Takes the next frame into seqData.
    void ReadSequenceData(bool forceFirstFrame = false);
    // Composes seqData for playback position ms.
    void ProcessSequenceData(int ms);
    // Fires the current frame's triggers and sends seqData to the outputs.
    void SendSequenceData();

    // ---- blanking and bridge data -----------------------------------------
    void SendBlankingData();
    void BlankSequenceData(bool clearBridge = false);
    // Main-loop thread. Ranges reaching past the channel buffer are cut at
    // its end; a negative start or length is refused.
    void SetBridgeData(const uint8_t* data, int startChannel, int length, uint64_t expiryMs);
    int hasBridgeData();
    // Main-loop thread, at a sync or push, before the next datagram is
    // stored: the live bridge data is set aside, and the next composition
    // takes it whatever the input stores meanwhile for the frame after. A
    // later hold before that composition replaces it (a frame skipped whole,
    // never mixed). A hold copies only what was stored since the last one,
    // so a flood of syncs costs no more than the data it follows.
    void HoldBridgeFrame();
    // Reads the frame triggers of the open file; called by OpenSequenceFile.
    void ProcessVariableHeaders();

    // Read by other parts without a lock: seqData, seqFilename,
    // seqMSElapsed, seqMSRemaining, seqMSDuration, seqStepTime.
    int seqMSDuration = 0;
    int seqMSElapsed = 0;
    int seqMSRemaining = 0;
    char seqData[RIX_SEQ_DATA_SIZE];
    std::string seqFilename;
    bool prioritizeSequence = false;
    std::map<int64_t, BridgeRange> bridgeRanges;
    std::mutex bridgeRangesLock;
    std::unique_ptr<char[]> bridgeData; // made on the first SetBridgeData
    // The live data as it was at the last hold, made on the first one.
    std::unique_ptr<char[]> heldBridgeData;
    bool bridgeFrameHeld = false; // the next composition takes heldBridgeData
    // [start, end) stored since the last hold; past kMaxBridgeDirtySpans,
    // everything live counts as stored.
    std::vector<std::pair<int64_t, int64_t>> bridgeDirtySpans;
    bool bridgeAllDirty = true;
    std::vector<std::pair<int64_t, int64_t>> bridgeSpans; // one composition's
    std::atomic<MSEQFile*> seqFile{nullptr};
    std::atomic<int> seqStarting{0};
    std::atomic<int> seqPaused{0};
    int seqStepTime = 0;
    std::atomic<int> seqSingleStep{0};
    std::atomic<int> seqSingleStepBack{0};
    float seqRefreshRate = 20.0f;
    int remoteBlankCount = 0;
    std::atomic<bool> dataProcessed{false};
    int remoteSeekCount = 0;
    int blankBetweenSequences = 0;
    std::recursive_mutex sequenceLock;
    // Held while seqData is written (a frame taken, blanked, composed) or
    // sent, so that a blank or an open on another thread never lands in the
    // middle of a frame going out. Recursive: closing and blanking run from
    // inside a frame take. Lock order: sequenceLock -> bufferLock ->
    // frameCacheLock.
    std::recursive_mutex bufferLock;
    std::atomic<int> lastFrameRead{-1};
    std::atomic<bool> doneRead{false};
    std::atomic<bool> shuttingDown{false};
    std::unique_ptr<std::thread> readThread;
    std::list<MSEQFile::FrameData*> frameCache;   // next to play first
    std::list<MSEQFile::FrameData*> frameHistory; // newest (current) last
    MSEQFile::FrameData* lastFrameData = nullptr;
    std::mutex frameCacheLock;
    std::mutex readFileLock;
    std::condition_variable readSignal;
    std::condition_variable frameLoadedSignal;
    // Frame triggers, written under frameCacheLock.
    std::map<int, std::vector<std::string>> commandPresets;
    std::map<int, std::vector<std::string>> effectStarts;
    std::map<int, std::vector<std::string>> effectStops;

private:
    static void ReadSequenceDataThread(Sequence* seq);
    void ReadFramesLoop();
    // Callers hold frameCacheLock.
    void clearCaches();
    void SetLastFrameData(MSEQFile::FrameData* frame);
    void dropFrame(MSEQFile::FrameData* frame);
    void stepBackLocked();
    // Moves the next frame to take to frameNumber, reusing queued and taken
    // frames where it can; true when the read-ahead had to restart there.
    bool repositionLocked(int frameNumber);
    void waitForReadAhead(std::unique_lock<std::mutex>& lock);
    // The live ranges' spans, merged, in start order; expired ranges go.
    // Under bridgeRangesLock.
    void collectBridgeSpans(std::vector<std::pair<int64_t, int64_t>>& spans);
    void copyBridgeSpans(const char* from, const std::vector<std::pair<int64_t, int64_t>>& spans,
                         char* to);
};

// The daemon's one running sequence, made by start-up and deleted at
// shut-down; null before and after.
extern Sequence* sequence;
