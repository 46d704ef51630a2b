#include "httpAPI.h"

#include "Player.h"
#include "command.h"
#include "WarningHolder.h"
#include "channeltester/ChannelTester.h"
#include "log.h"
#include "settings.h"

namespace {
constexpr int kMaxPort = 65535;
}

APIServer::APIServer() = default;

APIServer::~APIServer() {
    Stop();
}

int APIServer::ConfiguredPort() {
    int port = getSettingInt(kPortSetting, kDefaultPort);
    if (port < 1 || port > kMaxPort) {
        LogWarn(VB_HTTP, "Setting %s=%d is not a port; using %d\n", kPortSetting, port,
                kDefaultPort);
        port = kDefaultPort;
    }
    return port;
}

std::vector<std::pair<std::string, httpserver::http_resource*>> APIServer::BuiltInResources() {
    // Where two paths cover a request the longer wins, so "/rixd/ports" and
    // "/rixd/testing" take their requests from "/rixd". Each row is added
    // here when its subsystem lands, in this order:
    //   1  "/rixd/ports"       &OutputMonitor::INSTANCE
    //   2  "/rixd/testing"     &ChannelTester::INSTANCE
    //   3  "/rixd"             playerResource.get() (created by Init)
    //   4  "/models"           &PixelOverlayManager::INSTANCE
    //   5  "/overlays"         &PixelOverlayManager::INSTANCE
    //   6  "/command"          &CommandManager::INSTANCE
    //   7  "/commands"         &CommandManager::INSTANCE
    //   8  "/commandPresets"   &CommandManager::INSTANCE
    //   9  "/gpio"             &GPIOManager::INSTANCE
    //   10 "/player"           &Player::INSTANCE
    return {
        {"/rixd/testing", &ChannelTester::INSTANCE},
        {"/command", &CommandManager::INSTANCE},
        {"/commands", &CommandManager::INSTANCE},
        {"/commandPresets", &CommandManager::INSTANCE},
        {"/player", &Player::INSTANCE},
    };
}

bool APIServer::Init() {
    if (server) {
        LogErr(VB_HTTP, "APIServer::Init called twice\n");
        return false;
    }
    const int port = ConfiguredPort();
    serverSettings = httpserver::create_webserver(port)
                         .start_method(httpserver::http::http_utils::INTERNAL_SELECT)
                         .max_threads(kWorkerThreads)
                         .use_dual_stack();
    server = std::make_unique<httpserver::webserver>(serverSettings);

    // The "/rixd" resource is created here once it lands:
    //     playerResource = std::make_unique<PlayerResource>();
    for (const auto& row : BuiltInResources()) {
        server->register_resource(row.first, row.second, true);
    }
    // Then the plug-ins add theirs:
    //     PluginManager::INSTANCE.registerApis(server.get());

    if (!server->start(false)) {
        LogErr(VB_HTTP, "HTTP API unavailable: could not listen on port %d\n", port);
        WarningHolder::AddWarning("HTTP API unavailable: port " + std::to_string(port) +
                                  " could not be opened");
        Stop();
        return false;
    }
    return true;
}

void APIServer::Stop() {
    if (!server) {
        return;
    }
    if (server->is_running()) {
        server->sweet_kill();
        server->stop();
    }
    // No handler runs any more: the plug-ins and the built-in resources can
    // go.
    //     PluginManager::INSTANCE.unregisterApis(server.get());
    for (const auto& row : BuiltInResources()) {
        server->unregister_resource(row.first);
    }
    //     playerResource.reset();
    server.reset();
}

void LogRequest(const httpserver::http_request& request) {
    LogDebug(VB_HTTP, "API Req: %s%s\n", request.get_path().c_str(),
             request.get_querystring().c_str());
}

void LogResponse(const httpserver::http_request& request, int code, const std::string& body) {
    if (WillLog(LOG_LEVEL_EXCESS, VB_HTTP)) {
        LogExcess(VB_HTTP, "API Res: %s%s %d %s\n", request.get_path().c_str(),
                  request.get_querystring().c_str(), code, body.c_str());
    }
}
