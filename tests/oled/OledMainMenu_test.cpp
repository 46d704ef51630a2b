// The main menu against a loopback server recording what the web interface
// would be asked; power commands go to a recording runner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../commands/tiny_http_server.h"
#include "OLEDPage.h"
#include "common.h"
#include "OledTestUtil.h"
#include "RixMainMenu.h"
#include "RixResetPages.h"
#include "RixStatusOLEDPage.h"

namespace {

using Lines = std::vector<std::string>;

// Joins the parts a menu test needs: the loopback server answers by path, the status page and the
// menu are both pointed at it, and power commands are appended to power instead of being run. A
// test sets mode or stats, calls open(), picks items with choose(), then compares webRequests()
// with what it expects. The members are built in the order declared, so the server must stay above
// status, whose constructor already asks for its URL.
struct MenuRig {
    TinyHttpServer server;
    RecordedPanel panel{2, false};
    std::string mode = "player";
    // One sound entry, one with a text id, an array for the count and null for the errors, and one
    // that is no object at all. The bridge page turns these into two rows, the second with blank
    // columns.
    std::string stats = R"({"universes":[{"id":1,"packetsReceived":345,"errors":0},
        {"id":"x","packetsReceived":[1],"errors":null}, 7]})";
    RixStatusOLEDPage status;
    // Not an owner: the constructor moves the menu into status, so this pointer is good only as
    // long as status lives.
    RixMainMenu* menu = nullptr;
    std::vector<std::vector<std::string>> power;

    // The network source is three fixed lambdas, so the status page shows the same whatever
    // interfaces the test machine has.
    MenuRig()
        : status(server.url("/rixd/status"),
                 StatusPageNetworkSource{[] { return std::string("h"); },
                                         [] { return std::vector<std::pair<std::string, std::string>>{}; },
                                         [](const std::string&) { return 0; }}) {
        // The responder reads mode and stats through this when a request comes in, so a test may
        // change either after the rig is built and the next request gets the new value.
        server.setResponder([this](const TinyHttpServer::Request& r) {
            TinyHttpServer::Reply reply;
            if (r.requestLine.find("/rixd/status") != std::string::npos) {
                reply.body = "{\"mode_name\":\"" + mode + "\",\"status_name\":\"idle\"}";
            } else if (r.requestLine.find("/api/playlists/playable") != std::string::npos) {
                // The number and the object are there to be passed over. "my show" has a space so
                // that its request shows the name being escaped.
                reply.body = R"(["Show A", 5, {"x":1}, "my show"])";
            } else if (r.requestLine.find("/rixd/e131stats") != std::string::npos) {
                reply.body = stats;
            }
            // A path that matches nothing above gets a default reply, and the server still records
            // the request.
            return reply;
        });
        std::string base = "http://127.0.0.1:" + std::to_string(server.port());
        auto m = std::make_unique<RixMainMenu>(&status, base, base);
        // Taken before the move on the next line, which leaves m empty.
        menu = m.get();
        status.setMainMenu(std::move(m));
        status.setWebUI(base);
        SetPowerRunner([this](const std::vector<std::string>& argv) { power.push_back(argv); });
    }
    // The runner set in the constructor captures this, so it has to be replaced before the rig is
    // gone; a later power command would otherwise write into a dead object.
    ~MenuRig() { SetPowerRunner({}); }

    // The order matters: the menu's items depend on the mode, and the status page only has the
    // mode once an iteration has fetched it.
    void open() {
        bool on = true;
        status.doIteration(on);  // learns the mode
        OLEDPage::SetCurrentPage(menu);
    }
    // Selects on whichever page is current, so calls can follow each other down through submenus.
    // It goes straight to itemSelected() with the item's text and leaves the cursor out of it. A
    // failed assertion here returns from choose() only, not from the test that called it.
    void choose(const std::string& item) {
        auto* page = dynamic_cast<MenuOLEDPage*>(OLEDPage::currentPage);
        ASSERT_NE(page, nullptr);
        page->itemSelected(item);
        // Done after itemSelected() has returned, since the page just left may be one that is
        // freed. Don't keep a pointer to an on-demand page across a choose() that leaves it.
        OLEDPage::ReleaseRetiredPages();
    }
    // Requests after the status ones: "METHOD path body".
    Lines webRequests() {
        Lines out;
        // Requests are numbered from 1. Status requests are skipped because each iteration of the
        // status page may add one, which would upset the expected lists.
        for (size_t i = 1; i <= server.count(); ++i) {
            auto r = server.waitForRequest(i, 100);
            if (r.requestLine.find("/rixd/status") != std::string::npos) continue;
            // Cuts the protocol off the end: "GET /api/playlists/stop HTTP/1.1" becomes "GET
            // /api/playlists/stop".
            std::string line = r.requestLine.substr(0, r.requestLine.rfind(" HTTP/"));
            out.push_back(r.body.empty() ? line : line + " " + r.body);
        }
        return out;
    }
};

