#pragma once
/*
 * Access to the key-value settings store.
 *
 * The store is the file "settings" in the media directory, one
 *     key = "value"
 * a line. It is read once by LoadSettings; SetSetting changes a value in this
 * process only and never writes back (a stored "restarted" would make every
 * later start count as a restart).
 *
 * The media directory is $MEDIADIR, else /home/rix/media; the install
 * directory is $RIXDIR, else the directory the programs were built into.
 */

#include <string>

enum rixMode {
    BRIDGE_MODE = 1,
    PLAYER_MODE = 2,
    REMOTE_MODE = 8,
};

struct RixSettings {
    rixMode mode = PLAYER_MODE; // first field: "-m" of rixd writes it directly
};
extern RixSettings settings;

// Loads the store; later loads replace what an earlier one read.
void LoadSettings(const char* programPath);

std::string getSetting(const char* key, const std::string& defaultValue = "");
int getSettingInt(const char* key, int defaultValue = 0);
// The same; a key read as a number whose value is not one gives the default.
inline std::string getSetting(const std::string& key, const std::string& defaultValue = "") {
    return getSetting(key.c_str(), defaultValue);
}
inline int getSettingInt(const std::string& key, int defaultValue = 0) {
    return getSettingInt(key.c_str(), defaultValue);
}
void SetSetting(const std::string& key, int value);
void SetSetting(const std::string& key, const std::string& value);

rixMode getRixmode();
std::string getRixmodeStr(int mode);
// The caller releases the result with free().
char* modeToString(int mode);
// Parses "bridge", "player", "master" (a player) or "remote"; false otherwise.
bool parseRixmode(const std::string& text, rixMode& mode);

// The media or install directory followed by `path` ("/logs/rixd.log").
std::string getRixMediaDir(const std::string& path = "");
std::string getRIXDDir(const std::string& path = "");

const char* getRixVersion();
const char* getRixBranch();
const char* getRixVersionTriplet();
const char* getRixMajorVersion();
const char* getRixMinorVersion();
void printVersionInfo();
