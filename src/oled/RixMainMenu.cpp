/*
 * Builds the main menu and the pages opened from it. A chosen item either shows a submenu or
 * prompt, or reuses a page the menu owns. Submenu callbacks send requests to the web interface and
 * then pick the next page; they run on the calling thread, so the display waits for each answer or
 * time-out. Reboot and shutdown prompts run a system command instead. Pages made for one visit are
 * marked autoDelete, while the network and about pages are kept in the menu's own pointers.
 */
#include "RixMainMenu.h"

#include <curl/curl.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdio>

#include "OledHttp.h"
#include "RixNetworkOLEDPage.h"
#include "RixResetPages.h"
#include "RixStatusOLEDPage.h"
#include "SysRoot.h"
#include "common.h"
#include "settings.h"

namespace {
constexpr long kListTimeoutMs = 10000;
constexpr long kCommandTimeoutMs = 1000;
constexpr long kPutTimeoutMs = 30000;
constexpr size_t kMaxPlaylists = 200;

// Holds the replacement for running power commands; while it is empty, RunPowerCommand() starts
// the program itself.
PowerRunner& Runner() {
    static PowerRunner runner;
    return runner;
}

// Clears the current page first, so the message belongs to no page. A prompt calling this is at
// most retired, not freed, and may safely finish its own method.
void ShowMessage(const std::string& text) {
    OLEDPage::SetCurrentPage(nullptr);
    OLEDPage::clearDisplay();
    OLEDPage::printString(4, 17, text, true);
    OLEDPage::flushDisplay();
}
}  // namespace

void SetPowerRunner(PowerRunner runner) { Runner() = std::move(runner); }

void RunPowerCommand(const std::vector<std::string>& argv) {
    if (Runner()) {
        Runner()(argv);
        return;
    }
    // Asks the kernel to write out cached file data before the system goes down. A runner that was
    // set takes over before this point and gets only the argument list.
    sync();
    ProgramRun run;
    run.timeoutMs = 60000;
    if (!RunProgram(argv, run)) {
        printf("%s did not run\n", argv.empty() ? "" : argv[0].c_str());
    }
}

RebootPromptPage::RebootPromptPage(OLEDPage* parent)
    : RebootPromptPage(parent, "Reboot?", "Reboot RIXD?", "") {}

RebootPromptPage::RebootPromptPage(OLEDPage* parent, const std::string& title,
                                   const std::string& line1, const std::string& line2)
    : PromptOLEDPage(title, line1, line2, {"OK", "Cancel"}), parent(parent) {}

// Overrides the base handler, so no callback is involved. Every choice but "Cancel" reboots, so a
// further choice would need its own branch. The base page starts the cursor on "Cancel".
void RebootPromptPage::ItemSelected(const std::string& choice) {
    if (choice == "Cancel") {
        SetCurrentPage(parent);
        return;
    }
    ShowMessage("Rebooting...");
    RunPowerCommand({"/sbin/reboot"});
}

ShutdownPromptPage::ShutdownPromptPage(OLEDPage* parent)
    : PromptOLEDPage("Shutdown?", "Shutdown RIXD?", "", {"OK", "Cancel"}), parent(parent) {}

void ShutdownPromptPage::ItemSelected(const std::string& choice) {
    if (choice == "Cancel") {
        SetCurrentPage(parent);
        return;
    }
    ShowMessage("Shutdown...");
    RunPowerCommand({"/sbin/shutdown", "-h", "now"});
}

RixMainMenu::RixMainMenu(RixStatusOLEDPage* statusPage, const std::string& webui,
                         const std::string& rixd)
    : MenuOLEDPage("Main Menu",
                   {"RIX Mode", "Tethering", "Testing", "Reboot", "Shutdown", "Reset", "About", "Back"},
                   statusPage),
      statusPage(statusPage),
      webui(webui),
      rixd(rixd) {}

RixMainMenu::~RixMainMenu() = default;

