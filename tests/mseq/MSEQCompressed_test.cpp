// Compressed sequence files: block sizing, blocks made by the zstd and zlib
// libraries directly, round trips through our writer checked by decoding its
// blocks with the libraries, and corrupt, truncated or unloadable blocks.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <zlib.h>
#include <zstd.h>

#include "MSEQTestUtil.h"
#include "WarningHolder.h"
#include "mseq/MSEQBytes.h"
#include "mseq/MSEQFile.h"
#include "mseq/MSEQHandlers.h"

using namespace mseqtest;

namespace {

const char* const kSlowStorage = "MSEQ Data Block not available - Likely slow storage";

Bytes frameBytes(uint32_t frame, uint32_t channels) {
    Bytes b(channels);
    for (uint32_t c = 0; c < channels; ++c) {
        b[c] = patternByte(frame, c);
    }
    return b;
}

// With `sized`, the block's frame header gives its decompressed size, as
// one-shot compression writes it; without, as a stream of unknown length.
Bytes zstdBlock(const Bytes& raw, bool sized = true) {
    Bytes out(ZSTD_compressBound(raw.size()));
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, sized ? 1 : 0);
    size_t n = ZSTD_compress2(cctx, out.data(), out.size(), raw.data(), raw.size());
    ZSTD_freeCCtx(cctx);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

Bytes zlibBlock(const Bytes& raw) {
    uLongf n = compressBound(raw.size());
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, raw.data(), raw.size(), 6), Z_OK);
    out.resize(n);
    return out;
}

// A compressed file made by hand: the fixed header, `slots` index slots (the
// blocks' first frames and sizes, the rest empty), the ranges, then the blocks.
Bytes compressedFile(uint8_t type, uint32_t channels, uint32_t frames,
                     const std::vector<uint32_t>& firsts, uint32_t slots,
                     const std::vector<MSEQFile::ChannelRange>& ranges = {}, bool sized = true) {
    std::vector<Bytes> blocks;
    uint32_t stored = 0;
    for (const auto& r : ranges) {
        stored += r.second;
    }
    uint32_t perFrame = ranges.empty() ? channels : stored;
    for (size_t i = 0; i < firsts.size(); ++i) {
        uint32_t end = i + 1 < firsts.size() ? firsts[i + 1] : frames;
        Bytes raw;
        for (uint32_t f = firsts[i]; f < end; ++f) {
            Bytes fr = frameBytes(f, channels);
            if (ranges.empty()) {
                raw.insert(raw.end(), fr.begin(), fr.end());
            }
            for (const auto& r : ranges) {
                raw.insert(raw.end(), fr.begin() + r.first, fr.begin() + r.first + r.second);
            }
        }
        blocks.push_back(type == 1 ? zstdBlock(raw, sized) : zlibBlock(raw));
    }
    uint32_t varStart = 32 + 8 * slots + 6 * (uint32_t)ranges.size();
    ByteWriter w = v2Header(varStart, 0, varStart, perFrame, frames, 50, type, slots,
                            (uint8_t)ranges.size(), 42);
    for (uint32_t i = 0; i < slots; ++i) {
        w.u32(i < blocks.size() ? firsts[i] : 0).u32(i < blocks.size() ? blocks[i].size() : 0);
    }
    for (const auto& r : ranges) {
        w.u24(r.first).u24(r.second);
    }
    for (const auto& b : blocks) {
        w.bytes(b);
    }
    return w.b;
}

std::unique_ptr<MSEQFile> openBytes(const TempDir& dir, const Bytes& bytes) {
    writeFile(dir.file("c.mseq"), bytes);
    return std::unique_ptr<MSEQFile>(MSEQFile::openMSEQFile(dir.file("c.mseq")));
}

