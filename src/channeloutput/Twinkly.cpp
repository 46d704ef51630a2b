/*
 * Drives a light set over two paths: blocking HTTP calls through libcurl for control, and UDP
 * fragments queued for sending. The constructor lays out one header and one iovec pair per
 * fragment; StartingOutput logs in, PrepareData points the pairs at the current channel data and
 * queues them, and StoppingOutput switches the set off. login leaves the new token in tokenBytes,
 * and PrepareData copies it into the headers once no earlier frame is held. Because a log-in
 * blocks, PrepareData calls it only when a renewal or a retry is due.
 */
#include "Twinkly.h"

#include <arpa/inet.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

constexpr uint8_t kProtocolVersion = 3;
// Header layout: byte 0 version, bytes 1-8 token, bytes 9 and 10 left at zero, byte 11 the
// fragment number.
constexpr size_t kTokenOffset = 1;
constexpr size_t kFragmentOffset = 11;
constexpr long kConnectTimeoutMS = 2000;
constexpr long kTimeoutMS = 5000;
// A device's answers are small JSON objects; more is not read.
constexpr size_t kMaxAnswer = 64 * 1024;
// Longer tokens, or tokens with other characters, are refused: the text goes
// into a request header.
constexpr size_t kMaxTokenLength = 256;
constexpr size_t kMaxLoggedAnswer = 1024;

// 32 fixed bytes as the log-in challenge; the device's reply to it is not
// examined.
const unsigned char kChallenge[32] = {
    0x52, 0x49, 0x58, 0x64, 0x20, 0x6c, 0x69, 0x67, 0x68, 0x74, 0x73, 0x20, 0x63, 0x68, 0x61, 0x6c,
    0x6c, 0x65, 0x6e, 0x67, 0x65, 0x20, 0x62, 0x79, 0x74, 0x65, 0x73, 0x20, 0x30, 0x31, 0x32, 0x33};

const char kTokenMember[] = "authentication_token";

int64_t steadyMS() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// libcurl calls this for each piece of the answer and takes a return other than the piece's size
// as a failure. With 65,000 bytes held, a piece of 1,000 would pass 65,536 and is refused whole;
// callRestAPI then returns null.
size_t collectAnswer(void* data, size_t size, size_t count, void* userp) {
    std::string* answer = static_cast<std::string*>(userp);
    size_t n = size * count;
    if (answer->size() + n > kMaxAnswer) {
        return 0; // ends the transfer with an error
    }
    answer->append(static_cast<const char*>(data), n);
    return n;
}

bool usableToken(const std::string& token) {
    if (token.empty() || token.size() > kMaxTokenLength) {
        return false;
    }
    // These are the characters of standard base64. A line break cannot pass, so the token cannot
    // begin another header line.
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/' || c == '=';
    });
}

// The answer as JSON. Not through the common loader: that logs the text it
// loads, and the log-in's answer holds the token.
bool parseAnswer(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return !text.empty() && reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (const std::exception&) {
        return false; // nested too deeply
    }
}

// Every occurrence of `secret` in `text` replaced.
void hide(std::string& text, const std::string& secret) {
    if (secret.empty()) {
        return;
    }
    size_t at = 0;
    while ((at = text.find(secret, at)) != std::string::npos) {
        text.replace(at, secret.size(), "***");
        // Steps over the three stars just written, so a secret made of stars cannot match them
        // again and loop for ever. Hiding "1" in "a1b1" gives "a***b***".
        at += 3;
    }
}

} // namespace

