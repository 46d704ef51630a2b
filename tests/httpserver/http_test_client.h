#pragma once
// A small libcurl client and socket helpers for the HTTP tests. Loopback only;
// every transfer has a time-out.

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace httptest {

constexpr long kTimeoutMs = 5000;

struct Reply {
    CURLcode error = CURLE_OK;
    long code = 0;
    std::string body;
    std::map<std::string, std::string> headers; // names in lower case
};

struct Request {
    std::string url;
    std::string method = "GET";
    bool hasBody = false;
    std::string body;
    bool chunked = false; // send the body without a length
    std::vector<std::string> headers;
};

inline void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace detail {
inline size_t writeBody(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}
inline size_t writeHeader(char* data, size_t size, size_t count, void* out) {
    std::string line(data, size * count);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) {
            c = (char)tolower((unsigned char)c);
        }
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r\n") + 1);
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    return size * count;
}
struct Upload {
    const std::string* data;
    size_t offset = 0;
};
inline size_t readBody(char* buffer, size_t size, size_t count, void* in) {
    auto* upload = static_cast<Upload*>(in);
    size_t n = std::min(size * count, upload->data->size() - upload->offset);
    memcpy(buffer, upload->data->data() + upload->offset, n);
    upload->offset += n;
    return n;
}
} // namespace detail

inline Reply Fetch(const Request& request) {
    GlobalInit();
    Reply reply;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &detail::writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &detail::writeHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    // Keep curl from rewriting paths such as "/a/../b" or "//x".
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    detail::Upload upload{&request.body};
    if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.chunked) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &detail::readBody);
        curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
        if (request.hasBody) {
            // As `curl -d`: the body as form content.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)request.body.size());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        }
        if (request.method != "GET" || request.hasBody) {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    }
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) {
        headers = curl_slist_append(headers, h.c_str());
    }
    if (headers) {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
    reply.error = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

inline Reply Get(const std::string& url) {
    Request r;
    r.url = url;
    return Fetch(r);
}

// A socket bound to `port` ([::] dual stack, [::] IPv6 only or 0.0.0.0) that
// holds the port for as long as it lives; listening when asked.
class PortHolder {
public:
    enum Family { DualStack, IPv6Only, IPv4 };
    PortHolder(Family family, int port, bool listening = true, bool reuse = false) {
        if (family == IPv4) {
            fd = socket(AF_INET, SOCK_STREAM, 0);
            setReuse(reuse);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)port);
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            bound = bind(fd, (sockaddr*)&a, sizeof(a)) == 0;
        } else {
            fd = socket(AF_INET6, SOCK_STREAM, 0);
            setReuse(reuse);
            int only = family == IPv6Only ? 1 : 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons((uint16_t)port);
            a.sin6_addr = in6addr_any;
            bound = bind(fd, (sockaddr*)&a, sizeof(a)) == 0;
        }
        if (bound && listening) {
            listen(fd, 4);
        }
    }
    ~PortHolder() {
        if (fd >= 0) {
            close(fd);
        }
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    int Port() const {
        sockaddr_in6 a{};
        socklen_t len = sizeof(a);
        getsockname(fd, (sockaddr*)&a, &len);
        return ntohs(a.sin6_port); // sin_port sits at the same offset
    }

    int fd = -1;
    bool bound = false;

private:
    void setReuse(bool reuse) {
        int on = reuse ? 1 : 0;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
};

// A port free on IPv4 and IPv6 at the time of the call.
inline int FreePort() {
    PortHolder probe(PortHolder::DualStack, 0, false);
    return probe.Port();
}

// True when a server could listen on the port now (on IPv4 and IPv6).
// Address reuse, as servers use it, so closed connections in TIME_WAIT on
// the port do not count.
inline bool PortIsFree(int port) {
    PortHolder probe(PortHolder::DualStack, port, false, true);
    return probe.bound;
}

} // namespace httptest
