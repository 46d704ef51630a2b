/*
 * Turns text arguments from the playlist commands into calls on the shared Player::INSTANCE and
 * reports the outcome as a plain or an error result. Constructors describe the arguments, and
 * their order there must match the indexes that run and the shared helpers read. Most commands
 * look at the player's status first, because idle, playing, paused and stopping each call for a
 * different answer. Starts and inserts pass through common helpers that convert 1-based item
 * numbers to the player's 0-based positions. The commands keep no playback state of their own, so
 * every decision rests on the status read at that moment.
 */
#include "commands/PlaylistCommands.h"

#include <cstdlib>

#include "Player.h"
#include "common.h"
#include "commands/Commands.h"
#include "log.h"
#include "playlist/Playlist.h"
#include "settings.h"

namespace {

constexpr const char* kPlaylistsUrl = "api/playlists";
// Starts by command count as starts by hand, like those from MQTT and the
// command socket.
constexpr int kCommandStartPriority = 1;
// Player positions: 0 is the beginning, -2 a random main-section entry.
constexpr int kFromTheStart = 0;
constexpr int kRandomMainEntry = -2;
// Lies outside the 0-based positions, so it cannot be confused with a real end item: the lowest
// one, item 1, becomes position 0.
constexpr int kNoEndPosition = -1;
// An argument index that no argument list reaches: the flag reads false.
constexpr size_t kNoArg = static_cast<size_t>(-1);

// Appends one argument description and hands it back so the caller can fill in limits, defaults or
// the optional mark. The reference points into the vector, so it must be used before the next
// argument is added, since growth may move the elements.
Command::CommandArg& addArg(std::vector<Command::CommandArg>& args, const std::string& name,
                            const std::string& type, const std::string& description) {
    args.emplace_back(name, type, description);
    return args.back();
}

void addPlaylistArg(std::vector<Command::CommandArg>& args) {
    addArg(args, "name", "string", "Playlist Name").contentListUrl = kPlaylistsUrl;
}

// The default agrees with argBool, which also reads an absent argument as false, so leaving the
// flag out means no repeat either way.
void addRepeatArg(std::vector<Command::CommandArg>& args) {
    addArg(args, "repeat", "bool", "Repeat").defaultValue = "false";
}

void addIfNotRunningArg(std::vector<Command::CommandArg>& args) {
    auto& a = addArg(args, "ifNotRunning", "bool", "If Not Running");
    a.optional = true;
    a.defaultValue = "false";
}

// Describes a 1-based item number. It is returned unfinished because the insert commands mark it
// optional, while "Start Playlist At Item" leaves it required.
Command::CommandArg& addItemArg(std::vector<Command::CommandArg>& args, const std::string& name,
                                const std::string& description) {
    auto& a = addArg(args, name, "int", description);
    a.min = 1;
    a.max = 9999; // only a hint for forms; the player bounds positions itself
    return a;
}

std::unique_ptr<Command::Result> ok(const std::string& text) {
    return std::make_unique<Command::Result>(text);
}

// Logs the refusal under the command's name and returns the same reason to the caller, so the log
// and the answer agree. Successful results made by ok are not logged.
std::unique_ptr<Command::Result> failed(const std::string& command, const std::string& text) {
    LogWarn(VB_COMMAND, "Command \"%s\": %s\n", command.c_str(), text.c_str());
    return std::make_unique<Command::ErrorResult>(text);
}

// Missing required arguments answer as the other commands do.
std::unique_ptr<Command::Result> missingArgs(const std::string& command, size_t given,
                                             size_t needed) {
    // The counts go to the log alone; the caller sees just the fixed text. The needed count also
    // picks singular or plural: 1 gives "argument", 2 gives "arguments".
    LogWarn(VB_COMMAND, "Command \"%s\" needs %zu argument%s, got %zu\n", command.c_str(), needed,
            needed == 1 ? "" : "s", given);
    return std::make_unique<Command::ErrorResult>("Not found");
}

// The bounds test comes first, so a short argument list reads as false instead of reaching past
// its end. This is also what makes kNoArg work as an index.
bool argBool(const std::vector<std::string>& args, size_t index) {
    return index < args.size() && CommandArgs::toBool(args[index]);
}

// A 1-based item number as a 0-based position; `fallback` when the argument
// is absent, blank or below 1.
int itemPosition(const std::vector<std::string>& args, size_t index, int fallback) {
    if (index >= args.size() || args[index].empty()) {
        return fallback;
    }
    // Text without leading digits converts to 0 and so takes the fallback, as negative numbers do.
    // For example "3" gives position 2, "1" gives 0, and "0" or "abc" gives the fallback.
    int item = CommandArgs::toInt(args[index]);
    return item >= 1 ? item - 1 : fallback;
}

// The player state the stepping commands need, or the reason it is missing.
std::unique_ptr<Command::Result> needsPlaying(const std::string& command) {
    // A null result means the caller may go on; otherwise the returned error is the command's
    // whole answer. The default branch takes any status other than playing, idle and paused as a
    // playlist on its way to stopping.
    switch (Player::INSTANCE.GetStatus()) {
    case RIX_STATUS_PLAYING:
        return nullptr;
    case RIX_STATUS_IDLE:
        return failed(command, "No playlist running");
    case RIX_STATUS_PAUSED:
        return failed(command, "Playlist is paused");
    default:
        return failed(command, "Playlist is stopping");
    }
}

// The common form of the start commands: args[0] name, then repeat and
// if-not-running at the given indexes.
std::unique_ptr<Command::Result> startPlaylist(const std::string& command,
                                               const std::vector<std::string>& args,
                                               int position, size_t repeatIndex,
                                               size_t ifNotRunningIndex) {
    // Checked here as well as in some callers, because "Start Playlist" and the random start pass
    // their arguments on unchecked. An empty name counts as missing.
    if (args.empty() || args[0].empty()) {
        return missingArgs(command, args.size(), 1);
    }
    const std::string& name = args[0];
    // Any status but idle counts as running, so a paused or stopping playlist also holds the start
    // back. The caller gets a plain result, because leaving the running playlist alone is what the
    // flag asks for. Without the flag the start goes to the player whatever its status.
    if (argBool(args, ifNotRunningIndex) && Player::INSTANCE.GetStatus() != RIX_STATUS_IDLE) {
        LogInfo(VB_COMMAND, "Not starting playlist '%s': a playlist is already running\n",
                name.c_str());
        return ok("Playlist already running");
    }
    int repeat = argBool(args, repeatIndex) ? 1 : 0;
    if (!Player::INSTANCE.StartPlaylist(name, repeat, position, kNoEndPosition,
                                        kCommandStartPriority)) {
        return failed(command, "Could not start playlist " + name);
    }
    return ok("Playlist Started");
}

// Shared by both insert commands, which differ just in whether the player cuts in at once or waits
// for its next turn. Arguments 1 and 2 are the optional first and last items.
std::unique_ptr<Command::Result> insertPlaylist(const std::string& command,
                                                const std::vector<std::string>& args,
                                                bool immediate) {
    if (args.empty() || args[0].empty()) {
        return missingArgs(command, args.size(), 1);
    }
    const std::string& name = args[0];
    int start = itemPosition(args, 1, kFromTheStart);
    int end = itemPosition(args, 2, kNoEndPosition);
    // An open end is let through, since its -1 would otherwise compare as lower than any start.
    // Items "5" and "3" become positions 4 and 2 and are refused; "5" and "5" become 4 and 4, a
    // single entry.
    if (end != kNoEndPosition && end < start) {
        return failed(command, "End item is before the start item");
    }
    int done = immediate ? Player::INSTANCE.InsertPlaylistImmediate(name, start, end)
                         : Player::INSTANCE.InsertPlaylistAsNext(name, start, end);
    if (!done) {
        return failed(command, "Could not insert playlist " + name);
    }
    return ok("Playlist Inserted");
}

// The order fixes the indexes insertPlaylist reads: name at 0, start item at 1, end item at 2.
std::vector<Command::CommandArg> insertArgs() {
    std::vector<Command::CommandArg> args;
    addPlaylistArg(args);
    addItemArg(args, "startItem", "Start Item").optional = true;
    addItemArg(args, "endItem", "End Item").optional = true;
    return args;
}

size_t sectionSize(const Json::Value& doc, const char* key) {
    // Looking up a key through a const value yields a null value when it is absent and adds
    // nothing to the document. A missing section, or one that is not an array, therefore counts as
    // 0 entries. The document must already be known to be an object.
    const Json::Value& section = doc[key];
    return section.isArray() ? section.size() : 0;
}

} // namespace

