// The PRU string output over a file standing in for the PRU memories: stub
// build scripts under RIXDIR record their arguments and copy the generated
// headers, and an independent decoder reads each published frame back from
// the address in control word 0 and compares it with the channel data.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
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
#include "channeltester/PixelStringTester.h"
#include "common.h"
#include "log.h"
#include "pru-strings/BBB48String.h"

namespace {

constexpr size_t kSharedRam = 0x4000;

class TestOutput : public BoardStubOutput<BBB48StringOutput> {
public:
    using BoardStubOutput::BoardStubOutput;
    using BBB48StringOutput::bank0Frames;
    using BBB48StringOutput::mainFrames;
};

class BBB48Test : public PruStringFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(makeDirs("/tmp/rix-bbb48-XXXXXX", "src/pru-strings/BBB48String"));
        const std::map<std::string, std::string> programs = {
            {"compileWS2811x", "MorvekWS281x.out"},
            {"compileWS2811x_gpio0", "MorvekWS281x_gpio0.out"}};
        for (const auto& entry : programs) {
            const std::string& name = entry.first;
            // Records its arguments, keeps the headers it was given and
            // leaves the program as a real build would, unless told to fail.
            std::string script = "printf '%s\\n' \"$@\" > " + dir + "/" + name + ".args\n"
                                 "cp \"$RIX_PRU_TMPDIR\"/*.hp " + dir + "/ 2>/dev/null\n"
                                 "[ -n \"$RIX_TEST_BUILD_FAILS\" ] && exit 1\n"
                                 "touch \"$RIX_PRU_TMPDIR\"/" + entry.second + "\n";
            std::ofstream(dir + "/src/pru-strings/BBB48String/" + name + ".sh") << script;
        }
        ASSERT_NO_FATAL_FAILURE(useDirsAndImage());
    }

    // Outputs P1.. with the given banks; ports of `pixels` RGB pixels each,
    // port i reading from channel 1000 × i.
    Json::Value Setup(TestOutput& out, const std::vector<int>& banks,
                      const std::vector<int>& pixels) {
        Json::Value board;
        for (size_t i = 0; i < banks.size(); i++) {
            std::string pin = "P" + std::to_string(i + 1);
            board["outputs"][(int)i]["pin"] = pin;
            out.pins[pin] = std::make_unique<TestPin>(pin, banks[i], (int)(4 + i));
        }
        out.configs["TestCape"] = board;
        Json::Value c;
        c["type"] = "BBB48String";
        c["subType"] = "TestCape";
        c["channelCount"] = 4000;
        for (size_t i = 0; i < pixels.size(); i++) {
            c["outputs"].append(StringPort((int)i, {StringSegment((int)(1000 * i), pixels[i])}));
        }
        return c;
    }
    uint32_t word(size_t pruRam, int n) {
        return __atomic_load_n((uint32_t*)(mem + pruRam) + n, __ATOMIC_ACQUIRE);
    }
    // The frame at control word 0's address: slot s, bytes 0 .. n-1.
    std::vector<uint8_t> decode(size_t pruRam, int slots, int s, int n) {
        uint32_t addr = word(pruRam, 0);
        EXPECT_GE(addr, kPhysical);
        return stringframes::Deinterleave(mem + kDdrStart + (addr - kPhysical), slots, s, n);
    }
    std::vector<std::string> args(const std::string& script) {
        std::vector<std::string> a;
        std::stringstream s(GetFileContents(dir + "/" + script + ".args"));
        for (std::string line; std::getline(s, line);) a.push_back(line);
        return a;
    }
    void fill(ChannelBuffer& cb, int seed) {
        for (int i = 0; i < 4000; i++) cb.data[i] = (uint8_t)(i * 7 + seed);
    }
    std::vector<uint8_t> channels(ChannelBuffer& cb, int start, int n) {
        return std::vector<uint8_t>(cb.data.begin() + start, cb.data.begin() + start + n);
    }

    void ExpectFramesAsThePortModel(std::vector<Json::Value> ports, size_t slotCount,
                                    const std::string& label);

};

