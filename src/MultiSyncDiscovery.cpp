// Discovery: pings that announce every local address and answer discovery
// requests, the periodic re-announcement and ageing of remote systems, and
// the HTTP round that finds systems which do not speak MultiSync.
//
// Everything here runs on the main-loop thread. Nothing that waits on the
// network is done under the systems lock: the ageing step collects what it
// will ping and probe under the lock and does it afterwards.

#include "MultiSync.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "NetworkController.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "common.h"
#include "log.h"
#include "settings.h"

using namespace multisync;

namespace {

// Ping intervals, seconds.
constexpr time_t kPingInterval = 3600;   // re-announce ourselves
// The test in PeriodicPing is strict, so an ageing pass runs when more than 60 seconds have gone
// by, from the 61st second on.
constexpr time_t kCheckInterval = 60;    // age the remote systems
// Longer than the ping interval: a player that announces itself hourly has 1200 seconds of slack
// before it is asked.
constexpr time_t kRepingAfter = 4800;    // quiet this long: ping it again
// Must stay above kRepingAfter. The 2400 seconds between the two leave room for roughly 39 further
// attempts, one per ageing pass, before the entry goes.
constexpr time_t kRemoveAfter = 7200;    // silent this long: drop it
// Looked at only for an entry that is being removed. With a pass every minute, an entry goes soon
// after 7200 seconds, so this age is reached only when passes were missing for hours or the clock
// jumped ahead.
constexpr time_t kRediscoverAfter = 36000;
// The ranges text of a ping fills its 120-byte field.
constexpr int kPingRangesLimit = 120;
// Answers to a discovery ping are spread over this many microseconds, so a
// room full of players does not answer in one burst.
constexpr long kBroadcastAnswerJitterUs = 5000;
// Upper bound of the second pause, between the broadcast answer and the unicast ones.
constexpr long kUnicastAnswerJitterUs = 1000;
// The probe round's limits per transfer.
constexpr long kProbeConnectMs = 1000;
// Covers the whole transfer, connecting and redirects included.
constexpr long kProbeTotalMs = 5000;
constexpr long kProbeMaxRedirects = 5;
// Longest wait in one pass of the round, and so about the longest a ping waits for its answer
// while transfers are idle.
constexpr int kProbeWaitMs = 100;
// A start page larger than this is not kept.
constexpr size_t kMaxPage = 1024 * 1024;
constexpr size_t kLoggedPage = 500;
// A GET of a remote that no ping answers, when it has been quiet for long.
constexpr long kSingleProbeMs = 1000;

// Sleeps for the full time even when signals arrive: nanosleep then reports what is left, and the
// loop sleeps that remainder.
void pauseUs(long us) {
    // Split because the nanosecond part must stay below one second: 1500000 us becomes 1 s and
    // 500000000 ns.
    struct timespec want = {us / 1000000, (us % 1000000) * 1000};
    struct timespec left;
    while (nanosleep(&want, &left) != 0 && errno == EINTR) {
        want = left;
    }
}

// The dotted form of a name, or the name itself when it does not resolve.
std::string lookUpDotted(const std::string& name) {
    std::string dotted;
    return MultiSync::LookUpDotted(name, dotted) ? dotted : name;
}

// One transfer of an HTTP round.
struct Probe {
    // Lets the plain C callback reach the MultiSync object that stores the page.
    MultiSync* owner = nullptr;
    // Also the key of this transfer's page in m_httpResponses.
    std::string address;
    // Non-null only while the transfer belongs to the round's multi handle; probeRound uses this
    // to find what it still has to release.
    CURL* easy = nullptr;
    bool failed = false;
};

// libcurl calls this for each piece of a body, so a page arrives in several calls. Returning fewer
// bytes than were offered makes libcurl abort the transfer with an error.
size_t curl_write_data(void* data, size_t size, size_t count, void* slot) {
    Probe* p = static_cast<Probe*>(slot);
    LogExcess(VB_SYNC, "write_data(%p, %d, %d, %p)\n", data, (int)size, (int)count, slot);
    const size_t n = size * count;
    if (!p->owner->StoreHTTPResponse(p->address, static_cast<const uint8_t*>(data), n)) {
        return 0; // the page outgrew its bound: the transfer ends as failed
    }
    return n;
}

} // namespace

