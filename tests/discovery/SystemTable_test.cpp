// The system table without a network: type codes and texts, the ranges
// text, record updates and their JSON, probe-item expansion, and the local
// list read through a stand-in root directory.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "MultiSync.h"
#include "NetworkController.h"
#include "log.h"
#include "settings.h"

namespace {

// Opening the stream truncates an existing file, so a second call on the same path replaces the
// text, and the stream is flushed and closed on return, before the code under test reads the file.
// Bytes after an embedded NUL are written too, since the string carries its own length.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// Gives each test a fresh temporary directory that stands in for "/", so that os-release, device
// tree, DMI and container files can be planted without touching the host. The prefix is set
// through a static method and outlives any MultiSync object, so TearDown has to put it back to
// empty before the directory is removed.
class RootDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "/rixrootXXXXXX";
        root_ = mkdtemp(&tmpl[0]);
        // Parents come before their children, because mkdir creates one level at a time and its
        // result is not checked here.
        for (const char* d : {"/etc", "/sys", "/sys/firmware", "/sys/firmware/devicetree",
                              "/sys/firmware/devicetree/base", "/sys/class", "/sys/class/dmi",
                              "/sys/class/dmi/id"}) {
            mkdir((root_ + d).c_str(), 0755);
        }
        MultiSync::SetRootPrefix(root_);
        SetLogFile("", true);
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
        LoadSettings(nullptr);
    }
    void TearDown() override {
        MultiSync::SetRootPrefix("");
        unsetenv("RIX_DOCKER_IP");
        LoadSettings(nullptr);
        EXPECT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0);
    }
    std::string root_;
};

} // namespace

