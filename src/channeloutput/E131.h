#pragma once
/*
 * E1.31 (streaming DMX over ACN) entries of the UDP output: a run of
 * consecutive universes of equal size from consecutive channels. Type 0 sends
 * every universe to its own multicast group, type 1 all of them to one
 * unicast address; port 5568 either way.
 *
 * One 126-byte header per universe is built once; each frame only bumps the
 * universe's sequence number and points the datagram's second part at the
 * channel buffer.
 */

#include <array>
#include <cstdint>
#include <vector>

#include <sys/uio.h>

#include "UDPOutput.h"

constexpr uint16_t kE131Port = 5568;
constexpr size_t kE131HeaderSize = 126; // root + framing + DMP layers up to the start code
constexpr int kE131MaxSlots = 512;      // DMX512 channels in one universe
constexpr int kE131MinUniverse = 1;
constexpr int kE131MaxUniverse = 63999; // 64000 and up are reserved

class E131OutputData : public UDPOutputData {
public:
    // An entry whose universes are not all within 1-63999, or whose size is
    // not 1-512 channels, is refused: disabled with a user warning, and no
    // packet (nor multicast group) is built for it.
    explicit E131OutputData(const Json::Value& config);
    virtual ~E131OutputData();

    virtual bool IsPingable() override;
    virtual void PrepareData(unsigned char* channelData, UDPOutputMessages& messages) override;
    virtual void DumpConfig() override;
    virtual void GetRequiredChannelRange(int& first, int& last) override;
    virtual std::string GetOutputTypeString() const override;

    // Writes the header of one universe of `slots` channels.
    static void BuildHeader(uint8_t* header, int universe, int slots, int priority);

    int universe = 0;
    int universeCount = 1;
    int priority = 0;
    std::vector<struct sockaddr_in> addresses;
    std::vector<struct iovec> iovecs;
    std::vector<std::array<uint8_t, kE131HeaderSize>> headers;
};
