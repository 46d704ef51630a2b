#pragma once
// Sixteen on/off channels through an MCP23017 port expander on I2C bus 1:
// port A bits 0 to 7, then port B bits 0 to 7, written every frame on the
// channel-output thread. A failing bus is backed off (I2CFailureBackoff) so
// it never holds up the other outputs of the frame.

#include <cstdint>
#include <functional>
#include <memory>

#include "ChannelOutput.h"
#include "I2CUtils.h"

class MCP23017Output : public ChannelOutput {
public:
    MCP23017Output(unsigned int startChannel, unsigned int channelCount);
    virtual ~MCP23017Output();

    virtual int Init(Json::Value config) override;
    virtual int Close() override;
    virtual int SendData(unsigned char* channelData) override;
    virtual void DumpConfig() override;
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;

protected:
    // Monotonic milliseconds; tests step it.
    std::function<int64_t()> nowMS;

private:
    bool SetupChip();

    std::unique_ptr<I2CUtils> i2c; // owned; null until Init opens the bus
    int deviceID = 0;
    I2CFailureBackoff backoff{"MCP23017"};
};
