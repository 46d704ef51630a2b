// The USB DMX output over a recording bus: which interface it picks, the
// exact control transfers, the idle re-sends and an unplugged interface.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SerialTestUtil.h"
#include "channeloutput/UDMXOutput.h"

namespace {

// The tests give UDMXOutput a fake bus that writes each call and each control transfer into a
// record owned by the test. The output owns the fake, while the record lives outside it and can
// still be read once the output is closed or destroyed. A test fills in the plugged devices and
// the results to return, calls Init and SendData, waits until enough transfers are recorded, then
// closes the output and compares. The record's lock guards both lists, because transfers can
// arrive while the test polls.
struct Transfer {
    uint8_t requestType;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    std::vector<uint8_t> data;
    unsigned timeoutMS;
};

// Devices are the addresses of `ids` entries; every call is recorded.
class FakeUsb : public UDMXUsb {
public:
    struct Shared {
        std::mutex lock;
        // Control transfers are not noted here but only in `transfers`, so the order of the other
        // calls can be compared without knowing how many frames went out.
        std::vector<std::string> calls;
        std::vector<Transfer> transfers;
        std::vector<Device> plugged;
        int initResult = 0;
        int openResult = 0;
        // Must be set before the first SendData to hit the first transfer: with 1, that transfer
        // fails and the next one succeeds.
        std::atomic<int> failNext{0}; // transfers answering NO_DEVICE
    };
    explicit FakeUsb(Shared& s) : s(s) {}

    int init() override { return note("init"), s.initResult; }
    void exit() override { note("exit"); }
    bool getDeviceList(std::vector<Device>& out) override {
        // Noted before the lock is taken: note() locks the same non-recursive mutex and would
        // deadlock inside it.
        note("list");
        std::lock_guard<std::mutex> l(s.lock);
        out = s.plugged;
        return true;
    }
    void freeDeviceList() override { note("free"); }
    void refDevice(void* dev) override { note("ref " + name(dev)); }
    void unrefDevice(void* dev) override { note("unref " + name(dev)); }
    int busNumber(void*) override { return 3; }
    int deviceAddress(void*) override { return 7; }
    // The device pointer doubles as its handle, so "open 3" and "close 3" in the call list speak
    // of the same device.
    int open(void* dev, void** handle) override {
        note("open " + name(dev));
        *handle = s.openResult == 0 ? dev : nullptr;
        return s.openResult;
    }
    void close(void* handle) override { note("close " + name(handle)); }
    int controlTransfer(void* handle, uint8_t requestType, uint8_t request, uint16_t value,
                        uint16_t index, unsigned char* data, uint16_t length,
                        unsigned timeoutMS) override {
        (void)handle;
        std::lock_guard<std::mutex> l(s.lock);
        // Recorded before the result is decided, so a transfer that answers NO_DEVICE still counts
        // in WaitForTransfers.
        s.transfers.push_back({requestType, request, value, index,
                               std::vector<uint8_t>(data, data + length), timeoutMS});
        if (s.failNext > 0) {
            --s.failNext;
            return kErrorNoDevice;
        }
        return length;
    }

