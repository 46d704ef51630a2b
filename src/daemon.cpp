/*
 * Runs the daemon process from command line to exit or restart. rixdMain loads the settings, lets
 * parseArguments override them, detaches if asked, starts the subsystems in a fixed order and
 * stays in MainLoop. ShutdownRIXDCallback records in restartRIXD whether to start again and clears
 * runMainRIXDLoop to end that loop. After the subsystems are shut down, a wanted restart goes to
 * RestartRIXD, which replaces the process by exec and hands its state over as command-line options
 * for parseArguments to read. Forking has to come before threads start, and libraries are released
 * only after their users have stopped.
 */
#include "daemon.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <Magick++.h>
#include <curl/curl.h>

#include "CrashHandler.h"
#include "Events.h"
#include "MultiSync.h"
#include "NetworkMonitor.h"
#include "DeviceSim.h"
#include "PinCapabilities.h"
#include "Player.h"
#include "Plugins.h"
#include "Scheduler.h"
#include "Sensors.h"
#include "Sequence.h"
#include "WarningHolder.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeltester/ChannelTester.h"
#include "command.h"
#include "commandsocket.h"
#include "common.h"
#include "effects.h"
#include "gpio.h"
#include "log.h"
#include "mainloop.h"
#include "mediaoutput/mediaoutput.h"
#include "morvek.h"
#include "mqtt.h"
#include "overlays/PixelOverlay.h"
#include "settings.h"

std::atomic<int> runMainRIXDLoop{1};
std::atomic<bool> restartRIXD{false};

namespace {

// This path and the next are passed through getRixMediaDir, so they lie below the media directory
// and not at the file system root.
constexpr const char* kRestartMarker = "/tmp/rixd_restarted";
constexpr const char* kRuntimeInfoFile = "/rix-info.json";
constexpr const char* kProcessTag = "RIXD";
// The local web interface answers on the same machine.
constexpr const char* kLocalWebInterface = "http://127.0.0.1";

// getopt_long's value for the option that has no short form.
constexpr int kOptLogLevel = 1000;

// The folders that the daemon and its users expect in the media directory.
const char* const kMediaFolders[] = {"config", "effects", "logs",      "music",   "playlists",
                                     "plugins", "scripts", "sequences", "tmp",     "videos"};

// A row of the category list that usage prints. It serves the help text only: adding a row does
// not create a log category.
struct CategoryText {
    const char* name;
    const char* description;
};
const CategoryText kCategoryTexts[] = {
    {"General", "general messages"},
    {"ChannelOut", "channel output code"},
    {"ChannelData", "channel data itself"},
    {"Command", "command processing"},
    {"E131Bridge", "E1.31 bridge"},
    {"Effect", "Effects sequences"},
    {"MediaOut", "Media file handling"},
    {"Playlist", "Playlist handling"},
    {"Schedule", "Playlist scheduling"},
    {"Sequence", "Sequence parsing"},
    {"Settings", "Settings parsing"},
    {"Control", "Control socket debugging"},
    {"Sync", "Player/Remote Synchronization"},
    {"Plugin", "Plugin handling"},
    {"GPIO", "GPIO Input handling"},
    {"HTTP", "HTTP API requests"},
};

// Does not return. It runs from inside parseArguments, before rixdMain has chosen a pin provider,
// so it has to set one up itself. The log is echoed to standard output at debug level, and the
// exit status is 1 when DetectMorvekHardware returns a nonzero value, otherwise 0.
void hardwareProbe(bool configure) {
    PinCapabilities::InitGPIO(kProcessTag, std::make_unique<BBBPinProvider>());
    SetLogFile("", true);
    RixLogger::INSTANCE.Settings.level = LOG_LEVEL_DEBUG;
    exit(DetectMorvekHardware(configure) ? 1 : 0);
}

void reopenStandardDescriptors() {
    // Later writes to 0-2 (messages, child output) must not land in a socket
    // or file that would otherwise take those numbers.
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) {
        LogErr(VB_GENERAL, "Could not open /dev/null: %s\n", strerror(errno));
        close(0);
        close(1);
        close(2);
        return;
    }
    // open returns the lowest free number, so fd may itself be one of the three targets; that one
    // is already right and is skipped.
    for (int target = 0; target <= 2; ++target) {
        if (fd != target) {
            dup2(fd, target);
        }
    }
    // With fd 5, descriptors 0 to 2 are now copies and 5 is surplus. With fd 0 to 2 it is itself
    // one of the standard descriptors and must stay open.
    if (fd > 2) {
        close(fd);
    }
}

