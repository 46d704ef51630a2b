#include "httpserver/webserver.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include "log.h"

/*
 * How a request travels: libmicrohttpd's pool of polling threads (one per
 * worker) reads it, checks the body limit, and runs the handler on the same
 * thread once the request is complete. A worker busy in a handler accepts
 * no new connection, so new connections go to the free workers; but a
 * request on a connection a busy worker already holds waits for that worker
 * even when another is free.
 *
 * Handing every complete request to a separate pool of handler threads
 * (suspending the connection, resuming it with the answer) would let each
 * request take the first free worker. It was built and measured: it cost
 * 60-85% of the throughput of running the handler in place, so it was not
 * taken.
 *
 * The library's own time-out restarts with every byte received, so it
 * cannot end a request trickled in line by line. A watchdog thread keeps the
 * time each connection's current request began and shuts down the socket of
 * one that has not arrived whole in time; the library then sees the end of
 * the stream and closes the connection itself (closing the descriptor here
 * would race with the library's use of it).
 */

namespace httpserver {

namespace {

// A body refused while it arrives cannot be answered before it ends (the
// library takes no response during an upload), so its rest is read and
// dropped; past this much the connection is closed without an answer.
constexpr size_t kMaxDiscardedBytes = 1024 * 1024;

// At stop, how long running handlers and their answers may take before
// the remaining connections are closed (a handler still running is then
// waited for all the same).
constexpr auto kDrainTimeout = std::chrono::seconds(1);

const std::string kNotFoundBody = "Not Found";
const std::string kTooLargeBody = "Request Entity Too Large";
const std::string kInternalErrorBody = "Internal Server Error";
const std::string kStoppingBody = "Service Unavailable";
constexpr int kServiceUnavailable = 503;

// The watchdog looks at least this often, so a stop is seen soon.
constexpr auto kWatchdogMaxWait = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

// One TCP connection, from the library's start notification to its close.
// The set of them is guarded by impl::connectionsLock; the two atomics are
// written by the connection's worker (without the lock, once per request)
// and read by the watchdog.
struct ConnectionState {
    MHD_socket fd = MHD_INVALID_SOCKET;
    sockaddr_storage peer{};
    // When the request now arriving (or awaited) began: the connection's
    // start, then the end of each answer.
    std::atomic<Clock::rep> requestStart{0};
    std::atomic<bool> arriving{true}; // a request is on its way: the deadline applies
    bool shutDown = false;            // by the watchdog (under the lock)
};

std::string peerText(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text,
                  sizeof(text));
    } else if (peer.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text,
                  sizeof(text));
    }
    return text;
}

// One request between its first call of the access handler and its end.
struct RequestState {
    size_t limit = 0; // of the registration covering the path, fixed at the headers
    std::string body;
    bool answered = false;  // a response is queued with the library already
    bool tooLarge = false;  // the body passed the limit while arriving
    size_t discarded = 0;
    bool dispatched = false; // given to a handler (counted in `inFlight`)
};

struct Route {
    http_resource* resource = nullptr;
    bool family = false;
    size_t bodyLimit = 0; // 0: the server's
};

// "/a/b" for the pieces of any spelling of the path ("a//b/"), "/" for none.
std::string joinPieces(const std::vector<std::string>& pieces) {
    if (pieces.empty()) {
        return "/";
    }
    std::string path;
    for (const auto& piece : pieces) {
        path += '/';
        path += piece;
    }
    return path;
}

void freeResponseHolder(void* cls) {
    delete static_cast<std::shared_ptr<http_response>*>(cls);
}

// Sends `response`; the library's response shares ownership of it, so the
// body stays valid for as long as the library may read it.
MHD_Result queueResponse(MHD_Connection* connection, std::shared_ptr<http_response> response) {
    int code = response->get_response_code();
    if (code < 100 || code > 599) {
        LogErr(VB_HTTP, "Handler answered with invalid HTTP status %d; sending 500\n", code);
        response = std::make_shared<string_response>(kInternalErrorBody, 500);
        code = 500;
    }
    const std::string& body = response->get_content();
    auto holder = std::make_unique<std::shared_ptr<http_response>>(response);
    MHD_Response* mhd = MHD_create_response_from_buffer_with_free_callback_cls(
        body.size(), const_cast<char*>(body.data()), freeResponseHolder, holder.get());
    if (mhd == nullptr) {
        LogErr(VB_HTTP, "Could not create an HTTP response of %zu bytes\n", body.size());
        return MHD_NO;
    }
    holder.release(); // freed by freeResponseHolder with the library's response
    for (const auto& header : response->get_headers()) {
        if (MHD_add_response_header(mhd, header.first.c_str(), header.second.c_str()) == MHD_NO) {
            LogWarn(VB_HTTP, "Dropped invalid response header '%s'\n", header.first.c_str());
        }
    }
    MHD_Result result = MHD_queue_response(connection, (unsigned int)code, mhd);
    MHD_destroy_response(mhd);
    if (result == MHD_NO) {
        LogErr(VB_HTTP, "Could not queue HTTP response %d\n", code);
    }
    return result;
}

