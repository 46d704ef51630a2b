/*
 * Turns channel data into UDP datagrams for networked controllers and keeps track of which
 * controllers answer. Once per frame PrepData lets each usable entry queue datagrams under a
 * destination key, then SendData hands those queues to worker threads, or sends them itself, and
 * waits for a bounded time. A busy flag on each destination marks a queue that still belongs to a
 * worker; the next frame leaves that destination out. A separate ping thread switches entries in
 * and out through their valid flag, and network events open and close the sockets. Init has to run
 * before frames are sent, and the destructor joins the threads before it releases what they use.
 */
#include "UDPOutput.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include "ArtNet.h"
#include "ChannelOutputSetup.h"
#include "DDP.h"
#include "E131.h"
#include "KiNet.h"
#include "NetworkMonitor.h"
#include "Plugins.h"
#include "Twinkly.h"
#include "WarningHolder.h"
#include "common.h"
#include "log.h"
#include "ping.h"
#include "settings.h"

// Set by the constructor and reset by the destructor of the same object, so it is null before the
// first output exists and follows the most recently constructed one.
UDPOutput* UDPOutput::INSTANCE = nullptr;

namespace {

// Adapter between the plugin interface and the output: it holds no state of its own, and each
// createChannelOutput call hands back a separate heap object as a raw pointer, which nothing in
// the adapter deletes.
class UDPPlugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    UDPPlugin() : RixPlugins::Plugin("UDP") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new UDPOutput(startChannel, channelCount);
    }
};

// Ping time-outs by the number of failed pings so far.
constexpr int kPingTimeoutMS = 250;
constexpr int kPingTimeoutAfterOneFailMS = 500;
constexpr int kPingTimeoutAfterTwoFailsMS = 1000;
constexpr long kProbeConnectTimeoutMS = 2000;
constexpr long kProbeTimeoutMS = 5000;
constexpr int kProbePollMS = 100;
constexpr auto kFirstPingDelay = std::chrono::seconds(10);
constexpr auto kPingInterval = std::chrono::seconds(15);
constexpr auto kInterfaceSettle = std::chrono::milliseconds(200);
constexpr int64_t kCouldNotTestLogIntervalMS = 10 * 60 * 1000;

// Built on the steady clock so that a change of the system time can neither stretch nor shorten
// the log intervals and send timings computed from it.
int64_t steadyMS() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Repeated conditions on the frame path are logged at their level once per
// interval (and at debug level in between): true when this one is due.
bool dueForLog(int64_t& lastLogMS, int64_t intervalMS = UDPOutput::kErrorLogIntervalMS) {
    int64_t now = steadyMS();
    // Zero means "not logged yet", so the first occurrence is always due. Later ones are due again
    // when the full interval has passed since the last one that was logged, not since the last one
    // that happened.
    if (lastLogMS && now - lastLogMS < intervalMS) {
        return false;
    }
    lastLogMS = now;
    return true;
}

// One builder for both AddWarning and RemoveWarning in the ping pass: the text has to come out
// identical for the removal to name the warning that was added, so any change to the wording
// belongs here.
std::string cannotPingWarning(UDPOutputData& entry) {
    return "Cannot Ping " + entry.GetOutputTypeString() + " Channel Data Target " +
           entry.ipAddress + " " + entry.description;
}

} // namespace

// C linkage keeps the symbol name unmangled, so that it can be looked up by name in a shared
// library.
extern "C" RixPlugins::Plugin* createPlugin() {
    return new UDPPlugin();
}

// ---------------------------------------------------------------------------
// UDPOutputData

int UDPOutputData::ConfigInt(const Json::Value& config, const char* key, int defaultValue) {
    // Accepts booleans, integers, doubles within int range (cut towards zero, so 3.7 gives 3) and
    // strings that are a decimal integer to their last character. A missing key gives the default
    // silently; a present but unusable value gives it with a warning.
    if (!config.isObject() || !config.isMember(key)) {
        return defaultValue;
    }
    const Json::Value& v = config[key];
    if (v.isBool()) {
        return v.asBool() ? 1 : 0;
    }
    if (v.isInt()) {
        return v.asInt();
    }
    // The range test comes before the cast because converting a double outside the int range is
    // undefined behaviour.
    if (v.isDouble() && v.asDouble() >= INT_MIN && v.asDouble() <= INT_MAX) {
        return (int)v.asDouble();
    }
    if (v.isString()) {
        std::string text = v.asString();
        char* end = nullptr;
        // strtol reports overflow through errno alone and leaves it untouched on success, so it
        // has to be cleared first. With the end pointer test, "12" is taken as 12 while "12x" and
        // the empty text fall through to the warning.
        errno = 0;
        long value = strtol(text.c_str(), &end, 10);
        if (!text.empty() && end && *end == '\0' && errno == 0 && value >= INT_MIN &&
            value <= INT_MAX) {
            return (int)value;
        }
    }
    LogWarn(VB_CHANNELOUT, "UDP output: \"%s\" is not an integer; using %d\n", key, defaultValue);
    return defaultValue;
}

std::string UDPOutputData::ConfigString(const Json::Value& config, const char* key) {
    if (!config.isObject() || !config.isMember(key)) {
        return "";
    }
    const Json::Value& v = config[key];
    // Numbers and booleans convert too, so an address or description written without quotes still
    // yields text; arrays and objects with content do not and are reported.
    if (v.isConvertibleTo(Json::stringValue)) {
        return v.asString();
    }
    LogWarn(VB_CHANNELOUT, "UDP output: \"%s\" is not a text; ignored\n", key);
    return "";
}

int UDPOutputData::ConfigUniverseCount(const Json::Value& config) {
    // Clamps to at least one: a missing key, 0 and -3 all give 1, so callers can multiply or
    // divide by the result without a zero test.
    const int count = ConfigInt(config, "universeCount", 1);
    return count <= 0 ? 1 : count;
}

// Takes the entry out for good: nothing here sets active back to true, unlike valid, which the
// ping pass can restore.
void UDPOutputData::Disable(const std::string& text) {
    LogErr(VB_CHANNELOUT, "%s\n", text.c_str());
    WarningHolder::AddWarning(text);
    active = false;
}

// Resolves ipAddress to an IPv4 address in network byte order and records the outcome in valid. On
// failure it returns 0, so callers have to look at valid rather than at the number. An inactive
// entry fails without a warning holder message unless warnWhenInactive is set.
uint32_t UDPOutputData::ResolveOrDisable(bool warnWhenInactive) {
    bool ok = true;
    const uint32_t address = toInetAddr(ipAddress, ok);
    valid = ok;
    if (!ok && (active || warnWhenInactive)) {
        WarningHolder::AddWarning("Could not resolve host name " + ipAddress +
                                  " - disabling output");
        active = false;
    }
    return address;
}

// Missing "active" and "monitor" keys count as on, "deDuplicate" as off. startChannel is 1-based,
// so its default of 0 is not a usable channel: checkEntryRange disables an active entry that
// leaves it out.
UDPOutputData::UDPOutputData(const Json::Value& config) {
    description = ConfigString(config, "description");
    active = ConfigInt(config, "active", 1) != 0;
    startChannel = ConfigInt(config, "startChannel", 0);
    channelCount = ConfigInt(config, "channelCount", 0);
    type = ConfigInt(config, "type", 0);
    ipAddress = ConfigString(config, "address");
    monitor = ConfigInt(config, "monitor", 1) != 0;
    deDuplicate = ConfigInt(config, "deDuplicate", 0) != 0;
}

UDPOutputData::~UDPOutputData() {}

bool UDPOutputData::Monitor() const {
    return monitor;
}

// Does nothing by default; it is a hook for entry types that need a second look once every usable
// entry has queued its datagrams for the frame.
void UDPOutputData::PostPrepareData(unsigned char*, UDPOutputMessages&) {}

// Converts the 1-based start into a 0-based inclusive range: start 1 with 512 channels gives 0 to
// 511. With no channels last ends up below first (start 1, count 0 gives 0 to -1), which the
// callers read as an empty range.
void UDPOutputData::GetRequiredChannelRange(int& first, int& last) {
    first = startChannel - 1;
    last = startChannel + channelCount - 2;
}

