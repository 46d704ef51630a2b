// The PRU LED panel output over a file standing in for the PRU memories:
// a stub build script under RIXDIR records its arguments and the pin
// header, a fake pin provider records what is done to each pin, and the
// frames are read back from the DDR buffer whose address the control block
// publishes.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BeagleBoneType.h"
#include "PanelFrameDecoder.h"
#include "FakePins.h"
#include "PinCapabilities.h"
#include "Plugins.h"
#include "WarningHolder.h"
#include "common.h"
#include "channeloutput/BBBMatrix.h"
#include "channeloutput/InterleaveHandler.h"
#include "log.h"

namespace {

// Offsets into the image file: PRU 0's data RAM starts at 0, PRU 1's at kPru1Ram and the frame
// buffers at kDdrStart. The fixture's pointer arithmetic and the size of the image rest on these
// values.
constexpr size_t kPru1Ram = 0x2000, kDdrStart = 0x8000;
// Base of the addresses found in the control block. An address minus this base is an offset into
// the DDR area: kPhysical + 12288 is byte 0x8000 + 12288 of the image.
constexpr uint32_t kPhysical = 0x80000000u;
// Default DDR area of 256 KiB. With a 4096-byte frame and buffers 12288 bytes apart, 21 would fit
// after a 4 KiB offset, yet the tests expect a count of 8.
constexpr uint32_t kDdrSize = 0x40000;

// Everything done to a pin, in order: "P9_01 gpio out", "P9_42 period 76500".
std::vector<std::string> pinLog;

// Lifts members of BBBMatrix to public so that tests can read the geometry Init worked out. It
// adds no state or behaviour and inherits the constructors.
class TestMatrix : public BBBMatrix {
public:
    using BBBMatrix::BBBMatrix;
    using BBBMatrix::colorDepth;
    using BBBMatrix::frameCount;
    using BBBMatrix::frameLength;
    using BBBMatrix::height;
    using BBBMatrix::longestChain;
    using BBBMatrix::outputBlankRow;
    using BBBMatrix::outputs;
    using BBBMatrix::width;
};

// A file that cannot be opened gives an empty string, so a missing output shows up as a failed
// comparison in the caller and not as an error here.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the text is on disk before a
// script or Init reads it. An existing file is replaced.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Data pins: output i, colour slot s (r1 g1 b1 r2 g2 b2) on bank 2 for the
// first four outputs, bank 3 for the others, bit 6 × (i mod 4) + s.
std::string dataPin(int output, int slot) {
    return "D" + std::to_string(output) + "_" + std::to_string(slot);
}
int dataBank(int output) { return output < 4 ? 2 : 3; }
// Output 5, slot 2 gives 6 × 1 + 2 = 8, on bank 3. Output 8 wraps round to the bits of output 4;
// it appears only in the nine-output pinout that Init has to refuse.
int dataBit(int output, int slot) { return 6 * (output % 4) + slot; }

class BBBMatrixTest : public ::testing::Test {
public:
    // Prepares a private directory tree, the environment, the PRU image and the fake pins, in that
    // order. Tests may still swap the pinout, the image or the build script afterwards, as long as
    // they do it before Init.
    void SetUp() override {
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
        pinLog.clear();
        // mkdtemp rewrites the X characters in place, so the template has to be a writable array.
        // The unique directory keeps test processes that run at the same time apart.
        char tmpl[] = "/tmp/rix-bbbmatrix-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        gen = dir + "/gen";
        media = dir + "/media";
        ASSERT_EQ(system(("mkdir -p " + dir + "/src/pru " + gen + " " + media +
                          "/tmp/panels " + media + "/config " + dir + "/root/proc/device-tree")
                             .c_str()),
                  0);
        // Records its arguments and the header it was given and leaves both
        // programs as a real build would, unless told to fail.
        writeFile(dir + "/src/pru/compileMatrix.sh",
                  "printf '%s\\n' \"$@\" > " + dir + "/args\n"
                  "cp \"$RIX_PRU_TMPDIR\"/PanelPinConfiguration.hp " + dir + "/header.hp\n"
                  "[ -n \"$RIX_TEST_BUILD_FAILS\" ] && exit 1\n"
                  "touch \"$RIX_PRU_TMPDIR\"/MorvekMatrix.out "
                  "\"$RIX_PRU_TMPDIR\"/MorvekMatrixPRUCpy.out\n");
        // These variables redirect the install, media, build and system root directories into the
        // temporary tree. In the stub, the copy of the header comes before the failure exit and
        // the creation of the programs after it, so a failing build still shows its header but
        // leaves no program.
        setenv("RIXDIR", dir.c_str(), 1);
        setenv("MEDIADIR", media.c_str(), 1);
        setenv("RIX_PRU_TMPDIR", gen.c_str(), 1);
        setenv("RIX_SYSROOT", (dir + "/root").c_str(), 1);
        // Cleared here as well as in the test that sets it, because a value left in the
        // environment would make the stub build fail for the tests that follow.
        unsetenv("RIX_TEST_BUILD_FAILS");
        makeImage(kDdrSize);

        // InitGPIO takes ownership of the provider below. The raw pointer is kept so that a test
        // can add more pins before it calls Init.
        auto provider = std::make_unique<FakePinProvider>(&pinLog);
        pins = provider.get();
        for (int i = 0; i < 9; i++) {
            for (int s = 0; s < 6; s++) pins->add(dataPin(i, s), dataBank(i), dataBit(i, s));
        }
        const char* controls[] = {"LAT", "OE", "CLK", "SEL0", "SEL1", "SEL2", "SEL3", "SEL4"};
        for (int i = 0; i < 8; i++) pins->add(controls[i], 1, 10 + i);
        // Same bank and bit as the loop above gave CLK (10 + 2 = 12), now with a PRU pin number.
        // It matters when a pinout gives the clock the type "pruout"; the header then names pin 5
        // instead of a gpio bit.
        pins->add("CLK", 1, 12).pruPin = 5;
        FakePin& pwm = pins->add("PWMOE", 1, 18);
        pwm.pwm = 99;
        // The generated header prints this address in decimal, as 1211113984.
        pwm.pwmAddress = 0x48302200;
        pwm.pwmOutput = 1;
        PinCapabilities::InitGPIO("test", std::move(provider));
    }
    // The reporter thread writes into the mapped image, so it has to end before munmap. Joining it
    // also matters by itself, because destroying a std::thread that is still joinable ends the
    // process.
    void TearDown() override {
        if (reporter.joinable()) reporter.join();
        PinCapabilities::InitGPIO("test", nullptr);
        if (mem) munmap(mem, imageSize);
        ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
        // The environment belongs to the whole process, so without this a later test could pick up
        // paths into the deleted directory.
        for (const char* v : {"RIX_PRU_IMAGE", "RIX_PRU_DDR_SIZE", "RIX_PRU_TMPDIR", "RIXDIR",
                              "MEDIADIR", "RIX_SYSROOT"}) {
            unsetenv(v);
        }
    }

    // Creates a zero-filled image with the given DDR size and maps it. A test may call it again
    // for a larger or smaller area, but before Init and before starting a thread that uses the old
    // mapping. The old mapping is released first because munmap needs the old imageSize.
    void makeImage(uint32_t ddrSize) {
        if (mem) munmap(mem, imageSize);
        image = dir + "/pru.img";
        imageSize = kDdrStart + ddrSize;
        // O_TRUNC followed by ftruncate drops old content and makes the new bytes read as zero, so
        // tests can rely on a blank control block.
        int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, (off_t)imageSize), 0);
        // The mapping has to be shared: what the output writes through the image file then shows
        // up here, and what a test writes reaches the output. It stays valid after the descriptor
        // is closed.
        void* m = mmap(nullptr, imageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        ASSERT_NE(m, MAP_FAILED);
        mem = (uint8_t*)m;
        setenv("RIX_PRU_IMAGE", image.c_str(), 1);
        setenv("RIX_PRU_DDR_SIZE", std::to_string(ddrSize).c_str(), 1);
    }

