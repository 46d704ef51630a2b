/*
 * Turns a script name, an argument text and a list of variables into a path, an argv and a
 * complete environment, and passes them to StartDetachedChild. RunScript makes its checks one
 * after another and returns false at the first that fails, so a refused call has started nothing.
 * The name is checked before the path is built, because it is appended to the scripts folder
 * unchanged.
 */
#include "RunScript.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>

#include "ChildProcess.h"
#include "common.h"
#include "log.h"
#include "settings.h"

extern char** environ;

namespace {

// A script may receive at most this many arguments and variables; callers
// are HTTP and MQTT clients.
constexpr size_t kMaxArguments = 256;
constexpr size_t kMaxVariables = 256;

std::string scriptsFolder() {
    return getRixMediaDir("/scripts");
}

} // namespace

// A slash is refused as well, so that the name cannot lead into a subfolder; "." would mean the
// folder itself.
bool IsSafeScriptName(const std::string& name) {
    return IsSafeRelativeName(name) && name.find('/') == std::string::npos && name != ".";
}

bool IsSafeEnvironmentName(const std::string& name) {
    if (name.empty() || name == "PATH" || startsWith(name, "LD_")) {
        return false;
    }
    for (char c : name) {
        // The cast is needed where char is signed: isalnum is undefined for negative values other
        // than EOF.
        if (!isalnum((unsigned char)c) && c != '_') {
            return false;
        }
    }
    return true;
}

std::vector<std::string> SplitScriptArguments(const std::string& args) {
    std::vector<std::string> out;
    for (auto& part : splitWithQuotes(args, ' ')) {
        // Runs of blanks give empty parts; they are no arguments.
        if (!part.empty()) {
            out.push_back(part);
        }
    }
    return out;
}

bool RunScript(const std::string& script, const std::string& args, const ScriptEnvironment& env) {
    if (!IsSafeScriptName(script)) {
        LogErr(VB_COMMAND, "Refusing to run script '%s': not a file name of the scripts folder\n",
               script.c_str());
        return false;
    }
    const std::string path = scriptsFolder() + "/" + script;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        LogErr(VB_COMMAND, "Script '%s' not found in %s\n", script.c_str(), scriptsFolder().c_str());
        return false;
    }

    // argv[0] is the script's path, hence the "+ 1" in the limit below: 256 arguments make a size
    // of 257 and pass, one more is refused.
    std::vector<std::string> argv{path};
    for (auto& a : SplitScriptArguments(args)) {
        argv.push_back(a);
    }
    if (argv.size() > kMaxArguments + 1 || env.size() > kMaxVariables) {
        LogErr(VB_COMMAND, "Refusing to run script '%s': too many arguments or variables\n",
               script.c_str());
        return false;
    }

    // The daemon's environment with the caller's variables over it.
    std::map<std::string, std::string> vars;
    for (char** e = environ; e && *e; ++e) {
        // Splits at the first "=" only, so "A=b=c" gives the name "A" and the value "b=c". Entries
        // without "=" are dropped.
        const char* eq = strchr(*e, '=');
        if (eq) {
            vars[std::string(*e, eq - *e)] = eq + 1;
        }
    }
    for (const auto& kv : env) {
        if (kv.first.empty()) {
            continue; // an empty item of the list
        }
        if (!IsSafeEnvironmentName(kv.first)) {
            LogErr(VB_COMMAND, "Refusing to run script '%s': environment name '%s' not allowed\n",
                   script.c_str(), kv.first.c_str());
            return false;
        }
        // The map keeps one value per name, so this replaces an inherited value, and the last of
        // several pairs with the same name wins.
        vars[kv.first] = kv.second;
    }
    std::vector<std::string> envList;
    for (const auto& kv : vars) {
        envList.push_back(kv.first + "=" + kv.second);
    }

    LogDebug(VB_COMMAND, "Running script %s with %zu argument(s)\n", path.c_str(), argv.size() - 1);
    int execError = 0;
    if (!StartDetachedChild(path, argv, envList, execError)) {
        LogErr(VB_COMMAND, "Could not start script %s: %s\n", path.c_str(),
               execError ? strerror(execError) : "no child process");
        return false;
    }
    return true;
}