// Rebuilds the items on each showing, because the mode and the wired interface can change in
// between. This has to happen before the base call, which resets the cursor and draws. The list
// given to the constructor is replaced here.
void RixMainMenu::displaying() {
    const std::string& mode = statusPage->getCurrentMode();
    lines.clear();
    if (mode == "Bridge") {
        lines.push_back("Bridge Stats");
    } else if (mode != "Remote") {
        lines.push_back("Start Playlist");
    }
    lines.push_back("RIX Mode");
    // if_nametoindex() returns 0 when no interface has that name, which hides the item.
    if (has4DirectionControls && if_nametoindex(wiredInterface.c_str()) != 0) {
        lines.push_back("Network");
    }
    for (const char* i : {"Tethering", "Testing", "Reboot", "Shutdown", "Reset", "About", "Back"}) {
        lines.push_back(i);
    }
    MenuOLEDPage::displaying();
}

// Fetches the list before making the menu, waiting up to 10 seconds. If the answer is no JSON
// array, it returns and the current page stays.
void RixMainMenu::showPlaylists() {
    Json::Value list;
    if (!LoadJsonFromString(OledHttpRequest("GET", webui + "/api/playlists/playable", "", kListTimeoutMs), list) ||
        !list.isArray()) {
        return;
    }
    std::vector<std::string> items{"-Stop Now-", "-Stop Gracefully-"};
    for (const auto& name : list) {
        // The 2 accounts for the two stop entries already in the list, so up to 200 names are
        // taken; "Back" is added afterwards.
        if (name.isString() && items.size() < kMaxPlaylists + 2) {
            items.push_back(name.asString());
        }
    }
    items.push_back("Back");
    std::string base = webui;
    RixStatusOLEDPage* home = statusPage;
    // The callback runs long after this method has returned, so it captures copies and no
    // references to locals. The "Back" item leads to the status page, while the Back action uses
    // the parent and returns to this menu.
    auto* menu = new MenuOLEDPage("Playlist", items, [base, home](const std::string& item) {
        if (item == "-Stop Now-") {
            OledHttpRequest("GET", base + "/api/playlists/stop", "", kCommandTimeoutMs);
        } else if (item == "-Stop Gracefully-") {
            OledHttpRequest("GET", base + "/api/playlists/stopgracefully", "", kCommandTimeoutMs);
        } else if (item != "Back") {
            // Percent-encoding keeps a name within one path segment: "My Show" becomes "My%20Show"
            // and a slash becomes "%2F". The result belongs to libcurl and needs curl_free().
            char* escaped = curl_easy_escape(nullptr, item.c_str(), (int)item.size());
            if (escaped) {
                OledHttpRequest("GET", base + "/api/playlist/" + escaped + "/start", "", kCommandTimeoutMs);
                curl_free(escaped);
            }
        }
        SetCurrentPage(home);
    }, this);
    menu->autoDelete = true;
    SetCurrentPage(menu);
}

void RixMainMenu::showModes() {
    // The first character of each item is a marker column, a space or '*' for the present mode.
    // That is why the callback compares with " Back" and drops one character before reading the
    // name. Any mode other than "Remote" marks Player.
    std::vector<std::string> items{" Player", " Remote", " Back"};
    items[statusPage->getCurrentMode() == "Remote" ? 1 : 0][0] = '*';
    std::string base = webui;
    RixStatusOLEDPage* home = statusPage;
    RixMainMenu* self = this;
    auto* menu = new MenuOLEDPage("RIXD Mode", items, [base, home, self](const std::string& item) {
        if (item == " Back") {
            SetCurrentPage(self);
            return;
        }
        std::string value = item.substr(1) == "Remote" ? "remote" : "player";
        // The setting is stored before the restart is requested, so that the restarted daemon can
        // pick it up. The answers are not examined; the status page follows either way.
        OledHttpRequest("PUT", base + "/api/settings/rixMode", value, kPutTimeoutMs);
        OledHttpRequest("GET", base + "/api/system/rixd/restart", "", kListTimeoutMs);
        SetCurrentPage(home);
    }, this);
    menu->autoDelete = true;
    SetCurrentPage(menu);
}

