#pragma once
// Switches the relays of a serial-controlled USB relay board: one channel
// per relay, on when non-zero, sent as a mask byte per eight relays at
// 9600 baud. "ICStation" boards are asked for their relay count first.
//
// SendData runs on the channel-output thread and never waits: a frame the
// port has no room for is dropped. A board that vanishes is closed and
// reopened (with its start-up exchange) by a thread of the output's own,
// at most once a second.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChannelOutput.h"

class SerialPortIO;

class USBRelayOutput : public ChannelOutput {
public:
    USBRelayOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~USBRelayOutput();

    virtual int Init(Json::Value config) override;
    virtual int Close() override;
    virtual void DumpConfig() override;
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    virtual int SendData(unsigned char* channelData) override;

    enum RelayType { RELAY_DVC_UNKNOWN = 0, RELAY_DVC_BIT = 1, RELAY_DVC_ICSTATION = 2 };

protected:
    // The port's operations; a test puts its own in before Init. Not owned.
    SerialPortIO* io;
    // The board's pauses of the ICStation exchange; tests shorten them.
    int settleMS = 1000; // after opening, before the identify request
    int answerMS = 500;  // the longest the board may take to answer

private:
    int OpenPort(bool reopening);
    // The relay count the board reports, or -1 when it gave none we know.
    int ICStationExchange(int port);
    void ReopenThread();
    void StopReopenThread();

    std::string deviceName;
    int subType = RELAY_DVC_UNKNOWN;
    int relayCount = 0;
    std::atomic<int> fd{-1};

    std::string devicePath;
    std::vector<unsigned char> masks; // one byte per eight relays, sized at Init
    bool stalled = false;             // channel-output thread: in a run of dropped frames

    std::thread reopenThread;
    std::mutex reopenLock;
    std::condition_variable reopenCond;
    bool reopenWanted = false; // under reopenLock
    bool stopping = false;     // under reopenLock
};
