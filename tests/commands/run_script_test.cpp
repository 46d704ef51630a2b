// "Run Script" with real scripts in a temporary media directory: what a
// script receives, and what is refused before anything runs.

#include "test_util.h"

#include <sys/stat.h>

#include "RunScript.h"
#include "commands/Commands.h"
#include "common.h"

namespace {

using Strings = std::vector<std::string>;

// Writes its arguments, two variables and where its output goes.
constexpr const char* kScript = R"SH(#!/bin/sh
out="$MEDIADIR/out.txt"
for a in "$@"; do echo "arg:$a" >> "$out.tmp"; done
echo "GREETING=$GREETING" >> "$out.tmp"
echo "PLAIN=$PLAIN" >> "$out.tmp"
echo "stdout:$(readlink /proc/$$/fd/1)" >> "$out.tmp"
echo "stderr:$(readlink /proc/$$/fd/2)" >> "$out.tmp"
echo "to the void"
mv "$out.tmp" "$out"
)SH";

class RunScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // TempMediaDir makes only config and events, and write() does not create directories.
        mkdir(media.path("/scripts").c_str(), 0755);
        media.write("/scripts/show.sh", kScript);
        chmod(media.path("/scripts/show.sh").c_str(), 0755);
        media.write("/scripts/plain.sh", kScript); // not executable
    }

    // The script ends on its own; wait a bounded time for its file.
    std::string waitForOutput() {
        // At most 500 sleeps of 10 ms, about 5 s. The script fills out.txt.tmp and renames it at
        // the end, so out.txt is complete once it exists. If it never comes, read() returns an
        // empty string and the comparison fails.
        for (int i = 0; i < 500 && !FileExists(media.path("/out.txt")); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return media.read("/out.txt");
    }

    TempMediaDir media;
    RunScriptEvent command;
};

TEST_F(RunScriptTest, ScriptGetsItsArgumentsAndEnvironment) {
    const std::string marker = media.path("/pwned");
    // A shell would run the touch and create the marker. Here the string is only split at spaces:
    // quotes group words and are removed, and $(touch becomes an argument like the others. In the
    // variable list the first = ends the name, so GREETING is hello=world; PLAIN without a value
    // gets its own name, and the trailing comma adds nothing.
    auto r = command.run({"show.sh", "one  'two three' \"four\" $(touch " + marker + ");x",
                          "GREETING=hello=world,PLAIN,"});
    EXPECT_FALSE(r->isError()) << r->get();
    EXPECT_EQ(r->get(), "Script Started");
    EXPECT_EQ(waitForOutput(), "arg:one\n"
                               "arg:two three\n"
                               "arg:four\n"
                               "arg:$(touch\n"
                               "arg:" + marker + ");x\n"
                               "GREETING=hello=world\n"
                               "PLAIN=PLAIN\n"
                               "stdout:/dev/null\n"
                               "stderr:/dev/null\n");
    EXPECT_FALSE(FileExists(marker)) << "no shell ever saw the arguments";
}

TEST_F(RunScriptTest, RefusedBeforeAnythingRuns) {
    // The first seven fail on the script name, the rest on the variables; their empty second item
    // only holds the place of the script's arguments. One bad variable refuses the whole run, as
    // LD_LIBRARY_PATH does next to OK=1.
    const Strings cases[] = {
        {"../x"},
        {"/bin/sh"},
        {"scripts/show.sh"},
        {".."},
        {""},
        {"missing.sh"},
        {"plain.sh"}, // exists but cannot be executed
        {"show.sh", "", "LD_PRELOAD=/tmp/evil.so"},
        {"show.sh", "", "OK=1,LD_LIBRARY_PATH=/tmp"},
        {"show.sh", "", "PATH=/tmp"},
        {"show.sh", "", "BAD-NAME=1"},
        {"show.sh", "", "A B=1"},
    };
    for (const auto& args : cases) {
        auto r = command.run(args);
        EXPECT_TRUE(r->isError()) << args[0] << " " << (args.size() > 2 ? args[2] : "");
        EXPECT_EQ(r->get(), "Script Not Started");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(FileExists(media.path("/out.txt")));
    // Kept out of the table because the loop's message reads args[0].
    EXPECT_TRUE(command.run({})->isError());
}

TEST(RunScriptChecks, NamesAndArguments) {
    // PATH is refused only as a whole name, since PATHX passes, while LD_ is refused as a prefix.
    const std::pair<const char*, bool> envNames[] = {
        {"A", true}, {"MY_VAR_2", true}, {"_x", true}, {"", false}, {"PATH", false},
        {"LD_PRELOAD", false}, {"LD_", false}, {"A-B", false}, {"A=B", false}, {"Ä", false},
        {"PATHX", true},
    };
    for (const auto& c : envNames) {
        EXPECT_EQ(IsSafeEnvironmentName(c.first), c.second) << c.first;
    }
    EXPECT_EQ(SplitScriptArguments(""), Strings{});
    EXPECT_EQ(SplitScriptArguments("  a   b "), (Strings{"a", "b"}));
    EXPECT_EQ(SplitScriptArguments("'a b' \"c d\" e"), (Strings{"a b", "c d", "e"}));
}

} // namespace
