// The channel tester: the painters' channels, set-up and its pause, the
// output tester's hand-over to the outputs, "Test Start" / "Test Stop", and
// "/rixd/testing" over HTTP with curl as the client.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Sequence.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeltester/ChannelTester.h"
#include "channeltester/OutputTester.h"
#include "channeltester/TestPatternBase.h"
#include "command.h"
#include "common.h"
#include "http_test_client.h"
#include "httpAPI.h"
#include "log.h"
#include "settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fills the buffers before painting. No test paints this value, so a channel left alone can be
// told from one painted 0.
constexpr uint8_t kUntouched = 0x5A;

// A painter held at a chosen step: the cycle is so long that the clock never
// moves it on by itself.
template <typename Pattern>
struct AtStep : Pattern {
    // Restarts the step's clock right before painting, so no time has passed when the pattern
    // checks it. The members need "this->" because they come from a base that depends on the
    // template parameter.
    void paintStep(int64_t s, char* data) {
        this->step = s;
        this->stepStartMS = GetTimeMS();
        this->OverlayTestData(data);
    }
};

// A text that does not parse is reported with its content, but the test goes on with whatever
// value resulted.
Json::Value config(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(LoadJsonFromString(text, v)) << text;
    return v;
}

// paintStep belongs to the AtStep wrapper and not to TestPatternBase, so the wrapper's type has to
// be found first. A pattern of another kind, or one not wrapped in AtStep, would leave the buffer
// untouched; a new kind needs its own branch here. The buffer has the full sequence size even
// though only the first `count` bytes are returned.
std::vector<uint8_t> paint(TestPatternBase& p, int64_t step, size_t count) {
    std::vector<char> buffer(RIX_SEQ_DATA_SIZE, (char)kUntouched);
    if (auto* fill = dynamic_cast<AtStep<TestPatternRGBFill>*>(&p)) {
        fill->paintStep(step, buffer.data());
    } else if (auto* cycle = dynamic_cast<AtStep<TestPatternRGBCycle>*>(&p)) {
        cycle->paintStep(step, buffer.data());
    } else if (auto* chase = dynamic_cast<AtStep<TestPatternRGBChase>*>(&p)) {
        chase->paintStep(step, buffer.data());
    } else if (auto* single = dynamic_cast<AtStep<TestPatternSingleChase>*>(&p)) {
        single->paintStep(step, buffer.data());
    }
    return std::vector<uint8_t>(buffer.begin(), buffer.begin() + (std::ptrdiff_t)count);
}

// Short name for the expected rows below, where it marks a channel the pattern must not write.
constexpr uint8_t U = kUntouched;

