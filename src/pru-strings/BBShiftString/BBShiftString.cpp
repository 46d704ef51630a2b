/*
 * Registers a pixel output as a plugin and feeds frames to one or two PRU programs. Init gives
 * each string a slot on one PRU and builds the programs; StartPRU then lays out the frame buffers
 * and control memory and starts them. Per frame, PrepData gathers the strings' bytes, turns them
 * into bit planes and fills the buffer not handed over last. SendData passes on that buffer's
 * address and the length and swaps the pair, so it has to follow PrepData.
 */
#include "pru-strings/BBShiftString/BBShiftString.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "PinCapabilities.h"
#include "Plugins.h"
#include "channeltester/PixelStringTester.h"
#include "log.h"
#include "pru-strings/PruStringBuild.h"
#include "settings.h"

namespace {

constexpr uint32_t kPageMask = ~4095u;
constexpr uint32_t kBufferGap = 8192;
constexpr int kPinsPerPru = 10;

const char* const kScript = "/src/pru-strings/BBShiftString/compileBBShiftString.sh";

const char* const kPru1Pins[kPinsPerPru] = {"P8-39", "P8-40", "P8-41", "P8-42", "P8-43",
                                            "P8-44", "P8-45", "P8-46", "P8-28", "P8-30"};
const char* const kPru0Pins[kPinsPerPru] = {"P9-31", "P9-29", "P9-30", "P9-28", "P9-92",
                                            "P9-27", "P9-91", "P9-25", "P8-12", "P8-11"};

class BBShiftStringPlugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    BBShiftStringPlugin() : RixPlugins::Plugin("BBShiftString") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new BBShiftStringOutput(startChannel, channelCount);
    }
};

// Release order keeps this thread's earlier writes, such as a buffer address, ahead of the control
// word that announces them.
void store(uint32_t* word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

// Distance between neighbouring buffers: the length rounded down to a 4096-byte page plus 8192,
// which leaves over a page free. A length of 57600 gives 57344 + 8192 = 65536; a length of 0 gives
// 8192.
uint32_t step(const BBShiftStringOutput::FrameData& d) {
    return (d.frameLength & kPageMask) + kBufferGap;
}

void put32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; i++) at[i] = (uint8_t)(v >> (8 * i));
}

// Transposes an 8x8 bit matrix held as 8 bytes: bit j of byte i moves to
// bit i of byte j.
uint64_t transpose8(uint64_t x) {
    // Three rounds swap ever larger blocks across the diagonal: single bits, 2x2 blocks, then 4x4
    // blocks. The mask picks one partner of each pair and the two XORs exchange it with the other,
    // as with bits 1 and 8 in the first round.
    uint64_t t;
    t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x = x ^ t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x = x ^ t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x = x ^ t ^ (t << 28);
    return x;
}

// Takes whole numbers from 0 to 7. A missing key reads as null and is refused, not taken as 0.
bool slotNumber(const Json::Value& v, int& out) {
    if (!v.isIntegral()) return false;
    const Json::Int64 n = v.asInt64();
    if (n < 0 || n > 7) return false;
    out = (int)n;
    return true;
}

}  // namespace

extern "C" RixPlugins::Plugin* createPlugin() { return new BBShiftStringPlugin(); }

// Empty has to be -1, because 0 is a valid output index.
BBShiftStringOutput::FrameData::FrameData() { std::fill(outputSlots, outputSlots + kSlots, -1); }

BBShiftStringOutput::BBShiftStringOutput(unsigned int start, unsigned int count)
    : PruStringOutput(start, count, "BBShiftString") {
    LogDebug(VB_CHANNELOUT, "BBShiftStringOutput::BBShiftStringOutput(%u, %u)\n", start, count);
}

BBShiftStringOutput::~BBShiftStringOutput() {
    LogDebug(VB_CHANNELOUT, "BBShiftStringOutput::~BBShiftStringOutput()\n");
    pru0Data.pru.reset();
    pru1Data.pru.reset();
}

int BBShiftStringOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "BBShiftStringOutput::Init(JSON)\n");
    subType = config["subType"].asString();
    channelCount = config["channelCount"].isNumeric() ? config["channelCount"].asUInt() : 0;

    bool anyBytes = false;
    if (!PixelString::CreatePorts(config["outputs"], nullptr, true, strings, stringPtrs,
                                  anyBytes)) {
        return 0;
    }
    if (!ChannelOutput::Init(config)) {
        return 0;
    }
    // A configuration without pixel bytes still succeeds, but no PRU is started; the frame buffers
    // stay null and the frame calls return early.
    if (!anyBytes) {
        LogErr(VB_CHANNELOUT, "No pixels configured in any string\n");
        return 1;
    }
    const std::vector<std::string> common;
    const std::vector<std::string> pru0Flags = {"-DRUNNING_ON_PRU0"};
    const std::vector<std::string> pru1Flags = {"-DRUNNING_ON_PRU1"};

    Json::Value stringConfig;
    if (!GetStringConfig(subType, stringConfig)) {
        LogErr(VB_CHANNELOUT, "Could not read pin configuration for %s%s\n", subType.c_str(), "");
        return 0;
    }
    for (size_t i = 0; i < strings.size(); i++) {
        const int bytes = strings[i]->outputChannels;
        if (bytes <= 0) {
            continue;
        }
        const Json::Value& all = stringConfig["outputs"];
        const Json::Value entry =
            all.isArray() && i < all.size() ? all[(Json::ArrayIndex)i] : Json::Value();
        int pin = 0, index = 0;
        if (!entry.isObject() || !slotNumber(entry["pin"], pin) ||
            !slotNumber(entry["index"], index)) {
            return fail("Output " + std::to_string(i + 1) +
                        " has no data line and chain position 0-7 in " + subType);
        }
        // A missing PRU number means PRU 1. Pin 2 with chain position 5 becomes slot 2 * 8 + 5 =
        // 21, and each slot can carry only one string.
        FrameData& d = entry["pru"].isNumeric() && entry["pru"].asInt() == 0 ? pru0Data : pru1Data;
        int& slot = d.outputSlots[pin * 8 + index];
        if (slot >= 0) {
            return fail("Outputs " + std::to_string(slot + 1) + " and " + std::to_string(i + 1) +
                        " share one data line and chain position in " + subType);
        }
        slot = (int)i;
        d.longestString = std::max(d.longestString, bytes);
    }
    // createOutputLengths writes the table without checking for room, so the size has to be tested
    // here, before anything is started.
    for (FrameData* d : {&pru0Data, &pru1Data}) {
        if (d->longestString > 0 && tableEntries(*d) > kMaxEntries) {
            return fail("The strings switch at more byte positions than the PRU memory holds (" +
                        std::to_string(kMaxEntries) + ")");
        }
    }
    // Every pin of a used PRU must be known before anything is built.
    for (int p : {1, 0}) {
        const FrameData& d = p == 0 ? pru0Data : pru1Data;
        for (int k = 0; d.longestString > 0 && k < kPinsPerPru; k++) {
            const char* name = p == 0 ? kPru0Pins[k] : kPru1Pins[k];
            if (!GetPin(name)) {
                return fail(std::string("The board has no pin ") + name);
            }
        }
    }
    const std::string dir = prustrings::GeneratedDir();
    if (pru0Data.longestString > 0 &&
        !prustrings::CompilePRUCode("BBShiftStringOutput", getRIXDDir(kScript), {"0"}, common,
                                    pru0Flags, dir + "/BBShiftString_pru0.out")) {
        return fail("Could not compile the PRU program");
    }
    if (pru1Data.longestString > 0 &&
        !prustrings::CompilePRUCode("BBShiftStringOutput", getRIXDDir(kScript), {"1"}, common,
                                    pru1Flags, dir + "/BBShiftString_pru1.out")) {
        return fail("Could not compile the PRU program");
    }
    for (FrameData* d : {&pru0Data, &pru1Data}) {
        // Each byte position takes 64 bytes, so a longest string of 900 bytes gives 57600. The
        // zeros matter: prepData does not write the positions past the end of a shorter string.
        d->frameLength = (uint32_t)d->longestString * kSlots;
        d->stagingFrame.assign(d->frameLength, 0);
        d->transposedFrame.assign(d->frameLength, 0);
    }
    if (!StartPRU()) {
        return 0;
    }
    PixelString::AutoCreateOverlayModels(stringPtrs);
    return 1;
}

