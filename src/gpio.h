#pragma once
/*
 * GPIO inputs that run commands on edges ("gpio.json"), callbacks on pins
 * for other units, the "GPIO" command, the "/gpio" resource and the legacy
 * command socket's pin functions.
 *
 * Edge handlers, polling and every action run on the main-loop thread.
 */

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include <json/json.h>

#include "httpserver/httpserver.h"

class PinCapabilities;
class GpioLine;

class GPIOManager : public httpserver::http_resource {
public:
    static GPIOManager INSTANCE;
    ~GPIOManager() override;

    // Adds an edge-event descriptor per input that has edge events.
    void Initialize(std::map<int, std::function<bool(int)>>& callbacks);
    // End of every main-loop pass: polls inputs without edge events and
    // settles debounced edges. Returns at once when there is nothing to do.
    void CheckGPIOInputs();
    // Releases the lines and closes the chips.
    void Cleanup();
    // Before Initialize: the callback gets the pin's new value (0 or 1).
    void AddGPIOCallback(const PinCapabilities* pin, const std::function<bool(int)>& callback);

    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;

    // The clock of the debounce (microseconds); tests replace it.
    std::function<int64_t()> now;

    struct GPIOState {
        const PinCapabilities* pin = nullptr;
        int lastValue = 0;
        int64_t lastTriggerTime = 0;
        int pendingValue = 0;
        std::unique_ptr<GpioLine> line;
        int eventFd = -1;
        Json::Value fallingAction;
        Json::Value risingAction;
        std::function<bool(int)> callback;
        bool hasCallback = false;
        void doAction(int value, int64_t when);
        int read() const;
    };
    size_t polledCount() const { return polled.size(); }
    size_t eventCount() const { return events.size(); }

private:
    GPIOManager();
    void SetupGPIOInput(std::map<int, std::function<bool(int)>>& callbacks);
    void addState(GPIOState& state);
    void edge(GPIOState& state);

    std::list<GPIOState> polled;
    std::list<GPIOState> events;
    bool pending = false;
    bool commandAdded = false;
};

// Pins driven by the legacy command socket. SetupExtGPIO: 0 when the pin of
// that number is set up as "Output", "Input" or "SoftPWM", else 1.
// ExtGPIO: "Output" and "SoftPWM" set the pin and give 0, "Input" gives its
// value, any other mode -1.
int SetupExtGPIO(int gpio, const char* mode);
int ExtGPIO(int gpio, const char* mode, int value);
