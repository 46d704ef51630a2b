/*
 * Turns a token template into the pieces of one UDP datagram and leaves the sending to the shared
 * UDP output. The entry's constructor does the slow work once: it resolves the address, checks
 * port and size, and builds one iovec per piece. Each frame PrepareData then only points the data
 * iovecs at the channel bytes and queues a message, without copying them. That message refers to
 * the entry's own destination and iovecs, so they must not change while it is still being sent.
 */
#include "GenericUDPOutput.h"

#include <arpa/inet.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "Plugins.h"
#include "WarningHolder.h"
#include "common.h"
#include "log.h"

namespace {

class GenericUDPPlugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    GenericUDPPlugin() : RixPlugins::Plugin("GenericUDP") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new GenericUDPOutput(startChannel, channelCount);
    }
};

// The largest payload of one IPv4 UDP datagram.
constexpr size_t kMaxDatagram = 65507;
// sendmmsg refuses a message of more pieces than this.
constexpr size_t kMaxSegments = IOV_MAX;

const char kNoUDPOutput[] = "GenericUDPOutput Requires the UDP outputs to be enabled";

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The low 8 bits of the hexadecimal number at the start of `text`; reading
// stops at the first character that is not a hexadecimal digit.
uint8_t hexByte(const char* text) {
    unsigned value = 0;
    for (; *text; ++text) {
        int d = hexDigit(*text);
        if (d < 0) {
            break;
        }
        // Masking at each digit keeps the last two digits and avoids overflow on long input: "1FF"
        // goes 0x01, 0x1F, 0xFF. Text with no digit at all gives 0.
        value = ((value << 4) | (unsigned)d) & 0xFF;
    }
    return (uint8_t)value;
}

} // namespace

// C linkage keeps the symbol name unmangled, so it can be looked up by name in the loaded library.
extern "C" RixPlugins::Plugin* createPlugin() {
    return new GenericUDPPlugin();
}

// ---------------------------------------------------------------------------
// GenericUDPOutputData

void GenericUDPOutputData::ParseTemplate(const std::string& text, int n,
                                         std::vector<std::vector<uint8_t>>& segments,
                                         std::vector<int>& dataIndexes) {
    segments.clear();
    dataIndexes.clear();
    // A negative count becomes 0 here; a plain cast would turn it into a huge unsigned number.
    const unsigned count = n < 0 ? 0u : (unsigned)n;
    // Three channels make a pixel and a remainder is dropped: 512 channels count as 170 pixels.
    const unsigned pixels = count / 3;
    std::vector<uint8_t> fixed;
    // A two-byte count, low byte first for the upper-case token.
    auto putTwo = [&fixed](unsigned value, bool lowFirst) {
        const uint8_t low = (uint8_t)(value & 0xFF);
        const uint8_t high = (uint8_t)((value >> 8) & 0xFF);
        fixed.push_back(lowFirst ? low : high);
        fixed.push_back(lowFirst ? high : low);
    };
    for (const std::string& token : split(text, ' ')) {
        if (token.empty()) {
            continue;
        }
        // Tested first, so one or two characters are always literal text, even "{", "#A" or "0x".
        // The tests below can therefore read token[1].
        if (token.size() <= 2) {
            fixed.insert(fixed.end(), token.begin(), token.end());
        } else if (token == "{data}") {
            // The fixed bytes gathered so far become a piece of their own, which keeps the
            // template's order. Two data tokens in a row put nothing between them.
            if (!fixed.empty()) {
                segments.push_back(fixed);
                fixed.clear();
            }
            // The index is taken before the empty piece is added, so it names that piece.
            dataIndexes.push_back((int)segments.size());
            segments.emplace_back();
        } else if (token == "{S}" || token == "{s}" || token == "{S1}" || token == "{s1}") {
            fixed.push_back((uint8_t)(count & 0xFF));
        } else if (token == "{S2}" || token == "{s2}") {
            // For 300 channels (0x012C), {S2} adds 2C 01 and {s2} adds 01 2C.
            putTwo(count, token[1] == 'S');
        } else if (token == "{P}" || token == "{p}" || token == "{P1}" || token == "{p1}") {
            fixed.push_back((uint8_t)(pixels & 0xFF));
        } else if (token == "{P2}" || token == "{p2}") {
            putTwo(pixels, token[1] == 'P');
        } else if (token[0] == '{') {
            // An unknown brace token is still sent as its own text, braces included.
            printf("Unknown token -%s-\n", token.c_str());
            fixed.insert(fixed.end(), token.begin(), token.end());
        } else if (token[0] == '0' && token[1] == 'x') {
            fixed.push_back(hexByte(token.c_str() + 2));
        } else if (token[0] == '#') {
            fixed.push_back(hexByte(token.c_str() + 1));
        }
        // Any other longer token adds nothing.
    }
    if (!fixed.empty()) {
        segments.push_back(fixed);
    }
}

