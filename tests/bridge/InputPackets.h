#pragma once
// Datagrams of the three input protocols, built byte by byte from their
// published layouts (not by the daemon's senders), for the input tests, the
// bridge-mode test and the benchmark.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace inputpackets {

inline void put16be(std::vector<uint8_t>& d, size_t at, uint32_t v) {
    d[at] = (uint8_t)(v >> 8);
    d[at + 1] = (uint8_t)v;
}

inline void put32be(std::vector<uint8_t>& d, size_t at, uint32_t v) {
    put16be(d, at, v >> 16);
    put16be(d, at + 2, v & 0xFFFF);
}

// E1.31 root layer (preamble, identifier, flags and length, vector).
inline void e131Root(std::vector<uint8_t>& d, uint32_t vector) {
    static const uint8_t kId[12] = {'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0};
    put16be(d, 0, 0x0010);
    memcpy(d.data() + 4, kId, sizeof(kId));
    put16be(d, 16, 0x7000 | (uint32_t)(d.size() - 16));
    put32be(d, 18, vector);
    for (int i = 0; i < 16; ++i) {
        d[22 + (size_t)i] = (uint8_t)(0xA0 + i); // CID
    }
    put16be(d, 38, 0x7000 | (uint32_t)(d.size() - 38));
}

// A data packet: `slots` channel values after start code `startCode`.
inline std::vector<uint8_t> e131Data(int universe, uint8_t sequence,
                                     const std::vector<uint8_t>& slots, uint8_t startCode = 0,
                                     uint16_t syncAddress = 0) {
    std::vector<uint8_t> d(126 + slots.size(), 0);
    e131Root(d, 4);
    put32be(d, 40, 2);
    const char* name = "test source";
    memcpy(d.data() + 44, name, strlen(name));
    d[108] = 100; // priority
    put16be(d, 109, syncAddress);
    d[111] = sequence;
    put16be(d, 113, (uint32_t)universe);
    put16be(d, 115, 0x7000 | (uint32_t)(d.size() - 115));
    d[117] = 2;
    d[118] = 0xA1;
    put16be(d, 121, 1);
    put16be(d, 123, (uint32_t)slots.size() + 1);
    d[125] = startCode;
    if (!slots.empty()) {
        memcpy(d.data() + 126, slots.data(), slots.size());
    }
    return d;
}

// An extended packet; framing vector 1 is a sync packet (49 bytes).
inline std::vector<uint8_t> e131Extended(uint8_t sequence, uint16_t syncAddress,
                                         uint32_t framingVector = 1) {
    std::vector<uint8_t> d(49, 0);
    e131Root(d, 8);
    put32be(d, 40, framingVector);
    d[44] = sequence;
    put16be(d, 45, syncAddress);
    return d;
}

inline std::vector<uint8_t> artNet(uint16_t opcode, size_t size, uint8_t version = 14) {
    std::vector<uint8_t> d(size, 0);
    memcpy(d.data(), "Art-Net", 8);
    d[8] = (uint8_t)(opcode & 0xFF);
    d[9] = (uint8_t)(opcode >> 8);
    d[10] = 0;
    d[11] = version;
    return d;
}

// OpDmx with the length field `length` and the data `slots` (which may be
// shorter or longer than the length claims).
inline std::vector<uint8_t> artDmx(int universe, uint8_t sequence, const std::vector<uint8_t>& slots,
                                   int length = -1, uint8_t version = 14) {
    std::vector<uint8_t> d = artNet(0x5000, 18 + slots.size(), version);
    d[12] = sequence;
    d[14] = (uint8_t)(universe & 0xFF);
    d[15] = (uint8_t)((universe >> 8) & 0x7F);
    put16be(d, 16, (uint32_t)(length < 0 ? (int)slots.size() : length));
    if (!slots.empty()) {
        memcpy(d.data() + 18, slots.data(), slots.size());
    }
    return d;
}

inline std::vector<uint8_t> artSync() {
    return artNet(0x5200, 14);
}

inline std::vector<uint8_t> artPoll() {
    return artNet(0x2000, 14);
}

constexpr uint8_t kDdpVersion1 = 0x40;
constexpr uint8_t kDdpPush = 0x01;
constexpr uint8_t kDdpQuery = 0x02;
constexpr uint8_t kDdpTimeCode = 0x10;

inline std::vector<uint8_t> ddp(uint8_t flags, uint8_t sequence, uint32_t offset,
                                const std::vector<uint8_t>& data, uint8_t id = 1) {
    const size_t header = (flags & kDdpTimeCode) ? 14 : 10;
    std::vector<uint8_t> d(header + data.size(), 0);
    d[0] = (uint8_t)(kDdpVersion1 | flags);
    d[1] = sequence & 0x0F;
    d[2] = 1; // RGB, 8 bits
    d[3] = id;
    put32be(d, 4, offset);
    put16be(d, 8, (uint32_t)data.size());
    if (header == 14) {
        put32be(d, 10, 0x12345678);
    }
    if (!data.empty()) {
        memcpy(d.data() + header, data.data(), data.size());
    }
    return d;
}

// `count` channel values that differ from their neighbours and from `seed`'s.
inline std::vector<uint8_t> pattern(size_t count, int seed) {
    std::vector<uint8_t> v(count);
    for (size_t i = 0; i < count; ++i) {
        v[i] = (uint8_t)(seed * 37 + i * 11 + (i >> 8) + 1);
    }
    return v;
}

// Sends `d` from `fd` to ip:port; true when the kernel took all of it.
inline bool sendDatagram(int fd, const char* ip, uint16_t port, const std::vector<uint8_t>& d) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, ip, &addr.sin_addr);
    return sendto(fd, d.data(), d.size(), 0, (struct sockaddr*)&addr, sizeof(addr)) ==
           (ssize_t)d.size();
}

} // namespace inputpackets
