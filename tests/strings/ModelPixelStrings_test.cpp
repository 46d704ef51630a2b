// Strings into overlay models through the real overlay manager: the model
// output's rows, and the automatic models the string outputs offer, read back
// over HTTP from "/models".

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChannelBuffer.h"
#include "StringSegments.h"
#include "WarningHolder.h"
#include "channeloutput/ModelPixelStrings.h"
#include "common.h"
#include "http_test_client.h"
#include "log.h"
#include "overlays/PixelOverlay.h"
#include "overlays/PixelOverlayModel.h"

namespace {

// Exercises the overlay side of the string outputs against the process-wide overlay manager, so
// models added by one test can still be there for the next. One half feeds a channel buffer
// through PrepData and SendData and follows the bytes from the output's rows to the model's own
// channel data, which another thread fills. The other half builds PixelString ports, passes them
// to AutoCreateOverlayModels and looks the results up by name, over HTTP or directly. Names carry
// the process id to keep runs apart.
std::string Unique(const std::string& base) {
    return base + "-" + std::to_string(getpid());
}

Json::Value segment(int start, int pixels, const std::string& order = "RGB",
                    const std::string& description = "") {
    return StringSegment(start, pixels, order, 100, "1", description);
}

// The manager outlives each test, so its startOutput callback is saved, emptied while the test
// runs and put back in TearDown.
class ModelStringsTest : public ::testing::Test {
protected:
    void SetUp() override {
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
        saved = PixelOverlayManager::INSTANCE.startOutput;
        PixelOverlayManager::INSTANCE.startOutput = nullptr;
    }
    void TearDown() override { PixelOverlayManager::INSTANCE.startOutput = saved; }

    // A 50 x 3 model: three rows of 50 RGB pixels, row-major from the top left.
    PixelOverlayModel* addModel(const std::string& name) {
        Json::Value r;
        r["Name"] = name;
        r["Type"] = "Channel";
        // StartChannel counts from one in this JSON, so 1 is buffer index 0. The 450 channels over
        // 3 strings give 150 a row, which is 50 RGB pixels.
        r["StartChannel"] = 1;
        r["ChannelCount"] = 450;
        r["StringCount"] = 3;
        r["StrandsPerString"] = 1;
        r["StartCorner"] = "TL";
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
        // The returned pointer lets the caller do its own null check.
        EXPECT_TRUE(PixelOverlayManager::INSTANCE.addModel(r));
        return PixelOverlayManager::INSTANCE.getModel(name);
    }
    std::function<void()> saved;
};

// Compares the whole text, so a warning that names a model must match including that name.
bool hasWarning(const std::string& text) {
    for (const auto& w : WarningHolder::GetWarnings()) {
        if (w == text)
            return true;
    }
    return false;
}

TEST_F(ModelStringsTest, RefusesMissingAndUnknownModels) {
    ModelPixelStringsOutput none(0, 0);
    EXPECT_FALSE(none.Init(Json::Value(Json::objectValue)));
    EXPECT_TRUE(hasWarning("ModelPixelStringsOutput: Empty Pixel Overlay Model name"));
    Json::Value c;
    c["modelName"] = Unique("NoSuchModel");
    ModelPixelStringsOutput unknown(0, 0);
    EXPECT_FALSE(unknown.Init(c));
    EXPECT_TRUE(hasWarning("ModelPixelStringsOutput: Invalid Pixel Overlay Model: " +
                           Unique("NoSuchModel")));
}

TEST_F(ModelStringsTest, RowsAreTheStringsBytes) {
    const std::string name = Unique("Rows");
    PixelOverlayModel* model = addModel(name);
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->getWidth(), 50);
    Json::Value c;
    c["modelName"] = name;
    c["outputs"].append(StringPort(0, {segment(0, 20, "GRB")}));
    c["outputs"].append(StringPort(1, {segment(0, 51)}));  // too wide: dropped
    Json::Value nulls = segment(0, 1);
    // 49 nulls plus one real pixel make exactly 50, the widest string that still fits a row.
    nulls["nullNodes"] = 49;
    c["outputs"].append(StringPort(2, {nulls}));
    ModelPixelStringsOutput out(0, 0);
    ASSERT_TRUE(out.Init(c));
    EXPECT_EQ(model->getState(), PixelOverlayState(PixelOverlayState::Enabled));

