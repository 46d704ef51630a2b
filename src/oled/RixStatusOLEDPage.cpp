/*
 * Draws the status screen and turns button actions into test patterns or page changes. Each
 * iteration rescans the network interfaces when due, fetches the daemon's status as JSON and
 * decides from both whether a dark display has to wake; if it is lit, the network lines and status
 * lines, or a WiFi picture, are drawn and flushed. The line builders also leave the mode and the
 * presence of sensors behind in members, which the change check and the Enter button read later.
 * Picture files come from the media tmp directory, and test patterns go to the web interface as
 * JSON.
 */
#include "RixStatusOLEDPage.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
// After <net/if.h>: the kernel header then takes the C library's interface flags.
#include <linux/wireless.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <limits>

#include "OledHttp.h"
#include "common.h"
#include "settings.h"

namespace {
constexpr size_t kLineChars = 21;     // characters of a 128-pixel row
constexpr size_t kMaxHostName = 64;
constexpr int kNetworkRefresh = 30;    // iterations between interface scans
constexpr int kTopRotate = 3;          // iterations per network line step
constexpr int kNoNetworkAfter = 40;
constexpr int kNotRunningAfter = 74;

// Keys of an answer from outside: a value of the wrong type counts as absent.
std::string Text(const Json::Value& v, const char* key) {
    if (!v.isObject() || !v.isMember(key) || !v[key].isString()) {
        return "";
    }
    return v[key].asString();
}

std::string UpperFirst(std::string s) {
    if (!s.empty()) {
        s[0] = (char)toupper((unsigned char)s[0]);
    }
    return s;
}

// One entry per IPv4 address the system reports, so an interface can appear more than once. On
// failure the list is empty, which the page treats as having no network.
std::vector<std::pair<std::string, std::string>> SystemInterfaces() {
    std::vector<std::pair<std::string, std::string>> out;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        printf("Could not list network interfaces: %s\n", strerror(errno));
        return out;
    }
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_name || !i->ifa_addr || i->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char ip[16] = "";
        GetInterfaceAddress(i->ifa_name, ip, nullptr, nullptr);
        out.emplace_back(i->ifa_name, ip);
    }
    freeifaddrs(list);
    return out;
}

// One stroke of the signal wedge, drawn dy rows below the line's top when the strength exceeds
// `above`. A strength of 60 passes 5, 20, 35 and 50, so four strokes show.
struct WedgeRow {
    int above;
    int dy;
    int fromX;
} const kWedge[] = {{5, 7, 127}, {20, 6, 127}, {35, 5, 126}, {50, 4, 126},
                    {65, 3, 125}, {80, 2, 125}, {95, 1, 124}};
}  // namespace

RixStatusOLEDPage::RixStatusOLEDPage(const std::string& statusUrl)
    : RixStatusOLEDPage(statusUrl, StatusPageNetworkSource()) {}

// Each source that the caller left empty gets the system's own version. mediaTmpDir has to be set
// before readImage, and wifiSocket before the default signal source copies it.
RixStatusOLEDPage::RixStatusOLEDPage(const std::string& statusUrl, StatusPageNetworkSource src)
    : source(std::move(src)) {
    mediaTmpDir = getRixMediaDir("/tmp");
    wifiSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!source.hostName) {
        source.hostName = [] {
            char name[kMaxHostName + 1] = "";
            // gethostname need not terminate a name it cuts short; the zeroed extra byte does.
            if (gethostname(name, kMaxHostName) != 0) {
                return std::string();
            }
            return std::string(name);
        };
    }
    if (!source.interfaces) {
        source.interfaces = SystemInterfaces;
    }
    if (!source.signalStrength) {
        int s = wifiSocket;
        source.signalStrength = [s](const std::string& n) { return WirelessSignalStrength(s, n); };
    }
    readImage();
    curl = curl_easy_init();
    if (curl) {
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_URL, statusUrl.c_str());
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
        // The daemon speaks plain HTTP; nothing else, redirects included.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, (long)kStatusTimeoutMs);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &RixStatusOLEDPage::curlWrite);
        // libcurl keeps this page's address for the write callback, so the page must stay where it
        // is while the handle exists.
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    } else {
        printf("Could not create the status request\n");
    }
}

