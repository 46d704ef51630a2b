#pragma once
/*
 * The legacy command socket, and the daemon's interrupt and terminate
 * handling that its set-up installs.
 */

// Installs the SIGINT and SIGTERM handlers and sets up the socket; returns
// its descriptor for the main loop, -1 when there is none.
int Command_Initialize();
// The main loop's handler for the socket.
void CommandProc();
// Closes the socket; does nothing when it is closed.
void CloseCommand();

// The SIGINT/SIGTERM handler. It only records the signal: logging, closing
// media and asking for the stop need locks and are not safe in a handler, so
// the main loop does them in CheckForExitSignal after its wait.
void exit_handler(int signal);
// Main loop, each pass: acts on a recorded signal. True when one was pending.
bool CheckForExitSignal();
