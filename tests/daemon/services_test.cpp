// The outside services the daemon drives: network monitor, pin registry,
// volume, the interrupt and terminate handling, the channel buffer.

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <functional>
#include <map>
#include <memory>
#include "NetworkMonitor.h"
#include "PinCapabilities.h"
#include "Sequence.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "commandsocket.h"
#include "common.h"
#include "mediaoutput/mediaoutput.h"

namespace {

using NetEventType = NetworkMonitor::NetEventType;

struct Seen {
    NetEventType type;
    int up;
    std::string name;
};

// One netlink message with a fixed part and at most one attribute.
std::vector<unsigned char> message(uint16_t type, const void* fixed, size_t fixedLen,
                                   uint16_t attrType, const std::string& attrText) {
    // The length covers the attribute header, the text and its terminating zero: "eth9" gives 4 +
    // 5 = 9 bytes, padded to 12. With a 16-byte message header and the 8-byte address part the
    // whole message is 36 bytes. Empty text means no attribute at all.
    size_t attrLen = attrText.empty() ? 0 : RTA_LENGTH(attrText.size() + 1);
    size_t total = NLMSG_LENGTH(fixedLen) + RTA_ALIGN(attrLen);
    // The buffer ends on the netlink alignment, so messages can be put one after another and each
    // header still starts where a parser looks for it.
    std::vector<unsigned char> buf(NLMSG_ALIGN(total), 0);
    auto* nh = (struct nlmsghdr*)buf.data();
    nh->nlmsg_len = (uint32_t)total;
    nh->nlmsg_type = type;
    memcpy(NLMSG_DATA(nh), fixed, fixedLen);
    if (attrLen) {
        auto* rta = (struct rtattr*)((unsigned char*)NLMSG_DATA(nh) + NLMSG_ALIGN(fixedLen));
        rta->rta_type = attrType;
        // The attribute's own length leaves out the padding, while the message length above
        // includes it.
        rta->rta_len = (unsigned short)attrLen;
        memcpy(RTA_DATA(rta), attrText.c_str(), attrText.size() + 1);
    }
    return buf;
}

std::vector<unsigned char> addrMessage(uint16_t type, const std::string& label) {
    struct ifaddrmsg ifa;
    memset(&ifa, 0, sizeof(ifa));
    ifa.ifa_family = AF_INET;
    // For address messages the interface name travels in the label attribute.
    return message(type, &ifa, sizeof(ifa), IFA_LABEL, label);
}

std::vector<unsigned char> linkMessage(uint16_t type, unsigned flags, const std::string& name) {
    struct ifinfomsg ifi;
    memset(&ifi, 0, sizeof(ifi));
    // IFF_UP in these flags is what makes a new-link event report the interface as up.
    ifi.ifi_flags = flags;
    return message(type, &ifi, sizeof(ifi), IFLA_IFNAME, name);
}

} // namespace

TEST(NetworkMonitorEvents, MessagesBecomeCallbacks) {
    NetworkMonitor monitor;
    std::vector<Seen> seen;
    int id = monitor.registerCallback(
        [&](NetEventType t, int up, const std::string& n) { seen.push_back({t, up, n}); });

    // Four messages in one buffer, since a single netlink read can return several and the parser
    // has to walk through all of them.
    std::vector<unsigned char> batch = addrMessage(RTM_NEWADDR, "eth9");
    auto del = addrMessage(RTM_DELADDR, "eth9");
    auto linkUp = linkMessage(RTM_NEWLINK, IFF_UP, "wlan7");
    auto linkGone = linkMessage(RTM_DELLINK, IFF_UP, "wlan7");
    for (auto* m : {&del, &linkUp, &linkGone}) {
        batch.insert(batch.end(), m->begin(), m->end());
    }
    monitor.ProcessMessages(batch.data(), batch.size());
    // Fatal, because the checks below index the first four entries.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_TRUE(seen[0].type == NetEventType::NEW_ADDR && seen[0].up == 1 && seen[0].name == "eth9");
    EXPECT_TRUE(seen[1].type == NetEventType::DEL_ADDR && seen[1].up == 0);
    EXPECT_TRUE(seen[2].type == NetEventType::NEW_LINK && seen[2].up == 1 && seen[2].name == "wlan7");
    // This message carries IFF_UP as well, yet must report 0: for a deleted link the message type
    // outweighs the flag.
    EXPECT_TRUE(seen[3].type == NetEventType::DEL_LINK && seen[3].up == 0);

    monitor.removeCallback(id);
    seen.clear();
    // The same bytes again, so the silence can only come from removing the callback.
    monitor.ProcessMessages(batch.data(), batch.size());
    EXPECT_TRUE(seen.empty());
}

