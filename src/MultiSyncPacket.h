#pragma once
/*
 * MultiSync control packets: the byte layout of every datagram players
 * exchange on UDP port 32320, built and parsed without any of the daemon's
 * state, so that each layout is tested byte for byte on its own.
 *
 * Builders write into a caller's buffer that they zero first, so every byte
 * they do not write is 0 on the wire. They return the datagram length, or 0
 * when the packet is refused: a packet that would not fit one 1,500-byte
 * datagram is never cut, since a remote would act on a different name or
 * command than the one meant.
 *
 * Parsers take a received datagram of `length` bytes and never read past it;
 * text fields end at their first NUL, at the field's width or at the end of
 * the datagram, whichever comes first.
 */

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The 7-byte header at the start of every control packet.
struct ControlPkt {
    char fourCC[4];        // "RIXD"
    uint8_t pktType;       // CTRL_PKT_*
    uint16_t extraDataLen; // little-endian: the bytes after the header
} __attribute__((packed));
static_assert(sizeof(ControlPkt) == 7, "the control header is 7 bytes on the wire");

namespace multisync {

constexpr uint16_t kPort = 32320;
constexpr const char* kMulticastGroup = "239.82.73.88";
constexpr size_t kHeaderSize = sizeof(ControlPkt);
// Senders build in a buffer this large; no packet they send exceeds
// kMaxDatagram, which is what receivers read per datagram (an Ethernet MTU).
constexpr size_t kSendBufferSize = 2048;
constexpr size_t kMaxDatagram = 1500;

enum PacketType : uint8_t {
    CTRL_PKT_CMD = 0,
    CTRL_PKT_SYNC = 1,
    CTRL_PKT_BLANK = 3,
    CTRL_PKT_PING = 4,
    CTRL_PKT_PLUGIN = 5,
    CTRL_PKT_RIXCMD = 6,
};

enum SyncAction : uint8_t {
    SYNC_PKT_START = 0,
    SYNC_PKT_STOP = 1,
    SYNC_PKT_SYNC = 2,
    SYNC_PKT_OPEN = 3,
};

enum SyncFileType : uint8_t {
    SYNC_FILE_SEQ = 0,
    SYNC_FILE_MEDIA = 1,
};

// Sync packet: action (7), file type (8), frame (9..12), seconds (13..16),
// name (17..) with its NUL.
constexpr size_t kSyncFixedSize = 17;
constexpr size_t kSyncMinExtra = 11;

// Ping: sizes after the header of each version, and the field widths.
constexpr size_t kPingV1Extra = 169;
constexpr size_t kPingV2MaxExtra = 214;
constexpr size_t kPingV3Extra = 294;
constexpr size_t kPingHostNameWidth = 65;
constexpr size_t kPingVersionWidth = 41;
constexpr size_t kPingModelWidth = 41;
constexpr size_t kPingRangesWidth = 120;

// What a receiver makes of a datagram's first bytes, in the order the
// checks are made.
enum class HeaderCheck {
    Morvek,    // first byte 0x55 or 0xCC: the controller configuration protocol
    TooShort,  // fewer than 7 bytes
    BadMagic,  // no "RIXD"
    BadLength, // length is not the extra data length + 7
    Ok,
};
bool IsMorvekDatagram(const uint8_t* data, size_t length);
HeaderCheck CheckHeader(const uint8_t* data, size_t length);
// Callers have checked that length >= kHeaderSize.
uint16_t ExtraDataLength(const uint8_t* data);

// Writes "RIXD" and zeroes the type and the extra data length.
void InitControlPacket(ControlPkt* pkt);

struct SyncPacket {
    uint8_t action = 0;
    uint8_t fileType = 0;
    int32_t frameNumber = 0;
    float secondsElapsed = 0.0f;
    std::string filename;
};

struct PingPacket {
    uint8_t pingVersion = 3;
    bool discover = false;
    uint8_t systemType = 0;
    uint16_t majorVersion = 0;
    uint16_t minorVersion = 0;
    uint8_t mode = 0;
    uint8_t address[4] = {0, 0, 0, 0}; // dotted order
    std::string hostName;
    std::string version;
    std::string model;
    std::string ranges;
};

struct PluginPacket {
    std::string name;
    const uint8_t* data = nullptr; // inside the parsed datagram
    size_t length = 0;
};

struct RixCommandPacket {
    std::string hosts;
    std::string command;
    std::vector<std::string> args;
};

// ---- builders: length of the datagram, 0 when refused -----------------------
// `buffer` must hold kSendBufferSize bytes.
size_t BuildSyncPacket(uint8_t* buffer, uint8_t action, uint8_t fileType, int32_t frame,
                       float seconds, const std::string& filename);
size_t BuildBlankPacket(uint8_t* buffer);
// Always version 3; texts longer than their fields are shortened to fit.
size_t BuildPingPacket(uint8_t* buffer, const PingPacket& ping);
size_t BuildPluginPacket(uint8_t* buffer, const std::string& name, const uint8_t* data,
                         size_t length);
// More than 255 arguments are refused: the count is one byte.
size_t BuildRixCommandPacket(uint8_t* buffer, const std::string& hosts, const std::string& command,
                             const std::vector<std::string>& args);

// ---- parsers: false when the packet breaks its type's rules ----------------
// Each takes a datagram whose header passed CheckHeader.
bool ParseSyncPacket(const uint8_t* data, size_t length, SyncPacket& out);
bool ParsePingPacket(const uint8_t* data, size_t length, PingPacket& out);
// The plug-in name must end with a NUL inside the datagram.
bool ParsePluginPacket(const uint8_t* data, size_t length, PluginPacket& out);
// Every text, and as many arguments as the count promises, must end with a
// NUL inside the datagram.
bool ParseRixCommandPacket(const uint8_t* data, size_t length, RixCommandPacket& out);
// The legacy command text: a non-zero extra data length.
bool ParseCommandPacket(const uint8_t* data, size_t length, std::string& text);

// A sync name a remote may act on: a plain file name, no directory part.
bool IsPlainSyncName(const std::string& name);

} // namespace multisync
