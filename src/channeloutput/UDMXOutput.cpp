/*
 * Plays one DMX universe out over USB from the send thread that ThreadedChannelOutput runs.
 * RawSendData stores the frame in dmxData and Transfer sends it; when 250 ms pass without a frame,
 * WaitTimedOut calls Transfer again with the same bytes. If the interface disappears, Transfer
 * drops the handle, and later calls go through Rescan until one opens. device and handle have no
 * lock, so Init sets them up before the thread starts, and Close and the destructor release them
 * only after it has been joined.
 */
#include "UDMXOutput.h"

#include <libusb.h>

#include <cstring>

#include "Plugins.h"
#include "WarningHolder.h"
#include "common.h"
#include "log.h"

// The header repeats the code so that it need not include libusb.h; a mismatch stops the build
// here.
static_assert(UDMXUsb::kErrorNoDevice == LIBUSB_ERROR_NO_DEVICE, "libusb's code");

namespace {
constexpr int kIdleResendMS = 250;     // the interface forgets data not repeated this often
constexpr unsigned kDmxChannels = 512; // one universe
constexpr uint8_t kRequestType = LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_INTERFACE |
                                 LIBUSB_ENDPOINT_OUT; // 0x41
constexpr uint8_t kSetChannelRange = 2;
constexpr unsigned kTransferTimeoutMS = 500;
constexpr int kRescanIntervalMS = 1000;

bool Recognised(uint16_t vendor, uint16_t product) {
    return (vendor == 0x16C0 || vendor == 0x03EB) && (product == 0x05DC || product == 0x8888);
}

class LibUsb : public UDMXUsb {
public:
    int init() override { return libusb_init(&ctx); }
    void exit() override {
        if (ctx) {
            libusb_exit(ctx);
            ctx = nullptr;
        }
    }
    bool getDeviceList(std::vector<Device>& out) override {
        out.clear();
        ssize_t n = libusb_get_device_list(ctx, &list);
        if (n < 0) {
            list = nullptr;
            return false;
        }
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor desc;
            if (libusb_get_device_descriptor(list[i], &desc) == 0) {
                out.push_back({desc.idVendor, desc.idProduct, list[i]});
            }
        }
        return true;
    }
    void freeDeviceList() override {
        if (list) {
            // The 1 also drops the list's reference on each device, so a device kept without
            // refDevice would be left dangling.
            libusb_free_device_list(list, 1);
            list = nullptr;
        }
    }
    void refDevice(void* dev) override { libusb_ref_device((libusb_device*)dev); }
    void unrefDevice(void* dev) override { libusb_unref_device((libusb_device*)dev); }
    int busNumber(void* dev) override { return libusb_get_bus_number((libusb_device*)dev); }
    int deviceAddress(void* dev) override {
        return libusb_get_device_address((libusb_device*)dev);
    }
    int open(void* dev, void** handle) override {
        libusb_device_handle* h = nullptr;
        int r = libusb_open((libusb_device*)dev, &h);
        *handle = h;
        return r;
    }
    void close(void* handle) override { libusb_close((libusb_device_handle*)handle); }
    int controlTransfer(void* handle, uint8_t requestType, uint8_t request, uint16_t value,
                        uint16_t index, unsigned char* data, uint16_t length,
                        unsigned timeoutMS) override {
        return libusb_control_transfer((libusb_device_handle*)handle, requestType, request, value,
                                       index, data, length, timeoutMS);
    }
    ~LibUsb() override {
        freeDeviceList();
        exit();
    }

private:
    libusb_context* ctx = nullptr;
    libusb_device** list = nullptr;
};

class UDMXPlugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    UDMXPlugin() : RixPlugins::Plugin("UDMX") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new UDMXOutput(startChannel, channelCount);
    }
};
} // namespace

extern "C" RixPlugins::Plugin* createPlugin() {
    return new UDMXPlugin();
}

UDMXOutput::UDMXOutput(unsigned int start, unsigned int count)
    : UDMXOutput(start, count, std::make_unique<LibUsb>()) {}

UDMXOutput::UDMXOutput(unsigned int start, unsigned int count, std::unique_ptr<UDMXUsb> bus)
    : ThreadedChannelOutput(start, count), usb(std::move(bus)) {
    LogDebug(VB_CHANNELOUT, "UDMXOutput::UDMXOutput(%u, %u)\n", start, count);
    // Makes OutputThread use timed waits; with maxWait at 0 it would sleep without a time-out and
    // nothing would repeat the data.
    maxWait = kIdleResendMS;
    useDoubleBuffer = 1;
    packetLength = (int)count + 1;
    if (usb->init() != 0) {
        LogErr(VB_CHANNELOUT, "Error Starting LibUSB\n");
        WarningHolder::AddWarning("USBDMX: Error Starting LibUSB");
        // With a null usb FindDevice finds nothing, so Init later fails instead of using a bus
        // that did not start.
        usb.reset();
        return;
    }
    FindDevice();
}

UDMXOutput::~UDMXOutput() {
    LogDebug(VB_CHANNELOUT, "UDMXOutput::~UDMXOutput()\n");
    // The send thread uses the handle: it ends first.
    if (threadId.joinable()) {
        StopOutputThread();
    }
    // Handle, then device reference, then the bus: each depends on the next.
    ReleaseDevice();
    if (usb) {
        usb->exit();
    }
}

