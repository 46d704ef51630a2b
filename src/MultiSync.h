#pragma once
/*
 * Multi-device sync: the sync engine shared by master and remotes.
 *
 * A master turns what its sequence, media and channel-output code report
 * (open, start, stop, position, blank) into control packets (MultiSyncPacket.h)
 * for every configured remote, the multicast group and the broadcast
 * addresses; a remote reads them on UDP port 32320 and follows: it opens,
 * starts and stops the same files and hands the master's frame to the output
 * servo. Plug-ins see every sent event through MultiSyncPlugin hooks, and
 * commands travel between players.
 *
 * No thread of its own: every operation runs on its caller's thread (main
 * loop for receiving and interface changes, the channel-output and media
 * threads for positions, HTTP workers for remote commands).
 *
 * Locks, in the only order they nest: socketLock (sockets, interface table,
 * remote list, the shared send descriptor) -> systemsLock (local and remote
 * systems). statsLock and httpResponsesLock are never held with another one.
 * Discovery (pings, ageing, the HTTP round) runs on the main loop; nothing
 * that waits on the network is done under the systems lock.
 */

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

#include "MultiSyncPacket.h"

// Hooks for plug-ins that carry the master's events over a protocol of
// their own. Every operation is empty here; a plug-in overrides what it
// needs. The plug-in owns the object; MultiSync never deletes one.
class MultiSyncPlugin {
public:
    virtual ~MultiSyncPlugin() {}

    virtual void SendSeqOpenPacket(const std::string& /*filename*/) {}
    virtual void SendSeqSyncStartPacket(const std::string& /*filename*/) {}
    virtual void SendSeqSyncStopPacket(const std::string& /*filename*/) {}
    virtual void SendSeqSyncPacket(const std::string& /*filename*/, int /*frames*/,
                                   float /*seconds*/) {}
    virtual void ShutdownSync() {}
    virtual void SendMediaOpenPacket(const std::string& /*filename*/) {}
    virtual void SendMediaSyncStartPacket(const std::string& /*filename*/) {}
    virtual void SendMediaSyncStopPacket(const std::string& /*filename*/) {}
    virtual void SendMediaSyncPacket(const std::string& /*filename*/, float /*seconds*/) {}
    virtual void SendBlankingDataPacket() {}
    virtual void SendPluginData(const std::string& /*name*/, const uint8_t* /*data*/,
                                int /*length*/) {}
    virtual void SendRixCommandPacket(const std::string& /*hosts*/, const std::string& /*command*/,
                                      const std::vector<std::string>& /*args*/) {}
};

// The one-byte hardware or controller type code of a system.
typedef uint8_t systemType;

constexpr systemType kSysTypeUnknown = 0;       // an HTTP device no detector knew
constexpr systemType kSysTypeRIX = 1;           // a player on hardware without a code
constexpr systemType kSysTypeMorvek = 128;      // a brand controller in general
constexpr systemType kSysTypeMorvekP16 = 136;
constexpr systemType kSysTypeMorvekP48 = 137;
constexpr systemType kSysTypeOtherSystem = 192;
constexpr systemType kSysTypeESPixelStick = 194;
constexpr systemType kSysTypeWLED = 251;
constexpr systemType kSysTypeDIYLEDExpress = 252;
constexpr systemType kSysTypeHinksPix = 253;
constexpr systemType kSysTypeAlphaPix = 254;
constexpr systemType kSysTypeSanDevices = 255;

// One system of the local or remote list: copied by value, guarded by the
// owner's systems lock.
struct MultiSyncSystem {
    // Applies one update (a ping or an HTTP probe): an HTTP update never
    // overrides what a MultiSync ping reported, but a known uuid is taken.
    void update(systemType type, unsigned majorVersion, unsigned minorVersion, int mode,
                const std::string& address, const std::string& hostname,
                const std::string& version, const std::string& model, const std::string& ranges,
                const std::string& uuid, bool fromMultiSync, bool sending);
    // Sets the address bytes from the address text (0.0.0.0 unless dotted).
    void setAddressBytes();
    Json::Value toJSON(bool local, bool timestamps) const;

