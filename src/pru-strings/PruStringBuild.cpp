/*
 * Produces the generated parts of the PRU string programs and runs their build. The text functions
 * turn slots and switching commands into assembler source and append matching -D flags to the
 * caller's list. That text can be saved with WriteGeneratedFile, and the flags go to
 * CompilePRUCode, which counts a build as good only if the program files exist afterwards.
 * WaitForStopAck serves the other end of a program's life, when it is told to stop.
 */
#include "pru-strings/PruStringBuild.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "ChildProcess.h"
#include "channeloutput/PixelString.h"
#include "log.h"

namespace prustrings {

namespace {

constexpr int kMaxSlots = 48;         // outputs the string programs drive
constexpr int kSlotStep = 4;          // slot counts grow in fours
constexpr int kImmediateMax = 255;    // QBNE compares an immediate up to this
constexpr int kLoadImmediateMax = 65535;  // LDI loads up to this; above, LDI32
constexpr int kStopWaits = 25;            // 1 ms each

struct Command {
    int slot;  // 1-based slot number written in the text
    bool enable;
};

}  // namespace

// Rounds up to a multiple of four within 0 to 48: 5 becomes 8, 44 stays 44, and 45 or more gives
// 48. Testing the upper limit first also keeps the addition from overflowing.
int RoundSlotCount(int count) {
    if (count <= 0) {
        return 0;
    }
    if (count > kMaxSlots - kSlotStep) {
        return kMaxSlots;
    }
    return (count + kSlotStep - 1) / kSlotStep * kSlotStep;
}

// A variable that is set but empty counts as unset.
std::string GeneratedDir() {
    const char* dir = getenv("RIX_PRU_TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// Numbers follow the position in the list, so an unused slot keeps its number and gets a NOOUT
// flag instead of defines. A third slot on bank 1, bit 12 yields o3_gpio 1 and o3_pin 12.
std::string PinConfigurationText(const std::vector<PinSlot>& slots,
                                 std::vector<std::string>& flags) {
    std::string text;
    for (size_t i = 0; i < slots.size(); i++) {
        const std::string j = std::to_string(i + 1);
        if (!slots[i].used) {
            flags.push_back("-DNOOUT" + j);
            continue;
        }
        text += "#define o" + j + "_gpio  " + std::to_string(slots[i].bank) + "\n";
        text += "#define o" + j + "_pin  " + std::to_string(slots[i].bit) + "\n\n";
    }
    return text;
}

// Writes a chain of small routines, one per switching position, so that one comparison per call is
// enough. With positions 300 and 600 and a longest string of 600, CHECK_300 returns until cur_data
// is 300, then switches its outputs and points next_check at CHECK_600, which only returns. An
// empty slot list gives no text and no FIRST_CHECK flag.
std::string OutputLengthsText(const std::vector<int>& slots, int longestString,
                              const std::vector<PixelString*>& ports, const std::string& suffix,
                              std::vector<std::string>& flags) {
    if (slots.empty()) {
        return "";
    }
    auto slotOf = [&](int port) {
        for (size_t s = 0; s < slots.size(); s++) {
            if (slots[s] == port) {
                return (int)s + 1;
            }
        }
        return port + 1;
    };
    // The ordered map merges commands of different strings at one position and yields the
    // positions in ascending order, which the chain relies on.
    std::map<int64_t, std::vector<Command>> positions;
    for (int index : slots) {
        if (index < 0 || index >= (int)ports.size() || !ports[index] ||
            ports[index]->outputChannels <= 0) {
            continue;
        }
        for (const auto& c : ports[index]->gpioCommands) {
            positions[c.offset].push_back({slotOf(c.port), c.enable != 0});
        }
    }
    std::string text;
    const std::string& S = suffix;
    for (auto it = positions.begin(); it != positions.end(); ++it) {
        const std::string k = std::to_string(it->first);
        text += "\nCHECK_" + S + k + ":\n";
        if (it->first == longestString) {
            text += "    RET\n\n";
            continue;
        }
        // 255 still fits the compare itself; 300 is loaded into r8 with LDI and 70000 with LDI32.
        if (it->first <= kImmediateMax) {
            text += "    QBNE skip_" + S + k + ", cur_data, " + k + "\n";
        } else {
            text += (it->first <= kLoadImmediateMax ? "    LDI r8, " : "    LDI32 r8, ") + k + "\n";
            text += "    QBNE skip_" + S + k + ", cur_data, r8\n";
        }
        for (const auto& c : it->second) {
            const std::string n = std::to_string(c.slot);
            text += std::string(c.enable ? "        SET" : "        CLR") + " GPIO_MASK(o" + n +
                    "_gpio), GPIO_MASK(o" + n + "_gpio), o" + n + "_pin\n";
        }
        auto next = std::next(it);
        // The last position below the longest length has no successor only
        // when no port ends there; the chain then ends at its own label.
        const std::string following = next != positions.end() ? std::to_string(next->first) : k;
        // This load sits before the skip label, so next_check moves on only when the position
        // matched.
        text += "        LDI next_check, $CODE(CHECK_" + S + following + ")\n";
        text += "skip_" + S + k + ":\n        RET\n";
    }
    if (positions.empty()) {
        flags.push_back("-DFIRST_CHECK=NO_PIXELS_CHECK");
    } else {
        flags.push_back("-DFIRST_CHECK=CHECK_" + S + std::to_string(positions.begin()->first));
    }
    return text;
}

// The old file is removed and a new one created exclusively, so a file or link that appears in
// between makes the open fail instead of being written through.
bool WriteGeneratedFile(const std::string& path, const std::string& text) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        LogErr(VB_CHANNELOUT, "Could not remove the old %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        LogErr(VB_CHANNELOUT, "Could not create %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    // write may take only part of the text, so the loop goes on from the bytes already written.
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            LogErr(VB_CHANNELOUT, "Could not write %s: %s\n", path.c_str(), strerror(errno));
            close(fd);
            return false;
        }
        done += (size_t)n;
    }
    return close(fd) == 0;
}

bool CompilePRUCode(const std::string& logName, const std::string& script,
                    const std::vector<std::string>& extraArgs,
                    const std::vector<std::string>& commonFlags,
                    const std::vector<std::string>& programFlags,
                    const std::string& programFile) {
    // Naming the vector type selects the list overload; a bare braced name would match this
    // function again.
    return CompilePRUCode(logName, script, extraArgs, commonFlags, programFlags,
                          std::vector<std::string>{programFile});
}

bool CompilePRUCode(const std::string& logName, const std::string& script,
                    const std::vector<std::string>& extraArgs,
                    const std::vector<std::string>& commonFlags,
                    const std::vector<std::string>& programFlags,
                    const std::vector<std::string>& programFiles) {
    // A failed build must never leave an older program to be started.
    for (const auto& programFile : programFiles) {
        if (unlink(programFile.c_str()) != 0 && errno != ENOENT) {
            LogErr(VB_CHANNELOUT, "Could not remove the old %s: %s\n", programFile.c_str(),
                   strerror(errno));
            return false;
        }
    }
    std::vector<std::string> argv = {"/bin/bash", script};
    std::string joined = script;
    for (const auto* list : {&extraArgs, &commonFlags, &programFlags}) {
        for (const auto& a : *list) {
            argv.push_back(a);
            if (list != &extraArgs) {
                joined += " " + a;
            }
        }
    }
    LogDebug(VB_CHANNELOUT, "%s::compilePRUCode() args: %s\n", logName.c_str(), joined.c_str());
    int execError = 0;
    const int status = RunChildForStatus("/bin/bash", argv, execError);
    if (status != 0) {
        LogErr(VB_CHANNELOUT, "The PRU build %s ended with status %d\n", script.c_str(), status);
        return false;
    }
    // Exit status 0 alone is not enough: each program must exist as a regular file, and lstat does
    // not accept a link in its place.
    for (const auto& programFile : programFiles) {
        struct stat st;
        if (lstat(programFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            LogErr(VB_CHANNELOUT, "The PRU build %s left no program %s\n", script.c_str(),
                   programFile.c_str());
            return false;
        }
    }
    return true;
}

// Polls control word 2 up to 25 times, 1 ms apart. It returns either way without telling the
// caller whether the acknowledgement came, so a hung program delays a stop only briefly.
void WaitForStopAck(const uint32_t* control, uint32_t ack) {
    for (int i = 0; i < kStopWaits; i++) {
        if (__atomic_load_n(control + 2, __ATOMIC_ACQUIRE) == ack) {
            break;
        }
        struct timespec t = {0, 1000000};
        while (nanosleep(&t, &t) != 0 && errno == EINTR) {
        }
    }
}

}  // namespace prustrings