void UDMXOutput::FindDevice() {
    std::vector<UDMXUsb::Device> list;
    if (!usb || !usb->getDeviceList(list)) {
        return;
    }
    // With several plugged in, the last one the bus lists is used.
    void* found = nullptr;
    for (const auto& d : list) {
        if (Recognised(d.vendor, d.product)) {
            found = d.ref;
        }
    }
    if (found) {
        // Taken before freeDeviceList, which gives up the list's own reference; ReleaseDevice
        // returns this one.
        usb->refDevice(found);
    }
    usb->freeDeviceList();
    device = found;
}

void UDMXOutput::ReleaseDevice() {
    if (handle) {
        usb->close(handle);
        handle = nullptr;
    }
    if (device) {
        usb->unrefDevice(device);
        device = nullptr;
    }
}

int UDMXOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "UDMXOutput::Init()\n");
    // The buffer holds one universe; more channels would run past it.
    if (channelCount > kDmxChannels) {
        LogWarn(VB_CHANNELOUT, "UDMX: %u channels are more than one universe; sending %u\n",
                channelCount, kDmxChannels);
        WarningHolder::AddWarning("USBDMX: More than 512 channels configured, sending 512");
        channelCount = kDmxChannels;
    }
    // One byte more than the channels, for the leading dmxData[0], which stays 0: 600 configured
    // channels become 512 and a packet of 513, the full buffer.
    packetLength = (int)channelCount + 1;
    if (device && !handle) {
        if (usb->open(device, &handle) != 0) {
            handle = nullptr;
            LogErr(VB_CHANNELOUT, "Error Opening USB Device (bus %d, device %d)\n",
                   usb->busNumber(device), usb->deviceAddress(device));
            WarningHolder::AddWarning("USBDMX: Error Opening USB Device");
            return 0;
        }
    }
    if (handle) {
        // Only now does the thread start, so a failed open leaves none behind. With no interface
        // at this point Init fails and Rescan is not reached; it serves an interface lost later.
        return ThreadedChannelOutput::Init(config);
    }
    LogErr(VB_CHANNELOUT, "USBDMX: Error Opening uDMX Device\n");
    WarningHolder::AddWarning("USBDMX: Error Opening uDMX Device");
    return 0;
}

int UDMXOutput::Close() {
    LogDebug(VB_CHANNELOUT, "UDMXOutput::Close()\n");
    // The send thread's last frame goes out before the handle is closed.
    if (threadId.joinable()) {
        StopOutputThread();
    }
    if (handle) {
        usb->close(handle);
        // The reference in device is kept, so a later Init can open it again.
        handle = nullptr;
    }
    return ThreadedChannelOutput::Close();
}

void UDMXOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    // Both ends are inclusive: start 0 with 512 channels gives 0 to 511.
    addRange((int)startChannel, (int)(startChannel + channelCount - 1));
}

void UDMXOutput::RawSendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "UDMXOutput::RawSendData(%p)\n", channelData);
    // Copied even while there is no handle, so the first transfer after a reconnect carries the
    // newest frame. Only the send thread touches dmxData, hence no lock.
    memcpy(dmxData + dataOffset, channelData, channelCount);
    Transfer();
}

void UDMXOutput::WaitTimedOut() {
    Transfer();
}

void UDMXOutput::Transfer() {
    if (!handle) {
        Rescan();
        if (!handle) {
            return;
        }
    }
    int r = usb->controlTransfer(handle, kRequestType, kSetChannelRange, (uint16_t)packetLength, 0,
                                 dmxData, (uint16_t)packetLength, kTransferTimeoutMS);
    if (r == UDMXUsb::kErrorNoDevice) {
        LogErr(VB_CHANNELOUT, "uDMX interface vanished; closed it, looking for it each second\n");
        ReleaseDevice();
        failing = false;
        // Starts the pause now, so the next look comes at least 1,000 ms after the loss was
        // noticed.
        lastScanMS = GetTimeMS();
    } else if (r < 0) {
        // Logs only the first failure of a run; at one repeat every 250 ms a lasting fault would
        // otherwise give about four lines a second.
        if (!failing) {
            LogErr(VB_CHANNELOUT, "uDMX transfer failed: %s\n", libusb_error_name(r));
            failing = true;
        }
    } else if (failing) {
        LogInfo(VB_CHANNELOUT, "uDMX transfers work again\n");
        failing = false;
    }
}

void UDMXOutput::Rescan() {
    int64_t now = GetTimeMS();
    if (!usb || now - lastScanMS < kRescanIntervalMS) {
        return;
    }
    lastScanMS = now;
    // A device that was found earlier but would not open still holds its reference; it is given
    // back before FindDevice overwrites the pointer.
    ReleaseDevice();
    FindDevice();
    if (device && usb->open(device, &handle) == 0 && handle) {
        LogInfo(VB_CHANNELOUT, "uDMX interface is back (bus %d, device %d)\n",
                usb->busNumber(device), usb->deviceAddress(device));
    } else {
        handle = nullptr;
    }
}

void UDMXOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "UDMXOutput::DumpConfig()\n");
    ThreadedChannelOutput::DumpConfig();
}
