/*
 * Feeds sensor code with files below the sandbox root and with a recorded I2C bus, then checks the
 * values and the text it reports. Each test writes its files first, since detection and
 * configuration look at them, then adds sensors or sources and calls report(). The sensor list is
 * a singleton, so the fixture closes it after each test. Some tests use a source directly to look
 * at single channels and transfers.
 */
#include "Sensors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FakeI2C.h"
#include "PlatformTestUtil.h"
#include "SensorSources.h"
#include "common.h"

namespace {

class SensorsTest : public ::testing::Test {
protected:
    // Runs before box is destroyed, so the sensors are closed while their files still exist.
    void TearDown() override { Sensors::INSTANCE.CloseAll(); }
    Json::Value report() {
        Json::Value out;
        Sensors::INSTANCE.reportSensors(out);
        return out;
    }
    std::string iio(const std::string& rest) { return box.sys("/sys/bus/iio/devices/iio:device0" + rest); }
    PlatformSandbox box;
};

Json::Value parse(const std::string& text) {
    return LoadJsonFromString(text);
}

} // namespace

TEST_F(SensorsTest, ThermalZonesAndLabels) {
    WriteFile(box.sys("/sys/class/thermal/thermal_zone0/temp"), "41230\n");
    WriteFile(box.sys("/sys/class/thermal/thermal_zone0/type"), "cpu-thermal\n");
    WriteFile(box.sys("/sys/class/thermal/thermal_zone1/temp"), "50000\n");
    // The type is written with a hyphen for zone 0 and an underscore here; both forms must lead to
    // the short label.
    WriteFile(box.sys("/sys/class/thermal/thermal_zone1/type"), "gpu_thermal\n");
    // Zone 2 is missing, and the search ends at the first gap, so this zone must not show up: two
    // sensors, not three.
    WriteFile(box.sys("/sys/class/thermal/thermal_zone3/temp"), "1\n");
    Sensors::INSTANCE.DetectHWSensors();
    Json::Value r = report();
    ASSERT_EQ(r["sensors"].size(), 2u);
    EXPECT_EQ(r["sensors"][0]["label"].asString(), "CPU: ");
    // 41230 thousandths are 41.23 degrees; with no precision given the text has one digit, while
    // the value keeps them all.
    EXPECT_EQ(r["sensors"][0]["formatted"].asString(), "41.2");
    EXPECT_DOUBLE_EQ(r["sensors"][0]["value"].asDouble(), 41.23);
    EXPECT_EQ(r["sensors"][0]["valueType"].asString(), "Temperature");
    EXPECT_EQ(r["sensors"][1]["label"].asString(), "GPU: ");
}

TEST_F(SensorsTest, NoZoneZeroNoSensorAndEmptyReport) {
    // Without zone 0 the search ends at once. The report then has no "sensors" key at all, rather
    // than an empty array.
    WriteFile(box.sys("/sys/class/thermal/thermal_zone1/temp"), "50000\n");
    Sensors::INSTANCE.DetectHWSensors();
    EXPECT_FALSE(report().isMember("sensors"));
}

TEST_F(SensorsTest, AnalogueInputAndPrecision) {
    WriteFile(iio("/in_voltage3_raw"), "4095\n");
    // The second entry is dropped because its address is more than a channel number, which leaves
    // two sensors.
    Sensors::INSTANCE.addSensors(parse(R"([
        {"type":"ain","address":"3","label":"V","precision":3,"prefix":"<","postfix":">"},
        {"type":"ain","address":"3/../../x","label":"bad"},
        {"type":"ain","address":"3","min":0,"max":12.6,"precision":0}
    ])"));
    Json::Value r = report();
    ASSERT_EQ(r["sensors"].size(), 2u);
    // With no limits given the range is 0 to 100, and one is added to the span: 101 * 4095 / 4096
    // = 100.9753, cut to three digits.
    EXPECT_EQ(r["sensors"][0]["formatted"].asString(), "<100.975>");
    // 0 + 13.6 * 4095 / 4096 = 13.5966...: "14" with no digits.
    EXPECT_EQ(r["sensors"][1]["formatted"].asString(), "14");
}

