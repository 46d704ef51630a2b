#pragma once
// The fixture of the network-output tests: the UDP output runs in namespace
// A (the test's thread enters it, so the output's threads and sockets live
// there), the devices are sockets in namespace B.

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "NetNamespace.h"
#include "UdpTestNet.h"
#include "WarningHolder.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/UDPOutput.h"
#include "common.h"
#include "log.h"

inline Json::Value parseJson(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(LoadJsonFromString(text, v)) << text;
    return v;
}

inline bool hasWarning(const std::string& text) {
    for (const auto& w : WarningHolder::GetWarnings()) {
        if (w == text) {
            return true;
        }
    }
    return false;
}

class NetOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogFile("", true);
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
        pair = std::make_unique<NetNamespacePair>("n");
        if (!pair->ok()) {
            GTEST_SKIP() << pair->error();
        }
        ASSERT_TRUE(pair->a.enter());
        channels.resize(RIX_CHANNEL_COUNT);
        for (size_t i = 0; i < channels.size(); ++i) {
            channels[i] = (uint8_t)(i * 7 + 3);
        }
    }
    void TearDown() override {
        output.reset(); // its threads end inside namespace A
        for (int fd : fds) {
            close(fd);
        }
        if (pair && pair->ok()) {
            pair->a.leave();
        }
        pair.reset();
        for (const auto& w : WarningHolder::GetWarnings()) {
            WarningHolder::RemoveWarning(w);
        }
    }
    // A UDP output on rixa0 with the given "universes" elements.
    UDPOutput& start(const std::string& universes, bool threaded = false) {
        output.reset();
        output = std::make_unique<UDPOutput>(0, 0);
        EXPECT_EQ(output->Init(parseJson(std::string(R"({"type": "universes", "enabled": 1,
                                  "interface": "rixa0", "threaded": )") +
                                         (threaded ? "1" : "0") + R"(, "universes": [)" +
                                         universes + "]}")),
                  1);
        return *output;
    }
    int receiver(uint16_t port, const std::vector<std::string>& groups = {}) {
        int fd = udpReceiver(pair->b, port, NetNamespacePair::kAddressB, groups);
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        return fd;
    }
    void frame(int expectedResult = 1) {
        output->PrepData(channels.data());
        EXPECT_EQ(output->SendData(channels.data()), expectedResult);
    }

public:
    // `count` of the channel buffer's bytes from 0-based `first` on.
    std::vector<uint8_t> channelBytes(size_t first, size_t count) const {
        return std::vector<uint8_t>(channels.begin() + (std::ptrdiff_t)first,
                                    channels.begin() + (std::ptrdiff_t)(first + count));
    }

protected:

    std::unique_ptr<NetNamespacePair> pair;
    std::unique_ptr<UDPOutput> output;
    std::vector<uint8_t> channels;
    std::vector<int> fds;
};
