/*
 * Drives pixel strings from a BeagleBone by handing interleaved frames to programs running on the
 * PRU coprocessors. Init assigns each configured string to a slot, generates and compiles the PRU
 * programs for that slot layout, starts them, and then works out a plan for filling frames
 * quickly. A frame is a table in PRU-visible memory with one row per byte position and one column
 * per slot. PrepData fills the current buffer, and SendData publishes its address, swaps the two
 * buffers and then writes the length, so PrepData has to come first. The slot lists and frame
 * lengths fixed during Init are shared by the compiled programs, the plan and the frame writers,
 * and must not change afterwards.
 */
#include "pru-strings/BBB48String.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "PinCapabilities.h"
#include "Plugins.h"
#include "WarningHolder.h"
#include "channeltester/PixelStringTester.h"
#include "log.h"
#include "pru-strings/PruStringBuild.h"
#include "settings.h"

namespace {

constexpr int kMinSlotBytes = 2000;       // room for 2000-byte test patterns per slot
// Compared with the sum of the longest bank-0 string and the longest other string; a sum of
// exactly 2000 already rules out the split.
constexpr int kSplitLimit = 2000;         // bank-0 and main strings sent by one program
constexpr uint32_t kPageMask = ~4095u;    // buffers start on their own pages
constexpr uint32_t kBufferGap = 8192;
// Shares control word 1 with the frame's row count, so the two can be told apart while the count
// stays below 32768.
constexpr uint32_t kCountingFlag = 0x8000;  // the current-based pixel count runs
constexpr int kCountingPattern = 999;
// The first 12 bytes are control words 0 to 2: frame address, length or command, and the word
// cleared before a stop. Init's clearing runs after the programs have started and must leave these
// alone.
constexpr int kControlClearFrom = 12;
constexpr int kControlClearTo = 268;
// Copy windows of a frame into PRU memory; they overlap by 52 bytes, the
// program's read-ahead.
constexpr uint32_t kWindow1 = 7680;
// Window 1 ends at 7680 and this one starts 52 bytes earlier; it ends at 15308, again 52 bytes
// past the start of window 3. Changing one size means moving the next start with it.
constexpr uint32_t kWindow2Start = 7628;
constexpr uint32_t kWindow2 = 7680;
constexpr uint32_t kWindow3Start = 15256;
constexpr uint32_t kWindow3 = 12288;
// Everything the windows copy: an unchanged frame is compared over this.
constexpr uint32_t kCompareBytes = kWindow3Start + kWindow3;
// A planned frame is written in blocks of rows of this many bytes, so a
// block stays in a 32 KiB data cache beside the sources it reads.
constexpr uint32_t kBlockBytes = 12288;
// Shorter periodic runs are listed byte by byte: a piece costs more to
// start than it saves.
constexpr uint32_t kMinPeriodicBytes = 12;

const char* const kMainScript = "/src/pru-strings/BBB48String/compileWS2811x.sh";
const char* const kBank0Script = "/src/pru-strings/BBB48String/compileWS2811x_gpio0.sh";
const char* const kMainProgram = "/MorvekWS281x.out";
const char* const kBank0Program = "/MorvekWS281x_gpio0.out";

// Factory through which the host obtains the output; the new object is handed to the caller and no
// pointer to it is kept here.
class BBB48StringPlugin : public RixPlugins::Plugin, public RixPlugins::ChannelOutputPlugin {
public:
    BBB48StringPlugin() : RixPlugins::Plugin("BBB48String") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new BBB48StringOutput(startChannel, channelCount);
    }
};

// Release order keeps earlier writes, such as the frame bytes and its address, ahead of the word
// that announces them to the PRU. A plain assignment could be reordered by the compiler or the
// CPU.
void store(uint32_t* word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

// Distance from one frame buffer to the next: the length rounded down to a page plus two pages, so
// buffers stay page-aligned with more than 4096 bytes between them. A 32000-byte frame gives 28672
// + 8192 = 36864.
uint32_t step(const BBB48StringOutput::FrameData& g) {
    return (g.frameLength & kPageMask) + kBufferGap;
}

// Fills the group up to the rounded slot count with -1, which the rest of the code reads as an
// unused column. It has to run before the programs are built, because the slot count is compiled
// in and is also the width of a frame row.
void padSlots(BBB48StringOutput::FrameData& g) {
    int rounded = prustrings::RoundSlotCount((int)g.outputSlots.size());
    while ((int)g.outputSlots.size() < rounded) {
        g.outputSlots.push_back(-1);
    }
}

}  // namespace

// C linkage keeps the symbol name unmangled, so it can be looked up by name in the shared library.
extern "C" RixPlugins::Plugin* createPlugin() { return new BBB48StringPlugin(); }

BBB48StringOutput::BBB48StringOutput(unsigned int start, unsigned int count)
    : PruStringOutput(start, count, "BBB48String") {
    LogDebug(VB_CHANNELOUT, "BBB48StringOutput::BBB48StringOutput(%u, %u)\n", start, count);
}

BBB48StringOutput::~BBB48StringOutput() {
    LogDebug(VB_CHANNELOUT, "BBB48StringOutput::~BBB48StringOutput()\n");
    pru1.reset();
    pru0.reset();
}

