/*
 * Drives the GPIO manager and the output monitor, both singletons, against recorded lines. Each
 * test sets up pins or ports, calls Initialize() to fill the descriptor map, then writes edges and
 * lets pass() run the main loop once. Results are read from the commands that ran, the line levels
 * and the request log. Time comes from a clock member that the tests advance by hand, so
 * debouncing is checked without sleeping.
 */
#include "gpio.h"

#include <poll.h>

#include <gtest/gtest.h>

#include "FakeGpio.h"
#include "OutputMonitor.h"
#include "PinCapabilities.h"
#include "PlatformTestUtil.h"
#include "WarningHolder.h"
#include "command.h"
#include "mainloop.h"
#include "common.h"

namespace {

// A command that counts its runs, by its first argument.
class CountCommand : public Command {
public:
    explicit CountCommand(const char* n = "Test Count") : Command(n) {}
    std::unique_ptr<Result> run(const std::vector<std::string>& a) override {
        // A run without arguments is kept as an empty string, so it still counts.
        runs.push_back(a.empty() ? "" : a[0]);
        return std::make_unique<Result>("OK");
    }
    // Static, because the command objects stay registered from test to test and share this one
    // list; SetUp() empties it.
    static std::vector<std::string> runs;
};
std::vector<std::string> CountCommand::runs;

class GpioTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The command manager is a singleton that outlives the fixture, so the commands are added
        // once per process rather than once per test.
        static bool added = false;
        if (!added) {
            added = true;
            CommandManager::INSTANCE.addCommand(new CountCommand());
            CommandManager::INSTANCE.addCommand(new CountCommand("Test Start"));
        }
        CountCommand::runs.clear();
        auto chips = std::make_unique<FakeGpioChips>();
        // The raw pointer is taken before ownership moves to SetGpioBackend(), and must not be
        // used after the backend is replaced.
        fake = chips.get();
        // Offsets follow the order of the names, so P8-2 is 0:1 in the log. P9-2 is gpio 33: 32
        // for chip 1 plus offset 1.
        fake->names[0] = {"P8-1", "P8-2", "P8-3", "P8-4"};
        fake->names[1] = {"P9-1", "P9-2"};
        SetGpioBackend(std::move(chips));
        PinCapabilities::InitGPIO("test", std::make_unique<GPIODPinProvider>());
        // The lambda reads a member of this fixture, so TearDown() has to put GetTime back before
        // the fixture is destroyed.
        GPIOManager::INSTANCE.now = [this] { return clock; };
    }
    void TearDown() override {
        // The order matters: the loop lets go of the descriptors first, then manager, monitor and
        // pins are cleared, and only then is the backend dropped, whose destructor closes the
        // pipes.
        if (runner) {
            runner->Close();
            runner.reset();
        }
        GPIOManager::INSTANCE.Cleanup();
        OutputMonitor::INSTANCE.Reset();
        PinCapabilities::InitGPIO("test", nullptr);
        SetGpioBackend(nullptr);
        GPIOManager::INSTANCE.now = GetTime;
    }
    // One pass of the daemon's main loop over the descriptor map, which
    // ends with the GPIO check.
    void pass(std::map<int, std::function<bool(int)>>& map) {
        // The map is registered on the first pass only and ignored later, so Initialize() must
        // have filled it before then.
        if (!runner) {
            runner = std::make_unique<MainLoopRunner>(services, run, 0, 0);
            // A failed ASSERT in a helper leaves only this function; the calling test carries on.
            ASSERT_TRUE(runner->Register(map));
        }
        runner->RunPass();
    }
    // Everything but the GPIO check is inert, so a pass cannot start playback, schedules or output
    // and its effects come from GPIO alone.
    struct GpioOnlyServices : MainLoopServices {
        int mode() override { return 0; }
        bool outputThreadRunning() override { return false; }
        void startOutputThread() override {}
        void forceOutputNow() override {}
        bool overlaysActive() override { return false; }
        bool testing() override { return false; }
        bool bridgeDataLive() override { return false; }
        bool playerIsPlaying() override { return false; }
        void playerProcess() override {}
        int playerStatus() override { return 0; }
        void playerCleanup() override {}
        bool playerForceStopped() override { return false; }
        int playerScheduleEntry() override { return -1; }
        void playerProcessMedia() override {}
        bool mediaPlaying() override { return false; }
        void checkSchedule(int, int) override {}
        void scheduleProc() override {}
        void periodicPing() override {}
        void publishStats(const std::string&) override {}
        void drainEventQueue() override {}
        void fireTimers() override {}
        void checkGPIOInputs() override { GPIOManager::INSTANCE.CheckGPIOInputs(); }
        void afterWait() override {}
    } services;
    std::atomic<int> run{1};
    // Declared after services and run, which it is built with, so it is destroyed before them.
    std::unique_ptr<MainLoopRunner> runner;
    // Reads the recorded level directly, without a request or a log entry; a position not used
    // before reads 0.
    int lvl(int chip, unsigned off) { return fake->lines[{chip, off}].level; }
    FakeGpioChips* fake = nullptr;
    // In microseconds: adding 200000 moves time on by 200 ms.
    int64_t clock = 1000000000;
    // Constructed with the fixture, before SetUp() runs, so the environment already points at the
    // temporary directories when the singletons are used.
    PlatformSandbox box;
};

} // namespace

