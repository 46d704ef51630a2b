// The playback state machine, driven pass by pass as the main loop drives
// it. Pause entries of 0 s finish at their first pass, so each pass moves
// one entry on; longer ones hold their place.
#include <set>

#include "PlaylistTestUtil.h"
#include "playlist/PlaylistEntryBase.h"

namespace rixtest {
namespace {

// Two ways of counting meet in these tests. The start and end arguments of StartPlaylist count
// from 0 over all sections, while GetPosition, and so the lists from drive, counts from 1: a start
// of 2 is first seen as 3.
class PlaylistPlaybackTest : public MediaDirTest {};

// Builds a playlist body from entry counts. A lead-in or lead-out of 0 is left out altogether, but
// mainPlaylist is written even when empty. `extra` holds ready-made JSON members without a
// trailing comma, such as "repeat": 1, and comes first.
std::string sections(int leadIn, int main, int leadOut, const std::string& extra = "",
                     double seconds = 0) {
    std::string body = "{";
    if (!extra.empty()) {
        body += extra + ",";
    }
    if (leadIn) {
        body += "\"leadIn\": " + pauses(leadIn, seconds) + ",";
    }
    body += "\"mainPlaylist\": " + pauses(main, seconds);
    if (leadOut) {
        body += ", \"leadOut\": " + pauses(leadOut, seconds);
    }
    return body + "}";
}

TEST_F(PlaylistPlaybackTest, SectionsRepeatsLoopCountsAndPositions) {
    // A repeat of -1 leaves the choice to the file, and an end of -1 sets no end. The loop count
    // covers the main section only: with 3, positions 2 and 3 come three times while lead-in 1 and
    // lead-out 4 come once. A disabled entry keeps its position and is seen for one pass, its 60 s
    // never waited for.
    struct Case {
        const char* what;
        std::string body;
        int repeat;
        int start;
        int end;
        std::vector<int> visited;
        bool idleAfter;
    } cases[] = {
        {"main only starts in main", sections(0, 2, 0), -1, 0, -1, {1, 2}, true},
        {"lead-in, main, lead-out", sections(1, 2, 1), -1, 0, -1, {1, 2, 3, 4}, true},
        {"loop count 3", sections(1, 2, 1, R"("repeat": 1, "loopCount": 3)"), -1, 0, -1,
         {1, 2, 3, 2, 3, 2, 3, 4}, true},
        {"repeat given by the caller", sections(1, 1, 1, R"("loopCount": 2)"), 1, 0, -1,
         {1, 2, 2, 3}, true},
        {"no loop count repeats until stopped", sections(0, 2, 1, R"("repeat": 1)"), -1, 0, -1,
         {1, 2, 1, 2, 1, 2, 1, 2, 1, 2}, false},
        {"start inside main", sections(1, 3, 1), -1, 2, -1, {3, 4, 5}, true},
        {"start in lead-out", sections(1, 3, 1), -1, 4, -1, {5}, true},
        {"start beyond the end begins again", sections(1, 1, 1), -1, 9, -1, {1, 2, 3}, true},
        {"end position 2", sections(1, 3, 1), -1, 0, 2, {1, 2, 3}, true},
        {"empty main goes from lead-in to lead-out", sections(1, 0, 1), -1, 0, -1, {1, 2}, true},
        {"disabled entries are passed over",
         R"({"mainPlaylist": [{"type": "pause", "duration": 0},
             {"type": "pause", "duration": 60, "enabled": false},
             {"type": "pause", "duration": 0}]})",
         -1, 0, -1, {1, 2, 3}, true},
    };
    for (const auto& c : cases) {
        writePlaylist("t", c.body);
        ASSERT_TRUE(Player::INSTANCE.StartPlaylist("t", c.repeat, c.start, c.end)) << c.what;
        // Ten passes are more than the finite cases need, so these end by themselves. The case
        // that repeats for ever fills all ten, which is why its list has exactly ten positions.
        EXPECT_EQ(drive(10), c.visited) << c.what;
        EXPECT_EQ(Player::INSTANCE.GetStatus() == 0, c.idleAfter) << c.what;
        // Needed for the endless case, which is still playing; the following pass clears away what
        // ended before the file "t" is written anew.
        Player::INSTANCE.StopNow(0);
        Player::INSTANCE.Process();
    }
}

