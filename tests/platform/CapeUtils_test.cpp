/*
 * Builds cape EEPROM images byte by byte and checks what the parser, the discovery and the
 * installation make of them. The CapeImage tests parse an image directly into a temporary
 * directory, with no search for hardware. The CapeSystem tests run the whole path under a fake
 * system root with a scripted i2cdetect: find an image, unpack it, then apply its settings, boot
 * lines, modules and files. They share the CapeUtils singleton and the upgrade map, which the
 * fixture clears around each test. Standard output is captured before each parse or discovery,
 * because some checks read the log.
 */
#include "CapeUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "PlatformTestUtil.h"
#include "common.h"

namespace {

// Cuts or fills to an exact width. Header fields and paths are filled with NULs, while the keys of
// type 97 records are filled with spaces.
std::string padded(const std::string& s, size_t width, char fill = '\0') {
    std::string f = s.substr(0, width);
    f.resize(width, fill);
    return f;
}

// The width of six is a minimum, so the field keeps its size only up to 999999. A size of 40000
// gives "040000".
std::string lengthField(size_t n) {
    char buf[16];
    snprintf(buf, sizeof(buf), "%06zu", n);
    return buf;
}

// The header is 6 + 26 + 10 + 16 = 58 bytes, and the first record starts right behind it.
std::string header(const std::string& name = "Test Board", const std::string& version = "2.1",
                   const std::string& serial = "SN-1") {
    return std::string("RIX02-") + padded(name, 26) + padded(version, 10) + padded(serial, 16);
}

// The length covers the data only. The 64-byte path comes on top, so a 4-byte file takes 6 + 2 +
// 64 + 4 = 76 bytes.
std::string fileRecord(int type, const std::string& path, const std::string& data) {
    char t[3];
    snprintf(t, sizeof(t), "%02d", type);
    return lengthField(data.size()) + t + padded(path, 64) + data;
}

// Here the length includes the 12-byte key, unlike the path of a file record: "color" with "red"
// gives 12 + 3 = 15, written "000015".
std::string keyRecord(const std::string& key, const std::string& value) {
    return lengthField(12 + value.size()) + "97" + padded(key, 12, ' ') + value;
}

// Writes a body with no path field and no check of its form, for unknown types and for records
// that are too short for their type.
std::string rawRecord(int type, const std::string& body) {
    char t[3];
    snprintf(t, sizeof(t), "%02d", type);
    return lengthField(body.size()) + t + body;
}

// A length of zero ends the record list, and whatever follows it is ignored.
const std::string kEnd = "000000";

// A parser over a fresh temporary directory, without discovery.
struct Parsed {
    // The temporary directory has to exist before parsing, since records are written into it as
    // they are read. The parse happens in the constructor, so a test that wants the log must start
    // capturing before it creates a Parsed.
    explicit Parsed(const std::string& image, bool readOnly = true)
        : info(readOnly, CapeInfo::NoDiscovery{}) {
        EXPECT_TRUE(info.makeTempDir());
        ok = info.parseImage(image);
    }
    std::string file(const std::string& rel) { return ReadFile(info.tempDir + "/" + rel); }
    // Uses lstat so that a link counts as present even when its target is missing, which matters
    // for the archive tests.
    bool exists(const std::string& rel) {
        struct stat st;
        return lstat((info.tempDir + "/" + rel).c_str(), &st) == 0;
    }
    CapeInfo info;
    bool ok = false;
};

// Runs the script in a directory of its own and returns the bytes it left in "out.bin". They are
// read before the directory is removed. A failing script is reported as a test failure, but the
// function still returns.
std::string runPython(const std::string& script) {
    std::string dir = MakeTempDir("arch");
    std::string py = dir + "/make.py";
    WriteFile(py, script);
    std::string cmd = "cd '" + dir + "' && python3 make.py";
    EXPECT_EQ(system(cmd.c_str()), 0);
    std::string out = ReadFile(dir + "/out.bin");
    RemoveTree(dir);
    return out;
}

} // namespace