// Counted from the first action, the edges come at 0 ms (acted on), 10 and 20 ms (bounce) and 180
// ms (acted on), with checks at 170 ms and twice at 330 ms.
TEST_F(GpioTest, PressRunsOnceAndBouncesSettle) {
    // Only the first and fourth entries become event pins. The second is disabled, the third has
    // no command that GPIO events would run here, and the fifth names a pin that does not exist.
    WriteFile(box.media + "/config/gpio.json", R"([
        {"enabled":true,"pin":"P8-2","mode":"gpio_pu",
         "rising":{"command":"Test Count","args":["up"]},"falling":{"command":"Test Count","args":["down"]}},
        {"enabled":false,"pin":"P8-3","rising":{"command":"Test Count","args":["x"]}},
        {"enabled":true,"pin":"P8-3","rising":{"command":"OLED Navigation"},"falling":{"command":""}},
        {"enabled":true,"pin":"","gpio":33,"falling":{"command":"Test Count","args":["gpio33"]}},
        {"enabled":true,"pin":"nosuch","rising":{"command":"Test Count"}}
    ])");
    std::map<int, std::function<bool(int)>> map;
    GPIOManager::INSTANCE.Initialize(map);
    EXPECT_EQ(GPIOManager::INSTANCE.eventCount(), 2u);
    EXPECT_EQ(map.size(), 2u);
    // Pull-up input, then both edges; gpio 33 (chip 1 line 1) falling only.
    EXPECT_NE(std::find(fake->log.begin(), fake->log.end(), "input2 0:1"), fake->log.end());
    EXPECT_NE(std::find(fake->log.begin(), fake->log.end(), "eventsRF 0:1"), fake->log.end());
    EXPECT_NE(std::find(fake->log.begin(), fake->log.end(), "eventsF 1:1"), fake->log.end());

    // Moves past the 100 ms that follow set-up, in which a change would be held back instead of
    // acted on.
    clock += 200000;
    fake->edge(0, 1, 1);
    pass(map);
    EXPECT_EQ(CountCommand::runs, (std::vector<std::string>{"up"}));
    // Bounce within 30 ms: falling, rising: no action, pending.
    clock += 10000;
    fake->edge(0, 1, 0);
    pass(map);
    clock += 10000;
    fake->edge(0, 1, 1);
    pass(map);
    EXPECT_EQ(CountCommand::runs.size(), 1u);
    // After 100 ms the pin reads as before: the pending edge settles to nothing.
    clock += 150000;
    // The pin is high again, the level last acted on, so neither "down" nor a second "up" may run.
    pass(map);
    EXPECT_EQ(CountCommand::runs.size(), 1u);
    // A release well after the last action acts at once, and once.
    clock += 10000;
    fake->edge(0, 1, 0);
    pass(map);
    clock += 150000;
    // Two further passes with the level unchanged show that the settling check does not run "down"
    // again.
    pass(map);
    pass(map);
    EXPECT_EQ(CountCommand::runs, (std::vector<std::string>{"up", "down"}));
    // A failed event read (nothing in the pipe) does nothing.
    for (auto& kv : map) {
        // Calls the handler directly, as if the descriptor had been reported ready; readEvent()
        // finds the pipe empty and returns -1.
        kv.second(kv.first);
    }
    EXPECT_EQ(CountCommand::runs.size(), 2u);
}

