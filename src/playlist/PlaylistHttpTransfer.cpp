/*
 * Runs one HTTP request at a time on libcurl's multi interface. Start() sets up a long-lived easy
 * handle, attaches it to a new multi handle and polls once; later Poll() calls move the transfer
 * on while Write() collects the answer. A non-null `multi` is what marks a request as in flight.
 * Cancel() drops only that handle, so the body, the error and the result stay readable after the
 * end.
 */
#include "PlaylistHttpTransfer.h"

#include <curl/curl.h>

#include "settings.h"
#include "log.h"

namespace {
constexpr const char* kAllowedProtocols = "http,https";
} // namespace

PlaylistHttpTransfer::~PlaylistHttpTransfer() {
    Cancel();
    if (easy) {
        curl_easy_cleanup(easy);
    }
}

size_t PlaylistHttpTransfer::Write(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<PlaylistHttpTransfer*>(self);
    size_t n = size * count;
    // An answer of exactly maxBody bytes still fits. Returning fewer bytes than were offered makes
    // libcurl abort, and tooLong lets Poll() replace the general write error with the real reason.
    if (t->body.size() + n > t->maxBody) {
        t->tooLong = true;
        return 0; // fails the transfer
    }
    t->body.append(data, n);
    return n;
}

bool PlaylistHttpTransfer::Start(const std::string& url, bool post, const std::string& bodyIn,
                                 const Limits& limits) {
    // The old request must be detached first: its buffers are about to be reused, and the easy
    // handle can belong to only one multi handle.
    Cancel();
    body.clear();
    error.clear();
    succeeded = false;
    tooLong = false;
    maxBody = limits.maxBody;
    postBody = bodyIn;
    // One handle for every request of this object: it keeps its cookies
    // and connections; each request sets every option it depends on.
    if (!easy) {
        easy = curl_easy_init();
        if (!easy) {
            error = "Unable to create curl instance";
            LogErr(VB_PLAYLIST, "Unable to create curl instance\n");
            return false;
        }
        // Looked at only when the handle is created, so the request that creates it decides for
        // the object's whole life.
        if (limits.cookies) {
            curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
        }
    }
    std::string userAgent = std::string("RIX/") + getRixVersionTriplet();
    // Keeps libcurl from using signals for its timeouts, which would be a hazard in a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // All the options are set while this array is being built; the loop below only looks for the
    // first failure. HTTPGET is set again for each GET because the handle may still be in POST
    // mode from an earlier request.
    const struct {
        CURLcode rc;
        const char* what;
    } steps[] = {
        {curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols), "protocols"},
        {curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols),
         "redirect protocols"},
        {curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &PlaylistHttpTransfer::Write),
         "write callback function"},
        {curl_easy_setopt(easy, CURLOPT_WRITEDATA, this), "class pointer"},
        {curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, limits.connectSeconds), "connect timeout"},
        {curl_easy_setopt(easy, CURLOPT_TIMEOUT, limits.totalSeconds), "timeout"},
        {curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent.c_str()), "user agent"},
        {curl_easy_setopt(easy, CURLOPT_URL, url.c_str()), "URL"},
        {post ? CURLE_OK : curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L), "method"},
    };
    for (const auto& s : steps) {
        if (s.rc != CURLE_OK) {
            error = curl_easy_strerror(s.rc);
            LogErr(VB_PLAYLIST, "curl_easy_setopt() Error setting %s: %s\n", s.what,
                   error.c_str());
            Cancel();
            return false;
        }
    }
    if (post) {
        // libcurl does not copy POSTFIELDS, which is why the data lives in the postBody member.
        // The explicit size lets a body contain NUL bytes. Setting the fields also switches the
        // handle to POST.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, (long)postBody.size());
        CURLcode rc = curl_easy_setopt(easy, CURLOPT_POSTFIELDS, postBody.c_str());
        if (rc != CURLE_OK) {
            error = curl_easy_strerror(rc);
            LogErr(VB_PLAYLIST, "curl_easy_setopt() Error setting post data: %s\n", error.c_str());
            Cancel();
            return false;
        }
    }
    multi = curl_multi_init();
    if (!multi || curl_multi_add_handle(multi, easy) != CURLM_OK) {
        error = "Unable to start the request";
        LogErr(VB_PLAYLIST, "Unable to start the request to %s\n", url.c_str());
        Cancel();
        return false;
    }
    // The request can already end in here, even with an error, and Start() still returns true.
    // Callers must check Active() and Succeeded() afterwards.
    Poll(); // sends what can be sent at once
    return true;
}

bool PlaylistHttpTransfer::Poll() {
    if (!multi) {
        return true;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
        error = curl_multi_strerror(mc);
        Cancel();
        return true;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        // The result is copied out before Cancel(), since removing the easy handle invalidates the
        // message.
        CURLcode rc = msg->data.result;
        succeeded = rc == CURLE_OK;
        if (!succeeded) {
            error = tooLong ? "answer longer than " + std::to_string(maxBody) + " bytes"
                            : curl_easy_strerror(rc);
        }
        Cancel();
        return true;
    }
    return false;
}

void PlaylistHttpTransfer::Cancel() {
    // The easy handle is taken out before the multi handle is destroyed, which leaves it usable
    // for the next Start(). With nothing in flight the whole call does nothing, so it can be
    // repeated freely.
    if (multi && easy) {
        curl_multi_remove_handle(multi, easy);
    }
    if (multi) {
        curl_multi_cleanup(multi);
    }
    multi = nullptr;
}
