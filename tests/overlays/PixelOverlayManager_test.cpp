// The overlay manager: configuration files, the active list and its paste
// order, range fills, the effect schedule, fonts, colours and the commands.

#include <atomic>
#include <chrono>
#include <thread>

#include "OverlayTestUtil.h"
#include "command.h"
#include "common.h"
#include "overlays/PixelOverlayModel.h"

using overlaytest::ChannelRecord;
using overlaytest::MediaDir;
using overlaytest::OverlayTest;
using overlaytest::Unique;

namespace {

// Runs a fresh overlay manager per fixture test through records, files, commands and threads, and
// checks the channel bytes, states and names that result. The usual path is to add a model from a
// JSON record, take its pointer from getModel, write pixels, set a state and call doOverlays on a
// local vector that stands for the channel output. Disabling a model can wait until its last write
// has been pasted, so tests without an output thread clear the dirty flag first. Commands go
// through the process-wide CommandManager and act on the models of the manager under test.
class ManagerTest : public OverlayTest {};

// Returns the text of the result. The error flag is written only when a pointer is given, so a
// variable shared by several calls keeps the answer of the last call that passed it.
std::string runCommand(const std::string& name, const std::vector<std::string>& args,
                       bool* isError = nullptr) {
    auto r = CommandManager::INSTANCE.run(name, args);
    if (isError) {
        *isError = r->isError();
    }
    return r->get();
}

TEST_F(ManagerTest, NothingConfiguredNothingActive) {
    MediaDir media;
    auto mgr = makeManager();
    mgr->Initialize();
    EXPECT_FALSE(mgr->hasActiveOverlays());
    EXPECT_TRUE(mgr->getModelNames().empty());
    std::vector<uint8_t> ch(4, 7);
    // With nothing active the paste must leave the buffer alone, so the four 7s have to survive.
    mgr->doOverlays(ch.data());
    EXPECT_EQ(ch, std::vector<uint8_t>(4, 7));
    bool err = false;
    // The overlay commands are not registered while the manager has no models; an unknown name
    // comes back as result text, not as an exception.
    EXPECT_EQ(runCommand("Overlay Model Clear", {"x"}, &err), "No Command: Overlay Model Clear");
}

TEST_F(ManagerTest, LegacyFileIsConvertedAndLoaded) {
    MediaDir media;
    const std::string tree = Unique("Tree");
    // Three rows, one usable: the second starts at channel 0, which is invalid because records
    // count from 1, and the third has three fields in place of seven. Both are dropped without
    // stopping the conversion.
    ASSERT_TRUE(PutFileContents(media.path("/channelmemorymaps"),
                                "# name,start,count,orientation,corner,strings,strands\n" + tree +
                                    ",1,300,vertical,TL,1,1\n" + Unique("Zero") +
                                    ",0,30,horizontal,TL,1,1\n" + Unique("Short") + ",1,3\n"));
    auto mgr = makeManager();
    mgr->Initialize();
    // The old file goes away after conversion, so a later start finds just the JSON form.
    EXPECT_FALSE(FileExists(media.path("/channelmemorymaps")));
    Json::Value written;
    ASSERT_TRUE(LoadJsonFromFile(media.path("/config/model-overlays.json"), written));
    ASSERT_EQ(written["models"].size(), 1u);
    EXPECT_EQ(written["models"][0]["Name"].asString(), tree);
    EXPECT_EQ(written["models"][0]["StartChannel"].asInt(), 1);
    EXPECT_EQ(written["models"][0]["ChannelCount"].asInt(), 300);
    EXPECT_EQ(written["models"][0]["Orientation"].asString(), "vertical");
    EXPECT_EQ(mgr->getModelNames(), std::vector<std::string>{tree});
    PixelOverlayModel* m = mgr->getModel(tree);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->getType(), "Channel");
    EXPECT_EQ(m->getWidth(), 1);
    // 300 channels are 100 nodes of 3. One string of one strand gives a single column, and the
    // vertical orientation puts the nodes along the height.
    EXPECT_EQ(m->getHeight(), 100);
}

