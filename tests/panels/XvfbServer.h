#pragma once
// A private X server for a test: Xvfb picks a free display number itself
// (-displayfd) and is killed and reaped when the object goes. DISPLAY is
// set for the outputs under test and restored afterwards.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

class XvfbServer {
public:
    XvfbServer() {
        const char* old = getenv("DISPLAY");
        hadDisplay = old != nullptr;
        if (old) {
            oldDisplay = old;
        }
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 1);
            dup2(devnull, 2);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
                   "-nolisten", "tcp", "-noreset", (char*)nullptr);
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        struct pollfd p = {fds[0], POLLIN, 0};
        // Bounded: Xvfb writes its display number once it accepts clients.
        for (int i = 0; i < 50 && number.find('\n') == std::string::npos; i++) {
            if (poll(&p, 1, 100) > 0) {
                char buf[16];
                ssize_t n = read(fds[0], buf, sizeof(buf));
                if (n <= 0) {
                    break;
                }
                number.append(buf, (size_t)n);
            }
        }
        close(fds[0]);
        if (number.find('\n') != std::string::npos) {
            display = ":" + number.substr(0, number.find('\n'));
            setenv("DISPLAY", display.c_str(), 1);
        }
    }
    ~XvfbServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (hadDisplay) {
            setenv("DISPLAY", oldDisplay.c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
    }
    bool ok() const { return !display.empty(); }
    std::string display;

private:
    pid_t pid = -1;
    bool hadDisplay = false;
    std::string oldDisplay;
};
