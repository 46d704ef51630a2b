// "/models" and "/overlays" on a real server, driven by a real HTTP client.

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "OverlayTestUtil.h"
#include "common.h"
#include "http_test_client.h"
#include "httpserver/httpserver.h"
#include "overlays/PixelOverlayModel.h"

using overlaytest::ChannelRecord;
using overlaytest::MediaDir;
using overlaytest::OverlayTest;
using overlaytest::Unique;

namespace {

// Successful commands answer with exactly this text, spaces included, so the tests compare whole
// bodies and not parsed JSON.
const char* const kOK = "{ \"Status\": \"OK\", \"Message\": \"\"}";

// The web user interface's restart flag, as a stand-in that records.
class RestartFlag : public httpserver::http_resource {
public:
    std::shared_ptr<httpserver::http_response> render_PUT(const httpserver::http_request& r) override {
        bodies.push_back(r.get_content());
        return std::make_shared<httpserver::string_response>("true");
    }
    std::vector<std::string> bodies;
};

// Puts an overlay manager behind a real web server and sends it requests over the loopback
// interface. Commands go in through HTTP, while their effect is mostly read straight from the
// manager: channel data through data, and the finished output through frame. Two small models are
// there from the start, A on channels 1 to 30 and B on channels 31 to 78.
class OverlayHTTPTest : public OverlayTest {
protected:
    void SetUp() override {
        OverlayTest::SetUp();
        httptest::GlobalInit();
        mgr = makeManager();
        A = Unique("A");
        B = Unique("B");
        ASSERT_TRUE(mgr->addModel(ChannelRecord(A, 1, 30)));              // 10 x 1
        ASSERT_TRUE(mgr->addModel(ChannelRecord(B, 31, 48, 2, 2, "TL"))); // 4 x 4
        mgr->loadFonts();
        // Port 0 lets the system choose a free port. The real number exists only once the server
        // has started, which is why base is built after start.
        server = std::make_unique<httpserver::webserver>(
            httpserver::create_webserver(0).max_threads(4));
        // The last argument also routes the paths below this one, such as "/models/raw", to the
        // manager. The restart flag is registered for its exact path only.
        ASSERT_TRUE(server->register_resource("/models", mgr.get(), true));
        ASSERT_TRUE(server->register_resource("/overlays", mgr.get(), true));
        ASSERT_TRUE(server->register_resource("/api/settings/restartFlag", &restart, false));
        ASSERT_TRUE(server->start(false));
        base = "http://127.0.0.1:" + std::to_string(server->get_bound_port());
        mgr->restartFlagURL = base + "/api/settings/restartFlag";
    }
    void TearDown() override {
        // The server holds plain pointers to the manager and the restart flag, so it is stopped
        // and destroyed before the manager goes away.
        server->stop();
        server.reset();
        mgr.reset();
        OverlayTest::TearDown();
    }
    httptest::Reply get(const std::string& path) { return httptest::Get(base + path); }
    httptest::Reply send(const std::string& method, const std::string& path,
                         const std::string& body) {
        httptest::Request r;
        r.url = base + path;
        r.method = method;
        r.hasBody = true;
        r.body = body;
        return httptest::Fetch(r);
    }
    httptest::Reply put(const std::string& path, const std::string& body) {
        return send("PUT", path, body);
    }
    Json::Value json(const httptest::Reply& r) {
        Json::Value v;
        EXPECT_TRUE(LoadJsonFromString(r.body, v)) << r.body;
        return v;
    }
    static Json::Value parse(const std::string& text) {
        Json::Value v;
        EXPECT_TRUE(LoadJsonFromString(text, v)) << text;
        return v;
    }
    // Runs the overlays over channels that begin at zero, so whatever is non-zero in the result
    // was written by a model or a range fill. Index 0 is channel 1.
    std::vector<uint8_t> frame(size_t n = 8000) {
        std::vector<uint8_t> ch(n, 0);
        mgr->doOverlays(ch.data());
        return ch;
    }
    // Copies the model's own channel data, which can hold an image even while the model is
    // disabled and adds nothing to the output.
    std::vector<uint8_t> data(PixelOverlayModel* m) {
        return std::vector<uint8_t>(m->getChannelData(),
                                    m->getChannelData() + m->getChannelCount());
    }

