// The HTTP layer against a real server on a loopback port and libcurl.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common.h"
#include "httpserver/httpserver.h"
#include "http_test_client.h"

using namespace httpserver;
using httptest::Fetch;
using httptest::Get;
using httptest::Reply;
using httptest::Request;

namespace {

// The default settings in Start pass this to max_threads. RunsAtMostTenHandlersAtOnce sends 20
// requests and expects two rounds of ten, so a change here has to be matched there.
constexpr int kWorkers = 10;
constexpr size_t kEchoedBodyMax = 256 * 1024; // larger bodies are answered by size alone

// Answers "<name> <path>" to every method.
class NamedResource : public http_resource {
public:
    explicit NamedResource(std::string n) : name(std::move(n)) {}
    std::shared_ptr<http_response> render(const http_request& req) override {
        // The body carries both the registration that won and the path as the handler saw it, so a
        // single string comparison checks routing and decoding together.
        return std::make_shared<string_response>(name + " " + req.get_path(), 200);
    }
    std::string name;
};

// Overrides four methods and leaves the others to the base.
class MethodResource : public http_resource {
public:
    // render itself is not overridden here, so the base class does the dispatch from the request's
    // method to these slots.
    std::shared_ptr<http_response> render_GET(const http_request&) override { return answer("GET"); }
    std::shared_ptr<http_response> render_POST(const http_request&) override { return answer("POST"); }
    std::shared_ptr<http_response> render_PUT(const http_request&) override { return answer("PUT"); }
    std::shared_ptr<http_response> render_DELETE(const http_request&) override {
        return answer("DELETE");
    }

private:
    static std::shared_ptr<http_response> answer(const char* text) {
        return std::make_shared<string_response>(text, 200);
    }
};

// Answers what it was given as JSON, with a header of its own.
class EchoResource : public http_resource {
public:
    std::shared_ptr<http_response> render(const http_request& req) override {
        Json::Value v;
        v["method"] = req.get_method();
        v["path"] = req.get_path();
        // Set before the loop so that a path without pieces gives an empty array instead of null.
        v["pieces"] = Json::arrayValue;
        for (const auto& p : req.get_path_pieces()) {
            v["pieces"].append(p);
        }
        v["query"] = req.get_querystring();
        // An empty object, not null, when there are no arguments. The tests compare with
        // Json::objectValue, and a null value would not be equal to it.
        v["args"] = Json::objectValue;
        for (const auto& a : req.get_args()) {
            v["args"][a.first] = a.second;
        }
        v["a"] = req.get_arg("a");
        v["header"] = req.get_header("x-test");
        // For a larger body the "content" key is missing altogether, while "size" is still set.
        // The 100000-byte chunked body stays below the bound and so is compared byte for byte; the
        // 16 MiB bodies of the limit test are checked by size.
        if (req.get_content().size() <= kEchoedBodyMax) {
            // Base64, because a body may hold NUL or bytes such as 0xff that are not valid UTF-8
            // and would not survive as JSON text.
            v["content"] = base64Encode((const unsigned char*)req.get_content().data(),
                                        req.get_content().size());
        }
        // The cast selects one Json::Value constructor; with a plain size_t the overloads can be
        // ambiguous on some platforms.
        v["size"] = (Json::UInt64)req.get_content().size();
        auto r = std::make_shared<string_response>(SaveJsonToString(v), 200, "application/json");
        r->with_header("X-Reply", "yes");
        return r;
    }
};

// Handlers that misbehave.
class FaultyResource : public http_resource {
public:
    std::shared_ptr<http_response> render_GET(const http_request& req) override {
        // The last path piece chooses the fault: "/faulty/throw" gives "throw". The resource is
        // registered at "/faulty", so there is at least one piece for back() to return.
        const std::string& what = req.get_path_pieces().back();
        if (what == "throw") {
            throw std::runtime_error("boom");
        }
        if (what == "badcode") {
            // HTTP status codes have three digits, so 42 cannot be sent as a status line.
            return std::make_shared<string_response>("x", 42);
        }
        if (what == "header") {
            auto r = std::make_shared<string_response>("x", 200);
            // Sent as it stands, the CR LF would end the X-Bad line and the rest would reach the
            // client as a Set-Cookie header.
            r->with_header("X-Bad", "a\r\nSet-Cookie: evil=1");
            return r;
        }
        // Reached for "null", and for any other name not handled above.
        return nullptr;
    }
};

// Holds each request until released or for `hold`, counting how many
// handlers are inside at once.
class GateResource : public http_resource {
public:
    // Read by handlers under the mutex but set by tests without it, so change it before the first
    // request is sent.
    std::chrono::milliseconds hold{3000};