TEST_F(GpioTest, PolledBlipDoesNothingAndCallbacks) {
    // A pin whose line cannot give events is polled: chip 9 is past the eight.
    class FarPin : public PinCapabilities {
    public:
        FarPin() : PinCapabilities("FAR", 999) { gpioChip = 9; }
        bool configPin(const std::string&, bool) const override { return true; }
        int getValue() const override { return level; }
        void setValue(bool v) const override { level = v; }
        // Mutable because the overrides are const; the test also changes it directly to act as the
        // outside signal.
        mutable int level = 0;
    } far;
    std::vector<int> seen;
    // Added before Initialize(), which decides whether the pin is watched by events or polled.
    GPIOManager::INSTANCE.AddGPIOCallback(&far, [&](int v) { seen.push_back(v); return true; });
    std::map<int, std::function<bool(int)>> map;
    GPIOManager::INSTANCE.Initialize(map);
    EXPECT_EQ(GPIOManager::INSTANCE.polledCount(), 1u);
    // Within 100 ms of set-up the change is not acted on, and it is gone by the next pass.
    clock += 50000;
    far.level = 1;
    GPIOManager::INSTANCE.CheckGPIOInputs();
    far.level = 0;
    clock += 100000;
    GPIOManager::INSTANCE.CheckGPIOInputs();
    EXPECT_TRUE(seen.empty());
    // The clock has not moved since the last check, but the 100 ms are over and nothing has been
    // acted on, so this rise is reported at once.
    far.level = 1;
    GPIOManager::INSTANCE.CheckGPIOInputs();
    EXPECT_EQ(seen, (std::vector<int>{1}));
}

TEST_F(GpioTest, CommandResourceAndLegacyCalls) {
    std::map<int, std::function<bool(int)>> map;
    GPIOManager::INSTANCE.Initialize(map);
    auto r = CommandManager::INSTANCE.run("GPIO", std::vector<std::string>{"P8-4", "1"});
    EXPECT_EQ(r->get(), "OK");
    EXPECT_EQ(lvl(0, 3), 1);
    // The line is high from the call before, so the 0 shows that "yes" really drove it low rather
    // than leaving it alone.
    CommandManager::INSTANCE.run("GPIO", std::vector<std::string>{"P8-4", "yes"});
    EXPECT_EQ(lvl(0, 3), 0);
    EXPECT_EQ(CommandManager::INSTANCE.run("GPIO", std::vector<std::string>{"P0-0", "1"})->get(), "No Pin Named P0-0");
    EXPECT_EQ(CommandManager::INSTANCE.run("GPIO", std::vector<std::string>{"P8-4"})->get(),
              "Invalid number of arguments. GPIO needs two arguments.");

    // With list=true the answer holds bare names, by chip and then by line; without it each pin is
    // an object.
    httpserver::http_request list("GET", "/gpio", {{"list", "true"}});
    EXPECT_EQ(GPIOManager::INSTANCE.render_GET(list)->get_content(), R"(["P8-1","P8-2","P8-3","P8-4","P9-1","P9-2"])");
    httpserver::http_request full("GET", "/gpio");
    Json::Value pins = LoadJsonFromString(GPIOManager::INSTANCE.render_GET(full)->get_content());
    ASSERT_EQ(pins.size(), 6u);
    // The last pin is P9-2, chip 1 offset 1: 32 + 1 = 33.
    EXPECT_EQ(pins[5]["gpio"].asInt(), 33);
    httpserver::http_request other("GET", "/gpio/x");
    EXPECT_EQ(GPIOManager::INSTANCE.render_GET(other)->get_response_code(), 404);

    char out[] = "Output", in[] = "Input", pwm[] = "SoftPWM", bad[] = "Bogus";
    EXPECT_EQ(SetupExtGPIO(2, out), 0);
    // A value other than 0 or 1 is driven as a plain high: 5 gives level 1.
    EXPECT_EQ(ExtGPIO(2, out, 5), 0);
    EXPECT_EQ(lvl(0, 2), 1);
    // Input mode returns the level read. It is 1 because the recorded line keeps the level written
    // just before when it turns into an input.
    EXPECT_EQ(ExtGPIO(2, in, 0), 1);
    // Setup refuses a mode by returning 1, while ExtGPIO() returns -1 for an unknown one, which
    // cannot be mistaken for a level of 0 or 1.
    EXPECT_EQ(SetupExtGPIO(2, pwm), 1);
    EXPECT_EQ(SetupExtGPIO(2, bad), 1);
    EXPECT_EQ(ExtGPIO(2, bad, 0), -1);
}

