/*
 * Takes text commands from a Unix datagram socket, runs them against the player, scheduler,
 * sequence, effects and settings, and sends the answer back to the sender. Command_Initialize has
 * to run first: it installs the signal handlers and opens the socket that CommandProc and
 * CloseCommand share through socketFd. CommandProc reads datagrams and hands each to
 * ProcessCommand, which splits it at commas, picks a branch by the first word and fills the reply
 * buffer, or for one command returns allocated text. A signal only sets pendingExitSignal;
 * CheckForExitSignal later acts on it, asks for the shutdown and closes the socket.
 */
#include "commandsocket.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "Player.h"
#include "Scheduler.h"
#include "Sequence.h"
#include "WarningHolder.h"
#include "channeltester/ChannelTester.h"
#include "command.h"
#include "common.h"
#include "effects.h"
#include "gpio.h"
#include "log.h"
#include "mediaoutput/mediaoutput.h"
#include "settings.h"

// Zero until Command_Initialize has bound the socket; an uptime asked for before that would count
// from 1970.
time_t rixdStartTime = 0;

namespace {

// Written by the signal handler: a lock-free atomic is async-signal-safe.
volatile std::sig_atomic_t pendingExitSignal = 0;

// -1 means closed. It is set only after a successful bind, and CloseCommand puts -1 back so that a
// second close does nothing.
int socketFd = -1;
// The setting "localOverride" as the last status request read it.
int m_localOverride = 0;

// Only this much of the command word is compared.
constexpr size_t kMaxCommandWord = 63;
// Datagrams answered per call; more stay readable for the next pass, so a
// client that floods the socket cannot hold the main loop.
constexpr int kMaxDatagramsPerCall = 100;
// The group that may use the socket besides root.
constexpr const char* kSocketGroup = "rix";
// Owner and group need the execute bit to reach the socket inside the directory; everyone else is
// kept out.
constexpr mode_t kDirMode = 0770;
// Sending to a Unix socket takes write permission on its file, so the group needs more than read.
constexpr mode_t kSocketMode = 0660;

// These texts also serve as keys: a warning is removed by the same text it was added with, so both
// calls must use the constant.
const char* const kWarnExcessive = "A Log Level is set to Excessive";
const char* const kWarnDebug = "A Log Level is set to Debug";

// ---- JSON fields that may be missing or of another type ----------------------
std::string jsonText(const Json::Value& v) {
    if (v.isString()) {
        return v.asString();
    }
    // Numbers and booleans become their text, so 5 gives "5". Arrays and objects must not reach
    // asString, which throws on them; they end as empty text.
    if (v.isNumeric() || v.isBool()) {
        return v.asString();
    }
    return "";
}

int jsonInt(const Json::Value& v) {
    if (v.isNumeric() || v.isBool()) {
        // The cast drops the fraction, so 12.9 gives 12.
        return v.isDouble() ? (int)v.asDouble() : v.asInt();
    }
    // Text counts by its leading digits: "12abc" gives 12, and text without any gives 0, the same
    // as a missing field.
    if (v.isString()) {
        return atoi(v.asCString());
    }
    return 0;
}

// Returns a shared null for a missing key or a non-object, so lookups can be nested without checks
// between them. The object test matters because indexing a string or an array by key throws. The
// result is a reference into `v`, so `v` must outlive it.
const Json::Value& member(const Json::Value& v, const char* key) {
    static const Json::Value null;
    return v.isObject() && v.isMember(key) ? v[key] : null;
}

// True also guarantees that `sequence` is not null, so callers dereference it after this test
// without another check.
bool sequenceRunning() {
    return sequence && sequence->IsSequenceRunning();
}

// ---- the status reply -------------------------------------------------------
void statusReply(char* reply) {
    // The layout depends on the state: fourteen fields for a playlist or a sequence running alone,
    // seven for a remote, five when idle. The first three are mode, status and volume in each
    // case.
    const int mode = getRixmode();
    std::string nextName = scheduler ? scheduler->GetNextPlaylistName() : "";
    std::string nextStart = scheduler ? scheduler->GetNextPlaylistStartStr() : "";
    m_localOverride = getSettingInt("localOverride", 0);
    Player& player = Player::INSTANCE;
    const int status = player.GetStatus();
    const int volume = getVolume();

    if (status != RIX_STATUS_IDLE) {
        Json::Value info = player.GetInfo();
        Json::Value entry = member(info, "currentEntry");
        // A "dynamic" entry wraps the one that really plays, so type, names and times are read
        // from the inner entry.
        if (entry.isObject() && entry.isMember("dynamic")) {
            // The copy keeps the inner entry alive while the assignment replaces the object that
            // holds it.
            Json::Value dynamic = entry["dynamic"];
            entry = dynamic;
        }
        // A type that none of the branches below knows is still reported, with empty names and
        // zero times.
        const std::string type = jsonText(member(entry, "type"));
        std::string seqName, mediaName;
        int elapsed = 0, remaining = 0;
        // With both parts present the times come from the media part; the sequence adds only its
        // name.
        if (type == "both") {
            const Json::Value& seq = member(entry, "sequence");
            const Json::Value& media = member(entry, "media");
            seqName = jsonText(member(seq, "sequenceName"));
            mediaName = jsonText(member(media, "mediaFilename"));
            elapsed = jsonInt(member(media, "secondsElapsed"));
            remaining = jsonInt(member(media, "secondsRemaining"));
        } else if (type == "media") {
            mediaName = jsonText(member(entry, "mediaFilename"));
            elapsed = jsonInt(member(entry, "secondsElapsed"));
            remaining = jsonInt(member(entry, "secondsRemaining"));
        } else if (type == "sequence") {
            seqName = jsonText(member(entry, "sequenceName"));
            // The sequence counts in milliseconds, so 61500 is reported as 61 seconds.
            if (sequence) {
                elapsed = sequence->seqMSElapsed / 1000;
                remaining = sequence->seqMSRemaining / 1000;
            }
        } else if (type == "pause") {
            // A pause gives its length and what is left: duration 30 with 12 remaining makes 18
            // elapsed.
            elapsed = jsonInt(member(entry, "duration")) - jsonInt(member(entry, "remaining"));
            remaining = jsonInt(member(entry, "remaining"));
        }
        snprintf(reply, kCommandReplySize, "%d,%d,%d,%s,%s,%s,%s,%d,%d,%d,%d,%s,%s,%d\n", mode,
                 status, volume, jsonText(member(info, "name")).c_str(), type.c_str(),
                 seqName.c_str(), mediaName.c_str(), player.GetPosition(),
                 jsonInt(member(info, "size")), elapsed, remaining, nextName.c_str(),
                 nextStart.c_str(), jsonInt(member(info, "repeat")));
        return;
    }

    const bool running = sequenceRunning();
    // A remote uses the short form, with status 0 even while a sequence runs. Only when the
    // override is set and a sequence is running does it fall through to the fourteen-field form;
    // the override alone, with nothing running, changes nothing.
    if (mode == REMOTE_MODE && !(m_localOverride && running)) {
        std::string seqName = running ? sequence->seqFilename : "";
        std::string mediaName;
        int elapsed = running ? sequence->seqMSElapsed / 1000 : 0;
        int remaining = running ? sequence->seqMSRemaining / 1000 : 0;
        {
            // The lock spans both the null test and the reads, so code holding the same lock
            // cannot swap the output in between. When there is a media output, its times replace
            // those of the sequence.
            std::lock_guard<std::recursive_mutex> lock(mediaOutputLock);
            if (mediaOutput) {
                mediaName = mediaOutput->m_mediaFilename;
                elapsed = mediaOutputStatus.secondsElapsed;
                remaining = mediaOutputStatus.secondsRemaining;
            }
        }
        snprintf(reply, kCommandReplySize, "%d,%d,%d,%s,%s,%d,%d\n", mode, 0, volume,
                 seqName.c_str(), mediaName.c_str(), elapsed, remaining);
    } else if (running) {
        // Empty fields and zeros stand in for playlist name, type, media, position, size and
        // repeat, so each value keeps the place it has in the playlist form.
        snprintf(reply, kCommandReplySize, "%d,%d,%d,,,%s,,0,0,%d,%d,%s,%s,0\n", mode, 1, volume,
                 sequence->seqFilename.c_str(), sequence->seqMSElapsed / 1000,
                 sequence->seqMSRemaining / 1000, nextName.c_str(), nextStart.c_str());
    } else {
        snprintf(reply, kCommandReplySize, "%d,%d,%d,%s,%s\n", mode, 0, volume, nextName.c_str(),
                 nextStart.c_str());
    }
}

// ---- "p" and "P" --------------------------------------------------------------
void startPlaylist(const std::vector<std::string>& args, int repeat, char* reply) {
    // "p,show,2" arrives here with repeat 1, name "show" and position 2; "P" differs only in
    // passing repeat 0. A missing position counts as 0.
    const int mode = getRixmode();
    if (args.size() < 2 || args[1].empty()) {
        snprintf(reply, kCommandReplySize, "%d,%d,Unknown Playlist,,,,,,,,,,\n", mode, 0);
        return;
    }
    const std::string& name = args[1];
    const int position = args.size() > 2 ? atoi(args[2].c_str()) : 0;
    Player& player = Player::INSTANCE;
    // If the player is idle and the schedule currently wants this very name with the same repeat
    // value, the start is left to the scheduler. A different repeat value is enough to take the
    // direct start below.
    if (player.GetStatus() == RIX_STATUS_IDLE && scheduler) {
        int wantedRepeat = 0;
        std::string wanted = scheduler->GetPlaylistThatShouldBePlaying(wantedRepeat);
        if (wanted == name && wantedRepeat == repeat) {
            // Asked for by name, it is wanted again even when it was
            // stopped by hand in this window.
            player.forceStopped = 0;
            player.forceStoppedPlaylist = "";
            scheduler->CheckIfShouldBePlayingNow(1, -1);
            // The scheduler call gives no result here, so the player's status tells whether it
            // worked. If the player is still idle, control falls through to the direct start, and
            // the request is not lost.
            if (player.GetStatus() != RIX_STATUS_IDLE) {
                snprintf(reply, kCommandReplySize, "%d,%d,Playlist Started,,,,,,,,,,\n", mode, 1);
                return;
            }
            LogWarn(VB_COMMAND, "The schedule did not start '%s', starting it by hand\n",
                    name.c_str());
        }
    }
    if (player.StartPlaylist(name, repeat, position, -1, 1)) {
        snprintf(reply, kCommandReplySize, "%d,%d,Playlist Started,,,,,,,,,,\n", mode, 1);
    } else {
        snprintf(reply, kCommandReplySize, "%d,%d,Error Starting Playlist,,,,,,,,,,\n", mode, 0);
    }
}

// The first field is a fixed 0, not the mode. The graceful stops answer this way, while "StopNow"
// puts the mode first in its own "Not playing" text.
void notPlayingFirstZero(char* reply) {
    snprintf(reply, kCommandReplySize, "%d,Not playing,,,,,,,,,,,\n", 0);
}

// Sequence transport commands act on a sequence that runs alone or as the
// current entry of a playlist.
bool sequenceControllable() {
    // Requires a running sequence before anything else, so callers may use `sequence` directly
    // when this returns true.
    if (!sequenceRunning()) {
        return false;
    }
    if (Player::INSTANCE.GetStatus() == RIX_STATUS_IDLE) {
        return true;
    }
    Json::Value info = Player::INSTANCE.GetInfo();
    // An entry of type "both" is refused, so a sequence that plays along with media is not paused
    // or stepped apart from it. A missing entry gives empty text and is refused too.
    return jsonText(member(member(info, "currentEntry"), "type")) == "sequence";
}

// `status` is the value ProcessCommand read on entry. Stepping still works while a stop after the
// loop is pending, but not during a plain graceful stop. A status outside these branches leaves
// the reply empty.
void playlistItemStep(int status, bool next, char* reply) {
    const int mode = getRixmode();
    if (status == RIX_STATUS_PLAYING || status == RIX_STATUS_STOPPING_GRACEFULLY_AFTER_LOOP) {
        if (next) {
            Player::INSTANCE.NextItem();
            snprintf(reply, kCommandReplySize, "%d,%d,Skipping to next playlist item\n", mode, 1);
        } else {
            Player::INSTANCE.PrevItem();
            snprintf(reply, kCommandReplySize, "%d,%d,Skipping to previous playlist item\n", mode,
                     1);
        }
    } else if (status == RIX_STATUS_IDLE) {
        snprintf(reply, kCommandReplySize, "%d,%d,No playlist running\n", mode, 0);
    } else if (status == RIX_STATUS_STOPPING_GRACEFULLY) {
        snprintf(reply, kCommandReplySize, "%d,%d,Playlist is stopping gracefully\n", mode, 0);
    }
}

void logLevelCommand(const std::vector<std::string>& args, char* reply) {
    const int mode = getRixmode();
    const std::string name = args.size() > 1 ? args[1] : "";
    const std::string level = args.size() > 2 ? args[2] : "";
    // The size test comes first, so a request without a level, such as "LogLevel,Sync", changes
    // nothing and gets the error text.
    if (args.size() > 2 && RixLogger::INSTANCE.SetLevel(name, level)) {
        // Both warnings go first and at most one comes back, so moving from debug to excessive
        // swaps the warning instead of leaving two.
        WarningHolder::RemoveWarning(kWarnExcessive);
        WarningHolder::RemoveWarning(kWarnDebug);
        int minimum = RixLogger::INSTANCE.MinimumLogLevel();
        if (minimum == LOG_LEVEL_EXCESS) {
            WarningHolder::AddWarning(kWarnExcessive);
        } else if (minimum == LOG_LEVEL_DEBUG) {
            WarningHolder::AddWarning(kWarnDebug);
        }
        snprintf(reply, kCommandReplySize, "%d,%d,Log Level Updated,%s,%s,,,,,,,,,\n", mode, 1,
                 name.c_str(), level.c_str());
    } else {
        snprintf(reply, kCommandReplySize, "%d,%d,Error Updating Log Level,%s,%s,,,,,,,,,\n", mode,
                 0, name.c_str(), level.c_str());
    }
}

// A positive decimal number means a preset slot; anything else a name.
bool isSlotNumber(const std::string& text) {
    // Nine digits at most keep the value within an int: 999999999 fits, while ten digits could
    // overflow in atoi.
    if (text.empty() || text.size() > 9) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    // "12" is a slot; "0" and "000" pass the digit test but fail here and are taken as names, as
    // are "-3" and "1a".
    return atoi(text.c_str()) > 0;
}

// Reads errno, so a caller that does other work after the failure must restore it first, as the
// bind path does.
void reportSocketFailure(const char* what) {
    fprintf(stderr, "%s: %s\n", what, strerror(errno));
}

// Group "rix" (when it exists) may use the socket; nobody else but root.
void restrictAccess(const char* path, mode_t mode) {
    // Set explicitly because mkdir's mode is reduced by the umask and a directory that already
    // existed keeps its old one. Failures here are logged and startup goes on.
    if (chmod(path, mode) != 0) {
        LogWarn(VB_COMMAND, "Could not set mode %o on %s: %s\n", mode, path, strerror(errno));
    }
    struct group grp;
    struct group* found = nullptr;
    char buffer[4096];
    // getgrnam_r returns 0 even when the group does not exist and then leaves `found` null, so
    // both tests are needed.
    if (getgrnam_r(kSocketGroup, &grp, buffer, sizeof(buffer), &found) == 0 && found) {
        // An owner of -1 tells chown to leave the owner as it is and change only the group.
        if (chown(path, (uid_t)-1, found->gr_gid) != 0) {
            LogWarn(VB_COMMAND, "Could not give %s to group %s: %s\n", path, kSocketGroup,
                    strerror(errno));
        }
    }
}

// "/tmp/RIXD" is anyone's to plant: keep it only when it already points at
// the socket, else replace whatever is there.
void linkSocket() {
    char target[PATH_MAX];
    // readlink does not terminate its result, hence the byte held back for the zero. It fails when
    // the path is missing or is not a link; both cases go on to the replacement.
    ssize_t n = readlink(kCommandSocketLink, target, sizeof(target) - 1);
    if (n >= 0) {
        target[n] = 0;
        if (strcmp(target, kCommandSocketPath) == 0) {
            return;
        }
    }
    // symlink does not overwrite an existing name, so the old one must go first. Finding nothing
    // to remove is the normal case on a first start.
    if (unlink(kCommandSocketLink) != 0 && errno != ENOENT) {
        LogWarn(VB_COMMAND, "Could not remove %s: %s\n", kCommandSocketLink, strerror(errno));
    }
    if (symlink(kCommandSocketPath, kCommandSocketLink) != 0) {
        LogWarn(VB_COMMAND, "Could not link %s to %s: %s\n", kCommandSocketLink,
                kCommandSocketPath, strerror(errno));
    }
}

} // namespace

