#pragma once
/*
 * The network page of the main menu: the wired interface's address, mask
 * and default gateway, one a line.
 */

#include <string>

#include "OLEDPage.h"

class RixNetworkOLEDPage : public ListOLEDPage {
public:
    explicit RixNetworkOLEDPage(OLEDPage* parent);
    // Another interface and routing table (tests).
    RixNetworkOLEDPage(OLEDPage* parent, const std::string& interface, const std::string& routeFile);

    void displaying() override;

private:
    void readSettings();

    std::string interfaceName;
    std::string routeFile;
};

// The default gateway of `interface` in a "/proc/net/route" table, or "".
std::string DefaultGatewayFromRouteTable(const std::string& routeFile, const std::string& interface);
