// The system table: the local systems (one per address this daemon answers
// on), the remote ones that pings and HTTP probes found, their type codes
// and texts, and the statistics records' JSON.

#include "MultiSync.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "channeloutput/ChannelOutputSetup.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

// Limit in bytes for the model text. GetHardwareModel cuts first and strips zero bytes and blanks
// afterwards, so its result can be shorter than this but not longer.
constexpr size_t kMaxModelLength = 127;
// Ranges this far apart are never merged to shorten a ranges text.
constexpr long long kNeverMergeGap = 9999999;
// The system list shows every range: no shortening in practice.
constexpr int kListRangesLimit = 999999;

// Put in front of the absolute paths that rooted() builds. With "/tmp/t" the model is read from
// "/tmp/t/sys/firmware/devicetree/base/model"; while it is empty the real system paths are used.
std::string gRootPrefix;

// Plain joining with no separator added, so path must start with a slash and the prefix should not
// end in one.
std::string rooted(const char* path) {
    return gRootPrefix + path;
}

// Formats in the local time zone, for example "2024-03-09 07:05:00". tm counts years from 1900 and
// months from zero, hence the two additions. localtime_r fills the caller's struct, so threads do
// not share a static buffer.
std::string timeText(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char text[64];
    snprintf(text, sizeof(text), "%4d-%.2d-%.2d %.2d:%.2d:%.2d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

bool isDotted(const std::string& address) {
    in_addr a;
    return inet_pton(AF_INET, address.c_str(), &a) == 1;
}

// Display texts of the codes; 1 of the local system names its OS instead.
const std::map<int, const char*>& typeTexts() {
    // Built on the first call and shared from then on. The keys are the numeric codes that
    // ModelStringToType and the web probes hand out, so a new code needs an entry here or
    // GetTypeString reports it as unknown.
    static const std::map<int, const char*> texts = {
        {1, "RIX (unknown hardware)"},
        {2, "Raspberry Pi A"},
        {3, "Raspberry Pi B"},
        {4, "Raspberry Pi A Plus"},
        {5, "Raspberry Pi B+"},
        {6, "Raspberry Pi 2 B"},
        {7, "Raspberry Pi 2 B v1.2+"},
        {8, "Raspberry Pi 3 B"},
        {9, "Raspberry Pi 3 B+"},
        {10, "Raspberry Pi Zero"},
        {11, "Raspberry Pi Zero W"},
        {12, "Raspberry Pi 3 A+"},
        {13, "Raspberry Pi 4"},
        {14, "Raspberry Pi Zero 2 W"},
        {65, "BeagleBone Black"},
        {66, "BeagleBone Black Wireless"},
        {67, "BeagleBone Green"},
        {68, "BeagleBone Green Wireless"},
        {69, "PocketBeagle"},
        {70, "SanCloud BeagleBone Enhanced"},
        {96, "Armbian"},
        {112, "MacOS"},
        {128, "Morvek Controller"},
        {129, "Morvek M4"},
        {130, "Morvek M8"},
        {131, "Morvek M12"},
        {132, "Morvek M16"},
        {133, "Morvek S4"},
        {134, "Morvek S8"},
        {135, "Morvek S16"},
        {136, "Morvek P16"},
        {137, "Morvek P48"},
        {160, "Community Bridge"},
        {161, "Community Pixel Controller"},
        {162, "Community Pixel Controller Mini"},
        {192, "Other Unknown System"},
        {193, "Community Display Controller"},
        {194, "ESPixelStick-ESP8266"},
        {195, "ESPixelStick-ESP32"},
        {251, "WLED"},
        {252, "DIYLEDExpress"},
        {253, "HinksPix"},
        {254, "AlphaPix"},
        {255, "SanDevices"},
    };
    return texts;
}

// Reads the KEY=value lines of os-release and prefers NAME over PRETTY_NAME. A missing file or
// missing keys give an empty text, which GetTypeString turns into its fixed fallback.
std::string operatingSystemName() {
    std::ifstream in(rooted("/etc/os-release"));
    if (!in) {
        return "";
    }
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        // The split is at the first equals sign, so a value may contain further ones. Lines
        // without one, such as blank lines, are skipped.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (!value.empty() && value[0] == '"') {
            value.erase(0, 1);
            if (value.size() > 1) {
                value.pop_back();
            }
        }
        TrimWhiteSpace(key);
        TrimWhiteSpace(value);
        // A key that occurs twice keeps its last value, as it would if a shell read the file.
        values[key] = value;
    }
    // operator[] creates an empty entry for a missing key, so absent and empty NAME are treated
    // alike.
    if (!values["NAME"].empty()) {
        return values["NAME"];
    }
    return values["PRETTY_NAME"];
}