// An empty function selects the system time, so clock can be called without a check afterwards. No
// lock guards the swap: set it while no other thread is using now().
void MultiSync::setClock(std::function<time_t()> c) {
    clock = c ? std::move(c) : [] { return time(nullptr); };
}

time_t MultiSync::now() {
    return clock();
}

long MultiSync::answerDelay(long bound) {
    // The generator changes its state with each draw, so callers on different threads must take
    // turns.
    std::lock_guard<std::mutex> lock(answerRandomLock);
    // Gives 0 to bound - 1, so a bound of 5000 yields at most 4999. The bound must be positive,
    // since zero would divide by zero.
    return (long)(answerRandom() % (unsigned long)bound);
}

bool MultiSync::probeable(const std::string& address) {
    // Compares text only. A host name such as "localhost" would pass, which is why callers with
    // names resolve them through lookUpDotted first.
    return address.compare(0, 3, "127") != 0;
}

// ---- pings --------------------------------------------------------------------------

int MultiSync::CreatePingPacket(const MultiSyncSystem& system, char* buffer, int discover) {
    PingPacket p;
    p.discover = discover > 0;
    p.systemType = system.type;
    p.majorVersion = (uint16_t)system.majorVersion;
    p.minorVersion = (uint16_t)system.minorVersion;
    // The sending flag travels as the value 4 inside the mode byte: mode 2 while sending goes out
    // as 6, and ProcessPingPacket tests it with & 4. The sum works only while the mode itself does
    // not use that bit.
    p.mode = (uint8_t)(system.mode + (system.sending ? 4 : 0));
    p.address[0] = system.ipa;
    p.address[1] = system.ipb;
    p.address[2] = system.ipc;
    p.address[3] = system.ipd;
    p.hostName = system.hostname;
    p.version = system.version;
    p.model = system.model;
    p.ranges = system.ranges;
    return (int)BuildPingPacket((uint8_t*)buffer, p);
}

void MultiSync::Ping(int discover, bool broadcast) {
    LogDebug(VB_SYNC, "Ping(%d, %s)\n", discover, broadcast ? "broadcast" : "multicast");
    // Every ping counts, so the hourly one is pushed back by answers too.
    lastPingTime = now();
    {
        std::lock_guard<std::mutex> lock(socketLock);
        if (broadcastSock < 0) {
            LogErr(VB_SYNC, "ERROR: Tried to send ping packet but broadcast socket is not open.\n");
            return;
        }
    }
    // Worked out before systemsLock is taken and shared by all local systems. To fit the limit,
    // createRanges joins neighbours across the smallest gaps, so the text may cover channels that
    // no output uses.
    const std::string ranges = createRanges(GetOutputRanges(true), kPingRangesLimit);
    // Packets are built under systemsLock but sent after its release: nothing may wait on the
    // network under that lock, and socketLock must never be taken inside it.
    std::vector<std::vector<char>> packets;
    {
        std::lock_guard<std::recursive_mutex> lock(systemsLock);
        for (auto& s : localSystems) {
            // Kept in the list as well, so later readers of the local systems see the ranges that
            // were last announced.
            s.ranges = ranges;
            // CreatePingPacket needs a zeroed buffer of the full size; the resize afterwards cuts
            // it to the length really used.
            std::vector<char> buffer(kSendBufferSize, 0);
            buffer.resize((size_t)CreatePingPacket(s, buffer.data(), discover));
            packets.push_back(std::move(buffer));
        }
    }
    for (const auto& b : packets) {
        if (broadcast) {
            SendBroadcastPacket(b.data(), (int)b.size());
        } else {
            SendMulticastPacket(b.data(), (int)b.size());
        }
    }
    if (discover) {
        for (std::string item : split(getSetting("MultiSyncExtraRemotes", ""), ',')) {
            TrimWhiteSpace(item);
            if (!item.empty()) {
                PingSingleRemote(item.c_str(), 1);
            }
        }
    }
}

