#pragma once
/*
 * GPIO inputs that run commands on edges ("gpio.json").
 */

#include <functional>
#include <map>
#include <string>

class GPIOManager {
public:
    static GPIOManager INSTANCE;

    // Adds an edge-event descriptor per input that has edge events.
    void Initialize(std::map<int, std::function<bool(int)>>& callbacks);
    // End of every main-loop pass: polls inputs without edge events and
    // settles debounced edges. Returns at once when there is nothing to do.
    void CheckGPIOInputs();
    // Releases the lines and closes the chips.
    void Cleanup();
};

// Pins driven by the legacy command socket. SetupExtGPIO: 0 when the pin of
// that number is set up as "Output", "Input" or "SoftPWM", else 1.
// ExtGPIO: "Output" and "SoftPWM" set the pin and give 0, "Input" gives its
// value, any other mode -1.
int SetupExtGPIO(int gpio, const char* mode);
int ExtGPIO(int gpio, const char* mode, int value);