// compare() clips the length to what s holds, so a text shorter than the prefix compares unequal
// instead of reading past its end.
bool startsWith_(const std::string& s, const char* p) {
    return s.compare(0, strlen(p), p) == 0;
}

} // namespace

// Writes (first channel, count) pairs as "first-last" texts joined by commas. While the text is
// longer than maxLength, the two neighbours with the smallest gap are merged and the text is
// written again. The vector is taken by value, so merging leaves the caller's ranges alone. No
// ranges give an empty text.
std::string createRanges(std::vector<std::pair<uint32_t, uint32_t>> ranges, int maxLength) {
    auto write = [&]() {
        std::string text;
        for (const auto& r : ranges) {
            if (!text.empty()) {
                text += ",";
            }
            // The last channel is inclusive: first 0 with count 512 gives "0-511". The sum is done
            // in 64 bits so that a range near the top of uint32_t does not wrap.
            text += std::to_string((long long)r.first) + "-" +
                    std::to_string((long long)r.first + (long long)r.second - 1);
        }
        return text;
    };
    std::string text = write();
    // Ends in any case, since a pass either removes one range or breaks out. The result can still
    // exceed maxLength when a single range is left or the gaps are too wide, so a caller with a
    // fixed buffer must check the length.
    while ((int)text.size() > maxLength && ranges.size() > 1) {
        size_t best = ranges.size();
        long long bestGap = kNeverMergeGap;
        for (size_t i = 0; i + 1 < ranges.size(); ++i) {
            const long long last = (long long)ranges[i].first + ranges[i].second - 1;
            // Distance from the last channel of one range to the first of the next, so directly
            // adjacent ranges have gap 1. Of equal gaps the earliest wins, because the comparison
            // below is strict.
            const long long gap = (long long)ranges[i + 1].first - last;
            if (gap < bestGap) {
                bestGap = gap;
                best = i;
            }
        }
        if (best == ranges.size()) {
            break; // every gap is too wide to merge
        }
        // The merged range also covers the channels in between. With (0, 10) and (20, 5) the gap
        // is 20 - 9 = 11, end is 25 and the count becomes 25, so "0-9,20-24" shrinks to "0-24",
        // which now includes channels 10 to 19.
        const long long end = (long long)ranges[best + 1].first + ranges[best + 1].second;
        ranges[best].second = (uint32_t)std::max<long long>(end - ranges[best].first, 0);
        ranges.erase(ranges.begin() + (long)best + 1);
        text = write();
    }
    return text;
}

// Gives the dotted form of a name or address. A text that is already dotted is copied without
// asking the resolver, which could block. On failure dotted keeps its old content, so callers must
// look at the result.
bool MultiSync::LookUpDotted(const std::string& name, std::string& dotted) {
    if (isDotted(name)) {
        dotted = name;
        return true;
    }
    in_addr address;
    if (!LookUpIPv4(name, address)) {
        return false;
    }
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &address, text, sizeof(text));
    dotted = text;
    return true;
}

// Asks the system resolver for an IPv4 address and takes the first answer. address is written only
// on success.
bool MultiSync::LookUpIPv4(const std::string& name, in_addr& address) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type. The
    // zeroed hints leave the other criteria open.
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* result = nullptr;
    if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || !result) {
        return false;
    }
    // The cast is valid because the hints ask for AF_INET answers only. The address must be copied
    // out before the list is freed.
    address = ((const sockaddr_in*)result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    return true;
}

// ---- type codes -------------------------------------------------------------------

std::string MultiSync::GetTypeString(systemType type, bool local) {
    // The generic code says nothing about the hardware, so for this machine the OS name is shown,
    // for example "RIX (Debian GNU/Linux)". A remote system with the same code gets the table
    // text, since its OS cannot be read from here.
    if (type == kSysTypeRIX && local) {
        const std::string os = operatingSystemName();
        return os.empty() ? "RIX (unknown hardware)" : "RIX (" + os + ")";
    }
    auto it = typeTexts().find(type);
    return it == typeTexts().end() ? "Unknown System Type" : it->second;
}

