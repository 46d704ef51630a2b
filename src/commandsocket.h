#pragma once
/*
 * The legacy command socket: a Unix-domain datagram socket that takes one
 * short text command per datagram ("s", "p,show,2", "LogLevel,Sync,debug")
 * and answers each with one datagram of comma-separated text. The same
 * interpreter, ProcessCommand, runs the commands that arrive from other
 * players.
 *
 * Only the owner and the group of the socket's directory may send: the
 * commands stop and restart the daemon and change its settings.
 *
 * Threads: everything but exit_handler runs on the main loop's thread.
 */

#include <cstddef>
#include <ctime>

constexpr const char* kCommandSocketDir = "/run/rixd";
constexpr const char* kCommandSocketPath = "/run/rixd/RIXD";
// Older clients look here; it links to the socket.
constexpr const char* kCommandSocketLink = "/tmp/RIXD";
// One request is at most this many bytes of text.
constexpr size_t kMaxCommandRequest = 4095;
// A reply buffer's size; a reply holds at most one byte less.
constexpr size_t kCommandReplySize = 1500;

// Wall-clock seconds when the socket was set up; the uptime command counts
// from it.
extern time_t rixdStartTime;

// Installs the SIGINT and SIGTERM handlers and sets up the socket; returns
// its descriptor for the main loop. Exits with status 1 when the socket
// cannot be made or bound.
int Command_Initialize();
// The main loop's handler for the socket: answers every waiting datagram to
// its sender.
void CommandProc();
// Runs one command. `command` is split in place; `reply` has room for
// kCommandReplySize bytes and starts empty. Returns null (the reply is what
// the buffer holds) or a text to send instead, which the caller frees with
// free().
char* ProcessCommand(char* command, char* reply);
// Closes the socket and removes its file; does nothing when it is closed.
void CloseCommand();

// The SIGINT/SIGTERM handler. It only records the signal: logging, closing
// media and asking for the stop need locks and are not safe in a handler, so
// the main loop does them in CheckForExitSignal after its wait.
void exit_handler(int signal);
// Main loop, each pass: acts on a recorded signal. True when one was pending.
bool CheckForExitSignal();
