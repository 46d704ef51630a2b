// Twinkly entries (type 8) against a device of the test's own in namespace
// B: the log-in over HTTP (order, bodies, headers), the fragments on UDP
// 7777 byte for byte with the token in every header, switching off at stop,
// the back-off after a failed log-in, and a log that never shows the token.

#include <sys/stat.h>

#include <map>

#include "NetOutputTest.h"
#include "TwinklyDevice.h"
#include "channeloutput/Twinkly.h"
#include "settings.h"

namespace {

const char* kB = NetNamespacePair::kAddressB;
const std::vector<uint8_t> kTokenBytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

std::string twinklyEntry(int startChannel, int channelCount) {
    return R"({"type": 8, "description": "window", "startChannel": )" +
           std::to_string(startChannel) + R"(, "channelCount": )" + std::to_string(channelCount) +
           R"(, "address": ")" + kB + "\"}";
}

class TwinklyTest : public NetOutputTest {
protected:
    void SetUp() override {
        NetOutputTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        std::string tmpl = ::testing::TempDir() + "/rixtwinklyXXXXXX";
        dir = mkdtemp(&tmpl[0]);
        // Everything logged, to a file, to look for the token in.
        logFile = dir + "/rixd.log";
        SetLogFile(logFile, false);
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_EXCESS);
        device = std::make_unique<TwinklyDevice>(pair->b, kB);
        ASSERT_TRUE(device->ok());
        udp = receiver(kTwinklyPort);
    }
    void TearDown() override {
        NetOutputTest::TearDown(); // the output, and with it its entries, first
        SetLogFile("", true);
        device.reset();
        if (!dir.empty()) {
            std::string log = GetFileContents(logFile);
            EXPECT_EQ(log.find(TwinklyDevice::kToken), std::string::npos) << "token in the log";
            ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
    }
    TwinklyOutputData& entry() { return *static_cast<TwinklyOutputData*>(output->outputs[0].get()); }

    // A frame's fragments: each header is version 3, the token's first 8
    // bytes (or zeros), two zero bytes and the fragment number, then up to
    // 900 of the entry's channels.
    void expectFragments(int startChannel, int channelCount, bool withToken) {
        size_t count = (size_t)(channelCount + 899) / 900;
        auto got = receiveDatagrams(udp, count);
        ASSERT_EQ(got.size(), count);
        for (size_t p = 0; p < count; ++p) {
            std::vector<uint8_t> expected = {3};
            if (withToken) {
                expected.insert(expected.end(), kTokenBytes.begin(), kTokenBytes.end());
            } else {
                expected.insert(expected.end(), 8, 0);
            }
            expected.insert(expected.end(), {0, 0, (uint8_t)p});
            size_t length = std::min<size_t>(900, (size_t)channelCount - p * 900);
            auto data = channelBytes((size_t)startChannel - 1 + p * 900, length);
            expected.insert(expected.end(), data.begin(), data.end());
            EXPECT_EQ(got[p].bytes, expected) << "fragment " << p << " of " << channelCount;
        }
    }

    std::string dir;
    std::string logFile;
    std::unique_ptr<TwinklyDevice> device;
    int udp = -1;
};

void expectLogIn(const std::vector<HttpRequest>& r, size_t at, bool tokenBefore) {
    ASSERT_GE(r.size(), at + 3);
    const std::string agent = std::string("RIX/") + getRixVersionTriplet();
    const HttpRequest& login = r[at];
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(login.path, "/xled/v1/login");
    EXPECT_EQ(login.header("content-type"), "application/json");
    EXPECT_EQ(login.header("accept"), "application/json");
    EXPECT_EQ(login.header("user-agent"), agent);
    EXPECT_EQ(login.has("x-auth-token"), tokenBefore);
    Json::Value body;
    ASSERT_TRUE(LoadJsonFromString(login.body, body)) << login.body;
    ASSERT_TRUE(body["challenge"].isString());
    std::string challenge = body["challenge"].asString();
    EXPECT_EQ(challenge.size(), 44u);
    EXPECT_EQ(base64Decode(challenge).size(), 32u);
    EXPECT_EQ(login.body, "{\"challenge\": \"" + challenge + "\"}");

    const HttpRequest& verify = r[at + 1];
    EXPECT_EQ(verify.method, "POST");
    EXPECT_EQ(verify.path, "/xled/v1/verify");
    EXPECT_EQ(verify.body, "");
    EXPECT_EQ(verify.header("x-auth-token"), TwinklyDevice::kToken);
    EXPECT_EQ(verify.header("user-agent"), agent);

    const HttpRequest& rt = r[at + 2];
    EXPECT_EQ(rt.method, "POST");
    EXPECT_EQ(rt.path, "/xled/v1/led/mode");
    EXPECT_EQ(rt.body, "{\"mode\": \"rt\"}");
    EXPECT_EQ(rt.header("content-type"), "application/json");
    EXPECT_EQ(rt.header("x-auth-token"), TwinklyDevice::kToken);
}

