/*
 * Switches the enable pins of output ports, reacts to their fuses and reports port state as JSON.
 * AddPortConfiguration builds a record for each port and sets up its pins; EnableOutputs and
 * DisableOutputs then drive two pin lists, one for pins that enable on high and one for those that
 * enable on low. Fuse changes arrive through GPIO callbacks, in faultStep for a port with its own
 * fuse callback or in interruptStep for ports with an interrupt pin, and both switch the port's
 * enable pin off. Ports must be registered before outputs are enabled, because enabling touches
 * only what is already in the lists.
 */
#include "OutputMonitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "PinCapabilities.h"
#include "Sensors.h"
#include "SysRoot.h"
#include "WarningHolder.h"
#include "command.h"
#include "common.h"
#include "gpio.h"
#include "log.h"
#include "settings.h"

OutputMonitor OutputMonitor::INSTANCE;

namespace {

// Reads a raw value from a text file that stays open for the monitor's lifetime. A file that
// cannot be opened leaves fd at -1 and reads as 0.
class FileCurrentMonitor : public CurrentMonitorBase {
public:
    explicit FileCurrentMonitor(const Json::Value& c) : CurrentMonitorBase(c) {
        std::string path = RixSysPath(c["path"].asString());
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~FileCurrentMonitor() override {
        if (fd >= 0) {
            close(fd);
        }
    }
    float getRawValue() override {
        if (fd < 0) {
            return 0;
        }
        // The mean of three readings evens out noise: 120, 123 and 127 add up to 370 and give
        // 123.33, as the float divisor keeps the fraction.
        long total = 0;
        for (int i = 0; i < 3; ++i) {
            char buf[13];
            // Reading at offset 0 starts at the beginning each time without a seek. Twelve bytes
            // leave room for the terminator, and a failed or empty read becomes an empty text,
            // which counts as 0 in the mean.
            ssize_t n = pread(fd, buf, 12, 0);
            buf[n > 0 ? n : 0] = '\0';
            total += strtol(buf, nullptr, 10);
        }
        return total / 3.0f;
    }

private:
    int fd = -1;
};

// Reads one channel of a sensor source that it does not own. An unknown sensor leaves source null
// and reads as 0. GetPortCurrentValues and render_GET update the sources before they read.
class SensorCurrentMonitor : public CurrentMonitorBase {
public:
    explicit SensorCurrentMonitor(const Json::Value& c) : CurrentMonitorBase(c) {
        channel = c.get("channel", 0).asInt();
        source = Sensors::INSTANCE.getSensorSource(c["sensor"].asString());
        if (source) {
            source->enable(channel);
        }
    }
    float getRawValue() override { return source ? (float)source->getValue(channel) : 0; }

private:
    int channel = 0;
    SensorSource* source = nullptr;
};

// "!" (inverted), then "-" (pull-down) or "+" (pull-up), then the pin name.
std::string parsePinForm(std::string text, bool& inverted, std::string& mode) {
    // The order of the prefixes is fixed: "!+P9_12" gives inverted, "gpio_pu" and "P9_12", while
    // "+!P9_12" gives not inverted and keeps "!P9_12" as the name.
    inverted = !text.empty() && text[0] == '!';
    if (inverted) {
        text = text.substr(1);
    }
    mode = "gpio";
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        mode = text[0] == '-' ? "gpio_pd" : "gpio_pu";
        text = text.substr(1);
    }
    return text;
}

class OutputsCommand : public Command {
public:
    OutputsCommand(const char* n, bool on) : Command(n), enable(on) {}
    std::unique_ptr<Result> run(const std::vector<std::string>&) override {
        if (enable) {
            OutputMonitor::INSTANCE.EnableOutputs();
        } else {
            OutputMonitor::INSTANCE.DisableOutputs();
        }
        return std::make_unique<Result>("OK");
    }
    bool enable;
};

} // namespace

// The offset is taken off before scaling: with offset 100 and scale 0.5, a raw 300 gives 100 and a
// raw 80 gives 0. A missing scale reads as 0 and makes each result 0.
CurrentMonitorBase::CurrentMonitorBase(const Json::Value& c)
    : scale(c["scale"].asFloat()), offset(c.get("offset", 0).asFloat()) {}