// Returns 0 on failure and 1 on success. A configuration without any pixel bytes also returns 1,
// but no slots are assigned and no PRU is started, so PrepData, SendData and Close then take their
// early exits.
int BBB48StringOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "BBB48StringOutput::Init(JSON)\n");
    subType = config["subType"].asString();
    channelCount = config["channelCount"].isNumeric() ? config["channelCount"].asUInt() : 0;
    bank0Group.copyToPruRam = false;

    Json::Value stringConfig;
    // The plain subtype is tried first and the board-version suffix is added only if that fails,
    // so an unsuffixed configuration wins over a "-v2" or "-v3" one.
    if (!GetStringConfig(subType, stringConfig)) {
        const Json::Value& pinout = config["pinoutVersion"];
        std::string version = pinout.isString() ? pinout.asString() : "";
        std::string suffix = version == "2.x" ? "-v2" : version == "3.x" ? "-v3" : "";
        if (!GetStringConfig(subType + suffix, stringConfig)) {
            LogErr(VB_CHANNELOUT, "Could not read pin configuration for %s%s\n", subType.c_str(),
                   suffix.c_str());
            WarningHolder::AddWarning("BBB48String: Could not read pin configuration for " +
                                      subType + suffix);
            return 0;
        }
    }
    config["base"] = stringConfig;

    bool anyBytes = false;
    if (!PixelString::CreatePorts(config["outputs"], &stringConfig["outputs"], true, strings,
                                  stringPtrs, anyBytes)) {
        return 0;
    }
    if (!ChannelOutput::Init(config)) {
        return 0;
    }
    if (!anyBytes) {
        LogErr(VB_CHANNELOUT, "No pixels configured in any string\n");
        return 1;
    }

    // Compile flags passed to both PRU programs; flags that concern a single program are collected
    // in buildPrograms.
    std::vector<std::string> common;
    if (config.isMember("pixelTiming") && config["pixelTiming"].isNumeric() &&
        config["pixelTiming"].asInt() != 0) {
        common.push_back("-DPIXELTYPE_SLOW");
    }
    std::vector<int> used;
    int longest = 0;
    // Indexed by string, not by slot; a string that sends nothing keeps a null pin and gets no
    // slot.
    pins.assign(strings.size(), nullptr);
    for (size_t i = 0; i < strings.size(); i++) {
        const int bytes = strings[i]->outputChannels;
        if (bytes <= 0) {
            continue;
        }
        const Json::Value& entry = stringConfig["outputs"][(Json::ArrayIndex)i];
        std::string pinName = entry["pin"].isString() ? entry["pin"].asString() : "";
        const PinCapabilities* pin = pinName.empty() ? nullptr : GetPin(pinName);
        if (!pin) {
            return fail("Output " + std::to_string(i + 1) + " has no known pin '" + pinName +
                        "' on this board");
        }
        pin->configPin("gpio", true);
        pins[i] = pin;
        used.push_back((int)i);
        longest = std::max(longest, bytes);
        // The groups are separated by GPIO bank first, and whether they stay apart is decided
        // below, once the longest string of each is known.
        FrameData& g = pin->gpioBank == 0 ? bank0Group : mainGroup;
        g.outputSlots.push_back((int)i);
        g.longestString = std::max(g.longestString, bytes);
    }

    // With every string on bank 0 there is nothing to split off. Moving them to the main group
    // leaves bank 0 empty, which rules out both the second program and the split flag below.
    if (mainGroup.outputSlots.empty()) {
        mainGroup.outputSlots.swap(bank0Group.outputSlots);
        mainGroup.longestString = bank0Group.longestString;
        bank0Group.longestString = 0;
    }
    // The second program needs an explicit "serialInUse": false; a missing or non-boolean value
    // keeps everything in one program.
    const bool twoPrograms = config.isMember("serialInUse") && config["serialInUse"].isBool() &&
                             !config["serialInUse"].asBool() && !bank0Group.outputSlots.empty();
    if (!twoPrograms) {
        // One program can still treat bank 0 separately if both parts are short enough together:
        // 900 + 1000 bytes qualifies, 1000 + 1000 does not. The bank-0 slot count has to be read
        // here, before the group is emptied.
        if (!bank0Group.outputSlots.empty() &&
            bank0Group.longestString + mainGroup.longestString < kSplitLimit) {
            common.push_back("-DSPLIT_GPIO0");
            common.push_back("-DGPIO0OUTPUTS=" + std::to_string(prustrings::RoundSlotCount(
                                                     (int)bank0Group.outputSlots.size())));
        }
        // A single program serves all strings, so the main group takes the full list in
        // configuration order, bank 0 included.
        mainGroup.outputSlots = used;
        mainGroup.longestString = longest;
        bank0Group.outputSlots.clear();
        bank0Group.longestString = 0;
    }
    padSlots(mainGroup);
    padSlots(bank0Group);

    if (!buildPrograms(config, stringConfig, twoPrograms, common)) {
        return 0;
    }
    if (!StartPRU(twoPrograms)) {
        return 0;
    }
    // Clears 256 bytes behind the first three control words. The control pointer is null for a PRU
    // that was not started.
    for (uint32_t* control : {pru1Control, pru0Control}) {
        if (control) {
            memset((uint8_t*)control + kControlClearFrom, 0, kControlClearTo - kControlClearFrom);
        }
    }
    // Plans come after StartPRU because layoutFrames, called from there, sets the frame length and
    // buffers; without a current buffer buildPlan returns with the plan not ready.
    buildPlan(mainGroup, mainPlan);
    buildPlan(bank0Group, bank0Plan);
    PixelString::AutoCreateOverlayModels(stringPtrs);
    return 1;
}

