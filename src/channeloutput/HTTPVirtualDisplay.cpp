/*
 * Serves a live event stream of changed lights over HTTP. Init builds the pixel map, opens the
 * listening socket and starts two threads: one accepts clients and gives them the header, the
 * other notices clients that leave and sends what their sockets could not take earlier. For each
 * frame PrepData must run first, comparing colours with virtBuffer and writing the event text;
 * SendData then wraps that text as one HTTP chunk for every client. The client list is shared
 * under connListLock, while the atomics clientCount and refresh let PrepData run without the lock.
 */
#include "HTTPVirtualDisplay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "MatrixConfig.h"
#include "Plugins.h"
#include "log.h"
#include "settings.h"

namespace {
class HTTPVirtualDisplayPlugin : public RixPlugins::Plugin,
                                 public RixPlugins::ChannelOutputPlugin {
public:
    HTTPVirtualDisplayPlugin() : RixPlugins::Plugin("HTTPVirtualDisplay") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel,
                                       unsigned int channelCount) override {
        return new HTTPVirtualDisplayOutput(startChannel, channelCount);
    }
};

// A character's position is its 6-bit value: '0' is 0, 'A' is 10, 'a' is 36 and '/' is 63.
const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";
// One slot for each colour of three 6-bit parts, 262144 in all.
constexpr int kKeyCount = 64 * 64 * 64;
// Both threads watch the same wake pipe and the poll thread empties it, so the accept thread can
// miss a wake-up. This timeout bounds how long it takes to see that `running` is false.
constexpr int kAcceptPollMs = 100;
constexpr int kClientPollMs = 1000;
} // namespace

extern "C" RixPlugins::Plugin* createPlugin() {
    return new HTTPVirtualDisplayPlugin();
}

// Static, so all outputs of this class in the process draw their event ids from one sequence.
std::atomic<uint64_t> HTTPVirtualDisplayOutput::eventCounter{0};

HTTPVirtualDisplayOutput::HTTPVirtualDisplayOutput(unsigned int start, unsigned int count)
    : VirtualDisplayBaseOutput(start, count) {
    LogDebug(VB_CHANNELOUT, "HTTPVirtualDisplayOutput::HTTPVirtualDisplayOutput(%u, %u)\n", start,
             count);
    bytesPerPixel = 3;
}

HTTPVirtualDisplayOutput::~HTTPVirtualDisplayOutput() {
    LogDebug(VB_CHANNELOUT, "HTTPVirtualDisplayOutput::~HTTPVirtualDisplayOutput()\n");
    Close();
    // The threads must be gone before any descriptor is closed; otherwise they could poll or read
    // a number that the system has already given to something else.
    StopThreads();
    std::lock_guard<std::mutex> lock(connListLock);
    for (Client& c : clients) {
        close(c.fd);
    }
    clients.clear();
    // Descriptors still at -1 were never opened, as after an Init that failed early.
    if (listenSock >= 0) close(listenSock);
    for (int fd : wakePipe) {
        if (fd >= 0) close(fd);
    }
}

void HTTPVirtualDisplayOutput::StopThreads() {
    // The flag goes down before the wake-up, so a thread woken by the byte finds it false and
    // leaves its loop.
    running = false;
    Wake();
    // A thread that was never started is not joinable, so this also works after a failed Init and
    // when called twice.
    if (connectionThread.joinable()) connectionThread.join();
    if (selectThread.joinable()) selectThread.join();
}

int HTTPVirtualDisplayOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "HTTPVirtualDisplayOutput::Init()\n");
    if (!VirtualDisplayBaseOutput::Init(config)) {
        return 0;
    }
    port = config.isMember("port") ? ConfigInt(config["port"], kDefaultPort) : kDefaultPort;
    width = -1;
    height = -1;
    if (!InitializePixelMap()) {
        LogErr(VB_CHANNELOUT, "Error, unable to initialize pixel map\n");
        return 0;
    }
    // The background drawn by the map step is not used: the buffer holds
    // the last colours sent, and zero means black, never sent.
    memset(virtBuffer, 0, (size_t)width * height * 3);
    // -1 marks a colour without lights. The whole table is filled only here; PrepData resets just
    // the slots it used.
    groupHead.assign(kKeyCount, -1);
    groupTail.assign(kKeyCount, -1);
    nextInGroup.assign(pixels.size(), -1);
    // A frame adds at most one key per light and at most one per colour, so the list never has to
    // grow while frames run.
    usedKeys.reserve(std::min<size_t>(pixels.size(), kKeyCount));

    // Non-blocking at both ends: a full pipe cannot hold up the output thread in Wake, and the
    // loop that empties the pipe ends when nothing is left.
    if (pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        LogErr(VB_CHANNELOUT, "Could not create socket: %s\n", strerror(errno));
        return 0;
    }
    // Non-blocking, because a connection can vanish between poll and accept, and a blocking accept
    // would then hang the thread.
    listenSock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenSock < 0) {
        LogErr(VB_CHANNELOUT, "Could not create socket: %s\n", strerror(errno));
        return 0;
    }
    int on = 1;
    // Has to be set before bind to have an effect on it.
    if (setsockopt(listenSock, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) < 0) {
        LogErr(VB_CHANNELOUT, "Error turning on SO_REUSEPORT; %s\n", strerror(errno));
        return 0;
    }
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons((uint16_t)port);
    // The range is tested on the int because the cast to 16 bits wraps: 65537 would quietly bind
    // port 1. A bad port skips bind, so errno says nothing about it and a fixed text is logged.
    if (port < 1 || port > 65535 || bind(listenSock, (struct sockaddr*)&addr, sizeof(addr)) < 0) {
        LogErr(VB_CHANNELOUT, "Could not bind socket: %s\n",
               (port < 1 || port > 65535) ? "invalid port" : strerror(errno));
        return 0;
    }
    if (listen(listenSock, 5) < 0) {
        LogErr(VB_CHANNELOUT, "Could not listen on socket: %s\n", strerror(errno));
        return 0;
    }
    // Threads start only after the last step that can fail, so a failed Init leaves none running.
    // The flag must be true first, since both loops test it on entry.
    running = true;
    connectionThread = std::thread([this] {
        pthread_setname_np(pthread_self(), "HTTPVD-accept");
        LogDebug(VB_CHANNELOUT, "Started ConnectionThread()\n");
        ConnectionThread();
    });
    selectThread = std::thread([this] {
        pthread_setname_np(pthread_self(), "HTTPVD-poll");
        LogDebug(VB_CHANNELOUT, "Started SelectThread()\n");
        SelectThread();
    });
    return 1;
}

// Stops neither thread and drops no client; the stream stays up until the destructor runs.
int HTTPVirtualDisplayOutput::Close() {
    LogDebug(VB_CHANNELOUT, "HTTPVirtualDisplayOutput::Close()\n");
    return VirtualDisplayBaseOutput::Close();
}

size_t HTTPVirtualDisplayOutput::ClientCount() {
    return clientCount.load();
}

// Chunked encoding lets the reply run on with no total length given, each event being one chunk.
// The empty line at the end closes the header, so event data may follow directly.
std::string HTTPVirtualDisplayOutput::ResponseHeader() const {
    char date[128];
    time_t now = time(nullptr);
    struct tm tm;
    // The reentrant form, because this runs on the accept thread while other threads may be
    // converting times too.
    localtime_r(&now, &tm);
    strftime(date, sizeof(date), "%a %b %d %H:%M:%S %Z %Y", &tm);
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream;charset=UTF-8\r\n"
                       "Transfer-Encoding: chunked\r\nConnection: close\r\nDate: ") +
           date + "\r\nServer: rixd\r\nX-Powered-By: RIX/" + getRixVersion() +
           "\r\nCache-Control: no-cache, private\r\nAccess-Control-Allow-Origin: *\r\n"
           "Access-Control-Allow-Credentials: true\r\n\r\n";
}

void HTTPVirtualDisplayOutput::Wake() {
    // The pipe does not exist if Init failed before creating it, and the destructor still calls
    // this.
    if (wakePipe[1] >= 0) {
        char c = 1;
        // A full pipe already means "wake up".
        ssize_t n = write(wakePipe[1], &c, 1);
        (void)n;
    }
}

