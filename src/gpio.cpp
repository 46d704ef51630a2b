/*
 * Turns level changes on input pins into callbacks or commands, and also sets and lists pins for
 * commands, HTTP and other callers. addState sorts each input into one of two lists: events, for
 * lines that deliver edges through a file descriptor, and polled, for the rest. Edges arrive
 * through the handlers that SetupGPIOInput registers, while CheckGPIOInputs has to be called
 * regularly to read polled pins and settle edges that came too soon. Both paths end in doAction,
 * which keeps the last level and trigger time that debouncing relies on. Callbacks on event lines
 * must be added before SetupGPIOInput, as it registers handlers for the entries present at that
 * moment.
 */
#include "gpio.h"

#include <cstring>

#include "GPIODCapabilities.h"
#include "PinCapabilities.h"
#include "command.h"
#include "common.h"
#include "log.h"
#include "settings.h"

GPIOManager GPIOManager::INSTANCE;

namespace {

// The comparisons are strict: a change exactly 100,000 microseconds after the last trigger is
// still held back.
constexpr int64_t kDebounceUs = 100000;
constexpr int kMaxChip = 8;

// Makes the pin an output on each run before writing it, so no earlier set-up is needed. The
// values "true" and "1" switch it on; any other text, "True" included, switches it off.
class RixGPIOCommand : public Command {
public:
    RixGPIOCommand() : Command("GPIO") {
        args.emplace_back("pin", "string", "Pin");
        args.back().contentListUrl = "api/gpio?list=true";
        args.emplace_back("on", "bool", "On");
    }
    std::unique_ptr<Result> run(const std::vector<std::string>& a) override {
        if (a.size() != 2) {
            return std::make_unique<ErrorResult>("Invalid number of arguments. GPIO needs two arguments.");
        }
        const PinCapabilities* pin = PinCapabilities::getPinByName(a[0]).ptr();
        if (!pin) {
            return std::make_unique<ErrorResult>("No Pin Named " + a[0]);
        }
        pin->configPin("gpio", true);
        pin->setValue(a[1] == "true" || a[1] == "1");
        return std::make_unique<Result>("OK");
    }
};

// Returns an empty string for a missing action, a non-object or a command that is not text, so
// callers need one test for "nothing to run". The object check comes first because indexing
// another JSON type by key is an error.
std::string commandOf(const Json::Value& action) {
    return action.isObject() && action["command"].isString() ? action["command"].asString() : "";
}

} // namespace

GPIOManager::GPIOManager() : now(GetTime) {}

GPIOManager::~GPIOManager() {
    // At exit, after Cleanup: nothing is left to release.
    events.clear();
    polled.clear();
}

// A requested line is read through its own handle. Polled entries have no line, so they are read
// through the pin.
int GPIOManager::GPIOState::read() const {
    if (line && line->isRequested()) {
        return line->getValue();
    }
    return pin->getValue();
}

// A callback takes precedence over configured actions. Level and time are recorded even when no
// command is set for this direction, so the debounce window restarts with each accepted change.
// Setting pendingValue as well keeps CheckGPIOInputs from handling the same change again.
void GPIOManager::GPIOState::doAction(int value, int64_t when) {
    LogDebug(VB_GPIO, "GPIO %s triggered.  Value:  %d\n", pin->name.c_str(), value);
    if (hasCallback) {
        callback(value);
    } else {
        const Json::Value& action = value ? risingAction : fallingAction;
        if (!commandOf(action).empty()) {
            CommandManager::INSTANCE.run(action);
        }
    }
    lastValue = value;
    pendingValue = value;
    lastTriggerTime = when;
}