GenericUDPOutputData::GenericUDPOutputData(const Json::Value& config) : UDPOutputData(config) {
    tokens = ConfigString(config, "tokens");
    port = ConfigInt(config, "port", 0);
    memset(&destination, 0, sizeof(destination));
    destination.sin_family = AF_INET;

    destination.sin_addr.s_addr = ResolveOrDisable(/*warnWhenInactive=*/true);
    // Read right after the lookup, so the broadcast test depends on the address alone and not on
    // the port and size checks below.
    const bool ok = valid;
    const uint32_t address = destination.sin_addr.s_addr;
    // The address is in network byte order, so octets[3] is the last number of the dotted form on
    // any host: 255 for 192.168.1.255.
    const uint8_t* octets = (const uint8_t*)&address;
    printf("ip: %s    %X\n", ipAddress.c_str(), address);
    printf("fp: %d\n", octets[3]);
    printf("fp2: %d\n", octets[0]);
    // An address that does not parse is not taken for 255.255.255.255.
    broadcast = ok && octets[3] == 255;

    if (port < 1 || port > 65535) {
        Disable("GenericUDP output " + description + " (" + ipAddress + "): port " +
                    std::to_string(port) + " is outside 1-65535 - disabling output");
    }
    destination.sin_port = htons((uint16_t)(port & 0xFFFF));

    ParseTemplate(tokens, channelCount, segments, dataIndexes);
    size_t size = 0;
    for (const auto& s : segments) {
        size += s.size();
    }
    // The channel run counts once per data token. With 300 channels, "0x01 {S2} {data} #FF" gives
    // pieces of 3, 0 and 1 bytes plus one run of 300, so 304 bytes in 3 pieces.
    size += dataIndexes.size() * (size_t)(channelCount < 0 ? 0 : channelCount);
    if (size > kMaxDatagram || segments.size() > kMaxSegments) {
        Disable("GenericUDP output " + description + " (" + ipAddress + "): the template "
                    "makes a datagram of " + std::to_string(size) + " bytes in " +
                    std::to_string(segments.size()) + " pieces, more than " +
                    std::to_string(kMaxDatagram) + " bytes or " +
                    std::to_string(kMaxSegments) + " pieces - disabling output");
        // Emptied so that the iovec list built below is empty too and describes no oversized
        // datagram.
        segments.clear();
        dataIndexes.clear();
    }

    // The iovecs point into the buffers of `segments`, so `segments` must not be changed once this
    // is built.
    iovecs.resize(segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        iovecs[i].iov_base = segments[i].data();
        iovecs[i].iov_len = segments[i].size();
    }
    // The length of a data piece is fixed here; its address stays null until PrepareData has a
    // frame to point at.
    for (int index : dataIndexes) {
        iovecs[(size_t)index].iov_base = nullptr;
        iovecs[(size_t)index].iov_len = (size_t)(channelCount < 0 ? 0 : channelCount);
    }
}

GenericUDPOutputData::~GenericUDPOutputData() {}

bool GenericUDPOutputData::IsPingable() {
    return !broadcast;
}

void GenericUDPOutputData::PrepareData(unsigned char* channelData, UDPOutputMessages& messages) {
    if (!valid || !active) {
        return;
    }
    // Messages are grouped by address without the port, so entries for two ports of one host share
    // a list. Broadcast entries share a single key.
    const uint32_t key = broadcast ? kUDPBroadcastKey : destination.sin_addr.s_addr;
    if (messages.isHeld(key)) {
        return; // still sending an earlier frame that points at these vectors
    }
    // startChannel counts from 1, while the frame buffer counts from 0.
    const int base = startChannel - 1;
    if (!NeedToOutputFrame(channelData, base, 0, channelCount)) {
        ++skippedFrames;
        return;
    }
    // Set again for each queued frame because the buffer may be a different one. The bytes are
    // read when the message is sent, so the buffer must stay intact until then.
    for (int index : dataIndexes) {
        iovecs[(size_t)index].iov_base = channelData + base;
    }
    mmsghdr msg =
        UDPMessage(&destination, iovecs.empty() ? nullptr : iovecs.data(), iovecs.size());
    messages.GetMessages(key).push_back(msg);
    SaveFrame(channelData + base, channelCount);
}

void GenericUDPOutputData::DumpConfig() {}

std::string GenericUDPOutputData::GetOutputTypeString() const {
    return "GenericUDP";
}

// ---------------------------------------------------------------------------
// GenericUDPOutput

GenericUDPOutput::GenericUDPOutput(unsigned int start, unsigned int count)
    : ChannelOutput(start, count) {}

GenericUDPOutput::~GenericUDPOutput() {}

int GenericUDPOutput::Init(Json::Value config) {
    UDPOutput* udp = UDPOutput::INSTANCE;
    if (udp && udp->enabled) {
        // `config` is a by-value copy, so the caller keeps its "type"; the entry and the base
        // class below both see it removed.
        config.removeMember("type");
        // The UDP output owns the entry from here on.
        udp->addOutput(new GenericUDPOutputData(config));
    } else {
        LogErr(VB_CHANNELOUT, "%s\n", kNoUDPOutput);
        WarningHolder::AddWarning(std::string(kNoUDPOutput) + " - nothing is sent to " +
                                  UDPOutputData::ConfigString(config, "address"));
    }
    return ChannelOutput::Init(config);
}

int GenericUDPOutput::Close() {
    return ChannelOutput::Close();
}

// Reports all channels as handled, although the bytes leave through the entry's messages.
int GenericUDPOutput::SendData(unsigned char*) {
    return (int)channelCount;
}

void GenericUDPOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    // The range includes both ends, so 512 channels from 1 are 1 to 512. With no channels the end
    // would fall before the start, hence the test.
    if (channelCount > 0) {
        addRange((int)startChannel, (int)(startChannel + channelCount - 1));
    }
}
