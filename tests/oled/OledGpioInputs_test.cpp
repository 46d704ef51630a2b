// Navigation buttons on GPIO lines: gpio.json and the board's digital and
// expander inputs over the recording GPIO backend, a stepped clock and a
// real shared block.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "FakeGpio.h"
#include "OLEDPage.h"
#include "OledTestUtil.h"
#include "PinCapabilities.h"
#include "RixOLEDUtils.h"

namespace {

using Lines = std::vector<std::string>;

struct Recorder : public OLEDPage {
    Lines actions;
    void displaying() override {}
    bool doIteration(bool&) override { return false; }
    bool doAction(const std::string& a) override {
        actions.push_back(a);
        return true;
    }
};

// A board pin that is not driven through the provider's own lines: the loop
// takes the line from the backend itself and waits for its edges.
struct BoardPin : public PinCapabilities {
    BoardPin(const std::string& n, unsigned line, Lines* log) : PinCapabilities(n, 100 + line), log(log) {
        gpioChip = 0;
        gpioLine = line;
    }
    bool configPin(const std::string& mode, bool output) const override {
        log->push_back(name + " config " + mode + (output ? " out" : " in"));
        return true;
    }
    int getValue() const override { return 0; }
    void setValue(bool v) const override { log->push_back(name + " set " + std::to_string(v)); }
    Lines* log;
};

struct BoardPins : public PinCapabilitiesProvider {
    std::map<std::string, std::unique_ptr<BoardPin>> pins;
    explicit BoardPins(Lines* log) {
        for (unsigned l = 10; l < 21; ++l) {
            std::string n = "P9-" + std::to_string(l);
            pins[n] = std::make_unique<BoardPin>(n, l, log);
        }
    }
    void Init(const std::string&) override {}
    const PinCapabilities* getPinByName(const std::string& n) override {
        auto it = pins.find(n);
        return it == pins.end() ? nullptr : it->second.get();
    }
    const PinCapabilities* getPinByGPIO(int) override { return nullptr; }
    std::vector<std::string> getPinNames() override { return {}; }
};

// Chips as the kernel labels them: the expander's driver names it.
struct LabelledChips : FakeGpioChips {
    std::map<int, std::string> labels;
    std::string chipLabel(int chip) override {
        auto it = labels.find(chip);
        return it == labels.end() ? "" : it->second;
    }
};

struct GpioRig {
    RecordedPanel panel{2, false};
    std::string shm = "/rixoled-test-gpio-" + std::to_string(getpid());
    int64_t now = 1000000000;
    FakeGpioChips* chips = nullptr;
    Lines pinLog;
    Recorder* home = nullptr;
    std::unique_ptr<RixOLEDUtils> loop;

