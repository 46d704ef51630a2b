// Generic UDP outputs: templates of tokens become datagrams, sent by the UDP
// output to receivers in namespace B, byte for byte; and the configurations
// that must not send (each with its warning) while the others go on.

#include <arpa/inet.h>

#include <functional>

#include "NetOutputTest.h"
#include "channeloutput/GenericUDPOutput.h"
#include "channeloutput/KiNet.h"
#include "channeloutput/Twinkly.h"

namespace {

// The tests turn configuration entries into GenericUDPOutput objects, which add themselves to the
// UDP output's list, and compare what arrives at real sockets with the expected bytes. A test
// opens its receivers, starts the UDP output, adds the generic entries, sends a frame and then
// reads each socket. The UDP output has to exist before a generic entry is added, because
// otherwise the entry has nothing to send it and only gives a warning. The fixture owns the
// generic outputs and drops them before the base class tears down the rest.
const char* kB = NetNamespacePair::kAddressB;

using Bytes = std::vector<uint8_t>;

// The left side is taken by value, so pieces can be chained without changing the caller's bytes.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// `startChannel` counts from one as in a configuration file. The texts are inserted without
// escaping, so they must not hold quotes or backslashes.
std::string genericEntry(const std::string& address, int port, const std::string& tokens,
                         int startChannel, int channelCount) {
    return R"({"type": "GenericUDP", "enabled": 1, "description": "generic", "startChannel": )" +
           std::to_string(startChannel) + R"(, "channelCount": )" + std::to_string(channelCount) +
           R"(, "address": ")" + address + R"(", "port": )" + std::to_string(port) +
           R"(, "tokens": ")" + tokens + "\"}";
}

class GenericUDPTest : public NetOutputTest {
protected:
    void TearDown() override {
        generics.clear();
        NetOutputTest::TearDown();
    }
    // A generic output made and initialised as the output set-up does it.
    GenericUDPOutput& addGeneric(const std::string& entry) {
        // The constructor counts channels from zero: an entry starting at 501 becomes 500, the
        // index that channelBytes() takes.
        Json::Value config = parseJson(entry);
        generics.push_back(std::make_unique<GenericUDPOutput>(
            (unsigned)(config["startChannel"].asInt() - 1), (unsigned)config["channelCount"].asInt()));
        // Holds for refused entries too: Init returns 1 for them, and they show up as a warning
        // and as inactive in the UDP output.
        EXPECT_EQ(generics.back()->Init(config), 1);
        return *generics.back();
    }
    std::vector<std::unique_ptr<GenericUDPOutput>> generics;
};

struct TemplateCase {
    const char* tokens;
    int startChannel;
    int channelCount;
    // The datagram for the fixture's channels.
    std::function<Bytes(const NetOutputTest&)> expected;
};