void UDPOutputData::StartingOutput() {}

void UDPOutputData::StoppingOutput() {}

std::string UDPOutputData::GetOutputTypeString() const {
    return "UDP";
}

// Decides by content: one ASCII letter makes the text a host name for the resolver, otherwise it
// has to be a dotted IPv4 address. The name lookup can block for as long as the resolver takes.
// Both ways return network byte order; on failure the result is 0 and valid is false.
uint32_t UDPOutputData::toInetAddr(const std::string& host, bool& valid) {
    valid = true;
    bool hasLetter = std::any_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (hasLetter) {
        // getaddrinfo rather than gethostbyname: the latter's shared result
        // buffer is not safe while other threads resolve names.
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        // Restricting the lookup to AF_INET is what makes the cast of the first result to
        // sockaddr_in below correct.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        struct addrinfo* result = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &result) == 0 && result) {
            uint32_t addr = ((struct sockaddr_in*)result->ai_addr)->sin_addr.s_addr;
            freeaddrinfo(result);
            return addr;
        }
        LogErr(VB_CHANNELOUT, "Error looking up hostname: %s\n", host.c_str());
        valid = false;
        return 0;
    }
    struct in_addr addr;
    if (inet_pton(AF_INET, host.c_str(), &addr) != 1) {
        LogErr(VB_CHANNELOUT, "Invalid IPv4 address: \"%s\"\n", host.c_str());
        valid = false;
        return 0;
    }
    return addr.s_addr;
}

// Tells whether one piece of an entry's data has to go out this frame. With deDuplicate set, a
// piece equal to the saved frame is left out up to ten times in a row, then sent once anyway so
// that the receiver keeps hearing from us. Each piece, identified by its offset, has its own
// count.
bool UDPOutputData::NeedToOutputFrame(unsigned char* channelData, int start, int offset,
                                      int length) {
    if (!deDuplicate) {
        skippedFrames = 0;
        return true;
    }
    // pieceSkips is kept sorted by offset; inserting at the position lower_bound found preserves
    // that order, which this binary search depends on.
    auto it = std::lower_bound(pieceSkips.begin(), pieceSkips.end(), offset,
                               [](const std::pair<int, int>& p, int o) { return p.first < o; });
    if (it == pieceSkips.end() || it->first != offset) {
        it = pieceSkips.insert(it, {offset, 0});
    }
    int& skips = it->second;
    // Traced for unchanged data: the count climbs from 0 to 10 over ten skipped frames, and the
    // eleventh frame finds 10 here, resets the count and is sent.
    if (skips > 9) {
        skips = 0;
        skippedFrames = 0;
        return true;
    }
    // Nothing saved yet, or a piece reaching beyond the saved frame: there is nothing to compare
    // with, so it is sent. The casts follow the sign tests, which keeps a negative value from
    // turning into a huge size.
    if (lastData.empty() || offset < 0 || length < 0 ||
        (size_t)offset + (size_t)length > lastData.size()) {
        skips = 0;
        return true;
    }
    // The two buffers have different origins: channelData starts at the first channel of all,
    // lastData at the entry's own first channel, so only the former needs start added.
    if (memcmp(channelData + start + offset, lastData.data() + offset, (size_t)length) != 0) {
        skips = 0;
        return true;
    }
    ++skips;
    return false;
}

// Keeps a copy of the entry's channels for the next frame's comparison; data has to point at the
// entry's first channel. It must run after the NeedToOutputFrame calls of the same frame, or the
// frame would be compared with itself and look unchanged.
void UDPOutputData::SaveFrame(unsigned char* data, int length) {
    if (!deDuplicate || length <= 0) {
        return;
    }
    if (lastData.size() != (size_t)length) {
        lastData.assign((size_t)length, 0);
    }
    memcpy(lastData.data(), data, (size_t)length);
}

// ---------------------------------------------------------------------------
// Sockets and the message store

