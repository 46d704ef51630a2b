// Sequence files without compression: hand-made files read back, malformed
// headers refused, and what the writers produce and refuse.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "MSEQTestUtil.h"
#include "common.h"
#include "log.h"
#include "mseq/MSEQBytes.h"
#include "mseq/MSEQFile.h"

using namespace mseqtest;

namespace {

// Feeds hand-built byte sequences to MSEQFile through openBytes and checks the fields, frames and
// refusals that come back; the writing tests go the other way and compare the result with known
// bytes or read it again. The constants below are well-formed files, and tests that need damage
// patch a copy at a fixed byte offset. A writer is used in one order: create, set the public
// fields, writeHeader, addFrame for each frame, finalize, then destroy it before its path is read.
// Tests that touch the disk declare their TempDir first, so it is destroyed after the readers and
// writers opened inside it.
std::unique_ptr<MSEQFile> openBytes(const TempDir& dir, const Bytes& bytes,
                                    const std::string& name = "t.mseq") {
    writeFile(dir.file(name), bytes);
    return std::unique_ptr<MSEQFile>(MSEQFile::openMSEQFile(dir.file(name)));
}

// A version 1 file of 4 channels, 3 frames at 25 ms, with an "mf" header.
const Bytes kV1File = {
    'P', 'S', 'E', 'Q', 40, 0,  0,   1,   28,  0,   4,   0,   0,   0,   3,  0,  0,  0, 25, 0,
    0,   0,   0,   0,   1,  2,  0,   0,   // fixed header, 28 bytes
    10,  0,   'm', 'f', 'a', '.', 'm', 'p', '3', 0, // "mf" header, length 10
    0,   0,                                         // padding to 40
    1,   2,   3,   4,   5,  6,  7,   8,   9,   10,  11,  12, // frames
};

// Version 2, no compression, 6 channels, 2 frames, an "mf" header.
const Bytes kV2File = {
    'P', 'S', 'E', 'Q', 48, 0, 0, 2, 32, 0, 6, 0, 0, 0, 2, 0, 0, 0, 50, 0,
    0,   0,   0,   0,                       // no compression, no slots, no ranges
    8,   7,   6,   5,   4,  3, 2, 1,        // unique identifier 0x0102030405060708
    13,  0,   'm', 'f', 's', 'h', 'o', 'w', '.', 'o', 'g', 'g', 0, 0, 0, 0,
    10,  11,  12,  13,  14, 15,             // frame 0
    20,  21,  22,  23,  24, 25,             // frame 1
};

// Version 2 sparse: channels 3-5 and 11-12 (1-based), 2 frames.
const Bytes kSparseFile = {
    'P', 'S', 'E', 'Q', 44, 0, 0, 2, 44, 0, 5, 0, 0, 0, 2, 0, 0, 0, 50, 0,
    0,   0,   2,   0,   0,  0, 0, 0, 0, 0, 0, 0,
    2,   0,   0,   3,   0,  0,                // range (2, 3)
    10,  0,   0,   2,   0,  0,                // range (10, 2)
    11,  12,  13,  21,  22,                   // frame 0
    31,  32,  33,  41,  42,                   // frame 1
};

// An effect: 3 channels per frame starting at channel 5 (1-based); the
// trailing byte is not a whole frame.
const Bytes kESEQFile = {
    'E', 'S', 'E', 'Q', 9, 9, 9, 9, 3, 0, 0, 0, 5, 0, 0, 0, 3, 0, 0, 0,
    1,   2,   3,   4,   5, 6, 7,
};

} // namespace