TEST_F(GenericUDPTest, TemplatesBecomeTheirExactDatagrams) {
    // An upper-case letter writes a count low byte first and a lower-case one high byte first: 300
    // channels are 0x012C, so {S2} gives 2C 01 and {s2} gives 01 2C.
    const std::vector<TemplateCase> cases = {
        {"0x01 0x02 {S2} {data}", 1, 300,
         [](const NetOutputTest& t) { return Bytes{0x01, 0x02, 0x2C, 0x01} + t.channelBytes(0, 300); }},
        {"0x01 0x02 {s2} {data}", 1, 300,
         [](const NetOutputTest& t) { return Bytes{0x01, 0x02, 0x01, 0x2C} + t.channelBytes(0, 300); }},
        {"#FF {p2} {data} #EE", 501, 30,
         [](const NetOutputTest& t) {
             // {p2} counts pixels of three channels: 30 / 3 = 10, high byte first, gives 00 0A.
             return Bytes{0xFF, 0x00, 0x0A} + t.channelBytes(500, 30) + Bytes{0xEE};
         }},
        // Two characters are sent as they stand, longer plain text is dropped.
        {"AB ABC #1 {data}", 1001, 4,
         [](const NetOutputTest& t) { return Bytes{0x41, 0x42, 0x23, 0x31} + t.channelBytes(1000, 4); }},
        {"{data} {data}", 2001, 4,
         [](const NetOutputTest& t) { return t.channelBytes(2000, 4) + t.channelBytes(2000, 4); }},
        {"{Data}", 1, 10, [](const NetOutputTest&) { return Bytes{'{', 'D', 'a', 't', 'a', '}'}; }},
        {"", 1, 10, [](const NetOutputTest&) { return Bytes{}; }},
        // Counts of one byte, pixel counts, hexadecimal bytes cut to 8 bits
        // (0x1FF), hexadecimal reading stopping at a non-digit (0x4G, #7z),
        // "0" followed by other text, and doubled spaces.
        {"{S}  {P} {P2} {S1} {p1} 0x1FF 0x4G #7z 0123 {data}", 3001, 300,
         [](const NetOutputTest& t) {
             // In order: {S} is 300 cut to 2C, {P} is 300 / 3 = 100 or 64, {P2} is 64 00, {S1} and
             // {p1} are 2C and 64, and the three hexadecimal tokens give FF, 04 and 07. "0123" and
             // the doubled space add nothing.
             return Bytes{0x2C, 0x64, 0x64, 0x00, 0x2C, 0x64, 0xFF, 0x04, 0x07} +
                    t.channelBytes(3000, 300);
         }},
    };
    start("");
    std::vector<int> fds;
    for (size_t i = 0; i < cases.size(); ++i) {
        // A port for each case, so the socket a datagram arrives at tells which template made it.
        const uint16_t port = (uint16_t)(7001 + i);
        fds.push_back(receiver(port));
        addGeneric(genericEntry(kB, port, cases[i].tokens, cases[i].startChannel,
                                cases[i].channelCount));
    }
    // Asserted because `outputs[0]` is used below and each case must have got its entry.
    ASSERT_EQ(output->outputs.size(), cases.size());
    // The second frame carries other channel values, which shows that the datagrams follow the
    // live data and not a copy from the set-up.
    for (int f = 0; f < 2; ++f) {
        frame();
        for (size_t i = 0; i < cases.size(); ++i) {
            auto got = receiveDatagrams(fds[i], 1, 1000, 10);
            // The empty template is no exception: it sends one datagram without any bytes.
            ASSERT_EQ(got.size(), 1u) << cases[i].tokens;
            EXPECT_EQ(got[0].bytes, cases[i].expected(*this)) << "\"" << cases[i].tokens << "\"";
        }
        for (auto& c : channels) {
            // No byte keeps its value: c * 3 + 1 equals c modulo 256 only if 2c + 1 were a
            // multiple of 256, and that number is odd.
            c = (uint8_t)(c * 3 + 1);
        }
    }
    EXPECT_TRUE(output->outputs[0]->IsPingable());
    EXPECT_EQ(output->outputs[0]->GetOutputTypeString(), "GenericUDP");
}

// An address ending in 255 goes out through the broadcast socket and is
// never pinged; it reaches every host of the link.
TEST_F(GenericUDPTest, ABroadcastAddressUsesTheBroadcastSocket) {
    int fd = receiver(7100);
    start("");
    addGeneric(genericEntry("192.0.2.255", 7100, "0xAA {data}", 11, 20));
    UDPOutputData& entry = *output->outputs[0];
    EXPECT_FALSE(entry.IsPingable());
    frame();
    auto got = receiveDatagrams(fd, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, Bytes{0xAA} + channelBytes(10, 20));
    // The datagram still carries the broadcast address as its destination, so it was not sent to
    // the receiver's own address.
    EXPECT_EQ(got[0].destination, inet_addr("192.0.2.255"));
    EXPECT_FALSE(output->PingControllers(false));
    // An entry that is not pinged must not collect failures, or it could drop out as unreachable.
    EXPECT_EQ(entry.failCount, 0);
    EXPECT_TRUE(entry.valid);
}

