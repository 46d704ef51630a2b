/*
 * Serves canned HTTP pages on port 80 of several addresses inside a network namespace, from a
 * single background thread. start() launches the thread and waits until run() reports through
 * ready_ that it is listening or has failed; run() then hands each accepted connection to serve(),
 * which answers one request and returns for the socket to be closed. The page table and request
 * counters are shared with the test's thread under lock_, so pages can be changed and counts read
 * while the server runs.
 */
#include "WebStub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
// Bounds how long an idle server takes to notice stop_.
constexpr int kPollMs = 20;
// Tested before each read, so a request can reach 8191 + 1024 = 9215 bytes.
constexpr size_t kMaxRequest = 8192;
} // namespace

WebStub::WebStub(NetNamespace& ns, std::vector<std::string> addresses)
    : ns_(ns), addresses_(std::move(addresses)) {}

// The thread uses this object's members, so it has to end before they are destroyed.
WebStub::~WebStub() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void WebStub::page(const std::string& address, const std::string& path, int code,
                   const std::string& body) {
    std::lock_guard<std::mutex> l(lock_);
    pages_[{address, path}] = {code, body};
}

// Requests answered with 404 are counted too.
int WebStub::requests(const std::string& address, const std::string& path) {
    std::lock_guard<std::mutex> l(lock_);
    auto it = counts_.find({address, path});
    return it == counts_.end() ? 0 : it->second;
}

bool WebStub::start() {
    thread_ = std::thread([this] { run(); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ready_ == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // ready_ is 0 while starting, 1 when listening and -1 on failure; a timeout also returns
    // false, and the destructor still joins the thread.
    return ready_ == 1;
}

void WebStub::run() {
    pthread_setname_np(pthread_self(), "web-stub");
    // setns of its own rather than enter(): the test's thread may have
    // entered the same namespace object, and this thread ends inside it.
    int nsFd = open(("/run/netns/" + ns_.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) {
        fprintf(stderr, "web stub: cannot enter %s: %s\n", ns_.name().c_str(), strerror(errno));
        if (nsFd >= 0) {
            close(nsFd);
        }
        ready_ = -1;
        return;
    }
    // The thread stays in the namespace without the descriptor. Sockets belong to the namespace
    // they are created in, so setns has to come before the loop below.
    close(nsFd);
    std::vector<pollfd> fds;
    for (const auto& a : addresses_) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_port = htons(80);
        inet_pton(AF_INET, a.c_str(), &sa.sin_addr);
        if (fd < 0 || bind(fd, (sockaddr*)&sa, sizeof(sa)) != 0 || listen(fd, 64) != 0) {
            fprintf(stderr, "web stub: cannot listen on %s:80: %s\n", a.c_str(), strerror(errno));
            if (fd >= 0) {
                close(fd);
            }
            for (auto& p : fds) {
                close(p.fd);
            }
            ready_ = -1;
            return;
        }
        fds.push_back({fd, POLLIN, 0});
    }
    // Set once every address is listening, so a client started after start() succeeds is not
    // refused.
    ready_ = 1;
    while (!stop_) {
        if (poll(fds.data(), fds.size(), kPollMs) <= 0) {
            continue;
        }
        for (auto& p : fds) {
            if (p.revents & POLLIN) {
                int c = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    // Connections are served one at a time; others wait in the listen backlog.
                    serve(c);
                    close(c);
                }
            }
        }
    }
    for (auto& p : fds) {
        close(p.fd);
    }
}

void WebStub::serve(int fd) {
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequest) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) {
            return;
        }
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            return;
        }
        request.append(buffer, (size_t)n);
    }
    sockaddr_in local;
    socklen_t len = sizeof(local);
    // The local end of the connection tells which of the addresses the client called, and so which
    // page applies.
    getsockname(fd, (sockaddr*)&local, &len);
    char address[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local.sin_addr, address, sizeof(address));
    const size_t s1 = request.find(' ');
    // The guard keeps npos + 1 from wrapping to 0. For "GET /a HTTP/1.1", s1 is 3 and s2 is 6,
    // which gives "/a".
    const size_t s2 = s1 == std::string::npos ? s1 : request.find(' ', s1 + 1);
    const std::string path = s2 == std::string::npos ? "" : request.substr(s1 + 1, s2 - s1 - 1);
    int code = 404;
    std::string body = "not found";
    {
        // The page is copied under the lock, so a slow client does not hold up page() or
        // requests().
        std::lock_guard<std::mutex> l(lock_);
        ++counts_[{address, path}];
        auto it = pages_.find({address, path});
        if (it != pages_.end()) {
            code = it->second.first;
            body = it->second.second;
        }
    }
    const std::string answer = "HTTP/1.1 " + std::to_string(code) + " Stub\r\nContent-Length: " +
                               std::to_string(body.size()) +
                               "\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" + body;
    size_t done = 0;
    while (done < answer.size()) {
        // write may take just part of the answer, hence the loop.
        ssize_t n = write(fd, answer.data() + done, answer.size() - done);
        if (n <= 0) {
            return;
        }
        done += (size_t)n;
    }
}
