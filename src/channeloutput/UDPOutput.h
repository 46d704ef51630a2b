#pragma once
/*
 * The UDP output: the one channel output that drives every network lighting
 * controller reached over UDP (E1.31, Art-Net, DDP, and the entries that
 * generic UDP outputs hand over).
 *
 * Each element of the "universes" array of its configuration becomes an
 * entry (a UDPOutputData). Every frame, on the channel-output thread,
 * PrepData lets every entry describe its datagrams as scatter/gather
 * messages that point straight into the channel buffer and the entry's own
 * headers (no channel data is copied), grouped by destination key; SendData
 * then sends each destination's messages with sendmmsg, on the calling
 * thread or on a pool of workers. A ping thread takes unreachable
 * controllers out of the output and back in when they answer again.
 *
 * Only one UDPOutput exists at a time: UDPOutput::INSTANCE. The library
 * exports UDPOutputData, UDPOutputMessages::GetMessages, INSTANCE and
 * addOutput for the generic UDP library, which links against it.
 */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/json.h>

#include "ChannelOutput.h"

class UDPOutputMessages;

// An IPv4 endpoint on `port` with no address yet.
inline sockaddr_in UDPEndpoint(uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    return to;
}

// One datagram to `to`, gathered from `count` vectors at `iov`. The message
// only points at both: they must outlive its sending.
inline mmsghdr UDPMessage(sockaddr_in* to, iovec* iov, size_t count) {
    mmsghdr msg{};
    msg.msg_hdr.msg_name = to;
    msg.msg_hdr.msg_namelen = sizeof(sockaddr_in);
    msg.msg_hdr.msg_iov = iov;
    msg.msg_hdr.msg_iovlen = count;
    return msg;
}

// Destination keys of the message store. Unicast destinations use their IPv4
// address (network byte order).
constexpr uint32_t kUDPMulticastKey = 1;           // every E1.31 multicast universe
constexpr uint32_t kUDPReservedKey = 0xFFFFFFFEu;  // sent by the output thread, never a worker
constexpr uint32_t kUDPBroadcastKey = 0xFFFFFFFFu; // the broadcast socket

// One network output entry; its kind is chosen by the element's "type".
// Entries are owned by the UDPOutput and deleted through this base.
class UDPOutputData {
public:
    // Reads the base keys of a "universes" element; absent or unreadable
    // keys keep their defaults (the latter with a log line).
    explicit UDPOutputData(const Json::Value& config);
    virtual ~UDPOutputData();

    virtual bool IsPingable() = 0;
    virtual bool Monitor() const;
    // Adds this frame's messages. `channelData` is the whole channel buffer;
    // the messages point into it and stay valid until SendData has returned.
    virtual void PrepareData(unsigned char* channelData, UDPOutputMessages& messages) = 0;
    virtual void PostPrepareData(unsigned char* channelData, UDPOutputMessages& messages);
    virtual void DumpConfig() = 0;
    // 0-based, inclusive; first = startChannel - 1, last = startChannel + channelCount - 2.
    virtual void GetRequiredChannelRange(int& first, int& last);
    virtual void StartingOutput();
    virtual void StoppingOutput();
    // A short kind name used in warnings.
    virtual std::string GetOutputTypeString() const;

    // The IPv4 address of a dotted address or host name, in network byte
    // order. `valid` is false (and 0 returned, with a log line) for a name
    // that does not resolve and for a text of digits and dots that is not a
    // dotted address (inet_addr would turn that into 255.255.255.255).
    static uint32_t toInetAddr(const std::string& host, bool& valid);
    // toInetAddr of `ipAddress` that records the outcome in `valid`; an entry
    // whose address does not resolve is disabled with the user warning
    // "Could not resolve host name ..." (given even to an inactive entry
    // when `warnWhenInactive`).
    uint32_t ResolveOrDisable(bool warnWhenInactive = false);
    // Logs `text` as an error, gives it as a user warning and disables the
    // entry: for a configuration the entry cannot send.
    void Disable(const std::string& text);

