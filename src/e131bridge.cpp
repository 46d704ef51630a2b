/*
 * Receives lighting channel data over UDP as E1.31, Art-Net or DDP and hands it to the global
 * sequence with an expiry time. Initialisation loads the universe list, opens sockets and
 * registers callbacks keyed by descriptor; a callback then drains its socket in batches into one
 * shared receive area and parses each datagram. E1.31 and Art-Net data find their channels through
 * the universe list, while DDP carries its own channel offset. A callback returns true when output
 * should run at once: after a sync, a push or the first data following a quiet spell. Without
 * loaded inputs the callbacks only warn about senders.
 */
#include "e131bridge.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "Sequence.h"
#include "WarningHolder.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "log.h"
#include "settings.h"

#ifndef SO_NO_CHECK
#define SO_NO_CHECK 11
#endif

std::vector<UniverseEntry> InputUniverses;
// Bounds the scan in findUniverse, so it has to match the size of InputUniverses. The loader sets
// it to 0 first and to the real size only once the list is complete.
int InputUniverseCount = 0;

namespace {

constexpr uint16_t kE131Port = 5568;
constexpr uint16_t kArtNetPort = 6454;
constexpr uint16_t kDdpPort = 4048;

constexpr int kMaxUniverse = 65535;
// Marks a universe that has not been found yet. A failed lookup is not stored, so -1 does not
// appear in the cache and an unconfigured universe is searched for again with each packet.
constexpr int kUncached = 0x00FFFFFF;
constexpr int kMaxChannel = (int)RIX_CHANNEL_COUNT; // 8,388,608 channels

// One receive call takes up to this many datagrams of at most one MTU each.
constexpr int kMsgCount = 48;
// Datagrams of up to 1500 bytes fit whole. A longer one is flagged as truncated by the kernel,
// counted as an error and not parsed.
constexpr size_t kSlotSize = 1500;
// A handler returns to the loop after this many full batches even while a
// sender keeps the socket busy; epoll calls it again at once.
constexpr int kMaxBatchesPerCall = 256;
// Senders remembered per warning pass; more are warned about next time.
constexpr size_t kMaxWarnSenders = 64;

// E1.31 (root layer + framing layer + DMP layer up to the start code).
constexpr size_t kE131RootVectorByte = 21; // last byte of the root vector
// The vector byte sits at offset 21, so 22 bytes are the least that allow the packet kind to be
// read.
constexpr size_t kE131MinRoot = kE131RootVectorByte + 1;
constexpr size_t kE131DataHeader = 126;   // data follow the start code
constexpr size_t kE131ExtendedSize = 49;  // sync packet: root + framing + universe
constexpr uint8_t kE131VectorData = 4;
constexpr uint8_t kE131VectorExtended = 8;
constexpr uint8_t kE131ExtendedSync = 1;

// Art-Net.
constexpr size_t kArtNetHeader = 12; // ID, opcode, protocol version
constexpr size_t kArtNetDmxHeader = 18;
constexpr uint8_t kArtNetVersion = 14;
constexpr int kOpPoll = 0x2000;
constexpr int kOpPollReply = 0x2100;
constexpr int kOpDmx = 0x5000;
constexpr int kOpSync = 0x5200;
constexpr size_t kPollReplySize = 240;

// DDP.
constexpr size_t kDdpHeader = 10;
// The optional time code adds four bytes between the fixed header and the data.
constexpr size_t kDdpTimeCodeHeader = 14;
constexpr uint8_t kDdpPush = 0x01;
constexpr uint8_t kDdpQuery = 0x02;
constexpr uint8_t kDdpTimeCode = 0x10;
constexpr uint8_t kDdpDefaultId = 1;

const char kArtNetId[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};

// Maps a universe number to its index in InputUniverses. Static storage starts as zeros, which
// would read as index 0, so the table must be filled with kUncached before the first lookup and
// again whenever the list is reloaded.
int UniverseCache[kMaxUniverse + 1];
// Collects the packets and bytes of all universes that are not configured; they are reported
// together as one "Ignored" row.
UniverseEntry unknownUniverse;

int e131SyncPackets = 0;
int e131Errors = 0;
int artNetErrors = 0;
int ddpPacketsReceived = 0;
int ddpErrors = 0;
// Zero means that no numbered DDP packet has been seen, which works because the numbers in use run
// from 1 to 15.
int ddpLastSequence = 0;
// Starts high and its partner below starts at 0, so the first packet sets both ends of the range.
// Both hold channel numbers counted from 1.
unsigned int ddpMinChannel = 0x0FFFFFFF;
unsigned int ddpMaxChannel = 0;
uint64_t ddpBytesReceived = 0;

bool bridgeDataReceived = false;
uint64_t last_packet_time = (uint64_t)GetTimeMS();
// Milliseconds that stored data stay valid after arrival. The "timeout" of an enabled universe
// input replaces it; without that key the current value stays.
int64_t expireOffSet = 1000;

int bridgeSock = -1;
int ddpSock = -1;
int artnetSock = -1;

// Keyed by the 16-bit opcode. Handlers get no length argument, which is why the dispatcher leaves
// it in artNetLength and clears the rest of the slot.
std::map<int, std::function<bool(unsigned char*, long long)>> ArtNetOpcodeHandlers;
// Received length of the Art-Net datagram being dispatched (main thread).
size_t artNetLength = 0;

// The receive area: fixed slots, filled by one recvmmsg call.
struct ReceiveArea {
    // The slots lie back to back, and AddWarningForProtocol depends on that to turn a buffer
    // address into a slot number.
    unsigned char buffers[kMsgCount][kSlotSize];
    struct mmsghdr msgs[kMsgCount];
    struct iovec iovecs[kMsgCount];
    struct sockaddr_in addresses[kMsgCount];

