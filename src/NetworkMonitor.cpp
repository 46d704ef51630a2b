/*
 * Turns the kernel's link and address messages into events for registered callbacks. Init opens
 * one netlink socket and puts a handler for it in the caller's descriptor map. When that handler
 * runs, ReceiveEvents drains the socket, ProcessMessages walks each datagram, and dispatch passes
 * each event on. The callback table is shared between threads and guarded by callbackLock.
 */
#include "NetworkMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "log.h"

NetworkMonitor NetworkMonitor::INSTANCE;

namespace {
// Large enough for a burst of interface messages; a longer datagram is cut
// by the kernel (MSG_TRUNC) and is then dropped whole.
constexpr size_t kReceiveBufferSize = 16384;
} // namespace

NetworkMonitor::~NetworkMonitor() {
    Close();
}

// With the socket already open, a further call skips the set-up and only enters the handler in the
// given map again.
bool NetworkMonitor::Init(std::map<int, std::function<bool(int)>>& map) {
    if (sock < 0) {
        // Non-blocking, so that draining ends with EAGAIN instead of stalling the main loop;
        // close-on-exec keeps the descriptor out of programs the daemon starts.
        sock = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (sock < 0) {
            LogErr(VB_GENERAL, "Could not open the network monitor socket: %s\n", strerror(errno));
            return false;
        }
        // Zeroing leaves nl_pid at 0, which asks the kernel to choose the socket's address.
        struct sockaddr_nl addr;
        memset(&addr, 0, sizeof(addr));
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        if (bind(sock, (struct sockaddr*)&addr, sizeof(addr)) < 0) {
            LogErr(VB_GENERAL, "Could not bind the network monitor socket: %s\n", strerror(errno));
            // The error is logged before close, which may change errno. Back at -1, the socket can
            // be opened by a later Init and is not closed twice.
            close(sock);
            sock = -1;
            return false;
        }
    }
    map[sock] = [this](int) {
        ReceiveEvents();
        return false;
    };
    return true;
}

void NetworkMonitor::Close() {
    if (sock >= 0) {
        close(sock);
        // Makes a second Close harmless, such as the destructor's, and ends the loop in
        // ReceiveEvents if a callback closes the monitor.
        sock = -1;
    }
}

int NetworkMonitor::registerCallback(Callback&& callback) {
    std::lock_guard<std::mutex> lock(callbackLock);
    // Ids only count upwards, so the map's order is the order of registration, and dispatch calls
    // back in that order.
    int id = nextId++;
    callbacks[id] = std::move(callback);
    return id;
}

void NetworkMonitor::removeCallback(int id) {
    std::lock_guard<std::mutex> lock(callbackLock);
    callbacks.erase(id);
}

void NetworkMonitor::ReceiveEvents() {
    std::vector<unsigned char> buffer(kReceiveBufferSize);
    while (sock >= 0) {
        // With MSG_TRUNC, recv returns the datagram's full length even when the buffer holds less:
        // 20000 here means that only 16384 bytes were stored.
        ssize_t n = recv(sock, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            // EAGAIN is the normal end of the loop: the socket is empty.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                LogWarn(VB_GENERAL, "Network monitor receive failed: %s\n", strerror(errno));
            }
            return;
        }
        if ((size_t)n > buffer.size()) {
            LogWarn(VB_GENERAL, "Dropping a network event datagram of %zd bytes (buffer %zu)\n", n,
                    buffer.size());
            continue;
        }
        ProcessMessages(buffer.data(), (size_t)n);
    }
}