TEST(CapeImage, GoodImageFieldsRecordsAndSkips) {
    // The fields and one value carry stray blanks and a tab to show that they are trimmed. The
    // records of types 4 and 60 sit between good ones, so a wrong skip length would lose the
    // records behind them.
    std::string image = header("Word   ", " 1.0", "ABC\t ") + keyRecord("color", "red") +
                        fileRecord(4, "x.bin", "1234") + keyRecord("color", "green ") +
                        rawRecord(60, "skipme") + fileRecord(0, "tmp/hello.txt", "hi there") +
                        keyRecord("color", "blue") + kEnd + "garbage after the end";
    testing::internal::CaptureStdout();
    Parsed p(image);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.info.name, "Word");
    EXPECT_EQ(p.info.version, "1.0");
    EXPECT_EQ(p.info.serialNumber, "ABC");
    // A repeated key adds to its list in image order and does not replace the earlier value.
    EXPECT_EQ(p.info.records["color"], (std::vector<std::string>{"red", "green", "blue"}));
    EXPECT_EQ(p.file("tmp/hello.txt"), "hi there");
    EXPECT_FALSE(p.exists("x.bin"));
    EXPECT_NE(out.find("Found cape Word, Version 1.0, Serial Number: ABC\n"), std::string::npos);
    // Type 4 is skipped with its 64-byte path, which the log names. Type 60 has no path, so its
    // name is empty and only its 6 body bytes are skipped.
    EXPECT_NE(out.find("Don't know how to handle -" + p.info.tempDir + "/x.bin- with type 4 and length 4\n"),
              std::string::npos);
    EXPECT_NE(out.find("Don't know how to handle -- with type 60 and length 6\n"), std::string::npos);
    EXPECT_NE(out.find("- extracted file: " + p.info.tempDir + "/tmp/hello.txt\n"), std::string::npos);

    // Loading takes the extracted files into memory under their path below the temporary
    // directory, with a leading slash.
    p.info.loadFiles();
    ASSERT_TRUE(p.info.hasFile("/tmp/hello.txt"));
    EXPECT_EQ(std::string(p.info.getFile("/tmp/hello.txt").begin(), p.info.getFile("/tmp/hello.txt").end()),
              "hi there");
}

TEST(CapeImage, HeaderOnlyAndBlankEndsList) {
    // Four endings count as the end of the list: zeros, NULs, blanks and no bytes at all. None of
    // them makes the image fail.
    for (const std::string& end : {kEnd, std::string(6, '\0'), std::string("      "), std::string()}) {
        testing::internal::CaptureStdout();
        Parsed p(header() + end);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.info.name, "Test Board");
        EXPECT_EQ(p.info.serialNumber, "SN-1");
        EXPECT_TRUE(p.info.records.empty());
    }
}

