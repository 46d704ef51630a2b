#pragma once
/*
 * The one logger of the daemon and its tools.
 *
 * Messages are filed under 16 categories, each with its own level. A line is
 * written only when its category admits the message's level; the test comes
 * before anything else, so disabled debug logging costs one comparison.
 * Any thread may log at any time: each line is built on the caller's stack and
 * written with one write.
 *
 * A log file is kept open, so a line never depends on a free descriptor. It
 * is reopened when the file at its path is no longer the one open (moved or
 * removed by log rotation) and after RequestLogReopen (SIGHUP); while the
 * reopening fails, lines still go to the file already open.
 */

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

typedef int LogLevel;

// Not LOG_ERR/LOG_INFO: those are syslog's macros.

constexpr LogLevel LOG_LEVEL_ERROR = 1;
constexpr LogLevel LOG_LEVEL_WARN = 2;
constexpr LogLevel LOG_LEVEL_INFO = 3;
constexpr LogLevel LOG_LEVEL_DEBUG = 4;
constexpr LogLevel LOG_LEVEL_EXCESS = 5;

class RixLoggerInstance {
public:
    RixLoggerInstance(const std::string& n, LogLevel l = LOG_LEVEL_INFO) : level(l), name(n) {}

    // Read by every thread without a lock; relaxed atomics keep that defined.
    std::atomic<int> level;
    std::string name;
};

class RixLogger {
public:
    static RixLogger INSTANCE;

    // Fills `all` with the categories in their fixed order; idempotent.
    void Init();

    bool SetLevel(const std::string& name, LogLevel level);
    bool SetLevel(const std::string& name, const std::string& levelText);
    void SetAllLevel(LogLevel level);
    int MinimumLogLevel();
    std::string GetLogLevelString();

    RixLoggerInstance General{"General"};
    RixLoggerInstance ChannelOut{"ChannelOut"};
    RixLoggerInstance ChannelData{"ChannelData"};
    RixLoggerInstance Command{"Command"};
    RixLoggerInstance E131Bridge{"E131Bridge"};
    RixLoggerInstance Effect{"Effect"};
    RixLoggerInstance MediaOut{"MediaOut"};
    RixLoggerInstance Playlist{"Playlist"};
    RixLoggerInstance Schedule{"Schedule"};
    RixLoggerInstance Sequence{"Sequence"};
    RixLoggerInstance Settings{"Settings"};
    RixLoggerInstance Control{"Control"};
    RixLoggerInstance Sync{"Sync"};
    RixLoggerInstance Plugin{"Plugin"};
    RixLoggerInstance GPIO{"GPIO"};
    RixLoggerInstance HTTP{"HTTP"};

    std::vector<RixLoggerInstance*> all;
};

// Category shorthands for call sites.
#define VB_GENERAL RixLogger::INSTANCE.General
#define VB_CHANNELOUT RixLogger::INSTANCE.ChannelOut
#define VB_CHANNELDATA RixLogger::INSTANCE.ChannelData
#define VB_COMMAND RixLogger::INSTANCE.Command
#define VB_E131BRIDGE RixLogger::INSTANCE.E131Bridge
#define VB_EFFECT RixLogger::INSTANCE.Effect
#define VB_MEDIAOUT RixLogger::INSTANCE.MediaOut
#define VB_PLAYLIST RixLogger::INSTANCE.Playlist
#define VB_SCHEDULE RixLogger::INSTANCE.Schedule
#define VB_SEQUENCE RixLogger::INSTANCE.Sequence
#define VB_SETTING RixLogger::INSTANCE.Settings
#define VB_CONTROL RixLogger::INSTANCE.Control
#define VB_SYNC RixLogger::INSTANCE.Sync
#define VB_PLUGIN RixLogger::INSTANCE.Plugin
#define VB_GPIO RixLogger::INSTANCE.GPIO
#define VB_HTTP RixLogger::INSTANCE.HTTP

inline bool WillLog(int level, const RixLoggerInstance& category) {
    return category.level.load(std::memory_order_relaxed) >= level;
}

void _LogWrite(const char* file, int line, int level, RixLoggerInstance& category,
               const char* format, ...) __attribute__((format(printf, 5, 6)));
// The message is written as it stands; it is never taken as a format.
void _LogWrite(const char* file, int line, int level, RixLoggerInstance& category,
               const std::string& message);