RixStatusOLEDPage::~RixStatusOLEDPage() {
    if (curl) {
        curl_easy_cleanup(curl);
    }
    if (wifiSocket >= 0) {
        close(wifiSocket);
    }
}

// Collects the body piece by piece. Returning fewer bytes than libcurl offered makes it abort the
// transfer with an error; bodyTooLarge then tells getCurrentStatus which case it was.
size_t RixStatusOLEDPage::curlWrite(char* data, size_t size, size_t n, void* self) {
    auto* page = static_cast<RixStatusOLEDPage*>(self);
    size_t bytes = size * n;
    if (!page) {
        return 0;
    }
    // A status document is a few KiB; a larger answer is not ours.
    if (page->curlBuffer.size() + bytes > kMaxStatusBody) {
        page->bodyTooLarge = true;
        return 0;
    }
    page->curlBuffer.append(data, bytes);
    return bytes;
}

bool RixStatusOLEDPage::getCurrentStatus(Json::Value& status) {
    // The handle is reused and curlWrite only appends, so the previous answer has to go first.
    curlBuffer.clear();
    bodyTooLarge = false;
    if (!curl) {
        return false;
    }
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        if (bodyTooLarge) {
            printf("Status answer over %zu bytes refused\n", kMaxStatusBody);
        }
        return false;
    }
    return LoadJsonFromString(curlBuffer, status) && status.isObject();
}

