/*
 * Expands log calls into prefixed lines and sends them to a file, stderr or stdout, with a level
 * per category. Both _LogWrite overloads ask WillLog first, build the line and hand it to
 * writeLine, which picks the target and may add a copy on stdout. Lines bound for a file go
 * through writeToFile, which writes under a shared lock and takes the lock exclusively only to
 * reopen the file. The target, its descriptor and the reopen flag are shared by the whole process.
 * The rest sets levels from text, limits repeated lines and renders raw bytes for logging.
 */
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <shared_mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "settings.h"

RixLogger RixLogger::INSTANCE;

namespace {

// The format text of one line (prefix plus the caller's format) is cut here.
constexpr size_t kMaxFormatLength = 511;
constexpr size_t kLogFileNameSize = 1024;

// The target and the open log file. Writers share the lock for the whole
// write, so a reopen (exclusive) never closes a descriptor in use.
struct LogTarget {
    std::shared_mutex lock;
    // Holds a path or one of the words "stderr" and "stdout"; empty means no target, which
    // targetKind reports as None.
    char name[kLogFileNameSize] = "";
    // -1 while no file is open; the next line bound for a file then opens it.
    int fd = -1;
    // Device and inode of the open file, taken when it was opened; movedAway compares them with
    // what the path names now.
    dev_t dev = 0;
    ino_t ino = 0;
    bool reopenFailing = false; // the failure is noted in the file once
};

// Created once and never destroyed: threads and static destructors may log
// until the very end of the process.
LogTarget& logTarget() {
    static LogTarget* target = new LogTarget;
    return *target;
}

// Atomic because writeLine reads it without holding the target's lock.
std::atomic<bool> logToStdOut{true};
// Set by RequestLogReopen (a signal handler); lock-free, so that is safe.
std::atomic<bool> reopenRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "RequestLogReopen runs in a signal handler");

struct LevelName {
    const char* text;
    LogLevel level;
};
constexpr LevelName kLevelNames[] = {
    {"error", LOG_LEVEL_ERROR}, {"warn", LOG_LEVEL_WARN},     {"info", LOG_LEVEL_INFO},
    {"debug", LOG_LEVEL_DEBUG}, {"excess", LOG_LEVEL_EXCESS},
};

// The match is exact, so "Warn" is refused. On false, `level` is left unset and the caller must
// not use it.
bool levelFromText(const std::string& text, LogLevel& level) {
    for (const auto& ln : kLevelNames) {
        if (text == ln.text) {
            level = ln.level;
            return true;
        }
    }
    return false;
}

// When the cut falls inside a conversion ("%l" of "%ld"), drop that
// conversion rather than hand printf a malformed one.
void trimIncompleteConversion(char* fmt) {
    // Walks whole conversions, so "%%" counts as a finished pair. For "50%% %l" the pair is
    // skipped, the scan from the second '%' reaches the end without a conversion letter, and the
    // text becomes "50%% ". Conversions before the cut still match their arguments, and printf
    // ignores the arguments left over.
    size_t len = strlen(fmt);
    size_t i = 0;
    while (i < len) {
        if (fmt[i] != '%') {
            ++i;
            continue;
        }
        size_t start = i++;
        while (i < len && strchr("diouxXeEfFgGaAcspn%", fmt[i]) == nullptr) {
            ++i;
        }
        if (i >= len) {
            fmt[start] = '\0';
            return;
        }
        ++i;
    }
}

// Writes the expanded line prefix (time, thread, category, source) into `out`
// and returns its length.
size_t buildPrefix(char* out, size_t size, const char* file, int line,
                   const RixLoggerInstance& category) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    long tid = syscall(SYS_gettid);
    int n = snprintf(out, size, "%4d-%.2d-%.2d %.2d:%.2d:%.2d.%.3d (%ld) [%s] %s:%d: ",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, (int)(tv.tv_usec / 1000), tid, category.name.c_str(), file, line);
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    // snprintf returns the length it wanted, not what it stored: with size 512 and a prefix of 600
    // characters the buffer holds 511, and the caller loops over that count.
    return std::min((size_t)n, size - 1);
}

// True when the path no longer names the file that is open: it was moved
// away or removed (log rotation), or replaced by another file.
bool movedAway(const LogTarget& t) {
    struct stat st;
    // Any stat failure counts as moved. An inode number is unique only within one device, so both
    // are compared.
    return stat(t.name, &st) != 0 || st.st_dev != t.dev || st.st_ino != t.ino;
}