TEST_F(PlaylistPlaybackTest, EmptyPlaylistWarnsAndDoesNotAnnounceAStart) {
    // The command is hooked to the start preset before the attempt, so that a start announced too
    // early, ahead of the check for entries, would show up in its runs.
    addCommand("Started");
    presetRuns("PLAYLIST_STARTED", "Started");
    writePlaylist("nothing", R"({"name": "Nothing", "mainPlaylist": []})");
    EXPECT_FALSE(Player::INSTANCE.StartPlaylist("nothing"));
    EXPECT_TRUE(hasWarning("Playlist Nothing is empty. Nothing to play."));
    EXPECT_TRUE(commands[0]->runs.empty());
    EXPECT_EQ(Player::INSTANCE.GetStatus(), 0);
}

TEST_F(PlaylistPlaybackTest, StopForms) {
    // The list has lead-in 1, main 2 and 3, and lead-out 4. `after` begins with the position at
    // which the stop was asked, because drive notes a position before its pass: a graceful stop at
    // 2 gives 2 and 4, one after the loop gives 2, 3, 4, and an immediate stop leaves no pass to
    // see.
    struct Case {
        const char* what;
        int stopAt; // position at which the stop is asked
        std::function<void()> stop;
        std::vector<int> after;
        const char* preset;
    } cases[] = {
        {"stop now", 2, [] { Player::INSTANCE.StopNow(1); }, {}, "PLAYLIST_STOPPING_NOW"},
        {"graceful in main goes to the lead-out", 2, [] { Player::INSTANCE.StopGracefully(1, 0); },
         {2, 4}, "PLAYLIST_STOPPING_GRACEFULLY"},
        {"graceful in the lead-in goes to the lead-out", 1,
         [] { Player::INSTANCE.StopGracefully(1, 0); }, {1, 4}, "PLAYLIST_STOPPING_GRACEFULLY"},
        {"after loop finishes the pass", 2, [] { Player::INSTANCE.StopGracefully(1, 1); },
         {2, 3, 4}, "PLAYLIST_STOPPING_AFTER_LOOP"},
    };
    addCommand("Announced");
    for (const char* p : {"PLAYLIST_STOPPING_NOW", "PLAYLIST_STOPPING_GRACEFULLY",
                          "PLAYLIST_STOPPING_AFTER_LOOP", "PLAYLIST_STOPPED"}) {
        // One command serves all four presets and gets the preset's own name as its first
        // argument, so its runs show which announcements were made and in which order.
        Json::Value cmd;
        cmd["command"] = "Announced";
        cmd["args"].append(p);
        cmd["args"].append("%PLAYLIST_NAME%");
        CommandManagerTestAccess::presets()[p].append(cmd);
    }
    writePlaylist("loop", sections(1, 2, 1, R"("name": "Loop", "repeat": 1)"));
    for (const auto& c : cases) {
        // The runs add up over the cases, and the exact count of two below only holds from a clean
        // start.
        commands[0]->runs.clear();
        ASSERT_TRUE(Player::INSTANCE.StartPlaylist("loop"));
        // The list starts at position 1 and each pass moves one entry on, so stopAt - 1 passes
        // lead to the wanted position.
        drive(c.stopAt - 1);
        ASSERT_EQ(Player::INSTANCE.GetPosition(), c.stopAt) << c.what;
        c.stop();
        EXPECT_EQ(drive(10), c.after) << c.what;
        EXPECT_EQ(Player::INSTANCE.GetStatus(), 0) << c.what;
        EXPECT_TRUE(Player::INSTANCE.forceStopped) << c.what;
        // This is the name the playlist was started with, "loop", whereas the announcements carry
        // the "name" from the file, "Loop".
        EXPECT_EQ(Player::INSTANCE.forceStoppedPlaylist, "loop") << c.what;
        // The form of the stop is announced first and PLAYLIST_STOPPED second, with nothing in
        // between or after, even when several passes lie between the two.
        ASSERT_EQ(commands[0]->runs.size(), 2u) << c.what;
        EXPECT_EQ(commands[0]->runs[0], (std::vector<std::string>{c.preset, "Loop"})) << c.what;
        EXPECT_EQ(commands[0]->runs[1], (std::vector<std::string>{"PLAYLIST_STOPPED", "Loop"}))
            << c.what;
        Player::INSTANCE.Process();
    }
}