    // Device pointers are small integers in disguise and are never dereferenced: Dev(3) becomes
    // "3".
    static std::string name(void* dev) { return std::to_string((uintptr_t)dev); }

private:
    void note(const std::string& c) {
        std::lock_guard<std::mutex> l(s.lock);
        s.calls.push_back(c);
    }
    // The tests declare the record before the output, so that it is destroyed after the fake that
    // refers to it.
    Shared& s;
};

void* Dev(int n) {
    return (void*)(uintptr_t)n;
}

Json::Value Config() {
    Json::Value c;
    c["type"] = "UDMX";
    c["enabled"] = 1;
    return c;
}

size_t TransferCount(FakeUsb::Shared& s) {
    std::lock_guard<std::mutex> l(s.lock);
    return s.transfers.size();
}

// Polls every 5 ms, so 2000 ms means 400 tries; an `ms` below 5 gives no try at all and returns
// false.
bool WaitForTransfers(FakeUsb::Shared& s, size_t n, int ms = 2000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (TransferCount(s) >= n) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(UDMX, TheLastRecognisedDeviceIsKeptBeforeTheListIsFreed) {
    LogCapture log(LOG_LEVEL_WARN);
    FakeUsb::Shared s;
    // Vendor and product must both match: Dev(2) has only the product of the first device and
    // Dev(4) only its vendor. Dev(1) would do as well, but Dev(3) comes later in the list and
    // wins.
    s.plugged = {{0x16C0, 0x05DC, Dev(1)}, {0x1234, 0x05DC, Dev(2)}, {0x03EB, 0x8888, Dev(3)},
                 {0x16C0, 0x1111, Dev(4)}, {0x046D, 0xC077, Dev(5)}};
    {
        // The inner scope matters: Close() records only the closing of the handle, while "unref 3"
        // and "exit" come when the output is destroyed.
        UDMXOutput out(0, 3, std::make_unique<FakeUsb>(s));
        ASSERT_TRUE(out.Init(Config()));
        out.Close();
    }
    // The reference has to be taken before "free", since freeing the list may release the devices
    // that nobody else holds.
    std::vector<std::string> want = {"init", "list", "ref 3", "free", "open 3",
                                     "close 3", "unref 3", "exit"};
    EXPECT_EQ(s.calls, want);
}

TEST(UDMX, InitFailuresCarryTheirWarnings) {
    struct Case {
        int initResult;
        bool plugged;
        int openResult;
        const char* warning;
    } cases[] = {
        {-1, true, 0, "USBDMX: Error Starting LibUSB"},
        {0, false, 0, "USBDMX: Error Opening uDMX Device"},
        {0, true, -3, "USBDMX: Error Opening USB Device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        LogCapture log(LOG_LEVEL_WARN);
        FakeUsb::Shared s;
        s.initResult = c.initResult;
        s.openResult = c.openResult;
        if (c.plugged) {
            s.plugged = {{0x16C0, 0x05DC, Dev(1)}};
        }
        UDMXOutput out(0, 512, std::make_unique<FakeUsb>(s));
        EXPECT_FALSE(out.Init(Config()));
        EXPECT_TRUE(LogCapture::HasWarning(c.warning));
        // A failed Init must not have put anything on the bus by itself.
        EXPECT_EQ(TransferCount(s), 0u);
    }
}

TEST(UDMX, EachFrameIsOneExactControlTransfer) {
    struct Case {
        unsigned channels;
        uint16_t length; // packet length: start code + channels
    } cases[] = {{3, 4}, {512, 513}, {600, 513}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        LogCapture log(LOG_LEVEL_WARN);
        FakeUsb::Shared s;
        s.plugged = {{0x16C0, 0x05DC, Dev(1)}};
        UDMXOutput out(0, c.channels, std::make_unique<FakeUsb>(s));
        ASSERT_TRUE(out.Init(Config()));
        EXPECT_EQ(LogCapture::HasWarning("USBDMX: More than 512 channels configured, sending 512"),
                  c.channels > 512);
        std::pair<int, int> range;
        out.GetRequiredChannelRanges([&](int a, int b) { range = {a, b}; });
        // The range is inclusive and leaves out the start code: 3 channels make a packet of 4 and
        // the range 0-2, 600 channels a packet of 513 and the range 0-511.
        EXPECT_EQ(range, std::make_pair(0, c.length - 2));
        std::vector<uint8_t> frame(c.channels);
        for (size_t i = 0; i < frame.size(); ++i) {
            // Neighbouring bytes differ, so data shifted by one place would not compare equal.
            frame[i] = (uint8_t)(i * 7 + 1);
        }
        out.SendData(frame.data());
        ASSERT_TRUE(WaitForTransfers(s, 1));
        out.Close();
        std::lock_guard<std::mutex> l(s.lock);
        // The first transfer is the frame itself; idle re-sends may already have followed it.
        const Transfer& t = s.transfers.front();
        EXPECT_EQ(t.requestType, 0x41);
        EXPECT_EQ(t.request, 2);
        EXPECT_EQ(t.value, c.length);
        EXPECT_EQ(t.index, 0);
        EXPECT_EQ(t.timeoutMS, 500u);
        // A zero start code, then at most 512 channels: of the 600 in the last case, the final 88
        // are not sent.
        std::vector<uint8_t> want(1, 0);
        want.insert(want.end(), frame.begin(), frame.begin() + (c.length - 1));
        EXPECT_EQ(t.data, want);
    }
}

TEST(UDMX, IdleOutputRepeatsItsLastFrame) {
    LogCapture log(LOG_LEVEL_WARN);
    FakeUsb::Shared s;
    s.plugged = {{0x16C0, 0x05DC, Dev(1)}};
    UDMXOutput out(0, 2, std::make_unique<FakeUsb>(s));
    ASSERT_TRUE(out.Init(Config()));
    std::vector<uint8_t> frame = {0x11, 0x22};
    out.SendData(frame.data());
    ASSERT_TRUE(WaitForTransfers(s, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    out.Close();
    std::lock_guard<std::mutex> l(s.lock);
    // The first transfer is the frame, the rest are repeats. Three to five of them in one second
    // mean roughly 200 to 330 ms between two, which leaves room for scheduling delays.
    size_t resends = s.transfers.size() - 1;
    EXPECT_GE(resends, 3u);
    EXPECT_LE(resends, 5u);
    for (const auto& t : s.transfers) {
        EXPECT_EQ(t.data, (std::vector<uint8_t>{0, 0x11, 0x22}));
    }
}

TEST(UDMX, UnpluggedInterfaceIsFoundAgain) {
    LogCapture log(LOG_LEVEL_INFO);
    FakeUsb::Shared s;
    s.plugged = {{0x16C0, 0x05DC, Dev(1)}};
    s.failNext = 1;
    UDMXOutput out(0, 2, std::make_unique<FakeUsb>(s));
    ASSERT_TRUE(out.Init(Config()));
    std::vector<uint8_t> frame = {1, 2};
    out.SendData(frame.data());
    ASSERT_TRUE(WaitForTransfers(s, 1));
    // Idle re-sends stop while the interface is away; it is looked for
    // again after a second and sends from then on.
    size_t before = TransferCount(s);
    // Longer than the pause between two idle re-sends, so one that had not stopped would show up
    // here.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(TransferCount(s), before);
    ASSERT_TRUE(WaitForTransfers(s, before + 1, 1500));
    out.Close();
    EXPECT_EQ(log.Count("uDMX interface vanished"), 1u) << log.Text();
    EXPECT_EQ(log.Count("uDMX interface is back"), 1u) << log.Text();
    std::lock_guard<std::mutex> l(s.lock);
    // The output still exists, so the list ends with Close()'s "close 1", before the destructor's
    // calls. No "exit" or "init" stands between the loss and the reopening: the search lists the
    // devices again within the same session.
    std::vector<std::string> tail(s.calls.end() - 7, s.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"close 1", "unref 1", "list", "ref 1", "free",
                                               "open 1", "close 1"}))
        << "calls end with: " << s.calls.back();
}

} // namespace
