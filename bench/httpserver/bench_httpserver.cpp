// Requests per second and p99 latency of a small GET against the HTTP layer
// (10 workers, as the daemon runs it) and, in the same run, against
// libmicrohttpd answering from a bare handler with a pool of 10 threads.
//
//   bench_httpserver [seconds per round, default 1.5] [client connections, default 32]
//
// Loopback only. Each round is bounded in time; the servers take turns for
// five rounds each, so load from elsewhere on the machine hits both alike,
// and the median round of each is reported.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <microhttpd.h>

#include "httpserver/httpserver.h"
#include "log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 10;
constexpr int kRounds = 5;
constexpr const char* kBody = "{\"Status\":\"OK\"}";

class SmallResource : public httpserver::http_resource {
public:
    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request&) override {
        return std::make_shared<httpserver::string_response>(kBody, 200, "application/json");
    }
};

// The bare handler answers from one shared response at the second call, once
// the request is complete (an answer at the first call makes the library
// close the connection, so every request would pay for a new one).
MHD_Response* bareResponse = nullptr;
int bareMarker;

MHD_Result bareHandler(void*, MHD_Connection* connection, const char*, const char*, const char*,
                       const char*, size_t*, void** state) {
    if (*state == nullptr) {
        *state = &bareMarker;
        return MHD_YES;
    }
    return MHD_queue_response(connection, MHD_HTTP_OK, bareResponse);
}

struct Result {
    double requestsPerSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    long errors = 0;
};

size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// `connections` clients, each on one keep-alive connection, send GETs one
// after the other for `seconds`.
Result Measure(int port, int connections, double seconds) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/rixd/status";
    std::vector<std::vector<double>> latencies(connections);
    std::vector<long> errors(connections, 0);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&, c] {
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
            latencies[c].reserve(200000);
            while (Clock::now() < end) {
                auto start = Clock::now();
                CURLcode rc = curl_easy_perform(curl);
                long code = 0;
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
                if (rc != CURLE_OK || code != 200) {
                    ++errors[c];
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
    if (all.empty()) {
        return r;
    }
    std::sort(all.begin(), all.end());
    r.requestsPerSecond = all.size() / seconds;
    r.p50Ms = all[all.size() / 2];
    r.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return r;
}

void Print(const char* name, const Result& r) {
    printf("%-34s %10.0f req/s   p50 %6.3f ms   p99 %6.3f ms   errors %ld\n", name,
           r.requestsPerSecond, r.p50Ms, r.p99Ms, r.errors);
}

Result Median(std::vector<Result> rounds) {
    std::sort(rounds.begin(), rounds.end(), [](const Result& a, const Result& b) {
        return a.requestsPerSecond < b.requestsPerSecond;
    });
    return rounds[rounds.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 1.5;
    const int connections = argc > 2 ? atoi(argv[2]) : 32;
    if (seconds <= 0 || seconds > 60 || connections < 1 || connections > 256) {
        fprintf(stderr, "usage: %s [seconds 0-60] [connections 1-256]\n", argv[0]);
        return 1;
    }
    VB_HTTP.level = LOG_LEVEL_WARN;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    SmallResource resource;
    httpserver::webserver layer(httpserver::create_webserver(0)
                                    .start_method(httpserver::http::http_utils::INTERNAL_SELECT)
                                    .max_threads(kWorkers)
                                    .use_dual_stack()
                                    // Every client comes from loopback.
                                    .max_connections((unsigned)connections)
                                    .per_address_connections((unsigned)connections));
    layer.register_resource("/rixd", &resource, true);
    if (!layer.start(false)) {
        fprintf(stderr, "layer: could not start\n");
        return 1;
    }

    bareResponse = MHD_create_response_from_buffer(strlen(kBody), (void*)kBody,
                                                   MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(bareResponse, "Content-Type", "application/json");
    // The daemon set up as the layer sets up its own, so only the handler
    // differs.
    MHD_Daemon* bare = MHD_start_daemon(
        MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_DUAL_STACK, 0, nullptr, nullptr,
        &bareHandler, nullptr, MHD_OPTION_THREAD_POOL_SIZE, (unsigned int)kWorkers,
        MHD_OPTION_CONNECTION_TIMEOUT, 180u, MHD_OPTION_END);
    if (bare == nullptr) {
        fprintf(stderr, "bare libmicrohttpd: could not start\n");
        return 1;
    }
    const int barePort = MHD_get_daemon_info(bare, MHD_DAEMON_INFO_BIND_PORT)->port;

    printf("small GET, %d keep-alive connections, %d rounds of %.1f s each (median round)\n",
           connections, kRounds, seconds);
    std::vector<Result> layerRounds, bareRounds;
    for (int round = 0; round < kRounds; ++round) {
        layerRounds.push_back(Measure(layer.get_bound_port(), connections, seconds));
        bareRounds.push_back(Measure(barePort, connections, seconds));
    }
    const Result layerResult = Median(layerRounds);
    const Result bareResult = Median(bareRounds);
    Print("layer (10 workers)", layerResult);
    Print("bare libmicrohttpd (10 threads)", bareResult);
    if (bareResult.requestsPerSecond > 0) {
        printf("layer cost: %.1f%% of throughput (aim: under 10%%)\n",
               100.0 * (1.0 - layerResult.requestsPerSecond / bareResult.requestsPerSecond));
    }

    layer.stop();
    MHD_stop_daemon(bare);
    MHD_destroy_response(bareResponse);
    curl_global_cleanup();
    return 0;
}
