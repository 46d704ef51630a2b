/*
 * Switches the 16 pins of an I2C port expander on or off from up to 16 channels. Init checks the
 * address, opens the bus and tries to set up the chip; a chip that stays silent does not fail
 * Init. SendData then packs the channels into two port bytes and writes them. The backoff object
 * links the two: any failed write is reported to it, and SendData asks it whether the bus may be
 * tried and whether setup must be repeated first.
 */
#include "MCP23017Output.h"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "Plugins.h"
#include "log.h"

namespace {
constexpr int kBus = 1; // the expander output always uses bus 1
constexpr int kFirstAddress = 0x20;
constexpr int kLastAddress = 0x27;
constexpr int kIOCON = 0x0A;
constexpr int kIOCONBank = 0x20; // sequential addressing off
constexpr int kIODIRA = 0x00;
constexpr int kIODIRB = 0x01;
constexpr int kGPIOA = 0x12;
constexpr int kGPIOB = 0x13;

class MCP23017Plugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    MCP23017Plugin() : RixPlugins::Plugin("MCP23017") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new MCP23017Output(startChannel, channelCount);
    }
};

// An int, or a string holding a decimal number; -1 for anything else.
int AddressOf(const Json::Value& v) {
    if (v.isInt()) {
        return v.asInt();
    }
    if (v.isString()) {
        const std::string s = v.asString();
        // Only plain digits pass, so "32" means address 0x20 while "0x20" gives -1. The limit of
        // four characters keeps std::stoi from throwing on overflow.
        if (s.empty() || s.size() > 4 || s.find_first_not_of("0123456789") != std::string::npos) {
            return -1;
        }
        return std::stoi(s);
    }
    return -1;
}
} // namespace

// C linkage keeps the symbol name unmangled, so it can be looked up by name in the shared library.
extern "C" RixPlugins::Plugin* createPlugin() {
    return new MCP23017Plugin();
}

MCP23017Output::MCP23017Output(unsigned int start, unsigned int count)
    : ChannelOutput(start, count), nowMS(I2CFailureBackoff::MonotonicMS) {
    LogDebug(VB_CHANNELOUT, "MCP23017Output::MCP23017Output(%u, %u)\n", start, count);
}

MCP23017Output::~MCP23017Output() {
    LogDebug(VB_CHANNELOUT, "MCP23017Output::~MCP23017Output()\n");
}

int MCP23017Output::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "MCP23017Output::Init(JSON)\n");
    deviceID = AddressOf(config["deviceID"]);
    if (deviceID < kFirstAddress || deviceID > kLastAddress) {
        LogErr(VB_CHANNELOUT, "Invalid MSCP23017 Address: %X\n", deviceID);
        return 0;
    }
    char name[32];
    snprintf(name, sizeof(name), "MCP23017 i2c-%d 0x%02X", kBus, deviceID);
    backoff = I2CFailureBackoff(name); // one warning per chip
    i2c = std::make_unique<I2CUtils>(kBus, deviceID);
    if (!i2c->isOk()) {
        LogErr(VB_CHANNELOUT, "Error opening I2C device for MCP23017 output\n");
        LogErr(VB_CHANNELOUT, "MCP23017: %s\n", i2c->openError().c_str());
        // Without the device object SendData returns at once, so a failed open leads to no bus
        // access.
        i2c.reset();
        return 0;
    }
    if (!SetupChip()) {
        // A chip that does not answer yet is tried again from the frames.
        backoff.failed(nowMS(), errno);
    }
    return ChannelOutput::Init(config);
}

// Sets both ports to output, a 0 bit in a direction register meaning output. The chain stops at
// the first failed write, so errno still belongs to that write when the caller passes it on.
// Repeating the setup is harmless, which the retries in SendData rely on.
bool MCP23017Output::SetupChip() {
    return i2c->writeByteData(kIOCON, kIOCONBank) >= 0 && i2c->writeByteData(kIODIRA, 0) >= 0 &&
           i2c->writeByteData(kIODIRB, 0) >= 0;
}

int MCP23017Output::Close() {
    LogDebug(VB_CHANNELOUT, "MCP23017Output::Close()\n");
    return ChannelOutput::Close();
}

// Returns channelCount on every path, also when nothing was written. Indexing starts at 0, so
// channelData must point at this output's first channel.
int MCP23017Output::SendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "MCP23017Output::SendData(%p)\n", channelData);
    if (!i2c) {
        return channelCount;
    }
    const int64_t now = nowMS();
    if (!backoff.ready(now)) {
        return channelCount;
    }
    // A chip that failed may have lost its registers, for example through a power cut, so the
    // directions are set again before the pin levels.
    if (backoff.retrying() && !SetupChip()) {
        backoff.failed(nowMS(), errno);
        return channelCount;
    }
    uint8_t a = 0;
    uint8_t b = 0;
    for (unsigned i = 0; i < 8 && i < channelCount; ++i) {
        // Any nonzero value switches the pin fully on; 1 and 255 act alike.
        if (channelData[i]) {
            a |= (uint8_t)(1u << i);
        }
    }
    // With 10 channels only bits 0 and 1 are filled here; pins without a channel stay low.
    for (unsigned j = 0; j < 8 && 8 + j < channelCount; ++j) {
        if (channelData[8 + j]) {
            b |= (uint8_t)(1u << j);
        }
    }
    LogExcess(VB_CHANNELOUT, "Byte1: 0b%d%d%d%d%d%d%d%d, Byte2: 0b%d%d%d%d%d%d%d%d\n",
              (a >> 7) & 1, (a >> 6) & 1, (a >> 5) & 1, (a >> 4) & 1, (a >> 3) & 1, (a >> 2) & 1,
              (a >> 1) & 1, a & 1, (b >> 7) & 1, (b >> 6) & 1, (b >> 5) & 1, (b >> 4) & 1,
              (b >> 3) & 1, (b >> 2) & 1, (b >> 1) & 1, b & 1);
    // If the first port is written and the second fails, the whole frame counts as failed, and the
    // next attempt writes both again.
    if (i2c->writeByteData(kGPIOA, a) < 0 || i2c->writeByteData(kGPIOB, b) < 0) {
        backoff.failed(nowMS(), errno);
        return channelCount;
    }
    backoff.succeeded();
    return channelCount;
}

void MCP23017Output::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "MCP23017Output::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    deviceID: %X\n", deviceID);
    ChannelOutput::DumpConfig();
}

void MCP23017Output::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    // The end is inclusive: start 100 with 16 channels gives 100 to 115.
    addRange(startChannel, startChannel + channelCount - 1);
}
