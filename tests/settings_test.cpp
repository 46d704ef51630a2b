/*
 * Tests loading and overriding settings, building directory paths, and converting modes and
 * versions. Each test gets its own temporary directory through MEDIADIR and calls LoadSettings
 * before it checks loaded values. Settings and environment belong to the whole process, so the
 * fixture unsets MEDIADIR and reloads after each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "common.h"
#include "settings.h"

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "/rixsettingsXXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs the writable buffer of
        // `tmpl`; `dir_` keeps a copy of the result.
        dir_ = mkdtemp(&tmpl[0]);
        setenv("MEDIADIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        unsetenv("MEDIADIR");
        LoadSettings("test");
    }
    std::string dir_;
};

TEST_F(SettingsTest, StoreFileAndDefaults) {
    // The line without an equals sign must not end the parsing: rixMode comes after it and is
    // still read.
    PutFileContents(dir_ + "/settings",
                    "# comment\n"
                    "daemonize = \"1\"\n"
                    "HostName = \"stage-left\"\n"
                    "  spaced   =   \"a b\"  \n"
                    "bare = 7\n"
                    "broken line\n"
                    "rixMode = \"remote\"\n");
    LoadSettings("rixd");
    EXPECT_EQ(getSettingInt("daemonize", 0), 1);
    EXPECT_EQ(getSetting("HostName"), "stage-left");
    EXPECT_EQ(getSetting("spaced"), "a b");
    EXPECT_EQ(getSettingInt("bare"), 7);
    EXPECT_EQ(getSetting("never", "dflt"), "dflt");
    EXPECT_EQ(getSettingInt("never", 42), 42);
    EXPECT_EQ(getSettingInt("hostname", 3), 3); // keys are case-sensitive
    EXPECT_EQ(getSettingInt("HostName", 5), 5); // not a number
    EXPECT_EQ(getRixmode(), REMOTE_MODE);

    // Overrides the 1 from the file. Reading it back with a default of 1 shows that a stored 0 is
    // not taken for a missing value.
    SetSetting("daemonize", 0);
    EXPECT_EQ(getSettingInt("daemonize", 1), 0);
    SetSetting("restarted", "1");
    EXPECT_EQ(getSettingInt("restarted"), 1);
    // Set values live in the process only.
    EXPECT_EQ(GetFileContents(dir_ + "/settings").find("restarted"), std::string::npos);
}

TEST_F(SettingsTest, DirectoriesModesAndVersions) {
    EXPECT_EQ(getRixMediaDir("/logs/rixd.log"), dir_ + "/logs/rixd.log");
    setenv("RIXDIR", "/opt/rix", 1);
    EXPECT_EQ(getRIXDDir("/src/rixd"), "/opt/rix/src/rixd");
    unsetenv("RIXDIR");
    EXPECT_FALSE(getRIXDDir().empty());

    LoadSettings("rixd"); // no file: defaults
    EXPECT_EQ(getRixmode(), PLAYER_MODE);
    const std::pair<int, const char*> names[] = {
        {BRIDGE_MODE, "bridge"}, {PLAYER_MODE, "player"}, {REMOTE_MODE, "remote"}};
    for (const auto& n : names) {
        EXPECT_EQ(getRixmodeStr(n.first), n.second);
        // The returned C string belongs to the caller, who has to free it.
        char* s = modeToString(n.first);
        EXPECT_STREQ(s, n.second);
        free(s);
        rixMode m;
        EXPECT_TRUE(parseRixmode(n.second, m));
        EXPECT_EQ(m, n.first);
    }
    rixMode m;
    // `master` is a second name for the player mode; matching is case-sensitive, so `Player` is
    // refused.
    EXPECT_TRUE(parseRixmode("master", m));
    EXPECT_EQ(m, PLAYER_MODE);
    EXPECT_FALSE(parseRixmode("Player", m));

    EXPECT_GT(strtol(getRixMajorVersion(), nullptr, 10), 0);
    EXPECT_GE(strtol(getRixMinorVersion(), nullptr, 10), 0);
    EXPECT_EQ(std::string(getRixVersionTriplet()).find(getRixMajorVersion()), 0u);
    EXPECT_NE(std::string(getRixVersion()), "");
}

} // namespace