    time_t lastSeen = 0;
    std::string lastSeenStr;
    bool multiSyncCapable = false;
    systemType type = 0;
    unsigned majorVersion = 0;
    unsigned minorVersion = 0;
    int mode = 0;
    bool sending = false;
    std::string address;
    std::string hostname;
    std::string version;
    std::string model;
    std::string ranges;
    std::string uuid;
    uint8_t ipa = 0, ipb = 0, ipc = 0, ipd = 0;
};

// Packets received from one sender.
struct MultiSyncStats {
    MultiSyncStats(std::string sourceIP, std::string hostname);

    Json::Value toJSON() const;

    // Adds `delta`'s counters and takes its receive time.
    void merge(const MultiSyncStats& delta);

    std::string sourceIP;
    std::string hostname;
    time_t lastReceiveTime;
    uint32_t pktCommand = 0;
    uint32_t pktSyncSeqOpen = 0;
    uint32_t pktSyncSeqStart = 0;
    uint32_t pktSyncSeqStop = 0;
    uint32_t pktSyncSeqSync = 0;
    uint32_t pktSyncMedOpen = 0;
    uint32_t pktSyncMedStart = 0;
    uint32_t pktSyncMedStop = 0;
    uint32_t pktSyncMedSync = 0;
    uint32_t pktBlank = 0;
    uint32_t pktPing = 0;
    uint32_t pktPlugin = 0;
    uint32_t pktRixCommand = 0;
    uint32_t pktError = 0;
};

// What a remote does to its media when it follows a master: the media-output
// module's calls, behind one small interface so that the follower can be
// driven against a recording fake.
class MultiSyncMedia {
public:
    virtual ~MultiSyncMedia() {}
    virtual bool IsOpen();
    virtual std::string PlayingName();
    virtual void Close();
    virtual bool Open(const std::string& filename);
    virtual bool Start(const std::string& filename);
    virtual bool Matches(const std::string& filename);
    virtual void UpdatePosition(const std::string& filename, float seconds);
};

struct NetInterfaceInfo {
    NetInterfaceInfo() = default;
    ~NetInterfaceInfo();
    NetInterfaceInfo(const NetInterfaceInfo&) = delete;
    NetInterfaceInfo& operator=(const NetInterfaceInfo&) = delete;

    std::string interfaceName;
    std::string interfaceAddress;
    uint32_t address = 0;          // network order
    uint32_t broadcastAddress = 0; // network order
    int multicastSocket = -1;
};

class MultiSync {
public:
    static MultiSync INSTANCE;

    MultiSync();
    ~MultiSync();
    MultiSync(const MultiSync&) = delete;
    MultiSync& operator=(const MultiSync&) = delete;

    // ---- start-up and sockets (main thread) -------------------------------
    // False when a socket it needs cannot be opened: the daemon ends.
    bool Init();
    // Tells every hook, empties the hook list, closes the sockets.
    void ShutdownSync();

    bool FillInInterfaces();
    static bool isSupportedForMultisync(const char* address, const char* interfaceName);
    bool OpenReceiveSocket();
    bool OpenBroadcastSocket();
    bool OpenControlSockets();
    void setupMulticastReceive();
    bool RemoveInterface(const std::string& name);
    // The network monitor's callback (event type 2: address added, 3: lost).
    void NetworkChanged(int eventType, int up, const std::string& interfaceName);

    void SendControlPacket(const void* data, int length);
    void SendBroadcastPacket(const void* data, int length);
    void SendMulticastPacket(const void* data, int length);
    void SendUnicastPacket(const std::string& host, const void* data, int length);

    // The receive socket, -1 while closed. Read by the main loop.
    int ReceiveSocket() const { return receiveSock; }

    // ---- receive path (main loop) -----------------------------------------
    void ProcessControlPacket(bool pingsOnly);