// Turns each string's output map, which names the source channel of every output byte, into pieces
// that tight loops can copy. A piece is either periodic, described by a few start channels and a
// step, or listed, with its sources stored one by one in the plan. Pieces are cut at block
// boundaries and sorted so that a block is completed across all slots before the next begins. The
// plan points at the strings' brightness tables, so those must stay in place while it is used.
void BBB48StringOutput::buildPlan(const FrameData& g, FramePlan& plan) {
    using Piece = FramePlan::Piece;
    plan = FramePlan();
    const size_t S = g.outputSlots.size();
    if (!g.currentFrame || S == 0) {
        return;
    }
    // Rows available to each slot. Strings are cut to this, so no piece can write past the end of
    // the buffer.
    const uint32_t perSlot = g.frameLength / (uint32_t)S;
    // With 16 slots a block is 768 rows, with 48 slots 256; the minimum of 1 keeps the divisions
    // below valid.
    const uint32_t blockRows = std::max<uint32_t>(kBlockBytes / (uint32_t)S, 1);
    // Pieces are found slot by slot and then put in block order.
    std::vector<std::pair<uint64_t, Piece>> found;
    for (size_t s = 0; s < S; s++) {
        const int index = g.outputSlots[s];
        if (index < 0) {
            continue;
        }
        const PixelString* ps = strings[index].get();
        const uint32_t length = std::min((uint32_t)std::max(ps->outputChannels, 0), perSlot);
        plan.frameBytes = std::max(plan.frameBytes, length);
        const uint32_t* map = ps->outputMap.data();
        auto keep = [&](const Piece& piece, uint32_t row) {
            // The key orders by block first and slot second. With 16 slots, row 800 of slot 3 lies
            // in block 1 and gets key 16 + 3 = 19.
            found.push_back({(uint64_t)(row / blockRows) * S + s, piece});
        };
        // Each segment has its own table, so no piece crosses into the next.
        uint32_t segmentStart = 0;
        for (const auto& vs : ps->virtualStrings) {
            const uint32_t count = (uint32_t)std::max(vs.mapCount, 0);
            const uint32_t segmentEnd = std::min(length, segmentStart + count);
            Piece listed;
            uint32_t listedFrom = 0;
            // Closes the open listed piece, if there is one. It must run before a periodic piece
            // is kept, at a block change and at the end of a segment, since a listed piece
            // describes one unbroken run of rows.
            auto endListed = [&]() {
                if (listed.rows > 0) {
                    keep(listed, listedFrom);
                }
                listed.rows = 0;
            };
            for (uint32_t k = segmentStart; k < segmentEnd;) {
                // End of the segment or of the current block, whichever comes first, so a periodic
                // run is cut there and continues as a new piece.
                const uint32_t limit = std::min(segmentEnd, (k / blockRows + 1) * blockRows);
                int period = 0;
                int64_t step = 0;
                uint32_t end = k;
                // Tries each period and keeps the one whose pattern reaches furthest. Sources 1,
                // 0, 2, 4, 3, 5, 7, 6, 8 break early for periods 1 and 2, but with period 3 every
                // byte lies 3 above the one three places back, so start channels 1, 0, 2 and step
                // 3 describe the run.
                for (int P = 1; P <= FramePlan::kMaxPeriod && k + (uint32_t)P < limit; P++) {
                    const int64_t d = (int64_t)map[k + P] - (int64_t)map[k];
                    uint32_t e = k + (uint32_t)P;
                    while (e < limit && (int64_t)map[e] == (int64_t)map[e - P] + d) {
                        e++;
                    }
                    // Strictly greater, so the shortest period wins a tie. Consecutive sources fit
                    // period 3 as well as period 1, and the writer has a faster loop for period 1
                    // with step 1.
                    if (e > end) {
                        period = P;
                        step = d;
                        end = e;
                    }
                }
                if (end - k >= kMinPeriodicBytes) {
                    endListed();
                    Piece piece;
                    // Position in the interleaved frame: row k is S bytes wide and this slot is
                    // column s.
                    piece.offset = (uint32_t)(s + (size_t)k * S);
                    piece.rows = end - k;
                    piece.table = vs.brightnessTable;
                    piece.period = period;
                    piece.step = (int32_t)step;
                    for (int j = 0; j < period; j++) {
                        piece.start[j] = map[k + j];
                    }
                    keep(piece, k);
                    k = end;
                    continue;
                }
                // Listed bytes are added one at a time and could otherwise run on into the next
                // block, which would break the block order.
                if (listed.rows > 0 && k / blockRows != listedFrom / blockRows) {
                    endListed();
                }
                if (listed.rows == 0) {
                    listed = Piece();
                    listed.offset = (uint32_t)(s + (size_t)k * S);
                    listed.table = vs.brightnessTable;
                    // Index of the piece's first entry in the shared source list. One listed piece
                    // is open at a time, so its entries end up side by side.
                    listed.first = (uint32_t)plan.sources.size();
                    listedFrom = k;
                }
                plan.sources.push_back(map[k]);
                listed.rows++;
                // Moves on a single byte and searches again, so a long run that begins just after
                // an irregular byte is still found.
                k++;
            }
            endListed();
            segmentStart += count;
            if (segmentStart >= length) {
                break;
            }
        }
    }
    // Pieces of one slot in one block share a key; the stable sort keeps them in row order.
    std::stable_sort(found.begin(), found.end(),
                     [](const std::pair<uint64_t, Piece>& x, const std::pair<uint64_t, Piece>& y) {
                         return x.first < y.first;
                     });
    // Four slots side by side whose bytes follow one pattern (consecutive
    // or three-byte pixels) through equal tables are written a word a row:
    // a frame is mostly such slots, and a store per byte is what limits the
    // loop.
    auto joins = [&](size_t i) {
        const Piece& a = found[i].second;
        if ((a.period != 3 && a.period != 1) || a.offset % S % 4 != 0 ||
            i + 3 >= found.size()) {
            return false;
        }
        for (size_t n = 1; n < 4; n++) {
            const Piece& b = found[i + n].second;
            if (found[i + n].first != found[i].first + n || b.period != a.period ||
                b.offset != a.offset + n || b.rows != a.rows || b.step != a.step ||
                (a.period == 3 && (b.start[1] - b.start[0] != a.start[1] - a.start[0] ||
                                   b.start[2] - b.start[0] != a.start[2] - a.start[0])) ||
                (b.table != a.table && memcmp(b.table, a.table, 256) != 0)) {
                return false;
            }
        }
        return true;
    };
    plan.pieces.reserve(found.size());
    for (size_t i = 0; i < found.size(); i++) {
        Piece piece = found[i].second;
        if (joins(i)) {
            piece.fourSlots = true;
            // In a joined piece the start array changes meaning, from the first bytes of one
            // slot's pattern to the first source of each of the four slots. The offsets inside a
            // pixel therefore have to be saved before the loop below overwrites it; starts 1, 0, 2
            // give offsets -1 and 1.
            piece.within[0] = (int32_t)(piece.start[1] - piece.start[0]);
            piece.within[1] = (int32_t)(piece.start[2] - piece.start[0]);
            for (size_t n = 0; n < 4; n++) {
                piece.start[n] = found[i + n].second.start[0];
            }
            // The three other slots are now covered by this piece; the loop's own increment steps
            // past the first.
            i += 3;
        }
        plan.pieces.push_back(piece);
    }
    plan.ready = true;
    LogDebug(VB_CHANNELOUT, "Frame plan: %d slots, %d pieces, %d bytes with listed sources\n",
             (int)S, (int)plan.pieces.size(), (int)plan.sources.size());
}