TEST_F(PlaylistPlaybackTest, NextAndPrevious) {
    // Lead-in 2, main 3, lead-out 2 (positions 1-2, 3-5, 6-7); entries that
    // do not end by themselves.
    writePlaylist("nav", sections(2, 3, 2, "", 60));
    writePlaylist("navMainOnly", sections(0, 3, 0, "", 60));
    // With repeat, next and previous wrap inside the main section: 5 goes on to 3, and 3 goes back
    // to 5. Without it they cross into the neighbouring section, and at both ends of the list, 1
    // and 7, they stay where they are.
    struct Case {
        const char* list;
        int repeat;
        int from;
        bool next;
        int to;
    } cases[] = {
        {"nav", 0, 1, true, 2},  {"nav", 0, 2, true, 3},  {"nav", 0, 4, true, 5},
        {"nav", 0, 5, true, 6},  {"nav", 1, 5, true, 3},  {"nav", 0, 6, true, 7},
        {"nav", 0, 7, true, 7},  {"nav", 0, 1, false, 1}, {"nav", 0, 2, false, 1},
        {"nav", 0, 3, false, 2}, {"nav", 1, 3, false, 5}, {"nav", 0, 4, false, 3},
        {"nav", 0, 6, false, 5}, {"navMainOnly", 0, 1, false, 1},
        {"navMainOnly", 1, 1, false, 3},
    };
    for (const auto& c : cases) {
        // `from` is a position counted from 1, the start argument counts from 0. No pass is run
        // afterwards, so the new position must be in place as soon as NextItem or PrevItem
        // returns.
        ASSERT_TRUE(Player::INSTANCE.StartPlaylist(c.list, c.repeat, c.from - 1));
        ASSERT_EQ(Player::INSTANCE.GetPosition(), c.from);
        if (c.next) {
            Player::INSTANCE.NextItem();
        } else {
            Player::INSTANCE.PrevItem();
        }
        EXPECT_EQ(Player::INSTANCE.GetPosition(), c.to)
            << c.list << " repeat " << c.repeat << " from " << c.from << (c.next ? " next" : " prev");
        Player::INSTANCE.StopNow(0);
    }
}

TEST_F(PlaylistPlaybackTest, PlayOfThePlayingPlaylistJumpsWithoutAStartAnnouncement) {
    TestCommand* started = addCommand("Started");
    presetRuns("PLAYLIST_STARTED", "Started");
    writePlaylist("jump", sections(1, 3, 0, "", 60));
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("jump", 0));
    EXPECT_EQ(started->runs.size(), 1u);
    ASSERT_NE(playlist, nullptr);
    // Same name and same repeat value: index 2 is taken as a jump within the running list, seen as
    // position 3, and the start preset must not run a second time.
    EXPECT_TRUE(playlist->Play("jump", 2, 0, -1, -1));
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 3);
    EXPECT_EQ(started->runs.size(), 1u);
    // Another repeat value reloads and starts again.
    EXPECT_TRUE(playlist->Play("jump", 0, 1, -1, -1));
    EXPECT_EQ(started->runs.size(), 2u);
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 1);
}

