#pragma once
/*
 * The command registry and the command presets.
 */

#include <string>

class CommandManager {
public:
    static CommandManager INSTANCE;

    // Loads the presets and registers the built-in commands. Main thread, once.
    void Init();
    void Cleanup();

    // Fires the named preset; false when there is no preset of that name.
    bool TriggerPreset(const std::string& name);
};