    // ---- discovery (main loop) ----------------------------------------------
    // Once, just before the main loop's first pass: a discovery ping, then
    // the HTTP round.
    void Discover();
    // The main loop's paced step: the hourly ping and, once a minute, the
    // ageing of the remote systems.
    void PeriodicPing();
    // A ping from every local system (broadcast or multicast); `discover`
    // asks every receiver to answer and pings "MultiSyncExtraRemotes".
    void Ping(int discover = 0, bool broadcast = true);
    void PingSingleRemote(const MultiSyncSystem& system, int discover = 0);
    void PingSingleRemote(const char* address, int discover = 0);
    // Fills a version-3 ping of `system` into a zeroed buffer of at least
    // kSendBufferSize bytes; the packet's length.
    static int CreatePingPacket(const MultiSyncSystem& system, char* buffer, int discover);
    void ProcessPingPacket(const ControlPkt* pkt, int length, const std::string& sourceAddress,
                           MultiSyncStats* stats);

    void PerformHTTPDiscovery();
    // Probes every address's start page (at most kMaxParallelProbes at once),
    // answering pings meanwhile, and evaluates the pages.
    void DiscoverViaHTTP(const std::set<std::string>& addresses,
                         const std::set<std::string>& acceptUnknown);
    void DiscoverIPViaHTTP(const std::string& address, bool acceptUnknown);
    void PingSingleRemoteViaHTTP(const std::string& address);
    // The same for several quiet systems at once, in one parallel round.
    void PingRemotesViaHTTP(const std::set<std::string>& addresses);
    // Appends a page's bytes to the answers of `address` (false when the
    // page grew past its bound).
    bool StoreHTTPResponse(const std::string& address, const uint8_t* data, size_t length);
    // The probe addresses of one "MultiSyncHTTPSubnets" item (empty when it
    // is refused); `single` is set for a single host name or address.
    static std::vector<std::string> ExpandProbeItem(const std::string& item, bool& single);
    // The dotted IPv4 form of a host name (a dotted text stands for itself);
    // false when it does not resolve. May block on DNS.
    static bool LookUpDotted(const std::string& name, std::string& dotted);
    // The IPv4 address a host name resolves to; false when it does not.
    // May block on DNS.
    static bool LookUpIPv4(const std::string& name, in_addr& address);

    // ---- the system table ----------------------------------------------------
    // {"systems": [...]}: the local systems, then (unless localOnly) the remote ones.
    Json::Value GetSystems(bool localOnly, bool timestamps);
    void UpdateSystem(systemType type, unsigned majorVersion, unsigned minorVersion, int mode,
                      const std::string& address, const std::string& hostname,
                      const std::string& version, const std::string& model,
                      const std::string& ranges, const std::string& uuid, bool fromMultiSync,
                      bool sending);
    // True when it added a local system.
    bool FillLocalSystemInfo();
    // Copies, for tests and the runtime file.
    std::vector<MultiSyncSystem> LocalSystems();
    std::vector<MultiSyncSystem> RemoteSystems();

    // {"systems": [...], "masterIP", "masterHostname"}.
    Json::Value GetSyncStats();

    static std::string GetHardwareModel();
    static std::string GetTypeString(systemType type, bool local = false);
    static systemType ModelStringToType(std::string model);

    // Test seams: the clock discovery ages by (seconds), and a directory
    // that stands for "/" where the local system's files are read
    // ("/.dockerenv", "/sys/...", "/etc/os-release"). Empty restores "/".
    void setClock(std::function<time_t()> clock);
    static void SetRootPrefix(const std::string& prefix);

    // ---- hooks ------------------------------------------------------------
    void addMultiSyncPlugin(MultiSyncPlugin* p);
    void removeMultiSyncPlugin(MultiSyncPlugin* p);