    explicit GpioRig(bool boardPins) {
        auto fake = std::make_unique<LabelledChips>();
        chips = fake.get();
        fake->names[0] = Lines(32, "");
        fake->names[0][0] = "BTN_UP";
        fake->labels[0] = "soc-gpio0";
        fake->names[3] = Lines(16, "");
        fake->labels[3] = "button-expander";
        fake->names[12] = Lines(8, "");  // an expander numbered past the first ten chips
        SetGpioBackend(std::move(fake));
        if (boardPins) {
            PinCapabilities::InitGPIO("test", std::make_unique<BoardPins>(&pinLog));
        } else {
            PinCapabilities::InitGPIO("test", std::make_unique<GPIODPinProvider>());
        }
        loop = std::make_unique<RixOLEDUtils>(2, shm, [this] { return now; });
    }
    ~GpioRig() {
        loop.reset();
        PinCapabilities::InitGPIO("test", nullptr);
        SetGpioBackend(nullptr);
        shm_unlink(shm.c_str());
    }
    std::string file(const std::string& name, const std::string& text) {
        std::string p = panel.dir + "/" + name;
        std::ofstream(p) << text;
        return p;
    }
    void start() {
        loop->setPollTimeoutMs(0);
        auto page = std::make_unique<Recorder>();
        home = page.get();
        ASSERT_TRUE(loop->setup(std::move(page)));
    }
    void pass(int64_t afterUs) {
        now += afterUs;
        loop->runOnce();
    }
};

bool Logged(const Lines& log, const std::string& what) {
    return std::find(log.begin(), log.end(), what) != log.end();
}

TEST(OledGpioInputs, EdgesOfGpioJsonAndBoardInputs) {
    GpioRig rig(true);
    std::string gpio = rig.file("gpio.json", R"([
        {"pin":"P9-12","enabled":true,"mode":"gpio_pu",
         "rising":{"command":"OLED Navigation","args":["Up"]},
         "falling":{"command":"OLED Navigation","args":["Down"]}},
        {"pin":"P9-13","enabled":false,"falling":{"command":"OLED Navigation","args":["Back"]}},
        {"pin":"P9-14","enabled":true,"falling":{"command":"Volume Up","args":["Back"]}},
        {"pin":"P9-15","enabled":"yes","falling":{"command":"OLED Navigation","args":["Back"]}},
        {"pin":"P9-19","enabled":true,"falling":{"command":"OLED Navigation","args":[5]}},
        {"pin":"NOPE","enabled":true,"falling":{"command":"OLED Navigation","args":["Back"]}},
        7])");
    std::string cape = rig.file("cape-inputs.json", R"({"inputs":[
        {"pin":"P9-12","mode":"gpio","edge":"falling","type":"Enter"},
        {"pin":"P9-16","mode":"gpio","edge":"falling","type":"Back"},
        {"pin":"P9-17","mode":"gpio","edge":"falling","type":"gpiod","chip":"gpiochip12","actions":[
            {"action":"Enter","line":0},{"action":"Test","line":1},
            {"action":"Up","line":8},{"action":"Up","line":-1},{"action":"Up","line":"2"}]},
        {"pin":"P9-18","mode":"gpio","edge":"falling","type":"gpiod","chip":"nochip","actions":[
            {"action":"Up","line":0}]},
        {"pin":"P9-20","mode":"pwm","type":"Up"}]})");
    std::string info = rig.file("cape-info.json", R"({"controls":{"I2CEnable":"P9-11"}})");
    ASSERT_TRUE(rig.loop->setupControlPin(info));
    EXPECT_EQ(rig.pinLog, (Lines{"P9-11 config gpio out", "P9-11 set 1"}));
    EXPECT_FALSE(rig.loop->parseInputActionFromGPIO(gpio));  // every line has its events
    EXPECT_FALSE(rig.loop->parseInputActions(cape));         // no analog input
    EXPECT_FALSE(rig.loop->parseInputActionFromGPIO(rig.panel.dir + "/missing.json"));
    // Up, Down, Back, Enter, Test; the unread names set nothing.
    EXPECT_EQ(rig.loop->getFlags(), 0x1F);
    const Lines& log = rig.chips->log;
    for (const char* want : {"input0 0:12", "eventsRF 0:12", "eventsF 0:16", "eventsF 0:17", "input0 12:0",
                             "input0 12:1", "eventsF 0:18"}) {
        EXPECT_TRUE(Logged(log, want)) << want;
    }
    for (const char* never : {"eventsF 0:13", "eventsF 0:14", "eventsF 0:15", "eventsF 0:19", "input0 12:2",
                              "eventsR 0:20", "eventsF 0:20"}) {
        EXPECT_FALSE(Logged(log, never)) << never;
    }
    rig.chips->lines[{12, 0}].level = 1;  // expander buttons read 1 when up
    rig.chips->lines[{12, 1}].level = 1;
    rig.start();

    struct Step {
        int line;       // board line of the edge, -1 for none
        int value;
        int64_t afterUs;
        const char* fired;  // the action seen, "" for none
    } steps[] = {
        {12, 1, 100000, "Up"},    // rising: the first action
        {12, 0, 50000, ""},       // 50 ms later: dropped
        {12, 0, 150000, "Down"},  // falling, past the dropped one's 100 ms
        {-1, 0, 100000, ""},      // no edge, no action (one press one action)
        {16, 0, 100000, "Back"},
        {17, 0, 100000, ""},      // expander interrupt, but no button down
    };
    Lines want;
    for (const auto& s : steps) {
        if (s.line >= 0) {
            rig.chips->edge(0, (unsigned)s.line, s.value);
        }
        rig.pass(s.afterUs);
        if (*s.fired) {
            want.push_back(s.fired);
        }
        EXPECT_EQ(rig.home->actions, want) << s.line << " " << s.fired;
    }
    size_t seen = want.size();
    // An expander button down: its interrupt edge fires that button once.
    rig.chips->lines[{12, 1}].level = 0;
    rig.chips->edge(0, 17, 0);
    rig.pass(100000);
    rig.pass(100000);
    EXPECT_EQ(rig.home->actions.back(), "Test");
    EXPECT_EQ(rig.home->actions.size(), seen + 1);

    // Forced off: the control pin goes low, and high again on release.
    rig.loop->status()->forceOff = 1;
    rig.pass(100000);
    EXPECT_EQ(rig.pinLog.back(), "P9-11 set 0");
    rig.loop->status()->forceOff = 0;
    rig.pass(100000);
    EXPECT_EQ(rig.pinLog.back(), "P9-11 set 1");

    // A line whose descriptor hangs up leaves the poll set with one message;
    // the other lines are still read.
    auto& st = rig.chips->lines[{0, 16}];
    close(st.pipe[1]);
    st.pipe[1] = -1;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 4; ++i) {
        rig.pass(100000);
    }
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    size_t first = out.find("Input P9-16 failed, no longer read");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("failed", first + 20), std::string::npos) << out;
    rig.chips->edge(0, 12, 1);
    rig.pass(100000);
    EXPECT_EQ(rig.home->actions.back(), "Up");
}