TEST_F(BBB48Test, SplitCaseBuildsOneProgramAndPublishesFrames) {
    TestOutput out(0, 4000);
    // Two bank-0 strings of 99 bytes and a bank-1 string of 498.
    ASSERT_TRUE(out.Init(Setup(out, {0, 0, 1}, {33, 33, 166})));
    EXPECT_EQ(args("compileWS2811x"),
              (std::vector<std::string>{"-DSPLIT_GPIO0", "-DGPIO0OUTPUTS=4", "-DRUNNING_ON_PRU1",
                                        "-DOUTPUTS=4", "-DNOOUT4", "-DFIRST_CHECK=CHECK_99"}));
    EXPECT_EQ(GetFileContents(dir + "/PinConfiguration.hp"),
              "#define o1_gpio  0\n#define o1_pin  4\n\n#define o2_gpio  0\n#define o2_pin  5\n\n"
              "#define o3_gpio  1\n#define o3_pin  6\n\n");
    EXPECT_EQ(out.pins["P3"]->configured, "gpio/out");
    EXPECT_EQ(word(kPru1Ram, 0), kPhysical);
    EXPECT_EQ(word(kPru1Ram, 1), 0u);

    ChannelBuffer cb;
    uint32_t lastAddress = 0;
    for (int frame = 0; frame < 3; frame++) {
        fill(cb, frame);
        out.PrepData(cb.data.data());
        EXPECT_EQ(out.SendData(cb.data.data()), 4000);
        EXPECT_NE(word(kPru1Ram, 0), lastAddress) << frame;  // buffers alternate
        lastAddress = word(kPru1Ram, 0);
        EXPECT_EQ(word(kPru1Ram, 1), 498u);
        EXPECT_EQ(decode(kPru1Ram, 4, 0, 99), channels(cb, 0, 99)) << frame;
        EXPECT_EQ(decode(kPru1Ram, 4, 1, 99), channels(cb, 1000, 99)) << frame;
        EXPECT_EQ(decode(kPru1Ram, 4, 2, 498), channels(cb, 2000, 498)) << frame;
        // The frame is copied into PRU 1's memory behind the control block.
        const uint8_t* frameStart = mem + kDdrStart + (word(kPru1Ram, 0) - kPhysical);
        EXPECT_EQ(memcmp(mem + kPru1Ram + 512, frameStart, 7680), 0) << frame;
    }
    // An unchanged frame is not copied again, but its address is published.
    mem[kPru1Ram + 512] ^= 0xFF;
    out.PrepData(cb.data.data());
    out.SendData(cb.data.data());
    EXPECT_NE(word(kPru1Ram, 0), lastAddress);
    EXPECT_EQ(decode(kPru1Ram, 4, 2, 498), channels(cb, 2000, 498));
    EXPECT_NE(mem[kPru1Ram + 512], decode(kPru1Ram, 4, 0, 1)[0]);

    // Pattern 999 marks the length word from then on.
    out.OverlayTestData(cb.data.data(), 0, 0.0f, 999);
    out.PrepData(cb.data.data());
    out.SendData(cb.data.data());
    EXPECT_EQ(word(kPru1Ram, 1), 0x8000u | 2000u);  // the count sends 2000 bytes a port
    out.PrepData(cb.data.data());
    out.SendData(cb.data.data());
    EXPECT_EQ(word(kPru1Ram, 1), 0x8000u | 498u);

    // No PRU program acknowledges: Close still ends after its bounded wait.
    out.Close();
    EXPECT_EQ(word(kPru1Ram, 1), 0xFFFFu);
}