TEST(CapeImage, MalformedImagesAreRefusedOrStopped) {
    struct Case {
        const char* what;
        std::string image;
        bool parsed;           // header accepted
        bool keyKept;          // the key/value record after the bad one survives
        const char* fileKept;  // a file that must (not) exist afterwards
        bool fileExpected;
    };
    // This record follows the bad one and shows whether the parser found its place again. It
    // survives only where the bad record's length could still be used to step over it.
    const std::string after = keyRecord("after", "yes") + kEnd;
    std::string big(40000, 'A');
    // Two outcomes are told apart once the header is accepted. An unreadable length or type, or a
    // record running past the end, stops the list. A readable record with unacceptable content is
    // dropped and parsing goes on. The truncated record is 6 + 2 + 64 + 10 = 82 bytes cut to 80,
    // so 8 of its 10 data bytes remain, and no partial file may be left behind.
    std::vector<Case> cases = {
        {"bad magic", "RIX01-" + header().substr(6) + after, false, false, nullptr, false},
        {"short header", header().substr(0, 40), false, false, nullptr, false},
        {"negative length", header() + "-00001" + "00" + after, true, false, nullptr, false},
        {"length not decimal", header() + "12a   " + "00" + after, true, false, nullptr, false},
        {"type not decimal", header() + "000010" + "x1" + after, true, false, nullptr, false},
        {"length past the end", header() + "999999" + "00" + padded("f.txt", 64) + "abc", true,
         false, "f.txt", false},
        {"truncated record", header() + fileRecord(0, "t.txt", "0123456789").substr(0, 80), true,
         false, "t.txt", false},
        {"40,000-byte file", header() + fileRecord(0, "big.bin", big) + after, true, true, "big.bin",
         false},
        {"short type 97", header() + rawRecord(97, "short") + after, true, true, nullptr, false},
        {"absolute path", header() + fileRecord(0, "/etc/evil", "x") + after, true, true, "etc/evil",
         false},
        {"dot-dot path", header() + fileRecord(0, "tmp/../../evil", "x") + after, true, true,
         "../evil", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        Parsed p(c.image);
        testing::internal::GetCapturedStdout();
        // An empty name stands for a refused header, because the name is set only once the header
        // is accepted.
        EXPECT_EQ(!p.info.name.empty(), c.parsed);
        EXPECT_EQ(p.info.records.count("after") == 1, c.keyKept);
        if (c.fileKept) {
            EXPECT_EQ(p.exists(c.fileKept), c.fileExpected);
        }
    }
    struct stat st;
    // "tmp/../../evil" climbs one level above the temporary directory, which is /tmp itself when
    // that directory lies directly in it.
    EXPECT_NE(lstat("/tmp/evil", &st), 0);
}

TEST(CapeImage, ArchivesStayInsideTheTemporaryDirectory) {
    std::string outside = MakeTempDir("outside");
    // A zip with a good member, "../x" and an absolute member.
    std::string zip = runPython(
        "import zipfile\n"
        "z = zipfile.ZipFile('out.bin', 'w')\n"
        "z.writestr('good/a.txt', 'zip ok')\n"
        "z.writestr('../x', 'escaped')\n"
        "z.writestr('" + outside + "/abs', 'escaped')\n"
        "z.close()\n");
    // A tar.gz with a link to /etc, a link to /, a hard link, a device and a FIFO.
    auto tarScript = [&](const char* mode) {
        // The mode selects gzip or bzip2, so both kinds of tar carry the same members and must be
        // treated alike.
        return std::string(
                   "import tarfile, io\n"
                   "t = tarfile.open('out.bin', '") + mode + "')\n"
               "def add(name, kind, target=''):\n"
               "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = target\n"
               "    if kind == tarfile.CHRTYPE: i.devmajor = 1; i.devminor = 3\n"
               "    t.addfile(i)\n"
               "d = b'tar ok'; i = tarfile.TarInfo('tgood.txt'); i.size = len(d); t.addfile(i, io.BytesIO(d))\n"
               "add('etclink', tarfile.SYMTYPE, '/etc')\n"
               "add('rootlink', tarfile.SYMTYPE, '/')\n"
               "d = b'h'; i = tarfile.TarInfo('hsrc.txt'); i.size = len(d); t.addfile(i, io.BytesIO(d))\n"
               "add('hard', tarfile.LNKTYPE, 'hsrc.txt')\n"
               "add('nulldev', tarfile.CHRTYPE)\n"
               "add('fifo', tarfile.FIFOTYPE)\n"
               "d = b'escaped'; i = tarfile.TarInfo('../tx'); i.size = len(d); t.addfile(i, io.BytesIO(d))\n"
               "t.close()\n";
    };
    std::string tgz = runPython(tarScript("w:gz"));
    std::string tbz = runPython(tarScript("w:bz2"));
    // Types 1, 2 and 3 are zip, tar.gz and tar.bz2, each unpacked in the directory of its own
    // path. The last record writes below "tmp/etclink", which the tar before it brought as a link
    // to /etc, so the links must be gone before the next record is handled.
    std::string image = header() + fileRecord(1, "tmp/z.zip", zip) + fileRecord(2, "tmp/t.tgz", tgz) +
                        fileRecord(3, "b/t.tbz", tbz) +
                        fileRecord(0, "tmp/etclink/rix-planted", "through a link") + kEnd;
    testing::internal::CaptureStdout();
    Parsed p(image);
    std::string out = testing::internal::GetCapturedStdout();
    // Refused members do not fail the image, and the good ones beside them are kept.
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.file("tmp/good/a.txt"), "zip ok");
    EXPECT_EQ(p.file("tmp/tgood.txt"), "tar ok");
    EXPECT_EQ(p.file("b/tgood.txt"), "tar ok");
    // The archives are deleted after unpacking, along with links, devices and FIFOs. "tmp/etclink"
    // is left out of this list because the last record creates a real directory of that name.
    for (const char* gone : {"tmp/z.zip", "tmp/t.tgz", "b/t.tbz", "tmp/rootlink",
                             "tmp/nulldev", "tmp/fifo", "b/etclink", "b/nulldev"}) {
        EXPECT_FALSE(p.exists(gone)) << gone;
    }
    EXPECT_NE(out.find("Removing"), std::string::npos);
    // Two hard-linked names are equal partners, so either one may be removed, but both must not
    // remain.
    EXPECT_FALSE(p.exists("tmp/hard") && p.exists("tmp/hsrc.txt"));
    // The record after the archive landed in a real directory of its own.
    EXPECT_EQ(p.file("tmp/etclink/rix-planted"), "through a link");
    struct stat st;
    EXPECT_NE(lstat("/etc/rix-planted", &st), 0);
    EXPECT_NE(lstat((outside + "/abs").c_str(), &st), 0);
    // The archives unpack one level down, in "tmp" and "b", so "../x" and "../tx" would land
    // directly in the temporary directory.
    EXPECT_NE(lstat((p.info.tempDir + "/x").c_str(), &st), 0);
    EXPECT_NE(lstat((p.info.tempDir + "/tx").c_str(), &st), 0);

    // Loading must not follow a link either. Had one to /etc survived, names such as "passwd"
    // would appear among the files.
    p.info.loadFiles();
    for (const auto& f : p.info.files) {
        EXPECT_EQ(f.first.find("passwd"), std::string::npos) << f.first;
        EXPECT_EQ(f.first.find("rootlink"), std::string::npos) << f.first;
    }
    RemoveTree(outside);
}

