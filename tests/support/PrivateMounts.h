#pragma once
// The daemon's command socket, its link and its crash trace have fixed
// paths under /run and /tmp. Every test binary that starts the daemon (or
// its socket, or its crash handler) links rixtest_private_mounts: before
// main, the process enters a mount namespace of its own with fresh tmpfs on
// /run and /tmp, so no test touches the machine's own socket, link or trace,
// and tests running side by side do not meet there. Child processes (the
// daemon, socat, ip netns) share the private view.

#include <string>

namespace rixtest {

// Empty when the private mounts are in place, else why not.
const std::string& PrivateMountsError();

} // namespace rixtest

#define REQUIRE_PRIVATE_MOUNTS()                                                           \
    do {                                                                                   \
        if (!rixtest::PrivateMountsError().empty()) {                                      \
            GTEST_SKIP() << "no private /run and /tmp: " << rixtest::PrivateMountsError(); \
        }                                                                                  \
    } while (0)