SendSocketInfo::~SendSocketInfo() {
    for (int fd : sockets) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

UDPOutputMessages::~UDPOutputMessages() {
    clearSockets();
}

// A held key's queue is still being read by a worker, so the caller gets a scrap vector instead.
// Entries can thus queue without asking whether their destination is free; what lands in the scrap
// vector is dropped at the next clearMessages.
std::vector<mmsghdr>& UDPOutputMessages::GetMessages(uint32_t key) {
    if (!held.empty() && isHeld(key)) {
        return discarded;
    }
    return messages[key];
}

// Queues a datagram whose sequence number is filled in at send time. Both pointers are kept and
// written through later, so the counter and the field inside the packet have to stay in place
// until the batch has been sent.
void UDPOutputMessages::AddSequenced(uint32_t key, const mmsghdr& msg, uint8_t* counter,
                                     uint8_t* field, uint8_t first, uint8_t last) {
    std::vector<mmsghdr>& queue = GetMessages(key);
    UDPSequenceStamp stamp;
    // Taken before the push, this is the position the message is about to get. As queues grow at
    // the end, the stamps of a key are in ascending index order, and UDPSequenceStamper walks them
    // on that assumption.
    stamp.index = queue.size();
    stamp.counter = counter;
    stamp.field = field;
    stamp.first = first;
    stamp.last = last;
    queue.push_back(msg);
    GetStamps(key).push_back(stamp);
}

std::vector<UDPSequenceStamp>& UDPOutputMessages::GetStamps(uint32_t key) {
    if (!held.empty() && isHeld(key)) {
        return discardedStamps;
    }
    return stamps[key];
}

// Starts a new frame: the list of held keys is rebuilt from the busy flags, and the queues of free
// destinations are emptied. Held queues and their stamps are left alone, since a worker is reading
// them.
void UDPOutputMessages::clearMessages() {
    held.clear();
    discarded.clear();
    discardedStamps.clear();
    for (auto& entry : messages) {
        auto s = sockets.find(entry.first);
        // The acquire load pairs with the release store in runJob: once the flag reads false, the
        // worker's last changes to the queue and the stamps are visible here.
        if (s != sockets.end() && s->second->busy.load(std::memory_order_acquire)) {
            held.push_back(entry.first);
            continue;
        }
        // Cleared rather than erased, so the key stays in the map and the vector keeps its
        // capacity for the next frame.
        entry.second.clear();
        auto st = stamps.find(entry.first);
        if (st != stamps.end()) {
            st->second.clear();
        }
    }
}

bool UDPOutputMessages::isHeld(uint32_t key) const {
    return std::find(held.begin(), held.end(), key) != held.end();
}

// Returns the first descriptor, or -1 when the destination has none yet; the record is created
// either way. The descriptor stays owned by the record, so callers must not close it.
int UDPOutputMessages::GetSocket(uint32_t key) {
    auto& info = sockets[key];
    if (!info) {
        info = std::make_unique<SendSocketInfo>();
    }
    return info->sockets.empty() ? -1 : info->sockets[0];
}

// Takes ownership of fd and makes it the destination's only socket. The destination must not be
// busy, because a queued or running job holds a raw pointer to the record that is replaced here.
void UDPOutputMessages::ForceSocket(uint32_t key, int fd) {
    auto& info = sockets[key];
    info = std::make_unique<SendSocketInfo>(); // the old record closes its sockets
    info->sockets.push_back(fd);
    info->curIdx = 0;
}

// Destroys the records and closes their sockets. No job may be outstanding at this point:
// CloseNetwork waits for the workers first, and the UDPOutput destructor joins them.
void UDPOutputMessages::clearSockets() {
    sockets.clear();
    held.clear();
}

// ---------------------------------------------------------------------------
// UDPOutput

UDPOutput::UDPOutput(unsigned int, unsigned int) : ChannelOutput(1, 1) {
    // The channel arguments are ignored, and the base class gets a token range of one channel; the
    // real ranges come from the entries through GetRequiredChannelRanges.
    memset(&localAddress, 0, sizeof(localAddress));
    localAddress.sin_family = AF_INET;
    INSTANCE = this;
    curlMulti = curl_multi_init();
}

// Teardown order matters. The ping thread goes first, as it reads the entries and uses the curl
// handle; then the network callback, which can reopen or close sockets; then the workers; and only
// then the entries, sockets and curl handle. The steps shared with Close are harmless to repeat,
// since the thread is no longer joinable and the callback id is -1.
UDPOutput::~UDPOutput() {
    {
        std::lock_guard<std::mutex> guard(pingLock);
        runPingThread = false;
    }
    pingCondition.notify_all();
    if (pingThread.joinable()) {
        pingThread.join();
    }
    // A later constructed output may have taken over the pointer already; in that case it has to
    // stay.
    if (INSTANCE == this) {
        INSTANCE = nullptr;
    }
    if (networkCallbackId >= 0) {
        NetworkMonitor::INSTANCE.removeCallback(networkCallbackId);
        networkCallbackId = -1;
    }
    // Workers may still be sending a late batch that points into the
    // entries: they finish it and leave before anything is released.
    {
        std::lock_guard<std::mutex> guard(workLock);
        // Written under workLock so that a worker cannot test the flag, miss the change and then
        // go to sleep after the notification.
        runWorkers = false;
    }
    workCondition.notify_all();
    for (auto& worker : workers) {
        worker.join();
    }
    workers.clear();
    outputs.clear();
    messages.clearSockets();
    if (curlMulti) {
        curl_multi_cleanup((CURLM*)curlMulti);
        curlMulti = nullptr;
    }
}

// Builds the entries, picks the interface, disables entries aimed at this machine, opens the
// network, pings, and starts the ping thread last. Returns 0 when the configuration is not an
// object or the output is already running; a bad single entry is logged and does not fail the
// whole.
int UDPOutput::Init(Json::Value config) {
    if (!config.isObject()) {
        LogErr(VB_CHANNELOUT, "UDP output configuration is not an object\n");
        return 0;
    }
    // The ping thread doubles as the mark of an initialised output: Init starts it and Close joins
    // it.
    if (pingThread.joinable()) {
        LogErr(VB_CHANNELOUT, "UDP output is already initialised\n");
        return 0;
    }
    enabled = UDPOutputData::ConfigInt(config, "enabled", 0) != 0;

    if (config.isMember("universes") && config["universes"].isArray()) {
        for (const Json::Value& element : config["universes"]) {
            if (!element.isObject()) {
                LogErr(VB_CHANNELOUT, "UDP output entry is not an object; skipped\n");
                continue;
            }
            // Absent means 0; a "type" that is not a number is not taken for 0.
            int t = element.isMember("type") ? UDPOutputData::ConfigInt(element, "type", -1) : 0;
            std::unique_ptr<UDPOutputData> entry;
            // The -1 used for an unreadable type becomes a very large unsigned number, so it lands
            // in the default branch like any unknown type, and no entry is created.
            switch ((unsigned)t) {
            case 0:
            case 1:
                entry = std::make_unique<E131OutputData>(element);
                break;
            case 2:
            case 3:
                entry = std::make_unique<ArtNetOutputData>(element);
                break;
            case 4:
            case 5:
                entry = std::make_unique<DDPOutputData>(element);
                break;
            case 6:
            case 7:
                entry = std::make_unique<KiNetOutputData>(element);
                break;
            case 8:
                entry = std::make_unique<TwinklyOutputData>(element);
                break;
            default:
                LogErr(VB_CHANNELOUT, "Unknown IP output type %d\n", t);
                break;
            }
            if (entry) {
                // An entry outside the channel range is still added, merely inactive, so it keeps
                // its place in the list and shows up in DumpConfig.
                checkEntryRange(*entry);
                outputs.push_back(std::move(entry));
            }
        }
    }
    if (config.isMember("threaded")) {
        useThreads = UDPOutputData::ConfigInt(config, "threaded", 1) != 0;
    }
    if (config.isMember("interface")) {
        interfaceName = UDPOutputData::ConfigString(config, "interface");
    }

    // The machine's own addresses, and the interface when none is given: the
    // first whose name begins with "e", else the first that is not "lo".
    std::set<std::string> localAddresses;
    std::string firstNonLoopback;
    // An interface named in the configuration is taken as it is. The loop below still runs in
    // full, because it also collects the local addresses.
    bool chosen = !interfaceName.empty();
    struct ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == 0) {
        for (struct ifaddrs* ifa = interfaces; ifa; ifa = ifa->ifa_next) {
            if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !ifa->ifa_name) {
                continue;
            }
            char address[16] = {0};
            GetInterfaceAddress(ifa->ifa_name, address, nullptr, nullptr);
            localAddresses.insert(address);
            // Secondary addresses too, which the interface query does not give.
            char text[INET_ADDRSTRLEN] = {0};
            if (inet_ntop(AF_INET, &((struct sockaddr_in*)ifa->ifa_addr)->sin_addr, text,
                          sizeof(text))) {
                localAddresses.insert(text);
            }
            if (!chosen) {
                if (firstNonLoopback.empty() && strcmp(ifa->ifa_name, "lo") != 0) {
                    firstNonLoopback = ifa->ifa_name;
                }
                if (ifa->ifa_name[0] == 'e') {
                    interfaceName = ifa->ifa_name;
                    chosen = true;
                }
            }
        }
        freeifaddrs(interfaces);
    } else {
        LogErr(VB_CHANNELOUT, "getifaddrs failed: %s\n", strerror(errno));
    }
    if (interfaceName.empty()) {
        interfaceName = firstNonLoopback.empty() ? "eth0" : firstNonLoopback;
    }

    // Sending to ourselves would loop our output back into our own input.
    if (getSettingInt("DisableFakeNetworkBridges", 0) == 0) {
        // The comparison is on text: the address as configured against the dotted form of each
        // local address. Inactive entries and those that are not pingable are passed over.
        for (auto& entry : outputs) {
            if (entry->IsPingable() && entry->active && localAddresses.count(entry->ipAddress)) {
                entry->active = false;
                std::string text = "UDP Output set to send data to myself.  Disabling " +
                                   entry->ipAddress;
                LogWarn(VB_CHANNELOUT, "%s\n", text.c_str());
                WarningHolder::AddWarning(text);
            }
        }
    }

    NetworkMonitor::CallbackFunction callback = [this](NetEventType t, int state,
                                                       const std::string& name) {
        networkEvent((int)t, state, name);
    };
    networkCallbackId = NetworkMonitor::INSTANCE.registerCallback(callback);
    // Up only once there is a socket: an interface without a usable address
    // now is set up by its first up event.
    networkUp = InitNetwork();

    // Each pass adds at most one failure to an entry and the third failure is the one that removes
    // it, hence three passes; the two repeats look only at entries that have already failed. They
    // run before the thread starts.
    PingControllers(false);
    PingControllers(true);
    PingControllers(true);

    runPingThread = true;
    pingThread = std::thread(&UDPOutput::BackgroundThreadPing, this);

    return ChannelOutput::Init(config);
}

// Disables an active entry whose channels do not fit into 1 to RIX_CHANNEL_COUNT. The configured
// numbers are checked first, and only if they are plausible is the entry type asked for its own
// range, which may differ from the configured one.
void UDPOutput::checkEntryRange(UDPOutputData& entry) {
    if (!entry.active) {
        return;
    }
    bool ok = entry.startChannel >= 1 && (uint32_t)entry.startChannel <= RIX_CHANNEL_COUNT &&
              entry.channelCount >= 0 && (uint32_t)entry.channelCount <= RIX_CHANNEL_COUNT;
    // 1-based, for the log; 64-bit, since the configured numbers may be anything.
    int64_t first = entry.startChannel;
    int64_t last = (int64_t)entry.startChannel + entry.channelCount - 1;
    // Checking the plain numbers first also keeps the int sum in GetRequiredChannelRange from
    // being computed with extreme values. Start 1 with 512 channels passes as 0 to 511; an empty
    // range, with last below first, passes as well.
    if (ok) {
        int f = 0;
        int l = -1;
        entry.GetRequiredChannelRange(f, l);
        ok = f >= 0 && (l < f || (uint32_t)l < RIX_CHANNEL_COUNT);
        first = (int64_t)f + 1;
        last = (int64_t)l + 1;
    }
    if (ok) {
        return;
    }
    entry.active = false;
    LogErr(VB_CHANNELOUT,
           "%s output %s (%s): channels %lld-%lld are outside 1-%u; entry disabled\n",
           entry.GetOutputTypeString().c_str(), entry.description.c_str(),
           entry.ipAddress.c_str(), (long long)first, (long long)last, RIX_CHANNEL_COUNT);
    WarningHolder::AddWarning(entry.GetOutputTypeString() + " output " + entry.description +
                              " uses channels outside 1-" + std::to_string(RIX_CHANNEL_COUNT) +
                              " - disabling output");
}

