/*
 * Finds a cape's EEPROM image, unpacks its records into a temporary directory, applies what its
 * cape-info.json asks for and keeps the resulting files in memory. The CapeInfo constructor does
 * this in a fixed order: locate, parse, process, load, delete the directory. Each step works on
 * what the one before left there. The readOnly flag skips the settings, boot, module and copy
 * steps, but importing an old string configuration clears it. CapeUtils holds one CapeInfo, made
 * on first use and kept until reset().
 */
#include "CapeUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>

#include "I2CUtils.h"
#include "SysRoot.h"
#include "common.h"
#include "settings.h"

CapeUtils CapeUtils::INSTANCE;

namespace {

constexpr size_t kMaxImageSize = 16 * 1024 * 1024;
// Applies to the file records of types 0 to 3, not to key/value records.
constexpr size_t kMaxRecordData = 32768;
constexpr rlim_t kMaxUnpackedFile = 16 * 1024 * 1024;
// Bounds the sum of the files left after unpacking and of those loaded into memory, and also the
// size of a single copied file.
constexpr uint64_t kMaxKeptBytes = 64ull * 1024 * 1024;
constexpr int kUnpackTimeoutMs = 10000;
// Bounds the recursion of the tree walks, whose depth is set by the archive's content.
constexpr int kMaxTreeDepth = 32;
// The magic is five characters, while the header gives it six bytes; the sixth is skipped without
// a test.
const char* const kMagic = "RIX02";

std::string trimField(const std::string& s) {
    size_t end = s.size();
    // Fields have a fixed width and are padded with NULs or blanks, so both go from the end. At
    // the front only blanks are dropped, and a NUL inside the text stays.
    while (end > 0 && (s[end - 1] == '\0' || isspace((unsigned char)s[end - 1]))) {
        --end;
    }
    size_t start = 0;
    while (start < end && isspace((unsigned char)s[start])) {
        ++start;
    }
    return s.substr(start, end - start);
}

// A decimal count: digits only; empty (all NUL or blank) reads as 0.
bool parseCount(const std::string& text, long& value) {
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
        // Tested after each digit, so the value never passes 1000000009 and fits even a 32-bit
        // long.
        if (value > 100000000) {
            return false;
        }
    }
    return true;
}

bool lookUpRix(uid_t& uid, gid_t& gid) {
    static bool looked = false;
    static bool found = false;
    static uid_t u = 0;
    static gid_t g = 0;
    // The user database is asked once per process, and a failed lookup is remembered too. Without
    // the user both ids come back as 0, so callers must test the result before using them.
    if (!looked) {
        looked = true;
        struct passwd pw, *res = nullptr;
        char buf[4096];
        // getpwnam_r also returns 0 when there is no such user; only the null result tells.
        if (getpwnam_r("rix", &pw, buf, sizeof(buf), &res) == 0 && res) {
            u = pw.pw_uid;
            g = pw.pw_gid;
            found = true;
        }
    }
    uid = u;
    gid = g;
    return found;
}

void setOwnerGroupFd(int fd) {
    uid_t u;
    gid_t g;
    if (lookUpRix(u, g) && fchown(fd, u, g) != 0) {
        printf("Could not give a file to rix: %s\n", strerror(errno));
    }
}

void setOwnerGroup(const std::string& path) {
    uid_t u;
    gid_t g;
    // lchown changes a link itself and not the file it points to.
    if (lookUpRix(u, g) && lchown(path.c_str(), u, g) != 0) {
        printf("Could not give %s to rix: %s\n", path.c_str(), strerror(errno));
    }
}

bool setFilePerms(const std::string& path) {
    struct stat st;
    // chmod follows links, so a link is left alone to keep its target's mode unchanged.
    if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        chmod(path.c_str(), 0664);
        setOwnerGroup(path);
    }
    return true;
}

std::vector<std::string> pathParts(const std::string& rel) {
    std::vector<std::string> parts;
    // "/tmp//a/./b" becomes tmp, a, b. A ".." stays as a part, so names from outside have to be
    // checked before they get here.
    for (const auto& p : split(rel, '/')) {
        if (!p.empty() && p != ".") {
            parts.push_back(p);
        }
    }
    return parts;
}

// Opens (and with `create` makes) the directories `parts` below `base`,
// never following a link. -1 when a part is missing, a link or no directory.
int openDirUnder(const std::string& base, const std::vector<std::string>& parts, bool create) {
    // The base itself may be reached through a link; only the parts below it may not.
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; fd >= 0 && i < parts.size(); ++i) {
        // Each part is opened relative to the directory already held, so the path is never
        // resolved again from the top.
        int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Only a missing part is created. A link or a plain file fails with another error and ends
        // the walk with -1.
        if (next < 0 && errno == ENOENT && create) {
            if (mkdirat(fd, parts[i].c_str(), 0775) == 0) {
                next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (next >= 0) {
                    setOwnerGroupFd(next);
                }
            }
        }
        // The parent is closed once the child has been tried, so one descriptor at most is open
        // after each round. The caller has to close the one returned.
        close(fd);
        fd = next;
    }
    return fd;
}

