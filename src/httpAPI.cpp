/*
 * Runs the daemon's HTTP server and answers the requests under "/rixd". APIServer::Init builds the
 * server, registers a table of path and resource pairs plus those of the plug-ins, and starts
 * listening; Stop undoes this in an order that frees a resource only after its registration is
 * gone. In PlayerResource a render method cuts "/rixd/" off the path, picks a branch by the
 * remaining text and lets a helper fill one Json::Value. The shared tail, finish for POST, PUT and
 * DELETE and the end of render_GET for GET, derives the HTTP status from "respCode" and turns the
 * value into text.
 */
#include "httpAPI.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>

#include "MultiSync.h"
#include "OutputMonitor.h"
#include "Player.h"
#include "gpio.h"
#include "Plugins.h"
#include "JsonSink.h"
#include "RixdStatus.h"
#include "Scheduler.h"
#include "WarningHolder.h"
#include "channeloutput/channeloutputthread.h"
#include "channeltester/ChannelTester.h"
#include "command.h"
#include "commands/Commands.h"
#include "common.h"
#include "e131bridge.h"
#include "effects.h"
#include "log.h"
#include "mediaoutput/mediaoutput.h"
#include "overlays/PixelOverlay.h"
#include "settings.h"

namespace {
constexpr int kMaxPort = 65535;
}

APIServer::APIServer() = default;

APIServer::~APIServer() {
    Stop();
}

// Reads the setting anew at each call and checks the range 1 to 65535, so 0 or 70000 gives a
// warning and 32322. The warning is logged before port is overwritten because it quotes the
// rejected number.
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
    std::vector<std::pair<std::string, httpserver::http_resource*>> rows = {
        {"/rixd/testing", &ChannelTester::INSTANCE},
        {"/models", &PixelOverlayManager::INSTANCE},
        {"/overlays", &PixelOverlayManager::INSTANCE},
        {"/command", &CommandManager::INSTANCE},
        {"/commands", &CommandManager::INSTANCE},
        {"/commandPresets", &CommandManager::INSTANCE},
        {"/gpio", &GPIOManager::INSTANCE},
        {"/player", &Player::INSTANCE},
    };
    // Without playerResource there is no "/rixd" row at all. Init therefore creates the object
    // before it asks for the table, and Stop asks for the table before it deletes the object.
    if (playerResource) {
        // This insert runs while "/rixd/testing" is still the first row, so begin() + 1 is the
        // place right after it. The insert below then puts "/rixd/ports" in front, which gives
        // ports, testing, "/rixd", "/models" and so on. Swapping the two inserts would put "/rixd"
        // ahead of "/rixd/testing".
        rows.insert(rows.begin() + 1, {"/rixd", playerResource.get()});
    }
    rows.insert(rows.begin(), {"/rixd/ports", &OutputMonitor::INSTANCE});
    return rows;
}

// Compares the whole registered path, not a prefix: "/rixd" gets 65536 bytes, while
// "/rixd/testing" and "/models" fall through to 0. A new row that should have the small limit must
// be added to this list as well as to BuiltInResources.
size_t APIServer::BodyLimit(const std::string& path) {
    for (const char* small : {"/command", "/commands", "/commandPresets", "/player", "/rixd"}) {
        if (path == small) {
            return kMaxRequestBody;
        }
    }
    return 0;
}

httpserver::create_webserver APIServer::ServerSettings(int port) {
    unsigned maxConnections = httpserver::create_webserver::kDefaultMaxConnections;
    struct rlimit files;
    // When the limit cannot be read or is unlimited, the library's default count stays. Otherwise
    // a quarter of the soft limit caps it: 1024 open files allow at most 256 connections.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        // The minimum is taken in rlim_t and only its result is narrowed, so a very large file
        // limit cannot wrap round in the cast to unsigned.
        maxConnections = (unsigned)std::min<rlim_t>(maxConnections, files.rlim_cur / kFileLimitShare);
    }
    // The lower bound on connections keeps at least one per worker thread: a file limit of 20
    // gives 20 / 4 = 5, which is raised to 10.
    return httpserver::create_webserver(port)
        .start_method(httpserver::http::http_utils::INTERNAL_SELECT)
        .max_threads(kWorkerThreads)
        .use_dual_stack()
        .max_connections(std::max<unsigned>(maxConnections, kWorkerThreads));
}

