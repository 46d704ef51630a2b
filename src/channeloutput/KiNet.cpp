/*
 * Sends a run of equal channel blocks to one lighting supply, one UDP datagram per universe or
 * port. The constructor checks the numbers, then builds the headers and a pair of iovecs per
 * datagram once. After that PrepareData only aims the data iovecs into the current channel buffer
 * and queues messages that point at them. Headers and iovecs are therefore shared with the send
 * queue and must neither move nor change while messages for the address are held.
 */
#include "KiNet.h"

#include <arpa/inet.h>

#include <cstring>

#include "ChannelOutputSetup.h"
#include "log.h"

namespace {
constexpr uint32_t kMagic = 0x4ADC0104; // 04 01 DC 4A on the wire
constexpr uint16_t kTypeDmxOut = 0x0101;
constexpr uint16_t kTypePortOut = 0x0108;
constexpr uint32_t kAnyUniverse = 0xFFFFFFFFu; // version 2 addresses by port

// Stores the low 16 bits byte by byte, so the result is little-endian on any host: 0x0108 becomes
// 08 01.
void put16(uint8_t* at, uint32_t v) {
    at[0] = (uint8_t)v;
    at[1] = (uint8_t)(v >> 8);
}

void put32(uint8_t* at, uint32_t v) {
    put16(at, v);
    put16(at + 2, v >> 16);
}
} // namespace

// The buffer must hold 24 bytes even for version 1, which uses 21, because the whole version 2
// size is cleared. That clearing also supplies the fields that are not written below.
size_t KiNetOutputData::BuildHeader(uint8_t* h, int version, int number, int slots) {
    memset(h, 0, kKiNetV2HeaderSize);
    put32(h, kMagic);
    put16(h + 4, (uint32_t)version);
    // 8: sequence, 0
    if (version == 1) {
        put16(h + 6, kTypeDmxOut);
        // 12: port 0, 13: flags 0, 14: timer 0
        put32(h + 16, (uint32_t)number);
        h[20] = 0x00; // DMX512 start code
        return kKiNetV1HeaderSize;
    }
    put16(h + 6, kTypePortOut);
    put32(h + 12, kAnyUniverse);
    // Keeps only the low byte; the constructor refuses ports above 255, so nothing is cut off.
    h[16] = (uint8_t)number;
    // 17: pad 0, 18: flags 0
    put16(h + 20, (uint32_t)slots);
    put16(h + 22, 0x0000); // start code
    return kKiNetV2HeaderSize;
}

KiNetOutputData::KiNetOutputData(const Json::Value& config) : UDPOutputData(config) {
    version = type == 7 ? 2 : 1;
    universe = ConfigInt(config, "id", version == 1 ? 0 : 1);
    universeCount = ConfigUniverseCount(config);
    destination = UDPEndpoint(kKiNetPort);

    // Computed in 64 bits so that a large first number plus the count cannot overflow before the
    // range check.
    int64_t last = (int64_t)universe + universeCount - 1;
    bool numbersOk = version == 1 ? universe >= 0 : universe >= 1 && last <= kKiNetMaxPort;
    // Bounded by the channel buffer before anything is allocated for it.
    bool sizeOk = channelCount >= 1 && channelCount <= kKiNetMaxSlots &&
                  (int64_t)universeCount * channelCount <= (int64_t)RIX_CHANNEL_COUNT;
    if (!numbersOk || !sizeOk) {
        std::string text = "KiNet output " + description + " (" +
                           (version == 1 ? "universe " : "port ") + std::to_string(universe) +
                           ", " + std::to_string(universeCount) + " x " +
                           std::to_string(channelCount) + " channels): " +
                           (version == 1 ? "universes must not be negative"
                                         : "ports must be within 1-255") +
                           " and hold 1-512 channels - disabling output";
        Disable(text);
        return;
    }

    destination.sin_addr.s_addr = ResolveOrDisable();

    // Sized once and not grown later: the iovecs keep raw pointers into headers, and a
    // reallocation would leave them dangling. Three universes give six iovecs, with the header of
    // universe i at 2i and its data at 2i + 1.
    iovecs.resize(2 * (size_t)universeCount);
    headers.resize((size_t)universeCount);
    for (int i = 0; i < universeCount; ++i) {
        uint8_t* h = headers[(size_t)i].data();
        size_t size = BuildHeader(h, version, universe + i, channelCount);
        iovecs[2 * (size_t)i].iov_base = h;
        iovecs[2 * (size_t)i].iov_len = size;
        iovecs[2 * (size_t)i + 1].iov_base = nullptr;
        iovecs[2 * (size_t)i + 1].iov_len = (size_t)channelCount;
    }
}

KiNetOutputData::~KiNetOutputData() {}

bool KiNetOutputData::IsPingable() {
    return true;
}

void KiNetOutputData::PrepareData(unsigned char* channelData, UDPOutputMessages& messages) {
    if (!valid || !active || headers.empty()) {
        return;
    }
    // Holding and queueing go by destination address.
    const uint32_t key = destination.sin_addr.s_addr;
    if (messages.isHeld(key)) {
        return; // still sending an earlier frame that points at these vectors
    }
    const int base = startChannel - 1;
    bool skipped = false;
    bool queued = false;
    std::vector<mmsghdr>& queue = messages.GetMessages(key);
    for (int i = 0; i < universeCount; ++i) {
        const int offset = i * channelCount;
        // Each datagram is its own piece: an unchanged universe is still
        // refreshed as a keep-alive when its own count runs out.
        if (!NeedToOutputFrame(channelData, base, offset, channelCount)) {
            skipped = true;
            continue;
        }
        // The message refers to the iovec pair by address, so the data pointer set on the next
        // line still reaches it.
        mmsghdr msg = UDPMessage(&destination, &iovecs[2 * (size_t)i], 2);
        iovecs[2 * (size_t)i + 1].iov_base = channelData + base + offset;
        queue.push_back(msg);
        queued = true;
    }
    // Counts frames, not universes: one skipped universe is enough to add one, and only a frame
    // without skips resets it.
    skippedFrames = skipped ? skippedFrames + 1 : 0;
    if (queued) {
        SaveFrame(channelData + base, universeCount * channelCount);
    }
}

void KiNetOutputData::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "KiNet v%d: %s   %d:%d:%d:%d:%d:%d  %s\n", version,
             description.c_str(), active ? 1 : 0, universe, startChannel, channelCount, type,
             universeCount, ipAddress.c_str());
}

// Zero-based and inclusive: start channel 1 with 2 universes of 512 gives 0 to 1023.
void KiNetOutputData::GetRequiredChannelRange(int& first, int& last) {
    first = startChannel - 1;
    last = startChannel - 1 + universeCount * channelCount - 1;
}

std::string KiNetOutputData::GetOutputTypeString() const {
    return "KiNet";
}
