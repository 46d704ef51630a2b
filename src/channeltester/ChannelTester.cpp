/*
 * Keeps at most one test pattern and lets it write over channel data. The Test Start command turns
 * its positional arguments into a JSON config, while an HTTP post brings such a config ready-made;
 * both end in SetupTest, which creates, re-initialises or removes the pattern. OverlayTestData
 * then hands the caller's buffer to the current pattern. testLock guards the pattern and its
 * lifetime, configLock guards the text of the last config, and the active flag is read without
 * either lock. HTTP gets report that config and describe the tests with their arguments.
 */
#include "channeltester/ChannelTester.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "channeloutput/ChannelOutputSetup.h"
#include "channeltester/OutputTester.h"
#include "channeltester/TestPatternBase.h"
#include "command.h"
#include "common.h"
#include "log.h"

ChannelTester ChannelTester::INSTANCE;

namespace {

// Time between clearing a pattern's testEnabled and deleting it, during which OverlayTestData can
// still call the pattern.
constexpr int kDisablePauseMS = 150;
// Must stay valid JSON: HandleGet parses it again to nest it in its answer.
const char* kIdleConfig = "{ \"enabled\": 0 }";

// The caller owns the new pattern; an unknown or empty mode gives nullptr. SetupTest compares the
// mode with patternName, so the two must be equal for a running pattern to be reused.
TestPatternBase* createPattern(const std::string& mode) {
    if (mode == "SingleChase") {
        return new TestPatternSingleChase();
    }
    if (mode == "RGBChase") {
        return new TestPatternRGBChase();
    }
    if (mode == "RGBFill") {
        return new TestPatternRGBFill();
    }
    if (mode == "RGBCycle") {
        return new TestPatternRGBCycle();
    }
    if (mode == "Outputs") {
        return new OutputTester();
    }
    return nullptr;
}

// The isObject test comes first because JsonCpp does not allow a member look-up by name on, say,
// an array or a number. Such a config yields an empty mode, for which createPattern makes nothing.
std::string modeOf(const Json::Value& config) {
    return config.isObject() && config["mode"].isString() ? config["mode"].asString() : "";
}

// The standard text-to-int reading: leading white space and a sign, digits
// up to the first other character; false without digits or outside int.
bool readInt(const std::string& text, int base, int& out) {
    // With base 10, " -5" gives -5 and "12ab" gives 12, while "ab" and "99999999999" are refused
    // and leave out untouched.
    const char* start = text.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    long v = strtol(start, &end, base);
    // The INT_MIN and INT_MAX tests matter where long is wider than int; where both have the same
    // width, ERANGE catches the overflow.
    if (end == start || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    out = (int)v;
    return true;
}

Json::Value rangeArg() {
    Json::Value a(Json::objectValue);
    a["name"] = "ChannelRange";
    a["description"] = "Channel Range/Model";
    a["type"] = "datalist";
    a["optional"] = false;
    a["allowBlanks"] = false;
    a["contentListUrl"] = "api/models?simple=true";
    a["contents"].append(GetOutputRangesAsString(false, true));
    return a;
}

Json::Value arg(const char* name, const char* description, const char* type) {
    Json::Value a(Json::objectValue);
    a["name"] = name;
    a["description"] = description;
    a["type"] = type;
    a["optional"] = false;
    return a;
}

// These texts come back as the fourth argument of Test Start and are compared literally there. One
// that is added here but not there would run as plain R-G-B.
Json::Value chaseTypes() {
    Json::Value c(Json::arrayValue);
    for (const char* t : {"R-G-B", "R-G-B-All", "R-G-B-None", "R-G-B-All-None"}) {
        c.append(t);
    }
    return c;
}

Json::Value valueArg() {
    Json::Value a = arg("Value", "Value", "range");
    a["default"] = "255";
    a["min"] = 0;
    a["max"] = 255;
    return a;
}

// The names are also compared literally in testArgs and in StartTestingCommand::run, so a renamed
// or added test needs all three places changed. HandleGet lists them in this order.
const std::vector<std::string>& testNames() {
    static const std::vector<std::string> names = {
        "RGB Chase",       "RGB Cycle",           "Custom Chase",        "Custom Cycle",
        "RGB Single Color", "Single Channel Chase", "Single Channel Fill", "Output Specific"};
    return names;
}

// The argument descriptions of a test; false for an unknown name.
bool testArgs(const std::string& name, Json::Value& args) {
    args = Json::Value(Json::arrayValue);
    // Handled before the common path because this test takes output types where the others take a
    // channel range.
    if (name == "Output Specific") {
        Json::Value types = arg("OutputTypes", "Output Types", "string");
        types["allowBlanks"] = false;
        types["contents"].append("--ALL--");
        for (const auto& t : GetOutputTypes()) {
            types["contents"].append(t);
        }
        types["default"] = "--ALL--";
        args.append(types);
        Json::Value type = arg("TestType", "Test Type", "range");
        type["default"] = "1";
        type["min"] = 1;
        type["max"] = 2;
        args.append(type);
        return true;
    }
    if (std::find(testNames().begin(), testNames().end(), name) == testNames().end()) {
        return false;
    }
    args.append(rangeArg());
    if (name == "RGB Chase" || name == "RGB Cycle") {
        const bool chase = name == "RGB Chase";
        Json::Value a = arg(chase ? "ChaseType" : "CycleType", chase ? "Chase Type" : "Cycle Type",
                            "string");
        a["contents"] = chaseTypes();
        args.append(a);
    } else if (name == "Custom Chase" || name == "Custom Cycle") {
        Json::Value a = arg("Pattern", "Pattern", "string");
        a["default"] = "FF000000FF000000FF";
        args.append(a);
    } else if (name == "RGB Single Color") {
        Json::Value a = arg("Color", "Color", "color");
        a["default"] = "#FFFFFF";
        args.append(a);
    } else if (name == "Single Channel Chase") {
        args.append(valueArg());
        Json::Value size = arg("ChaseSize", "Chase Size", "int");
        size["default"] = "2";
        size["min"] = 2;
        size["max"] = 10;
        args.append(size);
    } else if (name == "Single Channel Fill") {
        args.append(valueArg());
    }
    return true;
}

std::string oneLine(const Json::Value& v) {
    return SaveJsonToString(v, "");
}

// The code goes into the body only; the HTTP status is a separate field that the caller sets.
std::string statusAnswer(int code, const std::string& message) {
    Json::Value v(Json::objectValue);
    v["Status"] = code == 200 ? "OK" : "Error";
    v["respCode"] = code;
    v["Message"] = message;
    return oneLine(v);
}

// Arguments are read by position: interval, test name, channel range (or output types), then the
// values particular to the test. testArgs must describe the last group in the order in which run
// reads it.
class StartTestingCommand : public Command {
public:
    StartTestingCommand() : Command("Test Start") {
        CommandArg interval("UpdateInterval", "int", "Update Interval (ms)");
        interval.min = 100;
        interval.max = 10000;
        interval.defaultValue = "1000";
        args.push_back(interval);
        CommandArg pattern("TestPattern", "subcommand", "Test Pattern");
        pattern.contentListUrl = "api/rixd/testing/tests/";
        args.push_back(pattern);
    }

    std::unique_ptr<Result> run(const std::vector<std::string>& a) override {
        // Refusals made before the SetupTest call below leave a running test untouched.
        auto fail = [](const std::string& why) {
            LogWarn(VB_CHANNELOUT, "Test Start: %s\n", TestLogText(why).c_str());
            return std::unique_ptr<Result>(new ErrorResult("Test Start: " + why));
        };
        if (a.size() < 3) {
            return fail("needs an update interval, a test name and a channel range");
        }
        const std::string& test = a[1];
        // Counts the fixed arguments plus the test's own, so that a[3] and a[4] exist when read
        // below: Single Channel Chase reads both, the other known tests read a[3]. An unknown name
        // passes with 3, gets no mode and is refused by SetupTest.
        const size_t needed = test == "Single Channel Chase" ? 5
                              : std::find(testNames().begin(), testNames().end(), test) !=
                                      testNames().end()
                                  ? 4
                                  : 3;
        if (a.size() < needed) {
            return fail("\"" + test + "\" needs " + std::to_string(needed) + " arguments");
        }
        Json::Value config(Json::objectValue);
        int interval = 0;
        if (!readInt(a[0], 10, interval)) {
            return fail("update interval \"" + a[0] + "\" is not a number");
        }
        config["enabled"] = 1;
        config["cycleMS"] = interval;
        config["colorPattern"] = "";

        // Returns the subMode suffix and fills in the matching pattern, six hex digits per step.
        // R-G-B is FF0000, 00FF00, 0000FF; "All" appends FFFFFF and "None" appends 000000, so
        // R-G-B-All-None has five steps and 30 digits. Any other text counts as R-G-B.
        auto code = [](const std::string& type, std::string& pattern) {
            if (type == "R-G-B-All") {
                pattern = "FF000000FF000000FFFFFFFF";
                return std::string("RGBA");
            }
            if (type == "R-G-B-None") {
                pattern = "FF000000FF000000FF000000";
                return std::string("RGBN");
            }
            if (type == "R-G-B-All-None") {
                pattern = "FF000000FF000000FFFFFFFF000000";
                return std::string("RGBAN");
            }
            pattern = "FF000000FF000000FF";
            return std::string("RGB");
        };
        if (test == "RGB Chase" || test == "RGB Cycle") {
            const std::string kind = test == "RGB Chase" ? "RGBChase" : "RGBCycle";
            std::string pattern;
            const std::string c = code(a[3], pattern);
            config["mode"] = kind;
            // For example, an RGB Chase with R-G-B-All-None becomes "RGBChase-RGBAN".
            config["subMode"] = kind + "-" + c;
            config["colorPattern"] = pattern;
        } else if (test == "Custom Chase" || test == "Custom Cycle") {
            const std::string kind = test == "Custom Chase" ? "RGBChase" : "RGBCycle";
            config["mode"] = kind;
            config["subMode"] = kind + "-RGBCustom";
            config["colorPattern"] = a[3];
        } else if (test == "RGB Single Color") {
            int v = 0;
            // substr(1) drops the leading '#', and would throw on an empty string, hence the test
            // before it. A lone '#' leaves no digits and is refused by readInt.
            if (a[3].empty() || !readInt(a[3].substr(1), 16, v)) {
                return fail("color \"" + a[3] + "\" is not a color");
            }
            config["mode"] = "RGBFill";
            // Splits the number into bytes from the top: "#FF8000" gives 255, 128 and 0.
            config["color1"] = (v >> 16) & 0xFF;
            config["color2"] = (v >> 8) & 0xFF;
            config["color3"] = v & 0xFF;
        } else if (test == "Single Channel Chase") {
            int value = 0, size = 0;
            if (!readInt(a[3], 10, value) || !readInt(a[4], 10, size)) {
                return fail("chase value and size must be numbers");
            }
            config["mode"] = "SingleChase";
            config["chaseValue"] = value;
            config["chaseSize"] = size;
        } else if (test == "Single Channel Fill") {
            int value = 0;
            if (!readInt(a[3], 10, value)) {
                return fail("value \"" + a[3] + "\" is not a number");
            }
            // Reuses the three-colour fill with one value for all three colours, so no pattern
            // class of its own is needed.
            config["mode"] = "RGBFill";
            config["color1"] = value;
            config["color2"] = value;
            config["color3"] = value;
        } else if (test == "Output Specific") {
            int type = 0;
            if (!readInt(a[3], 10, type)) {
                return fail("test type \"" + a[3] + "\" is not a number");
            }
            config["mode"] = "Outputs";
            // The third argument is the output selection here, such as "--ALL--"; it is also
            // stored as channelSet below, like the range of the other tests.
            config["outputs"] = a[2];
            config["type"] = type;
        }
        config["channelSet"] = a[2];
        config["channelSetType"] = "channelRange";
        if (!ChannelTester::INSTANCE.SetupTest(config)) {
            return fail("test \"" + test + "\" could not be started");
        }
        return std::unique_ptr<Result>(new Result("Started"));
    }
};

// Succeeds even when no test runs. With a pattern present, the call blocks for the pause in
// SetupTest.
class StopTestingCommand : public Command {
public:
    StopTestingCommand() : Command("Test Stop") {}
    std::unique_ptr<Result> run(const std::vector<std::string>&) override {
        ChannelTester::INSTANCE.StopTest();
        return std::unique_ptr<Result>(new Result("Stopped"));
    }
};

} // namespace

ChannelTester::ChannelTester() {
    LogExcess(VB_CHANNELOUT, "ChannelTester::ChannelTester()\n");
}

ChannelTester::~ChannelTester() {
    LogExcess(VB_CHANNELOUT, "ChannelTester::~ChannelTester()\n");
    // Waits for an OverlayTestData call in progress, so the pattern is not deleted while it is
    // being used.
    std::lock_guard<std::mutex> lock(testLock);
    deletePatternLocked();
}

// The caller must hold testLock. Works without a pattern too, and keeps active in step with the
// pointer.
void ChannelTester::deletePatternLocked() {
    delete testPattern;
    testPattern = nullptr;
    active = false;
}

// The caller must hold testLock and have removed the old pattern, since this overwrites the
// pointer without deleting it. Takes ownership; nullptr leaves the tester inactive.
void ChannelTester::setPatternLocked(TestPatternBase* pattern) {
    testPattern = pattern;
    active = pattern != nullptr;
}

// Returns 1 only when a pattern was initialised; a disable, an unknown mode and a failed Init all
// return 0. The config is stored in each of these cases.
int ChannelTester::SetupTest(const Json::Value& config) {
    int result = 0;
    {
        std::unique_lock<std::mutex> lock(testLock);
        if (TestConfigInt(config, "enabled", 0) == 0) {
            if (testPattern) {
                testPattern->testEnabled = 0;
                // Taken under the lock, to tell after the pause whether another thread has started
                // a test. If it is 7 here and a start makes it 8 meanwhile, the delete below is
                // skipped and the new test goes on.
                const uint64_t disabled = generation;
                // Sleeping with the lock held would stall OverlayTestData, and with it the thread
                // that calls it, for the whole pause.
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(kDisablePauseMS));
                lock.lock();
                // A set-up during the pause owns whatever is active now.
                if (generation == disabled) {
                    deletePatternLocked();
                }
            }
        } else {
            const std::string mode = modeOf(config);
            // A new mode needs another class, so the old pattern goes first. With the same mode
            // the existing object is kept and only initialised again.
            if (testPattern && testPattern->patternName != mode) {
                deletePatternLocked();
            }
            if (!testPattern) {
                setPatternLocked(createPattern(mode));
            }
            if (testPattern) {
                if (testPattern->Init(config)) {
                    result = 1;
                    generation++;
                } else {
                    // Also removes a pattern that was running before this call, so a rejected
                    // config never leaves a half-initialised test active.
                    deletePatternLocked();
                }
            }
        }
    }
    // testLock was released at the end of the block above, so the two locks are never held
    // together here, and GetConfig need not wait for a pattern that is drawing.
    std::lock_guard<std::mutex> lock(configLock);
    testConfig = oneLine(config);
    return result;
}

