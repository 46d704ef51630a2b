/*
 * Packs the on/off state of the output's channels into relay mask bytes and writes them to a
 * serial port. Init checks the configuration, opens the port, sizes the mask buffer and only then
 * starts the reopen thread, so that thread finds the device path, type and count settled. The
 * atomic fd is the hand-over point: SendData swaps it to -1 when the board is gone and sets
 * reopenWanted, and ReopenThread stores the new port there once OpenPort succeeds. Close and the
 * destructor must stop that thread before they take the port out of fd.
 */
#include "USBRelayOutput.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "ChannelOutputSetup.h"
#include "Plugins.h"
#include "WarningHolder.h"
#include "common.h"
#include "log.h"
#include "serialutil.h"

namespace {
constexpr int kRelayBaud = 9600;
constexpr int kReopenIntervalMS = 1000; // a vanished board is tried again this often
constexpr unsigned char kIdentify = 0x50;
constexpr unsigned char kStartOperation = 0x51;

// Nothing here keeps the pointer createChannelOutput returns, so the caller has to own the new
// output.
class USBRelayPlugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    USBRelayPlugin() : RixPlugins::Plugin("USBRelay") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new USBRelayOutput(startChannel, channelCount);
    }
};
} // namespace

// The C linkage gives a plain symbol that can be looked up by name. VirtualDisplay.cpp defines the
// same symbol, so the two cannot be linked into one binary.
extern "C" RixPlugins::Plugin* createPlugin() {
    return new USBRelayPlugin();
}

USBRelayOutput::USBRelayOutput(unsigned int start, unsigned int count)
    : ChannelOutput(start, count), io(&SerialPortIO::System()) {
    LogDebug(VB_CHANNELOUT, "USBRelayOutput::USBRelayOutput(%u, %u)\n", start, count);
}

USBRelayOutput::~USBRelayOutput() {
    LogDebug(VB_CHANNELOUT, "USBRelayOutput::~USBRelayOutput()\n");
    // The thread goes first: it could otherwise store a freshly opened port in fd after the
    // exchange below, and nobody would close it. After an earlier Close both steps find nothing
    // left to do.
    StopReopenThread();
    int port = fd.exchange(-1);
    if (port >= 0) {
        io->Close(port);
    }
}

// Returns 0 on any refusal. Nothing is opened until type, device and count have passed their
// checks, and a port opened before a later failure stays in fd for Close or the destructor to
// close.
int USBRelayOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "USBRelayOutput::Init(JSON)\n");
    std::string type = config["subType"].asString();
    if (type == "Bit") {
        subType = RELAY_DVC_BIT;
    } else if (type == "ICStation") {
        subType = RELAY_DVC_ICSTATION;
    }
    deviceName = config["device"].asString();
    relayCount = config["channelCount"].asInt();
    if (deviceName.empty() || subType == RELAY_DVC_UNKNOWN) {
        LogErr(VB_CHANNELOUT, "Invalid Config, missing device or invalid type\n");
        return 0;
    }
    // Every relay is a channel of the output's own range.
    if (relayCount < 0 || (uint32_t)relayCount > channelCount) {
        LogErr(VB_CHANNELOUT, "USB relay channelCount %d is out of range\n", relayCount);
        return 0;
    }
    if (!SerialDevicePath(deviceName, devicePath)) {
        // This path only serves the message; Init returns without opening it.
        devicePath = "/dev/" + deviceName;
        LogErr(VB_CHANNELOUT, "Error %d opening %s: %s\n", EINVAL, LogExcerpt(devicePath).c_str(),
               "not a serial device below /dev");
        WarningHolder::AddWarning("USBRelay: Could not open " + deviceName);
        return 0;
    }
    LogInfo(VB_CHANNELOUT, "Opening %s for USB Relay output\n", devicePath.c_str());
    int port = OpenPort(false);
    if (port < 0) {
        WarningHolder::AddWarning("USBRelay: Could not open " + devicePath);
        return 0;
    }
    // Stored before the thread starts, so from then on an fd of -1 means the board was lost or the
    // output closed.
    fd = port;
    // Rounds up to whole bytes and adds one: 10 relays give 17 / 8 + 1 = 3 bytes, and 0 relays
    // still give 1, so the vector is not empty. relayCount may have been changed by OpenPort,
    // hence the sizing after it.
    masks.assign((size_t)(relayCount + 7) / 8 + 1, 0);
    try {
        // std::thread throws when the system cannot create one; the catch turns that into a failed
        // Init.
        reopenThread = std::thread([this] {
            pthread_setname_np(pthread_self(), "RelayReopen");
            ReopenThread();
        });
    } catch (const std::system_error& e) {
        LogErr(VB_CHANNELOUT, "USBRelay: could not start its reopen thread: %s\n", e.what());
        return 0;
    }
    return ChannelOutput::Init(config);
}