// Moves the state into a list, so the caller's object must not be used afterwards. The present
// level becomes the baseline, so a pin that is already high at start-up triggers nothing. The
// debounce window also starts now, which holds back changes in the first 100 ms.
void GPIOManager::addState(GPIOState& state) {
    state.lastTriggerTime = now();
    state.lastValue = state.pendingValue = state.pin->getValue();
    state.eventFd = -1;
    const PinCapabilities* pin = state.pin;
    // Chips past the first eight are polled.
    if (pin->supportsGpiod() && pin->gpioChip >= 0 && pin->gpioChip < kMaxChip) {
        int lines = GpioBackend().lineCount(pin->gpioChip);
        // The count is checked to be positive before the cast; a negative one would turn into a
        // huge unsigned number and let any line pass.
        if (lines > 0 && pin->gpioLine < (unsigned)lines) {
            state.line = GpioBackend().line(pin->gpioChip, pin->gpioLine);
        }
    }
    if (state.line) {
        if (!state.line->requestInput("RIXD", GpioLine::kBiasNone)) {
            LogDebug(VB_GPIO, "Could not config line as input\n");
        }
        // The plain input request has to be given up first, since a line that is already requested
        // cannot be requested again for events.
        state.line->release();
        std::string rising = commandOf(state.risingAction);
        std::string falling = commandOf(state.fallingAction);
        bool wantRising = true, wantFalling = true;
        if (!state.hasCallback && rising.empty()) {
            wantRising = false;
        } else if (!state.hasCallback && falling.empty()) {
            wantFalling = false;
        }
        if (!state.line->requestEvents("RIXD", wantRising, wantFalling)) {
            LogDebug(VB_GPIO, "Could not config line edge for %s, will poll\n", pin->name.c_str());
        } else {
            state.eventFd = state.line->eventFd();
        }
    }
    if (state.eventFd > 0) {
        events.push_back(std::move(state));
    } else {
        // Gives the line back before polling, and makes read() go through the pin.
        if (state.line) {
            state.line->release();
            state.line.reset();
        }
        state.eventFd = -1;
        polled.push_back(std::move(state));
    }
}

// A null pin is ignored. The callback gets the new level for both directions, and the bool it
// returns is not used.
void GPIOManager::AddGPIOCallback(const PinCapabilities* pin, const std::function<bool(int)>& cb) {
    if (!pin) {
        return;
    }
    GPIOState s;
    s.pin = pin;
    s.callback = cb;
    s.hasCallback = true;
    addState(s);
}

void GPIOManager::SetupGPIOInput(std::map<int, std::function<bool(int)>>& callbacks) {
    LogDebug(VB_GPIO, "SetupGPIOInput()\n");
    Json::Value root;
    const std::string file = getRixMediaDir("/config/gpio.json");
    int count = 0;
    // With no readable array the loop is skipped, but handlers for pins added through
    // AddGPIOCallback are still registered below.
    if (FileExists(file) && LoadJsonFromFile(file, root) && root.isArray()) {
        for (const auto& e : root) {
            if (!e.isObject() || !e.get("enabled", false).asBool()) {
                continue;
            }
            const PinCapabilities* pin = PinCapabilities::getPinByName(e.get("pin", "").asString()).ptr();
            int gpio = e.get("gpio", -1).asInt();
            // The name has priority; the number is tried when the name finds no pin, and -1 stands
            // for no number given.
            if (!pin && gpio != -1) {
                pin = PinCapabilities::getPinByGPIO(gpio).ptr();
            }
            if (!pin) {
                continue;
            }
            GPIOState s;
            s.pin = pin;
            if (e.isMember("rising")) {
                s.risingAction = e["rising"];
            }
            if (e.isMember("falling")) {
                s.fallingAction = e["falling"];
            }
            // This command is blanked, so it counts as no action here. An entry with it on one
            // edge and another command on the other keeps just the other; an entry with nothing
            // else is skipped before its pin is configured.
            for (Json::Value* a : {&s.risingAction, &s.fallingAction}) {
                if (commandOf(*a) == "OLED Navigation") {
                    (*a)["command"] = "";
                }
            }
            if (commandOf(s.risingAction).empty() && commandOf(s.fallingAction).empty()) {
                continue;
            }
            // Must precede addState, which reads the pin's level as the baseline.
            pin->configPin(e.get("mode", "gpio").asString(), false);
            addState(s);
            ++count;
        }
    }
    LogDebug(VB_GPIO, "%d GPIO Input(s) enabled\n", count);
    // Each handler keeps a pointer to its entry, so the entries must stay in place while the
    // handlers can be called. They return false because an input change does not itself ask the
    // main loop to push output.
    for (auto& s : events) {
        GPIOState* state = &s;
        callbacks[s.eventFd] = [this, state](int) {
            edge(*state);
            return false;
        };
    }
}

void GPIOManager::edge(GPIOState& state) {
    int value = state.line ? state.line->readEvent() : -1;
    if (value < 0 || value == state.lastValue) {
        return; // a failed read does nothing
    }
    int64_t t = now();
    // Suppose a press triggers at 0 and the release comes at 60,000 microseconds. It is too early
    // to act on, so it is stored, and the first CheckGPIOInputs after 100,000 reads the pin and
    // runs the falling action.
    if (t - state.lastTriggerTime > kDebounceUs) {
        state.doAction(value, t);
    } else {
        state.pendingValue = value;
        pending = true;
    }
}

void GPIOManager::Initialize(std::map<int, std::function<bool(int)>>& callbacks) {
    SetupGPIOInput(callbacks);
    // The flag survives Cleanup, so a second Initialize does not add the command again. A platform
    // without pins gets no command.
    if (!commandAdded && !PinCapabilities::getPinNames().empty()) {
        commandAdded = true;
        CommandManager::INSTANCE.addCommand(new RixGPIOCommand());
    }
}