// The frames a compressed file stores, decoded straight from its block index
// with the libraries' one-shot calls.
Bytes decodeIndependently(const Bytes& file) {
    uint32_t offset = mseq::get16(&file[4]);
    uint32_t slots = ((file[20] & 0xF0) << 4) | file[21];
    Bytes out;
    Bytes raw(4 << 20); // larger than any block these tests write
    for (uint32_t i = 0; i < slots; ++i) {
        uint32_t size = mseq::get32(&file[32 + 8 * i + 4]);
        if (!size) {
            continue;
        }
        const uint8_t* block = &file[offset];
        size_t got;
        if ((file[20] & 0x0F) == 1) {
            got = ZSTD_decompress(raw.data(), raw.size(), block, size);
            EXPECT_FALSE(ZSTD_isError(got));
        } else {
            uLongf n = raw.size();
            EXPECT_EQ(uncompress(raw.data(), &n, block, size), Z_OK);
            got = n;
        }
        out.insert(out.end(), raw.begin(), raw.begin() + got);
        offset += size;
    }
    return out;
}

} // namespace

TEST(MSEQBlocks, SlotSizing) {
    struct Case {
        uint64_t frames, channels;
        int limit;
        int slots;
        uint32_t framesPerBlock;
    };
    const Case cases[] = {
        {5, 100, 255, 3, 10},            // one small block plus two spares
        {1000, 512, 255, 10, 142},       // about 64 KiB a block
        {100000, 168, 255, 255, 393},    // bound by the limit, no spares
        {100000, 1000, 4095, 1541, 65},  // the larger limit of minor versions 1 and 2
        {65536, 65536, 255, 255, 258},   // 2^32 bytes: needs a 64-bit product
        {0, 100, 255, 3, 10},            // an empty sequence still gets its block
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + "x" + std::to_string(c.channels));
        uint32_t perBlock = 0;
        EXPECT_EQ(V2CompressedHandler::ComputeBlockSlots(c.frames, c.channels, c.limit, perBlock),
                  c.slots);
        EXPECT_EQ(perBlock, c.framesPerBlock);
    }
}

TEST(MSEQBlocks, ReadsBlocksMadeByTheLibraries) {
    TempDir dir;
    for (uint8_t type : {1, 2}) {
        SCOPED_TRACE(type == 1 ? "zstd" : "zlib");
        // Three blocks in four slots; the last slot is unused.
        auto f = openBytes(dir, compressedFile(type, 300, 25, {0, 10, 18}, 4));
        ASSERT_TRUE(f);
        auto* v2 = dynamic_cast<V2MSEQFile*>(f.get());
        EXPECT_EQ((int)v2->m_compressionType, type);
        EXPECT_EQ(v2->m_frameOffsets.size(), 4u); // three blocks and the end marker
        EXPECT_EQ(f->uniqueId, 42u);
        auto frames = readAll(*f, 300);
        for (uint32_t i = 0; i < 25; ++i) {
            EXPECT_EQ(frames[i], frameBytes(i, 300)) << i;
        }
        // Backwards, across blocks and within one.
        for (uint32_t i : {24u, 3u, 17u, 12u, 11u, 0u}) {
            std::unique_ptr<MSEQFile::FrameData> fd(f->getFrame(i));
            Bytes buf(300, 0);
            ASSERT_TRUE(fd && fd->readFrame(buf.data(), 300));
            EXPECT_EQ(buf, frameBytes(i, 300)) << i;
        }
        EXPECT_EQ(f->getFrame(25), nullptr);
    }
    // A sparse compressed file places its ranges.
    auto f = openBytes(dir, compressedFile(1, 40, 12, {0, 10}, 3, {{4, 3}, {30, 5}}));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->seqChannelCount, 8u);
    auto frames = readAll(*f, 40);
    Bytes expected(40, 0);
    Bytes full = frameBytes(11, 40);
    std::copy(full.begin() + 4, full.begin() + 7, expected.begin() + 4);
    std::copy(full.begin() + 30, full.begin() + 35, expected.begin() + 30);
    EXPECT_EQ(frames[11], expected);
}

