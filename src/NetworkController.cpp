/*
 * Works out from a device's web page what kind of controller it is. DetectControllerViaHTML
 * creates one object and hands the page to a chain of detectors until one accepts it. A detector
 * first looks for a telltale text in the page; some then fetch a further document from the device
 * for name, version and model. The detectors write to the same fields, so these are meaningful
 * only after one has returned true. Device answers go through small readers that turn missing or
 * mistyped values into empty texts, zeros or false.
 */
#include "NetworkController.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <regex>

#include <json/json.h>

#include "MultiSync.h"
#include "RegExCache.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

// ---- device JSON, read defensively ------------------------------------------

Json::Value parse(const std::string& text) {
    // Text that does not parse, or whose top level is not an object, becomes an empty object. The
    // readers below then see only missing keys.
    Json::Value v;
    if (!LoadJsonFromString(text, v) || !v.isObject()) {
        return Json::Value(Json::objectValue);
    }
    return v;
}

// The isObject() test must come first, because jsoncpp rejects isMember() on arrays, numbers and
// texts.
bool has(const Json::Value& v, const char* key) {
    return v.isObject() && v.isMember(key);
}

std::string text(const Json::Value& v, const char* key) {
    if (!has(v, key)) {
        return "";
    }
    const Json::Value& x = v[key];
    return x.isString() ? x.asString() : "";
}

// Accepts integers only: a number sent as the text "4" gives 0. A value beyond the int range but
// within unsigned int is cut to the maximum, so 3000000000 gives 2147483647 and not a negative
// number.
int number(const Json::Value& v, const char* key) {
    if (!has(v, key)) {
        return 0;
    }
    const Json::Value& x = v[key];
    if (x.isInt()) {
        return x.asInt();
    }
    if (x.isUInt()) {
        return (int)std::min<Json::UInt>(x.asUInt(), INT32_MAX);
    }
    return 0;
}

bool flag(const Json::Value& v, const char* key) {
    return has(v, key) && v[key].isBool() && v[key].asBool();
}

// Reads the digits at position from and stops at the first other character: "4.12-beta" gives 4
// from 0 and 12 from 2. Base 10 is explicit, so "041" is 41 and not octal. Negative numbers,
// missing digits and a start past the end give 0.
int leadingNumber(const std::string& s, size_t from = 0) {
    if (from >= s.size()) {
        return 0;
    }
    long n = strtol(s.c_str() + from, nullptr, 10);
    return n < 0 ? 0 : (int)std::min<long>(n, INT32_MAX);
}

// Searches for the pattern anywhere in html. The match results point into html, so that string
// must stay alive and unchanged while they are read.
bool search(const char* pattern, const std::string& html, std::smatch* match = nullptr) {
    // One compiled form per pattern text, kept for the life of the process.
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<RegExCache>> cache;
    std::regex* re;
    {
        // The lock covers the map alone. Matching runs outside it, which works because entries are
        // not removed and the regex therefore stays in place.
        std::lock_guard<std::mutex> l(lock);
        auto& slot = cache[pattern];
        if (!slot) {
            slot.reset(new RegExCache(pattern));
        }
        re = slot->regex;
    }
    // A pattern with no compiled form counts as no match, so the detector simply declines the
    // page.
    if (!re) {
        return false;
    }
    std::smatch local;
    return std::regex_search(html, match ? *match : local, *re);
}

// Write callback for libcurl, called once per received piece. The limit applies to the whole body
// so far, so a device that keeps sending cannot fill the memory.
size_t collect(void* data, size_t size, size_t count, void* target) {
    std::string* body = static_cast<std::string*>(target);
    const size_t n = size * count;
    if (body->size() + n > NetworkController::kMaxDocument) {
        return 0; // ends the transfer with an error
    }
    body->append(static_cast<const char*>(data), n);
    return n;
}

} // namespace

// The address serves as the host name until a detector finds a better one. Detectors that learn no
// name, such as HinksPix, leave it that way.
NetworkController::NetworkController(const std::string& address) : ip(address), hostname(address) {}

// Gets one document over plain HTTP and blocks until it is complete or a timeout strikes. True
// means status 200 and a complete body; on failure body is empty, so a partial document cannot be
// mistaken for an answer.
bool NetworkController::fetch(const std::string& address, const std::string& path,
                              std::string& body) {
    body.clear();
    CURL* curl = curl_easy_init();
    if (!curl) {
        LogErr(VB_SYNC, "Unable to create a transfer for %s\n", address.c_str());
        return false;
    }
    const std::string url = "http://" + address + path;
    const std::string agent = std::string("RIX/") + getRixVersionTriplet();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // collect() receives the address of body through WRITEDATA, so the two options belong together
    // and the pointer must have the type that collect() casts to.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
    // Keeps libcurl from using signals for its timeouts, which would be a problem in a program
    // with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    const CURLcode rc = curl_easy_perform(curl);
    // Stays 0 when no response arrived. libcurl does not follow redirects unless told to, so a 302
    // ends here as a failure.
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || code != 200) {
        LogDebug(VB_SYNC, "Request %s failed: %s, code %ld\n", url.c_str(),
                 curl_easy_strerror(rc), code);
        body.clear();
        return false;
    }
    return true;
}

