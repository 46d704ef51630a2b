// The entries' frame logic (de-duplication, sequence numbers, refusals) and
// the output's set-up checks, without sending anything.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "NetNamespace.h"
#include "WarningHolder.h"
#include "channeloutput/ArtNet.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/DDP.h"
#include "channeloutput/E131.h"
#include "channeloutput/UDPOutput.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

// A text that does not parse fails the test but does not stop it: the caller still gets a value
// back and carries on with it.
Json::Value parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(LoadJsonFromString(text, v)) << text;
    return v;
}

// Compares the whole text, so a warning with anything before or after it does not count.
bool hasWarning(const std::string& text) {
    for (const auto& w : WarningHolder::GetWarnings()) {
        if (w == text) {
            return true;
        }
    }
    return false;
}

// For warnings whose full wording depends on the entry: a part of the text is enough.
bool hasWarningContaining(const std::string& part) {
    for (const auto& w : WarningHolder::GetWarnings()) {
        if (w.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Entries are driven directly against a message store, with no output object around them. Warnings
// are held process-wide rather than per fixture, so TearDown removes them; one left behind could
// satisfy the next test's warning check.
class EntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogFile("", true);
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
        channels.assign(RIX_CHANNEL_COUNT, 0);
    }
    void TearDown() override {
        for (const auto& w : WarningHolder::GetWarnings()) {
            WarningHolder::RemoveWarning(w);
        }
    }
    // One frame: the messages the entry queued under `key`, numbered as
    // the output numbers them when the kernel takes all of them.
    std::vector<mmsghdr> frame(UDPOutputData& entry, uint32_t key) {
        // The order matters: the store is emptied first so that only this frame's messages are
        // counted, and stamping comes after PrepareData because preparing assigns no sequence
        // numbers. The returned vector is a shallow copy whose pointers still lead to the header
        // and channel bytes, so look at one frame's messages before asking for the next.
        store.clearMessages();
        entry.PrepareData(channels.data(), store);
        std::vector<mmsghdr> msgs = store.GetMessages(key);
        UDPSequenceStamper stamper(&store.GetStamps(key));
        // take() numbers the messages from the first index up to, not including, the second;
        // keep() then confirms those before its index. Passing the full size to both means that
        // nothing was left unsent.
        stamper.take(0, msgs.size());
        stamper.keep(msgs.size());
        return msgs;
    }
    // Queued messages point into this buffer, so resizing it between preparing a frame and reading
    // its messages would leave them dangling.
    std::vector<uint8_t> channels;
    UDPOutputMessages store;
};

TEST_F(EntryTest, AddressTextsAreParsedStrictly) {
    struct Case {
        const char* host;
        bool valid;
        uint32_t address; // host byte order
    } cases[] = {
        {"192.0.2.7", true, 0xC0000207},
        {"localhost", true, 0x7F000001},
        {"1.2.3", false, 0},      // inet_addr would read 1.2.0.3
        {"300.1.1.1", false, 0},  // inet_addr would give 255.255.255.255
        {"192.0.2.", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected result, so the case passes only if toInetAddr
        // really writes the flag, on success as well as on failure.
        bool valid = !c.valid;
        uint32_t a = UDPOutputData::toInetAddr(c.host, valid);
        EXPECT_EQ(valid, c.valid) << c.host;
        EXPECT_EQ(ntohl(a), c.address) << c.host;
    }
}

// An entry is accepted when its first universe is at least 1, its last (id + universeCount - 1) is
// at most 63999 and its channel count is 1 to 512. A universe count below 1 is raised to 1 rather
// than refused. For example, 63998 with three universes ends at 64000 and is refused. The ids
// 65536 and 2147483647 catch a check made after narrowing to 16 bits or after an int overflow: the
// first would become 0, the second would wrap to a negative last universe.
TEST_F(EntryTest, E131UniversesAndSizesOutsideTheStandardAreRefused) {
    struct Case {
        const char* json;
        bool active;
        int universeCount;
    } cases[] = {
        {R"({"type": 0, "id": 1, "universeCount": 3, "startChannel": 1, "channelCount": 512})", true, 3},
        {R"({"type": 0, "id": 63999, "startChannel": 1, "channelCount": 1})", true, 1},
        {R"({"type": 0, "id": 5, "universeCount": 0, "startChannel": 1, "channelCount": 512})", true, 1},
        {R"({"type": 0, "id": 5, "universeCount": -4, "startChannel": 1, "channelCount": 512})", true, 1},
        {R"({"type": 0, "id": 0, "startChannel": 1, "channelCount": 512})", false, 1},
        {R"({"type": 0, "startChannel": 1, "channelCount": 512})", false, 1},
        {R"({"type": 0, "id": 64000, "startChannel": 1, "channelCount": 512})", false, 1},
        {R"({"type": 0, "id": 65536, "startChannel": 1, "channelCount": 512})", false, 1},
        {R"({"type": 0, "id": 63998, "universeCount": 3, "startChannel": 1, "channelCount": 512})", false, 3},
        {R"({"type": 1, "id": 1, "address": "192.0.2.9", "startChannel": 1, "channelCount": 0})", false, 1},
        {R"({"type": 1, "id": 1, "address": "192.0.2.9", "startChannel": 1, "channelCount": 513})", false, 1},
        {R"({"type": 0, "id": 2147483647, "universeCount": 2, "startChannel": 1, "channelCount": 512})", false, 2},
    };
    for (const auto& c : cases) {
        E131OutputData entry(parse(c.json));
        EXPECT_EQ(entry.active, c.active) << c.json;
        EXPECT_EQ(entry.universeCount, c.universeCount) << c.json;
        if (!c.active) {
            // Nothing is built, so no invalid multicast group exists anywhere.
            EXPECT_TRUE(entry.addresses.empty()) << c.json;
            EXPECT_TRUE(frame(entry, kUDPMulticastKey).empty()) << c.json;
            EXPECT_TRUE(hasWarningContaining("universes must be within 1-63999")) << c.json;
        } else {
            for (const auto& a : entry.addresses) {
                // The upper 16 bits of the group are 239.255 and the lower 16 are the universe, so
                // universe 63999 (0xF9FF) gives 239.255.249.255. A universe that needed more than
                // 16 bits would spill into the prefix checked here.
                EXPECT_EQ(ntohl(a.sin_addr.s_addr) >> 16, 0xEFFFu) << c.json;
            }
        }
    }
}

TEST_F(EntryTest, UnresolvableDestinationsDisableTheEntry) {
    const char* configs[] = {
        R"({"type": 1, "id": 1, "address": "1.2.3", "startChannel": 1, "channelCount": 512})",
        R"({"type": 4, "address": "1.2.3", "startChannel": 1, "channelCount": 512})",
        R"({"type": 3, "id": 0, "address": "1.2.3", "startChannel": 1, "channelCount": 512})",
    };
    // The entry classes are built by hand from the type number, so the refusal is seen in each
    // constructor, without the output's own set-up taking part.
    for (const char* json : configs) {
        Json::Value config = parse(json);
        std::unique_ptr<UDPOutputData> entry;
        int type = config["type"].asInt();
        if (type == 1) {
            entry = std::make_unique<E131OutputData>(config);
        } else if (type == 4) {
            entry = std::make_unique<DDPOutputData>(config);
        } else {
            entry = std::make_unique<ArtNetOutputData>(config);
        }
        EXPECT_FALSE(entry->active) << json;
        EXPECT_FALSE(entry->valid) << json;
        EXPECT_TRUE(frame(*entry, 0).empty());
    }
    EXPECT_TRUE(hasWarning("Could not resolve host name 1.2.3 - disabling output"));
}

// Data offset of a queued E1.31 message within the channel buffer.
size_t e131Offset(const mmsghdr& m, const std::vector<uint8_t>& channels) {
    // The first iovec is the packet header and the second points straight into the channel buffer,
    // so the pointer difference is the zero-based channel where the universe's data begins.
    return (size_t)((const uint8_t*)m.msg_hdr.msg_iov[1].iov_base - channels.data());
}

TEST_F(EntryTest, E131WithoutDeDuplicationQueuesEveryUniverseEveryFrame) {
    E131OutputData entry(parse(
        R"({"type": 0, "id": 1, "universeCount": 3, "startChannel": 1, "channelCount": 512})"));
    int first = -1, last = -1;
    entry.GetRequiredChannelRange(first, last);
    // Ranges are zero-based and inclusive: three universes of 512 from channel 1 cover 0 to 1535.
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 1535);
    for (int f = 1; f <= 3; ++f) {
        auto msgs = frame(entry, kUDPMulticastKey);
        ASSERT_EQ(msgs.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            const auto* dest = (const sockaddr_in*)msgs[i].msg_hdr.msg_name;
            EXPECT_EQ(ntohl(dest->sin_addr.s_addr), 0xEFFF0001u + i);
            EXPECT_EQ(ntohs(dest->sin_port), 5568);
            EXPECT_EQ(e131Offset(msgs[i], channels), i * 512);
            // 126 bytes of header, up to and including the DMX start code, and 512 channel values.
            EXPECT_EQ(msgs[i].msg_hdr.msg_iov[0].iov_len + msgs[i].msg_hdr.msg_iov[1].iov_len, 638u);
            // Byte 111 of an E1.31 packet is its sequence number. Each universe counts for itself
            // from 1, so in frame f all three carry f.
            EXPECT_EQ(((const uint8_t*)msgs[i].msg_hdr.msg_iov[0].iov_base)[111], f) << "sequence";
        }
    }
}

TEST_F(EntryTest, E131DeDuplicationSendsChangesAndKeepsEveryStaticUniverseAlive) {
    E131OutputData entry(parse(R"({"type": 0, "id": 1, "universeCount": 3, "startChannel": 11,
                                   "channelCount": 512, "deDuplicate": 1})"));
    ASSERT_EQ(frame(entry, kUDPMulticastKey).size(), 3u); // nothing saved yet

    // Start channel 11 is index 10, so the second universe covers indexes 522 to 1033 and this
    // change at 529 touches no other.
    channels[10 + 512 + 7] = 99; // only the second universe changes
    auto msgs = frame(entry, kUDPMulticastKey);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(e131Offset(msgs[0], channels), 10u + 512);
    // A frame counts as skipped as soon as some universe was left out, even though another one was
    // sent.
    EXPECT_EQ(entry.skippedFrames, 1);

    // A static scene: each universe is re-sent at least every 11th frame, so
    // a receiver's 2.5 s source-loss timer never fires for any of them.
    std::map<size_t, std::vector<int>> sentIn;
    for (int f = 0; f < 60; ++f) {
        for (const auto& m : frame(entry, kUDPMulticastKey)) {
            sentIn[e131Offset(m, channels)].push_back(f);
        }
    }
    int sends[3] = {0, 0, 0};
    for (size_t u = 0; u < 3; ++u) {
        const auto& frames = sentIn[10 + u * 512];
        // With the first re-send no later than frame 10 and gaps of at most 11, the latest
        // possible sends are frames 10, 21, 32, 43 and 54, which makes five within the 60 frames.
        ASSERT_GE(frames.size(), 5u) << "universe " << u;
        EXPECT_LE(frames.front(), 10) << "universe " << u;
        for (size_t i = 1; i < frames.size(); ++i) {
            EXPECT_LE(frames[i] - frames[i - 1], 11) << "universe " << u;
            EXPECT_GE(frames[i] - frames[i - 1], 10) << "universe " << u;
        }
        sends[u] = (int)frames.size();
    }
    // Sequence numbers count the packets actually queued per universe.
    EXPECT_EQ(entry.headers[0][111], 1 + sends[0]);
    // One more than its neighbours: this universe was sent in the first frame and again when its
    // channel changed, before the static scene began.
    EXPECT_EQ(entry.headers[1][111], 2 + sends[1]);
    EXPECT_EQ(entry.headers[2][111], 1 + sends[2]);
}

TEST_F(EntryTest, DDPDeDuplicationAlwaysPushesAfterAChange) {
    DDPOutputData entry(parse(R"({"type": 4, "address": "192.0.2.9", "startChannel": 101,
                                  "channelCount": 3000, "deDuplicate": 1})"));
    // 3000 channels split into 1440, 1440 and 120. With start channel 101 the packets begin at
    // channel offsets 100, 1540 and 2980.
    ASSERT_EQ(entry.packetCount, 3);
    const uint32_t key = entry.destination.sin_addr.s_addr;
    ASSERT_EQ(frame(entry, key).size(), 3u);

    // Bytes 4 to 7 of the DDP header hold the data offset, high byte first. It counts from the
    // start of the channel buffer, not from the entry's first channel.
    auto offsetOf = [](const mmsghdr& m) {
        const uint8_t* h = (const uint8_t*)m.msg_hdr.msg_iov[0].iov_base;
        return (uint32_t)h[4] << 24 | (uint32_t)h[5] << 16 | (uint32_t)h[6] << 8 | h[7];
    };
    channels[100 + 5] = 1; // first packet only
    auto msgs = frame(entry, key);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(offsetOf(msgs[0]), 100u);
    // The last packet goes out although its data did not change, because it carries the push flag
    // that tells the receiver to show the frame. Without it the new values in the first packet
    // would wait. 0x41 is protocol version 1 (0x40) with push (0x01); the unchanged middle packet
    // is left out.
    EXPECT_EQ(offsetOf(msgs[1]), 2980u);
    EXPECT_EQ(((const uint8_t*)msgs[1].msg_hdr.msg_iov[0].iov_base)[0], 0x41);
    EXPECT_EQ(entry.skippedFrames, 1);

    EXPECT_TRUE(frame(entry, key).empty()); // no change at all
    EXPECT_EQ(entry.skippedFrames, 2);
}

TEST_F(EntryTest, DDPSequenceRunsOneToFifteenNeverZero) {
    DDPOutputData entry(
        parse(R"({"type": 5, "address": "192.0.2.9", "startChannel": 1, "channelCount": 1440})"));
    // Exactly 1440 channels fill one packet, with no empty second one. One packet per frame also
    // makes the frame number and the sequence step the same.
    ASSERT_EQ(entry.packetCount, 1);
    std::vector<int> seen;
    // 31 packets pass the wrap twice: packet 14 carries 15, packet 15 starts again at 1, and so
    // does packet 30. Zero is skipped because in DDP it means that sequence numbers are not used.
    for (int f = 0; f < 31; ++f) {
        auto msgs = frame(entry, entry.destination.sin_addr.s_addr);
        ASSERT_EQ(msgs.size(), 1u);
        seen.push_back(((const uint8_t*)msgs[0].msg_hdr.msg_iov[0].iov_base)[1]);
    }
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], (int)(i % 15) + 1) << "packet " << i;
    }

    DDPOutputData empty(
        parse(R"({"type": 4, "address": "192.0.2.9", "startChannel": 1, "channelCount": 0})"));
    EXPECT_EQ(empty.packetCount, 0);
    EXPECT_TRUE(frame(empty, empty.destination.sin_addr.s_addr).empty());
}

