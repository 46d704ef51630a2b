// Fuzz target for board images: parse arbitrary bytes as an image into a
// fresh temporary directory, keep its files in memory, remove the directory.
// Archive records find no unpacking program (PATH is emptied), so every
// input stays inside the process. Built with libFuzzer (clang), see
// scripts/fuzz-cape.sh.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CapeUtils.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("PATH", "/nonexistent", 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, 1);
        close(null);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CapeInfo info(true, CapeInfo::NoDiscovery{});
    if (!info.makeTempDir()) {
        return 0;
    }
    info.parseImage(std::string((const char*)data, size));
    info.loadFiles();
    return 0;
}
