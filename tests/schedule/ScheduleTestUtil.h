#pragma once
// Shared pieces of the scheduler tests: a clock the test steps, a time zone
// per test and a temporary media directory.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <unistd.h>

#include "ScheduleEntry.h"
#include "common.h"
#include "settings.h"

namespace schedtest {

inline time_t& FakeNowRef() {
    static time_t now = 0;
    return now;
}
inline time_t FakeNow() {
    return FakeNowRef();
}

inline void SetTZ(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// Local wall-clock time in the current TZ; daylight saving decided by mktime.
inline time_t Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return mktime(&t);
}

inline std::string LocalText(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Fake clock, a TZ, a media directory with "config" and "playlists", and the
// settings the scheduler reads put back to their defaults.
class ClockFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        savedTZ_ = tz ? tz : "";
        hadTZ_ = tz != nullptr;
        SetTZ("UTC");
        std::string tmpl = ::testing::TempDir() + "/rixschedXXXXXX";
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir_ = tmpl;
        setenv("MEDIADIR", dir_.c_str(), 1);
        ASSERT_EQ(system(("mkdir -p '" + dir_ + "/config' '" + dir_ + "/playlists' '" + dir_ +
                          "/sequences'")
                             .c_str()),
                  0);
        for (const char* key : {"Latitude", "Longitude", "ScheduleDistance", "DisableScheduler",
                                "restarted", "resumePlaylist", "resumePosition"}) {
            SetSetting(key, "");
        }
        SetScheduleTimeSource(&FakeNow);
    }
    void TearDown() override {
        SetScheduleTimeSource(nullptr);
        ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
        unsetenv("MEDIADIR");
        if (hadTZ_) {
            setenv("TZ", savedTZ_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    void SetNow(time_t t) { FakeNowRef() = t; }
    time_t Now() const { return FakeNowRef(); }
    void WritePlaylist(const std::string& name, const std::string& json) {
        ASSERT_TRUE(PutFileContents(dir_ + "/playlists/" + name + ".json", json));
    }
    void WriteSchedule(const std::string& json) {
        ASSERT_TRUE(PutFileContents(dir_ + "/config/schedule.json", json));
    }

    std::string dir_;
    std::string savedTZ_;
    bool hadTZ_ = false;
};

} // namespace schedtest
