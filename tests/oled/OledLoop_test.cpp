// The input loop with a stepped clock, a real named pipe and a real shared
// block under a name of the test's own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "OLEDPage.h"
#include "OledTestUtil.h"
#include "RixOLEDUtils.h"
#include "SysRoot.h"

namespace {

using Lines = std::vector<std::string>;

struct Recorder : public OLEDPage {
    Lines actions;
    int iterations = 0;
    bool wake = false;
    void displaying() override {
        if (oledForcedOff) {
            return;  // as every page: no drawing while the display is taken away
        }
        clearDisplay();
        printString(0, 0, "home");
        flushDisplay();
    }
    bool doIteration(bool& on) override {
        ++iterations;
        (void)on;
        return wake;
    }
    bool doAction(const std::string& a) override {
        actions.push_back(a);
        return true;
    }
};

struct LoopRig {
    RecordedPanel panel{2, false};
    std::string shm = "/rixoled-test-" + std::to_string(getpid());
    std::string fifo = panel.dir + "/buttons";
    int64_t now = 1000000000;
    int writer = -1;
    Recorder* home = nullptr;
    std::unique_ptr<RixOLEDUtils> loop;

    LoopRig() {
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        loop = std::make_unique<RixOLEDUtils>(2, shm, [this] { return now; });
        loop->setPollTimeoutMs(0);
        EXPECT_TRUE(loop->addButtonFifo(fifo));
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        auto page = std::make_unique<Recorder>();
        home = page.get();
        EXPECT_TRUE(loop->setup(std::move(page)));
    }
    ~LoopRig() {
        loop.reset();
        close(writer);
        shm_unlink(shm.c_str());
    }
    void press(const std::string& bytes, int64_t afterUs) {
        now += afterUs;
        ASSERT_EQ(write(writer, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        loop->runOnce();
    }
};

TEST(OledLoop, PressesGapsWakeAndIdle) {
    LoopRig rig;
    EXPECT_EQ(rig.loop->getFlags(), 0x1F);
    EXPECT_TRUE(OLEDPage::has4DirectionControls);
    struct Step {
        const char* bytes;
        int64_t afterUs;
        Lines actions;  // everything the page has seen so far
    } steps[] = {
        {"Down\n", 71000, {"Down"}},
        {"Up\n", 50000, {"Down"}},                   // 50 ms after the last: dropped
        {"Up\r\n", 71000, {"Down", "Up"}},           // '\r' dropped
        {"\n\n", 100000, {"Down", "Up"}},            // empty lines: nothing
        {"\x01\xff junk\n", 100000, {"Down", "Up", "\x01\xff junk"}},  // the page ignores it
    };
    for (const auto& s : steps) {
        rig.press(s.bytes, s.afterUs);
        EXPECT_EQ(rig.home->actions, s.actions) << s.bytes;
    }
    // A line over 63 bytes is dropped whole, written in two pieces.
    rig.press(std::string(40, 'x'), 100000);
    rig.press(std::string(40, 'y') + "\nEnter\n", 100000);
    EXPECT_EQ(rig.home->actions.back(), "Enter");
    EXPECT_EQ(rig.home->actions.size(), 4u);

    // 180 s without a press: the panel goes off; the next press only wakes.
    int frames = rig.panel.frames();
    rig.now += RixOLEDUtils::kIdleUs + 1;
    rig.loop->runOnce();
    EXPECT_EQ(rig.loop->status()->displayOn, 0);
    EXPECT_EQ(rig.panel.frames(), frames + 1);
    EXPECT_EQ(rig.panel.lastPrimitives(), Lines{"off"});
    rig.press("Enter\n", 1000);
    EXPECT_EQ(rig.home->actions.size(), 4u);
    EXPECT_EQ(rig.loop->status()->displayOn, 1);
    rig.press("Enter\n", 71000);
    EXPECT_EQ(rig.home->actions.size(), 5u);
}

TEST(OledLoop, ForcedOffLetsOnlyTestThrough) {
    LoopRig rig;
    rig.now += 2000000;
    rig.loop->runOnce();  // draws nothing itself; the panel was lit by no one
    Recorder menu;
    OLEDPage::SetCurrentPage(&menu);
    rig.loop->status()->forceOff = 1;
    rig.press("Enter\n", 100000);
    EXPECT_TRUE(OLEDPage::oledForcedOff);
    EXPECT_EQ(OLEDPage::currentPage, rig.home);
    EXPECT_EQ(rig.loop->status()->displayOn, 0);
    EXPECT_TRUE(rig.home->actions.empty());
    EXPECT_TRUE(menu.actions.empty());
    rig.press("Test\n", 100000);
    EXPECT_EQ(rig.home->actions, Lines{"Test"});
    rig.loop->status()->forceOff = 0;
    rig.now += 100000;
    rig.loop->runOnce();
    EXPECT_FALSE(OLEDPage::oledForcedOff);
    EXPECT_EQ(rig.loop->status()->displayOn, 1);
    // Switched off with its bus taken away, the panel is set up afresh
    // before it shows the home page again.
    auto frames = rig.panel.decodeAndCompare();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_FALSE(frames[frames.size() - 2].state.on);
    EXPECT_TRUE(frames.back().state.on);
    EXPECT_EQ(frames.back().state.setupCount, frames[frames.size() - 2].state.setupCount + 1);
    EXPECT_EQ(rig.panel.lastPrimitives(), Lines{"text 0 0 1 home"});
    // Iterations run once a second, and at once after an action.
    int before = rig.home->iterations;
    rig.press("Down\n", 1100000);
    rig.now += 10000;
    rig.loop->runOnce();
    EXPECT_EQ(rig.home->iterations, before + 2);
}

TEST(OledLoop, SharedBlockIsOursAlone) {
    std::string name = "/rixoled-test-mode-" + std::to_string(getpid());
    // A block left writable by everybody is replaced.
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    fchmod(fd, 0666);
    close(fd);
    {
        RixOLEDUtils loop(0, name);
        EXPECT_EQ(loop.status()->displayOn, 1);
        EXPECT_EQ(loop.status()->i2cBus, OLEDPage::GetI2CBus());
        struct stat st;
        ASSERT_EQ(stat(("/dev/shm" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // No input and no display: nothing to run.
        EXPECT_FALSE(loop.setup(std::make_unique<Recorder>()));
    }
    shm_unlink(name.c_str());
    // An unusable name: a private block, still working.
    RixOLEDUtils loop(0, "/bad/name");
    EXPECT_EQ(loop.status()->forceOff, 0);
}

TEST(OledProgram, Options) {
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--help"}, 0},        {{"--type", "5"}, 2},        {{"--type", "x"}, 2},
        {{"--bogus"}, 2},       {{"--address", "zz"}, 2},    {{"--address", "78"}, 2},
        {{"--bus", "-1"}, 2},   {{"--rixd", "file:///etc"}, 2}, {{"extra"}, 2},
        {{"--type"}, 2},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{RIXOLED_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProgramRun run;
        run.keepOutput = true;
        run.timeoutMs = 5000;
        RunProgram(argv, run);
        EXPECT_EQ(run.status, c.status) << c.args[0];
        EXPECT_NE(run.output.find("Usage: rixoled"), std::string::npos) << c.args[0];
    }
}

}  // namespace

namespace {

TEST(OledLoop, AnalogInputsUnderTheSysRoot) {
    RecordedPanel panel(2, false);
    std::string iio = panel.dir + "/sys/bus/iio/devices/iio:device0";
    ASSERT_TRUE(std::filesystem::create_directories(iio));
    std::ofstream(iio + "/in_voltage3_raw") << "1234\n";
    std::string inputs = panel.dir + "/cape-inputs.json";
    std::ofstream(inputs) << R"({"inputs":[
        {"pin":"AIN3","mode":"ain","input":3,"actions":[
            {"action":"Down","minValue":1000,"maxValue":1500},
            {"action":"Up","minValue":0,"maxValue":999},
            {"action":"Bad","minValue":"0","maxValue":9}]},
        {"pin":"AIN3","mode":"ain","input":3,"actions":[{"action":"Enter","minValue":0,"maxValue":9999}]},
        {"pin":"AIN4","mode":"ain","input":4,"actions":[{"action":"Enter","minValue":0,"maxValue":9999}]},
        {"pin":"AIN5","mode":"ain","input":"5"},
        {"pin":"P8-12","mode":"gpio","edge":"falling","type":"Enter"},
        7]})";
    setenv("RIX_SYSROOT", panel.dir.c_str(), 1);
    std::string shm = "/rixoled-test-ain-" + std::to_string(getpid());
    int64_t now = 1000000000;
    {
        RixOLEDUtils loop(2, shm, [&] { return now; });
        EXPECT_TRUE(loop.parseInputActions(inputs));
        EXPECT_FALSE(loop.parseInputActions(panel.dir + "/missing.json"));
        EXPECT_EQ(loop.getFlags(), 0x03);
        loop.setPollTimeoutMs(0);
        auto page = std::make_unique<Recorder>();
        Recorder* home = page.get();
        ASSERT_TRUE(loop.setup(std::move(page)));
        // A steady 1234: "Down" now and again every 250 ms.
        for (int i = 0; i < 6; ++i) {
            now += 100000;
            loop.runOnce();
        }
        EXPECT_EQ(home->actions, (Lines{"Down", "Down"}));  // at +100 ms and +400 ms
        std::ofstream(iio + "/in_voltage3_raw") << "12\n";
        now += 300000;
        loop.runOnce();
        EXPECT_EQ(home->actions.back(), "Up");
    }
    unsetenv("RIX_SYSROOT");
    shm_unlink(shm.c_str());
}

}  // namespace
