#pragma once
/*
 * DDP entries of the UDP output: a contiguous run of channels to one
 * controller on port 4048, cut into packets of at most 1,440 data bytes; the
 * run's last packet carries the push flag so that the controller shows the
 * frame. Type 4 addresses the controller with the entry's own channel
 * numbers (first offset startChannel - 1), type 5 with offsets from the
 * start of the run.
 */

#include <array>
#include <cstdint>
#include <vector>

#include <sys/uio.h>

#include "UDPOutput.h"

constexpr uint16_t kDdpPort = 4048;
constexpr size_t kDdpHeaderSize = 10;
constexpr int kDdpMaxData = 1440; // keeps a DDP datagram inside a 1500-byte MTU

class DDPOutputData : public UDPOutputData {
public:
    explicit DDPOutputData(const Json::Value& config);
    virtual ~DDPOutputData();

    virtual bool IsPingable() override;
    virtual void PrepareData(unsigned char* channelData, UDPOutputMessages& messages) override;
    virtual void DumpConfig() override;
    virtual std::string GetOutputTypeString() const override;

    // The sequence number of the last packet sent, 1 to 15 (0 before the
    // first; 0 in a packet would tell receivers to ignore sequencing).
    uint8_t lastSequence = 0;
    struct sockaddr_in destination;
    int packetCount = 0;
    std::vector<struct iovec> iovecs;
    std::vector<std::array<uint8_t, kDdpHeaderSize>> headers;
};
