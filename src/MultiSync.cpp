/*
 * Keeps several players in step over UDP, as the sender of sequence, media, blanking, plug-in and
 * command packets and as the follower that acts on them. A sender calls the registered hooks,
 * builds its packet in a local buffer and passes it on to the configured remotes, multicast and
 * broadcast. Incoming datagrams are read in batches, thinned of outdated positions, checked,
 * dispatched by type and counted per sender. Init() must run first. Separate locks guard the
 * sockets with interfaces and remotes, the systems table, the statistics, the hooks and the
 * sequence limiter; socketLock is not recursive, so helpers that take it are called after it is
 * released.
 */
#include "MultiSync.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "NetworkMonitor.h"
#include "Player.h"
#include "Plugins.h"
#include "Sequence.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "command.h"
#include "common.h"
#include "log.h"
#include "mediaoutput/mediaoutput.h"
#include "morvek.h"
#include "settings.h"

using namespace multisync;

// Constructed during static initialisation, before main(), so the constructor only prepares
// buffers and the clock; settings and sockets wait for Init().
MultiSync MultiSync::INSTANCE;
MultiSync* multiSync = &MultiSync::INSTANCE;

namespace {

// Sequence cadence: every kEarlyStep frames up to kEarlyFrames, then every
// kLateStep, so a remote that starts late locks on quickly and the network
// carries little once it has.
constexpr int kEarlyFrames = 32;
constexpr int kEarlyStep = 4;
constexpr int kLateStep = 10;
// Below this many seconds a sync packet's frame number is used as it stands.
constexpr float kMinSyncSeconds = 0.0001f;

// A partial multi-message send is retried this long, pausing between tries
// that send nothing.
constexpr auto kPartialSendLimit = std::chrono::milliseconds(10);
// A quarter of a millisecond, so the 10 ms limit leaves room for at most about 40 tries that send
// nothing.
constexpr long kPartialSendPauseNs = 250000;

// Refused senders are logged once each, for this many addresses.
constexpr size_t kMaxRefusedLogged = 256;

// While this sequence runs on a remote, a start or position for another file does not replace it;
// see StartSyncedSequence() and SyncSyncedSequence().
constexpr const char* kFallbackSequence = "fallback.mseq";

// kMulticastGroup has to be a valid dotted IPv4 address, as the result of the conversion is not
// looked at. The address comes back in network byte order, the form the socket calls take.
in_addr multicastGroup() {
    in_addr a;
    inet_pton(AF_INET, kMulticastGroup, &a);
    return a;
}

std::string dotted(in_addr a) {
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

// One port serves both ends: the receive socket binds to it and the senders here address it.
sockaddr_in endpoint(in_addr a) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    sa.sin_addr = a;
    return sa;
}

bool isRemoteMode() {
    return getRixmode() == REMOTE_MODE;
}

// Pauses `ns`, resuming a pause a signal cut short.
void pauseNs(long ns) {
    // The seconds field is fixed at 0, so `ns` must stay below 1,000,000,000; nanosleep() rejects
    // a larger value and the pause would end at once.
    struct timespec want = {0, ns};
    struct timespec left;
    while (nanosleep(&want, &left) != 0 && errno == EINTR) {
        want = left;
    }
}

// `level` only decides whether the dump is made; it is not passed on to HexDump(). Testing it
// first spares the formatting on the packet path when nobody logs.
void dump(const char* title, const void* data, size_t length, int level = LOG_LEVEL_ERROR) {
    if (WillLog(level, VB_SYNC)) {
        HexDump(title, data, (int)length, VB_SYNC);
    }
}

} // namespace

// ---- records --------------------------------------------------------------

MultiSyncStats::MultiSyncStats(std::string ip, std::string host)
    : sourceIP(std::move(ip)), hostname(std::move(host)), lastReceiveTime(time(nullptr)) {}

// Counters add up, while the receive time is taken over from `d`, which is expected to be the
// newer record. The address and host name stay those of the record merged into.
void MultiSyncStats::merge(const MultiSyncStats& d) {
    lastReceiveTime = d.lastReceiveTime;
    pktCommand += d.pktCommand;
    pktSyncSeqOpen += d.pktSyncSeqOpen;
    pktSyncSeqStart += d.pktSyncSeqStart;
    pktSyncSeqStop += d.pktSyncSeqStop;
    pktSyncSeqSync += d.pktSyncSeqSync;
    pktSyncMedOpen += d.pktSyncMedOpen;
    pktSyncMedStart += d.pktSyncMedStart;
    pktSyncMedStop += d.pktSyncMedStop;
    pktSyncMedSync += d.pktSyncMedSync;
    pktBlank += d.pktBlank;
    pktPing += d.pktPing;
    pktPlugin += d.pktPlugin;
    pktRixCommand += d.pktRixCommand;
    pktError += d.pktError;
}

// The record owns its multicast socket, so erasing an interface from the map closes the socket
// too. A negative descriptor means that no packet has needed one yet.
NetInterfaceInfo::~NetInterfaceInfo() {
    if (multicastSocket >= 0) {
        LogDebug(VB_SYNC, "Closing multicast socket for %s\n", interfaceName.c_str());
        close(multicastSocket);
    }
}

// The lock covers the test only. Another thread may open or close the output right after, so the
// answer is a snapshot and not a promise for the next call.
bool MultiSyncMedia::IsOpen() {
    std::lock_guard<std::recursive_mutex> lock(mediaOutputLock);
    return mediaOutput != nullptr;
}

// The name is copied while the lock is held, because the output object may be gone once it is
// released. Empty when nothing plays.
std::string MultiSyncMedia::PlayingName() {
    std::lock_guard<std::recursive_mutex> lock(mediaOutputLock);
    return mediaOutput ? mediaOutput->m_mediaFilename : std::string();
}

void MultiSyncMedia::Close() {
    CloseMediaOutput();
}

bool MultiSyncMedia::Open(const std::string& filename) {
    return OpenMediaOutput(filename);
}

bool MultiSyncMedia::Start(const std::string& filename) {
    return StartMediaOutput(filename);
}

bool MultiSyncMedia::Matches(const std::string& filename) {
    return MatchesRunningMediaFilename(filename);
}

void MultiSyncMedia::UpdatePosition(const std::string& filename, float seconds) {
    UpdateMasterMediaPosition(filename, seconds);
}

// ---- construction and start-up ----------------------------------------------

MultiSync::MultiSync()
    : clock([] { return time(nullptr); }), answerRandom(std::random_device{}()) {
    // The scatter entries are tied to their buffers once, here; ProcessControlPacket() only has to
    // renew the message headers that point at them.
    memset(recvHeaders, 0, sizeof(recvHeaders));
    for (int i = 0; i < kBatch; ++i) {
        recvIov[i].iov_base = recvData[i];
        recvIov[i].iov_len = kMaxDatagram;
    }
}

MultiSync::~MultiSync() {
    // The daemon shuts down explicitly; at process exit the logger and the
    // network monitor may be gone already, so only what is left is closed.
    bool left;
    {
        std::lock_guard<std::recursive_mutex> lock(pluginsLock);
        left = !plugins.empty() || networkCallbackId;
    }
    // An explicit ShutdownSync() empties the hook list and clears the callback id, so after it
    // this test fails and the branch that neither logs nor calls the monitor is taken.
    if (left) {
        ShutdownSync();
    } else {
        closeSockets();
    }
}

// The order matters. sendingEnabled is read by OpenControlSockets(); the interfaces must be listed
// before the receive socket opens, as that joins the multicast group on each of them; and the
// network callback comes last, so that an event finds the sockets in place. A failure returns at
// once and leaves what is already open to closeSockets(). Remote mode switches sending off
// whatever the setting says.
bool MultiSync::Init() {
    sendingEnabled = !isRemoteMode() && getSettingInt("MultiSyncEnabled", 0) != 0;
    FillInInterfaces();
    FillLocalSystemInfo();
    if (!OpenReceiveSocket() || !OpenBroadcastSocket()) {
        return false;
    }
    // Without sending, the control socket stays closed until something needs it, such as
    // SendRixCommandPacket() or SyncPlaylistToMS().
    if (sendingEnabled && !OpenControlSockets()) {
        return false;
    }
    networkCallbackId = NetworkMonitor::INSTANCE.registerCallback(
        [this](NetEventType type, int up, const std::string& name) {
            NetworkChanged((int)type, up, name);
        });
    LogDebug(VB_SYNC, "MultiSync::Init() sending %s\n", sendingEnabled ? "enabled" : "disabled");
    return true;
}