// Announces the first local system to one host. Only the address of `system` is used, so a copy
// that has gone stale or a struct holding nothing else will do. Without a local system there is
// nothing to announce and no packet is sent.
void MultiSync::PingSingleRemote(const MultiSyncSystem& system, int discover) {
    std::vector<char> buffer(kSendBufferSize, 0);
    {
        std::lock_guard<std::recursive_mutex> lock(systemsLock);
        if (localSystems.empty()) {
            return;
        }
        buffer.resize((size_t)CreatePingPacket(localSystems.front(), buffer.data(), discover));
    }
    SendUnicastPacket(system.address, buffer.data(), (int)buffer.size());
}

void MultiSync::PingSingleRemote(const char* address, int discover) {
    MultiSyncSystem s;
    s.address = address;
    PingSingleRemote(s, discover);
}

// Checks the length against the ping's version, parses it, records the sender's system and, for a
// discovery request from another host, answers. `stats` must not be null: each packet counts there
// either as a ping or as an error.
void MultiSync::ProcessPingPacket(const ControlPkt* pkt, int length,
                                  const std::string& sourceAddress, MultiSyncStats* stats) {
    LogDebug(VB_SYNC, "ProcessPingPacket()\n");
    const uint8_t* data = (const uint8_t*)pkt;
    const size_t n = length < 0 ? 0 : (size_t)length;
    // The length field may only be read once a whole header is there. A shorter packet counts as 0
    // extra bytes and falls to the minimum check below.
    const int extra = n >= kHeaderSize ? (int)ExtraDataLength(data) : 0;
    const int version = n > kHeaderSize ? data[kHeaderSize] : 0;
    // Serves as a flag from here on: short values such as "v1" only mark the packet as refused,
    // the log text is written separately.
    const char* error = nullptr;
    if (extra < (int)kPingV1Extra) {
        error = "ERROR: Invalid length of received Ping packet\n";
        LogErrLimited(VB_SYNC, "%s", error);
    } else if (version == 1 && extra != (int)kPingV1Extra) {
        error = "v1";
        LogErrLimited(VB_SYNC, "ERROR: Ping v1 packet too long: %d\n", extra);
    } else if (version == 2 && extra > (int)kPingV2MaxExtra) {
        error = "v2";
        LogErrLimited(VB_SYNC, "ERROR: Ping v2 packet too long %d\n", extra);
    }
    PingPacket p;
    // Parsing is skipped once a length check has failed, so a bad packet is logged once.
    if (!error && !ParsePingPacket(data, n, p)) {
        error = "parse";
        LogErrLimited(VB_SYNC, "ERROR: Invalid length of received Ping packet\n");
    }
    if (error) {
        if (WillLog(LOG_LEVEL_ERROR, VB_SYNC)) {
            HexDump("Received data:", data, (int)n, VB_SYNC);
        }
        ++stats->pktError;
        return;
    }
    char address[INET_ADDRSTRLEN];
    snprintf(address, sizeof(address), "%d.%d.%d.%d", p.address[0], p.address[1], p.address[2],
             p.address[3]);
    const bool requestOnly = p.discover && !strcmp(address, "0.0.0.0");
    bool own = false;
    {
        // This lock is released before UpdateSystem and the systemsLock block below, so the two
        // are not nested here.
        std::lock_guard<std::mutex> lock(socketLock);
        for (const auto& kv : interfaces) {
            own = own || kv.second->interfaceAddress == address;
        }
    }
    if (!requestOnly) {
        // A ping carries no uuid. For one of our own addresses the setting supplies it, for other
        // senders "Unknown" is passed.
        UpdateSystem(p.systemType, p.majorVersion, p.minorVersion, p.mode, address, p.hostName,
                     p.version, p.model, p.ranges,
                     own ? getSetting("SystemUUID", "") : std::string("Unknown"), true,
                     (p.mode & 4) != 0);
    }
    bool ourName;
    {
        std::lock_guard<std::recursive_mutex> lock(systemsLock);
        ourName = p.hostName == hostName;
    }
    // Our own broadcasts can come back to us, so a request bearing our host name or one of our
    // interface addresses gets no answer.
    if (p.discover && !ourName && !own) {
        // Both pauses hold up the main loop, together for less than 6 ms.
        pauseUs(answerDelay(kBroadcastAnswerJitterUs));
        // Answers are sent with discover 0, so the players that receive them do not answer in turn
        // and no ping storm builds up.
        Ping(0, true);
        pauseUs(answerDelay(kUnicastAnswerJitterUs));
        // A request-only ping names no address of its own: its source does.
        if (!requestOnly) {
            PingSingleRemote(address, 0);
        }
        if (sourceAddress != address) {
            PingSingleRemote(sourceAddress.c_str(), 0);
        }
    }
    ++stats->pktPing;
}

