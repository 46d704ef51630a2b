/*
 * Writes a stack trace when one of the handled signals arrives, then packs it with chosen settings
 * and logs into a zip archive and may upload that. Start-up code fills the static record with
 * paths, settings and program locations, so that handleCrash finds them ready and need not
 * allocate or take locks to get them. handleCrash then works in two stages, each in a forked
 * helper with a time limit: first a debugger run on this process, with a backtrace of its own as
 * the fallback, then archiving and upload. The helpers get their input through memory copied by
 * fork and through the open trace file, and the crashed process learns of their end from a closing
 * pipe. SIGQUIT and SIGUSR1 return to the interrupted code afterwards, while the crash signals end
 * the process.
 */
#include "CrashHandler.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "common.h"
#include "daemon.h"
#include "log.h"
#include "settings.h"

extern char** environ;

namespace {

// ---- what the handler works with, laid out before any crash -------------------

constexpr const char* kTraceFile = "/tmp/rixd_crash.log";
// Relative, like the staging folder: both depend on archiveAndUpload having changed into the media
// directory first.
constexpr const char* kCrashFolder = "crashes";
constexpr const char* kStagingFolder = "crashes/.staging";
constexpr const char* kUploadPath = "/crashUpload/index.php";
#ifdef PLATFORM_BBB
constexpr const char* kPlatform = "BBB";
#else
constexpr const char* kPlatform = "Linux";
#endif

constexpr size_t kPathSize = 1024;
// readlink adds no terminator, so the path gets 511 bytes and the array one more for the zero.
constexpr size_t kExePathMax = 511;
constexpr int kMaxFrames = 128;
constexpr int kKeepArchives = 10;
constexpr time_t kRecentSeconds = 60;
// Entries of "crashes" looked at; more are left alone.
constexpr int kMaxEntries = 256;
constexpr size_t kNameSize = 256;
// Settings files copied with their secrets blanked; longer ones are cut.
constexpr size_t kMaxSettingsFile = 256 * 1024;
constexpr int kPollStepMs = 100;

const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
const int kDumpSignals[] = {SIGQUIT, SIGUSR1};

// Fixed arrays rather than strings, so that the handler can read them without allocating. An empty
// program path means that the program was not found, and runProgram then refuses to start it.
struct Prepared {
    bool ready = false;
    int share = 3;
    char media[kPathSize] = "";
    char logFile[kPathSize] = "";
    char exe[kExePathMax + 1] = "";
    char pid[24] = "";
    char gdb[kPathSize] = "";
    char pkill[kPathSize] = "";
    char zip[kPathSize] = "";
    char curl[kPathSize] = "";
    char uploadUrl[kPathSize] = ""; // empty: nothing is uploaded
    char version[64] = "";
    long utcOffset = 0;             // seconds east of UTC at start-up
    bool haveOwner = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

Prepared prepared;
CrashBounds bounds;
// Set while a handler runs, in whichever thread. A further handled signal in that time returns at
// once, which also keeps the static buffers to one user.
std::atomic<bool> inHandler{false};

// Scratch space of the handler, static so that the handler needs no stack
// to speak of and no allocation.
char names[kMaxEntries][kNameSize];
// A key is a 19-character time stamp with its terminator, 20 bytes in all.
char keys[kMaxEntries][24];
// Indexes into names and keys; sorting moves these numbers instead of the 256-byte names.
int order[kMaxEntries];
char fileBuffer[kMaxSettingsFile];
// Blanking can lengthen a file, because each secret value becomes three characters even where
// nothing stood before. The worst case is a file of "token=" lines: 7 bytes with the newline
// become 10, a growth of less than half, so half as much again is enough.
char blankBuffer[kMaxSettingsFile + kMaxSettingsFile / 2];

// ---- async-signal-safe text helpers -------------------------------------------

size_t textLength(const char* s) {
    size_t n = 0;
    while (s[n]) {
        ++n;
    }
    return n;
}

// Does nothing for a negative descriptor, so callers can pass on the result of a failed open
// unchecked. Short writes are continued and interrupted ones repeated; another error drops the
// rest.
void writeAll(int fd, const char* data, size_t length) {
    while (fd >= 0 && length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        length -= (size_t)n;
    }
}

void writeText(int fd, const char* s) {
    writeAll(fd, s, textLength(s));
}

// Appends `s` to `out` (capacity `cap`, always terminated).
void append(char* out, size_t cap, const char* s) {
    size_t at = textLength(out);
    while (*s && at + 1 < cap) {
        out[at++] = *s++;
    }
    out[at] = 0;
}

// Collects the digits from the lowest up and then turns them round. The width pads with zeros and
// does not count the sign: 7 with width 2 gives "07", and -5 gives "-05".
void appendNumber(char* out, size_t cap, long value, int width = 0) {
    char digits[24];
    int n = 0;
    bool negative = value < 0;
    unsigned long v = negative ? (unsigned long)(-value) : (unsigned long)value;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v && n < 22);
    while (n < width && n < 22) {
        digits[n++] = '0';
    }
    char text[24];
    int at = 0;
    if (negative) {
        text[at++] = '-';
    }
    while (n > 0) {
        text[at++] = digits[--n];
    }
    text[at] = 0;
    append(out, cap, text);
}

// A line for the log file and standard output; the logger itself may be
// what crashed, so the file is opened anew and written directly.
void logLine(const char* a, const char* b = "", const char* c = "") {
    char line[kPathSize * 2] = "";
    append(line, sizeof(line), "[General] ");
    append(line, sizeof(line), a);
    append(line, sizeof(line), b);
    append(line, sizeof(line), c);
    int fd = prepared.logFile[0]
                 ? open(prepared.logFile, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC)
                 : -1;
    writeText(fd, line);
    if (fd >= 0) {
        close(fd);
    }
    writeText(STDOUT_FILENO, line);
}

// Copies the whole of `fromFd` into the log and standard output.
void logFileContent(int fromFd) {
    int fd = prepared.logFile[0]
                 ? open(prepared.logFile, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC)
                 : -1;
    char chunk[4096];
    // The debugger wrote through a duplicate of this descriptor, which shares its file offset, so
    // the offset stands at the end of the trace and must go back first.
    lseek(fromFd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fromFd, chunk, sizeof(chunk))) > 0) {
        writeAll(fd, chunk, (size_t)n);
        writeAll(STDOUT_FILENO, chunk, (size_t)n);
    }
    writeText(fd, "\n");
    if (fd >= 0) {
        close(fd);
    }
}