bool APIServer::Init() {
    // A non-null server marks a completed Init. Building a second one would drop the first while
    // its registrations and handlers are still in use, so the call is refused and the running
    // server is left alone.
    if (server) {
        LogErr(VB_HTTP, "APIServer::Init called twice\n");
        return false;
    }
    const int port = ConfiguredPort();
    serverSettings = ServerSettings(port);
    server = std::make_unique<httpserver::webserver>(serverSettings);

    // Must come before BuiltInResources, which leaves out the "/rixd" row while this pointer is
    // null.
    playerResource = std::make_unique<PlayerResource>();
    for (const auto& row : BuiltInResources()) {
        // The limit is looked up per path and not per resource, so one object registered under
        // several paths could have a different limit on each.
        server->register_resource(row.first, row.second, true, BodyLimit(row.first));
    }
    // Then the plug-ins add theirs.
    PluginManager::INSTANCE.registerApis(server.get());

    if (!server->start(false)) {
        LogErr(VB_HTTP, "HTTP API unavailable: could not listen on port %d\n", port);
        WarningHolder::AddWarning("HTTP API unavailable: port " + std::to_string(port) +
                                  " could not be opened");
        // The server is not running here, so Stop skips the shut-down calls, removes the
        // registrations just made and frees both objects. That leaves server null, and a later
        // Init is not refused as a second call.
        Stop();
        return false;
    }
    return true;
}

// A null server means Init never ran, or Stop already did, which lets the destructor follow an
// explicit Stop. The order below matters: first no handler may run, then the registrations go, and
// only then the objects they point to.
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
    PluginManager::INSTANCE.unregisterApis(server.get());
    // Builds the table again while playerResource still exists, so that "/rixd" is among the
    // removed paths. After the reset below that row would be missing and its registration would
    // outlive the resource.
    for (const auto& row : BuiltInResources()) {
        server->unregister_resource(row.first);
    }
    // Deleted after its path is unregistered and before the server, which holds only a raw pointer
    // to it.
    playerResource.reset();
    server.reset();
}

void LogRequest(const httpserver::http_request& request) {
    LogDebug(VB_HTTP, "API Req: %s%s\n", request.get_path().c_str(),
             request.get_querystring().c_str());
}

void LogResponse(const httpserver::http_request& request, int code, const std::string& body) {
    // Checked first because the arguments are not free: the query string is put together again
    // from the parsed arguments on every call.
    if (WillLog(LOG_LEVEL_EXCESS, VB_HTTP)) {
        LogExcess(VB_HTTP, "API Res: %s%s %d %s\n", request.get_path().c_str(),
                  request.get_querystring().c_str(), code, body.c_str());
    }
}

// ---- the "/rixd" resource ------------------------------------------------------

namespace {

constexpr const char* kPathPrefix = "/rixd/";
constexpr const char* kJsonType = "application/json";
constexpr const char* kTextType = "text/plain";
// Most answers, the status document among them, fit without a regrowth.
constexpr size_t kAnswerReserve = 2048;

// Takes the body by value and moves it on, so callers that are done with their text pass it with
// std::move and a long answer is not copied. They must log the body before that call.
std::shared_ptr<httpserver::http_response> answer(std::string body, int code,
                                                  const char* type) {
    return std::make_shared<httpserver::string_response>(std::move(body), code, type);
}

// The endpoint path: the request path without its leading "/rixd/"; "/rixd"
// itself stays as it is and matches nothing.
std::string endpointPath(const httpserver::http_request& req) {
    std::string path = req.get_path();
    // The prefix ends in a slash, so "/rixd/status" becomes "status" and "/rixd/log/level/x"
    // becomes "log/level/x".
    if (startsWith(path, kPathPrefix)) {
        path.erase(0, strlen(kPathPrefix));
    }
    return path;
}

} // namespace

// Every JSON answer but the status document (written as text by its
// builder): the library's stream writer costs more than building most.
std::string PlayerResource::CompactJson(const Json::Value& value) {
    std::string out;
    // Reserving up front saves the repeated growth of the string while the value is appended; a
    // longer answer still grows it as needed.
    out.reserve(kAnswerReserve);
    AppendCompactJson(value, out);
    return out;
}