TEST_F(PlaylistPlaybackTest, RandomStartPositionIsInTheMainSection) {
    writePlaylist("two", sections(1, 2, 1, "", 60));
    writePlaylist("four", sections(1, 4, 1, "", 60));
    // A start of -2 asks for a random position. With only two main entries none is drawn and the
    // list begins at its lead-in.
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("two", -1, -2));
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 1);
    std::set<int> seen;
    // The main section of "four" covers positions 2 to 5. Forty draws from four places leave
    // practically no chance of the same one each time, so a set of one means that nothing was
    // drawn.
    for (int i = 0; i < 40; i++) {
        Player::INSTANCE.StopNow(0);
        ASSERT_TRUE(Player::INSTANCE.StartPlaylist("four", -1, -2));
        int p = Player::INSTANCE.GetPosition();
        EXPECT_GE(p, 2);
        EXPECT_LE(p, 5);
        seen.insert(p);
    }
    EXPECT_GT(seen.size(), 1u);
}

TEST_F(PlaylistPlaybackTest, ShuffleKeepsTwoInOrderAndNeverRepeatsTheLastFirst) {
    for (int count : {1, 2, 3, 5}) {
        Json::Value json;
        // There is no lead-in, so the indexes run from 0 to count - 1. They stay with their
        // entries through a shuffle and serve as identities here.
        LoadJsonFromString("{\"random\": 1, \"mainPlaylist\": " + pauses(count) + "}", json);
        Playlist pl(nullptr);
        pl.Load(json);
        for (int round = 0; round < 200; round++) {
            // Must be read before the shuffle, which reorders the list in place. It is the entry
            // that would have played last, and it may not come first in the next order, or it
            // would play twice in a row.
            int last = pl.mainPlaylist.back()->positionIndex;
            pl.RandomizeMainPlaylist();
            std::set<int> ids;
            for (auto* e : pl.mainPlaylist) {
                ids.insert(e->positionIndex);
            }
            // A set drops duplicates, so a full count shows that the shuffle neither lost nor
            // doubled an entry.
            ASSERT_EQ((int)ids.size(), count);
            if (count == 2) {
                EXPECT_EQ(pl.mainPlaylist[0]->positionIndex, 0);
            } else if (count > 2) {
                EXPECT_NE(pl.mainPlaylist[0]->positionIndex, last);
            }
        }
    }
}

// Entries whose branch answers are scripted.
class BranchEntry : public PlaylistEntryBase {
public:
    BranchEntry(Playlist* p, int kind, std::string section, int item, std::string data = "")
        : PlaylistEntryBase(p), kind(kind), section(std::move(section)), item(item),
          data(std::move(data)) {
        type = "branch";
    }
    // Finishes within its own start, so the player asks for the branch straight away instead of
    // waiting for the entry to end. The base call comes first because an entry has to be playing
    // before it can finish.
    bool StartPlaying() override {
        PlaylistEntryBase::StartPlaying();
        FinishPlay();
        return true;
    }
    // Kind 1 jumps to index `item` of the named section, or of the current one if no section is
    // named. Kind 2 moves by `item` from the branch entry's own index, and may be negative.
    int GetNextBranchType() override { return kind; }
    std::string GetNextSection() override { return section; }
    int GetNextItem() override { return item; }
    std::string GetNextData() override { return data; }
    int kind;
    std::string section;
    int item;
    std::string data;
};