// A second signal before the main loop looks overwrites the first, so only the latest number is
// reported.
void exit_handler(int signal) {
    pendingExitSignal = signal;
}

int Command_Initialize() {
    LogInfo(VB_COMMAND, "Initializing Command Module\n");
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = exit_handler;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: the main loop's wait returns at once on a signal.
    if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) {
        LogWarn(VB_GENERAL, "Failed to install the interrupt and terminate handlers: %s\n",
                strerror(errno));
    }

    // Close-on-exec keeps the descriptor out of programs the daemon starts; non-blocking keeps a
    // read on an empty socket from stalling the main loop.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reportSocketFailure("server: socket");
        exit(1);
    }
    // An existing directory is expected after an earlier run. Its access is restricted before the
    // socket is created inside it.
    if (mkdir(kCommandSocketDir, kDirMode) != 0 && errno != EEXIST) {
        LogWarn(VB_COMMAND, "Could not create %s: %s\n", kCommandSocketDir, strerror(errno));
    }
    restrictAccess(kCommandSocketDir, kDirMode);

    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // The struct was zeroed and one byte is held back, so the path stays terminated.
    strncpy(addr.sun_path, kCommandSocketPath, sizeof(addr.sun_path) - 1);
    // bind fails if the name exists, even when it is only a leftover of a run that ended without
    // CloseCommand.
    unlink(kCommandSocketPath);
    // 0777 without 0660 leaves a umask of 0117, so bind creates the file as 0660 from the start
    // and there is no moment with wider access. The umask belongs to the whole process, so it is
    // put back right after bind.
    mode_t previous = umask(0777 & ~kSocketMode);
    int bound = bind(fd, (struct sockaddr*)&addr, sizeof(addr));
    // Saved at once because close below may overwrite errno before the failure is reported.
    int bindErrno = errno;
    umask(previous);
    if (bound < 0) {
        close(fd);
        errno = bindErrno;
        reportSocketFailure("command socket bind");
        exit(1);
    }
    restrictAccess(kCommandSocketPath, kSocketMode);
    linkSocket();

    socketFd = fd;
    rixdStartTime = time(nullptr);
    return fd;
}