// Channel sets count from 1 while the expected rows are indexed from 0, so "2-10" covers indexes 1
// to 9. In the fill case the colours start again at color1 in every range: 1-4 gets 1, 2, 3, 1,
// then 7-8 gets 1, 2 and channel 11 gets 1.
TEST(TestPatterns, EachKindPaintsItsChannelsOnly) {
    const std::string base = R"("enabled": 1, "cycleMS": 1000000, )";
    struct Case {
        const char* what;
        // A raw pointer because the vector copies its elements out of the initializer list, which
        // a unique_ptr does not allow. The loop below takes ownership.
        TestPatternBase* pattern;
        std::string json;
        int64_t step;
        std::vector<uint8_t> expected; // channels 1-12
    };
    // How the steps show in the rows: a chase at step 1 starts with the pattern's last triple,
    // 0000FF, so the colours have moved up by three channels. A cycle gives every triple the same
    // colour, and with three colours step 4 wraps to 4 % 3 = 1, the green one. The single chase of
    // size 3 lights channels 1, 4 and 7 at step 0, and at step 4, again 4 % 3 = 1, channels 2 and
    // 5.
    std::vector<Case> cases = {
        {"fill, two ranges and a single channel", new AtStep<TestPatternRGBFill>(),
         R"("channelSet": "1-4,7-8,11", "color1": 1, "color2": 2, "color3": 3)", 0,
         {1, 2, 3, 1, U, U, 1, 2, U, U, 1, U}},
        {"chase at step 0", new AtStep<TestPatternRGBChase>(),
         R"("channelSet": "2-10", "colorPattern": "FF000000FF000000FF")", 0,
         {U, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, U, U}},
        {"chase one triple on", new AtStep<TestPatternRGBChase>(),
         R"("channelSet": "2-10", "colorPattern": "FF000000FF000000FF")", 1,
         {U, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0, U, U}},
        {"chase with a cut last triple", new AtStep<TestPatternRGBChase>(),
         R"("channelSet": "1-5", "colorPattern": "102030405060")", 0,
         {0x10, 0x20, 0x30, 0x40, 0x50, U, U, U, U, U, U, U}},
        {"cycle at step 2", new AtStep<TestPatternRGBCycle>(),
         R"("channelSet": "1-6", "colorPattern": "FF000000FF000000FF")", 2,
         {0, 0, 0xFF, 0, 0, 0xFF, U, U, U, U, U, U}},
        {"cycle wraps", new AtStep<TestPatternRGBCycle>(),
         R"("channelSet": "1-3", "colorPattern": "FF000000FF000000FF")", 4,
         {0, 0xFF, 0, U, U, U, U, U, U, U, U, U}},
        {"single chase every third", new AtStep<TestPatternSingleChase>(),
         R"("channelSet": "1-7", "chaseSize": 3, "chaseValue": 200)", 0,
         {200, 0, 0, 200, 0, 0, 200, U, U, U, U, U}},
        {"single chase moved on", new AtStep<TestPatternSingleChase>(),
         R"("channelSet": "1-7", "chaseSize": 3, "chaseValue": 200)", 4,
         {0, 200, 0, 0, 200, 0, 0, U, U, U, U, U}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<TestPatternBase> p(c.pattern);
        ASSERT_TRUE(p->Init(config("{" + base + c.json + "}")));
        EXPECT_EQ(paint(*p, c.step, 12), c.expected);
    }
    // Disabled patterns paint nothing.
    AtStep<TestPatternRGBFill> off;
    // Init accepts a disabled configuration; it is the painting that must do nothing, so the 9 may
    // not appear.
    ASSERT_TRUE(off.Init(config(R"({"enabled": 0, "channelSet": "1-3", "color1": 9})")));
    EXPECT_EQ(paint(off, 0, 3), std::vector<uint8_t>(3, U));
}

// Each text breaks one rule that Init checks: a channel set must be numeric, start at 1 or later,
// run upwards, stay within the upper limit and not be empty. The cycle time and the chase size
// must not be 0, and a colour pattern needs whole triples of hex digits, so "FF00" is too short.
TEST(TestPatterns, ConfigurationsTheyCannotUse) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"RGBFill", R"({"enabled": 1, "cycleMS": 100, "channelSet": "Tree"})"},
        {"RGBFill", R"({"enabled": 1, "cycleMS": 100, "channelSet": "0-5"})"},
        {"RGBFill", R"({"enabled": 1, "cycleMS": 100, "channelSet": "9-3"})"},
        {"RGBFill", R"({"enabled": 1, "cycleMS": 100, "channelSet": "1-8388609"})"},
        {"RGBFill", R"({"enabled": 1, "cycleMS": 100, "channelSet": ""})"},
        {"RGBFill", R"({"enabled": 1, "cycleMS": 0, "channelSet": "1-3"})"},
        {"RGBChase", R"({"enabled": 1, "cycleMS": 100, "channelSet": "1-3", "colorPattern": "FF00"})"},
        {"RGBChase", R"({"enabled": 1, "cycleMS": 100, "channelSet": "1-3", "colorPattern": "GG0000"})"},
        {"SingleChase", R"({"enabled": 1, "cycleMS": 100, "channelSet": "1-3", "chaseSize": 0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        // Plain patterns do here, without AtStep, because only Init is called. Any name other than
        // the first two creates a TestPatternSingleChase.
        std::unique_ptr<TestPatternBase> p;
        if (c.first == "RGBFill") {
            p.reset(new TestPatternRGBFill());
        } else if (c.first == "RGBChase") {
            p.reset(new TestPatternRGBChase());
        } else {
            p.reset(new TestPatternSingleChase());
        }
        EXPECT_FALSE(p->Init(config(c.second)));
    }
}

