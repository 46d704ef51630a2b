// LED panels on a simulated BeagleBone Black from end to end: the real rixd,
// with the board's pin table (RIX_BOARD=bbb), a file for the PRU memories
// (RIX_PRU_IMAGE), a stub build script under its own RIXDIR and the panel
// pinout in the install directory, plays a playlist started by curl. The
// test reads every frame the daemon publishes to the PRU back from the image
// with the independent panel frame decoder and finds it among the
// sequence's frames.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BBBPinTable.h"
#include "NetNamespace.h"
#include "PanelFrameDecoder.h"
#include "PruImage.h"
#include "RixdInNamespace.h"
#include "TestShow.h"
#include "channeloutput/LEDPanel.h"
#include "common.h"
#include "mseq/MSEQFile.h"

namespace {

// Lets the daemon drive three panels into a plain file that takes the place of the PRU memories,
// and watches that file through a mapping of its own. SetUp writes the sequence, pinout and panel
// layout, and builds the same layout for the test to decode by. During the show a watcher thread
// polls the published buffer address, copies and decodes a new buffer and looks up which sequence
// frame it shows. The main thread starts the playlist, waits for idle, stops the daemon and joins
// the watcher before it judges the collected frames.
constexpr uint32_t kFrames = 40;
constexpr uint32_t kStepMS = 25;
// Two 32 x 16 panels chained on output 1 and one upside down on output 2:
// a 64 x 32 canvas.
constexpr int kW = 32, kH = 16, kScan = 8;
constexpr uint32_t kChannels = 64 * 32 * 3;

// Offsets in the image file: the PRU's RAM, whose first word holds the published address, and the
// DDR area with the frame buffers. A published address becomes a file offset as kDdrStart +
// (address - kPhysical).
constexpr size_t kPru1Ram = 0x2000, kDdrStart = 0x8000;
constexpr uint32_t kDdrSize = 0x40000;
constexpr size_t kImageSize = kDdrStart + kDdrSize;
constexpr uint32_t kPhysical = 0x80000000u;
// 32 x 2 x 8 planes x 8 rows x 16 bytes, and buffers 8192 bytes more apart.
constexpr uint32_t kFrameBytes = 65536;
// 65536 + 8192 = 73728. Three buffers end at 2 * 73728 + 65536 = 212992, within the 262144 bytes
// of DDR; a fourth would end at 286720 and not fit.
constexpr uint32_t kStride = 73728;

// The result lies in 1 to 251 and is never 0, so a sequence frame cannot be mistaken for a dark
// one. 251 is prime and larger than kFrames, so one channel has a different value in each of the
// 40 frames. For example, Value(2, 10) = 1 + (26 + 310) % 251 = 86.
uint8_t Value(uint32_t f, uint32_t c) { return (uint8_t)(1 + (f * 13 + c * 31) % 251); }

// One row per output, with its columns in the order r1, g1, b1, r2, g2, b2. The pinout and the
// decoder's pin list both index it that way.
const char* const kDataPins[2][6] = {
    {"P8-07", "P8-08", "P8-09", "P8-10", "P8-13", "P8-14"},
    {"P9-11", "P9-12", "P9-13", "P9-15", "P9-16", "P9-25"}};

class PanelsOnBoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns = std::make_unique<NetNamespace>("pn");
        if (!ns->ok()) {
            GTEST_SKIP() << ns->error();
        }
        dir = MakeMediaDir(::testing::TempDir() + "/rixpnXXXXXX", {});
        ASSERT_FALSE(dir.empty());
        media = dir + "/media";
        rixdir = dir + "/rixdir";
        gen = dir + "/gen";
        ASSERT_EQ(system(("mkdir -p " + media + "/config " + media + "/sequences " + media +
                          "/playlists " + media + "/root " + gen + " " + rixdir + "/src/pru " +
                          rixdir + "/capes/bbb/panels")
                             .c_str()),
                  0);
        ASSERT_TRUE(PutFileContents(media + "/settings", "HTTPPort = \"32323\"\n"));
        const std::string bus = media + "/root/sys/bus/i2c/devices/i2c-2";
        ASSERT_EQ(system(("mkdir -p '" + bus + "'").c_str()), 0);
        ASSERT_TRUE(PutFileContents(bus + "/new_device", ""));