    // De-duplication test for one piece of the entry's data (`startChannel`
    // 0-based first channel of the entry, `offset` the piece's offset within
    // it). Without "deDuplicate" always true. Otherwise true when the piece
    // changed since SaveFrame, when nothing was saved yet, and, as a
    // keep-alive for receivers' source-loss timers, when this piece was
    // skipped in more than 9 frames in a row. Each piece keeps its own count,
    // so every static piece of an entry is refreshed, not just the first.
    bool NeedToOutputFrame(unsigned char* channelData, int startChannel, int offset, int length);
    // With "deDuplicate", keeps a copy of the entry's data as last sent.
    void SaveFrame(unsigned char* data, int length);

    // Integer and text members of a configuration element: a number, a
    // boolean or a text holding an integer; anything else gives the default
    // with a log line.
    static int ConfigInt(const Json::Value& config, const char* key, int defaultValue);
    static std::string ConfigString(const Json::Value& config, const char* key);
    // "universeCount": how many consecutive universes the element covers,
    // at least 1.
    static int ConfigUniverseCount(const Json::Value& config);

    std::string description;
    bool active = true;
    int startChannel = 0; // 1-based
    int channelCount = 0;
    int type = 0;
    std::string ipAddress;
    // Written by the ping logic while the channel-output thread reads it.
    std::atomic<bool> valid{true};
    bool monitor = true;
    int failCount = 0;
    bool deDuplicate = false;
    int skippedFrames = 0;
    // The entry's data as last sent; empty until the first SaveFrame.
    std::vector<uint8_t> lastData;

private:
    // Frames in a row each de-duplicated piece was skipped, by piece offset,
    // sorted; filled on the first frames, then only looked up.
    std::vector<std::pair<int, int>> pieceSkips;
};

// How one datagram's sequence number is taken. The number is written into
// the datagram's header only when the datagram is handed to the kernel, and
// taken back when the kernel does not take it: a datagram that is prepared
// and then replaced by a newer frame, held back or given up never uses a
// number, so receivers see every number of a stream exactly once.
struct UDPSequenceStamp {
    size_t index = 0;           // the message's place in its destination's vector
    uint8_t* counter = nullptr; // the stream's last number sent (0 before the first)
    uint8_t* field = nullptr;   // the header byte that carries it; may be `counter`
    uint8_t first = 0;          // numbers run first..last, then first again
    uint8_t last = 255;
    uint8_t previous = 0; // the counter before this stamp, to take it back
};

// Applies a batch's stamps as its messages go to the kernel, in message
// order: take() numbers the messages about to be sent, keep() takes the
// numbers of those the kernel did not take back, newest first.
class UDPSequenceStamper {
public:
    explicit UDPSequenceStamper(std::vector<UDPSequenceStamp>* stamps) : stamps_(stamps) {}
    // Numbers the messages of [from, to); stamps below `from` that were
    // taken back are passed over for good (their messages were skipped).
    void take(size_t from, size_t to);
    // The messages below `sentEnd` were sent; the rest of the last take()
    // get their numbers back.
    void keep(size_t sentEnd);

private:
    size_t size() const { return stamps_ ? stamps_->size() : 0; }
    std::vector<UDPSequenceStamp>* stamps_;
    size_t next_ = 0;
    size_t taken_ = 0;
};

// The sockets of one destination.
struct SendSocketInfo {
    SendSocketInfo() = default;
    ~SendSocketInfo();
    SendSocketInfo(const SendSocketInfo&) = delete;
    SendSocketInfo& operator=(const SendSocketInfo&) = delete;

    std::vector<int> sockets;
    int errCount = 0; // failed batches in a row
    int curIdx = -1;  // next socket to use

    // Set by the output thread when it hands the destination's batch to a
    // worker, cleared by the worker when the batch is sent. While it is set
    // nobody else touches this record or the destination's message vector.
    std::atomic<bool> busy{false};

    // Failure bookkeeping, so that a failing destination is logged at error
    // level once per kErrorLogIntervalMS rather than every frame.
    int64_t lastErrorLogMS = 0;
    uint64_t failedBatches = 0;
    uint64_t skippedMessages = 0; // refused by the kernel, skipped
    int64_t lastHeldLogMS = 0;
    uint64_t heldFrames = 0; // frames this destination sat out while still sending