// Only two combinations count: an address deleted with the link down, and an address added with
// the link up. Others are logged and ignored.
void MultiSync::NetworkChanged(int eventType, int up, const std::string& name) {
    LogDebug(VB_SYNC, "MultiSync::NetworkChanged - Interface: %s   Up: %d   Msg: %d\n", name.c_str(),
             up, eventType);
    if (eventType == (int)NetEventType::DEL_ADDR && !up) {
        RemoveInterface(name);
    } else if (eventType == (int)NetEventType::NEW_ADDR && up) {
        // True only when an interface was not listed before, so repeated events for a known one
        // cause no new announcement. The multicast join below is repeated either way, since a
        // membership can be lost along with the address.
        if (FillInInterfaces()) {
            FillLocalSystemInfo();
            Ping(0, false); // announces the new address by multicast
        }
        setupMulticastReceive();
    }
}

// The address test needs more than three characters, so an empty address skips it and the
// interface name alone decides. "usb", "tether" and "SoftAp" are prefixes ("usb0" is refused),
// while "lo" must match in full.
bool MultiSync::isSupportedForMultisync(const char* address, const char* interfaceName) {
    if (strlen(address) > 3 && !strncmp(address, "127", 3)) {
        return false;
    }
    if (!strncmp(interfaceName, "usb", 3) || !strncmp(interfaceName, "tether", 6) ||
        !strncmp(interfaceName, "SoftAp", 6) || !strcmp(interfaceName, "lo")) {
        return false;
    }
    return true;
}

// Adds and refreshes entries but never drops one; an interface that went away is taken out by
// RemoveInterface(). Returns whether a new entry was made, and false as well when the list could
// not be read.
bool MultiSync::FillInInterfaces() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        LogErr(VB_SYNC, "Could not list the network interfaces: %s\n", strerror(errno));
        return false;
    }
    bool added = false;
    {
        std::lock_guard<std::mutex> lock(socketLock);
        for (struct ifaddrs* a = list; a; a = a->ifa_next) {
            // getifaddrs() reports a null address for an interface that has none, so that test
            // must come before the family is read.
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name ||
                !isSupportedForMultisync("", a->ifa_name)) {
                continue;
            }
            // Keyed by interface name, while the list holds one item per address: of several IPv4
            // addresses on one interface, the last one listed stays.
            auto& slot = interfaces[a->ifa_name];
            if (!slot) {
                slot.reset(new NetInterfaceInfo());
            }
            if (slot->interfaceName.empty() || slot->interfaceAddress.empty()) {
                added = true;
            }
            const in_addr addr = ((const sockaddr_in*)a->ifa_addr)->sin_addr;
            slot->interfaceName = a->ifa_name;
            slot->interfaceAddress = dotted(addr);
            slot->address = addr.s_addr;
            // The field shares its storage with the peer address of a point-to-point link, so it
            // is a broadcast address only when the flag says so. 0 marks an interface that
            // SendBroadcastPacket() passes over.
            slot->broadcastAddress =
                (a->ifa_flags & IFF_BROADCAST) && a->ifa_broadaddr
                    ? ((const sockaddr_in*)a->ifa_broadaddr)->sin_addr.s_addr
                    : 0;
        }
    }
    freeifaddrs(list);
    return added;
}

// Works on a local descriptor that each failure path closes, and publishes it in receiveSock only
// when it is bound and configured; other threads never meet a half-prepared socket.
bool MultiSync::OpenReceiveSocket() {
    LogDebug(VB_SYNC, "OpenReceiveSocket()\n");
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LogErr(VB_SYNC, "Error opening Receive socket; %s\n", strerror(errno));
        return false;
    }
    LogDebug(VB_SYNC, "Receive socket: %d\n", fd);
    int on = 1;
    // Must be set before bind(): it lets another socket with the same option share the port, and
    // has no effect on a bind that was already refused.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) < 0) {
        LogErr(VB_SYNC, "Error turning on SO_REUSEPORT; %s\n", strerror(errno));
        close(fd);
        return false;
    }
    in_addr any;
    any.s_addr = htonl(INADDR_ANY);
    sockaddr_in sa = endpoint(any);
    if (bind(fd, (sockaddr*)&sa, sizeof(sa)) < 0) {
        LogErr(VB_SYNC, "Error binding socket; %s\n", strerror(errno));
        close(fd);
        return false;
    }
    // Makes the kernel attach the destination address to each datagram, which
    // ProcessControlPacket() reads back into `local`.
    if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) < 0) {
        LogErr(VB_SYNC, "Error calling setsockopt; %s\n", strerror(errno));
        close(fd);
        return false;
    }
    remoteOffset = 0.0f;
    if (isRemoteMode()) {
        int offset = getSettingInt("remoteOffset", 0);
        if (offset) {
            // Milliseconds to seconds, with the sign turned. A setting of 250 gives -0.25, and
            // ProcessSyncPacket() subtracts it: a position of 1.0 s becomes 1.0 - (-0.25) = 1.25
            // s, so this remote runs ahead of the master's time. A negative setting holds it back.
            remoteOffset = (float)offset * -0.001f;
            LogDebug(VB_SYNC, "Using remoteOffset of %.3f\n", (double)remoteOffset);
        }
    }
    {
        // The block ends before setupMulticastReceive(), which takes the same lock itself; calling
        // it from inside would deadlock.
        std::lock_guard<std::mutex> lock(socketLock);
        receiveSock = fd;
    }
    setupMulticastReceive();
    return true;
}

void MultiSync::setupMulticastReceive() {
    LogDebug(VB_SYNC, "setupMulticastReceive()\n");
    std::lock_guard<std::mutex> lock(socketLock);
    if (receiveSock < 0) {
        return;
    }
    for (const auto& kv : interfaces) {
        const NetInterfaceInfo& info = *kv.second;
        LogDebug(VB_SYNC, "   Adding interface %s - %s\n", info.interfaceName.c_str(),
                 info.interfaceAddress.c_str());
        ip_mreq mreq;
        mreq.imr_multiaddr = multicastGroup();
        mreq.imr_interface.s_addr = info.address;
        int rc = setsockopt(receiveSock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq));
        // broadcastSock is still negative while Init() opens the receive socket, so a join that
        // fails at start-up is a warning. A failure after a later interface event is only a debug
        // line.
        if (rc < 0 && errno != EADDRINUSE) {
            // Already a member is no failure: interface events repeat the join.
            if (broadcastSock < 0) {
                LogWarn(VB_SYNC, "   Could not setup Multicast Group for interface %s    rc: %d\n",
                        info.interfaceName.c_str(), rc);
            } else {
                LogDebug(VB_SYNC, "   Could not setup Multicast Group for interface %s    rc: %d\n",
                         info.interfaceName.c_str(), rc);
            }
        }
    }
}

bool MultiSync::OpenBroadcastSocket() {
    LogDebug(VB_SYNC, "OpenBroadcastSocket()\n");
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LogErr(VB_SYNC, "Error opening MultiSync broadcast socket\n");
        return false;
    }
    // Keeps the host's own multicasts from being looped back to its receive socket.
    unsigned char off = 0;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off)) < 0) {
        LogErr(VB_SYNC, "Error setting IP_MULTICAST_LOOP: \n");
        close(fd);
        return false;
    }
    int on = 1;
    // The kernel refuses to send to a broadcast address on a socket without this option.
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
        LogErr(VB_SYNC, "Error setting SO_BROADCAST: \n");
        close(fd);
        return false;
    }
    std::lock_guard<std::mutex> lock(socketLock);
    // A repeated call replaces the socket and must not leak the earlier descriptor.
    if (broadcastSock >= 0) {
        close(broadcastSock);
    }
    broadcastSock = fd;
    return true;
}

