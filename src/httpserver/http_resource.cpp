/*
 * Responses keep their headers in a plain list that is searched front to back without regard to
 * case, both for setting and for reading, while the body comes from a virtual getter that a
 * subclass overrides. The method slots of a resource all forward to one virtual fallback, so a
 * subclass that overrides just that one handles every method.
 */
#include "httpserver/http_resource.h"

#include <strings.h>

namespace httpserver {

namespace {
// Outlives every response, since get_content() hands out a reference to it.
const std::string kNoContent;
constexpr const char* kContentType = "Content-Type";

// The sizes are compared first because strncasecmp, bounded by a's length, would otherwise match
// "Content" with "Content-Type".
bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
} // namespace

http_response::http_response(int c, const std::string& content_type) : code(c) {
    // An empty type leaves the header out altogether instead of storing it with an empty value.
    if (!content_type.empty()) {
        headers.emplace_back(kContentType, content_type);
    }
}

http_response& http_response::with_header(const std::string& name, const std::string& value) {
    for (auto& header : headers) {
        if (sameName(header.first, name)) {
            // The entry keeps its place and first spelling: setting "content-type" to "text/html"
            // on a default response leaves "Content-Type: text/html".
            header.second = value;
            return *this;
        }
    }
    headers.emplace_back(name, value);
    return *this;
}

std::string http_response::get_header(const std::string& name) const {
    for (const auto& header : headers) {
        if (sameName(header.first, name)) {
            return header.second;
        }
    }
    return "";
}

const std::string& http_response::get_content() const {
    return kNoContent;
}

string_response::string_response(std::string c, int code, const std::string& content_type)
    : http_response(code, content_type), content(std::move(c)) {}

std::shared_ptr<http_response> http_resource::render(const http_request&) {
    // A new object per call, so headers added to one reply cannot show up in another.
    return std::make_shared<string_response>("", 200);
}

std::shared_ptr<http_response> http_resource::render_GET(const http_request& r) { return render(r); }
std::shared_ptr<http_response> http_resource::render_POST(const http_request& r) { return render(r); }
std::shared_ptr<http_response> http_resource::render_PUT(const http_request& r) { return render(r); }
std::shared_ptr<http_response> http_resource::render_HEAD(const http_request& r) { return render(r); }
std::shared_ptr<http_response> http_resource::render_DELETE(const http_request& r) { return render(r); }
std::shared_ptr<http_response> http_resource::render_TRACE(const http_request& r) { return render(r); }
std::shared_ptr<http_response> http_resource::render_OPTIONS(const http_request& r) { return render(r); }
std::shared_ptr<http_response> http_resource::render_PATCH(const http_request& r) { return render(r); }
std::shared_ptr<http_response> http_resource::render_CONNECT(const http_request& r) { return render(r); }

} // namespace httpserver