// Writes the generated pin and length headers, then compiles one or two programs. The slot lists
// must already be padded, because their size becomes the OUTPUTS constant. A false return makes
// Init give up before any PRU is touched.
bool BBB48StringOutput::buildPrograms(const Json::Value&, const Json::Value&, bool twoPrograms,
                                      std::vector<std::string>& common) {
    const std::string dir = prustrings::GeneratedDir();
    auto pinSlots = [&](const FrameData& g) {
        std::vector<prustrings::PinSlot> slots;
        for (int index : g.outputSlots) {
            // Unused slots still get a default entry, so a position in the pin list matches the
            // same column in the frame.
            prustrings::PinSlot s;
            if (index >= 0 && pins[index]) {
                s.used = true;
                s.bank = pins[index]->gpioBank;
                s.bit = pins[index]->gpioBit;
            }
            slots.push_back(s);
        }
        return slots;
    };
    std::vector<std::string> mainFlags = {"-DRUNNING_ON_PRU1"};
    mainFlags.push_back("-DOUTPUTS=" + std::to_string(mainGroup.outputSlots.size()));
    std::string header = prustrings::PinConfigurationText(pinSlots(mainGroup), mainFlags);
    if (!prustrings::WriteGeneratedFile(dir + "/PinConfiguration.hp", header)) {
        return fail("Could not write the PRU pin configuration");
    }
    std::vector<std::string> bank0Flags = {"-DRUNNING_ON_PRU0"};
    if (twoPrograms) {
        // Both groups would copy their frames to the same windows in PRU memory, so just one may
        // do it. The bank-0 program gets the copy and the main program is built to do without.
        mainFlags.push_back("-DDDRONLY");
        mainGroup.copyToPruRam = false;
        bank0Group.copyToPruRam = true;
        bank0Flags.push_back("-DOUTPUTS=" + std::to_string(bank0Group.outputSlots.size()));
        header = prustrings::PinConfigurationText(pinSlots(bank0Group), bank0Flags);
        if (!prustrings::WriteGeneratedFile(dir + "/PinConfigurationGPIO0.hp", header)) {
            return fail("Could not write the PRU pin configuration");
        }
    }
    std::string lengths = prustrings::OutputLengthsText(
        mainGroup.outputSlots, mainGroup.longestString, stringPtrs, "", mainFlags);
    if (!prustrings::WriteGeneratedFile(dir + "/OutputLengths.hp", lengths)) {
        return fail("Could not write the PRU output lengths");
    }
    if (twoPrograms) {
        lengths = prustrings::OutputLengthsText(bank0Group.outputSlots, bank0Group.longestString,
                                                stringPtrs, "GPIO0_", bank0Flags);
        if (!prustrings::WriteGeneratedFile(dir + "/OutputLengthsGPIO0_.hp", lengths)) {
            return fail("Could not write the PRU output lengths");
        }
    }
    if (!prustrings::CompilePRUCode("BBB48StringOutput", getRIXDDir(kMainScript), {}, common,
                                    mainFlags, dir + kMainProgram)) {
        return fail("Could not compile the PRU program");
    }
    if (twoPrograms &&
        !prustrings::CompilePRUCode("BBB48StringOutput", getRIXDDir(kBank0Script), {}, common,
                                    bank0Flags, dir + kBank0Program)) {
        return fail("Could not compile the PRU program");
    }
    return true;
}

