// The PRU serial output with a file standing in for the PRU's memories, a
// test thread as the PRU program, a stub build script that records its
// arguments, and test pins and board configurations.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildReaping.h"
#include "PinCapabilities.h"
#include "PruImage.h"
#include "SerialTestUtil.h"
#include "channeloutput/BBBSerialOutput.h"

namespace {

// The mapped image is 0x8000 bytes of PRU memories followed by this DDR area, 0x28000 bytes in
// all. The frame offset comes to 0xB000, so the first frame is expected at PRU address 0x8000B000,
// which is image offset 0x13000.
constexpr uint32_t kDdrSize = 0x20000;
constexpr size_t kDdrStart = 0x8000;                   // in the image
constexpr uint32_t kFrameOffset = kDdrSize - 0x15000;  // within the DDR area
// Addresses handed to the PRU count from here; subtracting it gives an offset into the DDR area.
constexpr uint32_t kPhysical = 0x80000000u;

// A pin that touches no hardware and records how it was configured. Its GPIO number is bank * 32 +
// bit, so bank 1, bit 11 is 43, and a PRU pin of -1 means it has none.
class TestPin : public PinCapabilities {
public:
    TestPin(const std::string& n, int bank, int bit, int pru)
        : PinCapabilities(n, bank * 32 + bit) {
        gpioBank = (uint8_t)bank;
        gpioBit = (uint8_t)bit;
        pruPin = (int8_t)pru;
    }
    bool configPin(const std::string& mode, bool output) const override {
        configured.push_back(mode + (output ? "/out" : "/in"));
        return true;
    }
    int getValue() const override { return 0; }
    void setValue(bool) const override {}
    // Mutable because configPin is const; an empty list proves that the output left the pin alone.
    mutable std::vector<std::string> configured;
};

// The board: string configurations by name and its pins.
class TestBBBSerial : public BBBSerialOutput {
public:
    using BBBSerialOutput::BBBSerialOutput;
    // Keys are full names including a version suffix such as TestCape-v2, so a test picks which
    // lookup succeeds by the name it registers.
    std::map<std::string, Json::Value> configs;
    std::map<std::string, std::unique_ptr<TestPin>> pins;
    // A joinable thread has been started and not yet joined, so after Init this tells whether
    // sending was set up, even if the thread function has already returned.
    bool SendThreadRuns() const { return threadId.joinable(); }

protected:
    bool GetStringConfig(const std::string& name, Json::Value& out) override {
        auto it = configs.find(name);
        if (it == configs.end()) {
            return false;
        }
        out = it->second;
        return true;
    }
    // The map keeps ownership; the pointer holds only as long as the entry stays in it.
    const PinCapabilities* GetPin(const std::string& name) override {
        auto it = pins.find(name);
        return it == pins.end() ? nullptr : it->second.get();
    }
};

class BBBSerialTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/rix-bbbserial-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(system(("mkdir -p " + dir + "/src/pru").c_str()), 0);
        argsFile = dir + "/args";
        // Records its arguments; leaves a program as the real build would,
        // unless told to fail or to leave one with other modes.
        std::string script = "echo \"$0 $@\" > " + argsFile + "\n"
                             "[ -n \"$RIX_TEST_BUILD_FAILS\" ] && exit 1\n"
                             "echo program > /tmp/MorvekSerial.out\n"
                             "chmod ${RIX_TEST_PROGRAM_MODE:-0644} /tmp/MorvekSerial.out\n"
                             "exit ${RIX_TEST_BUILD_STATUS:-0}\n";
        // The arguments are recorded before the script can fail, so Args() works for failed builds
        // too. RIX_TEST_BUILD_FAILS exits before a program exists, while RIX_TEST_BUILD_STATUS
        // sets the exit code after one was left behind.
        ASSERT_TRUE(PutFileContents(dir + "/src/pru/compileSerial.sh", script));
        setenv("RIXDIR", dir.c_str(), 1);
        unsetenv("RIX_TEST_BUILD_FAILS");
        unsetenv("RIX_TEST_PROGRAM_MODE");
        unsetenv("RIX_TEST_BUILD_STATUS");
        image = dir + "/pru.img";
        // The fixture keeps its own mapping of the image file, and the variables set next name
        // that file and the DDR size for the output. They must be in place before a test calls
        // Init.
        mem = MapPruImage(image, kDdrStart + kDdrSize);
        ASSERT_NE(mem, nullptr);
        setenv("RIX_PRU_IMAGE", image.c_str(), 1);
        setenv("RIX_PRU_DDR_SIZE", std::to_string(kDdrSize).c_str(), 1);
        // These two paths are fixed and lie outside the temporary directory, so files from an
        // earlier test would otherwise still be there. For the same reason, tests of this fixture
        // can't run side by side in separate processes.
        unlink(BBBSerialOutput::kPinHeaderPath);
        unlink(BBBSerialOutput::kProgramPath);
    }
    void TearDown() override {
        // The thread reads and writes the mapping, so it has to be joined before munmap. This also
        // covers a test that an ASSERT ended early with the thread still running.
        StopPruThread();
        // TearDown runs even when SetUp failed, so the mapping may not exist.
        if (mem) {
            munmap(mem, kDdrStart + kDdrSize);
        }
        unlink(BBBSerialOutput::kPinHeaderPath);
        unlink(BBBSerialOutput::kProgramPath);
        ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
        unsetenv("RIX_PRU_IMAGE");
        unsetenv("RIX_PRU_DDR_SIZE");
    }

    // A board with `serial` ports named P1, P2, ...
    void Board(TestBBBSerial& out, const std::string& name, int serial) {
        Json::Value cfg;
        for (int i = 0; i < serial; ++i) {
            std::string pin = "P" + std::to_string(i + 1);
            cfg["serial"][i]["pin"] = pin;
            // Each pin gets distinct numbers: P2 is bank 1, bit 11, PRU pin 1. From P7 on the PRU
            // pin is -1, which lets a test check the header for pins without one.
            out.pins[pin] = std::make_unique<TestPin>(pin, i % 4, 10 + i, i < 6 ? i : -1);
        }
        out.configs[name] = cfg;
    }
    // Each entry of `ports` is {output number, start channel, channel count}. Output numbers count
    // from 0 and start channels from 1, so {1, 1, 4096} drives P2 with channels 0 to 4095.
    static Json::Value Config(const std::string& type, std::vector<std::vector<int>> ports) {
        Json::Value c;
        c["type"] = "BBBSerial";
        c["enabled"] = 1;
        c["subType"] = type;
        c["device"] = "TestCape";
        c["channelCount"] = 8192;
        for (size_t i = 0; i < ports.size(); ++i) {
            c["outputs"][(int)i]["outputNumber"] = ports[i][0];
            c["outputs"][(int)i]["startChannel"] = ports[i][1];
            c["outputs"][(int)i]["channelCount"] = ports[i][2];
        }
        return c;
    }
    std::string Args() { return GetFileContents(argsFile); }