// Returns a new object that the caller must delete, or null if no detector accepts the page. The
// chain stops at the first success. A detector that gives up late has already written vendor and
// type, which a later match overwrites with its own.
NetworkController* NetworkController::DetectControllerViaHTML(const std::string& ip,
                                                              const std::string& html) {
    NetworkController* nc = new NetworkController(ip);
    if (nc->DetectRIX(ip, html) || nc->DetectMorvekController(ip, html) ||
        nc->DetectSanDevicesController(ip, html) || nc->DetectESPixelStickController(ip, html) ||
        nc->DetectAlphaPixController(ip, html) || nc->DetectHinksPixController(ip, html) ||
        nc->DetectDIYLEDExpressController(ip, html) || nc->DetectWLEDController(ip, html)) {
        return nc;
    }
    delete nc;
    return nullptr;
}

// Splits version at its first dot: "5.041" gives major 5 and minor 41. Without a dot the minor
// number keeps its previous value. version must be set before the call.
void NetworkController::setVersionNumbers() {
    majorVersion = leadingNumber(version);
    const size_t dot = version.find('.');
    if (dot != std::string::npos) {
        minorVersion = leadingNumber(version, dot + 1);
    }
}

void NetworkController::DumpControllerInfo() {
    LogDebug(VB_SYNC,
             "Network Controller Info:\nIP              : %s\nUUID            : %s\n"
             "Hostname        : %s\nVendor          : %s\nVendor URL      : %s\n"
             "TypeID          : %d\nTypeStr         : %s\nChannel Ranges  : %s\n"
             "Firmware Version: %s\nFirmware MajorV : %u\nFirmware MinorV : %u\n"
             "System Mode     : %s\n",
             ip.c_str(), uuid.c_str(), hostname.c_str(), vendor.c_str(), vendorURL.c_str(), typeId,
             typeStr.c_str(), ranges.c_str(), version.c_str(), (unsigned)majorVersion,
             (unsigned)minorVersion, getRixmodeStr(systemMode).c_str());
}

bool NetworkController::DetectRIX(const std::string& address, const std::string& html) {
    // The page text is tested first, so the request below goes only to devices that present
    // themselves as a player.
    if (!contains(html, "Morvek Player - RIX")) {
        return false;
    }
    std::string answer;
    if (!fetch(address, "/api/system/info?simple=1", answer)) {
        return false;
    }
    const Json::Value v = parse(answer);
    hostname = text(v, "HostName");
    vendor = "RIX";
    vendorURL = "https://rix.invalid/";
    if (has(v, "channelRanges")) {
        ranges = text(v, "channelRanges");
    }
    if (has(v, "uuid")) {
        uuid = text(v, "uuid");
    }
    version = text(v, "Version");
    typeStr = text(v, "Variant");
    typeId = MultiSync::ModelStringToType(typeStr);
    // The variant may lack the maker's name. "Pi 4" fits no rule, but "Raspberry Pi 4" gives 13,
    // and the longer text is then kept as typeStr too. If the second try also fails, both fields
    // stay as they were.
    if (typeId == kSysTypeRIX) {
        const std::string longer = "Raspberry " + typeStr;
        const systemType t = MultiSync::ModelStringToType(longer);
        if (t != kSysTypeRIX) {
            typeId = t;
            typeStr = longer;
        }
    }
    const std::string mode = text(v, "Mode");
    if (mode == "bridge") {
        systemMode = BRIDGE_MODE;
    } else if (mode == "player") {
        systemMode = PLAYER_MODE;
    } else if (mode == "remote") {
        systemMode = REMOTE_MODE;
    } else if (mode == "master") {
        systemMode = PLAYER_MODE;
        multisync = true;
    }
    // An explicit field overrides what the mode implied, so "master" with multisync false ends up
    // false. If the key is absent, the value from the mode stands.
    if (has(v, "multisync")) {
        multisync = flag(v, "multisync");
    }
    majorVersion = number(v, "majorVersion");
    minorVersion = number(v, "minorVersion");
    return true;
}

