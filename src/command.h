#pragma once
/*
 * Stand-in for the command framework, which is built in its own unit and
 * replaces this file: only the preset trigger that the running sequence
 * fires is here.
 */

#include <functional>
#include <map>
#include <string>

class CommandManager {
public:
    static CommandManager INSTANCE;

    // Runs the preset of that name; false when there is none.
    bool TriggerPreset(const std::string& name, std::map<std::string, std::string>& keywords);
    bool TriggerPreset(const std::string& name);

    // Probe of the stand-in: when set, receives every trigger. Set it only
    // while no other thread fires presets.
    std::function<bool(const std::string&, const std::map<std::string, std::string>&)> presetProbe;
};
