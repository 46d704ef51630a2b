#include "PrivateMounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rixtest {
namespace {

std::string& mountError() {
    static std::string error = "not set up";
    return error;
}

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
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        return std::string("tmpfs on /run: ") + strerror(errno);
    }
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        return std::string("tmpfs on /tmp: ") + strerror(errno);
    }
    return "";
}

// Before main and before any thread, so the whole process and every child
// share the private view.
__attribute__((constructor)) void setUpPrivateMounts() {
    mountError() = enterPrivateMounts();
}

} // namespace

const std::string& PrivateMountsError() {
    return mountError();
}

} // namespace rixtest