// Meant to be called when the socket is readable, so a first read without data earns a warning.
// After that, the loop ends quietly at the first read that brings no bytes, or at the limit.
void CommandProc() {
    // The extra byte holds the terminator: a full request of 4095 bytes puts it at index 4095.
    char request[kMaxCommandRequest + 1];
    char reply[kCommandReplySize];
    struct sockaddr_un from;
    socklen_t fromLength = sizeof(from);
    ssize_t received = recvfrom(socketFd, request, kMaxCommandRequest, MSG_DONTWAIT,
                                (struct sockaddr*)&from, &fromLength);
    if (received <= 0) {
        LogWarn(VB_COMMAND, "Command socket received but no bytes\n");
        return;
    }
    for (int handled = 0; received > 0 && handled < kMaxDatagramsPerCall; ++handled) {
        request[received] = 0;
        // Logged before ProcessCommand splits it.
        std::string command = request;
        reply[0] = 0;
        char* result = ProcessCommand(request, reply);
        // An empty reply is still sent, as an empty datagram, so a client waiting for its answer
        // wakes up.
        const char* text = result ? result : reply;
        // Does not wait, so a client that never reads its replies cannot block the main loop. A
        // failed send, for instance to a sender without an address of its own, shows only in the
        // debug log; the command has run by then.
        ssize_t sent = sendto(socketFd, text, strlen(text), MSG_DONTWAIT,
                              (struct sockaddr*)&from, fromLength);
        int sendErrno = sent < 0 ? errno : 0;
        LogDebug(VB_COMMAND, "%s - (%d %d %s) %s", command.c_str(), (int)sent, sendErrno,
                 strerror(sendErrno), text);
        // Null for commands that used the buffer, and free accepts null.
        free(result);

        // The last read shortened this to the sender's actual address length; it has to offer the
        // full size again before the next read.
        fromLength = sizeof(from);
        received = recvfrom(socketFd, request, kMaxCommandRequest, MSG_DONTWAIT,
                            (struct sockaddr*)&from, &fromLength);
    }
}

