// The status page against a loopback HTTP server standing in for the daemon.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../commands/tiny_http_server.h"
#include "OLEDPage.h"
#include "OledTestUtil.h"
#include "RixStatusOLEDPage.h"

namespace {

using Lines = std::vector<std::string>;
using Interfaces = std::vector<std::pair<std::string, std::string>>;

// Members are built in the order declared, so the server, the panel and the two tables exist
// before the page that is given them. The page's callbacks hold this rig's address and read the
// tables when called, so a test can change interfaces or strength midway; the rig must not be
// copied or moved.
struct StatusRig {
    TinyHttpServer server;
    RecordedPanel panel;
    Interfaces interfaces{{"lo", "127.0.0.1"}, {"eth0", "10.1.2.3"}, {"usb0", "192.168.7.2"}};
    std::map<std::string, int> strength;
    RixStatusOLEDPage page;

    explicit StatusRig(int type, bool flipped = false)
        : panel(type, flipped),
          page(server.url("/rixd/status"),
               StatusPageNetworkSource{[] { return std::string("rixtest"); },
                                       [this] { return interfaces; },
                                       [this](const std::string& n) {
                                           // The count check keeps an unknown name from being
                                           // added to the map by operator[]; such a name has
                                           // strength 0.
                                           return strength.count(n) ? strength[n] : 0;
                                       }}) {
        // The page looks for its image files in the panel's folder, where writeFile puts them, and
        // they are removed together with the panel.
        page.setMediaTmpDir(panel.dir);
    }
    void writeFile(const std::string& name, const std::string& text) {
        // The stream is a temporary, closed at the end of the statement, so the text is on disk
        // before the page reads it.
        std::ofstream(panel.dir + "/" + name) << text;
    }

    void reply(const std::string& body, int delayMs = 0) {
        TinyHttpServer::Reply r;
        r.contentType = "application/json";
        r.body = body;
        r.delayMs = delayMs;
        server.setReply(r);
    }
    // One iteration with the display on; the drawing calls of its frame.
    Lines iterate() {
        bool on = true;
        int before = panel.frames();
        page.doIteration(on);
        // When the iteration draws no new frame the result is empty. Without the comparison, the
        // calls of the frame before would be returned as if they were new.
        return panel.frames() > before ? panel.lastPrimitives() : Lines{};
    }
};

const char* kIdle = R"({"mode_name":"player","status_name":"idle"})";
const char* kPlaying = R"({"mode_name":"player","status_name":"playing",
  "current_sequence":"Show.rseq","current_song":"song.mp3","time_elapsed":"00:05",
  "time_remaining":"02:55","current_playlist":{"playlist":"my show"}})";

TEST(OledStatusPage, IdleAndPlayingLines) {
    StatusRig rig(2);
    rig.reply(kIdle);
    // Making the page current draws it at once, so a frame can be checked before any iteration is
    // run.
    OLEDPage::SetCurrentPage(&rig.page);
    // Only eth0 is listed: lo and usb0 from the rig's table are left out. The mode name gets a
    // capital letter.
    EXPECT_EQ(rig.panel.lastPrimitives(),
              (Lines{"text 0 0 1 Host: rixtest", "text 0 8 1 eth0:10.1.2.3", "line 0 16 127 16 1",
                     "text 0 17 1 Player: idle"}));
    EXPECT_EQ(rig.page.getCurrentMode(), "Player");

    rig.reply(kPlaying);
    // While playing, the details follow the state line at steps of 8 rows, from 25 to 57.
    EXPECT_EQ(rig.iterate(),
              (Lines{"text 0 0 1 Host: rixtest", "text 0 8 1 eth0:10.1.2.3", "line 0 16 127 16 1",
                     "text 0 17 1 Player: playing", "text 0 25 1 Show.rseq", "text 0 33 1 song.mp3",
                     "text 0 41 1 Elapsed: 00:05", "text 0 49 1 Remaining: 02:55",
                     "text 0 57 1 PL: my show"}));
    rig.panel.decodeAndCompare();
}

