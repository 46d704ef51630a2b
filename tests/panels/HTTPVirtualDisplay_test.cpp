// The event stream of the HTTP virtual display, read by raw sockets on the
// loopback of a network namespace of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "../overlays/OverlayTestUtil.h"
#include "NetNamespace.h"
#include "channeloutput/HTTPVirtualDisplay.h"
#include "settings.h"

using overlaytest::MediaDir;

namespace {

// Starts an HTTPVirtualDisplayOutput on a small light map, connects raw clients to it and compares
// the chunks they receive with exact event text. A test writes the map and calls Init through
// start(), reads the response header, waits until the output counts the client, and only then
// sends frames, since a frame sent earlier would miss that client. Event ids come from a counter
// shared by all outputs in the process, so tests read it first and compare relative to it. Server
// and clients meet on this port inside the fixture's network namespace.
constexpr int kPort = 32328;

// A blocking TCP client that gathers what arrives in data and takes whole pieces off its front.
// header() must run before chunk(), because chunk() expects data to begin with a chunk length.
class SSEClient {
public:
    explicit SSEClient(int rcvbuf = 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connect, because the receive buffer size affects the window offered when the
        // connection is made.
        if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = connect(fd, (struct sockaddr*)&a, sizeof(a)) == 0;
    }
    ~SSEClient() {
        if (fd >= 0) close(fd);
    }
    // Reads until `pred` holds on what arrived or 2 s passed; false on end
    // of stream or time-out.
    template <class Pred>
    bool readUntil(Pred pred, int polls = 200) {
        // The predicate is tested before each poll, so bytes already buffered are used without
        // waiting. Each pass waits at most 10 ms, which makes 200 passes 2 s on a silent
        // connection.
        for (int i = 0; i < polls && !pred(data); i++) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buf[65536];
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                // Zero is an orderly close and a negative value an error such as a reset; both
                // count as closed.
                if (n <= 0) {
                    closed = true;
                    return false;
                }
                data.append(buf, (size_t)n);
            }
        }
        return pred(data);
    }
    bool header() {
        bool ok = readUntil([](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; });
        if (ok) {
            // The 4 keeps the blank line with the header, so what stays in data starts at the
            // first chunk.
            headerText = data.substr(0, data.find("\r\n\r\n") + 4);
            data.erase(0, headerText.size());
        }
        return ok;
    }
    // The next whole chunk's payload, "" when none came.
    std::string chunk() {
        std::string out;
        // The null argument only asks whether a chunk is complete; the second call copies it out
        // and removes it.
        readUntil([&](const std::string& d) { return parse(d, nullptr); });
        parse(data, &out);
        return out;
    }
    bool nothingMore() {
        // The predicate never holds, so this listens for the full 20 polls, about 200 ms, unless
        // the stream ends.
        readUntil([](const std::string&) { return false; }, 20);
        return data.empty();
    }
    std::string raw() { return data; }

    int fd = -1;
    bool connected = false;
    bool closed = false;
    std::string headerText;
    std::string data;

private:
    // A chunk is a hexadecimal length, CRLF, the payload and CRLF. "29" announces 41 bytes, so the
    // whole chunk takes 4 + 41 + 2 = 47. An incomplete chunk gives false and stays in the buffer.
    bool parse(const std::string& d, std::string* out) {
        size_t eol = d.find("\r\n");
        if (eol == std::string::npos) return false;
        size_t len = strtoul(d.substr(0, eol).c_str(), nullptr, 16);
        if (d.size() < eol + 2 + len + 2) return false;
        if (out) {
            *out = d.substr(eol + 2, len);
            // When out is given, d is data itself, so the payload has to be copied before this
            // erase.
            data.erase(0, eol + 2 + len + 2);
        }
        return true;
    }
};

