// "URL": one HTTP request per result, driven by polling, against a local
// server the test starts; and through the HTTP command resource.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/Commands.h"
#include "common.h"
#include "httpAPI.h"
#include "settings.h"
#include "tiny_http_server.h"
#include "../httpserver/http_test_client.h"

namespace {

using Strings = std::vector<std::string>;

// Polls as the command resource does, 1 ms apart, for at most `ms`.
bool waitDone(Command::Result& r, int ms = 5000) {
    for (int i = 0; i < ms && !r.isDone(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return r.isDone();
}

std::unique_ptr<Command::Result> fetch(const Strings& args) {
    URLCommand url;
    auto r = url.run(args);
    EXPECT_TRUE(waitDone(*r)) << args[0];
    return r;
}

TEST(URLCommandTest, MethodsAndBodies) {
    TinyHttpServer server;
    ASSERT_TRUE(server.ok());
    server.setReply({"200 OK", "application/json", R"({"answer":42})", 0});
    struct Case {
        Strings args;
        const char* requestLine;
        const char* body;         // what the server received
        const char* lengthHeader; // null: none expected
    } cases[] = {
        {{server.url("/a/b?x=1")}, "GET /a/b?x=1 HTTP/1.1", "", nullptr},
        {{server.url("/p"), "POST", R"({"a":"b c"})"}, "POST /p HTTP/1.1", R"({"a":"b c"})",
         "Content-Length: 11"},
        {{server.url("/empty"), "POST", ""}, "POST /empty HTTP/1.1", "", "Content-Length: 0"},
        {{server.url("/empty"), "POST"}, "POST /empty HTTP/1.1", "", "Content-Length: 0"},
        // Only "POST" exactly posts; anything else is a GET without the body.
        {{server.url("/lower"), "post", "ignored"}, "GET /lower HTTP/1.1", "", nullptr},
        {{server.url("/blank"), "", "ignored"}, "GET /blank HTTP/1.1", "", nullptr},
        {{server.url("/put"), "PUT", "ignored"}, "GET /put HTTP/1.1", "", nullptr},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        auto r = fetch(c.args);
        EXPECT_FALSE(r->isError()) << c.requestLine;
        EXPECT_EQ(r->get(), R"({"answer":42})") << c.requestLine;
        EXPECT_EQ(r->contentType(), "application/json") << c.requestLine;
        TinyHttpServer::Request req = server.waitForRequest(++n);
        EXPECT_EQ(req.requestLine, c.requestLine);
        EXPECT_EQ(req.body, c.body) << c.requestLine;
        if (c.lengthHeader) {
            EXPECT_NE(req.headers.find(c.lengthHeader), std::string::npos) << req.headers;
        } else {
            EXPECT_EQ(req.headers.find("Content-Length"), std::string::npos) << req.headers;
        }
    }
}

TEST(URLCommandTest, AnyHttpAnswerIsAPlainResult) {
    TinyHttpServer server;
    server.setReply({"404 Not Found", "text/html", "<html>gone</html>", 0});
    auto r = fetch({server.url("/missing")});
    EXPECT_FALSE(r->isError());
    EXPECT_EQ(r->get(), "<html>gone</html>");
    EXPECT_EQ(r->contentType(), "text/html");

    server.setReply({"500 Internal Server Error", "text/plain", "Not found", 0});
    r = fetch({server.url("/command/Nope")});
    EXPECT_FALSE(r->isError());
    EXPECT_EQ(r->get(), "Not found");
}

TEST(URLCommandTest, FailedTransfersAreErrorsWithTheReason) {
    // A port bound but not listening refuses connections.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, (sockaddr*)&a, sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(fd, (sockaddr*)&a, &len);
    const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";

    struct Case {
        const char* url;
        const char* reasonPart;
    } cases[] = {
        {refused.c_str(), "onnect"},
        // Only http and https: a local file never comes back.
        {"file:///etc/hostname", "rotocol"},
        {"FILE:///etc/passwd", "rotocol"},
        {"ftp://127.0.0.1/x", "rotocol"},
        {"http://[::1", "URL"},
    };
    const std::string hostname = GetFileContents("/etc/hostname");
    for (const auto& c : cases) {
        auto r = fetch({c.url});
        EXPECT_TRUE(r->isError()) << c.url;
        EXPECT_NE(r->get().find(c.reasonPart), std::string::npos) << c.url << ": " << r->get();
        EXPECT_EQ(r->contentType(), "text/plain");
        if (!hostname.empty()) {
            EXPECT_EQ(r->get().find(hostname), std::string::npos) << c.url;
        }
    }
    close(fd);
}

// Over the command resource the poller gives up after about a second; the
// dropped result then drives its transfer about a second more and is
// abandoned.
TEST(URLCommandTest, OverHttpSlowAndFailedRequests) {
    TinyHttpServer server;
    // Answers long after both waits, whatever the machine's load.
    server.setReply({"200 OK", "text/plain", "late", 10000});
    const int port = httptest::FreePort();
    SetSetting(APIServer::kPortSetting, port);
    APIServer api;
    ASSERT_TRUE(api.Init());
    CommandManager::INSTANCE.addCommand(new URLCommand());

    auto post = [port](const std::string& body) {
        httptest::Request req;
        req.url = "http://127.0.0.1:" + std::to_string(port) + "/command/URL";
        req.method = "POST";
        req.hasBody = true;
        req.body = body;
        return httptest::Fetch(req);
    };
    auto start = std::chrono::steady_clock::now();
    httptest::Reply slow = post(R"([")" + server.url("/slow") + R"("])");
    EXPECT_EQ(slow.code, 500);
    EXPECT_EQ(slow.body, "Timeout running command");
    // About a second of polls, then about a second more in the destructor.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_EQ(server.waitForRequest(1).requestLine, "GET /slow HTTP/1.1");

    httptest::Reply file = post(R"(["file:///etc/hostname"])");
    EXPECT_EQ(file.code, 500);
    EXPECT_NE(file.body.find("rotocol"), std::string::npos) << file.body;

    server.setReply({"200 OK", "application/json", "[1]", 0});
    httptest::Reply fine = post(R"([")" + server.url("/fast") + R"(", "POST", "x"])");
    EXPECT_EQ(fine.code, 200);
    EXPECT_EQ(fine.body, "[1]");
    EXPECT_EQ(fine.headers["content-type"], "application/json");

    api.Stop();
    CommandManager::INSTANCE.Cleanup();
}

} // namespace