TEST_F(SensorsTest, I2CSensorChecksAndFiles) {
    // The script logs its arguments and prints a row containing 48, which is what tells the probe
    // that the device answers.
    box.fakeProgram("i2cdetect", "echo \"$@\" >> '" + box.bin + "/probe.log'; echo '40: 48'");
    WriteFile(box.sys("/sys/bus/i2c/devices/i2c-2/new_device"), "");
    // The entry below names hwmon0 but the file is under hwmon3, so the reading works only if the
    // other hwmon directories are searched.
    WriteFile(box.sys("/sys/class/hwmon/hwmon3/temp1_input"), "25500\n");
    // Only the last entry is kept. The others fail on text after the address, an address below the
    // valid range, and a driver name with a space in it. "48" without a prefix is read as hex.
    Sensors::INSTANCE.addSensors(parse(R"([
        {"type":"i2c","address":"0x48; reboot","driver":"lm75","path":"/sys/class/hwmon/hwmon0/temp1_input"},
        {"type":"i2c","address":"0x02","driver":"lm75"},
        {"type":"i2c","address":"0x48","driver":"lm75 0x49","path":"/x"},
        {"type":"i2c","address":"48","driver":"lm75","multiplier":0.001,
         "path":"/sys/class/hwmon/hwmon0/temp1_input","label":"T"}
    ])"));
    ASSERT_EQ(Sensors::INSTANCE.sensorCount(), 1u);
    EXPECT_EQ(ReadFile(box.sys("/sys/bus/i2c/devices/i2c-2/new_device")), "lm75 0x48");
    EXPECT_NE(ReadFile(box.bin + "/probe.log").find("-y -r 2 0x48 0x48"), std::string::npos);
    // 25500 * 0.001 = 25.5.
    EXPECT_EQ(report()["sensors"][0]["formatted"].asString(), "25.5");
}

TEST_F(SensorsTest, LM75RegisterThroughI2C) {
    // The device has to show up in the probe; as the path /none does not exist, the reading comes
    // from register 0 over I2C.
    box.fakeProgram("i2cdetect", "echo '40: 48'");
    FakeI2CBus fake;
    fake.install();
    fake.words[0] = 0x00E7; // first byte 0xE7, second 0x00
    Sensors::INSTANCE.addSensors(parse(R"([{"type":"i2c","address":"0x48","driver":"lm75","path":"/none"}])"));
    Json::Value r = report();
    // The first byte is a signed whole number of degrees: 0xE7 is 231, and 231 - 256 = -25.
    EXPECT_DOUBLE_EQ(r["sensors"][0]["value"].asDouble(), -25.0);
    fake.words[0] = 0x8019; // 0x19 0x80: 25.5
    // The top bit of the second byte adds half a degree to the 25 in the first.
    EXPECT_DOUBLE_EQ(report()["sensors"][0]["value"].asDouble(), 25.5);
}