// The level test comes first, so a disabled message never evaluates its arguments.
#define LogLevelWrite(level, category, ...)                                   \
    do {                                                                      \
        if (WillLog(level, category))                                         \
            _LogWrite(__FILE__, __LINE__, level, category, __VA_ARGS__);      \
    } while (0)
#define LogErr(category, ...) LogLevelWrite(LOG_LEVEL_ERROR, category, __VA_ARGS__)
#define LogWarn(category, ...) LogLevelWrite(LOG_LEVEL_WARN, category, __VA_ARGS__)
#define LogInfo(category, ...) LogLevelWrite(LOG_LEVEL_INFO, category, __VA_ARGS__)
#define LogDebug(category, ...) LogLevelWrite(LOG_LEVEL_DEBUG, category, __VA_ARGS__)
#define LogExcess(category, ...) LogLevelWrite(LOG_LEVEL_EXCESS, category, __VA_ARGS__)

// Lets a message through at most `burst` times per `interval` and counts
// the ones held back, so a flood of one warning (one line per bad request or
// packet) cannot fill the log. One object per message site; thread-safe.
// LogRateLimited and LogWarnLimited below are the usual way to use it.
class LogRateLimiter {
public:
    static constexpr unsigned kDefaultBurst = 5;
    static constexpr std::chrono::milliseconds kDefaultInterval{10000};

    LogRateLimiter(unsigned burst = kDefaultBurst,
                   std::chrono::milliseconds interval = kDefaultInterval)
        : burst(burst), interval(interval) {}

    // True when a line may be written now; `dropped` is then the number of
    // lines held back since the last one that was let through.
    bool allow(uint64_t& dropped);
    bool allow(std::chrono::steady_clock::time_point now, uint64_t& dropped);

private:
    const unsigned burst;
    const std::chrono::milliseconds interval;
    std::mutex lock;
    std::chrono::steady_clock::time_point windowStart{};
    unsigned used = 0;
    uint64_t held = 0;
    bool started = false;
};

// The line of a held-back run, written before the next line that passes.
void _LogSuppressed(const char* file, int line, int level, RixLoggerInstance& category,
                    uint64_t dropped);

#define LogRateLimited(limiter, level, category, ...)                                  \
    do {                                                                               \
        if (WillLog(level, category)) {                                                \
            uint64_t _rixDropped = 0;                                                  \
            if ((limiter).allow(_rixDropped)) {                                        \
                if (_rixDropped != 0)                                                  \
                    _LogSuppressed(__FILE__, __LINE__, level, category, _rixDropped);  \
                _LogWrite(__FILE__, __LINE__, level, category, __VA_ARGS__);           \
            }                                                                          \
        }                                                                              \
    } while (0)
// Rate-limited lines with a limiter of their own per call site (the
// defaults above): for messages that outside input can trigger at will.
#define LogLevelLimited(level, category, ...)                                          \
    do {                                                                               \
        static LogRateLimiter _rixLimiter;                                             \
        LogRateLimited(_rixLimiter, level, category, __VA_ARGS__);                     \
    } while (0)
#define LogErrLimited(category, ...) LogLevelLimited(LOG_LEVEL_ERROR, category, __VA_ARGS__)
#define LogWarnLimited(category, ...) LogLevelLimited(LOG_LEVEL_WARN, category, __VA_ARGS__)

// Text from outside (a request body, a path, a payload) as it may go into a
// log line: its first `max` bytes, quoted, with control and non-ASCII bytes
// as \xNN, and its length: "'[1,2' (4 bytes)", "'[1,2'... (15728640 bytes)".
constexpr size_t kLogExcerptBytes = 120;
std::string LogExcerpt(const char* data, size_t size, size_t max = kLogExcerptBytes);
std::string LogExcerpt(const std::string& text, size_t max = kLogExcerptBytes);

// Target: "" (none), "stderr", "stdout" or a file path (kept open, see above).
void SetLogFile(const std::string& name, bool copyToStdout = true);
// Closes the log file; the next line opens it again. Shut-down calls it
// before closing every descriptor (CloseOpenFiles), so the logger's is not
// closed under it.
void CloseLogFile();
// Makes the next line reopen the log file. Async-signal-safe: only sets a
// flag, so a SIGHUP handler may call it.
void RequestLogReopen();
bool loggingToFile();
void logVersionInfo();

std::string LogLevelToString(int level);
bool SetLogLevel(const std::string& levelText);
bool SetLogLevelComplex(std::string& text);
bool SetLogLevelComplex(const char* text);

void HexDump(const char* title, const void* data, int length, RixLoggerInstance& category,
             int perLine = 16);