std::shared_ptr<http_response> stoppingResponse() {
    auto response = std::make_shared<string_response>(kStoppingBody, kServiceUnavailable);
    response->with_header("Connection", "close");
    return response;
}

MHD_Result collectArgument(void* cls, MHD_ValueKind, const char* key, size_t keySize,
                           const char* value, size_t valueSize) {
    auto* args = static_cast<std::vector<http_request::argument>*>(cls);
    http_request::argument arg;
    arg.key.assign(key, keySize);
    if (value != nullptr) {
        arg.value.assign(value, valueSize);
    } else {
        arg.has_value = false;
    }
    args->push_back(std::move(arg));
    return MHD_YES;
}

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, size_t keySize,
                         const char* value, size_t valueSize) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
    headers->emplace_back(std::string(key, keySize),
                          value ? std::string(value, valueSize) : std::string());
    return MHD_YES;
}

void logFromLibrary(void*, const char* format, va_list ap) {
    // Clients cause most of these (one line per refused connection), so
    // they are rate-limited.
    static LogRateLimiter limiter;
    char text[512];
    vsnprintf(text, sizeof(text), format, ap);
    size_t len = strnlen(text, sizeof(text));
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) {
        text[--len] = '\0';
    }
    LogRateLimited(limiter, LOG_LEVEL_WARN, VB_HTTP, "libmicrohttpd: %s\n", text);
}

} // namespace

struct webserver::impl {
    explicit impl(const create_webserver& s) : settings(s) {}

    create_webserver settings;

    // Readers are requests, for the whole handler call, so unregistering
    // waits for the handlers of the resource it removes.
    std::shared_mutex routesLock;
    std::map<std::string, Route> routes;

    // Start and stop; guards `daemon`, `quiescedSocket`, `boundPort`.
    mutable std::mutex lifeLock;
    std::condition_variable stoppedSignal;
    MHD_Daemon* daemon = nullptr;
    MHD_socket quiescedSocket = MHD_INVALID_SOCKET;
    int boundPort = 0;

    // Requests given to a handler whose answer is not sent yet, and whether
    // stop() is draining them (new requests then get 503).
    std::mutex drainLock;
    std::condition_variable drained;
    size_t inFlight = 0;
    bool stopping = false;

    // Every open connection, and the watchdog that ends the requests that
    // do not arrive in time (started and joined with the library's daemon).
    mutable std::mutex connectionsLock;
    std::condition_variable watchdogWake;
    std::unordered_set<ConnectionState*> connections;
    bool watchdogStop = false;
    std::thread watchdog;
    std::atomic<uint64_t> timedOut{0};

    void watch();
    void connectionStarted(MHD_Connection* connection, void** context);
    void connectionClosed(void** context);
    // Whether the connection's request is still arriving; true restarts its
    // clock (a new request is awaited).
    void setArriving(MHD_Connection* connection, bool arriving);

    MHD_Daemon* startDaemon(bool dualStack);
    MHD_Result handle(MHD_Connection* connection, const char* url, const char* method,
                      const char* uploadData, size_t* uploadSize, void** state);
    MHD_Result refuseTooLarge(MHD_Connection* connection, RequestState* request, bool early);
    std::shared_ptr<http_response> run(const http_request& request);
    std::shared_ptr<http_response> dispatch(const http_request& request);
    // With routesLock held: the registration that covers the path, or null.
    const Route* findRoute(const std::vector<std::string>& pieces) const;
    // The body limit of the registration that covers `url` (decoded path).
    size_t bodyLimitFor(const char* url);
    void completed(RequestState* request);