class SSETest : public ::testing::Test {
protected:
    void SetUp() override {
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_ERROR);
        if (!ns.ok()) GTEST_SKIP() << ns.error();
        ASSERT_TRUE(ns.enter());
    }
    void TearDown() override {
        // The output goes first, while the thread is still in the namespace its sockets belong to.
        out.reset();
        if (ns.ok()) ns.leave();
    }
    void start(const std::string& map, Json::Value config = Json::Value(Json::objectValue)) {
        // The temporary stream closes at the end of this statement, so the map is fully on disk
        // before Init runs.
        std::ofstream(media.path("/config/virtualdisplaymap")) << map;
        out = std::make_unique<HTTPVirtualDisplayOutput>(0, 0);
        ASSERT_TRUE(out->Init(config));
    }
    // A client can hold its header before the output counts it, hence the wait of up to 1 s.
    bool waitClients(size_t n) {
        for (int i = 0; i < 200 && out->ClientCount() != n; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return out->ClientCount() == n;
    }
    void frame(std::vector<unsigned char>& ch) {
        out->PrepData(ch.data());
        out->SendData(ch.data());
    }
    static std::string event(uint64_t id, const std::string& data) {
        return "id: " + std::to_string(id) + "\r\nevent: message\r\ndata: " + data + "\r\n\r\n";
    }

    NetNamespace ns{"sse"};
    MediaDir media;
    std::unique_ptr<HTTPVirtualDisplayOutput> out;
};

TEST_F(SSETest, HeaderFirstEventAndCounter) {
    start("100,600\n5,10,0,3,RGB\n7,10,3,3,RGB\n");
    std::vector<unsigned char> ch(16, 0);
    ch[0] = 255, ch[1] = 128, ch[2] = 0;
    uint64_t before = HTTPVirtualDisplayOutput::EventCounter();
    frame(ch); // no client: no event, the counter stays
    EXPECT_EQ(HTTPVirtualDisplayOutput::EventCounter(), before);

    SSEClient c;
    ASSERT_TRUE(c.connected);
    ASSERT_TRUE(c.header());
    const std::string& h = c.headerText;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream;charset=UTF-8\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\nDate: ";
    EXPECT_EQ(h.substr(0, head.size()), head);
    const std::string tail = std::string("\r\nServer: rixd\r\nX-Powered-By: RIX/") +
                             getRixVersion() +
                             "\r\nCache-Control: no-cache, private\r\nAccess-Control-Allow-Origin: "
                             "*\r\nAccess-Control-Allow-Credentials: true\r\n\r\n";
    // Both sizes are unsigned, so a shorter header would wrap the subtraction below. The Date
    // value between head and tail is left unchecked.
    ASSERT_GT(h.size(), tail.size());
    EXPECT_EQ(h.substr(h.size() - tail.size()), tail);
    ASSERT_TRUE(waitClients(1));

    frame(ch); // the second light is black: not sent
    uint64_t id = before;
    // The event carries the counter's value from before the increment.
    EXPECT_EQ(HTTPVirtualDisplayOutput::EventCounter(), id + 1);
    // 47 bytes is the whole chunk with a one-digit id.
    ASSERT_TRUE(c.readUntil([](const std::string& d) { return d.size() >= 47; }));
    EXPECT_EQ(c.data.substr(0, 4), "29\r\n");
    // Components are divided by 4 and written in base 64 with digits 0-9, A-Z, a-z, +, /: 255
    // gives 63 or "/", 128 gives 32 or "W". The position is x = 5, "05", then 600 - 10 = 590 = 9 *
    // 64 + 14, "9E".
    EXPECT_EQ(c.chunk(), event(id, "/W0:059E"));

    // Changes that keep every component / 4: nothing sent, the counter moves.
    ch[0] = 252, ch[1] = 131;
    // 252 / 4 is still 63 and 131 / 4 still 32.
    frame(ch);
    EXPECT_EQ(out->EventText(), "");
    EXPECT_EQ(HTTPVirtualDisplayOutput::EventCounter(), id + 2);
    // Both lights one colour: one group, positions in list order.
    ch[0] = 0, ch[1] = 4, ch[2] = 8;
    ch[3] = 0, ch[4] = 4, ch[5] = 8;
    frame(ch);
    // The silent frame used up id + 1, so this event has id + 2.
    EXPECT_EQ(c.chunk(), event(id + 2, "012:059E;079E"));
    // Back to black: the change is sent.
    ch.assign(16, 0);
    ch[5] = 255;
    frame(ch);
    EXPECT_EQ(c.chunk(), event(id + 3, "000:059E|00/:079E"));
    EXPECT_TRUE(c.nothingMore());
}