    // A pinout of `count` outputs with gpio control pins on bank 1.
    static Json::Value Pinout(int count) {
        Json::Value p;
        p["longName"] = "Test panels";
        p["timing"] = 0;
        p["pru"] = 1;
        p["singlePRU"] = false;
        p["dataOffset"] = 0;
        const char* names[] = {"latch", "oe", "clock", "sel0", "sel1", "sel2", "sel3", "sel4"};
        const char* pinNames[] = {"LAT", "OE", "CLK", "SEL0", "SEL1", "SEL2", "SEL3", "SEL4"};
        // The eight controls map in order to LAT, OE, CLK and SEL0 to SEL4, which SetUp placed on
        // bits 10 to 17 of bank 1.
        for (int i = 0; i < 8; i++) {
            p["controls"][names[i]]["type"] = "gpio";
            p["controls"][names[i]]["pin"] = pinNames[i];
        }
        // The bank the control pins share; it has to agree with the bank SetUp gave them. The
        // refusal test puts 4 here to name a bank that does not exist.
        p["controls"]["gpio"] = 1;
        const char* keys[] = {"r1", "g1", "b1", "r2", "g2", "b2"};
        for (int i = 0; i < count; i++) {
            for (int s = 0; s < 6; s++) p["outputs"][i]["pins"][keys[s]] = dataPin(i, s);
        }
        return p;
    }
    // Writes the pinout to the media directory under the name Init looks for on a board with no
    // model file. Calling it again replaces the earlier pinout.
    void putPinout(const Json::Value& p, const std::string& name = "BBBPanels") {
        Json::StreamWriterBuilder b;
        writeFile(media + "/tmp/panels/" + name + ".json", Json::writeString(b, p));
    }
    // Panels of w x h given as (output, chain) pairs, placed side by side
    // by chain and one row of panels per output.
    static Json::Value Config(int w, int h, int scan,
                              const std::vector<std::pair<int, int>>& placed) {
        Json::Value c;
        c["type"] = "LEDPanelMatrix";
        c["subType"] = "BBBMatrix";
        c["panelWidth"] = w;
        c["panelHeight"] = h;
        c["panelScan"] = scan;
        // Gamma 1 passes bytes through unchanged at depth 8, so a test can read channel values
        // straight from the bit planes. Tests that want the default curve remove the key.
        c["gamma"] = "1.0";
        c["panels"] = Json::arrayValue;
        for (const auto& pc : placed) {
            Json::Value p;
            p["outputNumber"] = pc.first;
            p["panelNumber"] = pc.second;
            p["orientation"] = "N";
            p["xOffset"] = pc.second * w;
            // The row comes from the output number, so an unused output leaves a gap in the
            // canvas: with 64-row panels, output 3 starts at row 192 even if output 2 has no
            // panel.
            p["yOffset"] = pc.first * h;
            p["colorOrder"] = "RGB";
            c["panels"].append(p);
        }
        return c;
    }
    // Arguments of the latest build, one per line as the stub printed them. Each build overwrites
    // the file, so call this before the next Init; with no build so far the list is empty.
    std::vector<std::string> args() {
        std::vector<std::string> a;
        std::stringstream s(readFile(dir + "/args"));
        for (std::string line; std::getline(s, line);) a.push_back(line);
        return a;
    }
    // Start of a PRU's data RAM. The default is PRU 1, where the test pinout runs the panel
    // program; PRU 0 then holds the copy program's block.
    uint8_t* control(int pru = 1) { return mem + (pru ? kPru1Ram : 0); }
    // The acquire load forces a fresh read from memory that is also changed through another
    // mapping or by another thread, and keeps later reads of the frame from moving ahead of it.
    uint32_t word(const uint8_t* at) { return __atomic_load_n((const uint32_t*)at, __ATOMIC_ACQUIRE); }
    // The published frame as 32-bit words.
    const uint32_t* published() {
        // Turns the address in the first control word into a pointer into this process's mapping.
        // The result is valid until makeImage or TearDown unmaps the image.
        uint32_t addr = word(control());
        EXPECT_GE(addr, kPhysical);
        return (const uint32_t*)(mem + kDdrStart + (addr - kPhysical));
    }
    // Compares the whole text, so a test has to spell out the full message, prefix included.
    bool hasWarning(const std::string& text) {
        for (const auto& w : WarningHolder::GetWarnings()) {
            if (w == text) return true;
        }
        return false;
    }

    std::string dir, gen, media, image;
    uint8_t* mem = nullptr;
    size_t imageSize = 0;
    // Not owned: PinCapabilities holds the provider.
    FakePinProvider* pins = nullptr;
    std::thread reporter;
};

// ---- pure tables --------------------------------------------------------

TEST(BBBMatrixTables, GammaTable) {
    // Below depth 8 the table keeps 8-bit values whose low bits are dropped later. At depth 6 the
    // value 2 would become 2 >> 2 = 0 and go dark, so it is lifted to 4, which gives 1. With gamma
    // 1.2, input 1 gives 255 × (1/255)^1.2, about 0.33; that rounds to 0 but exceeds 0.25, so it
    // becomes 1.
    struct Case {
        int depth;
        const char* gamma;  // nullptr: no "gamma" key
        int index;
        int expected;
        const char* why;
    } cases[] = {
        {8, nullptr, 0, 0, "black stays black"},
        {8, nullptr, 255, 255, "full stays full"},
        {8, nullptr, 1, 0, "2.2 darkens the first step to nothing"},
        {10, nullptr, 255, 1023, "ten bits reach 1023"},
        {12, nullptr, 255, 4095, "twelve bits reach 4095"},
        {9, nullptr, 255, 511, "nine bits reach 511"},
        {8, "1.0", 77, 77, "gamma 1 is the identity"},
        {8, "1.2", 1, 1, "a value above 0.25 that rounds to 0 lights"},
        {6, "1.0", 2, 4, "depth 6 lifts 2 to the value of 4"},
        {7, "1.0", 1, 2, "depth 7 lifts 1 to the value of 2"},
        {8, "abc", 128, -1, "text that is no number means 2.2"},
        {8, "0.001", 128, -1, "gamma below 0.01 means 2.2"},
        {8, "51", 128, -1, "gamma above 50 means 2.2"},
    };
    // Reference table built without a gamma key. Cases with an expected value of -1 are compared
    // with it, which shows that an unusable gamma text falls back to the same curve as no text.
    uint16_t standard[256];
    BBBMatrix::BuildGammaTable("", false, 8, standard);
    for (const Case& c : cases) {
        uint16_t t[256];
        BBBMatrix::BuildGammaTable(c.gamma ? c.gamma : "", c.gamma != nullptr, c.depth, t);
        const int expected = c.expected >= 0 ? c.expected : standard[c.index];
        EXPECT_EQ(t[c.index], expected) << c.why;
    }
    EXPECT_EQ(standard[128], 56);  // (128/255)^2.2 * 255
}

TEST(BBBMatrixTables, TimingTablesBySelectorOutputsAndChain) {
    // Outputs run from 1 to 8 and chains from 1 to 16. The last three cases step just outside
    // those ranges and have to give 0 instead of reading past a table.
    struct Case {
        int timing, outputs, chain;
        uint32_t expected;
    } cases[] = {
        {0, 1, 1, 2661}, {0, 2, 1, 2665}, {0, 3, 1, 2666}, {0, 8, 2, 6413}, {0, 8, 4, 13325},
        {5, 4, 16, 51213}, {1, 1, 1, 839}, {1, 2, 16, 34798}, {1, 5, 1, 2666}, {2, 1, 6, 6129},
        {2, 3, 1, 2928}, {2, 3, 16, 47088}, {2, 5, 1, 2960}, {2, 8, 16, 51213},
        {0, 9, 1, 0}, {0, 1, 17, 0}, {0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BBBMatrix::TimingValue(c.timing, c.outputs, c.chain), c.expected)
            << "timing " << c.timing << " outputs " << c.outputs << " chain " << c.chain;
    }
}

TEST(BBBMatrixTables, InterleaveColumns) {
    // On the 1/4 scan panel each half has two rows per scan line, so a line is 64 columns long and
    // the rows alternate in blocks of 8. Row 0 takes the second block of each pair: column 0 goes
    // to 8, and column 8 to 8 + 8 + 8 = 24. Row 4 takes the first, so its column 0 stays at 0.
    struct Case {
        const char* code;
        int w, h, scan, row, col, expected;
    } cases[] = {
        {"", 32, 16, 4, 0, 0, 8},    // no code on a 1/4 scan panel: simple, 8
        {"", 32, 16, 4, 0, 8, 24},
        {"", 32, 16, 4, 4, 0, 0},
        {"8s", 32, 16, 2, 0, 3, 35},
        {"8s", 32, 16, 2, 2, 8, 56},
    };
    for (const Case& c : cases) {
        int interleave = 0;
        auto h = CreateInterleaveHandler(c.code, c.w, c.h, c.scan, interleave);
        // mapCol changes its argument in place, so it gets a copy and the case keeps the original
        // for the failure message.
        int col = c.col;
        h->mapCol(c.row, col);
        EXPECT_EQ(col, c.expected) << c.code << " row " << c.row << " col " << c.col;
    }
}

TEST(BBBMatrixTables, InterleaveCodesPickTheirHandler) {
    // The number in the code sets the interleave and the letter picks the handler; "abc", which
    // has no number, gives 8 and the simple handler. When the height is twice the scan, as in "8z"
    // with 16 rows and scan 8, there is nothing to interleave, but the number is still reported.
    // The width is not checked here: "40" passes for a panel 32 wide and is refused later by Init.
    struct Case {
        const char* code;
        int h, scan;
        int interleave;
        const char* kind;
    } cases[] = {
        {"", 16, 8, 0, "none"},       {"", 16, 4, 8, "simple"},     {"8z", 16, 4, 8, "zigzag"},
        {"16z", 32, 8, 16, "zigzag"}, {"4z", 16, 4, 4, "zigzag"},   {"16f", 16, 4, 16, "simple"},
        {"8c", 16, 2, 8, "cluster"},  {"8s", 16, 2, 8, "stripe"},   {"12", 16, 4, 12, "simple"},
        {"abc", 16, 4, 8, "simple"},  {"8z", 16, 8, 8, "none"},     {"40", 16, 4, 40, "simple"},
    };
    for (const Case& c : cases) {
        // Starts at a value no case expects, so a handler choice that forgets to set the
        // interleave is noticed, even where 0 is expected.
        int interleave = -1;
        auto h = CreateInterleaveHandler(c.code, 32, c.h, c.scan, interleave);
        std::string kind = dynamic_cast<StripeClusterInterleaveHandler*>(h.get()) ? "stripe"
                           : dynamic_cast<ZigZagClusterInterleaveHandler*>(h.get()) ? "cluster"
                           : dynamic_cast<ZigZagInterleaveHandler*>(h.get())        ? "zigzag"
                           : dynamic_cast<SimpleInterleaveHandler*>(h.get())        ? "simple"
                           : dynamic_cast<NoInterleaveHandler*>(h.get())            ? "none"
                                                                                    : "?";
        EXPECT_EQ(kind, c.kind) << "'" << c.code << "' h " << c.h << " scan " << c.scan;
        EXPECT_EQ(interleave, c.interleave) << "'" << c.code << "'";
    }
}