// Link quality as a percentage of the driver's maximum: 42 of 70 gives 60. A failed query or a
// maximum of zero gives 0, and the wedge then has no strokes.
int RixStatusOLEDPage::WirelessSignalStrength(int socket, const std::string& ifname) {
    if (socket < 0) {
        return 0;
    }
    struct iw_range range;
    memset(&range, 0, sizeof(range));
    struct iwreq req;
    memset(&req, 0, sizeof(req));
    strncpy(req.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    req.u.data.pointer = &range;
    req.u.data.length = sizeof(range);
    if (ioctl(socket, SIOCGIWRANGE, &req) < 0) {
        return 0;
    }
    int max = range.max_qual.qual;
    if (max == 0) {
        return 0;
    }
    struct iw_statistics stats;
    memset(&stats, 0, sizeof(stats));
    memset(&req, 0, sizeof(req));
    strncpy(req.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    req.u.data.pointer = &stats;
    req.u.data.length = sizeof(stats);
    req.u.data.flags = 1;  // clear the "updated" marks
    if (ioctl(socket, SIOCGIWSTATS, &req) < 0) {
        return 0;
    }
    return stats.qual.qual * 100 / max;
}

// networks and signalStrength run in parallel and must grow together, as outputNetwork indexes
// both. Entry 0 is the host name, so a size of 1 means that no usable address was found.
void RixStatusOLEDPage::fillInNetworks() {
    networks.clear();
    signalStrength.clear();
    std::string host = source.hostName();
    if (host.size() > kMaxHostName) {
        host.resize(kMaxHostName);
    }
    networks.push_back("Host: " + host);
    signalStrength.push_back(0);
    size_t width = (size_t)GetLEDDisplayWidth() / 6;
    for (const auto& [name, address] : source.interfaces()) {
        if (name.rfind("usb", 0) == 0 || address.empty() || address == "127.0.0.1") {
            continue;
        }
        std::string line = name + ":" + address;
        networks.push_back(line.size() > width ? address : line);
        signalStrength.push_back(source.signalStrength(name));
    }
}

// Appends the status lines and returns how many may be shown, not how many were added. With
// `full`, absent values become empty lines, so positions are fixed: mode, sequence, song, elapsed,
// remaining, playlist. An idle or testing player gives the first line alone. Also updates
// currentMode and hasSensors.
int RixStatusOLEDPage::getLinesPage0(std::vector<std::string>& lines, const Json::Value& status,
                                     bool full) {
    std::string state = Text(status, "status_name");
    currentMode = UpperFirst(Text(status, "mode_name"));
    std::string line = currentMode;
    if (currentMode != "Bridge") {
        line += ": " + state;
    }
    if (line.size() > kLineChars) {
        line.resize(kLineChars);
    }
    lines.push_back(line);
    int maxLines = currentMode == "Bridge" ? 5 : 6;
    if (state != "idle" && state != "testing") {
        std::string playlist;
        if (status.isObject() && status.isMember("current_playlist")) {
            playlist = Text(status["current_playlist"], "playlist");
        }
        std::string values[] = {Text(status, "current_sequence"), Text(status, "current_song"),
                                Text(status, "time_elapsed"), Text(status, "time_remaining"),
                                playlist};
        const char* prefixes[] = {"", "", "Elapsed: ", "Remaining: ", "PL: "};
        for (size_t i = 0; i < 5; ++i) {
            if (!values[i].empty()) {
                lines.push_back(prefixes[i] + values[i]);
            } else if (full) {
                lines.push_back("");
            }
        }
    }
    hasSensors = status.isObject() && status.isMember("sensors") && status["sensors"].isArray() &&
                 !status["sensors"].empty();
    return maxLines;
}

// Builds sensor lines instead of the player's. Without a usable sensor entry it falls back to the
// ordinary page, so the second page is not left blank.
int RixStatusOLEDPage::getLinesPage1(std::vector<std::string>& lines, const Json::Value& status,
                                     bool full) {
    std::vector<std::string> sensorLines;
    if (status.isObject() && status.isMember("sensors") && status["sensors"].isArray()) {
        for (const auto& s : status["sensors"]) {
            if (!s.isObject()) {
                continue;
            }
            std::string label = Text(s, "label");
            std::string formatted = Text(s, "formatted");
            if (Text(s, "valueType") == "Temperature") {
                float value = s.isMember("value") && s["value"].isNumeric() ? s["value"].asFloat() : 0.0f;
                // A value of 25 gives 77.0, so label "CPU: " and text "25.0" become "CPU: 25.0C
                // (77.0F)".
                float f = (float)(value * 1.8f) + 32.0f;
                char buf[25];
                snprintf(buf, sizeof(buf), "%.1f", f);
                sensorLines.push_back(label + formatted + "C (" + buf + "F)");
            } else {
                sensorLines.push_back(label + " " + formatted);
            }
        }
    }
    if (sensorLines.empty()) {
        return getLinesPage0(lines, status, full);
    }
    lines.insert(lines.end(), sensorLines.begin(), sensorLines.end());
    return 6;
}

// Compares a fresh snapshot with the last one stored. A mode change answers at once and leaves
// lastStatusLines alone; currentMode catches up when getLinesPage0 next runs.
bool RixStatusOLEDPage::checkIfStatusChanged(const Json::Value& status) {
    if (UpperFirst(Text(status, "mode_name")) != currentMode) {
        return true;
    }
    std::vector<std::string> fresh;
    // Asked for in full, so the snapshot has either 1 line (idle or testing) or 6, and equal
    // indexes mean equal fields even when values are absent.
    getLinesPage0(fresh, status, true);
    const auto& a = fresh;
    const auto& b = lastStatusLines;
    auto between = [](size_t n, size_t lo, size_t hi) { return n >= lo && n <= hi; };
    // Only lines both snapshots have are read; the times (3, 4) never count.
    bool same;
    if (a.empty() || b.empty()) {
        same = a.empty() && b.empty();
    } else if (a[0] != b[0]) {
        same = false;
    } else if (a.size() <= 1 && b.size() <= 1) {
        same = true;
    } else if (a.size() < 2 || b.size() < 2 || a[1] != b[1]) {
        same = false;
    } else if (a.size() <= 2 && b.size() <= 2) {
        same = true;
    } else if (a.size() < 3 || b.size() < 3 || a[2] != b[2]) {
        same = false;
    } else if (between(a.size(), 3, 5) && between(b.size(), 3, 5)) {
        same = true;
    } else {
        // Index 5 is the playlist. Two playing snapshots that differ only in elapsed and remaining
        // time therefore count as the same, and a sleeping display is not woken on every
        // iteration.
        same = a.size() >= 6 && b.size() >= 6 && a[5] == b[5];
    }
    if (!same) {
        lastStatusLines = fresh;
        return true;
    }
    return false;
}

void RixStatusOLEDPage::outputNetwork(int index, int y) {
    printString(0, y, networks[index], true);
    int s = signalStrength[index];
    for (const auto& row : kWedge) {
        if (s > row.above) {
            drawLine((short)row.fromX, (short)(y + row.dy), 128, (short)(y + row.dy), true);
        }
    }
}

// Returns the first free row below what it drew. The window of lines moves one entry every
// kTopRotate iterations: with 3 entries and 2 rows, count 3 shows entries 1 and 2, count 6 shows 2
// and 0.
int RixStatusOLEDPage::outputTopPart(int y, int count) {
    int height = GetLEDDisplayHeight();
    if (networks.size() <= 1) {
        printString(0, y, count < kNoNetworkAfter ? "RIX Booting..." : "No Network", true);
        // On a 64-pixel display this equals two network rows, so the lower part keeps its place
        // once addresses appear.
        return y + (height > 63 ? 16 : 8);
    }
    int n = (int)networks.size();
    int start = (count / kTopRotate) % n;
    int rows = height > 63 ? 2 : 1;
    if (height > 65 && n <= 5) {
        rows = n;
    }
    if (n <= rows) {
        start = 0;
    }
    for (int i = 0; i < rows; ++i) {
        outputNetwork((start + i) % n, y);
        y += height > 65 ? 10 : 8;
    }
    return y;
}

int RixStatusOLEDPage::outputBottomPart(int y, int count, bool have, const Json::Value& status) {
    int height = GetLEDDisplayHeight();
    if (!have) {
        if (count > kNotRunningAfter) {
            printString(0, y, "RIXD is not running..", true);
        } else {
            printString(10, y, "Booting." + std::string(count % 8, '.'), true);
        }
        if (imageWidth != 0 && oledType != 4) {
            int iy = y + 7 + (oledType == 3 ? 1 : 0) + (height > 65 ? 4 : 0);
            drawBitmap(0, (short)iy, imageBits.data(), (short)imageWidth, (short)imageHeight, true);
        }
        return y + 8;
    }
    std::vector<std::string> lines;
    // Tall displays keep empty lines so that rows do not jump when a value is absent; low ones
    // leave them out, as they scroll.
    bool full = height > 63;
    int maxLines = statusPageIndex != 0 ? getLinesPage1(lines, status, full)
                                        : getLinesPage0(lines, status, full);
    int n = std::min(maxLines, (int)lines.size());
    for (auto& l : lines) {
        if (l.size() > kLineChars) {
            l.resize(kLineChars);
        }
    }
    if (n == 0) {
        return y;
    }
    if (height < 64) {
        int start = n > (height - y) / 8 ? count % n : 0;
        printString(0, y, lines[start], true);
        if (n > 1) {
            printString(0, y + 8, lines[(start + 1) % n], true);
        }
        return y + 8;
    }
    for (int i = 0; i < n; ++i) {
        printString(0, y, lines[i], true);
        y += height > 65 ? 10 : 8;
    }
    return y;
}

namespace {
constexpr off_t kMaxPictureFile = 64 * 1024;
constexpr int kMaxImageSide = 1024;

// The file's size when it exists and is small enough to be a picture of ours.
bool PictureFileUsable(const std::string& path) {
    struct stat st;
    // Only a regular file passes, as opening a named pipe could block the loop.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    if (st.st_size > kMaxPictureFile) {
        printf("%s is over %ld bytes, not read\n", path.c_str(), (long)kMaxPictureFile);
        return false;
    }
    return true;
}

const uint8_t kReverseLookup[16] = {0x0, 0x8, 0x4, 0xc, 0x2, 0xa, 0x6, 0xe,
                                    0x1, 0x9, 0x5, 0xd, 0x3, 0xb, 0x7, 0xf};
}  // namespace

// Empty and blank pieces are dropped: "a, ,b" split at ',' gives "a" and "b".
std::vector<std::string> splitAndTrim(const std::string& text, char delimiter) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(delimiter, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string piece = text.substr(start, end - start);
        size_t a = 0, b = piece.size();
        while (a < b && isspace((unsigned char)piece[a])) ++a;
        while (b > a && isspace((unsigned char)piece[b - 1])) --b;
        if (b > a) {
            out.push_back(piece.substr(a, b - a));
        }
        start = end + 1;
    }
    return out;
}