// Maps a hardware model text to a type code. The prefix rules are tried first and the first match
// wins; after them come substring tests for the BeagleBone family and two exact names. A text that
// fits nowhere yields kSysTypeRIX, which DetectRIX uses as its sign to try again with a longer
// text.
systemType MultiSync::ModelStringToType(std::string m) {
    struct Rule {
        const char* prefix;
        const char* prefix2; // a second prefix, or null
        const char* equals;  // an exact text, or null
        systemType code;
    };
    // Short names stand in the exact column because they begin longer ones: "Raspberry Pi Model B"
    // as a prefix would also catch "Raspberry Pi Model B Plus" and return 3 instead of 5.
    static const Rule rules[] = {
        {"Raspberry Pi Model A Rev", nullptr, "Raspberry Pi Model A", 2},
        {"Raspberry Pi Model B Rev", nullptr, "Raspberry Pi Model B", 3},
        {"Raspberry Pi Model A Plus", nullptr, "Raspberry Pi Model A+", 4},
        {"Raspberry Pi Model B Plus", nullptr, "Raspberry Pi Model B+", 5},
        // Before the next rule: both prefixes match the older boards.
        {"Raspberry Pi 2 Model B 1.1", "Raspberry Pi 2 Model B 1.0", nullptr, 6},
        {"Raspberry Pi 2 Model B", nullptr, nullptr, 7},
        {"Raspberry Pi 3 Model B Rev", nullptr, "Raspberry Pi 3 Model B", 8},
        {"Raspberry Pi 3 Model B Plus", nullptr, "Raspberry Pi 3 Model B+", 9},
        {"Raspberry Pi Zero Rev", nullptr, nullptr, 10},
        {"Raspberry Pi Zero W", nullptr, nullptr, 11},
        {"Raspberry Pi Zero 2 W", nullptr, nullptr, 14},
        {"Raspberry Pi 3 Model A Plus", nullptr, "Raspberry Pi 3 Model A+", 12},
        {"Raspberry Pi 4", "Raspberry Pi Compute Module 4", nullptr, 13},
        {"SanCloud BeagleBone Enhanced", nullptr, nullptr, 70},
    };
    for (const Rule& r : rules) {
        if (startsWith_(m, r.prefix) || (r.prefix2 && startsWith_(m, r.prefix2)) ||
            (r.equals && m == r.equals)) {
            return r.code;
        }
    }
    // These names can stand anywhere in the text, so a vendor or chip name may come first: "TI
    // AM335x BeagleBone Black Wireless" gives 66, and without "Wireless" 65.
    if (contains(m, "BeagleBone Black")) {
        return contains(m, "Wireless") ? 66 : 65;
    }
    if (contains(m, "BeagleBone Green")) {
        return contains(m, "Wireless") ? 68 : 67;
    }
    if (contains(m, "PocketBeagle")) {
        return 69;
    }
    if (m == "MacOS") {
        return 112;
    }
    if (m == "Armbian") {
        return 96;
    }
    return kSysTypeRIX;
}

// Affects later calls only. Local records that FillLocalSystemInfo has already stored keep the
// model read under the earlier prefix.
void MultiSync::SetRootPrefix(const std::string& prefix) {
    gRootPrefix = prefix;
}

// Returns the first line of the device-tree model or, where that file does not exist, of the DMI
// product name. A file that exists but yields no line ends the search with the fallback text; the
// second path is then not tried.
std::string MultiSync::GetHardwareModel() {
    for (const char* path :
         {"/sys/firmware/devicetree/base/model", "/sys/class/dmi/id/product_name"}) {
        const std::string file = rooted(path);
        if (!FileExists(file)) {
            continue;
        }
        std::ifstream in(file);
        std::string line;
        if (!in || !std::getline(in, line)) {
            break;
        }
        if (line.size() > kMaxModelLength) {
            line.resize(kMaxModelLength);
        }
        // The device-tree text ends in a zero byte.
        line.erase(std::remove(line.begin(), line.end(), '\0'), line.end());
        line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
        TrimWhiteSpace(line);
        return line;
    }
    return "Unknown Hardware Platform";
}

// ---- records ------------------------------------------------------------------

void MultiSyncSystem::setAddressBytes() {
    // The bytes are cleared first so that an address which is not dotted leaves zeros, not the
    // numbers of the previous address.
    ipa = ipb = ipc = ipd = 0;
    in_addr a;
    if (inet_pton(AF_INET, address.c_str(), &a) == 1) {
        const uint8_t* b = (const uint8_t*)&a.s_addr;
        ipa = b[0];
        ipb = b[1];
        ipc = b[2];
        ipd = b[3];
    }
}