namespace {

// A body member as text whatever its JSON type: clients send anything.
std::string memberText(const Json::Value& body, const char* key) {
    const Json::Value& v = body[key];
    return v.isString() ? v.asString() : SaveJsonToString(v, "");
}

// The object test has to come first, since jsoncpp's isMember fails on arrays and plain values. A
// request without a body leaves a null value, which is no object, so it counts as having no
// members.
bool hasMember(const Json::Value& body, const char* key) {
    return body.isObject() && body.isMember(key);
}

// Setting "Status" and "respCode" here is what keeps the 404: finish and render_GET would
// otherwise report an untouched result as a 400.
void unknownEndpoint(const char* method, const std::string& path, Json::Value& result) {
    LogErr(VB_HTTP, "API - Error unknown %s request: %s\n", method, path.c_str());
    PlayerResource::SetErrorResult(result, 404, "endpoint rixd/" + path + " does not exist");
}

// Steps 5 to 7 for POST, PUT and DELETE: an endpoint that set no "Status"
// is a 400; otherwise the status is the result's "respCode".
std::shared_ptr<httpserver::http_response> finish(const httpserver::http_request& req,
                                                  const char* method, Json::Value& result,
                                                  const char* type) {
    // Covers the null value of an endpoint that wrote nothing. SetErrorResult then turns that null
    // into an object by assigning its keys, and the code read below is 400.
    if (!result.isObject() || !result.isMember("Status")) {
        PlayerResource::SetErrorResult(result, 400,
                                       std::string(method) + " endpoint helper did not set result JSON");
    }
    // A missing "respCode", or one that is not an int, counts as 200, so a helper that sets only
    // "Status" still gets a valid HTTP status.
    int code = result.isMember("respCode") && result["respCode"].isInt()
                   ? result["respCode"].asInt()
                   : 200;
    std::string body = PlayerResource::CompactJson(result);
    // Logged before the return, where the text is moved into the response and body is left without
    // it.
    LogResponse(req, code, body);
    return answer(std::move(body), code, type);
}

// Text after `suffix` removed from the end, when the text ends in it.
bool stripSuffix(const std::string& text, const char* suffix, std::string& head) {
    if (!endsWith(text, suffix)) {
        return false;
    }
    head = text.substr(0, text.size() - strlen(suffix));
    return true;
}

// The parts before the first and after the last `marker`, when it occurs.
bool splitAt(const std::string& text, const char* marker, std::string& head, std::string& rest) {
    size_t first = text.find(marker);
    if (first == std::string::npos) {
        return false;
    }
    head = text.substr(0, first);
    rest = text.substr(text.rfind(marker) + strlen(marker));
    return true;
}

// Playlist requests over this API are only logged: playlists are driven
// through the commands and "/player".
void logPlaylistPost(const std::string& rest, const std::string& body) {
    std::string name;
    std::string tailText;
    if (rest == "stop") {
        LogDebug(VB_HTTP, "API - Stopping all running playlists w/ content '%s'\n", body.c_str());
    } else if (stripSuffix(rest, "/start", name)) {
        LogDebug(VB_HTTP, "API - Starting playlist '%s' w/ content '%s'\n", name.c_str(),
                 body.c_str());
    } else if (stripSuffix(rest, "/nextItem", name)) {
        LogDebug(VB_HTTP, "API - Skipping to next entry in playlist '%s'\n", name.c_str());
    } else if (stripSuffix(rest, "/restartItem", name)) {
        LogDebug(VB_HTTP, "API - Restarting current item in playlist '%s'\n", name.c_str());
    } else if (stripSuffix(rest, "/prevItem", name)) {
        LogDebug(VB_HTTP, "API - Skipping to prev entry in playlist '%s'\n", name.c_str());
    } else if (splitAt(rest, "/section/", name, tailText)) {
        LogDebug(VB_HTTP, "API - Jumping to section '%s' in playlist '%s'\n", tailText.c_str(),
                 name.c_str());
    } else if (splitAt(rest, "/item/", name, tailText)) {
        LogDebug(VB_HTTP, "API - Jumping to item %d in playlist '%s'\n",
                 CommandArgs::toInt(tailText), name.c_str());
    } else if (stripSuffix(rest, "/stop", name)) {
        LogDebug(VB_HTTP, "API - Stopping playlist '%s' w/ content '%s'\n", name.c_str(),
                 body.c_str());
    }
}

void logSequencePost(const std::string& rest) {
    std::string name;
    std::string count;
    if (stripSuffix(rest, "/start", name)) {
        LogDebug(VB_HTTP, "API - Starting sequence '%s'\n", name.c_str());
    } else if (stripSuffix(rest, "/stop", name)) {
        LogDebug(VB_HTTP, "API - Stopping sequence '%s'\n", name.c_str());
    } else if (stripSuffix(rest, "/pause", name)) {
        LogDebug(VB_HTTP, "API - (un)Pausing sequence '%s'\n", name.c_str());
    } else if (endsWith(rest, "/pause/0")) {
        // Unlike the other branches this one and the next log the whole remaining path, so the
        // printed name still carries its "/pause/0" or "/pause/1" ending.
        LogDebug(VB_HTTP, "API - UnPausing sequence '%s'\n", rest.c_str());
    } else if (endsWith(rest, "/pause/1")) {
        LogDebug(VB_HTTP, "API - Pausing sequence '%s'\n", rest.c_str());
    } else if (stripSuffix(rest, "/step", name)) {
        LogDebug(VB_HTTP, "API - Stepping sequence '%s' by 1 frame\n", name.c_str());
    } else if (stripSuffix(rest, "/back", name)) {
        LogDebug(VB_HTTP, "API - Stepping sequence '%s' BACK by 1 frame\n", name.c_str());
    } else if (size_t at = rest.find("/step/"); at != std::string::npos) {
        // The 6 is the length of "/step/" and, further down, of "/back/". For "show/step/5" the
        // marker is found at 4, so the name is the first 4 characters and the count starts at 10.
        LogDebug(VB_HTTP, "API - Stepping sequence '%s' by %d frame(s)\n",
                 rest.substr(0, at).c_str(), CommandArgs::toInt(rest.substr(at + 6)));
    } else if (size_t back = rest.find("/back/"); back != std::string::npos) {
        LogDebug(VB_HTTP, "API - Stepping sequence '%s' BACK by %d frame(s)\n",
                 rest.substr(0, back).c_str(), CommandArgs::toInt(rest.substr(back + 6)));
    }
}

} // namespace