// Loads the picture once; a nonzero wifiWidth means it is there, and the file is not read again.
// The text is sampled two characters to a square. If the first line fits the limit for the display
// type, one character becomes one pixel and each row is doubled; otherwise two characters become
// one pixel and rows stay single. A line of 40 gives 40 pixels on type 2 but 20 on type 1.
bool RixStatusOLEDPage::loadWiFiImage(const std::string& variant) {
    if (wifiWidth != 0) {
        return true;
    }
    wifiHeight = 0;
    wifiBits.clear();
    size_t maxFirst;
    switch (oledType) {
        case 1: maxFirst = 15; break;
        case 2: maxFirst = 66; break;
        case 3: maxFirst = 50; break;
        default: return false;
    }
    std::string path = mediaTmpDir + "/wifi-" + variant + ".ascii";
    if (!PictureFileUsable(path)) {
        return false;
    }
    std::ifstream in(path);
    std::string line;
    int scale = 2;
    while (std::getline(in, line)) {
        if (wifiWidth == 0) {
            if (line.empty()) {
                continue;  // leading empty lines make no rows
            }
            if (line.size() <= maxFirst) {
                wifiWidth = (int)line.size();
                scale = 2;
            } else {
                // Too wide at double size, so the "H" file is preferred when it loads, at either
                // scale. The call goes one level deep, since it is not made for "H", and a failure
                // leaves the size at zero, so the "L" lines continue here.
                if (variant == "L" && loadWiFiImage("H")) {
                    return true;
                }
                wifiWidth = (int)line.size() / 2;
                scale = 1;
            }
        }
        // Rows are cut to the first line's width.
        size_t rowBytes = (size_t)(wifiWidth + 7) / 8;
        std::vector<uint8_t> row(rowBytes, 0);
        for (int x = 0; x < wifiWidth; ++x) {
            size_t pos = scale == 2 ? (size_t)(x & ~1) : (size_t)x * 2;
            if (pos < line.size() && line[pos] == '#') {
                row[x / 8] |= (uint8_t)(0x80 >> (x % 8));
            }
        }
        for (int i = 0; i < scale; ++i) {
            wifiBits.insert(wifiBits.end(), row.begin(), row.end());
            ++wifiHeight;
        }
    }
    if (wifiHeight == 0) {
        // Nothing to show; the file is looked at again next time.
        wifiWidth = 0;
        wifiBits.clear();
        return false;
    }
    return true;
}