// Several texts are prefixes of others, so a more specific model has to win: "Raspberry Pi 3 Model
// B Plus" gives 9 while "Raspberry Pi 3 Model B" gives 8, and the BeagleBone Black with "Wireless"
// gives 66 rather than 65. Matching is case-sensitive, as "Armbian" is 96 but "armbian" falls
// through to 1, the code for unrecognised text.
TEST(SystemTypes, ModelTextsToCodes) {
    const std::pair<const char*, int> cases[] = {
        {"Raspberry Pi 3 Model B Plus Rev 1.3", 9},
        {"Raspberry Pi 3 Model B Rev 1.2", 8},
        {"Raspberry Pi 2 Model B Rev 1.2", 7},
        {"Raspberry Pi 2 Model B 1.1", 6},
        {"Raspberry Pi Compute Module 4 Rev 1.0", 13},
        {"Raspberry Pi Model A+", 4},
        {"Raspberry Pi Zero 2 W Rev 1.0", 14},
        {"Raspberry Pi Zero W Rev 1.1", 11},
        {"Raspberry Pi 3 Model A Plus Rev 1.0", 12},
        {"TI AM335x BeagleBone Black Wireless", 66},
        {"TI AM335x BeagleBone Black", 65},
        {"TI AM335x BeagleBone Green Wireless", 68},
        {"SanCloud BeagleBone Enhanced", 70},
        {"TI AM335x PocketBeagle", 69},
        {"MacOS", 112},
        {"Armbian", 96},
        {"armbian", 1},
        {"Unknown Hardware Platform", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ((int)MultiSync::ModelStringToType(c.first), c.second) << c.first;
    }
    // With false as second argument the name comes from the code alone. Codes 0 and 100 have no
    // name and share one fallback text, while code 1 has a text of its own.
    EXPECT_EQ(MultiSync::GetTypeString(13, false), "Raspberry Pi 4");
    EXPECT_EQ(MultiSync::GetTypeString(0, false), "Unknown System Type");
    EXPECT_EQ(MultiSync::GetTypeString(100, false), "Unknown System Type");
    EXPECT_EQ(MultiSync::GetTypeString(1, false), "RIX (unknown hardware)");
    EXPECT_EQ(MultiSync::GetTypeString(251, false), "WLED");
    // Every code the brand and the community products use has a name.
    for (int code : {128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 160, 161, 162, 193}) {
        EXPECT_NE(MultiSync::GetTypeString((systemType)code, false), "Unknown System Type") << code;
    }
}

TEST_F(RootDir, LocalCodeOneNamesTheOperatingSystem) {
    EXPECT_EQ(MultiSync::GetTypeString(1, true), "RIX (unknown hardware)") << "no os-release";
    // Quotes are stripped, the line without "=" is skipped, and NAME is preferred to PRETTY_NAME
    // although PRETTY_NAME comes first in the file.
    writeFile(root_ + "/etc/os-release",
              "PRETTY_NAME=\"Testix 12 (calm)\"\nNAME=\"Old\"\nJUNK\nNAME=\"Testix\"\n");
    EXPECT_EQ(MultiSync::GetTypeString(1, true), "RIX (Testix)") << "the later NAME wins";
    // An empty NAME counts as absent, so PRETTY_NAME is used instead.
    writeFile(root_ + "/etc/os-release", "PRETTY_NAME=\"Testix 12\"\nNAME=\n");
    EXPECT_EQ(MultiSync::GetTypeString(1, true), "RIX (Testix 12)");
    // With neither key present the answer is the same as with no file.
    writeFile(root_ + "/etc/os-release", "ID=x\n");
    EXPECT_EQ(MultiSync::GetTypeString(1, true), "RIX (unknown hardware)");
}

TEST_F(RootDir, HardwareModelAndContainerAddresses) {
    EXPECT_EQ(MultiSync::GetHardwareModel(), "Unknown Hardware Platform");
    // The DMI product name is the source while no device tree model exists. Surrounding blanks and
    // the newline are trimmed.
    writeFile(root_ + "/sys/class/dmi/id/product_name", "  Test Box 9 \n");
    EXPECT_EQ(MultiSync::GetHardwareModel(), "Test Box 9");
    // The DMI file is still there, so this also shows that the device tree model takes precedence.
    // The explicit length 31 keeps the NUL after the 30 visible characters in the file, and the
    // expected text shows that it must be dropped on reading.
    writeFile(root_ + "/sys/firmware/devicetree/base/model",
              std::string("Raspberry Pi 4 Model B Rev 1.4\0", 31));
    EXPECT_EQ(MultiSync::GetHardwareModel(), "Raspberry Pi 4 Model B Rev 1.4");

    // In a container with an external address, only that address is local
    // (and the configured external one when it differs); no "HostName"
    // gives "RIX".
    writeFile(root_ + "/.dockerenv", "");
    // The variable and both settings have to be in place before FillLocalSystemInfo runs, as the
    // two local records are built from them.
    setenv("RIX_DOCKER_IP", "198.51.100.7", 1);
    SetSetting("MultiSyncExternalIPAddress", "198.51.100.8");
    SetSetting("SystemUUID", "uuid-1");
    MultiSync ms;
    EXPECT_TRUE(ms.FillLocalSystemInfo());
    // The result reports whether records were added; both addresses are already in the table, so a
    // repeated call must not duplicate them.
    EXPECT_FALSE(ms.FillLocalSystemInfo()) << "nothing new the second time";
    auto local = ms.LocalSystems();
    ASSERT_EQ(local.size(), 2u);
    EXPECT_EQ(local[0].address, "198.51.100.7");
    EXPECT_EQ(local[1].address, "198.51.100.8");
    EXPECT_EQ(local[0].hostname, "RIX");
    // 13 follows from the "Raspberry Pi 4 Model B" text written to the device tree file above, so
    // that step cannot be dropped or moved below this point.
    EXPECT_EQ(local[0].type, 13);
    EXPECT_EQ(local[0].uuid, "uuid-1");
    EXPECT_EQ(local[0].ipa, 198);
    EXPECT_EQ(local[0].ipd, 7);

    // Local systems only, without time stamps, and with the keys in order.
    Json::Value j = ms.GetSystems(true, false);
    ASSERT_EQ(j["systems"].size(), 2u);
    const Json::Value& s = j["systems"][0];
    // 16 is the 17 keys of a time-stamped remote record, as listed in the matching test below,
    // less lastSeen and lastSeenStr, plus HostDescription, which local records carry.
    EXPECT_EQ(s.getMemberNames().size(), 16u);
    EXPECT_FALSE(s.isMember("lastSeen"));
    EXPECT_EQ(s["type"].asString(), "Raspberry Pi 4");
    EXPECT_EQ(s["local"].asInt(), 1);
    EXPECT_TRUE(s.isMember("HostDescription"));
    ms.UpdateSystem(251, 0, 14, 1, "198.51.100.20", "wled", "0.14.2", "esp32", "0-0", "Unknown",
                    false, false);
    j = ms.GetSystems(false, true);
    // Local records come first, so the two container addresses take indexes 0 and 1 and the new
    // remote system is at 2.
    ASSERT_EQ(j["systems"].size(), 3u);
    EXPECT_TRUE(j["systems"][2].isMember("lastSeen"));
    EXPECT_FALSE(j["systems"][2].isMember("HostDescription"));
    EXPECT_EQ(j["systems"][2]["local"].asInt(), 0);
    EXPECT_EQ(ms.GetSystems(true, true)["systems"].size(), 2u);
}

// Pairs are start channel and count, while the text shows inclusive ends: {1024, 512} becomes
// 1024-1535. The last argument is the text length to aim for; ranges are joined across the
// smallest gap until the text fits.
TEST(SystemTable, RangesTextsMergeTheClosestNeighbours) {
    using R = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(createRanges(R{{0, 512}, {1024, 512}}, 120), "0-511,1024-1535");
    EXPECT_EQ(createRanges(R{}, 120), "");
    // Gaps 489, 10 and 1,000: the 10-channel gap goes first.
    EXPECT_EQ(createRanges(R{{0, 10}, {498, 2}, {510, 5}, {1515, 1}}, 21), "0-9,498-514,1515-1515");
    // The previous result is exactly 21 characters long. At a limit of 20 one more merge is
    // needed, which joins 0-9 with 498-514 and leaves 15 characters.
    EXPECT_EQ(createRanges(R{{0, 10}, {498, 2}, {510, 5}, {1515, 1}}, 20), "0-514,1515-1515");
    // A gap of 9,999,999 or more is never merged.
    EXPECT_EQ(createRanges(R{{0, 1}, {10000000, 1}}, 5), "0-0,10000000-10000000");
    // Many ranges fit the ping's 120 bytes after merging.
    R many;
    // The gaps are all equal here, so no neighbour is closer than another. Unmerged, the hundred
    // ranges would take more than 1,000 characters.
    for (uint32_t i = 0; i < 100; ++i) {
        many.push_back({i * 1000, 100});
    }
    EXPECT_LE(createRanges(many, 120).size(), 120u);
}

// A record is matched by address and host name together. The calls build on one another: the ping
// must come first for the HTTP probe to have something it may not override.
TEST(SystemTable, UpdatesMatchingAndHttpNeverOverridingAPing) {
    MultiSync ms;
    // A master in player mode reports 6: a player with the sending flag.
    ms.UpdateSystem(13, 9, 2, 6, "198.51.100.2", "peer", "9.2", "Pi 4", "0-511", "Unknown", true,
                    true);
    auto remote = ms.RemoteSystems();
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0].mode, 2);
    EXPECT_TRUE(remote[0].sending);
    EXPECT_TRUE(remote[0].multiSyncCapable);
    // The placeholder "Unknown" is stored as an empty uuid, which leaves room for a real one to
    // arrive later.
    EXPECT_EQ(remote[0].uuid, "");

    // An HTTP probe of the same system changes neither type nor version,
    // but takes a known uuid.
    ms.UpdateSystem(251, 0, 14, 1, "198.51.100.2", "peer", "0.14", "esp", "0-0", "U-9", false,
                    false);
    remote = ms.RemoteSystems();
    ASSERT_EQ(remote.size(), 1u);
    // The probe offered type 251 and major version 0, yet the values from the ping remain.
    EXPECT_EQ(remote[0].type, 13);
    EXPECT_EQ(remote[0].majorVersion, 9u);
    EXPECT_EQ(remote[0].uuid, "U-9");
    ms.UpdateSystem(13, 9, 2, 2, "198.51.100.2", "peer", "9.2", "Pi 4", "0-511", "Unknown", true,
                    false);
    EXPECT_EQ(ms.RemoteSystems()[0].uuid, "U-9") << "\"Unknown\" keeps the uuid";

    // A new host name at the same address is a second record.
    ms.UpdateSystem(13, 9, 2, 2, "198.51.100.2", "renamed", "9.2", "Pi 4", "", "", true, false);
    EXPECT_EQ(ms.RemoteSystems().size(), 2u);

    // Record JSON, keys in order.
    Json::Value j = ms.RemoteSystems()[0].toJSON(false, true);
    const std::vector<std::string> keys = {
        "type",     "typeId",  "lastSeen", "lastSeenStr",   "majorVersion",  "minorVersion",
        "uuid",     "rixMode", "multisync", "rixModeString", "address",      "hostname",
        "version",  "model",   "channelRanges", "local",    "multiSyncCapable"};
    // The equal count together with the membership loop pins the exact set of keys. The count is
    // taken before the indexing below, because operator[] on a non-const Json::Value adds a key
    // that is missing.
    EXPECT_EQ(j.getMemberNames().size(), keys.size());
    for (const auto& k : keys) {
        EXPECT_TRUE(j.isMember(k)) << k;
    }
    EXPECT_EQ(j["rixModeString"].asString(), "player");
    EXPECT_FALSE(j["multisync"].asBool()) << "the last ping was of a player that does not send";
}