// Writes a new file `rel` below `base`: the directories on the way are made
// there, an old file of that name is unlinked first and the new one is
// created exclusively, so nothing is written through a link.
bool writeFileUnder(const std::string& base, const std::string& rel, const uint8_t* data,
                    size_t len) {
    std::vector<std::string> parts = pathParts(rel);
    // A path such as "/" or "." has no parts and names no file.
    if (parts.empty()) {
        return false;
    }
    std::string leaf = parts.back();
    parts.pop_back();
    int dirFd = openDirUnder(base, parts, true);
    if (dirFd < 0) {
        printf("Skipping %s/%s: a link or no directory on its way\n", base.c_str(), rel.c_str());
        return false;
    }
    struct stat st;
    if (fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A directory in the way is not replaced. Removing an old file instead of overwriting it
        // leaves its other hard links and open readers with the old content.
        if (S_ISDIR(st.st_mode) || unlinkat(dirFd, leaf.c_str(), 0) != 0) {
            printf("Skipping %s/%s: cannot replace it\n", base.c_str(), rel.c_str());
            close(dirFd);
            return false;
        }
    }
    int fd = openat(dirFd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
    close(dirFd);
    if (fd < 0) {
        printf("Failed to open target %s/%s - %s\n", base.c_str(), rel.c_str(), strerror(errno));
        return false;
    }
    bool ok = true;
    size_t done = 0;
    // write may take fewer bytes than asked for, so the loop goes on from where it ended.
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            printf("Error writing %s/%s - %s\n", base.c_str(), rel.c_str(), strerror(errno));
            ok = false;
            break;
        }
        done += (size_t)n;
    }
    // The mode given to openat is cut by the umask, for example 0664 to 0644 with 022; this sets
    // it in full.
    fchmod(fd, 0664);
    setOwnerGroupFd(fd);
    close(fd);
    return ok;
}

bool readWholeFile(const std::string& path, std::string& out, size_t limit, bool noFollow) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    if (fd < 0) {
        return false;
    }
    char buf[4096];
    bool ok = true;
    // Reads until the end instead of asking for the size first, since files under /proc may report
    // a size of 0.
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        // Tested before the append, so the output never grows past the limit. A file of exactly
        // that many bytes is still accepted.
        if (out.size() + (size_t)n > limit) {
            printf("%s is larger than %zu bytes: not read\n", path.c_str(), limit);
            ok = false;
            break;
        }
        out.append(buf, (size_t)n);
    }
    close(fd);
    return ok;
}

// Copies a file whose target may lie anywhere under the system root: the
// target's last component is never a link.
void copyFile(const std::string& src, const std::string& target) {
    std::string data;
    // A first open only, so that a source that cannot be opened gets its own message, apart from
    // one that fails while being read.
    int probe = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) {
        printf("Failed to open src %s - %s\n", src.c_str(), strerror(errno));
        return;
    }
    close(probe);
    if (!readWholeFile(src, data, kMaxKeptBytes, false)) {
        printf("Error copying file %s - %s\n", src.c_str(), strerror(errno));
        return;
    }
    size_t slash = target.rfind('/');
    // Makes just the last directory of the path. If directories above it are missing too, the open
    // below fails and is reported. A target directly below "/" needs none.
    if (slash != std::string::npos && slash > 0) {
        mkdir(target.substr(0, slash).c_str(), 0775);
    }
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (fd < 0) {
        printf("Failed to open target %s - %s\n", target.c_str(), strerror(errno));
        return;
    }
    if (write(fd, data.data(), data.size()) != (ssize_t)data.size()) {
        printf("Error copying file %s - %s\n", src.c_str(), strerror(errno));
    }
    close(fd);
}

// Copies into the media directory: no link anywhere below it is followed.
bool copyIntoMedia(const std::string& src, const std::string& rel) {
    std::string data;
    // Unlike in copyFile, a source that is itself a link is refused.
    if (!readWholeFile(src, data, kMaxKeptBytes, true)) {
        printf("Failed to open src %s - %s\n", src.c_str(), strerror(errno));
        return false;
    }
    return writeFileUnder(getRixMediaDir(), rel, (const uint8_t*)data.data(), data.size());
}

bool mediaDirUnder(const std::string& rel) {
    // For "/" there are no parts, so this opens the media directory itself and gives it to rix.
    int fd = openDirUnder(getRixMediaDir(), pathParts(rel), true);
    if (fd < 0) {
        printf("Skipping %s%s: a link or no directory on its way\n", getRixMediaDir().c_str(),
               rel.c_str());
        return false;
    }
    setOwnerGroupFd(fd);
    close(fd);
    return true;
}

// The names in an open directory other than "." and "..", in directory order.
std::vector<std::string> entryNames(DIR* d) {
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) {
            // The names are copied because readdir may reuse its entry, and so that callers can
            // close or change the directory before they use them.
            names.push_back(e->d_name);
        }
    }
    return names;
}

// Entries of a tree in directory order: "/" for the top, "/dir/" for a
// directory, "/dir/file" for a regular file. Links and special files are
// not listed (they were removed after unpacking).
void getFileList(const std::string& dir, const std::string& prefix, std::vector<std::string>& out,
                 int depth = 0) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        return;
    }
    if (S_ISREG(st.st_mode)) {
        out.push_back(prefix);
        return;
    }
    if (!S_ISDIR(st.st_mode) || depth > kMaxTreeDepth) {
        return;
    }
    DIR* d = opendir(dir.c_str());
    if (!d) {
        return;
    }
    // A directory is listed before its content, so a caller that works through the list in order
    // can create it first.
    out.push_back(prefix + "/");
    std::vector<std::string> names = entryNames(d);
    // Closed before the recursion, so a deep tree does not hold a descriptor for each level.
    closedir(d);
    for (const auto& n : names) {
        getFileList(dir + "/" + n, prefix + "/" + n, out, depth + 1);
    }
}