    std::unique_ptr<PixelOverlayManager> mgr;
    std::unique_ptr<httpserver::webserver> server;
    RestartFlag restart;
    std::string base, A, B;
};

TEST_F(OverlayHTTPTest, GetPaths) {
    auto r = get("/models?simple=true");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(json(r), parse("[\"" + A + "\",\"" + B + "\"]"));
    Json::Value all = json(get("/models"));
    ASSERT_EQ(all.size(), 2u);
    // Models are listed in the order they were added, so index 1 is B.
    EXPECT_EQ(all[1]["StartChannel"].asInt(), 31);
    EXPECT_EQ(json(get("/models/" + B))["ChannelCount"].asInt(), 48);
    r = get("/models/X");
    EXPECT_EQ(r.code, 404);
    EXPECT_EQ(r.body, "Model not found: X");

    // An unknown model is a 404 with a message below "/models", but a 200 with JSON null below
    // "/overlays/model".
    r = get("/overlays/model/X");
    EXPECT_EQ(r.code, 200);
    EXPECT_TRUE(json(r).isNull());
    Json::Value info = json(get("/overlays/model/" + B));
    EXPECT_EQ(info["isActive"].asInt(), 0);
    EXPECT_EQ(info["width"].asInt(), 4);
    EXPECT_EQ(info["height"].asInt(), 4);
    EXPECT_FALSE(info["effectRunning"].asBool());
    EXPECT_EQ(json(get("/overlays/models")).size(), 2u);

    Json::Value fonts = json(get("/overlays/fonts"));
    bool dejavu = false;
    for (const auto& f : fonts) {
        dejavu |= f.asString() == "DejaVuSans";
    }
    EXPECT_TRUE(dejavu);
    EXPECT_EQ(json(get("/overlays/settings"))["autoCreate"].asBool(), true);
    EXPECT_EQ(json(get("/overlays/effects"))[0].asString(), "Text");
    EXPECT_EQ(json(get("/overlays/effects/Text"))["name"].asString(), "Text");
    EXPECT_TRUE(json(get("/overlays/effects/Nope")).isNull());
    EXPECT_TRUE(json(get("/overlays/whatever")).isNull());

    mgr->getModel(A)->fillData(255, 0, 0);
    Json::Value d = json(get("/overlays/model/" + A + "/data"));
    EXPECT_EQ(d["rle"].asBool(), false);
    EXPECT_EQ(d["data"].size(), 30u);
    d = json(get("/overlays/model/" + A + "/data/rle"));
    // A run is its length followed by the colour: A's 10 red pixels shrink from 30 values to these
    // four.
    EXPECT_EQ(SaveJsonToString(d["data"]), "[10,255,0,0]");
    // This GET changes state: it empties the model's channel data.
    r = get("/overlays/model/" + A + "/clear");
    EXPECT_EQ(r.body, kOK);
    EXPECT_EQ(data(mgr->getModel(A)), std::vector<uint8_t>(30, 0));
}

TEST_F(OverlayHTTPTest, StateFillAndPixel) {
    PixelOverlayModel* b = mgr->getModel(B);
    const std::string m = "/overlays/model/" + B;
    EXPECT_EQ(put(m + "/state", "{\"State\": 3}").body, kOK);
    EXPECT_EQ(b->getState().getState(), PixelOverlayState::TransparentRGB);
    EXPECT_TRUE(mgr->hasActiveOverlays());

    // Each entry is a request that must be turned down, with its status and the start of its body;
    // an empty prefix accepts any text. The status depends on the command: a missing key or broken
    // JSON gives 500 for "state" but 404 for "fill", while a value of the wrong type or range
    // gives 400. X = 4 is the first column outside the 4-pixel width, and 99999999999 does not fit
    // a 32-bit integer.
    struct Bad {
        const char* path;
        const char* body;
        int code;
        const char* prefix;
    } bad[] = {
        {"/state", "{\"Value\": 3}", 500, "Invalid request {\"Value\": 3}"},
        {"/state", "nope", 500, "Could not parse request nope"},
        {"/state", "{\"State\": 4}", 400, ""},
        {"/state", "{\"State\": -1}", 400, ""},
        {"/state", "{\"State\": \"1\"}", 400, ""},
        {"/fill", "{\"RGB\": [1, 2]}", 400, ""},
        {"/fill", "{\"RGB\": [1, 2, 256]}", 400, ""},
        {"/fill", "{\"Value\": \"x\"}", 400, ""},
        {"/fill", "{}", 404, "PUT Not found /overlays/model/"},
        {"/fill", "nope", 404, "PUT Not found /overlays/model/"},
        {"/pixel", "{\"X\": 4, \"Y\": 0, \"RGB\": [1, 2, 3]}", 400, ""},
        {"/pixel", "{\"X\": 0, \"Y\": -1, \"RGB\": [1, 2, 3]}", 400, ""},
        {"/pixel", "{\"X\": 0, \"Y\": 99999999999, \"RGB\": [1, 2, 3]}", 400, ""},
        {"/pixel", "{\"X\": \"0\", \"Y\": 0, \"RGB\": [1, 2, 3]}", 400, ""},
        {"/pixel", "{\"X\": 0, \"Y\": 0}", 404, "PUT Not found"},
        {"/bogus", "{}", 404, "Model Command Not found bogus"},
    };
    // A uniform non-zero fill makes any stray write visible, including one that sets channels to
    // zero.
    b->fillData(5, 5, 5);
    const auto before = data(b);
    for (const auto& c : bad) {
        auto r = put(m + c.path, c.body);
        EXPECT_EQ(r.code, c.code) << c.path << " " << c.body << ": " << r.body;
        // rfind with start position 0 can match only at the beginning, so this is a "starts with"
        // test.
        EXPECT_EQ(r.body.rfind(c.prefix, 0), 0u) << r.body;
        EXPECT_EQ(data(b), before) << c.path << " " << c.body;
        EXPECT_EQ(b->getState().getState(), PixelOverlayState::TransparentRGB);
    }
    EXPECT_EQ(put("/overlays/model/X/fill", "{\"Value\": 1}").body, "Model Not found X");

    // Fill red, before and after the overlay buffer exists.
    EXPECT_EQ(put(m + "/fill", "{\"RGB\": [255, 0, 0]}").body, kOK);
    EXPECT_EQ(json(get("/overlays/model/" + B + "/data/rle"))["data"], parse("[16,255,0,0]"));
    // Creates the overlay buffer, which shows up as a file in shared memory. The fills after it
    // check that the channel data still follows once the buffer exists.
    EXPECT_EQ(put(m + "/mmap", "").body, kOK);
    struct stat st;
    EXPECT_EQ(stat(("/dev/shm/Rix-Model-Overlay-Buffer-" + B).c_str(), &st), 0);
    EXPECT_EQ(put(m + "/fill", "{\"Value\": 7}").body, kOK);
    EXPECT_EQ(json(get("/overlays/model/" + B + "/data/rle"))["data"], parse("[16,7,7,7]"));
    EXPECT_EQ(put(m + "/fill", "{\"RGB\": [255, 0, 0]}").body, kOK);
    EXPECT_EQ(json(get("/overlays/model/" + B + "/data/rle"))["data"], parse("[16,255,0,0]"));

    // Pixel (3, 1) is node 4 on the zig-zag: channel 30 + 12.
    EXPECT_EQ(put(m + "/pixel", "{\"X\": 3, \"Y\": 1, \"RGB\": [1, 2, 3]}").body, kOK);
    EXPECT_EQ(b->getChannelData()[12], 1);
    EXPECT_EQ(b->getChannelData()[14], 3);
    auto ch = frame();
    EXPECT_EQ(ch[30 + 12], 1);
}

TEST_F(OverlayHTTPTest, RangeFills) {
    // The steps build on each other, since fills stay in force until they are deleted. A delete
    // has to name the same range: "2-4" leaves the fill on 1-3 alone, and "1-3" later removes it.
    // The reversed range 10-5 is accepted without touching the channels checked here, while
    // malformed or oversized numbers give 400 and change nothing.
    struct Step {
        const char* path;
        const char* body;
        int code;
        std::vector<int> channels; // the first 8 channels after the step (-1: unchecked)
    } steps[] = {
        {"/overlays/range/1-3/255", "", 200, {255, 255, 255, 0, 0, 0, 0, 0}},
        {"/overlays/range/5", "{\"Value\": 0}", 200, {255, 255, 255, 0, 0, 0, 0, 0}},
        {"/overlays/range/1-3", "{\"Value\": 9}", 200, {9, 9, 9, 0, 0, 0, 0, 0}},
        {"/overlays/range/7-8/6", "", 200, {9, 9, 9, 0, 0, 0, 6, 6}},
        {"/overlays/range/10-5/255", "", 200, {9, 9, 9, 0, 0, 0, 6, 6}},
        {"/overlays/range/2-4/delete", "", 200, {9, 9, 9, 0, 0, 0, 6, 6}},
        {"/overlays/range/abc/1", "", 400, {9, 9, 9, 0, 0, 0, 6, 6}},
        {"/overlays/range/4-6x/1", "", 400, {9, 9, 9, 0, 0, 0, 6, 6}},
        {"/overlays/range/4-/1", "", 400, {9, 9, 9, 0, 0, 0, 6, 6}},
        {"/overlays/range/1-4000000000/255", "", 400, {9, 9, 9, 0, 0, 0, 6, 6}},
        {"/overlays/range/4-8388609/255", "", 400, {9, 9, 9, 0, 0, 0, 6, 6}},
        {"/overlays/range/99999999999/1", "", 400, {9, 9, 9, 0, 0, 0, 6, 6}},
        {"/overlays/range/4/99999999999", "", 400, {9, 9, 9, 0, 0, 0, 6, 6}},
        {"/overlays/range/1-3/delete", "", 200, {0, 0, 0, 0, 0, 0, 6, 6}},
        {"/overlays/range/0", "{\"deleteAll\": true}", 200, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& s : steps) {
        auto r = put(s.path, s.body);
        EXPECT_EQ(r.code, s.code) << s.path << ": " << r.body;
        // A new frame is taken after refused steps too, which shows that the earlier fills
        // survived them unchanged.
        auto ch = frame();
        for (size_t i = 0; i < s.channels.size(); ++i) {
            EXPECT_EQ(ch[i], s.channels[i]) << s.path << " channel " << i + 1;
        }
    }
    EXPECT_FALSE(mgr->hasActiveOverlays());
    EXPECT_EQ(put("/models/x", "{}").body, "PUT Not found /models/x");

    // Fills are bounded: a client cannot grow the list without end.
    std::string many;
    // Joins single channels as "1+2+3" up to the limit, so one request fills the list completely
    // and the next fill is one too many.
    for (size_t i = 1; i <= PixelOverlayManager::kMaxRangeFills; ++i) {
        many += (i > 1 ? "+" : "") + std::to_string(i);
    }
    EXPECT_EQ(put("/overlays/range/" + many + "/1", "").code, 200);
    auto r = put("/overlays/range/5000/1", "");
    EXPECT_EQ(r.code, 400) << r.body;
    // Removes the fills again, which also shows that a full list can still be emptied.
    EXPECT_EQ(put("/overlays/range/0", "{\"deleteAll\": true}").code, 200);
    EXPECT_FALSE(mgr->hasActiveOverlays());
}

TEST_F(OverlayHTTPTest, PostWritesConfigurationFilesSafely) {
    MediaDir media;
    const std::string outside = media.path("/outside.json");
    // The link is put in place before the POST and points to a file that does not exist; writing
    // through it would create that file.
    ASSERT_EQ(symlink(outside.c_str(), media.path("/config/model-overlays.json").c_str()), 0);
    const std::string body = "{\"models\": []} not checked";
    auto r = send("POST", "/models", body);
    EXPECT_EQ(r.body, kOK);
    // The body is stored byte for byte, although the text after the closing brace makes it invalid
    // JSON.
    EXPECT_EQ(GetFileContents(media.path("/config/model-overlays.json")), body);
    struct stat st;
    // lstat looks at the name itself, where stat would follow a link and could report a regular
    // file behind it.
    ASSERT_EQ(lstat(media.path("/config/model-overlays.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the planted link is replaced, not followed";
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    EXPECT_FALSE(FileExists(outside));
    EXPECT_FALSE(FileExists(media.path("/config/model-overlays.json.tmp")));
    EXPECT_EQ(restart.bodies, std::vector<std::string>{"1"});

    EXPECT_EQ(send("POST", "/models/raw", "Tree,1,3,horizontal,TL,1,1\n").body, kOK);
    EXPECT_EQ(GetFileContents(media.path("/channelmemorymaps")), "Tree,1,3,horizontal,TL,1,1\n");
    r = send("POST", "/overlays/x", "");
    EXPECT_EQ(r.code, 404);
    EXPECT_EQ(r.body, "POST Not found /overlays/x");

    // Without its folder the file cannot be created, which brings out the 500 answer.
    overlaytest::RemoveTree(media.path("/config"));
    r = send("POST", "/models", "{}");
    EXPECT_EQ(r.code, 500);
    EXPECT_EQ(r.body, "Could not open Channel Memory Map config file");
}

TEST_F(OverlayHTTPTest, SaveWritesImagesOnlyInTheImagesFolder) {
    MediaDir media;
    const std::string path = "/overlays/model/" + A + "/save";
    // Pure blue also tests the colour order in the saved image, because exchanged red and blue
    // would leave the blue part at 0.
    mgr->getModel(A)->fillData(0, 0, 255);
    EXPECT_EQ(put(path, "{\"File\": \"a.bmp\"}").body, kOK);
    Magick::Image img;
    img.read(media.path("/images/a.bmp"));
    EXPECT_EQ(img.columns(), 10u);
    // Column 9 is the last of the 10 pixels, so the row must have been written to its end. Colour
    // parts are fractions from 0 to 1, hence the tolerance.
    EXPECT_NEAR(Magick::ColorRGB(img.pixelColor(9, 0)).blue(), 1.0, 0.01);
    // One name climbs out of the folder, one has an extension that is not accepted and one names a
    // subfolder.
    for (const char* bad : {"../a.png", "a.exe", "x/a.png"}) {
        auto r = put(path, std::string("{\"File\": \"") + bad + "\"}");
        EXPECT_EQ(r.code, 400) << bad;
    }
    EXPECT_FALSE(FileExists(media.path("/a.png")));
    EXPECT_EQ(put(path, "{\"Name\": \"a.png\"}").code, 404);
}

// Counts channels, not pixels, so a white pixel adds 3. Values up to 64 are left out, which
// ignores the faint edges of smoothed text.
int lit(PixelOverlayModel* m) {
    int n = 0;
    for (int i = 0; i < m->getChannelCount(); ++i) {
        n += m->getChannelData()[i] > 64;
    }
    return n;
}

TEST_F(OverlayHTTPTest, TextIsDrawnLiterally) {
    MediaDir media;
    Json::Value wide;
    wide["Name"] = Unique("T");
    wide["Type"] = "Channel";
    wide["StartChannel"] = 100;
    // 16 rows of 160 pixels with 3 channels each come to 7680 channels, wide enough for a whole
    // file name at this font size.
    wide["ChannelCount"] = 160 * 16 * 3;
    wide["StringCount"] = 16;
    wide["StrandsPerString"] = 1;
    wide["StartCorner"] = "TL";
    ASSERT_TRUE(mgr->addModel(wide));
    // Unique returns the same name for the same prefix within the test, so this finds the model
    // added just above.
    PixelOverlayModel* t = mgr->getModel(Unique("T"));
    const std::string path = "/overlays/model/" + Unique("T") + "/text";
    // Draws one message and returns a copy of the pixels. The model is cleared first and keeps the
    // new text afterwards, so a call to lit counts the latest message alone.
    auto text = [&](const std::string& message) {
        Json::Value body;
        body["Message"] = message;
        body["Color"] = "#FFFFFF";
        body["Font"] = "DejaVuSans";
        body["FontSize"] = 10;
        body["Position"] = "Center";
        body["AutoEnable"] = true;
        t->clearData();
        EXPECT_EQ(put(path, SaveJsonToString(body)).body, kOK);
        return std::vector<uint8_t>(t->getChannelData(), t->getChannelData() + t->getChannelCount());
    };
    auto hi = text("Hi");
    EXPECT_GT(lit(t), 20) << "text lights pixels";
    EXPECT_EQ(t->getState().getState(), PixelOverlayState::Enabled);

    // "@file" would draw the file's one dot; "%w" would draw the width.
    const std::string file = media.path("/dot.txt");
    ASSERT_TRUE(PutFileContents(file, "."));
    text("@" + file);
    EXPECT_GT(lit(t), 200) << "the file name itself is drawn";
    // The model is 160 pixels wide, so an expanded "%w" would give the same picture as the text
    // "160".
    EXPECT_NE(text("%w"), text("160"));
    // A request without a message is not recognised as a text command.
    EXPECT_EQ(put(path, "{\"Color\": \"red\"}").code, 404);

    // An unknown font falls back to the default one and still draws.
    Json::Value body;
    body["Message"] = "Hi";
    body["Font"] = "../../etc/passwd";
    body["Color"] = "white";
    body["Position"] = "Center";
    t->clearData();
    EXPECT_EQ(put(path, SaveJsonToString(body)).body, kOK);
    EXPECT_GT(lit(t), 0);
}

TEST_F(OverlayHTTPTest, ScrollingTextLeavesAndDisables) {
    PixelOverlayModel* a = mgr->getModel(A);
    Json::Value body;
    body["Message"] = "I";
    body["Color"] = "#FF0000";
    body["FontSize"] = 6;
    body["Position"] = "Right to Left";
    // The model is only 10 pixels wide, so at this speed the letter is gone within a fraction of a
    // second and the bounded loop below has ample time.
    body["PixelsPerSecond"] = 1000;
    body["AutoEnable"] = true;
    EXPECT_EQ(put("/overlays/model/" + A + "/text", SaveJsonToString(body)).body, kOK);
    EXPECT_EQ(a->getState().getState(), PixelOverlayState::Enabled);
    EXPECT_EQ(json(get("/overlays/model/" + A))["effectName"].asString(), "Text");
    for (int i = 0; i < 200 && a->isEffectRunning(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        frame(); // the output thread takes the frames
    }
    // When the text has scrolled out, the effect ends by itself, switches off the model it had
    // enabled and leaves no lit pixel behind.
    EXPECT_FALSE(a->isEffectRunning());
    EXPECT_EQ(a->getState().getState(), PixelOverlayState::Disabled);
    EXPECT_EQ(data(a), std::vector<uint8_t>(30, 0));
}

TEST_F(OverlayHTTPTest, SeveralClientsWhileTheOutputRuns) {
    std::atomic<bool> stop{false};
    // Stands for the output side: it runs the overlays without a break while the clients change
    // the same model.
    std::thread output([&] {
        while (!stop) {
            frame();
        }
    });
    std::vector<std::thread> clients;
    std::atomic<int> failures{0};
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < 25; ++i) {
                std::string path = "/overlays/model/" + B;
                std::string r;
                // Adding the client number starts each client on a different command, so different
                // commands meet at the same time. As a result each client sends one fixed state:
                // client 0 reaches this case at i = 2, 6, 10 and always sends 2.
                switch ((i + c) % 4) {
                case 0: r = put(path + "/pixel", "{\"X\": 1, \"Y\": 2, \"RGB\": [9, 9, 9]}").body; break;
                case 1: r = put(path + "/fill", "{\"Value\": " + std::to_string(i) + "}").body; break;
                case 2: r = put(path + "/state", "{\"State\": " + std::to_string(i % 4) + "}").body; break;
                // A successful read is mapped to the same text as the other commands, so a single
                // comparison counts failures of all four kinds.
                default: r = get("/overlays/model/" + B + "/data/rle").code == 200 ? kOK : ""; break;
                }
                failures += r != kOK;
            }
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    // The clients leave B in whichever state arrived last. Once they have all been joined, this
    // request decides the final state, and the check for active overlays no longer depends on
    // timing.
    EXPECT_EQ(put("/overlays/model/" + B + "/state", "{\"State\": 0}").body, kOK);
    stop = true;
    output.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(mgr->hasActiveOverlays());
}

} // namespace