// With the lock held exclusively: opens the file at the path and swaps it in.
// When that fails the file already open (if any) stays in use, so no line is
// lost for want of a descriptor.
void reopenLocked(LogTarget& t) {
    // O_APPEND puts each write at the current end of the file, so threads writing under the shared
    // lock do not overwrite one another. O_CLOEXEC keeps the descriptor out of programs the
    // process executes.
    int fd = open(t.name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (t.fd >= 0 && !t.reopenFailing) {
            // Said once per run of failures, straight to the file still
            // open; every line tries again.
            t.reopenFailing = true;
            char note[160];
            int n = snprintf(note, sizeof(note),
                             "Error: could not reopen the log file (%s); writing to the file "
                             "open before\n",
                             strerror(errno));
            if (n > 0 && write(t.fd, note, std::min((size_t)n, sizeof(note) - 1)) < 0) {
                // Nothing left to report to.
            }
        }
        return;
    }
    t.reopenFailing = false;
    struct stat st;
    // The identity is read from the descriptor rather than the path, so it describes the file
    // really opened even if the path changes in between.
    if (fstat(fd, &st) == 0) {
        t.dev = st.st_dev;
        t.ino = st.st_ino;
    }
    if (t.fd >= 0) {
        close(t.fd);
    }
    t.fd = fd;
}

// write may take only part of the text, so the loop goes on from where it stopped, and an
// interrupted call is repeated.
bool writeAll(int fd, const char* text, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, text, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EBADF) {
                // Closed under the logger: the next line opens the file anew.
                reopenRequested.store(true, std::memory_order_relaxed);
            }
            return false;
        }
        text += n;
        size -= (size_t)n;
    }
    return true;
}

// False when there is no file to write to (it could not be opened).
bool writeToFile(LogTarget& t, const char* text, size_t size) {
    {
        std::shared_lock<std::shared_mutex> shared(t.lock);
        // The path is checked for every line, so a rotated file is noticed without any signal. Any
        // failed condition, including a failed write, falls through to the exclusive part.
        if (t.fd >= 0 && !reopenRequested.load(std::memory_order_relaxed) && !movedAway(t) &&
            writeAll(t.fd, text, size)) {
            return true;
        }
    }
    // The shared lock has to be released by the block above first: a std::shared_mutex cannot be
    // upgraded, and a thread waiting for exclusive access while holding it shared would block
    // itself.
    std::unique_lock<std::shared_mutex> exclusive(t.lock);
    // Reads and clears the flag in one step, so a request arriving during the reopen stays set for
    // a later line. If the write above failed with EBADF, the flag it set is seen here and this
    // same line goes to the reopened file.
    bool requested = reopenRequested.exchange(false);
    // Checked again because another thread may have reopened the file between the two locks; its
    // descriptor is then used as it is.
    if (t.fd < 0 || requested || movedAway(t)) {
        reopenLocked(t);
    }
    if (t.fd < 0) {
        return false;
    }
    writeAll(t.fd, text, size);
    return true;
}

enum class TargetKind { None, Stderr, Stdout, File };

// Takes the lock itself, so it must not be called with the target's lock held.
TargetKind targetKind(LogTarget& t) {
    std::shared_lock<std::shared_mutex> shared(t.lock);
    if (t.name[0] == '\0') {
        return TargetKind::None;
    }
    if (!strcmp(t.name, "stderr")) {
        return TargetKind::Stderr;
    }
    if (!strcmp(t.name, "stdout")) {
        return TargetKind::Stdout;
    }
    return TargetKind::File;
}

void writeLine(const char* text) {
    LogTarget& t = logTarget();
    const TargetKind kind = targetKind(t);
    switch (kind) {
    case TargetKind::None:
        break;
    case TargetKind::Stderr:
        fputs(text, stderr);
        break;
    case TargetKind::Stdout:
        fputs(text, stdout);
        // stdout may be buffered in blocks when it is not a terminal; without the flush, lines
        // would show up late or be lost in a crash.
        fflush(stdout);
        break;
    case TargetKind::File:
        if (!writeToFile(t, text, strlen(text))) {
            fprintf(stderr, "Error: Unable to open log file for writing!\n");
            fputs(text, stderr);
            // The line has already gone to stderr, so the copy on stdout is skipped.
            return;
        }
        break;
    }
    // With no target named, lines still reach stdout while the copy is switched on. A stdout
    // target is left out here so that no line appears twice.
    if (logToStdOut && kind != TargetKind::Stdout) {
        fputs(text, stdout);
        fflush(stdout);
    }
}

} // namespace