void sleepMs(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    // nanosleep puts the time left into the same structure, so an interrupted sleep goes on for
    // the remainder rather than from the start.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

long nowMs() {
    struct timespec ts;
    // The monotonic clock keeps the deadlines right when the system time is set during a run.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// "%Y-%m-%d_%H-%M-%S" of the local time, from the offset noted at start-up
// (localtime takes a lock).
void formatStamp(time_t when, char* out, size_t cap) {
    long local = (long)when + prepared.utcOffset;
    long days = local / 86400;
    long second = local % 86400;
    // Division rounds towards zero, so a negative time leaves a negative remainder. With local at
    // -3600, days is 0 and second is -3600; the correction makes that day -1 at second 82800,
    // which is 23:00.
    if (second < 0) {
        second += 86400;
        --days;
    }
    int y, m, d;
    CivilFromDays(days, y, m, d);
    out[0] = 0;
    appendNumber(out, cap, y, 4);
    append(out, cap, "-");
    appendNumber(out, cap, m, 2);
    append(out, cap, "-");
    appendNumber(out, cap, d, 2);
    append(out, cap, "_");
    appendNumber(out, cap, second / 3600, 2);
    append(out, cap, "-");
    appendNumber(out, cap, second / 60 % 60, 2);
    append(out, cap, "-");
    appendNumber(out, cap, second % 60, 2);
}

// ---- processes -------------------------------------------------------------

// Runs a program and waits for it at most limitMs (then SIGKILL). Only in a
// helper process, where SIGCHLD has its default action again.
int runProgram(const char* path, char* const argv[], const char* dir, int outFd, int limitMs) {
    // An empty path is a program that findProgram did not find. The result is -1 here, after a
    // failed fork and after a kill at the limit; otherwise it is the raw wait status, not the exit
    // code.
    if (!path[0]) {
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        // Without an output descriptor the program's output is discarded. dup2 also clears
        // close-on-exec on the copies, so they survive the execve below.
        dup2(outFd >= 0 ? outFd : null, STDOUT_FILENO);
        dup2(outFd >= 0 ? outFd : null, STDERR_FILENO);
        if (dir && chdir(dir) != 0) {
            _exit(127);
        }
        execve(path, argv, environ);
        _exit(127);
    }
    long deadline = nowMs() + limitMs;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (nowMs() >= deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait is short, and it reaps the child
            // before the caller starts another.
            waitpid(pid, &status, 0);
            return -1;
        }
        sleepMs(20);
    }
    return status;
}

// A forked helper inherits the daemon's SA_NOCLDWAIT, under which its own waits would learn no
// status. It therefore has to call this before it forks any child.
void restoreChildSignal() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
}