// Opens the port and, for an ICStation board, runs the start-up exchange. A failed exchange does
// not fail the open: the port is returned and the count stays as it was. When reopening, a failed
// open is not logged, since it would repeat at every attempt.
int USBRelayOutput::OpenPort(bool reopening) {
    int port = io->Open(devicePath, kRelayBaud);
    if (port < 0) {
        if (!reopening) {
            // Copied at once, before a later call can overwrite errno.
            int err = errno;
            LogErr(VB_CHANNELOUT, "Error %d opening %s: %s\n", err, devicePath.c_str(),
                   strerror(err));
        }
        return -1;
    }
    if (subType == RELAY_DVC_ICSTATION) {
        int found = ICStationExchange(port);
        if (!reopening) {
            // The board's count wins, as far as the channel buffer reaches.
            if (found > 0 && (uint64_t)startChannel + found <= RIX_CHANNEL_COUNT) {
                relayCount = found;
                masks.assign((size_t)(relayCount + 7) / 8 + 1, 0);
            }
        } else if (found > 0 && found != relayCount) {
            LogWarn(VB_CHANNELOUT, "USB relay board at %s now reports %d relays; keeping %d\n",
                    devicePath.c_str(), found, relayCount);
        }
    }
    return port;
}

// Blocks for settleMS and then up to answerMS, so it belongs in Init or on the reopen thread, not
// in SendData. A failed write is only logged, and the start byte goes out only after a recognised
// answer.
int USBRelayOutput::ICStationExchange(int port) {
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMS));
    uint8_t out = kIdentify;
    size_t written = 0;
    int err = 0;
    if (io->Write(port, &out, 1, 0, -1, written, err) != SerialWrite::Done) {
        LogWarn(VB_CHANNELOUT, "Could not send the identify request to the ICStation relay: %s\n",
                strerror(err));
    }
    // The answer is awaited with poll and read without blocking.
    uint8_t answer = 0;
    if (io->ReadByte(port, answer, answerMS) != 1) {
        LogWarn(VB_CHANNELOUT,
                "Did not receive a response byte from ICstation relay, unable to confirm number "
                "of relays.  Using configuration value from UI\n");
        return -1;
    }
    int count = -1;
    switch (answer) {
    case 0xAB:
        LogInfo(VB_CHANNELOUT, "Found a 4-channel ICStation relay module\n");
        count = 4;
        break;
    case 0xAC:
        LogInfo(VB_CHANNELOUT, "Found a 8-channel ICStation relay module\n");
        count = 8;
        break;
    case 0xAD:
        LogInfo(VB_CHANNELOUT, "Found a 2-channel ICStation relay module\n");
        count = 2;
        break;
    default:
        LogWarn(VB_CHANNELOUT,
                "Warning: ICStation USB Relay response of 0x%02x doesn't match known values.  "
                "Unable to detect number of relays.\n",
                answer);
        return -1;
    }
    out = kStartOperation;
    if (io->Write(port, &out, 1, 0, -1, written, err) != SerialWrite::Done) {
        LogWarn(VB_CHANNELOUT, "Could not send the start byte to the ICStation relay: %s\n",
                strerror(err));
    }
    return count;
}