TEST(MSEQRead, HandMadeVersion1) {
    TempDir dir;
    auto f = openBytes(dir, kV1File);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->seqVersionMajor, 1);
    EXPECT_EQ(f->seqChannelCount, 4u);
    EXPECT_EQ(f->seqNumPeriods, 3u);
    EXPECT_EQ(f->seqStepTime, 25);
    // Bytes 4 and 5 of the file, 40 and 0, read as a little-endian offset. The variable header
    // ends at 28 + 10 = 38, and two zero bytes pad it to 40.
    EXPECT_EQ(f->seqChanDataOffset, 40u);
    EXPECT_EQ(f->getMaxChannel(), 4u);
    EXPECT_EQ(f->getMediaFilename(), "a.mp3");
    struct stat st;
    ASSERT_EQ(stat(dir.file("t.mseq").c_str(), &st), 0);
    // The version 1 header has no identifier of its own, so the reader takes the file's
    // modification time. The test therefore has to ask stat instead of expecting a constant.
    EXPECT_EQ(f->uniqueId, (uint64_t)st.st_mtime);

    // The width of 6 is two more than the file's channels. The trailing zeros in the expected
    // frames show that readFrame leaves bytes past the last channel alone.
    auto frames = readAll(*f, 6);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], (Bytes{1, 2, 3, 4, 0, 0}));
    EXPECT_EQ(frames[2], (Bytes{9, 10, 11, 12, 0, 0}));

    // Only the prepared ranges are read; ranges past the channels are dropped.
    f->prepareRead({{1, 2}, {3, 100}, {50, 4}}, 0);
    // 0xEE appears nowhere in the file's data, so any byte that still holds it afterwards was not
    // written by readFrame.
    Bytes buf(6, 0xEE);
    std::unique_ptr<MSEQFile::FrameData> fd(f->getFrame(1));
    ASSERT_TRUE(fd && fd->readFrame(buf.data(), 6));
    // Frame 1 is 5, 6, 7, 8. Range (1, 2) gives 6 and 7, range (3, 100) is cut to channel 3 and
    // gives 8, and (50, 4) gives nothing. Channel 0 was in no range and keeps its marker.
    EXPECT_EQ(buf, (Bytes{0xEE, 6, 7, 8, 0xEE, 0xEE}));

    // Ranges wholly beyond the channels read the whole frame.
    f->prepareRead({{10, 4}}, 0);
    fd.reset(f->getFrame(2));
    ASSERT_TRUE(fd && fd->readFrame(buf.data(), 6));
    // Channel 0 still held 0xEE from the read before, so the 9 in its place proves that the whole
    // frame was read and not just the earlier ranges.
    EXPECT_EQ(buf, (Bytes{9, 10, 11, 12, 0xEE, 0xEE}));
}

