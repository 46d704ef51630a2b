#include "OutputMonitor.h"

#include "log.h"

OutputMonitor OutputMonitor::INSTANCE;

void OutputMonitor::Initialize(std::map<int, std::function<bool(int)>>&) {
    // No board with monitored ports is known, so there is nothing to set up.
    LogDebug(VB_GPIO, "OutputMonitor::Initialize()\n");
}
