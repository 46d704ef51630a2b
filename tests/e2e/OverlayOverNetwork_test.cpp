// Overlay models from end to end: the real rixd runs in namespace A with an
// E1.31 output to namespace B and a model at known channels in
// "model-overlays.json"; curl drives "/overlays" inside A, another process
// writes the model's shared-memory frame, and a plain UDP socket in B checks
// that exactly the model's pixels arrive on the model's channels.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "RixdInNamespace.h"
#include "TestShow.h"
#include "UdpTestNet.h"
#include "common.h"
#include "mseq/MSEQFile.h"

namespace {

// Drives a model through HTTP commands and compares whole 512-channel universes as they arrive, so
// a wrong byte outside the model fails a check just as one inside it does. A command's reply shows
// that it was accepted; waitFor() then reads packets until one satisfies a predicate or time runs
// out, because frames sent before the command may still be queued. The first test runs the model
// over idle, all-zero channels, the second over a constant sequence. Each check needs a wanted
// frame that differs from the state before it, or an old packet would pass.
constexpr int kPort = 32322;
constexpr size_t kHeader = 126; // E1.31 data packet up to the start code's successor
constexpr size_t kUniverse = 512;
// The model: 10 pixels from channel 101 (0-based 100).
constexpr size_t kFirst = 100;
// 10 pixels of 3 channels take 0-based channels 100 to 129. The model file in SetUp says the same
// as StartChannel 101 and ChannelCount 30, so these change together.
constexpr size_t kPixels = 10;

class OverlayOverNetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        pair = std::make_unique<NetNamespacePair>("ov");
        if (!pair->ok()) {
            GTEST_SKIP() << pair->error();
        }
        // The process id keeps the model's name, and with it the buffer's name in /dev/shm, apart
        // from those of another test run on the same machine.
        model = "e2e-" + std::to_string(getpid());
        dir = MakeMediaDir(::testing::TempDir() + "/rixovXXXXXX",
                           {"/config", "/sequences", "/playlists"});
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(PutFileContents(dir + "/settings", "HTTPPort = \"32322\"\n"));
        ASSERT_TRUE(PutFileContents(dir + "/config/co-universes.json",
                                    E131UniverseOutputs(NetNamespacePair::kInterfaceA, 1,
                                                        NetNamespacePair::kAddressB)));
        ASSERT_TRUE(PutFileContents(dir + "/config/model-overlays.json",
                                    R"({"models": [{"Name": ")" + model +
                                        R"(", "Type": "Channel", "StartChannel": 101,
                                        "ChannelCount": 30, "StringCount": 1,
                                        "StrandsPerString": 1, "StartCorner": "TL"}]})"));
        fd = udpReceiver(pair->b, 5568, NetNamespacePair::kAddressB);
        ASSERT_GE(fd, 0);
        pid = SpawnWithEnvironment(pair->a, {RIXD_BINARY, "-f"}, {{"MEDIADIR", dir}},
                                   dir + "/rixd.log");
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitForHttp(pair->a, kPort, "/models")) << GetFileContents(dir + "/rixd.log");
    }
    void TearDown() override {
        if (pid > 0) {
            NetNamespace::stop(pid);
        }
        if (fd >= 0) {
            close(fd);
        }
        pair.reset();
        if (!dir.empty()) {
            ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
    }

    std::string curl(const std::string& method, const std::string& path, const std::string& body) {
        const std::string file = dir + "/body.json";
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // method that returns a string. The calls share this one file, so they must not overlap.
        EXPECT_TRUE(PutFileContents(file, body));
        // --data-binary sends the file as it is, where curl's plain -d would drop line breaks.
        return pair->a.output("curl -s -X " + method + " --data-binary @" + file +
                              " http://127.0.0.1:" + std::to_string(kPort) + path);
    }
    std::string put(const std::string& command, const std::string& body) {
        return curl("PUT", "/overlays/model/" + model + "/" + command, body);
    }

    // Universe 1's channels once a packet shows `want` (bounded wait).
    bool waitFor(const std::function<bool(const std::vector<uint8_t>&)>& want,
                 std::vector<uint8_t>& last) {
        // The clock is looked at between receives, and each receive is itself bounded, so silence
        // on the wire ends in false and not in a hang.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& d : receiveDatagrams(fd, 1, 200, 0)) {
                if (d.bytes.size() != kHeader + kUniverse) {
                    continue;
                }
                // Stored before the check, so after a timeout the caller still has the newest full
                // packet.
                last.assign(d.bytes.begin() + kHeader, d.bytes.end());
                if (want(last)) {
                    return true;
                }
            }
        }
        return false;
    }
    // The model's pixels as expected; every other channel 0.
    static std::vector<uint8_t> frameWith(const std::vector<uint8_t>& pixels) {
        std::vector<uint8_t> f(kUniverse, 0);
        // There is room for 512 - 100 = 412 bytes behind kFirst; a longer vector would be written
        // past the end. The tests pass 30.
        std::copy(pixels.begin(), pixels.end(), f.begin() + kFirst);
        return f;
    }

    std::unique_ptr<NetNamespacePair> pair;
    std::string dir, model;
    int fd = -1;
    pid_t pid = -1;
};