void RixMainMenu::showTethering() {
    // The order is tied to the stored values: Automatic is 0, On is 1, Off is 2, and the setting
    // serves directly as the index. A value outside 0 to 2 marks nothing.
    std::vector<std::string> items{" Automatic", " On", " Off", " Back"};
    int setting = getSettingInt("EnableTethering", 0);
    if (setting >= 0 && setting <= 2) {
        items[setting][0] = '*';
    }
    std::string base = webui;
    RixMainMenu* self = this;
    auto* menu = new MenuOLEDPage("Tethering", items, [base, self](const std::string& item) {
        if (item == " Back") {
            SetCurrentPage(self);
            return;
        }
        std::string name = item.substr(1);
        std::string value = name == "On" ? "1" : name == "Off" ? "2" : "0";
        OledHttpRequest("PUT", base + "/api/settings/EnableTethering", value, kPutTimeoutMs);
        OledHttpRequest("PUT", base + "/api/settings/rebootFlag", "1", kPutTimeoutMs);
        // Opening the prompt retires this submenu while its callback is still running; it is freed
        // only by a later ReleaseRetiredPages(). Cancel in the prompt returns to the main menu.
        auto* prompt = new RebootPromptPage(self, "Reboot?", "Reboot Required", "Reboot RIXD?");
        prompt->autoDelete = true;
        SetCurrentPage(prompt);
    }, this);
    menu->autoDelete = true;
    SetCurrentPage(menu);
}

void RixMainMenu::showTesting() {
    RixStatusOLEDPage* home = statusPage;
    RixMainMenu* self = this;
    auto* menu = new MenuOLEDPage(
        "Test",
        {"Off", "White", "Red", "Green", "Blue", "R-G-B Cycle", "R-G-B-W Cycle", "R-G-B-W-N Cycle",
         "R-G-B Chase", "R-G-B-W Chase", "R-G-B-W-N Chase", "Back"},
        [home, self](const std::string& item) {
            if (item == "Back") {
                SetCurrentPage(self);
                return;
            }
            // After a pattern starts, the submenu stays open so another can be tried. "Off" also
            // goes to runTest() and then returns to the main menu.
            home->runTest(item);
            if (item == "Off") {
                SetCurrentPage(self);
            }
        },
        this);
    menu->autoDelete = true;
    SetCurrentPage(menu);
}

// Items are matched by their text, so a label changed in displaying() must be changed here as
// well. Unknown text returns false and leaves the page as it is.
bool RixMainMenu::itemSelected(const std::string& item) {
    if (item == "Back") {
        SetCurrentPage(statusPage);
    } else if (item == "Bridge Stats") {
        SetCurrentPage(new BridgeStatsPage(this, rixd));  // marked autoDelete
    } else if (item == "Reset") {
        SetCurrentPage(new ResetPage(this, webui));  // marked autoDelete
    } else if (item == "Start Playlist") {
        showPlaylists();
    } else if (item == "RIX Mode") {
        showModes();
    } else if (item == "Network") {
        // Created on first use and then kept. The unique_ptr owns this page, so it must not be
        // marked autoDelete, or it would be freed twice.
        if (!networkPage) {
            networkPage = std::make_unique<RixNetworkOLEDPage>(this);
        }
        SetCurrentPage(networkPage.get());
    } else if (item == "Tethering") {
        showTethering();
    } else if (item == "Testing") {
        showTesting();
    } else if (item == "Reboot") {
        auto* p = new RebootPromptPage(this);
        p->autoDelete = true;
        SetCurrentPage(p);
    } else if (item == "Shutdown") {
        auto* p = new ShutdownPromptPage(this);
        p->autoDelete = true;
        SetCurrentPage(p);
    } else if (item == "About") {
        // Also kept by the menu, so the version and branch text is put together once, at the first
        // visit.
        if (!aboutPage) {
            aboutPage = std::make_unique<ListOLEDPage>(
                "About RIX",
                std::vector<std::string>{std::string("Version: ") + getRixMajorVersion() + "." +
                                             getRixMinorVersion(),
                                         std::string("Branch: ") + getRixBranch()},
                this);
        }
        SetCurrentPage(aboutPage.get());
    } else {
        return false;
    }
    return true;
}