// Sizes the frames and places two buffers per group in the frame memory mapped by pru1: both main
// buffers first, then both bank-0 ones. Returns false without setting the buffer pointers if they
// do not fit.
bool BBB48StringOutput::layoutFrames(bool twoPrograms) {
    auto length = [](FrameData& g) {
        g.frameLength =
            (uint32_t)g.outputSlots.size() * (uint32_t)std::max(g.longestString, kMinSlotBytes);
    };
    length(mainGroup);
    // The last buffer needs no gap behind it, so its plain length is added. 16 slots with strings
    // of 1500 bytes take 16 * 2000 = 32000 bytes a frame, and 36864 + 32000 = 68864 in total. The
    // 64-bit sum cannot wrap before it is compared.
    uint64_t need = (uint64_t)step(mainGroup) + mainGroup.frameLength;
    if (twoPrograms) {
        length(bank0Group);
        need = 2ull * step(mainGroup) + step(bank0Group) + bank0Group.frameLength;
    }
    if (need > pru1->ddr_size) {
        return fail("The strings need " + std::to_string(need) +
                    " bytes of PRU frame memory; the board has " +
                    std::to_string(pru1->ddr_size));
    }
    // Scratch arrays for prepData, sized for the wider group and allocated once; the groups can
    // share them because they are prepared one after the other.
    const size_t slots = std::max(mainGroup.outputSlots.size(), bank0Group.outputSlots.size());
    slotBytes.assign(slots, nullptr);
    slotLengths.assign(slots, 0);
    usedSlots.assign(slots, 0);
    uint8_t* base = pru1->ddr;
    mainGroup.currentFrame = base;
    mainGroup.previousFrame = base + step(mainGroup);
    if (twoPrograms) {
        bank0Group.currentFrame = base + 2 * step(mainGroup);
        bank0Group.previousFrame = bank0Group.currentFrame + step(bank0Group);
    }
    return true;
}

// Maps PRU 1, lays out the buffers, sets the control words and starts the program, then does the
// same for PRU 0 if there are two programs. Any failure releases whatever was already set up, so
// the control pointers are null again on return.
bool BBB48StringOutput::StartPRU(bool twoPrograms) {
    // Makes the next prepared frame number 1, which forces sendData to fill the PRU memory
    // whatever the comparison says.
    frameCount = 0;
    const std::string dir = prustrings::GeneratedDir();
    pru1 = std::make_unique<BBBPru>(1, true, true);
    if (!pru1->ok() || !pru1->other_data_ram || !pru1->shared_ram) {
        pru1.reset();
        return fail("Could not map the PRU memory");
    }
    if (!layoutFrames(twoPrograms)) {
        pru1.reset();
        return false;
    }
    pru1Control = (uint32_t*)pru1->data_ram;
    // Both words are set before the program runs, so it cannot pick up a length or address left in
    // PRU memory.
    store(pru1Control + 1, 0);
    store(pru1Control, pru1->ddr_addr);
    if (!pru1->run(dir + kMainProgram)) {
        // No waiting on these paths: a program that did not start would not acknowledge the stop.
        StopPRU(false);
        return fail("Could not start the PRU program");
    }
    if (twoPrograms) {
        pru0 = std::make_unique<BBBPru>(0, true, true);
        if (!pru0->ok()) {
            StopPRU(false);
            return fail("Could not map the PRU memory");
        }
        pru0Control = (uint32_t*)pru0->data_ram;
        store(pru0Control + 1, 0);
        store(pru0Control, pru0->ddr_addr);
        if (!pru0->run(dir + kBank0Program)) {
            StopPRU(false);
            return fail("Could not start the PRU program");
        }
    }
    return true;
}

