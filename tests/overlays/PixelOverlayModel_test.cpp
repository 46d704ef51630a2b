// Overlay models: records, channel maps, paste rules, data forms and the
// shared-memory areas (one of them written by another process).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "OverlayTestUtil.h"
#include "common.h"
#include "channeloutput/channeloutputthread.h"
#include "effects.h"
#include "mseq/MSEQFile.h"
#include "overlays/PixelOverlayModel.h"

using overlaytest::ChannelRecord;
using overlaytest::OverlayTest;
using overlaytest::Unique;

namespace {

// Something else running under the overlays, which makes transparency
// apply: a real effect over one channel, from a file in memory.
class Underlay {
public:
    // The effect is stopped before the output thread, and its cleared range is consumed, so the
    // next test starts with nothing running underneath.
    ~Underlay() {
        set(false);
        StopChannelOutputThread();
    }
    // A negative id means that no effect runs. Calls that ask for the present state do nothing, so
    // a loop may call this for each case.
    void set(bool on) {
        if (on && id < 0) {
            MSEQFile* f = MSEQFile::createMSEQFile("-memory-", 2, MSEQFile::CompressionType::none, 0);
            // One frame of one channel is the smallest sequence that counts as a running effect.
            // The fields are set before writeHeader because the header is built from them.
            f->seqNumPeriods = 1;
            f->seqChannelCount = 1;
            f->seqStepTime = 50;
            f->writeHeader();
            id = StartEffect(f, "underlay", 1, false);
        } else if (!on && id >= 0) {
            StopEffect(id);
            // The effect covers one channel, so eight bytes are enough to receive the cleared
            // range.
            char cleared[8] = {0};
            OverlayEffects(cleared); // takes the stopped effect's cleared range
            id = -1;
        }
    }

private:
    int id = -1;
};

constexpr int N = -1; // a pixel colour without a channel

// The node each pixel is expected to hold, row by row from the top.
struct MapCase {
    const char* what;
    Json::Value record;
    int width, height;
    // Node k stands for channel offsets 3k to 3k+2 within the model; N marks a pixel that has
    // none.
    std::vector<int> nodes;
};

// Takes the record by value, so the caller's record stays as it was and calls can be nested to
// change several keys.
Json::Value with(Json::Value r, const char* key, const Json::Value& v) {
    r[key] = v;
    return r;
}

class ModelTest : public OverlayTest {};

TEST_F(ModelTest, ChannelMapsFollowTheLayout) {
    const std::string n = Unique("map");
    // The 48-channel cases have 16 nodes in 2 x 2 = 4 rows of 4. From TL, row 1 runs back as 7, 6,
    // 5, 4. From BL the bottom row has index 3, which is odd, so it runs backwards and node 0 sits
    // at its right end. The vertical case has 40 nodes in 4 columns of 10, so column 1 climbs from
    // node 10 at the bottom to 19 at the top.
    std::vector<MapCase> cases = {
        {"4x4 from the top left: rows alternate", ChannelRecord(n, 1, 48, 2, 2, "TL"), 4, 4,
         {0, 1, 2, 3, 7, 6, 5, 4, 8, 9, 10, 11, 15, 14, 13, 12}},
        {"4x4 from the top right", ChannelRecord(n, 1, 48, 2, 2, "TR"), 4, 4,
         {3, 2, 1, 0, 4, 5, 6, 7, 11, 10, 9, 8, 12, 13, 14, 15}},
        {"4x4 from the bottom left: parity counted from the top row",
         ChannelRecord(n, 1, 48, 2, 2, "BL"), 4, 4,
         {12, 13, 14, 15, 11, 10, 9, 8, 4, 5, 6, 7, 3, 2, 1, 0}},
        {"4x4 from the bottom right", ChannelRecord(n, 1, 48, 2, 2, "BR"), 4, 4,
         {15, 14, 13, 12, 8, 9, 10, 11, 7, 6, 5, 4, 0, 1, 2, 3}},
        {"short corner text is bottom right", ChannelRecord(n, 1, 12, 1, 1, "T"), 4, 1,
         {3, 2, 1, 0}},
        {"vertical 4 strands of 10, zig-zag every column",
         with(ChannelRecord(n, 1, 120, 2, 2, "TL"), "Orientation", "vertical"), 4, 10,
         {0,  19, 20, 39, 1, 18, 21, 38, 2, 17, 22, 37, 3, 16, 23, 36, 4, 15, 24, 35,
          5,  14, 25, 34, 6, 13, 26, 33, 7, 12, 27, 32, 8, 11, 28, 31, 9, 10, 29, 30}},
        {"custom 1,2|3: one row per layer",
         with(with(ChannelRecord(n, 1, 12), "Orientation", "custom"), "data", "1,2|3"), 2, 2,
         {1, 2, 3, N}},
        {"custom cells -1, 99999999, text and beyond the channels are no channel",
         with(with(ChannelRecord(n, 1, 12), "Orientation", "C"), "data",
              "0,-1;99999999,x;12345678901,3;4"),
         2, 4, {0, N, N, N, N, 3, N, N}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PixelOverlayModel m(c.record);
        // The size checks are fatal because the loops below index the map without bounds checks.
        ASSERT_EQ(m.getWidth(), c.width);
        ASSERT_EQ(m.getHeight(), c.height);
        const auto& map = m.getChannelMap();
        ASSERT_EQ(map.size(), (size_t)c.width * c.height * 3);
        for (size_t p = 0; p < c.nodes.size(); ++p) {
            for (int col = 0; col < 3; ++col) {
                // Node 7, green, is expected at 7 x 3 + 1 = 22.
                uint32_t want = c.nodes[p] == N ? PixelOverlayModel::kNoChannel
                                                : (uint32_t)(c.nodes[p] * 3 + col);
                EXPECT_EQ(map[p * 3 + col], want) << "pixel " << p << " colour " << col;
            }
        }
    }
}

TEST_F(ModelTest, MapNeverLeavesTheModelsChannels) {
    // 4 channels in 2 rows: each row one node wide, but node 1 has only one
    // of its three channels inside the model.
    PixelOverlayModel m(ChannelRecord(Unique("short"), 1, 4, 2, 1));
    ASSERT_EQ(m.getWidth(), 1);
    ASSERT_EQ(m.getHeight(), 2);
    const auto& map = m.getChannelMap();
    // Node 1 would use offsets 3, 4 and 5, but the model has just 0 to 3, so its green and blue
    // are marked as having no channel.
    EXPECT_EQ(map, (std::vector<uint32_t>{0, 1, 2, 3, PixelOverlayModel::kNoChannel,
                                          PixelOverlayModel::kNoChannel}));
    for (int y = 0; y < 2; ++y) {
        // The position decides the return value: the second pixel counts as written although two
        // of its colours have nowhere to go.
        EXPECT_TRUE(m.setPixelValue(0, y, 9, 9, 9));
    }
    EXPECT_EQ(std::string((char*)m.getChannelData(), 4), std::string(4, '\x09'));
    // These two calls have no expectation of their own. They drive the bulk writers over the same
    // incomplete map, where a write past the fourth byte would leave the model's memory.
    m.fillData(1, 2, 3);
    m.setScaledData(std::vector<uint8_t>(300, 7).data(), 10, 10);
    // The model is one pixel wide, so x = 1 is already outside, and a negative row is refused too.
    EXPECT_FALSE(m.setPixelValue(1, 0, 1, 1, 1));
    EXPECT_FALSE(m.setPixelValue(0, -1, 1, 1, 1));
}

TEST_F(ModelTest, OneChannelPerNodeWritesOnlyRed) {
    Json::Value r = ChannelRecord(Unique("mono"), 1, 10);
    // With one channel per node ten channels make ten pixels; the usual three per node would make
    // only three whole ones.
    r["ChannelCountPerNode"] = 1;
    PixelOverlayModel m(r);
    ASSERT_EQ(m.getWidth(), 10);
    const auto& map = m.getChannelMap();
    // Entries 6 to 8 belong to pixel 2: red is channel 2 and the other two colours have none.
    EXPECT_EQ(map[6], 2u);
    EXPECT_EQ(map[7], PixelOverlayModel::kNoChannel);
    EXPECT_EQ(map[8], PixelOverlayModel::kNoChannel);
    m.setPixelValue(2, 0, 11, 22, 33);
    EXPECT_EQ(m.getChannelData()[2], 11);
    // Channel 3 is pixel 3's red, so the green value 22 must not spill into it.
    EXPECT_EQ(m.getChannelData()[3], 0);
    // Starts at -1, a value no channel byte can have, so an output that was not written can be
    // recognised.
    int rr = -1, g = -1, b = -1;
    m.getPixelValue(2, 0, rr, g, b);
    EXPECT_EQ(rr, 11);
    EXPECT_EQ(g, -1) << "no channel: the output stays untouched";
}

TEST_F(ModelTest, RecordsOutsideTheChannelBufferAreRefused) {
    const std::string n = Unique("bad");
    // An FB record gives a size in place of a channel range; the cases below change one or two
    // keys of this valid one.
    Json::Value fb;
    fb["Name"] = n;
    fb["Type"] = "FB";
    fb["Width"] = 64;
    fb["Height"] = 32;
    // The buffer has 8388608 channels, counted from 1, so a start there leaves room for exactly
    // one. An image needs width x height x 3: 2048 x 1365 x 3 = 8386560 fits, while 4096 x 1024 x
    // 3 = 12582912 does not. The huge sizes would overflow 32 bits, and even a signed 64-bit
    // product once multiplied by 3, so the check must hold without trusting a wrapped result.
    struct Case {
        const char* what;
        Json::Value record;
        bool ok;
    } cases[] = {
        {"plain", ChannelRecord(n, 1, 300), true},
        {"last channel of the buffer", ChannelRecord(n, 8388608, 1), true},
        {"no start channel", [&] { auto r = ChannelRecord(n, 1, 3); r.removeMember("StartChannel"); return r; }(), false},
        {"start 0", ChannelRecord(n, 0, 3), false},
        {"ends past the buffer", ChannelRecord(n, 8388608, 2), false},
        {"overflowing end", ChannelRecord(n, 2147483647, 2147483647), false},
        {"no channels", ChannelRecord(n, 1, 0), false},
        {"negative count", ChannelRecord(n, 10, -5), false},
        {"start as text", with(ChannelRecord(n, 1, 3), "StartChannel", "1"), false},
        {"more rows than channels", ChannelRecord(n, 1, 3, 100, 100), false},
        {"negative strings", ChannelRecord(n, 1, 3, -1, 1), false},
        {"name with a newline", ChannelRecord("a\nb", 1, 3), false},
        {"name of 201 bytes", ChannelRecord(std::string(201, 'x'), 1, 3), false},
        {"name of 200 bytes", ChannelRecord(std::string(200, 'x'), 1, 3), true},
        {"no name", ChannelRecord("", 1, 3), false},
        {"FB", fb, true},
        {"FB pixel size 0", with(fb, "PixelSize", 0), false},
        {"FB pixel size above the size", with(fb, "PixelSize", 100), false},
        {"FB width 0", with(fb, "Width", 0), false},
        {"FB too large", with(with(fb, "Width", 4096), "Height", 1024), false},
        {"FB just fits", with(with(fb, "Width", 2048), "Height", 1365), true},
        {"FB huge product", with(with(fb, "Width", 2000000000), "Height", 2000000000), false},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(PixelOverlayModel::CheckRecord(c.record, why), c.ok) << c.what << ": " << why;
    }
    // A refused record built directly gives an inert model that writes nothing.
    PixelOverlayModel inert(ChannelRecord(n, 0, 3));
    EXPECT_EQ(inert.getChannelCount(), 0);
    // The model is given the address of byte 8 so that writes on either side of it would show. A
    // start of 0 becomes offset -1 when counted from 0, which would hit byte 7 if it were used.
    std::vector<uint8_t> channels(16, 0x55);
    inert.setState(PixelOverlayState(PixelOverlayState::Enabled));
    inert.doOverlay(channels.data() + 8);
    EXPECT_EQ(channels, std::vector<uint8_t>(16, 0x55));
}

TEST_F(ModelTest, OtherTypesAreRewrittenAsHorizontalImages) {
    Json::Value r;
    r["Name"] = Unique("a/b");
    r["Type"] = "FB";
    r["Width"] = 64;
    r["Height"] = 32;
    r["PixelSize"] = 2;
    r["ChannelCountPerNode"] = 1; // an image model is always RGB
    PixelOverlayModel m(r);
    EXPECT_EQ(m.getName(), Unique("a_b"));
    // The pixel size divides both sides: 64 / 2 = 32 and 32 / 2 = 16, and 32 x 16 x 3 gives the
    // 1536 channels checked below.
    EXPECT_EQ(m.getWidth(), 32);
    EXPECT_EQ(m.getHeight(), 16);
    EXPECT_EQ(m.getChannelCount(), 1536);
    Json::Value out;
    m.toJson(out);
    EXPECT_EQ(out["StartChannel"].asInt(), 0);
    // The written record has one string per image row, so that reading it as a horizontal layout
    // gives the same picture.
    EXPECT_EQ(out["StringCount"].asInt(), 16);
    EXPECT_EQ(out["StrandsPerString"].asInt(), 1);
    EXPECT_EQ(out["Orientation"].asString(), "horizontal");
    EXPECT_EQ(out["StartCorner"].asString(), "TL");
    EXPECT_EQ(out["ChannelCount"].asInt(), 1536);
    struct stat st;
    // The shared area's file carries the cleaned name; a slash left in it would be taken as a
    // folder. Its size is exactly one byte per channel, with no header.
    EXPECT_EQ(stat(("/dev/shm/Rix-Model-Data-" + Unique("a_b")).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1536);
}

TEST_F(ModelTest, StatesPasteByTheirRules) {
    // 10 channels at channel 3: a partial group of one at the end.
    const std::vector<uint8_t> data = {0, 5, 0, 0, 0, 0, 7, 0, 0, 9};
    const std::vector<uint8_t> under(16, 0x10);
    // Builds the whole expected frame: channel 3 is index 2, so the ten model bytes land on 2 to
    // 11, and the two bytes before and four after must keep the background.
    auto expect = [&](std::initializer_list<int> model) {
        std::vector<uint8_t> out = under;
        size_t i = 2;
        for (int v : model) {
            out[i++] = (uint8_t)v;
        }
        return out;
    };
    // Stands for a byte where the background shows through.
    const int U = 0x10;
    // The data forms the groups (0,5,0), (0,0,0), (7,0,0) and a lone 9. Transparent decides byte
    // by byte, so zeros let the background through. TransparentRGB copies a whole group if one of
    // its bytes is not zero, so only the second group is skipped, and the partial group at the end
    // follows the same rule.
    struct Case {
        const char* what;
        PixelOverlayState state;
        bool underlay; // something else runs: transparency applies
        std::vector<uint8_t> result;
    } cases[] = {
        {"Disabled", PixelOverlayState::Disabled, true, under},
        {"Enabled", PixelOverlayState::Enabled, true, expect({0, 5, 0, 0, 0, 0, 7, 0, 0, 9})},
        {"Transparent", PixelOverlayState::Transparent, true,
         expect({U, 5, U, U, U, U, 7, U, U, 9})},
        {"TransparentRGB", PixelOverlayState::TransparentRGB, true,
         expect({0, 5, 0, U, U, U, 7, 0, 0, 9})},
        {"Transparent alone copies all", PixelOverlayState::Transparent, false,
         expect({0, 5, 0, 0, 0, 0, 7, 0, 0, 9})},
        {"TransparentRGB alone copies all", PixelOverlayState::TransparentRGB, false,
         expect({0, 5, 0, 0, 0, 0, 7, 0, 0, 9})},
    };
    PixelOverlayModel m(ChannelRecord(Unique("paste"), 3, 10));
    memcpy(m.getChannelData(), data.data(), data.size());
    Underlay underlay;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        underlay.set(c.underlay);
        // Confirms the condition each case relies on, since the transparent states give a
        // different result when nothing runs underneath.
        ASSERT_EQ(IsEffectRunning() > 0, c.underlay);
        // Nothing else pastes this model, so a write still pending must be dropped before a change
        // to Disabled can be made from this thread.
        m.setBufferIsDirty(false);
        m.setState(c.state);
        std::vector<uint8_t> channels = under;
        m.doOverlay(channels.data());
        EXPECT_EQ(channels, c.result);
    }
}

TEST_F(ModelTest, TransparentPasteMatchesByteRuleAtEveryLength) {
    // The paste works on whole vectors with a byte loop for the rest: every
    // length around the vector sizes, against the plain rule.
    Underlay underlay;
    // Without a running effect the Transparent state would copy zeros as well, and the comparison
    // below would fail.
    underlay.set(true);
    uint32_t seed = 7;
    for (int count : {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 200, 1537}) {
        // Start channel 2 shifts the destination by one byte from the start of the vector, so the
        // paste cannot count on source and target having the same alignment.
        Json::Value r = ChannelRecord(Unique("tp" + std::to_string(count)), 2, count);
        r["ChannelCountPerNode"] = 1;
        PixelOverlayModel m(r);
        // The eight extra bytes leave one before the model's range and seven after it, which
        // catches a vector write that runs too far.
        std::vector<uint8_t> under((size_t)count + 8), want;
        for (int i = 0; i < count; ++i) {
            // A fixed seed repeats the same bytes on each run. About a third are forced to zero so
            // that zero and non-zero bytes mix inside one vector.
            seed = seed * 1103515245 + 12345;
            m.getChannelData()[i] = (seed >> 16) % 3 == 0 ? 0 : (uint8_t)(seed >> 8);
        }
        for (auto& b : under) {
            seed = seed * 1103515245 + 12345;
            b = (uint8_t)(seed >> 16);
        }
        want = under;
        for (int i = 0; i < count; ++i) {
            // Tests the stored byte, not the way it was made, because the other branch above can
            // also produce a zero.
            if (m.getChannelData()[i]) {
                want[(size_t)i + 1] = m.getChannelData()[i];
            }
        }
        m.setState(PixelOverlayState::Transparent);
        m.doOverlay(under.data());
        EXPECT_EQ(under, want) << count;
        // The model is disabled before it goes out of scope at the end of the pass, with the dirty
        // flag cleared first so that this does not wait.
        m.setBufferIsDirty(false);
        m.setState(PixelOverlayState::Disabled);
    }
}

TEST_F(ModelTest, BlockWritesByState) {
    PixelOverlayModel m(ChannelRecord(Unique("block"), 1, 12 * 3, 3, 1)); // 4 x 3
    m.fillData(1, 1, 1);
    // Two pixels, one black and one with red alone, are enough to tell the three write rules
    // apart.
    const std::vector<uint8_t> block = {0, 0, 0, 200, 0, 0};
    int r, g, b;
    // The block goes to column 1, row 1 and is 2 wide and 1 high. Byte by byte, the black pixel
    // changes nothing and the second one changes only its red: (200,1,1).
    m.setData(block.data(), 1, 1, 2, 1, PixelOverlayState::Transparent);
    m.getPixelValue(1, 1, r, g, b);
    EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{1, 1, 1}));
    m.getPixelValue(2, 1, r, g, b);
    EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{200, 1, 1}));
    // Judged by whole pixels, the second one is not black, so its zeros are written too and
    // (200,1,1) becomes (200,0,0).
    m.setData(block.data(), 1, 1, 2, 1, PixelOverlayState::TransparentRGB);
    m.getPixelValue(2, 1, r, g, b);
    EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{200, 0, 0}));
    // Enabled copies everything, so the black pixel finally replaces (1,1,1).
    m.setData(block.data(), 1, 1, 2, 1, PixelOverlayState::Enabled);
    m.getPixelValue(1, 1, r, g, b);
    EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{0, 0, 0}));
    // Out of bounds: nothing written.
    const std::vector<uint8_t> before(m.getChannelData(), m.getChannelData() + 36);
    // Column 3 exists, but a block 2 wide would end past the fourth column. The block is dropped
    // as a whole, not clipped to the part that fits.
    m.setData(block.data(), 3, 0, 2, 1, PixelOverlayState::Enabled);
    m.setData(block.data(), -1, 0, 2, 1, PixelOverlayState::Enabled);
    EXPECT_EQ(std::vector<uint8_t>(m.getChannelData(), m.getChannelData() + 36), before);
}

