#include "command.h"

#include "log.h"

CommandManager CommandManager::INSTANCE;

bool CommandManager::TriggerPreset(const std::string& name,
                                   std::map<std::string, std::string>& keywords) {
    if (presetProbe) {
        return presetProbe(name, keywords);
    }
    LogDebug(VB_COMMAND, "No command preset named %s\n", name.c_str());
    return false;
}

bool CommandManager::TriggerPreset(const std::string& name) {
    std::map<std::string, std::string> none;
    return TriggerPreset(name, none);
}