TEST_F(OverlayOverNetworkTest, ModelPixelsReachTheReceiverExactly) {
    const std::string ok = "{ \"Status\": \"OK\", \"Message\": \"\"}";
    std::vector<uint8_t> got;

    EXPECT_EQ(put("fill", R"({"RGB": [10, 20, 30]})"), ok);
    EXPECT_EQ(put("state", R"({"State": 1})"), ok);
    std::vector<uint8_t> pixels;
    for (size_t i = 0; i < kPixels; ++i) {
        pixels.insert(pixels.end(), {10, 20, 30});
    }
    // The inner lambda keeps its own copy of the wanted frame, since the parameter is gone once
    // is() has returned.
    auto is = [](std::vector<uint8_t> want) {
        return [want](const std::vector<uint8_t>& f) { return f == want; };
    };
    EXPECT_TRUE(waitFor(is(frameWith(pixels)), got)) << "filled model";

    EXPECT_EQ(put("pixel", R"({"X": 3, "Y": 0, "RGB": [255, 1, 2]})"), ok);
    // Pixel 3 begins at byte 3 * 3 = 9 of the model, which is channel 109 of the universe. Its
    // neighbours keep the fill colour.
    pixels[9] = 255;
    pixels[10] = 1;
    pixels[11] = 2;
    EXPECT_TRUE(waitFor(is(frameWith(pixels)), got)) << "pixel written";

    // Another process writes the shared-memory frame and flags it.
    EXPECT_EQ(put("mmap", ""), ok);
    // The script writes the 30 pixel bytes, 40 to 69, at offset 12 and sets bit 0 of the word at
    // offset 8 afterwards, so the flag is not up before the pixels are there. The OR leaves the
    // word's other bits as they were.
    const std::string script = dir + "/writer.py";
    ASSERT_TRUE(PutFileContents(
        script, "import mmap, struct\n"
                "f = open('/dev/shm/Rix-Model-Overlay-Buffer-" + model + "', 'r+b')\n"
                "m = mmap.mmap(f.fileno(), 0)\n"
                "m[12:42] = bytes(range(40, 70))\n"
                "struct.pack_into('=I', m, 8, struct.unpack_from('=I', m, 8)[0] | 1)\n"));
    ASSERT_EQ(system(("python3 " + script).c_str()), 0);
    std::vector<uint8_t> shm;
    for (int v = 40; v < 70; ++v) {
        shm.push_back((uint8_t)v);
    }
    EXPECT_TRUE(waitFor(is(frameWith(shm)), got)) << "shared-memory frame";

    // Text lights pixels of the model and nothing outside it.
    EXPECT_EQ(put("text", R"({"Message": "I", "Color": "#FFFFFF", "Font": "DejaVuSans",
                              "FontSize": 8, "Position": "Center"})"),
              ok);
    // The glyph's exact pixels depend on font rendering, so this asks for some light inside the
    // model and none outside. The shared-memory frame also meets both conditions and may still be
    // queued, hence the last comparison.
    auto textShown = [&](const std::vector<uint8_t>& f) {
        bool lit = false, outside = false;
        for (size_t c = 0; c < kUniverse; ++c) {
            const bool in = c >= kFirst && c < kFirst + kPixels * 3;
            (in ? lit : outside) |= f[c] != 0;
        }
        return lit && !outside && f != frameWith(shm);
    };
    EXPECT_TRUE(waitFor(textShown, got))
        << "text";

    // Clear restores the channels' own values (none: all zero).
    EXPECT_EQ(curl("GET", "/overlays/model/" + model + "/clear", ""), ok);
    // The model is still in state 1, so the zeros come from the clear and not from switching it
    // off.
    EXPECT_TRUE(waitFor(is(std::vector<uint8_t>(kUniverse, 0)), got)) << "cleared";
    EXPECT_EQ(put("state", R"({"State": 0})"), ok);
    // find() giving 0 means the reply begins with these words, so a state outside the known ones
    // is refused with a message.
    EXPECT_EQ(put("state", R"({"State": 7})").find("State must be"), 0u);
}

