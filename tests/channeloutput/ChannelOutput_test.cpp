/*
 * Tests the base channel output and its threaded variant through small subclasses that replace the
 * device. A frame given to SendData is handed to a send thread, which passes it to RawSendData;
 * the recording subclass stores it there under a mutex, and the test thread polls until it shows
 * up. The send thread exists from Init to Close, so settings must be in place before Init. Thread
 * lifetime is checked from outside, by counting thread names in /proc.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "channeloutput/ChannelOutput.h"
#include "channeloutput/ThreadedChannelOutput.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "log.h"

namespace {

// How many threads of this process carry `name`.
int threadsNamed(const std::string& name) {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) {
        ADD_FAILURE() << "no /proc/self/task";
        return -1;
    }
    while (struct dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::string comm = GetFileContents(std::string("/proc/self/task/") + e->d_name + "/comm");
        // The kernel ends comm with a newline, which would defeat the comparison. It also cuts
        // names to 15 characters, so a longer `name` could not match.
        comm.erase(std::remove(comm.begin(), comm.end(), '\n'), comm.end());
        count += comm == name;
    }
    closedir(tasks);
    return count;
}

class PlainOutput : public ChannelOutput {
public:
    using ChannelOutput::ChannelOutput;
    int SendData(unsigned char*) override { return 0; }
    void GetRequiredChannelRanges(const std::function<void(int, int)>&) override {}
};

TEST(ChannelOutput, InitReadsTypeAndNoneCount) {
    PlainOutput o(4, 0xFFFFFFFFu);
    EXPECT_EQ(o.Init(LoadJsonFromString("{\"type\": \"X\"}")), 1);
    EXPECT_EQ(o.outputType, "X");
    EXPECT_EQ(o.channelCount, 0u);
    EXPECT_EQ(o.startChannel, 4u);
    EXPECT_NE(o.GetOutputType().find("PlainOutput"), std::string::npos);
    EXPECT_FALSE(o.SupportsTesting());
}

// The first four columns are enabled, type, start channel and channel count, with 0, 1 and 1
// standing in for an absent enabled, start or count. Then come the keys as name=value in
// alphabetical order. A config without a type leaves the buffer as it was.
TEST(ChannelOutput, ConvertToCSV) {
    PlainOutput o(0, 1);
    char out[256] = "untouched";
    o.ConvertToCSV(LoadJsonFromString("{\"type\": \"X\", \"startChannel\": 5}"), out);
    EXPECT_STREQ(out, "0,X,5,1,startChannel=5;type=X");
    o.ConvertToCSV(LoadJsonFromString(
                       "{\"type\": \"Y\", \"enabled\": 1, \"channelCount\": 3, \"b\": true}"),
                   out);
    EXPECT_STREQ(out, "1,Y,1,3,b=true;channelCount=3;enabled=1;type=Y");
    strcpy(out, "untouched");
    o.ConvertToCSV(LoadJsonFromString("{\"startChannel\": 5}"), out);
    EXPECT_STREQ(out, "untouched");
}

TEST(ChannelOutput, BaseGpioErrorsAreLoggedAndInitSucceeds) {
    SetLogFile("", true);
    PlainOutput o(0, 8);
    ::testing::internal::CaptureStdout();
    // Init must return 1 whatever the list holds, even an entry that is a bare number. P9-14 is an
    // input with value 1 and must not be mentioned in the log.
    int rc = o.Init(LoadJsonFromString(R"({"type": "X", "base": {"gpios": [
        {"pin": "P9-12", "mode": "gpio", "direction": "up"},
        {"pin": "P9-13", "mode": "gpio", "direction": "out", "value": 2},
        {"pin": "P9-14", "mode": "gpio", "direction": "in", "value": 1},
        {"pin": "P9-15"},
        {"pin": "P9-16", "mode": "pruout"},
        7]}})"));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("Invalid pin direction of 'up' on GPIO pin P9-12\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Invalid pin value of '2' on GPIO pin P9-13\n"), std::string::npos);
    EXPECT_EQ(out.find("P9-14"), std::string::npos);
}

class RecordingThreaded : public ThreadedChannelOutput {
public:
    RecordingThreaded(unsigned int s, unsigned int c, bool doubleBuffer, int wait)
        : ThreadedChannelOutput(s, c) {
        useDoubleBuffer = doubleBuffer;
        maxWait = wait;
    }
    // Close has to run here, while this class is still whole: the send thread calls the overrides
    // below and uses `lock` and `frames`, which are gone by the time a base destructor runs. Tests
    // that closed already make this a second Close.
    ~RecordingThreaded() override { Close(); }
    void RawSendData(unsigned char* data) override {
        std::lock_guard<std::mutex> l(lock);
        frames.push_back(std::vector<unsigned char>(data, data + channelCount));
    }
    void WaitTimedOut() override { ++timeouts; }
    void GetRequiredChannelRanges(const std::function<void(int, int)>&) override {}
    size_t frameCount() {
        std::lock_guard<std::mutex> l(lock);
        return frames.size();
    }
    // Polls for about a second at most (500 times 2 ms) and returns as soon as the count is
    // reached.
    bool waitForFrames(size_t n) {
        for (int i = 0; i < 500 && frameCount() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return frameCount() >= n;
    }
    std::mutex lock;
    std::vector<std::vector<unsigned char>> frames;
    std::atomic<int> timeouts{0};
};

TEST(ThreadedChannelOutput, FramesReachTheSendThread) {
    for (bool doubleBuffer : {false, true}) {
        RecordingThreaded o(0, 4, doubleBuffer, 0);
        ASSERT_EQ(o.Init(LoadJsonFromString("{\"type\": \"T\"}")), 1);
        unsigned char frame[4] = {1, 2, 3, 4};
        for (int i = 0; i < 20; ++i) {
            frame[0] = (unsigned char)i;
            // Counted before the hand-over, since a quick send thread may record the frame before
            // SendData returns. Waiting for each frame keeps the next one from replacing it
            // unsent.
            size_t before = o.frameCount();
            o.SendData(frame);
            ASSERT_TRUE(o.waitForFrames(before + 1)) << "frame " << i << " lost";
        }
        std::lock_guard<std::mutex> l(o.lock);
        EXPECT_EQ(o.frames.back(), (std::vector<unsigned char>{19, 2, 3, 4}));
    }
}

TEST(ThreadedChannelOutput, CloseSendsWaitingFrameAndTimeoutsFire) {
    RecordingThreaded o(0, 2, true, 5);
    ASSERT_EQ(o.Init(LoadJsonFromString("{\"type\": \"T\"}")), 1);
    for (int i = 0; i < 500 && o.timeouts < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GE(o.timeouts, 2);
    // The final (blanking) frame handed over right before the stop goes out.
    unsigned char blank[2] = {0, 0};
    size_t before = o.frameCount();
    o.SendData(blank);
    o.Close();
    // Exactly one more: Close follows without a wait, and the frame must be neither dropped nor
    // sent twice.
    EXPECT_EQ(o.frameCount(), before + 1);
    EXPECT_EQ(o.StopOutputThread(), -1); // nothing left to stop
}

// The threads carry names of their own, and each is gone once it has been
// stopped: joined, not left to end on its own.
TEST(ThreadedChannelOutput, SendAndChannelOutputThreadsAreNamedAndJoined) {
    {
        RecordingThreaded o(0, 2, false, 0);
        ASSERT_EQ(o.Init(LoadJsonFromString("{\"type\": \"T\"}")), 1);
        EXPECT_EQ(threadsNamed("OutputSend"), 1);
        o.Close();
        // Counted with no grace period, so a thread that was told to stop but not joined could
        // still be listed.
        EXPECT_EQ(threadsNamed("OutputSend"), 0);
    }
    // The second round shows that the thread can be started again after a stop. Start reports
    // success as 1, stop as 0.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(StartChannelOutputThread(), 1);
        EXPECT_EQ(threadsNamed("ChannelOutput"), 1) << "round " << round;
        ASSERT_EQ(StopChannelOutputThread(), 0);
        EXPECT_EQ(threadsNamed("ChannelOutput"), 0) << "round " << round;
    }
}

TEST(ThreadedChannelOutput, StopWithoutThread) {
    RecordingThreaded o(0, 2, false, 0);
    EXPECT_EQ(o.StopOutputThread(), -1);
    EXPECT_EQ(o.Close(), 1);
}

} // namespace
