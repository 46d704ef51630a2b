#pragma once
/*
 * Hardware sensors (thermal zones, I2C sensors, analogue inputs, channels of
 * sensor sources) and the sensor sources, multi-channel converters read by
 * sensors and by the output ports' current monitors.
 *
 * The registry is filled on the main thread at start-up and emptied at
 * shut-down; reports run on HTTP worker threads, each sensor under its lock.
 */

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

class SensorSource {
public:
    explicit SensorSource(const Json::Value& config);
    virtual ~SensorSource() = default;
    virtual void Init(std::map<int, std::function<bool(int)>>&) {}
    virtual void enable(int) {}
    virtual void update(bool force) = 0;
    // The latest reading; no I/O. A channel outside the source reads 0.
    virtual int getValue(int channel) = 0;

    const std::string id;
};

class Sensor {
public:
    explicit Sensor(const Json::Value& config);
    virtual ~Sensor() = default;
    virtual double getValue() = 0;
    // Appends this sensor's report element to `array`.
    void report(Json::Value& array);

    std::string label;
    std::string prefix;
    std::string postfix;
    int precision = 1;
    std::string valueType;

protected:
    std::mutex lock;
};

class Sensors {
public:
    static Sensors INSTANCE;
    ~Sensors();

    void DetectHWSensors();
    void addSensorSources(const Json::Value& sources);
    void addSensors(const Json::Value& sensors);
    // Lets each sensor source that needs it add its descriptor to the map.
    void Init(std::map<int, std::function<bool(int)>>& callbacks);
    // Deletes all sensors.
    void Close();
    // Adds "sensors" (one entry per sensor) to `result`; nothing when there
    // is no sensor.
    void reportSensors(Json::Value& result);
    void updateSensorSources(bool force);
    // Null for an unknown id; "iio" is made on first use.
    SensorSource* getSensorSource(const std::string& id);

    // Tests: deletes the sources too.
    void CloseAll();
    size_t sensorCount() const { return sensors.size(); }

    // A sensor of one description, or null (logged) when it names no kind or
    // fails its checks.
    static Sensor* createSensor(const Json::Value& config);

private:
    std::vector<Sensor*> sensors;
    std::map<std::string, SensorSource*> sources;
    std::vector<SensorSource*> retired;
};

// An I2C address text, hexadecimal with or without "0x", within 0x03-0x77.
bool ParseI2CAddress(const std::string& text, int& address);