    // ---- master send side (any thread) -------------------------------------
    bool isSendingEnabled() const { return sendingEnabled; }
    void SendSeqOpenPacket(const std::string& filename);
    void SendSeqSyncStartPacket(const std::string& filename);
    void SendSeqSyncStopPacket(const std::string& filename);
    // The channel-output thread, every frame.
    void SendSeqSyncPacket(const std::string& filename, int frame, float seconds);
    void SendMediaOpenPacket(const std::string& filename);
    void SendMediaSyncStartPacket(const std::string& filename);
    void SendMediaSyncStopPacket(const std::string& filename);
    void SendMediaSyncPacket(const std::string& filename, float seconds);
    void SendBlankingDataPacket();
    void SendPluginData(const std::string& name, const uint8_t* data, int length);
    void SendRixCommandPacket(const std::string& hosts, const std::string& command,
                              const std::vector<std::string>& args);

    // ---- remote follower (main loop) --------------------------------------
    void OpenSyncedSequence(const char* filename);
    void StartSyncedSequence(const char* filename);
    void StopSyncedSequence(const char* filename);
    void SyncSyncedSequence(const char* filename, int frameNumber, float secondsElapsed);
    void OpenSyncedMedia(const char* filename);
    void StartSyncedMedia(const char* filename);
    void StopSyncedMedia(const char* filename);
    void SyncSyncedMedia(const char* filename, int frameNumber, float secondsElapsed);
    // For plug-ins, on their own threads.
    void SyncStopAll();
    void SyncPlaylistToMS(uint64_t ms, int position, const std::string& playlist,
                          bool sendSyncPackets);
    void SyncPlaylistToMS(uint64_t ms, const std::string& playlist, bool sendSyncPackets);

    // The follower's media calls; null restores the media-output module.
    // The caller keeps ownership.
    void setMediaControl(MultiSyncMedia* media);

    // ---- statistics ---------------------------------------------------------
    // Deletes every record (HTTP workers).
    void ResetSyncStats();
    // Copies of the records, in address order.
    std::vector<MultiSyncStats> SyncStatsSnapshot();
    std::string MasterAddress();

    // The interface names in the table, in name order.
    std::vector<std::string> InterfaceNames();
    // The unicast remotes, dotted, in send order.
    std::vector<std::string> RemoteAddresses();
    float RemoteOffset() const { return remoteOffset; }

    // Read without a lock by the sending side; set by Init.
    bool sendingEnabled = false;

    // Statistics records kept at most; the oldest goes first.
    static constexpr size_t kMaxStatsRecords = 1024;
    // An HTTP round runs at most this many transfers at once.
    static constexpr size_t kMaxParallelProbes = 64;
    // One subnet or range item expands to at most this many probes.
    static constexpr size_t kMaxProbesPerItem = 1024;

private:
    // One received datagram of a batch.
    struct Received {
        const uint8_t* data;
        size_t length;
        sockaddr_in source;
        in_addr local;
        bool validSync;
        multisync::SyncPacket sync;
    };

