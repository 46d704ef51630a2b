// The real rixd against a real broker: it announces itself retained, plays a
// playlist started over MQTT with its status messages, runs commands sent
// over MQTT, lights an MQTT output from the show, comes back by itself when
// the broker restarts mid-show without the show noticing, and leaves
// "ready" 0 behind when it stops.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "MqttTestBroker.h"
#include "mseq/MSEQFile.h"
#include "test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStepMS = 25;
constexpr uint32_t kFrames = 240; // 6 s
const std::string kBase = "home/morvek/player/stage1";

pid_t startRixd(const std::string& media, const std::string& logFile) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("MEDIADIR", media.c_str(), 1);
        execl(RIXD_BINARY, RIXD_BINARY, "-f", (char*)nullptr);
        _exit(127);
    }
    return pid;
}

// The exit status, or -1 after SIGKILL when it does not end within 10 s.
int stopRixd(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

} // namespace

TEST(RixdMqtt, ShowDrivenOverMQTTSurvivesABrokerRestart) {
    TempDir media;
    chmod(media.path().c_str(), 0755);
    TestBroker broker(media.path());
    ASSERT_TRUE(broker.Start());
    for (const char* d : {"/config", "/sequences", "/playlists"}) {
        mkdir((media.path() + d).c_str(), 0755);
    }
    WriteFile(media / "settings",
              "HTTPPort = \"" + std::to_string(FreeLoopbackPort()) + "\"\n"
              "MQTTHost = \"127.0.0.1\"\n"
              "MQTTPort = \"" + std::to_string(broker.Port()) + "\"\n"
              "MQTTPrefix = \"home\"\n"
              "HostName = \"stage1\"\n"
              "MQTTFrequency = \"1\"\n");
    {
        // Channel 1 counts the frames (mod 250, never 0), so every frame
        // changes the light.
        std::unique_ptr<MSEQFile> f(MSEQFile::createMSEQFile(media / "sequences/show.mseq", 2,
                                                             MSEQFile::CompressionType::zstd, 1));
        ASSERT_NE(f, nullptr);
        f->seqNumPeriods = kFrames;
        f->seqChannelCount = 3;
        f->seqStepTime = kStepMS;
        ASSERT_TRUE(f->writeHeader());
        for (uint32_t fr = 0; fr < kFrames; ++fr) {
            uint8_t frame[3] = {(uint8_t)(fr % 250 + 1), (uint8_t)(fr / 250), 7};
            f->addFrame(fr, frame);
        }
        ASSERT_TRUE(f->finalize());
    }
    WriteFile(media / "playlists/bar.json",
              R"({"name": "bar", "mainPlaylist": [{"type": "sequence", "sequenceName": "show.mseq"}]})");
    WriteFile(media / "config/co-other.json",
              R"({"channelOutputs": [{"type": "MQTT", "enabled": 1, "startChannel": 1,
                  "channelCount": 3, "topic": "lights/porch", "channelType": "RGB"}]})");

    Observer all(broker.Port(), "#");
    ASSERT_TRUE(all.WaitConnected());
    const std::string log = media / "rixd.out";
    pid_t pid = startRixd(media.path(), log);
    ASSERT_GT(pid, 0);

    ASSERT_TRUE(all.WaitForPayload(kBase + "/ready", "1", 10000)) << ReadFile(log);
    {
        // Retained: exactly the four announcements.
        Observer late(broker.Port(), "#");
        ASSERT_TRUE(late.WaitConnected());
        ASSERT_TRUE(late.WaitFor([](const ObservedMessage& m) { return m.topic == kBase + "/version"; },
                                 3000));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::set<std::string> retained;
        for (const auto& m : late.Messages()) {
            if (m.retain) { // not what is published live meanwhile
                retained.insert(m.topic);
            }
        }
        std::set<std::string> allowed{kBase + "/ready", kBase + "/version", kBase + "/branch",
                                      kBase + "/warnings"};
        for (const auto& t : retained) {
            EXPECT_TRUE(allowed.count(t)) << t;
        }
        EXPECT_TRUE(retained.count(kBase + "/ready"));
    }

    // Commands over MQTT: the JSON object form.
    all.Publish(kBase + "/set/command",
                R"({"command": "MQTT", "args": ["answers/one", "pong"]})");
    EXPECT_TRUE(all.WaitForPayload("answers/one", "pong", 5000)) << ReadFile(log);

    // Start "bar" over MQTT.
    auto started = Clock::now();
    all.Publish(kBase + "/set/playlist/bar/start", "0");
    ASSERT_TRUE(all.WaitForPayload(kBase + "/status", "playing", 5000)) << ReadFile(log);
    EXPECT_TRUE(all.WaitForPayload(kBase + "/playlist/name/status", "bar", 3000));
    EXPECT_TRUE(all.WaitFor(
        [](const ObservedMessage& m) { return m.topic == kBase + "/playlist/sectionPosition/status"; },
        3000));
    EXPECT_TRUE(all.WaitFor([](const ObservedMessage& m) { return m.topic == "lights/porch"; }, 3000));

    // Mid-show the broker restarts.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    broker.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(broker.Start());
    Observer after(broker.Port(), "#");
    ASSERT_TRUE(after.WaitConnected());
    // Back within seconds: the light goes on again, "ready" 1 is retained
    // again and "/set/" topics work again (their subscriptions may still be
    // on their way when the first light arrives).
    EXPECT_TRUE(after.WaitFor([](const ObservedMessage& m) { return m.topic == "lights/porch"; }, 8000))
        << ReadFile(log);
    ObservedMessage got;
    Observer lateReady(broker.Port(), kBase + "/ready");
    EXPECT_TRUE(lateReady.WaitForPayload(kBase + "/ready", "1", 3000, &got)) << ReadFile(log);
    EXPECT_TRUE(got.retain);
    bool answered = false;
    for (int i = 0; i < 30 && !answered; ++i) {
        // "MQTT" with the arguments "echo" and the payload.
        after.Publish(kBase + "/set/command/MQTT/echo", "again");
        answered = after.WaitForPayload("echo", "again", 100);
    }
    EXPECT_TRUE(answered) << ReadFile(log);
    EXPECT_TRUE(after.WaitFor([](const ObservedMessage& m) { return m.topic == kBase + "/playlist_details"; },
                              5000));

    // The show kept its time: it ends when its frames say, not later.
    ASSERT_TRUE(after.WaitForPayload(kBase + "/status", "idle", 10000)) << ReadFile(log);
    auto played = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    EXPECT_LT(played, (int64_t)(kFrames * kStepMS) + 1500);
    // The light's values after the restart come in frame order, up to the
    // last frame; the blank after the show may follow.
    auto light = after.On("lights/porch");
    if (!light.empty() && light.back().payload == "0,0,0") {
        light.pop_back();
    }
    ASSERT_FALSE(light.empty());
    EXPECT_EQ(light.back().payload, std::to_string((kFrames - 1) % 250 + 1) + ",0,7");
    int last = 0;
    for (const auto& m : light) {
        int v = atoi(m.payload.c_str());
        EXPECT_GT(v, last) << m.payload;
        last = v;
    }

    EXPECT_EQ(stopRixd(pid), 0) << ReadFile(log);
    Observer end(broker.Port(), kBase + "/ready");
    EXPECT_TRUE(end.WaitForPayload(kBase + "/ready", "0", 3000, &got));
    EXPECT_TRUE(got.retain);
    std::string text = ReadFile(log);
    EXPECT_EQ(text.find("ERROR: AddressSanitizer"), std::string::npos) << text;
}