void MultiSync::PeriodicPing() {
    const time_t t = now();
    // The first call only starts the minute, so nothing is aged right at start-up.
    if (lastCheckTime == 0) {
        lastCheckTime = t;
    }
    // Strict comparison: after a ping at second 1000 the next one is due at 4601.
    if (lastPingTime + kPingInterval < t) {
        {
            std::lock_guard<std::recursive_mutex> lock(systemsLock);
            // Local systems send no news of themselves that would age them; their time is brought
            // up to date with each hourly announcement.
            for (auto& s : localSystems) {
                s.lastSeen = t;
            }
        }
        Ping(0, true);
    }
    if (lastCheckTime + kCheckInterval >= t) {
        return;
    }
    lastCheckTime = t;
    bool rediscover = false;
    std::vector<MultiSyncSystem> reping;
    std::set<std::string> reprobe;
    {
        std::lock_guard<std::recursive_mutex> lock(systemsLock);
        for (auto it = remoteSystems.begin(); it != remoteSystems.end();) {
            // With t = 100000, an entry last seen before 92800 is removed, one before 95200 is
            // only asked again, and a removed one from before 64000 also triggers a new discovery.
            if (it->lastSeen < t - kRemoveAfter) {
                LogInfo(VB_SYNC, "Have not seen %s in over 2 hours, removing\n",
                        it->address.c_str());
                rediscover = rediscover || it->lastSeen < t - kRediscoverAfter;
                // erase returns the following entry, so the loop must not advance once more.
                it = remoteSystems.erase(it);
                continue;
            }
            if (it->lastSeen < t - kRepingAfter) {
                if (it->multiSyncCapable) {
                    // A copy, because the list may change as soon as the lock is released and the
                    // ping is sent after that.
                    reping.push_back(*it);
                } else {
                    reprobe.insert(it->address);
                }
            }
            ++it;
        }
    }
    for (const auto& s : reping) {
        // Sent as a discovery request, since only that makes the remote answer; the answer comes
        // back through ProcessPingPacket and renews its entry.
        PingSingleRemote(s, 1);
    }
    // One parallel round rather than one blocking GET after another: a
    // dozen dead controllers must not hold the main loop for a dozen seconds.
    PingRemotesViaHTTP(reprobe);
    // One broadcast for the whole pass, however many old entries were dropped.
    if (rediscover) {
        Ping(1, true);
    }
}

void MultiSync::Discover() {
    LogDebug(VB_SYNC, "MultiSync::Discover()\n");
    // Sent first, so that answers arriving during the HTTP round are already handled by its ping
    // processing.
    Ping(1, true);
    PerformHTTPDiscovery();
}