// The steps depend on their order, since each answer is judged against the one before it. A
// changed state, sequence or mode wakes the display; a repeated answer or moved times do not.
TEST(OledStatusPage, WhatWakesAnIdleDisplay) {
    StatusRig rig(2);
    rig.reply(kIdle);
    bool on = true;
    rig.page.doIteration(on);  // first status: the mode is learnt
    rig.page.doIteration(on);  // then the snapshot is taken
    on = false;
    struct Step {
        std::string body;
        bool wakes;
    } steps[] = {
        {kIdle, false},
        {kPlaying, true},
        // Only the times moved.
        {R"({"mode_name":"player","status_name":"playing","current_sequence":"Show.rseq",
             "current_song":"song.mp3","time_elapsed":"00:06","time_remaining":"02:54",
             "current_playlist":{"playlist":"my show"}})", false},
        {R"({"mode_name":"player","status_name":"playing","current_sequence":"Other.rseq",
             "current_playlist":{"playlist":"my show"}})", true},
        {R"({"mode_name":"bridge","status_name":"idle"})", true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.body);
        rig.reply(s.body);
        // Reset for every step, because doIteration sets the flag to true when it wakes the
        // display.
        on = false;
        int frames = rig.panel.frames();
        EXPECT_EQ(rig.page.doIteration(on), s.wakes);
        EXPECT_EQ(on, s.wakes);
        // The return value, the flag and the drawing must agree: a step that does not wake the
        // display draws nothing either.
        EXPECT_EQ(rig.panel.frames() > frames, s.wakes);
    }
}

// A text line holds 21 characters, as 128 columns give 21 whole cells of 6. "Remote: waiting for
// t" is exactly that long, and a mode name of 21 characters leaves no room for its state. Fields
// that are missing or of the wrong type come out as empty text, and an answer that is not a JSON
// object counts as no status at all.
TEST(OledStatusPage, LinesFromOddAnswers) {
    struct Case {
        const char* name;
        std::string body;
        Lines bottom;  // drawing calls after the rule
    } cases[] = {
        {"bridge", R"({"mode_name":"bridge","status_name":"playing","current_sequence":"a",
           "current_song":"b","time_elapsed":"1","time_remaining":"2","current_playlist":{"playlist":"p"}})",
         {"text 0 17 1 Bridge", "text 0 25 1 a", "text 0 33 1 b", "text 0 41 1 Elapsed: 1",
          "text 0 49 1 Remaining: 2"}},
        {"cut to 21", R"({"mode_name":"averyveryverylongmode","status_name":"idle"})",
         {"text 0 17 1 Averyveryverylongmode"}},
        {"cut with state", R"({"mode_name":"remote","status_name":"waiting for the master"})",
         {"text 0 17 1 Remote: waiting for t", "text 0 25 1 ", "text 0 33 1 ", "text 0 41 1 ",
          "text 0 49 1 ", "text 0 57 1 "}},
        {"wrong types", R"({"mode_name":7,"status_name":["idle"],"current_sequence":{},
           "current_playlist":"p","sensors":{"a":1}})",
         {"text 0 17 1 : ", "text 0 25 1 ", "text 0 33 1 ", "text 0 41 1 ", "text 0 49 1 ",
          "text 0 57 1 "}},
        {"not JSON", "<html>oops</html>", {"text 10 17 1 Booting.."}},
        {"not an object", "[1,2]", {"text 10 17 1 Booting.."}},
        {"10 MB", "\"" + std::string(10 * 1024 * 1024, 'x') + "\"", {"text 10 17 1 Booting.."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, so that a status learnt from one answer cannot hide the failure
        // of the next.
        StatusRig rig(2);
        rig.reply(c.body);
        Lines all = rig.iterate();
        // Stops the test before begin() + 3 could pass the end. The three calls skipped are the
        // host line, the address line and the rule.
        ASSERT_GE(all.size(), 3u);
        EXPECT_EQ(Lines(all.begin() + 3, all.end()), c.bottom);
    }
}

