#pragma once
/*
 * Network input: E1.31 (UDP 5568), Art-Net (UDP 6454) and DDP (UDP 4048)
 * channel data received in every mode and handed to the running sequence as
 * bridge data with an expiry time. The input universes come from
 * "ci-universes.json"; without any, the E1.31 and DDP sockets only warn the
 * user that a controller is sending here.
 *
 * Threads: set-up, receiving and storing run on the main loop's thread. The
 * statistics functions are called from HTTP workers and read or clear the
 * counters without a lock (a count may be off by one packet meanwhile).
 *
 * Nothing a datagram says is trusted: a datagram shorter than its header, or
 * cut by the 1,500-byte receive slot, is dropped and counted, and no byte
 * past the received length is read.
 */

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <json/json.h>

struct UniverseEntry {
    int active = 0;
    int universe = 0;     // for Art-Net the 15-bit port address
    int size = 0;         // channels
    int startAddress = 0; // 1-based first channel in the channel buffer
    int type = 0;         // 0 E1.31 multicast, 1 E1.31 unicast, 2 or 3 Art-Net
    char address[16] = {0};
    uint32_t bytesReceived = 0;
    uint32_t packetsReceived = 0;
    uint32_t errorPackets = 0; // sequence-number gaps
    int lastSequenceNumber = 0;
    int priority = 0;
};

extern std::vector<UniverseEntry> InputUniverses;
extern int InputUniverseCount;

// Adds the read handlers of the open input sockets to the main loop's map; a
// handler returns true when output must be pushed at once. Main thread, once.
void Bridge_Initialize(std::map<int, std::function<bool(int)>>& callbacks);
// Closes the open input sockets and empties the Art-Net opcode registry.
void Bridge_Shutdown();

bool HasBridgeData();
void ResetBytesReceived();
// {"universes": [rows]} for the statistics answer.
Json::Value GetE131UniverseBytesReceived();
double GetSecondsFromInputPacket();

// Handlers get the datagram (zero-filled past its received length up to the
// 1,500-byte slot) and the receive time in ms; true asks for output now.
void AddArtNetOpcodeHandler(int opcode, std::function<bool(unsigned char*, long long)> handler);
void RemoveArtNetOpcodeHandler(int opcode);
// Opens (once) and returns the Art-Net socket; -1 when it cannot be opened.
int CreateArtNetSocket();

// The steps of the set-up, also used alone by tests.
bool LoadInputUniversesFromFile();
void InputUniversesPrint();
bool Bridge_Initialize_Internal();
