// A "schedule.json" of 3,000 entries that each start a playlist every minute
// of every day: how long the scheduler takes to load it (the API answers
// only after), how long a tick takes, and the heap it holds. Targets: a load
// under a second, a tick under 10 ms, under 16 KB of heap per entry.
//
//   bench_schedule [ENTRIES]     (default 3000)

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Player.h"
#include "ScheduleClock.h"
#include "Scheduler.h"
#include "common.h"
#include "log.h"
#include "settings.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

constexpr double kLoadTargetSeconds = 1.0;
constexpr double kTickTargetMs = 10.0;
constexpr double kBytesPerEntryTarget = 16 * 1024;
constexpr int kTicks = 120;

typedef std::chrono::steady_clock Clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Bytes the program holds from the heap now (the address sanitizer keeps its
// own count).
size_t heapBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

time_t benchNow = 0;
time_t benchClock() {
    return benchNow;
}

} // namespace

int main(int argc, char** argv) {
    const int entries = argc > 1 ? atoi(argv[1]) : 3000;
    if (entries <= 0) {
        fprintf(stderr, "usage: bench_schedule [ENTRIES]\n");
        return 2;
    }
    char tmpl[] = "/tmp/rixschedbenchXXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    setenv("MEDIADIR", dir.c_str(), 1);
    for (const char* d : {"/config", "/playlists"}) {
        mkdir((dir + d).c_str(), 0775);
    }
    SetLogFile("", true);
    RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
    PutFileContents(dir + "/playlists/show.json",
                    R"({"name":"show","mainPlaylist":[{"type":"pause","duration":3600}]})");
    std::string json = "[";
    for (int i = 0; i < entries; ++i) {
        json += std::string(i ? "," : "") +
                R"({"enabled":1,"playlist":"show","day":7,"startTime":"00:00:00",)"
                R"("endTime":"23:59:59","repeat":100,"stopType":1})";
    }
    PutFileContents(dir + "/config/schedule.json", json + "]");

    // Mid-morning, so most of the day's windows lie ahead.
    struct tm tm = {};
    time_t t = time(nullptr);
    localtime_r(&t, &tm);
    tm.tm_hour = 10;
    tm.tm_min = 0;
    tm.tm_sec = 30;
    benchNow = mktime(&tm);
    SetScheduleTimeSource(&benchClock);
    Player::INSTANCE.Init();

    const size_t before = heapBytes();
    auto a = Clock::now();
    Scheduler* s = new Scheduler();
    auto b = Clock::now();
    const size_t loaded = heapBytes();
    double tickMs = 0;
    for (int i = 0; i < kTicks; ++i) {
        ++benchNow;
        auto c = Clock::now();
        s->ScheduleProc();
        tickMs = std::max(tickMs, seconds(c, Clock::now()) * 1000);
    }
    const size_t ticked = heapBytes();
    const double loadS = seconds(a, b);
    const double perEntry = (double)(std::max(loaded, ticked) - before) / entries;
    printf("entries %d: load %.3f s (target < %.1f), slowest tick %.2f ms (target < %.0f), "
           "heap %.0f bytes per entry (target < %.0f)\n",
           entries, loadS, kLoadTargetSeconds, tickMs, kTickTargetMs, perEntry,
           kBytesPerEntryTarget);
    delete s;
    Player::INSTANCE.StopNow(0);
    SetScheduleTimeSource(nullptr);
    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0) {
        fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    const bool ok = loadS < kLoadTargetSeconds && tickMs < kTickTargetMs &&
                    perEntry < kBytesPerEntryTarget;
    return ok ? 0 : 1;
}
