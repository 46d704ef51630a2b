// The PRU string build: generated headers byte for byte, flags, and the
// build run through a stub script that records its arguments.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channeloutput/PixelString.h"
#include "pru-strings/PruStringBuild.h"

namespace {

using prustrings::OutputLengthsText;

// A port with just the byte count and the switching commands the generator
// reads.
std::unique_ptr<PixelString> port(int number, int bytes, std::vector<GPIOCommand> extra = {}) {
    // The fields are set by hand and Init is not called, so the port has no segments or map and
    // suits just code that reads these three members.
    auto ps = std::make_unique<PixelString>();
    ps->portNumber = number;
    ps->outputChannels = bytes;
    ps->gpioCommands = extra;
    // The closing command switches the pin off at the last byte, and a port without bytes has
    // none, as with a real port. It is added after the extra commands, so those should have
    // smaller offsets to keep the list in order.
    if (bytes > 0) {
        ps->gpioCommands.push_back({number, bytes, 0, 0});
    }
    return ps;
}

// A file that cannot be opened reads as an empty string, so a missing file fails any comparison
// with real content.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(PruStringBuild, SlotRounding) {
    const int cases[][2] = {{0, 0},   {1, 4},   {4, 4},   {5, 8},   {13, 16},
                            {41, 44}, {44, 44}, {45, 48}, {48, 48}, {60, 48}};
    // Counts round up to a multiple of four and stop at 48: 13 becomes 16, and 60 becomes 48.
    for (const auto& c : cases) {
        EXPECT_EQ(prustrings::RoundSlotCount(c[0]), c[1]) << c[0];
    }
}

TEST(PruStringBuild, GoldenOutputLengthsAndPins) {
    auto a = port(0, 300), b = port(1, 150);
    std::vector<PixelString*> ports = {a.get(), b.get()};
    std::vector<std::string> flags;
    // Entries in the first list are port numbers by output slot, with -1 for an unused slot. Port
    // 1 sits in the second slot, so its end at 150 clears the o2 pin and moves on to the check at
    // 300. The check at the longest length just returns.
    std::string text = OutputLengthsText({0, 1, -1, -1}, 300, ports, "", flags);
    EXPECT_EQ(text,
              "\nCHECK_150:\n"
              "    QBNE skip_150, cur_data, 150\n"
              "        CLR GPIO_MASK(o2_gpio), GPIO_MASK(o2_gpio), o2_pin\n"
              "        LDI next_check, $CODE(CHECK_300)\n"
              "skip_150:\n"
              "        RET\n"
              "\nCHECK_300:\n"
              "    RET\n\n");
    EXPECT_EQ(flags, (std::vector<std::string>{"-DFIRST_CHECK=CHECK_150"}));

    // An unused slot gets no defines but a flag with its number, counted from 1.
    std::vector<std::string> pinFlags;
    std::string pins = prustrings::PinConfigurationText(
        {{true, 1, 6}, {true, 0, 30}, {false, 0, 0}, {false, 0, 0}}, pinFlags);
    EXPECT_EQ(pins,
              "#define o1_gpio  1\n#define o1_pin  6\n\n"
              "#define o2_gpio  0\n#define o2_pin  30\n\n");
    EXPECT_EQ(pinFlags, (std::vector<std::string>{"-DNOOUT3", "-DNOOUT4"}));
}

