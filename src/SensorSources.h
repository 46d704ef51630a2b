#pragma once
/*
 * Sensor sources: an IIO converter (buffered character device or per-channel
 * sysfs files) and the ADS7828 / ADS7830 eight-channel converters on I2C.
 * `update` runs on HTTP worker threads and the pixel counter's thread at
 * once: each source serialises it with its own lock; readings are single
 * atomic words.
 */

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Sensors.h"

class I2CUtils;

class IIOSensorSource : public SensorSource {
public:
    static constexpr int kMaxChannels = 16;
    explicit IIOSensorSource(const Json::Value& config);
    ~IIOSensorSource() override;
    void Init(std::map<int, std::function<bool(int)>>& callbacks) override;
    void enable(int channel) override;
    void update(bool force) override;
    int getValue(int channel) override;

    int channelCount() const { return count; }
    bool isBuffered() const { return buffered; }
    const std::vector<int>& scanChannels() const { return scan; }

private:
    std::string devPath(const std::string& rest) const;
    std::mutex updateLock;
    std::atomic<int> values[kMaxChannels];
    int devId = 0;
    int count = 0;
    bool buffered = false;
    int deviceFd = -1;
    std::vector<int> scan;         // buffered: channels in scan order
    std::vector<int> channelFds;   // direct: one descriptor per channel
};

class ADS7828Sensor : public SensorSource {
public:
    explicit ADS7828Sensor(const Json::Value& config);
    ~ADS7828Sensor() override;
    void update(bool force) override;
    int getValue(int channel) override;

    int bus = 0;
    int address = 0;
    bool internalRef = false;
    int bits = 12;

private:
    struct Sample {
        int64_t timeMs;
        int raw[8];
    };
    Sample readSample();
    std::unique_ptr<I2CUtils> i2c;
    std::mutex updateLock;
    std::atomic<int> values[8];
    std::list<Sample> samples;
};
