/*
 * Converts between text and JSON values, performs blocking HTTP requests through libcurl and
 * translates base64. The JSON overloads funnel into one parser and one writer, and the file
 * variants add the file helpers around them. The HTTP verb functions all end in one request
 * function, which creates a handle for each call, collects the reply through a write callback and
 * releases the handle on each way out. No connection or other state is kept between requests.
 */
#include "common.h"

#include <curl/curl.h>

#include <memory>
#include <sstream>

#include "log.h"
#include "settings.h"

// ---- JSON -------------------------------------------------------------------

bool LoadJsonFromString(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    // Comments in the text are still accepted by the parser; they are just not stored in the
    // value.
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // Parsing goes into a separate value, so out never holds a half-built document: it receives
    // the complete result or becomes null.
    Json::Value parsed;
    bool ok = false;
    try {
        // Empty text skips the parser and leaves errors empty, so the log line below says "the
        // start". An exception can end up there in the same way.
        ok = !text.empty() &&
             reader->parse(text.data(), text.data() + text.size(), &parsed, &errors);
    } catch (const std::exception&) {
        ok = false; // a too-deep document; reported like any other parse error
    }
    // The text may come from a client or a file of any size: the lines show
    // a bounded excerpt, its length and where parsing stopped, and a flood
    // of bad texts costs a few lines.
    if (!ok) {
        // The reader's first error: "* Line 1, Column 7\n  Missing ',' ...".
        std::string where = errors.substr(0, errors.find('\n'));
        if (where.compare(0, 2, "* ") == 0) {
            where.erase(0, 2);
        }
        LogErrLimited(VB_GENERAL, "Error parsing JSON string in LoadJsonFromString(): %s at %s\n",
                      LogExcerpt(text).c_str(), where.empty() ? "the start" : where.c_str());
        out = Json::Value();
        return false;
    }
    LogDebug(VB_GENERAL, "LoadJsonFromString() loaded: %s\n", LogExcerpt(text).c_str());
    out = std::move(parsed);
    return true;
}

Json::Value LoadJsonFromString(const std::string& text) {
    Json::Value v;
    LoadJsonFromString(text, v);
    return v;
}

// A missing file leaves out as it was, whereas text that does not parse resets it to null. Callers
// that preset defaults in out should know the difference.
bool LoadJsonFromFile(const std::string& path, Json::Value& out) {
    if (!FileExists(path)) {
        LogErr(VB_GENERAL, "JSON File %s does not exist\n", path.c_str());
        return false;
    }
    return LoadJsonFromString(GetFileContents(path), out);
}

bool LoadJsonFromFile(const char* path, Json::Value& out) {
    // A null path becomes an empty one, which does not exist, so it takes the ordinary
    // missing-file route instead of constructing a string from null.
    return LoadJsonFromFile(std::string(path ? path : ""), out);
}

// Either kind of failure gives a null value, and so does a file that contains just null; use the
// bool overload where that matters.
Json::Value LoadJsonFromFile(const std::string& path) {
    Json::Value v;
    if (!LoadJsonFromFile(path, v)) {
        return Json::Value();
    }
    return v;
}

std::string SaveJsonToString(const Json::Value& value, const std::string& indentation) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = indentation;
    return Json::writeString(builder, value);
}

bool SaveJsonToString(const Json::Value& value, std::string& out, const std::string& indentation) {
    out = SaveJsonToString(value, indentation);
    return !out.empty();
}

bool SaveJsonToFile(const Json::Value& value, const std::string& path,
                    const std::string& indentation) {
    // The text is produced before the file is opened, so a failed conversion does not empty an
    // existing file.
    std::string text = SaveJsonToString(value, indentation);
    if (text.empty()) {
        LogErr(VB_GENERAL, "Error converting Json::Value to std::string()\n");
        return false;
    }
    return PutFileContents(path, text);
}

// Merges source over target in place. With {"a":{"x":1,"y":2}} as target and {"a":{"y":3},"b":[4]}
// as source, the target becomes {"a":{"x":1,"y":3},"b":[4]}. Nothing happens unless both are
// objects.
void MergeJsonValues(Json::Value& target, const Json::Value& source) {
    if (!target.isObject() || !source.isObject()) {
        return;
    }
    for (const auto& name : source.getMemberNames()) {
        const Json::Value& s = source[name];
        // Recursion needs an object on both sides. In all other cases the source value replaces
        // the old one, so arrays are not joined.
        if (target.isMember(name) && target[name].isObject() && s.isObject()) {
            MergeJsonValues(target[name], s);
        } else {
            target[name] = s;
        }
    }
}

// ---- HTTP client ------------------------------------------------------------

size_t urlWriteData(void* data, size_t size, size_t count, std::string* response) {
    // libcurl may deliver one reply in several pieces, so each is appended. Returning any other
    // number than the bytes received would make it abort the transfer.
    size_t n = size * count;
    response->append(static_cast<const char*>(data), n);
    return n;
}

namespace {
constexpr long kConnectTimeoutSeconds = 2;

// Gives libcurl the untyped user pointer its callback signature requires; it is the string set
// with CURLOPT_WRITEDATA.
size_t curlWrite(void* data, size_t size, size_t count, void* userp) {
    return urlWriteData(data, size, count, static_cast<std::string*>(userp));
}
} // namespace