// Fills the list on first use, which is why the methods that walk it call this first. The order
// here is also the order of the names in GetLogLevelString.
void RixLogger::Init() {
    if (!all.empty()) {
        return;
    }
    all = {&General, &ChannelOut, &ChannelData, &Command, &E131Bridge, &Effect,
           &MediaOut, &Playlist, &Schedule, &Sequence, &Settings, &Control,
           &Sync, &Plugin, &GPIO, &HTTP};
}

bool RixLogger::SetLevel(const std::string& nameIn, LogLevel level) {
    Init();
    std::string name = nameIn;
    static const std::string prefix = "LogLevel_";
    // "LogLevel_X" and "X" select the same category, so a setting's key can be passed unchanged.
    if (name.compare(0, prefix.size(), prefix) == 0) {
        name = name.substr(prefix.size());
    }
    bool found = false;
    if (!name.empty()) {
        for (auto* c : all) {
            if (c->name == name) {
                c->level = level;
                found = true;
            }
        }
    }
    if (!found) {
        LogWarn(VB_SETTING, "Invalid name for LoggerInstance: %s\n", name.c_str());
    }
    return found;
}

bool RixLogger::SetLevel(const std::string& name, const std::string& levelText) {
    LogLevel level;
    if (!levelFromText(levelText, level)) {
        LogErr(VB_SETTING, "Invalid name for LogLevel: %s\n", levelText.c_str());
        return false;
    }
    return SetLevel(name, level);
}

void RixLogger::SetAllLevel(LogLevel level) {
    Init();
    for (auto* c : all) {
        c->level = level;
    }
}

int RixLogger::MinimumLogLevel() {
    Init();
    // The result is the greatest level number among the categories, and at least 1: levels 1, 3
    // and 2 give 3.
    int m = 1;
    for (auto* c : all) {
        m = std::max(m, c->level.load());
    }
    return m;
}

// Groups only neighbours in the list that share a level. If A and B are at info, C at debug and D
// at info, the result is "info:A,B;debug:C;info:D", a form SetLogLevelComplex can parse.
std::string RixLogger::GetLogLevelString() {
    Init();
    std::string out;
    int previous = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        // Copied once, so the comparison and the text agree even if another thread changes the
        // level meanwhile.
        int level = all[i]->level;
        if (i == 0) {
            out = LogLevelToString(level) + ":" + all[i]->name;
        } else if (level == previous) {
            out += "," + all[i]->name;
        } else {
            out += ";" + LogLevelToString(level) + ":" + all[i]->name;
        }
        previous = level;
    }
    return out;
}

void _LogWrite(const char* file, int line, int level, RixLoggerInstance& category,
               const char* format, ...) {
    if (!WillLog(level, category)) {
        return;
    }
    char fmt[kMaxFormatLength + 1];
    size_t n = buildPrefix(fmt, sizeof(fmt), file, line, category);
    // The prefix is already expanded; a '%' in it (a source path) must not be
    // taken as a conversion, so double it.
    std::string escaped;
    for (size_t i = 0; i < n; ++i) {
        escaped += fmt[i];
        if (fmt[i] == '%') {
            escaped += '%';
        }
    }
    escaped += format;
    // Judged on the escaped text, since doubling each '%' of the prefix uses up room too.
    bool cut = escaped.size() > kMaxFormatLength;
    snprintf(fmt, sizeof(fmt), "%s", escaped.c_str());
    if (cut) {
        trimIncompleteConversion(fmt);
    }

    va_list args;
    va_start(args, format);
    char stackBuf[1024];
    va_list copy;
    // The first vsnprintf uses up the list it is given, so it gets a copy and `args` stays usable
    // for the second pass.
    va_copy(copy, args);
    int len = vsnprintf(stackBuf, sizeof(stackBuf), fmt, copy);
    va_end(copy);
    if (len < 0) {
        va_end(args);
        return;
    }
    // A length of 1023 still fits with its terminator; from 1024 on the line is formatted again
    // into a buffer of the exact size.
    if ((size_t)len < sizeof(stackBuf)) {
        va_end(args);
        writeLine(stackBuf);
        return;
    }
    // The arguments themselves are not limited.
    std::string big(len + 1, '\0');
    vsnprintf(&big[0], big.size(), fmt, args);
    va_end(args);
    writeLine(big.c_str());
}