// An output that can test itself and records what it was told.
class TestableOutput : public ChannelOutput {
public:
    explicit TestableOutput(const std::string& type) : ChannelOutput(0, 16), type_(type) {}
    std::string GetOutputType() const override { return type_; }
    int SendData(unsigned char*) override { return 1; }
    // Channels 0 to 15, the same 16 that addOutput gives to the instance.
    void GetRequiredChannelRanges(const std::function<void(int, int)>& add) override { add(0, 15); }
    bool SupportsTesting() const override { return true; }
    // Only records the arguments and leaves the channel data alone, so the tests check what is
    // handed over and not what gets painted.
    void OverlayTestData(unsigned char*, int cycleCount, float percent, int testType) override {
        calls.push_back({cycleCount, percent, testType});
    }
    struct Call {
        int cycleCount;
        float percent;
        int testType;
    };
    std::vector<Call> calls;

private:
    std::string type_;
};

// ChannelTester::INSTANCE and channelOutputs outlive a single test, so each test relies on the one
// before having left the tester idle and the list empty. TearDown sees to both, even after a
// failed assertion.
class TesterTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogFile("", false);
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
        buffer.assign(RIX_SEQ_DATA_SIZE, (char)kUntouched);
    }
    void TearDown() override {
        // The test has to end before the outputs are deleted, because a running output test calls
        // them through channelOutputs.
        if (ChannelTester::INSTANCE.Testing()) {
            ChannelTester::INSTANCE.StopTest();
        }
        for (auto& inst : channelOutputs) {
            delete inst.output;
        }
        channelOutputs.clear();
    }
    // The list holds the output until TearDown deletes it; the returned pointer is only for
    // looking at the recorded calls and must not be deleted by the test.
    TestableOutput* addOutput(const std::string& type) {
        auto* out = new TestableOutput(type);
        RixChannelOutputInstance inst;
        inst.startChannel = 0;
        inst.channelCount = 16;
        inst.output = out;
        channelOutputs.push_back(inst);
        return out;
    }
    // Overlays the running test and returns `count` channels from the zero-based index `first`, so
    // at(4, 3) reads channels 5-7. The buffer is not reset between calls: channels the current
    // test does not paint keep what an earlier one wrote, so later checks should look only at
    // channels the current test covers.
    std::vector<uint8_t> at(size_t first, size_t count) {
        ChannelTester::INSTANCE.OverlayTestData(buffer.data());
        return std::vector<uint8_t>(buffer.begin() + (std::ptrdiff_t)first,
                                    buffer.begin() + (std::ptrdiff_t)(first + count));
    }
    static long long msSince(Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    }
    std::vector<char> buffer;
};

const char* kFill = R"({"enabled": 1, "mode": "RGBFill", "cycleMS": 1000, "channelSet": "1-3",
                        "color1": 10, "color2": 20, "color3": 30})";