TEST_F(GpioTest, OutputPortsEnableFaultAndReport) {
    WriteFile(box.sys("/sys/adc/current0"), "62\n");
    auto& mon = OutputMonitor::INSTANCE;
    mon.AddPortConfiguration("Port 1", LoadJsonFromString(R"({"enablePin":"!P8-1","eFusePin":"!-P8-2",
        "currentSensor":{"path":"/sys/adc/current0","scale":2,"offset":12},"row":1,"col":2})"), true);
    // Ports 1 and 2 name the same enable pin, so whatever switches one of them also switches the
    // other.
    mon.AddPortConfiguration("Port 2", LoadJsonFromString(R"({"enablePin":"!P8-1","eFusePin":"P8-3"})"), true);
    mon.AddPortConfiguration("Port 3", LoadJsonFromString(R"({"enablePin":"P9-1"})"), false);
    mon.AddPortConfiguration("Port 4", LoadJsonFromString(R"({"row":3})"), true);
    // The low-level enable pin starts off (1); the shared pin was added once.
    EXPECT_EQ(lvl(0, 0), 1);
    EXPECT_EQ(std::count(fake->log.begin(), fake->log.end(), "output0 0:0"), 1);
    std::map<int, std::function<bool(int)>> map;
    GPIOManager::INSTANCE.Initialize(map);
    // The two fuses have opposite senses: for Port 1 a high level is good, for Port 2 a high level
    // is a trip, so its untouched 0 is already good.
    fake->lines[{0, 1}].level = 1;  // Port 1's fuse good (inverted)
    mon.EnableOutputs();
    EXPECT_EQ(lvl(0, 0), 0);
    EXPECT_EQ(lvl(1, 0), 0); // registered disabled: stays off

    httpserver::http_request req("GET", "/rixd/ports");
    Json::Value ports = LoadJsonFromString(mon.render_GET(req)->get_content());
    // Port 4 has neither pins nor a sensor and is left out of the report, so the indexes 0 to 2
    // are Ports 1 to 3.
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0]["name"].asString(), "Port 1");
    EXPECT_TRUE(ports[0]["enabled"].asBool());
    EXPECT_TRUE(ports[0]["status"].asBool());
    // The offset is taken off before scaling: (62 - 12) * 2 = 100.
    EXPECT_EQ(ports[0]["ma"].asInt(), 100);
    EXPECT_EQ(ports[0]["row"].asInt(), 1);
    EXPECT_FALSE(ports[2]["enabled"].asBool());

    // Port 2's fuse trips: switched off (the shared pin to 1) and reported.
    clock += 200000;
    // Chip 0 offset 2 is P8-3, Port 2's fuse pin, which is not inverted, so a rising edge is the
    // fault.
    fake->edge(0, 2, 1);
    pass(map);
    // Port 1 loses its enable level too, since it hangs on the same pin.
    EXPECT_EQ(lvl(0, 0), 1);
    ports = LoadJsonFromString(mon.render_GET(req)->get_content());
    EXPECT_FALSE(ports[1]["status"].asBool());
    mon.DisableOutputs();
    EXPECT_EQ(lvl(0, 0), 1);

    mon.SetPixelCount(0, 42);
    // Only indexes 0 to 2 exist; a count for a port past the end must be ignored without harm to
    // the others.
    mon.SetPixelCount(7, 1);
    ports = LoadJsonFromString(mon.render_GET(req)->get_content());
    EXPECT_EQ(ports[0]["pixelCount"].asInt(), 42);
    // One value per reported port, with 0 for those without a sensor. Port 1 still gives 100 after
    // the outputs are disabled, as the sensor file has not changed.
    EXPECT_EQ(mon.GetPortCurrentValues(), (std::vector<float>{100.0f, 0.0f, 0.0f}));
    httpserver::http_request bad("GET", "/rixd/other");
    EXPECT_EQ(mon.render_GET(bad)->get_response_code(), 404);
}