// ---- stopping -----------------------------------------------------------------

StopPlaylistCommand::StopPlaylistCommand() : Command("Stop Playlist") {}

std::unique_ptr<Command::Result> StopPlaylistCommand::run(const std::vector<std::string>&) {
    if (Player::INSTANCE.GetStatus() == RIX_STATUS_IDLE) {
        // Nothing to stop is what was asked for: not an error.
        return ok("Not playing");
    }
    // A stop by command is a stop by hand: the schedule does not start the
    // same playlist again in its window.
    Player::INSTANCE.StopNow(1);
    return ok("Playlist Stopping Now");
}

StopGracefullyPlaylistCommand::StopGracefullyPlaylistCommand() : Command("Stop Playlist Gracefully") {
    auto& a = addArg(args, "afterCurrentLoop", "bool", "After Current Loop");
    a.optional = true;
    a.defaultValue = "false";
}

std::unique_ptr<Command::Result> StopGracefullyPlaylistCommand::run(
    const std::vector<std::string>& args) {
    // The playlist's graceful stop acts on any status; on an idle one it
    // would leave it "stopping" with nothing to stop.
    if (Player::INSTANCE.GetStatus() == RIX_STATUS_IDLE) {
        return ok("Not playing");
    }
    bool afterLoop = argBool(args, 0);
    // The second value selects the later stop: 1 waits for the current loop to finish, 0 does not.
    // An absent flag gives 0.
    Player::INSTANCE.StopGracefully(1, afterLoop ? 1 : 0);
    return ok(afterLoop ? "Playlist Stopping Gracefully After Loop" : "Playlist Stopping Gracefully");
}