// ---- the HTTP round -----------------------------------------------------------------

std::vector<std::string> MultiSync::ExpandProbeItem(const std::string& item, bool& single) {
    // Stays false for ranges and subnets. Only an item naming one host sets it, and the caller
    // then lists that host even when its page is not recognised.
    single = false;
    std::vector<std::string> out;
    const size_t open = item.find('[');
    if (open != std::string::npos) {
        const std::string prefix = item.substr(0, open);
        const size_t close = item.find(']', open);
        const std::string list =
            item.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        const std::string suffix = close == std::string::npos ? "" : item.substr(close + 1);
        for (const auto& part : split(list, ',')) {
            const size_t dash = part.find('-');
            const long a = strtol(part.c_str(), nullptr, 10);
            const long b = dash == std::string::npos ? a : strtol(part.c_str() + dash + 1, nullptr, 10);
            // b - a is one less than the number of addresses, hence >=: [1-1024] still passes and
            // [1-1025] is refused. Earlier parts of the list use up the same allowance, and one
            // part too many rejects the whole item.
            if (b >= a && (size_t)(b - a) >= kMaxProbesPerItem - out.size()) {
                LogErr(VB_SYNC, "Not probing '%s': it names more than %d addresses\n", item.c_str(),
                       (int)kMaxProbesPerItem);
                return {};
            }
            // A reversed range such as 9-3 adds nothing.
            for (long n = a; n <= b; ++n) {
                out.push_back(prefix + std::to_string(n) + suffix);
            }
        }
        return out;
    }
    const auto parts = split(item, '/');
    if (item.find('/') != std::string::npos && parts.size() == 2) {
        in_addr base;
        const long bits = strtol(parts[1].c_str(), nullptr, 10);
        if (inet_pton(AF_INET, parts[0].c_str(), &base) != 1 || bits < 0 || bits > 32) {
            LogErr(VB_SYNC, "Not probing '%s': not an address/bits subnet\n", item.c_str());
            return {};
        }
        // Needs 64 bits: a /0 subnet has 2^32 addresses, which would overflow a 32-bit value.
        const uint64_t size = 1ull << (32 - bits);
        const uint64_t count = bits < 31 ? size - 2 : size;
        const uint64_t first = (uint64_t)ntohl(base.s_addr) + (bits < 31 ? 1 : 0);
        // In effect /22 (1022 hosts) is the largest subnet accepted; /21 with 2046 is refused.
        if (count > kMaxProbesPerItem) {
            LogErr(VB_SYNC, "Not probing '%s': it names more than %d addresses\n", item.c_str(),
                   (int)kMaxProbesPerItem);
            return {};
        }
        for (uint64_t i = 0; i < count && first + i <= 0xFFFFFFFFull; ++i) {
            in_addr a;
            a.s_addr = htonl((uint32_t)(first + i));
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &a, text, sizeof(text));
            out.push_back(text);
        }
        return out;
    }
    if (item.find('/') != std::string::npos) {
        out.push_back(parts.empty() ? item : parts[0]);
        return out;
    }
    if (!probeable(lookUpDotted(item))) {
        return out;
    }
    single = true;
    // The name is kept as written, not its dotted form, so probe, page and system entry all go by
    // that name.
    out.push_back(item);
    return out;
}