// Every handler on the panels it is made for must place each pixel of a
// panel half in its own shift-register position, all inside the row.
TEST(BBBMatrixTables, InterleaveHandlersArePermutations) {
    struct Case {
        const char* code;
        int w, h, scan;
    } cases[] = {
        {"", 32, 16, 4},   {"8", 32, 16, 4},  {"16", 32, 32, 8}, {"8f", 32, 16, 4},
        {"16f", 32, 32, 8}, {"8z", 32, 16, 4}, {"4z", 32, 16, 4}, {"16z", 32, 32, 8},
        {"8z", 32, 16, 2}, {"8c", 32, 16, 2}, {"8c", 32, 16, 4}, {"8s", 32, 16, 2},
    };
    for (const Case& c : cases) {
        int interleave = 0;
        auto h = CreateInterleaveHandler(c.code, c.w, c.h, c.scan, interleave);
        // Columns clocked out per scan line for one panel: 32 × 16 / (2 × 4) = 64. Four scan lines
        // of 64 make 256 positions, exactly the 32 × 8 pixels of a panel half.
        const int rowLength = c.w * c.h / (2 * c.scan);
        std::set<std::pair<int, int>> seen;
        bool inside = true;
        for (int y = 0; y < c.h / 2; y++) {
            for (int x = 0; x < c.w; x++) {
                // Both mappings change their argument, so they work on copies. mapCol is given the
                // unmapped y, since the column depends on which of the rows sharing a scan line is
                // meant.
                int row = y, col = x;
                h->mapRow(row);
                h->mapCol(y, col);
                inside = inside && row >= 0 && row < c.scan && col >= 0 && col < rowLength;
                seen.insert({row, col});
            }
        }
        EXPECT_TRUE(inside) << c.code << " " << c.w << "x" << c.h << "/" << c.scan;
        // A set drops duplicates, so a full count means that no two pixels share a position.
        // Together with the range check this proves that each position is used exactly once.
        EXPECT_EQ(seen.size(), (size_t)(c.w * c.h / 2))
            << c.code << " " << c.w << "x" << c.h << "/" << c.scan;
    }
}

// The device tree ends the model text with a NUL, so the first string is built with an explicit
// length of 23, its 22 characters plus that NUL. "Green Wireless" also contains the plain Green
// name and has to be told apart from it. An empty model counts as a Black.
TEST(BBBMatrixTables, BoardTypeFromModel) {
    EXPECT_EQ(BeagleBoneTypeFromModel(std::string("TI AM335x PocketBeagle\0", 23)), kPocketBeagle);
    EXPECT_EQ(BeagleBoneTypeFromModel("TI AM335x BeagleBone Green Wireless"),
              kBeagleBoneGreenWireless);
    EXPECT_EQ(BeagleBoneTypeFromModel("TI AM335x BeagleBone Green"), kBeagleBoneGreen);
    EXPECT_EQ(BeagleBoneTypeFromModel("TI AM335x BeagleBone Black"), kBeagleBoneBlack);
    EXPECT_EQ(BeagleBoneTypeFromModel(""), kBeagleBoneBlack);
}

// ---- Init: pin header, build, control block ------------------------------

// Four outputs in use with none on the third, scan 32, a control pin of
// type "none", a pruout clock, output enable on a PRU-driven PWM, and the
// fourth output's data on the control pins' bank.
TEST_F(BBBMatrixTest, PinHeaderAndBuildArguments) {
    Json::Value p = Pinout(4);
    p["controls"]["oe"]["pin"] = "PWMOE";
    p["controls"]["clock"]["type"] = "pruout";
    p["controls"]["sel2"]["type"] = "none";
    const char* keys[] = {"r1", "g1", "b1", "r2", "g2", "b2"};
    // Puts the fourth output on bits 20 to 25 of bank 1, clear of the controls on 10 to 17 and the
    // PWM pin on 18. Because the bank is shared with the controls, the header has to select the
    // FORCE_CLEAR variant for bank 1 and the plain one for bank 2.
    for (int s = 0; s < 6; s++) {
        std::string name = "C" + std::to_string(s);
        pins->add(name, 1, 20 + s);
        p["outputs"][3]["pins"][keys[s]] = name;
    }
    putPinout(p);
    Json::Value c = Config(64, 64, 32, {{0, 0}, {1, 0}, {3, 0}});
    c["brightness"] = 5;
    // It has to come before the thread starts, since it replaces the mapping the thread writes to.
    makeImage(0x100000);  // room for a 256 KiB frame
    std::atomic<bool> initDone{false};
    reporter = std::thread([&] {
        // The PRU program reports its PWM period once it runs (after the
        // control block was cleared).
        const uint16_t period = 0x1234;
        // The write is repeated because Init clears the control block at a moment the thread
        // cannot know; a period stored before that would be lost. It is stored only over a zero,
        // so values Init puts there later are left alone.
        while (!initDone) {
            if (!__atomic_load_n((uint16_t*)(control() + 12), __ATOMIC_ACQUIRE)) {
                __atomic_store_n((uint16_t*)(control() + 12), period, __ATOMIC_RELEASE);
            }
            usleep(200);
        }
    });
    TestMatrix m(0, 0);
    // The result is kept and asserted only after the join. An assertion at this point would leave
    // the test while the thread still uses initDone and the image.
    const bool ok = m.Init(c);
    initDone = true;
    reporter.join();
    ASSERT_TRUE(ok);

    std::string header =
        "#define gpio_latch 10\n"
        "\n"
        "#define oe_pwm_address 1211113984\n"
        "#define oe_pwm_output 1\n"
        "\n"
        "#define pru_clock 5\n"
        "\n"
        "#define gpio_sel0 13\n"
        "#define gpio_sel1 14\n"
        "#define gpio_sel3 16\n"
        "#define gpio_sel4 17\n"
        "\n"
        "#define CONTROLS_GPIO_BASE GPIO1\n"
        "#define gpio_controls_led_mask gpio1_led_mask\n"
        "\n";
    // Expected lines for one output: row 1 is the upper half with bits firstBit to firstBit + 2,
    // row 2 the lower half with the next three. For output 2 with first bit 6, green of the lower
    // half is g22 on bit 6 + 3 + 1 = 10.
    auto outputLines = [](int n, int bank, int firstBit) {
        std::string t;
        const char* colours = "rgb";
        for (int row = 1; row <= 2; row++) {
            for (int k = 0; k < 3; k++) {
                std::string id = std::string(1, colours[k]) + std::to_string(n) + std::to_string(row);
                int bit = firstBit + 3 * (row - 1) + k;
                t += "#define " + id + "_gpio " + std::to_string(bank) + "\n";
                t += "#define " + id + "_pin  " + std::to_string(bit) + "\n";
            }
            t += "\n";
        }
        return t;
    };
    header += outputLines(1, 2, 0) + outputLines(2, 2, 6) + "#define NO_OUTPUT_3\n\n" +
              outputLines(4, 1, 20);
    // The header covers eight outputs whatever the pinout holds, so those past its end are marked
    // as absent too.
    for (int n = 5; n <= 8; n++) header += "#define NO_OUTPUT_" + std::to_string(n) + "\n\n";
    header += "\n"
              "#define OUTPUT_GPIO_0(a, b, c, d)\n"
              "#define OUTPUT_GPIO_1(a, b, c, d) OUTPUT_GPIO_FORCE_CLEAR a, b, c, d\n"
              "#define OUTPUT_GPIO_2(a, b, c, d) OUTPUT_GPIO a, b, c, d\n"
              "#define OUTPUT_GPIO_3(a, b, c, d)\n"
              "\n"
              "\n";
    EXPECT_EQ(readFile(dir + "/header.hp"), header);

    // Timing table 0, four outputs, one panel: 3208; D = ((3208 × 64) >> 5)
    // × 64 / 64 = 6416 is below the floor 0x4500 = 17664, so at brightness 5
    // the top plane gets 8832 and every plane a delay of 17664 − 8832.
    // Planes go out in the depth-8 order 7 3 5 1 2 6 4 0.
    EXPECT_EQ(args(), (std::vector<std::string>{
                          "-DE_SCAN_LINE", "-DRUNNING_ON_PRU1", "-DRUNNING_ON_PRU=1",
                          "-DOUTPUTS=4", "-DROWS=32", "-DBITS=8", "-DROW_LEN=64", "-DUSING_PWM",
                          "-DBRIGHTNESS8=8832", "-DDELAY8=8832", "-DBRIGHTNESS7=552",
                          "-DDELAY7=8832", "-DBRIGHTNESS6=2208", "-DDELAY6=8832",
                          "-DBRIGHTNESS5=138", "-DDELAY5=8832", "-DBRIGHTNESS4=276",
                          "-DDELAY4=8832", "-DBRIGHTNESS3=4416", "-DDELAY3=8832",
                          "-DBRIGHTNESS2=1104", "-DDELAY2=8832", "-DBRIGHTNESS1=69",
                          "-DDELAY1=8832", "-DOUTPUTBYDEPTH"}));

    // The PWM pin is set up for the PRU and not muxed; its on-times at
    // brightness 5 halve from bytes 26 down to 12.
    EXPECT_EQ(std::count(pinLog.begin(), pinLog.end(), "PWMOE period 76500"), 1);
    EXPECT_EQ(std::count(pinLog.begin(), pinLog.end(), "PWMOE value 0"), 1);
    // 4660 × 5 / 10 = 2330, then halved with truncation: 1165, 582, 291, 145, 72, 36, 18. The last
    // slot is byte 12, the place where the period was reported, so Init has to read the period
    // before it writes the on-times.
    uint16_t v = 0x1234 * 5 / 10;
    for (int k = 0; k < 8; k++, v /= 2) {
        uint16_t slot;
        memcpy(&slot, control() + 26 - 2 * k, 2);
        EXPECT_EQ(slot, v) << "slot " << k;
    }
    EXPECT_EQ(std::count(pinLog.begin(), pinLog.end(), "CLK pruout out"), 1);
    EXPECT_EQ(std::count(pinLog.begin(), pinLog.end(), "SEL2 gpio out"), 0);
    EXPECT_EQ(std::count(pinLog.begin(), pinLog.end(), "D3_0 gpio out"), 0);  // its pins are C*

    // Close tells the running program to stop by writing 0xFF into the command byte, then returns
    // the pins it configured to their default. The PWM pin was not muxed at Init, so it is not
    // reset either.
    m.Close();
    EXPECT_EQ(control()[4], 0xFF);
    EXPECT_EQ(std::count(pinLog.begin(), pinLog.end(), "LAT default in"), 1);
    EXPECT_EQ(std::count(pinLog.begin(), pinLog.end(), "C5 default in"), 1);
    EXPECT_EQ(std::count(pinLog.begin(), pinLog.end(), "PWMOE default in"), 0);
}