TEST_F(BBB48Test, TwoProgramsAndAChangeOnlyInTheLastWindow) {
    TestOutput out(0, 4000);
    Json::Value c = Setup(out, {0, 1, 1, 1, 1}, {300, 300, 300, 300, 300});
    c["serialInUse"] = false;
    ASSERT_TRUE(out.Init(c));
    EXPECT_EQ(args("compileWS2811x"),
              (std::vector<std::string>{"-DRUNNING_ON_PRU1", "-DOUTPUTS=4", "-DDDRONLY",
                                        "-DFIRST_CHECK=CHECK_900"}));
    EXPECT_EQ(args("compileWS2811x_gpio0"),
              (std::vector<std::string>{"-DRUNNING_ON_PRU0", "-DOUTPUTS=4", "-DNOOUT2",
                                        "-DNOOUT3", "-DNOOUT4",
                                        "-DFIRST_CHECK=CHECK_GPIO0_900"}));
    EXPECT_EQ(GetFileContents(dir + "/PinConfigurationGPIO0.hp"),
              "#define o1_gpio  0\n#define o1_pin  4\n\n");
    ChannelBuffer cb;
    fill(cb, 1);
    out.PrepData(cb.data.data());
    out.SendData(cb.data.data());
    // Main from DDR, bank 0 (PRU 0's block at 0) copied into PRU memory.
    EXPECT_EQ(word(0, 1), 900u);
    EXPECT_EQ(decode(0, 4, 0, 900), channels(cb, 0, 900));
    EXPECT_EQ(decode(kPru1Ram, 4, 0, 900), channels(cb, 1000, 900));
    EXPECT_EQ(decode(kPru1Ram, 4, 3, 900), channels(cb, 4000, 900));
    const uint8_t* bank0 = mem + kDdrStart + (word(0, 0) - kPhysical);
    EXPECT_EQ(memcmp(mem + kPru1Ram + 512, bank0, 7680), 0);
    // 4 slots of 2000 bytes: 8000 bytes, so PRU 0's window holds the rest.
    EXPECT_EQ(memcmp(mem + 512, bank0 + 7628, 8000 - 7628), 0);

    // A PRU thread that acknowledges the stop.
    acker = std::thread([this] {
        while (!stopAcker) {
            for (size_t ram : {(size_t)0, kPru1Ram}) {
                if (word(ram, 1) == 0xFFFFu) {
                    __atomic_store_n((uint32_t*)(mem + ram) + 2, 0xFFFFu, __ATOMIC_RELEASE);
                }
            }
            std::this_thread::yield();
        }
    });
    out.Close();
    EXPECT_EQ(word(0, 2), 0xFFFFu);
    EXPECT_EQ(word(kPru1Ram, 2), 0xFFFFu);
}

TEST_F(BBB48Test, AChangeOnlyInTheLastWindowIsCopied) {
    TestOutput out(0, 4000);
    std::vector<int> banks(13, 1), pixels(13, 1);
    pixels[12] = 600;  // 1800 bytes from channel 12000
    ASSERT_TRUE(out.Init(Setup(out, banks, pixels)));
    EXPECT_EQ(out.mainFrames().outputSlots.size(), 16u);
    ChannelBuffer cb;
    out.PrepData(cb.data.data());
    out.SendData(cb.data.data());
    // Byte 1600 of slot 12 sits at frame byte 12 + 1600 x 16 = 25612, past
    // 24576 but inside the shared-memory window.
    cb.data[12000 + 1600] = 0x5A;
    out.PrepData(cb.data.data());
    out.SendData(cb.data.data());
    EXPECT_EQ(mem[kSharedRam + (25612 - 15256)], 0x5A);
    out.Close();
}

