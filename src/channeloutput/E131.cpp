#include "E131.h"

#include <arpa/inet.h>

#include <cstring>

#include "log.h"

namespace {

constexpr size_t kSequenceOffset = 111;
constexpr size_t kPriorityOffset = 108;
constexpr size_t kUniverseOffset = 113;
constexpr size_t kRootLengthOffset = 16;
constexpr size_t kFramingLengthOffset = 38;
constexpr size_t kDmpLengthOffset = 115;
constexpr size_t kPropertyCountOffset = 123;
constexpr size_t kSourceNameOffset = 44;
constexpr size_t kSourceNameSize = 64;
// PDU lengths count from each layer's flags-and-length field to the end of
// the datagram.
constexpr int kRootLengthBase = 110;
constexpr int kFramingLengthBase = 88;
constexpr int kDmpLengthBase = 11;
constexpr uint8_t kPduFlags = 0x70;
// Multicast groups 239.255.hi.lo carry universe hi * 256 + lo.
constexpr uint32_t kMulticastBase = 0xEFFF0000u;

const char kSourceName[] = "rixd";

// Fields that are the same in every packet, by offset.
const uint8_t kTemplate[kE131HeaderSize] = {
    0x00, 0x10,                                                             // preamble size
    0x00, 0x00,                                                             // post-amble size
    'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0x00, 0x00, 0x00,          // ACN packet identifier
    0x70, 0x00,                                                             // root flags and length
    0x00, 0x00, 0x00, 0x04,                                                 // root vector
    'U', 'J', 'O', 'E', 'B', 'M', ' ', 'Y', 'U', 'Q', 0, 0, 0, 0, 0, 0,     // CID
    0x70, 0x00,                                                             // framing flags and length
    0x00, 0x00, 0x00, 0x02,                                                 // framing vector
    // 44: source name (64 bytes, filled below), 108: priority,
    // 109: synchronisation address, 111: sequence, 112: options,
    // 113: universe
};

void putLength(uint8_t* at, int length) {
    at[0] = (uint8_t)(kPduFlags + ((length >> 8) & 0x0F));
    at[1] = (uint8_t)(length & 0xFF);
}

} // namespace

void E131OutputData::BuildHeader(uint8_t* h, int universeNumber, int slots, int prio) {
    memset(h, 0, kE131HeaderSize);
    memcpy(h, kTemplate, 44);
    memcpy(h + kSourceNameOffset, kSourceName, std::min(sizeof(kSourceName), kSourceNameSize - 1));
    h[kPriorityOffset] = (uint8_t)(prio & 0xFF);
    h[kUniverseOffset] = (uint8_t)(universeNumber / 256);
    h[kUniverseOffset + 1] = (uint8_t)(universeNumber % 256);
    h[117] = 0x02;       // DMP vector: set property
    h[118] = 0xA1;       // address and data type
    h[119] = 0x00;       // first property address
    h[120] = 0x00;
    h[121] = 0x00;       // address increment
    h[122] = 0x01;
    h[kPropertyCountOffset] = (uint8_t)((slots + 1) >> 8);
    h[kPropertyCountOffset + 1] = (uint8_t)((slots + 1) & 0xFF);
    h[125] = 0x00;       // DMX512 start code
    putLength(h + kRootLengthOffset, slots + kRootLengthBase);
    putLength(h + kFramingLengthOffset, slots + kFramingLengthBase);
    putLength(h + kDmpLengthOffset, slots + kDmpLengthBase);
}

E131OutputData::E131OutputData(const Json::Value& config) : UDPOutputData(config) {
    universe = ConfigInt(config, "id", 0);
    universeCount = ConfigUniverseCount(config);
    priority = ConfigInt(config, "priority", 0);

    // Past 63999 the group text would not be an address (239.255.256.x) and
    // the 16-bit universe field would wrap; past 512 slots the 12-bit PDU
    // lengths run into the flags.
    int64_t lastUniverse = (int64_t)universe + universeCount - 1;
    if (universe < kE131MinUniverse || lastUniverse > kE131MaxUniverse || channelCount < 1 ||
        channelCount > kE131MaxSlots) {
        std::string text = "E1.31 output " + description + " (universe " +
                           std::to_string(universe) + ", " + std::to_string(universeCount) +
                           " x " + std::to_string(channelCount) +
                           " channels): universes must be within 1-63999 and hold 1-512 "
                           "channels - disabling output";
        Disable(text);
        return;
    }

    struct sockaddr_in base = UDPEndpoint(kE131Port);
    if (type == 1) {
        base.sin_addr.s_addr = ResolveOrDisable();
    } else {
        ipAddress.clear();
    }

    addresses.assign((size_t)universeCount, base);
    iovecs.resize(2 * (size_t)universeCount);
    headers.resize((size_t)universeCount);
    for (int i = 0; i < universeCount; ++i) {
        if (type != 1) {
            addresses[(size_t)i].sin_addr.s_addr = htonl(kMulticastBase | (uint32_t)(universe + i));
        }
        BuildHeader(headers[(size_t)i].data(), universe + i, channelCount, priority);
        iovecs[2 * (size_t)i].iov_base = headers[(size_t)i].data();
        iovecs[2 * (size_t)i].iov_len = kE131HeaderSize;
        iovecs[2 * (size_t)i + 1].iov_base = nullptr;
        iovecs[2 * (size_t)i + 1].iov_len = (size_t)channelCount;
    }
}

E131OutputData::~E131OutputData() {}

bool E131OutputData::IsPingable() {
    return type == 1;
}

void E131OutputData::PrepareData(unsigned char* channelData, UDPOutputMessages& messages) {
    if (!valid || !active || headers.empty()) {
        return;
    }
    const uint32_t key = type == 1 ? addresses[0].sin_addr.s_addr : kUDPMulticastKey;
    if (messages.isHeld(key)) {
        // The destination is still sending an earlier frame from these
        // headers: nothing of them is touched, and the frame is counted by
        // the output.
        return;
    }
    const int base = startChannel - 1;
    bool skipped = false;
    bool queued = false;
    for (int i = 0; i < universeCount; ++i) {
        const int offset = i * channelCount;
        if (!NeedToOutputFrame(channelData, base, offset, channelCount)) {
            skipped = true;
            continue;
        }
        mmsghdr msg = UDPMessage(&addresses[(size_t)i], &iovecs[2 * (size_t)i], 2);
        // The header's byte is the universe's counter: 1, 2, ... 255, 0, 1,
        // numbered when the datagram is sent.
        uint8_t* sequence = &headers[(size_t)i][kSequenceOffset];
        messages.AddSequenced(key, msg, sequence, sequence, 0, 255);
        iovecs[2 * (size_t)i + 1].iov_base = channelData + base + offset;
        queued = true;
    }
    skippedFrames = skipped ? skippedFrames + 1 : 0;
    if (queued) {
        SaveFrame(channelData + base, universeCount * channelCount);
    }
}

void E131OutputData::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "E1.31 Universe: %s   %d:%d:%d:%d:%d:%d  %s\n", description.c_str(),
             active ? 1 : 0, universe, startChannel, channelCount, type, universeCount,
             ipAddress.c_str());
}

void E131OutputData::GetRequiredChannelRange(int& first, int& last) {
    first = startChannel - 1;
    last = startChannel - 1 + universeCount * channelCount - 1;
}

std::string E131OutputData::GetOutputTypeString() const {
    return "e1.31";
}
