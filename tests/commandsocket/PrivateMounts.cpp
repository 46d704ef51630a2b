#include "PrivateMounts.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rixtest {
namespace {

std::string mountError = "not set up";

std::string enterPrivateMounts() {
    if (geteuid() != 0) {
        return "needs root";
    }
    if (unshare(CLONE_NEWNS) != 0) {
        return std::string("unshare: ") + strerror(errno);
    }
    // Nothing mounted here may reach the machine's own namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("private /: ") + strerror(errno);
    }
    for (const char* dir : {"/run", "/tmp"}) {
        if (mount("tmpfs", dir, "tmpfs", 0, "mode=1777") != 0) {
            return std::string("tmpfs on ") + dir + ": " + strerror(errno);
        }
    }
    return "";
}

} // namespace

const std::string& PrivateMountsError() {
    return mountError;
}

} // namespace rixtest

// Before any thread exists, so the whole process and its children share
// the private view.
int main(int argc, char** argv) {
    rixtest::mountError = rixtest::enterPrivateMounts();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