// Lengths in a message are never trusted past the buffer.
TEST(NetworkMonitorEvents, MalformedMessagesAreDropped) {
    NetworkMonitor monitor;
    int calls = 0;
    monitor.registerCallback([&](NetEventType, int, const std::string&) { ++calls; });

    // A well-formed message that each case copies and spoils in one place, so a wrong count points
    // at a single rule.
    auto good = addrMessage(RTM_NEWADDR, "eth9");
    struct Case {
        std::vector<unsigned char> bytes;
        int calls;
        const char* what;
    };
    std::vector<Case> cases;
    {
        auto m = good;
        ((struct nlmsghdr*)m.data())->nlmsg_len = (uint32_t)m.size() + 64;
        cases.push_back({m, 0, "length beyond the buffer"});
    }
    {
        auto m = good;
        ((struct nlmsghdr*)m.data())->nlmsg_len = NLMSG_LENGTH(2);
        // 18 bytes in all leave 2 after the header, where the address part needs 8, so reading it
        // would run past the message.
        cases.push_back({m, 0, "shorter than its fixed part"});
    }
    // Ten bytes are less than the 16 of a message header, so not even the length field may be
    // relied on.
    cases.push_back({std::vector<unsigned char>(good.begin(), good.begin() + 10), 0, "cut header"});
    {
        auto m = good;
        auto* nh = (struct nlmsghdr*)m.data();
        auto* rta = (struct rtattr*)((unsigned char*)NLMSG_DATA(nh) +
                                     NLMSG_ALIGN(sizeof(struct ifaddrmsg)));
        rta->rta_len = 200; // the attribute claims more than the message holds
        cases.push_back({m, 1, "bad attribute: the event stays, without a name"});
    }
    {
        auto m = good;
        auto* nh = (struct nlmsghdr*)m.data();
        auto* rta = (struct rtattr*)((unsigned char*)NLMSG_DATA(nh) +
                                     NLMSG_ALIGN(sizeof(struct ifaddrmsg)));
        // A name without its terminating zero must not be read past.
        memset(RTA_DATA(rta), 'x', RTA_PAYLOAD(rta));
        // The five payload bytes are all letters now, with no zero left. Only the arrival of the
        // event is checked, not the name it carries.
        cases.push_back({m, 1, "unterminated name"});
    }
    for (auto& c : cases) {
        calls = 0;
        // Exactly sized copies, so the sanitizer sees any read past the end.
        std::unique_ptr<unsigned char[]> copy(new unsigned char[c.bytes.size()]);
        memcpy(copy.get(), c.bytes.data(), c.bytes.size());
        monitor.ProcessMessages(copy.get(), c.bytes.size());
        EXPECT_EQ(calls, c.calls) << c.what;
    }
}

// A real address change on the loopback interface reaches the callback
// through the main loop's handler.
TEST(NetworkMonitorEvents, KernelEventsArrive) {
    NetworkMonitor monitor;
    std::map<int, std::function<bool(int)>> map;
    // Init() adds the monitor's own handler to the map under its descriptor, the way the main loop
    // collects its handlers.
    ASSERT_TRUE(monitor.Init(map));
    ASSERT_EQ(map.count(monitor.descriptor()), 1u);
    std::vector<Seen> seen;
    // Registered before the address is changed, so the event cannot arrive unheard.
    monitor.registerCallback(
        [&](NetEventType t, int up, const std::string& n) { seen.push_back({t, up, n}); });

    const char* address = "127.0.0.77/32";
    std::string add = std::string("ip addr add ") + address + " dev lo 2>/dev/null";
    // Needs the ip tool and the right to change addresses; without them there is no event to wait
    // for.
    if (system(add.c_str()) != 0) {
        GTEST_SKIP() << "cannot change addresses here";
    }
    std::string del = std::string("ip addr del ") + address + " dev lo 2>/dev/null";
    // Looks through what was already seen before polling again, because one read may have
    // delivered the wanted event together with others. Short polls of 100 ms let the five-second
    // limit take effect.
    auto waitFor = [&](NetEventType type) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& s : seen) {
                if (s.type == type && s.name == "lo") {
                    return true;
                }
            }
            struct pollfd p = {monitor.descriptor(), POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                // False tells the main loop that a network event needs no output push.
                EXPECT_FALSE(map[monitor.descriptor()](monitor.descriptor()));
            }
        }
        return false;
    };
    bool added = waitFor(NetEventType::NEW_ADDR);
    // The address is removed before the result of the first wait is judged, so a missing event
    // does not leave the machine changed.
    EXPECT_EQ(system(del.c_str()), 0);
    EXPECT_TRUE(added);
    EXPECT_TRUE(waitFor(NetEventType::DEL_ADDR));
}