// Gives each test a fresh sandbox. The singleton and the upgrade map are static and outlive a
// test, so they are cleared both before and after it to keep one test's cape from reaching the
// next.
class CapeSystem : public ::testing::Test {
protected:
    void SetUp() override {
        CapeUtils::INSTANCE.reset();
        CapeInfo::upgradeMap().clear();
    }
    void TearDown() override {
        CapeUtils::INSTANCE.reset();
        CapeInfo::upgradeMap().clear();
    }
    // i2cdetect answers 0x50 on the buses listed in `answering`.
    void fakeI2CDetect(const std::string& answering) {
        // The script logs its arguments, then compares the third with the listed buses: in "-y -r
        // 2 0x50 0x50" that is the 2. An empty list makes the loop run zero times, so no bus
        // answers. A later call replaces the script but the log keeps growing.
        box.fakeProgram("i2cdetect", "echo \"$@\" >> '" + box.bin + "/i2cdetect.log'\n"
                        "for b in " + answering + "; do [ \"$3\" = \"$b\" ] && { echo '50: 50'; exit 0; }; done\n"
                        "echo '50: --'\n");
    }
    std::vector<std::string> probes() { return split(ReadFile(box.bin + "/i2cdetect.log"), '\n'); }
    // Returns only the pieces that end in the separator: "a\nb\n" gives "a" and "b", while text
    // after the last separator is dropped. That suits a log whose lines all end in a newline.
    static std::vector<std::string> split(const std::string& s, char c) {
        std::vector<std::string> out;
        size_t start = 0, pos;
        while ((pos = s.find(c, start)) != std::string::npos) {
            out.push_back(s.substr(start, pos - start));
            start = pos + 1;
        }
        return out;
    }
    // Creates the files that the kernel would offer for the buses and for the two pins that
    // discovery switches when it tries bus 1.
    void busFiles(bool bus2 = true) {
        if (bus2) {
            WriteFile(box.sys("/sys/bus/i2c/devices/i2c-2/new_device"), "");
        }
        WriteFile(box.sys("/sys/bus/i2c/devices/i2c-1/new_device"), "");
        for (const char* pin : {"P9_17", "P9_18"}) {
            WriteFile(box.sys(std::string("/sys/devices/platform/ocp/ocp:") + pin + "_pinmux/state"), "");
        }
    }
    std::string pinState(const char* pin) {
        return ReadFile(box.sys(std::string("/sys/devices/platform/ocp/ocp:") + pin + "_pinmux/state"));
    }
    PlatformSandbox box;
};

