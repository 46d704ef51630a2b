#pragma once
/*
 * KiNet entries of the UDP output: lighting power supplies on UDP port 6038.
 * Type 6 speaks version 1 (DMXOUT: one datagram per universe, the universe
 * number in the packet), type 7 version 2 (PORTOUT: one datagram per output
 * port of the supply). Either way a run of consecutive universes or ports
 * ("id" the first, "universeCount" of them) of equal size ("channelCount",
 * 1-512) from consecutive channels, to one supply ("address").
 *
 * The protocol's numbers are little-endian. Its 32-bit sequence field is
 * left 0, as senders and supplies use it: supplies do not order by it, so
 * there is nothing to number at send time.
 */

#include <array>
#include <cstdint>
#include <vector>

#include <sys/uio.h>

#include "UDPOutput.h"

constexpr uint16_t kKiNetPort = 6038;
constexpr size_t kKiNetV1HeaderSize = 21; // up to and with the start code
constexpr size_t kKiNetV2HeaderSize = 24;
constexpr int kKiNetMaxSlots = 512;
constexpr int kKiNetMaxPort = 255; // the port number is one byte

class KiNetOutputData : public UDPOutputData {
public:
    // Sizes outside 1-512 channels, negative universes and ports outside
    // 1-255 are refused: the entry is disabled with a user warning.
    explicit KiNetOutputData(const Json::Value& config);
    virtual ~KiNetOutputData();

    virtual bool IsPingable() override;
    virtual void PrepareData(unsigned char* channelData, UDPOutputMessages& messages) override;
    virtual void DumpConfig() override;
    virtual void GetRequiredChannelRange(int& first, int& last) override;
    virtual std::string GetOutputTypeString() const override;

    // Writes the header of one datagram: version 1 with `number` as the
    // universe, version 2 with it as the port. Returns the header's size.
    static size_t BuildHeader(uint8_t* header, int version, int number, int slots);

    int version = 1;
    int universe = 0; // first universe (v1) or port (v2)
    int universeCount = 1;
    struct sockaddr_in destination;
    std::vector<struct iovec> iovecs; // two per datagram: header, data
    std::vector<std::array<uint8_t, kKiNetV2HeaderSize>> headers;
};