// Overwrites the record with a new report, from a ping (fromMultiSync) or from a web probe. It
// does not touch lastSeen, which UpdateSystem sets afterwards, so a system whose probe data is
// turned down here still counts as seen.
void MultiSyncSystem::update(systemType t, unsigned major, unsigned minor, int m,
                             const std::string& addr, const std::string& host,
                             const std::string& ver, const std::string& mdl,
                             const std::string& rng, const std::string& id, bool fromMultiSync,
                             bool snd) {
    // Done before the early return below, so a web probe can still supply the uuid of a record
    // that pings filled in. An empty or "Unknown" id does not wipe out a known one.
    if (!id.empty() && id != "Unknown") {
        uuid = id;
    }
    if (!fromMultiSync && multiSyncCapable) {
        return; // a ping's account of a player is better than its web page's
    }
    type = t;
    majorVersion = major;
    minorVersion = minor;
    mode = m;
    sending = snd;
    if (m == 6) {
        // A player that sends sync: stored as a player with the flag.
        mode = 2;
        sending = true;
    }
    address = addr;
    hostname = host;
    version = ver;
    model = mdl;
    ranges = rng;
    // This function sets the flag but does not clear it: after one ping, web probes can no longer
    // replace the record's fields.
    if (fromMultiSync) {
        multiSyncCapable = true;
    }
    // Without three dots the text is taken for a host name and resolved, so that the stored
    // address is numeric. If the lookup fails the name itself stays as the address, and
    // UpdateSystem can still find the record by it.
    if (std::count(address.begin(), address.end(), '.') != 3) {
        std::string dotted;
        if (MultiSync::LookUpDotted(address, dotted)) {
            address = dotted;
        } else {
            LogErr(VB_SYNC, "Error looking up hostname: %s\n", addr.c_str());
        }
    }
    // Must follow the lookup, because the bytes are taken from the final address.
    setAddressBytes();
}

// Builds one entry of the system list. local selects the OS wording of the type text and adds the
// HostDescription setting, which describes this machine and would be wrong on a remote entry.
Json::Value MultiSyncSystem::toJSON(bool local, bool timestamps) const {
    Json::Value j(Json::objectValue);
    j["type"] = MultiSync::GetTypeString(type, local);
    j["typeId"] = (int)type;
    if (timestamps) {
        // The JSON field is unsigned, so a negative time is written as 0 instead of wrapping to a
        // huge number.
        j["lastSeen"] = (Json::UInt64)(lastSeen < 0 ? 0 : lastSeen);
        j["lastSeenStr"] = lastSeenStr;
    }
    j["majorVersion"] = (Json::UInt)majorVersion;
    j["minorVersion"] = (Json::UInt)minorVersion;
    j["uuid"] = uuid;
    j["rixMode"] = mode;
    j["multisync"] = sending;
    // The text belongs to this function and is released with free() once it has been copied. A
    // null result becomes an empty text, and free() accepts null.
    char* modeText = modeToString(mode);
    j["rixModeString"] = modeText ? modeText : "";
    free(modeText);
    j["address"] = address;
    j["hostname"] = hostname;
    j["version"] = version;
    j["model"] = model;
    j["channelRanges"] = ranges;
    j["local"] = local ? 1 : 0;
    j["multiSyncCapable"] = multiSyncCapable ? 1 : 0;
    if (local) {
        j["HostDescription"] = getSetting("HostDescription", "");
    }
    return j;
}

Json::Value MultiSyncStats::toJSON() const {
    Json::Value j(Json::objectValue);
    j["sourceIP"] = sourceIP;
    j["hostname"] = hostname;
    j["lastReceiveTime"] = timeText(lastReceiveTime);
    // The JSON key is spelled out beside its field, so a new counter needs its own pair here to
    // appear in the output.
    const std::pair<const char*, uint32_t> counters[] = {
        {"pktCommand", pktCommand},         {"pktSyncSeqOpen", pktSyncSeqOpen},
        {"pktSyncSeqStart", pktSyncSeqStart}, {"pktSyncSeqStop", pktSyncSeqStop},
        {"pktSyncSeqSync", pktSyncSeqSync}, {"pktSyncMedOpen", pktSyncMedOpen},
        {"pktSyncMedStart", pktSyncMedStart}, {"pktSyncMedStop", pktSyncMedStop},
        {"pktSyncMedSync", pktSyncMedSync}, {"pktBlank", pktBlank},
        {"pktPing", pktPing},               {"pktPlugin", pktPlugin},
        {"pktRixCommand", pktRixCommand},   {"pktError", pktError},
    };
    for (const auto& c : counters) {
        j[c.first] = (Json::UInt)c.second;
    }
    return j;
}