// The message never passes through printf, so a '%' in it or in the prefix needs no doubling. The
// line does end at the first NUL byte in the message, because writeLine takes a C string.
void _LogWrite(const char* file, int line, int level, RixLoggerInstance& category,
               const std::string& message) {
    if (!WillLog(level, category)) {
        return;
    }
    char prefix[kMaxFormatLength + 1];
    buildPrefix(prefix, sizeof(prefix), file, line, category);
    std::string text = prefix;
    text += message;
    writeLine(text.c_str());
}

void SetLogFile(const std::string& name, bool copyToStdout) {
    LogTarget& t = logTarget();
    // Waits for writers still using the old descriptor before it is closed. A name longer than
    // 1023 bytes is cut.
    std::unique_lock<std::shared_mutex> exclusive(t.lock);
    snprintf(t.name, sizeof(t.name), "%s", name.c_str());
    if (t.fd >= 0) {
        close(t.fd);
        t.fd = -1; // the new file is opened by its first line
    }
    logToStdOut = copyToStdout;
}

// The name is kept, so a later line opens the same file again.
void CloseLogFile() {
    LogTarget& t = logTarget();
    std::unique_lock<std::shared_mutex> exclusive(t.lock);
    if (t.fd >= 0) {
        close(t.fd);
        t.fd = -1;
    }
}

// Only sets the flag; the next line bound for a file does the reopening. Relaxed order is enough
// because the flag announces no other data.
void RequestLogReopen() {
    reopenRequested.store(true, std::memory_order_relaxed);
}

// Judged by the name alone, so it is true even before the first line has opened the file.
bool loggingToFile() {
    return targetKind(logTarget()) == TargetKind::File;
}

bool LogRateLimiter::allow(uint64_t& dropped) {
    return allow(std::chrono::steady_clock::now(), dropped);
}

// Counts in fixed windows. With a burst of 3, calls one to three pass and two more are held back;
// the first call at or after the end of the interval passes with `dropped` set to 2. `held`
// outlives the window change, because only a passing call reports and clears it. On false,
// `dropped` is not touched.
bool LogRateLimiter::allow(std::chrono::steady_clock::time_point now, uint64_t& dropped) {
    std::lock_guard<std::mutex> guard(lock);
    if (!started || now - windowStart >= interval) {
        started = true;
        windowStart = now;
        used = 0;
    }
    if (used >= burst) {
        ++held;
        return false;
    }
    ++used;
    dropped = held;
    held = 0;
    return true;
}

void _LogSuppressed(const char* file, int line, int level, RixLoggerInstance& category,
                    uint64_t dropped) {
    _LogWrite(file, line, level, category, "(%llu similar lines suppressed)\n",
              (unsigned long long)dropped);
}

std::string LogExcerpt(const char* data, size_t size, size_t max) {
    static const char* hex = "0123456789abcdef";
    const size_t shown = std::min(size, max);
    std::string out;
    out.reserve(shown + 32);
    out += '\'';
    for (size_t i = 0; i < shown; ++i) {
        // Unsigned, so bytes from 0x80 up do not turn into negative indexes for the hex digits
        // below.
        unsigned char c = (unsigned char)data[i];
        // The backslash is escaped too, so a "\x" in the result always starts an escape. Line
        // breaks are escaped as well, which keeps an excerpt on one line: the two bytes "a" and
        // newline give 'a\x0a' (2 bytes), and with max 1 they give 'a'... (2 bytes).
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += (char)c;
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    out += '\'';
    if (shown < size) {
        out += "...";
    }
    out += " (" + std::to_string(size) + " bytes)";
    return out;
}

std::string LogExcerpt(const std::string& text, size_t max) {
    return LogExcerpt(text.data(), text.size(), max);
}

void logVersionInfo() {
    LogErr(VB_GENERAL, "=========================================\n");
    LogErr(VB_GENERAL, "RIX %s\n", getRixVersion());
    LogErr(VB_GENERAL, "Branch: %s\n", getRixBranch());
    LogErr(VB_GENERAL, "=========================================\n");
}

std::string LogLevelToString(int level) {
    for (const auto& ln : kLevelNames) {
        if (ln.level == level) {
            return ln.text;
        }
    }
    return "unknown";
}

bool SetLogLevel(const std::string& levelText) {
    LogErr(VB_SETTING, "Using Legacy Global Logging to set all to same Log Level of %s\n",
           levelText.c_str());
    LogLevel level;
    if (!levelFromText(levelText, level)) {
        LogErr(VB_SETTING, "Unknown Log Level: %s\n", levelText.c_str());
        return false;
    }
    RixLogger::INSTANCE.SetAllLevel(level);
    return true;
}

namespace {
// "a,,b" gives "a", "" and "b". A separator at the end adds a last empty piece unless
// `dropTrailing` is set: "x;" then gives just "x", and an empty text gives nothing.
std::vector<std::string> splitKeepEmpty(const std::string& text, char sep, bool dropTrailing) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t pos = text.find(sep, start);
        if (pos == std::string::npos) {
            if (!(dropTrailing && start == text.size())) {
                out.push_back(text.substr(start));
            }
            break;
        }
        out.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    return out;
}
} // namespace

