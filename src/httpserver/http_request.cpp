/*
 * Holds one parsed request and answers lookups on it: arguments keep their order and repeats, and
 * a missing name gives an empty string.
 */
#include "httpserver/http_request.h"

#include <strings.h>

#include "httpserver/http_utils.h"

namespace httpserver {

http_request::http_request(std::string m, std::string p, std::vector<argument> a,
                           std::vector<std::pair<std::string, std::string>> h, std::string c)
    : method(std::move(m)), path(std::move(p)), args(std::move(a)), headers(std::move(h)),
      content(std::move(c)) {
    // Reads the member path, since the parameter p has already been moved from.
    pieces = http::http_utils::tokenize_url(path);
}

std::string http_request::get_arg(const std::string& key) const {
    for (const auto& arg : args) {
        if (arg.key == key) {
            return arg.value;
        }
    }
    return "";
}

std::map<std::string, std::string> http_request::get_args() const {
    std::map<std::string, std::string> result;
    for (const auto& arg : args) {
        result.emplace(arg.key, arg.value); // emplace keeps the first of a repeated name
    }
    return result;
}

std::string http_request::get_querystring() const {
    std::string text;
    for (const auto& arg : args) {
        // The first argument gets the question mark, later ones an ampersand. has_value keeps "?a"
        // and "?a=" apart.
        text += text.empty() ? '?' : '&';
        text += arg.key;
        if (arg.has_value) {
            text += '=';
            text += arg.value;
        }
    }
    return text;
}

std::string http_request::get_header(const std::string& name) const {
    for (const auto& header : headers) {
        // Equal lengths are required first, so strncasecmp cannot accept a mere prefix or read
        // past either name.
        if (header.first.size() == name.size() &&
            strncasecmp(header.first.data(), name.data(), name.size()) == 0) {
            return header.second;
        }
    }
    return "";
}

} // namespace httpserver
