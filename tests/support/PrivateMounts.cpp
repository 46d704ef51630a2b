#include "PrivateMounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace rixtest {
namespace {

// Where the machine's own /tmp stays visible inside the private mounts.
constexpr const char* kHostTmp = "/run/.host-tmp";

// "x" for a path "/tmp/x/..." (or "/tmp/x"), else empty.
std::string topEntryUnderTmp(const std::string& path) {
    static const std::string prefix = "/tmp/";
    if (path.compare(0, prefix.size(), prefix) != 0) {
        return "";
    }
    const size_t end = path.find('/', prefix.size());
    return path.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
}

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
    // The build and source trees may themselves lie under /tmp (a clone made
    // there): the machine's /tmp stays reachable here, and the entries of it
    // that hold this program or the working directory are bound back.
    if (mkdir(kHostTmp, 0700) != 0 || mount("/tmp", kHostTmp, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return std::string("keeping the machine's /tmp: ") + strerror(errno);
    }
    std::vector<std::string> keep;
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n > 0) {
        path[n] = '\0';
        keep.push_back(topEntryUnderTmp(path));
    }
    std::string cwd;
    if (getcwd(path, sizeof(path))) {
        cwd = path;
        keep.push_back(topEntryUnderTmp(cwd));
    }
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        return std::string("tmpfs on /tmp: ") + strerror(errno);
    }
    for (const auto& entry : keep) {
        if (entry.empty()) {
            continue;
        }
        const std::string target = "/tmp/" + entry;
        const std::string source = std::string(kHostTmp) + "/" + entry;
        if ((mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) ||
            mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            return "binding " + source + " back: " + strerror(errno);
        }
    }
    // A working directory under /tmp now names the bound copy of itself.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
        return "entering " + cwd + ": " + strerror(errno);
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
