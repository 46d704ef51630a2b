#pragma once
/*
 * Multi-device sync: the sync engine shared by master and remotes, and the
 * table of this system's own addresses.
 */

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

class MultiSync {
public:
    static MultiSync INSTANCE;

    // Start-up, once. False ends the daemon.
    bool Init();
    // Closes the sync sockets. Shut-down, once.
    void ShutdownSync();

    // The receive socket, -1 while closed.
    int ReceiveSocket() const { return receiveSock; }
    void ProcessControlPacket(bool pingsOnly);
    // Once, just before the main loop's first pass.
    void Discover();
    // The main loop's paced step.
    void PeriodicPing();

    // {"systems": [...]}: the local systems, then (unless localOnly) the remote ones.
    Json::Value GetSystems(bool localOnly, bool timestamps);

    // {"systems": [...]} with the packet counters per system; cleared by
    // ResetSyncStats.
    Json::Value GetSyncStats();
    void ResetSyncStats();

    static std::string GetHardwareModel();

    // Read without a lock by the sending side.
    // Sequence sync packets of the master; nothing is sent until the sync
    // sockets exist.
    void SendSeqOpenPacket(const std::string& filename);
    void SendSeqSyncStartPacket(const std::string& filename);
    void SendSeqSyncStopPacket(const std::string& filename);
    void SendSeqSyncPacket(const std::string& filename, int frame, float seconds);
    void SendBlankingDataPacket();

    bool sendingEnabled = false;
    // Observes the packets that would be sent (kind, file, frame, seconds).
    std::function<void(const std::string&, const std::string&, int, float)> packetProbe;

private:
    struct LocalSystem {
        std::string address;
    };
    void FillLocalSystemInfo();

    int receiveSock = -1;
    std::recursive_mutex systemsLock;
    std::vector<LocalSystem> localSystems;
    std::string hostName;
};

extern MultiSync* multiSync;
