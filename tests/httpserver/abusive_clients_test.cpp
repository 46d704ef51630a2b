// Hostile and clumsy clients against the API server (its settings and the
// real command and player resources) in a network namespace of the test's
// own. The server listens in namespace A on 192.0.2.1; every client sits in
// namespace B on an address of its own. In each case a bystander on yet
// another address must get its answer within a second while the abuse goes
// on, and at the end the process's peak memory and the log have grown by a
// bounded amount only.
//
// Caps and the request time-out are made small here (the daemon's are
// larger), so the cases run in a few seconds.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "raw_http_client.h"
#include "Player.h"
#include "command.h"
#include "common.h"
#include "httpAPI.h"
#include "log.h"
#include "settings.h"
#include "test_util.h"

// Under AddressSanitizer freed memory is held back (256 MiB by default) to
// catch late uses, so the peak would count every byte ever allocated, not
// what is held at once; a small quarantine keeps the peak meaningful.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
}

namespace {

using namespace rawhttp;

constexpr unsigned kMaxConnections = 40;
constexpr unsigned kPerAddress = 8;
constexpr milliseconds kRequestTimeout{400};
constexpr milliseconds kBystanderBudget{1000};

constexpr size_t kHugeBody = 15 * 1024 * 1024;

// Peak memory a case may add: far below one huge body, let alone the two
// sent at once. Bodies that are parsed cost more the first time each of the
// ten workers takes one (its stack and its allocator's cache), not per body.
constexpr long kPeakBudgetKiB = 4 * 1024;
constexpr long kParsedBodiesPeakBudgetKiB = 16 * 1024;
// The log over the whole table: rate-limited, bounded lines.
constexpr long kMaxLogGrowth = 16 * 1024;

const char* const kBystander = "192.0.2.3";
const char* const kAbuser = NetNamespacePair::kAddressB; // 192.0.2.2
// 192.0.2.10 and on: one address per client of the crowd.
constexpr int kCrowdFirstHost = 10;
constexpr int kCrowdAddresses = 20;

std::string crowdAddress(int i) {
    return "192.0.2." + std::to_string(kCrowdFirstHost + i);
}

long peakKiB() {
    std::string status = GetFileContents("/proc/self/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

long fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// Public: the case table reaches into it.
class AbusiveClients : public ::testing::Test {
public:
    void SetUp() override {
        pair = std::make_unique<NetNamespacePair>("httpabuse");
        if (!pair->ok()) {
            GTEST_SKIP() << pair->error();
        }
        std::string add = "ip addr add " + std::string(kBystander) + "/24 dev " +
                          NetNamespacePair::kInterfaceB;
        for (int i = 0; i < kCrowdAddresses; ++i) {
            add += " && ip addr add " + crowdAddress(i) + "/24 dev " + NetNamespacePair::kInterfaceB;
        }
        ASSERT_EQ(pair->b.run(add), 0);

        logPath = media.path("/abuse.log");
        SetLogFile(logPath, false);
        CommandManager::INSTANCE.Init();
        Player::INSTANCE.Init();

        // The server's threads and sockets live in namespace A.
        ASSERT_TRUE(pair->a.enter());
        server = std::make_unique<httpserver::webserver>(
            APIServer::ServerSettings(0)
                .max_connections(kMaxConnections)
                .per_address_connections(kPerAddress)
                .request_timeout(kRequestTimeout));
        for (const char* path : {"/command", "/commands", "/commandPresets"}) {
            server->register_resource(path, &CommandManager::INSTANCE, true,
                                      APIServer::BodyLimit(path));
        }
        server->register_resource("/player", &Player::INSTANCE, true,
                                  APIServer::BodyLimit("/player"));
        const bool started = server->start(false);
        ASSERT_TRUE(pair->a.leave());
        ASSERT_TRUE(started);
        port = server->get_bound_port();
    }

    void TearDown() override {
        if (server) {
            server->stop();
            server.reset();
        }
        CommandManager::INSTANCE.Cleanup();
        SetLogFile("", true);
    }

    // The bystander's request, timed; fails the case when it is not
    // answered 200 within the budget. A refused connection is tried again
    // within the same budget, as a browser would.
    void expectBystanderServed(const std::string& what) {
        const auto begin = Clock::now();
        int status = 0;
        while (status == 0 && Clock::now() - begin < kBystanderBudget) {
            const int left = (int)std::chrono::duration_cast<milliseconds>(
                                 kBystanderBudget - (Clock::now() - begin))
                                 .count();
            status = exchange(pair->b, kBystander, port, get("/commands"), std::max(left, 1));
        }
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
        EXPECT_EQ(status, 200) << what;
        EXPECT_LT(took, kBystanderBudget) << what;
    }

    // Waits (bounded) until the server holds no connection.
    bool drained() {
        const auto end = Clock::now() + std::chrono::seconds(2);
        while (server->open_connections() != 0 && Clock::now() < end) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        return server->open_connections() == 0;
    }

    TempMediaDir media;
    std::string logPath;
    std::unique_ptr<NetNamespacePair> pair;
    std::unique_ptr<httpserver::webserver> server;
    int port = 0;
};

struct AbuseCase {
    const char* what;
    // What the case may add to the peak memory; 0 for the crowd, whose
    // eighty client threads have stacks of their own in this process.
    long peakBudgetKiB;
    // Starts the abuse; returns once it is under way, leaving a function
    // that checks its outcome and ends it.
    std::function<std::function<void()>(AbusiveClients&)> start;
};

} // namespace

TEST_F(AbusiveClients, BystanderIsServedAndMemoryAndLogStayBounded) {
    // Warm up: the first requests allocate what every later one reuses.
    expectBystanderServed("warm-up");
    ASSERT_TRUE(drained());
    const long logBefore = fileSize(logPath);

    std::vector<int> held; // sockets a case keeps open until its check
    auto closeHeld = [&] {
        for (int fd : held) {
            close(fd);
        }
        held.clear();
    };

    const AbuseCase cases[] = {
        {"idle connections from one address, far beyond the per-address cap", kPeakBudgetKiB,
         [&](AbusiveClients& t) -> std::function<void()> {
             for (int i = 0; i < 200; ++i) {
                 int fd = connectFrom(t.pair->b, kAbuser, t.port);
                 if (fd >= 0) {
                     held.push_back(fd);
                 }
             }
             return [&] {
                 EXPECT_LE(server->open_connections(), kPerAddress + 1);
                 closeHeld();
             };
         }},
        {"trickled header lines, one every 50 ms", kPeakBudgetKiB,
         [&](AbusiveClients& t) -> std::function<void()> {
             // Each line restarts the library's own idle time-out; only the
             // request deadline can end these.
             auto timedOutBefore = std::make_shared<uint64_t>(server->timed_out_requests());
             auto stillOpen = std::make_shared<std::atomic<size_t>>(0);
             std::vector<int> fds;
             for (unsigned i = 0; i < kPerAddress; ++i) {
                 int fd = connectFrom(t.pair->b, kAbuser, t.port);
                 EXPECT_GE(fd, 0);
                 if (fd < 0) {
                     continue;
                 }
                 const char* line = "GET /commands HTTP/1.1\r\nHost: rixd\r\n";
                 sendSome(fd, line, strlen(line), 100);
                 fds.push_back(fd);
             }
             auto trickler = std::make_shared<std::thread>([fds, stillOpen] {
                 std::vector<bool> closed(fds.size(), false);
                 size_t open = fds.size();
                 const auto end = Clock::now() + 5 * kRequestTimeout;
                 for (int n = 0; open > 0 && Clock::now() < end; ++n) {
                     for (size_t i = 0; i < fds.size(); ++i) {
                         if (closed[i]) {
                             continue;
                         }
                         std::string line = "X-Trickle-" + std::to_string(n) + ": 1\r\n";
                         bool gone = false;
                         readAnswer(fds[i], 0, &gone);
                         if (gone || send(fds[i], line.data(), line.size(), MSG_NOSIGNAL) < 0) {
                             closed[i] = true;
                             --open;
                         }
                     }
                     std::this_thread::sleep_for(milliseconds(50));
                 }
                 *stillOpen = open;
                 for (int fd : fds) {
                     close(fd);
                 }
             });
             return [&, trickler, timedOutBefore, stillOpen, count = fds.size()] {
                 trickler->join();
                 EXPECT_EQ(stillOpen->load(), 0u) << "a trickling client outlived the deadline";
                 EXPECT_GE(server->timed_out_requests(), *timedOutBefore + count);
             };
         }},
        {"two 15 MiB bodies at once, declared by Content-Length", kPeakBudgetKiB,
         [&](AbusiveClients& t) -> std::function<void()> {
             auto bodies = std::make_shared<HugeBodies>(
                 t.pair->b, std::vector<std::string>{crowdAddress(0), crowdAddress(1)}, t.port,
                 kHugeBody, true);
             return [bodies] {
                 for (const auto& o : bodies->join()) {
                     EXPECT_EQ(o.status, 413);
                     EXPECT_LT(o.sent, kHugeBody) << "the server read the whole body";
                 }
             };
         }},
        {"two 15 MiB bodies at once, chunked without a length", kPeakBudgetKiB,
         [&](AbusiveClients& t) -> std::function<void()> {
             auto bodies = std::make_shared<HugeBodies>(
                 t.pair->b, std::vector<std::string>{crowdAddress(0), crowdAddress(1)}, t.port,
                 kHugeBody, false);
             return [bodies] {
                 for (const auto& o : bodies->join()) {
                     // Read and dropped up to a bound, then cut off.
                     EXPECT_LT(o.sent, 4u * 1024 * 1024);
                 }
             };
         }},
        {"bodies just over the limit and invalid JSON just under it, fifty each",
         kParsedBodiesPeakBudgetKiB,
         [&](AbusiveClients& t) -> std::function<void()> {
             auto statuses = std::make_shared<std::vector<int>>();
             const std::string over(APIServer::kMaxRequestBody + 1, '[');
             // A JSON array of strings, cut short: it never parses.
             std::string invalid = "[";
             while (invalid.size() + 4 < APIServer::kMaxRequestBody) {
                 invalid += "\"x\",";
             }
             for (int i = 0; i < 50; ++i) {
                 statuses->push_back(exchange(t.pair->b, crowdAddress(2), t.port,
                                              post("/command/Stop%20Playlist", over), 1000));
                 statuses->push_back(exchange(t.pair->b, crowdAddress(2), t.port,
                                              post("/command/Stop%20Playlist", invalid), 1000));
             }
             return [statuses] {
                 for (size_t i = 0; i < statuses->size(); ++i) {
                     // An unparsable body gives no arguments: the command runs.
                     EXPECT_EQ((*statuses)[i], i % 2 == 0 ? 413 : 200) << i;
                 }
             };
         }},
        {"a crowd of clients from twenty addresses, all requesting at once", 0,
         [&](AbusiveClients& t) -> std::function<void()> {
             auto stop = std::make_shared<std::atomic<bool>>(false);
             auto answered = std::make_shared<std::atomic<int>>(0);
             auto threads = std::make_shared<std::vector<std::thread>>();
             for (int a = 0; a < kCrowdAddresses; ++a) {
                 for (int c = 0; c < 4; ++c) {
                     threads->emplace_back([&t, stop, answered, a] {
                         while (!*stop) {
                             if (exchange(t.pair->b, crowdAddress(a), t.port, get("/player/status"),
                                          1000) == 200) {
                                 ++*answered;
                             }
                         }
                     });
                 }
             }
             std::this_thread::sleep_for(milliseconds(100)); // under way
             return [stop, answered, threads] {
                 *stop = true;
                 for (auto& th : *threads) {
                     th.join();
                 }
                 EXPECT_GT(answered->load(), 0) << "the crowd was served too";
             };
         }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const long peakBefore = peakKiB();
        auto check = c.start(*this);
        expectBystanderServed(c.what);
        check();
        EXPECT_TRUE(drained()) << "connections left over";
        const long peakGrowth = peakKiB() - peakBefore;
        if (c.peakBudgetKiB > 0) {
            EXPECT_LE(peakGrowth, c.peakBudgetKiB) << "peak memory grew by " << peakGrowth << " KiB";
        }
        printf("%-72s peak +%ld KiB\n", c.what, peakGrowth);
    }

    const long logGrowth = fileSize(logPath) - logBefore;
    EXPECT_LE(logGrowth, kMaxLogGrowth) << GetFileContents(logPath);
    printf("the log grew by %ld bytes\n", logGrowth);
}
