#pragma once
/*
 * The home page: host name and interface addresses on top, a rule, and the
 * daemon's mode, state, sequence, song, times and playlist (or its sensors,
 * or a booting text while it does not answer) below. The loop runs one
 * iteration a second; each fetches the daemon's status with a 50 ms budget.
 */

#include <curl/curl.h>
#include <jsoncpp/json/json.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "OLEDPage.h"

// The pieces of `text` between `delimiter`s, white space trimmed, empty
// pieces dropped.
std::vector<std::string> splitAndTrim(const std::string& text, char delimiter);

// Where the page learns the machine's name and addresses; tests put their
// own in.
struct StatusPageNetworkSource {
    std::function<std::string()> hostName;
    // (interface name, IPv4 address) in the system's order.
    std::function<std::vector<std::pair<std::string, std::string>>()> interfaces;
    std::function<int(const std::string&)> signalStrength;  // 0-100, 0 not wireless
};

class RixStatusOLEDPage : public OLEDPage {
public:
    static constexpr size_t kMaxStatusBody = 256 * 1024;
    static constexpr int kStatusTimeoutMs = 50;

    // `statusUrl`: the daemon's status document ("/rixd/status").
    explicit RixStatusOLEDPage(const std::string& statusUrl = "http://127.0.0.1:32322/rixd/status");
    RixStatusOLEDPage(const std::string& statusUrl, StatusPageNetworkSource source);
    ~RixStatusOLEDPage() override;

    void displaying() override;
    bool doIteration(bool& displayOn) override;
    bool doAction(const std::string& name) override;

    // The web interface that test patterns are posted to ("http://127.0.0.1").
    void setWebUI(const std::string& url) { webui = url; }
    // Posts one test-mode request for the pattern; false for an unknown name.
    bool runTest(const std::string& name);
    void cycleTest();
    int getCurrentTest() const { return currentTest; }
    int getTestSpeed() const { return testSpeed; }

    // Pictures other parts leave in the media "tmp" folder: the hot-spot QR
    // ("wifi-L.ascii", "wifi-H.ascii") and the board ("cape-image.xbm").
    void setMediaTmpDir(const std::string& dir) { mediaTmpDir = dir; }
    bool loadWiFiImage(const std::string& variant);
    void displayWiFiQR();
    void readImage();
    int getWifiWidth() const { return wifiWidth; }
    int getWifiHeight() const { return wifiHeight; }
    const std::vector<uint8_t>& getWifiBits() const { return wifiBits; }
    int getImageWidth() const { return imageWidth; }
    int getImageHeight() const { return imageHeight; }
    const std::vector<uint8_t>& getImageBits() const { return imageBits; }

    // The menu "Enter" opens; the page owns it.
    void setMainMenu(std::unique_ptr<OLEDPage> menu) { mainMenu = std::move(menu); }

    bool getCurrentStatus(Json::Value& status);
    int getLinesPage0(std::vector<std::string>& lines, const Json::Value& status, bool full);
    int getLinesPage1(std::vector<std::string>& lines, const Json::Value& status, bool full);
    bool checkIfStatusChanged(const Json::Value& status);
    void fillInNetworks();

    const std::string& getCurrentMode() const { return currentMode; }
    const std::vector<std::string>& getNetworks() const { return networks; }
    int getStatusPageIndex() const { return statusPageIndex; }

    // 0-100 from the wireless extensions of `ifname` on `socket`; 0 when it
    // is not wireless or the kernel does not say.
    static int WirelessSignalStrength(int socket, const std::string& ifname);

private:
    void outputNetwork(int index, int y);
    int outputTopPart(int y, int count);
    int outputBottomPart(int y, int count, bool have, const Json::Value& status);
    static size_t curlWrite(char* data, size_t size, size_t n, void* self);

    std::vector<std::string> lastStatusLines;
    std::vector<std::string> networks;
    std::vector<int> signalStrength;
    int iterationCount = 0;
    int statusPageIndex = 0;
    int currentTest = 0;
    int testSpeed = 500;
    std::string webui = "http://127.0.0.1";
    std::string mediaTmpDir;
    int imageWidth = 0, imageHeight = 0;
    std::vector<uint8_t> imageBits;
    int wifiWidth = 0, wifiHeight = 0;
    std::vector<uint8_t> wifiBits;
    CURL* curl = nullptr;
    std::string curlBuffer;
    bool bodyTooLarge = false;
    int wifiSocket = -1;
    bool hasSensors = false;
    std::string currentMode;
    std::unique_ptr<OLEDPage> mainMenu;
    StatusPageNetworkSource source;
};
