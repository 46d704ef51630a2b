// The msequtils program, run as users run it; its compressed output is
// checked with an independent reader (Python's zlib and the zstd tool).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MSEQTestUtil.h"
#include "common.h"
#include "mseq/MSEQBytes.h"
#include "mseq/MSEQFile.h"

// Runs the msequtils program as a child process and checks its exit status, its two output streams
// and the files it leaves. A test writes inputs with writeV1, starts the program through utils,
// which hands over to run, and reads the result back with framesOf, a -j dump or an external
// Python script. Frames mostly come from patternByte, so expected values are recomputed and not
// stored. The child inherits this process's environment through environ, which POSIX leaves to the
// program to declare.
extern char** environ;

using namespace mseqtest;

namespace {

// A status of -1 means that the program could not be started, which no test takes for success.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `args` (args[0] is the program) with standard output and error
// captured in files of `dir`.
Result run(const TempDir& dir, const std::vector<std::string>& args) {
    // The capture files have fixed names, so each run in the same directory overwrites the one
    // before. Their contents are copied into the Result, which stays valid after later runs.
    std::string outPath = dir.file("stdout.txt"), errPath = dir.file("stderr.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions take effect in the child only; the test's own output streams stay as they are.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> argv;
    for (const auto& a : args) {
        // argv points into the strings of args, which must stay unchanged until the spawn call
        // returns. The cast is there because the spawn interface takes pointers to non-const
        // characters.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    // The argument list has no count, so the child finds its end by this null pointer.
    argv.push_back(nullptr);
    Result r;
    pid_t pid;
    // The variant with p searches PATH for a name without a slash, which "python3" relies on. It
    // returns 0 on success and an error number otherwise, in which case pid must not be waited
    // for.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int st = 0;
        // The output files are complete only after the child has ended, so the wait must come
        // before they are read.
        waitpid(pid, &st, 0);
        // A child killed by a signal gets 128 plus the signal number, such as 139 for signal 11. A
        // crash therefore cannot pass for the exit codes 0 and 1 that the tests expect.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = GetFileContents(outPath);
    r.err = GetFileContents(errPath);
    return r;
}

// Takes the arguments by value because the program's path is inserted in front of them as argv[0];
// the usage text repeats that path.
Result utils(const TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), MSEQUTILS_PATH);
    return run(dir, args);
}

// A version 1 file written by hand (4 + header + frames), channels 1-based
// value = frame * 10 + channel when `value` is not given.
void writeV1(const std::string& path, uint32_t channels, uint32_t frames,
             const std::vector<std::pair<std::string, Bytes>>& headers = {},
             std::function<uint8_t(uint32_t, uint32_t)> value = nullptr) {
    ByteWriter var;
    for (const auto& h : headers) {
        // The stored length includes the 4 bytes of length and code, so 6 bytes of data are
        // written with length 10.
        var.u16(4 + h.second.size()).text(h.first).bytes(h.second);
    }
    // Rounds the end of the headers up to a multiple of 4. One 10-byte header gives 28 + 10 + 3 =
    // 41, and clearing the low two bits leaves 40.
    uint32_t offset = (28 + var.b.size() + 3) & ~3u;
    ByteWriter w;
    // The fields written here and on the next line add up to 28 bytes, the value stored as the
    // start of the variable headers. The step time is fixed at 50 ms, which the JSON test expects.
    w.text("PSEQ").u16(offset).u8(0).u8(1).u16(28).u32(channels).u32(frames).u8(50).u8(0);
    w.u32(0).u8(1).u8(2).u16(0).bytes(var.b).padTo(offset);
    for (uint32_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < channels; ++c) {
            // Frame and channel both count from 0 here. Without a value function the byte comes
            // from patternByte, and that is what the tests compare with.
            w.u8(value ? value(f, c) : patternByte(f, c));
        }
    }
    writeFile(path, w.b);
}

