// Loading playlists: the file format, the entry factory, nesting, the
// on-the-fly playlists for sequences and media, media look-up and reloads.
#include <utime.h>

#include "PlaylistTestUtil.h"
#include "playlist/PlaylistEntryBase.h"

namespace rixtest {
namespace {

// The tests load playlists in two ways: into a local Playlist, whose fields and sections they then
// read directly, or through Player::INSTANCE, where the result of the start, the status and the
// warnings count.
class PlaylistLoadTest : public MediaDirTest {};

TEST_F(PlaylistLoadTest, SectionsFactoryAndPositionIndexes) {
    // Of the seven main elements three survive. The script entry has "enabled" 0 and is still
    // kept: a disabled entry is loaded and counted, whereas a malformed one is dropped without
    // failing the load.
    writePlaylist("show", R"({"name": "Show", "desc": "Evening", "repeat": 1, "loopCount": 2,
        "playlistInfo": {"total_duration": 12},
        "leadIn": [{"type": "pause", "duration": 1}],
        "mainPlaylist": [
            {"type": "bogus"},
            {"type": "sequence"},
            {"type": "media"},
            {"type": "command", "command": "Volume Set", "args": ["10"]},
            {"type": "script", "scriptName": "lights.sh", "enabled": 0},
            {"type": "effect", "effectName": "snow"},
            "not an object"],
        "leadOut": [{"type": "image", "imagePath": "x.png"}, {"type": "remap"}]})");
    Playlist pl(nullptr);
    EXPECT_TRUE(pl.Load("show"));
    EXPECT_EQ(pl.name, "Show");
    EXPECT_EQ(pl.desc, "Evening");
    EXPECT_EQ(pl.repeat, 1);
    EXPECT_EQ(pl.loopCount, 2);
    EXPECT_EQ(pl.playlistInfo["total_duration"].asInt(), 12);
    // The unknown type, the sequence without a name, the media entry without
    // one, the remap without its keys and the string are left out.
    ASSERT_EQ(pl.leadIn.size(), 1u);
    ASSERT_EQ(pl.mainPlaylist.size(), 3u);
    ASSERT_EQ(pl.leadOut.size(), 1u);
    EXPECT_EQ(pl.mainPlaylist[0]->type, "command");
    EXPECT_EQ(pl.mainPlaylist[1]->type, "script");
    EXPECT_EQ(pl.mainPlaylist[2]->type, "effect");
    EXPECT_EQ(pl.leadOut[0]->type, "image");
    // One counter runs through all three sections, so the indexes are 0 for the lead-in, 1 to 3
    // for main and 4 for the lead-out. Dropped entries must leave no gaps.
    int expected = 0;
    for (auto* section : {&pl.leadIn, &pl.mainPlaylist, &pl.leadOut}) {
        for (auto* e : *section) {
            EXPECT_EQ(e->positionIndex, expected++);
        }
    }
    Json::Value config = pl.GetConfig();
    EXPECT_EQ(config["mainPlaylist"].size(), 3u);
    EXPECT_EQ(config["mainPlaylist"][1]["scriptName"].asString(), "lights.sh");
    EXPECT_EQ(config["playlistInfo"]["total_duration"].asInt(), 12);
    EXPECT_EQ(config["currentState"].asString(), "idle");
    EXPECT_TRUE(config["currentEntry"].isNull());
}

TEST_F(PlaylistLoadTest, RandomAbsentReadsZeroAfterAPlaylistThatHadIt) {
    // The same object is loaded twice on purpose: a key missing from the second JSON must fall
    // back to 0 rather than keep the 2 of the first, and the first load's entry must be gone too.
    Playlist pl(nullptr);
    Json::Value a;
    LoadJsonFromString(R"({"random": 2, "mainPlaylist": [{"type": "pause", "duration": 0}]})", a);
    pl.Load(a);
    EXPECT_EQ(pl.random, 2);
    Json::Value b;
    LoadJsonFromString(R"({"mainPlaylist": []})", b);
    pl.Load(b);
    EXPECT_EQ(pl.random, 0);
    EXPECT_TRUE(pl.mainPlaylist.empty());
}

TEST_F(PlaylistLoadTest, NestingFlattensFourLevelsAndRefusesTheFifth) {
    writePlaylist("top", R"({"mainPlaylist": [{"type": "playlist", "name": "n1"}]})");
    // Each of n1 to n3 has one pause in its lead-in and the next playlist in its main section.
    // Flattening puts a nested lead-in into the main section of "top", so each level adds exactly
    // one entry.
    for (int i = 1; i <= 3; i++) {
        writePlaylist("n" + std::to_string(i),
                      R"({"leadIn": [{"type": "pause", "duration": 0}],
                          "mainPlaylist": [{"type": "playlist", "name": "n)" +
                          std::to_string(i + 1) + R"("}]})");
    }
    // The refused n5 stands between a pause and the lead-out pause. Both must still load, which
    // makes 3 + 2 = 5 entries; including n5 would give 6.
    writePlaylist("n4", R"({"mainPlaylist": [{"type": "pause", "duration": 0},
        {"type": "playlist", "name": "n5"}], "leadOut": [{"type": "pause", "duration": 0}]})");
    writePlaylist("n5", R"({"mainPlaylist": [{"type": "pause", "duration": 0}]})");
    // The message must get through even with only errors let out. The level is not put back here,
    // since SetUp sets all levels again for the next test.
    RixLogger::INSTANCE.SetLevel("Playlist", LOG_LEVEL_ERROR);
    Playlist pl(nullptr);
    ::testing::internal::CaptureStdout();
    pl.Load("top");
    std::string out = ::testing::internal::GetCapturedStdout();
    // n1..n3 give one entry each, n4 its two siblings of the refused n5.
    EXPECT_EQ(pl.mainPlaylist.size(), 5u);
    EXPECT_NE(out.find("Sub-playlist depth exceeded 5 trying to include 'n5'"), std::string::npos)
        << out;
}