// Under SA_NOCLDWAIT a wait would block until every child of the daemon has
// ended, so the crashed process learns of its helper's end by the helper's
// end of a pipe closing. Bounded by limitMs, then the helper is killed.
typedef void (*HelperJob)(int traceFd);
void runHelper(HelperJob job, int traceFd, int limitMs) {
    int link[2];
    // Close-on-exec keeps the debugger and the other programs from holding the write end. Forked
    // children that do not execute anything, such as the timers, do hold it, so the pipe closes
    // only when they have ended too.
    if (pipe2(link, O_CLOEXEC) != 0) {
        return;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(link[0]);
        close(link[1]);
        return;
    }
    if (pid == 0) {
        close(link[0]);
        restoreChildSignal();
        job(traceFd);
        _exit(0);
    }
    // The parent's own copy of the write end must go, or the read end would never reach end of
    // file and each run would last until its limit.
    close(link[1]);
    long deadline = nowMs() + limitMs;
    for (;;) {
        long left = deadline - nowMs();
        if (left <= 0) {
            // No wait follows, because with SA_NOCLDWAIT set the kernel reaps the helper by
            // itself.
            kill(pid, SIGKILL);
            break;
        }
        struct pollfd p = {link[0], POLLIN, 0};
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        char byte;
        // Data on the pipe is skipped; a read of 0 bytes is the end of file that is waited for.
        if (r > 0 && read(link[0], &byte, 1) > 0) {
            continue;
        }
        break; // closed: the helper has ended
    }
    close(link[0]);
}

// A timer is a child process that just sleeps, so supervise can wait for the debugger and both
// time limits with the same waitpid loop. The caller must kill it when it is no longer needed.
pid_t forkTimer(int ms) {
    pid_t pid = fork();
    if (pid == 0) {
        sleepMs(ms);
        _exit(0);
    }
    return pid;
}

// The debugger's run with its two bounds.
void supervise(int traceFd) {
    // Two stages of force. After debuggerMs the children of the debugger are killed, which lets
    // the debugger itself carry on and finish its output; after hardMs the debugger is killed as
    // well.
    pid_t shortTimer = forkTimer(bounds.debuggerMs);
    if (shortTimer < 0) {
        return;
    }
    pid_t longTimer = forkTimer(bounds.hardMs);
    if (longTimer < 0) {
        kill(shortTimer, SIGKILL);
        return;
    }
    // The commands run in this order and --batch then ends the debugger; -n keeps it from reading
    // its init files. The last two arguments are the program and the process id to attach to, both
    // from the prepared record.
    char* gdbArgv[] = {(char*)"gdb", (char*)"--batch", (char*)"-n", (char*)"-ex",
                       (char*)"thread apply all bt", (char*)"-ex", (char*)"info threads",
                       (char*)"-ex", (char*)"bt", (char*)"-ex", (char*)"detach", prepared.exe,
                       prepared.pid, nullptr};
    pid_t debugger = fork();
    if (debugger < 0) {
        kill(shortTimer, SIGKILL);
        kill(longTimer, SIGKILL);
        return;
    }
    if (debugger == 0) {
        // The trace descriptor is close-on-exec, but its copies on 1 and 2 are not, so the
        // debugger's output and error text both land in the trace file.
        dup2(traceFd, STDOUT_FILENO);
        dup2(traceFd, STDERR_FILENO);
        if (prepared.gdb[0]) {
            execve(prepared.gdb, gdbArgv, environ);
        }
        _exit(127);
    }
    bool debuggerLeft = true, longLeft = true, shortLeft = true;
    // Ends when either the debugger or the long timer has gone. The short timer alone does not end
    // it, since the debugger may still finish after its children were killed.
    while (debuggerLeft && longLeft) {
        sleepMs(kPollStepMs);
        int status;
        pid_t done;
        // One pass collects each child that has ended by now. The flags record who is already
        // reaped, so that no signal goes to a process id that may have been given to another
        // process.
        while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
            if (done == debugger) {
                debuggerLeft = false;
                if (shortLeft) {
                    kill(shortTimer, SIGKILL);
                }
                if (longLeft) {
                    kill(longTimer, SIGKILL);
                }
            } else if (done == shortTimer) {
                shortLeft = false;
                if (debuggerLeft) {
                    char parent[24] = "";
                    // pkill -P selects by parent process id, so this hits the debugger's children
                    // and not the debugger.
                    appendNumber(parent, sizeof(parent), debugger);
                    char* pkillArgv[] = {(char*)"pkill", (char*)"-KILL", (char*)"-P", parent,
                                         nullptr};
                    runProgram(prepared.pkill, pkillArgv, nullptr, -1, bounds.debuggerMs);
                }
            } else if (done == longTimer) {
                longLeft = false;
                if (debuggerLeft) {
                    kill(debugger, SIGKILL);
                }
                if (shortLeft) {
                    kill(shortTimer, SIGKILL);
                }
            }
        }
    }
    // Reap whatever was killed last.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// ---- trace ---------------------------------------------------------------------