TEST_F(ModelTest, DataJsonPlainAndRunLength) {
    PixelOverlayModel m(ChannelRecord(Unique("rle"), 1, 30)); // 10 pixels
    Json::Value out(Json::arrayValue);
    m.clearData();
    m.getDataJson(out, true);
    // Each run is written as a count followed by red, green and blue, so ten black pixels become a
    // single run.
    EXPECT_EQ(SaveJsonToString(out), "[10,0,0,0]");
    m.setPixelValue(0, 0, 255, 0, 0);
    m.setPixelValue(1, 0, 255, 0, 0);
    m.setPixelValue(9, 0, 0, 0, 7);
    out = Json::Value(Json::arrayValue);
    m.getDataJson(out, true);
    // The counts 2, 7 and 1 add up to the model's ten pixels; a run ends where any colour changes.
    EXPECT_EQ(SaveJsonToString(out), "[2,255,0,0,7,0,0,0,1,0,0,7]");
    out = Json::Value(Json::arrayValue);
    m.getDataJson(out, false);
    // The plain form has one number per channel: 10 pixels x 3.
    ASSERT_EQ(out.size(), 30u);
    EXPECT_EQ(out[0].asInt(), 255);
    EXPECT_EQ(out[29].asInt(), 7);
}

TEST_F(ModelTest, ChildRegionsPasteWhileDisabled) {
    auto mgr = makeManager();
    ASSERT_TRUE(mgr->addModel(ChannelRecord(Unique("kids"), 1, 48, 4, 1))); // 4 x 4
    PixelOverlayModel* m = mgr->getModel(Unique("kids"));
    m->fillData(9, 9, 9);
    // The model itself stays disabled; the region alone makes it active and limits the paste to
    // its four pixels.
    m->setChildState("c", PixelOverlayState::Enabled, 1, 1, 2, 2);
    EXPECT_TRUE(mgr->hasActiveOverlays());
    // Starts at zero, so each 9 counted below was put there by this paste.
    std::vector<uint8_t> ch(48, 0);
    mgr->doOverlays(ch.data());
    EXPECT_EQ(std::count(ch.begin(), ch.end(), 9), 12) << "4 pixels of 3 channels";
    // Enabling and disabling the model keeps it active while the child exists.
    m->setState(PixelOverlayState::Enabled);
    m->setBufferIsDirty(false);
    m->setState(PixelOverlayState::Disabled);
    EXPECT_TRUE(mgr->hasActiveOverlays());
    // Disabling the region by its key removes it, and the coordinates no longer matter. The model
    // was disabled already, so nothing keeps it active.
    m->setChildState("c", PixelOverlayState::Disabled, 0, 0, 0, 0);
    EXPECT_FALSE(mgr->hasActiveOverlays());
}