TEST(PinRegistry, NoKnownBoardOffersNoPins) {
    PinCapabilities::InitGPIO("RIXD", std::make_unique<BBBPinProvider>());
    EXPECT_TRUE(PinCapabilities::getPinNames().empty());
    // An unknown name still yields a usable object with a null ptr(), so callers can go on calling
    // its methods: configuring reports failure and reading gives 0.
    const PinCapabilities& pin = PinCapabilities::getPinByName("P8-39");
    EXPECT_EQ(pin.ptr(), nullptr);
    EXPECT_FALSE(pin.configPin("gpio", true));
    EXPECT_EQ(pin.getValue(), 0);
    // Nothing can be checked afterwards; the call only has to return without harm.
    pin.setValue(true);
    EXPECT_EQ(PinCapabilities::getPinByGPIO(42).ptr(), nullptr);
}

TEST(Volume, ClampedToItsRange) {
    // Pairs of the volume set and the volume expected back. Both limits are themselves allowed,
    // while -5 becomes 0 and 150 becomes 100.
    const int cases[][2] = {{42, 42}, {0, 0}, {100, 100}, {-5, 0}, {150, 100}};
    for (const auto& c : cases) {
        setVolume(c[0]);
        EXPECT_EQ(getVolume(), c[1]) << c[0];
    }
}

// The handler only records the signal; the loop's check does the stop.
TEST(ExitSignals, RecordedByTheHandlerActedOnByTheLoop) {
    std::vector<bool> requests;
    RegisterShutdownHandler([&](bool restart) { requests.push_back(restart); });
    // Has to come before raise(), as SIGTERM would otherwise end the test process by default.
    Command_Initialize();
    EXPECT_FALSE(CheckForExitSignal());
    // In the calling thread raise() returns only after the handler has run, so the next check is
    // not a race.
    raise(SIGTERM);
    EXPECT_TRUE(requests.empty()) << "nothing happens inside the handler";
    EXPECT_TRUE(CheckForExitSignal());
    ASSERT_EQ(requests, std::vector<bool>{false});
    // Acting on the signal also clears it; otherwise the loop would ask for a stop again on its
    // next check.
    EXPECT_FALSE(CheckForExitSignal()) << "one signal, one stop";
    RegisterShutdownHandler(nullptr);
    // Back to the default actions, so the rest of the test run can be interrupted as usual.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
}

TEST(ChannelBuffer, SpareBytesKeepTheirValues) {
    std::unique_ptr<Sequence> seq(new Sequence());
    // A non-zero fill makes blanked channels stand out. It stops at the channel count, so the
    // spare bytes behind it keep what the constructor gave them.
    memset(seq->seqData, 7, RIX_CHANNEL_COUNT);
    seq->SendBlankingData();
    // Only the channels the outputs use are blanked (none configured: 1-8).
    EXPECT_EQ(seq->seqData[0], 0);
    EXPECT_EQ(seq->seqData[7], 0);
    // Index 8 is the ninth channel, the first one outside the blanked range, and still holds the
    // fill value.
    EXPECT_EQ(seq->seqData[8], 7);
    EXPECT_EQ(seq->seqData[RIX_CHANNEL_COUNT], 0);
    // Cast because plain char may be signed, where a stored 255 would compare as -1.
    EXPECT_EQ((unsigned char)seq->seqData[RIX_CHANNEL_COUNT + 4], 255);
}