bool debuggerAttached() {
    // A process can have only one tracer. If a debugger is attached already, ours could not
    // attach, and handleCrash uses its own backtrace instead. A status file that cannot be read
    // counts as not traced.
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char status[1024];
    ssize_t n = read(fd, status, sizeof(status) - 1);
    close(fd);
    if (n <= 0) {
        return false;
    }
    status[n] = 0;
    const char* at = strstr(status, "TracerPid:");
    if (!at) {
        return false;
    }
    // Steps over "TracerPid:", 10 characters. The value is 0 without a tracer, and a process id
    // does not start with 0, so the first digit decides.
    at += 10;
    while (*at == ' ' || *at == '\t') {
        ++at;
    }
    return *at >= '1' && *at <= '9';
}

// The trace file, made fresh and private: a name planted in /tmp is removed,
// and O_EXCL|O_NOFOLLOW refuse whatever is planted again before the open.
int createTraceFile() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        unlink(kTraceFile);
        int fd = open(kTraceFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            return fd;
        }
    }
    return -1;
}

// The fallback when the debugger gave nothing. backtrace_symbols_fd writes straight to a
// descriptor, unlike backtrace_symbols, which allocates its result. It shows the calling thread
// only, whereas the debugger lists every thread.
void ownTrace(int traceFd) {
    void* frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    if (traceFd >= 0) {
        ftruncate(traceFd, 0);
        lseek(traceFd, 0, SEEK_SET);
        backtrace_symbols_fd(frames, count, traceFd);
        writeText(traceFd, "\n");
    }
    backtrace_symbols_fd(frames, count, STDOUT_FILENO);
    if (prepared.logFile[0]) {
        int fd = open(prepared.logFile, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            backtrace_symbols_fd(frames, count, fd);
            close(fd);
        }
    }
}

// ---- archive ---------------------------------------------------------------------

bool isSecretKey(const char* key, size_t length) {
    static const char* const kWords[] = {"password", "passwd", "secret", "token"};
    for (const char* word : kWords) {
        size_t w = textLength(word);
        for (size_t i = 0; i + w <= length; ++i) {
            size_t j = 0;
            while (j < w) {
                char c = key[i + j];
                if (c >= 'A' && c <= 'Z') {
                    c = (char)(c - 'A' + 'a');
                }
                if (c != word[j]) {
                    break;
                }
                ++j;
            }
            if (j == w) {
                return true;
            }
        }
    }
    return false;
}

