#pragma once
// Sends one DMX universe through a small USB DMX interface by vendor control
// transfers. The interface wants its data repeated, so the last frame is
// sent again whenever no new one has come for 250 ms. An interface that is
// unplugged is looked for again once a second on the send thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "ThreadedChannelOutput.h"

// The USB calls of the output, so that a test can record them; the plug-in
// uses libusb. Codes are libusb's (0 or more: success).
class UDMXUsb {
public:
    static constexpr int kErrorNoDevice = -4; // LIBUSB_ERROR_NO_DEVICE

    struct Device {
        uint16_t vendor;
        uint16_t product;
        void* ref; // the bus's device object
    };
    virtual ~UDMXUsb() = default;
    virtual int init() = 0;
    virtual void exit() = 0;
    // The devices plugged in; the list holds each until freeDeviceList, so
    // one to keep is referenced before that.
    virtual bool getDeviceList(std::vector<Device>& out) = 0;
    virtual void freeDeviceList() = 0;
    virtual void refDevice(void* dev) = 0;
    virtual void unrefDevice(void* dev) = 0;
    virtual int busNumber(void* dev) = 0;
    virtual int deviceAddress(void* dev) = 0;
    virtual int open(void* dev, void** handle) = 0;
    virtual void close(void* handle) = 0;
    virtual int controlTransfer(void* handle, uint8_t requestType, uint8_t request, uint16_t value,
                                uint16_t index, unsigned char* data, uint16_t length,
                                unsigned timeoutMS) = 0;
};

class UDMXOutput : public ThreadedChannelOutput {
public:
    UDMXOutput(unsigned int startChannel, unsigned int channelCount);
    // The output owns `usb`.
    UDMXOutput(unsigned int startChannel, unsigned int channelCount, std::unique_ptr<UDMXUsb> usb);
    virtual ~UDMXOutput();

    virtual int Init(Json::Value config) override;
    virtual int Close() override;
    virtual void DumpConfig() override;
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    virtual void RawSendData(unsigned char* channelData) override;
    virtual void WaitTimedOut() override;

private:
    void FindDevice();
    void ReleaseDevice();
    void Transfer();
    void Rescan();

    unsigned char dmxData[513] = {};
    int dataOffset = 1;
    int packetLength = 1;
    std::unique_ptr<UDMXUsb> usb; // null when the bus did not start
    void* device = nullptr;
    void* handle = nullptr;

    bool failing = false;     // send thread: in a run of failed transfers
    int64_t lastScanMS = 0;   // send thread: last look for an unplugged interface
};