// Fields count by position, with the command word first. Player status is read once on entry, so
// branches judge the state before their own action. Several commands answer nothing on success or
// on missing fields; the reply then stays empty.
char* ProcessCommand(char* command, char* reply) {
    reply[0] = 0;
    LogExcess(VB_COMMAND, "CMD: %s\n", command);
    std::vector<std::string> args = split(command, ',');
    // Guarantees that args[0] exists. An empty command then matches no branch and ends as an
    // invalid one.
    if (args.empty()) {
        args.push_back("");
    }
    const std::string word = args[0].substr(0, kMaxCommandWord);
    const int mode = getRixmode();
    Player& player = Player::INSTANCE;
    const int status = player.GetStatus();
    // A missing field reads as empty text, which atoi turns into 0.
    auto arg = [&args](size_t i) -> const char* { return i < args.size() ? args[i].c_str() : ""; };

    if (word == "s") {
        statusReply(reply);
    } else if (word == "p" || word == "P") {
        startPlaylist(args, word == "p" ? 1 : 0, reply);
    } else if (word == "S" || word == "StopGracefully") {
        // The two graceful stops can replace each other: "S" is accepted while a stop after the
        // loop is pending, and "L" during a plain graceful stop. Repeating the same one answers
        // "Not playing".
        if (status == RIX_STATUS_PLAYING || status == RIX_STATUS_STOPPING_GRACEFULLY_AFTER_LOOP) {
            player.StopGracefully(1, 0);
            snprintf(reply, kCommandReplySize, "%d,%d,Playlist Stopping Gracefully,,,,,,,,,,\n",
                     mode, 1);
        } else {
            notPlayingFirstZero(reply);
        }
    } else if (word == "L" || word == "StopGracefullyAfterLoop") {
        if (status == RIX_STATUS_PLAYING || status == RIX_STATUS_STOPPING_GRACEFULLY) {
            player.StopGracefully(1, 1);
            snprintf(reply, kCommandReplySize,
                     "%d,%d,Playlist Stopping Gracefully After Loop,,,,,,,,,,\n", mode, 1);
        } else {
            notPlayingFirstZero(reply);
        }
    } else if (word == "d" || word == "StopNow") {
        if (status == RIX_STATUS_PLAYING || status == RIX_STATUS_STOPPING_GRACEFULLY ||
            status == RIX_STATUS_STOPPING_GRACEFULLY_AFTER_LOOP) {
            player.StopNow(1);
            snprintf(reply, kCommandReplySize, "%d,%d,Playlist Stopping Now,,,,,,,,,,\n", mode, 1);
        } else if (status == RIX_STATUS_IDLE && sequenceRunning()) {
            sequence->CloseSequenceFile();
            snprintf(reply, kCommandReplySize, "%d,%d,Sequence Stopping Now,,,,,,,,,,\n", mode, 1);
        } else {
            snprintf(reply, kCommandReplySize, "%d,%d,Not playing,,,,,,,,,,\n", mode, 0);
        }
    } else if (word == "R") {
        if (scheduler) {
            scheduler->ReloadScheduleFile();
        }
        snprintf(reply, kCommandReplySize, "%d,%d,Reloading Schedule,,,,,,,,,,\n", mode, 1);
    } else if (word == "v") {
        if (args.size() > 1) {
            setVolume(atoi(args[1].c_str()));
            snprintf(reply, kCommandReplySize, "%d,%d,Setting Volume,,,,,,,,,,\n", mode, 1);
        } else {
            snprintf(reply, kCommandReplySize, "%d,%d,Invalid Volume,,,,,,,,,,\n", mode, 0);
        }
    } else if (word == "q") {
        // The waits hold the calling thread for up to three seconds, in which no other datagram is
        // answered. The reply stays empty.
        if (status == RIX_STATUS_PLAYING || status == RIX_STATUS_STOPPING_GRACEFULLY ||
            status == RIX_STATUS_STOPPING_GRACEFULLY_AFTER_LOOP) {
            player.StopNow(1);
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        ShutdownRIXD(false);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    } else if (word == "restart") {
        ShutdownRIXD(true);
    } else if (word == "e") {
        // Stays -1 when name or number is missing, so such a request ends in the "Invalid Effect"
        // answer. The fourth field is optional and counts as 0.
        int id = -1;
        if (args.size() > 2 && !args[1].empty()) {
            id = StartEffect(args[1], atoi(args[2].c_str()), atoi(arg(3)), false);
        }
        if (id >= 0) {
            snprintf(reply, kCommandReplySize, "%d,%d,Starting Effect,%d,,,,,,,,,\n", mode, 1, id);
        } else {
            snprintf(reply, kCommandReplySize, "%d,%d,Invalid Effect,,,,,,,,,,\n", mode, 0);
        }
    } else if (word == "t") {
        // Both forms answer whether a preset of that slot or name fired.
        bool fired = false;
        if (args.size() > 1 && !args[1].empty()) {
            // "t,12" goes to the overload that takes a number and "t,intro" to the one that takes
            // a name.
            fired = isSlotNumber(args[1])
                        ? CommandManager::INSTANCE.TriggerPreset(atoi(args[1].c_str()))
                        : CommandManager::INSTANCE.TriggerPreset(args[1]);
        }
        if (fired) {
            snprintf(reply, kCommandReplySize, "%d,%d,Command Preset Triggered,%d,,,,,,,,,\n", mode,
                     1, 1);
        } else {
            snprintf(reply, kCommandReplySize, "%d,%d,Command Preset Failed,,,,,,,,,,\n", mode, 0);
        }
    } else if (word == "GetTestMode") {
        snprintf(reply, kCommandReplySize, "%s\n", ChannelTester::INSTANCE.GetConfig().c_str());
    } else if (word == "SetTestMode") {
        // The configuration is JSON with commas of its own: the whole rest.
        std::string config;
        // Splitting cut {"a":1,"b":2} into {"a":1 and "b":2}; the comma is put back before each
        // part but the first.
        for (size_t i = 1; i < args.size(); ++i) {
            config += (i > 1 ? "," : "") + args[i];
        }
        // A false result is reported as deactivated, not as an error; the second field is 1 both
        // ways.
        if (ChannelTester::INSTANCE.SetupTest(config)) {
            snprintf(reply, kCommandReplySize, "0,%d,Test Mode Activated,,,,,,,,,\n", 1);
        } else {
            snprintf(reply, kCommandReplySize, "0,%d,Test Mode Deactivated,,,,,,,,,\n", 1);
        }
    } else if (word == "LogLevel") {
        logLevelCommand(args, reply);
    } else if (word == "SetSetting") {
        if (args.size() > 2) {
            SetSetting(args[1], args[2]);
        }
    } else if (word == "StopAllEffects") {
        StopAllEffects();
        snprintf(reply, kCommandReplySize, "%d,%d,All Effects Stopped,,,,,,,,,,\n", mode, 1);
    } else if (word == "StopEffect") {
        int id = atoi(arg(1));
        // The size test keeps a bare "StopEffect", whose missing number reads as 0, from stopping
        // effect 0.
        if (args.size() > 1 && StopEffect(id)) {
            snprintf(reply, kCommandReplySize, "%d,%d,Stopping Effect,%d,,,,,,,,,\n", mode, 1, id);
        } else {
            snprintf(reply, kCommandReplySize, "%d,%d,Stop Effect Failed,,,,,,,,,,\n", mode, 0);
        }
    } else if (word == "StopEffectByName") {
        if (args.size() > 1 && !args[1].empty()) {
            if (StopEffect(args[1])) {
                snprintf(reply, kCommandReplySize, "%d,%d,Stopping Effect,%s,,,,,,,,,\n", mode, 1,
                         args[1].c_str());
            } else {
                snprintf(reply, kCommandReplySize, "%d,%d,Stop Effect Failed,,,,,,,,,,\n", mode, 0);
            }
        }
    } else if (word == "GetRunningEffects") {
        char prefix[64];
        snprintf(prefix, sizeof(prefix), "%d,%d,Running Effects", mode, 1);
        char* text = nullptr;
        // The text is allocated for this call and handed on to the caller, who frees it. This is
        // the only branch that does not answer through `reply`; a text of 1500 bytes or more is
        // cut to 1499 to keep the same limit.
        GetRunningEffects(prefix, &text);
        if (text && strlen(text) >= kCommandReplySize) {
            text[kCommandReplySize - 1] = 0;
        }
        return text;
    } else if (word == "GetRIXDUptime") {
        // Uses wall-clock time, so setting the system clock shifts the result.
        snprintf(reply, kCommandReplySize, "%d,%d,RIXD Uptime,%ld,,,,,,,,,\n", mode, 1,
                 (long)(time(nullptr) - rixdStartTime));
    } else if (word == "StartSequence") {
        if (args.size() > 2) {
            // Needs an idle player and no running sequence, so it cannot take over from a
            // playlist. The sequence starts only if the file opened; the outcome is not reported
            // in the reply.
            if (status == RIX_STATUS_IDLE && sequence && !sequence->IsSequenceRunning()) {
                if (sequence->OpenSequenceFile(args[1], 0, atoi(args[2].c_str()))) {
                    sequence->StartSequence();
                }
            } else {
                LogErr(VB_COMMAND, "Tried to start a sequence when a playlist or sequence is "
                                   "already running\n");
            }
        } else {
            LogDebug(VB_COMMAND, "Invalid command: %s\n", word.c_str());
        }
    } else if (word == "StopSequence") {
        // A sequence that belongs to a playlist is left alone; the player has to be idle.
        if (status == RIX_STATUS_IDLE && sequenceRunning()) {
            sequence->CloseSequenceFile();
        } else {
            LogDebug(VB_COMMAND, "Tried to stop a sequence when no sequence is running\n");
        }
    } else if (word == "ToggleSequencePause") {
        if (sequenceControllable()) {
            sequence->ToggleSequencePause();
        }
    } else if (word == "SingleStepSequence") {
        // Stepping only applies to a paused sequence; otherwise the request is ignored and the
        // reply stays empty.
        if (sequenceControllable() && sequence->SequenceIsPaused()) {
            sequence->SingleStepSequence();
        }
    } else if (word == "SingleStepSequenceBack") {
        if (sequenceControllable() && sequence->SequenceIsPaused()) {
            sequence->SingleStepSequenceBack();
        }
    } else if (word == "NextPlaylistItem") {
        playlistItemStep(status, true, reply);
    } else if (word == "PrevPlaylistItem") {
        playlistItemStep(status, false, reply);
    } else if (word == "SetupExtGPIO") {
        if (args.size() > 2) {
            int gpio = atoi(args[1].c_str());
            // SetupExtGPIO returns 0 on success, while the reply uses 1 for success, hence the
            // reversal.
            int ok = SetupExtGPIO(gpio, args[2].c_str()) == 0 ? 1 : 0;
            snprintf(reply, kCommandReplySize, "%d,%d,Configuring GPIO,%d,%s,,,,,,,,,\n", mode, ok,
                     gpio, args[2].c_str());
        }
    } else if (word == "ExtGPIO") {
        if (args.size() > 3) {
            int gpio = atoi(args[1].c_str());
            int value = atoi(args[3].c_str());
            int result = ExtGPIO(gpio, args[2].c_str(), value);
            // Zero counts as success, since the result is itself a value to report: it follows the
            // requested value as an extra field. Only a negative result is a failure.
            if (result >= 0) {
                snprintf(reply, kCommandReplySize, "%d,%d,Setting GPIO,%d,%s,%d,%d,,,,,,,\n", mode,
                         1, gpio, args[2].c_str(), value, result);
            } else {
                snprintf(reply, kCommandReplySize, "%d,%d,Setting GPIO,%d,%s,%d,,,,,,,,\n", mode, 0,
                         gpio, args[2].c_str(), value);
            }
        }
    } else {
        snprintf(reply, kCommandReplySize, "Invalid command: '%s'\n", word.c_str());
    }
    // Null tells the caller that the answer is in `reply`.
    return nullptr;
}

void CloseCommand() {
    if (socketFd < 0) {
        return;
    }
    // The link in /tmp stays behind; linkSocket keeps it at the next start because it already
    // points at this path.
    close(socketFd);
    unlink(kCommandSocketPath);
    socketFd = -1;
}

bool CheckForExitSignal() {
    int signal = pendingExitSignal;
    if (signal == 0) {
        return false;
    }
    // Cleared before the slow work below, so a signal that arrives during the shutdown is recorded
    // for the next pass and not wiped out.
    pendingExitSignal = 0;
    LogInfo(VB_GENERAL, "Caught signal %d\n", signal);
    if (mediaOutputStatus.status == MEDIAOUTPUTSTATUS_PLAYING) {
        CloseMediaOutput();
    }
    ShutdownRIXD(false);
    // Comes last and leaves socketFd at -1, so CommandProc has no socket to read from after this
    // returns true.
    CloseCommand();
    return true;
}