TwinklyOutputData::TwinklyOutputData(const Json::Value& config) : UDPOutputData(config) {
    destination = UDPEndpoint(kTwinklyPort);

    // The limit is 900 x 256 = 230,400 channels. The early return leaves packetCount at 0, which
    // turns StartingOutput, StoppingOutput and PrepareData into no-ops.
    if (channelCount < 1 || channelCount > kTwinklyMaxData * kTwinklyMaxFragments) {
        std::string text = "Twinkly output " + description + " (" + ipAddress + ", " +
                           std::to_string(channelCount) +
                           " channels): the channel count must be within 1-" +
                           std::to_string(kTwinklyMaxData * kTwinklyMaxFragments) +
                           " - disabling output";
        Disable(text);
        return;
    }

    destination.sin_addr.s_addr = ResolveOrDisable();

    // Rounds up: 2,000 channels give (2000 + 899) / 900 = 3 fragments, of 900, 900 and 200 bytes.
    packetCount = (channelCount + kTwinklyMaxData - 1) / kTwinklyMaxData;
    iovecs.assign(2 * (size_t)packetCount, iovec{nullptr, 0});
    headers.assign((size_t)packetCount, std::array<uint8_t, kTwinklyHeaderSize>{});
    for (int p = 0; p < packetCount; ++p) {
        uint8_t* h = headers[(size_t)p].data();
        h[0] = kProtocolVersion;
        h[kFragmentOffset] = (uint8_t)p;
        int length = std::min(kTwinklyMaxData, channelCount - p * kTwinklyMaxData);
        // Stays valid only while headers is not resized; a reallocation would leave these pointers
        // dangling. The data pointer is null until PrepareData sets it.
        iovecs[2 * (size_t)p].iov_base = h;
        iovecs[2 * (size_t)p].iov_len = kTwinklyHeaderSize;
        iovecs[2 * (size_t)p + 1].iov_len = (size_t)length;
    }
}

TwinklyOutputData::~TwinklyOutputData() {}

bool TwinklyOutputData::IsPingable() {
    return true;
}

Json::Value TwinklyOutputData::callRestAPI(bool post, const std::string& path,
                                           const std::string& body) {
    const std::string url = "http://" + ipAddress + "/" + path;
    const std::string userAgent = std::string("RIX/") + getRixVersionTriplet();
    CURL* curl = curl_easy_init();
    if (!curl) {
        LogErr(VB_CHANNELOUT, "Twinkly: cannot create an HTTP transfer for %s\n", url.c_str());
        return Json::Value();
    }
    std::string answer;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The 5 s cover the whole exchange, the 2 s for connecting included. login makes three calls,
    // so a device that accepts connections but does not answer can hold the thread for about 15 s.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMS);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMS);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    // A redirect is not followed, so the token header goes to ipAddress only.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectAnswer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);

    struct curl_slist* headerList = nullptr;
    if (!body.empty() && body.front() == '{' && body.back() == '}') {
        headerList = curl_slist_append(headerList, "Accept: application/json");
        headerList = curl_slist_append(headerList, "Content-Type: application/json");
    }
    if (!authToken.empty()) {
        headerList = curl_slist_append(headerList, ("X-Auth-Token: " + authToken).c_str());
    }
    if (headerList) {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
    }
    if (post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, (long)body.size());
        // libcurl does not copy the body, so it has to outlive curl_easy_perform; it belongs to
        // the caller and does. An empty body is sent as a POST of length 0.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    }

    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headerList);
    curl_easy_cleanup(curl);
    const char* method = post ? "POST" : "GET";
    if (rc != CURLE_OK) {
        LogErr(VB_CHANNELOUT, "curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
        LogDebug(VB_CHANNELOUT, "Twinkly: %s %s failed\n", method, url.c_str());
        return Json::Value();
    }
    Json::Value result;
    bool parsed = parseAnswer(answer, result);
    if (WillLog(LOG_LEVEL_DEBUG, VB_CHANNELOUT)) {
        // The log-in's answer carries the token: it is logged without it,
        // and no answer may show the token in use.
        std::string shown;
        if (parsed && result.isObject() && result.isMember(kTokenMember)) {
            Json::Value copy = result;
            copy.removeMember(kTokenMember);
            shown = SaveJsonToString(copy);
            if (result[kTokenMember].isString()) {
                hide(shown, result[kTokenMember].asString());
            }
        } else {
            shown = answer;
        }
        hide(shown, authToken);
        // Cut only after hiding: a cut through a token would leave a part that hide no longer
        // matches.
        if (shown.size() > kMaxLoggedAnswer) {
            shown.resize(kMaxLoggedAnswer);
            shown += "...";
        }
        LogDebug(VB_CHANNELOUT, "%s %s resp: %s\n", method, url.c_str(), shown.c_str());
    }
    return parsed ? result : Json::Value();
}

