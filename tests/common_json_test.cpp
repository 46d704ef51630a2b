/*
 * Exercises the JSON, base64 and HTTP helpers against known results. The HTTP cases send real
 * requests to a loopback server that runs in its own thread and serves a single connection. A test
 * makes its client call first and then asks the server for the recorded request, which joins that
 * thread so the bytes can be read without a lock. Each HTTP case therefore needs a server object
 * of its own.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common.h"
#include "log.h"

namespace {

TEST(CommonJson, LoadFromString) {
    Json::Value v;
    EXPECT_TRUE(LoadJsonFromString("{ /* note */ \"a\": 1, // more\n \"b\": [true] }", v));
    EXPECT_EQ(v["a"].asInt(), 1);
    EXPECT_TRUE(v["b"][0].asBool());
    // The comments in the input are accepted but not kept, and the default output has no spaces or
    // line breaks.
    EXPECT_EQ(SaveJsonToString(v), "{\"a\":1,\"b\":[true]}");

    // The value starts as a number so that the null check proves a failed parse overwrites what
    // the caller passed in.
    v = Json::Value(5);
    EXPECT_FALSE(LoadJsonFromString("{\"a\": 1", v));
    EXPECT_TRUE(v.isNull());
    EXPECT_FALSE(LoadJsonFromString("", v));
    // This overload has no success flag, so a null value is the only sign of failure.
    EXPECT_TRUE(LoadJsonFromString("{\"a\": ").isNull());
    // Very deep nesting is refused, not a crash.
    EXPECT_FALSE(LoadJsonFromString(std::string(100000, '['), v));
}

TEST(CommonJson, SaveIndentationAndFiles) {
    Json::Value v;
    v["x"] = 1;
    v["y"] = "z";
    // An empty indent gives the compact form. Any other indent also puts a space on both sides of
    // the colon, and no newline follows the last brace.
    EXPECT_EQ(SaveJsonToString(v, ""), "{\"x\":1,\"y\":\"z\"}");
    EXPECT_EQ(SaveJsonToString(v, "\t"), "{\n\t\"x\" : 1,\n\t\"y\" : \"z\"\n}");
    std::string out;
    EXPECT_TRUE(SaveJsonToString(v, out, "  "));
    EXPECT_EQ(out, "{\n  \"x\" : 1,\n  \"y\" : \"z\"\n}");

    // The process id keeps test runs that go on at the same time from sharing one file.
    std::string path = ::testing::TempDir() + "/rixjson" + std::to_string(getpid()) + ".json";
    EXPECT_TRUE(SaveJsonToFile(v, path, "\t"));
    Json::Value back;
    EXPECT_TRUE(LoadJsonFromFile(path, back));
    EXPECT_EQ(back, v);
    EXPECT_EQ(LoadJsonFromFile(path), v);
    unlink(path.c_str());
    back = Json::Value(7);
    EXPECT_FALSE(LoadJsonFromFile(path, back));
    EXPECT_EQ(back.asInt(), 7); // untouched when the file is missing
    EXPECT_TRUE(LoadJsonFromFile(path).isNull());
    EXPECT_FALSE(SaveJsonToFile(v, "/nonexistent-dir/x.json"));
}

TEST(CommonJson, Merge) {
    Json::Value target = LoadJsonFromString("{\"a\": {\"x\": 1, \"y\": 2}, \"b\": 1, \"k\": 0}");
    Json::Value source = LoadJsonFromString("{\"a\": {\"y\": 3}, \"b\": {\"z\": 1}}");
    // Objects on both sides merge member by member, so "a" keeps x = 1 and takes y = 3. "b" is a
    // number in the target and an object in the source, so it is replaced whole, and "k" stays
    // because the source lacks it.
    MergeJsonValues(target, source);
    EXPECT_EQ(target, LoadJsonFromString("{\"a\": {\"x\": 1, \"y\": 3}, \"b\": {\"z\": 1}, \"k\": 0}"));
    Json::Value before = target;
    // If either side is not an object, the target stays as it was.
    MergeJsonValues(target, Json::Value(3));
    EXPECT_EQ(target, before);
    Json::Value notObject(Json::arrayValue);
    MergeJsonValues(notObject, source);
    EXPECT_EQ(notObject, Json::Value(Json::arrayValue));
}

TEST(CommonBase64, Table) {
    // One, two and three input bytes end in two, one and no padding characters, and a fourth byte
    // starts a new group. The last case needs an explicit length because its first byte is NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="},
        {std::string("\0\xff\x10", 3), "AP8Q"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode((const unsigned char*)c.first.data(), c.first.size()), c.second);
        auto d = base64Decode(c.second);
        EXPECT_EQ(std::string(d.begin(), d.end()), c.first);
    }
    // Decoding ends at the first padding or foreign character and keeps what came before it, so
    // this gives "ab" and not "ababc".
    auto d = base64Decode("YWI=YWJj");
    EXPECT_EQ(std::string(d.begin(), d.end()), "ab");
    d = base64Decode("YWJj!YWJj");
    EXPECT_EQ(std::string(d.begin(), d.end()), "abc");
    EXPECT_TRUE(base64Decode("Y").empty()); // one leftover character gives nothing
}

