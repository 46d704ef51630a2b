// Menus, lists, prompts and the page system's ownership of on-demand pages,
// read back from the recorded frames' drawing calls.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "OLEDPage.h"
#include "OledTestUtil.h"
#include "RixNetworkOLEDPage.h"

namespace {

using Lines = std::vector<std::string>;

// A parent for the other pages to return to. It draws nothing, so after a return the panel's last
// frame is still that of the page that was left.
struct Home : public OLEDPage {
    int shown = 0;
    void displaying() override { ++shown; }
};

// Drives one menu through its whole range and reads the result from the drawing calls, so both the
// cursor and the visible window are checked.
TEST(OledPages, MenuCursorScrollAndSelection) {
    RecordedPanel panel(1, false);  // 32 rows: two items fit under the title
    Home home;
    Lines chosen;
    MenuOLEDPage menu("Main", {"Status", "Playlists", "Testing", "Reboot"},
                      [&](const std::string& item) { chosen.push_back(item); }, &home);
    OLEDPage::SetCurrentPage(&menu);
    // Rows are 8 pixels high from y 11: two end at 27, a third would end at 35, past the 32 rows.
    // The "v" at the right of the last row says that more items follow. The item on the bar is
    // drawn in colour 0 so that it shows against the fill.
    EXPECT_EQ(panel.lastPrimitives(),
              (Lines{"text 0 0 1 Main", "line 0 9 127 9 1", "fill 0 11 128 8 1",
                     "text 0 11 0 Status", "text 0 19 1 Playlists", "text 122 19 1 v"}));

    struct Step {
        const char* action;
        int cursor;
        Lines items;  // the two rows shown, the cursor's on the bar
    } steps[] = {
        {"Down", 1, {"text 0 11 1 Status", "text 0 19 0 Playlists"}},
        {"Test/Down", 2, {"text 0 11 1 Playlists", "text 0 19 0 Testing"}},
        {"Down", 3, {"text 0 11 1 Testing", "text 0 19 0 Reboot"}},
        {"Down", 0, {"text 0 11 0 Status", "text 0 19 1 Playlists"}},   // wraps
        {"Up", 3, {"text 0 11 1 Testing", "text 0 19 0 Reboot"}},       // wraps back
        {"Up", 2, {"text 0 11 0 Testing", "text 0 19 1 Reboot"}},
    };
    // The window moves only when the cursor would leave it. In the last step the cursor goes from
    // 3 to 2 while items 2 and 3 stay in view, so just the bar moves.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.action);
        EXPECT_TRUE(menu.doAction(s.action));
        EXPECT_EQ(menu.cursorIndex(), s.cursor);
        Lines texts;
        // Keeps the item rows at y 11 and 19. The title is at y 0 and the arrows at x 122, so
        // neither starts with "text 0 1".
        for (const auto& p : panel.lastPrimitives())
            if (p.rfind("text 0 1", 0) == 0) texts.push_back(p);
        EXPECT_EQ(texts, s.items);
    }
    menu.doAction("Enter");
    EXPECT_EQ(chosen, Lines{"Testing"});
    // A redraw keeps the cursor; showing the menu again starts at the top.
    menu.display();
    EXPECT_EQ(menu.cursorIndex(), 2);
    OLEDPage::SetCurrentPage(&home);
    OLEDPage::SetCurrentPage(&menu);
    EXPECT_EQ(menu.cursorIndex(), 0);
    EXPECT_TRUE(menu.doAction("Back"));
    EXPECT_EQ(OLEDPage::currentPage, &home);
    // An action the menu has no use for returns false, so the caller can tell it was not handled.
    EXPECT_FALSE(menu.doAction("Left"));
    panel.decodeAndCompare();
}

// With no items the cursor has nowhere to go and nothing to select, but the actions still count as
// handled.
TEST(OledPages, EmptyMenuAndBaseSelection) {
    RecordedPanel panel(2, false);
    MenuOLEDPage empty("Nothing", {}, nullptr);
    OLEDPage::SetCurrentPage(&empty);
    for (const char* a : {"Down", "Up", "Enter", "Back"}) EXPECT_TRUE(empty.doAction(a));
    EXPECT_EQ(OLEDPage::currentPage, &empty);  // no parent: stays
    MenuOLEDPage plain("Plain", {"a"}, nullptr);
    EXPECT_FALSE(plain.itemSelected("a"));  // no callback
}