TEST_F(GpioTest, SharedInterruptPinFaultPresetsAndPixelCountTest) {
    // A third chip with the fuse lines.
    {
        auto chips = std::make_unique<FakeGpioChips>();
        chips->names = {{0, {"P8-1", "P8-2", "P8-3", "P8-4"}}, {2, {}}};
        for (int i = 0; i < 10; ++i) {
            chips->names[2].push_back("F" + std::to_string(i));
        }
        // The backend from SetUp() is replaced here, so fake has to follow, or edges would go to
        // the old one. The pins are then built again from the new names.
        fake = chips.get();
        SetGpioBackend(std::move(chips));
        PinCapabilities::InitGPIO("test", std::make_unique<GPIODPinProvider>());
    }
    auto& mon = OutputMonitor::INSTANCE;
    // Eight ports behind one interrupt pin, and one port watched on its own fuse pin.
    for (int i = 0; i < 8; ++i) {
        Json::Value cfg;
        cfg["eFusePin"] = "F" + std::to_string(i);
        // The plus sign asks for a pull-up, seen in the log below as "input2 2:9".
        cfg["eFuseInterruptPin"] = "+F9";
        mon.AddPortConfiguration("Port " + std::to_string(i + 1), cfg, true);
    }
    mon.AddPortConfiguration("Solo", LoadJsonFromString(R"({"eFusePin":"F8"})"), true);
    std::map<int, std::function<bool(int)>> map;
    GPIOManager::INSTANCE.Initialize(map);
    // The eight fuse pins behind F9 get no events of their own; their levels count when F9 reports
    // a change.
    EXPECT_EQ(GPIOManager::INSTANCE.eventCount(), 2u); // F9 and F8 only
    EXPECT_NE(std::find(fake->log.begin(), fake->log.end(), "input2 2:9"), fake->log.end());

    std::vector<std::pair<std::string, std::string>> fired;
    CommandManager::INSTANCE.presetObserver = [&](const std::string& n,
                                                  const std::map<std::string, std::string>& k) {
        // A preset without a PORT keyword is recorded with an empty one, since at() would throw.
        fired.emplace_back(n, k.count("PORT") ? k.at("PORT") : "");
    };
    // A trip while outputs are disabled raises nothing.
    clock += 200000;
    fake->edge(2, 8, 1);
    pass(map);
    EXPECT_TRUE(fired.empty());
    mon.EnableOutputs();
    auto eFuseWarnings = [] {
        int n = 0;
        for (const auto& w : WarningHolder::GetWarnings()) {
            // rfind() with position 0 matches only at the start of the text, so this adds 1 for
            // each warning with that prefix.
            n += w.rfind("eFUSE Triggered for ", 0) == 0;
        }
        return n;
    };
    // Each fault edge of the solo port repeats its preset.
    for (int i = 0; i < 2; ++i) {
        clock += 200000;
        // The pin is still high from the trip above, so it first goes back to good; each round
        // then holds one new fault. The 200 ms steps keep both edges clear of the debounce time.
        fake->edge(2, 8, 0);
        pass(map);
        clock += 200000;
        fake->edge(2, 8, 1);
        pass(map);
    }
    size_t efuse = std::count(fired.begin(), fired.end(), std::make_pair(std::string("EFUSE_TRIGGERED"), std::string("Solo")));
    EXPECT_EQ(efuse, 2u);
    // Port 3 trips behind the interrupt pin: reported once, then again only
    // after the next enable.
    fake->lines[{2, 2}].level = 1;
    for (int i = 0; i < 3; ++i) {
        clock += 200000;
        // The interrupt pin goes 1, 0, 1 while Port 3 stays tripped, so the later changes find a
        // fault that was already reported.
        fake->edge(2, 9, i % 2 ? 0 : 1);
        pass(map);
    }
    // Solo tripped twice with outputs enabled yet adds one warning, although its preset fired both
    // times.
    EXPECT_EQ(eFuseWarnings(), 2); // Solo and Port 3
    // The observer refers to the local list, so it must be removed before the test ends and the
    // list is destroyed.
    CommandManager::INSTANCE.presetObserver = nullptr;

    httpserver::http_request count("GET", "/rixd/ports/pixelCount");
    // This GET has a side effect: it runs a command with "50" as its first argument. Clearing the
    // list first leaves only what the request caused.
    CountCommand::runs.clear();
    mon.render_GET(count);
    EXPECT_EQ(CountCommand::runs, (std::vector<std::string>{"50"}));
}

// The same request starts a command once ports exist; with none it must answer an empty array and
// run nothing.
TEST_F(GpioTest, PixelCountWithoutPortsStartsNoTest) {
    CountCommand::runs.clear();
    httpserver::http_request count("GET", "/rixd/ports/pixelCount");
    EXPECT_EQ(OutputMonitor::INSTANCE.render_GET(count)->get_content(), "[]");
    EXPECT_TRUE(CountCommand::runs.empty());
}
