#pragma once
/*
 * The channel tester: at most one active test pattern, painted into the
 * channel buffer once per composed frame (after effects and pixel overlays).
 * Tests arrive as a small JSON configuration by HTTP ("/rixd/testing"), the
 * legacy command socket and the "Test Start" / "Test Stop" commands.
 *
 * Threads: SetupTest runs on whichever thread delivers the request;
 * OverlayTestData on the thread that composes frames. testLock serialises
 * set-up, painting and deletion of the pattern, so a pattern is never painted
 * while it is configured or deleted. Disabling a test gives the lock up for
 * 150 ms, during which the pattern is still painted disabled (the output
 * tester uses those frames to take the outputs out of test mode); after the
 * pause only that pattern is deleted, never one set up meanwhile.
 */

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "httpserver/httpserver.h"

class TestPatternBase;

class ChannelTester : public httpserver::http_resource {
public:
    static ChannelTester INSTANCE;

    ChannelTester();
    ~ChannelTester() override;
    ChannelTester(const ChannelTester&) = delete;
    ChannelTester& operator=(const ChannelTester&) = delete;

    // 1 when a pattern is active and its Init succeeded, else 0.
    int SetupTest(const Json::Value& config);
    // 0 (tester untouched) when the text does not parse.
    int SetupTest(std::string configText);
    void StopTest();
    bool Testing();
    // The active test's configuration, or "{ "enabled": 0 }" while idle.
    std::string GetConfig();
    void OverlayTestData(char* channelData);
    // "Test Start" and "Test Stop"; start-up, once.
    void RegisterCommands();

    // An HTTP answer below "/rixd/testing", for whichever resource serves
    // the path.
    struct Answer {
        int status = 200;
        std::string contentType = "application/json";
        std::string body;
    };
    // `pieces`: the request path split at "/", empty pieces dropped.
    Answer HandleGet(const std::vector<std::string>& pieces);
    Answer HandlePost(const std::string& body);

    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& req) override;

private:
    // Callers hold testLock.
    void deletePatternLocked();
    void setPatternLocked(TestPatternBase* pattern);

    TestPatternBase* testPattern = nullptr; // owned
    std::mutex testLock;
    std::string testConfig;
    std::mutex configLock; // guards testConfig
    // Readable without testLock: true while testPattern is set.
    std::atomic<bool> active{false};
    // Bumped by every set-up that leaves a pattern active, so the disable
    // path can tell whether its pattern is still the one it disabled.
    uint64_t generation = 0;
};
