#pragma once
/*
 * GPIO inputs that run commands on edges ("gpio.json").
 */

#include <functional>
#include <map>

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
