#pragma once
/*
 * The running sequence: the one channel buffer of the daemon and the
 * sequence file whose frames fill it.
 *
 * Integration seam: open, start, close and frame taking without the
 * read-ahead thread, bridge data, triggers or MultiSync, enough for the
 * playlist's sequence entry to drive real files to the outputs. The full
 * running sequence replaces this unit; playback uses only the operations and
 * members declared here.
 */

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class MSEQFile;

constexpr int RIX_SEQ_DATA_SIZE = 8388616; // 8,388,608 channels and 8 spare bytes

class Sequence {
public:
    Sequence();
    ~Sequence();

    // 1 while network input data is live; no input is merged yet.
    int hasBridgeData() const { return 0; }

    // Non-zero on success. startFrame 0 = from the beginning; startSecond
    // -1 = not given.
    int OpenSequenceFile(const std::string& filename, int startFrame = 0, int startSecond = -1);
    void StartSequence();
    void StartSequence(const std::string& filename, int startFrame);
    void CloseSequenceFile();
    int IsSequenceRunning();
    int IsSequenceRunning(const std::string& filename);
    int SequenceIsPaused();
    void ToggleSequencePause();

    // Takes the next frame into the buffer (channel-output thread); the
    // end of the file closes the sequence.
    void ReadSequenceData(bool forceFirstFrame = false);
    // Hands the buffer to the outputs.
    void SendSequenceData();
    void SendBlankingData();

    // Read by other parts without a lock.
    int seqMSDuration = 0;
    int seqMSElapsed = 0;
    int seqMSRemaining = 0;
    std::unique_ptr<uint8_t[]> seqDataBuffer;
    uint8_t* seqData = nullptr;
    std::string seqFilename;
    int seqStepTime = 50;

private:
    std::recursive_mutex sequenceLock;
    std::unique_ptr<MSEQFile> seqFile;
    int seqStarting = 0;
    int seqPaused = 0;
    uint32_t nextFrame = 0;
};

// Created by the daemon's start-up, deleted at shut-down.
extern Sequence* sequence;