// Needs a picture loaded by loadWiFiImage. Except on type 3 it is centred vertically: 58 rows on a
// display of 64 start at row 3, and one taller than the display starts at the top.
void RixStatusOLEDPage::displayWiFiQR() {
    clearDisplay();
    int y;
    if (oledType == 3) {
        y = oledFlipped ? 0 : (wifiHeight > 48 ? 15 : 16);
    } else {
        int h = GetLEDDisplayHeight();
        y = wifiHeight <= h ? (h - wifiHeight) / 2 : 0;
    }
    drawBitmap(2, (short)y, wifiBits.data(), (short)wifiWidth, (short)wifiHeight, true);
    printString(wifiWidth + 12, y + 12, "WiFi", true);
    printString(wifiWidth + 12, y + 20, "Hot Spot", true);
}

// Reads an XBM picture line by line: the sizes from its two defines, then the bytes between the
// braces. A missing or out-of-range size leaves no picture, which is stored as imageWidth 0.
void RixStatusOLEDPage::readImage() {
    imageWidth = imageHeight = 0;
    imageBits.clear();
    std::string path = mediaTmpDir + "/cape-image.xbm";
    if (!PictureFileUsable(path)) {
        return;
    }
    std::ifstream in(path);
    std::string raw;
    bool data = false;
    auto side = [](const std::string& line) {
        auto words = splitAndTrim(line, ' ');
        return words.size() >= 3 ? (int)strtol(words[2].c_str(), nullptr, 10) : 0;
    };
    auto takeData = [&](const std::string& text) {
        for (const auto& piece : splitAndTrim(text, ',')) {
            size_t brace = piece.find('}');
            std::string number = brace == std::string::npos ? piece : piece.substr(0, brace);
            char* end = nullptr;
            long v = strtol(number.c_str(), &end, 16);
            if (end != number.c_str()) {
                // XBM holds the leftmost pixel in the lowest bit, while the rows drawn here have
                // it in the highest (see loadWiFiImage), so the nibbles are swapped and each is
                // mirrored. The inversion exchanges lit and dark pixels.
                uint8_t c = (uint8_t)~(uint8_t)v;
                imageBits.push_back((uint8_t)(kReverseLookup[c >> 4] | (kReverseLookup[c & 0x0F] << 4)));
            }
            if (brace != std::string::npos) {
                data = false;
                return;
            }
        }
    };
    while (std::getline(in, raw)) {
        auto trimmed = splitAndTrim(raw, '\n');  // no newline inside: just the trim
        std::string line = trimmed.empty() ? "" : trimmed[0];
        if (data) {
            takeData(line);
        } else if (line.find("_width") != std::string::npos) {
            imageWidth = side(line);
        } else if (line.find("_height") != std::string::npos) {
            imageHeight = side(line);
        } else if (line.find('{') != std::string::npos) {
            // Set before takeData, which clears it again if the closing brace is on this same
            // line.
            data = true;
            takeData(line.substr(line.find('{') + 1));
        }
    }
    if (imageWidth < 1 || imageWidth > kMaxImageSide || imageHeight < 1 || imageHeight > kMaxImageSide) {
        imageWidth = imageHeight = 0;
        imageBits.clear();
        return;
    }
    // Only whole rows that the file gave are drawn.
    int rowBytes = (imageWidth + 7) / 8;
    // A width of 128 needs 16 bytes a row, so 1000 bytes hold 62 whole rows, and a declared height
    // of 64 is cut to that.
    imageHeight = std::min(imageHeight, (int)(imageBits.size() / rowBytes));
    if (imageHeight == 0) {
        imageWidth = 0;
    }
}

