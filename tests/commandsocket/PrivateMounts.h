#pragma once
// The command socket and its link have fixed paths under /run and /tmp. The
// test binaries of this directory enter a mount namespace of their own
// before any test runs and mount fresh tmpfs on /run and /tmp there, so no
// test touches the machine's own socket, link or crash files; every child
// process started afterwards (the daemon, socat) shares that view.

#include <string>

namespace rixtest {

// Empty when the private mounts are in place, else why not.
const std::string& PrivateMountsError();

} // namespace rixtest

#define REQUIRE_PRIVATE_MOUNTS()                                                      \
    do {                                                                              \
        if (!rixtest::PrivateMountsError().empty()) {                                 \
            GTEST_SKIP() << "no private /run and /tmp: " << rixtest::PrivateMountsError(); \
        }                                                                             \
    } while (0)
