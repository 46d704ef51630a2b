#pragma once
// Drives up to eight serial lighting ports of a BeagleBone add-on board
// with DMX or Pixelnet frames. A program on PRU 0 makes the bit streams; we
// build it for the board's pins at Init, then each frame lay the ports'
// bytes out interleaved in DDR memory the PRU reads and hand it over
// through a small control block in the PRU's data RAM.
//
// A PRU that does not take a frame within about 100 ms costs that frame,
// never the send thread: the frame is dropped and the run logged once.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ThreadedChannelOutput.h"

class BBBPru;
class PinCapabilities;

class BBBSerialOutput : public ThreadedChannelOutput {
public:
    BBBSerialOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~BBBSerialOutput();

    virtual int Init(Json::Value config) override;
    virtual int Close() override;
    virtual void DumpConfig() override;
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    virtual void RawSendData(unsigned char* channelData) override;

    static constexpr const char* kProgramPath = "/tmp/MorvekSerial.out";
    static constexpr const char* kPinHeaderPath = "/tmp/SerialPinConfiguration.hp";

protected:
    // The board's string configuration and its pins; tests stand in for the
    // board through these.
    virtual bool GetStringConfig(const std::string& name, Json::Value& out);
    virtual const PinCapabilities* GetPin(const std::string& name);

private:
    bool WritePinHeader(const Json::Value& pins, int& used);
    bool BuildProgram(const std::vector<std::string>& args);
    void StopPru();
    int FrameChannels() const { return pixelnet ? 4096 : 512; }
    int HeaderBytes() const { return pixelnet ? 6 : 1; }
    int FrameSize() const { return HeaderBytes() + FrameChannels(); }

    bool pixelnet = false;
    int outputs = 8;
    std::vector<int> startChannels;
    std::unique_ptr<uint8_t[]> curFrame;
    std::unique_ptr<uint8_t[]> lastFrame;
    std::atomic<int> frameCount{0};
    std::unique_ptr<BBBPru> pru;
    uint8_t* control = nullptr; // in the PRU's data RAM

    bool ddrHoldsFrame = false; // send thread: a frame has been copied to DDR
    bool pruStalled = false; // send thread: in a run of frames the PRU did not take
};