TEST_F(PlaylistPlaybackTest, BranchesMoveBetweenSectionsAndOffsets) {
    // The branch stands at index 1 of a main section of four, at positions 2 to 5; the lead-out is
    // 6 and 7. An offset of 2 gives index 3, position 5. An offset of 3 gives index 4, the
    // section's size, a plain end without a message; 5 gives 6 and is logged. An offset of -4
    // gives -3 and starts the section again.
    struct Case {
        const char* what;
        int kind;
        const char* section;
        int item;
        std::vector<int> visited; // from the branch entry (position 3) on
        const char* logged;
        const char* notLogged;
    } cases[] = {
        {"jump to lead-out", 1, "leadOut", 1, {3, 7}, "Attempting Switch to leadOut section.", ""},
        {"jump to a bad index starts the section", 1, "leadIn", 9, {3, 1, 2, 3}, "", ""},
        {"jump inside the section", 1, "", 0, {3, 2, 3}, "", ""},
        {"jump beyond the section ends it", 1, "", 9, {3, 6, 7}, "", ""},
        {"offset forward", 2, "", 2, {3, 5, 6, 7}, "Attempting Offset Branch to section position 3",
         ""},
        {"offset onto the section size ends it", 2, "", 3, {3, 6, 7}, "",
         "Offset outside current section"},
        {"offset beyond ends it", 2, "", 5, {3, 6, 7}, "Offset outside current section", ""},
        {"negative offset starts the section", 2, "", -4, {3, 2, 3},
         "New position negative, branching to first position in section", ""},
    };
    RixLogger::INSTANCE.SetLevel("Playlist", LOG_LEVEL_DEBUG);
    for (const auto& c : cases) {
        // Lead-in 1, main: pause, branch, pause, pause; lead-out 2.
        Json::Value json;
        LoadJsonFromString(sections(1, 3, 2), json);
        ASSERT_NE(playlist, nullptr);
        Playlist* pl = playlist;
        pl->Load(json);
        BranchEntry* b = new BranchEntry(pl, c.kind, c.section, c.item);
        // The entry is put in after the load because it exists only as an object. StartPlaylist
        // takes a name to load, so it could not keep this entry.
        pl->mainPlaylist.insert(pl->mainPlaylist.begin() + 1, b);
        // Status and position are therefore set by hand, and before Start, which begins with the
        // entry they point to. Index 2 over all sections is the branch, position 3.
        pl->status = 1;
        pl->SetPosition(2);
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(pl->Start());
        // The branch entry had one pass (its loop) and then only the
        // positions after it; the first item seen is the branch itself.
        std::vector<int> seen = drive(6);
        std::string out = ::testing::internal::GetCapturedStdout();
        // Branches back into the section loop for ever: compare the start.
        seen.resize(std::min(seen.size(), c.visited.size()));
        EXPECT_EQ(seen, c.visited) << c.what;
        if (*c.logged) {
            EXPECT_NE(out.find(c.logged), std::string::npos) << c.what;
        }
        // Every output contains an empty text, so this check would fail if it were made for a case
        // that forbids nothing.
        if (*c.notLogged) {
            EXPECT_EQ(out.find(c.notLogged), std::string::npos) << c.what;
        }
        Player::INSTANCE.StopNow(0);
    }
    RixLogger::INSTANCE.SetLevel("Playlist", LOG_LEVEL_WARN);
}

TEST_F(PlaylistPlaybackTest, InsertedAsNextPlaysAfterTheCurrentEntryAndHandsBack) {
    writePlaylist("parent", R"({"name": "parent", "mainPlaylist": )" + pauses(3) + "}");
    int childStarts = 0;
    addCommand("Count", [&](const std::vector<std::string>&) { childStarts++; });
    writePlaylist("child", R"({"name": "child", "mainPlaylist": [
        {"type": "command", "command": "Count"}, {"type": "pause", "duration": 0}]})");
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("parent"));
    ASSERT_TRUE(Player::INSTANCE.InsertPlaylistAsNext("child"));
    auto seen = driveNamed(12);
    // The pass that ends parent 1 also starts the child, whose command finishes at once; the child
    // is therefore first seen at 2. On its return the parent shows position 1 for one more pass
    // and then goes on to 2.
    std::vector<std::pair<std::string, int>> expected = {
        {"parent", 1}, {"child", 2}, {"parent", 1}, {"parent", 2}, {"parent", 3}};
    EXPECT_EQ(seen, expected);
    // The child's first entry, a command, ran once, not once per start.
    EXPECT_EQ(childStarts, 1);
    EXPECT_EQ(Player::INSTANCE.GetStatus(), 0);
}

