#pragma once
/*
 * Starting programs from the daemon: always with an argument vector, never
 * through a shell. Everything the child needs is prepared before fork: in a
 * multi-threaded daemon the child may only make async-signal-safe calls
 * until it executes the program.
 */

#include <sys/types.h>

#include <string>
#include <vector>

// Starts `path` with `args` (argument 0 included) and, when `env` is given,
// that environment only; `stdoutFd` >= 0 becomes the child's standard
// output. Returns the child's pid, or -1 when no child could be started
// (logged). `execError` receives the errno of a failed exec, else 0; the
// child of a failed exec has ended with status 1 and still needs to be
// waited for. The caller waits for the child.
pid_t SpawnChild(const std::string& path, const std::vector<std::string>& args,
                 const std::vector<std::string>* env, int stdoutFd, int& execError);

// Starts `path` as SpawnChild does but does not wait for it: the program is
// started from an intermediate child that ends at once, so it belongs to
// init and never lingers as a zombie of the daemon. Its standard input,
// output and error are /dev/null, off the daemon's own streams. True when
// the program was executed; false (with `execError` set when exec itself
// failed) otherwise. Blocks only until the exec happened.
bool StartDetachedChild(const std::string& path, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, int& execError);

// Runs `path` with `args` (argument 0 included), waits for it to end and
// returns its exit status; -1 when it could not be started (logged;
// `execError` holds the errno of a failed exec) or ended by a signal. The
// daemon's SIGCHLD has SA_NOCLDWAIT, under which the kernel reaps children
// and a wait learns no status: an intermediate child with SIGCHLD's default
// action waits for the program and reports its status through a pipe.
// Blocks until the program ends.
int RunChildForStatus(const std::string& path, const std::vector<std::string>& args,
                      int& execError);