std::vector<BBShiftStringOutput::Switch> BBShiftStringOutput::switches(
    const FrameData& d) const {
    std::vector<Switch> all;
    for (int pin = 0; pin < 8; pin++) {
        for (int index = 0; index < 8; index++) {
            const int o = d.outputSlots[pin * 8 + index];
            if (o < 0) continue;
            for (const GPIOCommand& c : strings[o]->gpioCommands) {
                all.push_back({c.offset, pin, index, c.enable});
            }
        }
    }
    // The sort must be stable: if two commands switch the same slot at one position,
    // createOutputLengths lets the later one win.
    std::stable_sort(all.begin(), all.end(),
                     [](const Switch& a, const Switch& b) { return a.position < b.position; });
    return all;
}

// Counts distinct positions below the longest length, with the same cutoff as createOutputLengths,
// so the two must change together. Commands at 300, 300, 600 and 900 with a longest string of 900
// need three entries: 300, 600 and the marker.
size_t BBShiftStringOutput::tableEntries(const FrameData& d) const {
    size_t n = 1;  // the end marker
    int last = -1;
    for (const Switch& s : switches(d)) {
        if (s.position >= d.longestString) break;
        if (s.position != last) n++;
        last = s.position;
    }
    return n;
}

// Writes the start mask, a byte per chain position with a bit per data line, and then the table.
// Each entry holds the complete mask after its position's commands, not just the changes. A lone
// string on pin 2, chain position 5 starts with mask[5] = 0x04; a disable command at 300 adds an
// entry of 300 with mask[5] = 0.
void BBShiftStringOutput::createOutputLengths(FrameData& d, const std::string&) {
    uint8_t* ram = (uint8_t*)d.pruControl;
    uint8_t mask[8] = {0};
    for (int pin = 0; pin < 8; pin++) {
        for (int index = 0; index < 8; index++) {
            if (d.outputSlots[pin * 8 + index] >= 0) mask[index] |= (uint8_t)(1u << pin);
        }
    }
    memcpy(ram + kMaskOffset, mask, 8);
    const std::vector<Switch> all = switches(d);
    uint8_t* entry = ram + kTableOffset;
    size_t i = 0;
    while (i < all.size() && all[i].position < d.longestString) {
        const int position = all[i].position;
        for (; i < all.size() && all[i].position == position; i++) {
            const uint8_t bit = (uint8_t)(1u << all[i].pin);
            if (all[i].enable) {
                mask[all[i].index] |= bit;
            } else {
                mask[all[i].index] &= (uint8_t)~bit;
            }
        }
        put32(entry, (uint32_t)position);
        memcpy(entry + 4, mask, 8);
        entry += kEntryBytes;
    }
    put32(entry, kTableEnd);
}