        ASSERT_TRUE(WriteTestSequence(media + "/sequences/s.mseq", kFrames, kChannels, kStepMS, Value));
        ASSERT_TRUE(WriteOneSequencePlaylist(media, "show", "s.mseq"));

        // Records its arguments and the header, and leaves both programs as
        // the PRU loader accepts them: root's, 0644.
        ASSERT_TRUE(PutFileContents(
            rixdir + "/src/pru/compileMatrix.sh",
            "printf '%s\\n' \"$@\" > " + dir + "/args\n"
            "cp \"$RIX_PRU_TMPDIR\"/PanelPinConfiguration.hp " + dir + "/\n"
            "cd \"$RIX_PRU_TMPDIR\" && touch MorvekMatrix.out MorvekMatrixPRUCpy.out && "
            "chmod 0644 MorvekMatrix.out MorvekMatrixPRUCpy.out\n"));

        Json::Value pinout;
        pinout["longName"] = "End-to-end panel board";
        pinout["pru"] = 1;
        const char* controls[][3] = {{"latch", "pruout", "P8-11"}, {"oe", "gpio", "P8-12"},
                                     {"clock", "pruout", "P8-20"}, {"sel0", "gpio", "P8-15"},
                                     {"sel1", "gpio", "P8-16"},    {"sel2", "gpio", "P8-22"},
                                     {"sel3", "gpio", "P8-23"}};
        for (const auto& c : controls) {
            pinout["controls"][c[0]]["type"] = c[1];
            pinout["controls"][c[0]]["pin"] = c[2];
        }
        pinout["controls"]["gpio"] = 1;
        // Must keep the column order of kDataPins; the decoder takes the first three as the upper
        // half and the rest as the lower.
        const char* keys[] = {"r1", "g1", "b1", "r2", "g2", "b2"};
        for (int o = 0; o < 2; o++) {
            for (int s = 0; s < 6; s++) pinout["outputs"][o]["pins"][keys[s]] = kDataPins[o][s];
        }
        ASSERT_TRUE(PutFileContents(rixdir + "/capes/bbb/panels/BBBPanels.json",
                                    SaveJsonToString(pinout)));

        Json::Value panels;
        panels["type"] = "LEDPanelMatrix";
        panels["subType"] = "BBBMatrix";
        panels["enabled"] = 1;
        panels["startChannel"] = 1;
        panels["channelCount"] = kChannels;
        panels["panelWidth"] = kW;
        panels["panelHeight"] = kH;
        panels["panelScan"] = kScan;
        // A gamma of 1.0 leaves the values as they are in the sequence, which whichFrame() relies
        // on when it compares them directly.
        panels["gamma"] = "1.0";
        panels["colorOrder"] = "RGB";
        // Output, place in the chain, x and y. The panels cover the upper half and the lower left
        // quarter of the 64 x 32 canvas, so the channels of the lower right quarter are not shown
        // anywhere.
        const int placed[3][4] = {{0, 0, 0, 0}, {0, 1, kW, 0}, {1, 0, 0, kH}};
        for (const auto& p : placed) {
            Json::Value e;
            e["outputNumber"] = p[0];
            e["panelNumber"] = p[1];
            e["xOffset"] = p[2];
            e["yOffset"] = p[3];
            e["orientation"] = p[0] == 1 ? "U" : "N";
            e["colorOrder"] = p[0] == 1 ? "GRB" : "";
            panels["panels"].append(e);
        }
        Json::Value outputs;
        outputs["channelOutputs"].append(panels);
        ASSERT_TRUE(
            PutFileContents(media + "/config/channeloutputs.json", SaveJsonToString(outputs)));
        // The layout the test decodes by, built from the same entries.
        layout = std::make_unique<PanelMatrix>(kW, kH, 0);
        // The "RGB" passed here has to match the matrix's colorOrder above, or the test would
        // decode by another layout than the daemon's.
        int outs = 0, chain = 0;
        layout->AddPanels(panels["panels"], "RGB", outs, chain);