// Asks running programs to stop, optionally waits for their acknowledgement, and releases the
// PRUs. A second call finds null pointers and does nothing.
void BBB48StringOutput::StopPRU(bool wait) {
    for (uint32_t* control : {pru1Control, pru0Control}) {
        if (control) {
            // The acknowledgement word is cleared before the command is written, so an old value
            // there cannot pass for the answer to this request. Both programs get the command
            // before either is waited for.
            store(control + 2, 0);
            store(control + 1, kStopCommand);
        }
    }
    auto stopOne = [&](std::unique_ptr<BBBPru>& pru, uint32_t*& control) {
        if (!pru) {
            return;
        }
        if (wait && control) {
            prustrings::WaitForStopAck(control, kStopAck);
        }
        pru->stop();
        pru.reset();
        // The pointer leads into memory mapped by the object just released. PrepData and SendData
        // test pru1Control, so clearing it also turns them into no-ops.
        control = nullptr;
    };
    stopOne(pru1, pru1Control);
    stopOne(pru0, pru0Control);
}

int BBB48StringOutput::Close() {
    LogDebug(VB_CHANNELOUT, "BBB48StringOutput::Close()\n");
    if (!mainGroup.outputSlots.empty() || !bank0Group.outputSlots.empty()) {
        StopPRU(true);
    }
    return ChannelOutput::Close();
}

void BBB48StringOutput::PrepData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "BBB48StringOutput::PrepData(%p)\n", channelData);
    if ((mainGroup.outputSlots.empty() && bank0Group.outputSlots.empty()) || !pru1Control) {
        return;
    }
    // Counted before SendData runs, so sendData sees 1 for the first frame after a start.
    frameCount++;
    prepData(mainGroup, channelData);
    prepData(bank0Group, channelData);
    // Reset after both groups are done, so they draw their test pattern with the same cycle value.
    testCycle = -1;
}

// Fills the group's current buffer by one of two routes. Ordinary frames follow the plan straight
// from the channel data. Test patterns, or a group without a ready plan, go through each port's
// own buffer and are interleaved afterwards.
void BBB48StringOutput::prepData(FrameData& g, unsigned char* channelData) {
    // A group without buffers, such as bank 0 when one program serves everything, has nothing to
    // prepare.
    if (!g.currentFrame) {
        return;
    }
    PixelStringTester* tester = frameTester();
    FramePlan& plan = &g == &mainGroup ? mainPlan : bank0Plan;
    if (!tester && plan.ready) {
        writePlannedFrame(g, plan, channelData);
        return;
    }
    // Must happen before the loops below write to the current buffer, which may be the very frame
    // the ports are to be caught up from.
    catchUpPorts(g, plan);
    const size_t S = g.outputSlots.size();
    const uint32_t perSlot = S ? g.frameLength / (uint32_t)S : 0;
    g.frameBytes = 0;
    for (size_t s = 0; s < S; s++) {
        const int index = g.outputSlots[s];
        slotBytes[s] = nullptr;
        slotLengths[s] = 0;
        if (index < 0) {
            continue;
        }
        PixelString* ps = strings[index].get();
        unsigned int n = (unsigned)ps->outputChannels;
        slotBytes[s] = tester ? tester->createTestData(ps, testCycle, testPercent, channelData, n)
                              : ps->prepareOutput(channelData);
        slotLengths[s] = std::min(n, perSlot);
        g.frameBytes = std::max(g.frameBytes, slotLengths[s]);
    }
    // Byte position by byte position, so the frame is written in order
    // rather than once per slot with a stride; up to the shortest used
    // slot's length without a length check.
    size_t used = 0;
    // With strings of 300 and 450 bytes, rows 0 to 299 take the unchecked loop and rows 300 to 449
    // the checked one. Unused slots are left out of the minimum, since their length of 0 would
    // make every row a checked one.
    uint32_t shortest = g.frameBytes;
    for (size_t s = 0; s < S; s++) {
        if (slotLengths[s] > 0) {
            usedSlots[used++] = s;
            shortest = std::min(shortest, slotLengths[s]);
        }
    }
    uint8_t* row = g.currentFrame;
    uint32_t k = 0;
    for (; k < shortest; k++, row += S) {
        for (size_t u = 0; u < used; u++) {
            const size_t s = usedSlots[u];
            row[s] = slotBytes[s][k];
        }
    }
    for (; k < g.frameBytes; k++, row += S) {
        for (size_t u = 0; u < used; u++) {
            const size_t s = usedSlots[u];
            if (k < slotLengths[s]) {
                row[s] = slotBytes[s][k];
            }
        }
    }
}

namespace {

// Four bytes as they lie in memory, first byte first.
inline void storeFour(uint8_t* to, uint32_t b0, uint32_t b1, uint32_t b2, uint32_t b3) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const uint32_t word = b0 | b1 << 8 | b2 << 16 | b3 << 24;
#else
    const uint32_t word = b3 | b2 << 8 | b1 << 16 | b0 << 24;
#endif
    // Copying through memcpy puts no alignment demand on the target, and compilers usually reduce
    // it to a single store.
    memcpy(to, &word, sizeof word);
}

}  // namespace