// Collects sensors in three stages: those detected in hardware, those of the board file, then
// those of the user's file. Both files are optional, and a missing or unreadable one only leaves a
// debug line.
void loadSensors() {
    Sensors::INSTANCE.DetectHWSensors();
    Json::Value cape;
    std::string capeFile = getRixMediaDir("/tmp/cape-sensors.json");
    if (FileExists(capeFile) && LoadJsonFromFile(capeFile, cape)) {
        // Sources are added before the sensors of the same file. Only the board file is searched
        // for sources; the user's file can add sensors alone.
        if (cape.isMember("sensorSources")) {
            Sensors::INSTANCE.addSensorSources(cape["sensorSources"]);
        }
        if (cape.isMember("sensors")) {
            Sensors::INSTANCE.addSensors(cape["sensors"]);
        }
    } else {
        LogDebug(VB_GENERAL, "No board sensor file %s\n", capeFile.c_str());
    }
    Json::Value user;
    std::string userFile = getRixMediaDir("/config/sensors.json");
    if (FileExists(userFile) && LoadJsonFromFile(userFile, user)) {
        if (user.isMember("sensors")) {
            Sensors::INSTANCE.addSensors(user["sensors"]);
        }
    } else {
        LogDebug(VB_GENERAL, "No sensor file %s\n", userFile.c_str());
    }
}

void startMQTT() {
    std::string host = getSetting("MQTTHost", "");
    // Without a host MQTT is off, and no client is created.
    if (host.empty()) {
        return;
    }
    LogInfo(VB_GENERAL, "Creating MQTT\n");
    mqtt = new MosquittoClient(host, getSettingInt("MQTTPort", 0), getSetting("MQTTPrefix", ""));
    // Only a client that initialised joins the event bus. After a failure the object stays in
    // mqtt, and rixdMain deletes it at shut-down.
    if (mqtt->Init(getSetting("MQTTUsername", ""), getSetting("MQTTPassword", ""),
                   getSetting("MQTTCaFile", ""))) {
        Events::AddEventHandler(mqtt);
    } else {
        LogWarn(VB_CONTROL,
                "MQTT Init failed. Starting without MQTT. -- Maybe MQTT host doesn't resolve\n");
    }
}

// Names the stage about to begin, so the last such line in a debug log shows where a start or stop
// got stuck.
void step(const char* what) {
    LogDebug(VB_GENERAL, "%s\n", what);
}

// Clients, outputs and files all take descriptors; the soft limit is often
// far below what the system allows this process, so take all of it.
void raiseOpenFileLimit() {
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) {
        LogWarn(VB_GENERAL, "Could not read the open-file limit: %s\n", strerror(errno));
        return;
    }
    // Limits survive exec, so a daemon that restarted itself normally arrives here with nothing
    // left to raise.
    if (files.rlim_cur == files.rlim_max) {
        LogInfo(VB_GENERAL, "Open-file limit: %llu\n", (unsigned long long)files.rlim_cur);
        return;
    }
    const rlim_t before = files.rlim_cur;
    // A process may raise its soft limit up to the hard one without special rights, so this needs
    // no root.
    files.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
        LogWarn(VB_GENERAL, "Could not raise the open-file limit from %llu to %llu: %s\n",
                (unsigned long long)before, (unsigned long long)files.rlim_max, strerror(errno));
        return;
    }
    LogInfo(VB_GENERAL, "Open-file limit raised from %llu to %llu\n", (unsigned long long)before,
            (unsigned long long)files.rlim_max);
}

void reopenLogOnHangup(int) {
    RequestLogReopen(); // only sets a flag: safe in a signal handler
}

