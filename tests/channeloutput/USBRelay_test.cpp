// The USB relay output against a pseudo-terminal, with a test thread as the
// board: mask bytes per frame, the ICStation start-up exchange, and ports
// that fail, fill up or vanish.

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FakeSerialPort.h"
#include "SerialTestPort.h"
#include "SerialTestUtil.h"
#include "channeloutput/USBRelayOutput.h"

namespace {

// The board's pauses shortened; the exchange itself is unchanged.
class QuickRelay : public USBRelayOutput {
public:
    // The pauses are set after the base constructor and before Init, which runs the exchange. The
    // 300 ms also bound how long the case with a silent board takes.
    QuickRelay(unsigned start, unsigned count) : USBRelayOutput(start, count) {
        settleMS = 10;
        answerMS = 300;
    }
};

// The same over a recording port.
class FakePortRelay : public QuickRelay {
public:
    // The port belongs to the test and must outlive the relay, so the test declares it first.
    FakePortRelay(unsigned start, unsigned count, SerialPortIO* port) : QuickRelay(start, count) {
        io = port;
    }
};

// `device` is the name below /dev, such as "pts/4". `count` may differ from the count given to the
// constructor, which the ICStation test uses: 2 configured, 8 constructed.
Json::Value Config(const std::string& type, const std::string& device, int count) {
    Json::Value c;
    c["type"] = "USBRelay";
    c["enabled"] = 1;
    c["subType"] = type;
    c["device"] = device;
    c["channelCount"] = count;
    return c;
}

std::pair<int, int> Range(USBRelayOutput& out) {
    // Stays at -1, -1 if the output reports no range, which no expected range equals.
    std::pair<int, int> r{-1, -1};
    out.GetRequiredChannelRanges([&](int a, int b) { r = {a, b}; });
    return r;
}

TEST(USBRelay, OneMaskBytePerEightRelays) {
    // Any non-zero channel switches its relay on, and the first relay is the lowest bit: channels
    // one and eight give 0x01 + 0x80 = 0x81. The ninth relay starts a second byte, so nine relays
    // all on give 0xFF 0x01.
    struct Case {
        const char* what;
        std::vector<uint8_t> channels;
        std::vector<uint8_t> wire;
    } cases[] = {
        {"first and last of eight", {255, 0, 0, 0, 0, 0, 0, 1}, {0x81}},
        {"ten relays, nine and ten in the second byte",
         {0, 0, 0, 0, 0, 0, 0, 0, 7, 9},
         {0x00, 0x03}},
        {"all on", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {0xFF, 0x01}},
        {"one relay off", {0}, {0x00}},
    };
    LogCapture log(LOG_LEVEL_WARN);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SerialTestPort port;
        ASSERT_TRUE(port.ok());
        int n = (int)c.channels.size();
        USBRelayOutput out(0, (unsigned)n);
        ASSERT_TRUE(out.Init(Config("Bit", port.deviceName, n)));
        EXPECT_EQ(Range(out), std::make_pair(0, n - 1));
        std::vector<uint8_t> frame = c.channels;
        // The second round shows that an unchanged frame is written again in full.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(out.SendData(frame.data()), n);
            EXPECT_EQ(port.Read(c.wire.size()), c.wire);
        }
        out.Close();
        // Read() took only the expected number of bytes, so a surplus byte from a frame or from
        // Close() would turn up here.
        EXPECT_TRUE(port.Drain(20).empty());
    }
}