// Removes from a tree whatever is not a plain directory or a singly-linked
// regular file, and files past the total size kept.
void cleanTree(int dirFd, const std::string& shown, uint64_t& total, int depth) {
    // On success the stream owns the descriptor and closedir() releases it; on failure it is still
    // ours to close. Callers must not close dirFd themselves.
    DIR* d = fdopendir(dirFd);
    if (!d) {
        close(dirFd);
        return;
    }
    std::vector<std::string> names = entryNames(d);
    int fd = dirfd(d);
    for (const auto& n : names) {
        struct stat st;
        if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        std::string path = shown + "/" + n;
        if (S_ISDIR(st.st_mode)) {
            int sub = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0 && depth < kMaxTreeDepth) {
                cleanTree(sub, path, total, depth + 1);
            } else if (sub >= 0) {
                close(sub);
                printf("Removing %s: nested too deep\n", path.c_str());
            }
            continue;
        }
        // The first reason that applies is the one printed. The running total is shared by the
        // whole walk and grows only by the files that stay, so a large file can be dropped and a
        // later, smaller one kept.
        const char* why = nullptr;
        if (S_ISLNK(st.st_mode)) {
            why = "a link";
        } else if (!S_ISREG(st.st_mode)) {
            why = "not a regular file";
        } else if (st.st_nlink > 1) {
            why = "a file with several links";
        } else if (total + (uint64_t)st.st_size > kMaxKeptBytes) {
            why = "past the 64 MiB kept";
        }
        if (why) {
            printf("Removing %s: %s\n", path.c_str(), why);
            unlinkat(fd, n.c_str(), 0);
        } else {
            total += (uint64_t)st.st_size;
        }
    }
    closedir(d);
}

void removeTree(const std::string& path, int depth = 0) {
    struct stat st;
    // lstat keeps the removal inside the tree: a link is unlinked and what it points to stays.
    if (lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode) && depth <= kMaxTreeDepth + 2) {
        if (DIR* d = opendir(path.c_str())) {
            std::vector<std::string> names = entryNames(d);
            closedir(d);
            for (const auto& n : names) {
                removeTree(path + "/" + n, depth + 1);
            }
        }
        // rmdir works only on an empty directory, so the entries have to go first.
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::string readModel() {
    std::string model;
    readWholeFile(RixSysPath("/proc/device-tree/model"), model, 4096, false);
    return model;
}

bool isPocketBeagle() {
    std::string model = readModel();
    size_t nl = model.find_first_of("\n");
    model = model.substr(0, std::min<size_t>(nl, 255));
    return model.size() > 10 && model.compare(10, std::string::npos, "PocketBeagle") == 0;
}

std::string getPlatformCapeDir() {
    std::string model = readModel();
    // Drops the first ten characters and compares the rest exactly. A missing or shorter model
    // leaves an empty tail and gives "bbb".
    std::string tail = model.size() > 10 ? model.substr(10) : "";
    // The device tree ends its text with a NUL.
    while (!tail.empty() && tail.back() == '\0') {
        tail.pop_back();
    }
    return tail == "PocketBeagle" ? "pb" : "bbb";
}

void configurePin(const std::string& pin, const std::string& mode) {
    // The pin name goes into the path as it is, so it needs the underscore form, as in P9_17. If
    // the file cannot be opened, nothing happens.
    std::string path = RixSysPath("/sys/devices/platform/ocp/ocp:" + pin + "_pinmux/state");
    FILE* f = fopen(path.c_str(), "w");
    if (f) {
        fprintf(f, "%s\n", mode.c_str());
        fclose(f);
    }
}

void configureI2C1BusPins(bool enable) {
    // "i2c" connects the two pins to the bus and "default" gives them back their normal function.
    // The bus sits on different header pins on the two boards.
    const char* mode = enable ? "i2c" : "default";
    if (isPocketBeagle()) {
        configurePin("P2_09", mode);
        configurePin("P2_11", mode);
    } else {
        configurePin("P9_17", mode);
        configurePin("P9_18", mode);
    }
}

bool hasI2CDevice(int address, int bus) {
    return I2CDeviceAnswers(bus, address);
}

void sleepMs(int ms) {
    // 1500 ms becomes 1 s and 500000000 ns. When a signal interrupts it, nanosleep writes the
    // remaining time back, so the loop sleeps only for the rest.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void writeText(const std::string& path, const std::string& text) {
    // Without O_CREAT a missing control file is skipped silently and not created.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
            printf("Could not write %s: %s\n", path.c_str(), strerror(errno));
        }
        close(fd);
    }
}

bool onlyChars(const std::string& s, const char* extra) {
    for (unsigned char c : s) {
        if (!isalnum(c) && !strchr(extra, c)) {
            return false;
        }
    }
    // Empty text fails, which also lets CapeSafeModuleName look at the first character after this
    // test.
    return !s.empty();
}

} // namespace

bool CapeSafeModuleName(const std::string& text) {
    // A leading dash would be read as an option by the module loader.
    return onlyChars(text, "_-") && text[0] != '-';
}

bool CapeSafeSettingName(const std::string& text) {
    return onlyChars(text, "_");
}