public:

    // The PRU program: takes each command, records the frames it finds at
    // the address given, scribbles over the DDR copy so that a frame that
    // is not copied again shows, acknowledges the stop.
    void StartPruThread(bool takesFrames = true) {
        // Must be set before the thread starts, or its loop could end at once. With takesFrames
        // false, command 1 is left in place as if the PRU had stalled; the branch for 0xFF does
        // not look at that flag.
        pruRun = true;
        pru = std::thread([this, takesFrames] {
            uint8_t* control = mem; // PRU 0's data RAM
            while (pruRun) {
                // Byte 4 is the command, bytes 0 to 3 the frame address and bytes 8 to 11 the
                // answer to a stop. The acquire load keeps the reads of address and frame from
                // moving ahead of the command.
                uint8_t cmd = __atomic_load_n(control + 4, __ATOMIC_ACQUIRE);
                if (cmd == 0xFF) {
                    stopsSeen++;
                    uint32_t done = 0xFFFF;
                    memcpy(control + 8, &done, 4);
                    // Clearing the command comes last, with release order, so whoever sees it at 0
                    // also sees the 0xFFFF answer.
                    __atomic_store_n(control + 4, 0, __ATOMIC_RELEASE);
                } else if (cmd == 1 && takesFrames) {
                    uint32_t addr;
                    memcpy(&addr, control, 4);
                    addresses.push_back(addr);
                    // Turns the PRU address into a pointer in the mapping: 0x8000B000 - 0x80000000
                    // + 0x8000 is image offset 0x13000.
                    uint8_t* frame = mem + kDdrStart + (addr - kPhysical);
                    // Takes room for 8 ports of 4102 bytes, the Pixelnet frame of 6 header and
                    // 4096 channel bytes per port. DMX frames fill only the start of it, and tests
                    // index no further than that.
                    frames.emplace_back(frame, frame + 8 * 4102);
                    frame[0] = 0xEE;
                    // The count is published after the frame is stored, so a waiter that sees n
                    // knows n frames are complete. The command is cleared after that and after the
                    // 0xEE mark, because a free command byte lets the sender write the next frame.
                    __atomic_store_n(&framesTaken, frames.size(), __ATOMIC_RELEASE);
                    __atomic_store_n(control + 4, 0, __ATOMIC_RELEASE);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    // Can be called twice: once joined, the thread is no longer joinable. The join also makes
    // `frames` and `addresses` readable from the test thread without locking.
    void StopPruThread() {
        pruRun = false;
        if (pru.joinable()) {
            pru.join();
        }
    }
    // Waits up to 400 * 5 ms, about two seconds, and returns the count reached. It may be below n
    // after a timeout, so callers assert on the result.
    size_t WaitForFrames(size_t n) {
        for (int i = 0; i < 400 && Frames() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return Frames();
    }
    size_t Frames() {
        // The vector is only grown by the PRU thread; its size is read here
        // only for progress, and contents after that thread stopped.
        return __atomic_load_n(&framesTaken, __ATOMIC_ACQUIRE);
    }

    std::string dir, argsFile, image;
    uint8_t* mem = nullptr;
    std::thread pru;
    std::atomic<bool> pruRun{false};
    std::atomic<int> stopsSeen{0};
    std::vector<uint32_t> addresses;
    std::vector<std::vector<uint8_t>> frames;
    // Shadows frames.size() for other threads; it is accessed through the atomic builtins, since
    // reading the vector's size while it grows would be a data race.
    size_t framesTaken = 0;
};

TEST_F(BBBSerialTest, PixelnetPortIsInterleavedBehindItsHeaders) {
    LogCapture log(LOG_LEVEL_WARN);
    TestBBBSerial out(0, 8192);
    Board(out, "TestCape", 8);
    ASSERT_TRUE(out.Init(Config("Pixelnet", {{1, 1, 4096}}))) << log.Text();
    EXPECT_EQ(Args(), dir + "/src/pru/compileSerial.sh -DPIXELNET -DRUNNING_ON_PRU0 -DNUMOUT=8\n");
    std::vector<std::pair<int, int>> ranges;
    out.GetRequiredChannelRanges([&](int a, int b) { ranges.push_back({a, b}); });
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{0, 4095}}));
    // Only the pin of the used output is switched to the PRU; P1 exists on the board but has no
    // output assigned and stays untouched.
    EXPECT_EQ(out.pins["P2"]->configured, std::vector<std::string>{"pruout/out"});
    EXPECT_TRUE(out.pins["P1"]->configured.empty());
    std::string header = GetFileContents(BBBSerialOutput::kPinHeaderPath);
    EXPECT_NE(
        header.find("#define ser2_gpio  1\n#define ser2_pin  11\n\n#define ser2_pru30  1\n\n"),
        std::string::npos)
        << header;
    EXPECT_NE(header.find("#define ser8_pru30  -1\n\n"), std::string::npos);

    StartPruThread();
    std::vector<uint8_t> channels(8192);
    for (size_t k = 0; k < channels.size(); ++k) {
        channels[k] = (uint8_t)(k * 3 + 1);
    }
    out.SendData(channels.data());
    // The frame must be taken before Close, and the PRU thread must outlive Close so that the stop
    // is answered. Only after the join are the recordings read.
    ASSERT_EQ(WaitForFrames(1), 1u);
    out.Close();
    StopPruThread();
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0], kPhysical + kFrameOffset);
    const std::vector<uint8_t>& f = frames[0];
    // Six header bytes go out on all eight ports, idle ones included, so each value fills eight
    // bytes in a row: byte 17 is 17 / 8 = 2, which is 0x55.
    for (int b = 0; b < 48; ++b) {
        const uint8_t want[6] = {0xAA, 0x55, 0x55, 0xAA, 0x15, 0x5D};
        EXPECT_EQ(f[b], want[b / 8]) << "header byte " << b;
    }
    // Byte k of port p sits at 48 + k * 8 + p. Port 1 carries the channels; port 0 has no output
    // and must stay zero.
    for (int k = 0; k < 4096; ++k) {
        ASSERT_EQ(f[48 + k * 8 + 1], channels[k]) << "channel " << k;
        ASSERT_EQ(f[48 + k * 8 + 0], 0) << "idle port, byte " << k;
    }
    EXPECT_EQ(stopsSeen, 1);
}

