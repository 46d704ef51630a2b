/*
 * Runs the plug-in manager against plug-in directories written on the fly, with real shell scripts
 * as their callbacks. Loading asks a directory's callbacks script for its list, by way of the
 * event script, and the answer decides whether a script plug-in, a compiled library or nothing is
 * added; commands described in the directory are registered as well. Later events go through the
 * same event script, which appends its arguments to a file that events() reads back. The
 * environment variables and the event script must therefore be in place before anything is loaded.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>

#include "ChildReaping.h"

#include "Plugins.h"
#include "UserPlugins.h"
#include "command.h"
#include "common.h"
#include "mediaoutput/MediaDetails.h"

namespace {

// The event script of the tests hands "--list" to the callbacks script and
// records every event's arguments, one line per event, in $RIX_TEST_EVENTS.
const char* const kEventScript = "#!/bin/sh\n"
                                 "if [ \"$2\" = \"--list\" ]; then exec \"$1\" --list; fi\n"
                                 "[ -n \"$RIX_TEST_EVENT_DELAY\" ] && sleep \"$RIX_TEST_EVENT_DELAY\"\n"
                                 "{ printf 'EV'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done;"
                                 " printf '\\n'; } >> \"$RIX_TEST_EVENTS\"\n";

class UserPluginsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "/rixuserXXXXXX";
        root_ = mkdtemp(&tmpl[0]);
        media_ = root_ + "/media";
        plugins_ = media_ + "/plugins";
        rix_ = root_ + "/rix";
        // Parents come before their children in this list, since mkdir creates one level only.
        for (const std::string& d : {media_, plugins_, media_ + "/config", rix_, rix_ + "/scripts"}) {
            mkdir(d.c_str(), 0755);
        }
        setenv("MEDIADIR", media_.c_str(), 1);
        setenv("RIXDIR", rix_.c_str(), 1);
        // The event script runs as a child process and finds its output file through this
        // inherited variable.
        setenv("RIX_TEST_EVENTS", (root_ + "/events").c_str(), 1);
        script(rix_ + "/scripts/eventScript", kEventScript);
    }
    void TearDown() override {
        // Cleanup comes before the removal because lifecycle plug-ins still send their shutdown
        // event, which needs the event script and the events file.
        manager.Cleanup();
        // The environment belongs to the whole process, so a delay left set would slow the events
        // of the next test.
        unsetenv("RIX_TEST_EVENT_DELAY");
        std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    static void script(const std::string& path, const std::string& body, mode_t mode = 0755) {
        ASSERT_TRUE(PutFileContents(path, body)) << path;
        // chmod sets exactly these bits whatever the umask is; a script without the execute bit
        // could not be started.
        chmod(path.c_str(), mode);
    }
    // A plug-in directory whose callbacks script `file` lists `callbacks`.
    std::string plugin(const std::string& name, const std::string& file = "callbacks.sh",
                       const std::string& callbacks = "") {
        std::string dir = plugins_ + "/" + name;
        mkdir(dir.c_str(), 0755);
        if (!file.empty()) {
            // The list stands between single quotes in the script, so it must not contain one
            // itself. printf '%s' prints it as it is and adds no line break.
            script(dir + "/" + file, "#!/bin/sh\nprintf '%s' '" + callbacks + "'\n");
        }
        return dir;
    }
    std::vector<std::string> events() {
        std::vector<std::string> lines;
        for (const auto& l : split(GetFileContents(root_ + "/events"), '\n')) {
            // The text ends in a line break, so the split can leave an empty last piece, which is
            // no event.
            if (!l.empty()) {
                lines.push_back(l);
            }
        }
        return lines;
    }
    // Null means either that no plug-in has this name or that the one found is not a script
    // plug-in, for instance one from a library.
    ScriptRixPlugin* scriptPlugin(const std::string& name) {
        for (auto* p : manager.plugins) {
            if (p->name == name) {
                return dynamic_cast<ScriptRixPlugin*>(p);
            }
        }
        return nullptr;
    }

    std::string root_, media_, plugins_, rix_;
    PluginManager manager;
};

TEST_F(UserPluginsTest, DirectoryScanLoadsScriptPlugins) {
    // rmdir succeeds only because no plug-in has been added yet.
    rmdir(plugins_.c_str());
    manager.loadUserPlugins(); // no folder: a warning, nothing loaded
    EXPECT_TRUE(manager.plugins.empty());
    mkdir(plugins_.c_str(), 0755);

    // ".sh" is taken and ".py" then tried on "callbacks.sh", which does not
    // name a file, so the ".sh" script stays.
    plugin("both", "callbacks.sh", "media,playlist");
    plugin("both", "callbacks.py", "lifecycle");
    plugin("bare", "callbacks", "  lifecycle,extra \n");
    // A script that names no known callback gives no plug-in, and a directory starting with a dot
    // is passed over even though its list is valid.
    plugin("unknown", "callbacks.sh", "whatever");
    plugin(".hidden", "callbacks.sh", "media");
    PutFileContents(plugins_ + "/file", "x");
    mkdir((root_ + "/out1").c_str(), 0755);
    mkdir((root_ + "/out2").c_str(), 0755);
    script(root_ + "/out1/callbacks.sh", "#!/bin/sh\necho media\n");
    script(root_ + "/out2/callbacks.sh", "#!/bin/sh\necho media\n");
    // Both link targets lie outside the plug-in folder and have the same script. The marker file
    // in out2 is the only difference, and it alone lets "linkok" in.
    PutFileContents(root_ + "/out2/.linkOK", "");
    ASSERT_EQ(symlink((root_ + "/out1").c_str(), (plugins_ + "/link").c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/out2").c_str(), (plugins_ + "/linkok").c_str()), 0);

    manager.loadUserPlugins();
    std::set<std::string> names;
    for (auto* p : manager.plugins) {
        names.insert(p->name);
    }
    const std::set<std::string> expected = {"both", "bare", "linkok"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(manager.userPluginNames, expected);
    // All three count as playlist event plug-ins, although "bare" and "linkok" did not list
    // playlist.
    EXPECT_EQ(manager.playlistEventPlugins.size(), 3u);

    ScriptRixPlugin* both = scriptPlugin("both");
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(both->callbacksScript, plugins_ + "/both/callbacks.sh");
    EXPECT_TRUE(both->media && both->playlist);
    EXPECT_FALSE(both->lifecycle);
    ScriptRixPlugin* bare = scriptPlugin("bare");
    ASSERT_NE(bare, nullptr);
    EXPECT_TRUE(bare->lifecycle);
    // Blanks and the line break around the list are trimmed, and a name that is not a known
    // callback is kept here rather than lost.
    EXPECT_EQ(bare->otherCallbacks, std::vector<std::string>{"extra"});

    const std::string life = "EV [" + plugins_ + "/bare/callbacks] [--type] [lifecycle] ";
    EXPECT_EQ(events(), std::vector<std::string>{life + "[startup]"});

    manager.loadUserPlugins(); // loaded names are not loaded twice
    EXPECT_EQ(manager.plugins.size(), 3u);
    manager.Cleanup();
    // One startup line in the whole file also shows that the second scan did not start "bare"
    // again.
    EXPECT_EQ(events(), (std::vector<std::string>{life + "[startup]", life + "[shutdown]"}));
}

TEST_F(UserPluginsTest, PlaylistAndMediaEventData) {
    plugin("ev", "callbacks.sh", "media,playlist");
    ASSERT_NE(manager.loadUserPlugin("ev"), nullptr);
    const std::string prefix = "EV [" + plugins_ + "/ev/callbacks.sh] [--type] ";

    Json::Value playlist;
    playlist["name"] = "show";
    manager.playlistCallback(playlist, "start", "MainPlaylist", 2);
    ASSERT_EQ(events().size(), 1u);
    // The expected text goes through the same JSON writer as the event, so key order and spacing
    // agree and the whole line can be compared.
    Json::Value expected = playlist;
    expected["Action"] = "start";
    expected["Section"] = "MainPlaylist";
    expected["Item"] = 2;
    EXPECT_EQ(events()[0], prefix + "[playlist] [--data] [" + SaveJsonToString(expected) + "]");

    MediaDetails full;
    // Shell syntax in a tag reaches the script as plain text.
    full.title = "$(touch " + root_ + "/pwned); 'q'";
    full.artist = "A";
    full.year = 1999;
    full.channels = 2;
    MediaDetails empty;
    Json::Value both = LoadJsonFromString(
        R"({"currentEntry":{"type":"both","sequence":{"sequenceName":"s.mseq"},"media":{"mediaFilename":"m.mp3"},"mediaFilename":"no"}})");
    Json::Value media = LoadJsonFromString(R"({"currentEntry":{"type":"media","mediaFilename":"m.mp3"}})");
    // `json` is what the script should receive. Numbers arrive as strings and tags that are not
    // set are left out. For a "both" entry the names come from the nested objects, so the outer
    // mediaFilename "no" must not appear.
    struct Case {
        const char* what;
        Json::Value playlist;
        const MediaDetails* details;
        const char* json;
    } cases[] = {
        {"both entry, tags set", both, &full,
         R"({"type":"both","Sequence":"s.mseq","Media":"m.mp3","title":"$(touch ROOT/pwned); 'q'","artist":"A","year":"1999","channels":"2"})"},
        {"media entry, no tags", media, &empty, R"({"type":"media","Sequence":"","Media":"m.mp3"})"},
        {"no current entry", Json::Value(), &empty, R"({"type":null,"Sequence":"","Media":""})"},
    };
    for (const auto& c : cases) {
        // Events are appended to one file, so it is removed to leave just this case's line.
        unlink((root_ + "/events").c_str());
        manager.mediaCallback(c.playlist, *c.details);
        std::string want = c.json;
        // The temporary directory is known only at run time, so ROOT stands in for it in the
        // table.
        replaceAll(want, "ROOT", root_);
        ASSERT_EQ(events().size(), 1u) << c.what;
        std::string line = events()[0];
        ASSERT_TRUE(startsWith(line, prefix + "[media] [--data] [")) << line;
        // "[media] [--data] [" has 18 characters, and one more is dropped for the closing bracket,
        // hence 19. What remains is parsed, so the order of the keys does not matter here.
        Json::Value got = LoadJsonFromString(line.substr(prefix.size() + 18, line.size() - prefix.size() - 19));
        EXPECT_EQ(got, LoadJsonFromString(want)) << c.what << ": " << line;
    }
    // The file would exist if a shell had evaluated the title instead of passing it on.
    EXPECT_FALSE(FileExists(root_ + "/pwned"));
}

TEST_F(UserPluginsTest, EventWaitsForItsOwnScriptOnly) {
    plugin("ev", "callbacks.sh", "playlist");
    ASSERT_NE(manager.loadUserPlugin("ev"), nullptr);

    // One child of the process has already ended (a wait for any child would
    // take it and return early), another runs on well past the event.
    pid_t ended = fork();
    if (ended == 0) {
        // _exit leaves at once, without running the exit handlers and buffered output that the
        // child copied from the test process.
        _exit(0);
    }
    pid_t running = fork();
    if (running == 0) {
        execl("/bin/sleep", "sleep", "30", (char*)nullptr);
        // Reached only when execl fails; without it the child would carry on as a second copy of
        // the test.
        _exit(1);
    }
    siginfo_t info;
    // WNOWAIT waits until the child has ended but leaves it unreaped. It is thus certain to be
    // ready when the event starts, and can still be collected at the end.
    ASSERT_EQ(waitid(P_PID, ended, &info, WEXITED | WNOWAIT), 0);

    // The script writes its line only after this delay, so a caller that returned early would find
    // no event yet.
    setenv("RIX_TEST_EVENT_DELAY", "0.3", 1);
    auto start = std::chrono::steady_clock::now();
    manager.playlistCallback(Json::Value(), "stop", "", 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(events().size(), 1u) << "returned before the event script ended";
    // The other child sleeps for 30 seconds, so waiting for all children would go far past this
    // bound.
    EXPECT_LT(seconds, 10.0);

    kill(running, SIGKILL);
    EXPECT_EQ(waitpid(running, nullptr, 0), running);
    EXPECT_EQ(waitpid(ended, nullptr, 0), ended) << "someone else reaped the other child";
}

// As in the daemon: children are reaped by the kernel and another child
// runs on. The query's list, each event and each command still return as
// soon as their own script has ended, with what it did.
TEST_F(UserPluginsTest, ScriptsUnderKernelReapingWithAnotherChildRunning) {
    // Set up before the plug-in is loaded, so that the very first query already runs under these
    // conditions.
    ReapedChildrenScope children;
    ASSERT_TRUE(children.ok);
    plugin("ev", "callbacks.sh", "playlist,lifecycle");
    std::string folder = plugins_ + "/ev/commands/";
    mkdir(folder.c_str(), 0755);
    PutFileContents(folder + "descriptions.json", R"([{"name":"UPTestSlow","script":"slow.sh"}])");
    // The file is created after the sleep, so its presence proves that the command was waited for
    // to its end.
    script(folder + "slow.sh", "#!/bin/sh\nsleep 0.3\ntouch \"$MEDIADIR/slow-done\"\n");
    setenv("RIX_TEST_EVENT_DELAY", "0.3", 1);

    // The steps build on each other: the first loads the plug-in and leaves one event, the
    // playlist event makes it two, and the command was registered by the first. `check` is kept
    // apart from `run` so that only `run` is timed.
    struct Step {
        const char* what;
        std::function<void()> run;
        std::function<void()> check;
    } steps[] = {
        {"query and lifecycle start-up",
         [&] { ASSERT_NE(manager.loadUserPlugin("ev"), nullptr); },
         [&] {
             ASSERT_NE(scriptPlugin("ev"), nullptr);
             EXPECT_EQ(events().size(), 1u);
         }},
        {"playlist event", [&] { manager.playlistCallback(Json::Value(), "stop", "", 0); },
         [&] { EXPECT_EQ(events().size(), 2u); }},
        {"command",
         [&] {
             EXPECT_EQ(CommandManager::INSTANCE.run("UPTestSlow", std::vector<std::string>{})->get(),
                       "UPTestSlow complete");
         },
         [&] { EXPECT_TRUE(FileExists(media_ + "/slow-done")); }},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const int64_t start = GetTimeMS();
        s.run();
        EXPECT_LT(GetTimeMS() - start, 10000);
        s.check();
        // The other child must still be running, which shows that the step neither waited for it
        // nor ended it.
        EXPECT_TRUE(children.bystanderRuns());
    }
}

TEST_F(UserPluginsTest, CompiledUserPlugins) {
    const std::string lib = std::string(RIX_TEST_PLUGIN_DIR) + "/librix-co-TestOut.so";
    // Copying the bytes gives each plug-in a library file of its own inside its directory.
    auto copy = [&](const std::string& to) {
        ASSERT_TRUE(PutFileContents(to, GetFileContents(lib))) << to;
    };
    // plugin() creates the directory and returns its path, so it has to run before the copy can be
    // written there.
    copy(plugin("cpp", "callbacks.sh", "c++") + "/libcpp.so");
    mkdir((plugin("cpppath", "callbacks.sh", "other,c++:sub/my.so") + "/sub").c_str(), 0755);
    copy(plugins_ + "/cpppath/sub/my.so");
    copy(plugin("mixed", "callbacks.sh", "lifecycle,c++") + "/libmixed.so");
    plugin("escape", "callbacks.sh", "c++:../cpp/libcpp.so");
    plugin("abs", "callbacks.sh", "c++:" + plugins_ + "/cpp/libcpp.so");
    plugin("nolib", "callbacks.sh", "c++");

    struct Case {
        const char* name;
        const char* loadedAs; // nullptr: nothing added
        bool library;
        // Whether the directory's name ends up in `userPluginNames`. This differs from being
        // loaded: "nolib" adds no plug-in and is recorded all the same, while the two refused
        // paths are not.
        bool recorded;
    } cases[] = {
        {"cpp", "UDP", true, true},        // lib + name + ".so" from the directory
        {"cpppath", "UDP", true, true},    // the relative path given
        {"mixed", "mixed", false, true},   // a script event wins over the library
        {"escape", nullptr, false, false}, // outside the plug-in directory
        {"abs", nullptr, false, false},
        {"nolib", nullptr, false, true},
    };
    for (const auto& c : cases) {
        size_t handles = manager.libraryHandles.size();
        RixPlugins::Plugin* p = manager.loadUserPlugin(c.name);
        if (c.loadedAs) {
            ASSERT_NE(p, nullptr) << c.name;
            EXPECT_EQ(p->name, c.loadedAs) << c.name;
        } else {
            EXPECT_EQ(p, nullptr) << c.name;
        }
        // Handles pile up over the cases, so only the increase counts. "mixed" adds none, which
        // shows that its library was never opened.
        EXPECT_EQ(manager.libraryHandles.size() - handles, c.library ? 1u : 0u) << c.name;
        // The directory name is what gets recorded, even where the plug-in calls itself "UDP".
        EXPECT_EQ(manager.userPluginNames.count(c.name), c.recorded ? 1u : 0u) << c.name;
    }
    // These are "cpp", "cpppath" and "mixed".
    EXPECT_EQ(manager.plugins.size(), 3u);
}

TEST_F(UserPluginsTest, ScriptCommands) {
    std::string dir = plugin("cmds", "");
    std::string folder = dir + "/commands/";
    mkdir(folder.c_str(), 0755);
    // The entries that cannot be used stand among good ones, and the last is not even an object;
    // none of them may keep the others from being registered.
    const char* descriptions = R"([
        {"name":"UPTestArgs","script":"args.sh","description":"Records","args":[{"name":"x"}]},
        {"name":"UPTestEnv","script":"printenv"},
        {"name":"UPTestBroken","script":"broken.sh"},
        {"name":"UPTestMissing","script":"missing.sh"},
        {"name":"UPTestEscape","script":"../evil.sh"},
        "not an object"
    ])";
    PutFileContents(folder + "descriptions.json", descriptions);
    script(folder + "args.sh",
           "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$MEDIADIR/args\"\n");
    // printenv without arguments lists its whole environment, so a copy of it serves as a command
    // script that reveals what a command is given.
    ASSERT_TRUE(PutFileContents(folder + "printenv", GetFileContents("/usr/bin/printenv")));
    chmod((folder + "printenv").c_str(), 0755);
    script(folder + "broken.sh", "#!/bin/sh\n", 0644);
    script(dir + "/evil.sh", "#!/bin/sh\ntouch \"$MEDIADIR/evil\"\n");

    // No callbacks script: only the commands, and the name is not recorded.
    EXPECT_EQ(manager.loadUserPlugin("cmds"), nullptr);
    EXPECT_TRUE(manager.userPluginNames.empty());

    // An argument with a space, one with shell syntax and an empty one: each has to arrive as one
    // unchanged argument, which the brackets in the output make visible.
    auto result = CommandManager::INSTANCE.run("UPTestArgs", std::vector<std::string>{"a b", "$(touch x);", ""});
    EXPECT_FALSE(result->isError());
    EXPECT_EQ(result->get(), "UPTestArgs complete");
    EXPECT_EQ(GetFileContents(media_ + "/args"), "[a b]\n[$(touch x);]\n[]\n");

    ::testing::internal::CaptureStdout();
    result = CommandManager::INSTANCE.run("UPTestEnv", std::vector<std::string>{});
    std::string env = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result->get(), "UPTestEnv complete");
    // The comparison is exact: the command sees these three variables in this order and nothing
    // else from the test's environment, not even PATH.
    EXPECT_EQ(env, "MEDIADIR=" + media_ + "\nRIXDIR=" + rix_ + "\nSCRIPTDIR=" + folder + "\n");

    // Not executable: the child fails, the caller still gets its answer.
    EXPECT_EQ(CommandManager::INSTANCE.run("UPTestBroken", std::vector<std::string>{})->get(),
              "UPTestBroken complete");
    for (const char* name : {"UPTestMissing", "UPTestEscape"}) {
        // These two were never registered, so running them is an error, unlike a registered script
        // that fails in its child.
        EXPECT_TRUE(CommandManager::INSTANCE.run(name, std::vector<std::string>{})->isError()) << name;
    }
    EXPECT_FALSE(FileExists(media_ + "/evil"));

    Json::Value described;
    for (const auto& d : CommandManager::INSTANCE.getDescriptions()) {
        if (d["name"] == "UPTestArgs") {
            described = d;
        }
    }
    // The description handed out leaves `script` out and keeps the other members.
    EXPECT_EQ(described, LoadJsonFromString(
                             R"({"name":"UPTestArgs","description":"Records","args":[{"name":"x"}]})"));

    // Not recorded, so a lookup by name loads the directory again and its
    // commands replace the earlier ones.
    PutFileContents(folder + "descriptions.json",
                    R"([{"name":"UPTestArgs","script":"args.sh","description":"Again"}])");
    // The result is null as before, because the directory still has no callbacks script; what
    // matters is the loading that the lookup causes.
    EXPECT_EQ(manager.findPlugin("cmds"), nullptr);
    for (const auto& d : CommandManager::INSTANCE.getDescriptions()) {
        if (d["name"] == "UPTestArgs") {
            EXPECT_EQ(d["description"], "Again");
        }
    }
    EXPECT_EQ(CommandManager::INSTANCE.run("UPTestArgs", std::vector<std::string>{"z"})->get(), "UPTestArgs complete");
    // The script overwrites its file, so only the arguments of this last run remain.
    EXPECT_EQ(GetFileContents(media_ + "/args"), "[z]\n");
}

TEST_F(UserPluginsTest, MissingEventScript) {
    plugin("ev", "callbacks.sh", "media,lifecycle");
    unlink((rix_ + "/scripts/eventScript").c_str());
    // The query child fails: an empty list, so no plug-in.
    EXPECT_EQ(manager.loadUserPlugin("ev"), nullptr);
    EXPECT_TRUE(manager.userPluginNames.empty());
    // A plug-in built directly still survives failing events.
    ScriptRixPlugin p("ev", plugins_ + "/ev/callbacks.sh", "media,lifecycle");
    p.mediaCallback(Json::Value(), MediaDetails());
    // The event script alone writes this file, so its absence confirms that no event got through.
    EXPECT_FALSE(FileExists(root_ + "/events"));
}

} // namespace

// A callbacks script that never stops printing is cut off; the plug-in is
// skipped and start-up goes on.
TEST_F(UserPluginsTest, RunawayCallbacksQueryIsCutOff) {
    // Only the directory comes from the helper, whose scripts print once and end; the endless one
    // is written separately.
    std::string dir = plugin("runaway", "");
    script(dir + "/callbacks.sh", "#!/bin/sh\nwhile :; do echo media; done\n");
    int64_t start = GetTimeMS();
    EXPECT_EQ(manager.loadUserPlugin("runaway"), nullptr);
    EXPECT_LT(GetTimeMS() - start, 10000);
    // "media" is a valid callback, so this also shows that the output gathered before the cut is
    // thrown away and not used as the list.
    EXPECT_EQ(scriptPlugin("runaway"), nullptr);
}
