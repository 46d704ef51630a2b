// The shift-register string output over a file standing in for the PRU
// memories: a stub build script under RIXDIR records its arguments, and an
// independent decoder reads the switching table and the bit planes back from
// the image and compares them with the strings' bytes.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChannelBuffer.h"
#include "PinCapabilities.h"
#include "PruStringFixture.h"
#include "StringFrames.h"
#include "StringSegments.h"
#include "WarningHolder.h"
#include "common.h"
#include "log.h"
#include "pru-strings/BBShiftString/BBShiftString.h"

namespace {

constexpr size_t kPru0Ram = 0;

const char* const kAllPins[] = {"P8-39", "P8-40", "P8-41", "P8-42", "P8-43", "P8-44", "P8-45",
                                "P8-46", "P8-28", "P8-30", "P9-31", "P9-29", "P9-30", "P9-28",
                                "P9-92", "P9-27", "P9-91", "P9-25", "P8-12", "P8-11"};

class TestOutput : public BoardStubOutput<BBShiftStringOutput> {
public:
    TestOutput() : BoardStubOutput(0, 70000) {
        for (const char* p : kAllPins) pins[p] = std::make_unique<TestPin>(p);
    }
    using BBShiftStringOutput::frames;
};

// Where a string sits and how long it is (RGB pixels from `start`).
struct Place {
    int pru, pin, index, pixels, start;
};

bool hasWarning(const std::string& prefix) {
    for (const auto& w : WarningHolder::GetWarnings()) {
        if (w.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

class BBShiftStringTest : public PruStringFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            makeDirs("/tmp/rix-shift-XXXXXX", "src/pru-strings/BBShiftString"));
        // Records its arguments per PRU and leaves the program as a real
        // build would, unless told to fail.
        std::string script = "printf '%s\\n' \"$@\" > " + dir + "/build$1.args\n"
                             "[ -n \"$RIX_TEST_BUILD_FAILS\" ] && exit 1\n"
                             "touch \"$RIX_PRU_TMPDIR\"/BBShiftString_pru$1.out\n";
        std::ofstream(dir + "/src/pru-strings/BBShiftString/compileBBShiftString.sh") << script;
        ASSERT_NO_FATAL_FAILURE(useDirsAndImage());
    }

    Json::Value Setup(TestOutput& out, const std::vector<Place>& places) {
        Json::Value board, c;
        c["type"] = "BBShiftString";
        c["subType"] = "ShiftCape";
        c["channelCount"] = 70000;
        for (size_t i = 0; i < places.size(); i++) {
            board["outputs"][(int)i]["pru"] = places[i].pru;
            board["outputs"][(int)i]["pin"] = places[i].pin;
            board["outputs"][(int)i]["index"] = places[i].index;
            c["outputs"].append(
                StringPort((int)i, {StringSegment(places[i].start, places[i].pixels)}));
        }
        out.configs["ShiftCape"] = board;
        return c;
    }
    uint32_t word(size_t ram, size_t byteOffset) {
        return __atomic_load_n((uint32_t*)(mem + ram + byteOffset), __ATOMIC_ACQUIRE);
    }
    const uint8_t* frameAt(size_t ram) {
        uint32_t addr = word(ram, 0);
        EXPECT_GE(addr, kPhysical);
        return mem + kDdrStart + (addr - kPhysical);
    }
    // The string on (pin, index) read back from the planes: bit b of byte p
    // is bit pin of byte p*64 + (7-b)*8 + index.
    std::vector<uint8_t> decode(size_t ram, int pin, int index, int n) {
        return stringframes::FromPlanes(frameAt(ram), pin, index, n);
    }
    std::vector<std::string> args(int pru) {
        std::vector<std::string> a;
        std::stringstream s(GetFileContents(dir + "/build" + std::to_string(pru) + ".args"));
        for (std::string line; std::getline(s, line);) a.push_back(line);
        return a;
    }
    void forgetBuilds() {
        unlink((dir + "/build0.args").c_str());
        unlink((dir + "/build1.args").c_str());
    }
    bool built(int pru) {
        struct stat st;
        return stat((dir + "/build" + std::to_string(pru) + ".args").c_str(), &st) == 0;
    }

};

TEST_F(BBShiftStringTest, OneBitPatternOnPru0) {
    TestOutput out;
    ASSERT_TRUE(out.Init(Setup(out, {{0, 2, 5, 1, 0}})));
    EXPECT_EQ(args(0), (std::vector<std::string>{"0", "-DRUNNING_ON_PRU0"}));
    EXPECT_FALSE(built(1));
    EXPECT_EQ(out.pins["P9-31"]->configured, "pruout/out");
    EXPECT_EQ(out.pins["P8-11"]->configured, "pruout/out");
    EXPECT_EQ(out.pins["P8-39"]->configured, "");
    EXPECT_EQ(word(kPru1Ram, 0), 0u);  // PRU 1 untouched
    EXPECT_EQ(word(kPru0Ram, 0), kPhysical);

    ChannelBuffer cb;
    cb.data[0] = 0x81;
    cb.data[1] = 0x00;
    cb.data[2] = 0xFF;
    out.PrepData(cb.data.data());
    EXPECT_EQ(out.SendData(cb.data.data()), 70000);
    EXPECT_EQ(word(kPru0Ram, 0), kPhysical);  // PRU 0's first buffer at the area's start
    EXPECT_EQ(word(kPru0Ram, 4), 3u);
    const uint8_t* f = frameAt(kPru0Ram);
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(f[i], (i == 5 || i == 61) ? 0x04 : 0x00) << i;
        EXPECT_EQ(f[64 + i], 0) << i;
        EXPECT_EQ(f[128 + i], i % 8 == 5 ? 0x04 : 0x00) << i;
    }
    // The next frame goes to the other buffer, one step (8192) further.
    out.PrepData(cb.data.data());
    out.SendData(cb.data.data());
    EXPECT_EQ(word(kPru0Ram, 0), kPhysical + 8192);
    out.Close();
    EXPECT_EQ(word(kPru0Ram, 4), 0xFFFFu);
}

