#include "httpserver/http_utils.h"

namespace httpserver {
namespace http {

std::vector<std::string> http_utils::tokenize_url(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            pieces.emplace_back(text, start, end - start);
        }
        start = end + 1;
    }
    return pieces;
}

} // namespace http
} // namespace httpserver