TEST(MSEQBlocks, RoundTripsThroughOurWriter) {
    TempDir dir;
    WarningHolder::RemoveWarning(kSlowStorage);
    struct Case {
        const char* what;
        MSEQFile::CompressionType type;
        int level;
        std::vector<MSEQFile::ChannelRange> sparse;
    };
    const Case cases[] = {
        {"zstd default level", MSEQFile::CompressionType::zstd, -99, {}},
        {"zstd level 19", MSEQFile::CompressionType::zstd, 19, {}},
        {"zstd negative level, sparse", MSEQFile::CompressionType::zstd, -5, {{10, 100}, {300, 50}}},
        {"zlib default level", MSEQFile::CompressionType::zlib, -99, {}},
        {"zlib level 9", MSEQFile::CompressionType::zlib, 9, {}},
    };
    const uint32_t channels = 512, frames = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("rt.mseq");
        std::unique_ptr<MSEQFile> w(MSEQFile::createMSEQFile(path, 2, c.type, c.level));
        ASSERT_TRUE(w);
        w->seqChannelCount = channels;
        w->seqNumPeriods = frames;
        dynamic_cast<V2MSEQFile*>(w.get())->m_sparseRanges = c.sparse;
        ASSERT_TRUE(w->writeHeader());
        for (uint32_t i = 0; i < frames; ++i) {
            w->addFrame(i, frameBytes(i, channels).data());
        }
        ASSERT_TRUE(w->finalize());
        w.reset();

        Bytes raw = readFile(path);
        Bytes expectedStored;
        for (uint32_t i = 0; i < frames; ++i) {
            Bytes fr = frameBytes(i, channels);
            if (c.sparse.empty()) {
                expectedStored.insert(expectedStored.end(), fr.begin(), fr.end());
            }
            for (const auto& r : c.sparse) {
                expectedStored.insert(expectedStored.end(), fr.begin() + r.first,
                                      fr.begin() + r.first + r.second);
            }
        }
        EXPECT_EQ(decodeIndependently(raw), expectedStored);

        std::unique_ptr<MSEQFile> r(MSEQFile::openMSEQFile(path));
        ASSERT_TRUE(r);
        auto* v2 = dynamic_cast<V2MSEQFile*>(r.get());
        ASSERT_GE(v2->m_frameOffsets.size(), 3u);
        EXPECT_EQ(v2->m_frameOffsets[1].first, 10u); // the first block holds 10 frames
        if (c.sparse.empty()) {
            EXPECT_EQ(v2->m_frameOffsets[2].first, 10u + 142u);
        }
        auto got = readAll(*r, channels);
        for (uint32_t i = 0; i < frames; i += 37) {
            Bytes fr = frameBytes(i, channels);
            if (!c.sparse.empty()) {
                for (uint32_t ch = 0; ch < channels; ++ch) {
                    bool stored = (ch >= 10 && ch < 110) || (ch >= 300 && ch < 350);
                    fr[ch] = stored ? fr[ch] : 0;
                }
            }
            EXPECT_EQ(got[i], fr) << i;
        }
    }
    // Playback from block 0 never waits on a block it has not asked for.
    for (const auto& w : WarningHolder::GetWarnings()) {
        EXPECT_NE(w, kSlowStorage);
    }
}

TEST(MSEQBlocks, LastBlockTakesTheRestOnceTheIndexIsFull) {
    TempDir dir;
    const uint32_t channels = 168, frames = 100000;
    std::string path = dir.file("full.mseq");
    std::unique_ptr<MSEQFile> w(
        MSEQFile::createMSEQFile(path, 2, MSEQFile::CompressionType::zstd, 1));
    w->seqChannelCount = channels;
    w->seqNumPeriods = frames;
    ASSERT_TRUE(w->writeHeader());
    Bytes buf(channels);
    for (uint32_t i = 0; i < frames; ++i) {
        memset(buf.data(), i & 0xFF, channels);
        buf[i % channels] = (uint8_t)(i >> 8);
        w->addFrame(i, buf.data());
    }
    ASSERT_TRUE(w->finalize());
    w.reset();

    std::unique_ptr<MSEQFile> r(MSEQFile::openMSEQFile(path));
    ASSERT_TRUE(r);
    const auto& index = dynamic_cast<V2MSEQFile*>(r.get())->m_frameOffsets;
    ASSERT_EQ(index.size(), 256u); // 255 blocks and the end marker
    EXPECT_EQ(index[254].first, 10u + 253u * 393u);
    for (uint32_t i : {0u, 9u, 10u, 99439u, 99999u}) {
        std::unique_ptr<MSEQFile::FrameData> fd(r->getFrame(i));
        Bytes out(channels, 0);
        ASSERT_TRUE(fd && fd->readFrame(out.data(), channels)) << i;
        EXPECT_EQ(out[(i + 1) % channels], i & 0xFF) << i;
        EXPECT_EQ(out[i % channels], (uint8_t)(i >> 8)) << i;
    }
}

