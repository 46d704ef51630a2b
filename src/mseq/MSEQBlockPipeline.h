#pragma once
/*
 * Compression of a written sequence file's blocks on worker threads.
 *
 * Every block of a compressed file is an independent stream, so blocks can
 * be compressed side by side while the thread that writes the file gathers
 * the next one. Results come back in block order, to the writing thread
 * only: the file itself is touched by that thread alone.
 *
 * Bounds: a fixed number of workers (started with the first block, joined
 * by the destructor) and a limit on the uncompressed bytes queued; push
 * hands back finished blocks until a new one fits. Without any worker (none
 * could be started) blocks are compressed on the calling thread.
 */

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mseq/MSEQBytes.h"

namespace mseq {

// Compresses whole blocks; one object per worker thread.
class BlockCompressor {
public:
    virtual ~BlockCompressor() = default;
    // Compresses `length` bytes at `level` into `out` (replaced). False with
    // `error` set when the library fails.
    virtual bool compress(const uint8_t* data, uint64_t length, int level,
                          std::vector<uint8_t>& out, std::string& error) = 0;
};

struct CompressedBlock {
    uint32_t firstFrame = 0;
    int level = 0;
    Buffer raw;             // the block's frames; the sink may keep it for reuse
    uint64_t rawBytes = 0;  // bytes of `raw` in use
    std::vector<uint8_t> out;
    bool ok = false;
    std::string error;
    bool done = false;
};

class BlockPipeline {
public:
    typedef std::function<std::unique_ptr<BlockCompressor>()> Factory;
    typedef std::function<void(CompressedBlock&)> Sink;

    // `sink` receives every block, compressed, in the order pushed, on the
    // thread that calls push and drain.
    BlockPipeline(Factory factory, Sink sink, unsigned workers, uint64_t maxQueuedBytes);
    ~BlockPipeline();
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    // Queues a block; first hands finished blocks to the sink, waiting for
    // them while the queue is full.
    void push(std::unique_ptr<CompressedBlock> block);
    // Hands every remaining block to the sink.
    void drain();

    // Workers for this machine: leave a core to the thread that reads the
    // frames, and use no more than a small board has.
    static unsigned defaultWorkers();

private:
    void start();
    void work();
    void compressOne(BlockCompressor* compressor, CompressedBlock& block);
    // Hands the oldest block to the sink when it is done (or, with `wait`,
    // once it is); false when there was none.
    bool deliver(bool wait);

    Factory m_factory;
    Sink m_sink;
    unsigned m_wantedWorkers;
    uint64_t m_maxQueuedBytes;
    bool m_started = false;
    std::unique_ptr<BlockCompressor> m_inline; // used when no worker runs

    std::mutex m_lock;
    std::condition_variable m_workSignal; // a block to compress, or stop
    std::condition_variable m_doneSignal; // a block compressed
    bool m_stop = false;
    std::deque<std::unique_ptr<CompressedBlock>> m_queue; // in push order
    size_t m_nextToCompress = 0;  // index in m_queue of the first block not taken
    uint64_t m_queuedBytes = 0;   // raw bytes of blocks not yet delivered
    std::vector<std::thread> m_workers;
};

} // namespace mseq
