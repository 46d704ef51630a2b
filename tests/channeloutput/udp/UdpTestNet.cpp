/*
 * Opens sockets inside a network namespace and reads what reaches them, either as UDP datagrams
 * with their addresses or as raw link-layer frames. The descriptor from udpReceiver goes to
 * receiveDatagrams and belongs to the caller, who closes it, while FrameCapture owns its own. Both
 * reading loops wait in poll until a deadline and then read without blocking, so running out of
 * time is no error but gives a shorter result. FrameCapture::collect relies on udpPayload to tell
 * which frames count.
 */
#include "UdpTestNet.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kReceiveBuffer = 64 * 1024 * 1024;
constexpr size_t kMaxDatagram = 65536;

// Monotonic, so setting the wall clock during a test cannot stretch or cut a deadline.
int64_t nowMS() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

int udpReceiver(const NetNamespace& ns, uint16_t port, const std::string& localAddress,
                const std::vector<std::string>& groups) {
    int fd = ns.openSocket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int size = kReceiveBuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Makes the kernel attach the destination address to each datagram. receiveDatagrams reads it
    // from there; without this option Datagram::destination would stay 0.
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Bound to the wildcard address so that both unicast and group traffic arrive; a socket bound
    // to one local address would not get datagrams sent to a group.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    for (const auto& g : groups) {
        struct ip_mreq mreq;
        inet_pton(AF_INET, g.c_str(), &mreq.imr_multiaddr);
        inet_pton(AF_INET, localAddress.c_str(), &mreq.imr_interface);
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

std::vector<Datagram> receiveDatagrams(int fd, size_t count, int timeoutMs, int settleMs) {
    std::vector<Datagram> out;
    std::vector<uint8_t> buffer(kMaxDatagram);
    int64_t deadline = nowMS() + timeoutMs;
    bool settling = false;
    while (true) {
        // The deadline is replaced only once. With count 3 and settleMs 30, a third datagram at
        // 200 ms ends the wait at about 230 ms, and later arrivals are kept but do not extend it.
        if (!settling && out.size() >= count) {
            settling = true;
            deadline = nowMS() + settleMs;
        }
        int64_t left = deadline - nowMS();
        // Also keeps a negative timeout from poll, which would then wait without end.
        if (left <= 0) {
            break;
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, (int)left) <= 0) {
            break;
        }
        struct sockaddr_in from;
        char control[256];
        struct iovec iov = {buffer.data(), buffer.size()};
        struct msghdr msg;
        // Rebuilt each round because recvmsg overwrites the name and control lengths with the
        // sizes it used.
        memset(&msg, 0, sizeof(msg));
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        // Back to the deadline check if nothing could be read after all. A result of 0 is a valid
        // empty datagram and is recorded.
        if (n < 0) {
            continue;
        }
        Datagram d;
        d.bytes.assign(buffer.begin(), buffer.begin() + n);
        d.source = from.sin_addr.s_addr;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                // ipi_addr is the destination from the IP header, so for multicast it is the group
                // and not the interface's address.
                d.destination = ((struct in_pktinfo*)CMSG_DATA(c))->ipi_addr.s_addr;
            }
        }
        out.push_back(std::move(d));
    }
    return out;
}

FrameCapture::FrameCapture(const NetNamespace& ns, const std::string& interfaceName) {
    fd_ = ns.openSocket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ < 0) {
        return;
    }
    int size = kReceiveBuffer;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    // The interface index is looked up inside the namespace by the name.
    int index = 0;
    int probe = ns.openSocket(AF_INET, SOCK_DGRAM, 0);
    if (probe >= 0) {
        struct ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", interfaceName.c_str());
        if (ioctl(probe, SIOCGIFINDEX, &ifr) == 0) {
            index = ifr.ifr_ifindex;
        }
        close(probe);
    }
    struct sockaddr_ll ll;
    memset(&ll, 0, sizeof(ll));
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = index;
    // Index 0 would bind the packet socket to all interfaces, so a failed lookup has to count as a
    // failure. ok() then returns false.
    if (index == 0 || bind(fd_, (struct sockaddr*)&ll, sizeof(ll)) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

FrameCapture::~FrameCapture() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Returns other traffic such as ARP too, but only frames with a non-empty UDP payload move the
// count on.
std::vector<std::vector<uint8_t>> FrameCapture::collect(size_t count, int timeoutMs) {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> buffer(kMaxDatagram);
    size_t udp = 0;
    int64_t deadline = nowMS() + timeoutMs;
    while (udp < count) {
        int64_t left = deadline - nowMS();
        if (left <= 0) {
            break;
        }
        struct pollfd pfd = {fd_, POLLIN, 0};
        if (poll(&pfd, 1, (int)left) <= 0) {
            break;
        }
        ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) {
            continue;
        }
        frames.emplace_back(buffer.begin(), buffer.begin() + n);
        if (!udpPayload(frames.back()).empty()) {
            ++udp;
        }
    }
    return frames;
}

bool FrameCapture::writePcap(const std::string& path,
                             const std::vector<std::vector<uint8_t>>& frames) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    // Classic pcap: magic, version 2.4, zone 0, accuracy 0, snap length, Ethernet.
    const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    // Written in host byte order, which readers detect from the magic. On a little-endian host
    // 0x00040002 becomes 02 00 04 00: major 2, then minor 4.
    fwrite(header, sizeof(header), 1, f);
    uint32_t seconds = 1;
    for (const auto& frame : frames) {
        // The times are made up, one second apart from 1, and both lengths are equal because no
        // frame is cut.
        const uint32_t record[4] = {seconds++, 0, (uint32_t)frame.size(), (uint32_t)frame.size()};
        fwrite(record, sizeof(record), 1, f);
        fwrite(frame.data(), 1, frame.size(), f);
    }
    return fclose(f) == 0;
}

std::vector<uint8_t> udpPayload(const std::vector<uint8_t>& frame, uint16_t* dstPort,
                                uint32_t* dstAddress) {
    constexpr size_t kEthernet = 14;
    if (frame.size() < kEthernet + 20 || frame[12] != 0x08 || frame[13] != 0x00) {
        return {};
    }
    const uint8_t* ip = frame.data() + kEthernet;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, more if there are IP
    // options.
    size_t ipHeader = (size_t)(ip[0] & 0x0F) * 4;
    if (ip[9] != IPPROTO_UDP || ipHeader < 20 || frame.size() < kEthernet + ipHeader + 8) {
        return {};
    }
    const uint8_t* udp = ip + ipHeader;
    // Includes the 8-byte UDP header. It decides where the payload ends, since short Ethernet
    // frames are padded: with length 12, a 60-byte frame yields 4 bytes and not the 14 of padding.
    size_t length = (size_t)(udp[4] << 8 | udp[5]);
    if (length < 8 || frame.size() < kEthernet + ipHeader + length) {
        return {};
    }
    if (dstPort) {
        *dstPort = (uint16_t)(udp[2] << 8 | udp[3]);
    }
    // The address stays in network byte order, like Datagram::destination, while the port is
    // converted to host order. Neither is written when the frame is rejected.
    if (dstAddress) {
        memcpy(dstAddress, ip + 16, 4);
    }
    return std::vector<uint8_t>(udp + 8, udp + length);
}