// ---- the table ------------------------------------------------------------------

void MultiSync::UpdateSystem(systemType type, unsigned major, unsigned minor, int mode,
                             const std::string& address, const std::string& hostname,
                             const std::string& version, const std::string& model,
                             const std::string& ranges, const std::string& uuid,
                             bool fromMultiSync, bool sending) {
    LogDebug(VB_SYNC, "UpdateSystem(%d, %u, %u, %d, '%s', '%s', '%s', '%s', '%s', '%s', %s)\n",
             (int)type, major, minor, mode, address.c_str(), hostname.c_str(), version.c_str(),
             model.c_str(), ranges.c_str(), uuid.c_str(), fromMultiSync ? "true" : "false");
    const time_t t = now();
    const std::string text = timeText(t);
    std::string resolved;
    if (!MultiSync::LookUpDotted(address, resolved)) {
        resolved = address;
    }
    std::lock_guard<std::recursive_mutex> lock(systemsLock);
    bool found = false;
    // Shared by both tables. found keeps the report from being appended as a new remote system
    // below.
    auto apply = [&](MultiSyncSystem& s) {
        s.update(type, major, minor, mode, address, hostname, version, model, ranges, uuid,
                 fromMultiSync, sending);
        s.lastSeen = t;
        s.lastSeenStr = text;
        found = true;
    };
    // A record matches on address plus host name. It also matches if its host name is still its
    // address, as after a probe that learned no name, or if its address is the reported host name,
    // as after a failed lookup. The loop does not stop at the first hit, so several matching
    // records are refreshed.
    for (auto& s : remoteSystems) {
        if (((s.address == address || s.address == resolved) &&
             (s.hostname == hostname || s.hostname == address)) ||
            s.address == hostname) {
            apply(s);
        }
    }
    // A local record needs both address and name to agree, without the looser forms used for
    // remote ones. A report from this daemon itself then refreshes its own entry and is not listed
    // as remote.
    for (auto& s : localSystems) {
        if (s.address == address && s.hostname == hostname) {
            apply(s);
        }
    }
    if (!found) {
        MultiSyncSystem s;
        s.update(type, major, minor, mode, address, hostname, version, model, ranges, uuid,
                 fromMultiSync, sending);
        s.lastSeen = t;
        s.lastSeenStr = text;
        remoteSystems.push_back(s);
    }
}

