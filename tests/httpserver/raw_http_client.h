#pragma once
// A client that speaks HTTP over plain sockets, for tests that must do what
// no well-behaved client does: hold connections idle, trickle headers,
// stream bodies without end. Clients live in a test namespace (side B) on
// an address of their own and talk to a server on side A. Every wait is
// bounded.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "NetNamespace.h"

namespace rawhttp {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a client writes per call: a test never holds a whole huge body, so
// the memory it measures is the server's.
constexpr size_t kChunk = 64 * 1024;

// A TCP client socket in `ns` (side B), from the address `from` to the
// server on side A; -1 when it could not connect within a second.
inline int connectFrom(const NetNamespace& ns, const std::string& from, int port) {
    int fd = ns.openSocket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, NetNamespacePair::kAddressA, &remote.sin_addr);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    if (bind(fd, (sockaddr*)&local, sizeof(local)) != 0) {
        close(fd);
        return -1;
    }
    if (connect(fd, (sockaddr*)&remote, sizeof(remote)) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof(error);
    if (poll(&p, 1, 1000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 ||
        error != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Writes all of `data` unless the peer closes or `timeoutMs` passes; the
// bytes written.
inline size_t sendSome(int fd, const char* data, size_t size, int timeoutMs) {
    size_t sent = 0;
    const auto end = Clock::now() + milliseconds(timeoutMs);
    while (sent < size && Clock::now() < end) {
        ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += (size_t)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            break;
        }
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 20);
    }
    return sent;
}

// Reads until the peer closes, `timeoutMs` passes or a whole answer with
// "Connection: close" semantics is in; what arrived.
inline std::string readAnswer(int fd, int timeoutMs, bool* closed = nullptr) {
    std::string in;
    const auto end = Clock::now() + milliseconds(timeoutMs);
    char buf[4096];
    if (closed) {
        *closed = false;
    }
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        int left = (int)std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
        if (poll(&p, 1, std::max(left, 1)) != 1) {
            continue;
        }
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0) {
            in.append(buf, (size_t)n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (closed) {
            *closed = true; // end of stream or reset
        }
        break;
    }
    return in;
}

inline int statusOf(const std::string& answer) {
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0 && answer.compare(0, 9, "HTTP/1.0 ") != 0) {
        return 0;
    }
    return atoi(answer.c_str() + 9);
}

// One request on a fresh connection from `from`; the status, 0 when the
// server refused or did not answer in time.
inline int exchange(const NetNamespace& ns, const std::string& from, int port, const std::string& request,
             int timeoutMs) {
    int fd = connectFrom(ns, from, port);
    if (fd < 0) {
        return 0;
    }
    sendSome(fd, request.data(), request.size(), timeoutMs);
    int status = statusOf(readAnswer(fd, timeoutMs));
    close(fd);
    return status;
}

inline std::string get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: rixd\r\nConnection: close\r\n\r\n";
}

inline std::string post(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: rixd\r\nConnection: close\r\n" +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Sends a body of `size` bytes ("[" then strings, a JSON array of some
// millions) in chunks, declared by Content-Length or chunked; returns
// the answer's status (0: none) and how much the server took.
struct BodyOutcome {
    int status = 0;
    size_t sent = 0;
};
inline BodyOutcome sendHugeBody(const NetNamespace& ns, const std::string& from, int port, size_t size,
                         bool declared) {
    BodyOutcome out;
    int fd = connectFrom(ns, from, port);
    if (fd < 0) {
        return out;
    }
    std::string head = "POST /command/Stop%20Playlist HTTP/1.1\r\nHost: rixd\r\n"
                       "Content-Type: application/json\r\n";
    head += declared ? "Content-Length: " + std::to_string(size) + "\r\n\r\n"
                     : std::string("Transfer-Encoding: chunked\r\n\r\n");
    sendSome(fd, head.data(), head.size(), 1000);
    std::string chunk = "[";
    while (chunk.size() + 4 < kChunk) {
        chunk += "\"x\",";
    }
    chunk.resize(kChunk, ' ');
    std::string framed = declared ? chunk : "10000\r\n" + chunk + "\r\n"; // 0x10000 = kChunk
    static_assert(kChunk == 0x10000, "the chunk size line above");
    std::string answer;
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (out.sent < size && Clock::now() < end) {
        size_t n = sendSome(fd, framed.data(), framed.size(), 200);
        out.sent += n;
        // The refusal may come at once (a declared length) or after a part
        // of the body; look for it between chunks.
        bool closed = false;
        answer += readAnswer(fd, 1, &closed);
        if (n < framed.size() || closed || statusOf(answer) != 0) {
            break;
        }
    }
    bool closed = false;
    answer += readAnswer(fd, 500, &closed);
    out.status = statusOf(answer);
    close(fd);
    return out;
}

// One huge body from each address at once, each sent on a thread of its
// own from construction on; join() waits for them and gives the outcomes.
class HugeBodies {
public:
    HugeBodies(const NetNamespace& ns, const std::vector<std::string>& from, int port, size_t size,
               bool declared)
        : outcomes(from.size()) {
        for (size_t i = 0; i < from.size(); ++i) {
            senders.emplace_back([this, &ns, address = from[i], port, size, declared, i] {
                outcomes[i] = sendHugeBody(ns, address, port, size, declared);
            });
        }
    }
    ~HugeBodies() { join(); }
    HugeBodies(const HugeBodies&) = delete;
    HugeBodies& operator=(const HugeBodies&) = delete;

    const std::vector<BodyOutcome>& join() {
        for (auto& t : senders) {
            if (t.joinable()) {
                t.join();
            }
        }
        return outcomes;
    }

private:
    std::vector<BodyOutcome> outcomes;
    std::vector<std::thread> senders;
};

} // namespace rawhttp