TEST(OledStatusPage, LateDaemonShowsBootingText) {
    StatusRig rig(2);
    // The answer itself is good; only its lateness makes the page treat the daemon as absent.
    rig.reply(kIdle, 60);  // past the 50 ms budget
    Lines all = rig.iterate();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3], "text 10 17 1 Booting..");
}

// The page counts its iterations, so all 75 are run although only five are checked. The dots fit i
// % 8 + 1: two at iteration 1, eight at 15, one again at 16 and at 40. The exact iteration at
// which the headline or the last text changes is not pinned down here.
TEST(OledStatusPage, BootingTextsOverTime) {
    StatusRig rig(1);  // an empty answer: no status
    rig.reply("");
    // With no interfaces the top part is one line, so the rule moves up to row 8 and the text
    // below it to row 9.
    rig.interfaces.clear();
    std::map<int, Lines> expected = {
        {1, {"text 0 0 1 RIX Booting...", "line 0 8 127 8 1", "text 10 9 1 Booting.."}},
        {15, {"text 0 0 1 RIX Booting...", "line 0 8 127 8 1", "text 10 9 1 Booting........"}},
        {16, {"text 0 0 1 RIX Booting...", "line 0 8 127 8 1", "text 10 9 1 Booting."}},
        {40, {"text 0 0 1 No Network", "line 0 8 127 8 1", "text 10 9 1 Booting."}},
        {75, {"text 0 0 1 No Network", "line 0 8 127 8 1", "text 0 9 1 RIXD is not running.."}},
    };
    for (int i = 1; i <= 75; ++i) {
        Lines all = rig.iterate();
        if (expected.count(i)) {
            EXPECT_EQ(all, expected[i]) << "iteration " << i;
        }
    }
}

// A temperature is shown in both units, 20 * 9 / 5 + 32 = 68. Its label is joined as it stands,
// while "Fan" gets a space before its text. A value that is not a number counts as 0, hence 32.0F,
// and the bare 7 in the list is passed over.
TEST(OledStatusPage, SensorsAndEnter) {
    StatusRig rig(2);
    rig.reply(R"({"mode_name":"player","status_name":"idle","sensors":[
        {"label":"CPU: ","formatted":"20.0","value":20,"valueType":"Temperature"},
        {"label":"Fan","formatted":"1200 rpm","value":1200,"valueType":"Speed"},
        {"label":"Bad","formatted":"x","value":"hot","valueType":"Temperature"},
        7]})");
    struct Menu : public OLEDPage {};
    auto menu = std::make_unique<Menu>();
    // The page takes ownership of the menu in the next statement, so the plain pointer is kept for
    // the comparison further down.
    Menu* menuPtr = menu.get();
    rig.page.setMainMenu(std::move(menu));
    OLEDPage::SetCurrentPage(&rig.page);
    // The first Enter goes from the status to the sensors. The second one opens the main menu and
    // puts the index back to 0, so the status comes first on return.
    EXPECT_TRUE(rig.page.doAction("Enter"));
    EXPECT_EQ(rig.page.getStatusPageIndex(), 1);
    Lines all = rig.iterate();
    EXPECT_EQ(Lines(all.begin() + 3, all.end()),
              (Lines{"text 0 17 1 CPU: 20.0C (68.0F)", "text 0 25 1 Fan 1200 rpm",
                     "text 0 33 1 BadxC (32.0F)"}));
    rig.page.doAction("Enter");
    EXPECT_EQ(OLEDPage::currentPage, menuPtr);
    EXPECT_EQ(rig.page.getStatusPageIndex(), 0);
    OLEDPage::oledForcedOff = true;
    // With the display forced off, Enter is reported as not handled.
    EXPECT_FALSE(rig.page.doAction("Enter"));
    OLEDPage::oledForcedOff = false;
}