TEST_F(CapeSystem, DiscoveryOnBus2) {
    busFiles();
    fakeI2CDetect("2");
    WriteFile(box.sys("/sys/bus/i2c/devices/2-0050/eeprom"), header("Bus Two") + kEnd);
    testing::internal::CaptureStdout();
    CapeInfo info(true);
    testing::internal::GetCapturedStdout();
    // The EEPROM file is already there, so its path is used as it stands.
    EXPECT_EQ(info.eepromFile, box.sys("/sys/bus/i2c/devices/2-0050/eeprom"));
    EXPECT_EQ(info.name, "Bus Two");
    ASSERT_GE(probes().size(), 2u);
    EXPECT_EQ(probes()[0], "-y -r 2 0x50 0x50");
}

TEST_F(CapeSystem, DiscoveryAsksTheKernelForTheEepromThenFallsBack) {
    busFiles();
    fakeI2CDetect("2");
    // Bus 2 answers the probe here but has no EEPROM file, so the image has to come from the media
    // folder.
    WriteFile(box.media + "/config/cape-eeprom.bin", header("Media") + kEnd);
    testing::internal::CaptureStdout();
    CapeInfo info(true);
    std::string out = testing::internal::GetCapturedStdout();
    // The device-creation text; no kernel makes the device here.
    EXPECT_EQ(ReadFile(box.sys("/sys/bus/i2c/devices/i2c-2/new_device")), "24c256 0x50");
    EXPECT_NE(out.find("EEPROM file doesn't exist " + box.sys("/sys/bus/i2c/devices/2-0050/eeprom") + ".\n"),
              std::string::npos);
    EXPECT_EQ(info.eepromFile, box.media + "/config/cape-eeprom.bin");
    EXPECT_EQ(info.name, "Media");
}