TEST(PruStringBuild, ImmediatesSelectionCommandsAndNoPixels) {
    // Port 2 in slot 1 switches at 255 (on), 256 (off) and ends at 65536;
    // port 0 in slot 2 ends at 70000, the longest.
    auto p2 = port(2, 65536, {{2, 255, 1, 0}, {2, 256, 0, 0}});
    auto p0 = port(0, 70000);
    // The list is indexed by port number, so the missing port 1 needs a null entry to keep port 2
    // in place.
    std::vector<PixelString*> ports = {p0.get(), nullptr, p2.get()};
    std::vector<std::string> flags;
    std::string text = OutputLengthsText({2, 0}, 70000, ports, "GPIO0_", flags);
    // A compare instruction on the PRU takes an immediate up to 255, so this offset is written
    // into it directly.
    EXPECT_NE(text.find("\nCHECK_GPIO0_255:\n    QBNE skip_GPIO0_255, cur_data, 255\n"
                        "        SET GPIO_MASK(o1_gpio), GPIO_MASK(o1_gpio), o1_pin\n"
                        "        LDI next_check, $CODE(CHECK_GPIO0_256)\n"),
              std::string::npos)
        << text;
    // 256 no longer fits and goes through r8 first. LDI loads 16 bits, so 65536 needs LDI32.
    EXPECT_NE(text.find("\nCHECK_GPIO0_256:\n    LDI r8, 256\n"
                        "    QBNE skip_GPIO0_256, cur_data, r8\n"
                        "        CLR GPIO_MASK(o1_gpio)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    LDI32 r8, 65536\n    QBNE skip_GPIO0_65536, cur_data, r8\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("$CODE(CHECK_GPIO0_70000)\n"), std::string::npos);
    EXPECT_EQ(flags, (std::vector<std::string>{"-DFIRST_CHECK=CHECK_GPIO0_255"}));

    auto empty = port(0, 0);
    std::vector<PixelString*> none = {empty.get()};
    // Flags from the earlier call are removed so that the exact comparison sees those of this call
    // alone.
    flags.clear();
    // A slot whose port has no bytes still needs a first check to jump to, so a flag names one
    // although no text is generated. Without slots there is no flag either.
    EXPECT_EQ(OutputLengthsText({0, -1, -1, -1}, 0, none, "", flags), "");
    EXPECT_EQ(flags, (std::vector<std::string>{"-DFIRST_CHECK=NO_PIXELS_CHECK"}));
    flags.clear();
    EXPECT_EQ(OutputLengthsText({}, 0, none, "", flags), "");
    EXPECT_TRUE(flags.empty());
}

class BuildDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/rix-prustrings-XXXXXX";
        dir = mkdtemp(tmpl);
        script = dir + "/compile.sh";
        program = dir + "/Program.out";
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void writeScript(const std::string& body) {
        // The temporary stream closes at the end of the statement, so the script is complete
        // before it runs. It gets no execute bit here, so the build has to start it through an
        // interpreter.
        std::ofstream(script) << "#!/bin/bash\n" << body;
    }
    std::string dir, script, program;
};

TEST_F(BuildDir, BuildGetsItsArgumentsInOrder) {
    // The stub writes one argument per line and creates the program file, because exit status 0
    // alone does not count as success.
    writeScript("printf '%s\\n' \"$@\" > '" + dir + "/argv'\ntouch '" + dir + "/Program.out'\n");
    ASSERT_TRUE(prustrings::CompilePRUCode("Test", script, {"1"}, {"-DPIXELTYPE_SLOW"},
                                           {"-DRUNNING_ON_PRU1", "-DOUTPUTS=4"}, program));
    EXPECT_EQ(readFile(dir + "/argv"), "1\n-DPIXELTYPE_SLOW\n-DRUNNING_ON_PRU1\n-DOUTPUTS=4\n");
}

TEST_F(BuildDir, FailedBuildNeverLeavesTheStaleProgram) {
    std::ofstream(program) << "stale";
    writeScript("exit 3\n");
    EXPECT_FALSE(prustrings::CompilePRUCode("Test", script, {}, {}, {}, program));
    struct stat st;
    // The old program must be gone after a failed build, or it could be loaded as if it were new.
    EXPECT_NE(lstat(program.c_str(), &st), 0);
    // Status 0 without a program is a failure too.
    writeScript("exit 0\n");
    EXPECT_FALSE(prustrings::CompilePRUCode("Test", script, {}, {}, {}, program));
}

TEST_F(BuildDir, GeneratedFilesReplaceLinksNeverFollowThem) {
    const std::string target = dir + "/target", header = dir + "/OutputLengths.hp";
    std::ofstream(target) << "precious";
    // The header name starts as a link to another file, so writing through it would overwrite
    // "precious".
    ASSERT_EQ(symlink(target.c_str(), header.c_str()), 0);
    ASSERT_TRUE(prustrings::WriteGeneratedFile(header, "text\n"));
    EXPECT_EQ(readFile(target), "precious");
    EXPECT_EQ(readFile(header), "text\n");
    struct stat st;
    // lstat looks at the name itself. stat would follow a surviving link and report a regular
    // file.
    ASSERT_EQ(lstat(header.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Missing directories are not created; the write reports failure.
    EXPECT_FALSE(prustrings::WriteGeneratedFile(dir + "/no/such/dir/file", "x"));

    setenv("RIX_PRU_TMPDIR", dir.c_str(), 1);
    EXPECT_EQ(prustrings::GeneratedDir(), dir);
    // Unsetting the variable brings back the default directory and keeps the setting from reaching
    // later tests.
    unsetenv("RIX_PRU_TMPDIR");
    EXPECT_EQ(prustrings::GeneratedDir(), "/tmp");
}

}  // namespace