// Holds reopenLock except while waiting and while opening the port. Each wake-up goes back through
// the loop conditions, so a spurious one does no harm.
void USBRelayOutput::ReopenThread() {
    std::unique_lock<std::mutex> lock(reopenLock);
    while (!stopping) {
        if (!reopenWanted) {
            reopenCond.wait(lock);
            continue;
        }
        // Wait out the interval first: a board that vanished has just been
        // closed, and one that fails to open is not hammered.
        if (reopenCond.wait_for(lock, std::chrono::milliseconds(kReopenIntervalMS),
                                [this] { return stopping; })) {
            break;
        }
        // Opening can take over a second with the exchange. Releasing the lock lets
        // StopReopenThread set its flag meanwhile, which is why stopping is checked again before
        // the port is published.
        lock.unlock();
        int port = OpenPort(true);
        lock.lock();
        if (port >= 0) {
            if (stopping) {
                io->Close(port);
                break;
            }
            LogInfo(VB_CHANNELOUT, "USB relay board at %s is back\n", devicePath.c_str());
            reopenWanted = false;
            fd = port;
        }
    }
}

// Called by both Close and the destructor; the second call finds the thread no longer joinable.
// The join may last as long as an OpenPort already under way, as the flag does not interrupt it.
void USBRelayOutput::StopReopenThread() {
    {
        std::lock_guard<std::mutex> lock(reopenLock);
        stopping = true;
        reopenCond.notify_all();
    }
    if (reopenThread.joinable()) {
        reopenThread.join();
    }
}

int USBRelayOutput::Close() {
    LogDebug(VB_CHANNELOUT, "USBRelayOutput::Close()\n");
    StopReopenThread();
    int port = fd.exchange(-1);
    if (port >= 0) {
        io->Close(port);
    }
    return ChannelOutput::Close();
}

void USBRelayOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    // Both ends are inclusive: start 100 with 8 relays asks for 100 to 107.
    addRange((int)startChannel, (int)startChannel + relayCount - 1);
}

int USBRelayOutput::SendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "USBRelayOutput::RawSendData(%p)\n", channelData);
    // Read once, so the test and the write below use the same descriptor.
    int port = fd;
    if (relayCount < 1 || port < 0) {
        return relayCount;
    }
    size_t bytes = (size_t)(relayCount + 7) / 8;
    for (size_t b = 0; b < bytes; ++b) {
        masks[b] = 0;
    }
    for (int i = 0; i < relayCount; ++i) {
        if (channelData[i]) {
            // Relay 0 is the lowest bit of the first byte. With 10 relays and only channels 0 and
            // 9 on, the bytes are 0x01 and 0x02.
            masks[(size_t)i / 8] |= (unsigned char)(1u << (i % 8));
        }
    }
    // No waiting on this thread: what the port has no room for is dropped.
    size_t written = 0;
    int err = 0;
    SerialWrite r = io->Write(port, masks.data(), bytes, 0, -1, written, err);
    if (r == SerialWrite::Done) {
        // stalled limits the log to one line at the start of a run of dropped frames and one at
        // its end.
        if (stalled) {
            LogInfo(VB_CHANNELOUT, "USB relay board at %s takes frames again\n",
                    devicePath.c_str());
            stalled = false;
        }
    } else if (r == SerialWrite::Gone) {
        LogErr(VB_CHANNELOUT,
               "USB relay board at %s vanished (%s); closed it, trying again each second\n",
               devicePath.c_str(), strerror(err));
        // fd becomes -1 before reopening is requested; in the other order the thread's new port
        // could be the one closed here. Clearing stalled lets the first drop on the returned board
        // be logged again.
        io->Close(fd.exchange(-1));
        stalled = false;
        std::lock_guard<std::mutex> lock(reopenLock);
        reopenWanted = true;
        reopenCond.notify_all();
    } else if (!stalled) {
        LogErr(VB_CHANNELOUT, "USB relay board at %s: %s; dropping frames\n", devicePath.c_str(),
               r == SerialWrite::TimedOut ? "no room" : strerror(err));
        stalled = true;
    }
    return relayCount;
}

void USBRelayOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "USBRelayOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    Device Filename   : %s\n", devicePath.c_str());
    LogDebug(VB_CHANNELOUT, "    fd                : %d\n", fd.load());
    ChannelOutput::DumpConfig();
}