// Covers the counters of one sender and then the summary of a table that has received nothing.
TEST(SystemTable, StatisticsJson) {
    MultiSyncStats s("198.51.100.3", "peer");
    s.pktPing = 3;
    s.pktError = 1;
    s.lastReceiveTime = 0;
    Json::Value j = s.toJSON();
    EXPECT_EQ(j["sourceIP"].asString(), "198.51.100.3");
    EXPECT_EQ(j["hostname"].asString(), "peer");
    EXPECT_EQ(j["pktPing"].asUInt(), 3u);
    EXPECT_EQ(j["pktError"].asUInt(), 1u);
    // Time 0 is still formatted as text. Checking the length alone keeps the test independent of
    // the machine's time zone.
    EXPECT_EQ(j["lastReceiveTime"].asString().size(), 19u);
    EXPECT_EQ(j.getMemberNames().size(), 17u);

    MultiSync ms;
    Json::Value none = ms.GetSyncStats();
    EXPECT_EQ(none["systems"].size(), 0u);
    EXPECT_EQ(none["masterIP"].asString(), "");
    EXPECT_EQ(none["masterHostname"].asString(), "");
}

// A CIDR item leaves out the network and broadcast addresses, so /30 gives 2 of its 4 addresses,
// but /31 and /32 keep all of theirs. Bracket ranges include both ends and work in any octet
// shown, and a missing "]" is tolerated. Refused items give an empty list.
TEST(Discovery, ProbeItems) {
    struct Case {
        const char* item;
        size_t count;
        const char* first;
        const char* last;
        bool single;
    } cases[] = {
        {"192.168.1.0/30", 2, "192.168.1.1", "192.168.1.2", false},
        {"10.0.0.7/32", 1, "10.0.0.7", "10.0.0.7", false},
        {"10.0.0.6/31", 2, "10.0.0.6", "10.0.0.7", false},
        {"192.168.1.0/24", 254, "192.168.1.1", "192.168.1.254", false},
        {"10.0.0.[5-7]", 3, "10.0.0.5", "10.0.0.7", false},
        {"10.0.[1-2].9", 2, "10.0.1.9", "10.0.2.9", false},
        {"10.0.0.[9]", 1, "10.0.0.9", "10.0.0.9", false},
        {"10.0.0.[5-7", 3, "10.0.0.5", "10.0.0.7", false},
        {"198.51.100.4", 1, "198.51.100.4", "198.51.100.4", true},
        {"10.0.0.0/8", 0, "", "", false},        // refused: too many addresses
        {"10.0.0.[1-2000]", 0, "", "", false},   // refused
        {"10.0.0.0/x/y", 1, "10.0.0.0", "10.0.0.0", false},
        {"not-an-address/24", 0, "", "", false},
        {"127.0.0.1", 0, "", "", false},         // loopback is never probed
    };
    for (const auto& c : cases) {
        // Starting from the opposite of the expected value proves that ExpandProbeItem sets the
        // flag itself.
        bool single = !c.single;
        auto out = MultiSync::ExpandProbeItem(c.item, single);
        ASSERT_EQ(out.size(), c.count) << c.item;
        // front() and back() are undefined on an empty vector, and the flag is not checked for
        // items that expand to nothing.
        if (c.count) {
            EXPECT_EQ(out.front(), c.first) << c.item;
            EXPECT_EQ(out.back(), c.last) << c.item;
            EXPECT_EQ(single, c.single) << c.item;
        }
    }
}