TEST_F(PlaylistPlaybackTest, InsertedImmediatePausesTheEntryAndResumesIt) {
    writePlaylist("parent", R"({"name": "parent", "mainPlaylist": )" + pauses(2, 60) + "}");
    writePlaylist("child", R"({"name": "child", "mainPlaylist": )" + pauses(2) + "}");
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("parent"));
    ASSERT_TRUE(Player::INSTANCE.InsertPlaylistImmediate("child"));
    // Status 5 is the pause. It is set by the insert itself, before any pass has been run, and the
    // switch to the child follows in the next one.
    EXPECT_EQ(Player::INSTANCE.GetStatus(), 5);
    // The child's first entry, of 0 s, ends in the pass that switches to it.
    auto seen = driveNamed(3);
    std::vector<std::pair<std::string, int>> expected = {{"parent", 1}, {"child", 2}, {"parent", 1}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(Player::INSTANCE.GetPlaylistName(), "parent");
    EXPECT_EQ(Player::INSTANCE.GetStatus(), 1);
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 1);
    // Position 1 alone would not show that the entry was taken up again; its own playing flag has
    // to be set as well.
    EXPECT_EQ(Player::INSTANCE.GetInfo()["currentEntry"]["isPlaying"].asInt(), 1);
}

// An inserted playlist that cannot start is dropped while its parent is in
// the middle of its pass; the parent, paused for it, plays on.
TEST_F(PlaylistPlaybackTest, InsertedPlaylistThatCannotStartLeavesTheParentPlaying) {
    writePlaylist("parent", R"({"name": "parent", "mainPlaylist": )" + pauses(2, 60) + "}");
    writePlaylist("empty", R"({"name": "empty", "mainPlaylist": []})");
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("parent"));
    ASSERT_TRUE(Player::INSTANCE.InsertPlaylistImmediate("empty"));
    EXPECT_EQ(Player::INSTANCE.GetStatus(), 5);
    Player::INSTANCE.Process();
    Player::INSTANCE.Process();
    EXPECT_EQ(Player::INSTANCE.GetPlaylistName(), "parent");
    EXPECT_EQ(Player::INSTANCE.GetStatus(), 1);
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 1);
    // `playlist` points to the running end of the chain, and its parent is the list it was
    // inserted into. Null here means that the parent list is on its own again.
    EXPECT_EQ(playlist->parent, nullptr);
}

// At the top of the chain the inserted playlist replaces the one whose end
// position was reached; that one is deleted only after its pass.
TEST_F(PlaylistPlaybackTest, InsertedPlaylistReplacesTheTopAtTheEndPosition) {
    writePlaylist("first", R"({"name": "first", "mainPlaylist": )" + pauses(3) + "}");
    writePlaylist("second", R"({"name": "second", "mainPlaylist": )" + pauses(2) + "}");
    // The end position 0 finishes the list after its first entry, although two more follow.
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("first", -1, 0, 0));
    // Kept for comparison only. The object is deleted once "second" has taken over, so it must not
    // be read through this pointer.
    Playlist* top = playlist;
    ASSERT_TRUE(Player::INSTANCE.InsertPlaylistAsNext("second"));
    auto seen = driveNamed(8);
    std::vector<std::pair<std::string, int>> expected = {{"first", 1}, {"second", 2}};
    EXPECT_EQ(seen, expected);
    ASSERT_NE(playlist, nullptr);
    EXPECT_NE(playlist, top);
    EXPECT_EQ(playlist->parent, nullptr);
    EXPECT_EQ(Player::INSTANCE.GetStatus(), 0);
}

TEST_F(PlaylistPlaybackTest, StartWhileAnInsertedPlaylistRunsPlaysTheNewOne) {
    writePlaylist("parent", R"({"name": "parent", "mainPlaylist": )" + pauses(2, 60) + "}");
    writePlaylist("child", R"({"name": "child", "mainPlaylist": )" + pauses(2, 60) + "}");
    writePlaylist("third", R"({"name": "third", "mainPlaylist": )" + pauses(2) + "}");
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("parent"));
    ASSERT_TRUE(Player::INSTANCE.InsertPlaylistImmediate("child"));
    Player::INSTANCE.Process();
    ASSERT_EQ(Player::INSTANCE.GetPlaylistName(), "child");
    EXPECT_TRUE(Player::INSTANCE.StartPlaylist("third"));
    EXPECT_EQ(Player::INSTANCE.GetPlaylistName(), "third");
    auto seen = driveNamed(6);
    // After "third" nothing else may appear: the new start drops the child and its paused parent,
    // and neither resumes when the list ends.
    std::vector<std::pair<std::string, int>> expected = {{"third", 1}, {"third", 2}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(Player::INSTANCE.GetStatus(), 0);
}