    // Must run once before the first receive. The pointers set here stay valid because the area is
    // static and does not move, so later calls need only rearm().
    void prepare() {
        memset(msgs, 0, sizeof(msgs));
        for (int i = 0; i < kMsgCount; ++i) {
            iovecs[i].iov_base = buffers[i];
            iovecs[i].iov_len = kSlotSize;
            msgs[i].msg_hdr.msg_iov = &iovecs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &addresses[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(addresses[i]);
        }
    }
    // Restores the name lengths the kernel overwrote.
    void rearm() {
        for (int i = 0; i < kMsgCount; ++i) {
            // On return the kernel puts the actual address length here. Left alone, that value
            // would be taken as the room available for the next sender's address.
            msgs[i].msg_hdr.msg_namelen = sizeof(addresses[i]);
            msgs[i].msg_hdr.msg_flags = 0;
        }
    }
};
// All three input sockets share this one area, so receiveAll calls must not overlap, and a packet
// handler must not start another receive. Buffer contents last only until the next batch is read.
ReceiveArea receiveAreaStorage;
ReceiveArea* const receiveArea = &receiveAreaStorage;

// ---- small helpers ----------------------------------------------------------

void closeSocket(int& fd) {
    if (fd >= 0) {
        close(fd);
        // The -1 makes a second close harmless and lets the initialisation code, which opens only
        // sockets below 0, open this one again.
        fd = -1;
    }
}

// A socket that cannot be had is reported and left closed: the daemon runs
// on without that input.
void reportSocketFailure(const char* protocol, uint16_t port, const char* what, int error) {
    LogErr(VB_E131BRIDGE, "%s input on UDP port %d unavailable: %s failed: %s\n", protocol,
           (int)port, what, strerror(error));
    WarningHolder::AddWarning(std::string(protocol) + " input unavailable: UDP port " +
                              std::to_string(port) + " could not be opened (" + strerror(error) +
                              ")");
}

// A non-blocking IPv4 datagram socket bound to `port` on all addresses, -1
// (reported) when that fails.
int openInputSocket(const char* protocol, uint16_t port, bool broadcast) {
    // Non-blocking, so that a callback cannot stall the loop that serves the other inputs, and
    // close-on-exec, so that child programs do not inherit the port.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reportSocketFailure(protocol, port, "socket", errno);
        return -1;
    }
    // Needed by the Art-Net socket, which also sends: without SO_BROADCAST the kernel refuses the
    // poll replies addressed to 255.255.255.255. Failures of these options are not fatal, since
    // receiving works without them.
    if (broadcast) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
        setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on));
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(fd, (struct sockaddr*)&addr, sizeof(addr)) < 0) {
        // Saved first because close() may overwrite errno before the failure is reported.
        int error = errno;
        close(fd);
        reportSocketFailure(protocol, port, "bind", error);
        return -1;
    }
    return fd;
}

// Asks for room for two frames of the socket's input: the kernel's default
// holds only a few hundred datagrams, a large rig sends thousands in one
// burst. The kernel charges each datagram its whole buffer, so a datagram
// counts as one slot of kDatagramCost whatever its size. The buffer is only
// ever raised; the forced form works for root beyond the system's maximum.
constexpr uint64_t kDatagramCost = 2048;

void sizeReceiveBuffer(int fd, const char* protocol, uint64_t datagramsPerFrame) {
    // A closed socket is accepted and ignored, so the caller can pass all three descriptors
    // without checking which ones opened.
    if (fd < 0 || datagramsPerFrame == 0) {
        return;
    }
    int current = 0;
    socklen_t len = sizeof(current);
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &len);
    // With 100 universes plus one sync this gives 2 * 101 * 2048 = 413,696 bytes. The upper limit
    // leaves room for the kernel to double the value within an int.
    const int wanted = (int)std::min<uint64_t>(2 * datagramsPerFrame * kDatagramCost, INT32_MAX / 2);
    // The kernel reports twice what it was asked for (its own overhead).
    if (current / 2 >= wanted) {
        return;
    }
    // The forced form needs the CAP_NET_ADMIN capability. The plain form still succeeds without
    // it, but the kernel silently cuts the size to the system limit, so the result is read back
    // below.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof(wanted)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof(wanted));
    }
    int granted = 0;
    len = sizeof(granted);
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len);
    if (granted / 2 < wanted) {
        LogWarn(VB_E131BRIDGE, "%s input: receive buffer of %d bytes granted, %d asked for\n",
                protocol, granted / 2, wanted);
    } else {
        LogDebug(VB_E131BRIDGE, "%s input: receive buffer of %d bytes\n", protocol, wanted);
    }
}

// One IPv4 address of an interface. An interface with several addresses gives several entries with
// the same name and index.
struct Interface {
    std::string name;
    struct in_addr address;
    unsigned int index;
};

std::vector<Interface> ipv4Interfaces() {
    std::vector<Interface> out;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        LogWarn(VB_E131BRIDGE, "getifaddrs() failed: %s\n", strerror(errno));
        return out;
    }
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
        // ifa_addr may be null for an interface without an address, so it is tested before the
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) {
            continue;
        }
        Interface item;
        item.name = i->ifa_name;
        item.address = ((struct sockaddr_in*)i->ifa_addr)->sin_addr;
        item.index = if_nametoindex(i->ifa_name);
        out.push_back(item);
    }
    freeifaddrs(list);
    return out;
}

