/*
 * Turns packet fields into the datagrams that go on the wire and back again. A builder tests what
 * it may refuse before touching the buffer, then calls begin, writes its payload at fixed or
 * running offsets, and ends with finish, which needs the final length. On the receiving side
 * CheckHeader comes first, and the parsers then rely on the length it matched against the header.
 * Nothing is kept between calls. Parsed texts are copied out, while a plug-in's payload stays a
 * pointer into the received datagram.
 */
#include "MultiSyncPacket.h"

#include <algorithm>
#include <cstring>

namespace multisync {

namespace {

constexpr uint8_t kMorvekFirstBytes[] = {0x55, 0xCC};
constexpr char kMagic[4] = {'R', 'I', 'X', 'D'};
constexpr uint8_t kPingVersionSent = 3;
constexpr size_t kRixCommandFixedSize = 8; // header and the argument count
constexpr size_t kMaxArguments = 255;

// Ping field offsets.
constexpr size_t kPingVersionAt = 7;
constexpr size_t kPingDiscoverAt = 8;
constexpr size_t kPingTypeAt = 9;
constexpr size_t kPingMajorAt = 10;
constexpr size_t kPingMinorAt = 12;
constexpr size_t kPingModeAt = 14;
constexpr size_t kPingAddressAt = 15;
// Each text field starts where the one before it ends: 19 + 65 = 84, 84 + 41 = 125, 125 + 41 =
// 166. Changing a width in the header means moving every later offset.
constexpr size_t kPingHostNameAt = 19;
constexpr size_t kPingVersionTextAt = 84;
constexpr size_t kPingModelAt = 125;
constexpr size_t kPingRangesAt = 166;

void putLE16(uint8_t* at, uint16_t v) {
    at[0] = (uint8_t)(v & 0xFF);
    at[1] = (uint8_t)(v >> 8);
}

void putLE32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        at[i] = (uint8_t)(v >> (8 * i));
    }
}

uint32_t getLE32(const uint8_t* at) {
    // The casts come before the shifts because a plain uint8_t is promoted to int, where a top
    // byte of 0x80 or more shifted by 24 would reach the sign bit.
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

// Only the ping's major and minor version use this order; the other multi-byte numbers are
// little-endian.
void putBE16(uint8_t* at, uint16_t v) {
    at[0] = (uint8_t)(v >> 8);
    at[1] = (uint8_t)(v & 0xFF);
}

// Starts a packet of `type` in a zeroed buffer.
void begin(uint8_t* buffer, uint8_t type) {
    // Builders depend on this clearing: they skip over a text's closing NUL instead of writing it.
    memset(buffer, 0, kSendBufferSize);
    // Must run before the type is stored, since it resets the type to 0.
    InitControlPacket((ControlPkt*)buffer);
    buffer[4] = type;
}

// Stores the byte count after the header: a 23-byte datagram gets 16, written as 0x10 0x00.
size_t finish(uint8_t* buffer, size_t length) {
    putLE16(buffer + 5, (uint16_t)(length - kHeaderSize));
    return length;
}

// A text that would be cut at an inner NUL on the wire.
bool hasNul(const std::string& s) {
    return s.find('\0') != std::string::npos;
}

// The text at `at`, ending at its NUL or after `width` bytes; `terminated`
// tells whether a NUL was found.
std::string readText(const uint8_t* at, size_t width, bool* terminated = nullptr) {
    // Without a NUL the whole width is taken, so the search never leaves the field.
    const uint8_t* nul = (const uint8_t*)memchr(at, 0, width);
    if (terminated) {
        *terminated = nul != nullptr;
    }
    return std::string((const char*)at, nul ? (size_t)(nul - at) : width);
}

// Copies at most width - 1 bytes, so a 65-byte host name field holds 64 characters. The closing 0
// is there only because begin cleared the buffer.
void writeField(uint8_t* at, size_t width, const std::string& text) {
    // One byte of the field always stays 0.
    memcpy(at, text.data(), std::min(text.size(), width - 1));
}

} // namespace

bool IsMorvekDatagram(const uint8_t* data, size_t length) {
    return length >= 1 && (data[0] == kMorvekFirstBytes[0] || data[0] == kMorvekFirstBytes[1]);
}

HeaderCheck CheckHeader(const uint8_t* data, size_t length) {
    // Tested before the size, so even a one-byte datagram starting with 0x55 counts as Morvek. A
    // control packet cannot match, as its first byte is 'R' (0x52).
    if (IsMorvekDatagram(data, length)) {
        return HeaderCheck::Morvek;
    }
    if (length < kHeaderSize) {
        return HeaderCheck::TooShort;
    }
    if (memcmp(data, kMagic, sizeof(kMagic)) != 0) {
        return HeaderCheck::BadMagic;
    }
    // Both cut-off datagrams and ones with trailing bytes fail: an extra length of 16 is accepted
    // with exactly 23 bytes.
    if (length != (size_t)ExtraDataLength(data) + kHeaderSize) {
        return HeaderCheck::BadLength;
    }
    return HeaderCheck::Ok;
}

