/*
 * Creates sensors from configuration and from the thermal zones it finds, and reports their values
 * as JSON. Sensors that read a channel of a shared source look that source up while being
 * constructed, so sources must be added before sensors, and `Init` should follow once the sensors
 * have enabled their channels. A report refreshes the sources first and then asks each sensor for
 * its value. `Sensors` owns both kinds of object through raw pointers and deletes the sensors
 * before the sources they point to.
 */
#include "Sensors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <memory>
#include <thread>

#include "I2CUtils.h"
#include "SensorSources.h"
#include "SysRoot.h"
#include "common.h"
#include "log.h"

Sensors Sensors::INSTANCE;

namespace {

double preadNumber(int fd, size_t maxBytes, bool& ok) {
    char buf[64];
    maxBytes = std::min(maxBytes, sizeof(buf) - 1);
    // A descriptor of -1 takes the same path as a failed read. Reading at offset 0 fetches a fresh
    // sysfs value each time without reopening or seeking.
    ssize_t n = fd >= 0 ? pread(fd, buf, maxBytes, 0) : -1;
    ok = n > 0;
    if (!ok) {
        return 0;
    }
    buf[n] = '\0';
    return strtod(buf, nullptr);
}

// The name becomes the first word of the line written to the kernel's new_device file, where a
// space or newline would change the line's meaning. Hence only lower-case letters, digits and
// underscores, at most 32.
bool safeDriver(const std::string& d) {
    if (d.empty() || d.size() > 32) {
        return false;
    }
    for (unsigned char c : d) {
        if (!(islower(c) || isdigit(c) || c == '_')) {
            return false;
        }
    }
    return true;
}

// Reads one thermal zone through a descriptor that stays open for the sensor's lifetime. The path
// is used as given, since DetectHWSensors has already resolved it.
class ThermalSensor : public Sensor {
public:
    explicit ThermalSensor(const Json::Value& config) : Sensor(config) {
        path = config.get("path", "").asString();
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~ThermalSensor() override {
        if (fd >= 0) {
            close(fd);
        }
    }
    double getValue() override {
        bool ok;
        double v = preadNumber(fd, 32, ok);
        // The kernel reports thousandths of a degree: 48250 becomes 48.25. A failed read gives 0.
        return ok ? v / 1000.0 : 0;
    }

private:
    std::string path;
    int fd = -1;
};

// "hwmon0" in a path stands for whichever hwmon number the kernel gave.
bool findSensorFile(std::string& path) {
    size_t at = path.find("hwmon0");
    if (at == std::string::npos) {
        return FileExists(path);
    }
    // Without the parent directory none of the ten candidates can exist, so they are not tried.
    if (!DirectoryExists(path.substr(0, at))) {
        return false;
    }
    for (char d = '0'; d <= '9'; ++d) {
        std::string candidate = path;
        // The digit sits five characters into "hwmon0". Numbers 0 to 9 are tried, and the first
        // existing file replaces the caller's path.
        candidate[at + 5] = d;
        if (FileExists(candidate)) {
            path = candidate;
            return true;
        }
    }
    return false;
}

// Prefers the value file of a kernel driver, asking the kernel to create the device if the file is
// missing. An lm75 can also be read directly over I2C when no file turns up.
class I2CSensor : public Sensor {
public:
    I2CSensor(const Json::Value& config, int addr) : Sensor(config), address(addr) {
        char text[8];
        snprintf(text, sizeof(text), "0x%02x", address);
        path = RixSysPath(config.get("path", "").asString());
        driver = config.get("driver", "").asString();
        multiplier = config.get("multiplier", 1.0).asDouble();
        int bus = 2;
        if (!FileExists(path)) {
            // Bus 2 is tried first. If nothing answers there, bus 1 is assumed and the path is
            // rewritten to match, so that the search below looks under the right bus.
            if (!I2CDeviceAnswers(2, address)) {
                bus = 1;
                replaceAll(path, "/i2c-2", "/i2c-1");
            }
            if (I2CDeviceAnswers(bus, address)) {
                std::string newDevice = RixSysPath("/sys/bus/i2c/devices/i2c-" + std::to_string(bus) + "/new_device");
                int nd = open(newDevice.c_str(), O_WRONLY | O_CLOEXEC);
                if (nd >= 0) {
                    // new_device expects the driver and the address in one line, such as "lm75
                    // 0x48". A failed write is only logged, and the file search still follows.
                    std::string line = driver + " " + text;
                    if (write(nd, line.data(), line.size()) < 0) {
                        LogWarn(VB_GENERAL, "Could not create %s: %s\n", line.c_str(), strerror(errno));
                    }
                    close(nd);
                }
            }
        }
        bool found = false;
        // The driver's files can appear a little after the device is created. Five looks with 100
        // ms after each failure block the constructor for at most about half a second.
        for (int i = 0; i < 5 && !(found = findSensorFile(path)); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (found) {
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } else if (I2CDeviceAnswers(bus, address) && driver == "lm75") {
            i2c = std::make_unique<I2CUtils>(bus, address);
        }
    }
    ~I2CSensor() override {
        if (fd >= 0) {
            close(fd);
        }
    }
    double getValue() override {
        if (fd >= 0) {
            bool ok;
            // The multiplier applies to the driver's file alone; the direct path below already
            // yields degrees.
            double v = preadNumber(fd, 32, ok);
            return ok ? v * multiplier : 0;
        }
        if (i2c) {
            return LM75Celsius(i2c->readWordData(0));
        }
        return 0;
    }
    const std::string& filePath() const { return path; }

    // Decodes an 11-bit two's complement reading in steps of 0.125 degrees, with the chip's first
    // byte in the low half of the word. A failed, negative read counts as 0.
    static double LM75Celsius(int word) {
        if (word < 0) {
            word = 0;
        }
        int first = word & 0xFF, second = (word >> 8) & 0xFF;
        // Bytes 0x19 and 0x80 give 200 + 4 = 204, which is 25.5 degrees. Bytes 0xFF and 0x00 give
        // 2040; the sign bit is set, so 2048 is taken off and -8 becomes -1 degree.
        int raw = (first << 3) | (second >> 5);
        if (raw & 0x400) {
            raw -= 0x800;
        }
        return raw * 0.125;
    }

private:
    int address;
    std::string path;
    std::string driver;
    double multiplier = 1.0;
    int fd = -1;
    std::unique_ptr<I2CUtils> i2c;
};

// Maps a raw converter reading to the configured range. The file is opened on first use, not in
// the constructor, so it may appear later.
class AINSensor : public Sensor {
public:
    AINSensor(const Json::Value& config, const std::string& addr) : Sensor(config), address(addr) {
        minValue = config.get("min", 0.0).asDouble();
        maxValue = config.get("max", 100.0).asDouble();
    }
    ~AINSensor() override {
        if (fd >= 0) {
            close(fd);
        }
    }
    double getValue() override {
        // Only attempts on an existing file are counted. After ten failed opens the sensor gives
        // up, while a missing file is looked for again on each call.
        if (fd < 0 && opens < 10) {
            std::string path = RixSysPath("/sys/bus/iio/devices/iio:device0/in_voltage" + address + "_raw");
            if (FileExists(path)) {
                ++opens;
                fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            }
        }
        bool ok;
        double raw = preadNumber(fd, 20, ok);
        // With a range of 0 to 100, a raw 2048 gives 101 * 2048 / 4096 = 50.5. A failed read has
        // raw 0 and so reports the minimum.
        return minValue + (maxValue - minValue + 1) * raw / 4096.0;
    }

private:
    std::string address;
    double minValue, maxValue;
    int fd = -1;
    int opens = 0;
};

// Scales one channel of a shared source. The source is found and the channel enabled at
// construction; the pointer is borrowed, and an unknown source gives a constant 0.
class SensorSourceSensor : public Sensor {
public:
    SensorSourceSensor(const Json::Value& config, int ch) : Sensor(config), channel(ch) {
        scale = config.get("scale", 1.0).asDouble();
        offset = config.get("offset", 0.0).asDouble();
        source = Sensors::INSTANCE.getSensorSource(config.get("sensor", "").asString());
        if (source) {
            source->enable(channel);
        }
    }
    double getValue() override {
        // The offset is in raw units and comes off before scaling: raw 600 with offset 100 and
        // scale 0.5 gives 250.
        return source ? (source->getValue(channel) - offset) * scale : 0;
    }

private:
    int channel;
    double scale = 1.0, offset = 0;
    SensorSource* source = nullptr;
};

} // namespace

// Accepts one or two hexadecimal digits with an optional "0x", so "48" and "0x48" both give 72. A
// bare "0x" keeps its prefix and fails on the 'x'. Use `address` only after a true result, as it
// is also written when the range test fails.
bool ParseI2CAddress(const std::string& text, int& address) {
    std::string t = text;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        t = t.substr(2);
    }
    if (t.empty() || t.size() > 2) {
        return false;
    }
    for (unsigned char c : t) {
        if (!isxdigit(c)) {
            return false;
        }
    }
    address = (int)strtol(t.c_str(), nullptr, 16);
    return address >= 0x03 && address <= 0x77;
}

SensorSource::SensorSource(const Json::Value& config) : id(config.get("id", "").asString()) {}

Sensor::Sensor(const Json::Value& config) {
    label = config.get("label", "").asString();
    prefix = config.get("prefix", "").asString();
    postfix = config.get("postfix", "").asString();
    precision = config.get("precision", 1).asInt();
    valueType = config.get("valueType", "").asString();
    // Precision is held to 0 to 12 decimals before `report` passes it to snprintf.
    if (precision < 0 || precision > 12) {
        precision = precision < 0 ? 0 : 12;
    }
}

void Sensor::report(Json::Value& array) {
    // The lock also covers getValue, which may change a sensor's state, as when AINSensor opens
    // its file.
    std::lock_guard<std::mutex> l(lock);
    Json::Value v;
    double value = getValue();
    v["label"] = label;
    v["prefix"] = prefix;
    v["postfix"] = postfix;
    v["value"] = value;
    v["valueType"] = valueType;
    char buf[64];
    snprintf(buf, sizeof(buf), "%.*f", precision, value);
    // "value" keeps the full number while this text is rounded: 21.46 at precision 1 with postfix
    // "C" reads "21.5C".
    v["formatted"] = prefix + buf + postfix;
    array.append(v);
}

Sensors::~Sensors() {
    CloseAll();
}

void Sensors::DetectHWSensors() {
    for (int n = 0; n < 1000; ++n) {
        std::string base = RixSysPath("/sys/class/thermal/thermal_zone" + std::to_string(n));
        // Zones are taken as numbered without gaps, so the first missing one ends the search.
        if (!FileExists(base + "/temp")) {
            break;
        }
        std::string label = "CPU: ";
        std::string typeFile = base + "/type";
        if (FileExists(typeFile)) {
            std::string type = GetFileContents(typeFile).substr(0, 30);
            std::string name;
            // The label is the zone type up to the first dash or newline, in upper case and
            // without a thermal ending. Both "cpu-thermal" and "cpu_thermal" become "CPU: ".
            for (char c : type) {
                if (c == '-' || c == '\n') {
                    break;
                }
                name += (char)toupper((unsigned char)c);
            }
            if (!replaceEnd(name, "_THERMAL_ZONE", "")) {
                replaceEnd(name, "_THERMAL", "");
            }
            label = name + ": ";
        }
        Json::Value cfg;
        cfg["path"] = base + "/temp";
        cfg["valueType"] = "Temperature";
        cfg["label"] = label;
        sensors.push_back(new ThermalSensor(cfg));
    }
}

// Entries of an unknown type are skipped. A later entry with the same id takes the place of the
// earlier one for sensors created afterwards.
void Sensors::addSensorSources(const Json::Value& array) {
    for (const auto& s : array) {
        std::string type = s.get("type", "").asString();
        std::string id = s.get("id", "").asString();
        SensorSource* src = nullptr;
        if (type == "ads7828" || type == "ads7830") {
            src = new ADS7828Sensor(s);
        } else if (type == "iio") {
            src = new IIOSensorSource(s);
        } else {
            continue;
        }
        // A replaced entry may still be referenced by a sensor: kept until exit.
        auto it = sources.find(id);
        if (it != sources.end()) {
            retired.push_back(it->second);
        }
        sources[id] = src;
    }
}

// Checks the configuration before constructing, because the constructors build file names and
// device requests from it. A null result means the entry was rejected or its type is unknown;
// addSensors passes over it.
Sensor* Sensors::createSensor(const Json::Value& s) {
    if (!s.isObject()) {
        return nullptr;
    }
    std::string type = s.get("type", "").asString();
    if (type == "i2c") {
        int address;
        std::string text = s.get("address", "").asString();
        std::string driver = s.get("driver", "").asString();
        if (!ParseI2CAddress(text, address)) {
            LogErr(VB_GENERAL, "I2C sensor '%s': address '%s' is not 0x03-0x77\n",
                   s.get("label", "").asString().c_str(), text.c_str());
            return nullptr;
        }
        if (!driver.empty() && !safeDriver(driver)) {
            LogErr(VB_GENERAL, "I2C sensor '%s': driver '%s' is not a driver name\n",
                   s.get("label", "").asString().c_str(), driver.c_str());
            return nullptr;
        }
        return new I2CSensor(s, address);
    }
    if (type == "ain") {
        std::string addr = s.get("address", "").asString();
        // The address becomes part of a file name, so only one to three digits are allowed: "5"
        // leads to in_voltage5_raw.
        bool digits = !addr.empty() && addr.size() <= 3;
        for (unsigned char c : addr) {
            digits = digits && isdigit(c);
        }
        if (!digits) {
            LogErr(VB_GENERAL, "Analogue sensor '%s': address '%s' is not a channel number\n",
                   s.get("label", "").asString().c_str(), addr.c_str());
            return nullptr;
        }
        return new AINSensor(s, addr);
    }
    if (type == "sensor") {
        // A missing channel reads as null in a const JSON value and fails this test like a text
        // would.
        if (!s["channel"].isIntegral()) {
            LogErr(VB_GENERAL, "Sensor '%s': no channel of source '%s'\n",
                   s.get("label", "").asString().c_str(), s.get("sensor", "").asString().c_str());
            return nullptr;
        }
        return new SensorSourceSensor(s, s["channel"].asInt());
    }
    return nullptr;
}

void Sensors::addSensors(const Json::Value& array) {
    for (const auto& s : array) {
        if (Sensor* sensor = createSensor(s)) {
            sensors.push_back(sensor);
        }
    }
}

// For a buffered IIO source this starts the capture with the channels enabled so far, so the
// sensors should exist by then.
void Sensors::Init(std::map<int, std::function<bool(int)>>& callbacks) {
    for (auto& kv : sources) {
        kv.second->Init(callbacks);
    }
}

void Sensors::updateSensorSources(bool force) {
    for (auto& kv : sources) {
        kv.second->update(force);
    }
}

SensorSource* Sensors::getSensorSource(const std::string& id) {
    auto it = sources.find(id);
    if (it != sources.end()) {
        return it->second;
    }
    // The "iio" source needs no configuration: the first request creates it for device 0, and
    // later requests find it in the map.
    if (id == "iio") {
        Json::Value cfg;
        cfg["type"] = "iio";
        cfg["id"] = "iio";
        SensorSource* s = new IIOSensorSource(cfg);
        sources["iio"] = s;
        return s;
    }
    return nullptr;
}

void Sensors::reportSensors(Json::Value& result) {
    if (sensors.empty()) {
        return;
    }
    // Sources are refreshed once before the loop, not once per sensor. Without any sensors the
    // hardware is left alone and the result gets no "sensors" key.
    updateSensorSources(false);
    Json::Value& array = result["sensors"];
    for (Sensor* s : sensors) {
        s->report(array);
    }
}

// Removes the sensors only; the sources stay and can serve sensors added later.
void Sensors::Close() {
    for (Sensor* s : sensors) {
        delete s;
    }
    sensors.clear();
}

void Sensors::CloseAll() {
    // Sensors hold raw pointers to sources, so they are deleted first. A replaced source is in
    // `retired` and no longer in the map, so neither loop deletes the other's objects.
    Close();
    for (auto& kv : sources) {
        delete kv.second;
    }
    sources.clear();
    for (SensorSource* s : retired) {
        delete s;
    }
    retired.clear();
}