TEST_F(GenericUDPTest, DeDuplicatedLikeTheOutputsOwnEntries) {
    int fd = receiver(7200);
    start("");
    Json::Value config = parseJson(genericEntry(kB, 7200, "{data}", 1, 8));
    // Added to the parsed entry and written back to text, since genericEntry() has no parameter
    // for it.
    config["deDuplicate"] = 1;
    addGeneric(SaveJsonToString(config));
    size_t received = 0;
    // The channels never change. Frame 0 is sent, frames 1 to 10 are skipped and frame 11 is sent
    // again, so the test waits for a datagram only in the first and last round.
    for (int f = 0; f < 12; ++f) {
        frame();
        received += receiveDatagrams(fd, f == 0 || f == 11 ? 1 : 0, 300, 20).size();
    }
    EXPECT_EQ(received, 2u); // the first frame and the keep-alive after ten skipped
}

// Each bad entry is refused with a clear warning and sends nothing; the
// good entries around it still send.
TEST_F(GenericUDPTest, BadConfigurationsAreRefusedAndTheOthersStillSend) {
    // Each case fills either `generic` or `universe` and leaves the other empty, which decides
    // below how it is added.
    struct BadCase {
        const char* what;
        std::string generic;  // a generic entry, or
        std::string universe; // an element of the UDP output's "universes"
        std::string warning;  // the user warning it gives
    };
    // Ends just before the channel count, so a case completes it with "0}" or "230401}".
    const std::string twinkly = R"({"type": 8, "description": "window", "address": ")" +
                                std::string(kB) + R"(", "startChannel": 1, "channelCount": )";
    // The limits are passed by small amounts where possible: 230401 channels against 230400, 513
    // against 512. The oversized template makes 1 + 2 * 40000 = 80001 bytes in three pieces, the
    // literal byte and the data twice. The range from 8388600 with 100 channels would end at
    // 8388699.
    const std::vector<BadCase> cases = {
        {"unresolvable host", genericEntry("no-such-host.invalid", 7300, "{data}", 1, 3), "",
         "Could not resolve host name no-such-host.invalid - disabling output"},
        {"bad address text", genericEntry("10.0.0.256", 7300, "{data}", 1, 3), "",
         "Could not resolve host name 10.0.0.256 - disabling output"},
        {"port 0", genericEntry(kB, 0, "{data}", 1, 3), "",
         std::string("GenericUDP output generic (") + kB +
             "): port 0 is outside 1-65535 - disabling output"},
        {"port 70000", genericEntry(kB, 70000, "{data}", 1, 3), "",
         std::string("GenericUDP output generic (") + kB +
             "): port 70000 is outside 1-65535 - disabling output"},
        {"oversized template", genericEntry(kB, 7300, "0x01 {data} {data}", 1, 40000), "",
         std::string("GenericUDP output generic (") + kB +
             "): the template makes a datagram of 80001 bytes in 3 pieces, more than 65507 "
             "bytes or 1024 pieces - disabling output"},
        {"generic range past the buffer", genericEntry(kB, 7300, "{data}", 8388600, 100), "",
         "GenericUDP output generic uses channels outside 1-8388608 - disabling output"},
        {"Twinkly count 0", "", twinkly + "0}",
         std::string("Twinkly output window (") + kB +
             ", 0 channels): the channel count must be within 1-230400 - disabling output"},
        {"Twinkly count too large", "", twinkly + "230401}",
         std::string("Twinkly output window (") + kB +
             ", 230401 channels): the channel count must be within 1-230400 - disabling output"},
        {"Twinkly range past the buffer", "",
         R"({"type": 8, "description": "window", "address": ")" + std::string(kB) +
             R"(", "startChannel": 8388000, "channelCount": 1000})",
         "Twinkly output window uses channels outside 1-8388608 - disabling output"},
        {"KiNet port 0", "",
         R"({"type": 7, "id": 0, "description": "psu", "address": ")" + std::string(kB) +
             R"(", "startChannel": 1, "channelCount": 10})",
         "KiNet output psu (port 0, 1 x 10 channels): ports must be within 1-255 and hold "
         "1-512 channels - disabling output"},
        {"KiNet universe of 513", "",
         R"({"type": 6, "id": 1, "description": "psu", "address": ")" + std::string(kB) +
             R"(", "startChannel": 1, "channelCount": 513})",
         "KiNet output psu (universe 1, 1 x 513 channels): universes must not be negative and "
         "hold 1-512 channels - disabling output"},
    };
    // The first element is a good entry; the bad ones are put after it.
    std::string universes = std::string(R"({"type": 4, "startChannel": 1, "channelCount": 10,
        "address": ")") + kB + "\"}";
    // These cases belong to the UDP output's own configuration, so they have to be collected
    // before start().
    for (const auto& c : cases) {
        if (!c.universe.empty()) {
            universes += ", " + c.universe;
        }
    }
    int ddp = receiver(4048);
    int generic = receiver(7301);
    int bad = receiver(7300);
    int twinklyPort = receiver(kTwinklyPort);
    int kinet = receiver(kKiNetPort);
    start(universes);
    // The generic cases need the running UDP output and therefore come after start().
    for (const auto& c : cases) {
        if (!c.generic.empty()) {
            addGeneric(c.generic);
        }
    }
    // Added last, after all the refused entries, to show that none of them keeps a later one from
    // sending.
    addGeneric(genericEntry(kB, 7301, "{data}", 21, 5));
    for (const auto& c : cases) {
        EXPECT_TRUE(hasWarning(c.warning)) << c.what << ": no warning \"" << c.warning << "\"";
    }
    // Every entry but the two good ones is out of the output.
    int activeEntries = 0;
    // Refused entries may stay in the list, so the test counts the active ones and not the size of
    // the list.
    for (const auto& e : output->outputs) {
        activeEntries += e->active ? 1 : 0;
    }
    EXPECT_EQ(activeEntries, 2);
    frame();
    EXPECT_EQ(receiveDatagrams(ddp, 1).size(), 1u);
    auto got = receiveDatagrams(generic, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, channelBytes(20, 5));
    // Checked after the good datagrams have come in: anything a bad entry sent in the same frame
    // has had its chance to arrive.
    EXPECT_TRUE(receiveDatagrams(bad, 1, 100).empty());
    EXPECT_TRUE(receiveDatagrams(twinklyPort, 1, 50).empty());
    EXPECT_TRUE(receiveDatagrams(kinet, 1, 50).empty());
}