// Unparsable text returns 0 and changes neither the pattern nor the stored config. As a disable
// returns 0 too, HandlePost parses the body itself to tell the two apart.
int ChannelTester::SetupTest(std::string configText) {
    LogDebug(VB_CHANNELOUT, "ChannelTester::SetupTest()\n");
    LogDebug(VB_CHANNELOUT, "     %s\n", TestLogText(configText).c_str());
    Json::Value config;
    if (!LoadJsonFromString(configText, config)) {
        LogErr(VB_CHANNELOUT, "Error parsing Test Pattern config string: '%s'\n",
               TestLogText(configText).c_str());
        return 0;
    }
    return SetupTest(config);
}

void ChannelTester::StopTest() {
    Json::Value config(Json::objectValue);
    config["enabled"] = 0;
    SetupTest(config);
}

bool ChannelTester::Testing() {
    return active;
}

std::string ChannelTester::GetConfig() {
    // After a stop or a failed start, testConfig still holds that request's config; the idle text
    // is reported instead.
    if (!active) {
        return kIdleConfig;
    }
    std::lock_guard<std::mutex> lock(configLock);
    return testConfig;
}

void ChannelTester::OverlayTestData(char* channelData) {
    LogExcess(VB_CHANNELOUT, "ChannelTester::OverlayTestData()\n");
    // Held while the pattern writes, so that SetupTest can neither delete nor re-initialise it
    // midway. A slow pattern therefore delays set-ups. Without a pattern the data stay as they
    // are.
    std::lock_guard<std::mutex> lock(testLock);
    if (testPattern) {
        testPattern->OverlayTestData(channelData);
    }
}