// Sends until the queue is empty or the socket is full, and returns true in both cases; false
// means the connection is broken. If 600 of 1000 bytes are taken, `queued` becomes 600 and the
// other 400 wait for the next call. The caller holds connListLock.
bool HTTPVirtualDisplayOutput::Flush(Client& c) {
    while (c.queued < c.queue.size()) {
        ssize_t n = send(c.fd, c.queue.data() + c.queued, c.queue.size() - c.queued,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.queued += (size_t)n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (errno == EINTR) continue;
            break;
        }
        return false;
    }
    if (c.queued == c.queue.size()) {
        c.queue.clear();
        // Moving the unsent rest to the front costs a copy, so the sent part is left in place
        // until it passes half the limit (512 KiB).
        c.queued = 0;
    } else if (c.queued > kMaxQueuedBytes / 2) {
        c.queue.erase(0, c.queued);
        c.queued = 0;
    }
    return true;
}

bool HTTPVirtualDisplayOutput::WriteSSEPacket(Client& c, const std::string& data) {
    // Only unsent bytes count. With 1,000,000 waiting, a packet of 60,000 passes the limit of
    // 1,048,576 and is refused whole, so a chunk is never queued in part.
    if (c.queue.size() - c.queued + data.size() > kMaxQueuedBytes) {
        return false;
    }
    c.queue.append(data);
    return Flush(c);
}

// The caller holds connListLock. Later clients move down one place, so a loop must look at the
// same index again, and references to clients from this index on are no longer valid.
void HTTPVirtualDisplayOutput::DropClient(size_t index, const char* why) {
    LogWarn(VB_CHANNELOUT, "Dropping event stream client on socket %d: %s\n", clients[index].fd,
            why);
    close(clients[index].fd);
    clients.erase(clients.begin() + (long)index);
    clientCount = clients.size();
}

