// The playlist's positions in time and file names, and its idle status.

#include <gtest/gtest.h>

#include "Player.h"
#include "playlist/Playlist.h"
#include "playlist/PlaylistEntryBase.h"

namespace {
// An entry of a fixed length, halfway played.
class TimedEntry : public PlaylistEntryBase {
public:
    // An empty media name makes a "pause" entry, any other a "media" entry; type is inherited, so
    // it is set in the body and not in the initializer list.
    TimedEntry(Playlist* p, uint64_t ms, const std::string& media = "")
        : PlaylistEntryBase(p), length(ms), mediaName(media) {
        type = media.empty() ? "pause" : "media";
    }
    uint64_t GetLengthInMS() override { return length; }
    uint64_t GetElapsedMS() override { return length / 2; }
    Json::Value GetMqttStatus() override {
        Json::Value v = PlaylistEntryBase::GetMqttStatus();
        v["mediaName"] = mediaName;
        return v;
    }
    uint64_t length;
    std::string mediaName;
};
// Numbers the entries as the loader does.
void number(Playlist& p) {
    // One counter runs through all three sections, so with one lead-in entry the first main entry
    // gets 1, not 0.
    int index = 0;
    for (auto* section : {&p.leadIn, &p.mainPlaylist, &p.leadOut}) {
        for (auto* e : *section) {
            e->positionIndex = index++;
        }
    }
}
} // namespace

TEST(PlaylistPositions, MillisecondPositions) {
    Playlist p;
    p.leadIn.push_back(new PlaylistEntryBase(&p)); // no length: counts as 0
    p.mainPlaylist.push_back(new TimedEntry(&p, 10000));
    p.mainPlaylist.push_back(new TimedEntry(&p, 20000, "song.mp3"));
    p.mainPlaylist.push_back(new TimedEntry(&p, 30000));
    number(p);

    // The lengths are 0, 10000, 20000 and 30000, and an entry's end belongs to the next one: 25000
    // is past 0 + 10000, so it gives position 2 with 15000 left. From the total of 60000 on, the
    // result is -1 and 0.
    struct Case {
        uint64_t in;
        int pos;
        uint64_t left;
    } cases[] = {{0, 1, 0}, {9999, 1, 9999}, {10000, 2, 0}, {25000, 2, 15000},
                 {59999, 3, 29999}, {60000, -1, 0}, {600000, -1, 0}};
    for (const auto& c : cases) {
        // FindPosForMS replaces its argument with the offset into the entry, so each case passes a
        // copy.
        uint64_t ms = c.in;
        EXPECT_EQ(p.FindPosForMS(ms), c.pos) << c.in;
        EXPECT_EQ(ms, c.left) << c.in;
    }
    EXPECT_EQ(p.GetPosStartInMS(0), 0u);
    EXPECT_EQ(p.GetPosStartInMS(3), 30000u);
    // A position past the last entry yields the whole length.
    EXPECT_EQ(p.GetPosStartInMS(9), 60000u);

    std::string seq = "keep", media = "keep";
    // Entry 2 has media but no sequence, so only the media string is overwritten.
    p.GetFilenamesForPos(2, seq, media);
    EXPECT_EQ(seq, "keep");
    EXPECT_EQ(media, "song.mp3");
    // The assignment resets media before the call and passes that same string; position 7 does not
    // exist, so it stays.
    p.GetFilenamesForPos(7, seq, media = "none");
    EXPECT_EQ(media, "none");

    // Idle: nothing is current.
    int position = 5;
    // Starting at 5 shows that the call itself writes the idle values.
    uint64_t elapsed = 5;
    EXPECT_EQ(p.GetCurrentPosInMS(position, elapsed), 0u);
    EXPECT_EQ(position, -1);
    EXPECT_EQ(elapsed, 0u);
}

// Main only, 10, 20 and 30 s: 25 s from the start lies 15 s into the
// second entry.
TEST(PlaylistPositions, TenTwentyThirty) {
    Playlist p;
    for (uint64_t ms : {10000, 20000, 30000}) {
        p.mainPlaylist.push_back(new TimedEntry(&p, ms));
    }
    number(p);
    uint64_t ms = 25000;
    // Without a lead-in, numbering starts at the first main entry, so the second is 1.
    EXPECT_EQ(p.FindPosForMS(ms), 1);
    EXPECT_EQ(ms, 15000u);
    ms = 60000;
    EXPECT_EQ(p.FindPosForMS(ms), -1);
    EXPECT_EQ(ms, 0u);
}

TEST(PlaylistPositions, IdleStatusDefaults) {
    Playlist p;
    EXPECT_EQ(p.GetPosition(), 0);
    EXPECT_EQ(p.GetSize(), 0);
    Json::Value mq = p.GetMqttStatusJSON();
    EXPECT_EQ(mq["status"], "idle");
    // A null value also has size 0, so the type is checked separately.
    EXPECT_TRUE(mq["activePlaylists"].isArray());
    EXPECT_EQ(mq["activePlaylists"].size(), 0u);

    Json::Value status(Json::objectValue);
    p.GetCurrentStatus(status);
    // The numbers are reported as strings; a numeric 0 would not compare equal.
    EXPECT_EQ(status["repeat_mode"], "0");
    EXPECT_EQ(status["current_playlist"]["count"], "0");
    EXPECT_EQ(status["current_playlist"]["index"], "0");
    EXPECT_EQ(status["current_playlist"]["playlist"], "");
    EXPECT_EQ(status["seconds_played"], "0");
    EXPECT_EQ(status["seconds_remaining"], "0");
    EXPECT_EQ(status["time_elapsed"], "00:00");
    EXPECT_EQ(status["time_remaining"], "00:00");
    // While idle the key is absent, and isMember checks this without inserting it as operator[]
    // would.
    EXPECT_FALSE(status.isMember("seconds_elapsed"));
}