TEST_F(BBShiftStringTest, SwitchingTableAndFramesOnPru1Only) {
    TestOutput out;
    // 300 and 150 bytes at (pin 0, index 0) and (pin 1, index 0).
    ASSERT_TRUE(out.Init(Setup(out, {{1, 0, 0, 100, 0}, {1, 1, 0, 50, 1000}})));
    EXPECT_FALSE(built(0));
    EXPECT_EQ(args(1), (std::vector<std::string>{"1", "-DRUNNING_ON_PRU1"}));
    EXPECT_EQ(out.pins["P8-30"]->configured, "pruout/out");
    EXPECT_EQ(out.pins["P9-31"]->configured, "");
    // Initial masks, then (150: line 1 off), then the end marker.
    const uint8_t* ram = mem + kPru1Ram;
    const uint8_t mask[8] = {0x03, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(ram + 24, mask, 8), 0);
    EXPECT_EQ(word(kPru1Ram, 32), 150u);
    const uint8_t after[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(ram + 36, after, 8), 0);
    EXPECT_EQ(word(kPru1Ram, 44), 0x0000FFFFu);
    EXPECT_EQ(word(kPru1Ram, 0), kPhysical);
    EXPECT_EQ(word(kPru1Ram, 4), 0u);

    ChannelBuffer cb;
    // 300 x 64 bytes a frame: buffers 16384 + 8192 apart, from 2 x 8192.
    const uint32_t expected[] = {kPhysical + 16384, kPhysical + 16384 + 24576, kPhysical + 16384};
    for (int frame = 0; frame < 3; frame++) {
        for (int i = 0; i < 2000; i++) cb.data[i] = (uint8_t)(i * 13 + frame * 5);
        out.PrepData(cb.data.data());
        out.SendData(cb.data.data());
        EXPECT_EQ(word(kPru1Ram, 0), expected[frame]) << frame;
        EXPECT_EQ(word(kPru1Ram, 4), 300u);
        EXPECT_EQ(decode(kPru1Ram, 0, 0, 300),
                  std::vector<uint8_t>(cb.data.begin(), cb.data.begin() + 300));
        std::vector<uint8_t> second(cb.data.begin() + 1000, cb.data.begin() + 1150);
        second.resize(300, 0);  // past its length the string reads 0
        EXPECT_EQ(decode(kPru1Ram, 1, 0, 300), second);
        // Lines without a string stay dark.
        for (int pin = 2; pin < 8; pin++) {
            EXPECT_EQ(decode(kPru1Ram, pin, 0, 300), std::vector<uint8_t>(300, 0));
        }
    }
    // A PRU thread that acknowledges the stop.
    acker = std::thread([this] {
        while (!stopAcker) {
            if (word(kPru1Ram, 4) == 0xFFFFu) {
                __atomic_store_n((uint32_t*)(mem + kPru1Ram + 8), 0xFFFFu, __ATOMIC_RELEASE);
            }
            std::this_thread::yield();
        }
    });
    out.Close();
    EXPECT_EQ(word(kPru1Ram, 8), 0xFFFFu);
}

TEST_F(BBShiftStringTest, ManyStringsOnBothPrusDecodeToTheirBytes) {
    TestOutput out;
    std::vector<Place> places;
    for (int k = 0; k < 20; k++) {
        places.push_back({k % 2, (k * 3) % 8, (k * 5 + k / 8) % 8, 10 + k * 7, 3000 * k});
    }
    ASSERT_TRUE(out.Init(Setup(out, places)));
    EXPECT_TRUE(built(0));
    EXPECT_TRUE(built(1));
    ChannelBuffer cb;
    for (int i = 0; i < 60000; i++) cb.data[i] = (uint8_t)((i * 2654435761u) >> 13);
    out.PrepData(cb.data.data());
    out.SendData(cb.data.data());
    // PRU 1's frames follow two of PRU 0's steps.
    const uint32_t pru0Step = (out.frames(0).frameLength & ~4095u) + 8192;
    EXPECT_EQ(word(kPru1Ram, 0), kPhysical + 2 * pru0Step);
    for (size_t k = 0; k < places.size(); k++) {
        const Place& p = places[k];
        const size_t ram = p.pru == 0 ? kPru0Ram : kPru1Ram;
        const int longest = out.frames(p.pru).longestString;
        std::vector<uint8_t> want(cb.data.begin() + p.start,
                                  cb.data.begin() + p.start + 3 * p.pixels);
        want.resize(longest, 0);
        EXPECT_EQ(decode(ram, p.pin, p.index, longest), want) << k;
    }
    out.Close();
}