// Three lines in two rows leave a single scroll step, and unlike a menu the list stops at its ends
// instead of wrapping.
TEST(OledPages, ListScrollsAndReturns) {
    RecordedPanel panel(1, false);
    Home home;
    ListOLEDPage list("Stats", {"one", "two", "three"}, &home);
    OLEDPage::SetCurrentPage(&list);
    EXPECT_EQ(panel.lastPrimitives(), (Lines{"text 0 0 1 Stats", "line 0 9 127 9 1",
                                            "text 0 11 1 one", "text 0 19 1 two", "text 122 19 1 v"}));
    list.doAction("Down");
    list.doAction("Down");  // at the end: stays
    // The arrow has moved to the first row and points up: there is a line above and none below.
    EXPECT_EQ(panel.lastPrimitives(), (Lines{"text 0 0 1 Stats", "line 0 9 127 9 1",
                                            "text 0 11 1 two", "text 0 19 1 three", "text 122 11 1 ^"}));
    list.doAction("Up");
    EXPECT_EQ(panel.lastPrimitives()[2], "text 0 11 1 one");
    // A list has nothing to select, so "Enter" leaves it just as "Back" does.
    for (const char* a : {"Back", "Enter"}) {
        OLEDPage::SetCurrentPage(&list);
        EXPECT_TRUE(list.doAction(a));
        EXPECT_EQ(OLEDPage::currentPage, &home) << a;
    }
}

TEST(OledPages, PromptStartsOnTheHarmlessChoice) {
    RecordedPanel panel(2, false);
    struct Case {
        Lines choices;
        // Index of the choice the prompt starts on: "No" or "Cancel" wherever it stands, otherwise
        // the first.
        int first;
    } cases[] = {{{"Yes", "No"}, 1}, {{"OK", "Cancel"}, 1}, {{"A", "B"}, 0}};
    for (const auto& c : cases) {
        Lines chosen;
        PromptOLEDPage prompt("Reboot?", "Reboot RIX?", "", c.choices,
                              [&](const std::string& s) { chosen.push_back(s); });
        OLEDPage::SetCurrentPage(&prompt);
        EXPECT_EQ(prompt.cursorIndex(), c.first);
        prompt.doAction("Enter");
        EXPECT_EQ(chosen, Lines{c.choices[c.first]});
        prompt.doAction("Down");
        prompt.doAction("Enter");
        // Down from the second choice wraps to the first: (1 + 1) % 2 is 0.
        EXPECT_EQ(chosen.back(), c.choices[(c.first + 1) % 2]);
        prompt.doAction("Up");
        EXPECT_EQ(prompt.cursorIndex(), c.first);
        // The prompt lives on this loop's stack, so it must stop being the current page before the
        // iteration ends, or the page system would hold a dangling pointer.
        OLEDPage::SetCurrentPage(nullptr);
    }
    PromptOLEDPage prompt("Reset RIX?", "Reset RIX?", "", {"No", "Yes"});
    OLEDPage::SetCurrentPage(&prompt);
    // The empty second line is still drawn, as a text call with nothing in it. The choices take
    // the bottom row, y 56 to 63, with the bar under "No" only.
    EXPECT_EQ(panel.lastPrimitives(),
              (Lines{"text 0 0 1 Reset RIX?", "line 0 9 127 9 1", "text 0 11 1 Reset RIX?",
                     "text 0 19 1 ", "fill 0 56 14 8 1", "text 1 56 0 No", "text 21 56 1 Yes"}));
    panel.decodeAndCompare();
}

// Counts its living objects, so a test can see exactly when the page system deletes one. The
// destructor also runs when the page is deleted through a base pointer.
struct Counted : public MenuOLEDPage {
    static int alive;
    explicit Counted(OLEDPage* parent) : MenuOLEDPage("Sub", {"x"}, parent) { ++alive; }
    ~Counted() override { --alive; }
};
int Counted::alive = 0;