TEST_F(BBBMatrixTest, ConfigurationValuesAndTheirDefaults) {
    putPinout(Pinout(8));
    // Cases are raw JSON so that keys can be left out and their defaults show. Brightness 0 and 11
    // count as 10, and depth 13 counts as 8. A depth of -8 means 8 with a blank row, shown here
    // together with output by row. A plane's on-time halves with its bit: 17664 for bit 7 down to
    // 17664 >> 7 = 138 for bit 0.
    struct Case {
        const char* json;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        int depth;
        bool blank;
    } cases[] = {
        // One 32 × 16 panel, scan 8, brightness 10, timing 0: D = 2661 lies
        // below the floor, so the top plane gets the floor and no delay.
        {R"({"panels":[{"outputNumber":0,"panelNumber":0}]})",
         {"-DBITS=8", "-DBRIGHTNESS8=17664", "-DDELAY8=0", "-DBRIGHTNESS7=1104",
          "-DBRIGHTNESS1=138", "-DDELAY1=0", "-DROW_LEN=32", "-DOUTPUTS=1", "-DROWS=8",
          "-DOUTPUTBYDEPTH"},
         {"-DE_SCAN_LINE", "-DUSING_PWM", "-DSINGLEPRU", "-DADDRESSING_AB=1"}, 8, false},
        {R"({"panels":[{"outputNumber":0,"panelNumber":0}],"brightness":0})",
         {"-DBRIGHTNESS8=17664"}, {}, 8, false},
        {R"({"panels":[{"outputNumber":0,"panelNumber":0}],"brightness":11})",
         {"-DBRIGHTNESS8=17664"}, {}, 8, false},
        {R"({"panels":[{"outputNumber":0,"panelNumber":0}],"panelColorDepth":-8,
             "panelOutputOrder":true})",
         {"-DBITS=8", "-DOUTPUTBYROW", "-DOUTPUTBLANKROW"}, {"-DOUTPUTBYDEPTH"}, 8, true},
        {R"({"panels":[{"outputNumber":0,"panelNumber":0}],"panelColorDepth":13})",
         {"-DBITS=8"}, {}, 8, false},
        // Output by row sends 7 … 0: plane 8 is bit 7, plane 1 bit 0.
        {R"({"panels":[{"outputNumber":0,"panelNumber":0}],"panelOutputOrder":true})",
         {"-DOUTPUTBYROW", "-DBRIGHTNESS8=17664", "-DBRIGHTNESS7=8832", "-DBRIGHTNESS1=138"},
         {"-DOUTPUTBLANKROW"}, 8, false},
        {R"({"panels":[{"outputNumber":0,"panelNumber":0}],"panelColorDepth":10,
             "panelAddressing":1})",
         {"-DBITS=10", "-DBRIGHTNESS10=32768", "-DADDRESSING_AB=1"}, {}, 10, false},
        // Scan 4 on 16 rows doubles the row, scan 2 on 16 rows quadruples it.
        {R"({"panels":[{"outputNumber":0,"panelNumber":1}],"panelScan":4})",
         {"-DROW_LEN=128"}, {}, 8, false},
        {R"({"panels":[{"outputNumber":0,"panelNumber":0}],"panelScan":2})",
         {"-DROW_LEN=128"}, {}, 8, false},
    };
    for (const Case& c : cases) {
        Json::Value config;
        ASSERT_TRUE(Json::Reader().parse(c.json, config)) << c.json;
        TestMatrix m(0, 0);
        ASSERT_TRUE(m.Init(config)) << c.json;
        std::vector<std::string> a = args();
        for (const auto& flag : c.present) {
            // Whole arguments are compared, so a flag that merely begins with the expected text
            // does not count.
            EXPECT_NE(std::find(a.begin(), a.end(), flag), a.end()) << flag << " in " << c.json;
        }
        for (const auto& flag : c.absent) {
            EXPECT_EQ(std::find(a.begin(), a.end(), flag), a.end()) << flag << " in " << c.json;
        }
        EXPECT_EQ(m.colorDepth, c.depth) << c.json;
        EXPECT_EQ(m.outputBlankRow, c.blank) << c.json;
        m.Close();
    }
}

TEST_F(BBBMatrixTest, NoPanelsIsAnIdleOneByOneLayout) {
    putPinout(Pinout(8));
    TestMatrix m(0, 0);
    // An empty configuration has to start without error. One output and a chain of one keep the
    // sizes derived from them above zero, while the canvas and its channel count stay 0.
    ASSERT_TRUE(m.Init(Json::Value(Json::objectValue)));
    EXPECT_EQ(m.width, 0);
    EXPECT_EQ(m.height, 0);
    EXPECT_EQ(m.channelCount, 0u);
    EXPECT_EQ(m.outputs, 1);
    EXPECT_EQ(m.longestChain, 1);
    int ranges = 0;
    // The callback must not run, as there are no channels to ask for.
    m.GetRequiredChannelRanges([&](int, int) { ranges++; });
    EXPECT_EQ(ranges, 0);
    std::vector<uint8_t> channels(16, 0);
    m.PrepData(channels.data());
    EXPECT_EQ(m.SendData(channels.data()), 0);
}

