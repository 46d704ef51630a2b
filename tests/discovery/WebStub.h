#pragma once
// A web server for discovery tests: one thread inside a test namespace that
// answers GET requests on port 80 of several addresses, each address and
// path with a page of its own, and counts the requests.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "NetNamespace.h"

class WebStub {
public:
    WebStub(NetNamespace& ns, std::vector<std::string> addresses);
    ~WebStub();
    WebStub(const WebStub&) = delete;
    WebStub& operator=(const WebStub&) = delete;

    // Before start(); a path without a page answers 404.
    void page(const std::string& address, const std::string& path, int code,
              const std::string& body);
    // Listens on every address; false when a socket could not be made.
    bool start();
    int requests(const std::string& address, const std::string& path);

private:
    void run();
    void serve(int fd);

    NetNamespace& ns_;
    std::vector<std::string> addresses_;
    std::map<std::pair<std::string, std::string>, std::pair<int, std::string>> pages_;
    std::map<std::pair<std::string, std::string>, int> counts_;
    std::mutex lock_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> ready_{0}; // 1 listening, -1 failed
};
