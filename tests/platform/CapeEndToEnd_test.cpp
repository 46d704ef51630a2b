// The board installed by rixcape from its image under a fake system root,
// then the daemon in a network namespace of its own: the board's and the
// user's sensors in "/rixd/status", the board's string configuration read by
// an output plug-in, its ports with their currents on "/rixd/ports".

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "NetNamespace.h"
#include "PlatformTestUtil.h"
#include "common.h"

namespace {

// Gives exactly `width` bytes, cutting a longer string and filling a shorter one with NULs. "E2E
// Board" has 9 characters, so its 26-byte field ends in 17 NULs. The fields carry no separators,
// so one wrong width would shift everything after it.
std::string padded(const std::string& s, size_t width) {
    std::string f = s.substr(0, width);
    f.resize(width, '\0');
    return f;
}

// The six-digit length counts the data alone, not the 64-byte path: the 12 bytes of {"id":"E2E"}
// give "000012". Type "00" marks a plain file.
std::string fileRecord(const std::string& path, const std::string& data) {
    char len[8];
    snprintf(len, sizeof(len), "%06zu", data.size());
    return std::string(len) + "00" + padded(path, 64) + data;
}

// A steady clock keeps the polling deadline unaffected when the wall clock is set during the test.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

TEST(CapeEndToEnd, InstalledBoardReportsSensorsStringsAndPorts) {
    NetNamespace ns("cape");
    if (!ns.ok()) {
        GTEST_SKIP() << ns.error();
    }
    PlatformSandbox box;
    std::string outside = MakeTempDir("e2e-outside");
    WriteFile(box.sys("/sys/bus/i2c/devices/i2c-2/new_device"), "");
    // Each raw channel has one reader: 0 the board's sensor, 1 the port's current and 2 the user's
    // sensor, so a mixed-up channel shows as a wrong value.
    WriteFile(box.sys("/sys/bus/iio/devices/iio:device0/in_voltage0_raw"), "1234\n");
    WriteFile(box.sys("/sys/bus/iio/devices/iio:device0/in_voltage1_raw"), "62\n");
    WriteFile(box.sys("/sys/bus/iio/devices/iio:device0/in_voltage2_raw"), "2048\n");
    const std::string image =
        std::string("RIX02-") + padded("E2E Board", 26) + padded("1.0", 10) + padded("S1", 16) +
        fileRecord("tmp/cape-info.json", R"({"id":"E2E"})") +
        fileRecord("tmp/cape-sensors.json", R"({
            "sensorSources":[{"type":"iio","id":"adc"}],
            "sensors":[{"type":"sensor","sensor":"adc","channel":0,"label":"Board: ","precision":0}]})") +
        fileRecord("tmp/strings/E2E.json", R"({"outputs":[
            {"currentSensor":{"sensor":"adc","channel":1,"scale":2,"offset":12},"row":1,"col":1}]})") +
        fileRecord("tmp/planted/x.txt", "must not leave the media folder") + "000000";
    WriteFile(box.sys("/opt/rix-vendor/cape-eeprom.bin"), image);
    // A link planted in the media folder's "tmp".
    MakeDirs(box.media + "/tmp");
    // The image's "tmp/planted/x.txt" would land in `outside` if the installer followed this link.
    ASSERT_EQ(symlink(outside.c_str(), (box.media + "/tmp/planted").c_str()), 0);
    for (const char* d : {"/config", "/sequences", "/playlists", "/logs"}) {
        MakeDirs(box.media + d);
    }
    WriteFile(box.media + "/config/sensors.json",
              R"({"sensors":[{"type":"ain","address":"2","label":"User: ","max":4095,"precision":0}]})");
    WriteFile(box.media + "/config/co-other.json",
              R"({"channelOutputs":[{"type":"CapeTest","enabled":1,"startChannel":1,"channelCount":3,"subType":"E2E"}]})");
    // The port follows the process id, which keeps parallel runs apart: process 45678 gets 20000 +
    // 5678 = 25678.
    const int port = 20000 + (int)(getpid() % 20000);
    WriteFile(box.media + "/settings", "HTTPPort = \"" + std::to_string(port) + "\"\n");

    std::string cmd = std::string(RIXCAPE_BINARY) + " > '" + box.bin + "/rixcape.log' 2>&1";
    // The installer has to finish before the daemon starts, because the daemon reads the files it
    // leaves in the media folder.
    int status = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << ReadFile(box.bin + "/rixcape.log");
    EXPECT_TRUE(FileExists(box.media + "/tmp/cape-sensors.json"));
    EXPECT_TRUE(FileExists(box.media + "/tmp/strings/E2E.json"));
    struct stat st;
    // lstat also notices a dangling link, which a check that follows links would miss.
    EXPECT_NE(lstat((outside + "/x.txt").c_str(), &st), 0) << "written through a planted link";

    pid_t daemon = ns.spawn({RIXD_BINARY, "-f"}, box.bin + "/rixd.log");
    ASSERT_GT(daemon, 0);
    const std::string base = "curl -s --max-time 2 http://127.0.0.1:" + std::to_string(port);
    Json::Value ports;
    // Until the daemon listens, curl yields nothing that parses as JSON, so the loop asks again
    // for up to 15 seconds.
    const int64_t deadline = nowMs() + 15000;
    while (!(LoadJsonFromString(ns.output(base + "/rixd/ports"), ports) && ports.isArray()) &&
           nowMs() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Json::Value statusDoc;
    bool haveStatus = LoadJsonFromString(ns.output(base + "/rixd/status"), statusDoc);
    // The daemon is stopped before the assertions below, since a failed ASSERT returns at once and
    // would leave it running.
    NetNamespace::stop(daemon);
    ASSERT_TRUE(ports.isArray()) << ReadFile(box.bin + "/rixd.log");
    ASSERT_EQ(ports.size(), 1u) << ReadFile(box.bin + "/rixd.log");
    EXPECT_EQ(ports[0]["name"].asString(), "Port 1");
    // The offset comes off before scaling: (62 - 12) x 2 = 100 mA.
    EXPECT_EQ(ports[0]["ma"].asInt(), 100);
    EXPECT_TRUE(ports[0]["status"].asBool());
    ASSERT_TRUE(haveStatus);
    const Json::Value& sensors = statusDoc["sensors"];
    // The board's sensors come before the user's, and the checks below rely on that order.
    ASSERT_EQ(sensors.size(), 2u) << SaveJsonToString(statusDoc);
    EXPECT_EQ(sensors[0]["label"].asString(), "Board: ");
    EXPECT_EQ(sensors[0]["formatted"].asString(), "1234");
    EXPECT_EQ(sensors[1]["label"].asString(), "User: ");
    EXPECT_EQ(sensors[1]["formatted"].asString(), "2048");
    EXPECT_NE(lstat((outside + "/x.txt").c_str(), &st), 0);
    RemoveTree(outside);
}