// Header text is stored with its closing NUL, so an empty string still gives one byte of data.
Bytes text(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// A file that does not open fails the test and gives an empty vector. Callers that index the
// frames check the size with ASSERT first, so such a failure does not turn into a read out of
// bounds.
std::vector<Bytes> framesOf(const std::string& path, uint32_t width) {
    std::unique_ptr<MSEQFile> f(MSEQFile::openMSEQFile(path));
    EXPECT_TRUE(f) << path;
    return f ? readAll(*f, width) : std::vector<Bytes>();
}

// Compared character for character with the program's output, spacing and spelling included. A
// change to the help text of msequtils needs the same change here.
const char* const kUsage =
    "\n"
    "  Options:\n"
    "   -V                - Print version information\n"
    "   -v                - verbose\n"
    "   -o OUTPUTFILE     - Filename for Output MSEQ\n"
    "   -m MSEQFILE       - MSEQ to merge onto the input, ignoring 0\n"
    "   -M[ MSEQFILE      - MSEQ to merge onto the input, copy 0\n"
    "   -f #              - MSEQ Version\n"
    "   -c (none|zstd|zlib) - Compession type\n"
    "   -l #              - Compression level (-99 for default)\n"
    "   -r (#-# | #+#)    - Channel Range.  Use - to separate start/end channel\n"
    "                            Use + to separate start channel + num channels\n"
    "                       If used before first -m/-M argument, sets a sparse range of output\n"
    "                       If used after -m/-M argument, sets a range to read from last merged "
    "sequence.\n"
    "   -n                - No Sparse. -r will only read the range, but the resulting mseq is "
    "not sparse.\n"
    "   -j                - Output the mseq file metadata to json\n"
    "   -h                - This help output\n";

} // namespace

