/*
 * Hands out the frames of one file in order, decoded ahead by a background thread. run() decodes a
 * frame without holding m_lock, waits until the queue has room and adds it; next() takes frames
 * from the front and wakes run() again. One condition variable serves both directions, so each
 * side tests its own condition after waking. If the thread cannot start, next() decodes inline.
 */
#include "mseq/MSEQFrameReadAhead.h"

#include <system_error>

#include "common.h"
#include "log.h"

namespace {

const char* const kThreadName = "mseq-readahead";

} // namespace

MSEQFrameReadAhead::MSEQFrameReadAhead(MSEQFile& file, uint64_t maxQueuedBytes)
    : m_file(file), m_maxQueuedBytes(maxQueuedBytes), m_frameBytes(file.getMaxChannel()) {
    try {
        m_thread = std::thread(&MSEQFrameReadAhead::run, this);
        m_threaded = true;
    } catch (const std::system_error& e) {
        LogWarn(VB_SEQUENCE, "Could not start reading ahead in %s: %s\n", file.seqFilename.c_str(),
                e.what());
    }
}

MSEQFrameReadAhead::~MSEQFrameReadAhead() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    m_signal.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void MSEQFrameReadAhead::run() {
    SetThreadName(kThreadName);
    const uint32_t frames = m_file.seqNumPeriods;
    while (true) {
        std::unique_ptr<MSEQFile::FrameData> frame;
        if (m_nextToRead < frames) {
            frame.reset(m_file.getFrame(m_nextToRead++));
        }
        const bool last = !frame;
        std::unique_lock<std::mutex> lock(m_lock);
        // An empty queue accepts a frame of any size, so one larger than m_maxQueuedBytes still
        // gets through. With a limit of 100 and frames of 40, the second fits (80) and the third
        // waits.
        m_signal.wait(lock, [&] {
            return m_stop || m_queue.empty() || m_queuedBytes + m_frameBytes <= m_maxQueuedBytes;
        });
        if (m_stop) {
            return;
        }
        if (last) {
            m_ended = true;
        } else {
            m_queuedBytes += m_frameBytes;
            m_queue.push_back(std::move(frame));
        }
        lock.unlock();
        m_signal.notify_all();
        if (last) {
            return;
        }
    }
}

std::unique_ptr<MSEQFile::FrameData> MSEQFrameReadAhead::next() {
    if (!m_threaded) {
        if (m_nextToRead >= m_file.seqNumPeriods) {
            return nullptr;
        }
        return std::unique_ptr<MSEQFile::FrameData>(m_file.getFrame(m_nextToRead++));
    }
    std::unique_ptr<MSEQFile::FrameData> frame;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // The queue is tested before m_ended decides anything, so frames queued before the end are
        // still handed out.
        m_signal.wait(lock, [this] { return !m_queue.empty() || m_ended; });
        if (m_queue.empty()) {
            return nullptr;
        }
        frame = std::move(m_queue.front());
        m_queue.pop_front();
        m_queuedBytes -= m_frameBytes;
    }
    m_signal.notify_all();
    return frame;
}