    // Runs of equal datagrams to one address go to the kernel as one
    // segmented send (see SendMessages). Whether the kernel and the route
    // take them is found out at the first send; the room for the runs is
    // kept from frame to frame.
    enum class Segmenting { Unknown, Yes, No };
    Segmenting segmenting = Segmenting::Unknown;
    std::vector<mmsghdr> runs;
    std::vector<iovec> runIovecs;
    std::vector<unsigned> runLengths; // datagrams per run
    std::vector<char> runControl;     // each run's segment-size control message
};

// The per-frame message store: destination key -> messages, key -> sockets.
class UDPOutputMessages {
public:
    UDPOutputMessages() = default;
    ~UDPOutputMessages();
    UDPOutputMessages(const UDPOutputMessages&) = delete;
    UDPOutputMessages& operator=(const UDPOutputMessages&) = delete;

    // The key's message vector, created empty. For a destination whose
    // previous batch a worker is still sending, a scratch vector that is
    // never sent: that destination sits this frame out.
    std::vector<mmsghdr>& GetMessages(uint32_t key);
    // Queues a datagram whose one-byte sequence number (`counter`, carried
    // in `field`, running first..last) is taken when it is sent.
    void AddSequenced(uint32_t key, const mmsghdr& msg, uint8_t* counter, uint8_t* field,
                      uint8_t first, uint8_t last);
    // The sequence stamps of the key's messages, in message order.
    std::vector<UDPSequenceStamp>& GetStamps(uint32_t key);
    // Empties every message vector, keeping keys and storage, except those
    // of destinations still being sent (they are held for this frame).
    void clearMessages();
    // Whether the key's messages are held back this frame.
    bool isHeld(uint32_t key) const;

    // The first socket of the key or -1 (an unknown key gets an empty record).
    int GetSocket(uint32_t key);
    // Closes the key's sockets and makes `fd` its only one.
    void ForceSocket(uint32_t key, int fd);
    // Closes every socket and empties the socket map. No worker may be busy.
    void clearSockets();

    std::map<uint32_t, std::vector<mmsghdr>> messages;
    std::map<uint32_t, std::vector<UDPSequenceStamp>> stamps;
    std::map<uint32_t, std::unique_ptr<SendSocketInfo>> sockets;
    // The destinations held out of the frame by the last clearMessages.
    const std::vector<uint32_t>& heldKeys() const { return held; }

private:
    std::vector<uint32_t> held;
    std::vector<mmsghdr> discarded;
    std::vector<UDPSequenceStamp> discardedStamps;
};

// What the output did with the datagrams its entries prepared.
struct UDPOutputStats {
    uint64_t sent = 0;        // datagrams the kernel took
    uint64_t unsent = 0;      // prepared for a frame but not sent (full buffers, refused)
    uint64_t heldFrames = 0;  // destination frames skipped: the destination was still sending
    uint64_t lateFrames = 0;  // frames whose workers did not finish within the wait
};

class UDPOutput : public ChannelOutput {
public:
    // Both numbers are ignored: the entries carry their own channels.
    UDPOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~UDPOutput();

    // Main thread. Builds the entries, picks the interface, applies the
    // local-address guard, opens the broadcast socket, pings the controllers
    // (blocks up to a few seconds for unreachable ones) and starts the ping
    // thread. 1 on success, 0 for a configuration that is not an object.
    virtual int Init(Json::Value config) override;
    // Stops the ping thread and the interface events; entries and sockets stay.
    virtual int Close() override;

    // Channel-output thread, every frame.
    virtual void PrepData(unsigned char* channelData) override;
    // 0 when the output is disabled or has no socket, else 1. Waits at most
    // kWorkerWaitNS for the workers.
    virtual int SendData(unsigned char* channelData) override;

    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    virtual void StartingOutput() override;
    virtual void StoppingOutput() override;
    virtual void DumpConfig() override;

    // Takes ownership of an entry of a generic UDP output (main thread, at
    // set-up). An entry reading channels outside the buffer is disabled.
    void addOutput(UDPOutputData* entry);

