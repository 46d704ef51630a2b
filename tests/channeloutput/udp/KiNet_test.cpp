// KiNet entries (types 6 and 7) sending for real to a power supply's port in
// namespace B. The expected headers are written out from the protocol's
// published layout (little-endian numbers); version 1 is also checked
// against OLA's daemon, whose KiNet plug-in sends version 1 to a configured
// power supply.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "NetOutputTest.h"
#include "channeloutput/KiNet.h"

namespace {

const char* kB = NetNamespacePair::kAddressB;

// The shell's command -v exits with 0 only when it finds the name, so nothing is run to find out.
// The name goes into the command line unquoted and must be a plain word.
bool haveProgram(const std::string& name) {
    return system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Gives the 21 bytes in front of version 1 channel data, so the first channel is byte 21. The
// universe takes bytes 16 to 19, low byte first: 2 becomes 02 00 00 00.
std::vector<uint8_t> v1Header(uint32_t universe) {
    return {0x04, 0x01, 0xDC, 0x4A,                  // magic
            0x01, 0x00,                              // version 1
            0x01, 0x01,                              // DMXOUT
            0x00, 0x00, 0x00, 0x00,                  // sequence
            0x00,                                    // port
            0x00,                                    // flags
            0x00, 0x00,                              // timer
            (uint8_t)universe, (uint8_t)(universe >> 8), (uint8_t)(universe >> 16),
            (uint8_t)(universe >> 24),               // universe
            0x00};                                   // start code
}

// Gives 24 bytes, three more than version 1. The target is the port in byte 16 instead of a
// universe number, and the data length is sent too: 170 becomes AA 00 in bytes 20 and 21.
std::vector<uint8_t> v2Header(uint8_t port, uint16_t length) {
    return {0x04, 0x01, 0xDC, 0x4A,                  // magic
            0x02, 0x00,                              // version 2
            0x08, 0x01,                              // PORTOUT
            0x00, 0x00, 0x00, 0x00,                  // sequence
            0xFF, 0xFF, 0xFF, 0xFF,                  // universe: any
            port, 0x00,                              // port, pad
            0x00, 0x00,                              // flags
            (uint8_t)length, (uint8_t)(length >> 8), // data length
            0x00, 0x00};                             // start code
}

// The first vector is taken by value, so the header can be extended in place and returned without
// touching the caller's data.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using KiNetTest = NetOutputTest;

TEST_F(KiNetTest, VersionOneAndTwoDatagramsFollowThePublishedLayout) {
    // The socket must be bound before the first frame goes out, because UDP keeps nothing for a
    // receiver that comes later.
    int fd = receiver(kKiNetPort);
    start(std::string(R"(
        {"type": 7, "id": 3, "universeCount": 2, "startChannel": 11, "channelCount": 170,
         "address": ")") + kB + R"("},
        {"type": 6, "id": 1, "universeCount": 2, "startChannel": 1001, "channelCount": 512,
         "address": ")" + kB + "\"}");
    // The order is that of the configuration, and each further universe adds one to the id and one
    // block to the channels. Start channel 11 is 0-based 10, so port 3 carries 10 to 179 and port
    // 4 starts at 180; universe 2 starts at 1000 + 512 = 1512.
    std::vector<std::vector<uint8_t>> expected = {
        concat(v2Header(3, 170), channelBytes(10, 170)),
        concat(v2Header(4, 170), channelBytes(180, 170)),
        concat(v1Header(1), channelBytes(1000, 512)),
        concat(v1Header(2), channelBytes(1512, 512)),
    };
    // The second pass shows that changed channels reach the wire while the headers, sequence
    // number included, stay as they were.
    for (int f = 0; f < 2; ++f) {
        frame();
        auto got = receiveDatagrams(fd, expected.size());
        ASSERT_EQ(got.size(), expected.size()) << "frame " << f;
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(got[i].bytes, expected[i]) << "frame " << f << " datagram " << i;
        }
        for (auto& c : channels) {
            c = (uint8_t)(c + 1);
        }
        for (auto& e : expected) {
            // Byte 4 is the low byte of the version and tells where the payload starts. Only the
            // payload is raised, with the same wrap from 255 to 0 as the channel buffer.
            for (size_t i = e[4] == 1 ? 21 : 24; i < e.size(); ++i) {
                e[i] = (uint8_t)(e[i] + 1);
            }
        }
    }
    // The range is 0-based and includes its end: 10 + 2 * 170 - 1 = 349. Starting from -1 makes an
    // untouched result fail the checks.
    int first = -1;
    int last = -1;
    output->outputs[0]->GetRequiredChannelRange(first, last);
    EXPECT_EQ(first, 10);
    EXPECT_EQ(last, 349);
    EXPECT_TRUE(output->outputs[0]->IsPingable());
}

// Of several unchanged universes every one is refreshed as a keep-alive
// after ten frames, not only the first; a changed one goes out at once.
TEST_F(KiNetTest, DeDuplicationRefreshesEveryDatagram) {
    int fd = receiver(kKiNetPort);
    start(std::string(R"({"type": 7, "id": 1, "universeCount": 3, "startChannel": 1,
        "channelCount": 100, "deDuplicate": 1, "address": ")") + kB + "\"}");
    // Counts datagrams by port over twelve frames. Frame 0 sends three, frames 1 to 10 are
    // unchanged and expected to be silent, and frame 11 refreshes the three, which gives two for
    // each port.
    std::map<int, int> perPort;
    for (int f = 0; f < 12; ++f) {
        frame();
        for (const auto& d : receiveDatagrams(fd, f == 0 || f == 11 ? 3 : 0, 200, 20)) {
            ASSERT_GE(d.bytes.size(), 24u);
            ++perPort[d.bytes[16]];
        }
    }
    EXPECT_EQ(perPort, (std::map<int, int>{{1, 2}, {2, 2}, {3, 2}}));
    // With 100 channels a port, port 2 has the 0-based channels 100 to 199. Flipping all bits
    // changes the value whatever it was, and the two other ports must stay silent.
    channels[150] ^= 0xFF; // port 2's data
    frame();
    auto got = receiveDatagrams(fd, 1, 1000, 50);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, concat(v2Header(2, 100), channelBytes(100, 100)));
}

TEST_F(KiNetTest, VersionOneMatchesOlasSender) {
    if (!haveProgram("olad") || !haveProgram("ola_patch") || !haveProgram("ola_set_dmx") ||
        !haveProgram("setpriv")) {
        GTEST_SKIP() << "OLA is not installed";
    }
    int fd = receiver(kKiNetPort);
    // mkdtemp replaces the X's in the string itself, so it needs a writable buffer.
    std::string tmpl = ::testing::TempDir() + "/rixkinetXXXXXX";
    std::string dir = mkdtemp(&tmpl[0]);
    chmod(dir.c_str(), 0777); // olad runs as an unprivileged user
    ASSERT_TRUE(PutFileContents(dir + "/ola-kinet.conf",
                                std::string("enabled = true\npower_supply = ") + kB + "\n"));
    // olad in namespace A, beside our sender: both send to the supply in B.
    pid_t olad = pair->a.spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                "olad", "-c", dir, "-l", "2", "--no-register-with-dns-sd"},
                               dir + "/olad.log");
    ASSERT_GT(olad, 0);
    std::string device;
    // Up to 150 tries, 100 ms apart while no KiNet device is listed, give olad time to start.
    for (int i = 0; i < 150 && device.empty(); ++i) {
        std::string info = pair->a.output("ola_dev_info 2>/dev/null");
        size_t at = info.find("KiNet");
        if (at != std::string::npos) {
            // Searches backwards from the plug-in's name to the "Device " before it and takes the
            // text up to the colon: "Device 3: KiNet" gives "3".
            size_t begin = info.rfind("Device ", at);
            if (begin != std::string::npos) {
                device = info.substr(begin + 7, info.find(':', begin) - begin - 7);
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    std::vector<Datagram> theirs;
    if (!device.empty() && pair->a.run("ola_patch -d " + device + " -p 0 -u 1") == 0) {
        std::string values;
        for (size_t c = 0; c < 512; ++c) {
            values += (c ? "," : "") + std::to_string(channels[c]);
        }
        // Repeats the same values until a datagram has arrived, at most 20 times.
        for (int tries = 0; tries < 20 && theirs.empty(); ++tries) {
            pair->a.run("ola_set_dmx -u 1 -d " + values);
            theirs = receiveDatagrams(fd, 1, 500, 50);
        }
    }
    // The log is read, olad stopped and the directory removed before the results are judged, since
    // a failed ASSERT leaves the test at once and would skip the clean-up.
    std::string log = GetFileContents(dir + "/olad.log");
    NetNamespace::stop(olad);
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    ASSERT_FALSE(device.empty()) << "no KiNet device in olad:\n" << log;
    ASSERT_FALSE(theirs.empty()) << "olad sent nothing:\n" << log;

    start(std::string(R"({"type": 6, "id": 0, "startChannel": 1, "channelCount": 512,
        "address": ")") + kB + "\"}");
    frame();
    auto ours = receiveDatagrams(fd, 1);
    ASSERT_EQ(ours.size(), 1u);
    const auto& o = ours[0].bytes;
    const auto& t = theirs.back().bytes;
    // Equal sizes keep the slices of both datagrams comparable. Bytes 12 to 19 (port, flags,
    // timer, universe) are left out of the comparison.
    ASSERT_EQ(o.size(), t.size());
    // Magic, version, type and sequence; the start code; the channels.
    EXPECT_EQ(std::vector<uint8_t>(o.begin(), o.begin() + 12),
              std::vector<uint8_t>(t.begin(), t.begin() + 12));
    EXPECT_EQ(o[20], t[20]);
    EXPECT_EQ(std::vector<uint8_t>(o.begin() + 21, o.end()),
              std::vector<uint8_t>(t.begin() + 21, t.end()));
}

} // namespace