bool NetworkController::DetectMorvekController(const std::string& address,
                                               const std::string& html) {
    LogExcess(VB_SYNC, "Checking if %s is a Morvek controller\n", address.c_str());
    // One of several page assets is enough to go on. The digits in the script name are not used;
    // the model comes from status.xml.
    if (!search("\"css/morvek.css\"|\"/mvk16.js\"|\"js/cntrlr_(\\d+).js\"", html)) {
        return false;
    }
    LogExcess(VB_SYNC, "%s is potentially a Morvek controller, checking further\n",
              address.c_str());
    vendor = "Morvek";
    vendorURL = "https://morvek.invalid/";
    std::string doc;
    if (!fetch(address, "/status.xml", doc) || !contains(doc, "<p>")) {
        return false;
    }
    // A missing or non-numeric tag gives 0, which ends up as the general code 128 below.
    const int p = leadingNumber(getSimpleXMLTag(doc, "p"));
    // Here p only names the family and np tells the boards apart. Both "48" and "32" count as P48,
    // and another value keeps the general code. Other models add p to 128, so p = 4 gives 132, the
    // M16.
    if (p == 128) {
        const std::string np = getSimpleXMLTag(doc, "np");
        typeId = np == "16" ? kSysTypeMorvekP16 : (np == "48" || np == "32") ? kSysTypeMorvekP48 : 128;
    } else {
        // A model number past the one-byte code space names no model.
        typeId = p <= 255 - 128 ? 128 + p : 128;
    }
    typeStr = MultiSync::GetTypeString((systemType)std::min(typeId, 255), false);
    version = getSimpleXMLTag(doc, "fv");
    systemMode = BRIDGE_MODE;
    // On these models name and version come from the web page. The name is kept as found, since it
    // is needed to clean up the version next.
    if (typeId >= 129 && typeId <= 132) {
        hostname = getSimpleHTMLTTag(html, "Name:</td>", "\">", "</td>");
        version = getSimpleHTMLTTag(html, "SW Version:</td>", "\">", "</td>");
        // The version cell can start with the device name. With the name "Shed", "Shed - V1.2"
        // loses the name, then the blanks, then the "- ", leaving "V1.2". The test for an empty
        // name matters because an empty prefix would match any text.
        if (!hostname.empty() && startsWith(version, hostname)) {
            version = version.substr(hostname.size());
            TrimWhiteSpace(version);
            if (startsWith(version, "- ")) {
                version = version.substr(2);
            }
        }
    } else if (typeId == kSysTypeMorvekP16 || typeId == kSysTypeMorvekP48) {
        hostname = getSimpleXMLTag(doc, "n");
        // The number follows the first blank, so "Ver 12" gives major 12. Without a blank the
        // major version is left alone.
        const size_t space = version.find(' ');
        if (space != std::string::npos) {
            majorVersion = leadingNumber(version, space + 1);
        }
    } else {
        hostname = getSimpleXMLTag(doc, "n");
        if (!version.empty()) {
            setVersionNumbers();
        }
    }
    DumpControllerInfo();
    return true;
}

bool NetworkController::DetectSanDevicesController(const std::string& address,
                                                   const std::string& html) {
    LogExcess(VB_SYNC, "Checking if %s is a SanDevices controller\n", address.c_str());
    std::smatch m;
    if (!search("Controller Model (E[0-9]+)", html, &m)) {
        return false;
    }
    LogExcess(VB_SYNC, "%s is potentially a SanDevices controller, checking further\n",
              address.c_str());
    vendor = "SanDevices";
    vendorURL = "https://sandevices.invalid/";
    typeId = kSysTypeSanDevices;
    // Copied out now because the searches below reuse m and overwrite its groups.
    typeStr = m[1].str();
    systemMode = BRIDGE_MODE;
    // Two page layouts are known. In the second, a suffix such as "-W8" may follow but lies
    // outside the first group, so "5.041-W8" is stored as "5.041". A page with neither layout is
    // declined.
    if (search("Firmware Version:</th></td><td></td><td>([0-9]+.[0-9]+)</td>", html, &m) ||
        search("Firmware Version:</th></td><td>\\s?([0-9]+.[0-9]+)(-W\\d+)?</td>", html, &m)) {
        version = m[1].str();
    } else {
        return false;
    }
    setVersionNumbers();
    DumpControllerInfo();
    return true;
}