TEST_F(BBBMatrixTest, ControlBlockAndBuffers) {
    Json::Value p = Pinout(1);
    // The offset moves the first buffer 4 × 1024 = 4096 bytes into the DDR area, which is why each
    // expected address below contains + 4096.
    p["dataOffset"] = 4;  // KiB
    putPinout(p);
    // A recognisable fill separates bytes that Init clears from bytes it leaves alone; on the
    // zero-filled image the two would look the same. It has to come before Init and stops short of
    // the frame buffers.
    memset(mem, 0xAA, kDdrStart);  // both data RAMs
    // 8 × 8 panels, scan 4, one per chain: a frame of 8 × 8 × 4 × 16 = 4096
    // bytes, so buffers are 12288 bytes apart.
    TestMatrix m(0, 0);
    ASSERT_TRUE(m.Init(Config(8, 8, 4, {{0, 0}})));
    EXPECT_EQ(m.frameLength, 4096u);
    EXPECT_EQ(m.frameCount, 8);
    EXPECT_EQ(word(control()), kPhysical + 4096);
    EXPECT_EQ(word(control() + 4), 1u);
    for (int b = 8; b < 28; b++) EXPECT_EQ(control()[b], 0) << "control byte " << b;
    // The 128 statistics records start at byte 28 and take 12 bytes each. Init clears the first
    // two words of a record and leaves the third.
    for (int r = 0; r < 128; r++) {
        const uint8_t* rec = control() + 28 + 12 * r;
        ASSERT_EQ(word(rec), 0u) << "record " << r;
        ASSERT_EQ(word(rec + 4), 0u) << "record " << r;
        ASSERT_EQ(word(rec + 8), 0xAAAAAAAAu) << "record " << r;  // left as it was
    }
    // The copy program's block is 24 bytes long; byte 24 still holds the fill, so the clearing
    // stops exactly there.
    for (int b = 0; b < 24; b++) EXPECT_EQ(control(0)[b], 0) << "copy PRU byte " << b;
    EXPECT_EQ(control(0)[24], 0xAA);

    // Buffers are handed over from the last down, and the one just handed
    // over is left alone while the next frame is prepared.
    std::vector<uint8_t> channels(8 * 8 * 3 + 16, 0);
    std::vector<uint32_t> shown;
    const uint32_t* shownAt = nullptr;
    // Ten frames go past the eight buffers, so the wrap is covered: frame 0 uses buffer 7, frame 7
    // buffer 0, and frame 8 is back at buffer 7. Red alternates so that neighbouring frames differ
    // and an early overwrite would be seen.
    for (int frame = 0; frame < 10; frame++) {
        channels[0] = (uint8_t)(frame % 2 ? 255 : 0);  // pixel 0 red on odd frames
        m.PrepData(channels.data());
        // Checked between PrepData and SendData, the time in which the PRU still shows the
        // previous buffer.
        if (shownAt) {
            ASSERT_TRUE(std::equal(shown.begin(), shown.end(), shownAt)) << "frame " << frame;
        }
        m.SendData(channels.data());
        const uint32_t expected = kPhysical + 4096 + (uint32_t)((7 - frame % 8) * 12288);
        ASSERT_EQ(word(control()), expected) << "frame " << frame;
        ASSERT_EQ(word(control() + 4), 1u);
        // Red of pixel (0, 0) is r1 of output 1 (bank 2, bit 0) in the first
        // clock of the first plane.
        shownAt = published();
        // A clock takes four words, one per gpio bank, so bank 2 is word 2 of the first clock.
        ASSERT_EQ(shownAt[2], frame % 2 ? 1u : 0u) << "frame " << frame;
        // 1024 words are the whole 4096-byte frame, kept as a copy to compare with after the next
        // PrepData.
        shown.assign(shownAt, shownAt + 1024);
    }
}

// ---- frame encoding -----------------------------------------------------

// Three lit pixels on 8 × 8 panels (scan 4): two panels chained on output 1
// and one GRB panel on output 2. Every bit of the published frame must be
// one that the layout puts there; nothing else may be set.
TEST_F(BBBMatrixTest, FrameWordsByDepthAndByRow) {
    putPinout(Pinout(2));
    for (bool byRow : {false, true}) {
        Json::Value c = Config(8, 8, 4, {{0, 0}, {0, 1}, {1, 0}});
        // With GRB the panel's first colour pins carry green, so a green channel value has to come
        // out on r1 of output 2.
        c["panels"][2]["colorOrder"] = "GRB";
        c["panelOutputOrder"] = byRow;
        TestMatrix m(0, 0);
        ASSERT_TRUE(m.Init(c));
        ASSERT_EQ(m.width, 16);
        ASSERT_EQ(m.height, 16);
        std::vector<uint8_t> ch(16 * 16 * 3 + 16, 0);
        // Channel byte of a canvas pixel, three bytes per pixel on a canvas 16 wide. The second
        // output's panel starts at row 8.
        auto at = [&](int x, int y, int colour) -> uint8_t& { return ch[3 * (y * 16 + x) + colour]; };
        at(8 + 2, 1, 0) = 0xA5;     // chain 1, upper half (2, 1), red
        at(8 + 3, 4 + 2, 1) = 0x81;  // chain 1, lower half (3, 2), green
        at(0, 8, 1) = 0x0F;         // output 2, (0, 0), green: the GRB panel's first byte
        m.PrepData(ch.data());
        m.SendData(ch.data());

        // Words per scan row of a plane: 4 banks × (8 × 2 chained × 8 / 8).
        const int R = 64, S = 4, words = 2048;
        // Entry k is the colour bit sent as plane k. By row the bits fall from 7 to 0; by depth
        // they follow the mixed order for depth 8.
        const std::vector<int> order =
            byRow ? std::vector<int>{7, 6, 5, 4, 3, 2, 1, 0} : std::vector<int>{7, 3, 5, 1, 2, 6, 4, 0};
        std::vector<uint32_t> expected(words, 0);
        // The panel farthest down the chain comes first in each row.
        auto light = [&](int chain, int x, int y, int value, int bit) {
            // A panel takes 8 clocks × 4 banks = 32 words of a scan row, so chain position 0, sent
            // second, starts at word 32.
            const int panel = chain == 1 ? 0 : 32;
            for (int k = 0; k < 8; k++) {
                if (!(value >> order[k] & 1)) continue;
                // By depth, a plane holds its four scan rows together, so planes are S × R = 256
                // words apart; by row, the eight planes of a scan row lie together, 64 words
                // apart. Bit 7 of 0xA5 at (2, 1) on chain 1 lands in word 8 + 2 + 64 = 74 by depth
                // and in word 8 + 2 + 512 = 522 by row.
                int w = panel + 4 * x + 2 + (byRow ? 8 * R * y + k * R : R * y + k * S * R);
                expected[w] |= 1u << bit;
            }
        };
        light(1, 2, 1, 0xA5, 0);  // r1 of output 1
        light(1, 3, 2, 0x81, 4);  // g2 of output 1
        light(0, 0, 0, 0x0F, 6);  // r1 of output 2
        const uint32_t* frame = published();
        // The whole frame is compared, zeros included, so a stray bit fails the test just as a
        // missing one does.
        for (int w = 0; w < words; w++) {
            ASSERT_EQ(frame[w], expected[w]) << (byRow ? "by row" : "by depth") << " word " << w;
        }
        m.Close();
    }
}

// With at most two buffers the frame is copied at hand-over, not before.
TEST_F(BBBMatrixTest, TwoBuffersCopyAtHandOver) {
    // Room for two buffers of 12288 bytes, with one byte to spare but far too little for a third.
    makeImage(2 * 12288 + 1);
    putPinout(Pinout(1));
    TestMatrix m(0, 0);
    ASSERT_TRUE(m.Init(Config(8, 8, 4, {{0, 0}})));
    ASSERT_EQ(m.frameCount, 2);
    std::vector<uint8_t> ch(8 * 8 * 3 + 16, 0);
    ch[0] = 255;
    m.PrepData(ch.data());
    // Buffers are used from the last one down, so the first frame handed over belongs in the
    // second buffer.
    const uint32_t* second = (const uint32_t*)(mem + kDdrStart + 12288);
    EXPECT_EQ(second[2], 0u);  // not yet
    m.SendData(ch.data());
    EXPECT_EQ(word(control()), kPhysical + 12288);
    EXPECT_EQ(second[2], 1u);
    // Sending again without a new PrepData still moves on to the other buffer.
    m.SendData(ch.data());
    EXPECT_EQ(word(control()), kPhysical);
}

// Geometries the interleave handlers were not made for: whatever they
// compute, every word written stays inside the frame (the sanitizer build
// checks the work buffer), and accepted panels still show.
TEST_F(BBBMatrixTest, OddGeometriesStayInsideTheFrame) {
    // The default area is too small for the largest case: 64 × 32 at scan 2 gives 512 columns per
    // panel, so two chained panels at depth 12 need 1024 × 2 × 12 × 16 = 393216 bytes.
    makeImage(0x400000);
    putPinout(Pinout(2));
    struct Case {
        int w, h, scan;
        const char* interleave;
    } cases[] = {
        {32, 16, 16, ""},   {32, 16, 32, "8"}, {16, 16, 3, "4z"}, {8, 16, 2, "8s"},
        {16, 32, 2, "8c"},  {64, 32, 2, "64f"}, {32, 15, 4, "16"}, {32, 1, 8, ""},
        {12, 24, 4, "8z"},  {32, 16, 1, "1"},
    };
    for (const Case& c : cases) {
        // Output 2 has a panel only at chain position 1, so its first position is a gap that the
        // encoder has to cope with.
        Json::Value config = Config(c.w, c.h, c.scan, {{0, 0}, {0, 1}, {1, 1}});
        config["panelInterleave"] = c.interleave;
        config["panelColorDepth"] = 12;
        TestMatrix m(0, 0);
        ASSERT_TRUE(m.Init(config)) << c.w << "x" << c.h << "/" << c.scan << " " << c.interleave;
        // Full channels light the pixels in all twelve planes, which makes the encoder write as
        // much of the frame as it can.
        std::vector<uint8_t> ch(m.channelCount + 16, 255);
        m.PrepData(ch.data());
        m.SendData(ch.data());
        m.Close();
    }
}

// ---- refusals -------------------------------------------------------------