TEST_F(PlaylistLoadTest, UnreadableFileLoadsEmptyAndCannotStart) {
    PutFileContents(dir + "/playlists/broken.json", "{ not json");
    EXPECT_FALSE(Player::INSTANCE.StartPlaylist("broken"));
    EXPECT_TRUE(hasWarning("Could not load playlist " + dir + "/playlists/broken.json"));
    // The load fails before a name is read, so the text has nothing between its two spaces.
    // Compare the warning for a readable but empty playlist, which does carry its name.
    EXPECT_TRUE(hasWarning("Playlist  is empty. Nothing to play."));
    EXPECT_EQ(Player::INSTANCE.GetStatus(), 0);
}

// Names reach Load and Play from files, HTTP, MQTT and commands: nothing may
// leave the folder it is looked up in.
TEST_F(PlaylistLoadTest, NamesThatLeaveTheirFolderAreRefused) {
    // This file lies in the media root, one level above "playlists", so "../secret" names a
    // playlist that really exists. A refusal therefore cannot be put down to a missing file.
    PutFileContents(dir + "/secret.json", R"({"mainPlaylist": [{"type": "pause", "duration": 9}]})");
    writeSequence("ok.mseq", 1, 4, 25);
    // Creating "sub" also gives "sub/../../secret" a real path to climb out of, besides serving as
    // the allowed case at the end.
    writePlaylist("sub/inner", R"({"mainPlaylist": [{"type": "pause", "duration": 9}]})");
    writePlaylist("holder", R"({"mainPlaylist": [
        {"type": "playlist", "name": "../../secret"},
        {"type": "sequence", "sequenceName": "../ok.mseq"},
        {"type": "sequence", "sequenceName": "/etc/passwd"},
        {"type": "sequence", "sequenceName": "ok.mseq"}]})");
    for (const char* bad : {"../secret", "../../secret", "/etc/passwd", "..", "sub/../../secret",
                            "../sequences/ok.mseq", "../music/x.mp3"}) {
        EXPECT_FALSE(Player::INSTANCE.StartPlaylist(bad)) << bad;
        EXPECT_EQ(Player::INSTANCE.GetStatus(), 0) << bad;
        // Inserting is checked apart from starting because it is another way for a name to reach
        // the loader. The player is idle here, so nothing is playing that the insert could follow.
        EXPECT_FALSE(Player::INSTANCE.InsertPlaylistAsNext(bad)) << bad;
    }
    Playlist pl(nullptr);
    EXPECT_FALSE(pl.Load("../secret"));
    EXPECT_TRUE(pl.mainPlaylist.empty());
    pl.Load("holder");
    // Three of the four entries in "holder" are dropped one by one; a refused name costs only its
    // own entry, not the playlist around it.
    ASSERT_EQ(pl.mainPlaylist.size(), 1u);
    EXPECT_EQ(pl.mainPlaylist[0]->GetConfig()["sequenceName"].asString(), "ok.mseq");
    // A folder below "playlists" is fine.
    EXPECT_TRUE(Player::INSTANCE.StartPlaylist("sub/inner"));
    EXPECT_EQ(Player::INSTANCE.GetStatus(), 1);
}

TEST_F(PlaylistLoadTest, SanitizeMediaNameLooksInMusicThenVideosRawThenCleaned) {
    PutFileContents(dir + "/music/Song (1).mp3", "x");
    PutFileContents(dir + "/music/Odd.mp3", "x");
    PutFileContents(dir + "/videos/Clip.mp4", "x");
    PutFileContents(dir + "/videos/Other.mp4", "x");
    // The folder carries a media file's name and ending, so a look-up that only asks whether the
    // path exists would accept it.
    mkdir((dir + "/music/Folder.mp3").c_str(), 0775);
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"Song (1).mp3", "Song (1).mp3"}, // raw in music
        {"Odd*?.mp3", "Odd.mp3"},         // only the cleaned form exists
        {"Clip.mp4", "Clip.mp4"},         // raw in videos
        {"Oth<e>r.mp4", "Other.mp4"},     // cleaned in videos
        {"missing.mp3", ""},
        {"Folder.mp3", ""},      // a folder is not media
        {"../settings", ""},     // outside the media folders
        {"", ""},
    };
    for (const auto& c : cases) {
        // An empty result means that no media file was found. The value returned is the name as it
        // stands on disk, as "Odd*?.mp3" gives "Odd.mp3".
        EXPECT_EQ(sanitizeMediaName(c.name), c.expected) << c.name;
    }
}