OutputMonitor::~OutputMonitor() = default;

void OutputMonitor::Initialize(std::map<int, std::function<bool(int)>>&) {
    // A repeated call must not register the two commands again.
    if (!commandsAdded) {
        commandsAdded = true;
        CommandManager::INSTANCE.addCommand(new OutputsCommand("Outputs On", true));
        CommandManager::INSTANCE.addCommand(new OutputsCommand("Outputs Off", false));
    }
}

// Finds or adds an enable pin; a leading "!" means that low enables the port. A pin already in its
// list is returned as it is, so ports can share it without it being configured or switched again.
// An unknown pin gives a warning and null.
const PinCapabilities* OutputMonitor::AddOutputPin(const std::string& port, const std::string& text) {
    bool low = !text.empty() && text[0] == '!';
    std::string n = low ? text.substr(1) : text;
    auto& list = low ? pinsOnLow : pinsOnHigh;
    for (const PinCapabilities* p : list) {
        if (p->name == n) {
            return p;
        }
    }
    const PinCapabilities* pin = PinCapabilities::getPinByName(n).ptr();
    if (!pin) {
        std::string msg = "Could not find pin " + n + " to enable output " + port;
        LogWarn(VB_CHANNELOUT, "%s\n", msg.c_str());
        WarningHolder::AddWarning(msg);
        return nullptr;
    }
    list.push_back(pin);
    pin->configPin("gpio", true);
    // Starts the pin at its off level: high for "!P8_7", low for "P8_7".
    pin->setValue(low);
    return pin;
}

// Keeps the record only if the port names an enable or fuse pin or has a usable current sensor; a
// named pin that cannot be found still counts. Port indexes elsewhere therefore count kept ports,
// not configured ones.
void OutputMonitor::AddPortConfiguration(const std::string& name, const Json::Value& config, bool enabled) {
    auto port = std::make_unique<PortPinInfo>();
    port->name = name;
    port->config = config;
    bool keep = false;
    std::string enableText = config.get("enablePin", "").asString();
    if (!enableText.empty()) {
        keep = true;
        port->enableOnLevel = enableText[0] != '!';
        auto& list = port->enableOnLevel ? pinsOnHigh : pinsOnLow;
        // Tells a new pin from a shared one: a list of 2 that grows to 3 gained a pin, one that
        // stays at 2 already had it.
        const size_t before = list.size();
        port->enablePin = AddOutputPin(name, enableText);
        if (!enabled) {
            port->configuredEnabled = false;
            // Only a pin this registration added leaves the list again: a
            // pin shared with an earlier, enabled port keeps switching.
            if (list.size() > before) {
                list.pop_back();
            }
        }
    }
    // Stays valid after the record moves into ports, because only the unique_ptr moves. The fuse
    // callback below keeps this pointer.
    PortPinInfo* p = port.get();
    if (config.isMember("eFusePin")) {
        keep = true;
        // Handled before the fuse pin, since the choice of callback below depends on whether an
        // interrupt pin was found.
        if (config.isMember("eFuseInterruptPin")) {
            bool inv;
            std::string mode;
            std::string n = parsePinForm(config["eFuseInterruptPin"].asString(), inv, mode);
            const PinCapabilities* pin = PinCapabilities::getPinByName(n).ptr();
            if (!pin) {
                std::string msg = "Could not find pin " + n + " to handle fuse interrupts for output " + name;
                LogWarn(VB_CHANNELOUT, "%s\n", msg.c_str());
                WarningHolder::AddWarning(msg);
            } else {
                p->interruptPin = pin;
                // Several ports may share an interrupt pin. One callback is enough, because
                // interruptStep goes through all ports that use it.
                if (!interruptPins.count(n)) {
                    interruptPins[n] = pin;
                    pin->configPin(mode, false);
                    GPIOManager::INSTANCE.AddGPIOCallback(pin, [this, pin](int) {
                        interruptStep(pin);
                        return false;
                    });
                }
            }
        }
        bool inv;
        std::string mode;
        std::string n = parsePinForm(config["eFusePin"].asString(), inv, mode);
        // The level of a healthy fuse: "!" means it reads 1 and drops to 0 on a trip, no "!" means
        // the reverse.
        p->eFuseNormal = inv ? 1 : 0;
        const PinCapabilities* pin = PinCapabilities::getPinByName(n).ptr();
        if (!pin) {
            std::string msg = "Could not find pin " + n + " to handle fuse for output " + name;
            LogWarn(VB_CHANNELOUT, "%s\n", msg.c_str());
            WarningHolder::AddWarning(msg);
        } else {
            p->eFusePin = pin;
            pin->configPin(mode, false);
            // Without a usable interrupt pin, the fuse pin gets its own callback, so an interrupt
            // pin that was not found falls back to this.
            if (!p->interruptPin) {
                GPIOManager::INSTANCE.AddGPIOCallback(pin, [this, p](int v) {
                    faultStep(*p, v);
                    return false;
                });
            }
        }
    }
    const Json::Value& cs = config["currentSensor"];
    // A missing entry is null and not an object, so the port gets no monitor. When both keys are
    // present, "path" wins over "sensor".
    if (cs.isObject()) {
        if (cs.isMember("path")) {
            p->monitor = std::make_unique<FileCurrentMonitor>(cs);
        } else if (cs.isMember("sensor")) {
            p->monitor = std::make_unique<SensorCurrentMonitor>(cs);
        }
    }
    if (keep || p->monitor) {
        ports.push_back(std::move(port));
    }
}

