#pragma once
/*
 * The virtual display streamed to web browsers as server-sent events: every
 * connection gets an HTTP header, then one chunk per frame listing the
 * lights whose 6-bit colour changed, grouped by colour.
 *
 * Threads: PrepData and SendData on the channel-output thread; an accept
 * thread and a poll thread of our own, started by Init and joined by the
 * destructor. One mutex guards the client list. Sockets are non-blocking
 * and every send uses MSG_NOSIGNAL, so a client that stops reading or goes
 * away never holds the show up: what it cannot take is queued up to
 * kMaxQueuedBytes, past that it is dropped.
 */

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VirtualDisplayBase.h"

class HTTPVirtualDisplayOutput : public VirtualDisplayBaseOutput {
public:
    static constexpr int kDefaultPort = 32328;
    static constexpr size_t kMaxClients = 32;
    static constexpr size_t kMaxQueuedBytes = 1 << 20; // per client

    HTTPVirtualDisplayOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~HTTPVirtualDisplayOutput();

    virtual int Init(Json::Value config) override;
    virtual int Close() override;
    virtual void PrepData(unsigned char* channelData) override;
    virtual int SendData(unsigned char* channelData) override;

    void ConnectionThread();
    void SelectThread();

    // For tests and benchmarks.
    const std::string& EventText() const { return sseData; }
    size_t ClientCount();
    static uint64_t EventCounter() { return eventCounter.load(); }

private:
    struct Client {
        int fd;
        uint64_t id;
        std::string queue; // bytes not yet taken by the socket
        size_t queued = 0; // offset of the first unsent byte
    };

    std::string ResponseHeader() const;
    // Sends or queues; false when the client must be dropped.
    bool WriteSSEPacket(Client& client, const std::string& chunk);
    bool Flush(Client& client);
    void DropClient(size_t index, const char* why);
    void Wake();
    void StopThreads();
    void AppendPosition(const virtualDisplayPixel& p);

    int port = kDefaultPort;
    int listenSock = -1;
    int wakePipe[2] = {-1, -1};
    std::string sseData;
    std::string chunk;
    std::atomic<bool> running{true};
    std::atomic<bool> refresh{false};
    std::thread connectionThread;
    std::thread selectThread;
    std::mutex connListLock;
    std::vector<Client> clients;
    std::atomic<size_t> clientCount{0};
    uint64_t nextClientId = 1;

    // Grouping without allocation per frame: for each 18-bit colour key the
    // first and last changed light, and per light the next one.
    std::vector<int> groupHead;
    std::vector<int> groupTail;
    std::vector<int> nextInGroup;
    std::vector<int> usedKeys;

    static std::atomic<uint64_t> eventCounter;
};
