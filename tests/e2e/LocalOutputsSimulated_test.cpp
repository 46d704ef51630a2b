// The outputs wired to the board from end to end: the real rixd, started
// with RIX_DEVICE_SIM, plays a playlist started by curl to SPI, GPIO (on/off
// and PWM), a shift-register chain, an MCP23017 and two PCA9685 chips; the
// trace is decoded against the sequence's frames. Without the simulation
// every one of those outputs fails with its line and the show plays on.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DeviceSim.h"
#include "NetNamespace.h"
#include "RixdInNamespace.h"
#include "TestShow.h"
#include "common.h"
#include "mseq/MSEQFile.h"

namespace {

// Sixteen frames of 25 ms last 400 ms. The ranges of the configured outputs end at channel 63,
// inside the 64 of the sequence.
constexpr uint32_t kFrames = 16;
constexpr uint32_t kStepMS = 25;
constexpr uint32_t kChannels = 64;

// Frame f, channel c (0-based): every output's range changes every frame and
// the PCA9685 channels are never 0.
uint8_t Value(uint32_t f, uint32_t c) {
    if (c == 8) {
        return f % 2 ? 200 : 0; // the on/off pin
    }
    // On is 9 here rather than 1, as any nonzero value has to switch the bit on. Frame 0 gives
    // 00100100 for indexes 10 to 17.
    if (c >= 10 && c < 18) {
        return ((f + c) % 3) ? 0 : 9; // the shift-register bits
    }
    if (c >= 18 && c < 34) {
        return ((f * 5 + c) % 4) ? 0 : 1; // the expander bits
    }
    // Stays within 1 to 250. The next frame adds 17 modulo 250, so neighbouring frames always
    // differ: index 34 goes from 237 in frame 0 to 4 in frame 1.
    return (uint8_t)(1 + (f * 17 + c * 29) % 250);
}

struct TraceLine {
    int64_t us;
    std::string text;
};

// A line "12345 gpio 5 set 1" becomes the time 12345, in microseconds, and the text behind the
// first space. A file that cannot be opened gives an empty list, which the caller has to check.
std::vector<TraceLine> ReadTrace(const std::string& path) {
    std::vector<TraceLine> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t sp = line.find(' ');
        if (sp == std::string::npos) {
            continue;
        }
        out.push_back({std::stoll(line.substr(0, sp)), line.substr(sp + 1)});
    }
    return out;
}

// Shortens each run of equal entries to one, so 1, 1, 0, 1 gives 1, 0, 1. This lets a frame that
// was written several times match a single expected entry.
std::vector<std::string> Collapse(const std::vector<std::string>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) {
        if (out.empty() || out.back() != s) {
            out.push_back(s);
        }
    }
    return out;
}

// Whether `part` appears in `whole` as a contiguous run.
bool Contains(const std::vector<std::string>& whole, const std::vector<std::string>& part) {
    if (part.size() > whole.size()) {
        return false;
    }
    // The last start is whole.size() - part.size(): 18 entries offer a part of 16 three places.
    for (size_t i = 0; i + part.size() <= whole.size(); ++i) {
        if (std::equal(part.begin(), part.end(), whole.begin() + (long)i)) {
            return true;
        }
    }
    return false;
}

std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) {
        s += x + " | ";
    }
    return s;
}