void OutputMonitor::switchOff(PortPinInfo& port) {
    if (port.enablePin) {
        // Writes the opposite of the enabling level. If ports share this pin, they all go off
        // together.
        port.enablePin->setValue(!port.enableOnLevel);
    }
}

void OutputMonitor::faultStep(PortPinInfo& port, int value) {
    if (value == port.eFuseNormal) {
        return;
    }
    // The pin goes off on any abnormal level, but the warning and the preset are only for a port
    // that is enabled.
    switchOff(port);
    if (port.enabled) {
        std::string msg = "eFUSE Triggered for " + port.name;
        LogWarn(VB_CHANNELOUT, "%s\n", msg.c_str());
        WarningHolder::AddWarning(msg);
        CommandManager::INSTANCE.TriggerPreset("EFUSE_TRIGGERED", {{"PORT", port.name}});
    }
}

void OutputMonitor::interruptStep(const PinCapabilities* pin) {
    for (auto& p : ports) {
        if (p->interruptPin != pin) {
            continue;
        }
        // The interrupt does not say which port tripped, so each fuse is read. A port without a
        // usable fuse pin counts as healthy.
        int v = p->eFusePin ? p->eFusePin->getValue() : p->eFuseNormal;
        if (v == p->eFuseNormal) {
            continue;
        }
        switchOff(*p);
        // A shared interrupt can fire again while a fuse is still tripped; the flag keeps that to
        // one warning until EnableOutputs clears it.
        if (p->enabled && !p->faultReported) {
            std::string msg = "eFUSE Triggered for " + p->name;
            LogWarn(VB_CHANNELOUT, "%s\n", msg.c_str());
            WarningHolder::AddWarning(msg);
            p->faultReported = true;
        }
    }
}

void OutputMonitor::EnableOutputs() {
    if (!pinsOnHigh.empty() || !pinsOnLow.empty()) {
        LogDebug(VB_CHANNELOUT, "Enabling outputs\n");
    }
    for (auto* p : pinsOnHigh) {
        p->setValue(true);
    }
    for (auto* p : pinsOnLow) {
        p->setValue(false);
    }
    for (auto& p : ports) {
        // Ports registered as disabled stay so, and their fuses raise no warnings.
        if (p->configuredEnabled) {
            p->enabled = true;
            p->faultReported = false;
        }
    }
    for (auto& p : ports) {
        // Only a fuse that reads healthy now loses its warning. The text must match the one built
        // in faultStep and interruptStep, or the warning would stay.
        if (p->eFusePin && p->eFusePin->getValue() == p->eFuseNormal) {
            WarningHolder::RemoveWarning("eFUSE Triggered for " + p->name);
        }
    }
    CommandManager::INSTANCE.TriggerPreset("OUTPUTS_ENABLED");
}

