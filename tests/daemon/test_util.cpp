/*
 * Makes and removes scratch directories through mkdtemp and the shell, and reads or writes whole
 * files for the tests.
 */
#include "test_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

TempDir::TempDir() {
    char tmpl[] = "/tmp/rixd-test-XXXXXX";
    if (!mkdtemp(tmpl)) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir = tmpl;
}

TempDir::~TempDir() {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
        // Nothing more to do; the directory is under /tmp.
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& text, int mode) {
    {
        std::ofstream out(path);
        out << text;
    }
    // The inner scope has closed and flushed the stream by now; chmod then sets the mode
    // regardless of the umask.
    chmod(path.c_str(), mode);
}
