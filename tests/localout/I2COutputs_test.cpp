// The MCP23017 and PCA9685 outputs over a recording I2C fake: chip set-up,
// the register bytes of each frame, configuration refusals, and the back-off
// of a failing or hanging bus with a stepped clock.

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "FakeI2C.h"
#include "WarningHolder.h"
#include "channeloutput/MCP23017Output.h"
#include "channeloutput/PCA9685Output.h"

namespace {

using Ops = std::vector<std::string>;

// Replaces the output's time source with a plain number, so the back-off tests can step through
// many seconds without sleeping. The function captures this object's address, so a Clocked output
// has to stay where it was built.
template <class Base> class Clocked : public Base {
public:
    Clocked(unsigned start, unsigned count) : Base(start, count) {
        this->nowMS = [this] { return now; };
    }
    // In milliseconds; it moves just when a test or a failure callback changes it.
    int64_t now = 100000;
};
using MCP = Clocked<MCP23017Output>;
using PCA = Clocked<PCA9685Output>;

// Looks for the whole text, not a part of it.
bool HasWarning(const std::string& text) {
    auto w = WarningHolder::GetWarnings();
    return std::find(w.begin(), w.end(), text) != w.end();
}

Json::Value Mcp(const Json::Value& id) {
    Json::Value c;
    c["type"] = "MCP23017";
    c["deviceID"] = id;
    return c;
}

// The address is decimal text here: "39" is 0x27. Set-up ends with zero in both direction
// registers, which makes the pins outputs.
TEST(MCP23017, SetUpThenBothPortsEveryFrame) {
    FakeI2CBus bus;
    bus.install();
    MCP out(0, 10);
    ASSERT_TRUE(out.Init(Mcp("39")));
    EXPECT_EQ(bus.bus, 1);
    EXPECT_EQ(bus.address, 0x27);
    EXPECT_EQ(bus.takeOps(), (Ops{"w 0a 20", "w 00 00", "w 01 00"}));
    // Channels 0 and 7 are bits 0 and 7 of the first port, 0x81; channel 9 is bit 1 of the second
    // port, 0x02. Any value above zero in this frame switches its pin on.
    unsigned char frame[10] = {1, 0, 0, 0, 0, 0, 0, 255, 0, 1};
    out.SendData(frame);
    // An unchanged frame is written again in full, unlike on the PCA9685.
    out.SendData(frame);
    EXPECT_EQ(bus.takeOps(), (Ops{"w 12 81", "w 13 02", "w 12 81", "w 13 02"}));
}

TEST(MCP23017, AddressesOutsideTheChipsAreRefused) {
    FakeI2CBus bus;
    bus.install();
    // One above the range (40 is 0x28), one below it, hexadecimal text, and no address at all.
    for (const Json::Value& id : {Json::Value("40"), Json::Value(0x1F), Json::Value("0x20"),
                                  Json::Value()}) {
        MCP out(0, 16);
        EXPECT_FALSE(out.Init(Mcp(id))) << id.toStyledString();
    }
    EXPECT_TRUE(bus.ops.empty());
    // The address is now valid (32 is 0x20), so the refusal comes from the device that does not
    // open.
    bus.opens = false;
    MCP out(0, 16);
    EXPECT_FALSE(out.Init(Mcp(32)));
}

Json::Value Pca(int frequency) {
    Json::Value c;
    c["type"] = "PCA9685";
    c["deviceID"] = 0x40;
    c["frequency"] = frequency;
    return c;
}

TEST(PCA9685, PrescaleAndFrequencyBounds) {
    // The prescale has to fit one register byte. 24 Hz still does with 254, while 23 Hz would need
    // more than 255 and is refused. At the fast end the result does not drop below 3.
    struct Case {
        int hz;
        int prescale; // -1: refused
    } cases[] = {{50, 122}, {1600, 4}, {3000, 3}, {24, 254}, {23, -1}, {0, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(PCA9685Output::PrescaleFor(c.hz), c.prescale) << c.hz;
    }
    FakeI2CBus bus;
    bus.install();
    PCA absent(0, 16);
    // A missing frequency is refused, not replaced by a default, and like the too low one it must
    // leave the bus untouched.
    Json::Value noFrequency = Pca(50);
    noFrequency.removeMember("frequency");
    EXPECT_FALSE(absent.Init(noFrequency));
    PCA slow(0, 16);
    EXPECT_FALSE(slow.Init(Pca(23)));
    EXPECT_TRUE(bus.ops.empty());
}

TEST(PCA9685, ChipSetUpKeepsModeBits) {
    FakeI2CBus bus;
    bus.install();
    // The mode register starts with 0x10, the sleep bit, and 0x01 set. The chip takes a new
    // prescale just while asleep, so register fe is written (0x7a is 122) before the final mode.
    // That mode, a1, keeps 0x01, drops the sleep bit and adds 0x80 and 0x20. The last two reads
    // fetch both registers back.
    bus.regs[0] = 0x11;
    PCA out(0, 16);
    ASSERT_TRUE(out.Init(Pca(50)));
    EXPECT_EQ(bus.bus, 1);
    EXPECT_EQ(bus.takeOps(),
              (Ops{"r 00", "w 00 11", "w fe 7a", "w 00 11", "w 00 a1", "r 00", "r fe"}));
}

TEST(PCA9685, DeviceNames) {
    // Bus numbers up to 255 are taken, with or without /dev/ in front. The whole name must match,
    // so trailing characters, other paths and a second minus sign give -1.
    struct Case {
        const char* name;
        int bus;
    } cases[] = {{"i2c-2", 2},   {"isc-1", 1},     {"/dev/i2c-255", 255}, {"i2c-256", -1},
                 {"i2c-", -1},   {"i2c-1x", -1},   {"../i2c-1", -1},      {"/dev/i2c-1/..", -1},
                 {"spidev0.0", -1}, {"i2c--1", -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(PCA9685Output::BusOfDevice(c.name), c.bus) << c.name;
    }
    FakeI2CBus bus;
    bus.install();
    Json::Value c = Pca(50);
    // An empty device name falls back to bus 1.
    c["device"] = "";
    PCA def(0, 1);
    ASSERT_TRUE(def.Init(c));
    EXPECT_EQ(bus.bus, 1);
    // One address below and one above those accepted; 0x40 passes just before.
    for (int address : {0x02, 0x78}) {
        c["deviceID"] = address;
        PCA out(0, 1);
        EXPECT_FALSE(out.Init(c)) << address;
    }
}

// At 50 Hz a period is 20000 µs and spans 4095 counts, with fractions cut off: 1000 µs gives
// 204.75, so 204; 1500 gives 307 and 2000 gives 409.
TEST(PCA9685, MicrosecondRangesAreConvertedInSixtyFourBits) {
    FakeI2CBus bus;
    bus.install();
    Json::Value c = Pca(50);
    c["asUsec"] = 1;
    Json::Value port;
    port["min"] = 1000;
    port["max"] = 2000; // center defaults to 1500 µs before conversion
    c["ports"].append(port);
    // 600000 µs would be 122850 counts and is limited to 4095; the negative center is raised to 0.
    // An int would overflow in the product before the limit could apply.
    Json::Value huge;
    huge["min"] = 600000; // 50 × 600000 × 4095 is past int range
    huge["max"] = 0;
    huge["center"] = -5;
    c["ports"].append(huge);
    PCA out(0, 16);
    ASSERT_TRUE(out.Init(c));
    EXPECT_EQ(out.port(0).min, 204);
    EXPECT_EQ(out.port(0).center, 307);
    EXPECT_EQ(out.port(0).max, 409);
    EXPECT_EQ(out.port(1).min, 4095);
    EXPECT_EQ(out.port(1).center, 0);
    EXPECT_EQ(out.port(1).max, 0);
    EXPECT_EQ(out.port(2).min, 204); // absent port: the defaults, converted
}

// One port, min 1000, center 1500, max 2000 counts, per data type and zero
// behaviour; "" means the port is not written.
TEST(PCA9685, DataTypesAndZeroBehaviours) {
    // A written block is two zero bytes and then the count, low byte first: 1996 is 0x07CC, so
    // cc07. Values up to 0x8000 run from min to center and higher ones from center to max: 0xFF00
    // gives 1500 + 32512 × 500 / 32767 = 1996.
    struct Case {
        int dataType;
        int zeroBehavior;
        std::vector<unsigned char> channels;
        const char* block;
    } cases[] = {
        {0, 0, {255}, "0000cc07"},       // 0xFF00 → 1996
        {0, 0, {0}, ""},                 // holds its last output
        {0, 1, {0}, "0000e803"},         // mapped: min
        {1, 1, {0}, "0000d007"},         // reversed to 0xFFFF: max
        {1, 0, {255}, "0000eb03"},       // 0x00FF reversed: 1003
        {0, 2, {0}, "0000dc05"},         // center
        {0, 3, {0}, "00000000"},         // off
        {0, 7, {0}, "0000e803"},         // other: min
        {2, 0, {0x00, 0x80}, "0000dc05"}, // 0x8000 two channels: center
        {3, 1, {0xFF, 0xFF}, "0000e803"}, // 0xFFFF reversed to 0: mapped, min
        {4, 0, {0}, ""},                 // type 4 zero takes the behaviour
        {4, 2, {0}, "0000dc05"},
        {4, 0, {255}, "0000eb03"},       // unscaled: 1000 + 255 × 500 / 32767
    };
    for (const Case& k : cases) {
        FakeI2CBus bus;
        bus.install();
        Json::Value c = Pca(50);
        Json::Value port;
        port["min"] = 1000;
        port["max"] = 2000;
        port["dataType"] = k.dataType;
        port["zeroBehavior"] = k.zeroBehavior;
        c["ports"].append(port);
        // The channel count follows the data, one byte or two, so the output covers just port 0.
        PCA out(0, (unsigned)k.channels.size());
        ASSERT_TRUE(out.Init(c));
        // Drops the set-up traffic, leaving what the frame itself causes.
        bus.takeOps();
        std::vector<unsigned char> frame = k.channels;
        out.SendData(frame.data());
        Ops want;
        if (*k.block) {
            want.push_back(std::string("w 06 ") + k.block);
        }
        EXPECT_EQ(bus.takeOps(), want) << "type " << k.dataType << " zero " << k.zeroBehavior;
    }
}

TEST(PCA9685, OnlyChangedPortsAreWritten) {
    FakeI2CBus bus;
    bus.install();
    PCA out(0, 3);
    ASSERT_TRUE(out.Init(Pca(50)));
    bus.takeOps();
    // With the default range these three values give three different counts, and the first frame
    // writes every port.
    unsigned char frame[3] = {255, 0x80, 1};
    out.SendData(frame);
    EXPECT_EQ(bus.takeOps().size(), 3u);
    out.SendData(frame);
    EXPECT_TRUE(bus.takeOps().empty());
    // 0x81 is scaled to 0x8100, 256 above the middle: 1500 + 256 × 500 / 32767 gives 1503, or
    // 0x05DF. Each port takes four registers from 6 on, so port 1 starts at 0x0a.
    frame[1] = 0x81;
    out.SendData(frame);
    EXPECT_EQ(bus.takeOps(), (Ops{"w 0a 0000df05"}));
}

// A bus that fails (or hangs one second per transaction): one failed
// transaction per retry step at 1, 2, 4 … 30 s; on recovery the chip is set
// up again, every port rewritten and the warning removed.
TEST(PCA9685, FailingAndHangingBusesBackOff) {
    for (bool hangs : {false, true}) {
        FakeI2CBus bus;
        bus.install();
        PCA out(0, 2);
        ASSERT_TRUE(out.Init(Pca(50)));
        unsigned char frame[2] = {255, 128};
        out.SendData(frame);
        bus.takeOps();
        bus.failing = true;
        if (hangs) {
            // The clock moves on during the failing transaction itself. The wait must therefore
            // count from its end; counted from its start, the first 1000 ms would already be over
            // and the next frame would hang again.
            bus.onFailure = [&] { out.now += 1000; };
        }
        // An unchanged frame would write nothing, so a value has to change for the bus to be used
        // and fail.
        frame[0] = 200;
        out.SendData(frame);
        EXPECT_EQ(bus.failures, 1);
        EXPECT_TRUE(HasWarning("PCA9685 isc-1 0x40: I2C transfers failing"));
        // The waits tried are 1, 2, 4, 8 and 16 s, then 30 s twice, since doubling 16 would pass
        // the limit.
        int64_t delay = 1000;
        for (int step = 0; step < 7; ++step) {
            const int before = bus.failures;
            // The clock moves 40 ms in all here, well inside even the shortest wait, so none of
            // these frames may touch the bus.
            for (int f = 0; f < 40; ++f) { // 40 frames at 25 ms inside the wait
                out.now += 1;
                out.SendData(frame);
            }
            EXPECT_EQ(bus.failures, before) << "step " << step;
            // Now the full wait has passed since the last failure, and exactly one more
            // transaction may fail.
            out.now += delay;
            out.SendData(frame);
            EXPECT_EQ(bus.failures, before + 1) << "step " << step;
            delay = std::min<int64_t>(delay * 2, 30000);
        }
        EXPECT_EQ(delay, 30000);
        bus.failing = false;
        out.now += delay;
        bus.takeOps();
        out.SendData(frame);
        Ops ops = bus.takeOps();
        // Seven set-up transactions, then one write for each of the two ports. Port 1 is included
        // although its value did not change, because the chip may have lost its registers.
        ASSERT_EQ(ops.size(), 9u);
        EXPECT_EQ(ops[0], "r 00");
        EXPECT_EQ(ops[7].substr(0, 5), "w 06 ");
        EXPECT_EQ(ops[8].substr(0, 5), "w 0a ");
        EXPECT_FALSE(HasWarning("PCA9685 isc-1 0x40: I2C transfers failing"));
        // After recovery the rule of writing just changed ports holds again.
        out.SendData(frame);
        EXPECT_TRUE(bus.takeOps().empty());
    }
}

TEST(MCP23017, FailingBusBacksOffAndSetsUpAgain) {
    FakeI2CBus bus;
    bus.install();
    MCP out(0, 16);
    ASSERT_TRUE(out.Init(Mcp(0x20)));
    bus.takeOps();
    bus.failing = true;
    unsigned char frame[16] = {1};
    out.SendData(frame);
    // 999 ms after the failure is still inside the first wait, so the count stays at 1. It also
    // shows that the first frame stopped at its first failed write and did not go on to the second
    // port.
    out.now += 999;
    out.SendData(frame);
    EXPECT_EQ(bus.failures, 1);
    EXPECT_TRUE(HasWarning("MCP23017 i2c-1 0x20: I2C transfers failing"));
    bus.failing = false;
    // This makes exactly 1000 ms, at which the retry is already due.
    out.now += 1;
    out.SendData(frame);
    // The three set-up writes come before the frame's data, as they did in Init.
    EXPECT_EQ(bus.takeOps(), (Ops{"w 0a 20", "w 00 00", "w 01 00", "w 12 01", "w 13 00"}));
    EXPECT_FALSE(HasWarning("MCP23017 i2c-1 0x20: I2C transfers failing"));
}

} // namespace