TEST_F(BBBMatrixTest, RefusedConfigurationsStartNoPRU) {
    // Each case starts from a configuration that Init accepts and changes one thing. The limits
    // are met closely: chain position 16 makes a chain of 17; an offset of 250 KiB leaves 6144
    // bytes, enough for a 4096-byte frame but not for a 12288-byte buffer; and 192 channels
    // starting at 8388508 run past 8388608.
    struct Case {
        const char* why;
        std::function<void(Json::Value& config, Json::Value& pinout)> change;
        uint32_t startChannel;
    } cases[] = {
        {"more than 8 outputs",
         [](Json::Value& c, Json::Value& p) {
             p = Pinout(9);
             c = Config(8, 8, 4, {{0, 0}, {8, 0}});
         }, 0},
        {"a chain of 17",
         [](Json::Value& c, Json::Value&) { c = Config(8, 8, 4, {{0, 16}}); }, 0},
        {"an interleave wider than the panel",
         [](Json::Value& c, Json::Value&) {
             c = Config(32, 16, 4, {{0, 0}});
             c["panelInterleave"] = "40";
         }, 0},
        {"a negative interleave",
         [](Json::Value& c, Json::Value&) {
             c = Config(32, 16, 4, {{0, 0}});
             c["panelInterleave"] = "-8";
         }, 0},
        {"a data offset past the DDR area",
         [](Json::Value&, Json::Value& p) { p["dataOffset"] = 256; }, 0},
        {"no DDR buffer fits after the offset",
         [](Json::Value&, Json::Value& p) { p["dataOffset"] = 250; }, 0},
        {"a canvas past the channel buffer", [](Json::Value&, Json::Value&) {}, 8388608 - 100},
        {"an unknown data pin",
         [](Json::Value&, Json::Value& p) { p["outputs"][0]["pins"]["g2"] = "P9_99"; }, 0},
        {"a missing control pin",
         [](Json::Value& c, Json::Value& p) {
             // Removing sel4 is not enough by itself, as the default panel of this test has scan
             // 4; a scan of 32 rows makes the fifth select line necessary.
             p["controls"].removeMember("sel4");
             c = Config(64, 64, 32, {{0, 0}});
         }, 0},
        {"a control bank that is none",
         [](Json::Value&, Json::Value& p) { p["controls"]["gpio"] = 4; }, 0},
        {"a PRU that is none", [](Json::Value&, Json::Value& p) { p["pru"] = 2; }, 0},
    };
    for (const Case& c : cases) {
        Json::Value config = Config(8, 8, 4, {{0, 0}});
        Json::Value pinout = Pinout(1);
        c.change(config, pinout);
        putPinout(pinout);
        // Clears the control blocks so that the check below sees this case alone and not something
        // left by an earlier one.
        memset(mem, 0, kDdrStart);
        TestMatrix m(c.startChannel, 0);
        EXPECT_FALSE(m.Init(config)) << c.why;
        EXPECT_NE(word(control() + 4), 1u) << c.why << ": no frame was announced";
        // Every pin set up before the refusal went back.
        int configured = 0, released = 0;
        // The matrix still exists here, so the pins have to be given back by the failing Init
        // itself and not by the destructor. Setting up a pin is logged as a line containing "
        // out", giving it back as "default in".
        for (const auto& line : pinLog) {
            configured += line.find(" out") != std::string::npos;
            released += line.find(" default in") != std::string::npos;
        }
        EXPECT_EQ(configured, released) << c.why;
        pinLog.clear();
    }
}

TEST_F(BBBMatrixTest, FailedBuildLeavesNoProgramToRun) {
    putPinout(Pinout(1));
    // Stands for a program left by an earlier build. If Init did not remove it, the failed build
    // would go unnoticed and the old program would run with the wrong pins.
    writeFile(gen + "/MorvekMatrix.out", "stale");
    setenv("RIX_TEST_BUILD_FAILS", "1", 1);
    TestMatrix m(0, 0);
    EXPECT_FALSE(m.Init(Config(8, 8, 4, {{0, 0}})));
    unsetenv("RIX_TEST_BUILD_FAILS");
    EXPECT_FALSE(FileExists(gen + "/MorvekMatrix.out"));
    // SetUp left the image zeroed, so 0 means the start command was not written.
    EXPECT_EQ(word(control() + 4), 0u);
}

TEST_F(BBBMatrixTest, ProgramOthersMayWriteIsNotRun) {
    putPinout(Pinout(1));
    // This stub succeeds and leaves both programs, so the file mode is the one thing Init can
    // object to: 0666 lets other users change what the PRU would run.
    writeFile(dir + "/src/pru/compileMatrix.sh",
              "touch \"$RIX_PRU_TMPDIR\"/MorvekMatrix.out \"$RIX_PRU_TMPDIR\"/MorvekMatrixPRUCpy.out\n"
              "chmod 0666 \"$RIX_PRU_TMPDIR\"/MorvekMatrix.out\n");
    TestMatrix m(0, 0);
    EXPECT_FALSE(m.Init(Config(8, 8, 4, {{0, 0}})));
    EXPECT_NE(word(control() + 4), 1u);
}