// A one-request HTTP server on loopback that records what it was sent.
class TinyServer {
public:
    // The port is left at zero, so the kernel picks a free one and getsockname() reads it back.
    // listen() runs before the thread starts, so a client can connect as soon as the constructor
    // returns.
    explicit TinyServer(std::string reply, bool answer = true) : reply_(std::move(reply)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, (sockaddr*)&a, sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd_, (sockaddr*)&a, &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 4);
        thread_ = std::thread([this, answer] { serve(answer); });
    }
    ~TinyServer() {
        // The flag must be set before the join, or a silent server would never end. The socket is
        // closed last because the thread still uses it until then.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string url(const std::string& path = "/x") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string request() {
        // The join makes request_ complete and readable here. Call this after the client call, and
        // only on a server that answers, since a silent one ends only when the destructor sets
        // stop_.
        thread_.join();
        // An empty thread takes the old one's place because the destructor joins again, and
        // joining a thread that is not joinable throws.
        thread_ = std::thread([] {});
        return request_;
    }

private:
    void serve(bool answer) {
        pollfd p{fd_, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop notice stop_ soon.
        for (int i = 0; i < 100 && !stop_; ++i) { // at most 10 s
            if (poll(&p, 1, 100) == 1) {
                break;
            }
        }
        if (stop_) {
            return;
        }
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) {
            return;
        }
        char buf[4096];
        // npos is the largest size_t, so the size test below cannot succeed until the headers are
        // complete and the real length is known.
        size_t expected = std::string::npos;
        for (int i = 0; i < 50; ++i) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 100) != 1) {
                if (stop_) {
                    break;
                }
                continue;
            }
            ssize_t n = read(c, buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            request_.append(buf, n);
            size_t headerEnd = request_.find("\r\n\r\n");
            if (headerEnd != std::string::npos && expected == std::string::npos) {
                size_t cl = request_.find("Content-Length: ");
                // The name, colon and space take 16 characters, and stoul stops at the carriage
                // return. With the blank line found at offset 120 and a length of 7, expected is
                // 120 + 4 + 7 = 131.
                size_t body = cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16));
                expected = headerEnd + 4 + body;
            }
            if (request_.size() >= expected) {
                break;
            }
        }
        if (answer) {
            write(c, reply_.data(), reply_.size());
        } else {
            // The connection stays open without a reply, so the client has to run into its own
            // timeout.
            while (!stop_) {
                usleep(10000);
            }
        }
        close(c);
    }

    std::string reply_;
    std::string request_;
    int fd_ = -1;
    int port_ = 0;
    // Written by the test's thread while the server thread polls it, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

const char* kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\nConnection: close\r\n\r\nmissing";
const char* kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

TEST(CommonHttp, StatusIsNotExamined) {
    TinyServer server(kNotFound);
    std::string resp = "stale";
    // A 404 still counts as success, and its body replaces the old text in resp.
    EXPECT_TRUE(urlGet(server.url(), resp));
    EXPECT_EQ(resp, "missing");
    std::string req = server.request();
    // rfind() from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(req.rfind("GET /x HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("User-Agent: RIX/"), std::string::npos);
    EXPECT_EQ(req.find("Content-Type"), std::string::npos);
}

TEST(CommonHttp, JsonBodiesCarryJsonHeaders) {
    struct Case {
        std::string method;
        std::string body;
        bool jsonHeaders;
        bool bodySent;
    };
    // The two POST cases differ only in the body, which shows that the JSON headers depend on the
    // body and not on the method.
    const Case cases[] = {
        {"POST", "{\"a\":1}", true, true},
        {"POST", "a=1", false, true},
        {"PUT", "{\"b\":2}", true, true},
        {"DELETE", "", false, false},
        {"GET", "", false, false},
    };
    for (const auto& c : cases) {
        TinyServer server(kOk);
        std::string resp;
        EXPECT_TRUE(urlHelper(c.method, server.url("/api"), c.body, resp, 10)) << c.method;
        EXPECT_EQ(resp, "ok");
        std::string req = server.request();
        SCOPED_TRACE(req);
        EXPECT_EQ(req.rfind(c.method + " /api HTTP/1.1\r\n", 0), 0u);
        EXPECT_EQ(req.find("Content-Type: application/json") != std::string::npos, c.jsonHeaders);
        EXPECT_EQ(req.find("Accept: application/json") != std::string::npos, c.jsonHeaders);
        // The body is the last part of a request, so the tail of the same length must equal it.
        if (c.bodySent) {
            EXPECT_EQ(req.substr(req.size() - c.body.size()), c.body);
        }
    }
}

TEST(CommonHttp, ClosedPortAndTimeout) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, (sockaddr*)&a, &len);
    int port = ntohs(a.sin_port);
    // Closing the socket leaves a port number that was just free and has no listener, so the
    // connection is refused.
    close(fd);
    std::string resp = "stale";
    EXPECT_FALSE(urlGet("http://127.0.0.1:" + std::to_string(port) + "/", resp));
    EXPECT_EQ(resp, "");

    TinyServer silent(kOk, false);
    int64_t start = GetTimeMS();
    EXPECT_FALSE(urlHelper("GET", silent.url(), resp, 1));
    int64_t took = GetTimeMS() - start;
    // The limit is one second. The lower bound leaves some slack for timing and proves the call
    // did wait, and the upper one proves that the limit ended it.
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 5000);
}

} // namespace