// Returns true when something here woke the display; displayOn is both read and changed. The
// counter runs on even while nothing is drawn, since the rotation, the boot texts and the
// picture's timing all derive from it.
bool RixStatusOLEDPage::doIteration(bool& displayOn) {
    ++iterationCount;
    if (oledType == 0 || oledForcedOff) {
        return false;
    }
    bool woke = false;
    // While only the host line exists, the scan runs on every iteration, so a new address shows up
    // without waiting for the 30th.
    if (iterationCount % kNetworkRefresh == 0 || networks.size() <= 1) {
        size_t before = networks.size();
        fillInNetworks();
        if (networks.size() <= 1 || networks.size() != before) {
            displayOn = true;
            woke = true;
        }
    }
    Json::Value status;
    bool have = getCurrentStatus(status);
    if (have) {
        // A display that is on redraws without comparing, so the times keep running; one that is
        // off is lit only by a change. With no snapshot stored yet the check always reports a
        // change.
        if (!displayOn || lastStatusLines.empty()) {
            bool changed = checkIfStatusChanged(status);
            displayOn = changed;
            if (!changed) {
                return woke;
            }
            woke = true;
        }
    } else if (!displayOn) {
        return woke;
    }
    clearDisplay();
    // Once a picture loads it takes turns with the status: iterations 16 to 29, 45 to 59, 75 to 89
    // and so on. The file is not looked for before iteration 16.
    if (iterationCount > 15 && loadWiFiImage("L") && (iterationCount - 15) % 30 < 15) {
        displayWiFiQR();
        flushDisplay();
        return woke;
    }
    if (oledType == 3 && oledFlipped) {
        outputBottomPart(0, iterationCount, have, status);
        outputTopPart(48, iterationCount);
    } else {
        int y = outputTopPart(0, iterationCount);
        if (oledType != 3 && oledType != 4) {
            drawLine(0, (short)y, 127, (short)y, true);
            y += GetLEDDisplayHeight() > 65 ? 3 : 1;
        }
        outputBottomPart(y, iterationCount, have, status);
    }
    flushDisplay();
    return woke;
}

// Draws at once instead of waiting for the next iteration. The local flag counts as on, so the
// status comparison cannot suppress the drawing.
void RixStatusOLEDPage::displaying() {
    statusPageIndex = 0;
    bool on = true;
    doIteration(on);
}

namespace {
constexpr long kTestTimeoutMs = 50;
constexpr int kTestSpeedStart = 500;
constexpr int kTestSpeedFloor = 100;
// Entry 0 must stay "Off": doAction takes currentTest 0 to mean that no test runs.
const char* const kTests[] = {"Off", "R-G-B Cycle", "R-G-B-W-N Cycle", "R-G-B Chase",
                              "R-G-B-W-N Chase"};
constexpr int kTestCount = sizeof(kTests) / sizeof(kTests[0]);
}  // namespace