// A datagram's number is taken when the kernel takes the datagram: a frame
// prepared and replaced before it is sent, or a message the kernel did not
// take, leaves no gap in the stream.
TEST_F(EntryTest, SequenceNumbersAreTakenOnlyForDatagramsSent) {
    E131OutputData e131(parse(
        R"({"type": 0, "id": 1, "universeCount": 3, "startChannel": 1, "channelCount": 512})"));
    DDPOutputData ddp(parse(R"({"type": 4, "address": "192.0.2.9", "startChannel": 2000,
                                "channelCount": 4000})"));
    // 4000 channels make packets of 1440, 1440 and 1120, enough for the kernel to take some and
    // leave one.
    ASSERT_EQ(ddp.packetCount, 3);
    const uint32_t ddpKey = ddp.destination.sin_addr.s_addr;
    auto e131Sequence = [](const mmsghdr& m) {
        return (int)((const uint8_t*)m.msg_hdr.msg_iov[0].iov_base)[111];
    };
    auto ddpSequence = [](const mmsghdr& m) {
        return (int)((const uint8_t*)m.msg_hdr.msg_iov[0].iov_base)[1];
    };

    // Prepared three times (as a frame composed again before it is sent),
    // sent once: every universe carries 1.
    for (int i = 0; i < 3; ++i) {
        store.clearMessages();
        e131.PrepareData(channels.data(), store);
        ddp.PrepareData(channels.data(), store);
    }
    EXPECT_EQ(e131.headers[0][111], 0) << "preparing took a number";
    EXPECT_EQ(ddp.lastSequence, 0) << "preparing took a number";
    auto& universes = store.GetMessages(kUDPMulticastKey);
    ASSERT_EQ(universes.size(), 3u);
    // A stamper works on the stamps of one destination key. The three universes share the
    // multicast key, while the DDP packets are queued under their own address.
    UDPSequenceStamper e131Send(&store.GetStamps(kUDPMulticastKey));
    e131Send.take(0, 3);
    e131Send.keep(3);
    for (const auto& m : universes) {
        // Each universe has its own count, so one frame gives all three the number 1. The DDP
        // packets below share a single count and run 1, 2, 3.
        EXPECT_EQ(e131Sequence(m), 1);
    }

    // The kernel takes two of the three DDP packets (a full buffer), the
    // third on the retry; then, next frame, it refuses the first for good.
    auto& packets = store.GetMessages(ddpKey);
    ASSERT_EQ(packets.size(), 3u);
    UDPSequenceStamper ddpSend(&store.GetStamps(ddpKey));
    ddpSend.take(0, 3);
    // The argument is an index into the message list, not a number of newly sent messages: 0 and 1
    // were taken, and the number given to message 2 goes back to be used again by the next take().
    ddpSend.keep(2);
    EXPECT_EQ(ddpSequence(packets[0]), 1);
    EXPECT_EQ(ddpSequence(packets[1]), 2);
    EXPECT_EQ(ddp.lastSequence, 2) << "the unsent packet kept its number";
    ddpSend.take(2, 3);
    ddpSend.keep(3);
    EXPECT_EQ(ddpSequence(packets[2]), 3);

    store.clearMessages();
    ddp.PrepareData(channels.data(), store);
    auto& next = store.GetMessages(ddpKey);
    UDPSequenceStamper refused(&store.GetStamps(ddpKey));
    refused.take(0, 3);
    // Nothing was taken, so the numbers 4, 5 and 6 are all withdrawn. Taking again from message 1
    // gives it 4 and message 2 gets 5, and the stream continues from 3 without a gap.
    refused.keep(0);
    refused.take(1, 3); // the refused message is passed over
    refused.keep(3);
    EXPECT_EQ(ddpSequence(next[1]), 4);
    EXPECT_EQ(ddpSequence(next[2]), 5);
    EXPECT_EQ(ddp.lastSequence, 5);
}

