/*
 * Feeds up to eight serial ports with DMX or Pixelnet frames through a program running on PRU 0.
 * Init turns the JSON settings into a pin header and build flags, has the program compiled,
 * prepares the control block and starts the PRU. RawSendData then interleaves the ports' channels
 * into one frame, waits until the previous command has been taken, copies the frame to DDR if it
 * changed and publishes a command. The sending thread and the shutdown path share the control
 * pointer without a lock, so the thread has to end before StopPru runs.
 */
#include "BBBSerialOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "BBBPru.h"
#include "CapeUtils.h"
#include "ChannelOutputSetup.h"
#include "ChildProcess.h"
#include "PinCapabilities.h"
#include "Plugins.h"
#include "WarningHolder.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {
constexpr int kPorts = 8;
constexpr uint32_t kFrameFromDdrEnd = 0x15000; // the frame's place before the DDR area's end
constexpr int kHandOverPolls = 100;            // 1 ms each: the PRU takes a frame in well under
constexpr int kStopPolls = 50;                 // 1 ms each for the stop to be acknowledged
// Value awaited in the word at offset 8 as the answer to a stop command; StopPru clears that word
// before it asks.
constexpr uint32_t kStopped = 0xFFFF;
constexpr uint8_t kCmdFrame = 1;
constexpr uint8_t kCmdStop = 0xFF;
constexpr uint8_t kPixelnetHeader[6] = {0xAA, 0x55, 0x55, 0xAA, 0x15, 0x5D};

// The control block is shared with the PRU: every access is a whole,
// untorn load or store, and the command byte is stored last with release
// order so the PRU never sees a command before the frame and address.
uint32_t Load32(uint8_t* p) {
    uint32_t v;
    __atomic_load(reinterpret_cast<uint32_t*>(p), &v, __ATOMIC_ACQUIRE);
    return v;
}
// Relaxed order is enough here because the fence in StoreCommand orders these stores, and the
// frame bytes, ahead of the command.
void Store32(uint8_t* p, uint32_t v) {
    __atomic_store(reinterpret_cast<uint32_t*>(p), &v, __ATOMIC_RELAXED);
}
// Bytes 5 to 7 are cleared first because RawSendData tests the whole word at offset 4: it must
// become zero again once the command byte is cleared.
void StoreCommand(uint8_t* control, uint8_t cmd) {
    control[5] = control[6] = control[7] = 0;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(control + 4, cmd, __ATOMIC_RELEASE);
}

class BBBSerialPlugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    BBBSerialPlugin() : RixPlugins::Plugin("BBBSerial") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new BBBSerialOutput(startChannel, channelCount);
    }
};
} // namespace

// C linkage keeps the symbol's name unmangled, so it can be looked up by name in a shared library.
extern "C" RixPlugins::Plugin* createPlugin() {
    return new BBBSerialPlugin();
}

BBBSerialOutput::BBBSerialOutput(unsigned int start, unsigned int count)
    : ThreadedChannelOutput(start, count) {
    LogDebug(VB_CHANNELOUT, "BBBSerialOutput::BBBSerialOutput(%u, %u)\n", start, count);
}

// Covers destruction without a prior Close. After a Close both steps find nothing to do, since the
// thread is no longer joinable and control is null.
BBBSerialOutput::~BBBSerialOutput() {
    LogDebug(VB_CHANNELOUT, "BBBSerialOutput::~BBBSerialOutput()\n");
    if (threadId.joinable()) {
        StopOutputThread();
    }
    StopPru();
}

bool BBBSerialOutput::GetStringConfig(const std::string& name, Json::Value& out) {
    return CapeUtils::INSTANCE.getStringConfig(name, out);
}

const PinCapabilities* BBBSerialOutput::GetPin(const std::string& name) {
    return PinCapabilities::getPinByName(name).ptr();
}