    // The buffer starts zeroed; bytes past a string's length are never written.
    EXPECT_EQ(out.rows(), std::vector<uint8_t>(450, 0));
    std::vector<std::pair<int, int>> ranges;
    out.GetRequiredChannelRanges([&](int a, int b) { ranges.push_back({a, b}); });
    // Both ends are inclusive. The first string needs 20 x 3 = 60 channels and the third reads 0
    // to 2 inside them; the dropped one would have stretched the range to 152.
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{0, 59}}));

    ChannelBuffer cb;
    // Each value is its index plus one, so no channel that is read holds 0 and a copied byte
    // cannot be mistaken for an untouched one.
    for (int i = 0; i < 60; i++)
        cb.data[i] = (uint8_t)(i + 1);
    out.PrepData(cb.data.data());
    out.SendData(cb.data.data());
    // A row is 50 x 3 = 150 bytes, so row 1 starts at 150 and its last pixel, number 49, sits at
    // 150 + 147.
    std::vector<uint8_t> expected(450, 0);
    for (int p = 0; p < 20; p++) {
        // In GRB order the first byte comes from the pixel's second channel. Pixel 0 gives 2, 1, 3
        // and pixel 1 gives 5, 4, 6.
        expected[p * 3] = (uint8_t)(p * 3 + 2);  // green first
        expected[p * 3 + 1] = (uint8_t)(p * 3 + 1);
        expected[p * 3 + 2] = (uint8_t)(p * 3 + 3);
    }
    // Row 1 is the third string (the second was dropped): 49 nulls, pixel 0.
    expected[150 + 147] = 1;
    expected[150 + 148] = 2;
    expected[150 + 149] = 3;
    EXPECT_EQ(out.rows(), expected);

    // The send thread hands the rows to the model.
    std::vector<uint8_t> got;
    // The hand-over happens on another thread, so the model is polled for up to 200 x 5 ms, about
    // a second, leaving early on a match. The check after the loop reports the last copy seen.
    for (int i = 0; i < 200; i++) {
        got.assign(model->getChannelData(), model->getChannelData() + 450);
        if (got == expected)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(got, expected);
    out.Close();
}

TEST_F(ModelStringsTest, OnlyNullPixelsNeedNoChannels) {
    const std::string name = Unique("Nulls");
    ASSERT_NE(addModel(name), nullptr);
    Json::Value c;
    c["modelName"] = name;
    Json::Value s = segment(0, 0);
    c["outputs"].append(StringPort(0, {s}));
    ModelPixelStringsOutput out(0, 0);
    ASSERT_TRUE(out.Init(c));
    // With nothing to read, the callback must not be called at all, not even with an empty range.
    int calls = 0;
    out.GetRequiredChannelRanges([&](int, int) { calls++; });
    EXPECT_EQ(calls, 0);
    out.Close();
}

// The differentialType key is only added when nonzero, so plain ports keep the setting absent. The
// caller owns the string and must keep it alive while raw pointers to it are in use.
std::unique_ptr<PixelString> makePort(int number, const std::vector<Json::Value>& segments,
                                      bool smart = false, int differential = 0) {
    auto ps = std::make_unique<PixelString>(smart);
    Json::Value p = StringPort(number, segments);
    if (differential) {
        p["differentialType"] = differential;
    }
    EXPECT_TRUE(ps->Init(p));
    return ps;
}

TEST_F(ModelStringsTest, AutomaticModelsShownOnModels) {
    const std::string tag = std::to_string(getpid());
    // The two tree names differ in case and in where the word stands, yet both must come out with
    // orientation V, while the roof gets H.
    const std::string roof = "Roof" + tag, tree = "Big Tree" + tag, top = "treetop" + tag;
    const std::string far = "Far" + tag, huge = "x" + tag + "-str-2000000000";
    std::vector<std::unique_ptr<PixelString>> owned;
    // Strand 2 comes on an earlier port than strand 1, so the model cannot depend on port order.
    owned.push_back(makePort(0, {segment(300, 10, "RGB", roof + "-str-2")}));
    owned.push_back(makePort(1, {segment(0, 10, "RGB", roof + "-str-1")}));
    // 4 RGB pixels take channels 600 to 611 and 2 RGBW pixels the 8 from 612, together 20 channels
    // under one name.
    owned.push_back(makePort(2, {segment(600, 4, "RGB", tree), segment(612, 2, "RGBW", tree)}));
    owned.push_back(makePort(3, {segment(700, 5, "RGB", top)}));
    owned.push_back(makePort(4, {segment(800, 2, "RGB", far + "-str-3")}));
    owned.push_back(makePort(5, {segment(900, 1, "RGB", huge)}));
    const std::string negative = "Neg" + tag + "-str--1", word = "Word" + tag + "-str-abc";
    owned.push_back(makePort(7, {segment(950, 1, "RGB", negative), segment(960, 1, "RGB", word)}));
    std::vector<PixelString*> ports;
    for (auto& p : owned)
        ports.push_back(p.get());

    // An existing model keeps its range.
    const std::string taken = "Taken" + tag;
    addModel(taken);
    // Growing the owned vector moves only the unique_ptrs, so the raw pointers already in ports
    // stay valid.
    owned.push_back(makePort(6, {segment(1000, 3, "RGB", taken)}));
    ports.push_back(owned.back().get());

    PixelString::AutoCreateOverlayModels(ports);

    httptest::GlobalInit();
    // Port 0 lets the system choose a free port, which get_bound_port reports once the server
    // runs.
    httpserver::webserver server(httpserver::create_webserver(0).max_threads(2));
    ASSERT_TRUE(server.register_resource("/models", &PixelOverlayManager::INSTANCE, true));
    ASSERT_TRUE(server.start(false));
    auto reply =
        httptest::Get("http://127.0.0.1:" + std::to_string(server.get_bound_port()) + "/models");
    server.stop();
    ASSERT_EQ(reply.code, 200);
    Json::Value models;
    ASSERT_TRUE(LoadJsonFromString(reply.body, models)) << reply.body;
    // Looked up by name because the list may hold other tests' models and its order is not relied
    // on.
    std::map<std::string, Json::Value> byName;
    for (const auto& m : models)
        byName[m["Name"].asString()] = m;

    ASSERT_TRUE(byName.count(roof)) << reply.body;
    EXPECT_EQ(byName[roof]["StartChannel"].asInt(), 1);
    // The range runs from channel 0 to the end of the strand at 300, 300 + 30 = 330, so the gap
    // between the strands is included.
    EXPECT_EQ(byName[roof]["ChannelCount"].asInt(), 330);
    EXPECT_EQ(byName[roof]["StringCount"].asInt(), 2);
    EXPECT_EQ(byName[roof]["Orientation"].asString(), "H");
    ASSERT_TRUE(byName.count(tree));
    EXPECT_EQ(byName[tree]["ChannelCount"].asInt(), 20);
    EXPECT_EQ(byName[tree]["ChannelCountPerNode"].asInt(), 4);
    EXPECT_EQ(byName[tree]["Orientation"].asString(), "V");
    ASSERT_TRUE(byName.count(top));
    EXPECT_EQ(byName[top]["Orientation"].asString(), "V");
    ASSERT_TRUE(byName.count(far));
    // One segment labelled strand 3 counts as one string; the label does not set the count.
    EXPECT_EQ(byName[far]["StringCount"].asInt(), 1);
    // A strand number past the output's segments is a plain name.
    ASSERT_TRUE(byName.count(huge));
    EXPECT_EQ(byName[huge]["ChannelCount"].asInt(), 3);
    EXPECT_TRUE(byName.count(negative));
    EXPECT_TRUE(byName.count(word));
    EXPECT_EQ(byName[taken]["StartChannel"].asInt(), 1);
    // The port using this name covers just 9 channels, so 450 shows the model was left alone.
    EXPECT_EQ(byName[taken]["ChannelCount"].asInt(), 450);
}