uint16_t ExtraDataLength(const uint8_t* data) {
    return (uint16_t)(data[5] | data[6] << 8);
}

void InitControlPacket(ControlPkt* pkt) {
    memcpy(pkt->fourCC, kMagic, sizeof(kMagic));
    pkt->pktType = 0;
    pkt->extraDataLen = 0;
}

size_t BuildSyncPacket(uint8_t* buffer, uint8_t action, uint8_t fileType, int32_t frame,
                       float seconds, const std::string& filename) {
    // The + 1 is the name's NUL, which leaves at most 1500 - 18 = 1482 bytes for the name.
    const size_t length = kSyncFixedSize + filename.size() + 1;
    if (filename.empty() || hasNul(filename) || length > kMaxDatagram) {
        return 0;
    }
    begin(buffer, CTRL_PKT_SYNC);
    buffer[7] = action;
    buffer[8] = fileType;
    // A negative frame travels as its two's complement bits, -1 as four 0xFF bytes, and
    // ParseSyncPacket casts it back.
    putLE32(buffer + 9, (uint32_t)frame);
    uint32_t bits;
    static_assert(sizeof(bits) == sizeof(seconds), "IEEE-754 single precision");
    memcpy(&bits, &seconds, sizeof(bits));
    putLE32(buffer + 13, bits);
    memcpy(buffer + kSyncFixedSize, filename.data(), filename.size());
    return finish(buffer, length);
}

size_t BuildBlankPacket(uint8_t* buffer) {
    begin(buffer, CTRL_PKT_BLANK);
    return finish(buffer, kHeaderSize);
}

size_t BuildPingPacket(uint8_t* buffer, const PingPacket& ping) {
    begin(buffer, CTRL_PKT_PING);
    // The caller's pingVersion is ignored; that field is only filled in by parsing.
    buffer[kPingVersionAt] = kPingVersionSent;
    buffer[kPingDiscoverAt] = ping.discover ? 1 : 0;
    buffer[kPingTypeAt] = ping.systemType;
    putBE16(buffer + kPingMajorAt, ping.majorVersion);
    putBE16(buffer + kPingMinorAt, ping.minorVersion);
    buffer[kPingModeAt] = ping.mode;
    memcpy(buffer + kPingAddressAt, ping.address, 4);
    writeField(buffer + kPingHostNameAt, kPingHostNameWidth, ping.hostName);
    writeField(buffer + kPingVersionTextAt, kPingVersionWidth, ping.version);
    writeField(buffer + kPingModelAt, kPingModelWidth, ping.model);
    // The ranges field is the one text without a guaranteed NUL: all 120
    // bytes may hold characters.
    memcpy(buffer + kPingRangesAt, ping.ranges.data(), std::min(ping.ranges.size(), kPingRangesWidth));
    // The length is always 7 + 294 = 301, however short the texts are. The ranges end at byte 286,
    // so the last 15 bytes stay 0.
    return finish(buffer, kHeaderSize + kPingV3Extra);
}

size_t BuildPluginPacket(uint8_t* buffer, const std::string& name, const uint8_t* data,
                         size_t length) {
    // The payload length is tested by itself first, because a huge value could wrap the sum around
    // to a small one and pass.
    if (name.empty() || hasNul(name) || (length && !data) ||
        length > kMaxDatagram || kHeaderSize + name.size() + 1 + length > kMaxDatagram) {
        return 0;
    }
    begin(buffer, CTRL_PKT_PLUGIN);
    memcpy(buffer + kHeaderSize, name.data(), name.size());
    size_t at = kHeaderSize + name.size() + 1;
    if (length) {
        memcpy(buffer + at, data, length);
    }
    return finish(buffer, at + length);
}

size_t BuildRixCommandPacket(uint8_t* buffer, const std::string& hosts, const std::string& command,
                             const std::vector<std::string>& args) {
    // An inner NUL would end a text early in ParseRixCommandPacket and shift every text after it.
    if (args.size() > kMaxArguments || hasNul(hosts) || hasNul(command)) {
        return 0;
    }
    size_t length = kRixCommandFixedSize + hosts.size() + 1 + command.size() + 1;
    for (const auto& a : args) {
        if (hasNul(a)) {
            return 0;
        }
        // With empty hosts, command "go" and one argument "x", the total is 8 + 1 + 3 + 2 = 14.
        length += a.size() + 1;
        if (length > kMaxDatagram) {
            return 0;
        }
    }
    // Covers a call without arguments, where the loop never tests the length.
    if (length > kMaxDatagram) {
        return 0;
    }
    begin(buffer, CTRL_PKT_RIXCMD);
    buffer[7] = (uint8_t)args.size();
    size_t at = kRixCommandFixedSize;
    for (const std::string* text : {&hosts, &command}) {
        memcpy(buffer + at, text->data(), text->size());
        at += text->size() + 1;
    }
    for (const auto& a : args) {
        memcpy(buffer + at, a.data(), a.size());
        at += a.size() + 1;
    }
    return finish(buffer, at);
}