TEST_F(CapeSystem, DiscoveryFallsBackToBus1ThenToDefault) {
    busFiles();
    fakeI2CDetect("1");
    WriteFile(box.sys("/sys/bus/i2c/devices/1-0050/eeprom"), header("Bus One") + kEnd);
    testing::internal::CaptureStdout();
    {
        CapeInfo info(true);
        EXPECT_EQ(info.i2cBus, 1);
        EXPECT_EQ(info.name, "Bus One");
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Did not find 0x50 on i2c2, trying i2c1."), std::string::npos);
    // Bus 1 needs its two pins switched to I2C before it can be probed.
    EXPECT_EQ(pinState("P9_17"), "i2c\n");
    EXPECT_EQ(pinState("P9_18"), "i2c\n");

    // Neither bus: pins back to default, then the vendor copy, then media.
    fakeI2CDetect("");
    // The EEPROM file for bus 1 still exists from the step above, but no probe answers now, so it
    // must not be used.
    WriteFile(box.sys("/opt/rix-vendor/cape-eeprom.bin"), header("Vendor") + kEnd);
    testing::internal::CaptureStdout();
    {
        CapeInfo info(true);
        EXPECT_EQ(info.eepromFile, box.sys("/opt/rix-vendor/cape-eeprom.bin"));
        EXPECT_EQ(info.name, "Vendor");
    }
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Did not find eeprom on i2c."), std::string::npos);
    EXPECT_EQ(pinState("P9_17"), "default\n");

    // A vendor copy with a bad header falls back to the media copy.
    WriteFile(box.sys("/opt/rix-vendor/cape-eeprom.bin"), "BAD02-");
    // The media copy is valid, so only the refused vendor header explains why the search moves on.
    WriteFile(box.media + "/config/cape-eeprom.bin", header("Media") + kEnd);
    testing::internal::CaptureStdout();
    {
        CapeInfo info(true);
        EXPECT_EQ(info.eepromFile, box.media + "/config/cape-eeprom.bin");
        EXPECT_EQ(info.name, "Media");
    }
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("EEPROM header miss-match"), std::string::npos);

    // No probe program at all counts as no device, and nothing is found.
    unlink((box.bin + "/i2cdetect").c_str());
    unlink((box.media + "/config/cape-eeprom.bin").c_str());
    unlink(box.sys("/opt/rix-vendor/cape-eeprom.bin").c_str());
    testing::internal::CaptureStdout();
    // A result of 0 means that no cape was found, and the installation tests below expect 1.
    EXPECT_EQ(CapeUtils::INSTANCE.initCape(true), 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Could not detect any cape"), std::string::npos);
}

TEST_F(CapeSystem, WaitIsShortWithBus0) {
    WriteFile(box.sys("/sys/bus/i2c/devices/i2c-0/new_device"), "");
    fakeI2CDetect("");
    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    CapeInfo info(true);
    testing::internal::GetCapturedStdout();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The lower bound shows that discovery does wait for the missing buses, and the upper bound
    // that bus 0 keeps this wait short.
    EXPECT_GT(s, 0.9);
    EXPECT_LT(s, 4.0);
    EXPECT_TRUE(info.eepromFile.empty());
}

TEST_F(CapeSystem, VirtualImageFromOldStringConfig) {
    busFiles();
    fakeI2CDetect("");
    WriteFile(box.media + "/config/co-bbbStrings.json",
              R"({"channelOutputs":[{"enabled":1,"type":"BBB48String","subType":"Old-Board","pinoutVersion":"2.x"}]})");
    // No table row: no image.
    testing::internal::CaptureStdout();
    { CapeInfo info(true); EXPECT_TRUE(info.eepromFile.empty()); }
    testing::internal::GetCapturedStdout();
    // The key joins the output's type and subtype with a colon. The pinout version "2.x" then adds
    // "v2" to the mapped name, so the image looked for is "NewBoardv2-eeprom.bin".
    CapeInfo::upgradeMap()["BBB48String:Old-Board"] = "NewBoard";
    std::string install = MakeTempDir("install");
    setenv("RIXDIR", install.c_str(), 1);
    WriteFile(install + "/capes/bbb/NewBoardv2-eeprom.bin", header("Virtual") + kEnd);
    testing::internal::CaptureStdout();
    {
        CapeInfo info(true);
        // The object was asked for read-only, yet installing the virtual image clears that flag.
        // The image is copied to the media folder and used from there.
        EXPECT_FALSE(info.readOnly);
        EXPECT_EQ(info.eepromFile, box.media + "/config/cape-eeprom.bin");
        EXPECT_EQ(info.name, "Virtual");
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Installing new virtual eeprom based on prior string configuration: NewBoardv2\n"),
              std::string::npos);
    // Disabled first output: no image.
    unlink((box.media + "/config/cape-eeprom.bin").c_str());
    // The table row still matches, so the disabled output alone prevents an image. The copy
    // installed above had to be deleted first, or the media fallback would have found it.
    WriteFile(box.media + "/config/co-bbbStrings.json",
              R"({"channelOutputs":[{"enabled":0,"type":"BBB48String","subType":"Old-Board"}]})");
    testing::internal::CaptureStdout();
    { CapeInfo info(true); EXPECT_TRUE(info.eepromFile.empty()); }
    testing::internal::GetCapturedStdout();
    unsetenv("RIXDIR");
    RemoveTree(install);
}

TEST_F(CapeSystem, FullInstallation) {
    busFiles();
    fakeI2CDetect("");
    std::string outside = MakeTempDir("planted");
    // "OldSettingToo" begins with the name to be removed, which shows that whole names are
    // compared. "Present" is also among the defaults, with another value.
    WriteFile(box.media + "/settings", "KeepMe = \"1\"\n\nOldSetting = \"a\"\nOldSettingToo = \"b\"\nPresent = \"x\"\n");
    WriteFile(box.sys("/boot/uEnv.txt"), "uname_r=5\nremove_me=1\n");
    WriteFile(box.sys("/etc/abs-source.txt"), "absolute source");
    WriteFile(box.media + "/existing.txt", "user content");
    WriteFile(box.media + "/empty.txt", "");
    // A link planted in the media folder: nothing may be written through it.
    symlink(outside.c_str(), (box.media + "/planted").c_str());
    // Nearly every list mixes good entries with ones that must be refused on their own: a name
    // with a semicolon, a value with a quote, a module that reads as an option, a target outside
    // the media folder or behind a link, and a device with a command attached. The trailing blank
    // in the second "data/c.txt " makes it a separate JSON key.
    std::string info = R"({
        "id": "TestBoard",
        "removeSettings": ["OldSetting"],
        "defaultSettings": {"Present": "y", "NewOne": "v", "bad;name": "1", "Quote": "a\"b"},
        "bootConfig": {"remove": ["remove_me=1\n"], "append": ["uboot_overlay_addr4=/lib/x.dtbo"]},
        "modules": ["good_mod", "-r", "bad;rm"],
        "copyFiles": {"data/c.txt": "copied/c.txt", "/etc/abs-source.txt": "abs-copy.txt",
                      "data/c.txt ": "../escape.txt", "data/p.txt": "planted/through.txt"},
        "i2cDevices": ["mcp7941x 0x6f", "evil 0x6f; reboot"]
    })";
    // Files below "tmp/defaults" are offered to the media folder under the rest of their path, so
    // "tmp/defaults/sub/new.txt" becomes "sub/new.txt".
    std::string image = header("Full", "1", "SER42") + fileRecord(0, "tmp/cape-info.json", info) +
                        fileRecord(0, "data/c.txt", "copy me") + fileRecord(0, "data/p.txt", "planted") +
                        fileRecord(0, "tmp/defaults/existing.txt", "default") +
                        fileRecord(0, "tmp/defaults/empty.txt", "default") +
                        fileRecord(0, "tmp/defaults/sub/new.txt", "default new") +
                        fileRecord(0, "tmp/strings/F8.json", R"({"supportsSmartReceivers":false,"outputs":[]})") +
                        fileRecord(0, "tmp/planted", "x") + keyRecord("vendor", "Acme") + kEnd;
    WriteFile(box.sys("/opt/rix-vendor/cape-eeprom.bin"), image);

    testing::internal::CaptureStdout();
    EXPECT_EQ(CapeUtils::INSTANCE.initCape(false), 1);
    std::string out = testing::internal::GetCapturedStdout();

    // "OldSetting" and the blank line are gone, "Present" keeps the user's "x", and of the new
    // defaults only "NewOne" has an acceptable name and value.
    EXPECT_EQ(ReadFile(box.media + "/settings"),
              "KeepMe = \"1\"\nOldSettingToo = \"b\"\nPresent = \"x\"\nNewOne = \"v\"\n");
    // Removing "remove_me=1\n" leaves "uname_r=5\n". The appended entry then brings a newline
    // before and after itself, hence the empty line.
    EXPECT_EQ(ReadFile(box.sys("/boot/uEnv.txt")), "uname_r=5\n\nuboot_overlay_addr4=/lib/x.dtbo\n");
    // The marker records that a reboot was already asked for, which keeps a board whose boot file
    // changes on each start from rebooting forever.
    EXPECT_TRUE(FileExists(box.sys("/.rixcapereboot")));
    EXPECT_NE(out.find("System action: reboot"), std::string::npos);
    EXPECT_NE(out.find("System action: modprobe good_mod"), std::string::npos);
    EXPECT_EQ(out.find("modprobe -r"), std::string::npos);
    EXPECT_EQ(out.find("modprobe bad"), std::string::npos);
    // A relative source is taken from the unpacked image, an absolute one from the system root.
    EXPECT_EQ(ReadFile(box.media + "/copied/c.txt"), "copy me");
    EXPECT_EQ(ReadFile(box.media + "/abs-copy.txt"), "absolute source");
    EXPECT_FALSE(FileExists(box.media + "/../escape.txt"));
    EXPECT_FALSE(FileExists(outside + "/through.txt"));
    EXPECT_FALSE(FileExists(outside + "/x"));
    // Only the first device was written. The refused one would have changed this text.
    EXPECT_EQ(ReadFile(box.sys("/sys/bus/i2c/devices/i2c-2/new_device")), "mcp7941x 0x6f");
    // A default fills a file that is missing or empty, but does not replace one with content.
    EXPECT_EQ(ReadFile(box.media + "/existing.txt"), "user content");
    EXPECT_EQ(ReadFile(box.media + "/empty.txt"), "default");
    EXPECT_EQ(ReadFile(box.media + "/sub/new.txt"), "default new");
    Json::Value written;
    ASSERT_TRUE(LoadJsonFromFile(box.media + "/tmp/cape-info.json", written));
    // The written description also carries the serial number from the header, the key record and
    // the place where the image was found.
    EXPECT_EQ(written["serialNumber"].asString(), "SER42");
    EXPECT_EQ(written["vendor"].asString(), "Acme");
    EXPECT_EQ(written["eepromLocation"].asString(), box.sys("/opt/rix-vendor/cape-eeprom.bin"));

    Json::Value cfg;
    EXPECT_TRUE(CapeUtils::INSTANCE.getStringConfig("F8", cfg));
    // The file says false, yet the returned configuration has this flag set to true.
    EXPECT_TRUE(cfg["supportsSmartReceivers"].asBool());
    // The name becomes part of a path, so one that climbs out of the strings folder is refused
    // even though "F8" exists.
    EXPECT_FALSE(CapeUtils::INSTANCE.getStringConfig("../F8", cfg));
    EXPECT_FALSE(CapeUtils::INSTANCE.getStringConfig("Missing", cfg));

    // Second installation: the marker is there and the boot file changes
    // again: written, no reboot. Third with nothing to change: marker gone.
    CapeUtils::INSTANCE.reset();
    // The overlay line is already present, so it must not be appended a second time. Only the
    // removal changes the file, which is enough to count as a change.
    WriteFile(box.sys("/boot/uEnv.txt"), "uname_r=5\nremove_me=1\nuboot_overlay_addr4=/lib/x.dtbo\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(CapeUtils::INSTANCE.initCape(false), 1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("System action: reboot"), std::string::npos);
    EXPECT_EQ(ReadFile(box.sys("/boot/uEnv.txt")), "uname_r=5\nuboot_overlay_addr4=/lib/x.dtbo\n");
    EXPECT_TRUE(FileExists(box.sys("/.rixcapereboot")));
    CapeUtils::INSTANCE.reset();
    testing::internal::CaptureStdout();
    // The boot file now needs no change, so the marker is deleted and a later change can ask for a
    // reboot again.
    EXPECT_EQ(CapeUtils::INSTANCE.initCape(false), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(FileExists(box.sys("/.rixcapereboot")));
    RemoveTree(outside);
}

TEST_F(CapeSystem, ReadOnlyWritesNothingToMedia) {
    busFiles();
    fakeI2CDetect("");
    // The settings and the module would each leave a trace if a read-only run acted on them.
    std::string info = R"({"id":"Unknown","defaultSettings":{"A":"1"},"modules":["m"]})";
    WriteFile(box.sys("/opt/rix-vendor/cape-eeprom.bin"),
              header() + fileRecord(0, "tmp/cape-info.json", info) +
                  fileRecord(0, "tmp/strings/S.json", "{}") + kEnd);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CapeUtils::INSTANCE.initCape(true), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("System action"), std::string::npos);
    EXPECT_FALSE(FileExists(box.media + "/settings"));
    EXPECT_FALSE(FileExists(box.media + "/tmp"));
    // The unpacked files stay available from memory although nothing was written to the media
    // folder.
    ASSERT_TRUE(CapeUtils::INSTANCE.hasFile("/tmp/cape-info.json"));
    auto bytes = CapeUtils::INSTANCE.getFile("/tmp/cape-info.json");
    Json::Value v;
    ASSERT_TRUE(LoadJsonFromString(std::string(bytes.begin(), bytes.end()), v));
    // The header has a serial number, but a read-only run returns the description as it came in
    // the image, without the added fields.
    EXPECT_FALSE(v.isMember("serialNumber"));
    Json::Value cfg;
    EXPECT_TRUE(CapeUtils::INSTANCE.getStringConfig("S", cfg));
    EXPECT_TRUE(cfg["supportsSmartReceivers"].asBool());
}

