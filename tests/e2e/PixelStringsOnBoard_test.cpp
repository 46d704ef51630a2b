// Pixel strings on a simulated BeagleBone Black from end to end: the real
// rixd, with the board's pin table (RIX_BOARD=bbb), a file for the PRU
// memories (RIX_PRU_IMAGE) and stub build scripts under its own RIXDIR,
// plays a playlist started by curl. The test reads every frame the daemon
// publishes to the PRU back from the image with the independent decoders of
// the string tests and compares it with the sequence's frame.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "PruImage.h"
#include "RixdInNamespace.h"
#include "StringFrames.h"
#include "StringSegments.h"
#include "TestShow.h"
#include "common.h"
#include "mseq/MSEQFile.h"

namespace {

constexpr uint32_t kFrames = 60;
constexpr uint32_t kStepMS = 25;
constexpr uint32_t kChannels = 258;
constexpr uint32_t kModelSource = 210; // the model strings read from here, 2 x 8 RGB pixels

constexpr size_t kPru1Ram = 0x2000, kDdrStart = 0x8000;
constexpr uint32_t kDdrSize = 0x40000;
constexpr size_t kImageSize = kDdrStart + kDdrSize;
constexpr uint32_t kPhysical = 0x80000000u;
constexpr uint32_t kStopWord = 0x0000FFFF;

// Frame f, channel c (0-based): the string channels change every frame (a
// frame is known by any of them), the model strings' sources never do.
uint8_t Value(uint32_t f, uint32_t c) {
    if (c >= kModelSource) {
        return (uint8_t)(3 + c * 7);
    }
    return (uint8_t)(1 + (f * 17 + c * 29) % 251);
}

// A port's bytes from the frame's channels: `order` gives, per output byte
// of a pixel, which of the pixel's three channels it is.
std::vector<uint8_t> PortBytes(uint32_t f, uint32_t start, int pixels, const int order[3]) {
    std::vector<uint8_t> out;
    for (int p = 0; p < pixels; ++p) {
        for (int k = 0; k < 3; ++k) {
            out.push_back(Value(f, start + 3 * (uint32_t)p + (uint32_t)order[k]));
        }
    }
    return out;
}
const int kRGB[3] = {0, 1, 2};
const int kGRB[3] = {1, 0, 2};
const int kBGR[3] = {2, 1, 0};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) {
        out.push_back(line);
    }
    return out;
}

Json::Value Segment(uint32_t start, int pixels, const char* order, const char* description) {
    return StringSegment(start, pixels, order, 100, "1", description);
}

Json::Value Port(int number, const Json::Value& segment) { return StringPort(number, {segment}); }

class PixelStringsOnBoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns = std::make_unique<NetNamespace>("ps");
        if (!ns->ok()) {
            GTEST_SKIP() << ns->error();
        }
        dir = MakeMediaDir(::testing::TempDir() + "/rixpsXXXXXX", {});
        ASSERT_FALSE(dir.empty());
        media = dir + "/media";
        rixdir = dir + "/rixdir";
        gen = dir + "/gen";
        for (const std::string& d :
             {media, media + "/config", media + "/sequences", media + "/playlists",
              media + "/root", gen, rixdir, rixdir + "/src", rixdir + "/src/pru-strings",
              rixdir + "/src/pru-strings/BBB48String", rixdir + "/src/pru-strings/BBShiftString",
              rixdir + "/capes", rixdir + "/capes/bbb", rixdir + "/capes/bbb/strings"}) {
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
        }
        ASSERT_TRUE(PutFileContents(media + "/settings", "HTTPPort = \"32323\"\n"));
        // The board's I2C bus is there (with no EEPROM on it): the board
        // record need not wait for it to appear.
        const std::string bus = media + "/root/sys/bus/i2c/devices/i2c-2";
        ASSERT_EQ(system(("mkdir -p '" + bus + "'").c_str()), 0);
        ASSERT_TRUE(PutFileContents(bus + "/new_device", ""));
        ASSERT_TRUE(WriteTestSequence(media + "/sequences/s.mseq", kFrames, kChannels, kStepMS, Value));
        ASSERT_TRUE(WriteOneSequencePlaylist(media, "show", "s.mseq"));

        // The build scripts record their arguments and the headers they were
        // given, and leave a program the PRU loader accepts: root's, 0644.
        auto stub = [&](const std::string& script, const std::string& tag,
                        const std::string& program) {
            ASSERT_TRUE(PutFileContents(
                rixdir + "/src/pru-strings/" + script,
                "printf '%s\\n' \"$@\" > " + dir + "/" + tag + ".args\n"
                "cp \"$RIX_PRU_TMPDIR\"/*.hp " + dir + "/ 2>/dev/null\n"
                "touch \"$RIX_PRU_TMPDIR\"/" + program + "\n"
                "chmod 0644 \"$RIX_PRU_TMPDIR\"/" + program + "\n"));
        };
        stub("BBB48String/compileWS2811x.sh", "main", "MorvekWS281x.out");
        stub("BBB48String/compileWS2811x_gpio0.sh", "gpio0", "MorvekWS281x_gpio0.out");
        stub("BBShiftString/compileBBShiftString.sh", "shift$1", "BBShiftString_pru$1.out");

        mem = MapPruImage(dir + "/pru.img", kImageSize);
        ASSERT_NE(mem, nullptr);
    }
    void TearDown() override {
        stopWatching();
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (mem) {
            munmap(mem, kImageSize);
        }
        ns.reset();
        if (!dir.empty()) {
            ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
    }

    void startDaemon() {
        const std::vector<std::pair<std::string, std::string>> env = {
            {"MEDIADIR", media},
            {"RIX_SYSROOT", media + "/root"},
            {"RIXDIR", rixdir},
            {"RIX_BOARD", "bbb"},
            {"RIX_PRU_IMAGE", dir + "/pru.img"},
            {"RIX_PRU_DDR_SIZE", std::to_string(kDdrSize)},
            {"RIX_PRU_TMPDIR", gen}};
        pid = SpawnWithEnvironment(*ns, {RIXD_BINARY, "-f"}, env, dir + "/rixd.log");
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitForHttp(*ns, 32323, "/rixd/status")) << log();
    }
    std::string log() { return GetFileContents(dir + "/rixd.log"); }
    std::string curl(const std::string& method, const std::string& path,
                     const std::string& body = "") {
        const std::string file = dir + "/body.json";
        EXPECT_TRUE(PutFileContents(file, body));
        return CurlInNamespace(*ns, 32323, method, path, file);
    }
    Json::Value getJson(const std::string& path) {
        Json::Value v;
        LoadJsonFromString(curl("GET", path), v);
        return v;
    }
    bool playing() { return getJson("/rixd/status")["status_name"].asString() != "idle"; }
    void startShow() { curl("POST", "/command/Start%20Playlist", R"(["show", "false"])"); }
    // Waits (bounded) until the playlist has played.
    void waitIdle() {
        bool idle = false;
        for (int i = 0; i < 200 && !idle; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            idle = !playing();
        }
        EXPECT_TRUE(idle) << log();
    }
    // SIGTERM; the daemon's exit status.
    int stopDaemon() {
        kill(pid, SIGTERM);
        int status = -1;
        if (!ReapWithin(pid, 10000, status)) {
            return -1;
        }
        pid = -1;
        return ExitCode(status);
    }

    uint32_t word(size_t ram, size_t byteOffset) const {
        return __atomic_load_n((const uint32_t*)(mem + ram + byteOffset), __ATOMIC_ACQUIRE);
    }
    const uint8_t* ddrAt(uint32_t physical) const { return mem + kDdrStart + (physical - kPhysical); }

    // Watches control word 0 of the block at `ram` and hands every newly
    // published frame (its address, length word and `bytes` bytes) to `seen`,
    // on a thread of the test's own, until stopWatching.
    using Seen = std::function<void(uint32_t address, uint32_t length, const uint8_t* frame)>;
    void watch(size_t ram, size_t bytes, Seen seen) {
        watching = true;
        watcher = std::thread([this, ram, bytes, seen] {
            std::vector<uint8_t> copy(bytes);
            uint32_t last = word(ram, 0);
            while (watching) {
                const uint32_t address = word(ram, 0);
                if (address != last && address >= kPhysical &&
                    address - kPhysical + bytes <= kDdrSize) {
                    const uint32_t length = word(ram, 4);
                    memcpy(copy.data(), ddrAt(address), bytes);
                    // The other buffer is the one being filled: a frame read
                    // before the next one is published is whole.
                    if (word(ram, 0) == address) {
                        seen(address, length, copy.data());
                    }
                    last = address;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    void stopWatching() {
        watching = false;
        if (watcher.joinable()) {
            watcher.join();
        }
    }

    // The sequence frame whose encoding `matches` accepts: its index, -1
    // for none, -2 for the blank frame the daemon sends while idle.
    int whichFrame(const std::function<bool(uint32_t)>& matches, bool blank) {
        if (blank) {
            return -2;
        }
        for (uint32_t f = 0; f < kFrames; ++f) {
            if (matches(f)) {
                return (int)f;
            }
        }
        return -1;
    }

    std::unique_ptr<NetNamespace> ns;
    std::string dir, media, rixdir, gen;
    uint8_t* mem = nullptr;
    pid_t pid = -1;
    std::thread watcher;
    std::atomic<bool> watching{false};
};

// What the watcher saw: per published frame its sequence frame (as
// whichFrame gives it) and address; `bad` collects what decoded wrongly.
struct Published {
    std::vector<int> frames;
    std::vector<uint32_t> addresses;
    std::string bad;

    void add(uint32_t address, uint32_t length, uint32_t wantLength, int frame) {
        if (frame == -1) {
            bad += "a frame of no sequence frame at " + std::to_string(address) + "; ";
        }
        if (length != wantLength) {
            bad += "length word " + std::to_string(length) + "; ";
        }
        frames.push_back(frame);
        addresses.push_back(address);
    }
    // Frames of the sequence in order (a blank frame only before or after
    // them), most of them and the last, from the two buffers in turn.
    void expectShow(uint32_t buffer1, uint32_t buffer2) const {
        EXPECT_TRUE(bad.empty()) << bad;
        std::vector<int> shown;
        for (int f : frames) {
            if (f >= 0) {
                shown.push_back(f);
            }
        }
        ASSERT_FALSE(shown.empty());
        size_t first = 0, last = frames.size();
        while (frames[first] < 0) {
            ++first;
        }
        while (frames[last - 1] < 0) {
            --last;
        }
        for (size_t i = first; i < last; ++i) {
            EXPECT_GE(frames[i], 0) << "a blank frame amid the show, " << i;
        }
        // A frame may go out twice (a forced push, or a busy machine that
        // had the next one late), never one older than the last.
        for (size_t i = 1; i < shown.size(); ++i) {
            EXPECT_GE(shown[i], shown[i - 1]) << "frame " << shown[i] << " after " << shown[i - 1];
        }
        EXPECT_GE(shown.size(), (size_t)kFrames / 2);
        EXPECT_EQ(shown.back(), (int)kFrames - 1);
        for (size_t i = 0; i < addresses.size(); ++i) {
            EXPECT_TRUE(addresses[i] == buffer1 || addresses[i] == buffer2) << addresses[i];
            if (i > 0) {
                EXPECT_NE(addresses[i], addresses[i - 1]) << i;
            }
        }
    }
};

TEST_F(PixelStringsOnBoardTest, FourPortsAndAModelStringOutput) {
    // Four ports on P8-03 (bank 1 bit 6), P8-04 (1, 7), P9-11 (0, 30) and
    // P9-12 (1, 28); the bank-0 string and the others are short enough to
    // share one program.
    Json::Value cape;
    for (const char* pin : {"P8-03", "P8-04", "P9-11", "P9-12"}) {
        Json::Value o;
        o["pin"] = pin;
        cape["outputs"].append(o);
    }
    ASSERT_TRUE(PutFileContents(rixdir + "/capes/bbb/strings/E2ECape.json", SaveJsonToString(cape)));
    Json::Value strings;
    strings["type"] = "BBB48String";
    strings["enabled"] = 1;
    strings["subType"] = "E2ECape";
    strings["startChannel"] = 1;
    strings["channelCount"] = 210;
    strings["outputs"].append(Port(0, Segment(0, 20, "RGB", "Roof")));
    strings["outputs"].append(Port(1, Segment(60, 20, "GRB", "")));
    strings["outputs"].append(Port(2, Segment(120, 10, "RGB", "")));
    strings["outputs"].append(Port(3, Segment(150, 20, "RGB", "")));
    Json::Value model;
    model["type"] = "ModelPixelStrings";
    model["enabled"] = 1;
    model["modelName"] = "Panel";
    model["startChannel"] = kModelSource + 1;
    model["channelCount"] = 48;
    model["outputs"].append(Port(0, Segment(kModelSource, 8, "RGB", "")));
    model["outputs"].append(Port(1, Segment(kModelSource + 24, 8, "BGR", "")));
    Json::Value bbb, pixel;
    bbb["channelOutputs"].append(strings);
    pixel["channelOutputs"].append(model);
    ASSERT_TRUE(PutFileContents(media + "/config/co-bbbStrings.json", SaveJsonToString(bbb)));
    ASSERT_TRUE(PutFileContents(media + "/config/co-pixelStrings.json", SaveJsonToString(pixel)));
    // Two rows of eight pixels on channels the sequence does not hold.
    ASSERT_TRUE(PutFileContents(media + "/config/model-overlays.json", R"({"models": [
        {"Name": "Panel", "Type": "Channel", "StartChannel": 1001, "ChannelCount": 48,
         "StringCount": 2, "StrandsPerString": 1, "StartCorner": "TL"}]})"));

    ASSERT_NO_FATAL_FAILURE(startDaemon());

    // The build: flags in order, both headers as the program reads them.
    EXPECT_EQ(Lines(GetFileContents(dir + "/main.args")),
              (std::vector<std::string>{"-DSPLIT_GPIO0", "-DGPIO0OUTPUTS=4", "-DRUNNING_ON_PRU1",
                                        "-DOUTPUTS=4", "-DFIRST_CHECK=CHECK_30"}))
        << log();
    EXPECT_FALSE(FileExists(dir + "/gpio0.args"));
    EXPECT_EQ(GetFileContents(dir + "/PinConfiguration.hp"),
              "#define o1_gpio  1\n#define o1_pin  6\n\n"
              "#define o2_gpio  1\n#define o2_pin  7\n\n"
              "#define o3_gpio  0\n#define o3_pin  30\n\n"
              "#define o4_gpio  1\n#define o4_pin  28\n\n");
    EXPECT_EQ(GetFileContents(dir + "/OutputLengths.hp"),
              "\nCHECK_30:\n"
              "    QBNE skip_30, cur_data, 30\n"
              "        CLR GPIO_MASK(o3_gpio), GPIO_MASK(o3_gpio), o3_pin\n"
              "        LDI next_check, $CODE(CHECK_60)\n"
              "skip_30:\n        RET\n"
              "\nCHECK_60:\n    RET\n\n");
    // The pins have no multiplexer here: each says so, and the output runs on.
    EXPECT_NE(log().find("Pin P9-11: cannot select mode gpio"), std::string::npos) << log();

    // The automatic models of the ports, beside the configured one.
    std::map<std::string, Json::Value> models;
    for (const Json::Value& m : getJson("/models")) {
        models[m["Name"].asString()] = m;
    }
    for (const char* name : {"Roof", "String-2", "String-3", "String-4", "Panel"}) {
        EXPECT_TRUE(models.count(name)) << name << "\n" << curl("GET", "/models");
    }
    EXPECT_TRUE(models["Roof"]["autoCreated"].asBool());
    EXPECT_FALSE(models["Panel"]["autoCreated"].asBool());
    EXPECT_EQ(models["Roof"]["StartChannel"].asInt(), 1);
    EXPECT_EQ(models["Roof"]["ChannelCount"].asInt(), 60);
    EXPECT_EQ(models["String-4"]["StartChannel"].asInt(), 151);

    // Every frame the daemon publishes, read back from the image.
    const int slots = 4;
    Published published;
    watch(kPru1Ram, 2000 * slots, [&](uint32_t address, uint32_t length, const uint8_t* frame) {
        std::vector<uint8_t> port[4];
        const int bytes[4] = {60, 60, 30, 60};
        bool blank = true;
        for (int s = 0; s < slots; ++s) {
            port[s] = stringframes::Deinterleave(frame, slots, s, bytes[s]);
            for (uint8_t b : port[s]) {
                blank = blank && b == 0;
            }
        }
        const int f = whichFrame(
            [&](uint32_t f) {
                return port[0] == PortBytes(f, 0, 20, kRGB) &&
                       port[1] == PortBytes(f, 60, 20, kGRB) &&
                       port[2] == PortBytes(f, 120, 10, kRGB) &&
                       port[3] == PortBytes(f, 150, 20, kRGB);
            },
            blank);
        published.add(address, length, 60, f);
    });

    // While it plays, the model shows the model strings' bytes.
    std::vector<uint8_t> rows = PortBytes(0, kModelSource, 8, kRGB);
    const std::vector<uint8_t> row2 = PortBytes(0, kModelSource + 24, 8, kBGR);
    rows.insert(rows.end(), row2.begin(), row2.end());
    startShow();
    std::vector<uint8_t> shown;
    std::string answer;
    for (int i = 0; i < 100 && shown != rows; ++i) {
        shown.clear();
        answer = curl("GET", "/overlays/model/Panel/data");
        Json::Value data;
        LoadJsonFromString(answer, data);
        for (const Json::Value& v : data["data"]) {
            shown.push_back((uint8_t)v.asUInt());
        }
        if (shown != rows) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_EQ(shown, rows) << answer;
    waitIdle();
    const int code = stopDaemon();
    stopWatching();
    EXPECT_EQ(code, 0) << log();
    EXPECT_EQ(word(kPru1Ram, 4), kStopWord);

    // 4 slots of at least 2000 bytes: buffers 4096 + 8192 apart.
    published.expectShow(kPhysical, kPhysical + 12288);
    // The last frame sent is in PRU 1's memory behind the control block too.
    ASSERT_GE(word(kPru1Ram, 0), kPhysical);
    EXPECT_EQ(memcmp(mem + kPru1Ram + 512, ddrAt(word(kPru1Ram, 0)), 2000 * slots), 0);
}

TEST_F(PixelStringsOnBoardTest, ShiftRegisterStrings) {
    // Two strings on PRU 1: data line 0 at chain position 0 (60 bytes) and
    // line 1 at position 3 (30 bytes, switched off from byte 30 on).
    Json::Value cape = Json::Value(Json::objectValue);
    const int places[2][3] = {{1, 0, 0}, {1, 1, 3}};
    for (const auto& p : places) {
        Json::Value o;
        o["pru"] = p[0];
        o["pin"] = p[1];
        o["index"] = p[2];
        cape["outputs"].append(o);
    }
    ASSERT_TRUE(
        PutFileContents(rixdir + "/capes/bbb/strings/E2EShift.json", SaveJsonToString(cape)));
    Json::Value shift;
    shift["type"] = "BBShiftString";
    shift["enabled"] = 1;
    shift["subType"] = "E2EShift";
    shift["startChannel"] = 1;
    shift["channelCount"] = 90;
    shift["outputs"].append(Port(0, Segment(0, 20, "RGB", "")));
    shift["outputs"].append(Port(1, Segment(60, 10, "GRB", "")));
    Json::Value bbb;
    bbb["channelOutputs"].append(shift);
    ASSERT_TRUE(PutFileContents(media + "/config/co-bbbStrings.json", SaveJsonToString(bbb)));

    ASSERT_NO_FATAL_FAILURE(startDaemon());
    EXPECT_EQ(Lines(GetFileContents(dir + "/shift1.args")),
              (std::vector<std::string>{"1", "-DRUNNING_ON_PRU1"}))
        << log();
    EXPECT_FALSE(FileExists(dir + "/shift0.args"));

    // The switching table in PRU 1's memory: the lines on at the start, the
    // second line off at byte 30, the end marker.
    const uint8_t start[8] = {0x01, 0, 0, 0x02, 0, 0, 0, 0};
    const uint8_t at30[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(mem + kPru1Ram + 24, start, 8), 0);
    EXPECT_EQ(word(kPru1Ram, 32), 30u);
    EXPECT_EQ(memcmp(mem + kPru1Ram + 36, at30, 8), 0);
    EXPECT_EQ(word(kPru1Ram, 44), 0x0000FFFFu);

    Published published;
    watch(kPru1Ram, 60 * 64, [&](uint32_t address, uint32_t length, const uint8_t* frame) {
        const std::vector<uint8_t> first = stringframes::FromPlanes(frame, 0, 0, 60);
        const std::vector<uint8_t> second = stringframes::FromPlanes(frame, 1, 3, 60);
        bool blank = true;
        for (int p = 0; p < 60 * 64; ++p) {
            blank = blank && frame[p] == 0;
        }
        const int f = whichFrame(
            [&](uint32_t f) {
                std::vector<uint8_t> want = PortBytes(f, 60, 10, kGRB);
                want.resize(60, 0); // past its length a string reads 0
                return first == PortBytes(f, 0, 20, kRGB) && second == want;
            },
            blank);
        // Lines and chain positions without a string stay dark.
        for (int line = 0; line < 8; ++line) {
            for (int index = 0; index < 8; ++index) {
                if ((line == 0 && index == 0) || (line == 1 && index == 3)) {
                    continue;
                }
                if (stringframes::FromPlanes(frame, line, index, 60) != std::vector<uint8_t>(60)) {
                    published.bad += "line " + std::to_string(line) + " position " +
                                     std::to_string(index) + " lit; ";
                }
            }
        }
        published.add(address, length, 60, f);
    });
    startShow();
    waitIdle();
    const int code = stopDaemon();
    stopWatching();
    EXPECT_EQ(code, 0) << log();
    EXPECT_EQ(word(kPru1Ram, 4), kStopWord);
    // PRU 1's buffers follow PRU 0's two (unused) steps.
    published.expectShow(kPhysical + 16384, kPhysical + 16384 + 8192);
}

} // namespace
