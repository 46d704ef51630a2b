#pragma once
/*
 * What a handler answers: status, headers and body. The server sends it once
 * the handler returns and keeps the shared pointer until the body is out, so a
 * handler may hand back an object it keeps no other reference to.
 */

#include <string>
#include <utility>
#include <vector>

namespace httpserver {

class http_response {
public:
    explicit http_response(int code = 200, const std::string& content_type = "text/plain");
    virtual ~http_response() = default;

    int get_response_code() const { return code; }

    // Sets a header, replacing one of the same name (compared without regard
    // to case); "Content-Type" is one of them.
    http_response& with_header(const std::string& name, const std::string& value);
    // "" when the header is not set.
    std::string get_header(const std::string& name) const;
    const std::vector<std::pair<std::string, std::string>>& get_headers() const {
        return headers;
    }

    // The body; empty for a bare response.
    virtual const std::string& get_content() const;

private:
    int code;
    std::vector<std::pair<std::string, std::string>> headers;
};

// A body held in memory: string_response(body, 404, "text/plain").
class string_response : public http_response {
public:
    explicit string_response(std::string content = "", int code = 200,
                             const std::string& content_type = "text/plain");

    const std::string& get_content() const override { return content; }

private:
    std::string content;
};

} // namespace httpserver