// ---- stepping -----------------------------------------------------------------

RestartPlaylistCommand::RestartPlaylistCommand() : Command("Restart Playlist Item") {}

std::unique_ptr<Command::Result> RestartPlaylistCommand::run(const std::vector<std::string>&) {
    // `name` here is the command's own name, used for the log. A null result is false in this
    // test, so the restart is reached just when the player reports playing.
    if (auto refused = needsPlaying(name)) {
        return refused;
    }
    Player::INSTANCE.RestartItem();
    return ok("Restarting playlist item");
}

NextPlaylistCommand::NextPlaylistCommand() : Command("Next Playlist Item") {}

std::unique_ptr<Command::Result> NextPlaylistCommand::run(const std::vector<std::string>&) {
    if (auto refused = needsPlaying(name)) {
        return refused;
    }
    Player::INSTANCE.NextItem();
    return ok("Skipping to next playlist item");
}

PrevPlaylistCommand::PrevPlaylistCommand() : Command("Previous Playlist Item") {}

std::unique_ptr<Command::Result> PrevPlaylistCommand::run(const std::vector<std::string>&) {
    if (auto refused = needsPlaying(name)) {
        return refused;
    }
    Player::INSTANCE.PrevItem();
    return ok("Skipping to previous playlist item");
}

// ---- starting -----------------------------------------------------------------

StartPlaylistCommand::StartPlaylistCommand() : Command("Start Playlist") {
    addPlaylistArg(args);
    addRepeatArg(args);
    addIfNotRunningArg(args);
}

std::unique_ptr<Command::Result> StartPlaylistCommand::run(const std::vector<std::string>& args) {
    // The 1 and 2 are the places of repeat and if-not-running in the list built by the
    // constructor; adding an argument ahead of them means changing both.
    return startPlaylist(name, args, kFromTheStart, 1, 2);
}

TogglePlaylistCommand::TogglePlaylistCommand() : Command("Toggle Playlist") {
    addPlaylistArg(args);
    addRepeatArg(args);
}

std::unique_ptr<Command::Result> TogglePlaylistCommand::run(const std::vector<std::string>& args) {
    // The name is required even when the toggle will turn out to be a stop, so a call without one
    // never touches the running playlist.
    if (args.empty() || args[0].empty()) {
        return missingArgs(name, args.size(), 1);
    }
    // Paused and stopping count as running too, and whichever playlist is running is stopped, even
    // if its name differs from the one given.
    if (Player::INSTANCE.GetStatus() != RIX_STATUS_IDLE) {
        Player::INSTANCE.StopNow(1);
        return ok("Playlist Stopping Now");
    }
    // Reached just when the player was idle. There is no if-not-running argument in this command,
    // so kNoArg makes that flag read false.
    return startPlaylist(name, args, kFromTheStart, 1, kNoArg);
}

StartPlaylistAtCommand::StartPlaylistAtCommand() : Command("Start Playlist At Item") {
    addPlaylistArg(args);
    addItemArg(args, "item", "Item Number");
    addRepeatArg(args);
    addIfNotRunningArg(args);
}

std::unique_ptr<Command::Result> StartPlaylistAtCommand::run(const std::vector<std::string>& args) {
    if (args.size() < 2 || args[0].empty()) {
        return missingArgs(name, args.size(), 2);
    }
    // itemPosition would quietly turn a blank, zero or negative item into the beginning, so those
    // are refused first. Past this check "5" starts at position 4.
    if (CommandArgs::toInt(args[1]) < 1) {
        return failed(name, "Item numbers start at 1");
    }
    // The item number sits at index 1, which moves repeat to 2 and if-not-running to 3, one
    // further than in the other start commands.
    return startPlaylist(name, args, itemPosition(args, 1, kFromTheStart), 2, 3);
}

StartPlaylistAtRandomCommand::StartPlaylistAtRandomCommand()
    : Command("Start Playlist At Random Item") {
    addPlaylistArg(args);
    addRepeatArg(args);
    addIfNotRunningArg(args);
}