TEST(OledStatusPage, NetworkRotationAndWedge) {
    StatusRig rig(2);
    rig.reply(kIdle);
    rig.interfaces = {{"eth0", "10.0.0.1"}, {"wlan0", "10.0.0.2"}, {"eth1", "10.0.0.3"},
                      {"eth2", "10.0.0.4"}, {"eth3", "10.0.0.5"}, {"eth4", "10.0.0.6"}};
    rig.strength["wlan0"] = 100;
    // Seven entries, two rows: one step every three iterations.
    std::vector<std::pair<int, Lines>> tops = {
        {1, {"text 0 0 1 Host: rixtest", "text 0 8 1 eth0:10.0.0.1"}},
        {3, {"text 0 0 1 eth0:10.0.0.1", "text 0 8 1 wlan0:10.0.0.2"}},
        {6, {"text 0 0 1 wlan0:10.0.0.2"}},
        {18, {"text 0 0 1 eth4:10.0.0.6", "text 0 8 1 Host: rixtest"}},
    };
    size_t t = 0;
    for (int i = 1; i <= 18 && t < tops.size(); ++i) {
        Lines all = rig.iterate();
        // Iterations between the listed ones still have to run, because they move the rotation on.
        if (i != tops[t].first) continue;
        Lines texts;
        for (const auto& p : all)
            if (p.rfind("text 0 0 ", 0) == 0 || p.rfind("text 0 8 ", 0) == 0) texts.push_back(p);
        // An expectation with one line checks the first row only; the second is dropped before
        // comparing.
        if (tops[t].second.size() == 1) texts.resize(1);
        EXPECT_EQ(texts, tops[t].second) << "iteration " << i;
        if (i == 6) {
            Lines wedge;
            for (const auto& p : all)
                if (p.rfind("line 12", 0) == 0) wedge.push_back(p);
            // At iteration 6 wlan0 is in the top row, so the wedge climbs from row 7 to row 1. Its
            // left edge moves one column outwards every two rows, from 127 to 124.
            EXPECT_EQ(wedge, (Lines{"line 127 7 128 7 1", "line 127 6 128 6 1", "line 126 5 128 5 1",
                                    "line 126 4 128 4 1", "line 125 3 128 3 1", "line 125 2 128 2 1",
                                    "line 124 1 128 1 1"}));
        }
        ++t;
    }
    // Without this, an expected iteration that was never reached would go unnoticed.
    EXPECT_EQ(t, tops.size());

    // Quality 5 of 100: no wedge; 6: the bottom row only.
    rig.interfaces = {{"wlan0", "10.0.0.2"}};
    // Host and wlan0 now fill the two rows without rotating. wlan0 is in the second one, rows 8 to
    // 15, so the wedge's lowest line is at 15.
    for (auto [quality, rows] : {std::pair<int, Lines>{5, {}}, {6, {"line 127 15 128 15 1"}}}) {
        rig.strength["wlan0"] = quality;
        // Makes the page take in the new interface list and quality before the next frame is
        // drawn.
        rig.page.fillInNetworks();
        Lines wedge;
        for (const auto& p : rig.iterate())
            if (p.rfind("line 12", 0) == 0) wedge.push_back(p);
        EXPECT_EQ(wedge, rows) << quality;
    }
}

TEST(OledStatusPage, TallAndFlippedLayouts) {
    {
        StatusRig rig(4);  // 128 rows, five entries: all shown, 10 rows apart, no rule
        rig.reply(kIdle);
        rig.interfaces = {{"eth0", "10.0.0.1"}, {"eth1", "10.0.0.2"}, {"eth2", "10.0.0.3"},
                          {"eth3", "10.0.0.4"}};
        EXPECT_EQ(rig.iterate(),
                  (Lines{"text 0 0 1 Host: rixtest", "text 0 10 1 eth0:10.0.0.1",
                         "text 0 20 1 eth1:10.0.0.2", "text 0 30 1 eth2:10.0.0.3",
                         "text 0 40 1 eth3:10.0.0.4", "text 0 50 1 Player: idle"}));
        // On this panel the recording is decoded with the decoder's SH1107 setting, which
        // RecordedPanel chooses for type 4.
        rig.panel.decodeAndCompare();
    }
    {
        StatusRig rig(3, true);  // bottom part first, networks from row 48
        rig.reply(kIdle);
        // The two network lines take the last 16 of the 64 rows, at 48 and 56, and no rule is
        // drawn.
        EXPECT_EQ(rig.iterate(), (Lines{"text 0 0 1 Player: idle", "text 0 48 1 Host: rixtest",
                                        "text 0 56 1 eth0:10.1.2.3"}));
    }
}

