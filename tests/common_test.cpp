/*
 * Checks the clock, date, file, network interface and bit helpers, partly against the running
 * system. The pure functions are checked through tables. The file tests work on real files, mostly
 * in a new temporary directory that they delete as their last step. The interface checks rely on
 * the loopback device and on a result that lasts from one call to the next, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common.h"
#include "log.h"

namespace {

std::string tempDir() {
    // mkdtemp() writes the final name over the X characters, so it needs a writable buffer. A
    // failure is reported as an empty string.
    std::string tmpl = ::testing::TempDir() + "/rixcommonXXXXXX";
    char* d = mkdtemp(&tmpl[0]);
    return d ? std::string(d) : std::string();
}

TEST(CommonTime, ClocksAgree) {
    int64_t us = GetTime();
    int64_t ms = GetTimeMS();
    // The microsecond clock is read first, so its value in milliseconds cannot be the larger one.
    // Both must count from the same epoch for the difference to stay under a second.
    EXPECT_LE(us / 1000, ms);
    EXPECT_LT(ms - us / 1000, 1000);
    EXPECT_LE(us, GetTimeMicros());
}

TEST(CommonDate, DateStrToInt) {
    // Only the exact form with two-digit month and day and dashes is accepted. Anything else, null
    // included, gives 0.
    EXPECT_EQ(DateStrToInt("2024-12-25"), 20241225);
    EXPECT_EQ(DateStrToInt("2024-1-05"), 0);
    EXPECT_EQ(DateStrToInt("2024-12-251"), 0);
    EXPECT_EQ(DateStrToInt("2024/12/25"), 0);
    EXPECT_EQ(DateStrToInt(nullptr), 0);
}

TEST(CommonDate, DateInRangeTable) {
    struct Case {
        int date, start, end;
        bool inside;
    };
    // A bound may be a full date, a month and day, or only a day, and the date is cut down to
    // match. 1220 to 105 starts later than it ends, so it wraps over the new year: 1225 is past
    // the start and 103 is before the end, but 110 lies in the gap between them.
    const Case cases[] = {
        // every year, over the new year
        {20241225, 1220, 105, true},
        {20250103, 1220, 105, true},
        {20250110, 1220, 105, false},
        {20241219, 1220, 105, false},
        // every month, over the month's end
        {20240305, 20, 10, true},
        {20240325, 20, 10, true},
        {20240315, 20, 10, false},
        // no range at all
        {20240704, 0, 0, true},
        {19991231, 0, 0, true},
        // one full year
        {20240101, 20240101, 20241231, true},
        {20241231, 20240101, 20241231, true},
        {20250101, 20240101, 20241231, false},
        {20231231, 20240101, 20241231, false},
        // a plain range within a year, given with and without years
        {20241128, 20241120, 20241201, true},
        {20241202, 20241120, 20241201, false},
        {20261128, 1120, 1201, true},
        // a year-less end with a dated start compares month and day only
        {20300615, 20240601, 630, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DateInRange(c.date, c.start, c.end), c.inside)
            << c.date << " in " << c.start << ".." << c.end;
    }
    // Zero for both bounds means no limit, so this holds on whatever day the test runs.
    EXPECT_TRUE(CurrentDateInRange(0, 0));
    EXPECT_EQ(GetCurrentDateInt(0) / 10000 > 2000, true);
}

TEST(CommonDate, SecondsToTimeTable) {
    // The switch to a larger unit comes one second after the full unit: 3600 is still shown in
    // minutes and 86400 in hours. 90061 is 86400 + 3600 + 61, which gives one day and 01:01:01.
    const std::pair<int, const char*> cases[] = {
        {0, "00:00"},          {59, "00:59"},       {3600, "60:00"},
        {3601, "01:00:01"},    {86400, "24:00:00"}, {86401, "1 day, 00:01"},
        {172800, "2 days, 00:00"}, {90061, "1 day, 01:01:01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(secondsToTime(c.first), c.second) << c.first;
    }
}

TEST(CommonFile, ContentsExtensionsAndPermissions) {
    std::string dir = tempDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(DirectoryExists(dir));
    EXPECT_TRUE(FileExists(dir));

    // Permissions are explicit, whatever the umask.
    mode_t old = umask(0077);
    std::string file = dir + "/a.txt";
    // The umask in force would remove all group and other bits, yet the file must end up with
    // 0664. The seven bytes are "text" and three NULs, and reading them back drops the NULs.
    EXPECT_TRUE(PutFileContents(file, std::string("text\0\0\0", 7)));
    // The umask belongs to the whole process, so it is put back before the checks, where a failed
    // assertion could leave the test.
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    EXPECT_EQ(GetFileContents(file), "text");
    // A file that holds nothing but one NUL keeps it, unlike the NULs after text above.
    EXPECT_TRUE(PutFileContents(file, std::string("\0", 1)));
    EXPECT_EQ(GetFileContents(file), std::string("\0", 1));
    EXPECT_EQ(GetFileContents(dir + "/missing"), "");
    EXPECT_FALSE(PutFileContents(dir + "/no/such/dir/file", "x"));
    EXPECT_FALSE(FileExists(dir + "/missing"));
    EXPECT_FALSE(DirectoryExists(file));

    std::string touched = dir + "/t";
    EXPECT_TRUE(Touch(touched));
    EXPECT_TRUE(FileExists(touched));
    EXPECT_TRUE(PutFileContents(touched, "keep"));
    // Touching an existing file must not empty it.
    EXPECT_TRUE(Touch(touched));
    EXPECT_EQ(GetFileContents(touched), "keep");
    EXPECT_FALSE(Touch(dir + "/no/such"));

    EXPECT_EQ(GetFileExtension("/x/show.mseq"), "mseq");
    // The last dot of the whole path counts, even when it is in a directory name.
    EXPECT_EQ(GetFileExtension("/x.d/show"), "d/show");
    EXPECT_EQ(GetFileExtension("show"), "");

    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

// A write that does not reach the file (a full disk) is a failure, not a success.
TEST(CommonFile, PutFileContentsReportsShortWrites) {
    // Linux lets this device be opened but fails writes to it for lack of space, so the failure
    // has to be noticed when writing or closing.
    EXPECT_FALSE(PutFileContents("/dev/full", std::string(100000, 'x')));
}

TEST(CommonFile, HostSpecificFile) {
    std::string dir = tempDir();
    std::string path = dir + "/show.mseq";
    // Without a matching file the path is left as it was.
    EXPECT_FALSE(CheckForHostSpecificFile("h", path));
    EXPECT_EQ(path, dir + "/show.mseq");

    PutFileContents(dir + "/show_h.mseq", "x");
    EXPECT_TRUE(CheckForHostSpecificFile("h", path));
    EXPECT_EQ(path, dir + "/show_h.mseq");

    // The path is reset because the call above rewrote it. Both variants exist now, and the one
    // with the dash wins.
    path = dir + "/show.mseq";
    PutFileContents(dir + "/show-h.mseq", "x");
    EXPECT_TRUE(CheckForHostSpecificFile("h", path));
    EXPECT_EQ(path, dir + "/show-h.mseq");

    // Three-letter extensions and the buffer form.
    PutFileContents(dir + "/a-h.mp3", "x");
    // The buffer is rewritten in place and the name grows by the dash and the host name, so it
    // must have room to spare.
    char buf[256];
    snprintf(buf, sizeof(buf), "%s/a.mp3", dir.c_str());
    EXPECT_TRUE(CheckForHostSpecificFile("h", buf));
    EXPECT_EQ(std::string(buf), dir + "/a-h.mp3");

    // A two-letter extension is never replaced; neither is a path that is
    // only an extension.
    PutFileContents(dir + "/b-h.js", "x");
    path = dir + "/b.js";
    EXPECT_FALSE(CheckForHostSpecificFile("h", path));
    path = ".mseq";
    EXPECT_FALSE(CheckForHostSpecificFile("h", path));
    path = "abc";
    EXPECT_FALSE(CheckForHostSpecificFile("h", path));
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST(CommonFile, SafeRelativeNames) {
    // Two dots are refused only as a whole path component, so "a..b.mseq" passes and "sub/.." does
    // not. The last name has a NUL inside, which C file calls would take as its end.
    const std::pair<std::string, bool> cases[] = {
        {"show.mseq", true},       {"sub/show.mseq", true},   {"a..b.mseq", true},
        {"", false},               {"/etc/passwd", false},    {"../x", false},
        {"sub/../../x", false},    {"sub/..", false},         {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsSafeRelativeName(c.first), c.second) << c.first;
    }
}

TEST(CommonInterface, Addresses) {
    // Sixteen bytes hold the longest dotted IPv4 address, 15 characters, and its terminator.
    char ip[16], mask[16], gw[16];
    // The old text proves that the gateway is really overwritten with an empty string. An unknown
    // interface still returns 0 and gets the loopback address.
    strcpy(gw, "junk");
    EXPECT_EQ(GetInterfaceAddress("nosuchif0", ip, mask, gw), 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_STREQ(mask, "255.255.255.255");
    EXPECT_STREQ(gw, "");

    EXPECT_EQ(GetInterfaceAddress("lo", ip, mask, nullptr), 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_STREQ(mask, "255.0.0.0");
    // Each output pointer may be null when the caller does not want that value.
    EXPECT_EQ(GetInterfaceAddress("lo", nullptr, nullptr, nullptr), 0);

    // This call has to come first, because the next one looks up an address from a block reserved
    // for documentation and expects this result again.
    EXPECT_STREQ(FindInterfaceForIP("127.0.0.1"), "lo");
    // No match leaves the last result in place.
    EXPECT_STREQ(FindInterfaceForIP("203.0.113.250"), "lo");
}

TEST(CommonBits, ReverseBitsInByte) {
    EXPECT_EQ(ReverseBitsInByte(0x01), 0x80);
    // 0x12 is 00010010 in binary, and read backwards that is 01001000, or 0x48.
    EXPECT_EQ(ReverseBitsInByte(0x12), 0x48);
    EXPECT_EQ(ReverseBitsInByte(0xF0), 0x0F);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(ReverseBitsInByte(ReverseBitsInByte((uint8_t)i)), i);
    }
}

} // namespace
