/*
 * Compresses blocks on several worker threads and hands them to a sink in the order they were
 * pushed. Blocks wait in one queue that m_lock guards; workers take them by index, and the pushing
 * thread removes finished ones from the front, so the sink runs on the thread that calls push() or
 * drain(). Call drain() before destruction, or blocks still queued are discarded.
 */
#include "mseq/MSEQBlockPipeline.h"

#include <algorithm>
#include <system_error>

#include "common.h"
#include "log.h"

namespace mseq {

namespace {

// A small board has four cores; more workers only queue more memory.
constexpr unsigned kMaxWorkers = 4;
// Blocks queued per worker: one compressing, one waiting its turn.
constexpr size_t kBlocksPerWorker = 2;
const char* const kWorkerName = "mseq-compress";

} // namespace

BlockPipeline::BlockPipeline(Factory factory, Sink sink, unsigned workers, uint64_t maxQueuedBytes)
    : m_factory(std::move(factory)), m_sink(std::move(sink)), m_wantedWorkers(workers),
      m_maxQueuedBytes(maxQueuedBytes) {}

BlockPipeline::~BlockPipeline() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    m_workSignal.notify_all();
    for (auto& t : m_workers) {
        t.join();
    }
}

unsigned BlockPipeline::defaultWorkers() {
    unsigned cores = std::thread::hardware_concurrency();
    // One core is left for the rest of the program: 4 cores give 3 workers, 8 give 4, and 1 or an
    // unknown count (0) gives 1.
    return std::max(1u, std::min(kMaxWorkers, cores > 1 ? cores - 1 : 1u));
}

void BlockPipeline::start() {
    m_started = true;
    for (unsigned i = 0; i < m_wantedWorkers; ++i) {
        try {
            m_workers.emplace_back(&BlockPipeline::work, this);
        } catch (const std::system_error& e) {
            // Fewer threads than wanted is acceptable; with none at all, push() compresses inline.
            LogWarn(VB_SEQUENCE, "Could not start a block compression thread: %s\n", e.what());
            break;
        }
    }
    if (m_workers.empty()) {
        m_inline = m_factory();
    }
}

void BlockPipeline::compressOne(BlockCompressor* compressor, CompressedBlock& block) {
    if (!compressor) {
        block.ok = false;
        block.error = "no compression stream";
    } else {
        block.ok = compressor->compress(block.raw.data(), block.rawBytes, block.level, block.out,
                                        block.error);
    }
}

void BlockPipeline::work() {
    SetThreadName(kWorkerName);
    // Each worker has its own compressor, so compressing needs no lock, but the factory may be
    // called from several threads at once.
    std::unique_ptr<BlockCompressor> compressor = m_factory();
    std::unique_lock<std::mutex> lock(m_lock);
    while (true) {
        m_workSignal.wait(lock, [this] { return m_stop || m_nextToCompress < m_queue.size(); });
        if (m_stop) {
            return;
        }
        // The pointer stays valid without the lock, because deliver() removes a block only once it
        // is done.
        CompressedBlock* block = m_queue[m_nextToCompress++].get();
        lock.unlock();
        compressOne(compressor.get(), *block);
        lock.lock();
        block->done = true;
        m_doneSignal.notify_all();
    }
}

bool BlockPipeline::deliver(bool wait) {
    std::unique_ptr<CompressedBlock> block;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_queue.empty()) {
            return false;
        }
        CompressedBlock* front = m_queue.front().get();
        if (!front->done) {
            if (!wait) {
                return false;
            }
            m_doneSignal.wait(lock, [front] { return front->done; });
        }
        block = std::move(m_queue.front());
        m_queue.pop_front();
        --m_nextToCompress; // the front block was taken before it was done
        m_queuedBytes -= block->rawBytes;
    }
    // Called without the lock, so workers carry on while the sink runs.
    m_sink(*block);
    return true;
}

void BlockPipeline::push(std::unique_ptr<CompressedBlock> block) {
    if (!m_started) {
        start();
    }
    if (m_workers.empty()) {
        compressOne(m_inline.get(), *block);
        block->done = true;
        m_sink(*block);
        return;
    }
    while (deliver(false)) {
    }
    const size_t maxBlocks = kBlocksPerWorker * m_workers.size();
    while (true) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // An empty queue accepts a block of any size; otherwise one above the byte limit would
            // wait forever. With 3 workers at most 6 blocks are queued.
            bool fits = m_queue.empty() || (m_queue.size() < maxBlocks &&
                                            m_queuedBytes + block->rawBytes <= m_maxQueuedBytes);
            if (fits) {
                m_queuedBytes += block->rawBytes;
                m_queue.push_back(std::move(block));
                break;
            }
        }
        deliver(true);
    }
    m_workSignal.notify_one();
}

void BlockPipeline::drain() {
    while (deliver(true)) {
    }
}

} // namespace mseq