TEST_F(ModelTest, DisablingWaitsForTheLastWriteToBePasted) {
    auto mgr = makeManager();
    ASSERT_TRUE(mgr->addModel(ChannelRecord(Unique("wait"), 1, 3)));
    PixelOverlayModel* m = mgr->getModel(Unique("wait"));
    m->setState(PixelOverlayState::Enabled);
    std::vector<uint8_t> ch(8, 0);
    std::atomic<bool> stop{false};
    // Must be running before the model is disabled: setState waits on the calling thread until
    // someone pastes the pending fill.
    std::thread output([&] {
        while (!stop) {
            mgr->doOverlays(ch.data());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    m->fillData(4, 5, 6);
    m->setState(PixelOverlayState::Disabled);
    stop = true;
    output.join();
    // The buffer is read after the join, so the two threads never use it at the same time. Finding
    // 4 and 6 shows that the last fill went out before the model left the active list.
    EXPECT_EQ(ch[0], 4);
    EXPECT_EQ(ch[2], 6);
    EXPECT_FALSE(mgr->hasActiveOverlays());
}

TEST_F(ModelTest, AnotherProcessDeliversFramesThroughTheOverlayBuffer) {
    auto mgr = makeManager();
    const std::string name = Unique("shm");
    ASSERT_TRUE(mgr->addModel(ChannelRecord(name, 3, 24, 1, 2))); // 4 x 2 at channel 3
    PixelOverlayModel* m = mgr->getModel(name);
    // Asking for the buffer creates the shared area, which must exist before the script opens it.
    // The layout the script relies on is width and height as 32-bit integers, the flags at offset
    // 8 and the pixels from offset 12, in 4 x 2 x 3 + 16 = 40 bytes.
    ASSERT_NE(m->getOverlayBuffer(), nullptr);
    m->setState(PixelOverlayState::Enabled);

    // The writer checks the header, writes the pixels, then sets bit 0.
    const std::string script =
        "import mmap, struct, sys\n"
        "f = open('/dev/shm/Rix-Model-Overlay-Buffer-" + name + "', 'r+b')\n"
        "m = mmap.mmap(f.fileno(), 0)\n"
        "w, h, flags = struct.unpack_from('=iiI', m, 0)\n"
        "assert (w, h, flags) == (4, 2, 0), (w, h, flags)\n"
        "assert len(m) == 4 * 2 * 3 + 16, len(m)\n"
        "m[12:12 + 24] = bytes(range(10, 34))\n"
        "struct.pack_into('=I', m, 8, flags | 1)\n"
        "m.close()\n";
    const std::string path = "/tmp/rix-overlay-writer-" + std::to_string(getpid()) + ".py";
    ASSERT_TRUE(PutFileContents(path, script));
    // The call returns after the writer has exited, so pixels and flag are complete by then. A
    // failed assert in the script gives a non-zero exit code and stops the test here.
    ASSERT_EQ(system(("python3 " + path).c_str()), 0);
    unlink(path.c_str());

    // The other process makes no call into this one; the flag in shared memory is the only sign
    // that a frame is ready.
    EXPECT_TRUE(m->overlayBufferIsDirty());
    EXPECT_TRUE(m->needRefresh());
    // The filler lies outside the written values 10 to 33, so untouched bytes can be told apart.
    std::vector<uint8_t> ch(32, 0xEE);
    mgr->doOverlays(ch.data());
    EXPECT_FALSE(m->overlayBufferIsDirty()) << "bit 0 clears once the frame is taken";
    EXPECT_EQ(ch[1], 0xEE);
    for (int x = 0; x < 4; ++x) {
        // Row 0 runs left to right from the start, row 1 back.
        EXPECT_EQ(ch[2 + x * 3], 10 + x * 3) << x;
        // Row 1 holds nodes 4 to 7 in reverse: its leftmost pixel, value 22, belongs to node 7 and
        // lands at 2 + 7 x 3 = 23.
        EXPECT_EQ(ch[2 + (4 + 3 - x) * 3], 10 + 12 + x * 3) << x;
    }
    // The model covers bytes 2 to 25, so this is the first byte after it.
    EXPECT_EQ(ch[26], 0xEE);
}

TEST_F(ModelTest, ClearAndFillGoThroughTheOverlayBufferWhenItExists) {
    PixelOverlayModel m(ChannelRecord(Unique("fill"), 1, 12));
    // Without an overlay buffer the fill goes straight to the channel data and does not create the
    // buffer on the way.
    m.fill(255, 0, 0);
    EXPECT_EQ(m.getChannelData()[3], 255);
    EXPECT_FALSE(m.hasOverlayBuffer());
    ASSERT_NE(m.getOverlayBuffer(), nullptr);
    // Now the colour has to reach both places: the overlay buffer, where other processes look, and
    // the channel data that is pasted.
    m.fill(0, 0, 255);
    int r, g, b;
    m.getOverlayPixelValue(3, 0, r, g, b);
    EXPECT_EQ(b, 255);
    // Byte 11 is the last pixel's blue and byte 9 its red, so the earlier red fill must be gone.
    EXPECT_EQ(m.getChannelData()[11], 255);
    EXPECT_EQ(m.getChannelData()[9], 0);
    // The model has four pixels, so x = 4 is the first outside. The outputs are overwritten with 0
    // here, since blue still held 255 from the read before.
    m.getOverlayPixelValue(4, 0, r, g, b);
    EXPECT_EQ(r + g + b, 0) << "outside the model reads black";
    m.clear();
    EXPECT_EQ(m.getChannelData()[11], 0);
}

TEST_F(ModelTest, SavedImagesStayInTheImagesFolder) {
    // Sets the media directory that saving uses, so it has to exist before the first save.
    overlaytest::MediaDir media;
    PixelOverlayModel m(ChannelRecord(Unique("img"), 1, 12));
    m.fillData(255, 0, 0);
    EXPECT_TRUE(m.saveOverlayAsImage("a.png"));
    Magick::Image img;
    img.read(media.path("/images/a.png"));
    // 12 channels give four pixels in one row, and the image keeps that size without scaling.
    EXPECT_EQ(img.columns(), 4u);
    Magick::ColorRGB px = img.pixelColor(2, 0);
    EXPECT_NEAR(px.red(), 1.0, 0.01);
    EXPECT_NEAR(px.green(), 0.0, 0.01);

    const std::string outside = media.path("/outside.png");
    // The link sits in the right folder with a valid name but points to a file that does not exist
    // yet, so following it would create that file.
    ASSERT_EQ(symlink(outside.c_str(), media.path("/images/link.png").c_str()), 0);
    // Covers the ways a name can leave the folder or be unusable: a parent step, a subfolder, an
    // absolute path, a link, another file type and an extension with nothing before it.
    for (const char* bad : {"../x.png", "sub/x.png", "x.txt", "link.png", ".png", "/tmp/x.png"}) {
        EXPECT_FALSE(m.saveOverlayAsImage(bad)) << bad;
    }
    EXPECT_FALSE(FileExists(outside)) << "a planted link was followed";

    EXPECT_TRUE(m.saveOverlayAsImage(""));
    DIR* d = opendir(media.path("/images").c_str());
    bool stamped = false;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // The generated name adds a dash, 8 date digits, an underscore, 6 time digits and ".png":
        // 1 + 8 + 1 + 6 + 4 = 20 characters, with the underscore 9 places after the model name.
        // The length is compared first, so the index is valid when it is used. Results are
        // combined because the folder also holds other entries in no fixed order.
        stamped |= n.size() == Unique("img").size() + 20 && n.rfind(Unique("img") + "-", 0) == 0 &&
                   endsWith(n, ".png") && n[Unique("img").size() + 9] == '_';
    }
    closedir(d);
    EXPECT_TRUE(stamped) << "name-YYYYMMDD_HHMMSS.png";
}

// Text must match exactly: "enabled" in lower case is not known and gives Disabled. Among digits
// only "0" and "1" are accepted as text, so "2" is Disabled although the number 2 is a valid
// state.
TEST(PixelOverlayStateText, FormsAndNumbers) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {{"Disabled", 0}, {"false", 0},  {"False", 0},        {"0", 0},
                 {"Enabled", 1},  {"true", 1},   {"True", 1},         {"1", 1},
                 {"Transparent", 2}, {"TransparentRGB", 3}, {"Transparent RGB", 3},
                 {"enabled", 0},  {"", 0},       {"2", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(PixelOverlayState(std::string(c.text)).getState(), c.value) << c.text;
    }
    // Numbers outside 0 to 3 fall back to Disabled, so a bad value can't produce a state without a
    // paste rule.
    EXPECT_EQ(PixelOverlayState(7).getState(), PixelOverlayState::Disabled);
    EXPECT_EQ(PixelOverlayState(3).getState(), PixelOverlayState::TransparentRGB);
}

} // namespace
