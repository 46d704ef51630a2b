#pragma once
/*
 * The "/player" HTTP resource (registered for the path and every path below
 * it): GET of "/player" or "/player/status" answers the player's status JSON,
 * every other GET path and every POST or PUT answers 404.
 */

#include <memory>

#include <httpserver.hpp>

class PlayerResource : public httpserver::http_resource {
public:
    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_PUT(const httpserver::http_request& req) override;
};