void expectOff(const HttpRequest& off) {
    EXPECT_EQ(off.method, "POST");
    EXPECT_EQ(off.path, "/xled/v1/led/mode");
    EXPECT_EQ(off.body, "{\"mode\": \"off\"}");
    EXPECT_EQ(off.header("x-auth-token"), TwinklyDevice::kToken);
}

TEST_F(TwinklyTest, LogsInSendsTokenedFragmentsAndSwitchesOff) {
    for (int count : {900, 901, 1801}) {
        SCOPED_TRACE(count);
        device->clear();
        const int first = 101;
        start(twinklyEntry(first, count));
        EXPECT_TRUE(device->requests().empty()) << "no traffic before output starts";
        output->StartingOutput();
        ASSERT_NO_FATAL_FAILURE(expectLogIn(device->requests(), 0, false));
        EXPECT_EQ(device->requests().size(), 3u);
        // The first frame after the log-in carries the token.
        frame();
        ASSERT_NO_FATAL_FAILURE(expectFragments(first, count, true));
        for (auto& c : channels) {
            c = (uint8_t)(c + 5);
        }
        frame();
        ASSERT_NO_FATAL_FAILURE(expectFragments(first, count, true));
        output->StoppingOutput();
        auto r = device->requests();
        ASSERT_EQ(r.size(), 4u);
        expectOff(r[3]);
    }

    // Stop then start: a fresh log-in, without the old token.
    output->StartingOutput();
    auto r = device->requests();
    ASSERT_NO_FATAL_FAILURE(expectLogIn(r, 4, false));

    // Every 576,000 frames the log-in runs again, within the frame.
    entry().frameCounter = kTwinklyReloginFrames;
    frame();
    r = device->requests();
    ASSERT_NO_FATAL_FAILURE(expectLogIn(r, 7, true));
    EXPECT_EQ(entry().frameCounter, 0u);
    ASSERT_NO_FATAL_FAILURE(expectFragments(101, 1801, true));
    output->StoppingOutput();

    int first = -1;
    int last = -1;
    entry().GetRequiredChannelRange(first, last);
    EXPECT_EQ(first, 100);
    EXPECT_EQ(last, 1900);
    EXPECT_NE(GetFileContents(logFile).find("resp: "), std::string::npos) << "answers logged";
}

// A device that answers pings but not HTTP: frames go on without a token,
// and the log-in is tried again once a minute, not every frame.
TEST_F(TwinklyTest, AFailedLogInIsRetriedOnceAMinuteWhileFramesGoOn) {
    device->setAnswering(false);
    start(twinklyEntry(1, 1000));
    output->StartingOutput();
    EXPECT_EQ(device->connections(), 3); // login, verify, rt: each hung up on
    EXPECT_TRUE(entry().loginFailed);
    for (int f = 0; f < 5; ++f) {
        frame();
        ASSERT_NO_FATAL_FAILURE(expectFragments(1, 1000, false));
    }
    entry().frameCounter = kTwinklyReloginFrames; // the periodic log-in is due too
    frame();
    ASSERT_NO_FATAL_FAILURE(expectFragments(1, 1000, false));
    EXPECT_EQ(device->connections(), 3);

    // A minute later: one attempt, then quiet again.
    entry().loginRetryAtMS = 0;
    frame();
    EXPECT_EQ(device->connections(), 6);
    frame();
    EXPECT_EQ(device->connections(), 6);
    receiveDatagrams(udp, 4);

    // The device answers again: the next attempt logs in, and that frame
    // already carries the token.
    device->setAnswering(true);
    device->clear();
    entry().loginRetryAtMS = 0;
    frame();
    ASSERT_NO_FATAL_FAILURE(expectLogIn(device->requests(), 0, false));
    EXPECT_FALSE(entry().loginFailed);
    ASSERT_NO_FATAL_FAILURE(expectFragments(1, 1000, true));
}

// With "deDuplicate" every unchanged fragment is refreshed after ten
// skipped frames, not only the first; a changed one goes out at once.
TEST_F(TwinklyTest, DeDuplicationRefreshesEveryFragment) {
    Json::Value config = parseJson(twinklyEntry(1, 1801));
    config["deDuplicate"] = 1;
    start(SaveJsonToString(config));
    output->StartingOutput();
    std::map<int, int> perFragment;
    for (int f = 0; f < 12; ++f) {
        frame();
        for (const auto& d : receiveDatagrams(udp, f == 0 || f == 11 ? 3 : 0, 200, 20)) {
            ASSERT_GE(d.bytes.size(), kTwinklyHeaderSize);
            ++perFragment[d.bytes[11]];
        }
    }
    EXPECT_EQ(perFragment, (std::map<int, int>{{0, 2}, {1, 2}, {2, 2}}));
    channels[1000] ^= 0xFF; // fragment 1
    frame();
    auto got = receiveDatagrams(udp, 1, 1000, 50);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes[11], 1);
    output->StoppingOutput();
}

} // namespace