TEST_F(SSETest, PositionForms) {
    // x below 4095 and v below 4096: four characters; else six.
    start("5000,5000\n4094,1000,0,1,White\n4095,1000,1,1,White\n10,0,2,1,White\n");
    SSEClient c;
    ASSERT_TRUE(c.header());
    ASSERT_TRUE(waitClients(1));
    std::vector<unsigned char> ch = {4, 4, 4};
    uint64_t id = HTTPVirtualDisplayOutput::EventCounter();
    frame(ch);
    // 4094 = 63*64+62, v 4000 = 62*64+32; 4095 = 0,63,63; v 5000 = 1,14,8.
    EXPECT_EQ(c.chunk(), event(id, "111:/++W;0//0+W;00A1E8"));
}

TEST_F(SSETest, NewClientGetsEveryLitLight) {
    start("10,10\n1,1,0,3,RGB\n2,2,3,3,RGB\n3,3,6,3,RGB\n");
    SSEClient a;
    ASSERT_TRUE(a.header());
    ASSERT_TRUE(waitClients(1));
    std::vector<unsigned char> ch(9, 0);
    ch[0] = 40, ch[3] = 40;
    frame(ch);
    std::string first = a.chunk();
    // 40 / 4 = 10 is "A". The third light is still black and is left out.
    EXPECT_NE(first.find("data: A00:0109;0208\r\n"), std::string::npos) << first;
    frame(ch);
    EXPECT_EQ(out->EventText(), ""); // nothing changed

    SSEClient b;
    ASSERT_TRUE(b.header());
    ASSERT_TRUE(waitClients(2));
    ch[6] = 80; // one change alongside the refresh
    frame(ch);
    std::string full = b.chunk();
    EXPECT_NE(full.find("data: A00:0109;0208|K00:0307\r\n"), std::string::npos) << full;
    // One event serves all clients, so the older one also receives again the two lights it already
    // had.
    EXPECT_EQ(a.chunk(), full);
}