bool NetworkController::DetectESPixelStickController(const std::string& address,
                                                     const std::string& html) {
    LogExcess(VB_SYNC, "Checking if %s is running ESPixelStick firmware\n", address.c_str());
    if (!contains(html, "\"esps.js\"")) {
        return false;
    }
    LogExcess(VB_SYNC, "%s is potentially an ESPixelStick, checking further\n", address.c_str());
    vendor = "ESPixelStick";
    vendorURL = "https://espixelstick.invalid/";
    typeId = kSysTypeESPixelStick;
    typeStr = "ESPixelStick";
    systemMode = BRIDGE_MODE;
    std::string answer;
    if (!fetch(address, "/conf", answer)) {
        return false;
    }
    const Json::Value v = parse(answer);
    // Both levels are checked, since "network" could be missing or not an object.
    if (has(v, "network") && has(v["network"], "hostname")) {
        hostname = text(v["network"], "hostname");
    }
    // hostname began as the address, so a missing key keeps that and passes. It is empty only if
    // the device sent an empty name or one that is not a text, and the device is then declined.
    if (hostname.empty()) {
        return false;
    }
    DumpControllerInfo();
    return true;
}

bool NetworkController::DetectAlphaPixController(const std::string& address,
                                                 const std::string& html) {
    LogExcess(VB_SYNC, "Checking if %s is a AlphaPix controller\n", address.c_str());
    std::smatch m;
    // The second wording is tried only if the first fails, so m holds the groups of the one that
    // matched. typeStr becomes "16" for "AlphaPix 16" and "4" for "4 Port Ethernet to SPI
    // Controller".
    if (!search("AlphaPix (\\d+|Flex|Evolution)", html, &m) &&
        !search("(\\d+) Port Ethernet to SPI Controller", html, &m)) {
        return false;
    }
    LogExcess(VB_SYNC, "%s is potentially a AlphaPix controller, checking further\n",
              address.c_str());
    vendor = "HolidayCoro";
    vendorURL = "https://holidaycoro.invalid/";
    typeId = kSysTypeAlphaPix;
    typeStr = m[1].str();
    systemMode = BRIDGE_MODE;
    // A page without a firmware version is declined, although the model text matched.
    if (!search("Currently Installed Firmware Version:  ([0-9]+.[0-9]+)", html, &m)) {
        return false;
    }
    version = m[1].str();
    setVersionNumbers();
    DumpControllerInfo();
    return true;
}

bool NetworkController::DetectHinksPixController(const std::string& address,
                                                 const std::string& html) {
    LogExcess(VB_SYNC, "Checking if %s is a HinksPix controller\n", address.c_str());
    // The page title alone decides; no version is read, so the version fields keep their initial
    // values.
    if (!contains(html, "HinksPix Config")) {
        return false;
    }
    LogExcess(VB_SYNC, "%s is potentially a HinksPix controller, checking further\n",
              address.c_str());
    vendor = "HolidayCoro";
    vendorURL = "https://holidaycoro.invalid/";
    typeId = kSysTypeHinksPix;
    typeStr = "HinksPix";
    systemMode = BRIDGE_MODE;
    DumpControllerInfo();
    return true;
}

bool NetworkController::DetectDIYLEDExpressController(const std::string& address,
                                                      const std::string& html) {
    LogExcess(VB_SYNC, "Checking if %s is a DIYLEDExpress controller\n", address.c_str());
    // The page text only identifies the product. The firmware revision below must be found as well
    // before the device is accepted.
    if (!search("DIYLEDExpress E1.31 Bridge Configuration Page", html)) {
        return false;
    }
    LogExcess(VB_SYNC, "%s is potentially a DIYLEDExpress controller, checking further\n",
              address.c_str());
    vendor = "DIYLEDExpress";
    vendorURL = "https://diyledexpress.invalid/";
    typeId = kSysTypeDIYLEDExpress;
    typeStr = "E1.31 Bridge";
    systemMode = BRIDGE_MODE;
    std::smatch m;
    if (!search("Firmware Rev: ([0-9]+.[0-9]+)", html, &m)) {
        return false;
    }
    version = m[1].str();
    setVersionNumbers();
    DumpControllerInfo();
    return true;
}

bool NetworkController::DetectWLEDController(const std::string& address,
                                             const std::string& html) {
    if (!contains(html, "WLED UI")) {
        return false;
    }
    std::string answer;
    if (!fetch(address, "/json/info", answer)) {
        return false;
    }
    const Json::Value v = parse(answer);
    vendor = "WLED";
    vendorURL = "https://wled.invalid/";
    version = text(v, "ver");
    typeStr = text(v, "arch");
    typeId = kSysTypeWLED;
    systemMode = BRIDGE_MODE;
    // The parts are cut at the dots, so "0.13.3" gives major 0 and minor 13. The minor number is
    // set only if a second dot follows, and a version without dots sets neither.
    const size_t dot = version.find('.');
    if (dot != std::string::npos) {
        majorVersion = leadingNumber(version.substr(0, dot));
        const size_t second = version.find('.', dot + 1);
        if (second != std::string::npos) {
            minorVersion = leadingNumber(version.substr(dot + 1, second - dot - 1));
        }
    }
    return true;
}