// Gathers the addresses this daemon answers on and adds a local record for those not yet listed.
// Sources in order: inside Docker the configured outside addresses, then the interface named in
// the settings, then the interfaces of the machine. Returns true if a record was added, so it can
// be called again when interfaces change; existing records are neither refreshed nor removed.
bool MultiSync::FillLocalSystemInfo() {
    const std::string model = GetHardwareModel();
    const systemType type = ModelStringToType(model);
    const std::string wanted = getSetting("MultiSyncInterface", "");
    std::vector<std::string> addresses;
    std::string external;
    if (FileExists(rooted("/.dockerenv"))) {
        const char* env = getenv("RIX_DOCKER_IP");
        if (env) {
            external = env;
            addresses.push_back(external);
        }
        // The environment's address and the configured one are both listed if they differ. With
        // either of them set, the interfaces are not searched.
        const std::string configured = getSetting("MultiSyncExternalIPAddress", "");
        if (!configured.empty() && configured != external) {
            addresses.push_back(configured);
            external = configured;
        }
    }
    if (external.empty()) {
        if (!wanted.empty()) {
            char ip[16] = {0};
            GetInterfaceAddress(wanted.c_str(), ip, nullptr, nullptr);
            addresses.push_back(ip);
        } else {
            struct ifaddrs* list = nullptr;
            if (getifaddrs(&list) != 0) {
                LogWarn(VB_SYNC, "Could not list the network interfaces: %s\n", strerror(errno));
            } else {
                for (struct ifaddrs* a = list; a; a = a->ifa_next) {
                    // getifaddrs may list an interface without an address, so the null test has to
                    // come before the family is read. Interfaces whose name begins with "usb" are
                    // left out.
                    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name ||
                        !strncmp(a->ifa_name, "usb", 3)) {
                        continue;
                    }
                    char text[INET_ADDRSTRLEN] = {0};
                    inet_ntop(AF_INET, &((const sockaddr_in*)a->ifa_addr)->sin_addr, text,
                              sizeof(text));
                    if (isSupportedForMultisync(text, a->ifa_name)) {
                        addresses.push_back(text);
                    }
                }
                freeifaddrs(list);
            }
        }
    }

    // Taken after the files, settings and interfaces have been read, so other users of the table
    // do not wait for those.
    std::lock_guard<std::recursive_mutex> lock(systemsLock);
    // The name is looked up once and then kept, so a later change of the HostName setting has no
    // effect here while hostName is filled.
    if (hostName.empty()) {
        hostName = getSetting("HostName", "");
        if (hostName.empty()) {
            hostName = "RIX";
        }
    }
    // Template for the new records, which differ only in their address and its bytes.
    MultiSyncSystem t;
    t.lastSeen = now();
    t.lastSeenStr = timeText(t.lastSeen);
    t.type = type;
    t.majorVersion = (unsigned)strtoul(getRixMajorVersion(), nullptr, 10);
    t.minorVersion = (unsigned)strtoul(getRixMinorVersion(), nullptr, 10);
    t.hostname = hostName;
    t.mode = (int)getRixmode();
    t.sending = sendingEnabled;
    t.version = getRixVersion();
    t.model = model;
    t.uuid = getSetting("SystemUUID", "");
    LogDebug(VB_SYNC, "Host name: %s\n", hostName.c_str());
    LogDebug(VB_SYNC, "Version: %s\n", t.version.c_str());
    LogDebug(VB_SYNC, "Model: %s\n", model.c_str());
    bool added = false;
    for (const auto& address : addresses) {
        // The check runs against the growing table, so an address that occurs twice in the
        // gathered list is also added once.
        const bool known = std::any_of(localSystems.begin(), localSystems.end(),
                                       [&](const MultiSyncSystem& s) { return s.address == address; });
        if (known) {
            continue;
        }
        LogDebug(VB_SYNC, "Adding Local System Address: %s\n", address.c_str());
        MultiSyncSystem s = t;
        s.address = address;
        s.setAddressBytes();
        localSystems.push_back(s);
        added = true;
    }
    return added;
}

// Returns a copy made under the lock, so the caller can go through it while other threads change
// the table. The copy does not follow later updates.
std::vector<MultiSyncSystem> MultiSync::LocalSystems() {
    std::lock_guard<std::recursive_mutex> lock(systemsLock);
    return localSystems;
}

std::vector<MultiSyncSystem> MultiSync::RemoteSystems() {
    std::lock_guard<std::recursive_mutex> lock(systemsLock);
    return remoteSystems;
}

// Lists the local systems first and then, unless localOnly is set, the remote ones. Remote entries
// show the ranges they reported themselves.
Json::Value MultiSync::GetSystems(bool localOnly, bool timestamps) {
    const std::string ranges = createRanges(GetOutputRanges(true), kListRangesLimit);
    Json::Value systems(Json::arrayValue);
    {
        std::lock_guard<std::recursive_mutex> lock(systemsLock);
        for (auto& s : localSystems) {
            // Refreshed on each request because the outputs may have changed since the record was
            // made. This writes to the shared table, so the lock is needed for more than reading.
            s.ranges = ranges;
            systems.append(s.toJSON(true, timestamps));
        }
        if (!localOnly) {
            for (const auto& s : remoteSystems) {
                systems.append(s.toJSON(false, timestamps));
            }
        }
    }
    Json::Value result(Json::objectValue);
    result["systems"] = systems;
    return result;
}

// Combines the per-sender counters with the master's address and host name. The two locks are held
// one after the other, never together, so this function adds no lock order that others must
// follow.
Json::Value MultiSync::GetSyncStats() {
    Json::Value systems(Json::arrayValue);
    std::string master;
    {
        std::lock_guard<std::recursive_mutex> lock(statsLock);
        for (const auto& kv : stats) {
            systems.append(kv.second->toJSON());
        }
        master = masterAddress;
    }
    std::string masterHost;
    {
        std::lock_guard<std::recursive_mutex> lock(systemsLock);
        for (const auto& s : remoteSystems) {
            // The name stays empty when no master is known or no remote record has its address. If
            // several records share the address, the last one gives the name.
            if (!master.empty() && s.address == master) {
                masterHost = s.hostname;
            }
        }
    }
    Json::Value result(Json::objectValue);
    result["systems"] = systems;
    result["masterIP"] = master;
    result["masterHostname"] = masterHost;
    return result;
}
