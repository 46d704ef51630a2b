#pragma once
/*
 * A temporary root (RIX_SYSROOT), media directory (MEDIADIR) and PATH with
 * fake programs, restored when the fixture ends.
 */

#include <sys/stat.h>

#include <string>

std::string MakeTempDir(const std::string& tag);
void RemoveTree(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string ReadFile(const std::string& path);
void MakeDirs(const std::string& path);

class PlatformSandbox {
public:
    PlatformSandbox();
    ~PlatformSandbox();
    std::string root;   // RIX_SYSROOT
    std::string media;  // MEDIADIR
    std::string bin;    // first on PATH
    std::string sys(const std::string& path) const { return root + path; }
    // A fake program on PATH: `script` is a shell script body.
    void fakeProgram(const std::string& name, const std::string& script);

private:
    std::string oldPath;
};