TEST_F(EntryTest, ABusyDestinationSitsTheNextFrameOut) {
    const uint32_t key = 0x0900020Au;
    store.GetSocket(key); // creates the destination's record
    auto& first = store.GetMessages(key);
    // The sizes 4 and 2 differ on purpose, so the checks below can tell the worker's vector from
    // the scratch one.
    first.resize(4);
    store.sockets[key]->busy = true; // a worker is still sending these

    // Clearing is the moment that decides whether a destination is held for the coming frame. A
    // busy one keeps its messages untouched, since the worker may still be reading them.
    store.clearMessages();
    EXPECT_TRUE(store.isHeld(key));
    EXPECT_EQ(store.messages[key].size(), 4u) << "a vector a worker reads was emptied";
    // While the destination is held, GetMessages hands out another vector, so an entry can prepare
    // as usual without disturbing the send in progress.
    auto& scratch = store.GetMessages(key);
    EXPECT_NE(&scratch, &store.messages[key]);
    scratch.resize(2);
    EXPECT_EQ(store.messages[key].size(), 4u);

    store.sockets[key]->busy = false;
    // Going idle does not end the hold by itself: the next clearMessages sees it, empties the
    // vector and makes GetMessages return the real one again.
    store.clearMessages();
    EXPECT_FALSE(store.isHeld(key));
    EXPECT_TRUE(store.messages[key].empty());
    EXPECT_EQ(&store.GetMessages(key), &store.messages[key]);
}

