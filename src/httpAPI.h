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

#include "httpserver/httpserver.h"

class APIServer {
public:
    static constexpr int kDefaultPort = 32322;
    static constexpr int kWorkerThreads = 10;
    static constexpr const char* kPortSetting = "HTTPPort";
    // Every body the API takes (a command, its arguments, a setting) fits
    // many times over; bigger ones get 413 before they are read.
    static constexpr size_t kMaxRequestBody = 64 * 1024;
    // At most this share of the open-file limit goes to API connections.
    static constexpr unsigned kFileLimitShare = 4;

    // The server's settings for `port`: the limits above, connection caps
    // well below the open-file limit.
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
    // The "/rixd" resource joins here when it lands (owned, created by Init):
    //     std::unique_ptr<PlayerResource> playerResource;
};

// "API Req: <path><query>" at debug level (HTTP category).
void LogRequest(const httpserver::http_request& request);
// "API Res: <path><query> <code> <body>" at excess level (HTTP category);
// the body is not touched unless that level is on.
void LogResponse(const httpserver::http_request& request, int code, const std::string& body);
