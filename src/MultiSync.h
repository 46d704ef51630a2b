#pragma once
/*
 * Stand-in for multi-device sync, which is built in its own unit and
 * replaces this file: only the sync master's packets that the running
 * sequence and the channel-output thread send are here.
 */

#include <functional>
#include <string>

class MultiSync {
public:
    static MultiSync INSTANCE;

    void SendSeqOpenPacket(const std::string& filename);
    void SendSeqSyncStartPacket(const std::string& filename);
    void SendSeqSyncStopPacket(const std::string& filename);
    void SendSeqSyncPacket(const std::string& filename, int frame, float seconds);
    void SendBlankingDataPacket();

    // Set while this system is the sync master; read without a lock.
    bool sendingEnabled = false;

    // Probe of the stand-in: receives (packet, file name, frame, seconds) for
    // every packet. Set it only while no other thread sends.
    std::function<void(const std::string&, const std::string&, int, float)> packetProbe;
};

// The one MultiSync object.
extern MultiSync* multiSync;
