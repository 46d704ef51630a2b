#pragma once
/*
 * The life of the rixd process: command line, start-up, shut-down and the
 * restart by exec. main() in rixd.cpp hands over to rixdMain.
 */

#include <atomic>
#include <string>
#include <vector>

#include <json/json.h>

// The main loop runs while this is nonzero. Stop requests (any thread) and
// the crash handler clear it; lock-free, so a signal handler may store it.
extern std::atomic<int> runMainRIXDLoop;
// Set by the stop request, read once after shut-down.
extern std::atomic<bool> restartRIXD;

// The whole daemon; returns the process's exit status.
int rixdMain(int argc, char* argv[]);

// Handles the command line; exits for -V, -h, -H, -C, a bad -m and unknown
// options. Sets the log target last.
void parseArguments(int argc, char* argv[]);
void usage(const char* programName);
// Detaches from the terminal. The grandchild returns; the others exit.
void CreateDaemon();
// Creates the media directory and its standard folders when missing.
bool CreateMediaDirectories();
// Writes "rix-info.json" from the local systems, or removes it when there
// are none. False when it could not be written.
bool WriteRuntimeInfoFile(Json::Value systems);

// Registered by the main loop as the shutdown handler.
void ShutdownRIXDCallback(bool restart);

// Event-bus callbacks for "/system/rixd/#" and "/system/shutdown",
// "/system/restart"; topics are below the daemon's topic base.
void rixd_callback(const std::string& topic, const std::string& payload);
void mqtt_system_callback(const std::string& topic, const std::string& payload);

// What a restart passes to the new process, after the program path.
struct RestartState {
    bool daemonize = false;
    std::string logLevels;
    int playerStatus = 0;
    bool wasScheduled = false;
    std::string playlistName;
    int position = 0; // the player's position, 1-based
};
std::vector<std::string> RestartArguments(const RestartState& state);
// Replaces the process with the daemon program of the install directory.
// Returns only when exec failed.
void RestartRIXD(const std::string& logLevels);
