/*
 * Drives the logger through its macros and functions and judges it by what comes out on captured
 * stdout, captured stderr or a file on disk. Levels and the log target sit in process-wide state,
 * so the fixture resets both around a test, and a test sets its own target before it starts a
 * capture and logs. The file tests compare device and inode numbers to see which file the logger
 * holds open while its path is renamed, removed or out of reach. The later tests cover the rate
 * limiter, excerpts, the textual level settings and the hex dump, with the levels read back as a
 * vector in category order.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>


#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "common.h"
#include "log.h"

namespace {

class LogTest : public ::testing::Test {
protected:
    // Starts from info in all categories and the target that writes to stdout alone, whatever ran
    // before in this process.
    void SetUp() override {
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_INFO);
        SetLogFile("", true);
    }
    // Repeats the reset because a failed ASSERT leaves a test early, with its levels and its open
    // log file still in place.
    void TearDown() override {
        RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_INFO);
        SetLogFile("", true);
    }
    // The process id keeps two runs at the same time apart. Within one process the same name gives
    // the same path, so leftovers have to be unlinked by the test.
    std::string tempPath(const std::string& name) {
        return ::testing::TempDir() + "/" + name + std::to_string(getpid());
    }
};

// A final newline adds no empty element, so the size equals the number of log lines: "a\nb\n"
// gives 2 and "" gives 0.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        out.push_back(l);
    }
    return out;
}

TEST_F(LogTest, LineFormatCarriesTimeThreadCategoryAndSource) {
    struct Case {
        int level;
        RixLoggerInstance* category;
        const char* name;
    };
    const Case cases[] = {
        {LOG_LEVEL_ERROR, &VB_GENERAL, "General"},
        {LOG_LEVEL_WARN, &VB_SYNC, "Sync"},
        {LOG_LEVEL_INFO, &VB_HTTP, "HTTP"},
        {LOG_LEVEL_INFO, &VB_E131BRIDGE, "E131Bridge"},
    };
    // The id expected in parentheses is the kernel's thread id, which equals the process id only
    // on the main thread.
    const std::string tid = std::to_string(syscall(SYS_gettid));
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        // The same variable goes to _LogWrite and into the pattern, so the check is that the
        // number is carried through unchanged.
        int line = __LINE__ + 1;
        _LogWrite(__FILE__, line, c.level, *c.category, "value %d and %s\n", 42, "text");
        std::string out = ::testing::internal::GetCapturedStdout();
        // regex_match has to cover the whole capture, so a second line or stray text before or
        // after this one fails too.
        std::regex re("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\(" + tid + "\\) \\[" +
                      c.name + "\\] tests/log_test\\.cpp:" + std::to_string(line) +
                      ": value 42 and text\n$");
        EXPECT_TRUE(std::regex_match(out, re)) << out;
    }
}

TEST_F(LogTest, LevelGatesLines) {
    ::testing::internal::CaptureStdout();
    // A line passes when its level number is not above that of its category. Debug is 4 and info
    // is 3, so this one is dropped.
    LogDebug(VB_PLAYLIST, "hidden\n");
    LogInfo(VB_PLAYLIST, "shown\n");
    // Raises one category only. General stays at info, which is why the checks below find debug
    // refused there while excess passes for Playlist.
    RixLogger::INSTANCE.Playlist.level = LOG_LEVEL_EXCESS;
    LogExcess(VB_PLAYLIST, "now shown\n");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_NE(out.find("shown"), std::string::npos);
    EXPECT_NE(out.find("now shown"), std::string::npos);
    EXPECT_FALSE(WillLog(LOG_LEVEL_DEBUG, VB_GENERAL));
    EXPECT_TRUE(WillLog(LOG_LEVEL_EXCESS, VB_PLAYLIST));
}

TEST_F(LogTest, StringMessageIsNeverAFormat) {
    ::testing::internal::CaptureStdout();
    // No arguments follow. Used as a format, %s would read one that isn't there and %n would write
    // through one, so the text has to come out unchanged.
    LogInfo(VB_GENERAL, std::string("100% done %s %n\n"));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(": 100% done %s %n\n"), std::string::npos) << out;
}

TEST_F(LogTest, OverlongFormatIsCutButArgumentsAreNot) {
    // Puts %s and the newline behind 600 characters, past the point where the format is cut.
    std::string longFormat(600, 'x');
    longFormat += "%s\n";
    std::string longArg(2000, 'y');
    ::testing::internal::CaptureStdout();
    _LogWrite("f.cpp", 1, LOG_LEVEL_INFO, VB_GENERAL, longFormat.c_str(), longArg.c_str());
    std::string out = ::testing::internal::GetCapturedStdout();
    // The 511 characters include the time, category and source prefix, as the whole capture is
    // measured.
    EXPECT_EQ(out.size(), 511u); // the format was cut before its conversion
    ::testing::internal::CaptureStdout();
    // The same 2000 characters behind a short format arrive whole: the limit holds for the format,
    // not for the expanded line.
    LogInfo(VB_GENERAL, "%s\n", longArg.c_str());
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(longArg + "\n"), std::string::npos);
}

TEST_F(LogTest, TargetRules) {
    const std::string file = tempPath("logtarget");
    unlink(file.c_str());
    // The target and copy flag are what SetLogFile gets; the other three flags tell where the one
    // marker line must turn up.
    struct Case {
        std::string target;
        bool copy;
        bool toStdout;
        bool toStderr;
        bool toFile;
    };
    const Case cases[] = {
        {"", true, true, false, false},        // before SetLogFile: stdout only
        {"", false, false, false, false},      // no target, no copy
        {"stdout", true, true, false, false},  // once, not twice
        {"stderr", false, false, true, false},
        {"stderr", true, true, true, false},
        {file, false, false, false, true},
        {file, true, true, false, true},
    };
    for (const auto& c : cases) {
        // A line left in the file by the case before would be counted in this one.
        unlink(file.c_str());
        SetLogFile(c.target, c.copy);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        LogInfo(VB_GENERAL, "marker line\n");
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        // In the cases with another target the file doesn't exist here, and the text read must
        // then hold no line.
        std::string inFile = GetFileContents(file);
        SCOPED_TRACE(c.target + (c.copy ? " +copy" : ""));
        EXPECT_EQ(lines(out).size(), c.toStdout ? 1u : 0u);
        EXPECT_EQ(lines(err).size(), c.toStderr ? 1u : 0u);
        EXPECT_EQ(lines(inFile).size(), c.toFile ? 1u : 0u);
    }
    // Relies on the table's order: its last case left the file as the target.
    EXPECT_TRUE(loggingToFile());
    SetLogFile("stdout", true);
    EXPECT_FALSE(loggingToFile());
    unlink(file.c_str());
}

// Descriptors of this process open on the file at `path`.
int descriptorsOn(const std::string& path) {
    // Device and inode identify the file itself, so a descriptor opened under an earlier name
    // still counts after a rename. A missing path gives 0.
    struct stat file;
    if (stat(path.c_str(), &file) != 0) {
        return 0;
    }
    int count = 0;
    // fstat fails on numbers that aren't open, which skips them. Descriptors from 1024 up are not
    // looked at.
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino) {
            ++count;
        }
    }
    return count;
}

// Log rotation moves the file away or sends SIGHUP; the file stays open in
// between, one descriptor, and no line is lost or doubled.
TEST_F(LogTest, FileFollowsRotationAndReopenRequests) {
    const std::string file = tempPath("logrotate");
    const std::string moved = file + ".1";
    unlink(file.c_str());
    unlink(moved.c_str());
    SetLogFile(file, false);
    LogInfo(VB_GENERAL, "before\n");
    EXPECT_EQ(descriptorsOn(file), 1) << "kept open between lines";
    // The open descriptor follows the file to its new name, so the next line has to notice that
    // the path no longer leads there.
    ASSERT_EQ(rename(file.c_str(), moved.c_str()), 0);
    LogInfo(VB_GENERAL, "after the move\n");
    RequestLogReopen(); // as on SIGHUP
    LogInfo(VB_GENERAL, "after the request\n");
    // One descriptor, not two: the reopen must close the one it replaces.
    EXPECT_EQ(descriptorsOn(file), 1);
    EXPECT_EQ(descriptorsOn(moved), 0) << "the moved file is let go";

    auto old = lines(GetFileContents(moved));
    auto fresh = lines(GetFileContents(file));
    ASSERT_EQ(old.size(), 1u);
    EXPECT_NE(old[0].find("before"), std::string::npos);
    // Both lines are there although the file was reopened between them, so reopening appends and
    // doesn't truncate.
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_NE(fresh[0].find("after the move"), std::string::npos);
    EXPECT_NE(fresh[1].find("after the request"), std::string::npos);
    // Has to come before the unlink below, because descriptorsOn gives 0 for a path that is gone
    // and the check would then prove nothing.
    SetLogFile("", true);
    EXPECT_EQ(descriptorsOn(file), 0) << "a new target closes the file";
    unlink(file.c_str());
    unlink(moved.c_str());
}

// With every descriptor taken, lines still reach the file already open,
// also after it was moved away (the reopen fails); once descriptors are
// free again the next line reopens it at its path.
TEST_F(LogTest, NoLineIsLostForWantOfADescriptor) {
    const std::string file = tempPath("lognofd");
    const std::string moved = file + ".1";
    unlink(file.c_str());
    unlink(moved.c_str());
    SetLogFile(file, false);
    // Makes sure the file is open before the descriptors run out.
    LogInfo(VB_GENERAL, "one\n");

    ::testing::internal::CaptureStderr(); // needs a descriptor of its own
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    // Lowers the soft limit only. The hard limit stays as it was, so the saved value can be put
    // back, and the loop below ends after at most 256 descriptors.
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    // Each dup takes the lowest free number, so the loop ends with none left below the limit.
    for (int fd; (fd = dup(0)) >= 0;) {
        filler.push_back(fd);
    }
    // Kept at once, as the calls that follow may overwrite errno.
    const int fillError = errno;
    LogInfo(VB_GENERAL, "two\n");
    // Renaming needs no descriptor, so it works even now. From here on the logger wants to reopen
    // its path and can't.
    rename(file.c_str(), moved.c_str());
    LogInfo(VB_GENERAL, "three\n");
    // A second line under the same failure, to show that the note about the failed reopen isn't
    // repeated.
    LogInfo(VB_GENERAL, "three and a half\n");
    // Comes before the capture is read back, which needs a descriptor again.
    for (int fd : filler) {
        close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(fillError, EMFILE);
    LogInfo(VB_GENERAL, "four\n");

    EXPECT_EQ(err, "") << "nothing fell back to standard error";
    std::string old = GetFileContents(moved);
    for (const char* text : {"one", "two", "three"}) {
        EXPECT_NE(old.find(text), std::string::npos) << text << " in " << old;
    }
    // Finds the first note, then searches again from one character further on; a second hit would
    // mean it was written twice.
    const size_t note = old.find("could not reopen the log file");
    EXPECT_NE(note, std::string::npos) << old;
    EXPECT_EQ(old.find("could not reopen the log file", note + 1), std::string::npos)
        << "noted once: " << old;
    EXPECT_NE(old.find("three and a half"), std::string::npos);
    auto fresh = lines(GetFileContents(file));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh[0].find("four"), std::string::npos);
    SetLogFile("", true);
    unlink(file.c_str());
    unlink(moved.c_str());
}

TEST_F(LogTest, RateLimiterLetsABurstThroughPerInterval) {
    using std::chrono::milliseconds;
    LogRateLimiter limiter(3, milliseconds(100));
    // The time is passed to allow, so the steps run without sleeping and don't depend on the
    // machine's speed.
    const auto t0 = std::chrono::steady_clock::now();
    // Three lines pass per 100 ms. Those at 0, 10 and 20 use up the burst, and 30 and 99 are held
    // back. The line at 100 opens a new interval and reports 2; 101 and 150 fill it, 160 is held
    // back, and 400 reports 1.
    struct Step {
        int atMs;
        bool allowed;
        uint64_t dropped; // reported with an allowed line
    } steps[] = {
        {0, true, 0},   {10, true, 0},  {20, true, 0},  // the burst
        {30, false, 0}, {99, false, 0},                  // held back, counted
        {100, true, 2}, {101, true, 0}, {150, true, 0}, // a new interval tells of them
        {160, false, 0}, {400, true, 1},
    };
    for (const auto& s : steps) {
        // Preset to a value that no step expects, so an allowed line that leaves the count
        // unwritten is noticed even where 0 is right.
        uint64_t dropped = 99;
        EXPECT_EQ(limiter.allow(t0 + milliseconds(s.atMs), dropped), s.allowed) << s.atMs;
        if (s.allowed) {
            EXPECT_EQ(dropped, s.dropped) << s.atMs;
        }
    }

    // Through the macro: the count goes out as a line of its own.
    LogRateLimiter one(1, std::chrono::hours(1));
    SetLogFile("stdout", false);
    ::testing::internal::CaptureStdout();
    // Only "flood 0" gets out. The interval lasts an hour, so the loop ends before a line could
    // report the three held back.
    for (int i = 0; i < 4; ++i) {
        LogRateLimited(one, LOG_LEVEL_WARN, VB_HTTP, "flood %d\n", i);
    }
    auto out = lines(::testing::internal::GetCapturedStdout());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("flood 0"), std::string::npos);
}

TEST_F(LogTest, ExcerptIsBoundedPrintableAndTellsTheLength) {
    // The limit counts bytes of the input, not of the escaped output, and the length in
    // parentheses is that of the whole input. The backslash is escaped as well, so an escape can't
    // be confused with the same characters in the text.
    struct Case {
        std::string text;
        size_t max;
        std::string expected;
    } cases[] = {
        {"abc", 10, "'abc' (3 bytes)"},
        {"", 10, "'' (0 bytes)"},
        {"abcdef", 3, "'abc'... (6 bytes)"},
        {std::string("a\nb\0c\\", 6), 10, "'a\\x0ab\\x00c\\x5c' (6 bytes)"},
        {"\xff%s", 10, "'\\xff%s' (3 bytes)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogExcerpt(c.text, c.max), c.expected);
    }
    // 15 * 1024 * 1024 is 15728640. An x needs no escaping, so the size is the default limit plus
    // the quotes, dots and length text.
    EXPECT_EQ(LogExcerpt(std::string(15 * 1024 * 1024, 'x')).size(),
              kLogExcerptBytes + std::string("''... (15728640 bytes)").size());
}

TEST_F(LogTest, RemovedFileIsRecreatedAndUnopenableFileGoesToStderr) {
    const std::string file = tempPath("logreopen");
    SetLogFile(file, false);
    LogInfo(VB_GENERAL, "one\n");
    unlink(file.c_str());
    LogInfo(VB_GENERAL, "two\n");
    // One line, not two: "one" went with the removed file and "two" landed in a new one at the
    // same path.
    EXPECT_EQ(lines(GetFileContents(file)).size(), 1u);
    unlink(file.c_str());

    // The directory doesn't exist, so the open fails. Stdout stays empty even with the copy flag
    // set, and the line goes to stderr after the error text.
    SetLogFile("/nonexistent-dir/x.log", true);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    LogInfo(VB_GENERAL, "lost\n");
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    // rfind with position 0 can only match at the start, so this tests a prefix.
    EXPECT_EQ(err.rfind("Error: Unable to open log file for writing!\n", 0), 0u) << err;
    EXPECT_NE(err.find("lost"), std::string::npos);
}

// Init runs again on each call, so it must neither change the levels nor add to the list; the
// comparisons with 16 entries rely on that.
std::vector<int> levels() {
    RixLogger::INSTANCE.Init();
    std::vector<int> out;
    for (auto* c : RixLogger::INSTANCE.all) {
        out.push_back(c->level);
    }
    return out;
}

TEST_F(LogTest, SetLogLevelComplexTable) {
    // With no target and no copy, the messages about the bad cases below stay out of the test
    // output.
    SetLogFile("", false);
    const int I = LOG_LEVEL_INFO, D = LOG_LEVEL_DEBUG;
    struct Case {
        std::string text;
        bool result;
        std::vector<int> expected; // in category order
    };
    std::vector<int> allInfo(16, I);
    // The positions follow the category order, which starts with General at 0 and ends with HTTP
    // at 15.
    std::vector<int> syncPlaylist = allInfo;
    syncPlaylist[7] = D;  // Playlist
    syncPlaylist[12] = D; // Sync
    std::vector<int> http = allInfo;
    http[15] = D;
    // Names are case-sensitive and may carry the LogLevel_ prefix. An empty part between
    // semicolons is passed over without failing the rest, whereas a level without names or an
    // unknown word gives false and changes nothing.
    const Case cases[] = {
        {"debug", true, std::vector<int>(16, D)},
        {"excess", true, std::vector<int>(16, LOG_LEVEL_EXCESS)},
        {"debug:Sync,LogLevel_Playlist", true, syncPlaylist},
        {"debug:sync", false, allInfo},
        {"loud:General", false, allInfo},
        {"info:General;;debug:HTTP", true, http},
        {"info:", false, allInfo},
        {"", false, allInfo},
        {"nonsense", false, allInfo},
    };
    for (const auto& c : cases) {
        RixLogger::INSTANCE.SetAllLevel(I);
        // A copy, because the function takes a reference and changes the text.
        std::string text = c.text;
        EXPECT_EQ(SetLogLevelComplex(text), c.result) << c.text;
        EXPECT_EQ(levels(), c.expected) << c.text;
    }
}

TEST_F(LogTest, ComplexFormReportsBadTokensAndNames) {
    SetLogFile("stdout", false);
    RixLogger::INSTANCE.Settings.level = LOG_LEVEL_INFO;
    ::testing::internal::CaptureStdout();
    SetLogLevelComplex("info:General;;debug:HTTP");
    std::string out = ::testing::internal::GetCapturedStdout();
    // The part between the two semicolons is empty, so nothing stands between the colon and the
    // end of the line.
    EXPECT_NE(out.find("Invalid Log Level Token: \n"), std::string::npos) << out;

    RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_INFO);
    ::testing::internal::CaptureStdout();
    SetLogLevelComplex("debug:sync");
    SetLogLevelComplex("loud:General");
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Invalid name for LoggerInstance: sync\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Invalid name for LogLevel: loud\n"), std::string::npos) << out;
}

TEST_F(LogTest, ReferenceFormAppendsSemicolon) {
    std::string text = "debug:Sync";
    EXPECT_TRUE(SetLogLevelComplex(text));
    // The appended semicolon is visible to the caller, so one that needs its text unchanged has to
    // pass a copy.
    EXPECT_EQ(text, "debug:Sync;");
}

TEST_F(LogTest, LevelStringRoundTrip) {
    EXPECT_EQ(RixLogger::INSTANCE.GetLogLevelString(),
              "info:General,ChannelOut,ChannelData,Command,E131Bridge,Effect,MediaOut,Playlist,"
              "Schedule,Sequence,Settings,Control,Sync,Plugin,GPIO,HTTP");
    RixLogger::INSTANCE.Sync.level = LOG_LEVEL_DEBUG;
    // Only neighbours of equal level share a group. Sync splits the info categories in two, and
    // the category order is kept.
    const std::string expected =
        "info:General,ChannelOut,ChannelData,Command,E131Bridge,Effect,MediaOut,Playlist,"
        "Schedule,Sequence,Settings,Control;debug:Sync;info:Plugin,GPIO,HTTP";
    EXPECT_EQ(RixLogger::INSTANCE.GetLogLevelString(), expected);

    // A mixed setting survives rendering and parsing back.
    RixLogger::INSTANCE.General.level = LOG_LEVEL_EXCESS;
    RixLogger::INSTANCE.HTTP.level = LOG_LEVEL_ERROR;
    RixLogger::INSTANCE.Plugin.level = LOG_LEVEL_WARN;
    std::vector<int> before = levels();
    std::string text = RixLogger::INSTANCE.GetLogLevelString();
    // Without this reset, a parse that did nothing would still find the old levels and pass.
    RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_INFO);
    SetLogFile("", false);
    EXPECT_TRUE(SetLogLevelComplex(text));
    EXPECT_EQ(levels(), before);
}

TEST_F(LogTest, LevelTextsAndMinimum) {
    // 1 to 5 are the valid levels; 0 and 6 lie just outside on either side.
    const std::pair<int, const char*> texts[] = {{1, "error"}, {2, "warn"},   {3, "info"},
                                                 {4, "debug"}, {5, "excess"}, {0, "unknown"},
                                                 {6, "unknown"}};
    for (const auto& t : texts) {
        EXPECT_EQ(LogLevelToString(t.first), t.second);
    }
    EXPECT_EQ(RixLogger::INSTANCE.MinimumLogLevel(), LOG_LEVEL_INFO);
    RixLogger::INSTANCE.GPIO.level = LOG_LEVEL_EXCESS;
    // The result is the highest number among the categories, the most verbose level: one category
    // at excess is enough.
    EXPECT_EQ(RixLogger::INSTANCE.MinimumLogLevel(), LOG_LEVEL_EXCESS);
    EXPECT_FALSE(SetLogLevel("loud"));
    EXPECT_TRUE(SetLogLevel("warn"));
    EXPECT_EQ(levels(), std::vector<int>(16, LOG_LEVEL_WARN));
}

TEST_F(LogTest, HexDumpRows) {
    unsigned char data[20];
    for (int i = 0; i < 20; ++i) {
        data[i] = (unsigned char)('A' + i);
    }
    // Characters with a special role in formats or escapes, a control byte and a space, to see how
    // the text column shows them.
    data[1] = '%';
    data[2] = '\\';
    data[3] = 0x01;
    data[4] = ' ';
    ::testing::internal::CaptureStdout();
    HexDump("title", data, 20, VB_CHANNELDATA, 16);
    auto out = lines(::testing::internal::GetCapturedStdout());
    // The title plus two rows, as 20 bytes at 16 a row make one full row and one of 4.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_NE(out[0].find(": title: (20 bytes)"), std::string::npos);
    std::string row1 = out[1].substr(out[1].find("000000: "));
    // The percent sign, the backslash and the control byte show as dots, while the space stays a
    // space.
    EXPECT_EQ(row1, "000000: 41 25 5c 01 20 46 47 48 49 4a 4b 4c 4d 4e 4f 50    A... FGHIJKLMNOP");
    std::string row2 = out[2].substr(out[2].find("000010: "));
    // Offsets are in hex, so 000010 is byte 16. The 12 missing bytes take 3 columns each, 36
    // blanks, which keeps the text column aligned.
    EXPECT_EQ(row2, "000010: 51 52 53 54 " + std::string(36, ' ') + "   QRST");
}

} // namespace