    std::shared_ptr<http_response> render_GET(const http_request&) override {
        std::unique_lock<std::mutex> lock(mutex);
        // This count only grows, whereas `inside` falls again when a handler leaves. Tests use the
        // first for how many requests were handled and the second for how many are running now.
        ++entered;
        ++inside;
        maxInside = std::max(maxInside, inside);
        // Handlers waiting for the gate and a test in WaitInside share this condition variable. It
        // has to be notify_all, since a single wake-up could go to a handler and leave the test
        // asleep.
        changed.notify_all();
        // The wait gives up the mutex, which lets further handlers enter and be counted. Its
        // result is ignored because an opened gate and an expired `hold` both end the stay.
        changed.wait_for(lock, hold, [&] { return open; });
        --inside;
        return std::make_shared<string_response>("done", 200);
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        // Nothing closes the gate again, so a handler entering later finds the predicate true at
        // once and does not wait.
        open = true;
        changed.notify_all();
    }
    // Waits, at most 3 s, until `count` handlers are inside at once.
    bool WaitInside(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns false if the count is not reached in time. Handlers that have already left do
        // not count, so this is meant for a closed gate with a long `hold`.
        return changed.wait_for(lock, std::chrono::seconds(3), [&] { return inside >= count; });
    }
    int Entered() {
        std::lock_guard<std::mutex> lock(mutex);
        return entered;
    }
    int MaxInside() {
        std::lock_guard<std::mutex> lock(mutex);
        return maxInside;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int entered = 0;
    int inside = 0;
    int maxInside = 0;
};

// A server like the daemon's (worker pool, dual stack) on a free port.
class WebServerTest : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free port, so tests do not collide with each other or with a
    // running server. The ASSERT macros need a function returning void, which is why the port is
    // handed over in a member.
    void Start(create_webserver settings = create_webserver(0)
                                               .start_method(http::http_utils::INTERNAL_SELECT)
                                               .max_threads(kWorkers)
                                               .use_dual_stack()) {
        server = std::make_unique<webserver>(settings);
        // The last argument decides whether paths below the registered one are covered too.
        // "/exact" is the one registered with false, so "/exact/below" finds nothing.
        ASSERT_TRUE(server->register_resource("/rixd", &rixd, true));
        ASSERT_TRUE(server->register_resource("/rixd/ports", &ports, true));
        ASSERT_TRUE(server->register_resource("/rixd/testing", &testing, true));
        ASSERT_TRUE(server->register_resource("/exact", &exact, false));
        ASSERT_TRUE(server->register_resource("/method", &methods, true));
        ASSERT_TRUE(server->register_resource("/echo", &echo, true));
        ASSERT_TRUE(server->register_resource("/faulty", &faulty, true));
        ASSERT_TRUE(server->register_resource("/gate", &gate, true));
        // With false the call returns once the server is up; with true it would block until the
        // server is stopped.
        ASSERT_TRUE(server->start(false));
        // Asked for only after start, because with port 0 the number is not known until the socket
        // is bound.
        port = server->get_bound_port();
        ASSERT_GT(port, 0);
    }
    // An IPv6 address has to come with its brackets, as "[::1]", or its colons would run into the
    // port.
    std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port) + path;
    }

    // The server is given plain pointers to these resources. Members are destroyed in reverse
    // order, so `server` must stay declared after them to be gone before they are.
    NamedResource rixd{"player"}, ports{"ports"}, testing{"tester"}, exact{"exact"};
    MethodResource methods;
    EchoResource echo;
    FaultyResource faulty;
    GateResource gate;
    std::unique_ptr<webserver> server;
    int port = 0;
};