// Takes ownership of entry, also when the range check disables it; null is ignored.
void UDPOutput::addOutput(UDPOutputData* entry) {
    if (!entry) {
        return;
    }
    std::unique_ptr<UDPOutputData> owned(entry);
    checkEntryRange(*owned);
    // Two locks because the list has two kinds of reader: ping passes walk it under
    // pingControllersLock, and PrepData walks it under messagesLock. Code that needs both should
    // take them in this order to avoid a deadlock.
    std::lock_guard<std::mutex> pingGuard(pingControllersLock);
    std::lock_guard<std::mutex> guard(messagesLock);
    outputs.push_back(std::move(owned));
}

// Stops the ping thread and the network callback but leaves the workers, sockets and entries in
// place; those are released by the destructor.
int UDPOutput::Close() {
    {
        std::lock_guard<std::mutex> guard(pingLock);
        // Changed under pingLock so that the ping thread cannot check the flag and fall asleep
        // between this write and the notification.
        runPingThread = false;
    }
    pingCondition.notify_all();
    if (pingThread.joinable()) {
        pingThread.join();
    }
    if (networkCallbackId >= 0) {
        NetworkMonitor::INSTANCE.removeCallback(networkCallbackId);
        networkCallbackId = -1;
    }
    return ChannelOutput::Close();
}

// Returns a datagram socket bound to the chosen interface's address, owned by the caller, or -1.
// Failing to open it, to switch off multicast loopback or to allow broadcast is fatal; trouble
// with the multicast interface, bind or connect is logged and the socket is still returned. Port 0
// lets the kernel choose.
int UDPOutput::createSocket(int port, bool broadcast) {
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs this process starts.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto logFailure = [this](RixLoggerInstance& category, const char* what) {
        // Runs out of descriptors every frame: once per interval is enough.
        int64_t now = steadyMS();
        int64_t last = lastSocketErrorMS.load();
        // The exchange succeeds for one caller per interval; another thread failing at the same
        // moment finds the time already changed and logs at debug level.
        if (now - last >= kErrorLogIntervalMS && lastSocketErrorMS.compare_exchange_strong(last, now)) {
            LogErr(category, "%s: %s\n", what, strerror(errno));
        } else {
            LogDebug(category, "%s: %s\n", what, strerror(errno));
        }
    };
    if (fd < 0) {
        logFailure(VB_CHANNELOUT, "Error opening datagram socket");
        return -1;
    }
    // A copy per call: workers open sockets concurrently.
    struct sockaddr_in address = localAddress;
    address.sin_port = htons((uint16_t)port);

    unsigned char loop = 0;
    // Without this, multicast we send would also be delivered to listeners on this machine that
    // joined the group.
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) < 0) {
        LogErr(VB_CHANNELOUT, "Error setting IP_MULTICAST_LOOP error\n");
        close(fd);
        return -1;
    }
    if (broadcast) {
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
            logFailure(VB_SYNC, "Error setting SO_BROADCAST");
            close(fd);
            // The descriptor is not in any record yet, so each early return has to close it
            // itself.
            return -1;
        }
    } else if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &address.sin_addr,
                          sizeof(address.sin_addr)) < 0) {
        LogErr(VB_CHANNELOUT, "Error setting IP_MULTICAST_IF error\n");
    }
    if (bind(fd, (struct sockaddr*)&address, sizeof(address)) < 0) {
        LogErr(VB_CHANNELOUT, "Error in bind:errno=%d, %s\n", errno, strerror(errno));
    }
    // Connected to itself, the socket accepts no datagrams from elsewhere;
    // every message still names its own destination.
    if (connect(fd, (struct sockaddr*)&address, sizeof(address)) < 0) {
        LogErr(VB_CHANNELOUT, "Error connecting IP_MULTICAST_LOOP socket\n");
    }
    return fd;
}

// Returns the destination's record, opening its sockets on first use: one for broadcast, count for
// any other key. The record can come back without sockets when none could be opened; SendMessages
// then reports EBADF. The pointer belongs to the socket map and lasts until the record is replaced
// or cleared. Callers hold messagesLock.
SendSocketInfo* UDPOutput::findOrCreateSocket(uint32_t key, int count) {
    auto& info = messages.sockets[key];
    if (!info) {
        info = std::make_unique<SendSocketInfo>();
    }
    if (info->sockets.empty()) {
        bool broadcast = key == kUDPBroadcastKey;
        int wanted = broadcast ? 1 : count;
        for (int i = 0; i < wanted; ++i) {
            int fd = createSocket(0, broadcast);
            if (fd < 0) {
                break; // tried again next frame
            }
            info->sockets.push_back(fd);
        }
    }
    // Brings the rotation index back into range, so that it is valid whenever there is at least
    // one socket.
    if (info->curIdx < 0 || info->curIdx >= (int)info->sockets.size()) {
        info->curIdx = 0;
    }
    return info.get();
}

// Writes sequence numbers into the datagrams with index in [from, to) just before they are offered
// to the kernel. Stamps below from belong to messages that were skipped and are passed over
// without using up a number.
void UDPSequenceStamper::take(size_t from, size_t to) {
    while (next_ < size() && (*stamps_)[next_].index < from) {
        ++next_;
    }
    taken_ = next_;
    while (taken_ < size() && (*stamps_)[taken_].index < to) {
        UDPSequenceStamp& s = (*stamps_)[taken_++];
        // The old value is remembered in the stamp so that keep can undo this step if the datagram
        // does not go out.
        s.previous = *s.counter;
        uint8_t value =
            s.previous >= s.last || s.previous < s.first ? s.first : (uint8_t)(s.previous + 1);
        *s.counter = value;
        *s.field = value;
    }
}

// Confirms the numbers of datagrams below sentEnd and takes back the others, so the receiver sees
// no gap. With a counter at 10 and three datagrams stamped 11, 12 and 13, a send that stops after
// two puts the counter back to 12, and the third gets 13 again on the next try.
void UDPSequenceStamper::keep(size_t sentEnd) {
    // Undone from the back because several stamps can share one counter: the last restore is then
    // the earliest of the undone values.
    while (taken_ > next_ && (*stamps_)[taken_ - 1].index >= sentEnd) {
        UDPSequenceStamp& s = (*stamps_)[--taken_];
        *s.counter = s.previous;
    }
    next_ = taken_;
}