// Follows two pages from new to release. Once autoDelete is set and the page has been shown, the
// page system deletes it, and the test must not.
TEST(OledPages, OnDemandPagesAreFreedOnceLeft) {
    RecordedPanel panel(2, false);
    Home home;
    auto* sub = new Counted(&home);
    sub->autoDelete = true;
    OLEDPage::SetCurrentPage(sub);
    // Releasing frees pages that have been left, never the one on display.
    OLEDPage::ReleaseRetiredPages();  // current: kept
    EXPECT_EQ(Counted::alive, 1);
    // A prompt's callback runs while the page it returns to must still live.
    auto* prompt = new PromptOLEDPage("Sure?", "", "", {"No", "Yes"},
                                      [&](const std::string&) { OLEDPage::SetCurrentPage(sub); });
    prompt->autoDelete = true;
    OLEDPage::SetCurrentPage(prompt);
    // The prompt is still inside its own doAction() when its callback changes the page. Deleting
    // it there would destroy the object under its running method, so it is only retired. sub was
    // left for the prompt but is current again, so it has to survive.
    prompt->doAction("Enter");  // back to sub, the prompt retired, not freed yet
    EXPECT_EQ(OLEDPage::currentPage, sub);
    EXPECT_EQ(Counted::alive, 1);
    // The same holds for sub, which leaves itself from within its own action and is freed by the
    // release below.
    sub->doAction("Back");
    EXPECT_EQ(OLEDPage::currentPage, &home);
    OLEDPage::ReleaseRetiredPages();  // frees both; LeakSanitizer checks the prompt
    EXPECT_EQ(Counted::alive, 0);
}

TEST(OledPages, NetworkPageShowsAddressMaskGateway) {
    RecordedPanel panel(2, false);
    std::string route = panel.dir + "/route";
    {
        // The inner block closes the stream, so the table is completely on disk before it is read.
        std::ofstream out(route);
        out << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
            << "eth9\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\n"
            << "lo\t0000007F\t00000000\t0001\t0\t0\t0\t000000FF\n"
            << "lo\t00000000\tzz\t0003\t0\t0\t0\t00000000\n"
            << "lo\t00000000\t0102000A\t0003\t0\t0\t0\t00000000\n";
    }
    // Addresses in the table are hex with the lowest byte first: 0102000A reads backwards as 0A 00
    // 02 01, which is 10.0.2.1. Of the three "lo" rows the first has a destination, so it is no
    // default route, and the second has an unreadable gateway and is passed over.
    EXPECT_EQ(DefaultGatewayFromRouteTable(route, "lo"), "10.0.2.1");
    EXPECT_EQ(DefaultGatewayFromRouteTable(route, "eth9"), "192.168.1.1");
    // An interface without a row and a file that can't be opened both give an empty string, not an
    // error.
    EXPECT_EQ(DefaultGatewayFromRouteTable(route, "none"), "");
    EXPECT_EQ(DefaultGatewayFromRouteTable(panel.dir + "/missing", "lo"), "");

    Home home;
    // Address and mask are those of the machine's real loopback interface; only the gateway comes
    // from the file written above.
    RixNetworkOLEDPage page(&home, "lo", route);
    OLEDPage::SetCurrentPage(&page);
    EXPECT_EQ(panel.lastPrimitives(),
              (Lines{"text 0 0 1 lo", "line 0 9 127 9 1", "text 0 11 1 IP: 127.0.0.1",
                     "text 0 19 1 Mask: 255.0.0.0", "text 0 27 1 GW: 10.0.2.1"}));
    page.doAction("Back");
    EXPECT_EQ(OLEDPage::currentPage, &home);

    RixNetworkOLEDPage missing(&home, "nosuch0", panel.dir + "/missing");
    OLEDPage::SetCurrentPage(&missing);
    // An interface that doesn't exist still gets its page, with a dash in place of the address.
    EXPECT_EQ(panel.lastPrimitives()[2], "text 0 11 1 IP: -");
}

}  // namespace