// `key = "value"` lines; the value of every password, secret or token key
// becomes "".
size_t blankSecrets(const char* in, size_t length, char* out, size_t cap) {
    size_t o = 0;
    size_t i = 0;
    while (i < length) {
        size_t end = i;
        while (end < length && in[end] != '\n') {
            ++end;
        }
        size_t eq = i;
        while (eq < end && in[eq] != '=') {
            ++eq;
        }
        bool secret = eq < end && isSecretKey(in + i, eq - i);
        // A secret line is kept up to and including its "=". For password = "abc" the sign is at
        // offset 9, so 10 characters are kept and the three added ones make it password = "". A
        // line without "=" is copied whole.
        size_t keep = secret ? eq + 1 - i : end - i;
        // Leaves room for the three added characters and the newline. A line that does not fit
        // ends the copy before it, so no line is written in part.
        if (o + keep + 5 >= cap) {
            break;
        }
        memcpy(out + o, in + i, keep);
        o += keep;
        if (secret) {
            memcpy(out + o, " \"\"", 3);
            o += 3;
        }
        if (end < length) {
            out[o++] = '\n';
        }
        i = end + 1;
    }
    return o;
}

void blankCopy(const char* from, const char* to) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, here and for the output. A
    // source that cannot be opened simply yields no copy.
    int in = open(from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        return;
    }
    size_t length = 0;
    ssize_t n;
    while (length < sizeof(fileBuffer) &&
           (n = read(in, fileBuffer + length, sizeof(fileBuffer) - length)) > 0) {
        length += (size_t)n;
    }
    close(in);
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        return;
    }
    // The inner call runs first and fills blankBuffer; its result is the length to write.
    writeAll(out, blankBuffer, blankSecrets(fileBuffer, length, blankBuffer, sizeof(blankBuffer)));
    close(out);
}

// Directory entries by the getdents system call (opendir allocates).
// Calls `each(name, isDir)` for every entry but "." and "..".
template <typename F>
void listDirectory(const char* path, F each) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    char buffer[8192];
    long n;
    while ((n = syscall(SYS_getdents64, fd, buffer, sizeof(buffer))) > 0) {
        for (long at = 0; at < n;) {
            // Lays out the start of a record as the kernel returns it. The name runs on past its
            // declared single byte up to a zero, which is why records differ in size and reclen
            // leads to the next one.
            struct Entry {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const Entry* e = (const Entry*)(buffer + at);
            // Advances before the test below, so that skipping "." or ".." cannot stall the loop.
            // The name passed on lies in the buffer and is valid only during the callback.
            at += e->reclen;
            if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0) {
                continue;
            }
            each(e->name, e->type);
        }
    }
    close(fd);
}

// The time stamp an archive's name ends with ("...-YYYY-mm-dd_HH-MM-SS.zip"),
// or the file's modification time in the same form.
void archiveKey(const char* name, time_t mtime, char* key, size_t cap) {
    size_t n = textLength(name);
    const size_t stamp = 19;
    const char* pattern = "dddd-dd-dd_dd-dd-dd";
    // The name needs at least 23 characters, 19 for the stamp and 4 for ".zip", or the pointer
    // below would lie before its start. The key buffer must hold 20 bytes, as this branch does not
    // consult cap.
    if (n >= stamp + 4 && strcmp(name + n - 4, ".zip") == 0) {
        const char* s = name + n - 4 - stamp;
        bool ok = true;
        for (size_t i = 0; i < stamp && ok; ++i) {
            ok = pattern[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == pattern[i];
        }
        if (ok) {
            memcpy(key, s, stamp);
            key[stamp] = 0;
            return;
        }
    }
    formatStamp(mtime, key, cap);
}

// Returns true when an archive is less than 60 s old.
bool pruneArchives() {
    int count = 0;
    bool recent = false;
    const time_t now = time(nullptr);
    listDirectory(kCrashFolder, [&](const char* name, unsigned char) {
        // Leaves out hidden names, which covers the staging folder, and whatever would not fit
        // into the static tables.
        if (name[0] == '.' || count >= kMaxEntries || textLength(name) >= kNameSize) {
            return;
        }
        char path[kPathSize] = "";
        append(path, sizeof(path), kCrashFolder);
        append(path, sizeof(path), "/");
        append(path, sizeof(path), name);
        struct stat st;
        if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
            return;
        }
        // A modification time in the future gives a negative age and so counts as recent too.
        if (now - st.st_mtime < kRecentSeconds) {
            recent = true;
        }
        names[count][0] = 0;
        append(names[count], kNameSize, name);
        archiveKey(name, st.st_mtime, keys[count], sizeof(keys[count]));
        order[count] = count;
        ++count;
    });
    // Oldest first by time stamp: the name's platform and version must not
    // decide (after 9.x comes 10.x, which sorts lower by name).
    for (int i = 1; i < count; ++i) {
        // An insertion sort on the index table, which needs no memory of its own. The stamps have
        // fixed-width fields from year down to second, so comparing them as text orders them by
        // time.
        int v = order[i];
        int j = i - 1;
        while (j >= 0 && strcmp(keys[order[j]], keys[v]) > 0) {
            order[j + 1] = order[j];
            --j;
        }
        order[j + 1] = v;
    }
    // With 12 archives the first two in the order go and 10 stay. This runs before the new archive
    // is made, so there can be 11 until the next run.
    for (int i = 0; count - i > kKeepArchives; ++i) {
        char path[kPathSize] = "";
        append(path, sizeof(path), kCrashFolder);
        append(path, sizeof(path), "/");
        append(path, sizeof(path), names[order[i]]);
        unlink(path);
    }
    return recent;
}

