#include "OutputMonitor.h"

#include "command.h"
#include "log.h"
#include "settings.h"

OutputMonitor OutputMonitor::INSTANCE;

void OutputMonitor::Initialize(std::map<int, std::function<bool(int)>>&) {
    // No board with monitored ports is known, so there is nothing to set up.
    LogDebug(VB_GPIO, "OutputMonitor::Initialize()\n");
}

void OutputMonitor::AutoEnableOutputs() {
    if (getSettingInt("AutoEnableOutputs", 1)) {
        CommandManager::INSTANCE.TriggerPreset("OUTPUTS_ENABLED");
    }
}

void OutputMonitor::AutoDisableOutputs() {
    if (getSettingInt("AutoEnableOutputs", 1)) {
        CommandManager::INSTANCE.TriggerPreset("OUTPUTS_DISABLED");
    }
}