// One sequence on one tester, where each part depends on the state the previous one left.
// SetupTest returns 1 when the test was set up and 0 when it was not. The pause is only seen
// through elapsed time: stopping an active test takes at least 150 ms, re-initialising in place
// takes less.
TEST_F(TesterTest, SetUpReuseDisableAndItsPause) {
    // The idle answer is a fixed text and is compared as such, spaces included. The configuration
    // of a running test is parsed first, so its layout does not matter.
    EXPECT_EQ(ChannelTester::INSTANCE.GetConfig(), "{ \"enabled\": 0 }");
    ASSERT_EQ(ChannelTester::INSTANCE.SetupTest(std::string(kFill)), 1);
    EXPECT_TRUE(ChannelTester::INSTANCE.Testing());
    EXPECT_EQ(at(0, 4), (std::vector<uint8_t>{10, 20, 30, kUntouched}));
    Json::Value shown;
    ASSERT_TRUE(LoadJsonFromString(ChannelTester::INSTANCE.GetConfig(), shown));
    EXPECT_EQ(shown["color2"].asInt(), 20);

    // The same mode again re-initialises in place, without the pause.
    auto t = Clock::now();
    ASSERT_EQ(ChannelTester::INSTANCE.SetupTest(
                  std::string(R"({"enabled": 1, "mode": "RGBFill", "cycleMS": 1000,
                      "channelSet": "2", "color1": 99})")),
              1);
    EXPECT_LT(msSince(t), 150);
    // Channel 2 held color2, 20, under the old configuration. The new range starts there, so it
    // now gets color1, which shows that both the range and the colour were replaced.
    EXPECT_EQ(at(1, 1), (std::vector<uint8_t>{99}));

    // Texts that do not parse leave the test running.
    EXPECT_EQ(ChannelTester::INSTANCE.SetupTest(std::string("{ nope")), 0);
    EXPECT_TRUE(ChannelTester::INSTANCE.Testing());

    // A failed Init leaves the tester idle; the configuration is recorded.
    EXPECT_EQ(ChannelTester::INSTANCE.SetupTest(std::string(
                  R"({"enabled": 1, "mode": "RGBFill", "cycleMS": 1000, "channelSet": "Tree"})")),
              0);
    EXPECT_FALSE(ChannelTester::INSTANCE.Testing());
    // Being idle decides the answer: the idle text is returned and not the refused configuration.
    EXPECT_EQ(ChannelTester::INSTANCE.GetConfig(), "{ \"enabled\": 0 }");

    // An unknown mode ends an active test at once.
    ASSERT_EQ(ChannelTester::INSTANCE.SetupTest(std::string(kFill)), 1);
    EXPECT_EQ(ChannelTester::INSTANCE.SetupTest(std::string(R"({"enabled": 1, "mode": "Nope"})")), 0);
    EXPECT_FALSE(ChannelTester::INSTANCE.Testing());

    // Disabling takes the pause; disabling while idle does not.
    ASSERT_EQ(ChannelTester::INSTANCE.SetupTest(std::string(kFill)), 1);
    t = Clock::now();
    ChannelTester::INSTANCE.StopTest();
    EXPECT_GE(msSince(t), 150);
    EXPECT_FALSE(ChannelTester::INSTANCE.Testing());
    t = Clock::now();
    ChannelTester::INSTANCE.StopTest();
    // The limit lies well below the 150 ms of a real stop, so a pause taken while idle would fail
    // here.
    EXPECT_LT(msSince(t), 100);
}

// StopTest waits before it removes the pattern, and a new test may be set up during that wait. The
// first case changes the mode, which needs another pattern; the second repeats the mode, which
// reuses the existing one. In both, the waiting StopTest must notice that it no longer has
// anything to remove.
TEST_F(TesterTest, ATestStartedDuringThePauseStays) {
    for (const char* second : {R"({"enabled": 1, "mode": "SingleChase", "cycleMS": 1000000,
                                   "channelSet": "1-4", "chaseSize": 2, "chaseValue": 7})",
                               kFill}) {
        SCOPED_TRACE(second);
        ASSERT_EQ(ChannelTester::INSTANCE.SetupTest(std::string(kFill)), 1);
        std::thread stopper([] { ChannelTester::INSTANCE.StopTest(); });
        // Gives the thread time to get into StopTest while staying well inside its pause of at
        // least 150 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        EXPECT_EQ(ChannelTester::INSTANCE.SetupTest(std::string(second)), 1);
        // The wrong removal would happen at the end of the pause, so the state can only be judged
        // once StopTest has returned.
        stopper.join();
        EXPECT_TRUE(ChannelTester::INSTANCE.Testing()) << "the new test was deleted";
        std::vector<uint8_t> got = at(0, 3);
        // Compares the texts and not the pointers. The chase of size 2 is still at step 0 because
        // of its long cycle, so channels 1 and 3 have the value 7.
        EXPECT_EQ(got, std::string(second) == kFill ? (std::vector<uint8_t>{10, 20, 30})
                                                     : (std::vector<uint8_t>{7, 0, 7}));
        // Lets the next round start from an idle tester.
        ChannelTester::INSTANCE.StopTest();
    }
}

