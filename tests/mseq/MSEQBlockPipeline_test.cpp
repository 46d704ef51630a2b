// Block compression on worker threads: blocks reach the file in the order
// they were gathered whatever order the workers finish in, the queue stays
// within its bound, and failures reach the writer.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>

#include "mseq/MSEQBlockPipeline.h"

using mseq::BlockCompressor;
using mseq::BlockPipeline;
using mseq::CompressedBlock;

namespace {

// "Compresses" by copying; early blocks take longest, so workers finish out
// of order. Counts the blocks compressing at once.
class SlowCopy : public BlockCompressor {
public:
    explicit SlowCopy(std::atomic<int>& busy, std::atomic<int>& peak) : m_busy(busy), m_peak(peak) {}
    bool compress(const uint8_t* data, uint64_t length, int level, std::vector<uint8_t>& out,
                  std::string& error) override {
        int now = ++m_busy;
        int seen = m_peak.load();
        while (now > seen && !m_peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(level));
        --m_busy;
        if (length && data[0] == 0xEE) {
            error = "refused";
            return false;
        }
        out.assign(data, data + length);
        return true;
    }

private:
    std::atomic<int>& m_busy;
    std::atomic<int>& m_peak;
};

std::unique_ptr<CompressedBlock> block(uint32_t first, int delayMS, uint8_t fill, uint64_t size) {
    std::unique_ptr<CompressedBlock> b(new CompressedBlock());
    b->firstFrame = first;
    b->level = delayMS;
    b->raw.allocate(size);
    memset(b->raw.data(), fill, size);
    b->rawBytes = size;
    return b;
}

} // namespace

TEST(MSEQBlockPipeline, DeliversInOrderWithinItsBounds) {
    for (unsigned workers : {0u, 1u, 3u}) {
        SCOPED_TRACE(workers);
        std::atomic<int> busy{0}, peak{0};
        std::vector<uint32_t> order;
        std::vector<bool> ok;
        size_t maxQueued = 0;
        std::atomic<int> outstanding{0};
        {
            BlockPipeline p([&] { return std::unique_ptr<BlockCompressor>(new SlowCopy(busy, peak)); },
                            [&](CompressedBlock& b) {
                                order.push_back(b.firstFrame);
                                ok.push_back(b.ok);
                                EXPECT_EQ(b.ok ? b.out.size() : 1000u, 1000u);
                                if (b.ok) {
                                    EXPECT_EQ(b.out[0], (uint8_t)b.firstFrame);
                                }
                                --outstanding;
                            },
                            workers, 4000);
            for (uint32_t i = 0; i < 12; ++i) {
                ++outstanding;
                maxQueued = std::max<size_t>(maxQueued, outstanding.load());
                p.push(block(i, 12 - (int)i, i == 5 ? 0xEE : (uint8_t)i, 1000));
            }
            p.drain();
        }
        std::vector<uint32_t> expected;
        for (uint32_t i = 0; i < 12; ++i) {
            expected.push_back(i);
        }
        EXPECT_EQ(order, expected);
        EXPECT_FALSE(ok[5]); // a failure is handed on, in its place
        EXPECT_TRUE(ok[6]);
        // At most four 1000-byte blocks waited, and the one just pushed.
        EXPECT_LE(maxQueued, 5u);
        EXPECT_LE(peak.load(), (int)std::max(workers, 1u));
    }
}

// A pipeline destroyed with blocks still queued (a conversion given up)
// stops its workers without handing them on.
TEST(MSEQBlockPipeline, StopsWithBlocksQueued) {
    std::atomic<int> busy{0}, peak{0};
    int delivered = 0;
    auto start = std::chrono::steady_clock::now();
    {
        BlockPipeline p([&] { return std::unique_ptr<BlockCompressor>(new SlowCopy(busy, peak)); },
                        [&](CompressedBlock&) { ++delivered; }, 2, 1 << 20);
        for (uint32_t i = 0; i < 4; ++i) {
            p.push(block(i, 20, 1, 10));
        }
    }
    EXPECT_EQ(busy.load(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_LE(delivered, 4);
}