        mem = MapPruImage(dir + "/pru.img", kImageSize);
        ASSERT_NE(mem, nullptr);
    }
    void TearDown() override {
        // The watcher reads mem and layout, so it must have ended before the memory is unmapped. A
        // std::thread destroyed while still joinable would also end the whole test program.
        watching = false;
        if (watcher.joinable()) watcher.join();
        // The guard matters: kill() with -1 would signal every process the user may signal.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (mem) munmap(mem, kImageSize);
        ns.reset();
        if (!dir.empty()) {
            ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
    }

    std::string log() { return GetFileContents(dir + "/rixd.log"); }
    std::string curl(const std::string& method, const std::string& path,
                     const std::string& body = "") {
        const std::string file = dir + "/body.json";
        EXPECT_TRUE(PutFileContents(file, body));
        return CurlInNamespace(*ns, 32323, method, path, file);
    }
    uint32_t word(size_t offset) const {
        // The acquire load keeps the copy of the buffer that follows from being read ahead of the
        // address.
        return __atomic_load_n((const uint32_t*)(mem + kPru1Ram + offset), __ATOMIC_ACQUIRE);
    }

    // The sequence frame a published frame shows: -2 all dark, -1 none.
    int whichFrame(const PanelFrameDecoded& d) {
        // Darkness is tested first, since blank output is expected around the show and is no
        // error.
        bool dark = true;
        for (const auto& out : d.pixels)
            for (const auto& chain : out)
                for (uint16_t v : chain) dark = dark && v == 0;
        if (dark) return -2;
        for (uint32_t f = 0; f < kFrames; f++) {
            bool all = true;
            for (int o = 0; o < 2 && all; o++) {
                for (int index : layout->OutputPanels(o)) {
                    const LEDPanel& p = layout->Panel(index);
                    for (size_t at = 0; at < p.pixelMap.size() && all; at++) {
                        // pixelMap lists a panel's channels row by row, three to a pixel, and
                        // already includes its orientation and colour order. Entry 100 is pixel 33
                        // with colour 1, which is x = 33 % 32 = 1 and y = 33 / 32 = 1.
                        const int x = (int)(at / 3) % kW, y = (int)(at / 3) / kW;
                        all = d.value(o, p.chain, x, y, (int)(at % 3)) ==
                              Value(f, (uint32_t)p.pixelMap[at]);
                    }
                }
            }
            if (all) return (int)f;
        }
        return -1;
    }

    std::unique_ptr<NetNamespace> ns;
    std::unique_ptr<PanelMatrix> layout;
    std::string dir, media, rixdir, gen;
    uint8_t* mem = nullptr;
    pid_t pid = -1;
    std::thread watcher;
    std::atomic<bool> watching{false};
};