TEST(OledGpioInputs, ExpanderChipByLabelNameOrNumber) {
    struct Case {
        const char* chip;
        const char* requested;  // the expander line taken, "" for none
    } cases[] = {
        {"button-expander", "input0 3:5"},
        {"gpiochip3", "input0 3:5"},
        {"3", "input0 3:5"},
        {"gpiochip12", "input0 12:5"},
        {"Button-Expander", ""},  // labels are compared exactly
        {"button-expander ", ""},
        {"gpiochip7", ""},        // no such chip
        {"expander", ""},
        {"", ""},
        {"-3", ""},
        {"99999", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        GpioRig rig(true);
        std::string cape = rig.file("cape-inputs.json", std::string(R"({"inputs":[
            {"pin":"P9-17","mode":"gpio","edge":"falling","type":"gpiod","chip":")") + c.chip +
            R"(","actions":[{"action":"Enter","line":5}]}]})");
        testing::internal::CaptureStdout();
        rig.loop->parseInputActions(cape);
        std::string out = testing::internal::GetCapturedStdout();
        if (*c.requested) {
            EXPECT_TRUE(Logged(rig.chips->log, c.requested)) << out;
            EXPECT_EQ(rig.loop->getFlags(), 0x08);
        } else {
            EXPECT_NE(out.find(std::string("Could not find gpio chip for ") + c.chip + "\n"), std::string::npos)
                << out;
            EXPECT_EQ(rig.loop->getFlags(), 0);
        }
    }
    // A button of a labelled expander fires through the interrupt pin.
    GpioRig rig(true);
    std::string cape = rig.file("cape-inputs.json", R"({"inputs":[
        {"pin":"P9-17","mode":"gpio","edge":"falling","type":"gpiod","chip":"button-expander",
         "actions":[{"action":"Enter","line":5},{"action":"Back","line":6}]}]})");
    rig.loop->parseInputActions(cape);
    rig.chips->lines[{3, 5}].level = 1;
    rig.chips->lines[{3, 6}].level = 0;
    rig.start();
    rig.chips->edge(0, 17, 0);
    rig.pass(100000);
    EXPECT_EQ(rig.home->actions, Lines{"Back"});
}

TEST(OledGpioInputs, ProviderLinesFireOnceAPress) {
    GpioRig rig(false);
    std::string gpio = rig.file("gpio.json", R"([
        {"pin":"BTN_UP","enabled":true,"rising":{"command":"OLED Navigation","args":["Up"]},
         "falling":{"command":"OLED Navigation","args":["Back"]}}])");
    // The provider's line is read by level each pass: the loop polls it.
    EXPECT_TRUE(rig.loop->parseInputActionFromGPIO(gpio));
    EXPECT_EQ(rig.loop->getFlags(), 0x05);
    rig.start();
    auto& level = rig.chips->lines[{0, 0}].level;
    // Passes far apart (a slow page, a late poll) must not turn a held
    // button into repeats: each change of level is one action.
    struct Step {
        int level;
        int64_t afterUs;
        const char* fired;  // "" for none
    } steps[] = {
        {0, 100000, ""},
        {1, 100000, "Up"},    // pressed
        {1, 50000, ""},       // held, passes close together
        {1, 150000, ""},      // held, passes past the repeat time
        {1, 1500000, ""},     // held over a page iteration
        {0, 250000, "Back"},  // released: the falling action
        {1, 30000, ""},       // 30 ms after the release: dropped...
        {1, 200000, ""},      // ...and not taken up later while held
        {0, 200000, "Back"},
        {1, 200000, "Up"},    // pressed again
        {1, 200000, ""},
    };
    Lines want;
    for (const auto& s : steps) {
        level = s.level;
        rig.pass(s.afterUs);
        if (*s.fired) {
            want.push_back(s.fired);
        }
        EXPECT_EQ(rig.home->actions, want) << s.level << " +" << s.afterUs;
    }
}

}  // namespace