TEST_F(SSETest, StalledClientStallsNothingAndIsDropped) {
    std::string map = "2000,2000\n";
    // Each position takes four characters and a separator, so a frame that changes all 10000
    // lights makes an event of about 50 kB, enough to fill a stalled client's buffers within the
    // loop's 400 frames.
    for (int i = 0; i < 10000; i++) {
        map += std::to_string(i % 2000) + "," + std::to_string(i / 2000) + "," +
               std::to_string(3 * i) + ",3,RGB\n";
    }
    start(map);
    SSEClient stalled(1024);
    ASSERT_TRUE(stalled.header());
    SSEClient reader;
    ASSERT_TRUE(reader.header());
    ASSERT_TRUE(waitClients(2));

    std::atomic<int> got{0};
    std::atomic<bool> stop{false};
    // Drains the second client all the while, so only the stalled one falls behind. The short poll
    // lets the thread notice stop.
    std::thread t([&] {
        std::string buf;
        while (!stop) {
            struct pollfd p = {reader.fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            char b[65536];
            ssize_t n = recv(reader.fd, b, sizeof(b), 0);
            if (n <= 0) break;
            buf.append(b, (size_t)n);
            size_t pos;
            // An event ends in two CRLFs and its chunk in a third, so these six bytes mark one
            // whole event.
            while ((pos = buf.find("\r\n\r\n\r\n")) != std::string::npos) {
                got++;
                buf.erase(0, pos + 6);
            }
        }
    });
    std::vector<unsigned char> ch(30000, 0);
    int frames = 0;
    for (; frames < 400 && out->ClientCount() == 2; frames++) {
        // Values alternate between 4 and 8, which is 1 and 2 after the division, so each frame
        // changes every light.
        for (size_t i = 0; i < ch.size(); i++) ch[i] = (unsigned char)(4 * (frames % 2 + 1));
        frame(ch);
    }
    EXPECT_EQ(out->ClientCount(), 1u) << "the stalled client was not dropped";
    // frames runs on from the first loop, which keeps the alternation and makes it the total the
    // reader must reach.
    for (int i = 0; i < 5; i++, frames++) {
        for (size_t i2 = 0; i2 < ch.size(); i2++) ch[i2] = (unsigned char)(4 * (frames % 2 + 1));
        frame(ch);
    }
    for (int i = 0; i < 300 && got < frames; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    t.join();
    EXPECT_EQ(got.load(), frames); // the reading client got every frame
}

TEST_F(SSETest, ResetClientAndTheClientLimit) {
    start("10,10\n1,1,0,3,RGB\n");
    std::vector<unsigned char> ch = {100, 0, 0};
    {
        SSEClient gone;
        ASSERT_TRUE(gone.header());
        ASSERT_TRUE(waitClients(1));
        struct linger l = {1, 0};
        setsockopt(gone.fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l)); // close sends RST
    }
    for (int i = 0; i < 3; i++) {
        // 100, 108 and 116 become 25, 27 and 29, so each frame has something to send to the dead
        // connection.
        ch[0] = (unsigned char)(100 + 8 * i);
        frame(ch); // no SIGPIPE, no error surfaces
    }
    ASSERT_TRUE(waitClients(0));

    // Held by pointer: copying a client while the vector grows would close its descriptor with the
    // old copy.
    std::vector<std::unique_ptr<SSEClient>> many;
    for (size_t i = 0; i < HTTPVirtualDisplayOutput::kMaxClients; i++) {
        many.push_back(std::make_unique<SSEClient>());
        ASSERT_TRUE(many.back()->header()) << i;
    }
    ASSERT_TRUE(waitClients(HTTPVirtualDisplayOutput::kMaxClients));
    SSEClient extra;
    EXPECT_FALSE(extra.header());
    // Tells a connection the server ended from a header that merely timed out.
    EXPECT_TRUE(extra.closed);
    EXPECT_EQ(out->ClientCount(), HTTPVirtualDisplayOutput::kMaxClients);
}

TEST_F(SSETest, BrowserEventSourceGetsTheEvents) {
    // The system's Python, which has the system's selenium package.
    if (access("/usr/bin/chromium", X_OK) != 0 || access("/usr/bin/chromedriver", X_OK) != 0 ||
        system("/usr/bin/python3 -c 'import selenium' 2>/dev/null") != 0) {
        GTEST_SKIP() << "no chromium, chromedriver or selenium";
    }
    start("100,600\n5,10,0,3,RGB\n");
    // The browser runs in this thread's namespace, as popen forks from it.
    std::string cmd = std::string("/usr/bin/python3 ") + RIX_PANELS_TEST_DIR + "/sse_browser.py 8081 " +
                      std::to_string(kPort) + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::atomic<bool> done{false};
    std::string result;
    std::thread reader([&] {
        char buf[4096];
        while (fgets(buf, sizeof(buf), p)) result += buf;
        done = true;
    });
    std::vector<unsigned char> ch = {255, 128, 0};
    // Frames until the page has one (bounded by the script's own time-out).
    for (int i = 0; i < 1000 && !done; i++) {
        ch[2] = (unsigned char)(i % 2 ? 0 : 4); // a change every frame
        frame(ch);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // Joined before pclose, because the thread reads from p until the script ends.
    reader.join();
    pclose(p);
    // The blue value alternates between 4 and 0, so the page's event may carry either "1" or "0",
    // depending on when it connected.
    EXPECT_TRUE(result.find("/W0:059E") != std::string::npos ||
                result.find("/W1:059E") != std::string::npos)
        << result;
}

} // namespace