void MultiSync::PerformHTTPDiscovery() {
    std::string text = getSetting("MultiSyncHTTPSubnets", "");
    Json::Value outputs;
    // A missing or malformed file is no error; the round then uses the setting alone. The type
    // checks matter because jsoncpp throws when a key is looked up in a value that is not an
    // object.
    if (LoadJsonFromFile(getRixMediaDir("/config/co-universes.json"), outputs) &&
        outputs.isObject() && outputs["channelOutputs"].isArray()) {
        for (const auto& o : outputs["channelOutputs"]) {
            if (!o.isObject() || !o["universes"].isArray()) {
                continue;
            }
            for (const auto& u : o["universes"]) {
                if (u.isObject() && u["address"].isString()) {
                    if (!text.empty()) {
                        text += ",";
                    }
                    text += u["address"].asString();
                }
            }
        }
    }
    if (text.empty()) {
        return;
    }
    std::set<std::string> probes, acceptUnknown;
    for (std::string item : split(text, ',')) {
        TrimWhiteSpace(item);
        if (item.empty()) {
            continue;
        }
        bool single = false;
        for (const auto& a : ExpandProbeItem(item, single)) {
            // Sets drop duplicates, so an address used by many universes is probed once. If it is
            // named both singly and within a subnet, the single mention decides and an unknown
            // device is accepted.
            probes.insert(a);
            if (single) {
                acceptUnknown.insert(a);
            }
        }
    }
    if (!probes.empty()) {
        DiscoverViaHTTP(probes, acceptUnknown);
    }
}

bool MultiSync::StoreHTTPResponse(const std::string& address, const uint8_t* data,
                                  size_t length) {
    std::lock_guard<std::mutex> lock(httpResponsesLock);
    // The entry is created by the first piece of a body, so a reply without a body leaves none. On
    // overflow the part already stored remains until probeRound erases it with the failed
    // transfer.
    std::string& page = m_httpResponses[address];
    if (page.size() + length > kMaxPage) {
        LogDebug(VB_SYNC, "The page of %s is larger than %d bytes, not kept\n", address.c_str(),
                 (int)kMaxPage);
        return false;
    }
    page.append((const char*)data, length);
    return true;
}