    static MHD_Result accessHandler(void* cls, MHD_Connection* connection, const char* url,
                                    const char* method, const char*, const char* uploadData,
                                    size_t* uploadSize, void** state) {
        return static_cast<impl*>(cls)->handle(connection, url, method, uploadData, uploadSize,
                                               state);
    }
    static void requestCompleted(void* cls, MHD_Connection* connection, void** state,
                                 MHD_RequestTerminationCode) {
        auto* self = static_cast<impl*>(cls);
        self->completed(static_cast<RequestState*>(*state));
        *state = nullptr;
        self->setArriving(connection, true);
    }
    static void connectionNotify(void* cls, MHD_Connection* connection, void** context,
                                 MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<impl*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            self->connectionStarted(connection, context);
        } else {
            self->connectionClosed(context);
        }
    }
};

void webserver::impl::connectionStarted(MHD_Connection* connection, void** context) {
    auto state = std::make_unique<ConnectionState>();
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
        state->fd = info->connect_fd;
    }
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
        if (info->client_addr != nullptr) {
            const size_t size = info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                                          : sizeof(sockaddr_in);
            memcpy(&state->peer, info->client_addr, size);
        }
    }
    state->requestStart = Clock::now().time_since_epoch().count();
    std::lock_guard<std::mutex> lock(connectionsLock);
    connections.insert(state.get());
    *context = state.release(); // freed by connectionClosed
}

void webserver::impl::connectionClosed(void** context) {
    auto* state = static_cast<ConnectionState*>(*context);
    if (state == nullptr) {
        return;
    }
    {
        // Once out of the set the watchdog no longer touches the socket, so
        // the library may close it.
        std::lock_guard<std::mutex> lock(connectionsLock);
        connections.erase(state);
    }
    delete state;
    *context = nullptr;
}

// Runs on the connection's worker in a request callback; the library
// reports a request's end before its connection's close, so the state is
// alive here and no lock is needed.
void webserver::impl::setArriving(MHD_Connection* connection, bool arriving) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info == nullptr || info->socket_context == nullptr) {
        return;
    }
    auto* state = static_cast<ConnectionState*>(info->socket_context);
    if (arriving) {
        state->requestStart = Clock::now().time_since_epoch().count();
    }
    state->arriving = arriving;
}

void webserver::impl::watch() {
    pthread_setname_np(pthread_self(), "HTTP-watchdog");
    const auto timeout = std::max(std::chrono::milliseconds(1), settings.get_request_timeout());
    std::unique_lock<std::mutex> lock(connectionsLock);
    while (!watchdogStop) {
        const auto now = Clock::now();
        auto next = now + std::min<Clock::duration>(timeout, kWatchdogMaxWait);
        std::vector<std::string> closed;
        for (ConnectionState* state : connections) {
            if (!state->arriving || state->shutDown) {
                continue;
            }
            const auto deadline =
                Clock::time_point(Clock::duration(state->requestStart.load())) + timeout;
            if (deadline <= now) {
                // The socket stays open (the library closes it): shutting it
                // down under the lock cannot hit a descriptor reused since.
                ++timedOut;
                shutdown(state->fd, SHUT_RDWR);
                state->shutDown = true;
                closed.push_back(peerText(state->peer));
            } else {
                next = std::min(next, deadline);
            }
        }
        if (!closed.empty()) {
            lock.unlock();
            for (const auto& peer : closed) {
                LogWarnLimited(VB_HTTP,
                               "Closed connection from %s: request not complete within %lld ms\n",
                               peer.c_str(), (long long)timeout.count());
            }
            lock.lock();
            continue;
        }
        watchdogWake.wait_until(lock, next, [&] { return watchdogStop; });
    }
}