// SIGHUP, as log rotation sends it, reopens the log file instead of ending
// the daemon.
void installHangupHandler() {
    struct sigaction sa;
    // Clears the fields that are not set below, so that sigaction does not read indeterminate
    // values.
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = reopenLogOnHangup;
    sigemptyset(&sa.sa_mask);
    // Lets system calls that can be restarted carry on after the signal, where they would
    // otherwise fail with EINTR in whatever code was waiting.
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGHUP, &sa, nullptr) != 0) {
        LogWarn(VB_GENERAL, "Could not install the SIGHUP handler: %s\n", strerror(errno));
    }
}

} // namespace

// Prints to standard output and returns; the caller chooses the exit status, 0 for -h and 1 for an
// unknown option. The options -V, -r, -p and -P are accepted but not listed.
void usage(const char* programName) {
    printf("Usage: %s [OPTION...]\n"
           "rixd, the daemon that plays synchronised light shows\n"
           "\n"
           "Options:\n"
           "  -f, --foreground              Run in the foreground, do not daemonize\n"
           "  -d, --daemonize               Detach from the terminal and run as a daemon\n"
           "  -v, --volume VOLUME           Set the volume (0 - 100)\n"
           "  -m, --mode MODE               Set the mode: player, master or remote\n"
           "  -l, --log-file FILENAME       Write the log to FILENAME\n"
           "  -H, --detect-hardware         Probe for controller hardware and exit\n"
           "  -C, --configure-hardware      Probe for controller hardware, configure it and exit\n"
           "  -h, --help                    Show this help and exit\n"
           "      --log-level LEVELS        Set the log levels: a level (error, warn, info,\n"
           "                                debug, excess) for every category, or\n"
           "                                LEVEL:CATEGORY[,CATEGORY...][;LEVEL:CATEGORY...]\n"
           "\n"
           "Log categories:\n",
           programName);
    for (const auto& c : kCategoryTexts) {
        // Names are padded to 12 columns, which leaves room for the longest, ChannelData with 11
        // letters.
        printf("  %-12s %s\n", c.name, c.description);
    }
    printf("\nThe default levels come from the settings.\n");
}

