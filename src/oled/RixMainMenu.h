#pragma once
/*
 * The main menu the status page opens: playlists, the daemon's mode,
 * tethering, the network and About pages and the power prompts. Changes go
 * to the web user interface's local API; power commands go through a
 * runner (argument vectors, no shell).
 */

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OLEDPage.h"

class RixStatusOLEDPage;

// Runs a power command ("/sbin/reboot", ...). The default starts it without
// a shell; with --frames it is only written down.
using PowerRunner = std::function<void(const std::vector<std::string>&)>;
void SetPowerRunner(PowerRunner runner);
void RunPowerCommand(const std::vector<std::string>& argv);

class RebootPromptPage : public PromptOLEDPage {
public:
    explicit RebootPromptPage(OLEDPage* parent);
    RebootPromptPage(OLEDPage* parent, const std::string& title, const std::string& line1,
                     const std::string& line2);
    void ItemSelected(const std::string& choice) override;

private:
    OLEDPage* parent;
};

class ShutdownPromptPage : public PromptOLEDPage {
public:
    explicit ShutdownPromptPage(OLEDPage* parent);
    void ItemSelected(const std::string& choice) override;

private:
    OLEDPage* parent;
};

class RixMainMenu : public MenuOLEDPage {
public:
    // `webui`: the web interface's base URL ("http://127.0.0.1"); `rixd`: the
    // daemon's API ("http://127.0.0.1:32322").
    RixMainMenu(RixStatusOLEDPage* statusPage, const std::string& webui,
                const std::string& rixd = "http://127.0.0.1:32322");
    ~RixMainMenu() override;

    void displaying() override;
    bool itemSelected(const std::string& item) override;

    const std::vector<std::string>& items() const { return lines; }
    void setWiredInterface(const std::string& name) { wiredInterface = name; }  // tests

private:
    void showPlaylists();
    void showModes();
    void showTethering();
    void showTesting();

    std::unique_ptr<OLEDPage> aboutPage;
    std::unique_ptr<OLEDPage> networkPage;  // made once, like About
    RixStatusOLEDPage* statusPage;
    std::string webui;
    std::string rixd;
    std::string wiredInterface = "eth0";
};
