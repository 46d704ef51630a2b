#pragma once
/*
 * The output-port monitor of boards with switchable, fused pixel ports:
 * enable pins switched with channel output, eFuse trips that switch a port
 * off and warn, port currents, and the "/rixd/ports" resource.
 *
 * Ports are registered during output set-up; afterwards the set is fixed
 * and the per-port flags and counts, read by HTTP threads, are atomic.
 */

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "httpserver/httpserver.h"

class PinCapabilities;

class CurrentMonitorBase {
public:
    explicit CurrentMonitorBase(const Json::Value& config);
    virtual ~CurrentMonitorBase() = default;
    virtual float getRawValue() = 0;
    float current() { return std::max(getRawValue() - offset, 0.0f) * scale; }
    float scale;
    float offset;
};

class OutputMonitor : public httpserver::http_resource {
public:
    static OutputMonitor INSTANCE;
    ~OutputMonitor() override;

    // Registers "Outputs On" and "Outputs Off".
    void Initialize(std::map<int, std::function<bool(int)>>& callbacks);
    void AddPortConfiguration(const std::string& name, const Json::Value& config, bool enabled = true);

    // Channel output start and stop; controlled by "AutoEnableOutputs".
    void AutoEnableOutputs();
    void AutoDisableOutputs();
    void EnableOutputs();
    void DisableOutputs();
    std::vector<float> GetPortCurrentValues();
    void SetPixelCount(int port, int count);

    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;

    // Tests: forget every port and pin.
    void Reset();

private:
    struct PortPinInfo {
        std::string name;
        Json::Value config;
        std::atomic<bool> enabled{false};
        std::atomic<bool> faultReported{false};
        bool configuredEnabled = true;
        const PinCapabilities* enablePin = nullptr;
        bool enableOnLevel = true;
        const PinCapabilities* eFusePin = nullptr;
        int eFuseNormal = 0;
        const PinCapabilities* interruptPin = nullptr;
        std::unique_ptr<CurrentMonitorBase> monitor;
        std::atomic<int> pixelCount{-1};
    };
    const PinCapabilities* AddOutputPin(const std::string& port, const std::string& pin);
    void switchOff(PortPinInfo& port);
    void faultStep(PortPinInfo& port, int value);
    void interruptStep(const PinCapabilities* pin);

    std::vector<const PinCapabilities*> pinsOnHigh;
    std::vector<const PinCapabilities*> pinsOnLow;
    std::map<std::string, const PinCapabilities*> interruptPins;
    std::vector<std::unique_ptr<PortPinInfo>> ports;
    bool commandsAdded = false;
};
