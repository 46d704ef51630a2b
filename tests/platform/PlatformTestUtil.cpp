/*
 * Gives tests a throwaway file tree and an environment that points to it. PlatformSandbox makes
 * three temporary directories, sets the variables, and on destruction resets them and deletes the
 * trees. The environment belongs to the whole process, so two sandboxes must not overlap.
 */
#include "PlatformTestUtil.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

std::string MakeTempDir(const std::string& tag) {
    std::string tmpl = "/tmp/rixtest-" + tag + "-XXXXXX";
    // mkdtemp() overwrites the X characters in place, so tmpl holds the real name afterwards.
    char* d = mkdtemp(&tmpl[0]);
    EXPECT_NE(d, nullptr);
    return tmpl;
}

void RemoveTree(const std::string& path) {
    // Deletes only below /tmp/, and never /tmp/ itself, as the path must be longer than those five
    // characters.
    if (path.size() > 5 && path.compare(0, 5, "/tmp/") == 0) {
        std::string cmd = "rm -rf '" + path + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
}

void MakeDirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        // Makes each prefix in turn: "/a/b" gives "/a", then "/a/b". Results are ignored, since a
        // directory that exists already also fails.
        if (i == path.size() || path[i] == '/') {
            mkdir(path.substr(0, i).c_str(), 0755);
        }
    }
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
    MakeDirs(path.substr(0, path.rfind('/')));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // Sets the mode explicitly, as a new file's mode otherwise depends on the umask.
    chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

PlatformSandbox::PlatformSandbox() {
    root = MakeTempDir("root");
    media = MakeTempDir("media");
    bin = MakeTempDir("bin");
    const char* p = getenv("PATH");
    oldPath = p ? p : "/usr/bin:/bin";
    setenv("RIX_SYSROOT", root.c_str(), 1);
    setenv("MEDIADIR", media.c_str(), 1);
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
}

PlatformSandbox::~PlatformSandbox() {
    unsetenv("RIX_SYSROOT");
    unsetenv("MEDIADIR");
    setenv("PATH", oldPath.c_str(), 1);
    RemoveTree(root);
    RemoveTree(media);
    RemoveTree(bin);
}

void PlatformSandbox::fakeProgram(const std::string& name, const std::string& script) {
    WriteFile(bin + "/" + name, "#!/bin/sh\n" + script + "\n", 0755);
}