// Reads the remotes from the settings, resolves them and prepares one message header per remote
// for SendControlPacket(). It does this once: later calls return true at the first test, so
// changed settings are not picked up while the socket stays open.
bool MultiSync::OpenControlSockets() {
    LogDebug(VB_SYNC, "OpenControlSockets()\n");
    if (controlSocket() >= 0) {
        return true;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LogErr(VB_SYNC, "Error opening MultiSync socket\n");
        return false;
    }
    unsigned char off = 0;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off)) < 0) {
        LogErr(VB_SYNC, "Error setting IP_MULTICAST_LOOP: \n");
        close(fd);
        return false;
    }

    std::string text = getSetting("MultiSyncRemotes", "");
    const std::string extra = getSetting("MultiSyncExtraRemotes", "");
    if (!extra.empty()) {
        text = text.empty() ? extra : text + "," + extra;
    }
    // The set drops repeats between the two settings: "a, b" and "b,c" become "a, b,b,c" and then
    // the three names a, b and c. Without it b would get each packet twice. The comparison is by
    // text, so a host listed by name and again by address still counts as two.
    std::set<std::string> names;
    for (std::string item : split(text, ',')) {
        TrimWhiteSpace(item);
        if (!item.empty()) {
            names.insert(item);
        }
    }

    std::vector<sockaddr_in> resolved;
    for (const auto& name : names) {
        LogDebug(VB_SYNC, "Setting up Remote Sync for %s\n", name.c_str());
        in_addr addr;
        // A letter or an inner blank makes the entry a host name to look up; anything else must
        // parse as a dotted address. An entry that fails either way is skipped and the others stay
        // in use.
        const bool isName = std::any_of(name.begin(), name.end(),
                                        [](char c) { return isalpha((unsigned char)c) || c == ' '; });
        if (isName) {
            // May block on DNS: done before the socket lock is taken.
            if (!LookUpIPv4(name, addr)) {
                LogErr(VB_SYNC, "Error looking up Remote hostname: %s\n", name.c_str());
                continue;
            }
        } else if (inet_pton(AF_INET, name.c_str(), &addr) != 1) {
            LogErr(VB_SYNC, "Remote %s is not an IPv4 address, skipping it\n", name.c_str());
            continue;
        }
        resolved.push_back(endpoint(addr));
    }

    {
        std::lock_guard<std::mutex> lock(socketLock);
        if (controlSocket() >= 0) {
            // Another thread (two remote commands at once) got here first.
            close(fd);
            return true;
        }
        broadcastEnabled = getSettingInt("MultiSyncBroadcast", 0) != 0;
        multicastEnabled = getSettingInt("MultiSyncMulticast", 0) != 0;
        // With no remote configured there would be nobody to send to, so an enabled sender falls
        // back to multicast. A system that opened the socket only to pass on commands keeps the
        // plain setting.
        if (text.empty() && sendingEnabled) {
            multicastEnabled = true;
        }
        // Moved to its final place before the headers below take addresses of its elements.
        // Anything that later resizes or replaces `remotes` must rebuild remoteHeaders too, or the
        // headers point at freed memory.
        remotes = std::move(resolved);
        remoteHeaders.assign(remotes.size(), mmsghdr());
        for (size_t i = 0; i < remotes.size(); ++i) {
            msghdr& h = remoteHeaders[i].msg_hdr;
            memset(&h, 0, sizeof(h));
            h.msg_name = &remotes[i];
            h.msg_namelen = sizeof(sockaddr_in);
            // The headers share this one entry, so the payload is set once per packet for the
            // whole group of remotes.
            h.msg_iov = &sendData;
            h.msg_iovlen = 1;
        }
        // Published last: other threads read controlSock without the lock as the sign that sending
        // is possible, and by then the remotes and headers are complete.
        controlSock = fd;
        LogDebug(VB_SYNC, "%d Remote Sync systems configured\n", (int)remotes.size());
    }
    // Takes socketLock itself, hence after the block that holds it.
    FillInInterfaces();
    return true;
}

// Returns false when the name is not listed, so a repeated event does no harm.
bool MultiSync::RemoveInterface(const std::string& name) {
    std::lock_guard<std::mutex> lock(socketLock);
    auto it = interfaces.find(name);
    if (it == interfaces.end()) {
        return false;
    }
    const NetInterfaceInfo& info = *it->second;
    LogDebug(VB_SYNC, "Removing interface %s - %s\n", name.c_str(), info.interfaceAddress.c_str());
    if (receiveSock >= 0) {
        ip_mreq mreq;
        mreq.imr_multiaddr = multicastGroup();
        mreq.imr_interface.s_addr = info.address;
        // Needs the address stored in the entry, so it comes before the erase. A failure is only
        // logged, and the entry is removed either way.
        if (setsockopt(receiveSock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof(mreq)) < 0) {
            LogDebug(VB_SYNC, "   Did not drop Multicast membership for interface %s - %s\n",
                     name.c_str(), info.interfaceAddress.c_str());
        }
    }
    // Destroys the entry and closes its multicast socket; `info` refers to it and must not be used
    // after this.
    interfaces.erase(it);
    return true;
}

// Descriptors are set to -1 as they are closed, so a second call finds nothing to do and cannot
// close a number the process has since reused. The multicast senders belong to their interface
// entries and stay open with them.
void MultiSync::closeSockets() {
    std::lock_guard<std::mutex> lock(socketLock);
    for (int* fd : {&broadcastSock, &receiveSock}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    // Exchanged in one step, because maySendSync() and others read the descriptor without taking
    // socketLock.
    int control = controlSock.exchange(-1);
    if (control >= 0) {
        close(control);
    }
}

void MultiSync::ShutdownSync() {
    LogDebug(VB_SYNC, "ShutdownSync()\n");
    std::vector<MultiSyncPlugin*> hooks;
    {
        std::lock_guard<std::recursive_mutex> lock(pluginsLock);
        // Taking the list away first lets the hooks run without the lock and makes a second
        // shutdown find none. A hook that removes itself from its own ShutdownSync() meets an
        // empty list, and the loop walks a copy that does not change.
        hooks.swap(plugins);
    }
    for (auto* p : hooks) {
        p->ShutdownSync();
    }
    // The callback goes before the sockets, so that an interface event does not start work on
    // sockets about to close.
    if (networkCallbackId) {
        NetworkMonitor::INSTANCE.removeCallback(networkCallbackId);
        networkCallbackId = 0;
    }
    closeSockets();
}

// ---- sending ------------------------------------------------------------------

void MultiSync::SendControlPacket(const void* data, int length) {
    if (WillLog(LOG_LEVEL_EXCESS, VB_SYNC)) {
        LogExcess(VB_SYNC, "SendControlPacket()\n");
        HexDump("Sending Control packet with contents:", data, length, VB_SYNC);
    }
    bool multicast, broadcast;
    {
        // Held through the whole unicast send, since sendData and the headers are shared between
        // senders. The two flags are copied out because the multicast and broadcast functions
        // below take this lock themselves.
        std::lock_guard<std::mutex> lock(socketLock);
        multicast = multicastEnabled;
        broadcast = broadcastEnabled;
        const int fd = controlSocket();
        if (!remoteHeaders.empty() && fd >= 0) {
            // sendmmsg() only reads the payload, so dropping const is harmless. The caller's
            // buffer is needed only until this function returns.
            sendData.iov_base = const_cast<void*>(data);
            sendData.iov_len = (size_t)length;
            const int count = (int)remoteHeaders.size();
            // Returns how many messages went out; it is negative only when the very first one
            // failed, and then nothing is retried.
            int sent = sendmmsg(fd, remoteHeaders.data(), (unsigned)count, MSG_NOSIGNAL);
            if (sent < 0) {
                LogErr(VB_SYNC, "Error: Unable to send multisync packet: %s   (%d/%d)\n",
                       strerror(errno), sent, count);
            } else if (sent < count) {
                // Send buffers full: the rest goes out as room appears, for a
                // short while only, since later packets supersede this one.
                const auto end = std::chrono::steady_clock::now() + kPartialSendLimit;
                while (sent < count && std::chrono::steady_clock::now() < end) {
                    // Goes on at the first header not yet sent: with 5 remotes and 3 served, this
                    // call starts at header 3 and asks for 2. socketLock stays held meanwhile, so
                    // other senders can wait about as long as kPartialSendLimit.
                    int more = sendmmsg(fd, remoteHeaders.data() + sent, (unsigned)(count - sent),
                                        MSG_NOSIGNAL);
                    if (more > 0) {
                        sent += more;
                    } else {
                        pauseNs(kPartialSendPauseNs);
                    }
                }
                if (sent < count) {
                    LogErr(VB_SYNC, "Error: Unable to send multisync packet: %s   (%d/%d)\n",
                           "timed out", sent, count);
                }
            }
        }
    }
    if (multicast) {
        SendMulticastPacket(data, length);
    }
    if (broadcast) {
        SendBroadcastPacket(data, length);
    }
}

void MultiSync::SendMulticastPacket(const void* data, int length) {
    std::lock_guard<std::mutex> lock(socketLock);
    const sockaddr_in to = endpoint(multicastGroup());
    for (auto& kv : interfaces) {
        NetInterfaceInfo& info = *kv.second;
        // Opened on the first packet for this interface and kept for later ones. If that fails the
        // descriptor stays negative, so the next packet tries again, and the other interfaces are
        // still served.
        if (info.multicastSocket < 0) {
            info.multicastSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (info.multicastSocket < 0) {
                LogErr(VB_SYNC, "Error opening Multicast socket for %s\n",
                       info.interfaceName.c_str());
                continue;
            }
            unsigned char off = 0;
            if (setsockopt(info.multicastSocket, IPPROTO_IP, IP_MULTICAST_LOOP, &off,
                           sizeof(off)) < 0) {
                LogErr(VB_SYNC, "Error setting IP_MULTICAST_LOOP for %s: %s\n",
                       info.interfaceName.c_str(), strerror(errno));
            }
            // Ties the socket to its interface. Without it the routing table would pick one way
            // out for the group address, and the copies for the other interfaces would leave there
            // too. A failure is logged and the packet is sent all the same.
            if (setsockopt(info.multicastSocket, SOL_SOCKET, SO_BINDTODEVICE,
                           info.interfaceName.c_str(), (socklen_t)info.interfaceName.size()) < 0) {
                LogErr(VB_SYNC, "Error setting IP_MULTICAST Device for %s: %s\n",
                       info.interfaceName.c_str(), strerror(errno));
            }
        }
        if (sendto(info.multicastSocket, data, (size_t)length, MSG_NOSIGNAL, (const sockaddr*)&to,
                   sizeof(to)) < 0) {
            LogErr(VB_SYNC, "Error: Unable to send packet: %s\n", strerror(errno));
        }
    }
}

void MultiSync::SendBroadcastPacket(const void* data, int length) {
    dump("Sending Broadcast packet with contents:", data, (size_t)length, LOG_LEVEL_EXCESS);
    std::lock_guard<std::mutex> lock(socketLock);
    if (broadcastSock < 0) {
        return;
    }
    for (const auto& kv : interfaces) {
        const NetInterfaceInfo& info = *kv.second;
        if (!info.broadcastAddress) {
            continue; // a link without one (point to point)
        }
        in_addr a;
        a.s_addr = info.broadcastAddress;
        const sockaddr_in to = endpoint(a);
        // One socket is enough here, unlike for multicast, because each interface has its own
        // broadcast address and that address selects the route.
        if (sendto(broadcastSock, data, (size_t)length, MSG_NOSIGNAL, (const sockaddr*)&to,
                   sizeof(to)) < 0) {
            LogErr(VB_SYNC, "Error: Unable to send packet: %s\n", strerror(errno));
        }
    }
}

void MultiSync::SendUnicastPacket(const std::string& host, const void* data, int length) {
    if (WillLog(LOG_LEVEL_EXCESS, VB_SYNC)) {
        LogExcess(VB_SYNC, "SendControlPacket()\n");
        HexDump("Sending Control packet with contents:", data, length, VB_SYNC);
    }
    in_addr addr;
    // Done before socketLock is taken, as a look-up may block and would hold up the frame-by-frame
    // senders. The dotted form is the second try, for a resolver that did not accept the text.
    if (!LookUpIPv4(host, addr) && inet_pton(AF_INET, host.c_str(), &addr) != 1) {
        LogErr(VB_SYNC, "Cannot send to %s: not a host name or IPv4 address\n", host.c_str());
        return;
    }
    const sockaddr_in to = endpoint(addr);
    std::lock_guard<std::mutex> lock(socketLock);
    int fd = controlSocket();
    // Without a control socket a one-off socket carries this datagram and is closed again, so
    // sending to a single host does not turn on the configured remotes.
    const bool temporary = fd < 0;
    if (temporary) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            LogErr(VB_SYNC, "Error opening Unicast socket\n");
            return;
        }
    }
    sendto(fd, data, (size_t)length, MSG_NOSIGNAL, (const sockaddr*)&to, sizeof(to));
    if (temporary) {
        close(fd);
    }
}

