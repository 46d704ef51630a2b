// Control packets byte for byte: golden vectors written from the wire
// layout, and the receiver's rules on malformed datagrams.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MultiSyncPacket.h"

using namespace multisync;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes built(size_t n, const uint8_t* buffer) {
    return Bytes(buffer, buffer + n);
}

// The length goes low byte first and counts only what follows the seven header bytes, so 294
// (0x0126) becomes 0x26, 0x01. It is passed in rather than computed, which lets a test promise a
// length that the datagram does not have.
Bytes header(uint8_t type, uint16_t extra) {
    return {'R', 'I', 'X', 'D', type, (uint8_t)(extra & 0xFF), (uint8_t)(extra >> 8)};
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The terminating NUL is part of the result: "show.mseqx" gives 11 bytes, and an empty string
// still gives one zero byte.
Bytes text(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// A ping of `extra` bytes after the header, of `version`, with recognisable
// fields.
Bytes ping(uint8_t version, size_t extra, const std::string& ranges = "") {
    Bytes b = header(CTRL_PKT_PING, (uint16_t)extra);
    b.resize(7 + extra, 0);
    b[7] = version;
    // The major version sits at 10 and 11 and the minor at 12 and 13, high byte first, the
    // opposite order to the header's length field.
    b[10] = 0;
    b[11] = 7;
    b[13] = 2;
    b[14] = 6;
    memcpy(&b[19], "host", 4);
    if (!ranges.empty()) {
        // The copy is cut to the room behind offset 166: with 180 extra bytes the datagram has
        // 187, leaving 21. The subtraction is unsigned, so a caller that passes ranges needs an
        // extra of at least 159, or the limit wraps to a huge number.
        memcpy(&b[166], ranges.data(), std::min(ranges.size(), extra + 7 - 166));
    }
    return b;
}

} // namespace

TEST(MultiSyncPacket, SyncPacketsMatchTheWireLayout) {
    uint8_t buffer[kSendBufferSize];
    // A non-zero fill makes any byte the builder fails to clear show up in the loop below.
    memset(buffer, 0xAA, sizeof(buffer));
    // A 10-byte name: 28 bytes, extra data length 21.
    size_t n = BuildSyncPacket(buffer, SYNC_PKT_SYNC, SYNC_FILE_SEQ, 0x01020304, 1.5f, "show.mseqx");
    // After the header come action, file type, four bytes of frame number and four of float, then
    // the name: 1 + 1 + 4 + 4 + 11 = 21. The float 1.5 is 0x3FC00000, stored low byte first.
    const Bytes expected = cat(cat(header(CTRL_PKT_SYNC, 21),
                                   {2, 0, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0xC0, 0x3F}),
                               text("show.mseqx"));
    ASSERT_EQ(n, 28u);
    EXPECT_EQ(built(n, buffer), expected);
    EXPECT_EQ(buffer[5], 0x15);
    EXPECT_EQ(buffer[6], 0x00);
    // The buffer is zeroed first: nothing of the old contents remains.
    for (size_t i = n; i < kSendBufferSize; ++i) {
        ASSERT_EQ(buffer[i], 0) << i;
    }

    // Negative frames are two's complement, little-endian.
    n = BuildSyncPacket(buffer, SYNC_PKT_OPEN, SYNC_FILE_MEDIA, -2, 0.0f, "a.mp3");
    EXPECT_EQ(built(n, buffer),
              cat(cat(header(CTRL_PKT_SYNC, 16), {3, 1, 0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}),
                  text("a.mp3")));

    SyncPacket p;
    // The parser reads the handwritten vector, not the buffer, which by now holds the second
    // packet. Builder and parser therefore cannot hide a shared layout mistake from each other.
    ASSERT_TRUE(ParseSyncPacket(expected.data(), expected.size(), p));
    EXPECT_EQ(p.action, SYNC_PKT_SYNC);
    EXPECT_EQ(p.fileType, SYNC_FILE_SEQ);
    EXPECT_EQ(p.frameNumber, 0x01020304);
    EXPECT_EQ(p.secondsElapsed, 1.5f);
    EXPECT_EQ(p.filename, "show.mseqx");
}

TEST(MultiSyncPacket, RefusedRatherThanCut) {
    uint8_t buffer[kSendBufferSize];
    // The largest name that fits 1,500 bytes, and one more.
    const std::string fits(kMaxDatagram - 18, 'n');
    // The 18 bytes taken off are the header (7), the fixed sync fields (10) and the name's NUL
    // (1). A return of 0 is how the builders report a refusal.
    EXPECT_EQ(BuildSyncPacket(buffer, 0, 0, 0, 0, fits), kMaxDatagram);
    EXPECT_EQ(BuildSyncPacket(buffer, 0, 0, 0, 0, fits + "n"), 0u);
    EXPECT_EQ(BuildSyncPacket(buffer, 0, 0, 0, 0, ""), 0u);
    // The explicit length of 3 keeps the inner NUL in the string; without it the constructor would
    // stop at "a" and the case would test an ordinary name.
    EXPECT_EQ(BuildSyncPacket(buffer, 0, 0, 0, 0, std::string("a\0b", 3)), 0u);

    // Header (7) plus "p" and its NUL (2) leave 1491 bytes of data, so one more letter in the name
    // passes the limit.
    const Bytes data(kMaxDatagram - 7 - 2, 0x5A);
    EXPECT_EQ(BuildPluginPacket(buffer, "p", data.data(), data.size()), kMaxDatagram);
    EXPECT_EQ(BuildPluginPacket(buffer, "pp", data.data(), data.size()), 0u);
    EXPECT_EQ(BuildPluginPacket(buffer, "", data.data(), 1), 0u);

    // Taken off are the header with the argument count (8), the empty host list's NUL (1), "c"
    // with its NUL (2) and the argument's own NUL (1).
    const std::string arg(kMaxDatagram - 8 - 1 - 2 - 1, 'x');
    EXPECT_EQ(BuildRixCommandPacket(buffer, "", "c", {arg}), kMaxDatagram);
    EXPECT_EQ(BuildRixCommandPacket(buffer, "h", "c", {arg}), 0u);
    // Size is not the reason here, as the packet would need only 267 bytes. The argument count is
    // a single byte and cannot hold 256.
    EXPECT_EQ(BuildRixCommandPacket(buffer, "", "c", std::vector<std::string>(256, "")), 0u);
}

TEST(MultiSyncPacket, BlankPluginAndCommandPackets) {
    uint8_t buffer[kSendBufferSize];
    size_t n = BuildBlankPacket(buffer);
    EXPECT_EQ(built(n, buffer), header(CTRL_PKT_BLANK, 0));
    EXPECT_EQ(CheckHeader(buffer, n), HeaderCheck::Ok);

    // The zero in the middle checks that plugin data is measured by length and does not end at a
    // NUL as the name does.
    const uint8_t data[] = {1, 0, 2};
    n = BuildPluginPacket(buffer, "plug", data, sizeof(data));
    Bytes plugin = cat(cat(header(CTRL_PKT_PLUGIN, 8), text("plug")), {1, 0, 2});
    EXPECT_EQ(built(n, buffer), plugin);
    PluginPacket pp;
    ASSERT_TRUE(ParsePluginPacket(plugin.data(), plugin.size(), pp));
    EXPECT_EQ(pp.name, "plug");
    EXPECT_EQ(Bytes(pp.data, pp.data + pp.length), Bytes({1, 0, 2}));

    // An empty host list is a single NUL at 8, the command from 9.
    n = BuildRixCommandPacket(buffer, "", "Volume Set", {"40", ""});
    // The payload is count (1), hosts (1), command (11), "40" (3) and the empty argument (1), 17
    // in all. The trailing empty argument is counted and must survive parsing.
    Bytes command =
        cat(cat(cat(cat(header(CTRL_PKT_RIXCMD, 17), {2}), text("")), text("Volume Set")),
            cat(text("40"), text("")));
    EXPECT_EQ(built(n, buffer), command);
    EXPECT_EQ(buffer[8], 0);
    EXPECT_EQ(buffer[9], 'V');
    RixCommandPacket rc;
    ASSERT_TRUE(ParseRixCommandPacket(command.data(), command.size(), rc));
    EXPECT_EQ(rc.hosts, "");
    EXPECT_EQ(rc.command, "Volume Set");
    EXPECT_EQ(rc.args, (std::vector<std::string>{"40", ""}));

    n = BuildRixCommandPacket(buffer, "a,10.0.0.1", "c", {});
    // The same result object is reused, so the two arguments of the previous packet must be gone
    // after parsing one that has none.
    ASSERT_TRUE(ParseRixCommandPacket(buffer, n, rc));
    EXPECT_EQ(rc.hosts, "a,10.0.0.1");
    EXPECT_TRUE(rc.args.empty());
}

TEST(MultiSyncPacket, PingVersion3AndOlderVersions) {
    uint8_t buffer[kSendBufferSize];
    PingPacket p;
    p.discover = true;
    p.systemType = 0xC3;
    p.majorVersion = 7;
    p.minorVersion = 2;
    p.mode = 6;
    p.address[0] = 192;
    p.address[1] = 0;
    p.address[2] = 2;
    p.address[3] = 1;
    p.hostName = std::string(80, 'h'); // longer than its field
    p.version = "7.2";
    p.model = "Board";
    p.ranges = "0-511,1024-1535";
    size_t n = BuildPingPacket(buffer, p);
    ASSERT_EQ(n, 301u);
    EXPECT_EQ(built(7, buffer), header(CTRL_PKT_PING, 294));
    EXPECT_EQ(built(8, buffer + 7), Bytes({3, 1, 0xC3, 0x00, 0x07, 0x00, 0x02, 6}));
    EXPECT_EQ(built(4, buffer + 15), Bytes({192, 0, 2, 1}));
    // The host field spans 19 to 83: 64 characters and a NUL. The 80-character name is cut to fit,
    // whereas an oversized sync name is refused.
    EXPECT_EQ(buffer[19 + 63], 'h');
    EXPECT_EQ(buffer[83], 0) << "the host name keeps its NUL";
    EXPECT_EQ(std::string((char*)buffer + 84), "7.2");
    EXPECT_EQ(std::string((char*)buffer + 125), "Board");
    EXPECT_EQ(std::string((char*)buffer + 166), "0-511,1024-1535");
    // The ranges field takes 120 bytes from 166, so 286 is the first byte behind it, and the last
    // 15 bytes stay zero.
    for (size_t i = 286; i < 301; ++i) {
        EXPECT_EQ(buffer[i], 0) << i;
    }
    PingPacket back;
    ASSERT_TRUE(ParsePingPacket(buffer, n, back));
    EXPECT_EQ(back.majorVersion, 7);
    EXPECT_EQ(back.minorVersion, 2);
    EXPECT_EQ(back.mode, 6);
    EXPECT_EQ(back.hostName, std::string(64, 'h'));
    EXPECT_EQ(back.ranges, "0-511,1024-1535");
    EXPECT_TRUE(back.discover);

    // A full 120-character ranges field has no NUL of its own.
    p.ranges = std::string(130, '1');
    n = BuildPingPacket(buffer, p);
    ASSERT_TRUE(ParsePingPacket(buffer, n, back));
    EXPECT_EQ(back.ranges, std::string(120, '1'));

    // Sizes are 7 plus the extra length: version 1 is accepted at 176 bytes but not 177, version 2
    // at 176, 187 and 221 but not 222.
    struct Case {
        Bytes datagram;
        bool ok;
        std::string ranges;
        const char* what;
    } cases[] = {
        {ping(1, 169), true, "", "version 1 of 176 bytes"},
        {ping(1, 170), false, "", "version 1 of 177 bytes"},
        {ping(1, 168), false, "", "too short for any version"},
        {ping(2, 169), true, "", "version 2 without ranges"},
        {ping(2, 214, "0-9"), true, "0-9", "version 2 with ranges"},
        {ping(2, 215), false, "", "version 2 too long"},
        {ping(2, 180, std::string(30, '5')), true, std::string(7 + 180 - 166, '5'),
         "version 2 ranges up to the datagram's end"},
        {ping(3, 400, "1-2"), true, "1-2", "later versions have no upper bound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The header must pass first, so that a refusal in the next step can only come from the
        // ping parser's own size rules.
        ASSERT_EQ(CheckHeader(c.datagram.data(), c.datagram.size()), HeaderCheck::Ok);
        PingPacket got;
        ASSERT_EQ(ParsePingPacket(c.datagram.data(), c.datagram.size(), got), c.ok);
        if (c.ok) {
            EXPECT_EQ(got.ranges, c.ranges);
            EXPECT_EQ(got.hostName, "host");
            EXPECT_EQ(got.majorVersion, 7);
        }
    }
}

TEST(MultiSyncPacket, HeaderChecksInOrder) {
    // A lone 0xCC is recognised although it is shorter than a header, so the first byte is judged
    // before the minimum length, and emptiness before either.
    struct Case {
        Bytes datagram;
        HeaderCheck check;
        const char* what;
    } cases[] = {
        {{0x55, 'R', 'I', 'X', 'D'}, HeaderCheck::Morvek, "controller protocol 0x55"},
        {{0xCC}, HeaderCheck::Morvek, "controller protocol 0xCC"},
        {{}, HeaderCheck::TooShort, "empty"},
        {{'R', 'I', 'X', 'D', 3, 0}, HeaderCheck::TooShort, "6 bytes"},
        {{'R', 'I', 'X', 'E', 3, 0, 0}, HeaderCheck::BadMagic, "wrong magic"},
        {header(CTRL_PKT_BLANK, 1), HeaderCheck::BadLength, "one byte promised, none sent"},
        {cat(header(CTRL_PKT_BLANK, 0), {0}), HeaderCheck::BadLength, "one byte too many"},
        {header(CTRL_PKT_BLANK, 0), HeaderCheck::Ok, "a 7-byte blank packet"},
        {header(9, 0), HeaderCheck::Ok, "unknown types pass the header"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckHeader(c.datagram.data(), c.datagram.size()), c.check) << c.what;
    }
}

TEST(MultiSyncPacket, MalformedPayloadsAreRefused) {
    SyncPacket s;
    // Ten bytes hold the fixed fields but no byte of the name, one short of the minimum.
    Bytes shortSync = cat(header(CTRL_PKT_SYNC, 10), Bytes(10, 0));
    EXPECT_FALSE(ParseSyncPacket(shortSync.data(), shortSync.size(), s));
    // Exactly 11 bytes: an unterminated empty name.
    Bytes minimal = cat(header(CTRL_PKT_SYNC, 11), Bytes(11, 0));
    ASSERT_TRUE(ParseSyncPacket(minimal.data(), minimal.size(), s));
    EXPECT_EQ(s.filename, "");
    // A name without NUL ends at the datagram's end.
    Bytes open = cat(header(CTRL_PKT_SYNC, 13), Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'});
    ASSERT_TRUE(ParseSyncPacket(open.data(), open.size(), s));
    EXPECT_EQ(s.filename, "abc");

    PluginPacket p;
    // Unlike a sync file name, a plugin name must have its NUL, since that is what separates it
    // from the data.
    Bytes noNul = cat(header(CTRL_PKT_PLUGIN, 3), {'a', 'b', 'c'});
    EXPECT_FALSE(ParsePluginPacket(noNul.data(), noNul.size(), p));
    Bytes empty = header(CTRL_PKT_PLUGIN, 0);
    EXPECT_FALSE(ParsePluginPacket(empty.data(), empty.size(), p));
    Bytes nameOnly = cat(header(CTRL_PKT_PLUGIN, 2), text("a"));
    ASSERT_TRUE(ParsePluginPacket(nameOnly.data(), nameOnly.size(), p));
    EXPECT_EQ(p.length, 0u);

    RixCommandPacket c;
    // The count says three arguments, but the payload ends right after the command.
    Bytes promises = cat(cat(cat(header(CTRL_PKT_RIXCMD, 6), {3}), text("")), text("cmd"));
    EXPECT_FALSE(ParseRixCommandPacket(promises.data(), promises.size(), c));
    // The command runs into the datagram's end without a NUL, which is refused here.
    Bytes unterminated = cat(cat(header(CTRL_PKT_RIXCMD, 4), {0}), {0, 'c', 'm'});
    EXPECT_FALSE(ParseRixCommandPacket(unterminated.data(), unterminated.size(), c));

    std::string legacy;
    Bytes zero = header(CTRL_PKT_CMD, 0);
    EXPECT_FALSE(ParseCommandPacket(zero.data(), zero.size(), legacy));
    Bytes one = cat(header(CTRL_PKT_CMD, 3), text("ab"));
    ASSERT_TRUE(ParseCommandPacket(one.data(), one.size(), legacy));
    EXPECT_EQ(legacy, "ab");
}

TEST(MultiSyncPacket, PlainSyncNames) {
    // Dots are refused only when they make up the whole name, so leading or trailing ones within a
    // longer name pass.
    for (const char* ok : {"show.mseq", "a b.mp3", "..x", "x.."}) {
        EXPECT_TRUE(IsPlainSyncName(ok)) << ok;
    }
    // Either kind of slash is enough for refusal, wherever it stands; the last entry contains a
    // single backslash.
    for (const char* bad : {"", ".", "..", "../settings", "sub/show.mseq", "/etc/passwd", "a\\b"}) {
        EXPECT_FALSE(IsPlainSyncName(bad)) << bad;
    }
}