TEST(USBRelay, ICStationAnswerSetsTheRelayCount) {
    struct Case {
        std::vector<uint8_t> answer; // empty: the board stays silent
        int relays;                  // after Init, configured 2 (of 8 channels)
        bool started;                // 0x51 sent
        const char* line;
    } cases[] = {
        {{0xAB}, 4, true, "Found a 4-channel ICStation relay module"},
        {{0xAC}, 8, true, "Found a 8-channel ICStation relay module"},
        {{0xAD}, 2, true, "Found a 2-channel ICStation relay module"},
        {{0x42}, 2, false, "ICStation USB Relay response of 0x42 doesn't match known values"},
        {{}, 2, false, "Did not receive a response byte from ICstation relay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log(LOG_LEVEL_INFO);
        SerialTestPort port;
        ASSERT_TRUE(port.ok());
        std::vector<uint8_t> request;
        // The board needs a thread of its own because Init does not return before the answer has
        // come or its wait is over. `request` is read by the test only after join().
        std::thread board([&] {
            request = port.Read(1, 2000);
            if (request == std::vector<uint8_t>{0x50} && !c.answer.empty()) {
                port.Write(c.answer);
            }
        });
        QuickRelay out(0, 8);
        // Kept in a variable and asserted after join(): a failed ASSERT here would leave the
        // function with the thread still joinable, which ends the whole program.
        bool ok = out.Init(Config("ICStation", port.deviceName, 2));
        board.join();
        ASSERT_TRUE(ok);
        EXPECT_EQ(request, std::vector<uint8_t>{0x50});
        std::vector<uint8_t> start = c.started ? std::vector<uint8_t>{0x51} : std::vector<uint8_t>{};
        // Read before any frame is sent, so that a mask byte cannot be taken for the start byte.
        // Where none is due, this waits 100 ms and must come back empty.
        EXPECT_EQ(port.Read(1, 100), start);
        EXPECT_EQ(Range(out), std::make_pair(0, c.relays - 1));
        EXPECT_EQ(log.Count(c.line), 1u) << log.Text();
        // Eight bytes, because the board's answer can raise the count from the configured 2 up to
        // 8.
        std::vector<uint8_t> frame(8, 1);
        EXPECT_EQ(out.SendData(frame.data()), c.relays);
        // All relays found are on: 4 give 0x0F, 8 give 0xFF and 2 give 0x03.
        EXPECT_EQ(port.Read(1), std::vector<uint8_t>{(uint8_t)((1u << c.relays) - 1)});
        out.Close();
    }
}

TEST(USBRelay, BadConfigurationOrPortFailsInit) {
    struct Case {
        const char* type;
        const char* device;
        const char* warning; // null: none expected
    } cases[] = {
        {"Bit", "no-such-relay-port", "USBRelay: Could not open no-such-relay-port"},
        {"Bit", "../etc/passwd", "USBRelay: Could not open ../etc/passwd"},
        {"Other", "pts/0", nullptr},
        {"Bit", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        LogCapture log(LOG_LEVEL_WARN);
        USBRelayOutput out(0, 8);
        EXPECT_FALSE(out.Init(Config(c.type, c.device, 8)));
        // A port that cannot be opened gives a user warning; a configuration refused beforehand
        // gives only a log line.
        if (c.warning) {
            EXPECT_TRUE(LogCapture::HasWarning(c.warning));
        } else {
            EXPECT_EQ(log.Count("Invalid Config, missing device or invalid type"), 1u);
        }
        // Close() is also run after the failed Init, when there is no open port.
        out.Close();
    }
}

TEST(USBRelay, FullPortDropsFramesWithoutWaiting) {
    LogCapture log(LOG_LEVEL_WARN);
    SerialTestPort port; // never read
    ASSERT_TRUE(port.ok());
    USBRelayOutput out(0, 16);
    ASSERT_TRUE(out.Init(Config("Bit", port.deviceName, 16)));
    std::vector<uint8_t> frame(16, 1);
    auto start = std::chrono::steady_clock::now();
    // Far more than a pseudo-terminal holds.
    for (int i = 0; i < 100000; ++i) {
        // Sixteen relays take two bytes a frame, 200000 bytes in all. A blocking write would never
        // return, since nobody reads the master.
        out.SendData(frame.data());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // Many frames are dropped in a row, but the log gets one line for them.
    EXPECT_EQ(log.Count("no room"), 1u) << log.Text();
    auto closing = std::chrono::steady_clock::now();
    out.Close();
    // Closing must not wait for the unread bytes to drain either.
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(1));
}

TEST(USBRelay, VanishedBoardIsReportedOnce) {
    LogCapture log(LOG_LEVEL_WARN);
    SerialTestPort port;
    ASSERT_TRUE(port.ok());
    USBRelayOutput out(0, 8);
    ASSERT_TRUE(out.Init(Config("Bit", port.deviceName, 8)));
    std::vector<uint8_t> frame(8, 0);
    // Closing the master hangs up the slave, so writes to it fail although the test still holds it
    // open.
    port.CloseMaster();
    for (int i = 0; i < 50; ++i) {
        // A lost board does not change the result: the frame's channels count as consumed.
        EXPECT_EQ(out.SendData(frame.data()), 8);
    }
    EXPECT_EQ(log.Count("vanished"), 1u) << log.Text();
    auto closing = std::chrono::steady_clock::now();
    out.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(1));
}

TEST(USBRelay, VanishedBoardIsReopenedWithItsExchangeOffTheFramePath) {
    LogCapture log(LOG_LEVEL_INFO);
    FakeSerialPort port;
    port.answers = {0xAB};
    FakePortRelay out(0, 8, &port);
    ASSERT_TRUE(out.Init(Config("ICStation", "null", 8)));
    EXPECT_EQ(port.lastBaud, 9600);
    {
        // The output may be at work on another thread from here on, so the port is changed under
        // its lock. The answer for the second exchange is put in place before the loss can happen.
        std::lock_guard<std::mutex> l(port.lock);
        port.goneWrites = 1;
        port.answers = {0xAB};
    }
    // Only the first four count once the board has answered 0xAB: 1 + 4 + 8 = 0x0D.
    std::vector<uint8_t> frame = {1, 0, 1, 1, 0, 0, 0, 0};
    auto start = std::chrono::steady_clock::now();
    int slowest = 0;
    // Five writes are two for each exchange and one mask byte; the write that finds the board gone
    // is not among them. The time limit ends the loop if the board never comes back.
    while (port.Count("write") < 5 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
        auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(out.SendData(frame.data()), 4);
        slowest = std::max<int>(slowest, (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - before)
                                             .count());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    out.Close();
    // Well below the 300 ms allowed for an answer, so a frame held up by a long wait in the
    // exchange would stand out.
    EXPECT_LT(slowest, 50) << "a frame waited for the reopening";
    std::vector<std::string> kinds;
    std::vector<std::vector<uint8_t>> writes;
    for (const auto& e : port.Events()) {
        kinds.push_back(e.what);
        if (e.what == "write") {
            writes.push_back(e.bytes);
        }
    }
    // Guards the iterator range below. Only the first eight events are compared, as further frames
    // and the closing may follow.
    ASSERT_GE(kinds.size(), 8u);
    // Exchange, the board gone at the first frame, reopened with a new
    // exchange, frames again; four relays found each time.
    EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 8),
              (std::vector<std::string>{"open", "write", "write", "close", "open", "write", "write",
                                        "write"}));
    ASSERT_GE(writes.size(), 5u);
    EXPECT_EQ(writes[0], std::vector<uint8_t>{0x50});
    EXPECT_EQ(writes[1], std::vector<uint8_t>{0x51});
    EXPECT_EQ(writes[2], std::vector<uint8_t>{0x50});
    EXPECT_EQ(writes[3], std::vector<uint8_t>{0x51});
    EXPECT_EQ(writes[4], std::vector<uint8_t>{0x0D});
    EXPECT_EQ(log.Count("vanished"), 1u) << log.Text();
    EXPECT_EQ(log.Count("is back"), 1u) << log.Text();
}

} // namespace
