#pragma once
/*
 * Art-Net entries of the UDP output: ArtDmx data packets only (no polling,
 * no node discovery). Type 2 broadcasts, to "address" when one is given (a
 * directed broadcast such as 2.255.255.255) or else to 255.255.255.255;
 * type 3 sends to one node's unicast address. Port 6454.
 *
 * One run of consecutive universes ("id" is the first 15-bit port address,
 * Net:Sub-Net:Universe) of equal size from consecutive channels, as for
 * E1.31. An odd channel count is padded with one zero byte: the data length
 * of an ArtDmx packet must be even.
 */

#include <array>
#include <cstdint>
#include <vector>

#include <sys/uio.h>

#include "UDPOutput.h"

constexpr uint16_t kArtNetPort = 6454;
constexpr size_t kArtNetHeaderSize = 18;
constexpr int kArtNetMaxSlots = 512;
constexpr int kArtNetMaxPortAddress = 32767;

class ArtNetOutputData : public UDPOutputData {
public:
    // Port addresses outside 0-32767 or sizes outside 1-512 channels are
    // refused: the entry is disabled with a user warning.
    explicit ArtNetOutputData(const Json::Value& config);
    virtual ~ArtNetOutputData();

    virtual bool IsPingable() override;
    virtual void PrepareData(unsigned char* channelData, UDPOutputMessages& messages) override;
    virtual void DumpConfig() override;
    virtual void GetRequiredChannelRange(int& first, int& last) override;
    virtual std::string GetOutputTypeString() const override;

    int universe = 0;
    int universeCount = 1;
    struct sockaddr_in destination;
    std::vector<struct iovec> iovecs; // three per universe: header, data, pad
    std::vector<std::array<uint8_t, kArtNetHeaderSize>> headers;
};