TEST_F(PlaylistPlaybackTest, GracefulStopOfAnInsertedPlaylistEndsItsPausedParentToo) {
    writePlaylist("parent", R"({"name": "parent", "mainPlaylist": )" + pauses(2, 0.05) +
                                ", \"leadOut\": " + pauses(1) + "}");
    writePlaylist("child", R"({"name": "child", "mainPlaylist": )" + pauses(3) + "}");
    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("parent"));
    ASSERT_TRUE(Player::INSTANCE.InsertPlaylistImmediate("child"));
    Player::INSTANCE.Process();
    ASSERT_EQ(Player::INSTANCE.GetPlaylistName(), "child");
    // The child has already moved on to position 2. The stop lets that entry end and then reaches
    // the parent, which finishes its paused entry 1, leaves out 2 and plays its lead-out at 3.
    Player::INSTANCE.StopGracefully(0, 0);
    std::vector<std::pair<std::string, int>> seen;
    // The parent's entries last 0.05 s of real time, so many passes see the same position. The
    // loop sleeps 2 ms between passes, notes only changes and gives up after 400 passes instead of
    // hanging.
    for (int i = 0; i < 400 && Player::INSTANCE.IsPlaying(); i++) {
        auto now = std::make_pair(Player::INSTANCE.GetPlaylistName(), Player::INSTANCE.GetPosition());
        if (seen.empty() || seen.back() != now) {
            seen.push_back(now);
        }
        Player::INSTANCE.Process();
        usleep(2000);
    }
    std::vector<std::pair<std::string, int>> expected = {{"child", 2}, {"parent", 1}, {"parent", 3}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(Player::INSTANCE.GetStatus(), 0);
}

// A command entry's command may start another playlist or stop its own:
// the entry that runs it must survive until it returns.
TEST_F(PlaylistPlaybackTest, CommandEntriesThatStartOrStopPlaylists) {
    addCommand("Start Other", [](const std::vector<std::string>&) {
        Player::INSTANCE.StartPlaylist("other");
    });
    addCommand("Stop Me", [](const std::vector<std::string>&) { Player::INSTANCE.StopNow(1); });
    writePlaylist("starter", R"({"name": "starter", "mainPlaylist": [
        {"type": "pause", "duration": 0}, {"type": "command", "command": "Start Other"},
        {"type": "pause", "duration": 60}]})");
    writePlaylist("other", R"({"name": "other", "mainPlaylist": )" + pauses(1, 60) + "}");
    writePlaylist("stopper", R"({"name": "stopper", "mainPlaylist": [
        {"type": "command", "command": "Stop Me"}, {"type": "pause", "duration": 60}]})");

    ASSERT_TRUE(Player::INSTANCE.StartPlaylist("starter"));
    // This pass starts the command entry, whose command asks for "other";
    // the request is held while the command runs and carried out after it.
    Player::INSTANCE.Process();
    EXPECT_EQ(Player::INSTANCE.GetPlaylistName(), "other");
    EXPECT_EQ(Player::INSTANCE.GetStatus(), 1);

    // The command is the first entry, so it stops the list while StartPlaylist is still at work.
    // The start counts as successful all the same, and the player is idle when it returns.
    EXPECT_TRUE(Player::INSTANCE.StartPlaylist("stopper"));
    EXPECT_EQ(Player::INSTANCE.GetStatus(), 0);
    Player::INSTANCE.Process();
}

} // namespace
} // namespace rixtest
