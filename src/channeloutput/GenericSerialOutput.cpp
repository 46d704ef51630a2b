/*
 * Frames the channel data between a fixed header and footer and writes it to a serial port. Init
 * lays out the packet, opens the port and makes the event descriptor that can interrupt a write;
 * RawSendData then fills in the channels and writes the packet on the send thread. It also handles
 * recovery: a vanished port is closed, fd becomes -1, and later frames try to open it again. Close
 * and the destructor have to end that thread before they release the port it uses.
 */
#include "GenericSerialOutput.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Plugins.h"
#include "common.h"
#include "log.h"
#include "serialutil.h"

namespace {
constexpr int kReopenIntervalMS = 1000; // a vanished port is tried again this often
constexpr int kHexDumpExtra = 16;       // channel bytes shown after the header

class GenericSerialPlugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    GenericSerialPlugin() : RixPlugins::Plugin("GenericSerial") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new GenericSerialOutput(startChannel, channelCount);
    }
};
} // namespace

extern "C" RixPlugins::Plugin* createPlugin() {
    return new GenericSerialPlugin();
}

GenericSerialOutput::GenericSerialOutput(unsigned int start, unsigned int count)
    : ThreadedChannelOutput(start, count), io(&SerialPortIO::System()) {
    LogDebug(VB_CHANNELOUT, "GenericSerialOutput::GenericSerialOutput(%u, %u)\n", start, count);
    useDoubleBuffer = 1;
}

GenericSerialOutput::~GenericSerialOutput() {
    LogDebug(VB_CHANNELOUT, "GenericSerialOutput::~GenericSerialOutput()\n");
    // The send thread calls into this object: it must end before we do.
    WakeAndStop();
    // After Close, fd is -1 and this is skipped. wakeFd stays open through Close, so it is
    // released here.
    if (fd >= 0) {
        io->Close(fd);
    }
    if (wakeFd >= 0) {
        close(wakeFd);
    }
}

int GenericSerialOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "GenericSerialOutput::Init()\n");
    if (config.isMember("device")) {
        deviceName = config["device"].asString();
        LogDebug(VB_CHANNELOUT, "Using %s for Generic Serial output\n", deviceName.c_str());
    }
    if (config.isMember("speed")) {
        speed = config["speed"].asInt();
    }
    if (config.isMember("footer")) {
        footer = config["footer"].asString();
        // Sizes come from the string, not from a terminator, so a NUL byte inside a footer or
        // header is sent as well.
        footerSize = (int)footer.size();
    }
    if (config.isMember("header")) {
        header = config["header"].asString();
        headerSize = (int)header.size();
    }
    packetSize = headerSize + (int)channelCount + footerSize;
    // A 2-byte header, 512 channels and a 1-byte footer make 515 bytes: channels from offset 2,
    // footer at 514. Header and footer are copied once, as RawSendData overwrites just the middle.
    packet.reset(new unsigned char[packetSize + 1]());
    memcpy(packet.get(), header.data(), headerSize);
    memcpy(packet.get() + headerSize + channelCount, footer.data(), footerSize);

    if (!SerialDevicePath(deviceName, devicePath)) {
        LogErr(VB_CHANNELOUT, "Error %d opening %s: %s\n", EINVAL,
               ("/dev/" + LogExcerpt(deviceName)).c_str(), "not a serial device below /dev");
        return 0;
    }
    if (!OpenPort(false)) {
        return 0;
    }
    if (wakeFd < 0) {
        // Non-blocking, so that waking the thread can't itself get stuck. If this fails, the port
        // stays open until Close or the destructor.
        wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0) {
            LogErr(VB_CHANNELOUT, "GenericSerialOutput: no eventfd: %s\n", strerror(errno));
            return 0;
        }
    }
    return ThreadedChannelOutput::Init(config);
}

// A failed reopening is not logged, since it may repeat every second; success is.
bool GenericSerialOutput::OpenPort(bool reopening) {
    fd = io->Open(devicePath, speed);
    if (fd < 0) {
        if (!reopening) {
            int err = errno;
            LogErr(VB_CHANNELOUT, "Error %d opening %s: %s\n", err, devicePath.c_str(),
                   strerror(err));
        }
        return false;
    }
    if (reopening) {
        LogInfo(VB_CHANNELOUT, "Serial port %s is back\n", devicePath.c_str());
    }
    return true;
}

