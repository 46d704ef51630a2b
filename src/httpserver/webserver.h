#pragma once
/*
 * The HTTP server: a table of resources by path over libmicrohttpd.
 *
 *     httpserver::webserver ws(httpserver::create_webserver(32322)
 *                                  .start_method(http::http_utils::INTERNAL_SELECT)
 *                                  .max_threads(10)
 *                                  .use_dual_stack());
 *     ws.register_resource("/rixd", &resource, true);
 *     if (!ws.start(false)) { ... the port could not be bound ... }
 *     ...
 *     ws.stop();
 *
 * Routing: a request goes to the resource registered for its path; a family
 * registration also covers every path below its own ("/rixd" covers "/rixd"
 * and "/rixd/status" but not "/rixdx"), and where several cover a request the
 * longest registered path wins. Paths are compared piece by piece after the
 * escapes are decoded, so "/rixd//status/" is "/rixd/status". Uncovered paths
 * get 404 "Not Found" (text/plain).
 *
 * Bodies above the size limit (the server's, or a lower one of the
 * registration that covers the path) are refused with 413 before they are
 * stored,
 * judged by Content-Length when sent and by the bytes received otherwise
 * (such a body is read and dropped, and past a further 1 MiB the connection
 * is closed).
 *
 * What clients can hold is bounded: connections overall and per client
 * address (further ones are closed at once), and the time a request may
 * take to arrive whole, headers and body, counted from the connection's
 * start or the end of the previous answer on it. That time is not restarted
 * by each byte, so a client trickling header lines cannot hold a connection
 * for ever; past it the connection is closed. A connection that sends
 * nothing while an answer goes out is closed after the idle time-out.
 */

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "httpserver/http_resource.h"
#include "httpserver/http_utils.h"

namespace httpserver {

// Settings of a server; every setter returns the record so calls chain.
class create_webserver {
public:
    // Holds one request body in memory at most; larger ones get 413.
    static constexpr size_t kDefaultContentSizeLimit = 16 * 1024 * 1024;
    // Far below the common open-file limit of 1,024, which the rest of the
    // process needs too.
    static constexpr unsigned kDefaultMaxConnections = 128;
    // A browser opens six at most; room for a proxy or several tabs.
    static constexpr unsigned kDefaultConnectionsPerAddress = 32;
    // Long enough for a slow client on a busy link, short enough that
    // stalled ones free their slots soon.
    static constexpr std::chrono::milliseconds kDefaultRequestTimeout{30000};
    static constexpr unsigned kDefaultIdleTimeoutSeconds = 30;

    create_webserver() = default;
    // 0 lets the system choose a free port (see webserver::get_bound_port).
    explicit create_webserver(int port) : portNumber(port) {}

    create_webserver& port(int port) {
        portNumber = port;
        return *this;
    }
    create_webserver& start_method(http::http_utils::start_method_T method) {
        startMethod = method;
        return *this;
    }
    // Worker threads, at least 1: each polls its share of the connections
    // and runs their handlers, so at most this many handlers run at once.
    create_webserver& max_threads(int threads) {
        maxThreads = threads;
        return *this;
    }
    // Listen on IPv6 and IPv4 with one socket; where the host has no IPv6 the
    // server falls back to IPv4 only, with a warning.
    create_webserver& use_dual_stack() {
        dualStack = true;
        return *this;
    }
    create_webserver& no_dual_stack() {
        dualStack = false;
        return *this;
    }
    create_webserver& content_size_limit(size_t bytes) {
        contentSizeLimit = bytes;
        return *this;
    }

    // Connections open at once, overall and from one client address; 0
    // sets no limit of that kind here (overall, the library's own default
    // of about a thousand then holds).
    create_webserver& max_connections(unsigned count) {
        maxConnections = count;
        return *this;
    }
    create_webserver& per_address_connections(unsigned count) {
        connectionsPerAddress = count;
        return *this;
    }
    // How long a request may take to arrive whole (see above); at least 1 ms.
    create_webserver& request_timeout(std::chrono::milliseconds timeout) {
        requestTimeout = timeout;
        return *this;
    }
    // Inactivity, in seconds, after which a connection is closed; 0: never.
    create_webserver& idle_timeout(unsigned seconds) {
        idleTimeoutSeconds = seconds;
        return *this;
    }

    int get_port() const { return portNumber; }
    http::http_utils::start_method_T get_start_method() const { return startMethod; }
    int get_max_threads() const { return maxThreads; }
    bool get_dual_stack() const { return dualStack; }
    size_t get_content_size_limit() const { return contentSizeLimit; }
    unsigned get_max_connections() const { return maxConnections; }
    unsigned get_per_address_connections() const { return connectionsPerAddress; }
    std::chrono::milliseconds get_request_timeout() const { return requestTimeout; }
    unsigned get_idle_timeout() const { return idleTimeoutSeconds; }

private:
    int portNumber = 0;
    http::http_utils::start_method_T startMethod = http::http_utils::INTERNAL_SELECT;
    int maxThreads = 0;
    bool dualStack = false;
    size_t contentSizeLimit = kDefaultContentSizeLimit;
    unsigned maxConnections = kDefaultMaxConnections;
    unsigned connectionsPerAddress = kDefaultConnectionsPerAddress;
    std::chrono::milliseconds requestTimeout = kDefaultRequestTimeout;
    unsigned idleTimeoutSeconds = kDefaultIdleTimeoutSeconds;
};

class webserver {
public:
    explicit webserver(const create_webserver& settings);
    // Stops the server when it runs.
    ~webserver();
    webserver(const webserver&) = delete;
    webserver& operator=(const webserver&) = delete;

    // The server does not own the resource, which must outlive its
    // registration. False, with a log line, when the path is already
    // registered or the resource is null. May be called at any time, but not
    // from inside a handler (registration waits for running handlers).
    // `body_limit` bounds the bodies of the requests it receives below the
    // server's limit (0: the server's limit holds).
    bool register_resource(const std::string& path, http_resource* resource,
                           bool family = false, size_t body_limit = 0);
    // Returns once no handler of that registration runs any more; false when
    // nothing was registered for the path.
    bool unregister_resource(const std::string& path);

    // Binds the port and starts serving. With `blocking` false it returns at
    // once, the worker threads serving; with true it returns after stop().
    // False, with an error line, when the port cannot be bound or the server
    // already runs.
    bool start(bool blocking = false);
    // Stops taking new connections; requests already taken go on. Non-blocking.
    void sweet_kill();
    // Closes the port, waits for the running handlers to return and their
    // answers to go out (requests arriving meanwhile on open connections get
    // 503), at most a second before the connections are closed, and ends the
    // worker threads once the handlers have returned. Must not be called from
    // a handler. False when the server was not running.
    bool stop();
    bool is_running() const;
    // The port the server listens on (useful after port 0), 0 when stopped.
    int get_bound_port() const;
    // Connections open now, and how many were closed so far because their
    // request did not arrive in time.
    size_t open_connections() const;
    uint64_t timed_out_requests() const;

private:
    struct impl;
    std::unique_ptr<impl> d;
};

} // namespace httpserver
