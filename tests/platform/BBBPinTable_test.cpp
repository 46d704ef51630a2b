// The BeagleBone Black's pin table behind the pin registry (by the board's
// model, or RIX_BOARD=bbb),
// and its pins' mode selection over a fake pin-multiplexing tree and a
// recording GPIO backend.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "BBBPinTable.h"
#include "FakeGpio.h"
#include "PinCapabilities.h"
#include "PlatformTestUtil.h"

namespace {

class BBBPinsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto fake = std::make_unique<FakeGpioChips>();
        for (int chip = 0; chip < 4; ++chip) {
            fake->names[chip].assign(32, "");
        }
        chips = fake.get();
        SetGpioBackend(std::move(fake));
        setenv("RIX_BOARD", "bbb", 1);
        PinCapabilities::InitGPIO("test", std::make_unique<BBBPinProvider>());
    }
    void TearDown() override {
        PinCapabilities::InitGPIO("test", nullptr);
        SetGpioBackend(nullptr);
        unsetenv("RIX_BOARD");
    }
    FakeGpioChips* chips = nullptr;
};

TEST_F(BBBPinsTest, PinsByNameAndByKernelNumber) {
    struct Row {
        const char* name;
        int gpio, bank, bit, pru;
    };
    const Row rows[] = {
        {"P8-03", 38, 1, 6, -1},  {"P9-11", 30, 0, 30, -1}, {"P8-11", 45, 1, 13, 15},
        {"P8-45", 70, 2, 6, 0},   {"P8-30", 89, 2, 25, 11}, {"P9-31", 110, 3, 14, 0},
        {"P9-92", 114, 3, 18, 4}, {"P9-42", 7, 0, 7, -1},   {"P8-20", 63, 1, 31, 13},
    };
    for (const Row& r : rows) {
        const PinCapabilities* pin = PinCapabilities::getPinByName(r.name).ptr();
        ASSERT_NE(pin, nullptr) << r.name;
        EXPECT_EQ(pin->kernelGpio, r.gpio) << r.name;
        EXPECT_EQ(pin->gpioBank, r.bank) << r.name;
        EXPECT_EQ(pin->gpioBit, r.bit) << r.name;
        EXPECT_EQ(pin->pruPin, r.pru) << r.name;
        EXPECT_EQ(pin->gpioChip, r.bank) << r.name;
        EXPECT_EQ(pin->gpioLine, (unsigned)r.bit) << r.name;
        EXPECT_EQ(PinCapabilities::getPinByGPIO(r.gpio).ptr(), pin) << r.name;
    }
    // Every row keeps kernel number = 32 x bank + bit and names one pin.
    size_t count = 0;
    const BBBPinRow* all = BBBPinRows(count);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(FindBBBPinByGPIO(all[i].kernelGpio()), &all[i]) << all[i].name;
        EXPECT_EQ(FindBBBPinByName(all[i].name), &all[i]);
    }
    EXPECT_EQ(PinCapabilities::getPinNames().size(), count);
    EXPECT_EQ(PinCapabilities::getPinNames().front(), "P8-03");

    // Power and ground pins, names of another form and numbers no header pin has.
    for (const char* name : {"P8-01", "P9-32", "P8-47", "P8_03", "", "GPIO38"}) {
        EXPECT_EQ(PinCapabilities::getPinByName(name).ptr(), nullptr) << name;
    }
    for (int gpio : {-1, 0, 1, 128, 1000}) {
        EXPECT_EQ(PinCapabilities::getPinByGPIO(gpio).ptr(), nullptr) << gpio;
    }
}

// Without the hook the device tree's model decides: the Black and Green
// boards get the table, a PocketBeagle (said once) and any other machine
// none.
TEST_F(BBBPinsTest, TheBoardsModelGivesTheTable) {
    unsetenv("RIX_BOARD");
    size_t rows = 0;
    BBBPinRows(rows);
    struct Case {
        const char* model; // null: no device tree
        bool table;
    } cases[] = {
        {"TI AM335x BeagleBone Black", true},
        {"TI AM335x BeagleBone Black Wireless\n", true},
        {"TI AM335x BeagleBone Green Wireless", true},
        {"TI AM335x PocketBeagle", false},
        {"TI AM335x BeagleBone Blue", false},
        {"Raspberry Pi 4 Model B Rev 1.4", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model ? c.model : "no device tree");
        PlatformSandbox box;
        if (c.model) {
            WriteFile(box.sys("/proc/device-tree/model"), std::string(c.model) + '\0');
        }
        testing::internal::CaptureStdout();
        PinCapabilities::InitGPIO("test", std::make_unique<BBBPinProvider>());
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(PinCapabilities::getPinNames().size(), c.table ? rows : 0u);
        EXPECT_EQ(PinCapabilities::getPinByName("P9-31").ptr() != nullptr, c.table);
        const bool pocket = c.model && std::string(c.model).find("PocketBeagle") != std::string::npos;
        size_t mentions = 0;
        for (size_t at = said.find("PocketBeagle"); at != std::string::npos;
             at = said.find("PocketBeagle", at + 1)) {
            ++mentions;
        }
        EXPECT_EQ(mentions, pocket ? 1u : 0u) << said;
    }

    // Another hook value names no board: none, whatever the machine.
    PlatformSandbox box;
    WriteFile(box.sys("/proc/device-tree/model"), "TI AM335x BeagleBone Black");
    setenv("RIX_BOARD", "pocket", 1);
    PinCapabilities::InitGPIO("test", std::make_unique<BBBPinProvider>());
    EXPECT_TRUE(PinCapabilities::getPinNames().empty());
}

TEST_F(BBBPinsTest, ModesGoToThePinsMultiplexerAndGpioModesRequestTheLine) {
    const PinCapabilities& p803 = PinCapabilities::getPinByName("P8-03");
    const PinCapabilities& p931 = PinCapabilities::getPinByName("P9-31");
    {
        // No multiplexer here: logged and false; the line is still set up.
        PlatformSandbox box;
        EXPECT_FALSE(p803.configPin("gpio", true));
        EXPECT_EQ(chips->log, std::vector<std::string>{"output0 1:6"});
        EXPECT_FALSE(p931.configPin("pruout", true));
    }
    chips->log.clear();
    PlatformSandbox box;
    const std::string mux = "/sys/devices/platform/ocp/ocp:";
    WriteFile(box.sys(mux + "P8_03_pinmux/state"), "");
    WriteFile(box.sys(mux + "P9_31_pinmux/state"), "");
    EXPECT_TRUE(p803.configPin("gpio_pu", false));
    EXPECT_EQ(ReadFile(box.sys(mux + "P8_03_pinmux/state")), "gpio_pu\n");
    EXPECT_TRUE(p931.configPin("pruout", true));
    EXPECT_EQ(ReadFile(box.sys(mux + "P9_31_pinmux/state")), "pruout\n");
    // Only GPIO modes touch the line.
    EXPECT_EQ(chips->log, std::vector<std::string>{"input2 1:6"});
    // A mode from a file that is no plain word never reaches the kernel.
    WriteFile(box.sys(mux + "P9_31_pinmux/state"), "");
    EXPECT_FALSE(p931.configPin("gpio\ndefault", true));
    EXPECT_FALSE(p931.configPin("", true));
    EXPECT_EQ(ReadFile(box.sys(mux + "P9_31_pinmux/state")), "");
}

} // namespace
