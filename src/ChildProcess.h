#pragma once
/*
 * Starting programs from the daemon: always with an argument vector, never
 * through a shell. Everything the child needs is prepared before fork: in a
 * multi-threaded daemon the child may only make async-signal-safe calls
 * until it executes the program.
 */

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Starts `path` with `args` (argument 0 included) and that environment
// only, and does not wait for it: the program is started from an
// intermediate child that ends at once, so it belongs to init and never
// lingers as a zombie of the daemon. Its standard input,
// output and error are /dev/null, off the daemon's own streams. True when
// the program was executed; false (with `execError` set when exec itself
// failed) otherwise. Blocks only until the exec happened.
bool StartDetachedChild(const std::string& path, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, int& execError);

// One program run to its end. The daemon's SIGCHLD has SA_NOCLDWAIT, under
// which the kernel reaps children and a wait learns no status: an
// intermediate child with SIGCHLD's default action starts the program, waits
// for it and reports its pid, whether exec worked and its wait status
// through a pipe. Waiting so never depends on other children of the daemon.
struct ChildRun {
    enum class Output {
        kInherit,        // the daemon's standard input, output and error
        kStdout,         // standard output into `output`; the rest inherited
        kStdoutAndError, // standard input /dev/null; output and error into `output`
    };

    std::string path;                               // executed as is, no search
    std::vector<std::string> args;                  // argument 0 included
    const std::vector<std::string>* env = nullptr;  // that environment only; null: the daemon's
    std::string workDir;                            // empty: the daemon's
    rlim_t maxFileSize = 0;                         // RLIMIT_FSIZE of the program; 0: unchanged
    int timeoutMs = 0;                              // > 0: SIGKILL after this long
    Output outputMode = Output::kInherit;
    size_t maxOutput = 65536;                       // bytes of output kept
    bool stopAtMaxOutput = false;                   // more output: SIGKILL, else read and dropped

    // What happened.
    std::string output;
    int execError = 0;     // errno of a failed exec (or of the working directory)
    bool timedOut = false; // killed at `timeoutMs`
    bool tooMuchOutput = false; // killed for more than `maxOutput` bytes
    int status = -1;       // exit status; -1 when not started, killed or ended by a signal
};

// Runs `run` and blocks until the program has ended (or was killed at its
// bounds). False when no program could be started: pipe or fork failed, or
// exec failed (`execError`). Logs nothing: the caller knows what the program
// is for. Any thread.
bool RunChild(ChildRun& run);

// Runs `path` with `args` (argument 0 included), waits for it to end and
// returns its exit status; -1 when it could not be started (logged;
// `execError` holds the errno of a failed exec) or ended by a signal.
// RunChild with the daemon's standard streams and no bound.
int RunChildForStatus(const std::string& path, const std::vector<std::string>& args,
                      int& execError);