// Works on a null value, which the first assignment turns into an object, and on an object, whose
// other keys stay. Helpers that replace result as a whole must call this afterwards, or the three
// keys are lost.
void PlayerResource::SetOKResult(Json::Value& result, const std::string& message) {
    result["Status"] = "OK";
    result["respCode"] = 200;
    result["Message"] = message;
}

void PlayerResource::SetErrorResult(Json::Value& result, int code, const std::string& message) {
    result["Status"] = "ERROR";
    result["respCode"] = code;
    result["Message"] = message;
}

// Two answers leave early and skip the shared tail: the status document, which is already text,
// and the plain volume. Every other branch fills result, and its status is settled after the
// chain.
std::shared_ptr<httpserver::http_response> PlayerResource::render_GET(
    const httpserver::http_request& req) {
    LogRequest(req);
    Json::Value result;
    const std::string path = endpointPath(req);
    LogDebug(VB_HTTP, "URL: %s %s\n", path.c_str(), req.get_querystring().c_str());

    if (path == "effects") {
        GetRunningEffects(result);
    } else if (path == "log") {
        GetLogSettings(result);
    } else if (path == "status") {
        // The bare document, always 200: written straight as text, since
        // pollers ask for it all through a show on every worker.
        LogDebug(VB_HTTP, "API - Getting rixd status\n");
        std::string body = GetCurrentRIXDStatusText();
        LogResponse(req, 200, body);
        return answer(std::move(body), 200, kJsonType);
    } else if (path == "e131stats") {
        GetE131BytesReceived(result);
    } else if (path == "multiSyncSystems") {
        GetMultiSyncSystems(result, req.get_arg("localOnly") == "1");
    } else if (path == "multiSyncStats") {
        GetMultiSyncStats(result, req.get_arg("reset") == "1");
    } else if (path == "playlists") {
        GetCurrentPlaylists(result);
    } else if (path == "playlist/filetime") {
        GetPlaylistFileTime(result);
    } else if (path == "playlist/config") {
        GetPlaylistConfig(result);
    } else if (path == "schedule") {
        // Without a scheduler the key is still there and holds an empty object, so clients need
        // not test for it.
        result["schedule"] = scheduler ? scheduler->GetSchedule() : Json::Value(Json::objectValue);
        SetOKResult(result, "");
    } else if (path == "version") {
        result["version"] = getRixVersion();
        result["majorVersion"] = getRixMajorVersion();
        result["minorVersion"] = getRixMinorVersion();
        result["branch"] = getRixBranch();
        result["rixdAPI"] = "v1";
        SetOKResult(result, "");
    } else if (path == "volume") {
        const std::string set = req.get_arg("set");
        // get_arg returns an empty string both for a missing "set" and for "set=", so neither of
        // them changes the volume.
        if (!set.empty()) {
            setVolume(CommandArgs::toInt(set));
        }
        // The volume is read after any change above, so both the plain and the JSON form report
        // the new value.
        if (req.get_arg("simple") == "true") {
            return answer(std::to_string(getVolume()), 200, kTextType);
        }
        result["volume"] = getVolume();
        SetOKResult(result, "");
    } else if (path == "sequence") {
        LogDebug(VB_HTTP, "API - Getting list of running sequences\n");
    } else {
        unknownEndpoint("GET", path, result);
    }

    // A GET always answers 200 unless the endpoint itself chose a status:
    // the status document carries no "respCode", and an empty result is the
    // endpoint's fault, not the client's.
    int code = 200;
    if (result.empty()) {
        // A null value and an object without keys both count as empty here. An unknown endpoint
        // does not, since its result already carries the 404 that the next branch picks up.
        SetErrorResult(result, 400, "GET endpoint helper did not set result JSON");
    } else if (result.isMember("respCode") && result["respCode"].isInt()) {
        code = result["respCode"].asInt();
    }
    std::string body = PlayerResource::CompactJson(result);
    LogResponse(req, code, body);
    return answer(std::move(body), code, kJsonType);
}