TEST_F(BBBSerialTest, DmxBuildDefines) {
    // DATALEN is the largest port plus one for the start code, capped at 512 channels: 100 gives
    // 101 and 600 gives 513. NUMOUT follows the ports of the board rather than those in use, with
    // 12 cut to 8.
    struct Case {
        int largest;
        int boardPorts;
        const char* defines;
    } cases[] = {
        {100, 8, "-DDMX -DRUNNING_ON_PRU0 -DDATALEN=101 -DNUMOUT=8"},
        {600, 8, "-DDMX -DRUNNING_ON_PRU0 -DDATALEN=513 -DNUMOUT=8"},
        {512, 4, "-DDMX -DRUNNING_ON_PRU0 -DDATALEN=513 -DNUMOUT=4"},
        {1, 12, "-DDMX -DRUNNING_ON_PRU0 -DDATALEN=2 -DNUMOUT=8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.defines);
        LogCapture log(LOG_LEVEL_WARN);
        TestBBBSerial out(0, 8192);
        Board(out, "TestCape", c.boardPorts);
        ASSERT_TRUE(out.Init(Config("DMX", {{0, 1, 1}, {2, 513, c.largest}})));
        EXPECT_EQ(Args(), dir + "/src/pru/compileSerial.sh " + c.defines + "\n");
        out.Close();
    }
}

TEST_F(BBBSerialTest, PortsBeyondTheBoardStayIdle) {
    LogCapture log(LOG_LEVEL_WARN);
    TestBBBSerial out(0, 8192);
    Board(out, "TestCape", 4);
    // Output 5 does not exist on a board with four ports. Init still succeeds, and channels 1024
    // to 1535 are not requested.
    ASSERT_TRUE(out.Init(Config("DMX", {{1, 1, 512}, {5, 1025, 512}})));
    EXPECT_NE(Args().find("-DNUMOUT=4"), std::string::npos);
    std::vector<std::pair<int, int>> ranges;
    out.GetRequiredChannelRanges([&](int a, int b) { ranges.push_back({a, b}); });
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{0, 511}}));
    StartPruThread();
    std::vector<uint8_t> channels(8192, 0x77);
    out.SendData(channels.data());
    ASSERT_EQ(WaitForFrames(1), 1u);
    out.Close();
    StopPruThread();
    const std::vector<uint8_t>& f = frames[0];
    for (int k = 0; k < 513; ++k) {
        // DMX frames have no header block. The stride stays at eight bytes even though the program
        // is built for four outputs.
        EXPECT_EQ(f[k * 8 + 1], k == 0 ? 0 : 0x77) << k; // start code, then channels
        EXPECT_EQ(f[k * 8 + 5], 0) << k;
    }
}