namespace {

// A segmented send is cut by the kernel into datagrams of the run's size, in
// order, each exactly one of the run's messages; the stack is walked once per
// run instead of once per datagram. Limits: the segments the kernel has
// taken since segmentation came in, a payload under the 64 KB datagram limit,
// and the iovecs of one message.
constexpr unsigned kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 60000;
constexpr size_t kMaxRunIovecs = 1024;
constexpr size_t kSegmentControl = CMSG_SPACE(sizeof(uint16_t));

size_t messageLength(const mmsghdr& m) {
    size_t length = 0;
    for (size_t i = 0; i < m.msg_hdr.msg_iovlen; ++i) {
        length += m.msg_hdr.msg_iov[i].iov_len;
    }
    return length;
}

bool sameDestination(const msghdr& a, const msghdr& b) {
    // Equal pointers settle it without comparing bytes. A message without an address matches
    // nothing, so it is always sent by itself.
    return a.msg_namelen == b.msg_namelen && a.msg_namelen > 0 && a.msg_name && b.msg_name &&
           (a.msg_name == b.msg_name || memcmp(a.msg_name, b.msg_name, a.msg_namelen) == 0);
}

// Sends msgs[0, count) as runs: consecutive messages to one address, of one
// length and without control data of their own, become one segmented send;
// any other message goes as it is. The datagrams the kernel took (whole
// runs), or -1 with errno when it took none.
int sendRuns(int fd, SendSocketInfo& info, mmsghdr* msgs, unsigned count) {
    size_t iovecs = 0;
    for (unsigned i = 0; i < count; ++i) {
        iovecs += msgs[i].msg_hdr.msg_iovlen;
    }
    // Room for the worst case, every message a run of its own; it stays.
    if (info.runs.size() < count) {
        info.runs.resize(count);
        info.runLengths.resize(count);
        info.runControl.resize(count * kSegmentControl);
    }
    // Sized before the loop since the run headers store pointers into this vector; a resize while
    // runs are being built would leave them dangling.
    if (info.runIovecs.size() < iovecs) {
        info.runIovecs.resize(iovecs);
    }
    unsigned runs = 0;
    size_t iov = 0;
    for (unsigned i = 0; i < count;) {
        const msghdr& first = msgs[i].msg_hdr;
        const size_t length = messageLength(msgs[i]);
        unsigned n = 1;
        size_t runIovecs = first.msg_iovlen;
        // The segment size travels as a 16-bit number, so a length of 0 or above 65535 cannot form
        // a run.
        if (first.msg_controllen == 0 && length > 0 && length <= UINT16_MAX) {
            // Whichever limit is met first ends the run. At 1200 bytes the byte limit does: 50
            // datagrams make exactly 60000, and a 51st would exceed it. At 500 bytes the limit of
            // 64 segments does, at 32000 bytes.
            while (i + n < count && n < kMaxSegments && (n + 1) * length <= kMaxSegmentedBytes) {
                const msghdr& next = msgs[i + n].msg_hdr;
                if (next.msg_controllen != 0 || runIovecs + next.msg_iovlen > kMaxRunIovecs ||
                    messageLength(msgs[i + n]) != length || !sameDestination(first, next)) {
                    break;
                }
                runIovecs += next.msg_iovlen;
                ++n;
            }
        }
        mmsghdr& run = info.runs[runs];
        memset(&run, 0, sizeof(run));
        if (n == 1) {
            // A single message keeps its own header, including its iovecs and control data, and is
            // sent as an ordinary datagram.
            run.msg_hdr = first;
        } else {
            run.msg_hdr.msg_name = first.msg_name;
            run.msg_hdr.msg_namelen = first.msg_namelen;
            run.msg_hdr.msg_iov = &info.runIovecs[iov];
            run.msg_hdr.msg_iovlen = runIovecs;
            // The pieces of the run's messages are laid end to end in one iovec list. Since the
            // messages have equal lengths, cutting the joined payload at that length gives the
            // original datagrams back.
            for (unsigned k = 0; k < n; ++k) {
                const msghdr& m = msgs[i + k].msg_hdr;
                std::copy(m.msg_iov, m.msg_iov + m.msg_iovlen, info.runIovecs.begin() + (long)iov);
                iov += m.msg_iovlen;
            }
            char* control = &info.runControl[runs * kSegmentControl];
            memset(control, 0, kSegmentControl);
            run.msg_hdr.msg_control = control;
            run.msg_hdr.msg_controllen = kSegmentControl;
            struct cmsghdr* c = CMSG_FIRSTHDR(&run.msg_hdr);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            // Copied with memcpy because the control data area is raw bytes with no promise of
            // alignment for a 16-bit value.
            const uint16_t size = (uint16_t)length;
            memcpy(CMSG_DATA(c), &size, sizeof(size));
        }
        info.runLengths[runs++] = n;
        i += n;
    }
    // MSG_DONTWAIT makes a full send buffer come back as an error at once instead of blocking the
    // frame.
    int result = sendmmsg(fd, info.runs.data(), runs, MSG_DONTWAIT);
    if (result <= 0) {
        return result;
    }
    // The kernel counts runs, the caller counts datagrams. For runs of 50, 50 and 3 with two
    // taken, this returns 100.
    int sent = 0;
    for (int k = 0; k < result; ++k) {
        sent += (int)info.runLengths[(size_t)k];
    }
    return sent;
}

} // namespace

// Sends one destination's batch and returns how many datagrams the kernel took. errno then holds
// the last error met, or 0; it can be set even when a retry sent everything, so the count is what
// tells success. The caller must have the record to itself, either under messagesLock while it is
// not busy or as the worker that owns the job.
int UDPOutput::SendMessages(uint32_t key, SendSocketInfo* info, std::vector<mmsghdr>& msgs,
                            std::vector<UDPSequenceStamp>* stamps) {
    const size_t total = msgs.size();
    if (total == 0 || !info) {
        return 0;
    }
    if (info->sockets.empty()) {
        errno = EBADF;
        return 0;
    }
    // Hands out the destination's sockets in rotation, both from batch to batch and when a send
    // has to be repeated.
    auto takeSocket = [info]() {
        if (info->curIdx < 0 || info->curIdx >= (int)info->sockets.size()) {
            info->curIdx = 0;
        }
        int fd = info->sockets[(size_t)info->curIdx];
        info->curIdx = (info->curIdx + 1) % (int)info->sockets.size();
        return fd;
    };
    UDPSequenceStamper stamper(stamps);
    int fd = takeSocket();
    const int firstSocket = fd;
    // Asked once per record; the answer is kept for later batches and can still be turned to No by
    // a refused send below.
    if (info->segmenting == SendSocketInfo::Segmenting::Unknown) {
        // Size 0 is the default: accepted by every kernel that segments.
        int none = 0;
        info->segmenting = setsockopt(fd, SOL_UDP, UDP_SEGMENT, &none, sizeof(none)) == 0
                               ? SendSocketInfo::Segmenting::Yes
                               : SendSocketInfo::Segmenting::No;
    }
    size_t next = 0;
    size_t sent = 0;
    int retries = 0;
    int lastError = 0;
    while (next < total) {
        unsigned chunk = (unsigned)std::min<size_t>(total - next, kMaxMessagesPerCall);
        // The order of these steps is fixed: the numbers must be in the packets before the kernel
        // copies them, and keep must run before the next take, so that datagrams not sent give
        // their numbers back.
        stamper.take(next, next + chunk);
        const bool segmented = info->segmenting == SendSocketInfo::Segmenting::Yes;
        int result = segmented ? sendRuns(fd, *info, &msgs[next], chunk)
                               : sendmmsg(fd, &msgs[next], chunk, MSG_DONTWAIT);
        stamper.keep(next + (size_t)std::max(result, 0));
        if (result > 0) {
            // A short count is progress, not a failure: the kernel stops at
            // a full buffer or at a message it refuses, which the next call
            // reports.
            next += (size_t)result;
            sent += (size_t)result;
            continue;
        }
        // A result of 0 sets no errno, so it is treated like a full buffer and goes through the
        // retry limit instead of looping for ever.
        int err = result == 0 ? EAGAIN : errno;
        // The first run is the one the kernel refused. Only if it held more than one datagram can
        // segmentation be the cause; a lone datagram refused with the same error is dealt with
        // further down. next does not move, so nothing is lost by switching.
        if (segmented && info->runLengths[0] > 1 &&
            (err == EIO || err == EINVAL || err == EMSGSIZE || err == ENOPROTOOPT)) {
            // The route cannot segment (no checksum offload, an MTU below
            // the datagram): the same messages go datagram by datagram, now
            // and from now on.
            info->segmenting = SendSocketInfo::Segmenting::No;
            LogInfo(VB_CHANNELOUT, "UDP output key %X: segmented sends refused (%s), sending "
                    "datagram by datagram\n", key, strerror(err));
            continue;
        }
        lastError = err;
        LogDebug(VB_CHANNELOUT,
                 "sendmmsg() failed for UDP output (key: %X   Socket: %d   output count: %d/%d) "
                 "with error: %d   %s\n",
                 key, firstSocket, (int)sent, (int)total, err, strerror(err));
        if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == EINTR) {
            // Retries are counted over the whole batch and not reset by progress, which bounds the
            // time spent on a congested destination. Broadcast gives up at the first such error.
            if (++retries > kMaxSendRetries || key == kUDPBroadcastKey) {
                break; // the rest of the batch is given up for this frame
            }
            // After an interrupted call the same socket is fine; with a full buffer another
            // socket, if there is one, may still have room.
            if (err != EINTR) {
                fd = takeSocket();
            }
            continue;
        }
        // The kernel refused this one message (bad or unreachable address,
        // oversized datagram): skip it so the rest of the batch still goes.
        ++info->skippedMessages;
        ++next;
    }
    // Set last because the logging above may change errno.
    errno = lastError;
    return (int)sent;
}