std::string QrLines(int lines, int chars) {
    std::string out;
    for (int l = 0; l < lines; ++l) {
        for (int c = 0; c < chars; c += 2) out += ((l + c / 2) % 2) ? "##" : "  ";
        out.resize(out.size() - (chars % 2 ? 1 : 0));
        out += "\n";
    }
    return out;
}

TEST(OledStatusImages, WiFiQrScales) {
    {
        StatusRig rig(1);  // at most 15 characters at scale 2
        rig.writeFile("wifi-L.ascii", QrLines(29, 58));
        ASSERT_TRUE(rig.page.loadWiFiImage("L"));
        // At scale 2 a character is one pixel wide and a line two pixels high, so 29 lines would
        // need 58 rows and this panel has 32. The code is therefore drawn with one pixel a module,
        // 58 / 2 = 29 wide.
        EXPECT_EQ(rig.page.getWifiWidth(), 29);
        EXPECT_EQ(rig.page.getWifiHeight(), 29);
        // Rows are padded to whole bytes: 29 pixels need 4.
        EXPECT_EQ(rig.page.getWifiBits().size(), 29u * 4);
        // Loaded once: the file is not read again.
        unlink((rig.panel.dir + "/wifi-L.ascii").c_str());
        EXPECT_TRUE(rig.page.loadWiFiImage("L"));
    }
    {
        StatusRig rig(1);
        rig.writeFile("wifi-L.ascii", QrLines(29, 58));
        rig.writeFile("wifi-H.ascii", QrLines(7, 14));
        // "L" could still be loaded at one pixel a module, but the smaller "H" fits at scale 2 and
        // is taken instead.
        ASSERT_TRUE(rig.page.loadWiFiImage("L"));
        EXPECT_EQ(rig.page.getWifiWidth(), 14);
        EXPECT_EQ(rig.page.getWifiHeight(), 14);
        // Modules "  ##  ##..." at 2x2: 0b00110011 00110000 (14 pixels), twice per line.
        const auto& b = rig.page.getWifiBits();
        ASSERT_EQ(b.size(), 28u);
        EXPECT_EQ(b[0], 0x33);
        EXPECT_EQ(b[1], 0x30);
        // Bytes 0 to 3 are the two equal pixel rows of the first text line. Byte 4 begins the
        // second line, whose modules are the other way round: 0b11001100.
        EXPECT_EQ(b[2], 0x33);
        EXPECT_EQ(b[4], 0xCC);
    }
    {
        StatusRig rig(1);  // an empty "H" file does not load as 0x0
        rig.writeFile("wifi-L.ascii", QrLines(29, 58));
        rig.writeFile("wifi-H.ascii", "");
        ASSERT_TRUE(rig.page.loadWiFiImage("L"));
        EXPECT_EQ(rig.page.getWifiWidth(), 29);
    }
    {
        StatusRig rig(2);
        rig.writeFile("wifi-L.ascii", QrLines(21, 42) + "#############################################################\n");
        ASSERT_TRUE(rig.page.loadWiFiImage("L"));
        EXPECT_EQ(rig.page.getWifiHeight(), 44);  // 22 lines at scale 2
        EXPECT_EQ(rig.page.getWifiWidth(), 42);
        EXPECT_EQ(rig.page.getWifiBits().size(), 44u * 6);  // the long last row cut to 42 pixels
    }
    // Nothing to draw, only blank lines, a panel of type 4 even with a good file, and a line of
    // 70000 characters. Each is refused and leaves the width at 0.
    struct Refused {
        int type;
        std::string text;
    } refused[] = {{2, ""}, {2, "\n\n"}, {4, QrLines(21, 42)}, {2, std::string(70000, '#') + "\n"}};
    for (const auto& r : refused) {
        StatusRig rig(r.type);
        rig.writeFile("wifi-L.ascii", r.text);
        EXPECT_FALSE(rig.page.loadWiFiImage("L")) << r.type << " " << r.text.size();
        EXPECT_EQ(rig.page.getWifiWidth(), 0);
    }
}

