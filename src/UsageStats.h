#pragma once
/*
 * Usage statistics: at most once every ten days, and only when the user set
 * "statsPublish" to exactly "Enabled", the daemon asks the local web
 * interface (127.0.0.1) to gather and send them. The daemon itself sends
 * nothing off the machine.
 *
 * Threads: Background() from the main loop; the request runs on a thread
 * the object owns, so the loop never waits for the network. Stop() (and the
 * destructor) join it.
 */

#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class UsageStats {
public:
    static constexpr time_t kIntervalSeconds = 864000; // ten days
    static constexpr const char* kLocalWebInterface = "http://127.0.0.1";
    static constexpr const char* kPath = "/api/statistics/usage?reason=";

    // The clock and the web interface's address are parameters for tests.
    explicit UsageStats(std::function<time_t()> clock = nullptr,
                        std::string base = kLocalWebInterface);
    ~UsageStats();
    UsageStats(const UsageStats&) = delete;
    UsageStats& operator=(const UsageStats&) = delete;

    // True when a publication was started.
    bool Background(const std::string& reason);
    // The request itself, on the calling thread.
    void Force(const std::string& reason);
    // Waits for a publication that still runs.
    void Stop();

    static UsageStats INSTANCE;

private:
    std::function<time_t()> clock;
    const std::string base;
    std::mutex lock;
    std::thread worker;
    bool started = false; // the clock starts at the first call
    time_t last = 0;
};