TEST_F(ManagerTest, ConfigFileModelsAndSettings) {
    MediaDir media;
    Json::Value root;
    root["autoCreate"] = false;
    root["models"].append(ChannelRecord(Unique("A"), 1, 30));
    root["models"].append(ChannelRecord(Unique("Bad"), 0, 30));
    Json::Value unknownType = ChannelRecord(Unique("U"), 1, 3);
    unknownType["Type"] = "Hologram";
    root["models"].append(unknownType);
    Json::Value noType = ChannelRecord(Unique("B"), 31, 30);
    // A record without a type is still loaded and becomes a Channel model, while the unknown type
    // above is skipped.
    noType.removeMember("Type");
    root["models"].append(noType);
    ASSERT_TRUE(SaveJsonToFile(root, media.path("/config/model-overlays.json")));
    auto mgr = makeManager();
    mgr->Initialize();
    EXPECT_FALSE(mgr->isAutoCreate());
    EXPECT_EQ(mgr->getModelNames(), (std::vector<std::string>{Unique("A"), Unique("B")}));
    EXPECT_EQ(mgr->getModel(Unique("B"))->getType(), "Channel");
    EXPECT_FALSE(mgr->addModel(ChannelRecord(Unique("A"), 1, 3))) << "names are unique";

    // Plug-ins add models with 0-based channels.
    ASSERT_TRUE(mgr->addAutoOverlayModel(Unique("port/1"), 9, 30, 3, "horizontal", "TL", 1, 1));
    // The lookup accepts the name as it was given, although the model stores it with the slash
    // replaced by an underscore.
    PixelOverlayModel* port = mgr->getModel(Unique("port/1"));
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->getName(), Unique("port_1"));
    EXPECT_EQ(port->getStartChannel(), 9);
    Json::Value rec;
    port->toJson(rec);
    // Records count channels from 1 and the model from 0, so start 9 is written out as 10.
    EXPECT_EQ(rec["StartChannel"].asInt(), 10);
    EXPECT_TRUE(rec["autoCreated"].asBool());

    // Reloading drops the current models, the automatically created one included, before the file
    // is parsed. A broken file therefore leaves an empty list, not the old one.
    ASSERT_TRUE(PutFileContents(media.path("/config/model-overlays.json"), "{ not json"));
    mgr->loadModelMap();
    EXPECT_TRUE(mgr->getModelNames().empty());
}

TEST_F(ManagerTest, PasteOrderLaterModelsAndRangeFillsWin) {
    auto mgr = makeManager();
    // A covers bytes 0 to 5 and B bytes 3 to 8, so bytes 3 to 5 show which of the two was pasted
    // last.
    ASSERT_TRUE(mgr->addModel(ChannelRecord(Unique("A"), 1, 6)));
    ASSERT_TRUE(mgr->addModel(ChannelRecord(Unique("B"), 4, 6)));
    Json::Value sub;
    sub["Name"] = Unique("S");
    sub["Type"] = "Sub";
    sub["Parent"] = Unique("B");
    // An offset of one pixel puts the sub-model on B's second pixel, bytes 6 to 8 of the output.
    sub["XOffset"] = 1;
    sub["Width"] = 1;
    sub["Height"] = 1;
    ASSERT_TRUE(mgr->addModel(sub));
    auto* a = mgr->getModel(Unique("A"));
    auto* b = mgr->getModel(Unique("B"));
    auto* s = mgr->getModel(Unique("S"));
    a->fillData(1, 1, 1);
    b->fillData(2, 2, 2);
    s->fillData(3, 3, 3);

    std::vector<uint8_t> ch(12, 0);
    // The activation order B, A, S differs from the creation order A, B, S, so the result tells
    // which of them decides the paste.
    b->setState(PixelOverlayState::Enabled);
    a->setState(PixelOverlayState::Enabled);
    s->setState(PixelOverlayState::Enabled);
    mgr->doOverlays(ch.data());
    EXPECT_EQ(ch, (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 2, 2, 2, 0, 0, 0}))
        << "A became active after B and covers it; the sub-model lies under both";

    // No output thread is running to take a pending write, so the flag is cleared by hand;
    // otherwise disabling could wait for a paste that this same thread would have to do.
    a->setBufferIsDirty(false);
    a->setState(PixelOverlayState::Disabled);
    mgr->doOverlays(ch.data());
    // The buffer is not reset between pastes: bytes 0 to 2 still hold A's old 1s, while B now
    // shows in bytes 3 to 5.
    EXPECT_EQ(ch, (std::vector<uint8_t>{1, 1, 1, 2, 2, 2, 2, 2, 2, 0, 0, 0}));
    b->setBufferIsDirty(false);
    b->setState(PixelOverlayState::Disabled);
    mgr->doOverlays(ch.data());
    EXPECT_EQ(ch[6], 3) << "with B off, the sub-model shows in B's second pixel";

    // Both ends are 0-based and inclusive: bytes 2 to 7 become 9, and byte 8 keeps the sub-model's
    // 3.
    ASSERT_TRUE(mgr->setRangeFill(2, 7, 9));
    mgr->doOverlays(ch.data());
    EXPECT_EQ(ch, (std::vector<uint8_t>{1, 1, 9, 9, 9, 9, 9, 9, 3, 0, 0, 0}));
    EXPECT_FALSE(mgr->setRangeFill(0, 8388608, 1)) << "past the channel buffer";
    // The fills are removed and the last enabled model is disabled before the manager is expected
    // to be idle.
    mgr->deleteAllRangeFills();
    s->setBufferIsDirty(false);
    s->setState(PixelOverlayState::Disabled);
    EXPECT_FALSE(mgr->hasActiveOverlays());
}

