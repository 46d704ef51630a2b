/*
 * Times a server by running one thread per client, each with its own curl handle, latency list and
 * error counter; the lists are merged only after the threads are joined, so the request loop needs
 * no lock. A caller checks its arguments first, then measures one or more rounds, and can reduce
 * these to the median round before printing.
 */
#pragma once
// The HTTP benchmarks' load: `connections` clients, each on one keep-alive
// connection, send the same GET one after the other for a bounded time;
// requests per second and latency percentiles of the answers with status
// 200. Loopback only.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

namespace benchload {

using Clock = std::chrono::steady_clock;

struct Result {
    double requestsPerSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    long errors = 0;
};

// [seconds per round, default 1.5] [client connections, default 32]; false
// (with the usage printed) when either is out of range.
inline bool ReadArguments(int argc, char** argv, double& seconds, int& connections) {
    seconds = argc > 1 ? atof(argv[1]) : 1.5;
    connections = argc > 2 ? atoi(argv[2]) : 32;
    // Text that atof or atoi can't parse becomes 0 and is rejected here too.
    if (seconds <= 0 || seconds > 60 || connections < 1 || connections > 256) {
        fprintf(stderr, "usage: %s [seconds 0-60] [connections 1-256]\n", argv[0]);
        return false;
    }
    return true;
}

// Returning the full byte count tells curl the body was consumed; a smaller value would abort the
// transfer with a write error.
inline size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

inline Result Measure(const std::string& url, int connections, double seconds) {
    std::vector<std::vector<double>> latencies(connections);
    std::vector<long> errors(connections, 0);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&, c] {
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            // Keeps curl from using signals for timeouts, which would be unsound with many
            // threads.
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
            // Room made up front, so the list doesn't reallocate between timed requests until it
            // passes 200,000 entries.
            latencies[c].reserve(200000);
            // The deadline is checked only between requests, so one already started may finish
            // after it, bounded by the 5 s timeout.
            while (Clock::now() < end) {
                auto start = Clock::now();
                CURLcode rc = curl_easy_perform(curl);
                long code = 0;
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
                if (rc != CURLE_OK || code != 200) {
                    ++errors[c];
                    // A failed request counts as an error and leaves no latency.
                    continue;
                }
                latencies[c].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
            curl_easy_cleanup(curl);
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    std::vector<double> all;
    Result r;
    for (int c = 0; c < connections; ++c) {
        all.insert(all.end(), latencies[c].begin(), latencies[c].end());
        r.errors += errors[c];
    }
    // With no successful answer the rate and percentiles stay 0, but the errors are still
    // reported.
    if (all.empty()) {
        return r;
    }
    std::sort(all.begin(), all.end());
    r.requestsPerSecond = all.size() / seconds;
    r.p50Ms = all[all.size() / 2];
    // With 250 latencies, p50 is index 125 and p99 is index 247.
    r.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return r;
}

inline Result Measure(int port, int connections, double seconds) {
    return Measure("http://127.0.0.1:" + std::to_string(port) + "/rixd/status", connections,
                   seconds);
}

inline void Print(const char* name, const Result& r) {
    printf("%-34s %10.0f req/s   p50 %6.3f ms   p99 %6.3f ms   errors %ld\n", name,
           r.requestsPerSecond, r.p50Ms, r.p99Ms, r.errors);
}

// The round with the median rate.
inline Result Median(std::vector<Result> rounds) {
    std::sort(rounds.begin(), rounds.end(), [](const Result& a, const Result& b) {
        return a.requestsPerSecond < b.requestsPerSecond;
    });
    // Needs at least one round; five give index 2, an even count the upper middle. The percentiles
    // and errors returned belong to that same round.
    return rounds[rounds.size() / 2];
}

} // namespace benchload