// Programs are started last, so that each finds its control words, mask and table in place.
// Failures after a mapping go through StopPRU, which releases it.
bool BBShiftStringOutput::StartPRU() {
    frameCount = 0;
    // Both PRUs see one DDR area; its layout is fixed by PRU 0's frames.
    for (int p : {1, 0}) {
        FrameData& d = p == 0 ? pru0Data : pru1Data;
        if (d.longestString <= 0) continue;
        d.pru = std::make_unique<BBBPru>(p, true, true);
        if (!d.pru->ok()) {
            StopPRU(false);
            return fail("Could not map the PRU memory");
        }
        d.pruControl = (uint32_t*)d.pru->data_ram;
    }
    // The need is the end of the last buffer: with 900-byte strings on PRU 0 alone, 65536 + 57600
    // = 123136 bytes. If PRU 0 is unused, its two empty steps still count, so PRU 1's buffers
    // begin at 16384.
    BBBPru* owner = pru0Data.pru ? pru0Data.pru.get() : pru1Data.pru.get();
    uint64_t need = (uint64_t)step(pru0Data) + pru0Data.frameLength;
    if (pru1Data.pru) {
        need = 2ull * step(pru0Data) + step(pru1Data) + pru1Data.frameLength;
    }
    if (need > owner->ddr_size) {
        const uint32_t size = owner->ddr_size;
        StopPRU(false);
        return fail("The strings need " + std::to_string(need) +
                    " bytes of PRU frame memory; the board has " + std::to_string(size));
    }
    pru0Data.currentFrame = owner->ddr;
    pru0Data.previousFrame = owner->ddr + step(pru0Data);
    pru1Data.currentFrame = owner->ddr + 2 * step(pru0Data);
    pru1Data.previousFrame = pru1Data.currentFrame + step(pru1Data);
    if (!pru0Data.pru) {
        pru0Data.currentFrame = pru0Data.previousFrame = nullptr;
    }
    if (!pru1Data.pru) {
        pru1Data.currentFrame = pru1Data.previousFrame = nullptr;
    }
    const std::string dir = prustrings::GeneratedDir();
    for (int p : {1, 0}) {
        FrameData& d = p == 0 ? pru0Data : pru1Data;
        if (!d.pru) continue;
        for (int k = 0; k < kPinsPerPru; k++) {
            GetPin(p == 0 ? kPru0Pins[k] : kPru1Pins[k])->configPin("pruout", true);
        }
        // Clearing word 1 keeps a length or stop command of an earlier run from greeting the new
        // program. Word 0 is provisional; sendData stores the real buffer address before SendData
        // gives the first length.
        store(d.pruControl + 1, 0);
        store(d.pruControl, owner->ddr_addr);
        createOutputLengths(d, p == 0 ? "PRU0" : "PRU1");
        if (!d.pru->run(dir + "/BBShiftString_pru" + std::to_string(p) + ".out")) {
            StopPRU(false);
            return fail("Could not start the PRU program");
        }
        // PRU 1 gets 10 ms before PRU 0 is started; an interrupted sleep resumes with the
        // remaining time.
        if (p == 1) {
            struct timespec t = {0, 10000000};
            while (nanosleep(&t, &t) != 0 && errno == EINTR) {
            }
        }
    }
    return true;
}

// Both programs are told to stop before either is waited for, so the waits overlap. StartPRU
// passes false, since a program that never ran cannot acknowledge.
void BBShiftStringOutput::StopPRU(bool wait) {
    for (FrameData* d : {&pru0Data, &pru1Data}) {
        if (d->pruControl) {
            // The acknowledge word is cleared before the command goes out; otherwise an old value
            // could pass for the answer.
            store(d->pruControl + 2, 0);
            store(d->pruControl + 1, kStopCommand);
        }
    }
    for (FrameData* d : {&pru1Data, &pru0Data}) {
        if (!d->pru) continue;
        if (wait && d->pruControl) {
            prustrings::WaitForStopAck(d->pruControl, kStopAck);
        }
        d->pru->stop();
        d->pru.reset();
        d->pruControl = nullptr;
        d->currentFrame = d->previousFrame = nullptr;
    }
}

int BBShiftStringOutput::Close() {
    LogDebug(VB_CHANNELOUT, "BBShiftStringOutput::Close()\n");
    StopPRU(true);
    return ChannelOutput::Close();
}

