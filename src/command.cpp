#include "command.h"

#include "log.h"

CommandManager CommandManager::INSTANCE;

void CommandManager::Init() {
    LogDebug(VB_COMMAND, "CommandManager::Init()\n");
}

void CommandManager::Cleanup() {
    LogDebug(VB_COMMAND, "CommandManager::Cleanup()\n");
}

bool CommandManager::TriggerPreset(const std::string& name) {
    // Has no presets yet: every name is unknown.
    LogDebug(VB_COMMAND, "No command preset named '%s'\n", name.c_str());
    return false;
}
