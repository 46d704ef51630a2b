#pragma once
/*
 * The daemon's HTTP API: one server on the API port (setting "HTTPPort",
 * 32322 by default) with the resources of every subsystem and of the
 * plug-ins registered on it.
 *
 * The main loop owns one APIServer: it calls Init() during set-up and Stop()
 * (or lets the destructor run) at shut-down. Both run on the main-loop
 * thread; the handlers run on the server's 10 worker threads in between.
 */

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "httpserver/httpserver.h"

// "/rixd" and every path below it that no longer registered path takes: the
// daemon's status, version, volume, log levels, running effects, playlist,
// schedule, MultiSync and network-input statistics, output enable and
// disable, schedule reload and shut-down. Every answer but the plain volume
// and the unparsable POST body is a JSON object with "Status", "respCode"
// and "Message".
//
// Keeps no state and takes no lock; the handlers run on the server's worker
// threads, and every call goes to an owner that guards its own state.
class PlayerResource : public httpserver::http_resource {
public:
    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_PUT(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_DELETE(const httpserver::http_request& req) override;

    // The API convention's three keys; every other key is left.
    static void SetOKResult(Json::Value& result, const std::string& message);
    static void SetErrorResult(Json::Value& result, int code, const std::string& message);
    // The one-line JSON text of an answer, the same text as
    // SaveJsonToString(value, "") makes.
    static std::string CompactJson(const Json::Value& value);

private:
    void GetRunningEffects(Json::Value& result);
    void GetLogSettings(Json::Value& result);
    void GetE131BytesReceived(Json::Value& result);
    void GetMultiSyncSystems(Json::Value& result, bool localOnly);
    void GetMultiSyncStats(Json::Value& result, bool reset);
    void GetCurrentPlaylists(Json::Value& result);
    void GetPlaylistFileTime(Json::Value& result);
    void GetPlaylistConfig(Json::Value& result);
    void PostEffects(const std::string& name, const Json::Value& body, Json::Value& result);
    void PostMorvekHardware(Json::Value& result);
    void PostGPIOExt(const Json::Value& body, Json::Value& result);
    void PostOutputs(const Json::Value& body, Json::Value& result);
    void PostOutputsRemap(const Json::Value& body, Json::Value& result);
    void PostSchedule(const Json::Value& body, Json::Value& result);
};

class APIServer {
public:
    static constexpr int kDefaultPort = 32322;
    static constexpr int kWorkerThreads = 10;
    static constexpr const char* kPortSetting = "HTTPPort";
    // The bodies of the command, preset and player resources (a command,
    // its arguments, a setting) fit many times over; bigger ones get 413
    // before they are read. Other resources keep the server's limit.
    static constexpr size_t kMaxRequestBody = 64 * 1024;
    // kMaxRequestBody for the paths named above, 0 (the server's limit)
    // for the others.
    static size_t BodyLimit(const std::string& path);
    // At most this share of the open-file limit goes to API connections.
    static constexpr unsigned kFileLimitShare = 4;

    // The server's settings for `port`: connection caps well below the
    // open-file limit.
    static httpserver::create_webserver ServerSettings(int port);

    // Creates nothing; the server exists from Init() on.
    APIServer();
    // Stop().
    ~APIServer();
    APIServer(const APIServer&) = delete;
    APIServer& operator=(const APIServer&) = delete;

    // Builds the server, registers the built-in resources and starts serving
    // without blocking. When the port cannot be bound it logs an error, adds a
    // user warning and returns false; the daemon goes on without the API.
    bool Init();
    // Stops taking requests, waits for running handlers, removes every
    // registration and closes the port. Idempotent; blocks for as long as the
    // slowest running handler.
    void Stop();

    // The port Init() listens on: the setting, or the default when it is not
    // a valid port.
    static int ConfiguredPort();

private:
    // The built-in registrations in their order; each is a family
    // registration (the path and everything below it).
    std::vector<std::pair<std::string, httpserver::http_resource*>> BuiltInResources();

    httpserver::create_webserver serverSettings;
    std::unique_ptr<httpserver::webserver> server;
    // Created by Init; deleted by Stop after the server stopped.
    std::unique_ptr<PlayerResource> playerResource;
};

// "API Req: <path><query>" at debug level (HTTP category).
void LogRequest(const httpserver::http_request& request);
// "API Res: <path><query> <code> <body>" at excess level (HTTP category);
// the body is not touched unless that level is on.
void LogResponse(const httpserver::http_request& request, int code, const std::string& body);