void parseArguments(int argc, char* argv[]) {
    // Set before the options are read so that -l can replace it. It also overrides any logFile
    // value that LoadSettings brought in.
    SetSetting("logFile", getRixMediaDir("/logs/rixd.log"));

    static const struct option longOptions[] = {
        {"displayvers", no_argument, nullptr, 'V'},
        {"foreground", no_argument, nullptr, 'f'},
        {"daemonize", no_argument, nullptr, 'd'},
        {"restarted", no_argument, nullptr, 'r'},
        {"volume", required_argument, nullptr, 'v'},
        {"mode", required_argument, nullptr, 'm'},
        {"log-file", required_argument, nullptr, 'l'},
        {"playlist", required_argument, nullptr, 'p'},
        {"position", required_argument, nullptr, 'P'},
        {"detect-hardware", no_argument, nullptr, 'H'},
        {"configure-hardware", no_argument, nullptr, 'C'},
        {"help", no_argument, nullptr, 'h'},
        {"log-level", required_argument, nullptr, kOptLogLevel},
        {nullptr, 0, nullptr, 0},
    };

    int c;
    // Options take effect in the order given, so the last of several -f and -d wins. An option
    // that exits, such as -H, leaves those after it unread.
    while ((c = getopt_long(argc, argv, "Vfdrv:m:l:p:P:HCh", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'V':
            printVersionInfo();
            exit(0);
        case 'f':
            SetSetting("daemonize", 0);
            break;
        case 'd':
            SetSetting("daemonize", 1);
            break;
        case 'r':
            SetSetting("restarted", 1);
            break;
        case 'v':
            setVolume(atoi(optarg));
            break;
        case 'm':
            // This leaves MultiSyncEnabled as the settings have it; "master" is the same player
            // mode with that setting switched on.
            if (!strcmp(optarg, "player")) {
                settings.mode = PLAYER_MODE;
            } else if (!strcmp(optarg, "master")) {
                settings.mode = PLAYER_MODE;
                SetSetting("MultiSyncEnabled", 1);
            } else if (!strcmp(optarg, "remote")) {
                settings.mode = REMOTE_MODE;
            } else {
                fprintf(stderr, "Error parsing mode\n");
                exit(1);
            }
            break;
        case 'l':
            SetSetting("logFile", std::string(optarg));
            break;
        // -p and -P are what RestartArguments passes on, so that the new process can resume the
        // playlist that was playing.
        case 'p':
            SetSetting("resumePlaylist", std::string(optarg));
            break;
        case 'P':
            SetSetting("resumePosition", atoi(optarg));
            break;
        // hardwareProbe exits, so the break after it is not reached.
        case 'H':
            hardwareProbe(false);
            break;
        case 'C':
            hardwareProbe(true);
            break;
        case 'h':
            usage(argv[0]);
            exit(0);
        // The option's value, 1000, is larger than any character code, so it cannot clash with a
        // short option letter in this switch.
        case kOptLogLevel:
            if (SetLogLevelComplex(optarg)) {
                printf("%s\n", RixLogger::INSTANCE.GetLogLevelString().c_str());
                LogInfo(VB_SETTING, "Log Level set to %d (%s)\n",
                        RixLogger::INSTANCE.MinimumLogLevel(), optarg);
            }
            break;
        default:
            usage(argv[0]);
            exit(1);
        }
    }

    // A daemon logs only to its file; in the foreground every line is also
    // echoed to standard output.
    SetLogFile(getSetting("logFile", ""), getSettingInt("daemonize", 0) == 0);
}

// Forks twice around setsid. fork copies only the calling thread, so this has to run before the
// daemon starts threads of its own. Errors go to stderr, which still leads to the terminal until
// the last step.
void CreateDaemon() {
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "Error: could not fork: %s\n", strerror(errno));
        exit(1);
    }
    // The parent's exit gives the shell its prompt back. The child is not a process group leader,
    // which setsid requires.
    if (pid > 0) {
        exit(0);
    }
    // 022, not 0: what is created without an explicit mode must not be
    // writable by everyone; shared files get their mode from SetFilePerms.
    umask(022);
    if (setsid() < 0) {
        fprintf(stderr, "Error: setsid failed: %s\n", strerror(errno));
        exit(1);
    }
    // The second child is not a session leader, so opening a terminal device later cannot make
    // that terminal its controlling one.
    pid = fork();
    if (pid < 0) {
        fprintf(stderr, "Error: could not fork: %s\n", strerror(errno));
        exit(1);
    }
    if (pid > 0) {
        exit(0);
    }
    reopenStandardDescriptors();
}

// rixdMain calls this before detaching, so the messages on stderr can still be seen. A parent that
// cannot be created ends the work at once, while a failed standard folder is noted and the others
// are still tried.
bool CreateMediaDirectories() {
    std::string base = getRixMediaDir();
    // Every missing parent as well, as mkdir -p would.
    for (size_t pos = 1; pos <= base.size(); ++pos) {
        // Cuts the path at each slash and at its end: "/a/b" gives "/a", then "/a/b". Starting at
        // 1 skips the leading slash, which would give an empty name.
        if (pos == base.size() || base[pos] == '/') {
            std::string part = base.substr(0, pos);
            if (DirectoryExists(part)) {
                continue;
            }
            // EEXIST counts as success, because another process may create the folder between the
            // check and this call.
            if (mkdir(part.c_str(), 0775) != 0 && errno != EEXIST) {
                fprintf(stderr, "Error: could not create %s: %s\n", part.c_str(), strerror(errno));
                return false;
            }
            // mkdir's mode is reduced by the umask, so the permissions are set separately
            // afterwards. Folders that already existed are left as they are.
            SetFilePerms(part, true);
        }
    }
    bool ok = true;
    for (const char* folder : kMediaFolders) {
        std::string path = base + "/" + folder;
        if (DirectoryExists(path)) {
            continue;
        }
        if (mkdir(path.c_str(), 0775) != 0 && errno != EEXIST) {
            fprintf(stderr, "Error: could not create %s: %s\n", path.c_str(), strerror(errno));
            ok = false;
            continue;
        }
        SetFilePerms(path, true);
    }
    return ok;
}

