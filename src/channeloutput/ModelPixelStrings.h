#pragma once
/*
 * Pixel strings shown in a pixel overlay model instead of on hardware: each
 * configured string becomes one row of the model, in the byte order and
 * colour order a real string would receive. PrepData fills the output's row
 * buffer on the channel-output thread; SendData hands a copy of it to the
 * send thread, which gives it to the model.
 */

#include <memory>
#include <mutex>
#include <vector>

#include "channeloutput/PixelString.h"
#include "channeloutput/ThreadedChannelOutput.h"

class PixelOverlayModel;

class ModelPixelStringsOutput : public ThreadedChannelOutput {
public:
    ModelPixelStringsOutput(unsigned int startChannel, unsigned int channelCount);
    ~ModelPixelStringsOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    void PrepData(unsigned char* channelData) override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;
    void RawSendData(unsigned char* channelData) override;

    // The rows as the next frame will be sent (for tests and status).
    const std::vector<uint8_t>& rows() const { return modelBuffer; }

private:
    std::string modelName;
    PixelOverlayModel* model = nullptr;  // owned by the overlay manager
    std::vector<uint8_t> modelBuffer;    // written on the channel-output thread only
    std::vector<uint8_t> sendBuffer;     // the frame the send thread hands over
    std::mutex sendBufferLock;
    std::vector<std::unique_ptr<PixelString>> strings;
};