bool TwinklyOutputData::login() {
    const std::string challenge = base64Encode(kChallenge, sizeof(kChallenge));
    Json::Value answer =
        callRestAPI(true, "xled/v1/login", "{\"challenge\": \"" + challenge + "\"}");
    // Dropped whatever the answer was, so a non-empty authToken below means that this log-in
    // succeeded. The request above still carried the old token, if there was one.
    authToken.clear();
    if (answer.isObject() && answer[kTokenMember].isString()) {
        std::string token = answer[kTokenMember].asString();
        if (usableToken(token)) {
            authToken = token;
        } else {
            LogErr(VB_CHANNELOUT,
                   "Twinkly device %s answered the log-in with an unusable token (%u characters)\n",
                   ipAddress.c_str(), (unsigned)token.size());
        }
    }
    const bool ok = !authToken.empty();
    if (ok) {
        frameCounter = 0;
        std::vector<unsigned char> decoded = base64Decode(authToken);
        tokenLength = std::min(decoded.size(), tokenBytes.size());
        std::copy(decoded.begin(), decoded.begin() + (std::ptrdiff_t)tokenLength,
                  tokenBytes.begin());
        tokenPending = true;
    }
    // Also without a token: a device that does not ask for one still needs
    // the mode set.
    callRestAPI(true, "xled/v1/verify", "");
    callRestAPI(true, "xled/v1/led/mode", "{\"mode\": \"rt\"}");

    loginFailed = !ok;
    if (!ok) {
        // A failure at 100,000 ms puts the next try at 160,000 ms; until then PrepareData goes on
        // queuing frames without calling login.
        loginRetryAtMS = steadyMS() + kTwinklyLoginRetryMS;
        LogWarn(VB_CHANNELOUT, "Twinkly device %s: log-in failed; trying again in %d s\n",
                ipAddress.c_str(), (int)(kTwinklyLoginRetryMS / 1000));
    }
    return ok;
}

void TwinklyOutputData::StartingOutput() {
    if (!valid || !active || packetCount == 0) {
        return;
    }
    login();
}

void TwinklyOutputData::StoppingOutput() {
    if (!active || packetCount == 0) {
        return;
    }
    callRestAPI(true, "xled/v1/led/mode", "{\"mode\": \"off\"}");
    // Forgotten only after the call above, which still sends it.
    authToken.clear();
    loginFailed = false;
}

void TwinklyOutputData::PrepareData(unsigned char* channelData, UDPOutputMessages& messages) {
    if (!valid || !active || packetCount == 0) {
        return;
    }
    const uint32_t key = destination.sin_addr.s_addr;
    if (messages.isHeld(key)) {
        return; // still sending an earlier frame from these headers
    }
    ++frameCounter;
    // Only a successful log-in resets frameCounter, so once a renewal has failed the first
    // condition stays true and the clock alone spaces the attempts. The frame is queued whatever
    // login returns.
    if ((frameCounter > kTwinklyReloginFrames || loginFailed) && steadyMS() >= loginRetryAtMS) {
        login();
    }
    // Reached only when isHeld was false, so the headers are not changed under a frame that is
    // still being sent.
    if (tokenPending) {
        for (auto& h : headers) {
            std::copy(tokenBytes.begin(), tokenBytes.begin() + (std::ptrdiff_t)tokenLength,
                      h.begin() + kTokenOffset);
        }
        tokenPending = false;
    }

    // startChannel counts from 1, channelData from 0: a start of 901 gives base 900, and the third
    // fragment then begins at 900 + 1800 = 2700.
    const int base = startChannel - 1;
    bool skipped = false;
    bool queued = false;
    std::vector<mmsghdr>& queue = messages.GetMessages(key);
    for (int p = 0; p < packetCount; ++p) {
        const int offset = p * kTwinklyMaxData;
        const int length = (int)iovecs[2 * (size_t)p + 1].iov_len;
        // Each fragment is its own piece, refreshed on its own count.
        if (!NeedToOutputFrame(channelData, base, offset, length)) {
            skipped = true;
            continue;
        }
        mmsghdr msg = UDPMessage(&destination, &iovecs[2 * (size_t)p], 2);
        // Points into the caller's buffer without a copy, so channelData must stay valid until the
        // message is sent. The message refers to the pair in iovecs, which is why setting this
        // after UDPMessage still counts.
        iovecs[2 * (size_t)p + 1].iov_base = channelData + base + offset;
        queue.push_back(msg);
        queued = true;
    }
    if (skipped) {
        ++skippedFrames;
    }
    if (queued) {
        SaveFrame(channelData + base, channelCount);
    }
}

void TwinklyOutputData::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "Twinkly: %s   %d:%d:%d:%d  %s\n", description.c_str(),
             active ? 1 : 0, startChannel, channelCount, type, ipAddress.c_str());
}

std::string TwinklyOutputData::GetOutputTypeString() const {
    return "Twinkly";
}