bool urlHelper(const std::string& method, const std::string& url, const std::string& body,
               std::string& response, unsigned int timeoutSeconds) {
    // The callback only appends, so text from an earlier request must go first. After a transfer
    // that breaks off, the part already received remains in response.
    response.clear();
    std::string userAgent = std::string("RIX/") + getRixVersionTriplet();
    CURL* curl = curl_easy_init();
    if (!curl) {
        LogDebug(VB_GENERAL, "Unable to create curl instance in urlHelper()\n");
        return false;
    }
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curlWrite);
    if (rc != CURLE_OK) {
        LogErr(VB_GENERAL, "curl_easy_setopt() Error setting write callback function: %s\n",
               curl_easy_strerror(rc));
        curl_easy_cleanup(curl);
        return false;
    }
    rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    if (rc != CURLE_OK) {
        LogErr(VB_GENERAL, "curl_easy_setopt() Error setting class pointer: %s\n",
               curl_easy_strerror(rc));
        curl_easy_cleanup(curl);
        return false;
    }
    rc = curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (rc != CURLE_OK) {
        LogErr(VB_GENERAL, "curl_easy_setopt() Error setting URL: %s\n", curl_easy_strerror(rc));
        curl_easy_cleanup(curl);
        return false;
    }
    struct curl_slist* headers = nullptr;
    // The check looks only at the first and last characters; the empty test must precede front()
    // and back(). Without these headers libcurl would label posted data as a URL-encoded form.
    if (!body.empty() && body.front() == '{' && body.back() == '}') {
        headers = curl_slist_append(headers, "Accept: application/json");
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
    if (method == "POST" || method == "PUT") {
        // The explicit size lets a body with zero bytes go out whole, because libcurl would
        // otherwise measure it with strlen. CURLOPT_POSTFIELDS stores only the pointer, so body
        // has to stay unchanged until the transfer ends.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, (long)body.size());
        rc = curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        if (rc != CURLE_OK) {
            LogErr(VB_GENERAL, "curl_easy_setopt() Error setting postfields data: %s\n",
                   curl_easy_strerror(rc));
            curl_slist_free_all(headers);
            curl_easy_cleanup(curl);
            return false;
        }
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, (long)timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    // Keeps libcurl from using signals for its time-outs, which would disturb a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else if (method == "PUT" || method == "DELETE") {
        // Replaces just the verb in the request line. For PUT, the post fields set above still
        // supply the body.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());

    LogDebug(VB_GENERAL, "Calling %s %s\n", method.c_str(), url.c_str());
    rc = curl_easy_perform(curl);
    // libcurl does not copy the header list, so it may be freed only after the transfer. A null
    // list is accepted.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // rc describes the transfer, not the server's answer: a 404 reply with a page still returns
    // true.
    if (rc != CURLE_OK) {
        LogErr(VB_GENERAL, "curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
        return false;
    }
    LogDebug(VB_GENERAL, "%s %s resp: %s\n", method.c_str(), url.c_str(), response.c_str());
    return true;
}

bool urlHelper(const std::string& method, const std::string& url, std::string& response,
               unsigned int timeoutSeconds) {
    return urlHelper(method, url, "", response, timeoutSeconds);
}

bool urlGet(const std::string& url, std::string& response) {
    return urlHelper("GET", url, "", response, 30);
}

bool urlPost(const std::string& url, const std::string& body, std::string& response) {
    return urlHelper("POST", url, body, response, 30);
}

bool urlPut(const std::string& url, const std::string& body, std::string& response) {
    return urlHelper("PUT", url, body, response, 30);
}

bool urlDelete(const std::string& url, const std::string& body, std::string& response) {
    return urlHelper("DELETE", url, body, response, 30);
}

bool urlDelete(const std::string& url, std::string& response) {
    return urlHelper("DELETE", url, "", response, 30);
}

// ---- base64 -----------------------------------------------------------------

static const std::string base64Chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes form a 24-bit number that is cut into four 6-bit indexes into the alphabet. "Man" is
// 0x4D616E, giving 19, 22, 5 and 46, hence "TWFu".
std::string base64Encode(const unsigned char* bytes, size_t length) {
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < length because length - 2 would wrap around for an unsigned length below
    // 2.
    for (; i + 2 < length; i += 3) {
        uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += base64Chars[(v >> 18) & 0x3F];
        out += base64Chars[(v >> 12) & 0x3F];
        out += base64Chars[(v >> 6) & 0x3F];
        out += base64Chars[v & 0x3F];
    }
    size_t rest = length - i;
    // One or two bytes remain and the missing ones count as zero bits. "M" gives the indexes 19
    // and 16 and then two padding signs: "TQ==".
    if (rest) {
        uint32_t v = bytes[i] << 16;
        if (rest == 2) {
            v |= bytes[i + 1] << 8;
        }
        out += base64Chars[(v >> 18) & 0x3F];
        out += base64Chars[(v >> 12) & 0x3F];
        out += rest == 2 ? base64Chars[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

// Decoding stops at the first "=" or character outside the alphabet, line breaks included, and
// returns the bytes gathered so far without reporting an error.
std::vector<unsigned char> base64Decode(const std::string& text) {
    std::vector<unsigned char> out;
    uint32_t group = 0;
    int count = 0;
    for (char c : text) {
        size_t v = base64Chars.find(c);
        if (c == '=' || v == std::string::npos) {
            break;
        }
        group = (group << 6) | (uint32_t)v;
        if (++count == 4) {
            out.push_back((group >> 16) & 0xFF);
            out.push_back((group >> 8) & 0xFF);
            out.push_back(group & 0xFF);
            group = 0;
            count = 0;
        }
    }
    // Two leftover characters carry one byte and three carry two; a single one holds just 6 bits
    // and is dropped. The shift aligns them as in a full group: "TQ" gives 0x4D0, shifted by 12 to
    // 0x4D0000, so the byte is 0x4D. Padding is therefore optional.
    if (count >= 2) {
        group <<= 6 * (4 - count);
        out.push_back((group >> 16) & 0xFF);
        if (count == 3) {
            out.push_back((group >> 8) & 0xFF);
        }
    }
    return out;
}