// What an effect saw; it outlives the effect, which the model deletes.
struct Record {
    // Atomic because update() can run on another thread than the test. The list of times has no
    // lock, so read it only after the effect has ended.
    std::atomic<size_t> calls{0};
    std::vector<int64_t> times;
};

// Plays back a list of results, one per update. The record is held by reference and must live
// until the last update, so a test has to see the effect end before it returns.
class RecordingEffect : public RunningEffect {
public:
    RecordingEffect(PixelOverlayModel* m, std::vector<int32_t> results, int workMs, Record& r)
        : RunningEffect(m), results(std::move(results)), workMs(workMs), rec(r) {}
    const std::string& name() const override {
        static const std::string n = "Recorder";
        return n;
    }
    int32_t update() override {
        // Taken before the simulated work, so the list holds when each update began, not when it
        // finished.
        rec.times.push_back(GetTimeMS());
        if (workMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(workMs));
        }
        size_t i = rec.calls++;
        // Past the end of the list the answer is 0, which ends the effect, so a list that is too
        // short cannot keep it running.
        return i < results.size() ? results[i] : 0;
    }
    std::vector<int32_t> results;
    int workMs;
    Record& rec;
};

TEST_F(ManagerTest, PeriodicEffectsKeepTheirRhythm) {
    auto mgr = makeManager();
    ASSERT_TRUE(mgr->addModel(ChannelRecord(Unique("fx"), 1, 3)));
    auto* m = mgr->getModel(Unique("fx"));
    Record rec;
    // Read before the effect is handed over, so the measured delay can be longer than the
    // scheduled one but not shorter.
    const int64_t start = GetTimeMS();
    m->setRunningEffect(new RecordingEffect(m, {40, 40, 40, 40, 0}, 10, rec), 5);
    // Polls for about a second, far beyond the 165 ms the effect needs, so a stuck effect fails
    // the test instead of hanging it.
    for (int i = 0; i < 200 && m->isEffectRunning(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(m->isEffectRunning()) << "an update returning 0 ends the effect";
    // Each update is due 40 ms after the previous one was due, however long
    // the update took: the fifth is due 5 + 4 x 40 ms after the start, where
    // counting from the end of each 10 ms update would put it at 205 ms or
    // later.
    ASSERT_EQ(rec.times.size(), 5u);
    const int64_t fifth = rec.times[4] - start;
    EXPECT_GE(fifth, 165);
    EXPECT_LT(fifth, 205);
}

TEST_F(ManagerTest, NextFrameEffectsAreRescheduled) {
    auto mgr = makeManager();
    ASSERT_TRUE(mgr->addModel(ChannelRecord(Unique("nf"), 1, 3)));
    auto* m = mgr->getModel(Unique("nf"));
    m->setState(PixelOverlayState::Enabled);
    Record rec;
    // A delay or result of -1 asks for the next frame instead of a time: three updates ask again
    // and the fourth ends the effect.
    m->setRunningEffect(new RecordingEffect(m, {-1, -1, -1, 0}, 0, rec), -1);
    std::vector<uint8_t> ch(3);
    // Six frames for four updates: the two spare ones show that a finished effect is not called
    // again.
    for (int f = 0; f < 6; ++f) {
        mgr->doOverlays(ch.data());
    }
    EXPECT_EQ(rec.calls.load(), 4u) << "one update a frame until it returned 0";
    EXPECT_FALSE(m->isEffectRunning());
}

// Plain numbers follow the C prefixes, so 010 is octal 8. Hex digits may be in either case but
// colour names may not: "Red" is unknown, and unknown text gives 0, the same value as black.
TEST(ManagerColours, NamesNumbersAndHex) {
    struct Case {
        const char* text;
        uint32_t value;
    } cases[] = {{"#00FF00", 0x00FF00}, {"#ff0000", 0xFF0000}, {"16711680", 0xFF0000},
                 {"0x0000FF", 0x0000FF}, {"grey", 0x808080},   {"gray", 0x808080},
                 {"magenta", 0xFF00FF}, {"010", 8},            {"Red", 0},
                 {"nonsense", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(PixelOverlayManager::mapColor(c.text), c.value) << c.text;
    }
}

TEST_F(ManagerTest, FontsFromTheLibraryAndTheFolders) {
    auto mgr = makeManager();
    mgr->loadFonts();
    EXPECT_TRUE(mgr->isKnownFont("DejaVuSans"));
    // Needs the DejaVu font installed at this path on the test machine.
    EXPECT_EQ(mgr->mapFont("DejaVuSans"), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    // An unknown name is passed through unchanged, so the caller gets no error from the mapping
    // itself.
    EXPECT_EQ(mgr->mapFont("No Such Font"), "No Such Font");
    EXPECT_FALSE(mgr->isKnownFont("No Such Font")) << "unknown names do not join the table";
    auto names = mgr->fontNames();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(ManagerTest, CommandsActOnNamedModels) {
    auto mgr = makeManager();
    const std::string A = Unique("A"), B = Unique("B");
    ASSERT_TRUE(mgr->addModel(ChannelRecord(A, 1, 12)));
    ASSERT_TRUE(mgr->addModel(ChannelRecord(B, 13, 12)));
    auto* a = mgr->getModel(A);
    auto* b = mgr->getModel(B);
    bool err = false;

    EXPECT_EQ(runCommand("Overlay Model State", {A + "," + B, "Enabled"}, &err), "Model State Set");
    EXPECT_EQ(a->getState().getState(), PixelOverlayState::Enabled);
    EXPECT_EQ(b->getState().getState(), PixelOverlayState::Enabled);
    a->setBufferIsDirty(false);
    b->setBufferIsDirty(false);
    // B exists and comes first in the list, yet it stays enabled: the names are all looked up
    // before a state is changed, so a bad name leaves nothing half done.
    EXPECT_EQ(runCommand("Overlay Model State", {B + ",X", "Disabled"}, &err), "No model found: X");
    EXPECT_TRUE(err);
    EXPECT_EQ(b->getState().getState(), PixelOverlayState::Enabled);
    EXPECT_EQ(runCommand("Overlay Model State", {A}, &err), "Command needs 2 arguments, found 1");

    runCommand("Overlay Model State", {A, "Disabled"});
    a->setBufferIsDirty(false);
    // With two arguments just the pixels change and the model stays disabled. With three, the
    // middle one is a state that is set as well.
    EXPECT_EQ(runCommand("Overlay Model Fill", {A, "#00FF00"}, &err), "Models Filled");
    EXPECT_EQ(a->getState().getState(), PixelOverlayState::Disabled);
    EXPECT_EQ(a->getChannelData()[1], 255);
    EXPECT_EQ(a->getChannelData()[0], 0);
    EXPECT_EQ(runCommand("Overlay Model Fill", {A, "Enabled", "blue"}), "Models Filled");
    EXPECT_EQ(a->getState().getState(), PixelOverlayState::Enabled);
    EXPECT_EQ(a->getChannelData()[2], 255);
    EXPECT_EQ(runCommand("Overlay Model Fill", {A}, &err), "Command needs 2 or 3 arguments, found 1");

    EXPECT_EQ(runCommand("Overlay Model Clear", {A}), "Models Cleared");
    EXPECT_EQ(a->getChannelData()[2], 0);
    EXPECT_EQ(runCommand("Overlay Model Clear", {}, &err), "Command needs 1 argument, found 0");

    EXPECT_EQ(runCommand("Overlay Model Effect", {A, "Enabled"}, &err),
              "Command needs at least 3 arguments, found 2");
    EXPECT_EQ(runCommand("Overlay Model Effect", {A, "Enabled", "Sparkle"}, &err),
              "Could not start effect: Sparkle");
    EXPECT_TRUE(err);

    // Text: the 8-argument form enables the model; "False" (any case) does not.
    runCommand("Overlay Model State", {B, "Disabled"});
    b->setBufferIsDirty(false);
    EXPECT_EQ(runCommand("Overlay Model Text",
                         {B, "#FFFFFF", "DejaVuSans", "8", "false", "Center", "0", "X"}, &err),
              "Model Effect Started");
    EXPECT_EQ(b->getState().getState(), PixelOverlayState::Enabled);
    runCommand("Overlay Model State", {B, "Disabled"});
    b->setBufferIsDirty(false);
    // The general form names the effect after the enable flag, and the rest are the effect's own
    // arguments. B was disabled just before, so staying disabled shows that the flag was obeyed.
    EXPECT_EQ(runCommand("Overlay Model Effect",
                         {B, "False", "Text", "#FFFFFF", "", "8", "false", "Center", "0", "0", "X"}),
              "Model Effect Started");
    EXPECT_EQ(b->getState().getState(), PixelOverlayState::Disabled);
    EXPECT_EQ(runCommand("Overlay Model Text", {B, "red"}, &err),
              "Command needs 9 arguments, found 2");
}

TEST_F(ManagerTest, ConcurrentStateChangesKeepTheActiveCountRight) {
    auto mgr = makeManager();
    std::vector<PixelOverlayModel*> models;
    for (int i = 0; i < 4; ++i) {
        // The starts are 1, 31, 61 and 91 with 30 channels each, so the models do not overlap and
        // end at 120, inside the 200-byte buffer.
        ASSERT_TRUE(mgr->addModel(ChannelRecord(Unique("c" + std::to_string(i)), 1 + i * 30, 30)));
        models.push_back(mgr->getModel(Unique("c" + std::to_string(i))));
    }
    std::atomic<bool> stop{false};
    std::vector<uint8_t> ch(200, 0);
    // Pastes without a pause while the states change, and also takes pending writes so that a
    // disabling thread does not wait for long.
    std::thread output([&] {
        while (!stop) {
            mgr->doOverlays(ch.data());
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The offset by thread number makes the four threads start on different models and
                // meet on the same ones as they drift apart.
                PixelOverlayModel* m = models[(size_t)(i + t) % models.size()];
                m->setPixelValue(i % 10, 0, t, i, 255);
                m->setBufferIsDirty(false);
                m->setState(PixelOverlayState((i + t) % 4));
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    // After the writers have joined, each model is brought to a known state. Enabling all and then
    // disabling all must end at zero; a lost or doubled update would leave a remainder.
    for (auto* m : models) {
        m->setBufferIsDirty(false);
        m->setState(PixelOverlayState::Enabled);
    }
    EXPECT_TRUE(mgr->hasActiveOverlays());
    for (auto* m : models) {
        m->setBufferIsDirty(false);
        m->setState(PixelOverlayState::Disabled);
    }
    // The output thread is stopped only after the last state change, so it can still paste
    // anything a change waits for.
    stop = true;
    output.join();
    EXPECT_FALSE(mgr->hasActiveOverlays()) << "the count and the list went out of step";
}

} // namespace