void ChannelTester::RegisterCommands() {
    CommandManager::INSTANCE.addCommand(new StartTestingCommand());
    CommandManager::INSTANCE.addCommand(new StopTestingCommand());
}

// The number of path pieces alone selects the answer: 2 for the current config, 3 for the test
// names, 4 for the arguments of the test named by the last piece. Other counts get a JSON null.
ChannelTester::Answer ChannelTester::HandleGet(const std::vector<std::string>& pieces) {
    Answer answer;
    if (pieces.size() == 2) {
        Json::Value v(Json::objectValue);
        Json::Value config;
        // The config is kept as text, so it is parsed again here to appear as a nested object
        // rather than a quoted string.
        LoadJsonFromString(GetConfig(), config);
        v["config"] = config;
        v["Status"] = "OK";
        v["respCode"] = 200;
        v["Message"] = "";
        answer.body = oneLine(v);
    } else if (pieces.size() == 3) {
        Json::Value names(Json::arrayValue);
        for (const auto& n : testNames()) {
            names.append(n);
        }
        answer.body = oneLine(names);
    } else if (pieces.size() == 4) {
        Json::Value args;
        if (!testArgs(pieces[3], args)) {
            answer.status = 400;
            answer.contentType = "text/plain";
            answer.body = "Test Pattern " + pieces[3] + " not found";
            return answer;
        }
        Json::Value v(Json::objectValue);
        v["args"] = args;
        answer.body = oneLine(v);
    } else {
        answer.body = oneLine(Json::Value());
    }
    return answer;
}

