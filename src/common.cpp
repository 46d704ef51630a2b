/*
 * Gathers stand-alone helpers over POSIX calls for time, files, dates, network interfaces and
 * process control. Results go back to the caller, and failures mostly become a default value or
 * false instead of an exception. Dates travel as one integer, year * 10000 + month * 100 + day,
 * which the parser and the current-date function build and the range check takes apart again. Two
 * things outlive a call: the registered shutdown handler, guarded by a mutex, and the name buffer
 * behind the interface lookup. A handler has to be registered before a shutdown request has any
 * effect.
 */
#include "common.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>
#include <sys/resource.h>

#include "log.h"

// ---- clocks -----------------------------------------------------------------

int64_t GetTime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The cast comes before the multiplication, so the product is computed in 64 bits even where
    // time_t is narrower.
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

int64_t GetTimeMicros() {
    return GetTime();
}

int64_t GetTimeMS() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

// ---- files ------------------------------------------------------------------

bool DirectoryExists(const char* path) {
    if (!path) {
        return false;
    }
    // Opening the directory is the test, so one that this process may not read counts as absent,
    // and so does a regular file.
    DIR* d = opendir(path);
    if (!d) {
        return false;
    }
    closedir(d);
    return true;
}

bool DirectoryExists(const std::string& path) {
    return DirectoryExists(path.c_str());
}

bool FileExists(const char* path) {
    struct stat st;
    // Anything stat can reach counts, directories included. A symbolic link is followed, so one
    // whose target is gone gives false.
    return path && stat(path, &st) == 0;
}

bool FileExists(const std::string& path) {
    return FileExists(path.c_str());
}

bool Touch(const std::string& path) {
    // Without O_TRUNC an existing file keeps its content. O_NONBLOCK keeps the open from waiting
    // on a FIFO that has no reader, and O_NOCTTY keeps a terminal device from becoming the
    // controlling terminal.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

bool SetFilePerms(const char* path, bool isDirectory) {
    if (!path) {
        return true;
    }
    // Explicit modes, so what we share does not depend on the process umask.
    (void)chmod(path, isDirectory ? 0775 : 0664);
    // The _r lookup keeps its result in these locals, so threads do not share a static record. The
    // strings of pwd point into buf.
    struct passwd pwd;
    struct passwd* found = nullptr;
    char buf[1024];
    // An unknown user is no error for getpwnam_r: it returns 0 and leaves found null. Both tests
    // are therefore needed before the ids are read.
    if (getpwnam_r("rix", &pwd, buf, sizeof(buf), &found) == 0 && found) {
        (void)chown(path, found->pw_uid, found->pw_gid);
    }
    return true;
}

bool SetFilePerms(const std::string& path, bool isDirectory) {
    return SetFilePerms(path.c_str(), isDirectory);
}

// Text after the last dot, without the dot: "a/b.tar.gz" gives "gz". A path without a dot and one
// that ends in a dot both give an empty string.
std::string GetFileExtension(const std::string& path) {
    size_t dot = path.rfind('.');
    if (dot == std::string::npos) {
        return "";
    }
    return path.substr(dot + 1);
}

// An empty result stands for an unreadable file as well as an empty one; callers that must tell
// them apart have to check for the file first.
std::string GetFileContents(const std::string& path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) {
        return "";
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // Trailing zero bytes are dropped, but the first byte always stays.
    while (text.size() > 1 && text.back() == '\0') {
        text.pop_back();
    }
    return text;
}

bool PutFileContents(const std::string& path, const std::string& contents) {
    // Opening with "wb" empties an existing file at once, so the old content is already gone if a
    // later write fails.
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        LogErr(VB_GENERAL, "ERROR: Unable to open %s for writing.\n", path.c_str());
        return false;
    }
    // A short write is only remembered here, so that the file is still closed below before the
    // result is judged.
    bool ok = contents.empty() || fwrite(contents.data(), 1, contents.size(), f) == contents.size();
    // A full disk may only show when the buffered data is flushed.
    ok = (fclose(f) == 0) && ok;
    if (!ok) {
        LogErr(VB_GENERAL, "ERROR: Unable to write all of %s.\n", path.c_str());
        return false;
    }
    SetFilePerms(path, false);
    return true;
}

