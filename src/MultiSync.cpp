#include "MultiSync.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common.h"
#include "log.h"
#include "settings.h"

MultiSync MultiSync::INSTANCE;
MultiSync* multiSync = &MultiSync::INSTANCE;

namespace {
void probe(MultiSync& ms, const char* what, const std::string& file, int frame, float seconds) {
    if (ms.packetProbe) {
        ms.packetProbe(what, file, frame, seconds);
    }
}

// A player on hardware without a type code of its own.
constexpr int kTypeUnknownHardware = 1;
constexpr size_t kMaxModelLength = 127;
} // namespace

bool MultiSync::Init() {
    sendingEnabled = getRixmode() != REMOTE_MODE && getSettingInt("MultiSyncEnabled", 0) != 0;
    FillLocalSystemInfo();
    // Opens no sockets yet: nothing is sent or received.
    LogDebug(VB_SYNC, "MultiSync::Init() sending %s\n", sendingEnabled ? "enabled" : "disabled");
    return true;
}

void MultiSync::ShutdownSync() {
    LogDebug(VB_SYNC, "MultiSync::ShutdownSync()\n");
}

void MultiSync::ProcessControlPacket(bool) {}

void MultiSync::Discover() {
    LogDebug(VB_SYNC, "MultiSync::Discover()\n");
}

void MultiSync::PeriodicPing() {}

std::string MultiSync::GetHardwareModel() {
    for (const char* path : {"/sys/firmware/devicetree/base/model", "/sys/class/dmi/id/product_name"}) {
        if (!FileExists(path)) {
            continue;
        }
        std::ifstream in(path);
        std::string line;
        if (!in || !std::getline(in, line)) {
            break;
        }
        if (line.size() > kMaxModelLength) {
            line.resize(kMaxModelLength);
        }
        // The device-tree text ends in a zero byte.
        line.erase(std::remove(line.begin(), line.end(), '\0'), line.end());
        TrimWhiteSpace(line);
        return line;
    }
    return "Unknown Hardware Platform";
}

void MultiSync::FillLocalSystemInfo() {
    std::string wanted = getSetting("MultiSyncInterface", "");
    std::vector<std::string> addresses;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        LogWarn(VB_SYNC, "Could not list the network interfaces: %s\n", strerror(errno));
    } else {
        for (struct ifaddrs* a = list; a; a = a->ifa_next) {
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) {
                continue;
            }
            if ((a->ifa_flags & IFF_LOOPBACK) || !strncmp(a->ifa_name, "usb", 3)) {
                continue;
            }
            if (!wanted.empty() && wanted != a->ifa_name) {
                continue;
            }
            char text[INET_ADDRSTRLEN] = {0};
            const struct sockaddr_in* sin = (const struct sockaddr_in*)a->ifa_addr;
            if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) {
                addresses.push_back(text);
            }
        }
        freeifaddrs(list);
    }
    if (hostName.empty()) {
        hostName = getSetting("HostName", "");
        if (hostName.empty()) {
            hostName = "RIX";
        }
    }
    std::lock_guard<std::recursive_mutex> lock(systemsLock);
    for (const auto& address : addresses) {
        bool known = std::any_of(localSystems.begin(), localSystems.end(),
                                 [&](const LocalSystem& s) { return s.address == address; });
        if (!known) {
            LogDebug(VB_SYNC, "Adding Local System Address: %s\n", address.c_str());
            localSystems.push_back({address});
        }
    }
}

// No packet is counted yet: the statistics list no system.
Json::Value MultiSync::GetSyncStats() {
    return Json::Value(Json::objectValue);
}

void MultiSync::ResetSyncStats() {}

Json::Value MultiSync::GetSystems(bool, bool) {
    Json::Value result(Json::objectValue);
    Json::Value systems(Json::arrayValue);
    std::string model = GetHardwareModel();
    std::lock_guard<std::recursive_mutex> lock(systemsLock);
    for (const auto& s : localSystems) {
        Json::Value j;
        j["type"] = "RIX (unknown hardware)";
        j["typeId"] = kTypeUnknownHardware;
        j["majorVersion"] = (Json::UInt)strtoul(getRixMajorVersion(), nullptr, 10);
        j["minorVersion"] = (Json::UInt)strtoul(getRixMinorVersion(), nullptr, 10);
        j["uuid"] = getSetting("SystemUUID", "");
        j["rixMode"] = (int)getRixmode();
        j["multisync"] = sendingEnabled;
        j["rixModeString"] = getRixmodeStr(getRixmode());
        j["address"] = s.address;
        j["hostname"] = hostName;
        j["version"] = getRixVersion();
        j["model"] = model;
        j["channelRanges"] = "";
        j["local"] = 1;
        j["multiSyncCapable"] = 0;
        j["HostDescription"] = getSetting("HostDescription", "");
        systems.append(j);
    }
    result["systems"] = systems;
    return result;
}


void MultiSync::SendSeqOpenPacket(const std::string& filename) {
    LogDebug(VB_SYNC, "SendSeqOpenPacket('%s')\n", filename.c_str());
    probe(*this, "open", filename, 0, 0.0f);
}

void MultiSync::SendSeqSyncStartPacket(const std::string& filename) {
    LogDebug(VB_SYNC, "SendSeqSyncStartPacket('%s')\n", filename.c_str());
    probe(*this, "start", filename, 0, 0.0f);
}

void MultiSync::SendSeqSyncStopPacket(const std::string& filename) {
    LogDebug(VB_SYNC, "SendSeqSyncStopPacket(%s)\n", filename.c_str());
    probe(*this, "stop", filename, 0, 0.0f);
}

void MultiSync::SendSeqSyncPacket(const std::string& filename, int frame, float seconds) {
    probe(*this, "sync", filename, frame, seconds);
}

void MultiSync::SendBlankingDataPacket() {
    LogDebug(VB_SYNC, "SendBlankingDataPacket()\n");
    probe(*this, "blank", "", 0, 0.0f);
}