bool CapeSafeSettingValue(const std::string& text) {
    for (unsigned char c : text) {
        // The value is written between quotes on one line of the settings file: a quote would end
        // it early and a line end would start another setting. Bytes from 0x80 up pass, so UTF-8
        // text is kept, and an empty value passes too.
        if (c == '"' || c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

bool CapeSafeI2CDevice(const std::string& text) {
    size_t sp = text.find(' ');
    if (sp == std::string::npos || !onlyChars(text.substr(0, sp), "_-")) {
        return false;
    }
    std::string addr = text.substr(sp + 1);
    // One or two hex digits after the prefix: "24c256 0x50" and "24c256 0x5" pass, "24c256 0x050"
    // does not.
    if (addr.size() < 3 || addr.size() > 4 || addr[0] != '0' || (addr[1] != 'x' && addr[1] != 'X')) {
        return false;
    }
    for (size_t i = 2; i < addr.size(); ++i) {
        if (!isxdigit((unsigned char)addr[i])) {
            return false;
        }
    }
    return true;
}

std::map<std::string, std::string>& CapeInfo::upgradeMap() {
    // A static inside the function exists from the first call, so rows can be added even while
    // other static objects are being constructed. A key is "type:subType" and the value is the
    // start of an EEPROM image's file name.
    static std::map<std::string, std::string> rows;
    return rows;
}

const std::vector<uint8_t>& CapeInfo::getFile(const std::string& path) const {
    static const std::vector<uint8_t> empty;
    // An unknown path gives a shared empty vector, so from the result alone it looks the same as
    // an empty file.
    auto it = files.find(path);
    return it == files.end() ? empty : it->second;
}

// Sets only the flag: no bus is probed and no temporary directory is made.
CapeInfo::CapeInfo(bool ro, NoDiscovery) : readOnly(ro) {}

CapeInfo::CapeInfo(bool ro) : readOnly(ro) {
    // Without a temporary directory nothing is searched for, and the object stays empty.
    if (!makeTempDir()) {
        return;
    }
    findCapeEEPROM();
    if (!eepromFile.empty()) {
        parseEEPROM();
        processEEPROM();
    }
    // Runs without an EEPROM as well; the tree then holds only its empty tmp directory.
    loadFiles();
    removeTempDir();
}

CapeInfo::~CapeInfo() {
    // After a normal construction the directory is already gone and its name empty, so this does
    // nothing.
    removeTempDir();
}

bool CapeInfo::makeTempDir() {
    // mkdtemp writes the chosen name into this text, so it has to be a writable array.
    char tmpl[] = "/tmp/rixcuXXXXXX";
    if (!mkdtemp(tmpl)) {
        printf("Could not create a temporary directory: %s\n", strerror(errno));
        return false;
    }
    tempDir = tmpl;
    mkdir((tempDir + "/tmp").c_str(), 0700);
    return true;
}

void CapeInfo::removeTempDir() {
    if (!tempDir.empty()) {
        removeTree(tempDir);
        tempDir.clear();
    }
}

void CapeInfo::findCapeEEPROM() {
    const std::string busFile =
        RixSysPath("/sys/bus/i2c/devices/i2c-" + std::to_string(i2cBus) + "/new_device");
    const bool hasBus0 = FileExists(RixSysPath("/sys/bus/i2c/devices/i2c-0/new_device"));
    // Waits for the bus driver in steps of 10 ms, up to 1500 x 10 ms = 15 s. When bus 0 is there
    // but the wanted bus is not, it gives up after about one second.
    for (int attempt = 0; attempt < 1500; ++attempt) {
        if (FileExists(busFile) || (hasBus0 && attempt > 100)) {
            break;
        }
        sleepMs(10);
    }
    // An EEPROM is looked for at 0x50 on bus 2 first. Bus 1 needs its pins switched before it can
    // answer, and they are switched back if nothing does.
    if (i2cBus == 2 && !hasI2CDevice(0x50, 2)) {
        puts("Did not find 0x50 on i2c2, trying i2c1.");
        configureI2C1BusPins(true);
        if (hasI2CDevice(0x50, 1)) {
            i2cBus = 1;
        } else {
            configureI2C1BusPins(false);
        }
    }
    if (hasI2CDevice(0x50, i2cBus)) {
        eepromFile = RixSysPath("/sys/bus/i2c/devices/" + std::to_string(i2cBus) + "-0050/eeprom");
        const std::string newDevice =
            RixSysPath("/sys/bus/i2c/devices/i2c-" + std::to_string(i2cBus) + "/new_device");
        // Writing the chip's name and address makes the kernel create the device, and its eeprom
        // file appears a little later. Each of the two rounds waits up to 50 x 10 ms.
        for (int round = 0; round < 2 && !FileExists(eepromFile); ++round) {
            writeText(newDevice, "24c256 0x50");
            for (int i = 0; i < 50 && !FileExists(eepromFile); ++i) {
                sleepMs(10);
            }
        }
    } else {
        puts("Did not find eeprom on i2c.");
    }
    const std::string mediaCopy = getRixMediaDir("/config/cape-eeprom.bin");
    if (!FileExists(eepromFile)) {
        printf("EEPROM file doesn't exist %s.\n", eepromFile.c_str());
        eepromFile = RixSysPath("/opt/rix-vendor/cape-eeprom.bin");
    }
    // The sources are tried in turn, each only if the one before does not exist: the chip, the
    // vendor's image, the copy in the media directory, then an old string configuration.
    if (!FileExists(eepromFile)) {
        eepromFile = mediaCopy;
    }
    if (!FileExists(eepromFile)) {
        // Returns its argument unchanged when there is nothing to import, so the test that follows
        // still fails in that case.
        eepromFile = mapV5Config(eepromFile);
    }
    if (!FileExists(eepromFile)) {
        puts("Could not detect any cape");
        eepromFile.clear();
        return;
    }
    printf("Using %s\n", eepromFile.c_str());
    char header[6] = {0};
    FILE* f = fopen(eepromFile.c_str(), "rb");
    size_t got = f ? fread(header, 1, sizeof(header), f) : 0;
    if (f) {
        fclose(f);
    }
    // A short or unreadable file counts as a mismatch too. The media copy chosen instead is not
    // tested here; parseImage checks its magic again.
    if (got < 5 || memcmp(header, kMagic, 5) != 0) {
        puts("EEPROM header miss-match");
        eepromFile = mediaCopy;
        if (!FileExists(eepromFile)) {
            eepromFile.clear();
        } else {
            printf("Using %s\n", eepromFile.c_str());
        }
    }
}

// Turns the first output of an old string configuration into a matching virtual EEPROM. Whatever
// is missing or does not fit returns the given path unchanged, which the caller takes as nothing
// found.
std::string CapeInfo::mapV5Config(const std::string& path) {
    Json::Value root;
    const std::string old = getRixMediaDir("/config/co-bbbStrings.json");
    if (!FileExists(old) || !LoadJsonFromFile(old, root)) {
        return path;
    }
    const Json::Value& outputs = root["channelOutputs"];
    if (!outputs.isArray() || outputs.empty() || !outputs[0].isObject()) {
        return path;
    }
    const Json::Value& first = outputs[0];
    // asInt throws for a value that cannot be converted, so that is tested first. A missing entry
    // reads as 0 and counts as disabled.
    if (!first["enabled"].isConvertibleTo(Json::intValue) || first["enabled"].asInt() == 0) {
        return path;
    }
    auto text = [](const Json::Value& v, const char* dflt) {
        return v.isString() ? v.asString() : std::string(dflt);
    };
    std::string key = text(first["type"], "") + ":" + text(first["subType"], "");
    std::string pinout = text(first["pinoutVersion"], "1.x");
    auto it = upgradeMap().find(key);
    // The mapped name becomes part of a file path, so it is checked like a name from outside.
    if (it == upgradeMap().end() || !IsSafeRelativeName(it->second)) {
        return path;
    }
    // A pinout of "2.x" adds "v2" to the name, giving a file that ends in "v2-eeprom.bin".
    std::string image = it->second + (pinout == "2.x" ? "v2" : "");
    std::string candidate = getRIXDDir("/capes/" + getPlatformCapeDir() + "/" + image + "-eeprom.bin");
    if (!FileExists(candidate)) {
        return path;
    }
    printf("Installing new virtual eeprom based on prior string configuration: %s\n", image.c_str());
    const std::string target = getRixMediaDir("/config/cape-eeprom.bin");
    if (!copyIntoMedia(candidate, "/config/cape-eeprom.bin")) {
        return path;
    }
    setFilePerms(target);
    // The image has just been installed, so its settings and files are applied in this same run,
    // even if the object was made read-only.
    readOnly = false;
    return target;
}

void CapeInfo::parseEEPROM() {
    std::string image;
    // Opened once just to report the system's reason for a failure.
    FILE* probe = fopen(eepromFile.c_str(), "rb");
    if (!probe) {
        printf("Failed to open eeprom: %s\n", eepromFile.c_str());
        printf("   error: %s\n", strerror(errno));
        return;
    }
    fclose(probe);
    if (!readWholeFile(eepromFile, image, kMaxImageSize, false)) {
        printf("Failed to read eeprom: %s\n", eepromFile.c_str());
        return;
    }
    parseImage(image);
}

// An image starts with a header of 6 + 26 + 10 + 16 = 58 bytes. Each record then has a 6-digit
// length, a 2-digit type, a 64-byte path if the type is below 50, and its data. A file of 100
// bytes so takes 6 + 2 + 64 + 100 = 172 bytes. False means that parsing stopped early; records
// before that point have already been extracted.
bool CapeInfo::parseImage(const std::string& image) {
    size_t pos = 0;
    auto field = [&](size_t width, std::string& out) {
        // pos never passes the image's size, so the subtraction cannot wrap. On failure neither
        // pos nor the output changes.
        if (image.size() - pos < width) {
            return false;
        }
        out = trimField(image.substr(pos, width));
        pos += width;
        return true;
    };
    if (image.size() < 6 || image.compare(0, 5, kMagic) != 0) {
        return false;
    }
    pos = 6;
    if (!field(26, name) || !field(10, version) || !field(16, serialNumber)) {
        puts("EEPROM image ends inside its header");
        // Cleared so that a header cut off in the middle leaves no partial identity behind.
        name.clear();
        version.clear();
        serialNumber.clear();
        return false;
    }
    printf("Found cape %s, Version %s, Serial Number: %s\n", name.c_str(), version.c_str(),
           serialNumber.c_str());
    for (;;) {
        std::string lenText, typeText;
        if (image.size() - pos < 6) {
            // A list that runs to the end without "000000" still ends.
            if (image.size() != pos && !trimField(image.substr(pos)).empty()) {
                printf("EEPROM record length cut off at offset %zu\n", pos);
            }
            break;
        }
        field(6, lenText);
        long length = 0;
        if (!parseCount(lenText, length)) {
            printf("Bad EEPROM record length '%s' at offset %zu: parsing stops\n", lenText.c_str(),
                   pos - 6);
            return false;
        }
        // A length field of blanks or NULs reads as 0 too and ends the list in the same way.
        if (length == 0) {
            break;
        }
        long type = 0;
        // The test for empty text is needed because parseCount reads a blank as 0, which would
        // pass for type 0, a plain file.
        if (!field(2, typeText) || !parseCount(typeText, type) || typeText.empty()) {
            printf("Bad EEPROM record type '%s' at offset %zu: parsing stops\n", typeText.c_str(),
                   pos - 2);
            return false;
        }
        std::string path;
        // The path is consumed for unknown types below 50 as well; otherwise the data would start
        // 64 bytes too early.
        if (type < 50) {
            if (!field(64, path)) {
                printf("EEPROM record of type %ld cut off: parsing stops\n", type);
                return false;
            }
        }
        if ((size_t)length > image.size() - pos) {
            printf("EEPROM record of type %ld and length %ld runs past the image: parsing stops\n",
                   type, length);
            return false;
        }
        const uint8_t* data = (const uint8_t*)image.data() + pos;
        // Moved past the data before the record is handled, so each "continue" below goes on with
        // the next record.
        pos += (size_t)length;
        if (type <= 3) {
            if (!IsSafeRelativeName(path) || pathParts(path).empty()) {
                printf("Don't know how to handle -%s- with type %ld and length %ld\n",
                       (tempDir + "/" + path).c_str(), type, length);
                continue;
            }
            if ((size_t)length > kMaxRecordData) {
                printf("Skipping -%s-: %ld bytes, more than %zu\n", path.c_str(), length,
                       kMaxRecordData);
                continue;
            }
            std::string target = tempDir + "/" + path;
            // Type 0 is a plain file and stays as written. Types 1 to 3 are archives, unpacked
            // only if they could be written.
            if (writeRecordFile(path, data, (size_t)length) && type > 0) {
                unpackArchive((int)type, path);
            }
            printf("- extracted file: %s\n", target.c_str());
        } else if (type == 97) {
            // The first 12 bytes are the key and the rest is the value: a length of 20 leaves 8
            // for the value, and a length of 12 gives an empty one.
            if (length < 12) {
                printf("Skipping a key/value record of length %ld\n", length);
                continue;
            }
            std::string key = trimField(std::string((const char*)data, 12));
            std::string value = trimField(std::string((const char*)data + 12, (size_t)length - 12));
            // A repeated key collects its values in the image's order; processEEPROM later turns
            // several of them into an array.
            records[key].push_back(value);
        } else {
            std::string shown = type < 50 ? tempDir + "/" + path : "";
            printf("Don't know how to handle -%s- with type %ld and length %ld\n", shown.c_str(),
                   type, length);
        }
    }
    return true;
}

bool CapeInfo::writeRecordFile(const std::string& relPath, const uint8_t* data, size_t len) {
    return writeFileUnder(tempDir, relPath, data, len);
}

void CapeInfo::unpackArchive(int type, const std::string& relPath) {
    std::string target = tempDir + "/" + relPath;
    // There is always a slash, because the target starts with the temporary directory and "/".
    size_t slash = target.rfind('/');
    std::string dir = target.substr(0, slash);
    std::string file = target.substr(slash + 1);
    std::vector<std::string> argv;
    if (type == 1) {
        // -o overwrites without asking, so unzip does not wait for an answer about an existing
        // file.
        argv = {"unzip", "-o", "-q", file};
    } else if (type == 2) {
        argv = {"tar", "-xzf", file};
    } else {
        argv = {"tar", "-xjf", file};
    }
    ProgramRun run;
    // The archive is unpacked in the directory that holds it, so tmp/a.zip spreads its content
    // below tmp.
    run.workDir = dir;
    run.timeoutMs = kUnpackTimeoutMs;
    run.maxFileSize = kMaxUnpackedFile;
    // A failure is only reported. What was unpacked until then stays and goes through the same
    // cleaning.
    if (!RunProgram(argv, run)) {
        printf("Unpacking %s did not finish cleanly\n", target.c_str());
    }
    // Removed before the cleaning, so that the archive itself neither counts towards the 64 MiB
    // nor ends up among the loaded files.
    unlink(target.c_str());
    cleanTempTree();
}

void CapeInfo::cleanTempTree() {
    int fd = open(tempDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // Starts from zero after each archive but walks the whole tree, so files from earlier
        // records are counted again and the limit holds for all of them together.
        uint64_t total = 0;
        cleanTree(fd, tempDir, total, 0);
    }
}

void CapeInfo::processSettings(const Json::Value& info, const std::set<std::string>& removes,
                               std::vector<std::string>& lines, bool& changed) {
    std::ifstream in(getRixMediaDir("/settings"));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    for (const auto& n : removes) {
        for (auto it = lines.begin(); it != lines.end(); ++it) {
            if (startsWith(*it, n)) {
                lines.erase(it);
                changed = true;
                // erase() invalidates the iterator, so the inner loop has to end here.
                break;
            }
        }
    }
    const Json::Value& defaults = info["defaultSettings"];
    // Comes after the removals, so these take effect even when the cape has no default settings.
    if (!defaults.isObject()) {
        return;
    }
    for (const auto& n : defaults.getMemberNames()) {
        // Numbers and booleans are turned into text. An object or array gives an empty value,
        // because asString would throw for it.
        std::string value = defaults[n].isString() ? defaults[n].asString()
                            : defaults[n].isConvertibleTo(Json::stringValue) ? defaults[n].asString()
                                                                             : "";
        if (!CapeSafeSettingName(n) || !CapeSafeSettingValue(value)) {
            printf("Skipping default setting %s: not a safe name and value\n", n.c_str());
            continue;
        }
        bool present = false;
        for (const auto& l : lines) {
            present = present || startsWith(l, n);
        }
        // A setting that is already there wins; the cape's default only fills a gap.
        if (!present) {
            lines.push_back(n + " = \"" + value + "\"");
            changed = true;
        }
    }
}

void CapeInfo::processBootConfig(const Json::Value& bootConfig) {
    const std::string uenv = RixSysPath("/boot/uEnv.txt");
    const std::string marker = RixSysPath("/.rixcapereboot");
    std::string text;
    readWholeFile(uenv, text, 1024 * 1024, false);
    // Without a boot configuration there is nothing to edit, and a marker from an earlier run is
    // cleared.
    if (text.empty()) {
        unlink(marker.c_str());
        return;
    }
    const std::string original = text;
    for (const auto& r : bootConfig["remove"]) {
        if (r.isString() && !r.asString().empty()) {
            replaceAll(text, r.asString(), "");
        }
    }
    for (const auto& a : bootConfig["append"]) {
        // Text already in the file is not added again, so a second run leaves the file unchanged
        // and ends the cycle of reboots.
        if (a.isString() && text.find(a.asString()) == std::string::npos) {
            printf("Adding config option: %s\n", a.asString().c_str());
            text += "\n" + a.asString() + "\n";
        }
    }
    if (text == original) {
        unlink(marker.c_str());
        return;
    }
    if (!PutFileContents(uenv, text)) {
        printf("Could not write %s\n", uenv.c_str());
    }
    sync();
    // The marker prevents a reboot loop. The first change writes it and reboots; the next start
    // normally finds nothing to change and removes it. If the text still changes while the marker
    // exists, there is no further reboot.
    if (!FileExists(marker)) {
        PutFileContents(marker, " ");
        // Puts the marker on disk before the reboot; if it were lost, the next start could reboot
        // again.
        sync();
        RixSystemReboot();
    }
}

void CapeInfo::processCopies(const Json::Value& info) {
    const Json::Value& copies = info["copyFiles"];
    if (copies.isObject()) {
        for (const auto& src : copies.getMemberNames()) {
            if (!copies[src].isString()) {
                continue;
            }
            std::string dst = copies[src].asString();
            // An absolute source is taken from the system root and a relative one from the
            // unpacked tree. An absolute target goes below the system root and a relative one into
            // the media directory.
            bool srcAbs = !src.empty() && src[0] == '/';
            bool dstAbs = !dst.empty() && dst[0] == '/';
            if ((!srcAbs && !IsSafeRelativeName(src)) || (!dstAbs && !IsSafeRelativeName(dst))) {
                printf("Skipping copy %s -> %s: \"..\" in a relative path\n", src.c_str(), dst.c_str());
                continue;
            }
            std::string from = srcAbs ? RixSysPath(src) : tempDir + "/" + src;
            if (dstAbs) {
                std::string to = RixSysPath(dst);
                copyFile(from, to);
                setFilePerms(to);
            } else if (copyIntoMedia(from, "/" + dst)) {
                setFilePerms(getRixMediaDir("/" + dst));
            }
        }
    }
    const std::string newDevice =
        RixSysPath("/sys/bus/i2c/devices/i2c-" + std::to_string(i2cBus) + "/new_device");
    for (const auto& dev : info["i2cDevices"]) {
        std::string text = dev.isString() ? dev.asString() : "";
        if (!CapeSafeI2CDevice(text)) {
            printf("Skipping I2C device '%s': not a name and a hex address\n", text.c_str());
            continue;
        }
        // The line goes to the bus on which the EEPROM was looked for last, so it can be bus 1
        // after the switch in findCapeEEPROM.
        writeText(newDevice, text);
    }
}

void CapeInfo::processDefaults() {
    std::vector<std::string> entries;
    getFileList(tempDir + "/tmp/defaults", "", entries);
    for (const auto& e : entries) {
        if (e.back() == '/') {
            mediaDirUnder(e);
            continue;
        }
        std::string target = getRixMediaDir(e);
        struct stat st;
        if (lstat(target.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) {
                printf("Skipping %s: a link\n", target.c_str());
                continue;
            }
            // A file with content is left as it is; defaults only fill missing or empty ones.
            if (st.st_size > 0) {
                continue;
            }
        }
        if (copyIntoMedia(tempDir + "/tmp/defaults" + e, e)) {
            setOwnerGroup(target);
        }
    }
}

void CapeInfo::processStrings() {
    std::vector<std::string> entries;
    const std::string dir = tempDir + "/tmp/strings";
    getFileList(dir, "", entries);
    for (const auto& e : entries) {
        if (e.back() == '/') {
            continue;
        }
        std::string text;
        Json::Value cfg;
        // The limit is 32768 x 64 bytes, which is 2 MiB. A file that is larger or does not parse
        // stays as it was unpacked.
        if (!readWholeFile(dir + e, text, kMaxRecordData * 64, true) || !LoadJsonFromString(text, cfg)) {
            continue;
        }
        cfg["supportsSmartReceivers"] = true;
        std::string out = SaveJsonToString(cfg, "\t");
        writeFileUnder(dir, e, (const uint8_t*)out.data(), out.size());
    }
}

// Merges the EEPROM's key/value records into cape-info.json, applies the result unless read-only,
// and writes it back for loadFiles to pick up. If the file is missing or cannot be parsed, the
// defaults and strings are still processed.
void CapeInfo::processEEPROM() {
    const std::string infoPath = tempDir + "/tmp/cape-info.json";
    Json::Value info;
    std::string text;
    bool haveInfo = false;
    if (!FileExists(infoPath)) {
        puts("Did not find cape-info.json");
    } else if (!readWholeFile(infoPath, text, kMaxKeptBytes, true) || !LoadJsonFromString(text, info) ||
               !info.isObject()) {
        printf("Failed to parse %s\n", infoPath.c_str());
    } else {
        haveInfo = true;
    }
    if (haveInfo) {
        info["eepromLocation"] = eepromFile;
        std::set<std::string> removes;
        // Collected before the records are merged below, so only names from the file itself are
        // removed.
        for (const auto& r : info["removeSettings"]) {
            if (r.isString()) {
                removes.insert(r.asString());
            }
        }
        for (const auto& kv : records) {
            // A record replaces an entry of the same name in the file: one value becomes a string,
            // several become an array.
            if (kv.second.size() == 1) {
                info[kv.first] = kv.second[0];
            } else {
                Json::Value arr(Json::arrayValue);
                for (const auto& v : kv.second) {
                    arr.append(v);
                }
                info[kv.first] = arr;
            }
        }
        std::string id = info["id"].isString() ? info["id"].asString() : "";
        // For these two ids the serial number from the EEPROM is left out; an entry already in the
        // info stays.
        if (id != "Unsupported" && id != "Unknown") {
            info["serialNumber"] = serialNumber;
        }
        if (!readOnly) {
            std::vector<std::string> lines;
            bool changed = false;
            processSettings(info, removes, lines, changed);
            if (info.isMember("bootConfig") && info["bootConfig"].isObject()) {
                processBootConfig(info["bootConfig"]);
            }
            for (const auto& m : info["modules"]) {
                std::string mod = m.isString() ? m.asString() : "";
                if (!CapeSafeModuleName(mod)) {
                    printf("Skipping module '%s': not a module name\n", mod.c_str());
                    continue;
                }
                RixSystemModprobe(mod);
            }
            processCopies(info);
            // The settings file is rewritten only if a line was removed or added, and blank lines
            // are lost when it is.
            if (changed) {
                std::string out;
                for (const auto& l : lines) {
                    out += l + "\n";
                }
                writeFileUnder(getRixMediaDir(), "/settings", (const uint8_t*)out.data(), out.size());
            }
        }
        std::string out = SaveJsonToString(info, "\t");
        // Has to happen before loadFiles, which copies and keeps the file in this final form.
        writeFileUnder(tempDir, "/tmp/cape-info.json", (const uint8_t*)out.data(), out.size());
    }
    if (!readOnly) {
        processDefaults();
    }
    processStrings();
}

void CapeInfo::loadFiles() {
    // With an empty name the walks below would start at the machine's own /tmp and root directory.
    if (tempDir.empty()) {
        return;
    }
    if (!readOnly) {
        std::vector<std::string> entries;
        getFileList(tempDir + "/tmp", "", entries);
        for (const auto& e : entries) {
            if (e.back() == '/') {
                mediaDirUnder("/tmp" + e);
            } else if (copyIntoMedia(tempDir + "/tmp" + e, "/tmp" + e)) {
                setFilePerms(getRixMediaDir("/tmp" + e));
            }
        }
    }
    std::vector<std::string> entries;
    getFileList(tempDir, "", entries);
    uint64_t total = 0;
    // The keys are paths below the temporary directory with a leading slash, such as
    // "/tmp/cape-info.json".
    for (const auto& e : entries) {
        if (e.back() == '/') {
            continue;
        }
        std::string data;
        // A file that would pass the total is left out, and the loop goes on, so a smaller one
        // after it can still be kept.
        if (!readWholeFile(tempDir + e, data, kMaxKeptBytes, true) ||
            total + data.size() > kMaxKeptBytes) {
            printf("Not keeping %s\n", e.c_str());
            continue;
        }
        total += data.size();
        files[e] = std::vector<uint8_t>(data.begin(), data.end());
    }
}

CapeUtils::~CapeUtils() {
    delete info;
}

CapeInfo* CapeUtils::initCapeInfo(bool readOnly) {
    // The first call decides: readOnly is ignored once the object exists. A lookup such as
    // hasFile() creates it read-only, so initCape(false) has to come first if the cape's changes
    // are to be applied.
    if (!info) {
        info = new CapeInfo(readOnly);
    }
    return info;
}

int CapeUtils::initCape(bool readOnly) {
    // 1 means that an image was found, not that all of its records could be read.
    return initCapeInfo(readOnly)->eepromFile.empty() ? 0 : 1;
}

bool CapeUtils::hasFile(const std::string& path) {
    return initCapeInfo(true)->hasFile(path);
}

std::vector<uint8_t> CapeUtils::getFile(const std::string& path) {
    // Returned by value, so the bytes stay valid after reset().
    return initCapeInfo(true)->getFile(path);
}

bool CapeUtils::getStringConfig(const std::string& name, Json::Value& out) {
    // The name becomes a single file name, so a slash is refused as well.
    if (!IsSafeRelativeName(name) || name.find('/') != std::string::npos) {
        return false;
    }
    const std::string key = "/tmp/strings/" + name + ".json";
    if (hasFile(key)) {
        const auto& bytes = initCapeInfo(true)->getFile(key);
        // The cape's own file takes precedence. If it does not parse the call fails, without
        // trying the installed one.
        if (!LoadJsonFromString(std::string(bytes.begin(), bytes.end()), out)) {
            return false;
        }
        out["supportsSmartReceivers"] = true;
        return true;
    }
    std::string path = getRIXDDir("/capes/" + getPlatformCapeDir() + "/strings/" + name + ".json");
    if (!FileExists(path)) {
        return false;
    }
    // The installed file is passed on as it is, without the receiver flag that is set for the
    // cape's own.
    return LoadJsonFromFile(path, out);
}

void CapeUtils::reset() {
    // References taken from the old object become invalid here. The next access searches for the
    // EEPROM again.
    delete info;
    info = nullptr;
}
