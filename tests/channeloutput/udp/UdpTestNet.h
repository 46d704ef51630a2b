#pragma once
// Receivers on side B of a namespace pair, for the UDP output's tests: real
// UDP sockets, and a raw capture of everything that crosses the veth.

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "NetNamespace.h"

struct Datagram {
    std::vector<uint8_t> bytes;
    uint32_t destination = 0; // network byte order (IP_PKTINFO)
    uint32_t source = 0;
};

// A UDP socket in `ns` bound to `port`, joined to `groups` on `localAddress`,
// with a receive buffer large enough for a few thousand datagrams. -1 on
// failure.
int udpReceiver(const NetNamespace& ns, uint16_t port, const std::string& localAddress,
                const std::vector<std::string>& groups = {});

// Receives until `count` datagrams arrived or `timeoutMs` passed; then
// collects whatever else arrives within `settleMs`.
std::vector<Datagram> receiveDatagrams(int fd, size_t count, int timeoutMs = 3000,
                                       int settleMs = 30);

// Every frame that crosses `interfaceName` in `ns`, from when it is made
// (an AF_PACKET socket), as raw Ethernet frames.
class FrameCapture {
public:
    FrameCapture(const NetNamespace& ns, const std::string& interfaceName);
    ~FrameCapture();
    bool ok() const { return fd_ >= 0; }
    // Collects frames until `count` IPv4 UDP frames were seen or timeoutMs passed.
    std::vector<std::vector<uint8_t>> collect(size_t count, int timeoutMs = 3000);
    // Writes frames as a classic pcap file (Ethernet link type).
    static bool writePcap(const std::string& path, const std::vector<std::vector<uint8_t>>& frames);

private:
    int fd_ = -1;
};

// The UDP payload of an Ethernet/IPv4 frame, or empty.
std::vector<uint8_t> udpPayload(const std::vector<uint8_t>& frame, uint16_t* dstPort = nullptr,
                                uint32_t* dstAddress = nullptr);