Json::Value ParseJson(const Reply& r) {
    Json::Value v;
    // EXPECT and not ASSERT, since this function returns a value. After a parse failure the
    // caller's own checks go on with whatever is in `v`. The message is cut to 200 bytes to keep
    // large bodies out of the log.
    EXPECT_TRUE(LoadJsonFromString(r.body, v)) << r.body.substr(0, 200);
    return v;
}

} // namespace

TEST(HttpUtils, TokenizeUrlDropsEmptyPieces) {
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {}},
        {"/", {}},
        {"///", {}},
        {"/rixd", {"rixd"}},
        {"/rixd/status/", {"rixd", "status"}},
        {"//a//b", {"a", "b"}},
        {"a/b", {"a", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::http_utils::tokenize_url(c.text), c.pieces) << c.text;
    }
}

TEST_F(WebServerTest, RoutesToLongestCoveringRegistration) {
    Start();
    // Matching goes by whole pieces, not by text: "/rixd/portsX" begins with "/rixd/ports" but
    // belongs to "/rixd". Empty pieces do not count for routing, so "/rixd//ports/" reaches
    // "ports", yet the handler is given the path with its slashes unchanged.
    struct Case {
        const char* path;
        long code;
        const char* body;
    } cases[] = {
        {"/rixd", 200, "player /rixd"},
        {"/rixd/", 200, "player /rixd/"},
        {"/rixd/status", 200, "player /rixd/status"},
        {"/rixd/ports", 200, "ports /rixd/ports"},
        {"/rixd/ports/1/current", 200, "ports /rixd/ports/1/current"},
        {"/rixd/testing/tests", 200, "tester /rixd/testing/tests"},
        {"/rixd//ports/", 200, "ports /rixd//ports/"},
        {"/rixd/portsX", 200, "player /rixd/portsX"},
        {"/rixd%2Fports", 200, "ports /rixd/ports"}, // escapes are decoded before routing
        {"/rixd/a%20b", 200, "player /rixd/a b"},
        {"/exact", 200, "exact /exact"},
        {"/exact/below", 404, "Not Found"}, // not a family registration
        {"/rixdx", 404, "Not Found"},
        {"/", 404, "Not Found"},
        {"/nothing/here", 404, "Not Found"},
    };
    for (const auto& c : cases) {
        Reply r = Get(Url(c.path));
        // Stops at a failed transfer, for which code and body would say nothing about routing.
        ASSERT_EQ(r.error, CURLE_OK) << c.path;
        EXPECT_EQ(r.code, c.code) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        if (c.code == 404) {
            EXPECT_EQ(r.headers["content-type"], "text/plain") << c.path;
        }
    }
}

TEST_F(WebServerTest, RegistrationAndRemoval) {
    Start();
    NamedResource other("other");
    // Both spellings split into the single piece "rixd", so the second is a duplicate. The request
    // below shows that the refused call left the first registration in place.
    EXPECT_FALSE(server->register_resource("/rixd/", &other, true)) << "same path, other spelling";
    EXPECT_FALSE(server->register_resource("/null", nullptr, true));
    EXPECT_EQ(Get(Url("/rixd/x")).body, "player /rixd/x");

    // A registration added while the server runs takes its paths at once.
    ASSERT_TRUE(server->register_resource("/rixd/x", &other, true));
    EXPECT_EQ(Get(Url("/rixd/x/y")).body, "other /rixd/x/y");

    // `other` is a local and dies before the fixture's server does, so its registration has to be
    // gone by the end of the test. Once it is removed, the next shorter registration, "/rixd",
    // takes the path again.
    EXPECT_TRUE(server->unregister_resource("/rixd/x"));
    EXPECT_FALSE(server->unregister_resource("/rixd/x"));
    EXPECT_EQ(Get(Url("/rixd/x/y")).body, "player /rixd/x/y");
    EXPECT_TRUE(server->unregister_resource("/rixd"));
    EXPECT_EQ(Get(Url("/rixd/x/y")).code, 404);
}

