#pragma once
/*
 * The playlist commands that CommandManager::Init registers: start, stop,
 * step, pause, resume and insert playlists through Player::INSTANCE.
 *
 * Each class sets its name and argument list in its constructor and keeps no
 * state; `run` may be called on any thread (the player locks its chain of
 * playlists). Item numbers in arguments are 1-based, as users see
 * positions; the player is handed 0-based positions. A missing required
 * argument answers the error result "Not found", logged. Texts for booleans
 * are read as "true" or "1".
 *
 * "If Not Running" means: only when the player is idle. It neither restarts
 * the playlist that plays nor pulls away another one.
 */

#include "command.h"

#define RIX_DECLARE_PLAYLIST_COMMAND(Class)                                            \
    class Class : public Command {                                                     \
    public:                                                                            \
        Class();                                                                       \
        std::unique_ptr<Command::Result> run(const std::vector<std::string>& args) override; \
    }

// No arguments; stops the playlist at once.
RIX_DECLARE_PLAYLIST_COMMAND(StopPlaylistCommand); // "Stop Playlist"
// Optional "afterCurrentLoop": lets the main section finish its loop first.
RIX_DECLARE_PLAYLIST_COMMAND(StopGracefullyPlaylistCommand); // "Stop Playlist Gracefully"
RIX_DECLARE_PLAYLIST_COMMAND(RestartPlaylistCommand);        // "Restart Playlist Item"
RIX_DECLARE_PLAYLIST_COMMAND(NextPlaylistCommand);           // "Next Playlist Item"
RIX_DECLARE_PLAYLIST_COMMAND(PrevPlaylistCommand);           // "Previous Playlist Item"
// name, repeat, ifNotRunning: the form other players and the scheduler use.
RIX_DECLARE_PLAYLIST_COMMAND(StartPlaylistCommand); // "Start Playlist"
// name, repeat: starts it when the player is idle, otherwise stops what plays.
RIX_DECLARE_PLAYLIST_COMMAND(TogglePlaylistCommand);        // "Toggle Playlist"
RIX_DECLARE_PLAYLIST_COMMAND(StartPlaylistAtCommand);       // "Start Playlist At Item"
RIX_DECLARE_PLAYLIST_COMMAND(StartPlaylistAtRandomCommand); // "Start Playlist At Random Item"
// name, startItem, endItem: plays after the current entry (at once when idle).
RIX_DECLARE_PLAYLIST_COMMAND(InsertPlaylistCommand); // "Insert Playlist After Current"
// The same, pausing the current entry until the inserted playlist is done.
RIX_DECLARE_PLAYLIST_COMMAND(InsertPlaylistImmediate); // "Insert Playlist Immediate"
// name: one main-section entry of that playlist, drawn at random, as next.
RIX_DECLARE_PLAYLIST_COMMAND(InsertRandomItemFromPlaylistCommand); // "Insert Random Item From Playlist"
RIX_DECLARE_PLAYLIST_COMMAND(PlaylistPauseCommand);                // "Pause Playlist"
RIX_DECLARE_PLAYLIST_COMMAND(PlaylistResumeCommand);               // "Resume Playlist"

#undef RIX_DECLARE_PLAYLIST_COMMAND
