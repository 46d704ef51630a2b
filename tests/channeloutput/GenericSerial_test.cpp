// The generic serial output against a pseudo-terminal: the bytes of every
// frame, the port's settings, device names that must not open, and ports
// that stall or vanish under a running output.

#include <asm/termbits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FakeSerialPort.h"
#include "SerialTestPort.h"
#include "SerialTestUtil.h"
#include "channeloutput/GenericSerialOutput.h"

namespace {

// Exposes whether the send thread runs.
class ProbeSerial : public GenericSerialOutput {
public:
    using GenericSerialOutput::GenericSerialOutput;
    bool SendThreadRuns() const { return threadId.joinable(); }
};

// The smallest config the tests share. The device is named relative to /dev, such as "pts/3";
// speed, header and footer are left out for the tests to add.
Json::Value Config(const std::string& device) {
    Json::Value c;
    c["type"] = "GenericSerial";
    c["enabled"] = 1;
    c["device"] = device;
    return c;
}

// Uses termios2 because it holds the speed as a plain number, so a rate without a B constant, such
// as 250000, can be read back. If the ioctl fails, the caller gets a zeroed struct along with the
// test failure.
struct termios2 PortSettings(int fd) {
    struct termios2 t {};
    EXPECT_EQ(ioctl(fd, TCGETS2, &t), 0);
    return t;
}

// Every byte on the wire is compared, so header "AB", channels 1 2 3 and footer "Z" must give six
// bytes and no more. The third case uses CR, LF, XON and XOFF, which a terminal left in its usual
// mode would translate or swallow.
TEST(GenericSerial, FramesAreHeaderChannelsFooterExactly) {
    struct Case {
        const char* what;
        const char* header; // null: key absent
        const char* footer;
        std::vector<uint8_t> channels;
        std::vector<uint8_t> wire;
    } cases[] = {
        {"header and footer", "AB", "Z", {1, 2, 3}, {0x41, 0x42, 1, 2, 3, 0x5A}},
        {"neither", nullptr, nullptr, {9, 8, 7, 6}, {9, 8, 7, 6}},
        {"line and flow-control bytes pass unchanged", "\r\n", "\x11\x13",
         {0x0A, 0x0D, 0x11, 0x13, 0},
         {0x0D, 0x0A, 0x0A, 0x0D, 0x11, 0x13, 0x00, 0x11, 0x13}},
        {"empty texts", "", "", {0xFF}, {0xFF}},
    };
    LogCapture log(LOG_LEVEL_WARN);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SerialTestPort port;
        ASSERT_TRUE(port.ok());
        Json::Value cfg = Config(port.deviceName);
        // A null leaves the key out while an empty text sets it, so both ways of having no header
        // are covered.
        if (c.header) {
            cfg["header"] = c.header;
        }
        if (c.footer) {
            cfg["footer"] = c.footer;
        }
        GenericSerialOutput out(0, (unsigned)c.channels.size());
        ASSERT_TRUE(out.Init(cfg));
        std::vector<uint8_t> frame = c.channels;
        for (int i = 0; i < 3; ++i) {
            out.SendData(frame.data());
            // Reading the full frame before sending the next keeps frames from replacing one
            // another in the hand-over.
            EXPECT_EQ(port.Read(c.wire.size()), c.wire) << "frame " << i;
        }
        out.Close();
        // Catches surplus bytes, which the reads by exact length above would leave in the port.
        EXPECT_TRUE(port.Drain(50).empty());
    }
}

TEST(GenericSerial, PortIsRaw8N1AtItsSpeed) {
    struct Case {
        int speed; // 0: key absent
        unsigned expected;
    } cases[] = {{0, 9600}, {115200, 115200}, {250000, 250000}};
    LogCapture log(LOG_LEVEL_WARN);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        SerialTestPort port;
        ASSERT_TRUE(port.ok());
        Json::Value cfg = Config(port.deviceName);
        if (c.speed) {
            cfg["speed"] = c.speed;
        }
        GenericSerialOutput out(0, 4);
        ASSERT_TRUE(out.Init(cfg));
        // The settings belong to the terminal and not to a descriptor, so the test's own
        // descriptor shows what the output has set. It is read before Close, while the output
        // still has the port open.
        struct termios2 t = PortSettings(port.holder);
        EXPECT_EQ(t.c_ospeed, c.expected);
        EXPECT_EQ(t.c_cflag & CSIZE, (unsigned)CS8);
        EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        // No software flow control, no CR/LF translation and no stripping of the eighth bit: each
        // of these would alter or hold back channel data.
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
        out.Close();
    }
}

// The names try to leave /dev at the start, by an absolute path and from within a subdirectory;
// others are empty or do not exist. The shm file does lie below /dev but is a regular file, so a
// check of the path alone would let it through. All must end in the same error, 22 (EINVAL),
// logged once and with no send thread started.
TEST(GenericSerial, NamesOutsideDevOrNotCharacterDevicesFail) {
    std::string shm = "/dev/shm/rix-serial-test-" + std::to_string(getpid());
    ASSERT_TRUE(PutFileContents(shm, "x"));
    // Adding 5 skips "/dev/", leaving the name in the relative form a config uses.
    const char* names[] = {"../etc/passwd", "/etc/passwd", "pts/../../x", "", "no-such-tty-here",
                           shm.c_str() + 5 /* "shm/..." a regular file */};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        LogCapture log(LOG_LEVEL_WARN);
        ProbeSerial out(0, 3);
        EXPECT_FALSE(out.Init(Config(name)));
        EXPECT_FALSE(out.SendThreadRuns());
        EXPECT_EQ(log.Count("Error 22 opening /dev/"), 1u) << log.Text();
        out.Close();
    }
    unlink(shm.c_str());
}