bool MultiSync::probeRound(const std::set<std::string>& addresses, long totalMs, bool anyStatus,
                           std::vector<std::string>& completed) {
    const std::string agent = std::string("RIX/") + getRixVersionTriplet();
    // Sized once and never grown: libcurl holds pointers to these elements, and a reallocation
    // would leave them dangling.
    std::vector<Probe> probes(addresses.size());
    CURLM* multi = curl_multi_init();
    if (!multi) {
        LogErr(VB_SYNC, "Unable to start an HTTP discovery round\n");
        return false;
    }
    size_t next = 0, inFlight = 0;
    auto addressIt = addresses.begin();
    auto start = [&](Probe& p, const std::string& address) {
        p.owner = this;
        p.address = address;
        LogExcess(VB_SYNC, "  %s\n", address.c_str());
        {
            std::lock_guard<std::mutex> lock(httpResponsesLock);
            // Pieces are appended to the entry, so remains of an earlier round would end up in
            // front of the new page.
            m_httpResponses.erase(address);
        }
        p.easy = curl_easy_init();
        if (!p.easy) {
            // Not counted in inFlight, because no completion message will ever arrive for it.
            p.failed = true;
            return;
        }
        const std::string url = "http://" + address + "/";
        // libcurl copies the string, so the local url may go out of scope.
        curl_easy_setopt(p.easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(p.easy, CURLOPT_CONNECTTIMEOUT_MS, kProbeConnectMs);
        curl_easy_setopt(p.easy, CURLOPT_TIMEOUT_MS, totalMs);
        curl_easy_setopt(p.easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(p.easy, CURLOPT_MAXREDIRS, kProbeMaxRedirects);
        curl_easy_setopt(p.easy, CURLOPT_USERAGENT, agent.c_str());
        curl_easy_setopt(p.easy, CURLOPT_PRIVATE, &p);
        curl_easy_setopt(p.easy, CURLOPT_WRITEDATA, &p);
        curl_easy_setopt(p.easy, CURLOPT_WRITEFUNCTION, curl_write_data);
        curl_easy_setopt(p.easy, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(p.easy, CURLOPT_TCP_FASTOPEN, 1L);
        curl_easy_setopt(p.easy, CURLOPT_HTTP09_ALLOWED, 1L);
        // Keeps libcurl from using signals for its timeouts, which is required in a program with
        // several threads.
        curl_easy_setopt(p.easy, CURLOPT_NOSIGNAL, 1L);
        curl_multi_add_handle(multi, p.easy);
        ++inFlight;
    };
    // Tops the round up to 64 transfers. Of 130 addresses, 64 start at once and each finished one
    // makes room for the next.
    auto fill = [&]() {
        while (next < probes.size() && inFlight < kMaxParallelProbes) {
            start(probes[next], *addressIt);
            ++next;
            ++addressIt;
        }
    };
    bool roundFailed = false;
    int running = 0;
    fill();
    for (;;) {
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) {
                continue;
            }
            Probe* p = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, (char**)&p);
            // Remains 0 when the reply carried no status, which is accepted like a 200 below.
            long code = 0;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &code);
            const CURLcode result = msg->data.result;
            const size_t index = (size_t)(p - probes.data());
            if (result != CURLE_OK) {
                LogDebug(VB_SYNC, "No/Error response from %s.  Response code: %d\n",
                         p->address.c_str(), (int)result);
                p->failed = true;
            } else if (code == 200 || code == 0 || anyStatus) {
                LogDebug(VB_SYNC, "IP index %d (%s) completed with %d status, code: %d\n",
                         (int)index, p->address.c_str(), (int)result, (int)code);
            } else {
                LogDebug(VB_SYNC, "Error response from %s.  ResponseCode: %d\n",
                         p->address.c_str(), (int)code);
                p->failed = true;
            }
            // The message is no longer valid after the removal, so result and code were read
            // before. The handle has to leave the multi handle before it is cleaned up.
            curl_multi_remove_handle(multi, p->easy);
            curl_easy_cleanup(p->easy);
            p->easy = nullptr;
            --inFlight;
        }
        fill();
        // Both conditions are needed: transfers may still be running after the last address was
        // started.
        if (inFlight == 0 && next >= probes.size()) {
            break;
        }
        // Pings are answered while the round runs.
        ProcessControlPacket(true);
        int fds = 0;
        const CURLMcode rc = curl_multi_wait(multi, nullptr, 0, kProbeWaitMs, &fds);
        if (rc != CURLM_OK) {
            LogErr(VB_SYNC, "error: curl_multi_wait() returned %d\n", (int)rc);
            roundFailed = true;
            break;
        }
    }
    // Finds something only after the loop broke off; completed transfers have already cleared
    // their handle.
    for (auto& p : probes) {
        if (p.easy) {
            curl_multi_remove_handle(multi, p.easy);
            curl_easy_cleanup(p.easy);
            p.easy = nullptr;
        }
    }
    curl_multi_cleanup(multi);
    if (roundFailed) {
        std::lock_guard<std::mutex> lock(httpResponsesLock);
        // A broken round is dropped as a whole, including pages that had arrived completely, so
        // none stay behind in the map.
        for (const auto& p : probes) {
            m_httpResponses.erase(p.address);
        }
        return false;
    }
    std::lock_guard<std::mutex> lock(httpResponsesLock);
    // Results follow the order of the address set, not the order in which the transfers finished.
    for (const auto& p : probes) {
        if (p.address.empty()) {
            continue;
        }
        if (p.failed) {
            m_httpResponses.erase(p.address); // an error page is never looked at
        } else {
            completed.push_back(p.address);
        }
    }
    return true;
}

void MultiSync::DiscoverViaHTTP(const std::set<std::string>& addresses,
                                const std::set<std::string>& acceptUnknown) {
    std::vector<std::string> completed;
    if (!probeRound(addresses, kProbeTotalMs, false, completed)) {
        return;
    }
    for (const auto& a : completed) {
        DiscoverIPViaHTTP(a, acceptUnknown.count(a) > 0);
    }
}