TEST_F(SensorsTest, ADS7828CommandsMeanAndCache) {
    FakeI2CBus fake;
    fake.install();
    for (int ch = 0; ch < 8; ++ch) {
        // The channel's lowest bit moves to the top of the three select bits. Channel 3 gives
        // binary 101, so 0x80 | 0x50 | 0x0C = 0xDC.
        int cmd = 0x80 | ((((ch & 1) << 2) | (ch >> 1)) << 4) | 0x0C;
        // The word read has the first wire byte in its low half, so the bytes are swapped: channel
        // 3 holds 300, 0x012C, stored as 0x2C01.
        fake.words[cmd] = ((ch * 100) & 0xFF) << 8 | ((ch * 100) >> 8); // MSB first on the wire
    }
    // Channel 7's command fails: no reading, not a zero in the mean.
    fake.words.erase(0xFC);
    Sensors::INSTANCE.addSensorSources(parse(R"([
        {"type":"ads7828","id":"adc","i2cBus":2,"i2cAddress":"49","internalRefVoltage":true},
        {"type":"ads7830","id":"adc8","i2cBus":1,"i2cAddress":73},
        {"type":"nothing","id":"x"}
    ])"));
    auto* adc = dynamic_cast<ADS7828Sensor*>(Sensors::INSTANCE.getSensorSource("adc"));
    auto* adc8 = dynamic_cast<ADS7828Sensor*>(Sensors::INSTANCE.getSensorSource("adc8"));
    ASSERT_TRUE(adc && adc8);
    // The text "49" is read as hex while the JSON number 73 is taken as it is; both are 0x49.
    EXPECT_EQ(adc->address, 0x49);
    EXPECT_EQ(adc8->address, 0x49);
    EXPECT_EQ(adc8->bits, 8);
    EXPECT_EQ(Sensors::INSTANCE.getSensorSource("x"), nullptr);
    adc->update(false);
    {
        // Held only in this block: note() takes the same mutex, so keeping it across update()
        // would block the sampling.
        std::lock_guard<std::mutex> l(fake.lock);
        // Three sample sets of eight reads, in the converter's channel order.
        ASSERT_GE(fake.log.size(), 24u);
        const char* order[] = {"0x8C", "0xCC", "0x9C", "0xDC", "0xAC", "0xEC", "0xBC", "0xFC"};
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(fake.log[i], std::string("rwd 2 0x49 ") + order[i]);
        }
        fake.log.clear();
    }
    for (int ch = 0; ch < 7; ++ch) {
        EXPECT_EQ(adc->getValue(ch), ch * 100);
    }
    // A channel with no good reading and a channel past the last both give 0.
    EXPECT_EQ(adc->getValue(7), 0);
    EXPECT_EQ(adc->getValue(8), 0);
    // Right after: the kept sets are younger than 10 ms, one new set is read.
    adc->update(false);
    {
        std::lock_guard<std::mutex> l(fake.lock);
        EXPECT_EQ(fake.log.size() % 8, 0u);
        // One set is the usual case; up to three are allowed because on a slow machine the kept
        // sets may have grown too old by now.
        EXPECT_LE(fake.log.size(), 24u);
        fake.log.clear();
    }
    adc->update(true);
    std::lock_guard<std::mutex> l(fake.lock);
    // A forced update ignores the kept sets and reads three new ones: 3 * 8 = 24.
    EXPECT_EQ(fake.log.size(), 24u);
}

TEST_F(SensorsTest, IIODirectAndSourceSensors) {
    WriteFile(iio("/in_voltage0_raw"), "100\n");
    WriteFile(iio("/in_voltage5_raw"), "2001\n");
    Sensors::INSTANCE.addSensorSources(parse(R"([{"type":"iio","id":"iio","devId":0}])"));
    auto* src = dynamic_cast<IIOSensorSource*>(Sensors::INSTANCE.getSensorSource("iio"));
    ASSERT_TRUE(src);
    // The count is the highest channel plus one, so the gap between 0 and 5 is included. With no
    // buffer directory the source reads the raw files directly.
    EXPECT_EQ(src->channelCount(), 6);
    EXPECT_FALSE(src->isBuffered());
    Sensors::INSTANCE.addSensors(parse(R"([
        {"type":"sensor","sensor":"iio","channel":5,"scale":0.5,"offset":1,"label":"I"},
        {"type":"sensor","sensor":"iio","label":"no channel"},
        {"type":"sensor","sensor":"nosuch","channel":0,"label":"Z"}
    ])"));
    Json::Value r = report();
    // A sensor without a channel is dropped, but one whose source is unknown stays in the report
    // and reads 0.
    ASSERT_EQ(r["sensors"].size(), 2u);
    // The offset is taken off before scaling: (2001 - 1) * 0.5 = 1000.
    EXPECT_DOUBLE_EQ(r["sensors"][0]["value"].asDouble(), 1000.0);
    EXPECT_DOUBLE_EQ(r["sensors"][1]["value"].asDouble(), 0.0);
}