TEST_F(BBShiftStringTest, RefusalsStartNothing) {
    struct Case {
        const char* what;
        Json::Value pin, index;
    };
    const Case cases[] = {{"pin 8", 8, 0}, {"index -1", 0, -1}, {"no index", 0, Json::Value()}};
    for (const Case& c : cases) {
        TestOutput out;
        Json::Value config = Setup(out, {{1, 0, 0, 10, 0}});
        out.configs["ShiftCape"]["outputs"][0]["pin"] = c.pin;
        out.configs["ShiftCape"]["outputs"][0]["index"] = c.index;
        EXPECT_FALSE(out.Init(config)) << c.what;
        EXPECT_TRUE(hasWarning("BBShiftString: Output 1 has no data line")) << c.what;
        EXPECT_FALSE(built(1)) << c.what;
    }
    {
        // A failing build over a stale program.
        TestOutput out;
        std::ofstream(tmp + "/BBShiftString_pru1.out") << "stale";
        setenv("RIX_TEST_BUILD_FAILS", "1", 1);
        EXPECT_FALSE(out.Init(Setup(out, {{1, 0, 0, 10, 0}})));
        unsetenv("RIX_TEST_BUILD_FAILS");
        struct stat st;
        EXPECT_NE(stat((tmp + "/BBShiftString_pru1.out").c_str(), &st), 0);
        EXPECT_EQ(word(kPru1Ram, 0), 0u);
        EXPECT_TRUE(hasWarning("BBShiftString: Could not compile the PRU program"));
    }
    {
        // Frames that do not fit the DDR area.
        setenv("RIX_PRU_DDR_SIZE", "16384", 1);
        TestOutput out;
        EXPECT_FALSE(out.Init(Setup(out, {{0, 0, 0, 100, 0}})));
        setenv("RIX_PRU_DDR_SIZE", std::to_string(kDdrSize).c_str(), 1);
        EXPECT_EQ(word(kPru0Ram, 0), 0u);
        EXPECT_TRUE(hasWarning("BBShiftString: The strings need"));
    }
    {
        // A pin the board does not know.
        forgetBuilds();
        TestOutput out;
        Json::Value config = Setup(out, {{0, 0, 0, 10, 0}});
        out.pins.erase("P9-92");
        EXPECT_FALSE(out.Init(config));
        EXPECT_FALSE(built(0));
        EXPECT_TRUE(hasWarning("BBShiftString: The board has no pin P9-92"));
    }
    {
        // No string configuration: error, nothing built.
        forgetBuilds();
        TestOutput out;
        Json::Value config = Setup(out, {{0, 0, 0, 10, 0}});
        out.configs.clear();
        EXPECT_FALSE(out.Init(config));
        EXPECT_FALSE(built(0));
    }
    {
        // No pixels anywhere: accepted, idle, the channel count still returned.
        TestOutput out;
        EXPECT_TRUE(out.Init(Setup(out, {{0, 0, 0, 0, 0}})));
        ChannelBuffer cb;
        out.PrepData(cb.data.data());
        EXPECT_EQ(out.SendData(cb.data.data()), 70000);
        EXPECT_EQ(word(kPru0Ram, 0), 0u);
        out.Close();
    }
}

TEST_F(BBShiftStringTest, ASwitchingTablePastPruMemoryIsRefused) {
    // 64 strings with six smart receivers each switch their lines at many
    // distinct positions: more entries than the PRU's data memory holds.
    TestOutput out;
    std::vector<Place> places;
    // 697 entries with the end marker; 679 fit.
    for (int k = 0; k < 64; k++) places.push_back({1, k / 8, k % 8, 200 + k, 0});
    Json::Value config = Setup(out, places);
    for (int k = 0; k < 64; k++) {
        Json::Value& p = config["outputs"][k];
        p["differentialType"] = 9;  // six receivers
        for (const char* list : {"virtualStringsB", "virtualStringsC", "virtualStringsD",
                                 "virtualStringsE", "virtualStringsF"}) {
            p[list].append(p["virtualStrings"][0]);
        }
    }
    EXPECT_FALSE(out.Init(config));
    EXPECT_TRUE(hasWarning("BBShiftString: The strings switch at more byte positions"));
    EXPECT_FALSE(built(1));
    EXPECT_EQ(word(kPru1Ram, 32), 0u);
}

}  // namespace
