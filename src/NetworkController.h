#pragma once
/*
 * One controller identified by its web page: another player of this
 * system, a controller of the Morvek brand, or a pixel controller of one of
 * six other makers. DetectControllerViaHTML runs the detectors in order;
 * the first that recognises the page (and, where it needs one, a follow-up
 * document from the device) fills the record.
 *
 * Runs on the thread of the HTTP discovery (the main loop); every
 * follow-up request is bounded by kConnectTimeoutMs / kTotalTimeoutMs.
 * Device answers are read defensively: a value of the wrong type reads as
 * empty, 0 or false.
 */

#include <cstdint>
#include <string>

class NetworkController {
public:
    static constexpr long kConnectTimeoutMs = 1000;
    static constexpr long kTotalTimeoutMs = 5000;
    // A follow-up document larger than this is refused.
    static constexpr size_t kMaxDocument = 1024 * 1024;

    explicit NetworkController(const std::string& ip);

    // A new record for `ip` when a detector knows the page, else null; the
    // caller owns and deletes it.
    static NetworkController* DetectControllerViaHTML(const std::string& ip,
                                                      const std::string& html);

    // GET http://<address><path>: true with the body on a 200 answer.
    static bool fetch(const std::string& address, const std::string& path, std::string& body);

    void DumpControllerInfo();

    std::string ip;
    std::string hostname;
    std::string vendor = "Unknown";
    std::string vendorURL = "Unknown";
    int32_t typeId = 0;
    std::string typeStr = "Unknown";
    std::string ranges = "0-0";
    std::string version = "Unknown";
    std::string uuid = "Unknown";
    int32_t majorVersion = 0;
    int32_t minorVersion = 0;
    int32_t systemMode = 2;
    bool multisync = false;

private:
    bool DetectRIX(const std::string& ip, const std::string& html);
    bool DetectMorvekController(const std::string& ip, const std::string& html);
    bool DetectSanDevicesController(const std::string& ip, const std::string& html);
    bool DetectESPixelStickController(const std::string& ip, const std::string& html);
    bool DetectAlphaPixController(const std::string& ip, const std::string& html);
    bool DetectHinksPixController(const std::string& ip, const std::string& html);
    bool DetectDIYLEDExpressController(const std::string& ip, const std::string& html);
    bool DetectWLEDController(const std::string& ip, const std::string& html);

    // Major and minor version from a version text ("4.12" -> 4, 12).
    void setVersionNumbers();
};