// Takes the systems by value because looking up a missing "systems" member through the non-const
// operator adds a null one; that then fails the array test below.
bool WriteRuntimeInfoFile(Json::Value systems) {
    std::string path = getRixMediaDir(kRuntimeInfoFile);
    const Json::Value& list = systems["systems"];
    if (!list.isArray() || list.empty()) {
        // A file that is not there needs no removal, so only a real failure warns.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            LogWarn(VB_GENERAL, "Failed to remove file: %s\n", path.c_str());
        }
        LogInfo(VB_GENERAL, "Not creating %s as no IP addresses found\n", path.c_str());
        // Having no systems is a normal result, so the caller gets true even if the old file could
        // not be removed.
        return true;
    }
    // The first system supplies the fields of the result. Its single address is dropped in favour
    // of a joined list: systems with addresses A and B give "A,B".
    Json::Value info = list[0];
    info.removeMember("address");
    std::string addresses;
    for (const auto& system : list) {
        if (!addresses.empty()) {
            addresses += ",";
        }
        addresses += system["address"].asString();
    }
    info["addresses"] = addresses;
    return SaveJsonToFile(info, path, "\t");
}

void ShutdownRIXDCallback(bool restart) {
    LogInfo(VB_GENERAL, "Shutting down main loop.\n");
    // Stored before the loop flag is cleared, so that the main thread, once it leaves the loop,
    // finds the right choice here.
    restartRIXD = restart;
    runMainRIXDLoop = 0;
}

// Looks only at the end of the topic, so it works whatever base precedes it. The payload is
// ignored, and another ending only logs a warning.
void rixd_callback(const std::string& topic, const std::string&) {
    LogDebug(VB_CONTROL, "System Callback for %s\n", topic.c_str());
    if (endsWith(topic, "/stop")) {
        LogInfo(VB_CONTROL, "Stopping RIX for request:   %s\n", topic.c_str());
        ShutdownRIXD(false);
    } else if (endsWith(topic, "/restart")) {
        LogInfo(VB_CONTROL, "Restarting RIX for request:   %s\n", topic.c_str());
        ShutdownRIXD(true);
    } else {
        LogWarn(VB_CONTROL, "Invalid request in rixd_callback  %s\n", topic.c_str());
    }
}

// Acts on the whole machine through the local web interface. Here "/restart" requests a reboot,
// while in rixd_callback the same ending restarts just the daemon. The reply is received but not
// looked at.
void mqtt_system_callback(const std::string& topic, const std::string&) {
    LogDebug(VB_CONTROL, "System Callback for %s\n", topic.c_str());
    std::string response;
    if (endsWith(topic, "/shutdown")) {
        LogInfo(VB_CONTROL, "Shutting down OS for request:   %s\n", topic.c_str());
        urlGet(std::string(kLocalWebInterface) + "/api/system/shutdown", response);
    } else if (endsWith(topic, "/restart")) {
        LogInfo(VB_CONTROL, "Restarting RIX for request:   %s\n", topic.c_str());
        urlGet(std::string(kLocalWebInterface) + "/api/system/reboot", response);
    } else {
        LogWarn(VB_CONTROL, "Invalid  request in mqtt_system_callback  %s\n", topic.c_str());
    }
}

// Builds the list from the given state alone, without touching the player or the settings. The
// result leaves out the program path, which RestartRIXD puts in front.
std::vector<std::string> RestartArguments(const RestartState& state) {
    std::vector<std::string> args;
    // One of the two is passed every time, so the new process runs the same way as this one even
    // if its settings say otherwise.
    args.push_back(state.daemonize ? "-d" : "-f");
    args.push_back("--log-level");
    args.push_back(state.logLevels);
    args.push_back("-r");
    // A playlist that was started by hand, or one that is not playing, is not resumed.
    if (state.playerStatus == RIX_STATUS_PLAYING && state.wasScheduled) {
        args.push_back("-p");
        args.push_back(state.playlistName);
        args.push_back("-P");
        // The player counts from 1 and -P from 0, so position 3 is passed as "2".
        args.push_back(std::to_string(state.position - 1));
    }
    return args;
}

