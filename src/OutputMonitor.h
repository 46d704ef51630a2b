#pragma once
/*
 * The output-port monitor of boards with switchable, fused pixel ports.
 * This machine knows no such ports: set-up finds none and enabling or
 * disabling switches nothing but still fires the output presets.
 */

#include <functional>
#include <map>

class OutputMonitor {
public:
    static OutputMonitor INSTANCE;

    // Sets up the monitored ports and adds their descriptors, if any.
    void Initialize(std::map<int, std::function<bool(int)>>& callbacks);

    // Channel output start and stop; controlled by "AutoEnableOutputs".
    void AutoEnableOutputs();
    void AutoDisableOutputs();
};