// Without a UDP output (or with a disabled one) the generic output still
// exists, says why nothing is sent, and sends nothing.
TEST_F(GenericUDPTest, WithoutAUDPOutputNothingIsSentAndAUserSeesWhy) {
    const std::string warning =
        std::string("GenericUDPOutput Requires the UDP outputs to be enabled - nothing is sent to ") +
        kB;
    // A UDP output left over from another test would take the entry and hide the case meant here.
    ASSERT_EQ(UDPOutput::INSTANCE, nullptr);
    GenericUDPOutput& g = addGeneric(genericEntry(kB, 7400, "{data}", 1, 3));
    EXPECT_TRUE(hasWarning(warning));
    // Returns the channel count although nothing is sent, so the caller sees the channels as
    // handled.
    EXPECT_EQ(g.SendData(channels.data()), 3);
    // Both halves expect the same text, so it is removed here for the second check to prove a new
    // warning.
    WarningHolder::RemoveWarning(warning);

    output = std::make_unique<UDPOutput>(0, 0);
    // A disabled UDP output also initialises with 1; it exists but takes no entries, as the empty
    // list below shows.
    ASSERT_EQ(output->Init(parseJson(R"({"enabled": 0, "interface": "rixa0", "universes": []})")), 1);
    addGeneric(genericEntry(kB, 7400, "{data}", 1, 3));
    EXPECT_TRUE(hasWarning(warning));
    EXPECT_TRUE(output->outputs.empty());
}

} // namespace