TEST(MSEQBlocks, BadIndexIsRefused) {
    TempDir dir;
    Bytes good = compressedFile(1, 20, 30, {0, 10, 20}, 4);
    Bytes notIncreasing = good;
    mseq::put32(&notIncreasing[32 + 16], 10); // third block starts where the second does
    Bytes notFromZero = good;
    mseq::put32(&notFromZero[32], 3);
    EXPECT_TRUE(openBytes(dir, good));
    EXPECT_FALSE(openBytes(dir, notIncreasing));
    EXPECT_FALSE(openBytes(dir, notFromZero));
}

// A damaged block gives no frames from the damage on, logs, and never hangs;
// the other blocks still play.
TEST(MSEQBlocks, CorruptAndTruncatedBlocks) {
    TempDir dir;
    enum Damage { kTruncate, kBadStart, kBadMiddle };
    struct Case {
        const char* what;
        uint8_t type;
        Damage damage;
    };
    // zstd blocks carry no checksum, so only damage the structure shows is
    // detectable there; zlib's checksum catches the rest.
    const Case cases[] = {
        {"zstd truncated", 1, kTruncate},
        {"zstd bad frame header", 1, kBadStart},
        {"zlib truncated", 2, kTruncate},
        {"zlib bad stream header", 2, kBadStart},
        {"zlib corrupt data", 2, kBadMiddle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = compressedFile(c.type, 4000, 30, {0, 10, 20}, 4);
        uint32_t lastSize = mseq::get32(&file[32 + 16 + 4]);
        size_t lastStart = file.size() - lastSize;
        if (c.damage == kTruncate) {
            file.resize(file.size() - lastSize / 2);
        } else {
            size_t at = c.damage == kBadStart ? lastStart : lastStart + lastSize / 2;
            for (size_t i = at; i < at + 4; ++i) {
                file[i] ^= 0x5A;
            }
        }
        auto f = openBytes(dir, file);
        ASSERT_TRUE(f);
        auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < 20; ++i) {
            std::unique_ptr<MSEQFile::FrameData> fd(f->getFrame(i));
            Bytes buf(4000, 0);
            ASSERT_TRUE(fd && fd->readFrame(buf.data(), 4000)) << i;
            EXPECT_EQ(buf, frameBytes(i, 4000)) << i;
        }
        int missing = 0;
        for (uint32_t i = 20; i < 30; ++i) {
            std::unique_ptr<MSEQFile::FrameData> fd(f->getFrame(i));
            missing += fd ? 0 : 1;
        }
        EXPECT_GT(missing, 0);
        EXPECT_EQ(f->getFrame(29), nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

// A header frame count beyond what the blocks can hold is cut to the frames
// they do hold, and those frames read as written.
TEST(MSEQBlocks, AFrameCountBeyondTheBlocksIsClamped) {
    TempDir dir;
    const uint32_t kCorrupt = 1157628904;
    struct Case {
        const char* what;
        uint8_t type;
        uint32_t channels;
        bool sized;       // zstd blocks give their decompressed size
        bool patchCount;  // bytes 14-17 overwritten
        size_t cut;       // bytes cut off the end of the file
        int cutBlock;     // or: the file ends in the middle of this block
        uint32_t held;    // frames the open file counts; 0: refused
    };
    const Case cases[] = {
        {"zstd, blocks give their size", 1, 4000, true, true, 0, -1, 30},
        {"zstd, blocks without their size", 1, 4000, false, true, 0, -1, 30},
        {"zlib", 2, 4000, false, true, 0, -1, 30},
        // 10 frames of 20,000 channels: two 128 KiB zstd blocks, the second cut.
        {"zstd, cut inside the last block", 1, 20000, true, false, 4, -1, 26},
        {"zstd, cut inside the last block, corrupt count", 1, 20000, false, true, 4, -1, 26},
        {"zlib, only the checksum cut", 2, 20000, false, false, 4, -1, 30},
        {"the file ends inside block 1", 1, 4000, true, false, 0, 1, 10},
        {"the file ends inside block 0", 2, 4000, false, false, 0, 0, 0},
        {"a plausible count is kept", 1, 4000, false, false, 0, -1, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = compressedFile(c.type, c.channels, 30, {0, 10, 20}, 4, {}, c.sized);
        if (c.patchCount) {
            mseq::put32(&file[14], kCorrupt);
        }
        file.resize(file.size() - c.cut);
        if (c.cutBlock >= 0) {
            size_t end = mseq::get16(&file[4]);
            for (int b = 0; b < c.cutBlock; ++b) {
                end += mseq::get32(&file[32 + 8 * b + 4]);
            }
            file.resize(end + mseq::get32(&file[32 + 8 * c.cutBlock + 4]) / 2);
        }
        auto f = openBytes(dir, file);
        if (c.held == 0) {
            EXPECT_FALSE(f);
            continue;
        }
        ASSERT_TRUE(f);
        EXPECT_EQ(f->seqNumPeriods, c.held);
        auto frames = readAll(*f, c.channels);
        for (uint32_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(frames[i], frameBytes(i, c.channels)) << i;
        }
        EXPECT_EQ(f->getFrame(c.held), nullptr);
    }
}

// A block the reader cannot load (the file was cut short while it played)
// is given up with the warning instead of waited for.
TEST(MSEQBlocks, UnloadableBlockIsGivenUp) {
    TempDir dir;
    WarningHolder::RemoveWarning(kSlowStorage);
    Bytes file = compressedFile(1, 100, 60, {0, 10, 20, 30, 40, 50}, 8);
    auto f = openBytes(dir, file);
    ASSERT_TRUE(f);
    // Blocks 2 and later are gone; block 1 is cut in half.
    uint32_t block0 = mseq::get32(&file[32 + 4]), block1 = mseq::get32(&file[32 + 8 + 4]);
    file.resize(mseq::get16(&file[4]) + block0 + block1 / 2);
    writeFile(dir.file("c.mseq"), file);
    f->prepareRead({}, 55);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(f->getFrame(55), nullptr);
    EXPECT_EQ(f->getFrame(25), nullptr);
    std::unique_ptr<MSEQFile::FrameData> fd(f->getFrame(5));
    EXPECT_TRUE(fd);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    auto warnings = WarningHolder::GetWarnings();
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), kSlowStorage), warnings.end());
    WarningHolder::RemoveWarning(kSlowStorage);
    // Deleting the file ends its reader thread promptly.
    f.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Files far smaller than one block (a two-frame effect of a few channels)
// round-trip through every compression.
TEST(MSEQBlocks, TinyFilesRoundTrip) {
    TempDir dir;
    for (auto type : {MSEQFile::CompressionType::zstd, MSEQFile::CompressionType::zlib,
                      MSEQFile::CompressionType::none}) {
        for (uint32_t frames : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::to_string((int)type) + " frames " + std::to_string(frames));
            const uint32_t channels = 6;
            std::string path = dir.file("tiny.mseq");
            std::unique_ptr<MSEQFile> w(MSEQFile::createMSEQFile(path, 2, type, -99));
            ASSERT_TRUE(w);
            w->seqChannelCount = channels;
            w->seqNumPeriods = frames;
            w->seqStepTime = 50;
            ASSERT_TRUE(w->writeHeader());
            for (uint32_t i = 0; i < frames; ++i) {
                w->addFrame(i, frameBytes(i, channels).data());
            }
            ASSERT_TRUE(w->finalize());
            w.reset();

            std::unique_ptr<MSEQFile> r(MSEQFile::openMSEQFile(path));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->seqNumPeriods, frames);
            auto got = readAll(*r, channels);
            ASSERT_EQ(got.size(), frames);
            for (uint32_t i = 0; i < frames; ++i) {
                EXPECT_EQ(got[i], frameBytes(i, channels)) << i;
            }
        }
    }
}