void NetworkMonitor::ProcessMessages(const unsigned char* data, size_t length) {
    // A message must hold its own header, and its length must cover the
    // header and fit in what is left (the checks of NLMSG_OK, kept in size_t).
    auto fits = [](const struct nlmsghdr* nh, size_t remaining) {
        return remaining >= sizeof(struct nlmsghdr) && nh->nlmsg_len >= sizeof(struct nlmsghdr) &&
               nh->nlmsg_len <= remaining;
    };
    auto next = [](const struct nlmsghdr* nh, size_t& remaining) {
        // Messages are padded to 4 bytes, but the last one may lack its padding. With a length of
        // 30 and 30 bytes left, the aligned step would be 32 and remaining would wrap round; the
        // minimum makes it 30 and leaves 0.
        size_t step = std::min((size_t)NLMSG_ALIGN(nh->nlmsg_len), remaining);
        remaining -= step;
        return (const struct nlmsghdr*)((const unsigned char*)nh + step);
    };
    size_t remaining = length;
    for (const struct nlmsghdr* nh = (const struct nlmsghdr*)data; fits(nh, remaining);
         nh = next(nh, remaining)) {
        if (nh->nlmsg_type == NLMSG_DONE) {
            return;
        }
        if (nh->nlmsg_type == NLMSG_ERROR) {
            continue;
        }
        bool isLink = nh->nlmsg_type == RTM_NEWLINK || nh->nlmsg_type == RTM_DELLINK;
        bool isAddr = nh->nlmsg_type == RTM_NEWADDR || nh->nlmsg_type == RTM_DELADDR;
        if (!isLink && !isAddr) {
            continue;
        }
        size_t fixed = isLink ? sizeof(struct ifinfomsg) : sizeof(struct ifaddrmsg);
        // Must come before the fixed part is read. A link message needs 16 + 16 = 32 bytes, an
        // address message 16 + 8 = 24. A shorter one also drops whatever follows it in the
        // datagram.
        if (nh->nlmsg_len < NLMSG_LENGTH(fixed)) {
            LogWarn(VB_GENERAL, "Dropping a short network event (%u bytes)\n", nh->nlmsg_len);
            return;
        }
        int index = 0;
        int up = 0;
        const struct rtattr* rta;
        int rtaLength;
        if (isLink) {
            const struct ifinfomsg* ifi = (const struct ifinfomsg*)NLMSG_DATA(nh);
            index = ifi->ifi_index;
            // A removed link counts as down even if its flags still say up.
            up = (ifi->ifi_flags & IFF_UP) && nh->nlmsg_type == RTM_NEWLINK;
            rta = IFLA_RTA(ifi);
            rtaLength = (int)IFLA_PAYLOAD(nh);
        } else {
            const struct ifaddrmsg* ifa = (const struct ifaddrmsg*)NLMSG_DATA(nh);
            index = (int)ifa->ifa_index;
            up = nh->nlmsg_type == RTM_NEWADDR;
            rta = IFA_RTA(ifa);
            rtaLength = (int)IFA_PAYLOAD(nh);
        }
        // The name comes from the message when it carries one, else from the index.
        std::string name;
        unsigned short nameType = isLink ? (unsigned short)IFLA_IFNAME : (unsigned short)IFA_LABEL;
        for (; RTA_OK(rta, rtaLength); rta = RTA_NEXT(rta, rtaLength)) {
            if (rta->rta_type == nameType && RTA_PAYLOAD(rta) > 0) {
                const char* text = (const char*)RTA_DATA(rta);
                // The payload size bounds the search for the terminator, so an unterminated name
                // cannot run into the next attribute.
                name.assign(text, strnlen(text, RTA_PAYLOAD(rta)));
            }
        }
        if (name.empty()) {
            char buf[IF_NAMESIZE + 1] = {0};
            // The lookup can fail for an interface that is already gone; the event is then passed
            // on with an empty name.
            if (index > 0 && if_indextoname((unsigned)index, buf)) {
                name = buf;
            }
        }
        NetEventType type;
        switch (nh->nlmsg_type) {
        case RTM_NEWLINK:
            type = NetEventType::NEW_LINK;
            break;
        case RTM_DELLINK:
            type = NetEventType::DEL_LINK;
            break;
        case RTM_NEWADDR:
            type = NetEventType::NEW_ADDR;
            break;
        // Only RTM_DELADDR can get here, since other types were skipped above.
        default:
            type = NetEventType::DEL_ADDR;
            break;
        }
        LogDebug(VB_GENERAL, "Network event %d for %s (%s)\n", (int)type, name.c_str(),
                 up ? "up" : "down");
        dispatch(type, up, name);
    }
}

void NetworkMonitor::dispatch(NetEventType type, int up, const std::string& name) {
    // Works on a copy, so a callback removed by another thread during this call may still run once
    // more.
    std::vector<Callback> copy;
    {
        std::lock_guard<std::mutex> lock(callbackLock);
        for (auto& c : callbacks) {
            copy.push_back(c.second);
        }
    }
    // Outside the lock, so a callback may register or remove callbacks.
    for (auto& c : copy) {
        c(type, up, name);
    }
}