// Sends one batch and keeps the destination's error record; runs on the output thread or on a
// worker. A batch that went out completely but took longer than kSlowBatchMS counts as failed too.
// Workers pass wakePing as false and leave that decision to SendData.
void UDPOutput::sendBatch(uint32_t key, SendSocketInfo* info, std::vector<mmsghdr>& msgs,
                          std::vector<UDPSequenceStamp>* stamps, bool wakePing) {
    int64_t start = steadyMS();
    int sent = SendMessages(key, info, msgs, stamps);
    // Saved at once, before the clock and the logging can overwrite it.
    int err = errno;
    int64_t took = steadyMS() - start;
    sentCount += (uint64_t)sent;
    unsentCount += (uint64_t)(msgs.size() - (size_t)sent);
    if (sent == (int)msgs.size() && took <= kSlowBatchMS) {
        info->errCount = 0;
        return;
    }
    // errCount covers failures in a row and is reset by a good batch; failedBatches is a running
    // total for the log.
    ++info->errCount;
    ++info->failedBatches;
    const bool logNow = dueForLog(info->lastErrorLogMS);
    // Error level once per interval per destination; the frame path stays quiet.
    LogLevelWrite(logNow ? LOG_LEVEL_ERROR : LOG_LEVEL_DEBUG, VB_CHANNELOUT,
                  "sendmmsg() failed for UDP output (key: %X   output count: %d/%d   time: %u ms  "
                  "  errCount: %d) with error: %d   %s\n",
                  key, sent, (int)msgs.size(), (unsigned)took, info->errCount, err,
                  strerror(err));
    if (logNow && (info->failedBatches > 1 || info->skippedMessages)) {
        LogErr(VB_CHANNELOUT,
               "UDP output key %X: %llu failed batches, %llu messages refused by the kernel so far\n",
               key, (unsigned long long)info->failedBatches,
               (unsigned long long)info->skippedMessages);
    }
    // The third bad batch in a row asks for a ping pass, and the reset means that three more are
    // needed before the next request.
    if (wakePing && info->errCount > 2) {
        requestPing();
        info->errCount = 0;
    }
}

// The counters are read one after another while workers may be adding to them, so the four numbers
// need not belong to the same moment.
UDPOutputStats UDPOutput::GetStats() const {
    UDPOutputStats stats;
    stats.sent = sentCount.load();
    stats.unsent = unsentCount.load();
    stats.heldFrames = heldCount.load();
    stats.lateFrames = lateCount.load();
    return stats;
}

// Relies on the held list that clearMessages has just rebuilt, so it has to follow it in the same
// frame. In a busy record it touches just the two held-frame fields, which the sending code does
// not use.
void UDPOutput::noteHeldDestinations() {
    for (uint32_t key : messages.heldKeys()) {
        ++heldCount;
        auto it = messages.sockets.find(key);
        if (it == messages.sockets.end()) {
            continue;
        }
        SendSocketInfo& info = *it->second;
        ++info.heldFrames;
        // The destination's newest frame goes out as soon as it is free;
        // each frame it sits out is counted.
        const LogLevel level = dueForLog(info.lastHeldLogMS) ? LOG_LEVEL_WARN : LOG_LEVEL_DEBUG;
        LogLevelWrite(level, VB_CHANNELOUT,
                      "UDP output key %X is still sending an earlier frame; %llu frames skipped "
                      "so far\n",
                      key, (unsigned long long)info.heldFrames);
    }
}

// Wakes the ping thread early. Requests made before it gets round to them merge into one pass, as
// the flag is not a count.
void UDPOutput::requestPing() {
    {
        std::lock_guard<std::mutex> guard(pingLock);
        pingRequested = true;
    }
    pingCondition.notify_all();
}

// Builds the frame's datagrams without sending any. Inactive entries and those the ping pass has
// taken out are left out; when the output is disabled the previous queues stay as they are.
void UDPOutput::PrepData(unsigned char* channelData) {
    if (!enabled) {
        return;
    }
    std::lock_guard<std::mutex> guard(messagesLock);
    // A frame prepared before and not sent is replaced here as a whole; no
    // number was taken for it (that happens when a datagram is sent).
    messages.clearMessages();
    noteHeldDestinations();
    for (auto& entry : outputs) {
        if (entry->valid && entry->active) {
            entry->PrepareData(channelData, messages);
        }
    }
    // A second loop rather than a second call in the first: PostPrepareData may then count on the
    // messages of every usable entry being queued.
    for (auto& entry : outputs) {
        if (entry->valid && entry->active) {
            entry->PostPrepareData(channelData, messages);
        }
    }
}

// Sends what PrepData queued; the channel data argument is not used. messagesLock is held to the
// end, so queues and socket records cannot change underneath. Returns 0 when disabled or without
// sockets and 1 otherwise, even if some datagrams failed, since failures show up in the counters
// and the log.
int UDPOutput::SendData(unsigned char*) {
    std::unique_lock<std::mutex> guard(messagesLock);
    if (!enabled || messages.sockets.empty()) {
        return 0;
    }
    // Null means that the destination has had no sequenced datagrams; the stamper is given that as
    // it is.
    auto stampsOf = [this](uint32_t key) {
        auto it = messages.stamps.find(key);
        return it == messages.stamps.end() ? nullptr : &it->second;
    };
    // Every batch is sent once: what went out is emptied, so that a frame
    // sent again without a new PrepData sends nothing twice.
    auto sendInline = [&](uint32_t key, std::vector<mmsghdr>& msgs, bool wakePing) {
        std::vector<UDPSequenceStamp>* stamps = stampsOf(key);
        sendBatch(key, findOrCreateSocket(key), msgs, stamps, wakePing);
        msgs.clear();
        if (stamps) {
            stamps->clear();
        }
    };
    if (!useThreads) {
        for (auto& entry : messages.messages) {
            if (messages.isHeld(entry.first) || entry.second.empty()) {
                continue;
            }
            sendInline(entry.first, entry.second, true);
        }
        return 1;
    }

    auto start = std::chrono::steady_clock::now();
    frameJobs.clear();
    frameBatches.clear();
    for (auto& entry : messages.messages) {
        // Held first: a held vector is still a worker's.
        if (entry.first < kUDPReservedKey && !messages.isHeld(entry.first) &&
            !entry.second.empty()) {
            frameBatches.push_back(entry.first);
        }
    }
    if (frameBatches.size() == 1) {
        // A lone batch has nothing to overlap with: a worker would only add
        // the hand-off to the wait.
        uint32_t key = frameBatches[0];
        sendInline(key, messages.messages[key], true);
        // Emptied so that the loop below does not queue the batch a second time.
        frameBatches.clear();
    }
    {
        std::lock_guard<std::mutex> workGuard(workLock);
        for (uint32_t key : frameBatches) {
            SendSocketInfo* info = findOrCreateSocket(key);
            // Raised before the job can be picked up: set afterwards, it could overwrite the
            // worker's own reset and leave the destination held for good.
            info->busy.store(true, std::memory_order_release);
            workQueue.push_back({key, info, &messages.messages[key], stampsOf(key)});
            frameJobs.push_back(info);
        }
        // The pool grows to the largest number of batches seen in a frame and keeps its threads.
        // If a thread cannot be started, the existing workers take several jobs each.
        while (workerCount < (int)frameJobs.size()) {
            try {
                workers.emplace_back(&UDPOutput::BackgroundOutputWork, this);
                ++workerCount;
            } catch (const std::system_error& e) {
                LogErr(VB_CHANNELOUT, "Cannot start a UDP output worker: %s\n", e.what());
                break;
            }
        }
    }
    if (!frameJobs.empty()) {
        if (workerCount == 0) {
            // No worker could be started: this thread does the work.
            std::unique_lock<std::mutex> workGuard(workLock);
            while (workHead < workQueue.size()) {
                // Copied out of the queue, because the lock is released during the send and the
                // element could move in the meantime.
                WorkItem job = workQueue[workHead++];
                workGuard.unlock();
                runJob(job);
                workGuard.lock();
            }
            workQueue.clear();
            workHead = 0;
        } else {
            workCondition.notify_all();
        }
    }

    // The output thread's own batches (broadcast) go out whatever the
    // workers do: they share nothing with them.
    for (auto& entry : messages.messages) {
        if (entry.first >= kUDPReservedKey && !messages.isHeld(entry.first) &&
            !entry.second.empty()) {
            sendInline(entry.first, entry.second, true);
        }
    }

    bool allDone = true;
    if (!frameJobs.empty()) {
        std::unique_lock<std::mutex> doneGuard(doneLock);
        // The deadline counts from the start of the threaded part, so time spent on this thread's
        // own sends is included. The condition is tested before any waiting, so batches that are
        // done count as done even if the deadline has passed.
        allDone = doneCondition.wait_until(
            doneGuard, start + std::chrono::nanoseconds(kWorkerWaitNS), [this]() {
                for (SendSocketInfo* info : frameJobs) {
                    if (info->busy.load(std::memory_order_acquire)) {
                        return false;
                    }
                }
                return true;
            });
    }
    if (!allDone) {
        // A late batch keeps its destination out of the next frame (counted
        // there); the others go on as usual.
        ++lateCount;
        const LogLevel level = dueForLog(lastLateLogMS) ? LOG_LEVEL_WARN : LOG_LEVEL_DEBUG;
        LogLevelWrite(level, VB_CHANNELOUT,
                      "UDP output workers did not finish within 50 ms (%llu frames so far)\n",
                      (unsigned long long)lateCount.load());
    }
    for (SendSocketInfo* info : frameJobs) {
        // The busy test comes first because errCount belongs to the worker until its release
        // store; a late destination is looked at again after a later frame.
        if (!info->busy.load(std::memory_order_acquire) && info->errCount > 2) {
            requestPing();
            info->errCount = 0;
        }
    }
    return 1;
}

