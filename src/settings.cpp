/*
 * Holds the settings in a map in memory and answers lookups from it. LoadSettings parses the file
 * into a map of its own and swaps that in under the exclusive lock, so a reader finds either the
 * old set or the new one, whole. The getters share the lock and copy the value out. The mode lives
 * apart in a global, and the directory helpers prefer an environment variable to their default.
 */
#include "settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <unistd.h>

#include "log.h"
#include "version.h"

RixSettings settings;

namespace {

constexpr const char* kDefaultMediaDir = "/home/rix/media";

// Readers share it: the status document alone reads two settings on every
// request, on every HTTP worker at once; writes are rare.
std::shared_mutex settingsLock;
std::map<std::string, std::string> values;

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return "";
    }
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

} // namespace

void LoadSettings(const char* /*programPath*/) {
    std::string path = getRixMediaDir("/settings");
    std::map<std::string, std::string> loaded;
    std::ifstream in(path);
    if (in) {
        std::string line;
        int lineNo = 0;
        while (std::getline(in, line)) {
            ++lineNo;
            std::string t = trim(line);
            if (t.empty() || t[0] == '#' || t[0] == ';') {
                continue;
            }
            // The first equals sign splits the line, so a value may contain more of them: a = b=c
            // gives key a and value b=c.
            size_t eq = t.find('=');
            if (eq == std::string::npos) {
                LogWarn(VB_SETTING, "Ignoring malformed line %d of %s\n", lineNo, path.c_str());
                continue;
            }
            std::string key = trim(t.substr(0, eq));
            std::string value = trim(t.substr(eq + 1));
            // Takes off one outer pair of quotes, after the trim, so blanks inside them survive.
            // The size test leaves a lone quote character as it is.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            if (key.empty()) {
                LogWarn(VB_SETTING, "Ignoring line %d of %s without a key\n", lineNo, path.c_str());
                continue;
            }
            // A key given twice keeps its last value.
            loaded[key] = value;
        }
    } else {
        LogDebug(VB_SETTING, "No settings file %s, using defaults\n", path.c_str());
    }
    // A missing file or key leaves the player mode.
    rixMode mode = PLAYER_MODE;
    auto it = loaded.find("rixMode");
    if (it != loaded.end() && !parseRixmode(it->second, mode)) {
        LogWarn(VB_SETTING, "Unknown rixMode '%s', using player\n", it->second.c_str());
        mode = PLAYER_MODE;
    }
    std::unique_lock<std::shared_mutex> lock(settingsLock);
    // The old values now sit in loaded, which is declared before the lock and so is freed after
    // the lock is released.
    values.swap(loaded);
    settings.mode = mode;
}

std::string getSetting(const char* key, const std::string& defaultValue) {
    std::shared_lock<std::shared_mutex> lock(settingsLock);
    // A null key is looked up as the empty key, which LoadSettings never stores.
    auto it = values.find(key ? key : "");
    return it == values.end() ? defaultValue : it->second;
}

int getSettingInt(const char* key, int defaultValue) {
    // The text is copied so that the lock is not held during the parse.
    std::string text;
    {
        std::shared_lock<std::shared_mutex> lock(settingsLock);
        auto it = values.find(key ? key : "");
        if (it == values.end()) {
            return defaultValue;
        }
        text = it->second;
    }
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    // No digits at all, as in "abc" or an empty value, gives the default. Leading digits are
    // enough: "12ms" gives 12.
    if (end == text.c_str()) {
        return defaultValue;
    }
    return (int)v;
}

void SetSetting(const std::string& key, int value) {
    SetSetting(key, std::to_string(value));
}

// Changes the map only: storing a new "rixMode" does not alter settings.mode, which getRixmode
// returns.
void SetSetting(const std::string& key, const std::string& value) {
    std::unique_lock<std::shared_mutex> lock(settingsLock);
    values[key] = value;
}

rixMode getRixmode() {
    return settings.mode;
}

std::string getRixmodeStr(int mode) {
    switch (mode) {
    case BRIDGE_MODE:
        return "bridge";
    case PLAYER_MODE:
        return "player";
    case REMOTE_MODE:
        return "remote";
    default:
        return "unknown";
    }
}

char* modeToString(int mode) {
    return strdup(getRixmodeStr(mode).c_str());
}

// The match is case-sensitive, and the digits accepted are the values of the enum. mode is left
// untouched when the text is unknown.
bool parseRixmode(const std::string& text, rixMode& mode) {
    if (text == "player" || text == "master" || text == "2") {
        mode = PLAYER_MODE;
    } else if (text == "remote" || text == "8") {
        mode = REMOTE_MODE;
    } else if (text == "bridge" || text == "1") {
        mode = BRIDGE_MODE;
    } else {
        return false;
    }
    return true;
}

std::string getRixMediaDir(const std::string& path) {
    const char* env = getenv("MEDIADIR");
    // An empty variable counts as unset. path is appended without a separator, so it has to bring
    // its own leading slash.
    std::string dir = (env && env[0]) ? env : kDefaultMediaDir;
    return dir + path;
}

namespace {
// The daemon lives in "<install dir>/src", in the build tree and in an
// installed tree alike; other programs fall back to the build directory.
std::string defaultInstallDir() {
    char buf[4096];
    // readlink writes no terminator, hence the one byte held back for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n > 0) {
        buf[n] = '\0';
        std::string exe(buf);
        size_t slash = exe.rfind('/');
        // For /opt/rix/src/rixd the last slash is at 12, the four characters before it are /src,
        // and the result is /opt/rix. The test for at least 4 keeps the subtraction from wrapping.
        if (slash != std::string::npos && slash >= 4 && exe.compare(slash - 4, 4, "/src") == 0 &&
            exe.compare(slash + 1, std::string::npos, "rixd") == 0) {
            return exe.substr(0, slash - 4);
        }
    }
    return RIX_BUILD_DIR;
}
} // namespace

std::string getRIXDDir(const std::string& path) {
    const char* env = getenv("RIXDIR");
    std::string dir = (env && env[0]) ? env : defaultInstallDir();
    return dir + path;
}

const char* getRixVersion() {
    return RIX_VERSION_TEXT;
}
const char* getRixBranch() {
    return RIX_BRANCH_TEXT;
}
const char* getRixVersionTriplet() {
    return RIX_VERSION_TRIPLET_TEXT;
}
const char* getRixMajorVersion() {
    return RIX_MAJOR_VERSION_TEXT;
}
const char* getRixMinorVersion() {
    return RIX_MINOR_VERSION_TEXT;
}

void printVersionInfo() {
    printf("=========================================\n");
    printf("RIX %s\n", getRixVersion());
    printf("Branch: %s\n", getRixBranch());
    printf("=========================================\n");
}
