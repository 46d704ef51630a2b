// A sequence file whose header counts more frames than its data holds: the
// running sequence plays the frames that are there and ends, instead of
// "playing" (repeating one frame) for as long as the count says.

#include <fstream>
#include <iterator>
#include <memory>

#include "PipelineFixture.h"
#include "mseq/MSEQFile.h"

namespace pipeline_test {
namespace {

typedef std::vector<uint8_t> Bytes;

// A path that cannot be opened gives an empty vector, since the iterators then meet the end of the
// stream at once.
Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char*)b.data(), (std::streamsize)b.size());
}

// The frames of writeSequence, stored with `type`.
void writeCompressed(const std::string& path, MSEQFile::CompressionType type, int frames,
                     int channels, int step) {
    std::unique_ptr<MSEQFile> f(MSEQFile::createMSEQFile(path, 2, type, -99));
    // A failed ASSERT leaves this helper alone; the calling test goes on and meets the bad file in
    // its own checks.
    ASSERT_TRUE(f);
    f->seqNumPeriods = (uint32_t)frames;
    f->seqChannelCount = (uint32_t)channels;
    f->seqStepTime = step;
    ASSERT_TRUE(f->writeHeader());
    Bytes data((size_t)channels);
    for (int fr = 0; fr < frames; ++fr) {
        for (int c = 0; c < channels; ++c) {
            data[(size_t)c] = channelValue(fr, c);
        }
        f->addFrame((uint32_t)fr, data.data());
    }
    ASSERT_TRUE(f->finalize());
}

TEST_F(PipelineTest, AFrameCountBeyondTheDataEndsAfterTheFramesThere) {
    const int kFrames = 30, kStep = 5;
    const uint32_t kCorrupt = 1157628904; // what two changed bytes made of a real count
    enum Damage { kCount, kTruncate };
    struct Case {
        const char* what;
        MSEQFile::CompressionType type;
        Damage damage;
    };
    const Case cases[] = {
        {"uncompressed, corrupt count", MSEQFile::CompressionType::none, kCount},
        {"zstd, corrupt count", MSEQFile::CompressionType::zstd, kCount},
        {"zlib, corrupt count", MSEQFile::CompressionType::zlib, kCount},
        {"zstd, truncated inside the last block", MSEQFile::CompressionType::zstd, kTruncate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_ + "/sequences/bad.mseq";
        writeCompressed(path, c.type, kFrames, kChannels, kStep);
        Bytes file = readBytes(path);
        if (c.damage == kCount) {
            for (int i = 0; i < 4; ++i) {
                // Bytes 14 to 17 hold the frame count, lowest byte first. 1157628904 is
                // 0x450003E8, so they become E8 03 00 45 while the frame data stays untouched.
                file[14 + i] = (uint8_t)(kCorrupt >> (8 * i));
            }
        } else {
            // The header still counts 30 frames, but the last block has lost its final 8 bytes.
            file.resize(file.size() - 8);
        }
        writeBytes(path, file);
        std::unique_ptr<MSEQFile> check(MSEQFile::openMSEQFile(path));
        ASSERT_TRUE(check);
        // The count the reader settles on, not the one in the header. The checks below use it,
        // because the number of frames that survive truncation depends on where the blocks end.
        const int held = (int)check->seqNumPeriods;
        check.reset();
        if (c.damage == kCount) {
            EXPECT_EQ(held, kFrames);
        } else {
            EXPECT_GE(held, 10); // the first block is whole
            EXPECT_LT(held, kFrames);
        }

        {
            // Without this, the SEQUENCE_STOPPED of the case before would satisfy waitForPreset at
            // once.
            std::lock_guard<std::mutex> l(probeLock_);
            presets_.clear();
        }
        ASSERT_EQ(sequence->OpenSequenceFile("bad.mseq", 0, -1), 1);
        // With 30 frames this is 30 * 5 = 150 ms. The corrupt count times 5 would not even fit a
        // 32-bit int.
        EXPECT_EQ(sequence->seqMSDuration, held * kStep);
        sequence->StartSequence();
        ASSERT_TRUE(waitForPreset("SEQUENCE_STOPPED", std::chrono::seconds(5)));
        EXPECT_EQ(sequence->IsSequenceRunning(), 0);
        EXPECT_EQ(sequence->seqMSElapsed, held * kStep);
        int last = -1;
        for (const auto& f : out_->frames()) {
            // Blank frames are passed over so that the one sent after the stop does not replace
            // the last real frame number.
            bool blank = true;
            for (uint8_t b : f.channels) {
                blank = blank && b == 0;
            }
            if (!blank) {
                last = frameOf(f.channels.data());
            }
        }
        EXPECT_EQ(last, held - 1);
    }
}

} // namespace
} // namespace pipeline_test