TEST_F(PanelsOnBoardTest, EveryPublishedFrameIsASequenceFrame) {
    const std::vector<std::pair<std::string, std::string>> env = {
        {"MEDIADIR", media},      {"RIX_SYSROOT", media + "/root"},
        {"RIXDIR", rixdir},       {"RIX_BOARD", "bbb"},
        {"RIX_PRU_IMAGE", dir + "/pru.img"}, {"RIX_PRU_DDR_SIZE", std::to_string(kDdrSize)},
        {"RIX_PRU_TMPDIR", gen}};
    pid = SpawnWithEnvironment(*ns, {RIXD_BINARY, "-f"}, env, dir + "/rixd.log");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForHttp(*ns, 32323, "/rixd/status")) << log();

    // The build saw the board's pins: data on banks 0 to 3, controls on 1.
    const std::string header = GetFileContents(dir + "/PanelPinConfiguration.hp");
    // P8-11 is bit 15 of the PRU's outputs. The next two checks take the first and the last data
    // pin: P8-07 is bank 2 bit 2, and P9-25 is bank 3 bit 21.
    EXPECT_NE(header.find("#define pru_latch 15\n"), std::string::npos) << header << log();
    EXPECT_NE(header.find("#define r11_gpio 2\n#define r11_pin  2\n"), std::string::npos);
    EXPECT_NE(header.find("#define b22_gpio 3\n#define b22_pin  21\n"), std::string::npos);
    EXPECT_NE(header.find("#define OUTPUT_GPIO_1(a, b, c, d) OUTPUT_GPIO_FORCE_CLEAR"),
              std::string::npos);
    EXPECT_NE(GetFileContents(dir + "/args").find("-DOUTPUTS=2\n"), std::string::npos);

    PanelFrameConfig dc;
    dc.width = kW;
    dc.height = kH;
    dc.scan = kScan;
    // The frame has room for two panels on both outputs, although the second output has just one.
    dc.longestChain = 2;
    // The order in which the bit planes lie in the frame. With another order here the decoded
    // values would be wrong and match no sequence frame.
    dc.bitOrder = {7, 3, 5, 1, 2, 6, 4, 0};
    for (int o = 0; o < 2; o++) {
        PanelOutputPins pins;
        pins.output = o;
        for (int s = 0; s < 6; s++) {
            const BBBPinRow* row = FindBBBPinByName(kDataPins[o][s]);
            ASSERT_NE(row, nullptr);
            (s < 3 ? pins.upper[s] : pins.lower[s - 3]) = {row->bank, row->bit};
        }
        dc.outputs.push_back(pins);
    }

    // The watcher fills frames, addresses and bad without a lock, so they may be read here only
    // after the join.
    std::vector<int> frames;
    std::set<uint32_t> addresses;
    std::string bad;
    std::atomic<int> sequenceFrames{0};  // the only one the loop below reads
    watching = true;
    watcher = std::thread([&] {
        std::vector<uint32_t> copy(kFrameBytes / 4);
        // Starting from the current word keeps an address published before the watch began from
        // counting as a new frame.
        uint32_t last = word(0);
        while (watching) {
            const uint32_t address = word(0);
            // The change of address is what marks a new frame. The lower bound keeps the
            // subtraction from wrapping and the upper one keeps the copy inside the DDR area.
            if (address != last && address >= kPhysical &&
                address - kPhysical + kFrameBytes <= kDdrSize) {
                // Copied first and checked afterwards: if the address has moved on meanwhile, the
                // copy may mix two frames and is dropped. Such a frame is missed, not reported as
                // bad.
                memcpy(copy.data(), mem + kDdrStart + (address - kPhysical), kFrameBytes);
                // Two buffers lie between this one and the one being written.
                if (word(0) == address) {
                    PanelFrameDecoded d;
                    std::string error;
                    if (!DecodePanelFrame(dc, copy.data(), copy.size(), d, error)) {
                        bad += error + "; ";
                    }
                    const int f = whichFrame(d);
                    if (f == -1) bad += "a frame of no sequence frame; ";
                    frames.push_back(f);
                    if (f >= 0) sequenceFrames++;
                    addresses.insert(address);
                }
                last = address;
            }
            // Two looks per millisecond give about 50 for each 25 ms frame.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    // From here to the join use EXPECT and not ASSERT. An ASSERT would leave the test while the
    // watcher still uses its local variables.
    curl("POST", "/command/Start%20Playlist", R"(["show", "false"])");
    bool idle = false;
    for (int i = 0; i < 200 && !idle; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Json::Value status;
        LoadJsonFromString(curl("GET", "/rixd/status"), status);
        // The daemon is also idle before the playlist begins, so idle counts only once a sequence
        // frame has been seen. An empty reply leaves the status null, its name reads as an empty
        // string and the loop goes on.
        idle = status["status_name"].asString() == "idle" && sequenceFrames > 0;
    }
    EXPECT_TRUE(idle) << log();
    kill(pid, SIGTERM);
    int status = -1;
    // After a successful reap pid is -1 and TearDown leaves it alone. Otherwise the ASSERT below
    // fails, and TearDown kills the daemon.
    if (ReapWithin(pid, 10000, status)) pid = -1;
    watching = false;
    watcher.join();
    ASSERT_EQ(pid, -1) << "the daemon did not stop";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log();
    // The image is a file, so the byte can still be read after the daemon has gone.
    EXPECT_EQ(mem[kPru1Ram + 4], 0xFF);  // the PRU was told to stop

    EXPECT_TRUE(bad.empty()) << bad;
    std::vector<int> shown;
    for (int f : frames) {
        if (f >= 0) shown.push_back(f);
    }
    ASSERT_FALSE(shown.empty()) << log();
    for (size_t i = 1; i < shown.size(); ++i) {
        // Strictly greater, so a frame published twice fails as well as one out of order. Gaps are
        // allowed, since the watcher can miss frames.
        EXPECT_GT(shown[i], shown[i - 1]) << "frame " << shown[i] << " after " << shown[i - 1];
    }
    // At least 20 of the 40 frames must have been caught, and frame 39 must be the last, which
    // shows that the sequence ran to its end.
    EXPECT_GE(shown.size(), (size_t)kFrames / 2);
    EXPECT_EQ(shown.back(), (int)kFrames - 1);
    // Three buffers fit the DDR area, handed over in turn.
    EXPECT_EQ(addresses, (std::set<uint32_t>{kPhysical, kPhysical + kStride,
                                             kPhysical + 2 * kStride}));
}

}  // namespace
