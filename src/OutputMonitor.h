#pragma once
/*
 * The output-port monitor of boards with switchable, fused pixel ports.
 */

#include <functional>
#include <map>

class OutputMonitor {
public:
    static OutputMonitor INSTANCE;

    // Sets up the monitored ports and adds their descriptors, if any.
    void Initialize(std::map<int, std::function<bool(int)>>& callbacks);
};