bool ParseSyncPacket(const uint8_t* data, size_t length, SyncPacket& out) {
    // The size is tested first because ExtraDataLength reads bytes 5 and 6. The minimum of 18
    // bytes leaves room for an empty name's NUL, which is accepted here although BuildSyncPacket
    // refuses empty names.
    if (length < kHeaderSize || ExtraDataLength(data) < kSyncMinExtra ||
        length < kHeaderSize + kSyncMinExtra) {
        return false;
    }
    out.action = data[7];
    out.fileType = data[8];
    out.frameNumber = (int32_t)getLE32(data + 9);
    uint32_t bits = getLE32(data + 13);
    memcpy(&out.secondsElapsed, &bits, sizeof(bits));
    out.filename = length > kSyncFixedSize ? readText(data + kSyncFixedSize, length - kSyncFixedSize)
                                           : std::string();
    return true;
}

bool ParsePingPacket(const uint8_t* data, size_t length, PingPacket& out) {
    if (length < kHeaderSize) {
        return false;
    }
    const size_t extra = ExtraDataLength(data);
    if (extra < kPingV1Extra || length < kHeaderSize + kPingV1Extra) {
        return false;
    }
    const uint8_t version = data[kPingVersionAt];
    // Version 1 has one exact size and so no ranges. Version 2 ends by byte 221, which leaves at
    // most 221 - 166 = 55 bytes for them.
    if ((version == 1 && extra != kPingV1Extra) || (version == 2 && extra > kPingV2MaxExtra)) {
        return false;
    }
    out.pingVersion = version;
    out.discover = data[kPingDiscoverAt] != 0;
    out.systemType = data[kPingTypeAt];
    out.majorVersion = (uint16_t)(data[kPingMajorAt] << 8 | data[kPingMajorAt + 1]);
    out.minorVersion = (uint16_t)(data[kPingMinorAt] << 8 | data[kPingMinorAt + 1]);
    out.mode = data[kPingModeAt];
    memcpy(out.address, data + kPingAddressAt, 4);
    out.hostName = readText(data + kPingHostNameAt, kPingHostNameWidth);
    out.version = readText(data + kPingVersionTextAt, kPingVersionWidth);
    out.model = readText(data + kPingModelAt, kPingModelWidth);
    out.ranges.clear();
    if (extra > kPingV1Extra) {
        // Version 2 carries the text up to its NUL, later versions a field.
        const size_t available = length - kPingRangesAt;
        out.ranges = readText(data + kPingRangesAt,
                              version == 2 ? available : std::min(available, kPingRangesWidth));
    }
    return true;
}

bool ParsePluginPacket(const uint8_t* data, size_t length, PluginPacket& out) {
    if (length <= kHeaderSize) {
        return false;
    }
    bool terminated = false;
    out.name = readText(data + kHeaderSize, length - kHeaderSize, &terminated);
    if (!terminated || out.name.empty()) {
        return false;
    }
    const size_t at = kHeaderSize + out.name.size() + 1;
    // Borrowed from the datagram, so it is valid only as long as that buffer. When the name's NUL
    // is the last byte, this points just past the end and the length is 0.
    out.data = data + at;
    out.length = length - at;
    return true;
}

bool ParseRixCommandPacket(const uint8_t* data, size_t length, RixCommandPacket& out) {
    if (length < kRixCommandFixedSize) {
        return false;
    }
    const size_t count = data[7];
    size_t at = kRixCommandFixedSize;
    // Reads one text and moves `at` past its NUL. An unterminated text leaves `at` beyond the end,
    // but the false result stops the parse there.
    auto next = [&](std::string& text) {
        if (at >= length) {
            return false;
        }
        bool terminated = false;
        text = readText(data + at, length - at, &terminated);
        at += text.size() + 1;
        return terminated;
    };
    // Lets a caller reuse `out`. After a failure it may still hold the texts read so far.
    out.args.clear();
    if (!next(out.hosts) || !next(out.command)) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        std::string arg;
        if (!next(arg)) {
            return false;
        }
        out.args.push_back(std::move(arg));
    }
    return true;
}

bool ParseCommandPacket(const uint8_t* data, size_t length, std::string& text) {
    if (length <= kHeaderSize || ExtraDataLength(data) == 0) {
        return false;
    }
    // A closing NUL is optional here; without one the text runs to the end of the datagram.
    text = readText(data + kHeaderSize, length - kHeaderSize);
    return true;
}

// ParseSyncPacket does not apply this test, so it is up to the caller. Both slash styles are
// refused on every platform, while dots inside a name, as in "a..b", are allowed.
bool IsPlainSyncName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && !hasNul(name);
}

} // namespace multisync