TEST_F(WebServerTest, CallsTheSlotOfTheMethod) {
    Start();
    struct Case {
        const char* method;
        const char* body; // the base's default for slots not overridden is an empty 200
    } cases[] = {
        {"GET", "GET"},  {"POST", "POST"}, {"PUT", "PUT"}, {"DELETE", "DELETE"},
        {"PATCH", ""},   {"OPTIONS", ""},  {"HEAD", ""},
    };
    for (const auto& c : cases) {
        Request req;
        req.url = Url("/method/x");
        req.method = c.method;
        Reply r = Fetch(req);
        ASSERT_EQ(r.error, CURLE_OK) << c.method;
        EXPECT_EQ(r.code, 200) << c.method;
        EXPECT_EQ(r.body, c.body) << c.method;
    }
}

TEST_F(WebServerTest, GivesQueryArgumentsDecoded) {
    Start();
    // The logged query is decoded as a whole, while arguments are split first and decoded
    // afterwards. From "q=a+b%26c" the log gets "q=a b&c", where the & looks like a separator, but
    // the argument q is correctly the one value "a b&c".
    struct Case {
        const char* target;
        const char* query; // as logged
        Json::Value args;
        const char* a;
    } cases[] = {
        {"/echo", "", Json::objectValue, ""},
        {"/echo?a=1&b=x%20y&c", "?a=1&b=x y&c", [] {
             Json::Value v;
             v["a"] = "1";
             v["b"] = "x y";
             // A name without "=" is still an argument, with an empty value.
             v["c"] = "";
             return v;
         }(), "1"},
        {"/echo?a=1&a=2", "?a=1&a=2", [] {
             Json::Value v;
             // Of two arguments with the same name the first is kept, both in the map and in
             // get_arg.
             v["a"] = "1";
             return v;
         }(), "1"},
        {"/echo?list=true&q=a+b%26c", "?list=true&q=a b&c", [] {
             Json::Value v;
             v["list"] = "true";
             v["q"] = "a b&c";
             return v;
         }(), ""},
    };
    for (const auto& c : cases) {
        Reply r = Get(Url(c.target));
        ASSERT_EQ(r.code, 200) << c.target;
        Json::Value v = ParseJson(r);
        EXPECT_EQ(v["path"].asString(), "/echo") << c.target;
        EXPECT_EQ(v["query"].asString(), c.query) << c.target;
        EXPECT_EQ(v["args"], c.args) << c.target;
        EXPECT_EQ(v["a"].asString(), c.a) << c.target;
    }
}