void removeStaging() {
    char path[kPathSize];
    // The files go first because rmdir removes only empty directories. Names that do not exist
    // just make the calls fail, so this also works when nothing was staged.
    listDirectory("crashes/.staging/config", [&](const char* name, unsigned char) {
        path[0] = 0;
        append(path, sizeof(path), "crashes/.staging/config/");
        append(path, sizeof(path), name);
        unlink(path);
    });
    rmdir("crashes/.staging/config");
    unlink("crashes/.staging/settings");
    rmdir(kStagingFolder);
}

// Copies of the settings files with their secrets blanked, under their own
// names below the staging folder.
void stageSettings(bool plugins) {
    // A helper killed at its time limit can leave copies behind; they must not get into this
    // archive.
    removeStaging();
    mkdir(kStagingFolder, 0700);
    blankCopy("settings", "crashes/.staging/settings");
    if (!plugins) {
        return;
    }
    mkdir("crashes/.staging/config", 0700);
    listDirectory("config", [&](const char* name, unsigned char) {
        if (strncmp(name, "plugin.", 7) != 0) {
            return;
        }
        char from[kPathSize] = "config/";
        append(from, sizeof(from), name);
        char to[kPathSize] = "crashes/.staging/config/";
        append(to, sizeof(to), name);
        blankCopy(from, to);
    });
}