// Returns 0 on failure. If no port is in use it returns 1 early with control still null, so no
// program is built and RawSendData would return at once.
int BBBSerialOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "BBBSerialOutput::Init(JSON)\n");
    outputs = kPorts;
    pixelnet = config["subType"].asString() == "Pixelnet";
    std::vector<std::string> args = {pixelnet ? "-DPIXELNET" : "-DDMX"};

    // A start of -1 marks a port as unused throughout the class; other starts are zero-based
    // channel indexes. If two entries name the same port, the later start wins.
    startChannels.assign(outputs, -1);
    int maxChannels = 0;
    for (const auto& o : config["outputs"]) {
        int n = o["outputNumber"].asInt();
        // An entry for a port that does not exist is skipped, whereas a bad start channel below
        // fails the whole Init.
        if (n < 0 || n >= outputs) {
            continue;
        }
        // A port reads FrameChannels() channels from its start, all of
        // which must lie in the channel buffer.
        int64_t start = (int64_t)o["startChannel"].asInt64() - 1;
        // The sum is done in 64 bits so that a huge configured start cannot wrap past the test. A
        // missing startChannel reads as 0, becomes -1 here and is rejected.
        if (start < 0 || start + FrameChannels() > (int64_t)RIX_CHANNEL_COUNT) {
            LogErr(VB_CHANNELOUT, "BBBSerial: port %d start channel %lld is outside 1 to %u\n",
                   n + 1, (long long)start + 1, RIX_CHANNEL_COUNT - FrameChannels() + 1);
            WarningHolder::AddWarning("BBBSerial: Port " + std::to_string(n + 1) +
                                      " start channel out of range");
            return 0;
        }
        startChannels[n] = (int)start;
        maxChannels = std::max(maxChannels, o["channelCount"].asInt());
    }
    channelCount = config["channelCount"].asUInt();
    args.push_back("-DRUNNING_ON_PRU0");

    std::string name = config["device"].asString();
    if (!IsSafeRelativeName(name) || name.find('/') != std::string::npos) {
        LogErr(VB_CHANNELOUT, "BBBSerial: device %s is not a configuration name\n",
               LogExcerpt(name).c_str());
        WarningHolder::AddWarning("BBBSerial: Could not read pin configuration for " + name);
        return 0;
    }
    Json::Value pins;
    std::string suffix;
    // The plain name is tried first, then the one for the board version: device "abc" with version
    // "2.x" falls back to "abc-v2". Any other version leaves the suffix empty.
    if (!GetStringConfig(name, pins)) {
        std::string version = config["pinoutVersion"].asString();
        suffix = version == "2.x" ? "-v2" : version == "3.x" ? "-v3" : "";
        if (!GetStringConfig(name + suffix, pins)) {
            LogErr(VB_CHANNELOUT, "Could not read pin configuration for %s%s\n", name.c_str(),
                   suffix.c_str());
            WarningHolder::AddWarning("BBBSerial: Could not read pin configuration for " + name +
                                      suffix);
            return 0;
        }
    }

    int used = 0;
    if (!WritePinHeader(pins, used)) {
        return 0;
    }
    // Only the board's first eight "serial" entries are ports.
    int serialCount = std::min<int>((int)pins["serial"].size(), outputs);
    // Ports beyond the board's entries lose their start, so they are neither filled in RawSendData
    // nor reported as required ranges.
    for (int i = serialCount; i < outputs; ++i) {
        startChannels[i] = -1;
    }
    if (!used) {
        LogInfo(VB_CHANNELOUT, "No Serial Ouput Data needed\n");
        return 1;
    }
    if (!pixelnet) {
        // One byte more than the largest channel count, for the DMX start code ahead of the
        // channels: 100 channels give 101, while 0 or 600 fall back to the full 513.
        int dataLen = (maxChannels >= 1 && maxChannels <= 512) ? maxChannels + 1 : 513;
        args.push_back("-DDATALEN=" + std::to_string(dataLen));
    }
    args.push_back("-DNUMOUT=" + std::to_string(serialCount));

    if (!BuildProgram(args)) {
        return 0;
    }
    // BuildProgram removed any earlier program, so a file found here was written by this build.
    if (!FileExists(kProgramPath)) {
        LogErr(VB_CHANNELOUT, "%s does not exist!\n", kProgramPath);
        WarningHolder::AddWarning("BBBSerial: Could not compile PRU program");
        return 0;
    }
    LogDebug(VB_CHANNELOUT, "Using program %s\n", kProgramPath);

    pru = std::make_unique<BBBPru>(0, false, false);
    // The size test also keeps the unsigned subtraction below, and the one in RawSendData, from
    // wrapping; an area of exactly 0x15000 bytes gives offset 0.
    if (!pru->ok() || pru->ddr_size < kFrameFromDdrEnd) {
        LogErr(VB_CHANNELOUT, "BBBSerial: the PRU's memories are not available\n");
        WarningHolder::AddWarning("BBBSerial: Could not start PRU program");
        pru.reset();
        return 0;
    }
    // The address, an empty command and a cleared status are in place before the program starts,
    // so it cannot act on leftovers in the data RAM.
    control = pru->data_ram;
    Store32(control, pru->ddr_addr + pru->ddr_size - kFrameFromDdrEnd);
    Store32(control + 4, 0);
    Store32(control + 8, 0);
    if (!pru->run(kProgramPath)) {
        WarningHolder::AddWarning("BBBSerial: Could not start PRU program");
        control = nullptr;
        pru.reset();
        return 0;
    }

    size_t bytes = (size_t)outputs * FrameSize();
    // Both buffers start zeroed, and the columns of unused ports stay that way. Byte k of port i
    // lies at k * outputs + i, so one row holds the same byte position of every port.
    curFrame.reset(new uint8_t[bytes]());
    lastFrame.reset(new uint8_t[bytes]());
    if (pixelnet) {
        // Headers are written once, since RawSendData only touches the bytes after them. Each
        // header byte fills a row: with eight ports, h = 1 puts 0x55 into bytes 8 to 15.
        for (int h = 0; h < 6; ++h) {
            for (int i = 0; i < outputs; ++i) {
                curFrame[(size_t)h * outputs + i] = kPixelnetHeader[h];
            }
        }
    }
    // RawSendData swaps the two buffers, so the second needs the headers as well.
    memcpy(lastFrame.get(), curFrame.get(), bytes);
    return ThreadedChannelOutput::Init(config);
}