TEST_F(WebServerTest, GivesRawBodyHeadersAndSendsResponseHeaders) {
    Start();
    // The length is given because the text holds a NUL, at which the constructor without a length
    // would stop after "a".
    const std::string binary("a\0b\xff\r\n", 6);
    struct Case {
        const char* method;
        std::string body;
        bool chunked;
    } cases[] = {
        {"POST", "a=1&b=2", false},                    // form content as `curl -d` sends it
        {"POST", "{\"command\": \"enable\"}", false}, // JSON sent as form content
        {"PUT", binary, false},
        {"POST", std::string(100000, 'z'), true},      // chunked, arrives in several parts
    };
    for (const auto& c : cases) {
        Request req;
        req.url = Url("/echo/body");
        req.method = c.method;
        req.hasBody = true;
        req.body = c.body;
        req.chunked = c.chunked;
        // Sent as "X-Test" and read by the handler as "x-test", so this also checks that header
        // lookup ignores case.
        req.headers = {"X-Test: value"};
        Reply r = Fetch(req);
        ASSERT_EQ(r.code, 200) << c.method;
        Json::Value v = ParseJson(r);
        EXPECT_EQ(v["method"].asString(), c.method);
        EXPECT_EQ(v["size"].asUInt64(), c.body.size());
        // Comparing the encoded forms checks every byte, including the NUL and the line break of
        // the binary case.
        EXPECT_EQ(v["content"].asString(),
                  base64Encode((const unsigned char*)c.body.data(), c.body.size()));
        EXPECT_EQ(v["args"], Json::Value(Json::objectValue)) << "form bodies are not arguments";
        EXPECT_EQ(v["header"].asString(), "value");
        EXPECT_EQ(r.headers["content-type"], "application/json");
        EXPECT_EQ(r.headers["x-reply"], "yes");
    }
}

TEST_F(WebServerTest, AnswersOverIPv4AndIPv6) {
    Start();
    // "localhost" may resolve to either family, so a client using the name depends on both being
    // served.
    for (const char* host : {"127.0.0.1", "[::1]", "localhost"}) {
        Reply r = Get(Url("/rixd/status", host));
        ASSERT_EQ(r.error, CURLE_OK) << host << ": " << curl_easy_strerror(r.error);
        EXPECT_EQ(r.body, "player /rixd/status") << host;
    }
}

TEST_F(WebServerTest, FaultyHandlersGive500AndServingGoesOn) {
    Start();
    for (const char* what : {"null", "throw", "badcode"}) {
        Reply r = Get(Url(std::string("/faulty/") + what));
        ASSERT_EQ(r.error, CURLE_OK) << what;
        EXPECT_EQ(r.code, 500) << what;
        EXPECT_EQ(r.body, "Internal Server Error") << what;
    }
    // A header value with a line break is dropped, never sent as a second header.
    Reply r = Get(Url("/faulty/header"));
    // Only the offending header is lost; the response itself still goes out with its own status.
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.headers.count("set-cookie"), 0u);
    EXPECT_EQ(r.headers.count("x-bad"), 0u);
    EXPECT_EQ(Get(Url("/rixd")).body, "player /rixd");
}

TEST_F(WebServerTest, RefusesBodiesOverTheLimitWith413) {
    constexpr size_t kSmallLimit = 1024;
    constexpr size_t kDefault = create_webserver::kDefaultContentSizeLimit;
    static_assert(kDefault == 16 * 1024 * 1024, "one request may hold 16 MiB");
    // The limit is inclusive: 1024 bytes pass with a limit of 1024 and 1025 do not. Chunked bodies
    // announce no length, so they are judged by what has arrived.
    struct Case {
        size_t limit;
        size_t size;
        bool chunked;
        long code; // 0: the connection is closed without an answer
    } cases[] = {
        {kSmallLimit, kSmallLimit, false, 200},
        {kSmallLimit, kSmallLimit + 1, false, 413}, // refused by its Content-Length
        {kSmallLimit, kSmallLimit, true, 200},
        {kSmallLimit, 64 * kSmallLimit, true, 413}, // no length: refused once it has ended
        {kSmallLimit, 4 * 1024 * 1024, true, 0},    // and cut off when it goes on and on
        {kDefault, kDefault, false, 200},
        {kDefault, kDefault + 1, false, 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + " size " + std::to_string(c.size) +
                     (c.chunked ? " chunked" : ""));
        // The limit is part of the settings a server is built with, so each case needs a server of
        // its own.
        Start(create_webserver(0).max_threads(2).content_size_limit(c.limit));
        Request req;
        req.url = Url("/echo");
        req.method = "POST";
        req.hasBody = true;
        req.body.assign(c.size, 'x');
        req.chunked = c.chunked;
        Reply r = Fetch(req);
        if (c.code == 0) {
            // The client may notice the closed connection while sending or while waiting for the
            // answer, so no particular curl error is expected.
            EXPECT_NE(r.error, CURLE_OK);
            EXPECT_NE(r.code, 200);
        } else if (c.code == 200) {
            EXPECT_EQ(r.code, 200) << curl_easy_strerror(r.error);
            EXPECT_EQ(ParseJson(r)["size"].asUInt64(), c.size);
        } else {
            EXPECT_EQ(r.code, c.code) << curl_easy_strerror(r.error);
            EXPECT_EQ(r.body, "Request Entity Too Large");
        }
        EXPECT_EQ(Get(Url("/rixd")).body, "player /rixd") << "still serving";
        // Destroys this case's server before Start registers the same resources with the next one.
        server.reset();
    }
}

