// The SPI output over a recording fake: device names and speeds, frames
// split at spidev's message limit with chip select held, whole frames while
// the channel buffer changes, failures; and the real layers over a private
// system root refusing nodes that are no devices.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FakeSPI.h"
#include "I2CUtils.h"
#include "WarningHolder.h"
#include "channeloutput/GenericSPIOutput.h"

namespace {

// A null speed leaves the key out altogether, which is how the tests reach the default.
Json::Value Spi(const char* device, const Json::Value& speed = Json::Value()) {
    Json::Value c;
    c["type"] = "GenericSPI";
    c["device"] = device;
    if (!speed.isNull()) {
        c["speed"] = speed;
    }
    return c;
}

// Waits (bounded) until `n` messages were sent.
std::vector<FakeSPIBus::Message> WaitFor(FakeSPIBus& bus, size_t n) {
    // Gives up after about 400 × 5 ms and then returns fewer than n messages, so callers must
    // check the size. It can also return more than n, because take() drains everything recorded.
    std::vector<FakeSPIBus::Message> got;
    for (int i = 0; i < 400 && got.size() < n; ++i) {
        auto m = bus.take();
        got.insert(got.end(), m.begin(), m.end());
        if (got.size() < n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return got;
}

TEST(GenericSPI, SpeedsAndDevices) {
    // Speeds are kHz given as text: "2000" is 2000000 Hz. Results are held between 1500 Hz and 48
    // MHz, so "0" is raised to 1500 and "100000", or a number too big for an int, is cut to
    // 48000000. A missing or non-numeric speed gives 0.
    struct Speed {
        Json::Value speed;
        int hz;
    } speeds[] = {{Json::Value(), 0},         {"1", 1500},          {"2000", 2000000},
                  {"100000", 48000000},       {"3000000", 48000000}, {"0", 1500},
                  {"99999999999999", 48000000}, {"fast", 0}};
    for (const Speed& s : speeds) {
        EXPECT_EQ(GenericSPIOutput::SpeedOf(s.speed), s.hz) << s.speed.toStyledString();
    }
    FakeSPIBus bus;
    bus.install();
    {
        GenericSPIOutput out(0, 8);
        ASSERT_TRUE(out.Init(Spi("spidev0.1", "2000")));
        EXPECT_EQ(bus.channel, 1);
        EXPECT_EQ(bus.speedHz, 2000000);
        out.Close();
    }
    // Names must match in full: another bus, a third chip select, a path or an empty name is
    // refused.
    for (const char* bad : {"spidev1.0", "spidev0.2", "../x", "/dev/spidev0.0", ""}) {
        // Reset before each try, so that -1 afterwards proves the name was refused before any
        // device was asked for.
        bus.channel = -1;
        GenericSPIOutput out(0, 8);
        EXPECT_FALSE(out.Init(Spi(bad))) << bad;
        EXPECT_EQ(bus.channel, -1) << bad;
    }
}

TEST(GenericSPI, OpenFailureStartsNoThread) {
    FakeSPIBus bus;
    bus.opens = false;
    bus.install();
    GenericSPIOutput out(0, 8);
    EXPECT_FALSE(out.Init(Spi("spidev0.0")));
    unsigned char frame[8] = {1};
    out.SendData(frame); // no thread, no device: nothing happens
    EXPECT_TRUE(bus.take().empty());
}

// 6000 bytes exceed the 4096-byte message limit and go as 4096 + 1904. Chip select stays held
// after the first message and is released after the last, so the device sees one frame.
TEST(GenericSPI, LongFramesGoAsMessagesWithChipSelectHeld) {
    FakeSPIBus bus;
    bus.install();
    GenericSPIOutput out(0, 6000);
    ASSERT_TRUE(out.Init(Spi("spidev0.0", "8000")));
    std::vector<unsigned char> frame(6000);
    for (size_t i = 0; i < frame.size(); ++i) {
        // Neighbouring bytes differ, so a byte lost or doubled at the split would shift the rest
        // and fail the comparison with the frame.
        frame[i] = (unsigned char)(i * 7);
    }
    out.SendData(frame.data());
    auto m = WaitFor(bus, 2);
    out.Close();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].bytes.size(), 4096u);
    EXPECT_TRUE(m[0].keepSelected);
    EXPECT_EQ(m[1].bytes.size(), 1904u);
    EXPECT_FALSE(m[1].keepSelected);
    std::vector<unsigned char> joined = m[0].bytes;
    joined.insert(joined.end(), m[1].bytes.begin(), m[1].bytes.end());
    EXPECT_EQ(joined, frame);
}

// Each frame is filled with one value from 1 to 200, and 3000 bytes fit into a single message. A
// message with two values therefore mixes frames, and a zero means the caller's buffer was read
// after SendData had returned. Frames may be skipped: the test asks for whole ones, not for all
// 200.
TEST(GenericSPI, EveryTransferIsOneWholeFrame) {
    FakeSPIBus bus;
    bus.install();
    GenericSPIOutput out(0, 3000);
    ASSERT_TRUE(out.Init(Spi("spidev0.0")));
    std::vector<unsigned char> buffer(3000);
    for (int k = 1; k <= 200; ++k) {
        std::fill(buffer.begin(), buffer.end(), (unsigned char)k);
        out.SendData(buffer.data());
        std::fill(buffer.begin(), buffer.end(), (unsigned char)0); // the next frame starts
    }
    // Leaves the sender time for the last frame before Close.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out.Close();
    auto m = bus.take();
    ASSERT_FALSE(m.empty());
    for (const auto& msg : m) {
        ASSERT_EQ(msg.bytes.size(), 3000u);
        EXPECT_EQ(std::count(msg.bytes.begin(), msg.bytes.end(), msg.bytes[0]), 3000)
            << "a transfer mixed two frames";
        EXPECT_NE(msg.bytes[0], 0);
    }
}

TEST(GenericSPI, AFailingDeviceWarnsOnceAndRecovers) {
    FakeSPIBus bus;
    bus.install();
    GenericSPIOutput out(0, 4);
    ASSERT_TRUE(out.Init(Spi("spidev0.0")));
    // Compares the full text, so the warning must name the device exactly like this.
    auto warned = [] {
        auto w = WarningHolder::GetWarnings();
        return std::find(w.begin(), w.end(), "GenericSPI spidev0.0: SPI transfers failing") != w.end();
    };
    bus.failing = true;
    unsigned char frame[4] = {1, 2, 3, 4};
    out.SendData(frame);
    // The failure is reported some time after SendData returns, so this polls for up to a second.
    for (int i = 0; i < 200 && !warned(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(warned());
    {
        // send() reads the flag under this lock, possibly on another thread.
        std::lock_guard<std::mutex> l(bus.lock);
        bus.failing = false;
    }
    // One good transfer must get through after the failure, and by the end the warning has to be
    // gone.
    out.SendData(frame);
    EXPECT_EQ(WaitFor(bus, 1).size(), 1u);
    out.Close();
    EXPECT_FALSE(warned());
}

// The real spidev and i2c-dev layers under RIX_SYSROOT.
class SysRoot : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/rix-localout-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        mkdir((root + "/dev").c_str(), 0755);
        setenv("RIX_SYSROOT", root.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("RIX_SYSROOT");
        std::string cmd = "rm -rf " + root;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    void Touch(const std::string& rel) { std::ofstream(root + rel).flush(); }
    // Returns -1 for a missing file, to tell it from an empty one, which gives 0.
    off_t Size(const std::string& rel) {
        struct stat st;
        return stat((root + rel).c_str(), &st) == 0 ? st.st_size : -1;
    }
    std::string root;
};

// First the nodes do not exist, then they are plain files. Both must be refused with an error that
// names the full path below the root.
TEST_F(SysRoot, NodesThatAreNoDevicesAreRefused) {
    SPIUtils missing(0, 1000000);
    EXPECT_FALSE(missing.isOk());
    EXPECT_NE(missing.openError().find(root + "/dev/spidev0.0"), std::string::npos)
        << missing.openError();
    I2CUtils missingBus(1, 0x40);
    EXPECT_FALSE(missingBus.isOk());
    EXPECT_NE(missingBus.openError().find(root + "/dev/i2c-1"), std::string::npos);

    Touch("/dev/spidev0.0");
    Touch("/dev/i2c-1");
    SPIUtils file(0, 1000000);
    EXPECT_FALSE(file.isOk());
    EXPECT_NE(file.openError().find(root + "/dev/spidev0.0 is not a character device"),
              std::string::npos)
        << file.openError();
    uint8_t bytes[4] = {1, 2, 3, 4};
    // Sending on a refused device must report failure instead of writing into the plain file.
    EXPECT_LT(file.send(bytes, 4, false), 0);
    I2CUtils fileBus(1, 0x40);
    EXPECT_FALSE(fileBus.isOk());
    EXPECT_NE(fileBus.openError().find(root + "/dev/i2c-1 is not a character device"),
              std::string::npos);
    EXPECT_LT(fileBus.writeBlockData(6, bytes, 4), 0);

    GenericSPIOutput out(0, 4);
    Json::Value c;
    c["device"] = "spidev0.0";
    EXPECT_FALSE(out.Init(c));
    // Both files are still empty, so neither the direct calls nor the output's Init wrote to them.
    EXPECT_EQ(Size("/dev/spidev0.0"), 0);
    EXPECT_EQ(Size("/dev/i2c-1"), 0);
}

TEST_F(SysRoot, MessageLimitFromTheDriver) {
    // Without the driver's parameter file the limit is 4096.
    EXPECT_EQ(SPIUtils::MaxMessage(), 4096);
    // mkdir makes one level at a time, so each parent has to come first.
    mkdir((root + "/sys").c_str(), 0755);
    mkdir((root + "/sys/module").c_str(), 0755);
    mkdir((root + "/sys/module/spidev").c_str(), 0755);
    mkdir((root + "/sys/module/spidev/parameters").c_str(), 0755);
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next call. That call must return the new value, so the limit cannot be one remembered
    // from the first call.
    std::ofstream(root + "/sys/module/spidev/parameters/bufsiz") << "65536\n";
    EXPECT_EQ(SPIUtils::MaxMessage(), 65536);
}

} // namespace
