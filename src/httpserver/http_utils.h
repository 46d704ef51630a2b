#pragma once
/*
 * Constants and helpers shared by the HTTP layer and the resources written
 * against it.
 */

#include <string>
#include <vector>

namespace httpserver {
namespace http {

class http_utils {
public:
    // How the server drives its sockets. The one way offered: the server
    // polls in a thread of its own and runs the handlers on the worker pool
    // set by create_webserver::max_threads.
    enum start_method_T {
        INTERNAL_SELECT,
    };

    // Status codes the resources answer with.
    static constexpr int http_ok = 200;
    static constexpr int http_bad_request = 400;
    static constexpr int http_not_found = 404;
    static constexpr int http_method_not_allowed = 405;
    static constexpr int http_request_entity_too_large = 413;
    static constexpr int http_internal_server_error = 500;

    // Splits `text` at `separator` and drops the empty pieces, so "/a//b/"
    // gives {"a", "b"} and "/" gives nothing.
    static std::vector<std::string> tokenize_url(const std::string& text,
                                                 char separator = '/');
};

} // namespace http
} // namespace httpserver