// A transparent model over a playing sequence: where the model's bytes are
// zero the sequence shows; TransparentRGB takes whole pixels.
TEST_F(OverlayOverNetworkTest, TransparentModelComposesOverAPlayingSequence) {
    constexpr uint8_t kShow = 0x33;
    {
        // The inner block destroys the writer before the playlist that names its file is started.
        std::unique_ptr<MSEQFile> f(MSEQFile::createMSEQFile(dir + "/sequences/show.mseq", 2,
                                                             MSEQFile::CompressionType::zstd, 1));
        ASSERT_NE(f, nullptr);
        // One pass lasts 40 * 25 ms = 1 s. Its frames are identical, so it does not matter which
        // of them a packet carries.
        f->seqNumPeriods = 40;
        f->seqChannelCount = kUniverse;
        f->seqStepTime = 25;
        ASSERT_TRUE(f->writeHeader());
        std::vector<uint8_t> frame(kUniverse, kShow);
        for (uint32_t fr = 0; fr < 40; ++fr) {
            f->addFrame(fr, frame.data());
        }
        ASSERT_TRUE(f->finalize());
    }
    ASSERT_TRUE(PutFileContents(dir + "/playlists/show.json",
                                R"({"name": "show", "mainPlaylist": [
                                    {"type": "sequence", "sequenceName": "show.mseq"}]})"));
    const std::string ok = "{ \"Status\": \"OK\", \"Message\": \"\"}";
    curl("POST", "/command/Start%20Playlist", R"(["show", "true"])");
    std::vector<uint8_t> got;
    auto is = [](std::vector<uint8_t> want) {
        return [want](const std::vector<uint8_t>& f) { return f == want; };
    };
    std::vector<uint8_t> show(kUniverse, kShow);
    // Seeing the bare sequence first makes sure that the later differences come from the model.
    ASSERT_TRUE(waitFor(is(show), got)) << GetFileContents(dir + "/rixd.log");

    EXPECT_EQ(put("pixel", R"({"X": 0, "Y": 0, "RGB": [255, 0, 0]})"), ok);
    EXPECT_EQ(put("pixel", R"({"X": 9, "Y": 0, "RGB": [0, 0, 7]})"), ok);
    EXPECT_EQ(put("state", R"({"State": 2})"), ok);
    std::vector<uint8_t> want = show;
    // Pixel 0 holds 255, 0, 0, so its channels read 255, 0x33, 0x33. Pixel 9 begins at byte 27 and
    // its one nonzero byte is the last, 29.
    want[kFirst] = 255;
    want[kFirst + 29] = 7;
    EXPECT_TRUE(waitFor(is(want), got)) << "Transparent: zero bytes show the sequence";

    EXPECT_EQ(put("state", R"({"State": 3})"), ok);
    // In state 3 a pixel with any nonzero byte hides the sequence in all three channels, so the
    // zeros of pixels 0 and 9 now count. Pixels 1 to 8 are wholly zero and still show 0x33.
    want[kFirst + 1] = want[kFirst + 2] = 0;
    want[kFirst + 27] = want[kFirst + 28] = 0;
    EXPECT_TRUE(waitFor(is(want), got)) << "TransparentRGB: whole pixels";

    EXPECT_EQ(put("state", R"({"State": 0})"), ok);
    EXPECT_TRUE(waitFor(is(show), got)) << "disabled: the sequence alone";
}

} // namespace