// Writes a joined piece, four neighbouring slots per row. A kSlots of 0 means that the slot count
// is taken from the argument instead.
template <size_t kSlots>
void BBB48StringOutput::writeFourSlots(const FramePlan::Piece& piece, uint8_t* out,
                                       const unsigned char* channelData, size_t slots) {
    const size_t S = kSlots ? kSlots : slots;
    const uint8_t* table = piece.table;
    const unsigned char* c0 = channelData + piece.start[0];
    const unsigned char* c1 = channelData + piece.start[1];
    const unsigned char* c2 = channelData + piece.start[2];
    const unsigned char* c3 = channelData + piece.start[3];
    // Reads all four slots at the same displacement from their own start. The displacement is
    // signed, because a map whose channels run downwards has a negative step.
    auto row = [&](uint8_t* to, ptrdiff_t x) {
        storeFour(to, table[c0[x]], table[c1[x]], table[c2[x]], table[c3[x]]);
    };
    const ptrdiff_t step = piece.step;
    const size_t rows = piece.rows;
    size_t r = 0;
    ptrdiff_t a = 0;
    if (piece.period == 1) {
        for (; r + 2 <= rows; r += 2, a += 2 * step, out += 2 * S) {
            row(out, a);
            row(out + S, a + step);
        }
        if (r < rows) {
            row(out, a);
        }
        return;
    }
    const ptrdiff_t w1 = piece.within[0], w2 = piece.within[1];
    // One pixel a turn: three rows at displacements 0, w1 and w2 from the pixel's start, then on
    // by the step. A block cut can leave one or two rows of a pixel, which the two tests after the
    // loop write.
    for (; r + 3 <= rows; r += 3, a += step, out += 3 * S) {
        row(out, a);
        row(out + S, a + w1);
        row(out + 2 * S, a + w2);
    }
    if (r < rows) {
        row(out, a);
    }
    if (r + 1 < rows) {
        row(out + S, a + w1);
    }
}

template <size_t kSlots>
void BBB48StringOutput::writePieces(const FramePlan& plan, uint8_t* frame,
                                    const unsigned char* channelData, size_t slots) {
    // With the slot count fixed when compiled, a row's bytes are constant
    // displacements from one pointer.
    const size_t S = kSlots ? kSlots : slots;
    const uint32_t* listed = plan.sources.data();
    for (const auto& piece : plan.pieces) {
        uint8_t* out = frame + piece.offset;
        const uint8_t* table = piece.table;
        const size_t rows = piece.rows;
        const ptrdiff_t step = piece.step;
        size_t r = 0;
        if (piece.fourSlots) {
            writeFourSlots<kSlots>(piece, out, channelData, S);
            continue;
        }
        // Period 0 marks a listed piece, whose sources come from the plan's list.
        if (piece.period == 0) {
            const uint32_t* source = listed + piece.first;
            for (; r < rows; r++) {
                out[r * S] = table[channelData[source[r]]];
            }
            continue;
        }
        if (piece.period == 1 && step == 1) {
            // One-byte or red-green-blue order: consecutive sources.
            const unsigned char* in = channelData + piece.start[0];
            for (; r + 4 <= rows; r += 4, in += 4, out += 4 * S) {
                out[0] = table[in[0]];
                out[S] = table[in[1]];
                out[2 * S] = table[in[2]];
                out[3 * S] = table[in[3]];
            }
            for (; r < rows; r++, in++, out += S) {
                out[0] = table[in[0]];
            }
            continue;
        }
        if (piece.period == 1 && step == 0) {
            // Nulls and selection runs: one source throughout.
            const uint8_t value = table[channelData[piece.start[0]]];
            for (; r < rows; r++, out += S) {
                out[0] = value;
            }
            continue;
        }
        ptrdiff_t advance = 0;
        if (piece.period == 3) {
            // Three-byte pixels, the usual case, two pixels a turn.
            const unsigned char* c0 = channelData + piece.start[0];
            const unsigned char* c1 = channelData + piece.start[1];
            const unsigned char* c2 = channelData + piece.start[2];
            // Handles whole pairs of pixels and leaves r at a multiple of 6, so the general loop
            // below resumes at the first byte of a pixel with the advance carried over. Of 14
            // rows, 12 are written here and 2 there.
            for (; r + 6 <= rows; r += 6, advance += 2 * step, out += 6 * S) {
                const ptrdiff_t next = advance + step;
                out[0] = table[c0[advance]];
                out[S] = table[c1[advance]];
                out[2 * S] = table[c2[advance]];
                out[3 * S] = table[c0[next]];
                out[4 * S] = table[c1[next]];
                out[5 * S] = table[c2[next]];
            }
        }
        // General case for the remaining periods and steps, and the tail of three-byte pixels. The
        // row offset starts at 0 because out has already been moved past the rows written so far.
        for (size_t o = 0; r < rows; advance += step) {
            for (int j = 0; j < piece.period && r < rows; j++, r++, o += S) {
                out[o] = table[channelData[piece.start[j] + advance]];
            }
        }
    }
}

