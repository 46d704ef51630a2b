// rixoled: the status display and buttons of a player board.
#include <getopt.h>
#include <cerrno>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "DisplayBus.h"
#include "OLEDPage.h"
#include "PinCapabilities.h"
#include "RixMainMenu.h"
#include "RixOLEDUtils.h"
#include "RixStatusOLEDPage.h"
#include "settings.h"

namespace {

void Usage(FILE* out) {
    fprintf(out,
            "Usage: rixoled [--type 0-4] [--flip] [--bus N] [--address HEX] [--rixd URL]\n"
            "               [--webui URL] [--frames DIR] [--buttons FIFO]\n"
            "  --type N       panel: 0 none, 1 128x32, 2 128x64, 3 128x64 two-colour,\n"
            "                 4 128x128 (default 0)\n"
            "  --flip         turn the picture half round\n"
            "  --bus N        I2C bus of the panel (default 2)\n"
            "  --address HEX  7-bit I2C address of the panel (default 3c)\n"
            "  --rixd URL     the daemon's HTTP API (default http://127.0.0.1:32322)\n"
            "  --webui URL    the web user interface (default http://127.0.0.1)\n"
            "  --frames DIR   no device: record every I2C transaction in DIR/i2c.log and\n"
            "                 each frame as DIR/NNNNNN.pbm and DIR/NNNNNN.txt\n"
            "  --buttons FIFO read button names (Up, Down, Back, Enter, Test, Test/Down),\n"
            "                 one a line, from the named pipe FIFO\n");
}

// Accepts a whole number in `base` from lo to hi; empty text, trailing characters and values too
// large for a long are refused. With base 16, "3c" and "0x3c" both give 60. On failure `out` keeps
// its old value, so the caller's default stays in place.
bool ParseInt(const char* text, int base, long lo, long hi, int& out) {
    char* end = nullptr;
    // strtol reports an overflow through errno but does not reset it, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    long v = strtol(text, &end, base);
    if (errno || !end || end == text || *end || v < lo || v > hi) {
        return false;
    }
    out = (int)v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int type = 0, bus = 2, address = 0x3c;
    bool flip = false;
    std::string rixd = "http://127.0.0.1:32322";
    std::string webui = "http://127.0.0.1";
    std::string frames, buttons;
    static const struct option options[] = {
        {"type", required_argument, nullptr, 't'},  {"flip", no_argument, nullptr, 'f'},
        {"bus", required_argument, nullptr, 'b'},   {"address", required_argument, nullptr, 'a'},
        {"rixd", required_argument, nullptr, 'r'},  {"webui", required_argument, nullptr, 'w'},
        {"frames", required_argument, nullptr, 'F'}, {"buttons", required_argument, nullptr, 'B'},
        {"help", no_argument, nullptr, 'h'},        {nullptr, 0, nullptr, 0}};
    int c;
    // Once false it stays false: the `ok &&` below keeps a later good value from hiding an earlier
    // bad one. Parsing still goes on, so a --help further along prints the help and returns 0.
    bool ok = true;
    while ((c = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (c) {
            case 't': ok = ok && ParseInt(optarg, 10, 0, 4, type); break;
            case 'f': flip = true; break;
            case 'b': ok = ok && ParseInt(optarg, 10, 0, 255, bus); break;
            case 'a': ok = ok && ParseInt(optarg, 16, 0x03, 0x77, address); break;
            case 'r': rixd = optarg; break;
            case 'w': webui = optarg; break;
            case 'F': frames = optarg; break;
            case 'B': buttons = optarg; break;
            case 'h': Usage(stdout); return 0;
            default: ok = false; break;
        }
    }
    if (!ok || optind != argc || rixd.rfind("http://", 0) != 0 || webui.rfind("http://", 0) != 0) {
        Usage(stderr);
        return 2;
    }
    // Line buffering even when stdout is a pipe or a file, so a message goes out when its line
    // ends. This has to come before the first output to the stream.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    std::unique_ptr<DisplayBus> wire;
    if (!frames.empty()) {
        auto recording = std::make_unique<RecordingDisplayBus>(frames);
        if (!recording->isOpen()) {
            return 1;
        }
        wire = std::move(recording);
    } else {
        wire = std::make_unique<KernelDisplayBus>(bus);
    }
    OLEDPage::SetupDisplay(type, flip, bus, address, std::move(wire));

    RixOLEDUtils utils(type);
    if (!buttons.empty() && !utils.addButtonFifo(buttons)) {
        return 1;
    }
    // The board's pins as the daemon names them.
    PinCapabilities::InitGPIO("rixoled", std::make_unique<BBBPinProvider>());
    utils.setupControlPin(getRixMediaDir("/tmp/cape-info.json"));
    utils.parseInputActionFromGPIO(getRixMediaDir("/config/gpio.json"));
    utils.parseInputActions(getRixMediaDir("/tmp/cape-inputs.json"));
    if (!frames.empty()) {
        // Recording: power commands are written down, never run.
        std::string log = frames + "/power.log";
        // The runner captures `log` by value, because that string ends with this block while the
        // runner is called later.
        SetPowerRunner([log](const std::vector<std::string>& argv) {
            FILE* f = fopen(log.c_str(), "ae");
            if (!f) {
                printf("Could not write %s\n", log.c_str());
                return;
            }
            std::string line;
            for (const auto& a : argv) {
                // Joins the words with single spaces, so {"a", "b"} is logged as "a b".
                line += (line.empty() ? "" : " ") + a;
            }
            fprintf(f, "%s\n", line.c_str());
            fclose(f);
        });
    }
    auto status = std::make_unique<RixStatusOLEDPage>(rixd + "/rixd/status");
    status->setWebUI(webui);
    // The menu gets a plain pointer to the page that owns it. Moving `status` into run() passes on
    // the ownership but leaves the page at the same address, so the pointer stays right. Whatever
    // needs `status` has to come before that move, which empties it.
    status->setMainMenu(std::make_unique<RixMainMenu>(status.get(), webui, rixd));
    utils.run(std::move(status));
}