void GPIOManager::CheckGPIOInputs() {
    if (polled.empty() && !pending) {
        return;
    }
    const int64_t t = now();
    for (auto& s : polled) {
        int v = s.read();
        // A change inside the debounce window is not lost: lastValue stays as it was, so a later
        // call still sees the difference if the level holds. A pulse that starts and ends between
        // two calls goes unnoticed.
        if (v != s.lastValue && t - s.lastTriggerTime > kDebounceUs) {
            s.doAction(v, t);
        }
    }
    if (pending) {
        // Cleared first and set again below if an entry is still inside its window, so the next
        // call returns to it.
        pending = false;
        for (auto& s : events) {
            if (s.pendingValue == s.lastValue) {
                continue;
            }
            if (t - s.lastTriggerTime > kDebounceUs) {
                // The level is read afresh instead of using pendingValue, because the pin may have
                // bounced back since. If it has, nothing runs and the pending mark is dropped.
                int v = s.read();
                if (v != s.lastValue) {
                    s.doAction(v, t);
                } else {
                    s.pendingValue = v;
                }
            } else {
                pending = true;
            }
        }
    }
}

// Lines are released before their entries go and before the chips are closed. Polled entries hold
// no line. The handlers in the main loop's map point into events and must not be called after
// this.
void GPIOManager::Cleanup() {
    for (auto& s : events) {
        if (s.line) {
            s.line->release();
        }
    }
    events.clear();
    polled.clear();
    pending = false;
    GpioBackend().closeChips();
}

std::shared_ptr<httpserver::http_response> GPIOManager::render_GET(const httpserver::http_request& req) {
    const auto& pieces = req.get_path_pieces();
    if (pieces.size() != 1 || pieces[0] != "gpio") {
        return std::make_shared<httpserver::string_response>("Not Found", 404, "text/plain");
    }
    std::vector<std::string> names = PinCapabilities::getPinNames();
    if (names.empty()) {
        return std::make_shared<httpserver::string_response>("[]", 200, "application/json");
    }
    // With list=true the answer is an array of names, as used for the choices of the command's pin
    // argument; otherwise it holds one object per pin.
    bool list = req.get_arg("list") == "true";
    Json::Value arr(Json::arrayValue);
    for (const auto& n : names) {
        if (list) {
            arr.append(n);
        } else {
            arr.append(PinCapabilities::getPinByName(n).toJSON());
        }
    }
    return std::make_shared<httpserver::string_response>(SaveJsonToString(arr, ""), 200, "application/json");
}

// Returns 0 on success and 1 for an unknown mode or a pin without PWM. Modes are case-sensitive,
// and a null mode is handled as an unknown one.
int SetupExtGPIO(int gpio, const char* mode) {
    const PinCapabilities& pin = PinCapabilities::getPinByGPIO(gpio);
    std::string m = mode ? mode : "";
    if (m == "Output") {
        LogDebug(VB_GPIO, "GPIO %d set to Output mode\n", gpio);
        pin.configPin("gpio", true);
        return 0;
    }
    if (m == "Input") {
        LogDebug(VB_GPIO, "GPIO %d set to Input mode\n", gpio);
        pin.configPin("gpio", false);
        return 0;
    }
    if (m == "SoftPWM") {
        LogDebug(VB_GPIO, "GPIO %d set to SoftPWM mode\n", gpio);
        if (pin.supportsPWM()) {
            pin.setupPWM(10000);
            return 0;
        }
        LogDebug(VB_GPIO, "GPIO %d does not support PWM\n", gpio);
        return 1;
    }
    LogDebug(VB_GPIO, "GPIO %d invalid mode %s\n", gpio, m.c_str());
    return 1;
}

// Expects the pin to have been set up by SetupExtGPIO, as it configures nothing itself. For
// "Input" the value is ignored and the result is the level, so 0 means low there but success in
// the other modes; an unknown mode gives -1.
int ExtGPIO(int gpio, const char* mode, int value) {
    const PinCapabilities& pin = PinCapabilities::getPinByGPIO(gpio);
    std::string m = mode ? mode : "";
    if (m == "Output") {
        pin.setValue(value != 0);
        return 0;
    }
    if (m == "Input") {
        return pin.getValue();
    }
    if (m == "SoftPWM") {
        pin.setPWMValue(value * 100);
        return 0;
    }
    LogDebug(VB_GPIO, "GPIO %d invalid mode %s\n", gpio, m.c_str());
    return -1;
}