// A frame of 2048 bytes at ten bits each takes about 2.1 s at 9600 baud and 20 ms at 1000000.
// Sending lasts roughly 0.3 s (200 times 1.5 ms), so at 9600 the 4.3 s wait cannot expire and
// nothing is logged, while at the high speed several 100 ms waits can expire and still give a
// single line.
TEST(GenericSerial, StalledPortNeverHoldsTheShow) {
    struct Case {
        int speed;
        size_t noRoomLines;
    } cases[] = {
        // A frame may wait 4.3 s for room: Close must wake the wait.
        {9600, 0},
        // 100 ms: the run of frames without room times out, logged once.
        {1000000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        LogCapture log(LOG_LEVEL_WARN);
        SerialTestPort port; // the master is never read
        ASSERT_TRUE(port.ok());
        Json::Value cfg = Config(port.deviceName);
        cfg["speed"] = c.speed;
        auto out = std::make_unique<GenericSerialOutput>(0, 2048);
        ASSERT_TRUE(out->Init(cfg));
        std::vector<uint8_t> frame(2048, 0x5A);
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 200; ++i) {
            out->SendData(frame.data());
            std::this_thread::sleep_for(std::chrono::microseconds(1500));
        }
        auto sent = std::chrono::steady_clock::now();
        // SendData must only hand the frame over: if it waited for the port, the loop would pass
        // this limit.
        EXPECT_LT(sent - start, std::chrono::milliseconds(1000));
        out->Close();
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
        EXPECT_EQ(log.Count("no room"), c.noRoomLines) << log.Text();
    }
}

TEST(GenericSerial, VanishedPortIsReportedOnceAndTheOutputGoesOn) {
    LogCapture log(LOG_LEVEL_WARN);
    SerialTestPort port;
    ASSERT_TRUE(port.ok());
    ProbeSerial out(0, 3);
    ASSERT_TRUE(out.Init(Config(port.deviceName)));
    std::vector<uint8_t> frame = {1, 2, 3};
    out.SendData(frame.data());
    EXPECT_EQ(port.Read(3).size(), 3u);
    port.CloseMaster(); // the adapter is pulled
    // Twenty frames over about 100 ms meet the dead port, so a message per failed frame would show
    // in the count below.
    for (int i = 0; i < 20; ++i) {
        out.SendData(frame.data());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(out.SendThreadRuns());
    EXPECT_EQ(log.Count("vanished"), 1u) << log.Text();
    out.Close();
}

} // namespace

namespace {

class FakePortSerial : public GenericSerialOutput {
public:
    // The port is swapped in before Init, which is what opens it. The pointer is borrowed, so the
    // fake must be declared before the output and outlive it.
    FakePortSerial(unsigned start, unsigned count, SerialPortIO* port)
        : GenericSerialOutput(start, count) {
        io = port;
    }
};

TEST(GenericSerial, VanishedPortIsReopenedOnceASecondAndTheFramesGoOn) {
    LogCapture log(LOG_LEVEL_INFO);
    FakeSerialPort port;
    FakePortSerial out(0, 2, &port);
    Json::Value cfg = Config("null"); // a character device; the fake does the I/O
    cfg["header"] = "H";
    cfg["speed"] = 57600;
    ASSERT_TRUE(out.Init(cfg));
    EXPECT_EQ(port.lastPath, "/dev/null");
    EXPECT_EQ(port.lastBaud, 57600);
    {
        // Set after Init so that the first open succeeds, and under the lock because the send
        // thread uses the same counters.
        std::lock_guard<std::mutex> l(port.lock);
        port.goneWrites = 1;
        port.failOpens = 1; // still away at the first look
    }
    auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> frame = {7, 8};
    // The fake does not record a write it answers as gone, so the first "write" counted is the one
    // after the reopening. That takes about two seconds; four is the limit.
    while (port.Count("write") < 1 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(4)) {
        out.SendData(frame.data());
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    out.Close();
    std::vector<FakeSerialPort::Event> events = port.Events();
    std::vector<std::string> kinds;
    for (const auto& e : events) {
        kinds.push_back(e.what);
    }
    // Opened, vanished on the first write and closed, one failed look a
    // second later, back the second after, then frames again.
    ASSERT_GE(kinds.size(), 5u);
    // Only the first five events are compared, as more writes may follow and Close adds its own
    // event.
    EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 5),
              (std::vector<std::string>{"open", "close", "open", "open", "write"}));
    // The 50 ms below a full second allow for timing jitter.
    EXPECT_GE(events[2].when - events[1].when, std::chrono::milliseconds(950));
    EXPECT_GE(events[3].when - events[2].when, std::chrono::milliseconds(950));
    EXPECT_EQ(events[4].bytes, (std::vector<uint8_t>{'H', 7, 8}));
    EXPECT_EQ(log.Count("vanished"), 1u) << log.Text();
    EXPECT_EQ(log.Count("is back"), 1u) << log.Text();
}

} // namespace