MHD_Daemon* webserver::impl::startDaemon(bool dualStack) {
    // poll() rather than epoll: with epoll a worker that wakes takes a run of
    // waiting connections at once, which then queue behind its handler.
    unsigned int flags = MHD_USE_ERROR_LOG | MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC;
    if (dualStack) {
        flags |= MHD_USE_DUAL_STACK;
    }
    const unsigned int workers = (unsigned int)std::max(1, settings.get_max_threads());
    std::vector<MHD_OptionItem> options;
    // The pool option only where there is a pool: the library warns about
    // a size of 1.
    if (workers > 1) {
        options.push_back({MHD_OPTION_THREAD_POOL_SIZE, (intptr_t)workers, nullptr});
    }
    if (settings.get_max_connections() > 0) {
        // The library shares the limit out among the workers, each needing
        // one at least.
        const unsigned int limit = std::max(settings.get_max_connections(), workers);
        options.push_back({MHD_OPTION_CONNECTION_LIMIT, (intptr_t)limit, nullptr});
    }
    if (settings.get_per_address_connections() > 0) {
        options.push_back({MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                           (intptr_t)settings.get_per_address_connections(), nullptr});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    return MHD_start_daemon(flags, (uint16_t)settings.get_port(), nullptr, nullptr,
                            &impl::accessHandler, this,
                            MHD_OPTION_EXTERNAL_LOGGER, &logFromLibrary, nullptr,
                            MHD_OPTION_NOTIFY_COMPLETED, &impl::requestCompleted, this,
                            MHD_OPTION_NOTIFY_CONNECTION, &impl::connectionNotify, this,
                            MHD_OPTION_CONNECTION_TIMEOUT, settings.get_idle_timeout(),
                            MHD_OPTION_ARRAY, options.data(),
                            MHD_OPTION_END);
}

void webserver::impl::completed(RequestState* request) {
    if (request == nullptr) {
        return;
    }
    if (request->dispatched) {
        std::lock_guard<std::mutex> lock(drainLock);
        if (--inFlight == 0 && stopping) {
            drained.notify_all();
        }
    }
    delete request;
}

MHD_Result webserver::impl::refuseTooLarge(MHD_Connection* connection, RequestState* request,
                                           bool early) {
    request->answered = true;
    setArriving(connection, false);
    auto response = std::make_shared<string_response>(
        kTooLargeBody, http::http_utils::http_request_entity_too_large);
    if (early) {
        // The body is never read, so the connection cannot carry another
        // request.
        response->with_header("Connection", "close");
    }
    return queueResponse(connection, std::move(response));
}

MHD_Result webserver::impl::handle(MHD_Connection* connection, const char* url,
                                   const char* method, const char* uploadData, size_t* uploadSize,
                                   void** state) {
    auto* request = static_cast<RequestState*>(*state);
    if (request == nullptr) {
        // First call: the headers are in, the body (if any) is not.
        auto fresh = std::make_unique<RequestState>();
        request = fresh.get();
        *state = fresh.release(); // freed by requestCompleted
        request->limit = bodyLimitFor(url);
        const size_t limit = request->limit;
        const char* length =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length != nullptr) {
            errno = 0;
            char* end = nullptr;
            unsigned long long declared = strtoull(length, &end, 10);
            if (end != length && (errno == ERANGE || declared > limit)) {
                LogWarnLimited(VB_HTTP, "Refused %s %s: body of %s bytes, limit %zu\n", method,
                               LogExcerpt(url).c_str(), LogExcerpt(length).c_str(), limit);
                return refuseTooLarge(connection, request, true);
            }
            if (end != length) {
                // One allocation of the right size rather than a run of
                // doublings (within the limit, so the client cannot make it
                // large).
                request->body.reserve((size_t)declared);
            }
        }
        return MHD_YES;
    }

    const size_t limit = request->limit;
    if (*uploadSize != 0) {
        size_t size = *uploadSize;
        *uploadSize = 0;
        if (request->answered) {
            return MHD_YES;
        }
        if (!request->tooLarge && size > limit - request->body.size()) {
            LogWarnLimited(VB_HTTP, "Refused %s %s: body longer than the limit of %zu bytes\n",
                           method, LogExcerpt(url).c_str(), limit);
            request->tooLarge = true;
            request->discarded = request->body.size();
            std::string().swap(request->body);
        }
        if (request->tooLarge) {
            request->discarded += size;
            if (request->discarded - limit > kMaxDiscardedBytes) {
                LogWarnLimited(VB_HTTP, "Closing connection of %s %s: body still arriving\n",
                               method, LogExcerpt(url).c_str());
                return MHD_NO;
            }
            return MHD_YES;
        }
        request->body.append(uploadData, size);
        return MHD_YES;
    }
    if (request->answered) {
        return MHD_YES;
    }
    if (request->tooLarge) {
        return refuseTooLarge(connection, request, false);
    }

    // The request is complete.
    request->answered = true;
    setArriving(connection, false);
    {
        std::lock_guard<std::mutex> lock(drainLock);
        if (!stopping) {
            request->dispatched = true;
            ++inFlight;
        }
    }
    if (!request->dispatched) {
        return queueResponse(connection, stoppingResponse());
    }
    std::vector<http_request::argument> args;
    MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, &collectArgument, &args);
    std::vector<std::pair<std::string, std::string>> headers;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &collectHeader, &headers);
    http_request req(method, url, std::move(args), std::move(headers), std::move(request->body));
    return queueResponse(connection, run(req));
}

