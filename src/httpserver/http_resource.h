#pragma once
/*
 * Base of every endpoint. A resource is registered on a webserver for a path
 * (webserver::register_resource) and gets each request for it on the server's
 * worker threads, possibly several at once: a resource guards its own state.
 *
 * The server calls the slot of the request's method; a slot that is not
 * overridden calls render(), whose default is an empty 200 reply. A handler
 * should not return null; if it does, or throws, the client gets a 500.
 * The registering code keeps ownership of the resource.
 */

#include <memory>

#include "httpserver/http_request.h"
#include "httpserver/http_response.h"

namespace httpserver {

class http_resource {
public:
    virtual ~http_resource() = default;

    virtual std::shared_ptr<http_response> render(const http_request& request);
    virtual std::shared_ptr<http_response> render_GET(const http_request& request);
    virtual std::shared_ptr<http_response> render_POST(const http_request& request);
    virtual std::shared_ptr<http_response> render_PUT(const http_request& request);
    virtual std::shared_ptr<http_response> render_HEAD(const http_request& request);
    virtual std::shared_ptr<http_response> render_DELETE(const http_request& request);
    virtual std::shared_ptr<http_response> render_TRACE(const http_request& request);
    virtual std::shared_ptr<http_response> render_OPTIONS(const http_request& request);
    virtual std::shared_ptr<http_response> render_PATCH(const http_request& request);
    virtual std::shared_ptr<http_response> render_CONNECT(const http_request& request);
};

} // namespace httpserver