void BBShiftStringOutput::PrepData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "BBShiftStringOutput::PrepData(%p)\n", channelData);
    frameCount++;
    prepData(pru0Data, channelData);
    prepData(pru1Data, channelData);
    // Reset only after both PRUs are prepared, so that they see the same test cycle.
    testCycle = -1;
}

// Byte k of slot s is staged at k * 64 + s, so byte 2 of slot 21 goes to 149. The finished planes
// go to currentFrame, which leaves the buffer handed over last, possibly still being sent,
// untouched.
void BBShiftStringOutput::prepData(FrameData& d, unsigned char* channelData) {
    if (d.longestString <= 0 || !d.currentFrame) {
        return;
    }
    PixelStringTester* tester = frameTester();
    uint8_t* staging = d.stagingFrame.data();
    for (int s = 0; s < kSlots; s++) {
        const int o = d.outputSlots[s];
        if (o < 0) continue;
        PixelString* ps = strings[o].get();
        unsigned int n = (unsigned)ps->outputChannels;
        const uint8_t* bytes = tester
                                   ? tester->createTestData(ps, testCycle, testPercent, channelData, n)
                                   : ps->prepareOutput(channelData);
        for (int k = 0; k < ps->outputChannels; k++) {
            staging[s + (size_t)k * kSlots] = bytes[k];
        }
    }
    // Per position and chain position: the 8 lines' bytes form an 8x8 bit
    // matrix whose transpose gives the 8 planes, bit b in row b.
    uint8_t* out = d.transposedFrame.data();
    for (int p = 0; p < d.longestString; p++) {
        const uint8_t* in = staging + (size_t)p * kSlots;
        uint8_t* planes = out + (size_t)p * kSlots;
        for (int index = 0; index < 8; index++) {
            uint64_t x = 0;
            for (int pin = 0; pin < 8; pin++) {
                x |= (uint64_t)in[pin * 8 + index] << (8 * pin);
            }
            x = transpose8(x);
            for (int b = 0; b < 8; b++) {
                // Plane 0 takes the most significant bits. If only pin 2 has 0x80 at chain
                // position 5, x has bit 23 set, the transpose moves it to bit 2 of byte 7, and
                // planes[5] becomes 0x04.
                planes[(7 - b) * 8 + index] = (uint8_t)(x >> (8 * b));
            }
        }
    }
    memcpy(d.currentFrame, out, d.frameLength);
}

int BBShiftStringOutput::SendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "BBShiftStringOutput::SendData(%p)\n", channelData);
    sendData(pru1Data);
    sendData(pru0Data);
    // The lengths follow once both addresses are stored, so a program that sees a new length finds
    // the new address already in word 0.
    for (FrameData* d : {&pru1Data, &pru0Data}) {
        if (d->pruControl) {
            store(d->pruControl + 1, (uint32_t)d->longestString);
        }
    }
    return (int)channelCount;
}

void BBShiftStringOutput::sendData(FrameData& d) {
    if (d.longestString <= 0 || !d.pruControl || !d.currentFrame) {
        return;
    }
    BBBPru* owner = pru0Data.pru ? pru0Data.pru.get() : pru1Data.pru.get();
    // The PRU needs its own address for the buffer: the offset in the mapped area plus ddr_addr.
    // After the swap the next prepData fills the other buffer.
    store(d.pruControl, (uint32_t)(d.currentFrame - owner->ddr) + owner->ddr_addr);
    std::swap(d.currentFrame, d.previousFrame);
}

void BBShiftStringOutput::GetRequiredChannelRanges(
    const std::function<void(int, int)>& addRange) {
    for (const auto& ps : strings) {
        for (const VirtualString& vs : ps->virtualStrings) {
            if (vs.mapCount <= 0 || !vs.mapStart) continue;
            PixelString::AddMapSourceRange(vs.mapStart, (size_t)vs.mapCount, addRange);
        }
    }
}

void BBShiftStringOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "BBShiftStringOutput::DumpConfig()\n");
    dumpStrings(std::max(pru0Data.longestString, pru1Data.longestString));
}
