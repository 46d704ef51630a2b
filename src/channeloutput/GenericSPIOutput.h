#pragma once
// Clocks every frame of its channel range out of one chip select of SPI bus
// 0, on the output's send thread. A frame longer than spidev takes in one
// message goes as consecutive messages with chip select held, so the wire
// still sees one transfer.

#include <memory>
#include <string>

#include "SPIUtils.h"
#include "ThreadedChannelOutput.h"

class GenericSPIOutput : public ThreadedChannelOutput {
public:
    GenericSPIOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~GenericSPIOutput();

    virtual int Init(Json::Value config) override;
    virtual int Close() override;
    virtual void DumpConfig() override;
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    virtual void RawSendData(unsigned char* channelData) override;

    // "spidev0.0" → 0, "spidev0.1" → 1, anything else -1.
    static int PortOf(const std::string& device);
    // The "speed" key (kHz as decimal text) in Hz: absent 0, else clamped to
    // 1,500 … 48,000,000.
    static int SpeedOf(const Json::Value& speed);

private:
    std::string FailingWarning() const;

    std::unique_ptr<SPIUtils> spi; // owned; null until Init opens the device
    int port = -1;
    int speedHz = 0;
    int maxMessage = 0;    // bytes per message, read at Init
    bool failing = false;  // send thread: in a run of failed transfers
};
