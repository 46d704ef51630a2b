/*
 * Performs one blocking HTTP request with libcurl and returns the body as a string. A write
 * callback gathers the answer in a local string, which is emptied if the transfer fails, so
 * callers never get a partial body.
 */
#include "OledHttp.h"

#include <curl/curl.h>

#include <cstdio>

namespace {
constexpr size_t kMaxAnswer = 256 * 1024;

// Returning fewer bytes than offered makes libcurl abort the transfer. An answer over the limit
// therefore ends as a failed request with an empty result, not a truncated one.
size_t Collect(char* data, size_t size, size_t n, void* out) {
    auto* s = static_cast<std::string*>(out);
    size_t bytes = size * n;
    if (!s || s->size() + bytes > kMaxAnswer) {
        return 0;
    }
    s->append(data, bytes);
    return bytes;
}
}  // namespace

std::string OledHttpRequest(const std::string& method, const std::string& url,
                            const std::string& body, long timeoutMs) {
    std::string answer;
    CURL* c = curl_easy_init();
    if (!c) {
        printf("Could not create a request for %s\n", url.c_str());
        return answer;
    }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    struct curl_slist* headers = nullptr;
    if (method == "PUT" || method == "POST") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        // libcurl keeps only the pointer, so body must stay alive until the transfer ends. Other
        // methods go out as GET and ignore body.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, (long)body.size());
        if (method == "POST") {
            headers = curl_slist_append(headers, "Content-Type: application/json");
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        }
    }
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        printf("%s %s failed: %s\n", method.c_str(), url.c_str(), curl_easy_strerror(rc));
        answer.clear();
    }
    curl_easy_cleanup(c);
    curl_slist_free_all(headers);
    return answer;
}