// ---- hooks and the senders ------------------------------------------------------

void MultiSync::addMultiSyncPlugin(MultiSyncPlugin* p) {
    // The list does not own the hooks: a plug-in has to remove itself before it is destroyed. One
    // that is added twice is called twice.
    std::lock_guard<std::recursive_mutex> lock(pluginsLock);
    plugins.push_back(p);
}

void MultiSync::removeMultiSyncPlugin(MultiSyncPlugin* p) {
    std::lock_guard<std::recursive_mutex> lock(pluginsLock);
    // Takes out the first match only; a hook that is not registered, or was already swapped out by
    // ShutdownSync(), is ignored.
    auto it = std::find(plugins.begin(), plugins.end(), p);
    if (it != plugins.end()) {
        plugins.erase(it);
    }
}

// Calls `call` on every hook, in registration order. The list changes only
// while plug-ins start and stop; it is walked under its (recursive) lock by
// index, so a hook may send through MultiSync itself, or remove itself,
// without a copy of the list on every frame.
#define FOR_EACH_HOOK(call)                                               \
    do {                                                                  \
        std::lock_guard<std::recursive_mutex> hookLock(pluginsLock);      \
        for (size_t hookIndex = 0; hookIndex < plugins.size(); ++hookIndex) { \
            plugins[hookIndex]->call;                                     \
        }                                                                 \
    } while (0)

// The common end of the sequence and media senders. The buffer is local, so threads can build
// packets at the same time. A length of 0 from the builder means that the name does not fit, and
// then nothing is sent, rather than a shortened name.
void MultiSync::sendSync(uint8_t action, uint8_t fileType, int frame, float seconds,
                         const std::string& filename) {
    uint8_t buffer[kSendBufferSize];
    const size_t length = BuildSyncPacket(buffer, action, fileType, frame, seconds, filename);
    if (!length) {
        LogErr(VB_SYNC, "Not sending a sync packet for '%s': the name does not fit a packet\n",
               filename.c_str());
        return;
    }
    SendControlPacket(buffer, (int)length);
}

// The gate in front of the sync senders. An empty name is quietly ignored, a closed socket is
// logged. As the senders ask before they call the hooks, a closed control socket keeps sync events
// from the hooks as well.
bool MultiSync::maySendSync(const std::string& filename, const char* what) {
    if (filename.empty()) {
        return false;
    }
    if (controlSocket() < 0) {
        LogErr(VB_SYNC, "ERROR: Tried to send %s packet but sync socket is not open.\n", what);
        return false;
    }
    return true;
}

void MultiSync::SendSeqOpenPacket(const std::string& filename) {
    if (!maySendSync(filename, "open")) {
        return;
    }
    LogDebug(VB_SYNC, "SendSeqOpenPacket('%s')\n", filename.c_str());
    // Hooks run before seqSendLock is taken. A hook may send through this class itself, and taking
    // that non-recursive lock twice on one thread would deadlock.
    FOR_EACH_HOOK(SendSeqOpenPacket(filename));
    // Covers both the reset and the send, so that a position from another thread cannot slip in
    // between them.
    std::lock_guard<std::mutex> lock(seqSendLock);
    resetSequenceLimiter(false);
    sendSync(SYNC_PKT_OPEN, SYNC_FILE_SEQ, 0, 0.0f, filename);
}

void MultiSync::SendSeqSyncStartPacket(const std::string& filename) {
    if (!maySendSync(filename, "start")) {
        return;
    }
    LogDebug(VB_SYNC, "SendSeqSyncStartPacket('%s')\n", filename.c_str());
    FOR_EACH_HOOK(SendSeqSyncStartPacket(filename));
    std::lock_guard<std::mutex> lock(seqSendLock);
    // Reset once more so that a start far into the file is followed quickly: with lastFrameSent at
    // -1, frame 500 gives a distance of 501 and is sent at once.
    resetSequenceLimiter(false);
    sendSync(SYNC_PKT_START, SYNC_FILE_SEQ, 0, 0.0f, filename);
}

void MultiSync::SendSeqSyncStopPacket(const std::string& filename) {
    if (!maySendSync(filename, "stop")) {
        return;
    }
    LogDebug(VB_SYNC, "SendSeqSyncStopPacket(%s)\n", filename.c_str());
    FOR_EACH_HOOK(SendSeqSyncStopPacket(filename));
    std::lock_guard<std::mutex> lock(seqSendLock);
    // The stop is sent and positions are held back under one lock. A position already on its way
    // in another thread waits for the lock, then finds seqPositionsHeld set and gives up. If it
    // went out after the stop, a remote would start the sequence again, as SyncSyncedSequence()
    // does for a file that is not running.
    sendSync(SYNC_PKT_STOP, SYNC_FILE_SEQ, 0, 0.0f, filename);
    resetSequenceLimiter(true);
}

// Called with seqSendLock held. -1 stands for "no frame yet"; `holdPositions` stays in force until
// the next open or start clears it.
void MultiSync::resetSequenceLimiter(bool holdPositions) {
    lastFrame = -1;
    lastFrameSent = -1;
    seqPositionsHeld = holdPositions;
}

