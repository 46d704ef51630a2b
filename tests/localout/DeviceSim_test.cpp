// The simulated devices of RIX_DEVICE_SIM: the outputs' operations as trace
// lines in the documented format, and register reads that give back what
// was written.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceSim.h"
#include "I2CUtils.h"
#include "PinCapabilities.h"
#include "SPIUtils.h"
#include "WarningHolder.h"
#include "channeloutput/GPIOOutput.h"
#include "channeloutput/GenericSPIOutput.h"
#include "channeloutput/PCA9685Output.h"

namespace {

// The trace without its time stamps, each checked to be decimal µs.
std::vector<std::string> Lines(const std::string& path) {
    // Strips the stamps while checking that they never run backwards. Two operations within the
    // same microsecond may carry equal stamps, so the comparison is greater or equal.
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    int64_t last = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, std::regex("([0-9]+) (.*)"))) << line;
        const int64_t us = std::stoll(m[1]);
        EXPECT_GE(us, last);
        last = us;
        out.push_back(m[2]);
    }
    return out;
}

TEST(DeviceSim, OperationsBecomeTraceLines) {
    const std::string path = ::testing::TempDir() + "/rix-devsim-" + std::to_string(getpid());
    // A trace left by an earlier process with the same id must not mix into the comparison below.
    unlink(path.c_str());
    setenv("RIX_DEVICE_SIM", path.c_str(), 1);
    ASSERT_TRUE(DeviceSim::InstallFromEnvironment("test"));
    // The variable is needed just for the installation; the devices opened below are simulated
    // although it is already gone.
    unsetenv("RIX_DEVICE_SIM");
    bool warned = false;
    // A simulated run must be visible to the user. The search is for the variable's name, so the
    // rest of the wording may change.
    for (const std::string& w : WarningHolder::GetWarnings()) {
        warned |= w.find("RIX_DEVICE_SIM") != std::string::npos;
    }
    EXPECT_TRUE(warned);

    {
        I2CUtils chip(2, 0x40);
        const uint8_t block[4] = {0, 0, 0xcc, 0x07};
        // The block starts at register 6, so 0xcc lands in register 8 and 0x07 in 9. Register 10
        // was not written and reads 0.
        EXPECT_EQ(chip.writeBlockData(6, block, 4), 0);
        EXPECT_EQ(chip.readByteData(8), 0xcc);
        EXPECT_EQ(chip.readByteData(10), 0);

        Json::Value g;
        g["gpio"] = 511;
        g["pwm"] = 1;
        GPIOOutput pwm(0, 1);
        ASSERT_TRUE(pwm.Init(g));
        unsigned char v = 128;
        // The set-up period is 25500, 100 steps per channel value, so 128 becomes 12800.
        pwm.SendData(&v);
        // 511 was accepted above and 512 is refused, without adding a line to the trace.
        g["gpio"] = 512;
        GPIOOutput none(0, 1);
        EXPECT_FALSE(none.Init(g)); // validation is unchanged

        auto spi = SPIUtils::Open(1, 2000000);
        uint8_t bytes[6] = {1, 2, 3, 0xab, 0xcd, 0xef};
        // Chip select is held after the first part, so both sends join into one tx line of six
        // bytes.
        EXPECT_EQ(spi->send(bytes, 3, true), 0);
        EXPECT_EQ(spi->send(bytes + 3, 3, false), 0);
    }
    EXPECT_EQ(Lines(path), (std::vector<std::string>{
                               "i2c 2 40 open",
                               "i2c 2 40 w 06 0000cc07",
                               "i2c 2 40 r 08 cc",
                               "i2c 2 40 r 0a 00",
                               "gpio 511 pwm-setup 25500",
                               "gpio 511 pwm 0",
                               "gpio 511 pwm 12800",
                               "spi 0.1 open 2000000",
                               "spi 0.1 tx 010203abcdef",
                           }));
    // The factories and the pin registry are process-wide, so later tests would otherwise still
    // meet the simulated devices.
    SPIUtils::setFactory(nullptr);
    I2CUtils::setFactory(nullptr);
    PinCapabilities::InitGPIO("test", nullptr);
    unlink(path.c_str());
}

} // namespace