TEST_F(SensorsTest, IIOBufferedScans) {
    WriteFile(iio("/in_voltage0_raw"), "0");
    WriteFile(iio("/in_voltage1_raw"), "0");
    WriteFile(iio("/buffer/enable"), "");
    WriteFile(iio("/buffer/length"), "");
    WriteFile(iio("/scan_elements/in_voltage0_en"), "0");
    WriteFile(iio("/scan_elements/in_voltage1_en"), "0");
    MakeDirs(box.sys("/dev"));
    ASSERT_EQ(mkfifo(box.sys("/dev/iio:device0").c_str(), 0600), 0);
    // Keep a writer open so the source's non-blocking open succeeds.
    int rd = open(box.sys("/dev/iio:device0").c_str(), O_RDONLY | O_NONBLOCK);
    // A non-blocking open for writing fails on a FIFO that has no reader, so rd must be opened
    // first.
    int wr = open(box.sys("/dev/iio:device0").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(wr, 0);
    Json::Value cfg = parse(R"({"type":"iio","id":"b"})");
    {
        // Lives in its own block so that its destructor has run before the buffer file is checked
        // below.
        IIOSensorSource src(cfg);
        ASSERT_TRUE(src.isBuffered());
        // Channels are enabled before Init(), which sets up the scan from them.
        src.enable(0);
        src.enable(1);
        std::map<int, std::function<bool(int)>> cbs;
        src.Init(cbs);
        EXPECT_EQ(ReadFile(iio("/buffer/length")), "16");
        EXPECT_EQ(ReadFile(iio("/buffer/enable")), "1\n");
        EXPECT_EQ(src.scanChannels(), (std::vector<int>{0, 1}));
        // Five scans: channel 0 = 10, 50, 20, 30, 40 -> mean of 20, 30, 40.
        uint16_t scans[] = {10, 1, 50, 2, 20, 3, 30, 4, 40, 5};
        ASSERT_EQ(write(wr, scans, sizeof(scans)), (ssize_t)sizeof(scans));
        src.update(false);
        EXPECT_EQ(src.getValue(0), 30);
        // Channel 1 held 1 to 5. Using just the last three scans would give 4, so the 3 shows that
        // arrival order does not pick the samples.
        EXPECT_EQ(src.getValue(1), 3);
        // Two scans and half of a third: only the complete two count.
        uint16_t more[] = {100, 7, 200, 9, 999};
        ASSERT_EQ(write(wr, more, sizeof(more)), (ssize_t)sizeof(more));
        src.update(false);
        // (100 + 200) / 2 = 150, and for channel 1 (7 + 9) / 2 = 8; the lone 999 enters neither.
        EXPECT_EQ(src.getValue(0), 150);
        EXPECT_EQ(src.getValue(1), 8);
        // Nothing to read: unchanged, and no blocking.
        src.update(false);
        EXPECT_EQ(src.getValue(0), 150);
    }
    // The destructor switches the buffer off again.
    EXPECT_EQ(ReadFile(iio("/buffer/enable")), "0\n");
    close(wr);
    close(rd);
}

TEST_F(SensorsTest, AddressForms) {
    int a;
    EXPECT_TRUE(ParseI2CAddress("0x48", a));
    EXPECT_EQ(a, 0x48);
    // Digits without a prefix are hex, and 0x77 is the highest address accepted; 0x78 is refused.
    EXPECT_TRUE(ParseI2CAddress("77", a));
    EXPECT_FALSE(ParseI2CAddress("78", a));
    EXPECT_FALSE(ParseI2CAddress("0x02", a));
    // The whole text must be a number; a valid start such as 0x4 is not enough.
    EXPECT_FALSE(ParseI2CAddress("0x4g", a));
    EXPECT_FALSE(ParseI2CAddress("", a));
}