void BBB48StringOutput::writePlannedFrame(FrameData& g, FramePlan& plan,
                                         const unsigned char* channelData) {
    using Writer = void (*)(const FramePlan&, uint8_t*, const unsigned char*, size_t);
    // Slot counts come in fours up to 48.
    static const Writer kWriters[] = {
        writePieces<0>,  writePieces<4>,  writePieces<8>,  writePieces<12>, writePieces<16>,
        writePieces<20>, writePieces<24>, writePieces<28>, writePieces<32>, writePieces<36>,
        writePieces<40>, writePieces<44>, writePieces<48>};
    const size_t S = g.outputSlots.size();
    // Index into the table of specialised writers: 32 slots pick entry 8. Counts that are not a
    // multiple of 4 or lie above 48 use entry 0, which takes the count at run time.
    const size_t choice = S % 4 == 0 && S / 4 < sizeof(kWriters) / sizeof(kWriters[0]) ? S / 4 : 0;
    kWriters[choice](plan, g.currentFrame, channelData, S);
    g.frameBytes = plan.frameBytes;
    // Remembers where the latest bytes are, as the ports' own buffers were bypassed. SendData's
    // swap does not disturb this, since the pointer names the buffer itself and not its current
    // role.
    plan.portsBehind = g.currentFrame;
}

// Copies each port's column of the last planned frame back into the port's buffer. It is put off
// until a pattern needs it, so ordinary frames do not pay for it.
void BBB48StringOutput::catchUpPorts(const FrameData& g, FramePlan& plan) {
    // Patterns start from the port's buffer (some leave bytes of it as they
    // are), so it must hold what the last frame sent, as if each port had
    // converted its own bytes.
    const uint8_t* frame = plan.portsBehind;
    if (!frame) {
        return;
    }
    const size_t S = g.outputSlots.size();
    const uint32_t perSlot = g.frameLength / (uint32_t)S;
    for (size_t s = 0; s < S; s++) {
        const int index = g.outputSlots[s];
        if (index < 0) {
            continue;
        }
        PixelString* ps = strings[index].get();
        uint8_t* out = ps->outputBuffer.get();
        const uint32_t n = std::min((uint32_t)std::max(ps->outputChannels, 0), perSlot);
        for (uint32_t k = 0; k < n; k++) {
            out[k] = frame[s + (size_t)k * S];
        }
    }
    // The ports are up to date again; further pattern frames skip the copy until another planned
    // frame is written.
    plan.portsBehind = nullptr;
}

// Publishes the prepared frames. sendData stores the address of each group first, and the length
// words follow, so a program that sees a new length finds the matching address already in place.
int BBB48StringOutput::SendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "BBB48StringOutput::SendData(%p)\n", channelData);
    if ((mainGroup.outputSlots.empty() && bank0Group.outputSlots.empty()) || !pru1Control) {
        return 0;
    }
    sendData(mainGroup, pru1Control);
    if (pru0Control) {
        sendData(bank0Group, pru0Control);
    }
    const uint32_t flag = testType == kCountingPattern ? kCountingFlag : 0;
    store(pru1Control + 1, mainGroup.frameBytes | flag);
    if (pru0Control) {
        store(pru0Control + 1, bank0Group.frameBytes | flag);
    }
    return (int)channelCount;
}

// Refreshes the PRU memory windows if this group uses them, publishes the frame's address and
// swaps the buffers.
void BBB48StringOutput::sendData(FrameData& g, uint32_t* control) {
    const uint32_t L = g.frameLength;
    if (g.copyToPruRam) {
        // Bytes past the last window are left out of the comparison because the copy does not
        // carry them; the new address is published either way.
        const uint32_t compare = std::min(L, kCompareBytes);
        // Before the first frame the windows have not been filled, so equal buffers would prove
        // nothing. Later, an unchanged frame saves the slow copy into PRU memory.
        if (frameCount == 1 || memcmp(g.previousFrame, g.currentFrame, compare) != 0) {
            memcpy(pru1->data_ram + kControlBytes, g.currentFrame, std::min(L, kWindow1));
            // These tests also keep the unsigned subtractions from wrapping. A frame of 8000 bytes
            // copies 7680 into the first window, 372 into the second and nothing into the third.
            if (L > kWindow2Start) {
                memcpy(pru1->other_data_ram + kControlBytes, g.currentFrame + kWindow2Start,
                       std::min(L - kWindow2Start, kWindow2));
            }
            if (L > kWindow3Start) {
                memcpy(pru1->shared_ram, g.currentFrame + kWindow3Start,
                       std::min(L - kWindow3Start, kWindow3));
            }
        }
    }
    // The PRU needs a physical address, so the buffer's offset in the mapping is added to the
    // mapping's physical start. Bank-0 buffers lie in the same mapping, which is why pru1 is used
    // for both groups.
    store(control, (uint32_t)(g.currentFrame - pru1->ddr) + pru1->ddr_addr);
    // The next frame is written to the other buffer while the program reads this one, and this one
    // becomes the reference for the next comparison.
    std::swap(g.previousFrame, g.currentFrame);
}

// Reports the source channels of every string that sends bytes, taken from the same output maps
// the plans are built from.
void BBB48StringOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    for (const auto& ps : strings) {
        if (ps->outputChannels <= 0) {
            continue;
        }
        PixelString::AddMapSourceRange(ps->outputMap.data(), ps->outputMap.size(), addRange);
    }
}

void BBB48StringOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "BBB48StringOutput::DumpConfig()\n");
    // When one program serves everything, the bank-0 length is 0 and the maximum is the main
    // group's.
    dumpStrings(std::max(mainGroup.longestString, bank0Group.longestString));
}