std::unique_ptr<Command::Result> StartPlaylistAtRandomCommand::run(
    const std::vector<std::string>& args) {
    // The negative position is passed through as it is; the player makes the draw, so no playlist
    // file is read here.
    return startPlaylist(name, args, kRandomMainEntry, 1, 2);
}

// ---- inserting ----------------------------------------------------------------

InsertPlaylistCommand::InsertPlaylistCommand() : Command("Insert Playlist After Current") {
    args = insertArgs();
}

std::unique_ptr<Command::Result> InsertPlaylistCommand::run(const std::vector<std::string>& args) {
    return insertPlaylist(name, args, false);
}

InsertPlaylistImmediate::InsertPlaylistImmediate() : Command("Insert Playlist Immediate") {
    args = insertArgs();
}

std::unique_ptr<Command::Result> InsertPlaylistImmediate::run(const std::vector<std::string>& args) {
    return insertPlaylist(name, args, true);
}

InsertRandomItemFromPlaylistCommand::InsertRandomItemFromPlaylistCommand()
    : Command("Insert Random Item From Playlist") {
    addPlaylistArg(args);
}

std::unique_ptr<Command::Result> InsertRandomItemFromPlaylistCommand::run(
    const std::vector<std::string>& args) {
    if (args.empty() || args[0].empty()) {
        return missingArgs(name, args.size(), 1);
    }
    const std::string& playlistName = args[0];
    // The name becomes part of a file path below, so it is tested before the path is built. It is
    // held in `playlistName` because `name` is the command's own name.
    if (!IsSafeRelativeName(playlistName)) {
        return failed(name, "Not a playlist name: " + playlistName);
    }
    // The entries are counted from the file rather than by loading a
    // playlist object, which would announce itself on the event bus. A
    // sub-playlist or an entry the loader drops ahead of the drawn one
    // shifts what it plays, never past the playlist's end.
    Json::Value doc;
    std::string path = getRixMediaDir("/playlists/" + playlistName + ".json");
    if (!LoadJsonFromFile(path, doc) || !doc.isObject()) {
        return failed(name, "Could not read playlist " + playlistName);
    }
    size_t leadIn = sectionSize(doc, "leadIn");
    size_t mainCount = sectionSize(doc, "mainPlaylist");
    // Without main entries there is nothing to draw from, and the remainder below would divide by
    // zero.
    if (mainCount == 0) {
        return failed(name, "Playlist " + playlistName + " has no main entries");
    }
    // Positions count the lead-in entries first, so the draw is shifted past them to land in the
    // main section. With 2 lead-in and 5 main entries, a random value of 13 leaves 3 and gives
    // position 5, the fourth main entry.
    int position = (int)(leadIn + (size_t)rand() % mainCount);
    // The same position as start and end limits the insertion to one entry.
    if (!Player::INSTANCE.InsertPlaylistAsNext(playlistName, position, position)) {
        return failed(name, "Could not insert playlist " + playlistName);
    }
    return ok("Playlist Item Inserted");
}

// ---- pausing ------------------------------------------------------------------

PlaylistPauseCommand::PlaylistPauseCommand() : Command("Pause Playlist") {}

std::unique_ptr<Command::Result> PlaylistPauseCommand::run(const std::vector<std::string>&) {
    int status = Player::INSTANCE.GetStatus();
    // Already paused is the wanted state, so it is a success. It must be tested before
    // needsPlaying, which answers a paused player with an error.
    if (status == RIX_STATUS_PAUSED) {
        return ok("Playlist Paused");
    }
    if (auto refused = needsPlaying(name)) {
        return refused;
    }
    Player::INSTANCE.Pause();
    // The status is read again because the request alone does not show that the item could be
    // paused; the command reports success just when the player now says it is paused.
    if (Player::INSTANCE.GetStatus() != RIX_STATUS_PAUSED) {
        return failed(name, "The current playlist item cannot be paused");
    }
    return ok("Playlist Paused");
}

PlaylistResumeCommand::PlaylistResumeCommand() : Command("Resume Playlist") {}

std::unique_ptr<Command::Result> PlaylistResumeCommand::run(const std::vector<std::string>&) {
    int status = Player::INSTANCE.GetStatus();
    if (status == RIX_STATUS_PLAYING) {
        return ok("Playlist Playing");
    }
    // With playing already answered above, what remains besides paused is idle or stopping, and
    // the two get different reasons. Resume is thus called just for a player seen as paused.
    if (status != RIX_STATUS_PAUSED) {
        return failed(name, status == RIX_STATUS_IDLE ? "No playlist running" : "Playlist is stopping");
    }
    Player::INSTANCE.Resume();
    return ok("Playlist Resumed");
}