std::shared_ptr<httpserver::http_response> PlayerResource::render_POST(
    const httpserver::http_request& req) {
    LogRequest(req);
    Json::Value result;
    const std::string path = endpointPath(req);
    LogDebug(VB_HTTP, "POST URL: %s %s\n", path.c_str(), req.get_querystring().c_str());

    const std::string& content = req.get_content();
    Json::Value body;
    // An empty body is accepted and leaves body null, because several endpoints take all they need
    // from the path. Text that does not parse is turned down before the dispatch, so no endpoint
    // has acted by then.
    if (!content.empty() && !LoadJsonFromString(content, body)) {
        LogErr(VB_CHANNELOUT, "Error parsing POST content\n");
        return answer("Error parsing POST content", 400, kTextType);
    }

    std::string rest;
    // Writes rest only on a match, and the branch it selects then reads it: "volume/50" matches
    // "volume/" and leaves "50". The exact comparisons between the calls do not touch rest.
    auto prefix = [&path, &rest](const char* p) {
        if (!startsWith(path, p)) {
            return false;
        }
        rest = path.substr(strlen(p));
        return true;
    };
    if (prefix("effects/")) {
        PostEffects(rest, body, result);
    } else if (prefix("morvek/hardware")) {
        PostMorvekHardware(result);
    } else if (prefix("gpio/ext")) {
        PostGPIOExt(body, result);
    } else if (prefix("log/level/")) {
        std::string levels = rest; // SetLogLevelComplex may rewrite its text
        if (SetLogLevelComplex(levels)) {
            SetOKResult(result, "Log Level Updated");
        } else {
            // Quotes rest and not levels, which the call may have changed, so that the client sees
            // the text it sent.
            SetErrorResult(result, 400, "Log Level not updated: '" + rest +
                                            "' names no known level and category");
        }
    } else if (path == "outputs") {
        PostOutputs(body, result);
    } else if (path == "outputs/remap") {
        PostOutputsRemap(body, result);
    } else if (prefix("playlists/")) {
        logPlaylistPost(rest, content);
    } else if (path == "schedule") {
        PostSchedule(Json::Value(body), result);
    } else if (prefix("volume/")) {
        setVolume(CommandArgs::toInt(rest));
        // What the client sees is the volume in effect: setVolume clamps.
        result["volume"] = getVolume();
        SetOKResult(result, "Volume set");
    } else if (prefix("sequences/")) {
        logSequencePost(rest);
    } else if (path == "settings/reload") {
        LogDebug(VB_HTTP, "API - Reloading all settings\n");
    } else if (prefix("settings/reload/")) {
        LogDebug(VB_HTTP, "API - Reloading setting: %s\n", rest.c_str());
    } else if (path == "restart") {
        LogDebug(VB_HTTP, "API - Restarting rixd daemon\n");
    } else if (path == "shutdown") {
        SetOKResult(result, "Shutting down rixd");
        // Only asks the main loop to stop; this answer still goes out.
        ShutdownRIXD(false);
    } else {
        unknownEndpoint("POST", path, result);
    }
    return finish(req, "POST", result, kJsonType);
}