// Detectors that need nothing but the page.
TEST(NetworkControllerPages, PageOnlyDetectors) {
    // Versions are read as two decimal numbers, so "4.07" gives minor 7 and "5.038" gives 38, and
    // a suffix such as "-W3" is cut off. The E682 page has an empty table cell before its version,
    // which must be skipped. HinksPix is identified by its title alone and reports "Unknown" with
    // 0 and 0.
    struct Case {
        const char* page;
        int type;
        const char* typeStr;
        const char* version;
        int major, minor;
    } cases[] = {
        {"<h1>Controller Model E682</h1>Firmware Version:</th></td><td></td><td>5.038</td>", 255,
         "E682", "5.038", 5, 38},
        {"Controller Model E6804 Firmware Version:</th></td><td> 4.12-W3</td>", 255, "E6804",
         "4.12", 4, 12},
        {"<title>AlphaPix Flex</title>Currently Installed Firmware Version:  3.19", 254, "Flex",
         "3.19", 3, 19},
        {"16 Port Ethernet to SPI Controller Currently Installed Firmware Version:  2.01", 254, "16",
         "2.01", 2, 1},
        {"<title>HinksPix Config</title>", 253, "HinksPix", "Unknown", 0, 0},
        {"DIYLEDExpress E1.31 Bridge Configuration Page Firmware Rev: 4.07", 252, "E1.31 Bridge",
         "4.07", 4, 7},
    };
    for (const auto& c : cases) {
        // The detector hands back a raw pointer that the caller owns; the unique_ptr frees it at
        // the end of every pass.
        std::unique_ptr<NetworkController> nc(
            NetworkController::DetectControllerViaHTML("198.51.100.9", c.page));
        // A fatal check, because the lines below dereference the result.
        ASSERT_TRUE(nc) << c.page;
        EXPECT_EQ(nc->typeId, c.type) << c.page;
        EXPECT_EQ(nc->typeStr, c.typeStr) << c.page;
        EXPECT_EQ(nc->version, c.version) << c.page;
        EXPECT_EQ(nc->majorVersion, c.major) << c.page;
        EXPECT_EQ(nc->minorVersion, c.minor) << c.page;
        EXPECT_EQ(nc->systemMode, 1) << c.page;
        // These pages supply no host name, so the address passed in stands in for it.
        EXPECT_EQ(nc->hostname, "198.51.100.9");
    }
    // Recognised pages without their version lines are not identified.
    for (const char* page : {"Controller Model E682 and nothing else",
                             "AlphaPix 4 without a firmware line",
                             "DIYLEDExpress E1.31 Bridge Configuration Page", "plain"}) {
        // The first three pages name a known product but lack the version these detectors require;
        // "plain" matches no detector at all.
        EXPECT_EQ(NetworkController::DetectControllerViaHTML("198.51.100.9", page), nullptr)
            << page;
    }
}