TEST_F(BBBSerialTest, UnchangedFrameIsNotCopiedAgainButStillSent) {
    LogCapture log(LOG_LEVEL_WARN);
    TestBBBSerial out(0, 8192);
    Board(out, "TestCape", 8);
    ASSERT_TRUE(out.Init(Config("DMX", {{0, 1, 512}})));
    StartPruThread();
    std::vector<uint8_t> channels(8192, 5);
    out.SendData(channels.data());
    ASSERT_EQ(WaitForFrames(1), 1u);
    out.SendData(channels.data());
    ASSERT_EQ(WaitForFrames(2), 2u);
    channels[0] = 6;
    out.SendData(channels.data());
    ASSERT_EQ(WaitForFrames(3), 3u);
    out.Close();
    StopPruThread();
    // The PRU marked each copy it took; only a changed frame replaces it.
    EXPECT_EQ(frames[1][0], 0xEE);
    EXPECT_EQ(frames[2][0], 0x00);
    EXPECT_EQ(frames[2][8], 6);
    // After the stop nothing more is commanded.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The PRU thread is gone, so nothing would clear a late command and it would still be visible
    // here.
    EXPECT_EQ(mem[4], 0);
    EXPECT_EQ(stopsSeen, 1);
}

TEST_F(BBBSerialTest, StalledPruCostsFramesNotTheShow) {
    LogCapture log(LOG_LEVEL_WARN);
    TestBBBSerial out(0, 8192);
    Board(out, "TestCape", 8);
    ASSERT_TRUE(out.Init(Config("DMX", {{0, 1, 512}})));
    StartPruThread(false); // never takes a frame, never acknowledges a stop
    std::vector<uint8_t> channels(8192, 1);
    for (int i = 0; i < 5; ++i) {
        out.SendData(channels.data());
        // The pause gives the sending thread time to notice that the command stays pending, over
        // several frames, while the warning may appear just once.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    auto closing = std::chrono::steady_clock::now();
    out.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(1));
    EXPECT_EQ(log.Count("the PRU has not taken a frame"), 1u) << log.Text();
}

