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

#include "../support/http_load.h"
#include "httpserver/httpserver.h"
#include "log.h"

namespace {

using benchload::Median;
using benchload::Measure;
using benchload::Print;
using benchload::Result;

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

} // namespace

int main(int argc, char** argv) {
    double seconds = 0;
    int connections = 0;
    if (!benchload::ReadArguments(argc, argv, seconds, connections)) {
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