void HTTPVirtualDisplayOutput::ConnectionThread() {
    while (running) {
        struct pollfd p[2] = {{listenSock, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        int r = poll(p, 2, kAcceptPollMs);
        if (!running) break;
        // A wake-up meant for the poll thread also ends this poll; without a waiting connection
        // the loop just starts over.
        if (r <= 0 || !(p[0].revents & POLLIN)) continue;
        int fd = accept4(listenSock, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Built before the lock is taken, so SendData waits less for this thread.
        std::string header = ResponseHeader();
        std::lock_guard<std::mutex> lock(connListLock);
        if (clients.size() >= kMaxClients) {
            LogWarn(VB_CHANNELOUT, "Event stream client refused: %d clients already\n",
                    (int)kMaxClients);
            close(fd);
            continue;
        }
        // The next frame lists every light that is not black; PrepData
        // does it, so the buffer it reads is never changed under it. Set
        // before the client is counted: its first frame is a full one.
        refresh = true;
        // Descriptor numbers are reused but ids are not. Ids start at 1, which leaves 0 for the
        // wake pipe in SelectThread.
        clients.push_back({fd, nextClientId++, std::string(), 0});
        // Done under the same lock as adding the client, so SendData cannot put a chunk ahead of
        // the header.
        if (!WriteSSEPacket(clients.back(), header)) {
            DropClient(clients.size() - 1, "header not sent");
            continue;
        }
        // PrepData skips its work while this is 0, so the count is raised only once the header has
        // been accepted. DropClient updates it on the other path.
        clientCount = clients.size();
    }
}

// Copies the client list into a poll set under the lock, then waits without it, so SendData is not
// held up by the wait. A client accepted meanwhile is watched from the next round, at most a
// second later.
void HTTPVirtualDisplayOutput::SelectThread() {
    std::vector<struct pollfd> fds;
    std::vector<uint64_t> ids;
    while (running) {
        fds.clear();
        ids.clear();
        fds.push_back({wakePipe[0], POLLIN, 0});
        ids.push_back(0);
        {
            std::lock_guard<std::mutex> lock(connListLock);
            for (const Client& c : clients) {
                short events = POLLIN;
                // Asked for only while bytes are waiting. An idle socket is nearly always
                // writable, and poll would return at once in an endless busy loop.
                if (c.queued < c.queue.size()) events |= POLLOUT;
                fds.push_back({c.fd, events, 0});
                ids.push_back(c.id);
            }
        }
        int r = poll(fds.data(), fds.size(), kClientPollMs);
        if (!running) break;
        if (r < 0) {
            if (errno != EINTR) {
                LogErr(VB_CHANNELOUT, "Main select() failed\n");
            }
            continue;
        }
        if (r == 0) continue;
        if (fds[0].revents & POLLIN) {
            char buf[64];
            // Emptied completely; a byte left behind would end the next poll immediately.
            while (read(wakePipe[0], buf, sizeof(buf)) > 0) {
            }
        }
        std::lock_guard<std::mutex> lock(connListLock);
        // Runs from the last entry down to 1, leaving out the wake pipe at 0.
        for (size_t k = fds.size(); k-- > 1;) {
            if (!fds[k].revents) continue;
            // The client may have gone (and its descriptor been reused)
            // since the set was built: look it up by id.
            size_t i = 0;
            while (i < clients.size() && clients[i].id != ids[k]) i++;
            if (i == clients.size()) continue;
            Client& c = clients[i];
            if (fds[k].revents & POLLIN) {
                char buf[1024];
                // The request is read only to empty the socket and is not examined, so every path
                // gets the same stream. Input beyond 1024 bytes makes poll report the socket
                // again.
                ssize_t n = recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
                if (n > 0) {
                    LogDebug(VB_CHANNELOUT, "Data read from socket %d, connection %d \n", c.fd,
                             (int)i);
                } else if (n == 0) {
                    LogDebug(VB_CHANNELOUT, "Closing socket %d, connection %d\n", c.fd, (int)i);
                    close(c.fd);
                    clients.erase(clients.begin() + (long)i);
                    clientCount = clients.size();
                    continue;
                } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    LogErr(VB_CHANNELOUT,
                           "Read failed for socket %d, connection %d.  Closing connection.\n",
                           c.fd, (int)i);
                    close(c.fd);
                    clients.erase(clients.begin() + (long)i);
                    clientCount = clients.size();
                    continue;
                }
            }
            // Comes after the read, so a client that closed in the normal way is logged as closing
            // rather than as failed.
            if (fds[k].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                DropClient(i, "connection failed");
                continue;
            }
            if ((fds[k].revents & POLLOUT) && !Flush(c)) {
                DropClient(i, "send failed");
            }
        }
    }
}

// Writes a light's position with 6 bits per character, counting the vertical part from the other
// edge. x = 100 and v = 50 give "1a0o", since 100 is 1 * 64 + 36 and 50 is 'o'. Larger positions
// take three characters per part: 5000 becomes "1E8". A reader can tell the forms apart by length,
// 4 or 6.
void HTTPVirtualDisplayOutput::AppendPosition(const virtualDisplayPixel& p) {
    int x = p.x;
    int v = previewHeight - p.y;
    if (x < 4095 && v < 4096) {
        char s[4] = {kAlphabet[(x >> 6) & 63], kAlphabet[x & 63], kAlphabet[(v >> 6) & 63],
                     kAlphabet[v & 63]};
        sseData.append(s, 4);
    } else {
        char s[6] = {kAlphabet[(x >> 12) & 63], kAlphabet[(x >> 6) & 63], kAlphabet[x & 63],
                     kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
        sseData.append(s, 6);
    }
}

void HTTPVirtualDisplayOutput::PrepData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "HTTPVirtualDisplayOutput::PrepData(%p)\n", channelData);
    if (clientCount.load() == 0) {
        return;
    }
    if (pixels.empty() || !virtBuffer) {
        sseData.clear();
        eventCounter++;
        return;
    }
    // Read and cleared in one step, so a request that the accept thread makes during this frame
    // stays set for the next one.
    const bool full = refresh.exchange(false);
    int changed = 0;
    for (size_t i = 0; i < pixels.size(); i++) {
        const virtualDisplayPixel& p = pixels[i];
        unsigned char r, g, b;
        GetPixelColor(p, channelData, r, g, b);
        // Drops the two low bits, so 200 and 203 both become 50 and a flicker between them sends
        // nothing.
        r >>= 2;
        g >>= 2;
        b >>= 2;
        bool same = virtBuffer[p.rOffset] == r && virtBuffer[p.gOffset] == g &&
                    virtBuffer[p.bOffset] == b;
        // A new client needs every lit light; a light that changed (to black
        // too) is sent so the other clients stay right.
        if (same && !(full && (r | g | b))) {
            continue;
        }
        virtBuffer[p.rOffset] = r;
        virtBuffer[p.gOffset] = g;
        virtBuffer[p.bOffset] = b;
        // Red 63, green 0 and blue 10 give 258058, which is written as "/0A" below.
        int key = (r << 12) | (g << 6) | b;
        // Each colour is a linked list through light indexes, extended at the tail to keep pixel
        // order. If lights 3 and 7 share a colour, the head is 3, the link of 3 is 7 and the tail
        // is 7.
        nextInGroup[i] = -1;
        if (groupHead[key] < 0) {
            groupHead[key] = (int)i;
            usedKeys.push_back(key);
        } else {
            nextInGroup[groupTail[key]] = (int)i;
        }
        groupTail[key] = (int)i;
        changed++;
    }
    // Cleared even when no light changed, which makes SendData skip the frame.
    sseData.clear();
    if (!usedKeys.empty()) {
        // Alphabet order is value order, so numeric keys sort as their texts.
        std::sort(usedKeys.begin(), usedKeys.end());
        sseData.append("id: ").append(std::to_string(eventCounter.load()));
        // Colours are separated by '|' and the positions within one by ';', as in
        // "/0A:1a0o;1E8001|...".
        sseData.append("\r\nevent: message\r\ndata: ");
        bool firstGroup = true;
        for (int key : usedKeys) {
            if (!firstGroup) sseData.push_back('|');
            firstGroup = false;
            sseData.push_back(kAlphabet[(key >> 12) & 63]);
            sseData.push_back(kAlphabet[(key >> 6) & 63]);
            sseData.push_back(kAlphabet[key & 63]);
            sseData.push_back(':');
            for (int i = groupHead[key]; i >= 0; i = nextInGroup[i]) {
                if (i != groupHead[key]) sseData.push_back(';');
                AppendPosition(pixels[i]);
            }
            // Resetting only the used slots saves a walk over all 262144 in every frame.
            groupHead[key] = -1;
            groupTail[key] = -1;
        }
        // The empty line is what ends an event for the browser.
        sseData.append("\r\n\r\n");
        LogExcess(VB_CHANNELOUT, "PixelsChanged: %d, Colors: %d, Data Size: %d\n", changed,
                  (int)usedKeys.size(), (int)sseData.size());
        usedKeys.clear();
    }
    // Counts frames without changes too, so the ids a client sees can have gaps.
    eventCounter++;
}

int HTTPVirtualDisplayOutput::SendData(unsigned char*) {
    if (sseData.empty()) {
        return (int)channelCount;
    }
    char len[24];
    // The chunk size is hexadecimal and leaves out the line end that follows the data: 300 bytes
    // are announced as "12c".
    snprintf(len, sizeof(len), "%zx\r\n", sseData.size());
    chunk.assign(len).append(sseData).append("\r\n");
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(connListLock);
        for (size_t i = 0; i < clients.size();) {
            if (!WriteSSEPacket(clients[i], chunk)) {
                DropClient(i, "too far behind or gone");
                // The next client has moved into index i, so i is not advanced.
                continue;
            }
            queued = queued || clients[i].queued < clients[i].queue.size();
            i++;
        }
    }
    // Wakes the poll thread after the lock is released; its current poll set may not yet ask for
    // writability on these sockets.
    if (queued) {
        Wake(); // the poll thread sends the rest when the sockets take it
    }
    return (int)channelCount;
}