void MultiSync::SendSeqSyncPacket(const std::string& filename, int frame, float seconds) {
    if (!maySendSync(filename, "sync")) {
        return;
    }
    FOR_EACH_HOOK(SendSeqSyncPacket(filename, frame, seconds));
    lastFrame = frame;
    // Widened to 64 bits so that the subtraction cannot overflow. lastFrameSent is read without
    // the lock, which keeps the frames that are not due, the larger part, cheap.
    const int64_t d = (int64_t)frame - lastFrameSent.load();
    // When each frame is offered after a reset, 0, 4, 8 and so on up to 32 are sent, then 42, 52,
    // 62. Frame 33 is only 1 past the last one sent and falls under the late step, so it waits
    // until the distance is 10. Frame 0 is due whatever was sent before.
    const bool due = frame <= kEarlyFrames ? (frame == 0 || d >= kEarlyStep) : d >= kLateStep;
    if (!due) {
        return;
    }
    std::lock_guard<std::mutex> lock(seqSendLock);
    // Asked only under the lock: a stop may have gone out between the test above and this point.
    if (seqPositionsHeld) {
        return;
    }
    lastFrameSent = frame;
    LogDebug(VB_SYNC, "SendSeqSyncPacket( '%s', %d, %.2f)\n", filename.c_str(), frame,
             (double)seconds);
    sendSync(SYNC_PKT_SYNC, SYNC_FILE_SEQ, frame, seconds, filename);
}

void MultiSync::SendMediaOpenPacket(const std::string& filename) {
    if (!maySendSync(filename, "open")) {
        return;
    }
    LogDebug(VB_SYNC, "SendMediaOpenPacket('%s')\n", filename.c_str());
    FOR_EACH_HOOK(SendMediaOpenPacket(filename));
    sendSync(SYNC_PKT_OPEN, SYNC_FILE_MEDIA, 0, 0.0f, filename);
}

void MultiSync::SendMediaSyncStartPacket(const std::string& filename) {
    if (!maySendSync(filename, "start")) {
        return;
    }
    LogDebug(VB_SYNC, "SendMediaSyncStartPacket('%s')\n", filename.c_str());
    FOR_EACH_HOOK(SendMediaSyncStartPacket(filename));
    sendSync(SYNC_PKT_START, SYNC_FILE_MEDIA, 0, 0.0f, filename);
}

void MultiSync::SendMediaSyncStopPacket(const std::string& filename) {
    if (!maySendSync(filename, "stop")) {
        return;
    }
    LogDebug(VB_SYNC, "SendMediaSyncStopPacket(%s)\n", filename.c_str());
    FOR_EACH_HOOK(SendMediaSyncStopPacket(filename));
    sendSync(SYNC_PKT_STOP, SYNC_FILE_MEDIA, 0, 0.0f, filename);
}

void MultiSync::SendMediaSyncPacket(const std::string& filename, float seconds) {
    if (!maySendSync(filename, "sync")) {
        return;
    }
    FOR_EACH_HOOK(SendMediaSyncPacket(filename, seconds));
    // At most two a second, and one at every half-second boundary crossed
    // (also backwards, after a seek).
    const double doubled = (double)seconds * 2.0;
    // Converting a double outside the range of int is undefined, so NaN, infinity and huge values
    // count as half-second 0. Otherwise 1.3 s gives 2, 1.4 s gives 2 and is skipped, and 1.5 s
    // gives 3 and is sent.
    const int h = std::isfinite(doubled) && std::fabs(doubled) < 2e9 ? (int)doubled : 0;
    // Stores the new value and returns the old one in a single step, so two threads that report
    // the same half-second send one packet between them.
    if (h == lastMediaHalfSecond.exchange(h)) {
        return;
    }
    LogExcess(VB_SYNC, "SendMediaSyncPacket( '%s', %.2f)\n", filename.c_str(), (double)seconds);
    sendSync(SYNC_PKT_SYNC, SYNC_FILE_MEDIA, 0, seconds, filename);
}

void MultiSync::SendBlankingDataPacket() {
    LogDebug(VB_SYNC, "SendBlankingDataPacket()\n");
    if (controlSocket() < 0) {
        LogErr(VB_SYNC,
               "ERROR: Tried to send blanking data packet but control socket is not open.\n");
        return;
    }
    FOR_EACH_HOOK(SendBlankingDataPacket());
    uint8_t buffer[kSendBufferSize];
    SendControlPacket(buffer, (int)BuildBlankPacket(buffer));
}

void MultiSync::SendPluginData(const std::string& name, const uint8_t* data, int length) {
    if (name.empty()) {
        return;
    }
    // Unlike in the sync senders, the hooks come before the socket test, so they get the data even
    // on a system that has no control socket open.
    FOR_EACH_HOOK(SendPluginData(name, data, length));
    LogDebug(VB_SYNC, "SendPluginData('%s')\n", name.c_str());
    if (controlSocket() < 0) {
        LogErr(VB_SYNC, "ERROR: Tried to send plugin data packet but control socket is not open.\n");
        return;
    }
    uint8_t buffer[kSendBufferSize];
    // A negative length is turned away before the cast, which would make it an enormous size. 0
    // from the builder means the same as elsewhere: it does not fit and nothing is sent.
    const size_t n = length < 0 ? 0 : BuildPluginPacket(buffer, name, data, (size_t)length);
    if (!n) {
        LogErr(VB_SYNC, "Not sending %d bytes of plugin data for '%s': they do not fit a packet\n",
               length, name.c_str());
        return;
    }
    SendControlPacket(buffer, (int)n);
}

void MultiSync::runLocally(const std::string& command, const std::vector<std::string>& args) {
    // The result is of no use here.
    CommandManager::INSTANCE.run(command, args);
}

void MultiSync::SendRixCommandPacket(const std::string& hosts, const std::string& command,
                                     const std::vector<std::string>& args) {
    if (controlSocket() < 0 && !OpenControlSockets() && !OpenControlSockets()) {
        LogErr(VB_SYNC, "ERROR: Tried to send RIX Command packet but sync socket is not open.\n");
        return;
    }
    LogDebug(VB_SYNC, "SendRixCommandPacket\n");
    FOR_EACH_HOOK(SendRixCommandPacket(hosts, command, args));
    uint8_t buffer[kSendBufferSize];
    // Built before the target is known, so a command too long for a packet is refused altogether
    // and is not run here either.
    const size_t n = BuildRixCommandPacket(buffer, hosts, command, args);
    if (!n) {
        LogErr(VB_SYNC, "Not sending command '%s': it does not fit a packet\n", command.c_str());
        return;
    }
    // No host means everybody, this system included. A list such as "a,b" goes to all remotes,
    // which each pick themselves out in ProcessRixCommandPacket(), and runs here if this system is
    // named. A single host is either this system, and then nothing is sent, or gets the packet
    // alone.
    if (hosts.empty()) {
        SendControlPacket(buffer, (int)n);
        runLocally(command, args);
    } else if (hosts.find(',') != std::string::npos) {
        SendControlPacket(buffer, (int)n);
        if (MyHostMatches(hosts)) {
            runLocally(command, args);
        }
    } else if (MyHostMatches(hosts)) {
        runLocally(command, args);
    } else {
        SendUnicastPacket(hosts, buffer, (int)n);
    }
}

// ---- receiving ------------------------------------------------------------------

bool MultiSync::isLocalAddress(const std::string& address) {
    // The table can be refilled after an interface event on another thread, hence the lock. The
    // addresses are compared as text, in the form dotted() makes.
    std::lock_guard<std::recursive_mutex> lock(systemsLock);
    return std::any_of(localSystems.begin(), localSystems.end(),
                       [&](const MultiSyncSystem& s) { return s.address == address; });
}

bool MultiSync::isKnownSender(const std::string& address) {
    // The configured remotes and the players whose pings the table holds.
    in_addr a;
    // Both forms are needed: the systems table holds addresses as text, the configured remotes
    // hold them in binary. A text that is no IPv4 address is unknown from the start.
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) {
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(systemsLock);
        for (const auto& s : remoteSystems) {
            if (s.multiSyncCapable && s.address == address) {
                return true;
            }
        }
    }
    // systemsLock is released before this lock is taken; the two are not nested here, so no
    // locking order has to be kept.
    std::lock_guard<std::mutex> lock(socketLock);
    return std::any_of(remotes.begin(), remotes.end(),
                       [&](const sockaddr_in& r) { return r.sin_addr.s_addr == a.s_addr; });
}

void MultiSync::refuseSender(const char* what, const std::string& address, MultiSyncStats* stats) {
    ++stats->pktError;
    // The size is tested first, so once the set is full it stops growing and further addresses are
    // refused without a log line. Each refusal is still counted. The set has no lock of its own,
    // so refusals must come from one thread at a time.
    if (refusedLogged.size() < kMaxRefusedLogged && refusedLogged.insert(address).second) {
        LogWarn(VB_SYNC, "Ignoring %s packets from %s: not a known player\n", what, address.c_str());
    }
}

