#include "OutputMonitor.h"

#include "command.h"
#include "settings.h"

OutputMonitor OutputMonitor::INSTANCE;

// No switchable ports are known on this machine, so only the presets fire.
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