// Only extensions of three or four characters are recognised, by looking for the dot at a fixed
// distance from the end; the size check keeps both positions inside the string. The path changes
// only when true is returned.
bool CheckForHostSpecificFile(const std::string& host, std::string& path) {
    if (path.size() < 5) {
        return false;
    }
    size_t dot = std::string::npos;
    if (path[path.size() - 4] == '.') {
        dot = path.size() - 4;
    } else if (path[path.size() - 5] == '.') {
        dot = path.size() - 5;
    }
    if (dot == std::string::npos || dot == 0) {
        return false;
    }
    // For host "box", "a/show.json" is tried as "a/show-box.json" and then as "a/show_box.json".
    // The first that exists wins, so the dash form has priority.
    for (const char* sep : {"-", "_"}) {
        std::string candidate = path.substr(0, dot) + sep + host + path.substr(dot);
        if (FileExists(candidate)) {
            LogDebug(VB_SEQUENCE, "Found %s to use instead of %s\n", candidate.c_str(),
                     path.c_str());
            path = candidate;
            return true;
        }
    }
    return false;
}

bool CheckForHostSpecificFile(const char* host, char* path) {
    if (!host || !path) {
        return false;
    }
    std::string p = path;
    if (!CheckForHostSpecificFile(std::string(host), p)) {
        return false;
    }
    // The caller's buffer has room for the host name and one more character.
    memcpy(path, p.c_str(), p.size() + 1);
    return true;
}

bool IsSafeRelativeName(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) {
        return false;
    }
    // Whole components are compared, not substrings: "a..b" passes while "a/../b" is refused. The
    // NUL test above matters because c_str() consumers would see a name cut short at that byte.
    for (const auto& part : split(name, '/')) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

// ---- dates and durations ----------------------------------------------------

int DateStrToInt(const char* text) {
    // Accepts the shape "YYYY-MM-DD" and returns 0 for anything of another length or without the
    // two dashes. Month and day are not checked against the calendar.
    if (!text || strlen(text) != 10 || text[4] != '-' || text[7] != '-') {
        return 0;
    }
    // Each atoi stops at the next dash, so "2024-03-05" yields 2024, 3 and 5, which combine to
    // 20240305.
    int year = atoi(text);
    int month = atoi(text + 5);
    int day = atoi(text + 8);
    return year * 10000 + month * 100 + day;
}