std::shared_ptr<httpserver::http_response> PlayerResource::render_PUT(
    const httpserver::http_request& req) {
    LogRequest(req);
    Json::Value result;
    const std::string path = endpointPath(req);
    LogDebug(VB_HTTP, "PUT URL: %s %s\n", path.c_str(), req.get_querystring().c_str());

    if (startsWith(path, "playlists/")) {
        std::string name;
        // For "playlists/main/settings" the first cut leaves "main/settings" and the second gives
        // the name "main".
        if (stripSuffix(path.substr(strlen("playlists/")), "/settings", name)) {
            LogDebug(VB_HTTP, "API - Updating runtime settings for playlist '%s'\n", name.c_str());
        }
    } else {
        unknownEndpoint("PUT", path, result);
    }
    return finish(req, "PUT", result, kTextType);
}

std::shared_ptr<httpserver::http_response> PlayerResource::render_DELETE(
    const httpserver::http_request& req) {
    LogRequest(req);
    Json::Value result;
    const std::string path = endpointPath(req);
    LogDebug(VB_HTTP, "DELETE URL: %s %s\n", path.c_str(), req.get_querystring().c_str());

    if (path == "e131stats") {
        LogDebug(VB_HTTP, "Resetting E131 Statistics\n");
        // Clears the same statistics that a GET of "e131stats" reports.
        ResetBytesReceived();
        SetOKResult(result, "Stats Cleared");
    } else {
        unknownEndpoint("DELETE", path, result);
    }
    return finish(req, "DELETE", result, kTextType);
}

void PlayerResource::GetRunningEffects(Json::Value& result) {
    LogDebug(VB_HTTP, "API - Getting list of running effects\n");
    SetOKResult(result, "");
    result["runningEffects"] = GetRunningEffectsJson();
}

void PlayerResource::GetLogSettings(Json::Value& result) {
    SetOKResult(result, "");
    // The empty object is assigned first so that "log" is an object even with no categories; the
    // reference then fills it in place inside result.
    Json::Value& log = result["log"] = Json::Value(Json::objectValue);
    for (const auto* category : RixLogger::INSTANCE.all) {
        log[category->name] = LogLevelToString(category->level.load());
    }
}

void PlayerResource::GetE131BytesReceived(Json::Value& result) {
    // Replaces result as a whole, so the status keys can only be set afterwards. Anything but an
    // object becomes an empty one, which lacks "universes" and ends as the 400 below.
    result = GetE131UniverseBytesReceived();
    if (!result.isObject()) {
        result = Json::Value(Json::objectValue);
    }
    if (result.isMember("universes")) {
        SetOKResult(result, "");
    } else {
        SetErrorResult(result, 400, "GetE131UniverseBytesReceived() did not return any universes.");
    }
}

namespace {
// Shared by both MultiSync answers. A null value, which the callers pass when there is no
// multiSync, becomes an empty object first, since isMember needs one, and then gets the 400.
void checkSystems(Json::Value& result) {
    if (!result.isObject()) {
        result = Json::Value(Json::objectValue);
    }
    if (result.isMember("systems")) {
        PlayerResource::SetOKResult(result, "");
    } else {
        PlayerResource::SetErrorResult(result, 400, "MultiSync did not return any systems.");
    }
}
} // namespace