TEST_F(WebServerTest, RunsAtMostTenHandlersAtOnce) {
    Start();
    constexpr int kRequests = 20;
    // Nobody opens the gate in this test, so each handler stays for the full 150 ms.
    gate.hold = std::chrono::milliseconds(150); // each handler sleeps this long
    // Sized in advance, so that each thread writes its own element without a lock and the vector
    // never reallocates under them.
    std::vector<Reply> replies(kRequests);
    std::vector<std::thread> clients;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
        // `i` is captured by value because the loop goes on changing it while the threads start.
        clients.emplace_back([&, i] { replies[i] = Get(Url("/gate")); });
    }
    for (auto& t : clients) {
        t.join();
    }
    // With 20 requests and at most 10 at once, the least possible time is 2 x 150 = 300 ms.
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    for (const auto& r : replies) {
        EXPECT_EQ(r.code, 200) << curl_easy_strerror(r.error);
    }
    EXPECT_EQ(gate.Entered(), kRequests);
    EXPECT_LE(gate.MaxInside(), kWorkers);
    // Only two are demanded, not ten, because a loaded machine may not bring all workers inside at
    // the same moment.
    EXPECT_GE(gate.MaxInside(), 2) << "handlers ran one at a time";
    // Twenty requests with at most ten at once take two rounds at least.
    EXPECT_GE(elapsed, 2 * gate.hold);
}