// Runs one queued batch to its end. The order is the contract with the output thread: send, empty
// the queue, then drop the flag. After the flag is dropped, the queue and the record may be reused
// or destroyed, so nothing may touch them below that line.
void UDPOutput::runJob(const WorkItem& job) {
    sendBatch(job.key, job.info, *job.msgs, job.stamps, false);
    // Sent once: emptied before the destination is free again.
    job.msgs->clear();
    if (job.stamps) {
        job.stamps->clear();
    }
    job.info->busy.store(false, std::memory_order_release);
}

// Worker loop: takes one job at a time and sends it without holding workLock, so several
// destinations go out in parallel. On shutdown a running job is finished, while jobs still waiting
// in the queue are not started.
void UDPOutput::BackgroundOutputWork() {
    pthread_setname_np(pthread_self(), "UDP worker");
    std::unique_lock<std::mutex> guard(workLock);
    while (runWorkers) {
        workCondition.wait(guard, [this]() { return !runWorkers || workHead < workQueue.size(); });
        if (!runWorkers) {
            break;
        }
        // workHead marks the next unread element, so taking a job does not shift the vector. Once
        // the last one is taken, both are reset together; with three jobs the index goes 1, 2, 3
        // and then back to 0.
        WorkItem job = workQueue[workHead++];
        if (workHead == workQueue.size()) {
            workQueue.clear();
            workHead = 0;
        }
        guard.unlock();
        runJob(job);
        {
            // The empty critical section closes a gap: a waiter that has just seen the busy flag
            // still set holds doneLock until it sleeps, so passing through the lock guarantees
            // that the notification reaches it.
            std::lock_guard<std::mutex> doneGuard(doneLock);
        }
        doneCondition.notify_all();
        guard.lock();
    }
    --workerCount;
}

// Waits without a time limit until no destination is busy. The caller must hold messagesLock,
// which keeps SendData from queuing new jobs and the socket map from changing; workers do not take
// that lock, so they can finish.
void UDPOutput::waitForIdleWorkers() {
    std::unique_lock<std::mutex> doneGuard(doneLock);
    doneCondition.wait(doneGuard, [this]() {
        for (auto& s : messages.sockets) {
            if (s.second->busy.load(std::memory_order_acquire)) {
                return false;
            }
        }
        return true;
    });
}

// Finds the interface's address and opens the broadcast socket. Returns true at once when sockets
// exist, so repeated calls do no harm, and false when no socket could be set up.
bool UDPOutput::InitNetwork() {
    std::lock_guard<std::mutex> guard(messagesLock);
    if (!messages.sockets.empty()) {
        return true;
    }
    char address[16] = {0};
    GetInterfaceAddress(interfaceName.c_str(), address, nullptr, nullptr);
    LogDebug(VB_CHANNELOUT, "UDPLocalAddress = %s\n", address);
    if (strlen(address) >= 4 && strncmp(address, "127", 3) == 0) {
        // No usable address (yet): the output has no socket and sends
        // nothing until an up event finds one.
        return false;
    }
    // Only written while there are no sockets, so no worker reads it now.
    localAddress.sin_family = AF_INET;
    localAddress.sin_port = 0;
    localAddress.sin_addr.s_addr = inet_addr(address);
    int fd = createSocket(0, true);
    if (fd < 0) {
        return false;
    }
    // This record also makes the socket map non-empty, which SendData takes as the sign that the
    // network is up. Sockets for the other destinations are opened on their first batch.
    messages.ForceSocket(kUDPBroadcastKey, fd);
    return true;
}

void UDPOutput::CloseNetwork() {
    {
        std::lock_guard<std::mutex> guard(messagesLock);
        // Records may not be destroyed while a worker uses one, so the wait comes before the
        // clearing, both under the same lock.
        waitForIdleWorkers();
        messages.clearSockets();
    }
    // Outside the lock on purpose: a ping pass can take seconds and would otherwise hold up
    // PrepData and SendData.
    PingControllers(false);
}

// Follows address changes of the chosen interface and ignores others. A new address while the
// network is up just asks for a ping; while it is down, the sockets are set up after a short
// settling time. If that fails, networkUp stays false and the next such event tries again. The
// work is done on the calling thread.
void UDPOutput::networkEvent(int eventType, int state, const std::string& name) {
    if (name != interfaceName) {
        return;
    }
    if (eventType == (int)NetEventType::NEW_ADDR && state) {
        if (networkUp) {
            requestPing();
            return;
        }
        LogInfo(VB_CHANNELOUT, "UDP Interface %s now up\n", name.c_str());
        PingControllers(false);
        std::this_thread::sleep_for(kInterfaceSettle);
        networkUp = InitNetwork();
    } else if (eventType == (int)NetEventType::DEL_ADDR) {
        LogInfo(VB_CHANNELOUT, "UDP Interface %s now down\n", name.c_str());
        networkUp = false;
        CloseNetwork();
    }
}