void PlayerResource::GetMultiSyncSystems(Json::Value& result, bool localOnly) {
    result = multiSync ? multiSync->GetSystems(localOnly, true) : Json::Value();
    checkSystems(result);
}

void PlayerResource::GetMultiSyncStats(Json::Value& result, bool reset) {
    // The reset comes before the read, so the answer shows the counters after it and not the
    // totals that were cleared.
    if (multiSync && reset) {
        multiSync->ResetSyncStats();
    }
    result = multiSync ? multiSync->GetSyncStats() : Json::Value();
    checkSystems(result);
}

// The list holds one name while something plays and is an empty array otherwise, so clients can
// treat it as a list in both cases.
void PlayerResource::GetCurrentPlaylists(Json::Value& result) {
    LogDebug(VB_HTTP, "API - Getting current playlist\n");
    Json::Value& list = result["playlists"] = Json::Value(Json::arrayValue);
    if (Player::INSTANCE.IsPlaying()) {
        list.append(Player::INSTANCE.GetPlaylistName());
    }
    SetOKResult(result, "");
}

void PlayerResource::GetPlaylistFileTime(Json::Value& result) {
    // The cast gives the value a fixed 64-bit unsigned type that Json::Value has a constructor
    // for. When nothing plays the answer is 0, still with status OK.
    result["fileTime"] =
        Player::INSTANCE.IsPlaying() ? (Json::UInt64)Player::INSTANCE.GetFileTime() : 0;
    SetOKResult(result, "");
}

// The three status keys are added at the top level of the playlist's own document and replace
// members of the same names. When nothing plays the answer holds just those three keys.
void PlayerResource::GetPlaylistConfig(Json::Value& result) {
    if (Player::INSTANCE.IsPlaying()) {
        result = Player::INSTANCE.GetConfig();
        if (!result.isObject()) {
            result = Json::Value(Json::objectValue);
        }
    }
    SetOKResult(result, "");
}

void PlayerResource::PostEffects(const std::string& name, const Json::Value& body,
                                 Json::Value& result) {
    if (!hasMember(body, "command")) {
        SetErrorResult(result, 400, "'command' field not specified");
        return;
    }
    LogDebug(VB_HTTP, "API - PostEffect(%s) cmd: %s\n", name.c_str(),
             memberText(body, "command").c_str());
    SetOKResult(result, "PostEffect result would go here");
}

void PlayerResource::PostMorvekHardware(Json::Value& result) {
    LogDebug(VB_HTTP, "API - Reloading hardware config\n");
    SetOKResult(result, "PostMorvekHardware result would go here");
}

void PlayerResource::PostGPIOExt(const Json::Value& body, Json::Value& result) {
    if (!hasMember(body, "config")) {
        SetErrorResult(result, 400, "'config' field not specified");
        return;
    }
    LogDebug(VB_HTTP, "API - Doing something with gpio\n");
}

// A command other than these two leaves result null, and finish turns that into the 400.
void PlayerResource::PostOutputs(const Json::Value& body, Json::Value& result) {
    if (!hasMember(body, "command")) {
        SetErrorResult(result, 400, "'command' field not specified");
        return;
    }
    // Taken as text whatever its type, so a number or an object simply matches neither command.
    const std::string command = memberText(body, "command");
    if (command == "enable") {
        EnableChannelOutput();
        SetOKResult(result, "channel output enabled");
    } else if (command == "disable") {
        DisableChannelOutput();
        SetOKResult(result, "channel output disabled");
    }
}

void PlayerResource::PostOutputsRemap(const Json::Value& body, Json::Value& result) {
    if (!hasMember(body, "command")) {
        SetErrorResult(result, 400, "'command' field not specified");
        return;
    }
    if (memberText(body, "command") == "reload") {
        SetOKResult(result, "channel remaps reloaded");
    }
}

// As with the outputs, an unknown command sets nothing here and gets its 400 from finish.
void PlayerResource::PostSchedule(const Json::Value& body, Json::Value& result) {
    if (!hasMember(body, "command")) {
        SetErrorResult(result, 400, "'command' field not specified");
        return;
    }
    if (memberText(body, "command") == "reload") {
        if (scheduler) {
            scheduler->ReloadScheduleFile();
        }
        SetOKResult(result, "Schedule reload triggered");
    }
}