// One bank-1 output per port: each published frame must hold, slot by slot,
// what the port model converts for that port, and no other byte of the
// frame buffer may change. A test pattern then starts from the last frame's
// bytes (it leaves white bytes as they are), and normal frames resume.
void BBB48Test::ExpectFramesAsThePortModel(std::vector<Json::Value> ports, size_t slotCount,
                                           const std::string& label) {
    TestOutput out(0, 20000);
    Json::Value board, c;
    c["type"] = "BBB48String";
    c["subType"] = "TestCape";
    c["channelCount"] = 20000;
    std::vector<std::unique_ptr<PixelString>> model;
    for (size_t i = 0; i < ports.size(); i++) {
        std::string pin = "P" + std::to_string(i + 1);
        board["outputs"][(int)i]["pin"] = pin;
        out.pins[pin] = std::make_unique<TestPin>(pin, 1, (int)i % 32);
        ports[i]["portNumber"] = (int)i;
        c["outputs"].append(ports[i]);
        model.push_back(std::make_unique<PixelString>(true));
        ASSERT_TRUE(model.back()->Init(ports[i])) << label << ", port " << i;
    }
    out.configs["TestCape"] = board;
    ASSERT_TRUE(out.Init(c)) << label;
    const auto& slots = out.mainFrames().outputSlots;
    ASSERT_EQ(slots.size(), slotCount) << label;
    const size_t S = slots.size();
    const uint32_t perSlot = out.mainFrames().frameLength / (uint32_t)S;
    memset(mem + kDdrStart, 0xA5, kDdrSize);

    ChannelBuffer cb;
    uint32_t seed = 1;
    auto scramble = [&]() {
        for (size_t i = 0; i < 20000; i++) {
            cb.data[i] = (uint8_t)((seed = seed * 1103515245 + 12345) >> 16);
        }
        for (size_t i = 8388600; i < 8388608; i++) cb.data[i] = (uint8_t)(i * 37 + seed);
    };
    auto expectFrame = [&](const std::vector<std::vector<uint8_t>>& bytes, bool untouchedRest,
                           const char* when) {
        const uint8_t* frame = mem + kDdrStart + (word(kPru1Ram, 0) - kPhysical);
        for (size_t s = 0; s < S; s++) {
            const std::vector<uint8_t> none;
            const std::vector<uint8_t>& want = slots[s] >= 0 ? bytes[slots[s]] : none;
            const std::vector<uint8_t> column =
                stringframes::Deinterleave(frame, (int)S, (int)s, (int)perSlot);
            size_t wrong = 0, changed = 0;
            for (uint32_t k = 0; k < perSlot; k++) {
                const uint8_t got = column[k];
                if (k < want.size()) {
                    wrong += got != want[k];
                } else if (untouchedRest) {
                    changed += got != 0xA5;
                }
            }
            EXPECT_EQ(wrong, 0u) << label << ", " << when << ", slot " << s;
            EXPECT_EQ(changed, 0u) << label << ", " << when << ", slot " << s;
        }
    };
    auto converted = [&]() {
        std::vector<std::vector<uint8_t>> bytes;
        for (auto& ps : model) {
            const uint8_t* b = ps->prepareOutput(cb.data.data());
            bytes.emplace_back(b, b + ps->outputChannels);
        }
        return bytes;
    };
    for (int frame = 0; frame < 2; frame++) {
        scramble();
        out.PrepData(cb.data.data());
        out.SendData(cb.data.data());
        expectFrame(converted(), true, frame ? "second frame" : "first frame");
    }

    scramble();
    out.OverlayTestData(cb.data.data(), 0, 0.0f, 2);
    out.PrepData(cb.data.data());
    out.SendData(cb.data.data());
    std::vector<std::vector<uint8_t>> pattern;
    for (auto& ps : model) {
        unsigned int n = (unsigned)ps->outputChannels;
        const uint8_t* b = PixelStringTester::getPixelStringTester(2)->createTestData(
            ps.get(), 0, 0.0f, cb.data.data(), n);
        pattern.emplace_back(b, b + std::min(n, perSlot));
    }
    expectFrame(pattern, false, "test pattern");

    scramble();
    out.PrepData(cb.data.data());
    out.SendData(cb.data.data());
    expectFrame(converted(), false, "after the pattern");
    out.Close();
}

// Ports of every layout kind side by side, some longer than the block of
// rows the output writes at a time.
TEST_F(BBB48Test, EveryLayoutMatchesThePortModel) {
    std::vector<Json::Value> ports(10);
    ports[0]["virtualStrings"].append(StringSegment(0, 800, "GRB", 80, "2.2"));
    Json::Value reversed = StringSegment(3000, 40, "RGB");
    reversed["reverse"] = 1;
    reversed["nullNodes"] = 2;
    reversed["endNulls"] = 3;
    ports[1]["virtualStrings"].append(reversed);
    ports[1]["virtualStrings"].append(StringSegment(3200, 30, "BGR", 50, "1.5"));
    ports[2]["virtualStrings"].append(StringSegment(4000, 30, "WRGB", 90, "2.0"));
    Json::Value folded = StringSegment(4200, 20, "GRBW");
    folded["zigZag"] = 5;
    ports[2]["virtualStrings"].append(folded);
    Json::Value pairs = StringSegment(5000, 30, "RGB", 70);
    pairs["groupCount"] = 2;
    Json::Value threes = StringSegment(5200, 30, "GBR", 70);
    threes["groupCount"] = 3;
    ports[3]["virtualStrings"].append(pairs);
    ports[3]["virtualStrings"].append(threes);
    ports[4]["virtualStrings"].append(StringSegment(6000, 100, "W", 60));
    Json::Value single = StringSegment(6200, 50, "W");
    single["reverse"] = 1;
    ports[4]["virtualStrings"].append(single);
    ports[5]["differentialType"] = 2;
    ports[5]["virtualStrings"].append(StringSegment(7000, 20, "RGB"));
    ports[5]["virtualStringsB"].append(StringSegment(7100, 20, "RBG", 40));
    ports[6]["virtualStrings"].append(StringSegment(0, 0, "RGB"));
    ports[7]["virtualStrings"].append(StringSegment(8388600, 5, "RGB"));  // runs off the end
    ports[8]["virtualStrings"].append(StringSegment(9000, 1, "BRG"));
    Json::Value longFolded = StringSegment(9100, 700, "RBG", 90, "1.8");
    longFolded["zigZag"] = 50;
    longFolded["reverse"] = 1;
    ports[9]["virtualStrings"].append(longFolded);
    ExpectFramesAsThePortModel(ports, 12, "every layout");  // nine used outputs
}

