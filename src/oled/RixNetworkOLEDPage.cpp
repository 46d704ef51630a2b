/*
 * Shows an interface's IPv4 address, netmask and default gateway as three text lines. Showing the
 * page first collects the values, the address and mask from getifaddrs and the gateway from a
 * routing table file, and then hands over to the list page's own display. Nothing is kept between
 * showings but the interface name and the table's path, and a value that can't be found appears as
 * a dash.
 */
#include "RixNetworkOLEDPage.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {
constexpr size_t kMaxRouteLines = 1024;  // a routing table is read this far, no further

std::string Ipv4Text(const struct sockaddr* sa) {
    if (!sa || sa->sa_family != AF_INET) {
        return "";
    }
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &((const struct sockaddr_in*)sa)->sin_addr, buf, sizeof(buf));
    return buf;
}
}  // namespace

std::string DefaultGatewayFromRouteTable(const std::string& routeFile, const std::string& interface) {
    std::ifstream in(routeFile);
    std::string line;
    size_t count = 0;
    std::getline(in, line);  // the header
    while (std::getline(in, line) && ++count <= kMaxRouteLines) {
        std::istringstream fields(line);
        std::string iface, dest, gateway;
        // A destination of eight zeros marks the default route; the first such row for the
        // interface with a well-formed gateway decides.
        if (!(fields >> iface >> dest >> gateway) || iface != interface || dest != "00000000") {
            continue;
        }
        // The kernel prints the address as the hex of its network-order word.
        char* end = nullptr;
        // On a little-endian machine "0100007F" parses to 0x0100007F, which lies in memory as 7F
        // 00 00 01, the byte order inet_ntop expects.
        unsigned long v = strtoul(gateway.c_str(), &end, 16);
        if (gateway.size() != 8 || !end || *end) {
            continue;
        }
        struct in_addr a;
        a.s_addr = (in_addr_t)v;
        char buf[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &a, buf, sizeof(buf));
        return buf;
    }
    return "";
}

RixNetworkOLEDPage::RixNetworkOLEDPage(OLEDPage* parent)
    : RixNetworkOLEDPage(parent, "eth0", "/proc/net/route") {}

RixNetworkOLEDPage::RixNetworkOLEDPage(OLEDPage* parent, const std::string& interface,
                                       const std::string& routeFile)
    : ListOLEDPage(interface, {}, parent), interfaceName(interface), routeFile(routeFile) {}

void RixNetworkOLEDPage::readSettings() {
    std::string address, mask;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (struct ifaddrs* i = list; i; i = i->ifa_next) {
            // An entry may come without an address, so ifa_addr is tested before its family is
            // read.
            if (i->ifa_name && interfaceName == i->ifa_name && i->ifa_addr &&
                i->ifa_addr->sa_family == AF_INET) {
                address = Ipv4Text(i->ifa_addr);
                mask = Ipv4Text(i->ifa_netmask);
                break;
            }
        }
        freeifaddrs(list);
    } else {
        printf("Could not list network interfaces: %s\n", strerror(errno));
    }
    std::string gateway = DefaultGatewayFromRouteTable(routeFile, interfaceName);
    auto orDash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    lines = {"IP: " + orDash(address), "Mask: " + orDash(mask), "GW: " + orDash(gateway)};
}

void RixNetworkOLEDPage::displaying() {
    // Read before the base class displays, because that shows what is in lines.
    readSettings();
    ListOLEDPage::displaying();
}