std::string dotted(struct in_addr a) {
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

// ---- the universe list ------------------------------------------------------

// The index of `universe` in InputUniverses, or -1.
int findUniverse(int universe) {
    if (universe < 0 || universe > kMaxUniverse) {
        return -1;
    }
    // The cached index is used without comparing it with the list again; it is right only as long
    // as InputUniverses keeps its order.
    int cached = UniverseCache[universe];
    if (cached != kUncached) {
        return cached;
    }
    // The first match wins. If a universe is configured twice, only the earlier entry receives
    // data and counts packets.
    for (int i = 0; i < InputUniverseCount; ++i) {
        if (InputUniverses[(size_t)i].universe == universe) {
            UniverseCache[universe] = i;
            return i;
        }
    }
    return -1;
}

// The configured range of a universe, cut to the channel buffer: false when
// nothing of it lies inside.
bool bufferRange(int64_t start0, int64_t count, int& outStart, int& outCount) {
    // start0 counts from 0. With 8,388,608 channels, a start of 8,388,600 and a count of 512 keep
    // 8 channels, while a start of 8,388,608 is rejected.
    if (start0 < 0 || start0 >= kMaxChannel || count <= 0) {
        return false;
    }
    outStart = (int)start0;
    outCount = (int)std::min<int64_t>(count, kMaxChannel - start0);
    return true;
}

void storeRange(const unsigned char* data, int64_t start0, int64_t count, long long now) {
    int start = 0, length = 0;
    // Data are dropped without an error when there is no sequence object or the range lies outside
    // the buffer; the callers still count the packet as received.
    if (!sequence || !bufferRange(start0, count, start, length)) {
        return;
    }
    sequence->SetBridgeData(data, start, length, (uint64_t)(now + expireOffSet));
}

// E1.31 and Art-Net share the sequence check: a universe's first packet sets
// the number; 255 may be followed by 0 or 1.
void checkSequence(UniverseEntry& u, int number) {
    // Must be called before packetsReceived is raised, because a count of 0 is what identifies the
    // first packet.
    if (u.packetsReceived) {
        if (u.lastSequenceNumber == 255) {
            if (number > 1) {
                u.errorPackets++;
            }
        } else if (number != u.lastSequenceNumber + 1) {
            // A gap counts as one error however many packets it spans: 7 followed by 9 adds one,
            // and so does 7 followed by 20. The new number then becomes the reference, so a single
            // gap is not counted twice.
            u.errorPackets++;
        }
    }
    u.lastSequenceNumber = number;
}

uint32_t lowTwelveBits(const unsigned char* p) {
    // The upper four bits of the first byte are dropped, as E1.31 keeps flags there: 0x72 0x6E
    // gives 0x26E, or 622.
    return (uint32_t)((p[0] & 0x0F) << 8 | p[1]);
}

// Takes the length the sender declared, not the bytes that arrived. For E1.31 that is the length
// of the root layer, so the count includes protocol headers; for Art-Net it is the data length.
void countUnconfigured(const unsigned char* lengthBytes) {
    unknownUniverse.packetsReceived++;
    unknownUniverse.bytesReceived += lowTwelveBits(lengthBytes);
}

// ---- E1.31 ------------------------------------------------------------------

bool Bridge_StoreData(unsigned char* bridgeBuffer, size_t length, long long now) {
    // Each length check comes before the first read it covers: 22 bytes for the vector, 126 for a
    // data packet and 49 for an extended one. Bytes past the received length would be left over
    // from an earlier datagram in the same slot.
    if (length < kE131MinRoot) {
        e131Errors++;
        LogDebug(VB_E131BRIDGE, "Short e1.31 packet of %d bytes\n", (int)length);
        return false;
    }
    const uint8_t vector = bridgeBuffer[kE131RootVectorByte];
    if (vector == kE131VectorData) {
        if (length < kE131DataHeader) {
            e131Errors++;
            LogDebug(VB_E131BRIDGE, "Short e1.31 data packet of %d bytes\n", (int)length);
            return false;
        }
        // Only start code 0 carries plain channel levels. Other codes are counted as errors and
        // must not reach the channel buffer.
        if (bridgeBuffer[125] != 0) {
            e131Errors++;
            LogDebug(VB_E131BRIDGE, "Unknown e1.31 packet type %d, start code %d\n", vector,
                     bridgeBuffer[125]);
            return false;
        }
        const int universe = bridgeBuffer[113] * 256 + bridgeBuffer[114];
        const int index = findUniverse(universe);
        if (index < 0) {
            LogDebug(VB_E131BRIDGE, "Received e1.31 data packet for unconfigured universe %d\n",
                     universe);
            countUnconfigured(bridgeBuffer + 16);
            return false;
        }
        UniverseEntry& u = InputUniverses[(size_t)index];
        // Runs before the counters below change, because the check depends on the packet count
        // from before this packet.
        checkSequence(u, bridgeBuffer[111]);
        // Only what was sent is stored: a peer that sends fewer slots than
        // the universe has leaves the rest as it was.
        const int propertyCount = bridgeBuffer[123] * 256 + bridgeBuffer[124];
        // The property count includes the start code, hence the minus 1. A 638-byte packet with a
        // property count of 513 for a universe of 510 channels gives min(510, 512, 512) = 510. A
        // property count of 0 gives -1, so nothing is stored, but the packet still counts.
        const int64_t slots = std::min<int64_t>(
            {(int64_t)u.size, (int64_t)(length - kE131DataHeader), (int64_t)propertyCount - 1});
        last_packet_time = (uint64_t)now;
        bridgeDataReceived = true;
        if (slots > 0) {
            // startAddress counts from 1 and the channel buffer from 0.
            storeRange(bridgeBuffer + kE131DataHeader, (int64_t)u.startAddress - 1, slots, now);
        }
        u.packetsReceived++;
        u.bytesReceived += (uint32_t)std::max<int64_t>(slots, 0);
        // Data alone do not ask for output; that is left to a sync packet or to wakeOnFirstData.
        return false;
    }
    if (vector == kE131VectorExtended) {
        if (length < kE131ExtendedSize) {
            e131Errors++;
            LogDebug(VB_E131BRIDGE, "Short e1.31 extended packet of %d bytes\n", (int)length);
            return false;
        }
        if (bridgeBuffer[43] == kE131ExtendedSync) {
            e131SyncPackets++;
            // True makes receiveAll set the frame aside and end its reading after this batch.
            return true;
        }
        e131Errors++;
        LogDebug(VB_E131BRIDGE, "Unknown e1.31 extended packet type %d\n", bridgeBuffer[43]);
        return false;
    }
    e131Errors++;
    // Only 22 bytes are certain at this point, so the start code is read only if the packet
    // reaches that far; -1 stands for absent.
    LogDebug(VB_E131BRIDGE, "Unknown e1.31 packet type %d, start code %d\n", vector,
             length > 125 ? bridgeBuffer[125] : -1);
    return false;
}

// ---- Art-Net ----------------------------------------------------------------

bool Bridge_StoreArtNetData(unsigned char* packet, long long now) {
    // The handler signature has no length, so this relies on dispatchArtNet having set it for this
    // very packet.
    const size_t length = artNetLength;
    if (length < kArtNetDmxHeader) {
        artNetErrors++;
        LogDebug(VB_E131BRIDGE, "Short ArtNet data packet of %d bytes\n", (int)length);
        return false;
    }
    // The low byte comes first and the top bit of the high byte is masked off, giving 0 to 32767.
    // Bytes 0x01 0x02 give 1 + 512 = 513, and 0x01 0x82 give the same.
    const int universe = packet[14] + ((packet[15] * 256) & 0x7FFF);
    const int index = findUniverse(universe);
    if (index < 0) {
        LogDebug(VB_E131BRIDGE, "Received ArtNet data packet for unconfigured universe %d\n",
                 universe);
        countUnconfigured(packet + 16);
        return false;
    }
    UniverseEntry& u = InputUniverses[(size_t)index];
    checkSequence(u, packet[12]);
    const int dataLength = ((packet[16] * 256) & 0x7FFF) + packet[17];
    // The smallest of the declared length, the configured size and what really arrived. A packet
    // that declares 512 channels but carries 100 stores at most 100, so the zeros that fill the
    // slot are not taken for levels.
    const int64_t count = std::min<int64_t>(
        {(int64_t)dataLength, (int64_t)u.size, (int64_t)(length - kArtNetDmxHeader)});
    last_packet_time = (uint64_t)now;
    bridgeDataReceived = true;
    if (count > 0) {
        storeRange(packet + kArtNetDmxHeader, (int64_t)u.startAddress - 1, count, now);
    }
    u.packetsReceived++;
    u.bytesReceived += (uint32_t)std::max<int64_t>(count, 0);
    return false;
}

// Needs nothing from the packet: the data were stored as they came in, and returning true is what
// requests the output.
bool Bridge_HandleArtNetSync(unsigned char*, long long) {
    return true;
}

void buildPollReply(unsigned char* reply, struct in_addr address) {
    // Unset fields go out as zero, and names shorter than their field are padded by this as well.
    memset(reply, 0, kPollReplySize);
    memcpy(reply, kArtNetId, sizeof(kArtNetId));
    // The opcode and the port are sent low byte first: 0x2100 becomes 0x00 0x21. The address below
    // is already in network order and is copied unchanged.
    reply[8] = kOpPollReply & 0xFF;
    reply[9] = kOpPollReply >> 8;
    memcpy(reply + 10, &address.s_addr, 4);
    reply[14] = kArtNetPort & 0xFF;
    reply[15] = kArtNetPort >> 8;
    reply[16] = (unsigned char)atoi(getRixMajorVersion());
    reply[17] = (unsigned char)atoi(getRixMinorVersion());
    std::string name = getSetting("HostName");
    if (name.empty()) {
        name = "RIX";
    }
    // The host name fills both name fields and is cut to 18 and 64 bytes.
    memcpy(reply + 26, name.data(), std::min<size_t>(name.size(), 18));
    memcpy(reply + 44, name.data(), std::min<size_t>(name.size(), 64));
    reply[172] = 0;
    reply[173] = 4;
    for (int i = 0; i < 4; ++i) {
        reply[174 + i] = 0xC0;
    }
}

// Each reply leaves by the interface it describes, whatever the routes say
// about the broadcast address.
bool Bridge_HandleArtNetPoll(unsigned char*, long long) {
    // The replies go out through the input socket, so without it there is nothing to send from.
    if (artnetSock < 0) {
        return false;
    }
    for (const auto& i : ipv4Interfaces()) {
        if (startsWith(i.name, "usb") || startsWith(i.name, "lo")) {
            continue;
        }
        unsigned char reply[kPollReplySize];
        buildPollReply(reply, i.address);

        struct sockaddr_in to;
        memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        to.sin_port = htons(kArtNetPort);
        struct iovec iov = {reply, sizeof(reply)};
        char control[CMSG_SPACE(sizeof(struct in_pktinfo))];
        memset(control, 0, sizeof(control));
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_name = &to;
        msg.msg_namelen = sizeof(to);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        // The control message overrides routing for this one datagram: the index picks the
        // outgoing interface and ipi_spec_dst sets the source address. Otherwise the broadcasts
        // could all leave by the same interface.
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
        struct in_pktinfo info;
        memset(&info, 0, sizeof(info));
        info.ipi_ifindex = (int)i.index;
        info.ipi_spec_dst = i.address;
        memcpy(CMSG_DATA(c), &info, sizeof(info));
        // A failure is logged and the loop goes on, so one interface that is down does not stop
        // the replies on the others.
        if (sendmsg(artnetSock, &msg, MSG_DONTWAIT) != (ssize_t)sizeof(reply)) {
            LogWarn(VB_E131BRIDGE, "ArtNet poll reply on %s failed: %s\n", i.name.c_str(),
                    strerror(errno));
        }
    }
    return false;
}

bool dispatchArtNet(unsigned char* packet, size_t length, long long now) {
    if (length < kArtNetHeader) {
        artNetErrors++;
        LogDebug(VB_E131BRIDGE, "Short ArtNet packet of %d bytes\n", (int)length);
        return false;
    }
    // Foreign datagrams and other protocol versions are ignored without raising the error count.
    // The length check above makes reading up to byte 11 valid.
    if (memcmp(packet, kArtNetId, sizeof(kArtNetId)) != 0 || packet[11] != kArtNetVersion) {
        return false;
    }
    // Low byte first: 0x00 0x50 is 0x5000, the opcode for channel data.
    const int opcode = packet[8] | packet[9] << 8;
    auto it = ArtNetOpcodeHandlers.find(opcode);
    // An opcode without a handler is normal and is not counted as an error. An empty function is
    // skipped too, since calling it would throw.
    if (it == ArtNetOpcodeHandlers.end() || !it->second) {
        return false;
    }
    // Handlers see the datagram only: what lies past it reads as zero.
    memset(packet + length, 0, kSlotSize - length);
    artNetLength = length;
    return it->second(packet, now);
}

// ---- DDP --------------------------------------------------------------------

uint32_t be32(const unsigned char* p) {
    // Each byte is widened to unsigned before the shift; a byte of 0x80 or more moved up 24 bits
    // as a plain int would not fit.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Unlike the other two protocols this does not use the universe list: the packet names its own
// channel offset, and only the size of the channel buffer limits it.
bool Bridge_StoreDDPData(unsigned char* packet, size_t length, long long now) {
    if (length < kDdpHeader) {
        ddpErrors++;
        LogDebug(VB_E131BRIDGE, "Short DDP packet of %d bytes\n", (int)length);
        return false;
    }
    const uint8_t flags = packet[0];
    const uint8_t id = packet[3];
    // Only the default id carries channel data here. Other ids are printed and dropped before they
    // can touch the counters or the sequence number.
    if (id != kDdpDefaultId) {
        if ((flags & kDdpQuery) && id == 250) {
            printf("Query config packet: %d \n", id);
        } else if ((flags & kDdpQuery) && id == 251) {
            printf("Query status packet: %d \n", id);
        } else {
            printf("Unknown packet: %d \n", id);
        }
        return false;
    }
    // Data start at byte 14 with a time code and at byte 10 without. The second length check is
    // needed because the first covers only the shorter header, and length - header would wrap
    // round below.
    const size_t header = (flags & kDdpTimeCode) ? kDdpTimeCodeHeader : kDdpHeader;
    if (length < header) {
        ddpErrors++;
        LogDebug(VB_E131BRIDGE, "Short DDP packet of %d bytes\n", (int)length);
        return false;
    }
    ddpPacketsReceived++;
    const int sequenceNumber = packet[1] & 0x0F;
    // A number of 0 means the sender does not number its packets, so it is neither checked nor
    // remembered.
    if (sequenceNumber) {
        if (ddpLastSequence) {
            // The numbers wrap from 15 to 1 and skip 0: 15 then 1 is in order, while 3 then 5 or
            // 15 then 2 counts one error.
            if (sequenceNumber == 1 ? ddpLastSequence != 15
                                    : sequenceNumber != ddpLastSequence + 1) {
                ddpErrors++;
            }
        }
        ddpLastSequence = sequenceNumber;
    }
    const uint32_t offset = be32(packet + 4);
    const uint32_t dataLength =
        std::min<uint32_t>((uint32_t)(packet[8] << 8 | packet[9]), (uint32_t)(length - header));
    // The offset counts from 0 and the reported range from 1: offset 1440 with 1440 bytes covers
    // channels 1441 to 2880.
    ddpMinChannel = std::min(ddpMinChannel, offset + 1);
    ddpMaxChannel = std::max(ddpMaxChannel, offset + dataLength);
    last_packet_time = (uint64_t)now;
    bridgeDataReceived = true;
    if (dataLength > 0) {
        storeRange(packet + header, offset, dataLength, now);
    }
    ddpBytesReceived += dataLength;
    // The push flag plays the part that a sync packet has in the other protocols, but it arrives
    // together with the last data, so the data are stored first.
    return (flags & kDdpPush) != 0;
}

// ---- receiving ----------------------------------------------------------------

// Reads every waiting datagram (bounded per call, and up to the batch that
// asks for a push) and hands each whole one to `handle`; a datagram cut by
// the slot is counted by `cut`.
template <typename Handle, typename Cut>
bool receiveAll(int fd, Handle handle, Cut cut) {
    bool push = false;
    long long now = 0;
    // At 48 datagrams a batch, one call handles at most 12,288 before the other descriptors get
    // their turn.
    for (int batch = 0; batch < kMaxBatchesPerCall; ++batch) {
        receiveArea->rearm();
        int count = recvmmsg(fd, receiveArea->msgs, kMsgCount, MSG_DONTWAIT, nullptr);
        // Covers both an empty queue and a receive error; either way the push found so far is
        // returned.
        if (count <= 0) {
            break;
        }
        if (batch == 0) {
            // The clock is read once per call and only if something arrived, so all datagrams of a
            // call share one arrival time and expire together.
            now = GetTimeMS();
        }
        for (int i = 0; i < count; ++i) {
            const struct mmsghdr& m = receiveArea->msgs[i];
            // A cut datagram is skipped whole, because its header would promise data that are not
            // there.
            if (m.msg_hdr.msg_flags & MSG_TRUNC) {
                cut();
                continue;
            }
            if (handle(receiveArea->buffers[i], (size_t)m.msg_len, now)) {
                // Set the frame aside before the rest of the batch, which
                // may already be the next frame's, is stored.
                push = true;
                if (sequence) {
                    sequence->HoldBridgeFrame();
                }
            }
        }
        // A sync (or push) goes out before more is read: reading on, up to
        // the end of the socket's queue, would only delay it. What is still
        // queued wakes the loop again at once.
        if (push || count < kMsgCount) {
            break;
        }
    }
    return push;
}

// Data that arrives when no bridge data is live asks for output at once: an
// output thread that went idle meanwhile only wakes when asked, and the data
// would expire before it ended by itself and was started again.
template <typename Receive>
bool wakeOnFirstData(Receive receive) {
    // Has to be read before receiving, since the data stored by receive() make it true.
    const bool wasLive = sequence && sequence->hasBridgeData();
    const bool push = receive();
    return push || (!wasLive && sequence && sequence->hasBridgeData());
}

bool Bridge_ReceiveE131Data(int fd) {
    return wakeOnFirstData([fd] {
        return receiveAll(
            fd, [](unsigned char* p, size_t n, long long t) { return Bridge_StoreData(p, n, t); },
            [] {
                e131Errors++;
                LogDebug(VB_E131BRIDGE, "e1.31 packet larger than %d bytes dropped\n",
                         (int)kSlotSize);
            });
    });
}

bool Bridge_ReceiveArtNetData(int fd) {
    return wakeOnFirstData([fd] {
        return receiveAll(
            fd, [](unsigned char* p, size_t n, long long t) { return dispatchArtNet(p, n, t); },
            [] {
                artNetErrors++;
                LogDebug(VB_E131BRIDGE, "ArtNet packet larger than %d bytes dropped\n",
                         (int)kSlotSize);
            });
    });
}

bool Bridge_ReceiveDDPData(int fd) {
    return wakeOnFirstData([fd] {
        return receiveAll(
            fd, [](unsigned char* p, size_t n, long long t) { return Bridge_StoreDDPData(p, n, t); },
            [] {
                ddpErrors++;
                LogDebug(VB_E131BRIDGE, "DDP packet larger than %d bytes dropped\n",
                         (int)kSlotSize);
            });
    });
}

// Without configured inputs a sender here is most likely a controller that
// was meant for another system: tell the user once per burst and sender.
bool AddWarningForProtocol(int fd, const std::string& protocol) {
    const bool ddp = protocol == "DDP";
    std::set<uint32_t> seen;
    receiveAll(
        fd,
        [&](unsigned char* p, size_t n, long long) {
            // For DDP, only packets with the default id count as data, so a query does not raise a
            // warning. The length is tested first so that the id byte is known to have arrived.
            if (ddp && (n < kDdpHeader || p[3] != kDdpDefaultId)) {
                return false;
            }
            // The slot index is recovered from the buffer address.
            const size_t slot = (size_t)(p - receiveArea->buffers[0]) / kSlotSize;
            // Integer division gives the slot: an offset of 4500 bytes from the first buffer is
            // slot 3. The address is still valid because the next batch is read only after this
            // one has been handled.
            const struct in_addr from = receiveArea->addresses[slot].sin_addr;
            // The set lives for one call, so a sender is reported once per call. The size test
            // comes first and stops new entries at the limit.
            if (seen.size() < kMaxWarnSenders && seen.insert(from.s_addr).second) {
                std::string text = "Received " + protocol + " data from " + dotted(from);
                LogDebug(VB_E131BRIDGE, "%s\n", text.c_str());
                WarningHolder::AddWarningTimeout(text, 30);
            }
            return false;
        },
        [] {});
    return false;
}

// ---- set-up -------------------------------------------------------------------

int jsonInt(const Json::Value& v, const char* key, int def) {
    // A missing key reads as null and gives the default. The value must be a JSON object, which
    // the callers check before they come here.
    const Json::Value& m = v[key];
    if (m.isNull()) {
        return def;
    }
    if (m.isInt()) {
        return m.asInt();
    }
    if (m.isString()) {
        // Numbers written as strings are accepted. Text that does not start with a number gives 0,
        // not the default.
        return atoi(m.asCString());
    }
    if (m.isNumeric() || m.isBool()) {
        // Booleans become 0 or 1 and fractions are cut toward zero. The range test precedes the
        // cast because converting a double that does not fit an int is undefined.
        double d = m.asDouble();
        if (d > INT32_MAX || d < INT32_MIN) {
            return def;
        }
        return (int)d;
    }
    return def;
}

// Expands one configured group into consecutive universes with adjoining channel ranges. Id 5,
// start channel 1, 512 channels and a count of 3 give universes 5, 6 and 7 at channels 1, 513 and
// 1025.
void addGroup(const Json::Value& group) {
    if (!jsonInt(group, "active", 0)) {
        return;
    }
    const int type = jsonInt(group, "type", 0);
    const int count = jsonInt(group, "universeCount", 1);
    // Types 0 and 1 are E1.31 and types 2 and 3 Art-Net; hasType and frameDatagrams rely on this
    // split.
    if (count <= 0 || type < 0 || type > 3) {
        return;
    }
    const int first = jsonInt(group, "id", 0);
    const int64_t startChannel = jsonInt(group, "startChannel", 1);
    const int channelCount = std::max(jsonInt(group, "channelCount", 0), 0);
    std::string address;
    if (type == 1 && group["address"].isString()) {
        address = group["address"].asString();
    }
    for (int k = 0; k < count; ++k) {
        const int64_t universe = (int64_t)first + k;
        if (universe < 0 || universe > kMaxUniverse) {
            LogWarn(VB_E131BRIDGE, "Input universe %lld is not a universe number; skipped\n",
                    (long long)universe);
            // The numbers only grow, so past the maximum nothing further can fit. Below 0 the loop
            // goes on, as later ones may still be valid.
            if (universe > kMaxUniverse) {
                break;
            }
            continue;
        }
        // Calculated in 64 bits, since a large count times a large channel count can exceed an
        // int. Only the start is checked here; a range that runs past the end is cut by
        // bufferRange when data arrive.
        const int64_t start = startChannel + (int64_t)k * channelCount;
        if (start < 1 || start > kMaxChannel) {
            LogWarn(VB_E131BRIDGE, "Input universe %d starts at channel %lld, outside the "
                    "channel buffer; skipped\n", (int)universe, (long long)start);
            continue;
        }
        UniverseEntry e;
        e.active = 1;
        e.universe = (int)universe;
        e.size = channelCount;
        e.startAddress = (int)start;
        e.type = type;
        snprintf(e.address, sizeof(e.address), "%s", address.c_str());
        e.priority = jsonInt(group, "priority", 0);
        InputUniverses.push_back(e);
    }
}

bool hasType(int low, int high) {
    return std::any_of(InputUniverses.begin(), InputUniverses.end(),
                       [&](const UniverseEntry& u) { return u.type >= low && u.type <= high; });
}

// Datagrams a whole frame of the universes of `low`-`high` takes.
uint64_t frameDatagrams(int low, int high) {
    uint64_t total = 0;
    for (const auto& u : InputUniverses) {
        total += u.type >= low && u.type <= high ? 1 : 0;
    }
    return total;
}

// Channels of all input universes.
uint64_t inputChannels() {
    uint64_t total = 0;
    for (const auto& u : InputUniverses) {
        total += (uint64_t)u.size;
    }
    return total;
}

constexpr const char* kMembershipLimitFile = "/proc/sys/net/ipv4/igmp_max_memberships";

// The kernel caps the groups a socket may join; the cap is raised (never
// lowered) when the configured groups need more.
void raiseMembershipLimit(size_t needed) {
    std::string text = GetFileContents(kMembershipLimitFile);
    // An unreadable file gives -1, which leads to an attempt to write the limit anyway.
    long current = text.empty() ? -1 : strtol(text.c_str(), nullptr, 10);
    if (current >= 0 && (size_t)current >= needed) {
        return;
    }
    FILE* f = fopen(kMembershipLimitFile, "w");
    bool ok = f && fprintf(f, "%zu\n", needed) > 0;
    // The text is buffered, so a refused write may show up only when the file is closed.
    if (f && fclose(f) != 0) {
        ok = false;
    }
    if (!ok) {
        LogWarn(VB_E131BRIDGE, "Could not raise %s to %zu: %s\n", kMembershipLimitFile, needed,
                strerror(errno));
    } else {
        LogInfo(VB_E131BRIDGE, "Raised the multicast membership limit to %zu\n", needed);
    }
}

// Adds one membership for the pair of group and local interface address, so a group needs one call
// per interface.
bool joinGroup(struct in_addr group, struct in_addr local) {
    struct ip_mreq mreq;
    mreq.imr_multiaddr = group;
    mreq.imr_interface = local;
    return setsockopt(bridgeSock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0;
}

// Only type 0 universes use multicast. Needs bridgeSock to be open and the universe list to be
// loaded.
void joinMulticastGroups() {
    std::vector<Interface> interfaces;
    for (const auto& i : ipv4Interfaces()) {
        if (dotted(i.address) != "127.0.0.1") {
            interfaces.push_back(i);
        }
    }
    size_t groups = 0;
    for (const auto& u : InputUniverses) {
        groups += u.type == 0 ? 1 : 0;
    }
    if (groups == 0) {
        return;
    }
    // Every group is joined on every interface, so 40 groups on 2 interfaces need 80 memberships.
    // This must come before the first join, or the kernel would refuse those beyond the old cap.
    raiseMembershipLimit(groups * std::max<size_t>(interfaces.size(), 1));

    std::vector<std::string> notJoined;
    for (const auto& u : InputUniverses) {
        if (u.type != 0) {
            continue;
        }
        char text[24];
        // The universe number forms the last two bytes of the address: universe 300 is 1 * 256 +
        // 44 and becomes 239.255.1.44.
        snprintf(text, sizeof(text), "239.255.%d.%d", (u.universe >> 8) & 0xFF, u.universe & 0xFF);
        LogInfo(VB_E131BRIDGE, "Adding group %s\n", text);
        struct in_addr group;
        inet_pton(AF_INET, text, &group);
        bool joined = false;
        for (const auto& i : interfaces) {
            LogDebug(VB_E131BRIDGE, "   Adding interface %s - %s\n", i.name.c_str(),
                     dotted(i.address).c_str());
            // One successful interface is enough for the group to count as joined; failures on the
            // others are only logged.
            if (joinGroup(group, i.address)) {
                joined = true;
            } else {
                LogWarn(VB_E131BRIDGE, "   Could not setup Multicast Group for interface %s\n",
                        i.name.c_str());
            }
        }
        // With no interface to name, the kernel is left to choose one.
        if (interfaces.empty()) {
            LogDebug(VB_E131BRIDGE, "  Binding to default interface\n");
            struct in_addr any;
            any.s_addr = htonl(INADDR_ANY);
            joined = joinGroup(group, any);
            if (!joined) {
                LogWarn(VB_E131BRIDGE, "   Could not setup Multicast Group\n");
            }
        }
        if (!joined) {
            notJoined.push_back(text);
        }
    }
    if (!notJoined.empty()) {
        // The list is cut so that a large rig gives a readable warning.
        constexpr size_t kListed = 8;
        std::string list;
        for (size_t i = 0; i < notJoined.size() && i < kListed; ++i) {
            list += (i ? ", " : "") + notJoined[i];
        }
        // With 11 groups not joined, eight are listed and followed by "and 3 more".
        if (notJoined.size() > kListed) {
            list += " and " + std::to_string(notJoined.size() - kListed) + " more";
        }
        LogErr(VB_E131BRIDGE, "E1.31 multicast groups not joined: %s\n", list.c_str());
        WarningHolder::AddWarning("E1.31 multicast groups not joined: " + list);
    }
}

} // namespace

// ---- interfaces -----------------------------------------------------------------

bool LoadInputUniversesFromFile() {
    // Emptied first, so a missing or broken file leaves no universes from an earlier load. Cached
    // indexes refer to the old list, so the cache has to be reset along with it.
    InputUniverses.clear();
    InputUniverseCount = 0;
    const std::string path = getRixMediaDir("/config/ci-universes.json");
    LogDebug(VB_E131BRIDGE, "Opening File Now %s\n", path.c_str());
    if (!FileExists(path)) {
        LogErr(VB_E131BRIDGE, "Universe file %s does not exist\n", path.c_str());
        return false;
    }
    Json::Value root;
    if (!LoadJsonFromFile(path, root) || !root.isObject()) {
        LogErr(VB_E131BRIDGE, "Error parsing %s\n", path.c_str());
        return false;
    }
    bool found = false;
    const Json::Value& inputs = root["channelInputs"];
    if (!inputs.isArray()) {
        return false;
    }
    for (const auto& input : inputs) {
        if (!input.isObject() || input["type"].asString() != "universes" ||
            !jsonInt(input, "enabled", 0)) {
            continue;
        }
        // Set as soon as an enabled universe input exists, even if none of its groups yields a
        // universe. The result therefore means "input is configured", not "the list is not empty".
        found = true;
        if (!input["timeout"].isNull()) {
            expireOffSet = jsonInt(input, "timeout", 1000);
        }
        const Json::Value& groups = input["universes"];
        if (!groups.isArray()) {
            continue;
        }
        for (const auto& group : groups) {
            if (group.isObject()) {
                addGroup(group);
            }
        }
    }
    InputUniverseCount = (int)InputUniverses.size();
    return found;
}

void InputUniversesPrint() {
    for (const auto& u : InputUniverses) {
        LogDebug(VB_E131BRIDGE,
                 u.type > 1 ? "ArtNet Universe: %d:%d:%d:%d:%d  %s\n"
                            : "E1.31 Universe: %d:%d:%d:%d:%d  %s\n",
                 u.active, u.universe, u.startAddress, u.size, u.type, u.address);
    }
}

int CreateArtNetSocket() {
    // Repeated calls return the same descriptor. After a failure it is still -1, so the next call
    // tries again.
    if (artnetSock < 0) {
        artnetSock = openInputSocket("Art-Net", kArtNetPort, true);
    }
    return artnetSock;
}

bool Bridge_Initialize_Internal() {
    LogExcess(VB_E131BRIDGE, "Bridge_Initialize()\n");
    // The receive area and the cache must be ready before any callback can run, and the cache is
    // cleared before the new list is loaded.
    receiveArea->prepare();
    std::fill(std::begin(UniverseCache), std::end(UniverseCache), kUncached);

    const bool loaded = LoadInputUniversesFromFile();
    const int fake = getSettingInt("DisableFakeNetworkBridges", 0);
    LogInfo(VB_E131BRIDGE, "Universe Count = %d\n", InputUniverseCount);
    InputUniversesPrint();

    const bool timeCode = getSettingInt("ARTNETTimeCodeSync", 0) != 0;
    // Without loaded inputs the E1.31 and DDP sockets are still opened unless the setting is on,
    // so that unexpected senders can be noticed and reported.
    if (fake == 0 || loaded) {
        if (ddpSock < 0) {
            ddpSock = openInputSocket("DDP", kDdpPort, false);
        }
        const bool e131 = loaded && hasType(0, 1);
        const bool artnet = loaded && hasType(2, 3);
        if ((fake == 0 || e131) && bridgeSock < 0) {
            bridgeSock = openInputSocket("E1.31", kE131Port, false);
            // The groups are joined only on a newly opened socket; one that was already open keeps
            // its memberships.
            if (bridgeSock >= 0) {
                joinMulticastGroups();
            }
        }
        if (artnet || timeCode) {
            CreateArtNetSocket();
        }
        // A frame plus its sync; DDP carries up to 1,440 channels a datagram.
        constexpr uint64_t kDdpChannelsPerDatagram = 1440;
        sizeReceiveBuffer(bridgeSock, "E1.31", frameDatagrams(0, 1) + 1);
        sizeReceiveBuffer(artnetSock, "Art-Net", frameDatagrams(2, 3) + 1);
        // 64 universes of 512 channels make 32,768 channels, or 22 full datagrams. The added one
        // covers the remainder, so 23 are counted.
        sizeReceiveBuffer(ddpSock, "DDP", inputChannels() / kDdpChannelsPerDatagram + 1);
    } else if (timeCode) {
        CreateArtNetSocket();
    }
    StartChannelOutputThread();
    return loaded;
}

// Fills the map from descriptor to callback. Sockets that failed to open get no entry, and whether
// inputs were loaded decides between parsing data and merely warning.
void Bridge_Initialize(std::map<int, std::function<bool(int)>>& callbacks) {
    const bool loaded = Bridge_Initialize_Internal();
    if (bridgeSock >= 0) {
        if (loaded) {
            callbacks[bridgeSock] = Bridge_ReceiveE131Data;
        } else {
            callbacks[bridgeSock] = [](int fd) { return AddWarningForProtocol(fd, "E1.31"); };
        }
    }
    if (ddpSock >= 0) {
        if (loaded) {
            callbacks[ddpSock] = Bridge_ReceiveDDPData;
        } else {
            callbacks[ddpSock] = [](int fd) { return AddWarningForProtocol(fd, "DDP"); };
            // What follows applies only to loaded inputs, so nothing is skipped by leaving here.
            return;
        }
    }
    if (loaded && artnetSock >= 0) {
        // These registrations replace handlers set earlier for the same three opcodes.
        AddArtNetOpcodeHandler(kOpDmx, Bridge_StoreArtNetData);
        AddArtNetOpcodeHandler(kOpSync, Bridge_HandleArtNetSync);
        AddArtNetOpcodeHandler(kOpPoll, Bridge_HandleArtNetPoll);
        callbacks[artnetSock] = Bridge_ReceiveArtNetData;
    }
}

void Bridge_Shutdown() {
    closeSocket(bridgeSock);
    closeSocket(ddpSock);
    closeSocket(artnetSock);
    // Also drops handlers added from outside through AddArtNetOpcodeHandler; they must be added
    // again after a restart.
    ArtNetOpcodeHandlers.clear();
}

bool HasBridgeData() {
    // Turns true with the first accepted data packet and is not cleared afterwards, so it tells
    // whether data have ever arrived, not whether they are still live.
    return bridgeDataReceived;
}

void ResetBytesReceived() {
    for (auto& u : InputUniverses) {
        u.bytesReceived = 0;
        // Setting this to 0 also makes checkSequence treat the next packet as the first, so the
        // reset causes no false sequence error.
        u.packetsReceived = 0;
        u.errorPackets = 0;
        u.lastSequenceNumber = 0;
    }
    ddpPacketsReceived = 0;
    ddpErrors = 0;
    e131Errors = 0;
    artNetErrors = 0;
    ddpBytesReceived = 0;
}

Json::Value GetE131UniverseBytesReceived() {
    Json::Value result(Json::objectValue);
    Json::Value rows(Json::arrayValue);
    // Counters go out as strings, while universe numbers and their start channels stay numeric.
    // Rows without a value in a column carry "-".
    auto row = [&](const Json::Value& id, const Json::Value& start, const std::string& bytes,
                   const std::string& packets, const std::string& errors) {
        Json::Value r(Json::objectValue);
        r["id"] = id;
        r["startChannel"] = start;
        r["bytesReceived"] = bytes;
        r["packetsReceived"] = packets;
        r["errors"] = errors;
        rows.append(r);
    };
    // Short DDP datagrams count as errors without adding bytes, so the row
    // shows as soon as either has something to say.
    if (ddpBytesReceived != 0 || ddpErrors != 0) {
        std::string range = ddpMinChannel < ddpMaxChannel
                                ? std::to_string(ddpMinChannel) + "-" + std::to_string(ddpMaxChannel)
                                : "-";
        row("DDP", range, std::to_string(ddpBytesReceived), std::to_string(ddpPacketsReceived),
            std::to_string(ddpErrors));
    }
    for (const auto& u : InputUniverses) {
        row(u.universe, u.startAddress, std::to_string(u.bytesReceived),
            std::to_string(u.packetsReceived), std::to_string(u.errorPackets));
    }
    if (e131Errors != 0) {
        row("E1.31 Errors", "-", "-", "-", std::to_string(e131Errors));
    }
    if (artNetErrors != 0) {
        row("Art-Net Errors", "-", "-", "-", std::to_string(artNetErrors));
    }
    if (unknownUniverse.packetsReceived != 0) {
        row("Ignored", "-", std::to_string(unknownUniverse.bytesReceived),
            std::to_string(unknownUniverse.packetsReceived), "-");
    }
    if (e131SyncPackets != 0) {
        row("E1.31 Sync", "-", "-", std::to_string(e131SyncPackets), "-");
    }
    result["universes"] = rows;
    return result;
}

double GetSecondsFromInputPacket() {
    // Signed arithmetic gives a small negative number, not a huge one, if the clock steps back.
    // Before the first packet the time counts from program start.
    return (double)((int64_t)GetTimeMS() - (int64_t)last_packet_time) / 1000.0;
}

void AddArtNetOpcodeHandler(int opcode, std::function<bool(unsigned char*, long long)> handler) {
    // An opcode has one handler, so adding a second replaces the first. A handler returns true to
    // request output at once.
    ArtNetOpcodeHandlers[opcode] = std::move(handler);
}

void RemoveArtNetOpcodeHandler(int opcode) {
    ArtNetOpcodeHandlers.erase(opcode);
}