// Builds the JSON for a named test and posts it. It knows more names than the kTests cycle offers,
// such as the plain fills; an unknown name sends nothing and gives false. True means that the name
// was known, not that the request got through.
bool RixStatusOLEDPage::runTest(const std::string& name) {
    printf("Test: %s    Speed: %d\n", name.c_str(), testSpeed);
    Json::Value v;
    v["cycleMS"] = testSpeed;
    v["enabled"] = 1;
    v["channelSet"] = "1-1048576";
    v["channelSetType"] = "channelRange";
    struct Pattern {
        const char* name;
        const char* mode;
        const char* subMode;
        const char* colors;
    } const patterns[] = {
        {"R-G-B Cycle", "RGBCycle", "RGBCycle-RGB", "FF000000FF000000FF"},
        {"R-G-B-W Cycle", "RGBCycle", "RGBCycle-RGBA", "FF000000FF000000FFFFFFFF"},
        {"R-G-B-W-N Cycle", "RGBCycle", "RGBCycle-RGBAN", "FF000000FF000000FFFFFFFF000000"},
        {"R-G-B Chase", "RGBChase", "RGBChase-RGB", "FF000000FF000000FF"},
        {"R-G-B-W Chase", "RGBChase", "RGBChase-RGBA", "FF000000FF000000FFFFFFFF"},
        {"R-G-B-W-N Chase", "RGBChase", "RGBChase-RGBAN", "FF000000FF000000FFFFFFFF000000"},
    };
    struct Fill {
        const char* name;
        int r, g, b;
    } const fills[] = {{"White", 255, 255, 255}, {"Red", 255, 0, 0}, {"Green", 0, 255, 0},
                       {"Blue", 0, 0, 255}};
    bool known = false;
    if (name == "Off") {
        v["mode"] = "SingleChase";
        v["chaseSize"] = 3;
        v["chaseValue"] = 255;
        v["enabled"] = 0;
        known = true;
    }
    for (const auto& p : patterns) {
        if (name == p.name) {
            v["mode"] = p.mode;
            v["subMode"] = p.subMode;
            v["colorPattern"] = p.colors;
            known = true;
        }
    }
    for (const auto& f : fills) {
        if (name == f.name) {
            v["mode"] = "RGBFill";
            v["color1"] = f.r;
            v["color2"] = f.g;
            v["color3"] = f.b;
            known = true;
        }
    }
    if (!known) {
        printf("Unknown test  %s\n", name.c_str());
        return false;
    }
    // The outcome is not looked at: a slow web interface leaves the test as it was.
    OledHttpRequest("POST", webui + "/api/testmode", SaveJsonToString(v), kTestTimeoutMs);
    return true;
}

// Moves on before sending and wraps from the fifth entry to "Off", so repeated presses end the
// test.
void RixStatusOLEDPage::cycleTest() {
    currentTest = (currentTest + 1) % kTestCount;
    runTest(kTests[currentTest]);
}

bool RixStatusOLEDPage::doAction(const std::string& name) {
    if (name == "Test" || name == "Test/Down") {
        testSpeed = kTestSpeedStart;
        cycleTest();
        statusPageIndex = 0;
        return true;
    }
    if (name == "Up" || name == "Down") {
        if (currentTest == 0) {
            return true;
        }
        if (name == "Up") {
            // Doubling stops before it would overflow.
            if (testSpeed <= std::numeric_limits<int>::max() / 2) {
                testSpeed *= 2;
            }
        } else {
            // The speed is sent as cycleMS, so Down shortens the cycle: 500, 250, 125, then 100,
            // where it stays.
            testSpeed = testSpeed >= 200 ? testSpeed / 2 : kTestSpeedFloor;
        }
        runTest(kTests[currentTest]);
        return true;
    }
    if (name == "Enter") {
        // Left unhandled while forced off, so that neither the page nor the menu changes unseen.
        if (oledForcedOff) {
            return false;
        }
        // With sensors, the first Enter shows their page and the second opens the menu; without
        // them the menu opens at once.
        if (hasSensors && statusPageIndex == 0) {
            statusPageIndex = 1;
        } else {
            statusPageIndex = 0;
            if (mainMenu) {
                SetCurrentPage(mainMenu.get());
            }
        }
        return true;
    }
    return false;
}