// Drains the receive socket without blocking. Each round reads up to kBatch datagrams, copies what
// is needed to judge them, then handles them in order of arrival. With `pingsOnly` the other
// packet types that dispatch() sees are read and dropped, so they do not pile up in the socket.
void MultiSync::ProcessControlPacket(bool pingsOnly) {
    LogExcess(VB_SYNC, "ProcessControlPacket()\n");
    if (receiveSock < 0) {
        return;
    }
    for (;;) {
        // The headers are filled anew for each round, because recvmmsg() overwrites the name and
        // control lengths with what it received; a second use would offer it too little room.
        for (int i = 0; i < kBatch; ++i) {
            msghdr& h = recvHeaders[i].msg_hdr;
            memset(&h, 0, sizeof(h));
            h.msg_iov = &recvIov[i];
            h.msg_iovlen = 1;
            h.msg_name = recvSource[i];
            h.msg_namelen = kSourceSize;
            h.msg_control = recvControl[i];
            h.msg_controllen = kControlSize;
            recvHeaders[i].msg_len = 0;
        }
        const int count = recvmmsg(receiveSock, recvHeaders, kBatch, MSG_DONTWAIT, nullptr);
        if (count <= 0) {
            return;
        }
        std::vector<Received> batch;
        batch.reserve((size_t)count);
        for (int i = 0; i < count; ++i) {
            const size_t n = recvHeaders[i].msg_len;
            if (n == 0) {
                LogErr(VB_SYNC, "Error: recvmsg failed: %s\n", strerror(errno));
                continue;
            }
            // Ends the payload with a NUL for code that reads it as text. n can be as large as
            // kMaxDatagram, so each buffer needs at least one byte more than that.
            recvData[i][n] = 0;
            Received r;
            // Points into the shared receive buffer without a copy, so the batch must be finished
            // before the next recvmmsg() overwrites it.
            r.data = recvData[i];
            r.length = n;
            memset(&r.source, 0, sizeof(r.source));
            memcpy(&r.source, recvSource[i], std::min<size_t>(sizeof(r.source),
                                                              recvHeaders[i].msg_hdr.msg_namelen));
            r.local.s_addr = 0;
            msghdr& h = recvHeaders[i].msg_hdr;
            // Walks the attached control messages for the address the datagram was sent to; it
            // stays 0 if the kernel gave none. The payload is copied out, as it need not be
            // aligned for the structure.
            for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    memcpy(&info, CMSG_DATA(c), sizeof(info));
                    r.local = info.ipi_addr;
                }
            }
            // The header check comes first, as it must pass before the type byte and the sync
            // fields mean anything. This parse serves the comparison below; ProcessSyncPacket()
            // parses the packet again when it is handled.
            r.validSync = CheckHeader(r.data, n) == HeaderCheck::Ok && r.data[4] == CTRL_PKT_SYNC &&
                          ParseSyncPacket(r.data, n, r.sync);
            batch.push_back(std::move(r));
        }
        LogExcess(VB_SYNC, "ProcessControlPacket msgcnt: %d\n", count);
        for (size_t i = 0; i < batch.size(); ++i) {
            const Received& m = batch[i];
            if (m.validSync) {
                // A burst of positions is reduced to its newest, but only
                // against a later valid one from the same sender for the same
                // action and file: another master or a broken datagram never
                // hides a good sync.
                bool superseded = false;
                // If frames 40, 50 and 60 of one file arrive in a single batch, the first two are
                // skipped and only 60 moves the follower. Skipped packets do not reach the
                // statistics. The search looks only within the batch, so its cost is bounded by
                // kBatch.
                for (size_t j = i + 1; j < batch.size() && !superseded; ++j) {
                    const Received& o = batch[j];
                    superseded = o.validSync &&
                                 o.source.sin_addr.s_addr == m.source.sin_addr.s_addr &&
                                 o.sync.action == m.sync.action &&
                                 o.sync.fileType == m.sync.fileType &&
                                 o.sync.filename == m.sync.filename;
                }
                if (superseded) {
                    LogExcess(VB_SYNC, "Skipping sync packet %d/%d\n", (int)i, (int)batch.size());
                    continue;
                }
            }
            processDatagram(m, pingsOnly);
        }
        // A batch that is not full means the socket was empty; a full one may have left more
        // waiting.
        if (count < kBatch) {
            return;
        }
    }
}

void MultiSync::processDatagram(const Received& m, bool pingsOnly) {
    // The verdict decides the path: packets of the other protocol are handed on and malformed ones
    // logged, in both cases without a statistics record, and only the rest reach dispatch().
    const HeaderCheck check = CheckHeader(m.data, m.length);
    if (check == HeaderCheck::Morvek) {
        // The controller configuration protocol answers through its own unit.
        ProcessMorvekPacket(receiveSock, &m.source, m.local, m.data, (int)m.length);
        return;
    }
    if (check == HeaderCheck::TooShort) {
        LogErr(VB_SYNC, "Error: Received control packet too short\n");
        dump("Received data:", m.data, m.length);
        return;
    }
    const std::string sender = dotted(m.source.sin_addr);
    const bool local = isLocalAddress(sender);

    if (check == HeaderCheck::BadMagic) {
        LogErr(VB_SYNC, "Error: Invalid Received Control Packet, missing 'RIXD' header\n");
        dump("Received data:", m.data, m.length);
        return;
    }
    if (check == HeaderCheck::BadLength) {
        LogErr(VB_SYNC, "Error: Expected %d data bytes, received %d\n", (int)ExtraDataLength(m.data),
               (int)m.length - (int)kHeaderSize);
        dump("Received data:", m.data, m.length);
        return;
    }
    // Counted into a record of this datagram alone and merged afterwards, so
    // a reset from another thread never frees a record in use. Only
    // datagrams that pass the header checks get a record: a stream of junk
    // from spoofed sources leaves nothing behind.
    MultiSyncStats delta(local ? "" : sender, "");
    dump("Received MultiSync packet with contents:", m.data, m.length, LOG_LEVEL_EXCESS);
    // Runs with neither the statistics nor the systems lock held, so a handler that starts a
    // sequence or runs a command does not block readers of those tables.
    dispatch(m, sender, local, pingsOnly, &delta);
    if (local) {
        return; // our own broadcasts leave no record
    }
    // The sender's host name as the table knows it now (a ping just handled
    // names its own sender); looked up before the statistics lock is taken.
    std::string host;
    {
        std::lock_guard<std::recursive_mutex> lock(systemsLock);
        for (const auto& s : remoteSystems) {
            if (s.address == sender) {
                host = s.hostname;
                break;
            }
        }
    }
    std::lock_guard<std::recursive_mutex> lock(statsLock);
    auto it = stats.find(sender);
    if (it == stats.end()) {
        // Keeps the map bounded: when it is full, the sender heard from least recently makes room
        // for the new one. The search goes through the whole map, but only when a new sender meets
        // a full table.
        if (stats.size() >= kMaxStatsRecords) {
            auto oldest = std::min_element(stats.begin(), stats.end(), [](const auto& x, const auto& y) {
                return x.second->lastReceiveTime < y.second->lastReceiveTime;
            });
            LogWarnLimited(VB_SYNC, "More than %d senders counted, dropping the statistics of %s\n",
                    (int)kMaxStatsRecords, oldest->first.c_str());
            stats.erase(oldest);
        }
        it = stats.emplace(sender, std::unique_ptr<MultiSyncStats>(new MultiSyncStats(sender, host)))
                 .first;
    }
    // Also reached when dispatch() ignored or refused the packet, so the receive time shows that
    // the sender is alive even if no counter but perhaps the error count went up.
    it->second->merge(delta);
}

void MultiSync::dispatch(const Received& m, const std::string& sender, bool local, bool pingsOnly,
                         MultiSyncStats* stats) {
    // The type byte lies inside the header whose length CheckHeader() has already verified.
    const uint8_t type = m.data[4];
    if (pingsOnly && type != CTRL_PKT_PING) {
        return;
    }
    switch (type) {
    case CTRL_PKT_CMD:
        if (local || !isKnownSender(sender)) {
            refuseSender("command", sender, stats);
            return;
        }
        ProcessCommandPacket(m.data, m.length, stats);
        break;
    case CTRL_PKT_SYNC:
        // Sync and blanking packets are obeyed, and counted, in remote mode only; a player in
        // another mode ignores them so that a second master cannot steer it.
        if (isRemoteMode()) {
            ProcessSyncPacket(m.data, m.length, local, stats);
        }
        break;
    case CTRL_PKT_BLANK:
        if (isRemoteMode()) {
            ++stats->pktBlank;
            if (sequence) {
                sequence->SendBlankingData();
            }
        }
        break;
    case CTRL_PKT_PING:
        ProcessPingPacket((const ControlPkt*)m.data, (int)m.length, sender, stats);
        break;
    case CTRL_PKT_PLUGIN:
        if (!local) {
            ProcessPluginPacket(m.data, m.length, stats);
        }
        break;
    case CTRL_PKT_RIXCMD:
        // Our own broadcast coming back would run a command a second time.
        if (local) {
            return;
        }
        if (!isKnownSender(sender)) {
            refuseSender("remote command", sender, stats);
            return;
        }
        ProcessRixCommandPacket(m.data, m.length, stats);
        break;
    default:
        break;
    }
}