// Set-up of the whole output, inside a namespace of its own where possible
// (pingable entries here are never pinged: they are refused or unmonitored).
class OutputSetupChecks : public EntryTest {
protected:
    void SetUp() override {
        EntryTest::SetUp();
        ns = std::make_unique<NetNamespace>("cfg");
        // Where a namespace cannot be created, the tests still run, in the current one.
        if (ns->ok()) {
            ASSERT_TRUE(ns->enter());
        }
    }
    void TearDown() override {
        // The output is destroyed first, while the thread is still in the namespace where it was
        // set up. Only then is the namespace left and released.
        output.reset();
        if (ns->ok()) {
            ns->leave();
        }
        ns.reset();
        EntryTest::TearDown();
    }
    std::unique_ptr<NetNamespace> ns;
    std::unique_ptr<UDPOutput> output;
};

TEST_F(OutputSetupChecks, UnknownTypesAreSkipped) {
    output = std::make_unique<UDPOutput>(0, 0);
    ::testing::internal::CaptureStdout();
    output->Init(parse(R"({"type": "universes", "enabled": 1, "universes": [
        {"type": 9, "id": 1, "startChannel": 1, "channelCount": 512},
        {"type": -1, "id": 1, "startChannel": 1, "channelCount": 512},
        {"type": 6, "monitor": 0, "address": "192.0.2.9", "startChannel": 1, "channelCount": 512},
        {"type": 8, "monitor": 0, "address": "192.0.2.9", "startChannel": 1, "channelCount": 512},
        {"type": 0, "id": 7, "startChannel": 1, "channelCount": 512},
        {"type": "e1.31", "id": 8, "startChannel": 1, "channelCount": 512},
        "not an entry"]})"));
    // This also ends the capture, so it comes before the assertions, which may leave the test
    // early.
    std::string out = ::testing::internal::GetCapturedStdout();
    // Three of the seven elements remain, in their configured order: types 6, 8 and 0. A type
    // given as text and an element that is not an object are dropped like the unknown numbers,
    // without stopping the entries around them.
    ASSERT_EQ(output->outputs.size(), 3u);
    EXPECT_EQ(output->outputs[0]->GetOutputTypeString(), "KiNet");
    EXPECT_EQ(output->outputs[1]->GetOutputTypeString(), "Twinkly");
    EXPECT_EQ(output->outputs[2]->GetOutputTypeString(), "e1.31");
    EXPECT_NE(out.find("Unknown IP output type 9\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Unknown IP output type -1\n"), std::string::npos) << out;
}