// The wake comes first: stopping waits for the thread, which may be inside a write until its time
// budget runs out. If the wake fails, the stop still goes ahead.
void GenericSerialOutput::WakeAndStop() {
    if (wakeFd >= 0) {
        uint64_t one = 1;
        if (write(wakeFd, &one, sizeof(one)) < 0) {
            LogDebug(VB_CHANNELOUT, "GenericSerialOutput: wake failed: %s\n", strerror(errno));
        }
    }
    if (threadId.joinable()) {
        StopOutputThread();
    }
}

int GenericSerialOutput::Close() {
    LogDebug(VB_CHANNELOUT, "GenericSerialOutput::Close()\n");
    // The send thread may be waiting for room on the port: wake it and let
    // it finish before the port and the packet go away under it.
    WakeAndStop();
    if (fd >= 0) {
        io->Close(fd);
    }
    // Keeps the destructor from closing the same number twice, when it may belong to another file
    // by then.
    fd = -1;
    int r = ThreadedChannelOutput::Close();
    packet.reset();
    return r;
}

void GenericSerialOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    addRange((int)startChannel, (int)(startChannel + channelCount - 1));
}

void GenericSerialOutput::RawSendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "GenericSerialOutput::RawSendData(%p)\n", channelData);
    if (!packet) {
        return;
    }
    if (fd < 0) {
        int64_t now = GetTimeMS();
        // Frames are dropped in between: a port lost at 5000 ms is tried at 6000 or later. The
        // time is stored before the attempt, so a failure waits a full interval too.
        if (devicePath.empty() || now - lastReopenMS < kReopenIntervalMS) {
            return;
        }
        lastReopenMS = now;
        if (!OpenPort(true)) {
            return;
        }
    }
    memcpy(packet.get() + headerSize, channelData, channelCount);
    if (WillLog(LOG_LEVEL_EXCESS, VB_CHANNELDATA)) {
        int shown = std::min(packetSize, headerSize + kHexDumpExtra);
        HexDump("Generic Serial", packet.get(), shown, VB_CHANNELDATA, 16);
    }
    size_t written = 0;
    int err = 0;
    SerialWrite r = io->Write(fd, packet.get(), (size_t)packetSize,
                             SerialWriteBudgetMS((size_t)packetSize, speed), wakeFd, written,
                             err);
    switch (r) {
    case SerialWrite::Done:
        if (stalled) {
            LogInfo(VB_CHANNELOUT, "Serial port %s takes frames again\n", devicePath.c_str());
            stalled = false;
        }
        break;
    case SerialWrite::TimedOut:
    case SerialWrite::Failed:
        // Logged once per run of stalls, until a complete write or the loss of the port clears the
        // flag. With 200 of 515 bytes written, 315 are dropped; the next frame starts with its
        // header instead of the remainder.
        if (!stalled) {
            LogErr(VB_CHANNELOUT, "Serial port %s: %s; dropped %zu of %d bytes\n",
                   devicePath.c_str(), r == SerialWrite::TimedOut ? "no room" : strerror(err),
                   (size_t)packetSize - written, packetSize);
            stalled = true;
        }
        break;
    // The thread is being stopped, so a cut-off write is no error and stalled keeps its value.
    case SerialWrite::Woken:
        break;
    case SerialWrite::Gone:
        LogErr(VB_CHANNELOUT, "Serial port %s vanished (%s); closed it, trying again each second\n",
               devicePath.c_str(), strerror(err));
        io->Close(fd);
        fd = -1;
        // A reopened port starts without the flag, so its first stall is logged again.
        stalled = false;
        lastReopenMS = GetTimeMS();
        break;
    }
}

void GenericSerialOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "GenericSerialOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    Device Name: %s\n", deviceName.c_str());
    LogDebug(VB_CHANNELOUT, "    fd         : %d\n", fd);
    LogDebug(VB_CHANNELOUT, "    Port Speed : %d\n", speed);
    LogDebug(VB_CHANNELOUT, "    Header Size: %d\n", headerSize);
    LogDebug(VB_CHANNELOUT, "    Header     : '%s'\n", header.c_str());
    LogDebug(VB_CHANNELOUT, "    Footer Size: %d\n", footerSize);
    LogDebug(VB_CHANNELOUT, "    Footer     : '%s'\n", footer.c_str());
    LogDebug(VB_CHANNELOUT, "    Packet Size: %d\n", packetSize);
    ThreadedChannelOutput::DumpConfig();
}