TEST_F(PlaylistLoadTest, SequenceNameMakesAnOnTheFlyPlaylist) {
    writeSequence("plain.mseq", 1, 4, 25);
    writeSequence("withsong.mseq", 2, 4, 25, 8, "C:\\Shows\\Xmas\\Song (1).mp3");
    writeSequence("lost.mseq", 3, 4, 25, 8, "/home/me/gone.mp3");
    PutFileContents(dir + "/music/Song (1).mp3", "x");
    RixLogger::INSTANCE.SetLevel("Playlist", LOG_LEVEL_DEBUG);

    Playlist pl(nullptr);
    ::testing::internal::CaptureStdout();
    pl.Load("plain.mseq");
    pl.Load("withsong.mseq");
    pl.Load("lost.mseq");
    // No music.mp3 is written by this test, yet a playlist is still expected to be generated for
    // it.
    pl.Load("music.mp3");
    std::string out = ::testing::internal::GetCapturedStdout();
    RixLogger::INSTANCE.SetLevel("Playlist", LOG_LEVEL_WARN);

    EXPECT_NE(out.find("Generated an on-the-fly playlist for plain.mseq\n"), std::string::npos);
    // The text after the last backslash, found in "music": a "both" entry.
    EXPECT_NE(out.find("Generated an on-the-fly playlist for withsong.mseq/Song (1).mp3\n"),
              std::string::npos);
    EXPECT_TRUE(hasWarning(
        "mseq \"lost.mseq\" lists a media file of \"gone.mp3\" but it can not be found"));
    // A sequence without media names none and raises no warning.
    EXPECT_EQ(out.find("lists a media file of \"\""), std::string::npos);
    EXPECT_NE(out.find("Generated an on-the-fly playlist for music.mp3\n"), std::string::npos);

    // Every load replaces the one before, and the last was music.mp3, so the sequence is loaded
    // again before the fields are looked at.
    pl.Load("plain.mseq");
    EXPECT_EQ(pl.filename, dir + "/sequences/plain.mseq");
    EXPECT_EQ(pl.name, "plain.mseq");
    ASSERT_EQ(pl.mainPlaylist.size(), 1u);
    Json::Value e = pl.mainPlaylist[0]->GetConfig();
    EXPECT_EQ(e["type"].asString(), "sequence");
    EXPECT_EQ(e["sequenceName"].asString(), "plain.mseq");
    // Here filename is the sequence file and not a playlist file; just after the load it must
    // count as unchanged.
    EXPECT_FALSE(pl.FileHasBeenModified());
}

TEST_F(PlaylistLoadTest, EditedFileTakesEffectAtTheEndOfAPassAndABrokenEditIsIgnored) {
    writePlaylist("live", R"({"repeat": 1, "mainPlaylist": )" + pauses(2) + "}");
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("live", 1));
    EXPECT_EQ(drive(1), (std::vector<int>{1}));
    std::string path = dir + "/playlists/live.json";
    // The file is rewritten within moments of being loaded, so its time might not differ. Setting
    // the time ahead makes the change visible whatever the resolution of the time stamps.
    auto touchLater = [&](int seconds) {
        struct utimbuf t;
        t.actime = t.modtime = time(nullptr) + seconds;
        utime(path.c_str(), &t);
    };
    writePlaylist("live", R"({"repeat": 1, "mainPlaylist": )" + pauses(3) + "}");
    touchLater(5);
    EXPECT_EQ(Player::INSTANCE.GetInfo()["size"].asInt(), 2); // not before the pass ends
    // The first pass, at position 2, still belongs to the old list and ends it. The new file is
    // taken up there, and the next three passes walk its three entries.
    EXPECT_EQ(drive(4), (std::vector<int>{2, 1, 2, 3}));
    EXPECT_EQ(Player::INSTANCE.GetInfo()["size"].asInt(), 3);

    PutFileContents(path, "{ broken");
    // Ten seconds rather than five, so that this edit also differs from the time already seen for
    // the previous one.
    touchLater(10);
    // The pass after position 3 meets the broken file at the end of the list. Playback wraps to 1
    // with the three entries it had, and repeats as before.
    EXPECT_EQ(drive(4), (std::vector<int>{1, 2, 3, 1}));
    EXPECT_EQ(Player::INSTANCE.GetInfo()["size"].asInt(), 3);
    EXPECT_TRUE(Player::INSTANCE.IsPlaying());
}

} // namespace
} // namespace rixtest