// Serves runs with and without simulated devices. The simulation test starts the daemon, plays the
// show and stops the daemon before it reads the log and the trace, so that nothing is still being
// written. A pid above 0 tells TearDown that a daemon is left over.
class LocalOutputsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns = std::make_unique<NetNamespace>("lo");
        if (!ns->ok()) {
            GTEST_SKIP() << ns->error();
        }
        dir = MakeMediaDir(::testing::TempDir() + "/rixloXXXXXX",
                           {"/config", "/sequences", "/playlists", "/root"});
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(PutFileContents(dir + "/settings", "HTTPPort = \"32323\"\n"));
        ASSERT_TRUE(WriteTestSequence(dir + "/sequences/s.mseq", kFrames, kChannels, kStepMS, Value));
        ASSERT_TRUE(WriteOneSequencePlaylist(dir, "show", "s.mseq"));
        // The first seven outputs are expected to work; the last three carry a port, a frequency
        // and an address that the daemon must refuse without harm to the others. startChannel
        // counts from 1 but Value() from 0, so the chain's startChannel 11 reads index 10.
        ASSERT_TRUE(PutFileContents(dir + "/config/co-other.json", R"({"channelOutputs": [
            {"type": "GenericSPI", "enabled": 1, "startChannel": 1, "channelCount": 8,
             "device": "spidev0.1", "speed": "3000000"},
            {"type": "GPIO", "enabled": 1, "startChannel": 9, "channelCount": 1, "gpio": 5},
            {"type": "GPIO", "enabled": 1, "startChannel": 10, "channelCount": 1, "gpio": 6,
             "pwm": 1},
            {"type": "GPIO595", "enabled": 1, "startChannel": 11, "channelCount": 8,
             "clockPin": 20, "dataPin": 21, "latchPin": 22},
            {"type": "MCP23017", "enabled": 1, "startChannel": 19, "channelCount": 16,
             "deviceID": "33"},
            {"type": "PCA9685", "enabled": 1, "startChannel": 35, "channelCount": 3,
             "deviceID": 64, "device": "i2c-1", "frequency": 50},
            {"type": "PCA9685", "enabled": 1, "startChannel": 38, "channelCount": 2,
             "deviceID": "65", "device": "isc-2", "frequency": 1600},
            {"type": "GenericSPI", "enabled": 1, "startChannel": 40, "channelCount": 4,
             "device": "spidev1.0"},
            {"type": "PCA9685", "enabled": 1, "startChannel": 44, "channelCount": 4,
             "deviceID": 66, "frequency": 10},
            {"type": "MCP23017", "enabled": 1, "startChannel": 48, "channelCount": 16,
             "deviceID": 40}]})"));
    }
    void TearDown() override {
        if (pid > 0) {
            // Reached when a test ended early or SIGTERM did not end the daemon in time. It is
            // reaped before its namespace is released.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ns.reset();
        if (!dir.empty()) {
            ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
    }

    void startDaemon(bool simulate) {
        std::vector<std::pair<std::string, std::string>> env = {
            {"MEDIADIR", dir}, {"RIX_SYSROOT", dir + "/root"}}; // no device nodes at all
        if (simulate) {
            env.emplace_back("RIX_DEVICE_SIM", dir + "/trace");
        }
        pid = SpawnWithEnvironment(*ns, {RIXD_BINARY, "-f"}, env, dir + "/rixd.log");
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitForHttp(*ns, 32323, "/rixd/status")) << GetFileContents(dir + "/rixd.log");
    }
    std::string curl(const std::string& method, const std::string& path,
                     const std::string& body = "") {
        const std::string file = dir + "/body.json";
        EXPECT_TRUE(PutFileContents(file, body));
        return CurlInNamespace(*ns, 32323, method, path, file);
    }
    std::string statusName() {
        Json::Value status;
        // An unreadable reply gives an empty string, which is not "idle", so playShow() goes on
        // polling.
        return LoadJsonFromString(curl("GET", "/rixd/status"), status)
                   ? status["status_name"].asString()
                   : std::string();
    }
    // Starts the playlist and waits (bounded) until it has played.
    void playShow() {
        curl("POST", "/command/Start%20Playlist", R"(["show", "false"])");
        bool played = false;
        for (int i = 0; i < 200 && !played; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // The first five rounds do not ask, so that an idle status from before the start is
            // not taken for the end. The first question comes after 6 * 50 = 300 ms; 200 rounds
            // bound the wait to 10 s plus the time of the requests.
            played = i > 4 && statusName() == "idle";
        }
        EXPECT_TRUE(played) << GetFileContents(dir + "/rixd.log");
    }
    // SIGTERM; the daemon's exit status.
    int stopDaemon() {
        kill(pid, SIGTERM);
        int status = -1;
        // After a timeout pid keeps its value, which leaves the daemon for TearDown to kill.
        if (!ReapWithin(pid, 5000, status)) {
            return -1;
        }
        // The process is reaped and its number may be given to another one, so TearDown must not
        // signal it.
        pid = -1;
        return ExitCode(status);
    }

    std::unique_ptr<NetNamespace> ns;
    std::string dir;
    pid_t pid = -1;
};