TEST_F(BBBMatrixTest, PlantedHeaderLinkIsNotFollowed) {
    putPinout(Pinout(1));
    writeFile(dir + "/victim", "keep");
    // Init has to replace the link with a file of its own. Writing through it would overwrite the
    // file it points to.
    ASSERT_EQ(symlink((dir + "/victim").c_str(), (gen + "/PanelPinConfiguration.hp").c_str()), 0);
    TestMatrix m(0, 0);
    ASSERT_TRUE(m.Init(Config(8, 8, 4, {{0, 0}})));
    EXPECT_EQ(readFile(dir + "/victim"), "keep");
    struct stat st;
    // lstat describes the entry itself; stat would follow a link and report a regular file either
    // way.
    ASSERT_EQ(lstat((gen + "/PanelPinConfiguration.hp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(BBBMatrixTest, SilentPRUPeriodEndsTheWait) {
    Json::Value p = Pinout(1);
    p["controls"]["oe"]["pin"] = "PWMOE";
    putPinout(p);
    TestMatrix m(0, 0);
    // No reporter thread runs in this test, so the period stays 0 and the wait has to end by its
    // own time limit. The program is already running by then, unlike in the refusals above, so
    // Init has to stop it as well as fail.
    EXPECT_FALSE(m.Init(Config(8, 8, 4, {{0, 0}})));  // after about a second
    EXPECT_EQ(control()[4], 0xFF);  // the started program was told to stop
    EXPECT_TRUE(hasWarning("BBBMatrix: the PRU program reported no PWM period"));
}

// ---- pinout search ---------------------------------------------------------

TEST_F(BBBMatrixTest, PinoutSearchOrder) {
    // The "pru" value tells which file was read.
    auto pinoutOn = [](int pruNumber) {
        Json::Value p = Pinout(1);
        p["pru"] = pruNumber;
        return p;
    };
    // Reads the PRU number from the arguments of the latest build, so it is meaningful only after
    // an Init that succeeded.
    auto usedPru = [&]() {
        std::vector<std::string> a = args();
        return std::find(a.begin(), a.end(), "-DRUNNING_ON_PRU=0") != a.end() ? 0 : 1;
    };
    auto write = [&](const std::string& path, const Json::Value& p) {
        ASSERT_EQ(system(("mkdir -p $(dirname " + path + ")").c_str()), 0);
        writeFile(path, Json::writeString(Json::StreamWriterBuilder(), p));
    };
    // Files from earlier steps stay in place, so each new one has to win over those already there;
    // the PRU numbers alternate to make a change of file visible.
    Json::Value c = Config(8, 8, 4, {{0, 0}});
    {
        TestMatrix m(0, 0);
        // No pinout exists anywhere yet, so the search has to fail and name what it looked for.
        EXPECT_FALSE(m.Init(c));
        EXPECT_TRUE(hasWarning("BBBMatrix: No output pin configuration for BBBPanels"));
    }
    write(dir + "/capes/bbb/panels/BBBPanels.json", pinoutOn(0));
    {
        TestMatrix m(0, 0);
        ASSERT_TRUE(m.Init(c));
        EXPECT_EQ(usedPru(), 0);  // the install dir's
    }
    write(media + "/tmp/panels/CapePanels.json", pinoutOn(1));
    {
        TestMatrix m(0, 0);
        ASSERT_TRUE(m.Init(c));
        EXPECT_EQ(usedPru(), 1);  // the board's, before the install dir's
    }
    write(media + "/tmp/panels/BBBPanels-v2.json", pinoutOn(0));
    // wiringPinout is appended to the base name, giving BBBPanels-v2. The file is found although
    // CapePanels.json is still there.
    c["wiringPinout"] = "v2";
    {
        TestMatrix m(0, 0);
        ASSERT_TRUE(m.Init(c));
        EXPECT_EQ(usedPru(), 0);  // by name first
    }
    writeFile(media + "/tmp/panels/BBBPanels-v2.json", "{ not json");
    {
        TestMatrix m(0, 0);
        // A named file that exists but cannot be parsed ends the search; Init does not fall back
        // to CapePanels.json, which would have worked.
        EXPECT_FALSE(m.Init(c));
        EXPECT_TRUE(hasWarning("BBBMatrix: Could not read pin configuration for BBBPanels-v2"));
    }
    // A PocketBeagle looks for its own name and folder.
    writeFile(dir + "/root/proc/device-tree/model", std::string("TI AM335x PocketBeagle\0", 23));
    // Removes the board's file and the wiring name, so the search reaches the install directory.
    // BBBPanels.json with PRU 0 is still there, so a result of 1 proves that the PocketBeagle file
    // was chosen. It also shows that the board type is not kept from the earlier Init calls.
    unlink((media + "/tmp/panels/CapePanels.json").c_str());
    c.removeMember("wiringPinout");
    write(dir + "/capes/pb/panels/PBPanels.json", pinoutOn(1));
    {
        TestMatrix m(0, 0);
        ASSERT_TRUE(m.Init(c));
        EXPECT_EQ(usedPru(), 1);
    }
    EXPECT_EQ(getBeagleBoneType(), kPocketBeagle);
}

// ---- dimming file, statistics, test pattern -------------------------------

TEST_F(BBBMatrixTest, DimmingFileAndStatistics) {
    putPinout(Pinout(1));
    // Short and empty lines take no line number.
    writeFile(media + "/config/ledscape_dimming", "1 \n\nA000 10\nx\n5000 20\n");
    TestMatrix m(0, 0);
    ASSERT_TRUE(m.Init(Config(8, 8, 4, {{0, 0}})));
    // Both columns of the file are hexadecimal: A000 is 40960 and its delay 10 is 16; 5000 is
    // 20480 and its delay 20 is 32. Entries go by colour bit from the highest down, so the second
    // one sets bit 6, which the depth-8 order sends sixth, as plane 3.
    std::vector<std::string> a = args();
    auto has = [&](const std::string& f) { return std::find(a.begin(), a.end(), f) != a.end(); };
    EXPECT_TRUE(has("-DBRIGHTNESS8=40960"));  // plane of bit 7: brightness[0]
    EXPECT_TRUE(has("-DDELAY8=16"));
    EXPECT_TRUE(has("-DBRIGHTNESS3=20480"));  // plane of bit 6: brightness[1]
    EXPECT_TRUE(has("-DDELAY3=32"));
    EXPECT_TRUE(has("-DBRIGHTNESS7=1104"));   // untouched: 17664 >> 4
    ASSERT_GE(a.size(), 2u);
    EXPECT_EQ(a[a.size() - 2], "-DENABLESTATS=1");

    // The PRU's records: one per scan row and plane, 4 × 8 of them here.
    const uint32_t rec[2][3] = {{0x100, 2, 3}, {0x300, 5, 6}};
    // It has to come after Init, which clears the records. The other thirty keep zero in their
    // first word and so add nothing to the average.
    memcpy(control() + 28, rec, sizeof(rec));
    std::vector<uint8_t> ch(8 * 8 * 3 + 16, 0);
    // PrepData also writes the statistics file, so no SendData is needed to read it.
    m.PrepData(ch.data());
    std::string text = readFile(gen + "/framerates.txt");
    // Searching backwards from position 0 can match only at the start, so this tests that the text
    // begins with the two dimming lines.
    EXPECT_EQ(text.rfind("DV: 8        A000         10\n"
                         "DV: 7        5000         20\n", 0), 0u) << text;
    EXPECT_NE(text.find("r 0  b 8:        100          2          3\n"
                        "r 0  b 7:        300          5          6\n"), std::string::npos) << text;
    EXPECT_NE(text.find("r 3  b 1:"), std::string::npos);
    EXPECT_EQ(text.find("r 4  b"), std::string::npos);
    // The report is in hexadecimal: (0x100 + 0x300) / 32 = 1024 / 32 = 32, printed as 20.
    const std::string average = "Average Per Row/Bit:         20\n";  // 0x400 / 32
    // Guards the subtraction below, which would wrap round for a text shorter than the expected
    // ending.
    ASSERT_GE(text.size(), average.size());
    EXPECT_EQ(text.substr(text.size() - average.size()), average);
}

TEST_F(BBBMatrixTest, TestPatternNumbersOutputsAndChainPositions) {
    putPinout(Pinout(2));
    TestMatrix m(0, 0);
    ASSERT_TRUE(m.Init(Config(32, 16, 8, {{0, 0}, {0, 1}, {1, 0}})));
    std::vector<uint8_t> ch(64 * 32 * 3 + 16, 0);
    // The canvas is 64 × 32: two panels side by side on output 1 and one below on output 2. The
    // digits are 3 × 5 pixels and start one row below the panel's top edge, the output number at
    // column 17 and the chain count at column 24.
    m.OverlayTestData(ch.data(), 0, 0.0f, 1);
    auto white = [&](int x, int y) {
        const uint8_t* p = &ch[3 * (y * 64 + x)];
        return p[0] == 255 && p[1] == 255 && p[2] == 255;
    };
    for (int y = 1; y <= 5; y++) {
        EXPECT_TRUE(white(17, y)) << "output 1 as '1' at row " << y;
        EXPECT_TRUE(white(32 + 17, y)) << "output 1 on the second panel too";
        // Positions are counted from the end of the chain, so of two panels the one at chain
        // position 1 shows 1 and the one at position 0 shows 2.
        EXPECT_TRUE(white(32 + 24, y)) << "the last of two panels counts 1";
    }
    EXPECT_FALSE(white(32 + 25, 1));
    // The first panel of output 1 counts 2: XXX / ..X / XXX / X.. / XXX.
    EXPECT_TRUE(white(24, 1) && white(26, 1) && white(26, 2) && white(24, 4));
    // The gaps tell a 2 from other digits: its second row is lit only on the right and its fourth
    // only on the left.
    EXPECT_FALSE(white(24, 2));
    EXPECT_FALSE(white(26, 4));
    // Output 2 shows a '2' and is the only panel of its chain.
    EXPECT_TRUE(white(17, 17) && white(19, 18) && white(17, 20));
    EXPECT_TRUE(white(24, 17) && white(24, 21));
    EXPECT_FALSE(white(25, 17));
    // The frame around the panel is the pattern's, blue on top for cycle 0.
    const uint8_t* top = &ch[3 * 17];
    // This is pixel (17, 0), one row above the digit, so it shows the background pattern.
    EXPECT_EQ(top[2], 255);
    EXPECT_EQ(top[0], 0);
}

TEST(BBBMatrixPlugin, LibraryMakesPanelOutputs) {
    // RTLD_NOW resolves the symbols at load time, so one that is missing fails here with a message
    // from dlerror and not in the middle of a later call.
    void* lib = dlopen(RIX_BBBMATRIX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using Factory = RixPlugins::Plugin* (*)();
    auto create = (Factory)dlsym(lib, "createPlugin");
    ASSERT_NE(create, nullptr);
    std::unique_ptr<RixPlugins::Plugin> plugin(create());
    EXPECT_EQ(plugin->name, "BBBMatrix");
    auto* outputs = dynamic_cast<RixPlugins::ChannelOutputPlugin*>(plugin.get());
    ASSERT_NE(outputs, nullptr);
    std::unique_ptr<ChannelOutput> out(outputs->createChannelOutput(10, 0));
    EXPECT_EQ(out->GetOutputType(), "BBB Panels");
    EXPECT_TRUE(out->SupportsTesting());
    // The output and the plugin have their destructors in the library, so both have to be gone
    // before dlclose unmaps that code.
    out.reset();
    plugin.reset();
    dlclose(lib);
}

// ---- against the independent frame decoder and golden files --------------

std::string goldenPath(const std::string& name) {
    return std::string(RIX_PANELS_TEST_DIR) + "/data/bbbmatrix/" + name;
}

Json::Value goldenJson(const std::string& name) {
    Json::Value v;
    // A file that is missing or malformed is reported by name, but the caller carries on with
    // whatever value was parsed.
    EXPECT_TRUE(Json::Reader().parse(readFile(goldenPath(name)), v)) << name;
    return v;
}

// Random channel data through PrepData and SendData; the decoder reads the
// published frame back, and every native pixel of every placed panel must
// carry its channel bytes' gamma values (the top `depth` bits of the 8-bit
// value below depth 8), with no bit the pixels do not explain.
void expectRoundTrip(BBBMatrixTest& t, TestMatrix& m, const Json::Value& config,
                     const PanelFrameConfig& decoderConfig, const std::string& what) {
    std::vector<uint8_t> ch(m.channelCount + 16);
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    for (auto& c : ch) c = (uint8_t)rng();
    m.PrepData(ch.data());
    m.SendData(ch.data());
    const size_t words = m.frameLength / 4;
    PanelFrameDecoded decoded;
    std::string error;
    // An assertion in this helper leaves only the helper; the calling test goes on to its next
    // step.
    ASSERT_TRUE(DecodePanelFrame(decoderConfig, t.published(), words, decoded, error))
        << what << ": " << error;

    // The layout the panels were placed by, built anew from the same entries.
    Json::Value panels = config["panels"];
    // Placing the panels anew gives the map from panel pixels to channels without asking the
    // matrix under test for it.
    PanelMatrix layout(decoderConfig.width, decoderConfig.height, 0);
    int outs = 0, chain = 0;
    layout.AddPanels(panels, ConfigString(config["colorOrder"], "RGB"), outs, chain);
    uint16_t gamma[256];
    BBBMatrix::BuildGammaTable(ConfigString(config["gamma"]), config.isMember("gamma"),
                               decoderConfig.colorDepth, gamma);
    // Below depth 8 the gamma table holds 8-bit values of which only the top bits are sent. At
    // depth 6 the shift is 2, so a table value of 4 is decoded as 1.
    const int shift = decoderConfig.colorDepth < 8 ? 8 - decoderConfig.colorDepth : 0;
    int checked = 0;
    for (size_t o = 0; o < decoderConfig.outputs.size(); o++) {
        for (int index : layout.OutputPanels(decoderConfig.outputs[o].output)) {
            const LEDPanel& p = layout.Panel(index);
            for (int y = 0; y < decoderConfig.height; y++) {
                for (int x = 0; x < decoderConfig.width; x++) {
                    for (int k = 0; k < 3; k++) {
                        const size_t at = 3 * ((size_t)y * decoderConfig.width + x) + k;
                        // pixelMap leads from a byte of the panel's own pixel grid to its channel.
                        // Orientation, offsets and colour order are already contained in it, so
                        // the decoded value needs no further turning or swapping.
                        const int expected = gamma[ch[p.pixelMap[at]]] >> shift;
                        ASSERT_EQ(decoded.value(o, p.chain, x, y, k), expected)
                            << what << ": output " << decoderConfig.outputs[o].output
                            << " chain " << p.chain << " (" << x << ", " << y << ") byte " << k;
                        checked++;
                    }
                }
            }
        }
    }
    // Without this, a layout that matched no panel to an output would pass with nothing compared.
    EXPECT_GT(checked, 0) << what;
}

TEST_F(BBBMatrixTest, GoldenHeaderArgumentsAndFrame) {
    // Drops the fixture's pins, since the golden files use their own table with real header names.
    // The member pins is not updated, so this test works through its local provider.
    PinCapabilities::InitGPIO("test", nullptr);
    auto provider = std::make_unique<FakePinProvider>(&pinLog);
    const Json::Value table = goldenJson("pins.json");
    for (const auto& name : table.getMemberNames()) {
        const Json::Value& e = table[name];
        FakePin& pin = provider->add(name, e["gpioBank"].asInt(), e["gpioBit"].asInt());
        pin.pruPin = (int8_t)e["pruPin"].asInt();
        pin.pwm = (int8_t)e["pwm"].asInt();
        pin.pwmAddress = e["pwmAddress"].asUInt();
        pin.pwmOutput = (uint8_t)e["pwmOutput"].asInt();
    }
    PinCapabilities::InitGPIO("test", std::move(provider));
    makeImage(0x100000);  // three buffers of 270336 bytes
    putPinout(goldenJson("pinout.json"));
    Json::Value config = goldenJson("config.json");

    std::atomic<bool> initDone{false};
    reporter = std::thread([&] {
        while (!initDone) {
            // Same handshake as in the header test, with a period of 1000 that the expected
            // on-times depend on.
            if (!__atomic_load_n((uint16_t*)(control() + 12), __ATOMIC_ACQUIRE)) {
                __atomic_store_n((uint16_t*)(control() + 12), (uint16_t)1000, __ATOMIC_RELEASE);
            }
            usleep(200);
        }
    });
    TestMatrix m(0, 24576);
    const bool ok = m.Init(config);
    initDone = true;
    reporter.join();
    ASSERT_TRUE(ok);

    EXPECT_EQ(readFile(dir + "/header.hp"), readFile(goldenPath("header.hp")));
    std::vector<std::string> expectedArgs;
    std::stringstream lines(readFile(goldenPath("argv.txt")));
    for (std::string line; std::getline(lines, line);) expectedArgs.push_back(line);
    EXPECT_EQ(args(), expectedArgs);
    // Buffers lie 262144 + 8192 = 270336 bytes apart, and 1048576 / 270336 is just under 3.9, so
    // three fit.
    EXPECT_EQ(m.frameLength, 262144u);
    EXPECT_EQ(m.frameCount, 3);
    // The top on-time is 300 of the reported 1000; the others follow by halving and dropping the
    // fraction, as in 75 to 37 and 37 to 18.
    const uint16_t onTimes[8] = {300, 150, 75, 37, 18, 9, 4, 2};
    for (int k = 0; k < 8; k++) {
        uint16_t slot;
        memcpy(&slot, control() + 26 - 2 * k, 2);
        EXPECT_EQ(slot, onTimes[k]) << "slot " << k;
    }
    auto count = [](const std::string& line) {
        return std::count(pinLog.begin(), pinLog.end(), line);
    };
    EXPECT_EQ(count("P9-14 period 76500"), 1);
    EXPECT_EQ(count("P9-14 value 0"), 1);
    EXPECT_EQ(count("P8-11 pruout out"), 1);
    EXPECT_EQ(count("P8-19 gpio out"), 1);
    EXPECT_EQ(count("P8-44 gpio out"), 1);
    EXPECT_EQ(count("P9-23 gpio out"), 0);  // output 3 carries no panel
    EXPECT_EQ(count("P8-12 none out"), 0);

    PanelFrameConfig dc;
    // The decoder is configured with literal values and the pin table, not from the matrix, so a
    // wrong size worked out by Init cannot cancel itself out.
    dc.width = 32;
    dc.height = 64;
    dc.scan = 32;
    dc.longestChain = 2;
    dc.colorDepth = 8;
    dc.bitOrder = {7, 3, 5, 1, 2, 6, 4, 0};
    const Json::Value pinout = goldenJson("pinout.json");
    // Output 2 is left out because it has no panel. The decoder treats bits on pins it was not
    // told about as unexplained, so the list has to match the outputs in use.
    for (int out : {0, 1, 3}) {
        PanelOutputPins op;
        op.output = out;
        const char* keys[] = {"r1", "g1", "b1", "r2", "g2", "b2"};
        for (int s = 0; s < 6; s++) {
            const Json::Value& pin = table[pinout["outputs"][out]["pins"][keys[s]].asString()];
            (s < 3 ? op.upper[s] : op.lower[s - 3]) = {pin["gpioBank"].asInt(),
                                                      pin["gpioBit"].asInt()};
        }
        dc.outputs.push_back(op);
    }
    expectRoundTrip(*this, m, config, dc, "golden case");

    m.Close();
    EXPECT_EQ(count("P8-11 default in"), 1);
    EXPECT_EQ(count("P8-44 default in"), 1);
    EXPECT_EQ(count("P9-14 default in"), 0);
}

TEST_F(BBBMatrixTest, FramesDecodeBackToThePixels) {
    makeImage(0x400000);
    putPinout(Pinout(3));
    struct Case {
        const char* what;
        int w, h, scan;
        const char* interleave;
        bool byRow;
        int depth;
        std::vector<std::pair<int, int>> placed;
    } cases[] = {
        {"by depth, chain 2", 32, 16, 8, "", false, 8, {{0, 0}, {0, 1}, {1, 1}}},
        {"by row, chain 2", 32, 16, 8, "", true, 8, {{0, 0}, {0, 1}, {1, 1}}},
        {"scan 4", 32, 16, 4, "", false, 8, {{0, 0}, {2, 1}}},
        {"8s", 32, 16, 2, "8s", false, 8, {{0, 0}, {0, 1}}},
        {"8z", 32, 16, 4, "8z", true, 8, {{1, 0}, {1, 1}}},
        {"4z", 32, 16, 4, "4z", false, 8, {{0, 0}}},
        {"16f, depth 10", 32, 32, 8, "16f", false, 10, {{0, 0}, {0, 1}}},
        {"8c", 32, 16, 2, "8c", false, 8, {{0, 0}}},
        {"depth 12 by row", 64, 32, 16, "", true, 12, {{0, 0}, {1, 0}}},
        {"depth 6", 32, 16, 8, "", false, 6, {{0, 0}}},
        {"depth 7 by row", 32, 16, 8, "", true, 7, {{0, 1}}},
    };
    for (const Case& c : cases) {
        Json::Value config = Config(c.w, c.h, c.scan, c.placed);
        // Without the key the default curve applies. expectRoundTrip builds its table from the
        // same configuration and so follows suit.
        config.removeMember("gamma");
        config["panelInterleave"] = c.interleave;
        config["panelOutputOrder"] = c.byRow;
        config["panelColorDepth"] = c.depth;
        // Turning the first panel upside down and swapping its colours makes the frame differ from
        // a plain copy of the canvas, so an error in applying the pixel map would show.
        config["panels"][0]["orientation"] = "U";
        config["panels"][0]["colorOrder"] = "BGR";
        TestMatrix m(0, 0);
        ASSERT_TRUE(m.Init(config)) << c.what;
        PanelFrameConfig dc;
        dc.width = c.w;
        dc.height = c.h;
        dc.scan = c.scan;
        // The chain length counts empty positions too: a single panel at chain position 1 still
        // gives a chain of 2, and the decoder needs that to find the panel within the row.
        dc.longestChain = m.longestChain;
        dc.colorDepth = c.depth;
        dc.outputByRow = c.byRow;
        dc.interleave = c.interleave;
        // By row the planes go from the highest bit down. By depth the order comes from the table
        // in BBBMatrix, and at() throws for a depth that has no entry.
        if (c.byRow) {
            for (int b = c.depth - 1; b >= 0; b--) dc.bitOrder.push_back(b);
        } else {
            dc.bitOrder = BBBMatrix::BIT_ORDERS.at(c.depth);
        }
        // The set lists an output once however many panels it carries: {0, 0}, {0, 1} and {1, 1}
        // give outputs 0 and 1.
        std::set<int> used;
        for (const auto& pc : c.placed) used.insert(pc.first);
        for (int out : used) {
            PanelOutputPins op;
            op.output = out;
            for (int s = 0; s < 6; s++) {
                (s < 3 ? op.upper[s] : op.lower[s - 3]) = {dataBank(out), dataBit(out, s)};
            }
            dc.outputs.push_back(op);
        }
        expectRoundTrip(*this, m, config, dc, c.what);
        m.Close();
    }
}

}  // namespace