// In this table "Network" is listed only where there are four-way buttons and the wired interface
// exists: the remote case fails on the interface, the player case on the buttons. The first item
// also changes with the mode, and a remote has neither playlists nor bridge stats.
TEST(OledMainMenu, ItemsByModeAndButtons) {
    struct Case {
        std::string mode;
        bool fourWay;
        std::string wired;
        Lines items;
    } cases[] = {
        {"bridge", true, "lo",
         {"Bridge Stats", "RIX Mode", "Network", "Tethering", "Testing", "Reboot", "Shutdown", "Reset",
          "About", "Back"}},
        {"remote", true, "nosuch0",
         {"RIX Mode", "Tethering", "Testing", "Reboot", "Shutdown", "Reset", "About", "Back"}},
        {"player", false, "lo",
         {"Start Playlist", "RIX Mode", "Tethering", "Testing", "Reboot", "Shutdown", "Reset", "About",
          "Back"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        MenuRig rig;
        rig.mode = c.mode;
        // A static flag shared by all pages, so it is set for each case before the menu is shown.
        OLEDPage::has4DirectionControls = c.fourWay;
        rig.menu->setWiredInterface(c.wired);
        rig.open();
        EXPECT_EQ(rig.menu->items(), c.items);
        EXPECT_EQ(rig.menu->cursorIndex(), 0);
    }
    // The flag outlives the rig, and tests run later in the same process would otherwise inherit
    // the last value set.
    OLEDPage::has4DirectionControls = false;
}

// Follows each choice to the page it ends on, and checks all the requests once at the end, in the
// order they were sent.
TEST(OledMainMenu, PlaylistsModeAndTetheringRequests) {
    MenuRig rig;
    rig.open();
    rig.choose("Start Playlist");
    auto* playlists = dynamic_cast<MenuOLEDPage*>(OLEDPage::currentPage);
    ASSERT_NE(playlists, nullptr);
    EXPECT_EQ(playlists->cursorIndex(), 0);
    rig.choose("my show");
    EXPECT_EQ(OLEDPage::currentPage, &rig.status);
    // Starting or stopping a playlist ends on the status page, so the menu has to be made current
    // again before the next choose().
    OLEDPage::SetCurrentPage(rig.menu);
    rig.choose("Start Playlist");
    rig.choose("-Stop Now-");
    OLEDPage::SetCurrentPage(rig.menu);
    rig.choose("Start Playlist");
    rig.choose("-Stop Gracefully-");

    OLEDPage::SetCurrentPage(rig.menu);
    rig.choose("RIX Mode");
    rig.choose("*Player");  // already a player: still set and restarted
    EXPECT_EQ(OLEDPage::currentPage, &rig.status);
    OLEDPage::SetCurrentPage(rig.menu);
    rig.choose("RIX Mode");
    // Leaves for the menu without a request: the list below has nothing between the restart and
    // the tethering setting.
    rig.choose(" Back");
    EXPECT_EQ(OLEDPage::currentPage, rig.menu);

    rig.choose("Tethering");
    rig.choose(" On");
    auto* prompt = dynamic_cast<RebootPromptPage*>(OLEDPage::currentPage);
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->cursorIndex(), 1);  // on "Cancel"
    // Cancelling runs no power command, yet the setting and the reboot flag are both among the
    // requests below, so the change is kept for a later reboot.
    prompt->doAction("Enter");
    EXPECT_EQ(OLEDPage::currentPage, rig.menu);
    OLEDPage::ReleaseRetiredPages();
    EXPECT_TRUE(rig.power.empty());

    // "Start Playlist" was opened three times and the list was fetched three times, so it is not
    // cached between visits.
    EXPECT_EQ(rig.webRequests(),
              (Lines{"GET /api/playlists/playable", "GET /api/playlist/my%20show/start",
                     "GET /api/playlists/playable", "GET /api/playlists/stop",
                     "GET /api/playlists/playable", "GET /api/playlists/stopgracefully",
                     "PUT /api/settings/rixMode player", "GET /api/system/rixd/restart",
                     "PUT /api/settings/EnableTethering 1", "PUT /api/settings/rebootFlag 1"}));
}

// Each power item is first cancelled and then confirmed, to show that only the second path reaches
// the runner.
TEST(OledMainMenu, PowerPromptsAboutAndNetwork) {
    MenuRig rig;
    rig.open();
    struct Case {
        const char* item;
        std::vector<std::string> argv;
        const char* message;
    } cases[] = {{"Reboot", {"/sbin/reboot"}, "text 4 17 1 Rebooting..."},
                 {"Shutdown", {"/sbin/shutdown", "-h", "now"}, "text 4 17 1 Shutdown..."}};
    for (const auto& c : cases) {
        size_t ran = rig.power.size();
        OLEDPage::SetCurrentPage(rig.menu);
        rig.choose(c.item);
        auto* prompt = dynamic_cast<PromptOLEDPage*>(OLEDPage::currentPage);
        ASSERT_NE(prompt, nullptr);
        prompt->doAction("Enter");  // "Cancel" first: back to the menu, nothing run
        EXPECT_EQ(OLEDPage::currentPage, rig.menu);
        EXPECT_EQ(rig.power.size(), ran);
        // The cancelled prompt may be freed here, which is why prompt is looked up again after the
        // next choose().
        OLEDPage::ReleaseRetiredPages();
        rig.choose(c.item);
        prompt = dynamic_cast<PromptOLEDPage*>(OLEDPage::currentPage);
        // The prompt starts on "Cancel"; with two choices, one step lands on the one that runs the
        // command.
        prompt->doAction("Up");
        prompt->doAction("Enter");
        // With no current page left, nothing draws over the message, which is all the last frame
        // holds.
        EXPECT_EQ(OLEDPage::currentPage, nullptr);
        EXPECT_EQ(rig.power.back(), c.argv);
        EXPECT_EQ(rig.panel.lastPrimitives(), Lines{c.message});
        OLEDPage::ReleaseRetiredPages();
    }
    EXPECT_EQ(rig.power.size(), 2u);

    OLEDPage::SetCurrentPage(rig.menu);
    rig.choose("About");
    OLEDPage* about = OLEDPage::currentPage;
    EXPECT_EQ(rig.panel.lastPrimitives()[0], "text 0 0 1 About RIX");
    OLEDPage::SetCurrentPage(rig.menu);
    rig.choose("About");
    // The second visit must bring back the same page object, even though choose() has released
    // retired pages in between. The network page is held to the same rule below.
    EXPECT_EQ(OLEDPage::currentPage, about);
    OLEDPage::SetCurrentPage(rig.menu);
    rig.choose("Network");
    OLEDPage* network = OLEDPage::currentPage;
    OLEDPage::SetCurrentPage(rig.menu);
    rig.choose("Network");
    EXPECT_EQ(OLEDPage::currentPage, network);
    OLEDPage::SetCurrentPage(rig.menu);
    rig.choose("Back");
    EXPECT_EQ(OLEDPage::currentPage, &rig.status);
}

TEST(OledMainMenu, ResetAreasAndBridgeStats) {
    MenuRig rig;
    rig.mode = "bridge";
    rig.open();
    rig.choose("Bridge Stats");
    auto* stats = dynamic_cast<BridgeStatsPage*>(OLEDPage::currentPage);
    ASSERT_NE(stats, nullptr);
    // The array and the null leave their columns blank, and the bare 7 gives no row, so three
    // entries make two rows under the heading.
    EXPECT_EQ(stats->getLines(), (Lines{"Univ    Pckts  Err", "1:      345    0", "x:             "}));
    EXPECT_EQ(stats->getLines()[1].size(), 16u);
    rig.stats = "not json";
    bool on = true;
    // A reply that can't be parsed reports no change and leaves the old rows standing, rather than
    // emptying the page.
    EXPECT_FALSE(stats->doIteration(on));
    EXPECT_EQ(stats->getLines().size(), 3u);  // kept
    stats->doAction("Back");
    EXPECT_EQ(OLEDPage::currentPage, rig.menu);
    OLEDPage::ReleaseRetiredPages();

    struct Case {
        // The text must carry the mark the item has at that moment: two spaces while unselected,
        // "* " once selected. The dashed separator is accepted and changes nothing.
        Lines picks;  // selections before "Perform Reset" and "Yes"
        std::string request;  // "" none
    } cases[] = {
        {{"All"}, "GET /resetConfig.php?areas=networking,config,channeloutputs,settings,sequences,"
                  "media,playlists,schedule"},
        {{"  Media", "* Media"}, ""},  // twice: unselected again
        {{"  Networking", "  Configuration", "-------------"}, "GET /resetConfig.php?areas=networking,config"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        // The server keeps every request since the rig was built, so each case is judged by how
        // many it adds.
        size_t before = rig.webRequests().size();
        OLEDPage::SetCurrentPage(rig.menu);
        rig.choose("Reset");
        auto* reset = dynamic_cast<ResetPage*>(OLEDPage::currentPage);
        ASSERT_NE(reset, nullptr);
        // Called on the page itself, not through choose(), so no release can free it while the
        // picks go on.
        for (const auto& p : c.picks) reset->itemSelected(p);
        reset->itemSelected("Perform Reset");
        auto* prompt = dynamic_cast<PromptOLEDPage*>(OLEDPage::currentPage);
        ASSERT_NE(prompt, nullptr);
        EXPECT_EQ(prompt->cursorIndex(), 0);  // "No"
        // From "No" to "Yes". Even then, a case with no area selected sends nothing.
        prompt->doAction("Down");
        prompt->doAction("Enter");
        EXPECT_EQ(OLEDPage::currentPage, rig.menu);
        OLEDPage::ReleaseRetiredPages();
        Lines after = rig.webRequests();
        if (c.request.empty()) {
            EXPECT_EQ(after.size(), before);
        } else {
            ASSERT_EQ(after.size(), before + 1);
            EXPECT_EQ(after.back(), c.request);
        }
    }
    // "No" returns to the menu, nothing sent.
    size_t before = rig.webRequests().size();
    // The last case ended on the menu, so it can be used at once.
    rig.choose("Reset");
    auto* reset = dynamic_cast<ResetPage*>(OLEDPage::currentPage);
    reset->itemSelected("All");
    reset->itemSelected("Perform Reset");
    OLEDPage::currentPage->doAction("Enter");
    EXPECT_EQ(OLEDPage::currentPage, rig.menu);
    EXPECT_EQ(rig.webRequests().size(), before);
}

// The test-mode requests sent so far, parsed.
std::vector<Json::Value> TestRequests(MenuRig& rig) {
    std::vector<Json::Value> out;
    for (size_t i = 1; i <= rig.server.count(); ++i) {
        auto r = rig.server.waitForRequest(i, 100);
        // rfind() with position 0 looks only at the start of the line, so this keeps the POSTs to
        // that one path.
        if (r.requestLine.rfind("POST /api/testmode ", 0) != 0) continue;
        Json::Value v;
        EXPECT_TRUE(LoadJsonFromString(r.body, v)) << r.body;
        EXPECT_EQ(r.body.find('\n'), std::string::npos) << "compact";
        out.push_back(v);
    }
    return out;
}

TEST(OledTestPatterns, ButtonsAndTheTestingMenu) {
    MenuRig rig;
    // "Test" and "Test/Down" both step to the next pattern. There are four patterns and then off,
    // so the sixth press is back at the first.
    for (int i = 0; i < 6; ++i) rig.status.doAction(i % 2 ? "Test/Down" : "Test");
    auto sent = TestRequests(rig);
    ASSERT_EQ(sent.size(), 6u);
    const char* subModes[] = {"RGBCycle-RGB", "RGBCycle-RGBAN", "RGBChase-RGB", "RGBChase-RGBAN", "",
                              "RGBCycle-RGB"};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(sent[i]["cycleMS"].asInt(), 500);
        EXPECT_EQ(sent[i]["channelSet"].asString(), "1-1048576");
        EXPECT_EQ(sent[i]["channelSetType"].asString(), "channelRange");
        EXPECT_EQ(sent[i]["subMode"].asString(), subModes[i]);
        EXPECT_EQ(sent[i]["enabled"].asInt(), i == 4 ? 0 : 1);
    }
    EXPECT_EQ(sent[4]["mode"].asString(), "SingleChase");
    EXPECT_EQ(sent[4]["chaseSize"].asInt(), 3);
    EXPECT_EQ(sent[4]["chaseValue"].asInt(), 255);
    EXPECT_EQ(sent[0]["colorPattern"].asString(), "FF000000FF000000FF");
    EXPECT_EQ(sent[1]["colorPattern"].asString(), "FF000000FF000000FFFFFFFF000000");

    // Each press halves the speed and sends the current pattern again: 500, 250, 125, then 62 is
    // raised to the floor of 100.
    for (int i = 0; i < 3; ++i) rig.status.doAction("Down");
    sent = TestRequests(rig);
    ASSERT_EQ(sent.size(), 9u);
    EXPECT_EQ(sent[6]["cycleMS"].asInt(), 250);
    EXPECT_EQ(sent[7]["cycleMS"].asInt(), 125);
    EXPECT_EQ(sent[8]["cycleMS"].asInt(), 100);
    EXPECT_EQ(sent[8]["subMode"].asString(), "RGBCycle-RGB");
    // From 100, 24 doublings give 1677721600; a 25th would be 3355443200, beyond a 32-bit int, so
    // the remaining six presses leave the value alone.
    for (int i = 0; i < 30; ++i) rig.status.doAction("Up");
    EXPECT_EQ(rig.status.getTestSpeed(), 100 << 24);  // the next doubling would not fit

    // Four more presses reach "Off": then Up and Down send nothing.
    for (int i = 0; i < 4; ++i) rig.status.doAction("Test");
    // The stepping stood at pattern 1, and 1 + 4 = 5 wraps to 0, which is off.
    EXPECT_EQ(rig.status.getCurrentTest(), 0);
    size_t before = TestRequests(rig).size();
    rig.status.doAction("Up");
    rig.status.doAction("Down");
    EXPECT_EQ(TestRequests(rig).size(), before);
    // An unknown name is refused before anything is sent.
    EXPECT_FALSE(rig.status.runTest("Purple"));
    EXPECT_EQ(TestRequests(rig).size(), before);

    // The Testing menu: the current speed, the stepping left alone.
    rig.open();
    rig.choose("Testing");
    OLEDPage* testing = OLEDPage::currentPage;
    rig.choose("White");
    // Picking a pattern stays on the page so that another can be tried; only "Off" goes back to
    // the menu.
    EXPECT_EQ(OLEDPage::currentPage, testing);
    rig.choose("R-G-B-W Chase");
    rig.choose("Off");
    EXPECT_EQ(OLEDPage::currentPage, rig.menu);
    sent = TestRequests(rig);
    ASSERT_EQ(sent.size(), before + 3);
    const auto& white = sent[before];
    EXPECT_EQ(white["mode"].asString(), "RGBFill");
    // 765 is 3 x 255, all three colours full on.
    EXPECT_EQ(white["color1"].asInt() + white["color2"].asInt() + white["color3"].asInt(), 765);
    // By now the speed is 500 again, not the 100 << 24 reached above.
    EXPECT_EQ(white["cycleMS"].asInt(), 500);
    EXPECT_EQ(sent[before + 1]["subMode"].asString(), "RGBChase-RGBA");
    EXPECT_EQ(rig.status.getCurrentTest(), 0);
}

}  // namespace