TEST_F(OutputSetupChecks, EntriesOutsideTheChannelBufferAreDisabled) {
    output = std::make_unique<UDPOutput>(0, 0);
    output->Init(parse(R"({"type": "universes", "enabled": 1, "universes": [
        {"type": 0, "id": 1, "universeCount": 3, "startChannel": 8388000, "channelCount": 512},
        {"type": 4, "monitor": 0, "address": "192.0.2.9", "startChannel": 8388600, "channelCount": 100},
        {"type": 4, "monitor": 0, "address": "192.0.2.9", "startChannel": 0, "channelCount": 10},
        {"type": 4, "monitor": 0, "address": "192.0.2.9", "startChannel": 2147483647, "channelCount": 10},
        {"type": 4, "monitor": 0, "address": "192.0.2.9", "startChannel": 50, "channelCount": 0},
        {"type": 0, "id": 9, "startChannel": 8388097, "channelCount": 512},
        {"type": 5, "monitor": 0, "address": "192.0.2.9", "startChannel": 1, "channelCount": 3000}]})"));
    // Unlike unknown types, entries with bad channels stay in the list and are only marked
    // inactive.
    ASSERT_EQ(output->outputs.size(), 7u);
    std::vector<bool> active;
    for (auto& e : output->outputs) {
        active.push_back(e->active);
    }
    // The first ends at 8388000 + 1536 - 1 = 8389535 and the second at 8388699, both past 8388608.
    // The third starts below 1, and the fourth's end does not fit an int. The fifth has no
    // channels and stays active, and the sixth ends exactly on 8388608, the last valid channel.
    EXPECT_EQ(active, (std::vector<bool>{false, false, false, false, true, true, true}));
    EXPECT_TRUE(hasWarningContaining("uses channels outside 1-8388608"));

    std::vector<std::pair<int, int>> ranges;
    output->GetRequiredChannelRanges([&](int f, int l) { ranges.push_back({f, l}); });
    // Only entries that are active and have channels report a range, so the one with a count of 0
    // is missing here too.
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{8388096, 8388607}, {0, 2999}}));

    // A disabled output must ask for no channels, queue nothing when a frame is prepared and
    // report 0 from SendData, even though its one entry is valid.
    UDPOutput disabled(0, 0);
    disabled.Init(parse(R"({"enabled": 0, "universes": [
        {"type": 0, "id": 1, "startChannel": 1, "channelCount": 512}]})"));
    ranges.clear();
    disabled.GetRequiredChannelRanges([&](int f, int l) { ranges.push_back({f, l}); });
    EXPECT_TRUE(ranges.empty());
    disabled.PrepData(channels.data());
    EXPECT_TRUE(disabled.messages.messages.empty());
    EXPECT_EQ(disabled.SendData(channels.data()), 0);
}

} // namespace