TEST_F(BBBSerialTest, InitRefusals) {
    // `setup` runs after the normal board and configuration are built and just before Init, so
    // each case breaks one thing in an otherwise working set.
    struct Case {
        const char* what;
        std::function<void(BBBSerialTest&, TestBBBSerial&, Json::Value&)> setup;
        const char* warning;
    } cases[] = {
        {"failed build leaves no stale program",
         [](BBBSerialTest&, TestBBBSerial&, Json::Value&) {
             setenv("RIX_TEST_BUILD_FAILS", "1", 1);
             PutFileContents(BBBSerialOutput::kProgramPath, "stale");
         },
         "BBBSerial: Could not compile PRU program"},
        {"program writable by others",
         [](BBBSerialTest&, TestBBBSerial&, Json::Value&) {
             setenv("RIX_TEST_PROGRAM_MODE", "0666", 1);
         },
         "BBBSerial: Could not start PRU program"},
        {"link planted at the pin header",
         [](BBBSerialTest& t, TestBBBSerial&, Json::Value&) {
             PutFileContents(t.dir + "/victim", "keep");
             // Writing through the link would overwrite `victim`, which is checked after the loop.
             // The unlink in the next round removes the link and not its target.
             symlink((t.dir + "/victim").c_str(), BBBSerialOutput::kPinHeaderPath);
         },
         "BBBSerial: Could not write the pin configuration"},
        {"no board configuration",
         [](BBBSerialTest&, TestBBBSerial& o, Json::Value&) { o.configs.clear(); },
         "BBBSerial: Could not read pin configuration for TestCape-v3"},
        {"device is a path",
         [](BBBSerialTest&, TestBBBSerial&, Json::Value& c) { c["device"] = "../TestCape"; },
         "BBBSerial: Could not read pin configuration for ../TestCape"},
        {"port starting at 0",
         [](BBBSerialTest&, TestBBBSerial&, Json::Value& c) {
             c["outputs"][0]["startChannel"] = 0;
         },
         "BBBSerial: Port 1 start channel out of range"},
        {"port reaching past the channel buffer",
         [](BBBSerialTest&, TestBBBSerial&, Json::Value& c) {
             // The port starts at index 8388097 and its 512 channels end at index 8388608, one
             // past the last channel.
             c["outputs"][0]["startChannel"] = 8388608 - 510;
         },
         "BBBSerial: Port 1 start channel out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(LOG_LEVEL_WARN);
        unsetenv("RIX_TEST_BUILD_FAILS");
        unsetenv("RIX_TEST_PROGRAM_MODE");
        unlink(BBBSerialOutput::kPinHeaderPath);
        unlink(BBBSerialOutput::kProgramPath);
        TestBBBSerial out(0, 8192);
        Board(out, "TestCape", 8);
        Json::Value cfg = Config("DMX", {{0, 1, 512}});
        // The board is registered without a version, so cases that get as far as the build also
        // show the plain name being accepted when TestCape-v3 is missing.
        cfg["pinoutVersion"] = "3.x";
        c.setup(*this, out, cfg);
        EXPECT_FALSE(out.Init(cfg));
        EXPECT_TRUE(LogCapture::HasWarning(c.warning)) << log.Text();
        EXPECT_FALSE(out.SendThreadRuns());
        EXPECT_FALSE(FileExists(BBBSerialOutput::kProgramPath) &&
                     GetFileContents(BBBSerialOutput::kProgramPath) == "stale");
        // Close must also cope with an output whose Init was refused.
        out.Close();
    }
    EXPECT_EQ(GetFileContents(dir + "/victim"), "keep");
}

// As in the daemon: children are reaped by the kernel and another child
// runs on. The build's own status decides, also when a failing build has
// left a program behind.
TEST_F(BBBSerialTest, BuildStatusUnderKernelReapingWithAnotherChildRunning) {
    ReapedChildrenScope children;
    ASSERT_TRUE(children.ok);
    for (const char* status : {"0", "2"}) {
        SCOPED_TRACE(status);
        const bool builds = std::string(status) == "0";
        LogCapture log(LOG_LEVEL_WARN);
        setenv("RIX_TEST_BUILD_STATUS", status, 1);
        // Removed in each round so that a program found after Init came from this build. The
        // script leaves one for both statuses, so its presence alone must not count as success.
        unlink(BBBSerialOutput::kProgramPath);
        TestBBBSerial out(0, 8192);
        Board(out, "TestCape", 8);
        EXPECT_EQ(out.Init(Config("DMX", {{0, 1, 512}})), builds);
        EXPECT_TRUE(FileExists(BBBSerialOutput::kProgramPath)) << "the build did not run";
        EXPECT_EQ(LogCapture::HasWarning("BBBSerial: Could not compile PRU program"), !builds)
            << log.Text();
        EXPECT_EQ(out.SendThreadRuns(), builds);
        out.Close();
        EXPECT_TRUE(children.bystanderRuns());
    }
    unsetenv("RIX_TEST_BUILD_STATUS");
}

TEST_F(BBBSerialTest, VersionedConfigurationAndNoUsedPort) {
    LogCapture log(LOG_LEVEL_INFO);
    TestBBBSerial out(0, 8192);
    // Only the versioned name is registered, so Init can succeed only by turning 2.x into
    // TestCape-v2.
    Board(out, "TestCape-v2", 2);
    Json::Value cfg = Config("DMX", {{3, 1, 512}}); // beyond the board's two ports
    cfg["pinoutVersion"] = "2.x";
    // Having nothing to send is no error: Init returns true, yet neither the build nor the sending
    // thread is started.
    EXPECT_TRUE(out.Init(cfg));
    EXPECT_EQ(log.Count("No Serial Ouput Data needed"), 1u) << log.Text();
    EXPECT_FALSE(out.SendThreadRuns());
    EXPECT_TRUE(Args().empty());
    out.Close();
}

} // namespace