void OutputMonitor::DisableOutputs() {
    if (!pinsOnHigh.empty() || !pinsOnLow.empty()) {
        LogDebug(VB_CHANNELOUT, "Disabling outputs\n");
    }
    // Flags are cleared before the pins switch, so a fuse line that changes as power goes away is
    // not reported as a trip.
    for (auto& p : ports) {
        p->enabled = false;
    }
    for (auto* p : pinsOnHigh) {
        p->setValue(false);
    }
    for (auto* p : pinsOnLow) {
        p->setValue(true);
    }
    CommandManager::INSTANCE.TriggerPreset("OUTPUTS_DISABLED");
}

void OutputMonitor::AutoEnableOutputs() {
    // Without the setting, outputs follow channel output. AutoDisableOutputs reads the same
    // setting, so both act or neither does.
    if (getSettingInt("AutoEnableOutputs", 1)) {
        EnableOutputs();
    }
}

void OutputMonitor::AutoDisableOutputs() {
    if (getSettingInt("AutoEnableOutputs", 1)) {
        DisableOutputs();
    }
}

std::vector<float> OutputMonitor::GetPortCurrentValues() {
    Sensors::INSTANCE.updateSensorSources(true);
    std::vector<float> out;
    for (auto& p : ports) {
        // One entry for each kept port, in registration order, with 0 for a port without a
        // monitor.
        out.push_back(p->monitor ? p->monitor->current() : 0.0f);
    }
    return out;
}

void OutputMonitor::SetPixelCount(int port, int count) {
    // An index outside the kept ports is ignored.
    if (port >= 0 && port < (int)ports.size()) {
        ports[port]->pixelCount = count;
    }
}

std::shared_ptr<httpserver::http_response> OutputMonitor::render_GET(const httpserver::http_request& req) {
    const auto& pieces = req.get_path_pieces();
    if (pieces.size() < 2 || pieces[1] != "ports") {
        return std::make_shared<httpserver::string_response>("Not Found", 404, "text/plain");
    }
    if (ports.empty()) {
        return std::make_shared<httpserver::string_response>("[]", 200, "application/json");
    }
    // This request also starts a test; the reply carries the counts stored by the time it is
    // built.
    if (pieces.size() > 2 && pieces[2] == "pixelCount") {
        CommandManager::INSTANCE.run("Test Start", std::vector<std::string>{"50", "Output Specific", "--ALL--", "999"});
    }
    Sensors::INSTANCE.updateSensorSources(false);
    Json::Value arr(Json::arrayValue);
    for (auto& p : ports) {
        Json::Value v;
        v["name"] = p->name;
        if (p->enablePin) {
            // Compares the pin with its enabling level: an active-low pin that reads 0 gives false
            // == false, so the port is enabled.
            v["enabled"] = (p->enablePin->getValue() != 0) == p->enableOnLevel;
        }
        bool status = true;
        // Only an enabled port with a tripped fuse reports false; a disabled port or one without a
        // fuse pin reports true.
        if (p->enabled && p->eFusePin) {
            status = p->eFusePin->getValue() == p->eFuseNormal;
        }
        v["status"] = status;
        if (p->monitor) {
            // Rounds to the nearest whole number, so 12.6 becomes 13 where a plain cast would give
            // 12.
            v["ma"] = (int)std::lround(p->monitor->current());
        }
        if (p->config.isMember("row")) {
            v["row"] = p->config["row"];
        }
        if (p->config.isMember("col")) {
            v["col"] = p->config["col"];
        }
        // The initial -1 means that no count has been stored, and the key is left out; 0 is a real
        // count and is sent.
        if (p->pixelCount >= 0) {
            v["pixelCount"] = p->pixelCount.load();
        }
        arr.append(v);
    }
    return std::make_shared<httpserver::string_response>(SaveJsonToString(arr, ""), 200, "application/json");
}

// Leaves commandsAdded set, so a later Initialize does not add the commands twice.
void OutputMonitor::Reset() {
    ports.clear();
    pinsOnHigh.clear();
    pinsOnLow.clear();
    interruptPins.clear();
}