void MultiSync::ProcessCommandPacket(const uint8_t* data, size_t length, MultiSyncStats* stats) {
    LogDebug(VB_SYNC, "ProcessCommandPacket()\n");
    std::string text;
    if (!ParseCommandPacket(data, length, text)) {
        LogErr(VB_SYNC, "Error: Invalid length of received command packet\n");
        dump("Received data:", data, length);
        ++stats->pktError;
        return;
    }
    ++stats->pktCommand;
    // The legacy command interpreter joins with the command socket.
    LogWarn(VB_SYNC, "Legacy command '%s' received, but no interpreter is available\n",
            text.c_str());
}

void MultiSync::ProcessPluginPacket(const uint8_t* data, size_t length, MultiSyncStats* stats) {
    LogDebug(VB_SYNC, "ProcessPluginPacket()\n");
    PluginPacket p;
    if (!ParsePluginPacket(data, length, p)) {
        LogErr(VB_SYNC, "Error: plugin data packet without a plugin name\n");
        ++stats->pktError;
        return;
    }
    PluginManager::INSTANCE.multiSyncData(p.name, p.data, (int)p.length);
    ++stats->pktPlugin;
}

void MultiSync::ProcessRixCommandPacket(const uint8_t* data, size_t length,
                                        MultiSyncStats* stats) {
    RixCommandPacket c;
    if (!ParseRixCommandPacket(data, length, c)) {
        LogErr(VB_SYNC, "Error: remote command packet promises more texts than it holds\n");
        dump("Received data:", data, length);
        ++stats->pktError;
        return;
    }
    // An empty host list addresses everybody. A command meant for others is dropped without being
    // counted, which is the usual case when a list was sent to all remotes.
    if (!c.hosts.empty() && !MyHostMatches(c.hosts)) {
        return;
    }
    ++stats->pktRixCommand;
    runLocally(c.command, c.args);
}

// An item matches when it equals the host name, or the address or name of one of the local
// systems. Items are compared whole, with case and blanks, so a list has to be written without
// spaces after the commas.
bool MultiSync::MyHostMatches(const std::string& hosts) {
    std::lock_guard<std::recursive_mutex> lock(systemsLock);
    for (const auto& item : split(hosts, ',')) {
        // An empty item ("a,,b") names nobody, not a system without a name.
        if (item.empty()) {
            continue;
        }
        if (item == hostName) {
            return true;
        }
        for (const auto& s : localSystems) {
            if (item == s.address || item == s.hostname) {
                return true;
            }
        }
    }
    return false;
}

// ---- the remote follower -------------------------------------------------------

MultiSyncMedia& MultiSync::media() {
    // Loaded once, so that the test and the use see the same pointer even if setMediaControl()
    // changes it in between.
    MultiSyncMedia* m = mediaControl.load();
    return m ? *m : defaultMedia;
}

void MultiSync::setMediaControl(MultiSyncMedia* m) {
    // Not owned: the object must outlive its use here. Null brings back the built-in media
    // control.
    mediaControl = m;
}

// Turns one sync packet into an action on the sequence or the media. The name is checked before
// any handler sees it, and the time is corrected by remoteOffset and kept from going below 0.
void MultiSync::ProcessSyncPacket(const uint8_t* data, size_t length, bool local,
                                  MultiSyncStats* stats) {
    SyncPacket p;
    if (!ParseSyncPacket(data, length, p)) {
        LogErr(VB_SYNC, "Error: Invalid length of received sync packet\n");
        dump("Received data:", data, length);
        ++stats->pktError;
        return;
    }
    {
        // MasterAddress() reads this from other threads under the same lock. A packet from this
        // system itself leaves it empty.
        std::lock_guard<std::recursive_mutex> lock(statsLock);
        masterAddress = local ? "" : stats->sourceIP;
    }
    LogDebug(VB_SYNC,
             "ProcessSyncPacket()   filename: %s    type: %d   filetype: %d   frameNumber: %d   "
             "secondsElapsed: %0.2f\n",
             p.filename.c_str(), p.action, p.fileType, p.frameNumber, (double)p.secondsElapsed);
    // Names come from any sender: only plain names inside the media folders.
    if (!IsPlainSyncName(p.filename)) {
        LogErr(VB_SYNC, "Refusing sync packet for '%s': not a plain file name\n",
               p.filename.c_str());
        ++stats->pktError;
        return;
    }
    float s = p.secondsElapsed - remoteOffset;
    if (!(s > 0.0f)) {
        s = 0.0f; // also a NaN from the wire
    }
    const char* name = p.filename.c_str();
    if (p.fileType == SYNC_FILE_SEQ) {
        // Each action is counted before it is carried out, so the figures tell what was received
        // and not what succeeded. An unknown action or file type is neither counted nor acted on.
        switch (p.action) {
        case SYNC_PKT_START:
            ++stats->pktSyncSeqStart;
            StartSyncedSequence(name);
            break;
        case SYNC_PKT_STOP:
            ++stats->pktSyncSeqStop;
            StopSyncedSequence(name);
            break;
        case SYNC_PKT_SYNC:
            ++stats->pktSyncSeqSync;
            SyncSyncedSequence(name, p.frameNumber, s);
            break;
        case SYNC_PKT_OPEN:
            ++stats->pktSyncSeqOpen;
            OpenSyncedSequence(name);
            break;
        default:
            break;
        }
    } else if (p.fileType == SYNC_FILE_MEDIA) {
        switch (p.action) {
        case SYNC_PKT_START:
            ++stats->pktSyncMedStart;
            StartSyncedMedia(name);
            break;
        case SYNC_PKT_STOP:
            ++stats->pktSyncMedStop;
            StopSyncedMedia(name);
            break;
        case SYNC_PKT_SYNC:
            ++stats->pktSyncMedSync;
            SyncSyncedMedia(name, p.frameNumber, s);
            break;
        case SYNC_PKT_OPEN:
            ++stats->pktSyncMedOpen;
            OpenSyncedMedia(name);
            break;
        default:
            break;
        }
    }
}

void MultiSync::OpenSyncedSequence(const char* filename) {
    LogDebug(VB_SYNC, "OpenSyncedSequence(%s)\n", filename);
    // Forgets the old master position, so that the next position is recognised as the first one,
    // by MasterFramesPlayed being -1 in SyncSyncedSequence().
    ResetMasterPosition();
    if (sequence) {
        sequence->OpenSequenceFile(filename, 0, -1);
    }
}

void MultiSync::StartSyncedSequence(const char* filename) {
    LogDebug(VB_SYNC, "StartSyncedSequence(%s)\n", filename);
    ResetMasterPosition();
    // A repeated start for the running file must not throw it back to its first frame, and the
    // fallback sequence is left alone.
    if (sequence && !sequence->IsSequenceRunning(filename) &&
        !sequence->IsSequenceRunning(kFallbackSequence)) {
        sequence->StartSequence(filename, 0);
    }
}

void MultiSync::StopSyncedSequence(const char* filename) {
    LogDebug(VB_SYNC, "StopSyncedSequence(%s)\n", filename);
    if (sequence) {
        sequence->CloseIfOpen(filename);
    }
}