// Runs one handler; never throws and never returns null.
std::shared_ptr<http_response> webserver::impl::run(const http_request& request) {
    std::shared_ptr<http_response> response;
    const char* method = request.get_method().c_str();
    const char* path = request.get_path().c_str();
    try {
        response = dispatch(request);
        if (!response) {
            LogErr(VB_HTTP, "Handler for %s %s returned no response\n", method, path);
        }
    } catch (const std::exception& e) {
        LogErr(VB_HTTP, "Handler for %s %s failed: %s\n", method, path, e.what());
    } catch (...) {
        LogErr(VB_HTTP, "Handler for %s %s failed with an unknown exception\n", method, path);
    }
    if (!response) {
        response = std::make_shared<string_response>(
            kInternalErrorBody, http::http_utils::http_internal_server_error);
    }
    return response;
}

const Route* webserver::impl::findRoute(const std::vector<std::string>& pieces) const {
    if (routes.empty()) {
        return nullptr;
    }
    // Try the whole path, then each shorter prefix: the first hit is the
    // longest registered path that covers the request.
    std::string key = joinPieces(pieces);
    for (size_t count = pieces.size();; --count) {
        auto it = routes.find(key);
        if (it != routes.end() && (it->second.family || count == pieces.size())) {
            return &it->second;
        }
        if (count == 0) {
            return nullptr;
        }
        key.resize(key.size() - pieces[count - 1].size() - 1);
        if (key.empty()) {
            key = "/";
        }
    }
}

size_t webserver::impl::bodyLimitFor(const char* url) {
    const size_t serverLimit = settings.get_content_size_limit();
    std::shared_lock<std::shared_mutex> lock(routesLock);
    const Route* route = findRoute(http::http_utils::tokenize_url(url));
    return route != nullptr && route->bodyLimit != 0 ? std::min(route->bodyLimit, serverLimit)
                                                     : serverLimit;
}

std::shared_ptr<http_response> webserver::impl::dispatch(const http_request& request) {
    std::shared_lock<std::shared_mutex> lock(routesLock);
    const Route* route = findRoute(request.get_path_pieces());
    http_resource* resource = route != nullptr ? route->resource : nullptr;
    if (resource == nullptr) {
        return std::make_shared<string_response>(kNotFoundBody, http::http_utils::http_not_found);
    }

    const std::string& method = request.get_method();
    if (method == MHD_HTTP_METHOD_GET) {
        return resource->render_GET(request);
    } else if (method == MHD_HTTP_METHOD_POST) {
        return resource->render_POST(request);
    } else if (method == MHD_HTTP_METHOD_PUT) {
        return resource->render_PUT(request);
    } else if (method == MHD_HTTP_METHOD_HEAD) {
        return resource->render_HEAD(request);
    } else if (method == MHD_HTTP_METHOD_DELETE) {
        return resource->render_DELETE(request);
    } else if (method == MHD_HTTP_METHOD_TRACE) {
        return resource->render_TRACE(request);
    } else if (method == MHD_HTTP_METHOD_OPTIONS) {
        return resource->render_OPTIONS(request);
    } else if (method == MHD_HTTP_METHOD_PATCH) {
        return resource->render_PATCH(request);
    } else if (method == MHD_HTTP_METHOD_CONNECT) {
        return resource->render_CONNECT(request);
    }
    return resource->render(request);
}

webserver::webserver(const create_webserver& settings) : d(std::make_unique<impl>(settings)) {}

webserver::~webserver() {
    stop();
}

bool webserver::register_resource(const std::string& path, http_resource* resource, bool family,
                                  size_t body_limit) {
    if (resource == nullptr) {
        LogErr(VB_HTTP, "Cannot register a null resource for %s\n", path.c_str());
        return false;
    }
    std::string key = joinPieces(http::http_utils::tokenize_url(path));
    std::unique_lock<std::shared_mutex> lock(d->routesLock);
    if (!d->routes.emplace(key, Route{resource, family, body_limit}).second) {
        LogErr(VB_HTTP, "A resource is already registered for %s\n", key.c_str());
        return false;
    }
    LogDebug(VB_HTTP, "Registered resource for %s%s\n", key.c_str(), family ? " and below" : "");
    return true;
}

bool webserver::unregister_resource(const std::string& path) {
    std::string key = joinPieces(http::http_utils::tokenize_url(path));
    std::unique_lock<std::shared_mutex> lock(d->routesLock);
    return d->routes.erase(key) != 0;
}

