/*
 * One background thread accepts connections one after the other, reads a single request from each,
 * records it, sends a fixed JSON answer and closes. The test's thread changes the behaviour
 * through an atomic flag and looks at the results through a copy of the request list, which a
 * mutex guards. The listening socket is made in the constructor, so a test checks ok() first and
 * then starts the output that connects. The destructor ends the thread before it closes the
 * socket.
 */
#pragma once
// A Twinkly light set of the tests' own in a namespace: an HTTP server on
// port 80 that records every request and answers the log-in with a token,
// or hangs up without answering (a device that answers pings but not HTTP).
// Its frames arrive on a UDP socket on port 7777 the test opens itself.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetNamespace.h"

// Header lookups compare exactly, so callers must ask for names in lower case.
struct HttpRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    bool has(const std::string& name) const { return headers.count(name) > 0; }
    // A missing header and an empty one both give an empty string; has() tells them apart.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class TwinklyDevice {
public:
    // 12 bytes 11 22 ... CC in Base64.
    static constexpr const char* kToken = "ESIzRFVmd4iZqrvM";

    TwinklyDevice(const NetNamespace& ns, const std::string& address) {
        fd_ = ns.openSocket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            return;
        }
        // The server closes its connections itself, which can leave them in TIME_WAIT. Without
        // this option the next test's bind to the same port could then fail.
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_port = htons(80);
        inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        // On failure fd_ returns to -1 and no thread is started, which is what ok() reports.
        if (bind(fd_, (struct sockaddr*)&addr, sizeof(addr)) != 0 || listen(fd_, 8) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        // Started last, when the socket is listening, because serve() uses fd_ without a lock.
        thread_ = std::thread([this]() { serve(); });
    }
    // serve() notices the flag after at most 20 ms when idle, but a request being read can hold
    // the join for about 2 s. The socket is closed after the join, so the thread never polls a
    // closed descriptor.
    ~TwinklyDevice() {
        run_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ok() const { return fd_ >= 0; }
    // false: every connection is closed unanswered.
    void setAnswering(bool answering) { answering_ = answering; }
    std::vector<HttpRequest> requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }
    // Counts closed connections too that gave no complete request, so it can exceed the number of
    // recorded requests.
    int connections() const { return connections_; }
    void clear() {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.clear();
        connections_ = 0;
    }

private:
    void serve() {
        pthread_setname_np(pthread_self(), "twinkly device");
        while (run_) {
            struct pollfd pfd = {fd_, POLLIN, 0};
            // The short timeout is there so that run_ is looked at again when nobody connects.
            if (poll(&pfd, 1, 20) <= 0) {
                continue;
            }
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) {
                continue;
            }
            if (!answering_) {
                ++connections_;
                close(c);
                continue;
            }
            HttpRequest request;
            if (readRequest(c, request)) {
                std::string body = request.path == "/xled/v1/login"
                                       ? std::string(R"({"authentication_token":")") + kToken +
                                             R"(","authentication_token_expires_in":14400,)"
                                             R"("challenge-response":"0011","code":1000})"
                                       : std::string(R"({"code":1000})");
                std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                     "Connection: close\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body;
                {
                    // Recorded before the answer is sent: a client that has its answer can rely on
                    // the request being in the list. The lock is released before the send.
                    std::lock_guard<std::mutex> guard(lock_);
                    requests_.push_back(request);
                }
                (void)!send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            // Counted before the close, so a peer that sees the hang-up finds it already counted.
            ++connections_;
            close(c);
        }
    }
    // One request, headers and body (by Content-Length), within 2 s.
    static bool readRequest(int c, HttpRequest& request) {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        size_t headerEnd = std::string::npos;
        size_t length = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // Checked before polling, since the body often comes along with the headers and
            // waiting for more would only use up the time. With the blank line at 100 and a length
            // of 14, 118 bytes are needed.
            if (headerEnd != std::string::npos && text.size() >= headerEnd + 4 + length) {
                break;
            }
            struct pollfd pfd = {c, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) {
                continue;
            }
            char buffer[4096];
            ssize_t n = recv(c, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                return false;
            }
            text.append(buffer, (size_t)n);
            // The whole text is searched again after each read, so a blank line split between two
            // reads is found. The headers are parsed once, later reads only append.
            if (headerEnd == std::string::npos && (headerEnd = text.find("\r\n\r\n")) != std::string::npos) {
                size_t lineEnd = text.find("\r\n");
                std::string first = text.substr(0, lineEnd);
                // For "GET /xled/v1/verify HTTP/1.1" the spaces are at 3 and 19, which gives a
                // path of 15 characters from position 4.
                size_t sp1 = first.find(' ');
                size_t sp2 = first.find(' ', sp1 + 1);
                request.method = first.substr(0, sp1);
                request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
                size_t at = lineEnd + 2;
                // The last header's line ends at headerEnd itself, so the step over its line break
                // ends the loop. A repeated name keeps the later value.
                while (at < headerEnd) {
                    size_t end = text.find("\r\n", at);
                    std::string line = text.substr(at, end - at);
                    size_t colon = line.find(':');
                    std::string name = line.substr(0, colon);
                    std::transform(name.begin(), name.end(), name.begin(),
                                   [](unsigned char ch) { return (char)std::tolower(ch); });
                    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
                    value.erase(0, value.find_first_not_of(' '));
                    request.headers[name] = value;
                    at = end + 2;
                }
                length = request.has("content-length")
                             ? (size_t)std::stoul(request.header("content-length"))
                             : 0;
            }
        }
        // The loop also ends at the deadline, so completeness is tested again.
        if (headerEnd == std::string::npos || text.size() < headerEnd + 4 + length) {
            return false;
        }
        request.body = text.substr(headerEnd + 4, length);
        return true;
    }

    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> run_{true};
    std::atomic<bool> answering_{true};
    std::atomic<int> connections_{0};
    std::mutex lock_;
    std::vector<HttpRequest> requests_;
};
