#include "ping.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "log.h"

namespace {

constexpr size_t kMaxHostLength = 253; // longest DNS name
constexpr int kMaxTimeoutMs = 60000;
constexpr size_t kPayloadSize = 16; // a nonce that identifies our reply
constexpr size_t kEchoSize = sizeof(struct icmphdr) + kPayloadSize;
constexpr size_t kReplyBufferSize = 1500;
// Raw ICMP sockets' type filter (linux/icmp.h, whose other types clash with
// netinet/ip_icmp.h): a bit set per ICMP type to drop.
constexpr int kIcmpFilterOption = 1; // ICMP_FILTER
struct IcmpFilter {
    uint32_t data;
};

// Host names and dotted addresses only: letters, digits, '.', '-', and no
// leading '-' (which a later tool could take for an option).
bool validHostText(const std::string& host) {
    if (host.empty() || host.size() > kMaxHostLength || host[0] == '-' || host[0] == '.') {
        return false;
    }
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool resolve(const std::string& host, struct in_addr& out) {
    if (inet_pton(AF_INET, host.c_str(), &out) == 1) {
        return true;
    }
    bool numeric = host.find_first_not_of("0123456789.") == std::string::npos;
    if (numeric) {
        return false; // "1.2.3" or "300.1.1.1": not an address, and not a name either
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) {
        return false;
    }
    out = ((struct sockaddr_in*)result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    return true;
}

uint16_t checksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) {
        sum += (uint32_t)((data[i] << 8) | data[i + 1]);
    }
    if (length & 1) {
        sum += (uint32_t)(data[length - 1] << 8);
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return htons((uint16_t)~sum);
}

// Opens the ICMP socket; `raw` tells whether replies carry the IP header.
int openIcmpSocket(bool& raw) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
        raw = false;
        return fd;
    }
    fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
        raw = true;
        // Only echo replies reach this socket.
        IcmpFilter filter;
        filter.data = ~(1U << ICMP_ECHOREPLY);
        setsockopt(fd, SOL_RAW, kIcmpFilterOption, &filter, sizeof(filter));
    }
    return fd;
}

// Errors that tell the host cannot be reached, as opposed to errors of
// this machine.
bool unreachable(int err) {
    return err == ENETUNREACH || err == EHOSTUNREACH || err == EHOSTDOWN || err == ENETDOWN;
}

} // namespace

int ping(std::string host, int timeoutMs) {
    if (!validHostText(host)) {
        LogDebug(VB_CHANNELOUT, "ping: refusing host text \"%s\"\n", host.c_str());
        return -1;
    }
    struct sockaddr_in target;
    memset(&target, 0, sizeof(target));
    target.sin_family = AF_INET;
    if (!resolve(host, target.sin_addr)) {
        LogDebug(VB_CHANNELOUT, "ping: cannot resolve %s\n", host.c_str());
        return -1;
    }
    if (timeoutMs < 1) {
        timeoutMs = 1;
    } else if (timeoutMs > kMaxTimeoutMs) {
        timeoutMs = kMaxTimeoutMs;
    }

    bool raw = false;
    int fd = openIcmpSocket(raw);
    if (fd < 0) {
        LogDebug(VB_CHANNELOUT, "ping: no ICMP socket: %s\n", strerror(errno));
        return -1;
    }
    // Replies from anyone else are not ours; connect() makes the kernel
    // filter them for both socket kinds.
    if (connect(fd, (struct sockaddr*)&target, sizeof(target)) != 0) {
        int err = errno;
        LogDebug(VB_CHANNELOUT, "ping: connect to %s failed: %s\n", host.c_str(), strerror(err));
        close(fd);
        return unreachable(err) ? 0 : -1;
    }

    auto start = std::chrono::steady_clock::now();
    uint64_t nonce = (uint64_t)start.time_since_epoch().count() ^
                     ((uint64_t)std::hash<std::thread::id>()(std::this_thread::get_id()) << 1);
    uint16_t ident = (uint16_t)(nonce ^ (nonce >> 16) ^ (uint64_t)getpid());
    const uint16_t sequence = 1;

    uint8_t request[kEchoSize];
    memset(request, 0, sizeof(request));
    struct icmphdr* header = (struct icmphdr*)request;
    header->type = ICMP_ECHO;
    header->code = 0;
    header->un.echo.id = htons(ident);
    header->un.echo.sequence = htons(sequence);
    memcpy(request + sizeof(struct icmphdr), &nonce, sizeof(nonce));
    memcpy(request + sizeof(struct icmphdr) + sizeof(nonce), &nonce, sizeof(nonce));
    header->checksum = checksum(request, sizeof(request));

    if (send(fd, request, sizeof(request), 0) != (ssize_t)sizeof(request)) {
        int err = errno;
        LogDebug(VB_CHANNELOUT, "ping: send to %s failed: %s\n", host.c_str(), strerror(err));
        close(fd);
        // An unreachable network is an answer too: the host cannot be
        // reached. Anything else (no buffer space, a refused socket) is ours.
        return unreachable(err) ? 0 : -1;
    }

    auto deadline = start + std::chrono::milliseconds(timeoutMs);
    uint8_t reply[kReplyBufferSize];
    int result = 0;
    while (true) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            break;
        }
        int waitMs = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, waitMs < 1 ? 1 : waitMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        ssize_t got = recv(fd, reply, sizeof(reply), MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            break; // an ICMP error queued for the socket: no echo will come
        }
        size_t offset = 0;
        if (raw) {
            if ((size_t)got < sizeof(struct iphdr)) {
                continue;
            }
            size_t ipHeader = (size_t)(reply[0] & 0x0F) * 4;
            if (ipHeader < sizeof(struct iphdr) || ipHeader > (size_t)got) {
                continue;
            }
            offset = ipHeader;
        }
        if ((size_t)got - offset < kEchoSize) {
            continue;
        }
        const struct icmphdr* answer = (const struct icmphdr*)(reply + offset);
        if (answer->type != ICMP_ECHOREPLY || ntohs(answer->un.echo.sequence) != sequence) {
            continue;
        }
        // The datagram kind's identifier is the kernel's choice; the nonce
        // identifies the reply for both.
        if (raw && ntohs(answer->un.echo.id) != ident) {
            continue;
        }
        if (memcmp(reply + offset + sizeof(struct icmphdr), request + sizeof(struct icmphdr),
                   kPayloadSize) != 0) {
            continue;
        }
        auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
        result = rtt < 1 ? 1 : (int)rtt;
        break;
    }
    close(fd);
    return result;
}