void RestartRIXD(const std::string& logLevels) {
    LogInfo(VB_GENERAL, "Performing Restart.\n");
    std::string info = getRixMediaDir(kRuntimeInfoFile);
    // ENOENT is expected here: the file does not exist when no addresses were found at start-up.
    if (unlink(info.c_str()) != 0 && errno != ENOENT) {
        LogWarn(VB_GENERAL, "Failed to remove file: %s\n", info.c_str());
    }

    RestartState state;
    state.daemonize = getSettingInt("daemonize", 0) != 0;
    state.logLevels = logLevels;
    state.playerStatus = Player::INSTANCE.GetStatus();
    state.wasScheduled = Player::INSTANCE.WasScheduled();
    // Same condition as in RestartArguments, so name and position are read only when they will be
    // passed on.
    if (state.playerStatus == RIX_STATUS_PLAYING && state.wasScheduled) {
        state.playlistName = Player::INSTANCE.GetPlaylistName();
        state.position = Player::INSTANCE.GetPosition();
    }

    std::string program = getRIXDDir("/src/rixd");
    std::vector<std::string> args = RestartArguments(state);
    // Holds pointers into program and args. Both must stay unchanged until execvp, since adding to
    // args could move its strings and leave these pointers dangling.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    // On success this does not return and the process id stays the same. With -d, however, the new
    // program forks in CreateDaemon and ends up with another id.
    execvp(program.c_str(), argv.data());
    LogErr(VB_GENERAL, "Could not restart %s: %s\n", program.c_str(), strerror(errno));
}