    // Internal steps, public for the tests and the generic UDP library.
    // -1 when the socket cannot be made (logged, rate-limited); never ends
    // the process.
    int createSocket(int port, bool broadcast);
    // Sends one destination's batch; returns how many messages went out.
    // The stamps (if any) number exactly the messages the kernel took.
    int SendMessages(uint32_t key, SendSocketInfo* info, std::vector<mmsghdr>& msgs,
                     std::vector<UDPSequenceStamp>* stamps = nullptr);
    SendSocketInfo* findOrCreateSocket(uint32_t key, int count = kSocketsPerDestination);
    // Opens the broadcast socket when the interface has a usable address;
    // true when the output has sockets afterwards.
    bool InitNetwork();
    void CloseNetwork();
    // One ping pass; true when an entry changed between valid and invalid.
    // Serialised: the ping thread and the interface events both call it.
    bool PingControllers(bool failedOnly);
    void BackgroundOutputWork();
    void BackgroundThreadPing();

    static UDPOutput* INSTANCE;

    static constexpr int kSocketsPerDestination = 5;
    // The kernel takes at most this many messages per sendmmsg call (UIO_MAXIOV).
    static constexpr unsigned kMaxMessagesPerCall = 1024;
    // A full send buffer moves a batch to the next socket this many times
    // before the rest of the batch is given up for the frame.
    static constexpr int kMaxSendRetries = 9;
    // Just under 50 ms: the output thread never waits longer for the workers.
    static constexpr int64_t kWorkerWaitNS = 49999999;
    // A batch that took longer than this counts as failed.
    static constexpr int64_t kSlowBatchMS = 100;
    static constexpr int64_t kErrorLogIntervalMS = 10000;

    struct sockaddr_in localAddress;
    std::string interfaceName;
    std::atomic<bool> networkUp{false};
    std::mutex messagesLock;
    UDPOutputMessages messages;
    bool enabled = false;
    std::vector<std::unique_ptr<UDPOutputData>> outputs;
    int networkCallbackId = -1;

    std::atomic<bool> runPingThread{true};
    std::thread pingThread;
    std::mutex pingLock;
    std::condition_variable pingCondition;
    bool pingRequested = false; // guarded by pingLock
    void* curlMulti = nullptr;  // CURLM*

    // Any thread.
    UDPOutputStats GetStats() const;

    struct WorkItem {
        uint32_t key;
        SendSocketInfo* info;
        std::vector<mmsghdr>* msgs;
        std::vector<UDPSequenceStamp>* stamps;
    };
    std::mutex workLock;
    std::condition_variable workCondition;
    std::vector<WorkItem> workQueue; // guarded by workLock, taken from workHead on
    size_t workHead = 0;
    std::atomic<int> workerCount{0};
    bool runWorkers = true; // guarded by workLock
    bool useThreads = true;

private:
    void networkEvent(int eventType, int state, const std::string& name);
    // Sends a batch, times it and applies the failed-batch rule.
    void sendBatch(uint32_t key, SendSocketInfo* info, std::vector<mmsghdr>& msgs,
                   std::vector<UDPSequenceStamp>* stamps, bool wakePing);
    // Sends a worker's batch, empties it and frees the destination.
    void runJob(const WorkItem& job);
    // Counts and logs the destinations clearMessages held out of this frame.
    void noteHeldDestinations();
    void requestPing();
    void checkEntryRange(UDPOutputData& entry);
    void waitForIdleWorkers();

    std::vector<std::thread> workers; // joined by the destructor
    // Serialises PingControllers and changes of `outputs`.
    std::mutex pingControllersLock;
    int64_t lastCouldNotTestLogMS = 0; // guarded by pingControllersLock
    // Workers signal a finished batch here.
    std::mutex doneLock;
    std::condition_variable doneCondition;
    std::vector<uint32_t> frameBatches; // this frame's keys, for workers
    std::vector<SendSocketInfo*> frameJobs; // this frame's handed-out batches
    std::atomic<int64_t> lastSocketErrorMS{0};
    std::atomic<uint64_t> sentCount{0};
    std::atomic<uint64_t> unsentCount{0};
    std::atomic<uint64_t> heldCount{0};
    std::atomic<uint64_t> lateCount{0};
    int64_t lastLateLogMS = 0; // output thread only
};
