// The GPIO and shift-register outputs over a recording pin provider.

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FakeGPIO.h"
#include "channeloutput/GPIO595Output.h"
#include "channeloutput/GPIOOutput.h"

namespace {

using Ops = std::vector<std::string>;

TEST(GPIOOutput, OnOffAndPWMWithInvert) {
    // With PWM the value is channel × 100, and inverted it is 25500 minus that: 128 gives 12800 or
    // 12700. Without PWM, 128 already counts as on. Set-up drives the off level, which is 1 when
    // inverted.
    struct Case {
        bool pwm;
        int invert;
        Ops setup;
        Ops sent; // for channel values 0, 128, 255
    } cases[] = {
        {false, 0, {"3 mode gpio out", "3 set 0"}, {"3 set 0", "3 set 1", "3 set 1"}},
        {false, 1, {"3 mode gpio out", "3 set 1"}, {"3 set 1", "3 set 0", "3 set 0"}},
        {true, 0, {"4 pwm-setup 25500", "4 pwm 0"}, {"4 pwm 0", "4 pwm 12800", "4 pwm 25500"}},
        {true, 1, {"4 pwm-setup 25500", "4 pwm 25500"}, {"4 pwm 25500", "4 pwm 12700", "4 pwm 0"}},
    };
    for (const Case& c : cases) {
        // Declared before the output, so the pins and their log are still there when the output is
        // destroyed.
        FakePins pins;
        Json::Value config;
        // The fake offers PWM on even pins, hence pin 4 for the PWM cases.
        config["gpio"] = c.pwm ? 4 : 3;
        config["invert"] = c.invert;
        config["softPWM"] = c.pwm ? 0 : 1;
        config["pwm"] = c.pwm ? 1 : 0; // overrides "softPWM"
        GPIOOutput out(0, 1);
        ASSERT_TRUE(out.Init(config));
        EXPECT_EQ(pins.log.take(), c.setup) << c.pwm << c.invert;
        for (unsigned char v : {0, 128, 255}) {
            out.SendData(&v);
        }
        EXPECT_EQ(pins.log.take(), c.sent) << c.pwm << c.invert;
    }
}

TEST(GPIOOutput, MissingPinsAndPinsWithoutPWMAreRefused) {
    FakePins pins;
    // In order: no key at all, a number given as text, a pin past the provider's 32, a negative
    // pin, and an odd pin that exists but has no PWM.
    struct Case {
        Json::Value gpio;
        int pwm;
    } cases[] = {{Json::Value(), 0}, {"3", 0}, {99, 0}, {-1, 0}, {3, 1}};
    for (const Case& c : cases) {
        Json::Value config;
        if (!c.gpio.isNull()) {
            config["gpio"] = c.gpio;
        }
        config["pwm"] = c.pwm;
        GPIOOutput out(0, 1);
        EXPECT_FALSE(out.Init(config)) << c.gpio.toStyledString();
    }
    EXPECT_TRUE(pins.log.take().empty()) << "no pin 0 for an absent key";
}

Json::Value Chain(bool withLatch) {
    Json::Value c;
    c["clockPin"] = 10;
    c["dataPin"] = 11;
    if (withLatch) {
        c["latchPin"] = 12;
    }
    return c;
}

TEST(GPIO595Output, SixteenChannelsShiftOutLastFirst) {
    FakePins pins;
    GPIO595Output out(0, 16);
    ASSERT_TRUE(out.Init(Chain(true)));
    // The idle state is clock and data low with the latch high.
    EXPECT_EQ(pins.log.take(), (Ops{"10 mode gpio out", "11 mode gpio out", "12 mode gpio out",
                                    "10 set 0", "11 set 0", "12 set 1"}));
    // Just channel 0 is on, so its place in the bit stream shows the shift order.
    unsigned char frame[16] = {1};
    out.SendData(frame);
    Ops ops;
    // The operations may arrive after SendData returns, so they are collected for up to 400 × 2 ms
    // and the loop ends early once all 50 are there.
    for (int i = 0; i < 400 && ops.size() < 50; ++i) {
        Ops o = pins.log.take();
        ops.insert(ops.end(), o.begin(), o.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    out.Close();
    ASSERT_EQ(ops.size(), 50u); // latch, 16 × (data, clock up, clock down), latch
    EXPECT_EQ(ops.front(), "12 set 0");
    EXPECT_EQ(ops.back(), "12 set 1");
    // Decode: the data line's level at each rising clock edge.
    bool data = false;
    std::vector<bool> bits;
    // Plays the part of the shift register: it remembers the last data level and takes it over
    // when the clock rises.
    for (const std::string& op : ops) {
        if (op.rfind("11 set ", 0) == 0) {
            data = op.back() == '1';
        } else if (op == "10 set 1") {
            bits.push_back(data);
        }
    }
    ASSERT_EQ(bits.size(), 16u);
    // The last channel goes out first, so channel 0 is the 16th pulse, index 15.
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(bits[i], i == 15) << "clock pulse " << i + 1;
    }
}

// Clock and data pins are valid here, yet the refusal must come before either is configured.
TEST(GPIO595Output, WithoutLatchPinIsInvalid) {
    FakePins pins;
    GPIO595Output out(0, 16);
    EXPECT_FALSE(out.Init(Chain(false)));
    EXPECT_TRUE(pins.log.take().empty());
}

} // namespace
