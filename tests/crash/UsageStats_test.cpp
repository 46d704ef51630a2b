// Usage statistics with a clock the test steps and a test server in the
// local web interface's place.

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "UsageStats.h"
#include "log.h"
#include "settings.h"
#include "tiny_http_server.h"

namespace {

TEST(UsageStats, PublishesAtMostEveryTenDaysOnlyWhenExactlyEnabled) {
    RixLogger::INSTANCE.Init();
    TinyHttpServer server;
    ASSERT_TRUE(server.ok());
    time_t now = 1700000000;
    // The clock function holds a reference to now, so assigning to now in the loop moves the time
    // that stats sees.
    UsageStats stats([&now] { return now; }, server.url(""));

    // 864000 seconds are ten days. The first step starts the clock without sending. The third
    // sends and starts a new period, so one second later is too early, and so is 863999 seconds
    // later, while exactly 864000 is enough.
    const struct {
        time_t at;
        const char* mode;
        const char* reason;
        bool publishes;
    } steps[] = {
        {1700000000, "", "Startup", false},                 // default: off, the clock still starts
        {1700000000 + 864000, "enabled", "normal", false},  // case matters
        {1700000000 + 2 * 864000, "Enabled", "normal", true},
        {1700000000 + 2 * 864000 + 1, "Enabled", "normal", false},
        {1700000000 + 3 * 864000 - 1, "Enabled", "normal", false},
        {1700000000 + 3 * 864000, "Enabled", "Startup", true},
    };
    size_t expected = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.at) + " " + s.mode);
        now = s.at;
        SetSetting("statsPublish", s.mode);
        EXPECT_EQ(stats.Background(s.reason), s.publishes);
        if (s.publishes) {
            ++expected;
            // The server is asked for the request by its running number, which grows only on steps
            // that publish.
            TinyHttpServer::Request r = server.waitForRequest(expected);
            EXPECT_EQ(r.requestLine,
                      std::string("POST /api/statistics/usage?reason=") + s.reason + " HTTP/1.1");
        }
        stats.Stop();
        // Checking the total in every round catches a request sent by a step that should have
        // stayed silent.
        EXPECT_EQ(server.count(), expected);
    }
    EXPECT_STREQ(UsageStats::kLocalWebInterface, "http://127.0.0.1");
    // Settings outlive this test, so the mode is cleared for the tests that follow.
    SetSetting("statsPublish", "");
}

} // namespace
