/*
 * Answers HTTP requests for the player's status by asking Player twice: IsStatusPath decides
 * whether the path is one to answer, and GetStatusJSON supplies the body. Other paths, and POST
 * and PUT, get the same plain-text 404. The class adds no state or locking; GetStatusJSON locks
 * for itself.
 */
#include "PlayerResource.h"

#include <string>

#include "Player.h"
#include "common.h"

namespace {
std::shared_ptr<httpserver::http_response> notFound() {
    return std::shared_ptr<httpserver::http_response>(
        new httpserver::string_response("Not Found", 404, "text/plain"));
}
} // namespace

std::shared_ptr<httpserver::http_response> PlayerResource::render_GET(const httpserver::http_request& req) {
    if (!Player::IsStatusPath(std::string(req.get_path()))) {
        return notFound();
    }
    std::string body = SaveJsonToString(Player::INSTANCE.GetStatusJSON(), "  ");
    return std::shared_ptr<httpserver::http_response>(
        new httpserver::string_response(body, 200, "application/json"));
}

std::shared_ptr<httpserver::http_response> PlayerResource::render_POST(const httpserver::http_request&) {
    return notFound();
}

std::shared_ptr<httpserver::http_response> PlayerResource::render_PUT(const httpserver::http_request&) {
    return notFound();
}