// These checks guard text from an image that ends up in commands, the settings file or a kernel
// file.
TEST(CapeSafeForms, InstallationTexts) {
    EXPECT_TRUE(CapeSafeModuleName("spi_dev-x"));
    // With a leading dash, modprobe would take the name as an option and remove a module.
    EXPECT_FALSE(CapeSafeModuleName("-r"));
    EXPECT_FALSE(CapeSafeModuleName("a b"));
    EXPECT_TRUE(CapeSafeSettingName("Some_Name1"));
    // An equals sign in a name would move the point where the settings line splits into name and
    // value.
    EXPECT_FALSE(CapeSafeSettingName("a=b"));
    // A quote would end the quoted value early, and a newline would start another settings line.
    EXPECT_FALSE(CapeSafeSettingValue("a\"b"));
    EXPECT_FALSE(CapeSafeSettingValue("a\nb"));
    EXPECT_TRUE(CapeSafeI2CDevice("24c256 0x50"));
    // Exactly two parts are accepted, a device name and an address, and the address needs its 0x
    // prefix. Decimal 80 equals 0x50 but is still refused.
    EXPECT_FALSE(CapeSafeI2CDevice("24c256 0x50 x"));
    EXPECT_FALSE(CapeSafeI2CDevice("24c256 80"));
}