int GetCurrentDateInt(int dayOffset) {
    time_t t = time(nullptr) + (time_t)dayOffset * 86400;
    struct tm tm;
    localtime_r(&t, &tm);
    // The tm fields count years from 1900 and months from 0; the additions restore calendar
    // numbers.
    return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

bool DateInRange(int date, int start, int end) {
    LogExcess(VB_GENERAL, "DateInRange, checking if %d (s) <= %d (c) <= %d (e)\n", start, date,
              end);
    // One bound without a year is enough to strip the year from all three values, so that they
    // compare as month * 100 + day.
    if (start < 10000 || end < 10000) {
        date %= 10000;
        start %= 10000;
        end %= 10000;
        // The range crosses New Year. For 1215 to 115, a date of 105 becomes 10105 and the end
        // 10115, so it matches; a date of 1220 stays as it is and matches too, while 601 falls
        // below the start.
        if (end < start) {
            if (end >= date) {
                date += 10000;
            }
            end += 10000;
        }
    }
    if (start > 99 && end > 99) {
        LogExcess(VB_GENERAL, "Actual compare is: %d (s) <= %d (c) <= %d (e)\n", start, date, end);
        return start <= date && date <= end;
    }
    // At least one bound has no month, so only days are compared. The remainder also removes the
    // 10000 that the year step may have added to date or end.
    date %= 100;
    start %= 100;
    end %= 100;
    // The same wrap for a range across a month end: from 25 to 5, day 3 becomes 103 and the end
    // 105, so it lies inside.
    if (end < start) {
        if (end >= date) {
            date += 100;
        }
        end += 100;
    }
    LogExcess(VB_GENERAL, "Actual compare is: %d (s) <= %d (c) <= %d (e)\n", start, date, end);
    // Two zero bounds mean no restriction, so every date matches. This has to come before the
    // comparison, which would refuse any day above 0.
    if (start == 0 && end == 0) {
        return true;
    }
    return start <= date && date <= end;
}

bool DateInRange(time_t when, int start, int end) {
    struct tm tm;
    localtime_r(&when, &tm);
    int date = (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
    return DateInRange(date, start, end);
}

bool CurrentDateInRange(int start, int end) {
    return DateInRange(GetCurrentDateInt(0), start, end);
}

// Counts in 400-year eras of 146097 days and in years that start in March, so a leap day is the
// last day of its year and month lengths follow one formula. For 1970-01-01 the year becomes 1969,
// era 4, year of era 369, day of year 306 and day of era 135080; 4 * 146097 + 135080 - 719468 is
// 0.
long DaysFromCivil(long y, int m, int d) {
    y -= m <= 2;
    // Integer division truncates toward zero; the adjustment makes it round down, so negative
    // years land in the right era and yoe stays within 0 to 399.
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Undoes DaysFromCivil step by step. Day 0 becomes 719468, which gives era 4, day of era 135080,
// year of era 369, day of year 306 and month index 10 counted from March. That is January 1, and
// the year moves up by one to 1970 because January and February belong to the previous March-based
// year.
void CivilFromDays(long z, int& y, int& m, int& d) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    d = (int)(doy - (153 * mp + 2) / 5 + 1);
    m = (int)(mp < 10 ? mp + 3 : mp - 9);
    y = (int)(yoe + era * 400 + (m <= 2));
}

namespace {
// "%02d" of `value`; the two digits by hand for the usual 0-99, which the
// status document asks for several times on every request.
void appendTwoDigits(std::string& out, int value) {
    if (value >= 0 && value < 100) {
        out += (char)('0' + value / 10);
        out += (char)('0' + value % 10);
        return;
    }
    char buf[16];
    snprintf(buf, sizeof(buf), "%02d", value);
    out += buf;
}
} // namespace

// Larger units appear only when needed, while minutes and seconds are always written: 125 gives
// "02:05" and 90061 gives "1 day, 01:01:01".
std::string secondsToTime(int seconds) {
    std::string out;
    if (seconds > 86400) {
        int days = seconds / 86400;
        out += std::to_string(days);
        out += days == 1 ? " day, " : " days, ";
        seconds %= 86400;
    }
    if (seconds > 3600) {
        appendTwoDigits(out, seconds / 3600);
        out += ':';
        seconds %= 3600;
    }
    appendTwoDigits(out, seconds / 60);
    out += ':';
    appendTwoDigits(out, seconds % 60);
    return out;
}

std::string GetTimeStr(const std::string& format) {
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    return GetTimeStr(format, tm);
}

std::string GetTimeStr(const std::string& format, const struct tm& when) {
    char buf[256];
    // strftime returns 0 when the text does not fit and then leaves the buffer unspecified.
    // Building the string from the returned length turns that case into an empty string.
    size_t n = strftime(buf, sizeof(buf), format.c_str(), &when);
    return std::string(buf, n);
}

std::string GetDateStr(const std::string& format) {
    return GetTimeStr(format);
}

// ---- network interfaces -----------------------------------------------------

int GetInterfaceAddress(const char* interface, char* ip, char* netmask, char* gateway) {
    constexpr size_t kAddrBuf = 16; // the callers' buffers hold a dotted IPv4 address
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    // The zero fill also terminates the name, since strncpy copies at most IFNAMSIZ - 1 characters
    // and adds no NUL to a longer one.
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_addr.sa_family = AF_INET;
    if (interface) {
        strncpy(ifr.ifr_name, interface, IFNAMSIZ - 1);
    }
    if (ip) {
        if (fd >= 0 && ioctl(fd, SIOCGIFADDR, &ifr) == 0) {
            snprintf(ip, kAddrBuf, "%s",
                     inet_ntoa(((struct sockaddr_in*)&ifr.ifr_addr)->sin_addr));
        } else {
            snprintf(ip, kAddrBuf, "127.0.0.1");
        }
    }
    // The request structure is reused: the address query overwrote its union but left the
    // interface name, which is all this query needs as input.
    if (netmask) {
        if (fd >= 0 && ioctl(fd, SIOCGIFNETMASK, &ifr) == 0) {
            snprintf(netmask, kAddrBuf, "%s",
                     inet_ntoa(((struct sockaddr_in*)&ifr.ifr_netmask)->sin_addr));
        } else {
            snprintf(netmask, kAddrBuf, "255.255.255.255");
        }
    }
    if (gateway) {
        // The gateway stays empty when the route table cannot be read or has no default route for
        // this interface.
        gateway[0] = '\0';
        FILE* f = fopen("/proc/net/route", "r");
        if (f) {
            char line[100];
            while (fgets(line, sizeof(line), f)) {
                char* save = nullptr;
                char* name = strtok_r(line, " \t", &save);
                char* dest = name ? strtok_r(nullptr, " \t", &save) : nullptr;
                char* gw = dest ? strtok_r(nullptr, " \t", &save) : nullptr;
                // A destination of all zeros marks the default route. The header line fails the
                // name comparison and is skipped here as well.
                if (!gw || !interface || strcmp(name, interface) || strcmp(dest, "00000000")) {
                    continue;
                }
                struct in_addr addr;
                // The kernel prints the address as a hexadecimal integer in host byte order, so
                // the parsed number goes into s_addr without htonl. On a little-endian machine
                // "0101A8C0" becomes 192.168.1.1.
                addr.s_addr = (in_addr_t)strtoul(gw, nullptr, 16);
                snprintf(gateway, kAddrBuf, "%s", inet_ntoa(addr));
            }
            fclose(f);
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    return 0;
}

const char* FindInterfaceForIP(const char* ip) {
    // Static, because the returned pointer must stay valid after the interface list has been
    // freed.
    static char interfaceName[IFNAMSIZ] = "";
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) == -1) {
        LogErr(VB_SETTING, "Error getting interfaces list: %s\n", strerror(errno));
        return interfaceName;
    }
    for (struct ifaddrs* a = list; a; a = a->ifa_next) {
        // Interfaces without an address are listed with a null ifa_addr, so that test has to come
        // first. IPv6 and link-layer entries are passed over.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char host[NI_MAXHOST];
        if (getnameinfo(a->ifa_addr, sizeof(struct sockaddr_in), host, sizeof(host), nullptr, 0,
                        NI_NUMERICHOST) != 0) {
            LogErr(VB_SETTING, "getnameinfo failed");
            break;
        }
        if (ip && !strcmp(host, ip)) {
            snprintf(interfaceName, sizeof(interfaceName), "%s", a->ifa_name);
            break;
        }
    }
    freeifaddrs(list);
    return interfaceName;
}

// Each nibble is reversed by table and the two swap places: 0x12 splits into 1 and 2, which become
// 8 and 4, giving 0x48.
uint8_t ReverseBitsInByte(uint8_t value) {
    static const uint8_t kReversedNibble[16] = {0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE,
                                                0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF};
    return (uint8_t)((kReversedNibble[value & 0x0F] << 4) | kReversedNibble[value >> 4]);
}

// ---- daemon stop and restart ------------------------------------------------

namespace {
std::mutex shutdownHandlerLock;
std::function<void(bool)>& shutdownHandler() {
    // Function-local so that requests made during static construction find it.
    static std::function<void(bool)> handler;
    return handler;
}
} // namespace

void ShutdownRIXD(bool restart) {
    // The copy keeps the callable alive if another thread replaces it during the call. It also
    // means that an old handler can still be running just after it was unregistered.
    std::function<void(bool)> handler;
    {
        std::lock_guard<std::mutex> lock(shutdownHandlerLock);
        handler = shutdownHandler();
    }
    // Called outside the lock: the handler may log or take locks of its own.
    if (handler) {
        handler(restart);
    }
}

void RegisterShutdownHandler(const std::function<void(bool)>& handler) {
    std::lock_guard<std::mutex> lock(shutdownHandlerLock);
    shutdownHandler() = handler;
}

namespace {
// Closes `fd` when it is open; true when it was.
bool CloseIfOpen(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 && errno == EBADF) {
        return false; // not open
    }
    struct stat st;
    if (fstat(fd, &st) == 0) {
        close(fd);
        return true;
    }
    // Status unreadable: close it only when it is a socket.
    struct sockaddr_storage addr;
    socklen_t len = sizeof(addr);
    memset(&addr, 0, sizeof(addr));
    if (getsockname(fd, (struct sockaddr*)&addr, &len) == 0 && addr.ss_family != AF_UNSPEC) {
        close(fd);
        return true;
    }
    return false;
}
} // namespace

int CloseOpenFiles() {
    // The open-file limit is raised to the hard limit at start-up, which can
    // be a million or more: walk the descriptors that exist, and sweep the
    // whole range only when /proc is not there.
    std::vector<int> open;
    if (DIR* dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (struct dirent* e = readdir(dir)) {
            char* end = nullptr;
            long fd = strtol(e->d_name, &end, 10);
            // Accepts purely numeric names, which drops "." and "..". Standard input, output and
            // error stay open, and the listing's own descriptor is left to closedir.
            if (end != e->d_name && *end == '\0' && fd >= 3 && fd != own && fd <= INT_MAX) {
                open.push_back((int)fd);
            }
        }
        closedir(dir);
    } else {
        struct rlimit limit;
        // Used when the limit is unknown or infinite. Otherwise the sweep ends below the limit, at
        // most 65536: a limit of 4096 tries 3 to 4095.
        int maxFd = 1024;
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            maxFd = (int)std::min<rlim_t>(limit.rlim_cur, 65536);
        }
        for (int fd = 3; fd < maxFd; ++fd) {
            open.push_back(fd);
        }
    }
    int closed = 0;
    // Closing waits until the listing is complete, so the directory does not change while it is
    // being read. In the sweep many numbers are not open, and those are not counted.
    for (int fd : open) {
        if (CloseIfOpen(fd)) {
            ++closed;
        }
    }
    return closed;
}

const char* ThreadCreateErrorText(int code) {
    switch (code) {
    case EAGAIN:
        return "Insufficient Resources";
    case EINVAL:
        return "Invalid settings";
    case EPERM:
        return "Invalid Permissions";
    default:
        return strerror(code);
    }
}

void SetThreadName(const std::string& name) {
    // Longer names make pthread_setname_np fail with ERANGE instead of being shortened, so the cut
    // has to happen here. The call returns its error code directly and does not set errno.
    constexpr size_t kMaxThreadNameLength = 15; // the kernel's limit, without the NUL
    std::string cut = name.substr(0, kMaxThreadNameLength);
    int rc = pthread_setname_np(pthread_self(), cut.c_str());
    if (rc != 0) {
        LogDebug(VB_GENERAL, "Could not name thread '%s': %s\n", cut.c_str(), strerror(rc));
    }
}
