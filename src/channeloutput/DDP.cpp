/*
 * Splits one run of channels into DDP packets and queues those that need sending. The constructor
 * writes the headers and lengths once; per frame, PrepareData only points the iovecs at the
 * channel data and queues messages, leaving the sequence byte to be filled in at sending. Each
 * packet owns one header and two neighbouring iovecs, header first and data second, so packet p
 * uses iovecs 2p and 2p + 1.
 */
#include "DDP.h"

#include <arpa/inet.h>

#include <cstring>

#include "ChannelOutputSetup.h"
#include "WarningHolder.h"
#include "log.h"

namespace {
constexpr uint8_t kFlagsVersion1 = 0x40;
constexpr uint8_t kFlagPush = 0x01;
constexpr uint8_t kDataTypeUndefined = 0x00;
constexpr uint8_t kDestinationDisplay = 0x01;
constexpr size_t kSequenceOffset = 1;
constexpr uint8_t kMaxSequence = 15;
} // namespace

DDPOutputData::DDPOutputData(const Json::Value& config) : UDPOutputData(config) {
    destination = UDPEndpoint(kDdpPort);
    destination.sin_addr.s_addr = ResolveOrDisable();

    // A run larger than the channel buffer is refused by the output's range
    // check; nothing is built for it here.
    if (channelCount <= 0 || (uint32_t)channelCount > RIX_CHANNEL_COUNT) {
        packetCount = 0;
        return;
    }
    // Rounds up: 3000 channels need 3 packets of 1440, 1440 and 120 bytes, while 2880 need exactly
    // 2.
    packetCount = channelCount / kDdpMaxData + (channelCount % kDdpMaxData ? 1 : 0);
    iovecs.assign(2 * (size_t)packetCount, iovec{nullptr, 0});
    // The iovecs below point into these headers, so neither vector may be resized once they are
    // filled.
    headers.assign((size_t)packetCount, std::array<uint8_t, kDdpHeaderSize>{});

    uint32_t offset = type == 5 ? 0 : (uint32_t)(startChannel - 1);
    for (int p = 0; p < packetCount; ++p) {
        bool last = p == packetCount - 1;
        int length = kDdpMaxData;
        // When the count is a multiple of 1440 the remainder is 0 and the last packet stays full.
        if (last && channelCount % kDdpMaxData) {
            length = channelCount % kDdpMaxData;
        }
        uint8_t* h = headers[(size_t)p].data();
        // Gives 0x40 for every packet but the last, which gets 0x41.
        h[0] = (uint8_t)(kFlagsVersion1 | (last ? kFlagPush : 0));
        h[2] = kDataTypeUndefined;
        h[3] = kDestinationDisplay;
        // Offset and length go out high byte first. For a type 5 run of 3000 channels the offsets
        // are 0, 1440 and 2880.
        h[4] = (uint8_t)(offset >> 24);
        h[5] = (uint8_t)(offset >> 16);
        h[6] = (uint8_t)(offset >> 8);
        h[7] = (uint8_t)offset;
        h[8] = (uint8_t)(length >> 8);
        h[9] = (uint8_t)length;
        iovecs[2 * (size_t)p].iov_base = h;
        iovecs[2 * (size_t)p].iov_len = kDdpHeaderSize;
        iovecs[2 * (size_t)p + 1].iov_len = (size_t)length;
        offset += (uint32_t)length;
    }
}

DDPOutputData::~DDPOutputData() {}

bool DDPOutputData::IsPingable() {
    return true;
}

void DDPOutputData::PrepareData(unsigned char* channelData, UDPOutputMessages& messages) {
    // packetCount is 0 when the constructor refused the channel count; there are no headers or
    // iovecs to use then.
    if (!valid || !active || packetCount == 0) {
        return;
    }
    const uint32_t key = destination.sin_addr.s_addr;
    if (messages.isHeld(key)) {
        return; // still sending an earlier frame from these headers
    }
    const int base = startChannel - 1;
    bool skipped = false;
    bool queued = false;
    int offset = 0;
    for (int p = 0; p < packetCount; ++p) {
        const int length = (int)iovecs[2 * (size_t)p + 1].iov_len;
        // Each packet is judged by itself. If only the first of three needs sending, the second is
        // skipped and the third still goes out for its push flag; if none does, nothing is queued.
        bool send = NeedToOutputFrame(channelData, base, offset, length);
        // The push flag is in the last packet: without it the controller
        // would not show the packets sent before.
        if (!send && p == packetCount - 1 && queued) {
            send = true;
        }
        if (!send) {
            skipped = true;
            // The offset must move on for skipped packets too, or later ones would carry the wrong
            // channels.
            offset += length;
            continue;
        }
        mmsghdr msg = UDPMessage(&destination, &iovecs[2 * (size_t)p], 2);
        // One 4-bit stream for the entry's packets, 1 to 15, numbered when
        // each packet is sent.
        messages.AddSequenced(key, msg, &lastSequence, &headers[(size_t)p][kSequenceOffset], 1,
                              kMaxSequence);
        // The data is not copied here: the packet refers straight to the channel buffer, which
        // must stay in place until it is sent.
        iovecs[2 * (size_t)p + 1].iov_base = channelData + base + offset;
        queued = true;
        offset += length;
    }
    if (skipped) {
        ++skippedFrames;
    }
    if (queued) {
        SaveFrame(channelData + base, channelCount);
    }
}

void DDPOutputData::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "DDP: %s   %d:%d:%d:%d  %s\n", description.c_str(), active ? 1 : 0,
             startChannel, channelCount, type, ipAddress.c_str());
}

std::string DDPOutputData::GetOutputTypeString() const {
    return "DDP";
}