TEST_F(TesterTest, OutputTesterHandsTheCycleToTheOutputs) {
    TestableOutput* a = addOutput("alpha");
    TestableOutput* b = addOutput("beta");
    ASSERT_EQ(ChannelTester::INSTANCE.SetupTest(std::string(
                  R"({"enabled": 1, "mode": "Outputs", "cycleMS": 1000, "outputs": "beta", "type": 2})")),
              1);
    // A quarter of the 1000 ms cycle, hence the 0.25 expected below. The tolerance of 0.06 allows
    // the call to come 60 ms early or late. The first cycle has the count 1, not 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ChannelTester::INSTANCE.OverlayTestData(buffer.data());
    EXPECT_TRUE(a->calls.empty()) << "only outputs of the type asked for";
    ASSERT_EQ(b->calls.size(), 1u);
    EXPECT_EQ(b->calls[0].testType, 2);
    EXPECT_NEAR(b->calls[0].percent, 0.25f, 0.06f);
    EXPECT_EQ(b->calls[0].cycleCount, 1);

    // "--ALL--" tests every testable output; disabled, they are told type 0.
    ASSERT_EQ(ChannelTester::INSTANCE.SetupTest(std::string(
                  R"({"enabled": 1, "mode": "Outputs", "cycleMS": 1000, "outputs": "--ALL--", "type": 1})")),
              1);
    // Disabling does not silence the outputs at once: during the pause they are still called, with
    // type, count and percent all 0, so they can end their own test. The overlay call therefore
    // has to fall inside the pause, again 40 ms after the stop began.
    std::thread stopper([] { ChannelTester::INSTANCE.StopTest(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ChannelTester::INSTANCE.OverlayTestData(buffer.data());
    stopper.join();
    // Guards back() against an empty list. The first output was never called before, while the
    // second still has its call from the first half, so only the last entry is looked at.
    ASSERT_FALSE(a->calls.empty());
    EXPECT_EQ(a->calls.back().testType, 0);
    EXPECT_EQ(a->calls.back().cycleCount, 0);
    EXPECT_EQ(a->calls.back().percent, 0.0f);
    EXPECT_EQ(b->calls.back().testType, 0);
}

TEST_F(TesterTest, TestStartAndTestStop) {
    // The commands have to be registered before CommandManager can run "Test Start" or "Test Stop"
    // by name.
    ChannelTester::INSTANCE.RegisterCommands();
    // The arguments are positional: cycle time in ms, test name, channel set, then whatever that
    // test needs.
    auto run = [](const std::vector<std::string>& args) {
        return CommandManager::INSTANCE.run("Test Start", args);
    };
    // Reads the configuration back from the tester, so the checks below see how the arguments were
    // translated.
    auto shown = [] {
        Json::Value v;
        LoadJsonFromString(ChannelTester::INSTANCE.GetConfig(), v);
        return v;
    };
    auto r = run({"1000", "RGB Chase", "1-512", "R-G-B-All"});
    EXPECT_FALSE(r->isError()) << r->get();
    EXPECT_EQ(r->get(), "Started");
    Json::Value c = shown();
    EXPECT_EQ(c["mode"].asString(), "RGBChase");
    EXPECT_EQ(c["subMode"].asString(), "RGBChase-RGBA");
    // Four triples: red, green, blue, and white for the "All" in the chase type.
    EXPECT_EQ(c["colorPattern"].asString(), "FF000000FF000000FFFFFFFF");
    EXPECT_EQ(c["cycleMS"].asInt(), 1000);
    EXPECT_EQ(c["channelSet"].asString(), "1-512");
    EXPECT_EQ(c["channelSetType"].asString(), "channelRange");
    EXPECT_EQ(c["enabled"].asInt(), 1);

    struct ColorCase {
        const char* color;
        int r, g, b;
    };
    // With the "#" the digits are FF, 80 and 00. Without it, the expected red of 15 fits a reading
    // that passes over the first character: the remaining F8000 is 0x0F8000, which gives 15, 128
    // and 0.
    for (const ColorCase& cc : {ColorCase{"#FF8000", 255, 128, 0}, ColorCase{"FF8000", 15, 128, 0}}) {
        SCOPED_TRACE(cc.color);
        EXPECT_FALSE(run({"500", "RGB Single Color", "1-3", cc.color})->isError());
        c = shown();
        EXPECT_EQ(c["mode"].asString(), "RGBFill");
        EXPECT_EQ((std::vector<int>{c["color1"].asInt(), c["color2"].asInt(), c["color3"].asInt()}),
                  (std::vector<int>{cc.r, cc.g, cc.b}));
        EXPECT_EQ(at(0, 3), (std::vector<uint8_t>{(uint8_t)cc.r, (uint8_t)cc.g, (uint8_t)cc.b}));
    }
    // The value comes before the chase size, so 99 is painted on every second channel. The check
    // of the channels has to run within the first 250 ms, before the chase moves on.
    EXPECT_FALSE(run({"250", "Single Channel Chase", "1-4", "99", "2"})->isError());
    c = shown();
    EXPECT_EQ(c["mode"].asString(), "SingleChase");
    EXPECT_EQ(c["chaseSize"].asInt(), 2);
    EXPECT_EQ(at(0, 4), (std::vector<uint8_t>{99, 0, 99, 0}));

    // Errors: the test that runs stays as it is.
    const std::vector<std::vector<std::string>> bad = {
        {"1000", "RGB Chase", "1-512"},                  // missing chase type
        {"soon", "Single Channel Fill", "1-3", "9"},     // interval unreadable
        {"1000", "Single Channel Chase", "1-3", "9"},    // missing chase size
        {"1000", "Single Channel Fill", "1-3", "lots"},  // value unreadable
        {"1000", "RGB Single Color", "1-3", ""},         // no colour at all
        {"1000", "Output Specific", "--ALL--", "x"},     // test type unreadable
        {"1000"},                                        // nothing to start
    };
    for (const auto& args : bad) {
        // Names the failing entry by its test name, or by the interval for the entry that has
        // nothing else.
        SCOPED_TRACE(args.size() > 1 ? args[1] : args[0]);
        auto e = run(args);
        EXPECT_TRUE(e->isError()) << e->get();
        // The chase started above is still the one shown, so an error that replaced or ended it
        // would be noticed.
        EXPECT_EQ(shown()["mode"].asString(), "SingleChase");
    }
    // Refused by the pattern (a model name) or unknown: an error, and idle.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"1000", "Single Channel Fill", "Tree", "9"},
          std::vector<std::string>{"1000", "Sparkle", "1-3"}}) {
        auto e = run(args);
        EXPECT_TRUE(e->isError()) << e->get();
        EXPECT_FALSE(ChannelTester::INSTANCE.Testing());
        // Starts a test again so that the next refused command has one to end. After the last
        // round it leaves one running for "Test Stop".
        EXPECT_FALSE(run({"250", "Single Channel Fill", "1-3", "5"})->isError());
    }
    auto stopped = CommandManager::INSTANCE.run("Test Stop", std::vector<std::string>());
    EXPECT_EQ(stopped->get(), "Stopped");
    EXPECT_FALSE(ChannelTester::INSTANCE.Testing());
}

// curl's answer: body, then the status code on the last line.
std::pair<int, std::string> curl(const std::string& args) {
    std::string out;
    // The status code is printed after a newline of its own, so it can be split off whatever the
    // body contains. The arguments pass through a shell, so callers quote them. The -m limit of 5
    // seconds keeps a server that does not answer from hanging the test.
    FILE* p = popen(("curl -s -m 5 -w '\\n%{http_code}' " + args).c_str(), "r");
    if (!p) {
        return {0, ""};
    }
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), p)) > 0) {
        out.append(chunk, n);
    }
    pclose(p);
    // The last newline is the one added by -w; any earlier ones belong to the body. Without a
    // newline the status is reported as 0, as it is when curl could not be started.
    const size_t nl = out.rfind('\n');
    if (nl == std::string::npos) {
        return {0, out};
    }
    return {atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

TEST_F(TesterTest, TheTestingResourceOverHttp) {
    const int port = httptest::FreePort();
    // Stored before the server starts, so that it listens on the port that `url` points to.
    SetSetting(APIServer::kPortSetting, port);
    APIServer api;
    ASSERT_TRUE(api.Init());
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/rixd/testing";

    auto get = curl("'" + url + "'");
    EXPECT_EQ(get.first, 200);
    // Compared as exact text, which fixes the order of the keys and the absence of spaces as well
    // as the values.
    EXPECT_EQ(get.second, R"({"Message":"","Status":"OK","config":{"enabled":0},"respCode":200})");

    auto post = [&](const std::string& body) {
        // The single quotes keep the JSON's double quotes intact in the shell, so a body must not
        // contain a single quote itself.
        return curl("-X POST --data-binary '" + body + "' '" + url + "'");
    };
    auto on = post(R"({"enabled": 1, "mode": "RGBFill", "cycleMS": 1000, "channelSet": "5-7", "color1": 1, "color2": 2, "color3": 3})");
    EXPECT_EQ(on.first, 200);
    EXPECT_EQ(on.second, R"({"Message":"Test Mode Activated","Status":"OK","respCode":200})");
    // The server runs in this process, so the effect of the request can be read directly from the
    // same tester.
    EXPECT_EQ(at(4, 3), (std::vector<uint8_t>{1, 2, 3}));
    get = curl("'" + url + "'");
    Json::Value answer;
    ASSERT_TRUE(LoadJsonFromString(get.second, answer)) << get.second;
    EXPECT_EQ(answer["config"]["channelSet"].asString(), "5-7");

    // A body that does not parse: 400, and the test goes on.
    auto garbled = post("{ enabled");
    // The fill from the earlier request must still be active for the next check to mean anything.
    EXPECT_EQ(garbled.first, 400) << garbled.second;
    EXPECT_TRUE(ChannelTester::INSTANCE.Testing());

    auto names = curl("'" + url + "/tests'");
    EXPECT_EQ(names.second, R"(["RGB Chase","RGB Cycle","Custom Chase","Custom Cycle","RGB Single Color","Single Channel Chase","Single Channel Fill","Output Specific"])");
    EXPECT_EQ(curl("'" + url + "/whatever'").second, names.second) << "the third piece is not read";
    // A path with too many pieces is answered with a JSON null.
    EXPECT_EQ(curl("'" + url + "/tests/a/b'").second, "null");

    // The spaces in a test name are sent as %20, and the server has to decode them to find the
    // pattern.
    auto args = curl("'" + url + "/tests/Output%20Specific'");
    ASSERT_TRUE(LoadJsonFromString(args.second, answer)) << args.second;
    ASSERT_EQ(answer["args"].size(), 2u);
    EXPECT_EQ(answer["args"][0]["name"].asString(), "OutputTypes");
    EXPECT_EQ(answer["args"][1]["name"].asString(), "TestType");
    args = curl("'" + url + "/tests/Single%20Channel%20Chase'");
    ASSERT_TRUE(LoadJsonFromString(args.second, answer)) << args.second;
    ASSERT_EQ(answer["args"].size(), 3u);
    EXPECT_EQ(answer["args"][0]["name"].asString(), "ChannelRange");
    EXPECT_EQ(answer["args"][2]["max"].asInt(), 10);
    EXPECT_EQ(answer["args"][2]["default"].asString(), "2");
    // With -i the headers are printed before the body, so the message is searched for and not
    // compared with the whole text.
    auto missing = curl("-i '" + url + "/tests/Sparkle'");
    EXPECT_EQ(missing.first, 400);
    EXPECT_NE(missing.second.find("Test Pattern Sparkle not found"), std::string::npos);

    // Switching off uses the same resource as switching on; only "enabled" decides which message
    // comes back.
    auto off = post(R"({"enabled": 0})");
    EXPECT_EQ(off.second, R"({"Message":"Test Mode Deactivated","Status":"OK","respCode":200})");
    EXPECT_FALSE(ChannelTester::INSTANCE.Testing());
    api.Stop();
}

} // namespace