TEST(OledStatusImages, QrScreenAlternatesWithTheStatus) {
    StatusRig rig(2);
    rig.reply(kIdle);
    rig.writeFile("wifi-L.ascii", QrLines(21, 42));
    for (int i = 1; i <= 46; ++i) {
        Lines all = rig.iterate();
        bool qr = !all.empty() && all[0].rfind("bitmap", 0) == 0;
        // With 46 iterations the QR code shows at 16 to 29 and again from 45: (16 - 15) % 30 is 1
        // and (45 - 15) % 30 is 0, both below 15. The first test keeps iteration 15, which also
        // gives 0, on the status.
        EXPECT_EQ(qr, i > 15 && (i - 15) % 30 < 15) << i;
        if (i == 16) {
            // The bitmap is centred in height, (64 - 42) / 2 = 11, and the text starts 10 columns
            // after its right edge at 44.
            EXPECT_EQ(all, (Lines{"bitmap 2 11 42 42 1", "text 54 23 1 WiFi", "text 54 31 1 Hot Spot"}));
        }
    }
    rig.panel.decodeAndCompare();
}

bool HaveTool(const char* name) {
    // The shell's "command -v" ends with status 0 only when it finds the name.
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The panel picture as a reader sees it: every pixel a 4 x 4 block, a wide
// unlit border round it, lit pixels black (so dark modules stay dark).
bool WriteReadablePbm(const std::string& from, const std::string& to) {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    if (!ReadPbm(from, w, h, px)) {
        return false;
    }
    const int scale = 4, border = 32;
    // A 128 x 64 picture becomes 576 x 320, with rows of 72 bytes.
    int W = w * scale + 2 * border, H = h * scale + 2 * border;
    int rowBytes = (W + 7) / 8;
    std::vector<uint8_t> out((size_t)rowBytes * H, 0);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            int sx = (x - border) / scale, sy = (y - border) / scale;
            // The border test on x and y is needed because division rounds towards zero: x = 31
            // would give sx = 0 and smear the first column into the border.
            if (x >= border && y >= border && sx < w && sy < h && px[(size_t)sy * w + sx]) {
                // Binary PBM packs eight pixels a byte with the leftmost in the highest bit, and a
                // set bit is black.
                out[(size_t)y * rowBytes + x / 8] |= (uint8_t)(0x80 >> (x % 8));
            }
        }
    }
    std::ofstream f(to, std::ios::binary);
    f << "P4\n" << W << " " << H << "\n";
    f.write((const char*)out.data(), (std::streamsize)out.size());
    return (bool)f;
}

