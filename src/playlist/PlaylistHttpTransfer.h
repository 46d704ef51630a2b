#pragma once
/*
 * One HTTP request of a playlist entry, driven without blocking: Start()
 * hands it to libcurl's multi interface and Poll(), called on every pass of
 * the playlist, moves it on until it has ended. So a slow or silent web
 * peer holds only its own entry, never the main loop or the timers.
 *
 * Only "http" and "https" are spoken, redirects included: a "file:" URL
 * must never bring a local file into a playlist. The body is kept up to
 * `maxBody` bytes; a longer one fails the request. The HTTP status code is
 * not examined: any completed exchange counts as success.
 *
 * Threads: the thread that runs the playlist, under the playlist's lock.
 */

#include <cstddef>
#include <string>

typedef void CURL;
typedef void CURLM;

class PlaylistHttpTransfer {
public:
    struct Limits {
        long connectSeconds = 2;
        long totalSeconds = 30;
        size_t maxBody = 1024 * 1024;
        // Keep cookies in memory from one request of this object to the next.
        bool cookies = false;
    };

    PlaylistHttpTransfer() = default;
    ~PlaylistHttpTransfer(); // Cancel(), then the handle goes
    PlaylistHttpTransfer(const PlaylistHttpTransfer&) = delete;
    PlaylistHttpTransfer& operator=(const PlaylistHttpTransfer&) = delete;

    // Starts a GET, or a POST of `body` when `post` is set. False (logged,
    // the error in Error()) when the request cannot be set up; nothing is
    // in flight then.
    bool Start(const std::string& url, bool post, const std::string& body, const Limits& limits);
    // Moves the request on without waiting. True once it has ended (or
    // when none is in flight); then Succeeded(), Body() and Error() tell
    // how.
    bool Poll();
    // Drops the request in flight at once. The handle (and its cookies)
    // stays for the next request.
    void Cancel();

    bool Active() const { return multi != nullptr; }
    bool Succeeded() const { return succeeded; }
    const std::string& Body() const { return body; }
    const std::string& Error() const { return error; }

private:
    static size_t Write(char* data, size_t size, size_t count, void* self);

    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::string postBody; // kept alive while the request runs
    std::string body;
    std::string error;
    size_t maxBody = 0;
    bool tooLong = false;
    bool succeeded = false;
};