// Writes the bank, bit and PRU pin of each port as defines and switches the pins of used ports to
// PRU output; used counts those. The file is cut only once the whole text is ready, so an unknown
// pin leaves its old content in place.
bool BBBSerialOutput::WritePinHeader(const Json::Value& pins, int& used) {
    // The path is fixed and /tmp is everyone's: a planted link or someone
    // else's file there is refused, not followed or truncated.
    int fd = open(kPinHeaderPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        LogErr(VB_CHANNELOUT, "BBBSerial: %s is not a file of ours to write: %s\n",
               kPinHeaderPath, fd < 0 ? strerror(errno) : "refused");
        WarningHolder::AddWarning("BBBSerial: Could not write the pin configuration");
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    std::string text;
    const Json::Value& serial = pins["serial"];
    int count = std::min<int>((int)serial.size(), outputs);
    for (int i = 0; i < count; ++i) {
        int n = i + 1;
        const PinCapabilities* pin = GetPin(serial[i]["pin"].asString());
        // A port without a start channel may name an unknown pin: its defines are still written,
        // with bank 0, bit 0 and PRU pin -1.
        int bank = 0, bit = 0, pruBit = -1;
        if (pin) {
            bank = pin->gpioBank;
            bit = pin->gpioBit;
            pruBit = pin->pruPin;
        }
        if (startChannels[i] >= 0) {
            if (!pin) {
                LogErr(VB_CHANNELOUT, "BBBSerial: port %d has no pin %s on this board\n", n,
                       LogExcerpt(serial[i]["pin"].asString()).c_str());
                close(fd);
                return false;
            }
            pin->configPin("pruout", true);
            ++used;
        }
        // Port names in the header count from 1: the first entry on bank 1, bit 13 yields
        // ser1_gpio 1 and ser1_pin 13.
        text += "#define ser" + std::to_string(n) + "_gpio  " + std::to_string(bank) + "\n";
        text += "#define ser" + std::to_string(n) + "_pin  " + std::to_string(bit) + "\n\n";
        text += "#define ser" + std::to_string(n) + "_pru30  " + std::to_string(pruBit) + "\n\n";
    }
    // A short write counts as a failure too, so Init does not go on to build from a partial
    // header.
    bool ok = ftruncate(fd, 0) == 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
    if (!ok) {
        LogErr(VB_CHANNELOUT, "BBBSerial: could not write %s: %s\n", kPinHeaderPath,
               strerror(errno));
    }
    close(fd);
    return ok;
}

bool BBBSerialOutput::BuildProgram(const std::vector<std::string>& args) {
    // A failed build must not leave the last one's program to be loaded.
    if (unlink(kProgramPath) != 0 && errno != ENOENT) {
        LogErr(VB_CHANNELOUT, "BBBSerial: could not remove the old %s: %s\n", kProgramPath,
               strerror(errno));
        WarningHolder::AddWarning("BBBSerial: Could not compile PRU program");
        return false;
    }
    std::string script = getRIXDDir("/src/pru/compileSerial.sh");
    std::vector<std::string> argv = {"/bin/bash", script};
    argv.insert(argv.end(), args.begin(), args.end());
    // This joined text serves the log only; the script receives its arguments as separate strings.
    std::string joined = script;
    for (const auto& a : args) {
        joined += " " + a;
    }
    LogDebug(VB_CHANNELOUT, "BBBSerial::compilePRUCode() args: %s\n", joined.c_str());
    // A build that fails may still have left a program behind: only one
    // that ended with status 0 is loaded.
    int execError = 0;
    const int status = RunChildForStatus("/bin/bash", argv, execError);
    if (status != 0) {
        LogErr(VB_CHANNELOUT, "BBBSerial: the PRU build ended with status %d\n", status);
        WarningHolder::AddWarning("BBBSerial: Could not compile PRU program");
        return false;
    }
    return true;
}

void BBBSerialOutput::RawSendData(unsigned char* channelData) {
    if (!control) {
        return;
    }
    LogExcess(VB_CHANNELOUT, "BBBSerialOutput::RawSendData(%p)\n", channelData);
    ++frameCount;
    const int hdr = HeaderBytes() * outputs;
    const int chans = FrameChannels();
    for (int i = 0; i < outputs; ++i) {
        if (startChannels[i] < 0) {
            continue;
        }
        // Ports may start before this output's first channel; the frame
        // pointer is into the whole channel buffer.
        const unsigned char* src = channelData + ((int64_t)startChannels[i] - startChannel);
        uint8_t* dst = curFrame.get() + hdr + i;
        for (int k = 0; k < chans; ++k) {
            // Consecutive channels of a port are one row apart: with eight ports, channel 3 of
            // port index 2 lands 26 bytes after the headers.
            dst[(size_t)k * outputs] = src[k];
        }
    }
    int polls = 0;
    // A nonzero word means the last command is still pending. Waiting before the DDR copy keeps a
    // frame from being overwritten before it is taken.
    while (Load32(control + 4) != 0) {
        // Gives up after 100 sleeps. The dropped frame stays in curFrame unswapped and the next
        // call overwrites it; pruStalled limits the log to one message per stall.
        if (++polls > kHandOverPolls) {
            if (!pruStalled) {
                LogErr(VB_CHANNELOUT, "BBBSerial: the PRU has not taken a frame for %d ms; "
                                      "dropping frames\n",
                       kHandOverPolls);
                pruStalled = true;
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (pruStalled) {
        LogInfo(VB_CHANNELOUT, "BBBSerial: the PRU takes frames again\n");
        pruStalled = false;
    }
    size_t bytes = (size_t)outputs * FrameSize();
    // An unchanged frame skips the copy, but the command below is still issued for it.
    // ddrHoldsFrame forces the first copy: an all-zero first frame would otherwise match lastFrame
    // although DDR had never been written.
    if (!ddrHoldsFrame || memcmp(curFrame.get(), lastFrame.get(), bytes) != 0) {
        uint32_t offset = pru->ddr_size - kFrameFromDdrEnd;
        memcpy(pru->ddr + offset, curFrame.get(), bytes);
        Store32(control, pru->ddr_addr + offset);
        // From here lastFrame mirrors what DDR holds, which is what the comparison above relies
        // on.
        curFrame.swap(lastFrame);
        ddrHoldsFrame = true;
        // The new current buffer is the frame before last; the next frame
        // overwrites every port byte, and headers are alike in both.
    }
    StoreCommand(control, kCmdFrame);
}

// Can be called repeatedly and after a failed Init, as it does its work only while control and pru
// are set. The sending thread must have ended by then.
void BBBSerialOutput::StopPru() {
    if (control && pru) {
        // Clearing the status first keeps an old 0xFFFF from passing as the answer to this stop.
        Store32(control + 8, 0);
        StoreCommand(control, kCmdStop);
        for (int i = 0; i < kStopPolls && Load32(control + 8) != kStopped; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Reached after the acknowledgement or after about 50 ms without one, so a hung program
        // cannot block shutdown.
        pru->stop();
        Store32(control + 4, 0);
    }
    // control points into the data RAM held through pru, so it is dropped before pru is released.
    control = nullptr;
    pru.reset();
}

int BBBSerialOutput::Close() {
    LogDebug(VB_CHANNELOUT, "BBBSerialOutput::Close()\n");
    // The send thread's last frame goes to the PRU before it is told to stop.
    if (threadId.joinable()) {
        StopOutputThread();
    }
    StopPru();
    int r = ThreadedChannelOutput::Close();
    LogDebug(VB_CHANNELOUT, "BBBSerialOutput::Close() done\n");
    return r;
}

void BBBSerialOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    for (int start : startChannels) {
        if (start >= 0) {
            // Both ends are inclusive and zero-based: start 0 with 512 channels per frame reports
            // 0 to 511.
            addRange(start, start + FrameChannels() - 1);
        }
    }
}

void BBBSerialOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "BBBSerialOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    Pixelnet      : %d\n", (int)pixelnet);
    LogDebug(VB_CHANNELOUT, "    Outputs       :\n");
    for (int i = 0; i < (int)startChannels.size(); ++i) {
        // Starts are printed counting from 1, so an unused port, stored as -1, shows up with a
        // start of 0.
        LogDebug(VB_CHANNELOUT, "        #%d: %d-%d (%d Ch)\n", i + 1, startChannels[i] + 1,
                 startChannels[i] + FrameChannels(), FrameChannels());
    }
    ThreadedChannelOutput::DumpConfig();
}