bool webserver::start(bool blocking) {
    std::unique_lock<std::mutex> lock(d->lifeLock);
    if (d->daemon != nullptr) {
        LogErr(VB_HTTP, "HTTP server on port %d already runs\n", d->boundPort);
        return false;
    }
    const int port = d->settings.get_port();
    if (port < 0 || port > 65535) {
        LogErr(VB_HTTP, "Invalid HTTP port %d\n", port);
        return false;
    }
    {
        std::lock_guard<std::mutex> drainLock(d->drainLock);
        d->stopping = false;
    }
    bool dualStack = d->settings.get_dual_stack();
    d->daemon = d->startDaemon(dualStack);
    if (d->daemon == nullptr && dualStack) {
        // A host without IPv6 cannot open the dual-stack socket; IPv4 alone
        // still serves the local network.
        LogWarn(VB_HTTP, "Could not listen on IPv6 and IPv4 at port %d; trying IPv4 only\n", port);
        dualStack = false;
        d->daemon = d->startDaemon(false);
    }
    if (d->daemon == nullptr) {
        LogErr(VB_HTTP, "Could not listen for HTTP on port %d\n", port);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(d->connectionsLock);
        d->watchdogStop = false;
    }
    d->watchdog = std::thread([this] { d->watch(); });
    const MHD_DaemonInfo* info = MHD_get_daemon_info(d->daemon, MHD_DAEMON_INFO_BIND_PORT);
    d->boundPort = info ? info->port : port;
    d->quiescedSocket = MHD_INVALID_SOCKET;
    LogInfo(VB_HTTP,
            "HTTP server listening on port %d (%s), %d workers, at most %u connections, %u per "
            "address (0: not limited here)\n",
            d->boundPort, dualStack ? "IPv4 and IPv6" : "IPv4 only",
            std::max(1, d->settings.get_max_threads()), d->settings.get_max_connections(),
            d->settings.get_per_address_connections());
    if (blocking) {
        MHD_Daemon* running = d->daemon;
        d->stoppedSignal.wait(lock, [&] { return d->daemon != running; });
    }
    return true;
}

void webserver::sweet_kill() {
    std::lock_guard<std::mutex> lock(d->lifeLock);
    if (d->daemon != nullptr && d->quiescedSocket == MHD_INVALID_SOCKET) {
        d->quiescedSocket = MHD_quiesce_daemon(d->daemon);
    }
}

bool webserver::stop() {
    std::lock_guard<std::mutex> lock(d->lifeLock);
    if (d->daemon == nullptr) {
        return false;
    }
    if (d->quiescedSocket == MHD_INVALID_SOCKET) {
        d->quiescedSocket = MHD_quiesce_daemon(d->daemon);
    }
    {
        // Running handlers finish and their answers go out; requests that
        // come in meanwhile on open connections get 503.
        std::unique_lock<std::mutex> drainLock(d->drainLock);
        d->stopping = true;
        if (!d->drained.wait_for(drainLock, kDrainTimeout, [&] { return d->inFlight == 0; })) {
            LogWarn(VB_HTTP, "Closing HTTP server with %zu requests unanswered\n", d->inFlight);
        }
    }
    MHD_stop_daemon(d->daemon);
    {
        std::lock_guard<std::mutex> guard(d->connectionsLock);
        d->watchdogStop = true;
        // The library reports every connection closed as it stops; none is
        // expected here.
        for (ConnectionState* state : d->connections) {
            delete state;
        }
        d->connections.clear();
    }
    d->watchdogWake.notify_all();
    d->watchdog.join();
    // Quiescing handed the listening socket to us; it may be closed only
    // once the library's threads are gone.
    if (d->quiescedSocket != MHD_INVALID_SOCKET) {
        close(d->quiescedSocket);
        d->quiescedSocket = MHD_INVALID_SOCKET;
    }
    d->daemon = nullptr;
    LogInfo(VB_HTTP, "HTTP server on port %d stopped\n", d->boundPort);
    d->boundPort = 0;
    d->stoppedSignal.notify_all();
    return true;
}

bool webserver::is_running() const {
    std::lock_guard<std::mutex> lock(d->lifeLock);
    return d->daemon != nullptr;
}

int webserver::get_bound_port() const {
    std::lock_guard<std::mutex> lock(d->lifeLock);
    return d->boundPort;
}

size_t webserver::open_connections() const {
    std::lock_guard<std::mutex> lock(d->connectionsLock);
    return d->connections.size();
}

uint64_t webserver::timed_out_requests() const {
    return d->timedOut.load();
}

} // namespace httpserver