TEST(MSEQUtils, UsageVersionAndBadArguments) {
    TempDir dir;
    std::string usage = std::string("Usage: ") + MSEQUTILS_PATH + " [OPTIONS] FileName.mseq\n" +
                        kUsage;
    Result r = utils(dir, {"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(utils(dir, {"--help"}).out, usage);
    r = utils(dir, {"-V"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("RIX "), std::string::npos);

    // The input really exists, so a failing case fails because of its arguments and not because of
    // the file.
    writeV1(dir.file("in.mseq"), 4, 2);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Channel ranges count from 1, which rules out 0-4, and a range needs at least one channel,
    // which rules out 3+0. Start 4294967295 with 2 channels would end at 4294967296, one more than
    // 32 bits can hold.
    const Case cases[] = {
        {{"-x", "in.mseq"}, usage},
        {{"in.mseq", "-o"}, usage},
        {{}, usage}, // no input file
        {{"-c", "lz4", "in.mseq"}, "Unknown compression type: lz4\n"},
        {{"-r", "10-5", "in.mseq"}, "Invalid channel range: 10-5\n"},
        {{"-r", "0-4", "in.mseq"}, "Invalid channel range: 0-4\n"},
        {{"-r", "5", "in.mseq"}, "Invalid channel range: 5\n"},
        {{"-r", "3+0", "in.mseq"}, "Invalid channel range: 3+0\n"},
        {{"-r", "4294967295+2", "in.mseq"}, "Invalid channel range: 4294967295+2\n"},
        {{"-r", "1-x", "in.mseq"}, "Invalid channel range: 1-x\n"},
        {{"-l", "fast", "in.mseq"}, "Invalid compression level: fast\n"},
        {{"-f", "2.x", "in.mseq"}, "Invalid MSEQ version: 2.x\n"},
        {{"-f", "3", "-o", "out.mseq", "in.mseq"}, "Failed to create MSEQ file (returned nullptr)!\n"},
        {{"-o", "/nonexistent-dir/out.mseq", "in.mseq"},
         "Failed to create MSEQ file (returned nullptr)!\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        for (const auto& a : c.args) {
            // The table is built with bare file names; the two known ones become paths in the
            // temporary directory and everything else is passed as written.
            args.push_back(a == "in.mseq" ? dir.file(a) : a == "out.mseq" ? dir.file(a) : a);
        }
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        r = utils(dir, args);
        EXPECT_EQ(r.status, 1);
        // The messages for bad arguments go to standard output, not to standard error.
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(MSEQUtils, InputThatCannotBeOpened) {
    TempDir dir;
    Result r = utils(dir, {"-j", dir.file("missing.mseq")});
    EXPECT_EQ(r.status, 1);
    // Even with -j nothing may appear on standard output, so a script reading it does not get half
    // an object.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("fopen returned NULL"), std::string::npos);
}

TEST(MSEQUtils, JsonDump) {
    TempDir dir;
    // Binary data for the FC header, which the expected JSON below leaves out while it keeps the
    // text headers around it.
    Bytes raw = {1, 2, 0x10, 0};
    // The quote and the backslash in the name test the JSON escaping. They need no quoting for the
    // command, since run starts the program without a shell.
    writeV1(dir.file("we\"ird\\name.mseq"), 6, 3,
            {{"mf", text("song \"live\".mp3")}, {"sp", text("")}, {"FC", raw}, {"xy", text("ok")}});
    Result r = utils(dir, {"-j", "-o", dir.file("no.mseq"), dir.file("we\"ird\\name.mseq")});
    EXPECT_EQ(r.status, 0);
    // A version 1 file takes its identifier from the modification time, so the expected value can
    // only be read at run time.
    std::string id = std::to_string(
        std::unique_ptr<MSEQFile>(MSEQFile::openMSEQFile(dir.file("we\"ird\\name.mseq")))->uniqueId);
    EXPECT_EQ(r.out, "{\"Name\": \"we\\\"ird\\\\name.mseq\", \"Version\": \"1.0\", \"ID\": \"" + id +
                         "\", \"StepTime\": 50, \"NumFrames\": 3, \"MaxChannel\": 6, "
                         "\"ChannelCount\": 6, \"variableHeaders\": {\"mf\": \"song \\\"live\\\".mp3\", "
                         "\"sp\": \"\", \"xy\": \"ok\"}}\n");
    // With -j the -o option is accepted but creates no file.
    EXPECT_FALSE(FileExists(dir.file("no.mseq")));

    // Version 2: sparse ranges and the compression type close the object.
    r = utils(dir, {"-c", "none", "-r", "1-2", "-r", "5+2", "-o", dir.file("s.mseq"),
                    dir.file("we\"ird\\name.mseq")});
    ASSERT_EQ(r.status, 0);
    r = utils(dir, {"-j", dir.file("s.mseq")});
    // The conversion carries the source's identifier over into the version 2 file.
    EXPECT_NE(r.out.find("\"Version\": \"2.0\", \"ID\": \"" + id + "\""), std::string::npos);
    // Ranges 1-2 and 5+2 store two channels each, giving a count of 4, while the highest one is
    // channel 6. In the dump the starts count from 0, so they appear as 0 and 4.
    EXPECT_NE(r.out.find("\"MaxChannel\": 6, \"ChannelCount\": 4"), std::string::npos);
    EXPECT_NE(r.out.find(", \"Ranges\": [{\"Start\": 0, \"Length\": 2},{\"Start\": 4, \"Length\": 2}], "
                         "\"CompressionType\": 0}\n"),
              std::string::npos);
    writeV1(dir.file("plain.mseq"), 6, 3);
    ASSERT_EQ(utils(dir, {"-c", "none", "-o", dir.file("p2.mseq"), dir.file("plain.mseq")}).status, 0);
    r = utils(dir, {"-j", dir.file("p2.mseq")});
    // Without variable headers and sparse ranges both keys are omitted, so the compression type
    // follows the channel count directly.
    EXPECT_NE(r.out.find("\"ChannelCount\": 6, \"CompressionType\": 0}\n"), std::string::npos);
}

TEST(MSEQUtils, ConversionOptions) {
    TempDir dir;
    std::string in = dir.file("in.mseq");
    writeV1(in, 40, 30);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string version;
        bool sparse;
        // stored channels (0-based, half-open); empty = all
        std::vector<std::pair<uint32_t, uint32_t>> kept;
    };
    // Ranges 1-10 and 11+5 touch each other and cover channels 0 to 14 counted from 0, hence the
    // single entry {0, 15}; 31-35 becomes {30, 35}. With -n or version 1 the ranges still limit
    // what is read, but the file stores every channel and the others are 0.
    const Case cases[] = {
        {"default: zstd 2.0, whole", {}, "2.0", false, {}},
        {"zlib 2.1", {"-c", "zlib", "-f", "2.1"}, "2.1", false, {}},
        {"sparse ranges", {"-r", "1-10", "-r", "11+5", "-r", "31-35"}, "2.0", true, {{0, 15}, {30, 35}}},
        {"-n reads only the ranges", {"-n", "-r", "3-4"}, "2.0", false, {{2, 4}}},
        {"version 1 is never sparse", {"-f", "1", "-r", "3-4"}, "1.0", false, {{2, 4}}},
        {"zstd level 10", {"-l", "10", "--output"}, "2.0", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = dir.file("out.mseq");
        std::vector<std::string> args = c.args;
        // The last case brings its own --output so that the long spelling is tried as well; the
        // others get -o. The path must follow the option directly.
        if (args.empty() || args.back() != "--output") {
            args.push_back("-o");
        }
        args.push_back(out);
        args.push_back(in);
        Result r = utils(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        r = utils(dir, {"-j", out});
        EXPECT_NE(r.out.find("\"Version\": \"" + c.version + "\""), std::string::npos) << r.out;
        // Compares presence with expectation, so a Ranges key in a file that should not be sparse
        // fails just like an absent one.
        EXPECT_EQ(r.out.find("\"Ranges\"") != std::string::npos, c.sparse) << r.out;
        auto frames = framesOf(out, 40);
        ASSERT_EQ(frames.size(), 30u);
        // Frames 0, 7, 14, 21 and 28 are enough of a sample.
        for (uint32_t f = 0; f < 30; f += 7) {
            for (uint32_t ch = 0; ch < 40; ++ch) {
                bool kept = c.kept.empty();
                for (const auto& k : c.kept) {
                    kept = kept || (ch >= k.first && ch < k.second);
                }
                EXPECT_EQ(frames[f][ch], kept ? patternByte(f, ch) : 0) << f << "/" << ch;
            }
        }
    }

    // Without -o nothing is written; -v prints the file information instead.
    Result r = utils(dir, {in});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No output file defined!\n"
                     "Use -v to enable verbose output printing for file information.\n");
    r = utils(dir, {"-v", in});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("seqChannelCount       : 40"), std::string::npos);
    EXPECT_EQ(r.out.find("No output file defined!"), std::string::npos);

    // "-memory-" writes nothing and prints the size the file would have.
    ASSERT_EQ(utils(dir, {"-o", dir.file("real.mseq"), in}).status, 0);
    r = utils(dir, {"-o", "-memory-", in});
    EXPECT_EQ(r.status, 0);
    // The input and options are the same as for real.mseq, so the reported size must equal that
    // file's length.
    EXPECT_EQ(r.out, "size: " + std::to_string(readFile(dir.file("real.mseq")).size()) + "\n");
    EXPECT_FALSE(FileExists("-memory-"));
}

TEST(MSEQUtils, MergesInCommandLineOrder) {
    TempDir dir;
    const uint32_t ch = 12;
    // Each base channel has its own nonzero value, so a channel that a merge left alone can be
    // told from one it overwrote, even with 0.
    writeV1(dir.file("base.mseq"), ch, 4, {}, [](uint32_t, uint32_t c) { return (uint8_t)(100 + c); });
    // a: channels 1-6 (1-based) = 1, 0 elsewhere; b: channel 2 = 2, channel 3 = 0, rest 0;
    // c: holds only channels 9-12 as a sparse file with values 0.
    writeV1(dir.file("a.mseq"), ch, 4, {}, [](uint32_t, uint32_t c) { return (uint8_t)(c < 6 ? 1 : 0); });
    // Only 2 frames against the base's 4, so that frame 3 shows what happens after a merged file
    // has ended.
    writeV1(dir.file("b.mseq"), ch, 2, {}, [](uint32_t, uint32_t c) { return (uint8_t)(c == 1 ? 2 : 0); });
    // Channels 9 to 12 of b are all 0, so the sparse file c stores nothing but zeros.
    ASSERT_EQ(utils(dir, {"-c", "none", "-r", "9-12", "-o", dir.file("c.mseq"), dir.file("b.mseq")}).status, 0);

    struct Case {
        const char* what;
        std::vector<std::string> args;
        Bytes frame0, frame3;
    };
    // With -M, the zeros of b wipe out everything but channel 2 in frame 0, both the 1s of a and
    // the base values. In frame 3 b has ended, so the values from a and the base stand.
    const Case cases[] = {
        {"-m ignores zeros; the later file wins",
         {"-m", "a.mseq", "-m", "b.mseq"},
         {1, 2, 1, 1, 1, 1, 106, 107, 108, 109, 110, 111},
         {1, 1, 1, 1, 1, 1, 106, 107, 108, 109, 110, 111}}, // b has no frame 3
        {"-M copies zeros",
         {"-m", "a.mseq", "-M", "b.mseq"},
         {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {1, 1, 1, 1, 1, 1, 106, 107, 108, 109, 110, 111}},
        {"-r after -M limits that file only",
         {"-M", "a.mseq", "-r", "2-3", "-m", "b.mseq"},
         {100, 2, 1, 103, 104, 105, 106, 107, 108, 109, 110, 111},
         {100, 1, 1, 103, 104, 105, 106, 107, 108, 109, 110, 111}},
        {"a channel outside one file's ranges does not leak into the next",
         {"-m", "a.mseq", "-r", "2-2", "-m", "c.mseq"},
         {100, 1, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111},
         {100, 1, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111}},
        {"a merge file that cannot be opened is skipped",
         {"-m", "missing.mseq", "-m", "b.mseq"},
         {100, 2, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111},
         {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"-c", "none", "-o", dir.file("out.mseq")};
        for (const auto& a : c.args) {
            // Names in the table become paths in the temporary directory, while options and
            // channel ranges pass through unchanged.
            args.push_back(endsWith(a, ".mseq") ? dir.file(a) : a);
        }
        args.push_back(dir.file("base.mseq"));
        Result r = utils(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto frames = framesOf(dir.file("out.mseq"), ch);
        // The output has the length of the base file, whatever the lengths of the merged ones.
        ASSERT_EQ(frames.size(), 4u);
        EXPECT_EQ(frames[0], c.frame0);
        EXPECT_EQ(frames[3], c.frame3);
    }
}

// Files written by msequtils decode with the independent reader, and files
// the independent writer made convert back frame for frame.
TEST(MSEQUtils, AgreesWithAnIndependentReaderAndWriter) {
    TempDir dir;
    std::string in = dir.file("in.mseq");
    const uint32_t channels = 700, frames = 400;
    writeV1(in, channels, frames);
    // All 400 frames end to end, 280,000 bytes, which is how the script writes the frames it
    // decodes.
    Bytes expected;
    for (uint32_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < channels; ++c) {
            expected.push_back(patternByte(f, c));
        }
    }
    for (const char* type : {"zstd", "zlib"}) {
        SCOPED_TRACE(type);
        std::string out = dir.file(std::string(type) + ".mseq");
        ASSERT_EQ(utils(dir, {"-c", type, "-o", out, in}).status, 0);
        // This step does not go through MSEQFile. An error made alike by its reader and its writer
        // would cancel out in a round trip but shows up here.
        Result r = run(dir, {"python3", MSEQ_REFERENCE, "frames", out, dir.file("frames.bin")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\"blocks\": [0, 10, "), std::string::npos) << r.out;
        EXPECT_EQ(readFile(dir.file("frames.bin")), expected);
    }

    // Makes the script write a set of sample files, which the loop below uses as input by name.
    Result r = run(dir, {"python3", MSEQ_REFERENCE, "seeds", dir.file("seeds")});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"v1.mseq", "v2none.mseq", "v2sparse.mseq", "v2zlib.mseq", "v2zstd.mseq",
                             "effect.eseq"}) {
        SCOPED_TRACE(name);
        std::string src = dir.file("seeds/") + name;
        std::string dst = dir.file("conv.mseq");
        ASSERT_EQ(utils(dir, {"-c", "none", "-o", dst, src}).status, 0);
        std::unique_ptr<MSEQFile> a(MSEQFile::openMSEQFile(src));
        ASSERT_TRUE(a);
        // The highest channel is the right width here, because the channel count of a sparse file
        // or an effect is smaller than the span its channels cover.
        uint32_t width = a->getMaxChannel();
        // Two empty results would be equal, but framesOf has by then failed the test for the file
        // that did not open.
        EXPECT_EQ(framesOf(src, width), framesOf(dst, width));
        r = run(dir, {"python3", MSEQ_REFERENCE, "frames", src, dir.file("ref.bin")});
        ASSERT_EQ(r.status, 0) << r.err;
        Bytes stored;
        for (uint32_t f = 0; f < a->seqNumPeriods; ++f) {
            std::unique_ptr<MSEQFile::FrameData> fd(a->getFrame(f));
            // Frames from the compressed samples must pass this cast too, since a decompressed
            // frame is handed out in the same form as an uncompressed one.
            auto* u = dynamic_cast<UncompressedFrameData*>(fd.get());
            ASSERT_TRUE(u);
            // Collects the stored bytes before they are spread over channels, as the script's
            // output has no gaps for channels that a sparse file leaves out.
            stored.insert(stored.end(), u->m_data, u->m_data + u->m_size);
        }
        EXPECT_EQ(stored, readFile(dir.file("ref.bin")));
    }
}

TEST(MSEQUtils, WideAndDamagedInputs) {
    TempDir dir;
    // An input wider than the work buffers' minimum keeps its last channels.
    const uint32_t wide = 8388608;
    writeV1(dir.file("wide.mseq"), wide, 2, {},
            [](uint32_t f, uint32_t c) { return (uint8_t)(c >= wide - 2 ? 7 + f : 0); });
    ASSERT_EQ(utils(dir, {"-o", dir.file("w.mseq"), dir.file("wide.mseq")}).status, 0);
    auto frames = framesOf(dir.file("w.mseq"), wide);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1][wide - 1], 8);

    // A frame that cannot be read (a damaged block, its checksum wrong) ends
    // the conversion; nothing that looks like a show is left behind.
    ASSERT_EQ(utils(dir, {"-c", "zlib", "-o", dir.file("z.mseq"), dir.file("wide.mseq")}).status, 0);
    Bytes z = readFile(dir.file("z.mseq"));
    for (size_t i = z.size() - 64; i < z.size() - 60; ++i) {
        // XOR with a nonzero value changes each of the four bytes whatever it was, so the damage
        // is certain. The header stays intact, so the file still opens and the fault appears only
        // when a frame is read.
        z[i] ^= 0x5A;
    }
    writeFile(dir.file("z.mseq"), z);
    // The failure is tried with an uncompressed and a compressed output, as both kinds must be
    // cleaned up.
    for (const char* type : {"none", "zstd"}) {
        SCOPED_TRACE(type);
        Result r = utils(dir, {"-c", type, "-o", dir.file("zz.mseq"), dir.file("z.mseq")});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Frame 1 of 2 of " + dir.file("z.mseq") + " could not be read"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(FileExists(dir.file("zz.mseq")));
    }
}

// A header frame count beyond what the file holds (two bytes of a real count
// changed, or the file cut inside its last block): msequtils reports and
// converts the frames the file has, and no more.
TEST(MSEQUtils, AFrameCountBeyondTheDataIsNotWritten) {
    TempDir dir;
    const uint32_t channels = 3000, frames = 100;
    writeV1(dir.file("in.mseq"), channels, frames);
    ASSERT_EQ(utils(dir, {"-o", dir.file("good.mseq"), dir.file("in.mseq")}).status, 0);
    ASSERT_EQ(utils(dir, {"-c", "none", "-o", dir.file("none.mseq"), dir.file("in.mseq")}).status, 0);
    // The frames of the intact input serve as the expected values for every damaged copy below.
    const auto original = framesOf(dir.file("in.mseq"), channels);
    const std::string kCorrupt = "1157628904";

    struct Case {
        const char* what;
        const char* source;
        bool patchCount;
        size_t cut; // bytes cut off the end
    };
    const Case cases[] = {
        {"zstd, corrupt count", "good.mseq", true, 0},
        {"uncompressed, corrupt count", "none.mseq", true, 0},
        {"version 1, corrupt count", "in.mseq", true, 0},
        {"zstd, cut inside the last block", "good.mseq", false, 40},
        {"zstd, cut and a corrupt count", "good.mseq", true, 40},
        {"uncompressed, cut inside the last frame", "none.mseq", false, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = readFile(dir.file(c.source));
        const uint32_t claimed = c.patchCount ? (uint32_t)std::stoul(kCorrupt) : frames;
        // Byte 14 holds the frame count in version 1 and version 2 alike. Without patchCount this
        // writes back the 100 that is already there.
        mseq::put32(&file[14], claimed);
        file.resize(file.size() - c.cut);
        const std::string bad = dir.file("bad.mseq");
        writeFile(bad, file);

        Result r = utils(dir, {"-j", bad});
        // A count that is too high is no error: the file opens, the program succeeds and the
        // shortfall is reported as a warning.
        ASSERT_EQ(r.status, 0) << r.err;
        size_t at = r.out.find("\"NumFrames\": ");
        ASSERT_NE(at, std::string::npos) << r.out;
        // The key with its quotes, colon and space is 13 characters long, and stoul stops at the
        // comma after the number.
        const uint32_t held = (uint32_t)std::stoul(r.out.substr(at + 13));
        if (c.cut == 0) {
            EXPECT_EQ(held, frames);
        } else {
            EXPECT_LT(held, frames);
            // Cutting 40 bytes from an uncompressed file spoils only its last 3000-byte frame, so
            // 99 remain. In a compressed file the whole last block may be lost, so just a low
            // minimum is asked for.
            EXPECT_GE(held, c.source == std::string("none.mseq") ? frames - 1 : 10);
        }
        // One warning, naming the file and both counts.
        const std::string warning = "MSEQ file " + bad + ": its header gives " +
                                    std::to_string(claimed) + " frames but its data holds only " +
                                    std::to_string(held) + ";";
        EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
        // The first and the last match are at the same place only if the warning appears once. Two
        // failed searches would be equal as well, which is why the line above checks that it is
        // there.
        EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << r.err;

        for (const char* type : {"none", "zstd"}) {
            SCOPED_TRACE(type);
            const std::string out = dir.file("out.mseq");
            r = utils(dir, {"-c", type, "-o", out, bad});
            ASSERT_EQ(r.status, 0) << r.err;
            // The conversion opens the file anew and has to warn as the dump did.
            EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
            auto got = framesOf(out, channels);
            ASSERT_EQ(got.size(), held);
            for (uint32_t f = 0; f < held; ++f) {
                // ASSERT ends the test at the first wrong frame, which avoids thousands of
                // mismatched bytes in the log for each later one.
                ASSERT_EQ(got[f], original[f]) << f;
            }
            // Allows one spare frame and 4096 bytes for headers. For 100 frames that is 307,096
            // bytes, so an output filled up towards the claimed count would be far over the limit.
            EXPECT_LT(readFile(out).size(), (size_t)(held + 1) * channels + 4096);
        }
    }
}
