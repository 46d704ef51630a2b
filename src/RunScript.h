#pragma once
/*
 * User scripts of the media directory's "scripts" folder, started by the
 * "Run Script" command (from HTTP, MQTT, presets, playlists and other
 * players) without waiting for them.
 *
 * Everything here comes from outside, so it is checked before anything
 * runs: the name is a plain file name inside the scripts folder; the
 * argument text is split at blanks (quotes keep a part whole) into an
 * argument vector, never handed to a shell; each environment name is made of
 * letters, digits and "_" and is neither PATH nor LD_* (the loader's
 * variables would let a caller load any library into the script). The
 * script's output goes to /dev/null, off the daemon's own streams.
 */

#include <string>
#include <utility>
#include <vector>

using ScriptEnvironment = std::vector<std::pair<std::string, std::string>>;

// Any thread; returns once the script has been executed. False (logged)
// when the name, an argument or an environment name is refused or the
// script could not be started. A pair with an empty name is skipped.
bool RunScript(const std::string& script, const std::string& args, const ScriptEnvironment& env);

// The checks on their own.
bool IsSafeScriptName(const std::string& name);
bool IsSafeEnvironmentName(const std::string& name);
// The argument text as the script's argv after its name.
std::vector<std::string> SplitScriptArguments(const std::string& args);