int rixdMain(int argc, char* argv[]) {
    setupExceptionHandlers();
    RixLogger::INSTANCE.Init();
    // Comes before parseArguments, so that options on the command line override stored settings.
    LoadSettings(argv[0]);
    curl_global_init(CURL_GLOBAL_ALL);
    Magick::InitializeMagick(nullptr);

    parseArguments(argc, argv);
    CreateMediaDirectories();

    std::string marker = getRixMediaDir(kRestartMarker);
    // A marker file has the same effect as -r. It is removed at once so that it applies to this
    // start only.
    if (FileExists(marker)) {
        if (unlink(marker.c_str()) != 0) {
            LogWarn(VB_GENERAL, "Failed to remove file: %s\n", marker.c_str());
        }
        SetSetting("restarted", 1);
    }

    if (loggingToFile()) {
        logVersionInfo();
    }

    // Comes after the options and folders, whose errors belong on the terminal, and before the
    // subsystems, whose threads would not survive the forks.
    if (getSettingInt("daemonize", 0)) {
        CreateDaemon();
    }
    // The final process id, for the debugger the crash handler runs.
    PrepareCrashHandler();

    // Done before clients, outputs and files start to take descriptors.
    raiseOpenFileLimit();
    installHangupHandler();

    step("Selecting the GPIO pin provider");
    // RIX_DEVICE_SIM replaces every SPI, I2C and GPIO device with a trace.
    if (!DeviceSim::InstallFromEnvironment(kProcessTag)) {
        PinCapabilities::InitGPIO(kProcessTag, std::make_unique<BBBPinProvider>());
    }

    srand((unsigned)time(nullptr));

    step("Initializing the command manager");
    CommandManager::INSTANCE.Init();

    step("Starting MQTT when configured");
    startMQTT();

    step("Registering the system event callbacks");
    // The # wildcard covers the topics below /system/rixd/, so one registration serves both stop
    // and restart.
    Events::AddCallback("/system/rixd/#", rixd_callback);
    Events::AddCallback("/system/shutdown", mqtt_system_callback);
    Events::AddCallback("/system/restart", mqtt_system_callback);

    step("Starting the warning notification thread");
    WarningHolder::StartNotifyThread();

    LogInfo(VB_GENERAL, "Creating Scheduler, Playlist, and Sequence\n");
    scheduler = new Scheduler();
    sequence = new Sequence();
    LogInfo(VB_GENERAL, "Creation of Scheduler, Playlist, and Sequence Complete\n");

    step("Initializing MultiSync");
    if (!multiSync->Init()) {
        LogErr(VB_GENERAL, "MultiSync could not be initialized, exiting\n");
        // Leaves at once, without the shut-down steps further down.
        exit(1);
    }

    step("Loading sensors");
    loadSensors();

    step("Initializing the player");
    Player::INSTANCE.Init();

    step("Initializing the plug-in manager");
    PluginManager::INSTANCE.init();

    step("Initializing media output");
    InitMediaOutput();

    step("Initializing pixel overlays");
    PixelOverlayManager::INSTANCE.Initialize();

    step("Initializing channel outputs");
    InitializeChannelOutputs();

    step("Loading user plug-ins");
    // User plug-ins load only now, with media, overlays and channel outputs already initialised;
    // the plug-in manager itself was set up earlier.
    PluginManager::INSTANCE.loadUserPlugins();

    // Needs the channel outputs, so it follows their set-up. A start marked as a restart, by -r or
    // by the marker file, skips it.
    if (!getSettingInt("restarted", 0)) {
        step("Sending blanking data");
        sequence->SendBlankingData();
    } else {
        step("Restarted: not sending blanking data");
    }

    step("Initializing effects");
    InitEffects();

    step("Registering the channel tester commands");
    ChannelTester::INSTANCE.RegisterCommands();

    step("Writing the runtime information file");
    WriteRuntimeInfoFile(multiSync->GetSystems(true, false));

    step("Triggering the RIXD_STARTED preset");
    CommandManager::INSTANCE.TriggerPreset("RIXD_STARTED");

    // Blocks until runMainRIXDLoop becomes 0; everything below is shut-down.
    MainLoop();

    step("Triggering the RIXD_STOPPED preset");
    // Runs first, while the command manager, the outputs and the scheduler still exist for the
    // preset's commands to use.
    CommandManager::INSTANCE.TriggerPreset("RIXD_STOPPED");
    step("Preparing the event bus for shut-down");
    Events::PrepareForShutdown();
    step("Cleaning up media output");
    CleanupMediaOutput();
    step("Closing effects");
    CloseEffects();
    // Overlay effects render with the image library and start output: they
    // end before either goes.
    PixelOverlayManager::INSTANCE.StopEffectThread();
    step("Closing channel outputs");
    CloseChannelOutputs();
    step("Waiting for scheduled commands");
    // Has to happen while the command manager is still up, and before the scheduler is deleted
    // further down.
    if (scheduler) {
        scheduler->StopCommands();
    }
    step("Cleaning up the command manager");
    CommandManager::INSTANCE.Cleanup();
    step("Shutting down MultiSync");
    multiSync->ShutdownSync();
    step("Cleaning up plug-ins");
    PluginManager::INSTANCE.Cleanup();
    step("Cleaning up GPIO");
    GPIOManager::INSTANCE.Cleanup();
    step("Deleting the scheduler and the sequence");
    delete scheduler;
    // Set to null, as are the sequence and MQTT pointers below, so that later code testing the
    // pointer does not use a deleted object.
    scheduler = nullptr;
    delete sequence;
    sequence = nullptr;
    step("Closing sensors");
    Sensors::INSTANCE.Close();
    step("Stopping the warning notification thread");
    WarningHolder::StopNotifyThread();
    if (mqtt) {
        step("Removing MQTT");
        // Taken off the event bus before it is deleted, so that no event is sent to a freed
        // handler.
        Events::RemoveEventHandler(mqtt);
        delete mqtt;
        mqtt = nullptr;
    }
    step("Waiting for a statistics request");
    StopStatsPublishing();
    step("Releasing GraphicsMagick and libcurl");
    MagickLib::DestroyMagick();
    // No other thread may be using libcurl at this point, so it follows the steps that end
    // background work, the statistics request among them.
    curl_global_cleanup();

    // Handed to RestartRIXD, so that the new process begins with the log levels in force now and
    // not with those of its settings.
    std::string logLevels = RixLogger::INSTANCE.GetLogLevelString();

    step("Closing the command socket and open files");
    CloseCommand();
    // Its owner closes it, so the descriptor is not closed twice at exit.
    NetworkMonitor::INSTANCE.Close();
    // The logger's file too; its next line opens it again.
    CloseLogFile();
    // exec keeps descriptors open unless they are marked close-on-exec, so those left open here
    // would pass into the restarted daemon.
    CloseOpenFiles();

    // RestartRIXD returns only if exec failed; the process then ends with status 0, like a plain
    // stop.
    if (restartRIXD) {
        RestartRIXD(logLevels);
    }
    LogInfo(VB_GENERAL, "rixd stopped\n");
    return 0;
}