TEST_F(ModelStringsTest, GeneratedNamesAndSelectionGroups) {
    std::vector<std::unique_ptr<PixelString>> owned;
    // Each process uses two names, base + 1 and base + 2, so steps of 3 keep neighbouring process
    // ids apart. Id 1234 gives 40 + 234 x 3 = 742, hence String-743 and String-744.
    const int base = 40 + (getpid() % 1000) * 3;  // names unique to this process
    // Default strings fill the places before base, so a port's place in the list equals its
    // number.
    for (int i = 0; i < base; i++)
        owned.push_back(std::make_unique<PixelString>());
    owned.push_back(makePort(base, {segment(30, 2)}));
    owned.push_back(makePort(base + 1, {segment(60, 2)}, true, 1));
    std::vector<PixelString*> ports;
    for (auto& p : owned)
        ports.push_back(p.get());
    PixelString::AutoCreateOverlayModels(ports);
    auto& m = PixelOverlayManager::INSTANCE;
    const std::string single = "String-" + std::to_string(base + 1);
    const std::string smart = "String-" + std::to_string(base + 2);
    ASSERT_NE(m.getModel(single), nullptr);
    // Unlike StartChannel in the JSON, this getter counts from zero.
    EXPECT_EQ(m.getModel(single)->getStartChannel(), 30);
    EXPECT_EQ(m.getModel(smart + "-1"), nullptr);  // the selection segment
    ASSERT_NE(m.getModel(smart + "-2"), nullptr);
    EXPECT_EQ(m.getModel(smart + "-2")->getChannelCount(), 6);
}

}  // namespace

namespace {

TEST_F(ModelStringsTest, AutoCreateOffMakesNoModels) {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/rix-strings-media-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string media = tmpl;
    ASSERT_EQ(system(("mkdir -p " + media + "/config").c_str()), 0);
    setenv("MEDIADIR", media.c_str(), 1);
    // The temporary stream closes at the end of its statement, so the file is complete before the
    // manager reads it.
    auto load = [&](bool on) {
        std::ofstream(media + "/config/model-overlays.json")
            << "{\"autoCreate\": " << (on ? "true" : "false") << ", \"models\": []}";
        PixelOverlayManager::INSTANCE.loadModelMap();
    };
    // Off has to come first: once the on step has created the model, its absence could no longer
    // be shown.
    load(false);
    const std::string name = Unique("Off");
    auto ps = makePort(0, {segment(0, 3, "RGB", name)});
    PixelString::AutoCreateOverlayModels({ps.get()});
    EXPECT_EQ(PixelOverlayManager::INSTANCE.getModel(name), nullptr);
    load(true);
    PixelString::AutoCreateOverlayModels({ps.get()});
    EXPECT_NE(PixelOverlayManager::INSTANCE.getModel(name), nullptr);
    // The model checks above are EXPECTs, which do not return on failure, so this clean-up still
    // runs after them.
    unsetenv("MEDIADIR");
    ASSERT_EQ(system(("rm -rf " + media).c_str()), 0);
}

}  // namespace