// One pass over the monitored entries; returns whether any of them was taken out or let back in.
// With failedOnly set, entries without a recorded failure are skipped. pingControllersLock keeps
// passes from the ping thread, Init and network events from overlapping.
bool UDPOutput::PingControllers(bool failedOnly) {
    std::lock_guard<std::mutex> guard(pingControllersLock);
    LogExcess(VB_CHANNELOUT, "Pinging controllers to see what is online\n");
    std::map<std::string, int> results;
    std::map<std::string, CURL*> probes;
    bool changed = false;

    // Clears the failure count in any case, but touches the warning and the changed mark only when
    // the entry was really out.
    auto readmit = [&changed](UDPOutputData& entry) {
        entry.failCount = 0;
        if (!entry.valid) {
            WarningHolder::RemoveWarning(cannotPingWarning(entry));
            LogWarn(VB_CHANNELOUT, "Could ping host %s, re-adding to outputs\n",
                    entry.ipAddress.c_str());
            entry.valid = true;
            changed = true;
        }
    };

    for (auto& e : outputs) {
        if (!runPingThread) {
            break; // shutting down: the pass is not finished
        }
        UDPOutputData& entry = *e;
        if (!entry.IsPingable() || !entry.Monitor() || !entry.active) {
            continue;
        }
        if (failedOnly && entry.failCount <= 0) {
            continue;
        }
        int result;
        // Several entries can share one controller, so each address is pinged once per pass and
        // the result applies to all of them.
        auto it = results.find(entry.ipAddress);
        if (it != results.end()) {
            result = it->second;
        } else {
            // A controller that stays silent gets more time at each try, 250 ms, then 500, then
            // 1000, before the third failure removes it.
            int timeout = entry.failCount == 1   ? kPingTimeoutAfterOneFailMS
                          : entry.failCount == 2 ? kPingTimeoutAfterTwoFailsMS
                                                 : kPingTimeoutMS;
            result = ping(entry.ipAddress, timeout);
            results[entry.ipAddress] = result;
        }
        if (result < 0) {
            // Our own failure (no socket, no descriptor left, no name
            // service), not the controller's: it stays as it is.
            // A system that may not ping at all would say so every pass.
            const LogLevel level = dueForLog(lastCouldNotTestLogMS, kCouldNotTestLogIntervalMS)
                                       ? LOG_LEVEL_WARN
                                       : LOG_LEVEL_DEBUG;
            LogLevelWrite(level, VB_CHANNELOUT,
                          "Could not test whether host %s answers; it stays %s\n",
                          entry.ipAddress.c_str(),
                          entry.valid ? "in the output" : "out of the output");
            continue;
        }
        if (result > 0) {
            if (!entry.valid) {
                readmit(entry);
            }
            continue;
        }
        // With every ping unanswered the count runs 1, 2 (HTTP probe), 3 (removed), 4, 5 and back
        // to 0, so a dead controller is probed again once in five failed passes.
        ++entry.failCount;
        LogDebug(VB_CHANNELOUT, "Could not ping host %s   Fail count: %d   Currently Valid: %d\n",
                 entry.ipAddress.c_str(), entry.failCount, entry.valid ? 1 : 0);
        // The probe falls one failure before removal: a controller that ignores ping but answers
        // HTTP has its count reset below and so does not reach the third failure.
        if (entry.failCount == 2) {
            if (!probes.count(entry.ipAddress) && curlMulti) {
                CURL* probe = curl_easy_init();
                if (probe) {
                    std::string url = "http://" + entry.ipAddress;
                    // libcurl copies the string, so url may go out of scope before the transfer
                    // runs.
                    curl_easy_setopt(probe, CURLOPT_URL, url.c_str());
                    curl_easy_setopt(probe, CURLOPT_CONNECTTIMEOUT_MS, kProbeConnectTimeoutMS);
                    curl_easy_setopt(probe, CURLOPT_TIMEOUT_MS, kProbeTimeoutMS);
                    curl_easy_setopt(probe, CURLOPT_NOBODY, 1L);
                    // Keeps libcurl from using signals for its time-outs, which do not mix with a
                    // process of several threads.
                    curl_easy_setopt(probe, CURLOPT_NOSIGNAL, 1L);
                    // Any answer proves the controller is there; nothing else
                    // is fetched, and no redirect is followed.
                    curl_easy_setopt(probe, CURLOPT_PROTOCOLS_STR, "http");
                    curl_easy_setopt(probe, CURLOPT_FOLLOWLOCATION, 0L);
                    curl_multi_add_handle((CURLM*)curlMulti, probe);
                    probes[entry.ipAddress] = probe;
                }
            }
        } else if (entry.failCount == 3 && entry.valid) {
            WarningHolder::AddWarning(cannotPingWarning(entry));
            LogWarn(VB_CHANNELOUT, "Could not ping host %s, removing from output\n",
                    entry.ipAddress.c_str());
            entry.valid = false;
            changed = true;
        } else if (entry.failCount > 4) {
            entry.failCount = 0;
        }
    }

    if (!probes.empty()) {
        CURLM* multi = (CURLM*)curlMulti;
        int running = 1;
        // Each transfer ends by its own time-out; stopping the output ends
        // the wait early.
        while (running > 0 && runPingThread) {
            // The probes run together, so the wait is bounded by the slowest one instead of their
            // sum. The poll returns after 100 ms at the latest, which is how often a stop request
            // is noticed.
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                break;
            }
            if (running > 0) {
                curl_multi_poll(multi, nullptr, 0, kProbePollMS, nullptr);
            }
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            // CURLE_OK means that a response came back, whatever its HTTP status; a 404 counts as
            // an answer just as well.
            if (msg->msg != CURLMSG_DONE || msg->data.result != CURLE_OK) {
                continue;
            }
            for (auto& p : probes) {
                if (p.second != msg->easy_handle) {
                    continue;
                }
                for (auto& e : outputs) {
                    if (e->IsPingable() && e->Monitor() && e->active && e->ipAddress == p.first) {
                        readmit(*e);
                    }
                }
            }
        }
        // Every handle is detached before it is freed, as libcurl requires; the multi handle
        // itself is kept for the next pass.
        for (auto& p : probes) {
            curl_multi_remove_handle(multi, p.second);
            curl_easy_cleanup(p.second);
        }
    }
    return changed;
}

// Runs the first pass after ten seconds or on request, then waits fifteen seconds from the end of
// each pass. Every wait also ends early for shutdown.
void UDPOutput::BackgroundThreadPing() {
    pthread_setname_np(pthread_self(), "UDP ping");
    std::unique_lock<std::mutex> guard(pingLock);
    auto wake = [this]() { return !runPingThread || pingRequested; };
    pingCondition.wait_until(guard, std::chrono::steady_clock::now() + kFirstPingDelay, wake);
    pingRequested = false;
    while (runPingThread) {
        // The pass runs without pingLock, so that notifiers never wait for it.
        guard.unlock();
        PingControllers(false);
        guard.lock();
        pingCondition.wait_until(guard, std::chrono::steady_clock::now() + kPingInterval, wake);
        // Cleared after the wait and not after the pass: a request that arrives during a pass is
        // still set at the next wait, ends it at once and gets a pass of its own.
        pingRequested = false;
    }
}

// Reports the 0-based inclusive ranges the entries read. Only active is tested, not valid, because
// an entry that a ping pass took out may return at any time and its channels will then be needed
// again.
void UDPOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    if (!enabled) {
        return;
    }
    for (auto& entry : outputs) {
        if (!entry->active) {
            continue;
        }
        int first = 0;
        int last = -1;
        entry->GetRequiredChannelRange(first, last);
        if (last >= first) { // an entry of no channels needs none
            addRange(first, last);
        }
    }
}

// Reaches the entries that are usable at this moment, by the same test that PrepData applies.
void UDPOutput::StartingOutput() {
    for (auto& entry : outputs) {
        if (entry->valid && entry->active) {
            entry->StartingOutput();
        }
    }
}

void UDPOutput::StoppingOutput() {
    for (auto& entry : outputs) {
        if (entry->valid && entry->active) {
            entry->StoppingOutput();
        }
    }
}

void UDPOutput::DumpConfig() {
    ChannelOutput::DumpConfig();
    LogDebug(VB_CHANNELOUT, "    Enabled          : %d\n", enabled ? 1 : 0);
    LogDebug(VB_CHANNELOUT, "    Interface        : %s\n", interfaceName.c_str());
    LogDebug(VB_CHANNELOUT, "    Threaded         : %d\n", useThreads ? 1 : 0);
    // Lists disabled and unreachable entries too, so the dump shows the whole configuration and
    // not just what is being sent.
    for (auto& entry : outputs) {
        entry->DumpConfig();
    }
}