TEST(MSEQRead, HandMadeVersion2WithMediaName) {
    TempDir dir;
    auto f = openBytes(dir, kV2File);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->seqVersionMajor, 2);
    EXPECT_EQ(f->seqVersionMinor, 0);
    // The identifier is stored lowest byte first, so the bytes 8, 7, 6 down to 1 read as
    // 0x0102030405060708.
    EXPECT_EQ(f->uniqueId, 0x0102030405060708ull);
    EXPECT_EQ(f->getMediaFilename(), "show.ogg");
    // The static overload takes a path and needs no open reader. A path that cannot be opened
    // gives an empty name, the next check shows.
    EXPECT_EQ(MSEQFile::getMediaFilename(dir.file("t.mseq")), "show.ogg");
    EXPECT_EQ(MSEQFile::getMediaFilename(dir.file("missing.mseq")), "");
    auto frames = readAll(*f, 6);
    EXPECT_EQ(frames[0], (Bytes{10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(frames[1], (Bytes{20, 21, 22, 23, 24, 25}));
    // A version 2 file gives no frame past its end.
    EXPECT_EQ(f->getFrame(2), nullptr);

    // readFrame stops at maxChannels.
    Bytes buf(6, 0xEE);
    std::unique_ptr<MSEQFile::FrameData> fd(f->getFrame(0));
    ASSERT_TRUE(fd && fd->readFrame(buf.data(), 4));
    EXPECT_EQ(buf, (Bytes{10, 11, 12, 13, 0xEE, 0xEE}));
}

TEST(MSEQRead, HandMadeSparse) {
    TempDir dir;
    auto f = openBytes(dir, kSparseFile);
    ASSERT_TRUE(f);
    // The channel count of a sparse file is the number stored per frame, 3 + 2 = 5. The highest
    // channel comes from the last range instead: 10 + 2 = 12.
    EXPECT_EQ(f->seqChannelCount, 5u);
    EXPECT_EQ(f->getMaxChannel(), 12u);
    // Sparse files read their own ranges whatever is asked for.
    f->prepareRead({{0, 1}}, 0);
    auto frames = readAll(*f, 14);
    // The five stored bytes are spread over their ranges: 11, 12, 13 go to channels 2 to 4 and 21,
    // 22 to channels 10 and 11. Channels between the ranges keep what the caller's buffer held,
    // here zero.
    EXPECT_EQ(frames[0], (Bytes{0, 0, 11, 12, 13, 0, 0, 0, 0, 0, 21, 22, 0, 0}));
    EXPECT_EQ(frames[1], (Bytes{0, 0, 31, 32, 33, 0, 0, 0, 0, 0, 41, 42, 0, 0}));
    // The second range is cut at maxChannels.
    Bytes buf(14, 0);
    std::unique_ptr<MSEQFile::FrameData> fd(f->getFrame(0));
    // A limit of 11 admits channels 0 to 10. The range (10, 2) is thus cut in its middle: 21 is
    // written and 22 is not.
    ASSERT_TRUE(fd && fd->readFrame(buf.data(), 11));
    EXPECT_EQ(buf[10], 21);
    EXPECT_EQ(buf[11], 0);
}

TEST(MSEQRead, HandMadeESEQ) {
    TempDir dir;
    auto f = openBytes(dir, kESEQFile, "e.eseq");
    ASSERT_TRUE(f);
    // An effect file is served by the version 2 class, with its channel window expressed as one
    // sparse range. The cast is needed because m_sparseRanges is not reachable through the base
    // pointer.
    auto* v2 = dynamic_cast<V2MSEQFile*>(f.get());
    ASSERT_TRUE(v2);
    // No byte of the hand-made header holds 50, so the step time is supplied by the reader.
    EXPECT_EQ(f->seqStepTime, 50);
    // The frame count is derived from the size: 27 bytes less the 20 of the header leave 7, and 7
    // / 3 gives two whole frames with one byte over.
    EXPECT_EQ(f->seqNumPeriods, 2u);
    EXPECT_EQ(f->seqChanDataOffset, 20u);
    ASSERT_EQ(v2->m_sparseRanges.size(), 1u);
    // The file counts channels from 1 and the ranges count from 0, so first channel 5 with 3
    // channels becomes (4, 3).
    EXPECT_EQ(v2->m_sparseRanges[0], MSEQFile::ChannelRange(4, 3));
    auto frames = readAll(*f, 8);
    EXPECT_EQ(frames[0], (Bytes{0, 0, 0, 0, 1, 2, 3, 0}));
    EXPECT_EQ(frames[1], (Bytes{0, 0, 0, 0, 4, 5, 6, 0}));

    // First channel 0 reads as channel 1.
    Bytes zero = kESEQFile;
    // Byte 12 is the low byte of the first channel, and the bytes above it are already 0.
    // Subtracting 1 from this value unguarded would wrap around.
    zero[12] = 0;
    f = openBytes(dir, zero, "z.eseq");
    ASSERT_TRUE(f);
    EXPECT_EQ(dynamic_cast<V2MSEQFile*>(f.get())->m_sparseRanges[0].first, 0u);
}

// Each malformed file is refused or read in part, never read out of bounds
// (the sanitizer build checks the latter).
TEST(MSEQRead, MalformedHeaders) {
    // The opens flag tells whether openMSEQFile must return a reader. Some damage is fatal, while
    // other damage only costs the variable headers it touches.
    struct Case {
        const char* what;
        Bytes bytes;
        bool opens;
    };
    // Gives a header for one uncompressed frame with no block index or sparse ranges, so that each
    // case differs from a readable file only in the fault it is about.
    auto v2 = [](uint32_t offset, uint8_t minor, uint32_t varStart, uint32_t channels,
                 uint8_t step = 50) {
        return v2Header(offset, minor, varStart, channels, 1, step, 0, 0, 0, 0);
    };
    // A variable header's length counts its own 4 bytes of length and code. The first entry claims
    // 2, less than that minimum, and the second claims exactly 4 and so has no data.
    ByteWriter lenTooShort = v2(44, 0, 32, 2);
    lenTooShort.u16(2).text("xx").u16(4).text("mf").padTo(44).u8(1).u8(2);
    // Length 7 is 4 bytes of length and code plus the three letters, so the name ends with its
    // entry and no terminator follows inside it.
    ByteWriter noNul = v2(40, 0, 32, 2);
    noNul.u16(7).text("mfabc").padTo(40).u8(1).u8(2);
    // The first entry fills bytes 32 to 37 correctly. The second starts at 38 and claims 40 bytes,
    // which would end at 78, far beyond the header's end at 44.
    ByteWriter pastEnd = v2(44, 0, 32, 2);
    pastEnd.u16(6).text("sp").u8('a').u8(0).u16(40).text("mf").padTo(44).u8(1).u8(2);
    // An ED entry stands for data kept elsewhere in the file: 2 bytes length, 2 code, 2 real code,
    // 8 offset and 4 size make its 18. The entry itself is whole, but offset 1000 lies outside
    // this 54-byte file.
    ByteWriter edOut = v2(52, 2, 32, 2);
    edOut.u16(18).text("ED").text("mf").u64(1000).u32(10).padTo(52).u8(1).u8(2);
    // The entry starts at byte 36 and claims 18 bytes, but only 8 remain before the header ends at
    // 44. Its offset field is cut after two bytes.
    ByteWriter edCut = v2(44, 2, 32, 2);
    edCut.padTo(36).u16(18).text("ED").text("mf").u16(0).u8(1).u8(2);
    // An index entry takes 8 bytes, so 100 of them after the 32 fixed bytes end at 840, the value
    // given as the start of the variable headers. The channel data offset of 40 contradicts that.
    ByteWriter slotsPast = v2Header(40, 0, 840, 2, 1, 50, 1, 100, 0, 0);
    slotsPast.padTo(40).u8(1).u8(2);
    ByteWriter minor3 = v2(32, 3, 32, 2);
    minor3.u8(1).u8(2);
    ByteWriter frameTooBig = v2(32, 0, 32, 1000);
    frameTooBig.u8(1).u8(2);
    // One index entry of 8 bytes brings the header to 40, and it describes a 4-byte block. The
    // block is tiny, but a single decompressed frame would need 2,147,483,647 bytes.
    ByteWriter bigCompressed = v2Header(40, 0, 40, 0x7FFFFFFF, 1, 50, 1, 1, 0, 0);
    bigCompressed.u32(0).u32(4).u32(0);

    Bytes v1Short = kV1File;
    // Only the low byte of the 16-bit length is patched here and in the copies below; its high
    // byte is 0 already, so the new value is the whole length.
    v1Short[4] = 20; // header length below the 28 fixed bytes
    Bytes major3 = kV1File;
    major3[7] = 3;
    Bytes badId = kV1File;
    badId[1] = 'X';
    Bytes offset0 = kV1File;
    offset0[4] = 0;
    Bytes headerPastEnd = kV1File;
    // The header would end at byte 200 of a file that has 52.
    headerPastEnd[4] = 200;
    Bytes step0 = kV1File;
    step0[18] = 0;
    Bytes channels0 = kV1File;
    channels0[10] = 0;
    Bytes v2Below32 = kV2File;
    v2Below32[4] = 28;
    Bytes eseqZero = kESEQFile;
    eseqZero[8] = 0;

    const Case cases[] = {
        {"shorter than the identifier", {'P', 'S', 'E'}, false},
        {"bad identifier", badId, false},
        {"major version 3", major3, false},
        {"minor version 3 opens with an error", minor3.b, true},
        {"header length past the end", headerPastEnd, false},
        {"channel data offset 0", offset0, false},
        {"version 1 header below its fixed fields", v1Short, false},
        {"version 2 header length below 32", v2Below32, false},
        {"ESEQ shorter than its header", Bytes(kESEQFile.begin(), kESEQFile.begin() + 12), false},
        {"ESEQ with 0 channels per frame", eseqZero, false},
        {"step time 0", step0, false},
        {"0 channels", channels0, false},
        {"header length 2 and 4", lenTooShort.b, true},
        {"mf without NUL", noNul.b, true},
        {"variable header past the header", pastEnd.b, true},
        {"ED data outside the file", edOut.b, true},
        {"ED header cut by the header end", edCut.b, true},
        {"block index past the header", slotsPast.b, false},
        {"uncompressed frame larger than the file", frameTooBig.b, false},
        {"compressed frame too large to decompress", bigCompressed.b, false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case reuses the same file name; writeFile truncates it, so no bytes of the case
        // before remain.
        auto f = openBytes(dir, c.bytes);
        EXPECT_EQ((bool)f, c.opens);
        if (!f) {
            continue;
        }
        Bytes buf(16, 0);
        std::unique_ptr<MSEQFile::FrameData> fd(f->getFrame(0));
        // Neither a null frame nor a failed readFrame counts against a case here. The calls are
        // made so that damaged sizes and offsets are actually used for reading.
        if (fd) {
            fd->readFrame(buf.data(), 16);
        }
    }

    // What survives of the partly readable headers.
    auto f = openBytes(dir, lenTooShort.b);
    ASSERT_TRUE(f);
    // Finding "mf" as the second entry shows that the reader moved past the bad one by the 4 bytes
    // it occupies. Moving by the stated 2 would have taken its code for the next length.
    ASSERT_EQ(f->variableHeaders.size(), 2u);
    EXPECT_TRUE(f->variableHeaders[0].data.empty());
    EXPECT_EQ(f->variableHeaders[1].code[0], 'm');
    f = openBytes(dir, noNul.b);
    // A name without a terminator ends where its data ends; the padding after the entry is not
    // part of it.
    EXPECT_EQ(f->getMediaFilename(), "abc");
    f = openBytes(dir, pastEnd.b);
    // The entry before the damaged one is kept, and the one reaching past the header is dropped
    // whole.
    ASSERT_EQ(f->variableHeaders.size(), 1u);
    EXPECT_EQ(f->variableHeaders[0].code[0], 's');
    f = openBytes(dir, edOut.b);
    // When the data an ED entry points to cannot be read, the entry is not listed at all, not even
    // with empty data.
    EXPECT_TRUE(f->variableHeaders.empty());
    f = openBytes(dir, minor3.b);
    EXPECT_EQ(f->seqVersionMinor, 3);
}

TEST(MSEQRead, FrameTriggerPayloads) {
    // The parser works on a header object alone, so these payloads need no file around them.
    auto header = [](const Bytes& data) {
        MSEQFile::VariableHeader h;
        h.code[0] = 'F';
        h.code[1] = 'C';
        h.data = data;
        return h;
    };
    ByteWriter good;
    // The payload opens with a version byte of 1, a 32-bit count of triggers and a terminated text
    // that the parser passes over. Each trigger is then a terminated name, a 32-bit count of
    // ranges and two 32-bit numbers for each range.
    good.u8(1).u32(2).text("unused").u8(0);
    good.text("Lights On").u8(0).u32(2).u32(10).u32(20).u32(30).u32(30);
    good.text("B").u8(0).u32(0);
    std::vector<MSEQFile::FrameTrigger> items;
    ASSERT_TRUE(MSEQFile::parseFrameTriggers(header(good.b), items));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "Lights On");
    // A range may start and end on the same frame, as 30 to 30 does. Trigger B shows that a
    // trigger with no ranges is accepted too.
    EXPECT_EQ(items[0].ranges, (std::vector<std::pair<uint32_t, uint32_t>>{{10, 20}, {30, 30}}));
    EXPECT_EQ(items[1].name, "B");
    EXPECT_TRUE(items[1].ranges.empty());

    // Every cut of the payload is refused without reading past it.
    for (size_t cut = 0; cut < good.b.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(MSEQFile::parseFrameTriggers(
            header(Bytes(good.b.begin(), good.b.begin() + cut)), items));
        // At cut 0 the vector still holds the two triggers of the good parse, so a failed parse
        // must clear it. Longer cuts, which complete the first trigger, show that partial results
        // are not handed out either.
        EXPECT_TRUE(items.empty());
    }
    Bytes version2 = good.b;
    version2[0] = 2;
    EXPECT_FALSE(MSEQFile::parseFrameTriggers(header(version2), items));
    // A count that claims far more than the data holds.
    ByteWriter huge;
    // Both counts are absurd: 4,294,967,295 triggers, the first with 2,147,483,647 ranges, and no
    // range data follows. The refusal has to come from the bytes left, not from an attempt to make
    // room for the claimed number.
    huge.u8(1).u32(0xFFFFFFFF).u8(0).text("x").u8(0).u32(0x7FFFFFFF);
    EXPECT_FALSE(MSEQFile::parseFrameTriggers(header(huge.b), items));
}

// ---- writing --------------------------------------------------------------------

namespace {

// Makes a header from the first two characters of code and the text with a closing NUL. The data
// is therefore one byte longer than the text, and the entry in the file 5 bytes longer.
MSEQFile::VariableHeader textHeader(const char* code, const std::string& text) {
    MSEQFile::VariableHeader h;
    h.code[0] = code[0];
    h.code[1] = code[1];
    h.data.assign(text.begin(), text.end());
    h.data.push_back(0);
    return h;
}

// Returns null when the file cannot be created. The counts and step time are set here because
// writeHeader puts them in the file, so they must be final before it is called. Level -99 asks for
// the default compression level.
std::unique_ptr<MSEQFile> create(const std::string& path, int version,
                                 MSEQFile::CompressionType type = MSEQFile::CompressionType::none,
                                 uint32_t channels = 8, uint32_t frames = 3) {
    std::unique_ptr<MSEQFile> f(MSEQFile::createMSEQFile(path, version, type, -99));
    if (f) {
        f->seqChannelCount = channels;
        f->seqNumPeriods = frames;
        f->seqStepTime = 40;
    }
    return f;
}

// addFrame is given no length, so width must cover the highest channel the file stores. Frames are
// added in ascending order from 0, and their bytes can be recomputed with patternByte when the
// file is read back.
void writeFrames(MSEQFile& f, uint32_t frames, uint32_t width) {
    Bytes buf(width);
    for (uint32_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < width; ++c) {
            buf[c] = patternByte(i, c);
        }
        f.addFrame(i, buf.data());
    }
}

} // namespace

TEST(MSEQWrite, Version1MatchesTheTable) {
    TempDir dir;
    auto f = create(dir.file("v1.mseq"), 1, MSEQFile::CompressionType::none, 4, 2);
    ASSERT_TRUE(f);
    f->variableHeaders.push_back(textHeader("mf", "a.mp3"));
    ASSERT_TRUE(f->writeHeader());
    // The fifth byte lies past the file's 4 channels; a 99 in the output would mean that the
    // writer took more than one frame's worth.
    Bytes frame = {1, 2, 3, 4, 99};
    f->addFrame(0, frame.data());
    frame = {5, 6, 7, 8, 99};
    f->addFrame(1, frame.data());
    ASSERT_TRUE(f->finalize());
    f.reset();
    Bytes expected = kV1File;
    // The frame count and step time are all that the writer's fields change from kV1File.
    // Everything else, padding and the bytes at 24 to 27 included, must match exactly.
    expected[14] = 2;                                   // two frames
    expected[18] = 40;                                  // step time
    expected.resize(expected.size() - 4);               // drop the third frame
    EXPECT_EQ(readFile(dir.file("v1.mseq")), expected);
}

TEST(MSEQWrite, RoundTripsUncompressed) {
    TempDir dir;
    struct Case {
        const char* what;
        int version;
        std::vector<MSEQFile::ChannelRange> sparse;
    };
    const Case cases[] = {
        {"version 1", 1, {}},
        {"version 2", 2, {}},
        {"version 2 sparse, ranges clipped to the channels", 2, {{2, 3}, {6, 100}, {50, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("rt.mseq");
        auto f = create(path, c.version, MSEQFile::CompressionType::none, 8, 5);
        ASSERT_TRUE(f);
        f->uniqueId = 77;
        f->variableHeaders.push_back(textHeader("sp", "x"));
        f->variableHeaders.push_back(textHeader("mf", "song.mp3"));
        // A version 1 writer fails this cast and has no sparse ranges to set.
        if (auto* v2 = dynamic_cast<V2MSEQFile*>(f.get())) {
            v2->m_sparseRanges = c.sparse;
        }
        ASSERT_TRUE(f->writeHeader());
        writeFrames(*f, 5, 8);
        ASSERT_TRUE(f->finalize());
        f.reset();

        std::unique_ptr<MSEQFile> r(MSEQFile::openMSEQFile(path));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->seqStepTime, 40);
        EXPECT_EQ(r->getMediaFilename(), "song.mp3");
        ASSERT_EQ(r->variableHeaders.size(), 2u);
        // Version 1 cannot store the 77 set above, so the identifier is compared for version 2
        // only.
        if (c.version == 2) {
            EXPECT_EQ(r->uniqueId, 77u);
        }
        auto frames = readAll(*r, 8);
        for (uint32_t i = 0; i < 5; ++i) {
            for (uint32_t ch = 0; ch < 8; ++ch) {
                // With 8 channels, (2, 3) covers channels 2 to 4, (6, 100) is clipped to 6 and 7,
                // and (50, 2) vanishes. Channels 0, 1 and 5 are not stored and read back as 0.
                bool stored = c.sparse.empty() || (ch >= 2 && ch < 5) || ch >= 6;
                EXPECT_EQ(frames[i][ch], stored ? patternByte(i, ch) : 0) << i << "/" << ch;
            }
        }
    }
}

TEST(MSEQWrite, MemoryModeHoldsTheFile) {
    TempDir dir;
    auto mem = create("-memory-", 2, MSEQFile::CompressionType::zstd, 100, 30);
    auto disk = create(dir.file("d.mseq"), 2, MSEQFile::CompressionType::zstd, 100, 30);
    ASSERT_TRUE(mem && disk);
    EXPECT_TRUE(mem->isMemoryMode());
    EXPECT_FALSE(FileExists("-memory-"));
    for (auto* f : {mem.get(), disk.get()}) {
        // Both writers get the same identifier, so that it cannot make the byte comparison below
        // differ.
        f->uniqueId = 5;
        ASSERT_TRUE(f->writeHeader());
        writeFrames(*f, 30, 100);
        ASSERT_TRUE(f->finalize());
    }
    // Only the disk writer is destroyed before the comparison. The memory writer owns memoryBuffer
    // and has to stay alive.
    disk.reset();
    EXPECT_EQ(mem->memoryBuffer, readFile(dir.file("d.mseq")));
}

TEST(MSEQWrite, LongHeadersUseTheExtendedFormFromMinor2) {
    TempDir dir;
    // Longer than the 65,535 that a 16-bit entry length can express.
    const std::string longName(70000, 'n');
    for (int minor : {1, 2}) {
        SCOPED_TRACE(minor);
        std::string path = dir.file("ext.mseq");
        auto f = create(path, 2, MSEQFile::CompressionType::zlib, 8, 12);
        f->enableMinorVersionFeatures(minor);
        f->variableHeaders.push_back(textHeader("sp", "short"));
        f->variableHeaders.push_back(textHeader("mf", longName));
        if (minor == 1) {
            // In full the header would overflow its 16-bit lengths.
            EXPECT_FALSE(f->writeHeader());
            // After a refused header the writer must still tolerate a frame, and finalize must
            // report the failure instead of leaving a seemingly finished file.
            f->addFrame(0, Bytes(8).data());
            EXPECT_FALSE(f->finalize());
            continue;
        }
        ASSERT_TRUE(f->writeHeader());
        writeFrames(*f, 12, 8);
        ASSERT_TRUE(f->finalize());
        f.reset();
        std::unique_ptr<MSEQFile> r(MSEQFile::openMSEQFile(path));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->seqVersionMinor, 2);
        ASSERT_EQ(r->variableHeaders.size(), 2u);
        EXPECT_FALSE(r->variableHeaders[0].extendedData); // 10 bytes stay in full
        EXPECT_TRUE(r->variableHeaders[1].extendedData);
        EXPECT_EQ(r->getMediaFilename(), longName);
        auto frames = readAll(*r, 8);
        EXPECT_EQ(frames[11][3], patternByte(11, 3));
        // The name alone has 70,001 bytes with its NUL, so an offset this small proves that the
        // header holds just a reference to it.
        EXPECT_LT(r->seqChanDataOffset, 100u);
    }
}

TEST(MSEQWrite, RefusesHeadersTheFormatCannotHold) {
    TempDir dir;
    struct Case {
        const char* what;
        int version;
        uint32_t channels;
        std::vector<MSEQFile::ChannelRange> sparse;
        size_t headerBytes;
    };
    std::vector<MSEQFile::ChannelRange> many;
    // Starts 0, 2, 4 up to 510 with one channel each: separate ranges, all inside the 1000
    // channels of the case that uses them, and one more than a single byte can count.
    for (uint32_t i = 0; i < 256; ++i) {
        many.emplace_back(i * 2, 1);
    }
    // The first case gives 28 + 4 + 65,521 = 65,553 bytes. The 24-bit cases use 0x2000000 channels
    // so that clipping to the channel count does not bring the oversized start or count back into
    // range.
    const Case cases[] = {
        {"version 1 header over 65,535 bytes", 1, 8, {}, 65520},
        {"more than 255 sparse ranges", 2, 1000, many, 0},
        {"sparse start beyond 24 bits", 2, 0x2000000, {{0x1000000, 4}}, 0},
        {"sparse count beyond 24 bits", 2, 0x2000000, {{0, 0x1000000}}, 0},
        {"no channels", 2, 0, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = create(dir.file("bad.mseq"), c.version, MSEQFile::CompressionType::none,
                        c.channels, 0);
        ASSERT_TRUE(f);
        if (c.headerBytes) {
            f->variableHeaders.push_back(textHeader("mf", std::string(c.headerBytes, 'x')));
        }
        if (auto* v2 = dynamic_cast<V2MSEQFile*>(f.get())) {
            v2->m_sparseRanges = c.sparse;
        }
        EXPECT_FALSE(f->writeHeader());
        f.reset();
        // Nothing of a refused header may reach the disk.
        EXPECT_TRUE(readFile(dir.file("bad.mseq")).empty());
    }
    // 255 ranges and 24-bit values are fine.
    auto f = create(dir.file("ok.mseq"), 2, MSEQFile::CompressionType::none, 0x1000000, 0);
    dynamic_cast<V2MSEQFile*>(f.get())->m_sparseRanges =
        std::vector<MSEQFile::ChannelRange>(many.begin(), many.begin() + 254);
    // Start 0xFFFFFE with one channel ends at 0xFFFFFF, still inside the 0x1000000 channels, and
    // is the 255th range after the 254 copied above.
    dynamic_cast<V2MSEQFile*>(f.get())->m_sparseRanges.emplace_back(0xFFFFFF - 1, 1);
    EXPECT_TRUE(f->writeHeader());
}

TEST(MSEQWrite, CreateFailures) {
    // An unsupported version and a directory that does not exist both give a null pointer, so
    // there is nothing to delete here.
    EXPECT_EQ(MSEQFile::createMSEQFile("/tmp/x.mseq", 3, MSEQFile::CompressionType::none, 0),
              nullptr);
    EXPECT_EQ(MSEQFile::createMSEQFile("/nonexistent-dir/x.mseq", 2,
                                       MSEQFile::CompressionType::none, 0),
              nullptr);
}

// An uncompressed file whose header counts more frames than its data holds
// plays the whole frames it has; extended header data after the frames is
// not taken for frames.
TEST(MSEQRead, AFrameCountBeyondTheDataIsClamped) {
    TempDir dir;
    Bytes v1 = kV1File, v2 = kV2File;
    // The frame count sits at byte 14 in both versions, which lets one patch serve both layouts.
    mseq::put32(&v1[14], 1157628904);
    mseq::put32(&v2[14], 1157628904);
    Bytes v1Cut = kV1File;
    v1Cut.pop_back(); // the third frame is no longer whole

    std::string path = dir.file("ext.mseq");
    auto w = create(path, 2, MSEQFile::CompressionType::none, 8, 12);
    w->enableMinorVersionFeatures(2);
    w->variableHeaders.push_back(textHeader("mf", std::string(70000, 'n')));
    ASSERT_TRUE(w->writeHeader());
    writeFrames(*w, 12, 8);
    ASSERT_TRUE(w->finalize());
    w.reset();
    Bytes extended = readFile(path);
    // 1000 frames of 8 channels need only 8,000 bytes, and more than 70,000 follow the start of
    // the frames. A check against the file size alone would accept the count; stopping at the
    // extended data gives 12.
    mseq::put32(&extended[14], 1000);

    struct Case {
        const char* what;
        // A reference, so the byte vectors above must outlive the table.
        const Bytes& file;
        uint32_t held;
    };
    const Case cases[] = {
        {"version 1", v1, 3},
        {"version 1, last frame cut", v1Cut, 2},
        {"version 2", v2, 2},
        {"version 2, extended data after the frames", extended, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = openBytes(dir, c.file);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->seqNumPeriods, c.held);
        // readAll also expects each counted frame to exist and to read successfully, so the
        // clamped count may not be too high.
        EXPECT_EQ(readAll(*f, f->getMaxChannel()).size(), c.held);
    }
    auto f = openBytes(dir, extended);
    EXPECT_EQ(f->getMediaFilename(), std::string(70000, 'n'));
    auto frames = readAll(*f, 8);
    EXPECT_EQ(frames[11][7], patternByte(11, 7));
}