// Returns what the command printed, or an empty string when it could not be started. Its exit
// status is not looked at, so a failed run shows only through its output.
std::string Output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A QR text made by an encoder of its own, drawn on the panel, read back by
// a QR reader from the recorded picture: both scales, the two-colour panel's
// placement and a flipped panel.
TEST(OledStatusImages, WiFiQrReadsBack) {
    if (!HaveTool("qrencode") || !HaveTool("zbarimg")) {
        GTEST_SKIP() << "qrencode and zbarimg are needed (scripts/install-deps.sh)";
    }
    const std::string shortText = "WIFI:T:WPA;S:rixa;P:show2026;;";           // 33 modules at "L"
    const std::string longText = "WIFI:T:WPA;S:rixa-hotspot;P:show2026;;";    // 37 at "L", 45 at "H"
    struct Case {
        int type;
        bool flipped;
        // A reference to one of the two strings above, which outlive the table.
        const std::string& payload;
        const char* variants;  // the files written: "L" or "LH"
        int width;             // of the bitmap drawn
    } cases[] = {
        {2, false, shortText, "L", 66},  // 66 characters: 2 x 2 pixels a module
        {2, true, shortText, "L", 66},
        {3, false, shortText, "L", 33},  // over 50 characters, no "H" file: 1 x 1
        {2, false, longText, "LH", 45},  // too wide at scale 2 either way: the "H" file halved
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.flipped ? " flipped " : " ") + c.variants);
        StatusRig rig(c.type, c.flipped);
        rig.reply(kIdle);
        for (const char* v = c.variants; *v; ++v) {
            std::string file = rig.panel.dir + "/wifi-" + *v + ".ascii";
            // The single quotes keep the shell from ending the command at the semicolons in the
            // payload.
            std::string cmd = std::string("qrencode -t ASCII -l ") + *v + " -o " + file + " '" + c.payload + "'";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
        Lines frame;
        // The status is shown for the first 15 iterations, so the sixteenth is the first with the
        // QR code.
        for (int i = 1; i <= 16; ++i) frame = rig.iterate();
        ASSERT_FALSE(frame.empty());
        EXPECT_EQ(frame[0].rfind("bitmap 2 ", 0), 0u) << frame[0];
        EXPECT_EQ(rig.page.getWifiWidth(), c.width);
        char name[16];
        // The recorded picture is named after its frame number, so this is the frame just drawn.
        snprintf(name, sizeof(name), "/%06d.pbm", rig.panel.frames());
        std::string readable = rig.panel.dir + "/readable.pbm";
        ASSERT_TRUE(WriteReadablePbm(rig.panel.dir + name, readable));
        // The reader ends its raw output with a newline, which has to be part of the expected
        // text.
        EXPECT_EQ(Output("zbarimg --quiet --raw " + readable + " 2>/dev/null"), c.payload + "\n");
        rig.panel.decodeAndCompare();
    }
}

// An XBM byte holds its leftmost pixel in the lowest bit. The page's bytes are turned round and
// inverted: 0x01 reversed is 0x80, and inverted 0x7f. When the data ends early the height shrinks
// to the rows present, as with two bytes for a height of 4. A width that is zero, 2000 or missing
// loads nothing.
TEST(OledStatusImages, BoardImage) {
    struct Case {
        std::string xbm;
        int width, height;
        std::vector<uint8_t> bits;
    } cases[] = {
        {"#define cape_width 16\n#define cape_height 2\nstatic char cape_bits[] = {\n"
         "  0x01, 0xff,\n 0x00, 0x80 };\n}\n",
         16, 2, {0x7f, 0x00, 0xff, 0xfe}},
        {"#define cape_width 8\n#define cape_height 1\nstatic char cape_bits[] = { 0x0f\n}\n", 8, 1,
         {0x0f}},
        {"#define cape_width 8\n#define cape_height 4\n{ 0x00, 0x00 };\n", 8, 2, {0xff, 0xff}},  // short
        {"#define cape_width 0\n#define cape_height 4\n{ 0x00 };\n", 0, 0, {}},
        {"#define cape_width 2000\n#define cape_height 4\n{ 0x00 };\n", 0, 0, {}},
        {"#define cape_width\n{ 0x00 };\n", 0, 0, {}},
    };
    for (const auto& c : cases) {
        StatusRig rig(2);
        rig.writeFile("cape-image.xbm", c.xbm);
        rig.page.readImage();
        EXPECT_EQ(rig.page.getImageWidth(), c.width) << c.xbm;
        EXPECT_EQ(rig.page.getImageHeight(), c.height) << c.xbm;
        // For an image that was refused only the zero size is checked, not the bytes.
        if (c.width) {
            EXPECT_EQ(rig.page.getImageBits(), c.bits) << c.xbm;
        }
    }
    // Drawn under the booting text while the daemon does not answer.
    StatusRig rig(2);
    rig.writeFile("cape-image.xbm", cases[0].xbm);
    rig.page.readImage();
    rig.reply("nope");
    Lines all = rig.iterate();
    EXPECT_EQ(all.back(), "bitmap 0 24 16 2 1");
}

}  // namespace