ChannelTester::Answer ChannelTester::HandlePost(const std::string& body) {
    Answer answer;
    Json::Value config;
    if (!LoadJsonFromString(body, config)) {
        // The running test is left as it is: a garbled request changes nothing.
        LogErr(VB_CHANNELOUT, "Error parsing Test Pattern config string: '%s'\n",
               TestLogText(body).c_str());
        answer.status = 400;
        answer.body = statusAnswer(400, "Unable to parse the test configuration");
        return answer;
    }
    // The result is 0 for a failed start as well as for a disable; both are answered with 200 and
    // "Test Mode Deactivated".
    const int result = SetupTest(config);
    answer.body = statusAnswer(200, result ? "Test Mode Activated" : "Test Mode Deactivated");
    return answer;
}

std::shared_ptr<httpserver::http_response> ChannelTester::render_GET(
    const httpserver::http_request& req) {
    Answer a = HandleGet(req.get_path_pieces());
    return std::make_shared<httpserver::string_response>(a.body, a.status, a.contentType);
}

std::shared_ptr<httpserver::http_response> ChannelTester::render_POST(
    const httpserver::http_request& req) {
    Answer a = HandlePost(req.get_content());
    return std::make_shared<httpserver::string_response>(a.body, a.status, a.contentType);
}