void MultiSync::PingRemotesViaHTTP(const std::set<std::string>& addresses) {
    std::vector<std::string> completed;
    // Any HTTP status counts here, unlike in discovery: even an error page shows that a system
    // already listed is still there. The shorter limit of 1 second applies.
    if (addresses.empty() || !probeRound(addresses, kSingleProbeMs, true, completed)) {
        return;
    }
    for (const auto& a : completed) {
        std::string page;
        {
            std::lock_guard<std::mutex> lock(httpResponsesLock);
            auto it = m_httpResponses.find(a);
            if (it != m_httpResponses.end()) {
                // Taken out of the map under the lock and evaluated after it, since detection may
                // fetch another page.
                page.swap(it->second);
                m_httpResponses.erase(it);
            }
        }
        if (!page.empty()) {
            evaluatePage(a, page);
        }
    }
}

void MultiSync::evaluatePage(const std::string& address, const std::string& page) {
    // For systems already in the list: an unrecognised page still updates the entry, as an unknown
    // type, where DiscoverIPViaHTTP would need acceptUnknown.
    std::unique_ptr<NetworkController> nc(NetworkController::DetectControllerViaHTML(address, page));
    if (nc) {
        // Clamped before the cast to one byte: 300 becomes 255 rather than 44, and -1 becomes 0.
        UpdateSystem((systemType)std::min(std::max(nc->typeId, 0), 255),
                     (unsigned)std::max(nc->majorVersion, 0), (unsigned)std::max(nc->minorVersion, 0),
                     nc->systemMode, address, nc->hostname, nc->version, nc->typeStr, nc->ranges,
                     nc->uuid, false, nc->multisync);
    } else {
        UpdateSystem(kSysTypeUnknown, 0, 0, 0, address, address, "Unknown", "Unknown", "0-0",
                     "Unknown", false, false);
    }
}

void MultiSync::DiscoverIPViaHTTP(const std::string& address, bool acceptUnknown) {
    LogDebug(VB_SYNC, "Checking HTTP response from %s\n", address.c_str());
    std::string page;
    {
        std::lock_guard<std::mutex> lock(httpResponsesLock);
        auto it = m_httpResponses.find(address);
        // Reached when a transfer completed without any body, because no entry was created for it.
        if (it == m_httpResponses.end()) {
            LogErr(VB_SYNC, "Error, no value in m_httpResponses for %s IP\n", address.c_str());
            return;
        }
        page.swap(it->second);
        m_httpResponses.erase(it);
    }
    if (!page.empty()) {
        LogExcess(VB_SYNC, "IP: %s    Resp: %s\n", address.c_str(),
                  page.substr(0, kLoggedPage).c_str());
    }
    // Detection may fetch a follow-up page: done without the systems lock,
    // so the system list stays served meanwhile.
    if (probeable(address) && probeable(lookUpDotted(address))) {
        std::unique_ptr<NetworkController> nc(
            NetworkController::DetectControllerViaHTML(address, page));
        if (nc) {
            UpdateSystem((systemType)std::min(std::max(nc->typeId, 0), 255),
                         (unsigned)std::max(nc->majorVersion, 0),
                         (unsigned)std::max(nc->minorVersion, 0), nc->systemMode, address,
                         nc->hostname, nc->version, nc->typeStr, nc->ranges, nc->uuid, false,
                         nc->multisync);
            return;
        }
    }
    // Devices merely met while scanning a range or subnet are left out unless recognised; a host
    // that was configured by itself is listed regardless.
    if (acceptUnknown) {
        UpdateSystem(kSysTypeUnknown, 0, 0, 0, address, address, "Unknown", "Unknown", "0-0",
                     "Unknown", false, false);
    }
}

void MultiSync::PingSingleRemoteViaHTTP(const std::string& address) {
    std::string page;
    // Blocks the caller for this one request. The division is in whole seconds, so a limit below
    // 1000 ms would turn into 0. No answer or an empty page leaves the system's entry as it is.
    if (!urlHelper("GET", "http://" + address, page, kSingleProbeMs / 1000) || page.empty()) {
        return;
    }
    evaluatePage(address, page);
}
