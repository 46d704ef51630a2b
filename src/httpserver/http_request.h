#pragma once
/*
 * One HTTP request as a resource sees it: method, path with its percent
 * escapes decoded, query arguments, headers and the raw body.
 *
 * The server builds the request once the whole body has arrived and hands it
 * to one handler on one worker thread; the handler must not keep a reference
 * past its return. Every getter is const and copies nothing it need not.
 */

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace httpserver {

class http_request {
public:
    // One query argument in the order it came; `has_value` is false for a
    // bare "?flag" (no "=").
    struct argument {
        std::string key;
        std::string value;
        bool has_value = true;
    };

    // Built by the server; a resource's own unit test may build one too.
    http_request(std::string method, std::string path, std::vector<argument> args = {},
                 std::vector<std::pair<std::string, std::string>> headers = {},
                 std::string content = {});

    const std::string& get_method() const { return method; }
    // Decoded, without the query string: "/rixd/status".
    const std::string& get_path() const { return path; }
    // The path split at "/", empty pieces dropped (http_utils::tokenize_url).
    const std::vector<std::string>& get_path_pieces() const { return pieces; }

    // The decoded value of the first argument named `key`, "" when absent.
    std::string get_arg(const std::string& key) const;
    // Every argument by name; a repeated name keeps its first value.
    std::map<std::string, std::string> get_args() const;
    // The arguments as logged: "?a=1&b=x y" in arrival order with decoded
    // values, "" when there are none.
    std::string get_querystring() const;

    // The value of the header, the name compared without regard to case;
    // "" when absent.
    std::string get_header(const std::string& name) const;

    // The raw body exactly as sent, whatever its content type (a form body
    // is not parsed into arguments). May hold NUL bytes.
    const std::string& get_content() const { return content; }

private:
    std::string method;
    std::string path;
    std::vector<std::string> pieces;
    std::vector<argument> args;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content;
};

} // namespace httpserver
