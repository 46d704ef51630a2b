/*
 * Turns one run of universes into ArtDmx packets and queues them on the shared UDP message list.
 * The constructor checks the range, finds the destination and builds the headers and iovecs once;
 * PrepareData then only sets the channel pointers, hands over the sequence bytes and leaves out
 * universes that need no sending. Queued messages keep pointing into headers, iovecs and
 * destination, so these must stay in place and unchanged until the send is over.
 */
#include "ArtNet.h"

#include <arpa/inet.h>

#include <cstring>

#include "log.h"

namespace {
constexpr uint16_t kOpDmx = 0x5000; // sent low byte first
constexpr uint8_t kProtocolVersion = 14;
constexpr size_t kSequenceOffset = 12;
constexpr size_t kIovecsPerUniverse = 3;
const uint8_t kPad[1] = {0};
} // namespace

ArtNetOutputData::ArtNetOutputData(const Json::Value& config) : UDPOutputData(config) {
    universe = ConfigInt(config, "id", 0);
    universeCount = ConfigUniverseCount(config);
    destination = UDPEndpoint(kArtNetPort);

    // 64-bit, as a large id plus the count could overflow an int. Universe 32760 with 8 universes
    // ends at 32767 and passes; with 9 it is refused.
    int64_t lastUniverse = (int64_t)universe + universeCount - 1;
    if (universe < 0 || lastUniverse > kArtNetMaxPortAddress || channelCount < 1 ||
        channelCount > kArtNetMaxSlots) {
        std::string text = "ArtNet output " + description + " (universe " +
                           std::to_string(universe) + ", " + std::to_string(universeCount) +
                           " x " + std::to_string(channelCount) +
                           " channels): universes must be within 0-32767 and hold 1-512 "
                           "channels - disabling output";
        Disable(text);
        return;
    }

    if (type == 2 && ipAddress.empty()) {
        destination.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    } else {
        destination.sin_addr.s_addr = ResolveOrDisable();
    }

    // Rounds up to even: 511 channels give a data length of 512 and one pad byte, while 510 stay
    // 510 with none.
    const int dataLength = channelCount + (channelCount & 1);
    // Both vectors get their final size before the loop, since the iovecs store header addresses
    // that a later resize could move.
    iovecs.resize(kIovecsPerUniverse * (size_t)universeCount);
    headers.resize((size_t)universeCount);
    for (int i = 0; i < universeCount; ++i) {
        const int portAddress = universe + i;
        uint8_t* h = headers[(size_t)i].data();
        memset(h, 0, kArtNetHeaderSize);
        memcpy(h, "Art-Net", 8); // with its terminating zero
        h[8] = (uint8_t)(kOpDmx & 0xFF);
        h[9] = (uint8_t)(kOpDmx >> 8);
        h[10] = 0;
        h[11] = kProtocolVersion;
        h[kSequenceOffset] = 0;
        h[13] = 0;                                  // physical input port
        // Port address 300 (0x012C) gives 0x2C here and 1 in the next byte.
        h[14] = (uint8_t)(portAddress & 0xFF);      // Sub-Net and Universe
        h[15] = (uint8_t)((portAddress >> 8) & 0x7F); // Net
        // High byte first, unlike the opcode: 512 is sent as 2, 0.
        h[16] = (uint8_t)(dataLength >> 8);
        h[17] = (uint8_t)(dataLength & 0xFF);
        struct iovec* v = &iovecs[kIovecsPerUniverse * (size_t)i];
        v[0].iov_base = h;
        v[0].iov_len = kArtNetHeaderSize;
        v[1].iov_base = nullptr;
        v[1].iov_len = (size_t)channelCount;
        v[2].iov_base = (void*)kPad;
        v[2].iov_len = (size_t)(dataLength - channelCount);
    }
}

ArtNetOutputData::~ArtNetOutputData() {}

bool ArtNetOutputData::IsPingable() {
    return type == 3;
}

void ArtNetOutputData::PrepareData(unsigned char* channelData, UDPOutputMessages& messages) {
    if (!valid || !active || headers.empty()) {
        return;
    }
    // Unicast outputs are held by node address; the broadcasting ones share one key.
    const uint32_t key = type == 3 ? destination.sin_addr.s_addr : kUDPBroadcastKey;
    if (messages.isHeld(key)) {
        return; // still sending an earlier frame from these headers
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
        struct iovec* v = &iovecs[kIovecsPerUniverse * (size_t)i];
        mmsghdr msg = UDPMessage(&destination, v, v[2].iov_len ? 3 : 2);
        // 1 to 255: a sequence of 0 tells the node not to reorder.
        uint8_t* sequence = &headers[(size_t)i][kSequenceOffset];
        messages.AddSequenced(key, msg, sequence, sequence, 1, 255);
        // The channels are not copied: the iovec points straight into the channel buffer.
        v[1].iov_base = channelData + base + offset;
        queued = true;
    }
    // Counts frames in a row with at least one universe left out; a complete frame sets it back to
    // 0.
    skippedFrames = skipped ? skippedFrames + 1 : 0;
    if (queued) {
        SaveFrame(channelData + base, universeCount * channelCount);
    }
}

void ArtNetOutputData::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "ArtNet Universe: %s   %d:%d:%d:%d:%d:%d  %s\n", description.c_str(),
             active ? 1 : 0, universe, startChannel, channelCount, type, universeCount,
             ipAddress.c_str());
}

void ArtNetOutputData::GetRequiredChannelRange(int& first, int& last) {
    first = startChannel - 1;
    last = startChannel - 1 + universeCount * channelCount - 1;
}

std::string ArtNetOutputData::GetOutputTypeString() const {
    return "ArtNet";
}
