#pragma once
// A small HTTP/1.1 server for the tests of outgoing requests: it listens on
// an address of the test's own (loopback or a test namespace), records every
// request it receives and answers each with the configured reply, after an
// optional delay that ends early when the client hangs up. One connection
// at a time; every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TinyHttpServer {
public:
    struct Request {
        std::string requestLine; // "POST /command/Run%20Script HTTP/1.1"
        std::string headers;     // as received, lines ending in "\r\n"
        std::string body;
    };
    struct Reply {
        std::string status = "200 OK";
        std::string contentType = "text/plain";
        std::string body = "ok";
        int delayMs = 0;
        bool hangUp = false; // close the connection without an answer
    };

    static constexpr size_t kMaxRequest = 1 << 20;

    // port 0 picks a free one. The socket is made on the calling thread, so
    // in the calling thread's network namespace.
    explicit TinyHttpServer(const char* address = "127.0.0.1", int port = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, address, &a.sin_addr);
        ok_ = bind(fd_, (sockaddr*)&a, sizeof(a)) == 0 && listen(fd_, 8) == 0;
        socklen_t len = sizeof(a);
        getsockname(fd_, (sockaddr*)&a, &len);
        port_ = ntohs(a.sin_port);
        address_ = address;
        thread_ = std::thread([this] { serve(); });
    }
    ~TinyHttpServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }

    bool ok() const { return ok_; }
    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://" + address_ + ":" + std::to_string(port_) + path;
    }
    void setReply(const Reply& reply) {
        std::lock_guard<std::mutex> l(lock_);
        reply_ = reply;
    }
    // Chooses the reply per request (a queue of items, a reply per path);
    // runs on the server's thread. Replaces setReply while it is set.
    void setResponder(std::function<Reply(const Request&)> responder) {
        std::lock_guard<std::mutex> l(lock_);
        responder_ = std::move(responder);
    }
    // Waits up to `timeoutMs` for the n-th request (1-based) and returns a
    // copy of it; an empty request line when it did not come.
    Request waitForRequest(size_t n, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> l(lock_);
        signal_.wait_for(l, std::chrono::milliseconds(timeoutMs),
                         [&] { return requests_.size() >= n; });
        return requests_.size() >= n ? requests_[n - 1] : Request();
    }
    size_t count() {
        std::lock_guard<std::mutex> l(lock_);
        return requests_.size();
    }

private:
    void serve() {
        pthread_setname_np(pthread_self(), "tinyhttp");
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) {
                continue;
            }
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                continue;
            }
            handle(c);
            close(c);
        }
    }

    // Reads until the body is complete, the peer closes, or 5 s pass.
    bool readRequest(int c, Request& out) {
        std::string data;
        size_t headerEnd = std::string::npos;
        size_t bodyLength = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!stop_ && std::chrono::steady_clock::now() < deadline && data.size() < kMaxRequest) {
            if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + bodyLength) {
                break;
            }
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) {
                continue;
            }
            char buf[4096];
            ssize_t n = recv(c, buf, sizeof(buf), 0);
            if (n <= 0) {
                break;
            }
            data.append(buf, (size_t)n);
            if (headerEnd == std::string::npos) {
                headerEnd = data.find("\r\n\r\n");
                if (headerEnd != std::string::npos) {
                    std::string lower = data.substr(0, headerEnd);
                    for (auto& ch : lower) {
                        ch = (char)tolower((unsigned char)ch);
                    }
                    size_t cl = lower.find("content-length:");
                    if (cl != std::string::npos) {
                        bodyLength = strtoul(lower.c_str() + cl + 15, nullptr, 10);
                    }
                }
            }
        }
        if (headerEnd == std::string::npos) {
            return false;
        }
        size_t lineEnd = data.find("\r\n");
        out.requestLine = data.substr(0, lineEnd);
        out.headers = data.substr(lineEnd + 2, headerEnd - lineEnd);
        out.body = data.substr(headerEnd + 4, bodyLength);
        return true;
    }

    void handle(int c) {
        Request r;
        if (!readRequest(c, r)) {
            return;
        }
        Reply reply;
        {
            std::lock_guard<std::mutex> l(lock_);
            requests_.push_back(r);
            reply = responder_ ? responder_(r) : reply_;
        }
        signal_.notify_all();
        // A client that gives up ends the wait: it closed its end.
        for (int waited = 0; waited < reply.delayMs && !stop_; waited += 10) {
            pollfd p{c, POLLIN, 0};
            char b;
            if (poll(&p, 1, 10) == 1 && recv(c, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
                return;
            }
        }
        if (reply.hangUp) {
            return;
        }
        std::string text = "HTTP/1.1 " + reply.status + "\r\nContent-Type: " + reply.contentType +
                           "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                           "\r\nConnection: close\r\n\r\n" + reply.body;
        ssize_t ignored = send(c, text.data(), text.size(), MSG_NOSIGNAL);
        (void)ignored;
    }

    int fd_ = -1;
    int port_ = 0;
    bool ok_ = false;
    std::string address_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable signal_;
    std::vector<Request> requests_;
    Reply reply_;
    std::function<Reply(const Request&)> responder_;
};