// The step that keeps a remote in time: it starts the sequence if needed, works out the local
// frame that belongs to the master's time, and passes it on as the new master position.
void MultiSync::SyncSyncedSequence(const char* filename, int frameNumber, float secondsElapsed) {
    LogExcess(VB_SYNC, "SyncSyncedSequence('%s', %d, %.2f)\n", filename, frameNumber,
              (double)secondsElapsed);
    if (!sequence) {
        return;
    }
    if (!sequence->IsSequenceRunning(filename) && !sequence->IsSequenceRunning(kFallbackSequence)) {
        // A remote that joins late or restarted catches up at the master's frame.
        sequence->StartSequence(filename, std::max(frameNumber, 0));
    }
    // Still not running means that the start failed, for instance because the file is missing
    // here, or that the fallback plays. The master's position has no meaning for either.
    if (!sequence->IsSequenceRunning(filename)) {
        return;
    }
    int frame = frameNumber;
    const int step = sequence->seqStepTime;
    // Time takes precedence over the frame number, because this remote's copy may have another
    // step time. At 2.0 s a master with 50 ms steps reports frame 40, while a copy with 25 ms
    // steps belongs at 2000 / 25 = 80. The time also carries the remote offset. Without a usable
    // time or step, the number from the packet is used.
    if (secondsElapsed > kMinSyncSeconds && step > 0) {
        const double f = std::round((double)secondsElapsed * 1000.0 / step);
        // Limited before the cast, as a time far too large from the wire would not fit an int.
        frame = (int)std::min<double>(f, INT32_MAX);
    }
    // Half a second's worth of frames: at a refresh rate of 40 a difference of more than 20 frames
    // reopens the file, a smaller one is left to the normal correction. The difference is taken in
    // 64 bits so that extreme frame numbers cannot overflow it.
    if (MasterFramesPlayed == -1 &&
        std::abs((int64_t)frame - channelOutputFrame) > (int64_t)(0.5 * RefreshRate.load())) {
        // The first position since an open or start, far from here: a master
        // that resumed is well into the file that this remote opened at its
        // first frame. Opened again at the master's frame, that frame is in
        // the buffer before anything goes out; the servo's jump would send
        // the first frame once before it.
        sequence->OpenSequenceFile(filename, frame, -1);
        sequence->StartSequence();
    }
    UpdateMasterPosition(frame);
}

void MultiSync::OpenSyncedMedia(const char* filename) {
    LogDebug(VB_SYNC, "OpenSyncedMedia(%s)\n", filename);
    MultiSyncMedia& m = media();
    // What is playing is closed first even if it is the same file, so an open begins from the
    // start and not from the state of an earlier run.
    if (m.IsOpen()) {
        LogDebug(VB_SYNC, "Start media %s received while playing media %s\n", filename,
                 m.PlayingName().c_str());
        m.Close();
    }
    m.Open(filename);
}

void MultiSync::StartSyncedMedia(const char* filename) {
    LogDebug(VB_SYNC, "StartSyncedMedia(%s)\n", filename);
    media().Start(filename);
}

void MultiSync::StopSyncedMedia(const char* filename) {
    LogDebug(VB_SYNC, "StopSyncedMedia(%s)\n", filename);
    MultiSyncMedia& m = media();
    // A stop that arrives late, for a file already replaced by another, must not end the new one.
    if (m.IsOpen() && m.Matches(filename)) {
        LogDebug(VB_SYNC, "Stopping synced media: %s\n", m.PlayingName().c_str());
        m.Close();
    }
}

void MultiSync::SyncSyncedMedia(const char* filename, int frameNumber, float secondsElapsed) {
    LogExcess(VB_SYNC, "SyncSyncedMedia('%s', %d, %.2f)\n", filename, frameNumber,
              (double)secondsElapsed);
    // Media are placed by time alone; the frame number serves only the log line.
    media().UpdatePosition(filename, secondsElapsed);
}

// Stops playback on this system only: no stop packets are sent, and remotes go on until they are
// told otherwise.
void MultiSync::SyncStopAll() {
    LogDebug(VB_SYNC, "SyncStopAll()\n");
    if (sequence) {
        sequence->CloseSequenceFile();
    }
    MultiSyncMedia& m = media();
    if (m.IsOpen()) {
        m.Close();
    }
}

void MultiSync::SyncPlaylistToMS(uint64_t ms, const std::string& playlist, bool sendSyncPackets) {
    SyncPlaylistToMS(ms, -1, playlist, sendSyncPackets);
}

// Brings this player, and on request its remotes, to a point of time in a playlist. It can be
// called again and again: what already runs is only corrected, and what does not is opened and
// started. Position -1 asks for the entry to be found from `ms`.
void MultiSync::SyncPlaylistToMS(uint64_t ms, int position, const std::string& playlist,
                                 bool sendSyncPackets) {
    if (Player::INSTANCE.GetPlaylistName() != playlist) {
        // No name while another playlist is loaded means that there is nothing to follow; what
        // plays is left as it is.
        if (playlist.empty()) {
            return;
        }
        Player::INSTANCE.Load(playlist);
    }
    if (position == -1) {
        position = Player::INSTANCE.FindPosForMS(ms);
    }
    // Positions are 0-based: only one past the end (negative) ends the call.
    if (position < 0) {
        return;
    }
    // The control socket may never have been opened if sending is off in the settings. If opening
    // fails, playback here still follows and the packet senders log the closed socket.
    if (sendSyncPackets && controlSocket() < 0) {
        OpenControlSockets();
    }
    std::string sequenceName, mediaName;
    Player::INSTANCE.GetFilenamesForPos(position, sequenceName, mediaName);
    const float seconds = (float)ms / 1000.0f;

    if (!sequenceName.empty() && sequence) {
        if (sequence->IsSequenceRunning(sequenceName)) {
            const int step = sequence->seqStepTime;
            // Whole steps since the start: 10,010 ms at 25 ms per step gives frame 400. The
            // division is done in 64 bits and the result limited, as `ms` can be larger than an
            // int holds.
            const int frame = step > 0 ? (int)std::min<uint64_t>(ms / (uint64_t)step, INT32_MAX) : 0;
            SyncSyncedSequence(sequenceName.c_str(), frame, seconds);
            if (sendSyncPackets) {
                SendSeqSyncPacket(sequenceName, frame, seconds);
            }
        } else {
            if (sequence->IsSequenceRunning()) {
                if (sendSyncPackets) {
                    // Sent before the file is closed, while seqFilename still names it.
                    SendSeqSyncStopPacket(sequence->seqFilename);
                }
                sequence->CloseSequenceFile();
            }
            ResetMasterPosition();
            // Opened first and started at its frame afterwards, because the frame depends on the
            // step time of this very file. The packets follow each local step, and no position is
            // sent in this branch: the remotes get one from the next call, when the sequence runs.
            sequence->OpenSequenceFile(sequenceName, 0, -1);
            if (sendSyncPackets) {
                SendSeqOpenPacket(sequenceName);
            }
            const int step = sequence->seqStepTime;
            const int frame = step > 0 ? (int)std::min<uint64_t>(ms / (uint64_t)step, INT32_MAX) : 0;
            sequence->StartSequence(sequenceName, frame);
            if (sendSyncPackets) {
                SendSeqSyncStartPacket(sequenceName);
            }
        }
    }

    if (!mediaName.empty()) {
        MultiSyncMedia& m = media();
        if (m.IsOpen() && !m.Matches(mediaName)) {
            // Another file plays: it makes way for the wanted one.
            const std::string playing = m.PlayingName();
            // `playing` is a copy made beforehand, since the name is empty once the output is
            // closed and the stop packet below still needs it.
            StopSyncedMedia(playing.c_str());
            if (sendSyncPackets) {
                SendMediaSyncStopPacket(playing);
            }
        }
        // Asked again, because the stop above may just have closed the output; both a change of
        // file and a first start come through here.
        if (!m.IsOpen()) {
            OpenSyncedMedia(mediaName.c_str());
            if (sendSyncPackets) {
                SendMediaOpenPacket(mediaName);
            }
            StartSyncedMedia(mediaName.c_str());
            if (sendSyncPackets) {
                SendMediaSyncStartPacket(mediaName);
            }
        }
        // Also done right after a start, which begins at 0, so that the new output is moved to
        // `seconds` in the same call.
        m.UpdatePosition(mediaName, seconds);
        if (sendSyncPackets) {
            SendMediaSyncPacket(mediaName, seconds);
        }
    }
}

// ---- statistics ------------------------------------------------------------------

void MultiSync::ResetSyncStats() {
    std::lock_guard<std::recursive_mutex> lock(statsLock);
    stats.clear();
}

// Copies the records, so the caller can read them without the lock while packets keep arriving.
std::vector<MultiSyncStats> MultiSync::SyncStatsSnapshot() {
    std::vector<MultiSyncStats> out;
    std::lock_guard<std::recursive_mutex> lock(statsLock);
    for (const auto& kv : stats) {
        out.push_back(*kv.second);
    }
    return out;
}

// Empty until a sync packet from another system has arrived, and again after one from this system.
std::string MultiSync::MasterAddress() {
    std::lock_guard<std::recursive_mutex> lock(statsLock);
    return masterAddress;
}

std::vector<std::string> MultiSync::InterfaceNames() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(socketLock);
    for (const auto& kv : interfaces) {
        out.push_back(kv.first);
    }
    return out;
}

// Lists what OpenControlSockets() could resolve, sorted by the configured text and not by address.
// It is empty before that has run.
std::vector<std::string> MultiSync::RemoteAddresses() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(socketLock);
    for (const auto& r : remotes) {
        out.push_back(dotted(r.sin_addr));
    }
    return out;
}