TEST_F(LocalOutputsTest, SimulatedDevicesTraceEveryFrame) {
    ASSERT_NO_FATAL_FAILURE(startDaemon(true));
    playShow();
    EXPECT_EQ(stopDaemon(), 0);
    const std::string log = GetFileContents(dir + "/rixd.log");
    // The first three lines are the refusals of the last three outputs; 28 is address 40 in
    // hexadecimal.
    for (const char* line : {"Invalid Config for SPI.  Invalid port.",
                             "Invalid PCA9685 frequency: 10 Hz", "Invalid MSCP23017 Address: 28",
                             "Devices are simulated (RIX_DEVICE_SIM)"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    const std::vector<TraceLine> trace = ReadTrace(dir + "/trace");
    ASSERT_FALSE(trace.empty()) << log;

    // What each output shows per frame, from the sequence.
    std::vector<std::string> spi, onOff, pwm, chain, expander;
    std::vector<std::string> servo[3], servo2[2];
    for (uint32_t f = 0; f < kFrames; ++f) {
        uint8_t bytes[8];
        for (int c = 0; c < 8; ++c) {
            bytes[c] = Value(f, (uint32_t)c);
        }
        spi.push_back(DeviceSim::Hex(bytes, 8));
        onOff.push_back(Value(f, 8) ? "1" : "0");
        // The trace shows PWM in hundredths of a channel step: value 12 in frame 0 becomes 1200,
        // and 255 would be the 25500 of the pwm-setup line checked below.
        pwm.push_back(std::to_string(100 * Value(f, 9)));
        std::string bits;
        for (int c = 10; c < 18; ++c) {
            bits += Value(f, (uint32_t)c) ? '1' : '0';
        }
        chain.push_back(bits);
        uint8_t ab[2] = {0, 0};
        for (int i = 0; i < 16; ++i) {
            if (Value(f, 18 + (uint32_t)i)) {
                // Channel i of the expander is bit i % 8 of byte i / 8, lowest bit first. Frame 0
                // switches on i = 2, 6, 10 and 14, so both bytes are 0x44.
                ab[i / 8] |= (uint8_t)(1 << (i % 8));
            }
        }
        expander.push_back(DeviceSim::Hex(ab, 1) + " " + DeviceSim::Hex(ab + 1, 1));
        auto count = [](uint8_t v, int lo, int mid, int hi) {
            // Maps the lower half of the range to lo..mid and the upper half to mid..hi, rounding
            // down. For 237, V is 60672 and k is 1500 + 27905 * 500 / 32767 = 1925; for 127, V is
            // 32512 and k is 1496.
            const int64_t V = v * 256;
            int64_t k = V < 0x7FFF ? lo + V * (mid - lo) / 32767
                                   : mid + (V - 0x7FFF) * (hi - mid) / 32767;
            // A PCA9685 channel takes its on count and then its off count, low byte first. On
            // stays 0, and 1925 = 0x0785 gives 00008507.
            const uint8_t b[4] = {0, 0, (uint8_t)(k & 0xFF), (uint8_t)(k >> 8)};
            return DeviceSim::Hex(b, 4);
        };
        for (int p = 0; p < 3; ++p) {
            servo[p].push_back(count(Value(f, 34 + (uint32_t)p), 1000, 1500, 2000));
        }
        for (int p = 0; p < 2; ++p) {
            servo2[p].push_back(count(Value(f, 37 + (uint32_t)p), 1000, 1500, 2000));
        }
    }

    // What the trace shows.
    std::vector<std::string> gotSpi, gotOnOff, gotPwm, gotChain, gotExpander;
    std::vector<std::string> gotServo[3], gotServo2[2];
    std::vector<int64_t> spiTimes;
    std::string bits;
    // Starting as latched makes the decoder ignore clock pulses until the latch first goes low.
    bool data = false, latched = true;
    std::string pendingA;
    for (const TraceLine& t : trace) {
        const std::string& s = t.text;
        auto starts = [&](const std::string& p) { return s.compare(0, p.size(), p) == 0; };
        if (starts("spi 0.1 tx ")) {
            gotSpi.push_back(s.substr(11));
            spiTimes.push_back(t.us);
        } else if (starts("gpio 5 set ")) {
            gotOnOff.push_back(s.substr(11));
        } else if (starts("gpio 6 pwm ")) {
            gotPwm.push_back(s.substr(11));
        } else if (s == "gpio 22 set 0") {
            latched = false;
            bits.clear();
        } else if (starts("gpio 21 set ")) {
            // The data level is only remembered here; it becomes a bit when clock pin 20 goes
            // high.
            data = s.back() == '1';
        } else if (s == "gpio 20 set 1" && !latched) {
            bits.insert(bits.begin(), data ? '1' : '0'); // the last channel goes first
        } else if (s == "gpio 22 set 1" && !latched) {
            latched = true;
            gotChain.push_back(bits);
        } else if (starts("i2c 1 21 w 12 ")) {
            // Port A of the MCP23017 (register 0x12) is held back until port B (0x13) completes
            // the pair, which gives the "44 44" form of the expected list.
            pendingA = s.substr(14);
        } else if (starts("i2c 1 21 w 13 ")) {
            gotExpander.push_back(pendingA + " " + s.substr(14));
        } else if (starts("i2c 1 40 w ")) {
            const int reg = std::stoi(s.substr(11, 2), nullptr, 16);
            // The channel registers start at 6 with four per channel, so register 0x0a belongs to
            // port 1. A length of 22 is the 14 characters up to the data plus four bytes in
            // hexadecimal; shorter writes, such as the one to fe, are left out.
            if (reg >= 6 && reg < 6 + 4 * 3 && s.size() == 22) {
                gotServo[(reg - 6) / 4].push_back(s.substr(14));
            }
        } else if (starts("i2c 2 41 w ")) {
            const int reg = std::stoi(s.substr(11, 2), nullptr, 16);
            if (reg >= 6 && reg < 6 + 4 * 2 && s.size() == 22) {
                gotServo2[(reg - 6) / 4].push_back(s.substr(14));
            }
        }
    }
    // The trace may hold writes from before and after the show, so the expected frames have to
    // appear as one run and need not fill the list.
    EXPECT_TRUE(Contains(Collapse(gotSpi), Collapse(spi))) << Join(gotSpi);
    EXPECT_TRUE(Contains(Collapse(gotOnOff), Collapse(onOff))) << Join(gotOnOff);
    EXPECT_TRUE(Contains(Collapse(gotPwm), Collapse(pwm))) << Join(gotPwm);
    EXPECT_TRUE(Contains(Collapse(gotChain), Collapse(chain))) << Join(gotChain);
    EXPECT_TRUE(Contains(Collapse(gotExpander), Collapse(expander))) << Join(gotExpander);
    for (int p = 0; p < 3; ++p) {
        // Written on change only: the trace holds exactly the changes.
        EXPECT_EQ(gotServo[p], Collapse(servo[p])) << "port " << p;
    }
    for (int p = 0; p < 2; ++p) {
        EXPECT_EQ(gotServo2[p], Collapse(servo2[p])) << "port " << p;
    }
    // Each setup line must equal the text of a whole trace line; when it appeared is not checked.
    for (const char* setup : {"i2c 1 40 w fe 7a", "i2c 2 41 w fe 04", "i2c 1 21 w 0a 20",
                              "spi 0.1 open 48000000", "gpio 6 pwm-setup 25500"}) {
        bool found = false;
        for (const TraceLine& t : trace) {
            found |= t.text == setup;
        }
        EXPECT_TRUE(found) << setup;
    }
    // At the sequence's rate: the frames' transfers span about kFrames steps.
    for (size_t i = 0; i + spi.size() <= gotSpi.size(); ++i) {
        if (std::equal(spi.begin(), spi.end(), gotSpi.begin() + (long)i)) {
            const int64_t span = spiTimes[i + spi.size() - 1] - spiTimes[i];
            // Sixteen transfers have 15 steps between them: 15 * 25 * 1000 = 375,000 microseconds.
            // Half and double of that, 187,500 and 750,000, leave room for a loaded machine.
            const int64_t want = (int64_t)(kFrames - 1) * kStepMS * 1000;
            EXPECT_GT(span, want / 2);
            EXPECT_LT(span, want * 2);
            break;
        }
    }
}

TEST_F(LocalOutputsTest, WithoutDevicesEveryOutputFailsAndTheShowPlaysOn) {
    ASSERT_NO_FATAL_FAILURE(startDaemon(false));
    // Started by hand first, because playShow() returns when the daemon is idle again, too late to
    // see the current playlist. playShow() then starts the show once more and waits for its end.
    curl("POST", "/command/Start%20Playlist", R"(["show", "false"])");
    Json::Value status;
    ASSERT_TRUE(LoadJsonFromString(curl("GET", "/rixd/status"), status));
    EXPECT_EQ(status["current_playlist"]["playlist"].asString(), "show");
    playShow();
    EXPECT_EQ(stopDaemon(), 0);
    const std::string log = GetFileContents(dir + "/rixd.log");
    for (const char* line :
         {"Unable to open SPI device", "GPIO Pin not configured", "GPIO595 Invalid Config",
          "Error opening I2C device for MCP23017 output",
          "Error opening I2C device for PCA9685 output", "/dev/spidev0.1: No such file"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // The trace path is handed to the daemon only with RIX_DEVICE_SIM, so a file here would mean
    // that it simulated unasked.
    EXPECT_FALSE(FileExists(dir + "/trace"));
}

} // namespace