    void closeSockets();
    time_t now();
    // Microseconds of a jittered answer delay, below `bound`.
    long answerDelay(long bound);
    // One round of start-page transfers (at most kMaxParallelProbes at once,
    // pings answered meanwhile): the addresses whose transfer completed
    // (with a 200 or, given anyStatus, any status). False when the round
    // broke off.
    bool probeRound(const std::set<std::string>& addresses, long totalMs, bool anyStatus,
                    std::vector<std::string>& completed);
    // Records what a page identifies, or an unknown system.
    void evaluatePage(const std::string& address, const std::string& page);
    // An address the HTTP side may look at: not a loopback one.
    static bool probeable(const std::string& address);
    int controlSocket() const { return controlSock.load(); }
    bool isLocalAddress(const std::string& address);
    bool isKnownSender(const std::string& address);
    // Logs a refused sender once (bounded) and counts an error.
    void refuseSender(const char* what, const std::string& address, MultiSyncStats* stats);
    void processDatagram(const Received& m, bool pingsOnly);
    void dispatch(const Received& m, const std::string& sender, bool local, bool pingsOnly,
                  MultiSyncStats* stats);
    void ProcessSyncPacket(const uint8_t* data, size_t length, bool local, MultiSyncStats* stats);
    void ProcessCommandPacket(const uint8_t* data, size_t length, MultiSyncStats* stats);
    void ProcessPluginPacket(const uint8_t* data, size_t length, MultiSyncStats* stats);
    void ProcessRixCommandPacket(const uint8_t* data, size_t length, MultiSyncStats* stats);
    bool MyHostMatches(const std::string& hosts);
    // The checks every sync sender starts with (`what` names the packet in
    // the error); false when nothing is to be sent.
    bool maySendSync(const std::string& filename, const char* what);
    // Callers hold seqSendLock.
    void resetSequenceLimiter(bool holdPositions);
    void sendSync(uint8_t action, uint8_t fileType, int frame, float seconds,
                  const std::string& filename);
    void runLocally(const std::string& command, const std::vector<std::string>& args);
    MultiSyncMedia& media();

    int receiveSock = -1;
    int broadcastSock = -1;
    std::atomic<int> controlSock{-1};
    bool multicastEnabled = false;
    bool broadcastEnabled = false;
    int networkCallbackId = 0;

    std::map<std::string, std::unique_ptr<NetInterfaceInfo>> interfaces;
    std::vector<sockaddr_in> remotes;
    std::vector<mmsghdr> remoteHeaders;
    iovec sendData{nullptr, 0};

    // The receive batch.
    static constexpr int kBatch = 12;
    static constexpr size_t kSourceSize = 128;
    static constexpr size_t kControlSize = 256;
    mmsghdr recvHeaders[kBatch];
    iovec recvIov[kBatch];
    uint8_t recvData[kBatch][multisync::kMaxDatagram + 1];
    alignas(8) uint8_t recvSource[kBatch][kSourceSize];
    alignas(cmsghdr) uint8_t recvControl[kBatch][kControlSize];

    float remoteOffset = 0.0f;

    std::mutex socketLock;
    std::recursive_mutex systemsLock;
    std::recursive_mutex statsLock;

    std::vector<MultiSyncSystem> localSystems;
    std::vector<MultiSyncSystem> remoteSystems;
    std::string hostName;

    // Discovery: seconds of `clock`.
    std::function<time_t()> clock;
    time_t lastPingTime = 0;
    time_t lastCheckTime = 0;
    // Answer delays, seeded once: the process-wide rand() is left alone.
    std::minstd_rand answerRandom;
    std::mutex answerRandomLock;

    std::map<std::string, std::string> m_httpResponses;
    std::mutex httpResponsesLock;

    std::vector<MultiSyncPlugin*> plugins;
    std::recursive_mutex pluginsLock;

    // Sequence limiter: the last frame given and the last one sent.
    std::atomic<int> lastFrame{0};
    std::atomic<int> lastFrameSent{0};
    // Set by a sequence stop, cleared by the next open or start: a position
    // the output thread reports after the stop is not sent (a remote would
    // restart the sequence from it). seqSendLock orders the two.
    bool seqPositionsHeld = false;
    std::mutex seqSendLock;
    // Media limiter: the last half-second count sent.
    std::atomic<int> lastMediaHalfSecond{0};

    std::map<std::string, std::unique_ptr<MultiSyncStats>> stats;
    std::string masterAddress;
    std::set<std::string> refusedLogged;

    MultiSyncMedia defaultMedia;
    std::atomic<MultiSyncMedia*> mediaControl{nullptr};
};

extern MultiSync* multiSync;

// The ranges text of a ping or the system list: "a-b" per (start, count)
// range, comma-joined; while longer than maxLength, the two neighbours with
// the smallest gap are merged (gaps of 9,999,999 or more never are).
std::string createRanges(std::vector<std::pair<uint32_t, uint32_t>> ranges, int maxLength);