TEST_F(WebServerTest, StopWaitsForRunningHandlersAndReleasesThePort) {
    Start();
    constexpr int kRequests = 20;
    std::vector<Reply> replies(kRequests);
    std::vector<std::thread> clients;
    for (int i = 0; i < kRequests; ++i) {
        clients.emplace_back([&, i] { replies[i] = Get(Url("/gate")); });
    }
    // Without a handler known to be inside, stop could return at once and the check that it waits
    // would prove nothing.
    ASSERT_TRUE(gate.WaitInside(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the other workers take theirs

    std::atomic<bool> stopped{false};
    // stop blocks until the handlers are done, so it runs on its own thread and leaves this one
    // free to open the gate.
    std::thread stopper([&] {
        server->sweet_kill();
        server->stop();
        stopped = true;
    });
    // The handlers cannot leave on their own in this time: `hold` has its default of 3000 ms, far
    // above the 50 and 100 ms slept here.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(stopped) << "stop returned while handlers still ran";
    gate.Open();
    stopper.join();
    // Read after stop has returned and compared again once all clients are finished; a difference
    // would mean that a request was handled after the stop.
    const int handled = gate.Entered();
    EXPECT_FALSE(server->is_running());

    for (auto& t : clients) {
        t.join();
    }
    // The running handlers' answers went out; requests still waiting were
    // answered 503 or saw their connection close, and none was handled after
    // the stop.
    EXPECT_GE(handled, 1);
    // The gate stayed closed until the stop was under way, so no worker could finish one request
    // and take another before it.
    EXPECT_LE(handled, kWorkers);
    EXPECT_EQ(gate.Entered(), handled);
    int ok = 0;
    for (const auto& r : replies) {
        if (r.error == CURLE_OK && r.code == 200) {
            ++ok;
        } else if (r.error == CURLE_OK) {
            EXPECT_EQ(r.code, 503);
            EXPECT_EQ(r.body, "Service Unavailable");
        }
    }
    // Each handler that was entered must have delivered its 200. Transfers that ended in a curl
    // error are not counted on either side.
    EXPECT_EQ(ok, handled);
    EXPECT_EQ(Get(Url("/rixd")).error, CURLE_COULDNT_CONNECT);
    EXPECT_TRUE(httptest::PortIsFree(port));
    EXPECT_FALSE(server->stop()) << "second stop";
}

TEST_F(WebServerTest, UnregisterWaitsForRunningHandlers) {
    Start();
    std::thread client([&] { Get(Url("/gate")); });
    ASSERT_TRUE(gate.WaitInside(1));
    std::atomic<bool> removed{false};
    // Removal blocks while a handler of the resource runs, so it needs a thread of its own.
    // Callers rely on this wait: once unregister_resource returns, they may destroy the resource.
    std::thread remover([&] {
        server->unregister_resource("/gate");
        removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(removed) << "the resource could be destroyed under its handler";
    gate.Open();
    remover.join();
    client.join();
    // No shorter registration covers "/gate", so the path is now unknown.
    EXPECT_EQ(Get(Url("/gate")).code, 404);
}

TEST(WebServerPort, FallsBackToIPv4WhenDualStackCannotListen) {
    // Something holding the port on IPv6 alone makes the dual-stack socket
    // fail as a host without IPv6 does; IPv4 is still served.
    httptest::PortHolder v6(httptest::PortHolder::IPv6Only, 0, false);
    ASSERT_TRUE(v6.bound);
    // The server has to ask for exactly the held number, so this test cannot use port 0 for it.
    const int port = v6.Port();
    // Declared before the server so that it outlives it.
    NamedResource rixd("player");
    webserver server(create_webserver(port).max_threads(2).use_dual_stack());
    server.register_resource("/rixd", &rixd, true);
    ASSERT_TRUE(server.start(false));
    Reply r = Get("http://127.0.0.1:" + std::to_string(port) + "/rixd");
    EXPECT_EQ(r.body, "player /rixd");
    // Only the body is compared, since it does not matter how the request to the IPv6 side fails,
    // as long as this server is not the one answering.
    EXPECT_NE(Get("http://[::1]:" + std::to_string(port) + "/rixd").body, "player /rixd");
}

TEST(WebServerPort, StartFailsWhenThePortIsTaken) {
    for (auto family : {httptest::PortHolder::IPv4, httptest::PortHolder::DualStack}) {
        httptest::PortHolder holder(family, 0);
        ASSERT_TRUE(holder.bound);
        webserver server(create_webserver(holder.Port()).max_threads(2).use_dual_stack());
        EXPECT_FALSE(server.start(false)) << "family " << family;
        EXPECT_FALSE(server.is_running());
        // A server that never started has nothing to stop, and stop reports that with false.
        EXPECT_FALSE(server.stop());
    }
    // Ports end at 65535. Cut to 16 bits, 70000 would become 4464 and the server would listen on a
    // port nobody asked for, so start has to refuse it.
    webserver bad(create_webserver(70000));
    EXPECT_FALSE(bad.start(false));
}

TEST(WebServerPort, BlockingStartReturnsAfterStop) {
    webserver server(create_webserver(0));
    std::atomic<bool> returned{false};
    std::thread runner([&] {
        // start(true) holds this thread until stop is called from the other one, and then reports
        // success.
        EXPECT_TRUE(server.start(true));
        returned = true;
    });
    // Polls for up to 300 x 10 ms = 3 s, since the runner thread may take a while to get the
    // server up.
    for (int i = 0; i < 300 && !server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(server.is_running());
    EXPECT_FALSE(returned);
    EXPECT_TRUE(server.stop());
    runner.join();
    EXPECT_TRUE(returned);
}

// The request deadline covers a request's arrival only: a handler that takes
// longer still answers, and a kept-alive connection's clock restarts with
// each answer, so only one idle past the deadline is closed.
TEST_F(WebServerTest, RequestDeadlineCoversArrivalNotHandlers) {
    constexpr auto kTimeout = std::chrono::milliseconds(200);
    Start(create_webserver(0).max_threads(2).request_timeout(kTimeout));
    // The gate stays closed, so the handler takes 600 ms against a deadline of 200 ms.
    gate.hold = 3 * kTimeout;
    EXPECT_EQ(Get(Url("/gate")).code, 200) << "a slow handler was cut off";

    // A bare socket instead of curl, because the test has to keep one connection across requests
    // and see the moment the server closes it.
    httptest::PortHolder client(httptest::PortHolder::IPv4, 0, false);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client.fd, (sockaddr*)&to, sizeof(to)), 0);
    // HTTP/1.1 keeps the connection open unless told otherwise, so no Connection header is needed
    // for the repeated requests.
    const std::string request = "GET /rixd HTTP/1.1\r\nHost: x\r\n\r\n";
    auto exchange = [&] {
        // MSG_NOSIGNAL turns a send on a closed connection into an error; otherwise SIGPIPE would
        // end the whole test program.
        if (send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t)request.size()) {
            return std::string();
        }
        char buf[1024];
        ssize_t n = recv(client.fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, (size_t)n) : std::string();
    };
    // Three requests, each a little over half the deadline after the last
    // answer: together longer than the deadline, each within it.
    for (int i = 0; i < 3; ++i) {
        // A failed exchange gives an empty string, which compares as different and so fails the
        // check without an exception.
        EXPECT_EQ(exchange().compare(0, 12, "HTTP/1.1 200"), 0) << "request " << i;
        // 200 x 6 / 10 = 120 ms per pause, 360 ms over the three. A clock that ran from the start
        // of the connection would have expired on the way.
        std::this_thread::sleep_for(kTimeout * 6 / 10);
    }
    EXPECT_EQ(server->timed_out_requests(), 0u);
    // Now idle past the deadline: the server closes the connection.
    const auto begin = std::chrono::steady_clock::now();
    char byte;
    // Limits the recv below to 2 s, so a server that never closes makes the test fail instead of
    // hang.
    timeval wait{2, 0};
    setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    // 0 means the peer closed the connection in order; running into the receive timeout would give
    // -1.
    EXPECT_EQ(recv(client.fd, &byte, 1, 0), 0) << "closed by the server";
    // The last pause has already used 120 of the 200 ms, so the close is due after about 80 ms;
    // 800 ms leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 4 * kTimeout);
    EXPECT_EQ(server->timed_out_requests(), 1u);
}

// A registration may bound its bodies below the server's limit; the limit
// of the registration that receives the request holds.
TEST_F(WebServerTest, RegistrationsBoundTheirBodies) {
    Start();
    // The fourth argument is this registration's own body limit. Leaving it out, as on the next
    // line, leaves the server's limit in force, even though "/small/open" lies below "/small".
    ASSERT_TRUE(server->register_resource("/small", &echo, true, 1024));
    ASSERT_TRUE(server->register_resource("/small/open", &echo, true));
    struct Case {
        const char* path;
        size_t size;
        long code;
    } cases[] = {
        {"/small", 1024, 200},          {"/small", 1025, 413},
        {"/small/below", 1025, 413},    // the family's limit
        {"/small/open/x", 4096, 200},   // a longer registration of its own
        {"/echo", 64 * 1024, 200},      // the server's limit
    };
    for (const auto& c : cases) {
        Request req;
        req.url = Url(c.path);
        req.method = "POST";
        req.hasBody = true;
        req.body.assign(c.size, 'x');
        // The size goes into the message because "/small" occurs twice and the path alone would
        // not tell which case failed.
        EXPECT_EQ(Fetch(req).code, c.code) << c.path << " " << c.size;
    }
}