// The helper's job: prune, pack, upload.
void archiveAndUpload(int) {
    // Changes the directory of the helper process alone, so a daemon that goes on after SIGUSR1
    // keeps its own. The relative paths from here on depend on it.
    if (chdir(prepared.media) != 0) {
        return;
    }
    mkdir(kCrashFolder, 0775);
    // The mode given to mkdir is reduced by the umask, and an existing folder keeps its old one,
    // so it is set again.
    chmod(kCrashFolder, 0775);
    if (prepared.haveOwner) {
        chown(kCrashFolder, prepared.uid, prepared.gid);
    }
    // Ends the whole job, packing included, so that a program crashing over and over does not fill
    // the folder. The trace file in /tmp stays.
    if (pruneArchives()) {
        logLine("Very recent crash report found, not uploading\n");
        return;
    }
    char stamp[32];
    formatStamp(time(nullptr), stamp, sizeof(stamp));
    char archive[kPathSize] = "";
    // An absolute path, because the second zip run works from the staging folder and must add to
    // the same archive.
    append(archive, sizeof(archive), prepared.media);
    append(archive, sizeof(archive), "/crashes/rix-");
    append(archive, sizeof(archive), kPlatform);
    append(archive, sizeof(archive), "-");
    append(archive, sizeof(archive), prepared.version);
    append(archive, sizeof(archive), "-");
    append(archive, sizeof(archive), stamp);
    append(archive, sizeof(archive), ".zip");

    const int share = prepared.share;
    // The trace, and at 3 the folders, straight from the media directory;
    // the settings files only as blanked copies.
    char* direct[] = {(char*)"zip", (char*)"-q", (char*)"-r", archive, (char*)kTraceFile,
                      (char*)"config", (char*)"tmp", (char*)"logs/rixd.log",
                      (char*)"logs/apache2-error.log", (char*)"playlists", (char*)"-x",
                      (char*)"config/plugin.*", nullptr};
    // A null pointer ends the argument list early: at 1 or 2 the first run packs just the trace.
    // At 3 and above the folders follow, and the -x pattern leaves out the plugin files, which
    // come as blanked copies instead.
    if (share < 3) {
        direct[5] = nullptr;
    }
    runProgram(prepared.zip, direct, nullptr, -1, bounds.zipMs);
    if (share >= 2) {
        stageSettings(share >= 3);
        char* copies[] = {(char*)"zip", (char*)"-q", (char*)"-r", archive, (char*)"settings",
                          (char*)"config", nullptr};
        // At 2 only the settings file was staged, so the config argument is cut off.
        if (share < 3) {
            copies[5] = nullptr;
        }
        runProgram(prepared.zip, copies, kStagingFolder, -1, bounds.zipMs);
        removeStaging();
    }
    chmod(archive, 0664);
    if (prepared.haveOwner) {
        chown(archive, prepared.uid, prepared.gid);
    }

    if (!prepared.uploadUrl[0]) {
        logLine("No crash report server set (\"CrashReportServer\"): ", archive,
                " kept, not uploaded\n");
        return;
    }
    char field[kPathSize + 16] = "userfile=@";
    append(field, sizeof(field), archive);
    char seconds[24] = "";
    // curl takes whole seconds, and 0 would mean no limit. A bound of 500 ms therefore becomes 1
    // second, and 2500 ms becomes 2.
    appendNumber(seconds, sizeof(seconds), bounds.uploadMs / 1000 > 0 ? bounds.uploadMs / 1000 : 1);
    // --globoff: brackets and braces of the address are not curl patterns.
    char* upload[] = {(char*)"curl", (char*)"-s", (char*)"--globoff", (char*)"-o",
                      (char*)"/dev/null",
                      (char*)"--max-time", seconds, (char*)"-F", field, prepared.uploadUrl,
                      nullptr};
    // The kill comes a second after the bound, so that curl normally stops by its own time limit
    // first.
    runProgram(prepared.curl, upload, nullptr, -1, bounds.uploadMs + 1000);
}

// Uses strings that allocate, so it belongs to start-up and not to the handler. An empty PATH
// entry means the current directory, and a path too long for the buffer is passed over in favour
// of later entries.
void findProgram(const char* name, char* out, size_t cap) {
    out[0] = 0;
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (const std::string& dir : split(dirs, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0 && candidate.size() < cap) {
            memcpy(out, candidate.c_str(), candidate.size() + 1);
            return;
        }
    }
}

void copyText(char* out, size_t cap, const std::string& text) {
    size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
    memcpy(out, text.data(), n);
    out[n] = 0;
}

} // namespace

void SetCrashBounds(const CrashBounds& b) {
    bounds = b;
}

void setupExceptionHandlers() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handleCrash;
    sigemptyset(&sa.sa_mask);
    bool ok = true;
    for (int s : kCrashSignals) {
        // The call stands before "&& ok", so the remaining signals are still installed after one
        // has failed.
        ok = sigaction(s, &sa, nullptr) == 0 && ok;
    }
    for (int s : kDumpSignals) {
        ok = sigaction(s, &sa, nullptr) == 0 && ok;
    }
    struct sigaction child;
    memset(&child, 0, sizeof(child));
    child.sa_handler = SIG_DFL;
    // The kernel then reaps the daemon's children without a wait. This is what makes runHelper
    // watch a pipe and restoreChildSignal necessary in the helpers.
    child.sa_flags = SA_NOCLDWAIT;
    sigemptyset(&child.sa_mask);
    ok = sigaction(SIGCHLD, &child, nullptr) == 0 && ok;
    if (!ok) {
        LogWarn(VB_GENERAL, "Failed to install our signal handler.\n");
    }
    // The first backtrace loads the unwinder, which allocates: not in the
    // handler.
    void* frames[2];
    backtrace(frames, 2);
}

