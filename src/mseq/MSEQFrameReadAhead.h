#pragma once
/*
 * Reads a sequence file's frames in order on a thread of its own, a few
 * frames ahead of their user, so that decoding the input overlaps with what
 * is done with each frame (msequtils merges and compresses it).
 *
 * While the thread runs it alone uses the file. It stops at the last frame,
 * at the first frame the file cannot deliver, or when the object is
 * destroyed (the destructor joins it). When no thread can be started,
 * frames are read on the caller's thread instead.
 */

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "mseq/MSEQFile.h"

class MSEQFrameReadAhead {
public:
    // Keeps at most `maxQueuedBytes` of frames read ahead (always one).
    MSEQFrameReadAhead(MSEQFile& file, uint64_t maxQueuedBytes);
    ~MSEQFrameReadAhead();
    MSEQFrameReadAhead(const MSEQFrameReadAhead&) = delete;
    MSEQFrameReadAhead& operator=(const MSEQFrameReadAhead&) = delete;

    // The next frame, from frame 0 to the file's last; none once the file
    // could not deliver one (logged by the file) or all were taken.
    std::unique_ptr<MSEQFile::FrameData> next();

private:
    void run();

    MSEQFile& m_file;
    const uint64_t m_maxQueuedBytes;
    const uint64_t m_frameBytes; // at most what one frame holds
    uint32_t m_nextToRead = 0; // used by the reading thread only (or inline)
    bool m_threaded = false;

    std::mutex m_lock;
    std::condition_variable m_signal; // a frame queued or taken, or stop
    std::deque<std::unique_ptr<MSEQFile::FrameData>> m_queue;
    uint64_t m_queuedBytes = 0;
    bool m_ended = false; // the reader put its last entry in the queue
    bool m_stop = false;
    std::thread m_thread;
};
