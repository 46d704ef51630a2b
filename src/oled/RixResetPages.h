#pragma once
// Pages the main menu opens for bridge mode and resets: the network-input
// packet counts per universe, and the menu that resets chosen areas of the
// configuration through the web interface.

#include <string>

#include "OLEDPage.h"

class BridgeStatsPage : public ListOLEDPage {
public:
    // `rixd`: the daemon's API base ("http://127.0.0.1:32322").
    BridgeStatsPage(OLEDPage* parent, const std::string& rixd);
    void displaying() override;
    bool doIteration(bool& displayOn) override;

    const std::vector<std::string>& getLines() const { return lines; }

private:
    bool refresh();
    std::string rixd;
};

class ResetPage : public MenuOLEDPage {
public:
    // `webui`: the web interface's base URL.
    ResetPage(OLEDPage* parent, const std::string& webui);
    bool itemSelected(const std::string& item) override;
    void performReset();

    const std::vector<std::string>& items() const { return lines; }

private:
    std::string webui;
};