void PrepareCrashHandler() {
    // Filled as a local copy and assigned at the end, so the slow look-ups happen before the
    // shared record is touched.
    Prepared p;
    p.share = getSettingInt("ShareCrashData", 3);
    copyText(p.media, sizeof(p.media), getRixMediaDir());
    copyText(p.logFile, sizeof(p.logFile), getSetting("logFile", ""));
    copyText(p.version, sizeof(p.version), getRixVersion());
    ssize_t n = readlink("/proc/self/exe", p.exe, kExePathMax);
    p.exe[n > 0 ? n : 0] = 0;
    copyText(p.pid, sizeof(p.pid), std::to_string(getpid()));
    findProgram("gdb", p.gdb, sizeof(p.gdb));
    findProgram("pkill", p.pkill, sizeof(p.pkill));
    findProgram("zip", p.zip, sizeof(p.zip));
    findProgram("curl", p.curl, sizeof(p.curl));

    std::string server = getSetting("CrashReportServer", "");
    while (!server.empty() && server.back() == '/') {
        server.pop_back();
    }
    if (!server.empty() && !startsWith(server, "http://") && !startsWith(server, "https://")) {
        LogWarn(VB_GENERAL, "CrashReportServer '%s' is not an http or https address: crash "
                            "reports are not uploaded\n", server.c_str());
        server.clear();
    }
    if (!server.empty()) {
        copyText(p.uploadUrl, sizeof(p.uploadUrl), server + kUploadPath);
    }

    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    p.utcOffset = local.tm_gmtoff;

    struct passwd pwd;
    struct passwd* found = nullptr;
    char buffer[4096];
    // A return of 0 with a null result means that there is no such user; ownership is then left
    // alone.
    if (getpwnam_r("rix", &pwd, buffer, sizeof(buffer), &found) == 0 && found) {
        p.haveOwner = true;
        p.uid = found->pw_uid;
        p.gid = found->pw_gid;
    }
    for (const char* program : {p.gdb, p.zip}) {
        if (!program[0]) {
            LogInfo(VB_GENERAL, "Crash reports: %s not found on PATH\n",
                    program == p.gdb ? "gdb" : "zip");
        }
    }
    p.ready = true;
    prepared = p;
}

void handleCrash(int signal) {
    if (inHandler.exchange(true)) {
        return;
    }
    // The calls below change errno, which the interrupted code may be about to read when a dump
    // signal returns to it.
    const int savedErrno = errno;
    char line[64] = "Crash handler called:  ";
    appendNumber(line, sizeof(line), signal);
    append(line, sizeof(line), "\n");
    logLine(line);
    if (!prepared.pid[0]) {
        // Before PrepareCrashHandler: the pid and program path now.
        prepared.pid[0] = 0;
        appendNumber(prepared.pid, sizeof(prepared.pid), getpid());
        ssize_t n = readlink("/proc/self/exe", prepared.exe, kExePathMax);
        prepared.exe[n > 0 ? n : 0] = 0;
    }

    int traceFd = createTraceFile();
    bool traced = false;
    if (!debuggerAttached() && traceFd >= 0 && prepared.gdb[0]) {
        // Where the kernel restricts tracing to a process's ancestors, the debugger, a descendant
        // of this process, could not attach without this permission.
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        // The extra 5 seconds let the long timer in supervise act first, so that it kills the
        // debugger before the helper itself is killed.
        runHelper(supervise, traceFd, bounds.hardMs + 5000);
        struct stat st;
        // Output in the file is the sign of success. A debugger that could not be executed leaves
        // it empty, and the process then writes its own trace.
        if (fstat(traceFd, &st) == 0 && st.st_size > 0) {
            logLine("Stack: \n");
            logFileContent(traceFd);
            traced = true;
        }
    }
    if (!traced) {
        ownTrace(traceFd);
    }
    if (traceFd >= 0) {
        close(traceFd);
    }

    if (prepared.ready && prepared.share > 0) {
        // The limit covers both zip runs and the upload, with 5 seconds to spare. This job does
        // not use the trace descriptor and packs the file by its name.
        runHelper(archiveAndUpload, -1, 2 * bounds.zipMs + bounds.uploadMs + 5000);
    }

    // Cleared before the return, so that a later SIGQUIT or SIGUSR1 produces a new dump.
    inHandler = false;
    runMainRIXDLoop = 0;
    if (signal == SIGQUIT || signal == SIGUSR1) {
        errno = savedErrno;
        return;
    }
    // No destructor may run while the other threads still do.
    _exit(255);
}