// Takes levels with their categories, as in "debug:A,B;info:C"; text without a colon is one level
// for all. Bad tokens and unknown names are logged and skipped, while the others take effect at
// once, so true means that at least one category was set, not that the whole text was valid.
bool SetLogLevelComplex(std::string& text) {
    LogDebug(VB_SETTING, "Attempting to parse Log Levels from %s\n", text.c_str());
    if (text.empty()) {
        LogWarn(VB_SETTING, "Ignoring Empty String sent to SetLogLevelComplex");
        return false;
    }
    if (text.find(':') == std::string::npos) {
        LogDebug(VB_SETTING, "Using simple loging for input \"%s\" as no colon found.\n",
                 text.c_str());
        return SetLogLevel(text);
    }
    if (text.find(';') == std::string::npos) {
        // This changes the caller's own string.
        text += ";";
    }
    bool any = false;
    for (const auto& token : splitKeepEmpty(text, ';', true)) {
        LogDebug(VB_SETTING, "Outer Prase is %s\n", token.c_str());
        size_t colon = token.find(':');
        if (token.empty() || colon == std::string::npos) {
            LogErr(VB_SETTING, "Invalid Log Level Token: %s\n", token.c_str());
            continue;
        }
        std::string levelText = token.substr(0, colon);
        for (const auto& name : splitKeepEmpty(token.substr(colon + 1), ',', false)) {
            LogDebug(VB_SETTING, "Attempting to set %s to %s \n", name.c_str(), levelText.c_str());
            if (RixLogger::INSTANCE.SetLevel(name, levelText)) {
                any = true;
            }
        }
    }
    return any;
}

// Works on a copy, so the caller's text stays as it is; null is treated like an empty text and
// gives false.
bool SetLogLevelComplex(const char* text) {
    std::string copy = text ? text : "";
    return SetLogLevelComplex(copy);
}

void HexDump(const char* title, const void* dataIn, int length, RixLoggerInstance& category,
             int perLine) {
    // Rows are logged at info level, so nothing is formatted when that level is off for the
    // category.
    if (!WillLog(LOG_LEVEL_INFO, category)) {
        return;
    }
    if (title && title[0]) {
        LogInfo(category, "%s: (%d bytes)\n", title, length);
    }
    if (length <= 0 || perLine <= 0 || !dataIn) {
        return;
    }
    const unsigned char* data = static_cast<const unsigned char*>(dataIn);
    // A byte needs four characters, three in the hex column and one in the text column. The
    // offset, the gap, the newline and the terminator take at most 15 more, so 16 per line needs
    // 79 of the 132 allocated. The unchecked writes to `row` below rely on this room.
    std::vector<char> row((size_t)perLine * 7 + 20);
    for (int offset = 0; offset < length; offset += perLine) {
        int count = std::min(perLine, length - offset);
        size_t pos = snprintf(row.data(), row.size(), "%06x: ", offset);
        for (int i = 0; i < count; ++i) {
            pos += snprintf(row.data() + pos, row.size() - pos, "%02x ", data[offset + i]);
        }
        // Pads a short last row so its text column lines up: 20 bytes at 16 per line leave 4 in
        // the second row, followed by 12 blanks of three spaces.
        for (int i = count; i < perLine; ++i) {
            pos += snprintf(row.data() + pos, row.size() - pos, "   ");
        }
        pos += snprintf(row.data() + pos, row.size() - pos, "   ");
        for (int i = 0; i < count; ++i) {
            unsigned char c = data[offset + i];
            bool show = (c == ' ' || (c > ' ' && c < 0x7f)) && c != '%' && c != '\\';
            row[pos++] = show ? (char)c : '.';
        }
        row[pos++] = '\n';
        row[pos] = '\0';
        LogInfo(category, std::string(row.data()));
    }
}
