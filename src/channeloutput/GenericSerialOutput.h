#pragma once
// Writes every frame of its channels to a serial port, framed by a fixed
// header text before and a fixed footer text after the channel bytes, for
// simple serial devices such as a microcontroller waiting for a marker.
//
// The send thread does the writing. A port that stalls costs a frame at most
// twice its time on the wire, then the rest is dropped; a port that vanishes
// is closed and tried again once a second, so the show goes on either way.

#include <atomic>
#include <memory>
#include <string>

#include "ThreadedChannelOutput.h"

class SerialPortIO;

class GenericSerialOutput : public ThreadedChannelOutput {
public:
    GenericSerialOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~GenericSerialOutput();

    virtual int Init(Json::Value config) override;
    virtual int Close() override;
    virtual void DumpConfig() override;
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    virtual void RawSendData(unsigned char* channelData) override;

protected:
    // The port's operations; a test puts its own in before Init. Not owned.
    SerialPortIO* io;

private:
    bool OpenPort(bool reopening);
    void WakeAndStop();

    std::string deviceName = "UNKNOWN";
    int fd = -1;
    int speed = 9600;
    int headerSize = 0;
    std::string header;
    int footerSize = 0;
    std::string footer;
    int packetSize = 0;
    std::unique_ptr<unsigned char[]> packet; // header, channels, footer

    std::string devicePath;    // resolved at Init
    int wakeFd = -1;           // eventfd; readable once Close has begun
    bool stalled = false;      // send thread: in a run of frames without room
    int64_t lastReopenMS = 0;  // send thread: last attempt on a vanished port
};