// Neighbouring ports alike but for their channels are written four slots at
// a time; ports that differ in length, order or table are not joined.
TEST_F(BBB48Test, PortsAlikeMatchThePortModel) {
    struct Case {
        const char* label;
        size_t slots;
        std::function<Json::Value(int)> port;
    };
    const std::vector<Case> cases = {
        {"eight RGB ports, odd row count", 8,
         [](int i) { return StringSegment(i * 400, 101, "RGB", 80, "2.2"); }},
        {"twelve reversed GRB ports across blocks", 12,
         [](int i) {
             Json::Value s = StringSegment(i * 1500, 451, "GRB", 90, "2.2");
             s["reverse"] = 1;
             return s;
         }},
        {"equal tables of different segments, contiguous channels", 4,
         [](int i) { return StringSegment(i * 300, 100, "BGR", 50); }},
        {"a table, a length and an order that differ in three fours", 12,
         [](int i) {
             return i == 2    ? StringSegment(i * 400, 100, "RGB", 50)
                    : i == 5  ? StringSegment(i * 400, 99, "RGB")
                    : i == 10 ? StringSegment(i * 400, 100, "BGR")
                    : i > 7   ? StringSegment(i * 400, 100, "GRB")
                              : StringSegment(i * 400, 100, "RGB");
         }},
    };
    for (const auto& c : cases) {
        std::vector<Json::Value> ports(c.slots);
        for (size_t i = 0; i < c.slots; i++) ports[i]["virtualStrings"].append(c.port((int)i));
        ExpectFramesAsThePortModel(ports, c.slots, c.label);
    }
}

TEST_F(BBB48Test, RefusalsLeaveNothingStarted) {
    {
        // A failing build over a stale program.
        TestOutput out(0, 4000);
        std::ofstream(tmp + "/MorvekWS281x.out") << "stale";
        setenv("RIX_TEST_BUILD_FAILS", "1", 1);
        EXPECT_FALSE(out.Init(Setup(out, {1}, {10})));
        unsetenv("RIX_TEST_BUILD_FAILS");
        struct stat st;
        EXPECT_NE(stat((tmp + "/MorvekWS281x.out").c_str(), &st), 0);
        EXPECT_EQ(word(kPru1Ram, 0), 0u);
        EXPECT_TRUE(std::find(WarningHolder::GetWarnings().begin(),
                              WarningHolder::GetWarnings().end(),
                              "BBB48String: Could not compile the PRU program") !=
                    WarningHolder::GetWarnings().end());
    }
    {
        // Frames that do not fit the DDR area.
        setenv("RIX_PRU_DDR_SIZE", "16384", 1);
        TestOutput out(0, 4000);
        EXPECT_FALSE(out.Init(Setup(out, {1}, {10})));
        setenv("RIX_PRU_DDR_SIZE", std::to_string(kDdrSize).c_str(), 1);
        EXPECT_EQ(word(kPru1Ram, 0), 0u);
    }
    {
        // A pin the board does not know.
        TestOutput out(0, 4000);
        Json::Value c = Setup(out, {1}, {10});
        out.pins.clear();
        EXPECT_FALSE(out.Init(c));
    }
    {
        // Configuration found under the versioned name; without it, a warning naming it.
        TestOutput out(0, 4000);
        Json::Value c = Setup(out, {1}, {10});
        c["pinoutVersion"] = "3.x";
        c["subType"] = "Other";
        EXPECT_FALSE(out.Init(c));
        auto w = WarningHolder::GetWarnings();
        EXPECT_TRUE(std::find(w.begin(), w.end(),
                              "BBB48String: Could not read pin configuration for Other-v3") !=
                    w.end());
        TestOutput out2(0, 4000);
        Setup(out2, {1}, {10});
        out2.configs["Other-v3"] = out2.configs["TestCape"];
        EXPECT_TRUE(out2.Init(c));
        out2.Close();
    }
    {
        // No pixels anywhere: accepted, idle.
        TestOutput out(0, 4000);
        EXPECT_TRUE(out.Init(Setup(out, {1, 1}, {0, 0})));
        ChannelBuffer cb;
        out.PrepData(cb.data.data());
        EXPECT_EQ(out.SendData(cb.data.data()), 0);
        out.Close();
    }
}

}  // namespace
