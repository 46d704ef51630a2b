// The command framework: registry, the three run forms, descriptions and
// remote commands, on managers of the test's own.

#include "test_util.h"

#include "MultiSync.h"
#include "RecordingSyncPlugin.h"
#include "common.h"

namespace {

// A helper that returns a value cannot use ASSERT_TRUE, which needs a void function. A text that
// does not parse is therefore reported with its content, and the caller goes on with whatever v
// holds.
Json::Value parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(LoadJsonFromString(text, v)) << text;
    return v;
}

// One vector holds the answers of all three overloads: name with strings, name with a JSON array,
// and one command object. The same checks then apply to each form, so the forms cannot drift
// apart.
TEST(CommandManagerTest, UnknownNameIsAnErrorInEveryRunForm) {
    CommandManager cm;
    std::vector<std::unique_ptr<Command::Result>> results;
    results.push_back(cm.run("Nope", std::vector<std::string>{"a"}));
    results.push_back(cm.run("Nope", parse("[1, 2]")));
    results.push_back(cm.run(parse(R"({"command": "Nope", "args": ["x"]})")));
    for (auto& r : results) {
        // The checks below dereference r, so a null result has to end the test here instead of
        // crashing it.
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->isError());
        EXPECT_TRUE(r->isDone());
        EXPECT_EQ(r->get(), "No Command: Nope");
        EXPECT_EQ(r->contentType(), "text/plain");
    }
}

// Stands for a command that hands back nothing, so the tests can see what the manager puts in
// place of the null.
class NullCommand : public Command {
public:
    NullCommand() : Command("Null") {}
    std::unique_ptr<Result> run(const std::vector<std::string>&) override { return nullptr; }
};

// Callers dereference the result; a command that returns none gives an error.
TEST(CommandManagerTest, MissingResultBecomesAnError) {
    CommandManager cm;
    // The manager takes over the pointer and deletes the command when it is destroyed, so the test
    // does not.
    cm.addCommand(new NullCommand());
    // The spelled-out vector type picks the overload for strings over the one that takes a JSON
    // value.
    auto a = cm.run("Null", std::vector<std::string>{});
    auto b = cm.run(parse(R"({"command": "Null"})"));
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->isError());
    EXPECT_TRUE(b->isError());
}

// Bodies from HTTP and MQTT may be any JSON; none of them may end the daemon.
TEST(CommandManagerTest, CommandObjectsThatAreNotObjectsNameTheEmptyCommand) {
    CommandManager cm;
    // JsonCpp throws when an array, a string or a number is indexed by a key, so the type has to
    // be checked before "command" is looked up. An object without the name, or with a null one,
    // ends in the same error with an empty name.
    for (const char* text : {"[1, 2]", "\"Nope\"", "5", "null", "{}", R"({"command": null})"}) {
        Json::Value v;
        // The result of the load is left unchecked on purpose of the loop: whatever v holds
        // afterwards, run has to give an answer.
        LoadJsonFromString(text, v);
        auto r = cm.run(v);
        EXPECT_TRUE(r->isError()) << text;
        EXPECT_EQ(r->get(), "No Command: ") << text;
    }
}

TEST(CommandManagerTest, JsonArgumentsTakeTheirTextForm) {
    struct Case {
        const char* args;
        std::vector<std::string> expected;
    };
    // Null turns into an empty text but keeps its place, so later arguments do not move up. The
    // two long integers are the ends of the unsigned and signed 64-bit ranges; a detour through
    // double would lose their last digits.
    const Case cases[] = {
        {R"([5, true, "x"])", {"5", "true", "x"}},
        {R"([null, false, -3, 1.5, ""])", {"", "false", "-3", "1.5", ""}},
        {R"([18446744073709551615, -9223372036854775808])",
         {"18446744073709551615", "-9223372036854775808"}},
        // No text form in the JSON library: passed on as one-line JSON.
        {R"([{"a": 1}, [1, "b"], []])", {R"({"a":1})", R"([1,"b"])", "[]"}},
        // Not an array: no arguments.
        {R"("abc")", {}},
        {R"(7)", {}},
        {R"({"a": "b"})", {}},
        {R"(null)", {}},
    };
    // Declared before the manager, so it is destroyed after it and outlives the recorder that
    // writes into it.
    RunLog log;
    CommandManager cm;
    cm.addCommand(new RecordingCommand("Rec", log));
    for (const auto& c : cases) {
        auto r = cm.run("Rec", parse(c.args));
        EXPECT_FALSE(r->isError());
        // back() on an empty vector is undefined, so a command that did not run has to stop the
        // test at this point.
        ASSERT_FALSE(log.args.empty());
        EXPECT_EQ(log.args.back(), c.expected) << c.args;
        // The command-object form takes "args" the same way.
        auto r2 = cm.run(parse(std::string(R"({"command": "Rec", "args": )") + c.args + "}"));
        EXPECT_EQ(log.args.back(), c.expected) << c.args;
    }
    cm.run(parse(R"({"command": "Rec"})"));
    EXPECT_TRUE(log.args.back().empty());
}

// Each command has its own log and its own flag, so the test can tell which one ran and which one
// was deleted, and when.
TEST(CommandManagerTest, LaterRegistrationReplacesWithoutDeleting) {
    RunLog firstLog, secondLog;
    bool firstDestroyed = false, secondDestroyed = false;
    auto* first = new RecordingCommand("Same", firstLog, &firstDestroyed);
    auto* second = new RecordingCommand("Same", secondLog, &secondDestroyed);
    {
        // The inner scope makes the manager's destructor run before the final checks on the two
        // flags.
        CommandManager cm;
        cm.addCommand(first);
        // From here on the first command is neither registered nor deleted. Whoever replaces a
        // command still has to dispose of the old object; this test does it by registering it
        // again further down.
        cm.addCommand(second);
        EXPECT_FALSE(firstDestroyed);
        cm.run("Same", std::vector<std::string>{"1"});
        EXPECT_TRUE(firstLog.calls.empty());
        EXPECT_EQ(secondLog.calls.size(), 1u);

        // Removal takes the entry out but leaves the object alone.
        cm.removeCommand(second);
        // The name is now unknown. The command that was replaced earlier does not come back when
        // its successor is removed.
        EXPECT_TRUE(cm.run("Same", std::vector<std::string>{})->isError());
        EXPECT_FALSE(secondDestroyed);
        // Registering it again hands it back to the manager, whose destructor then deletes it.
        // Without this line the object would leak.
        cm.addCommand(first);
    }
    // Cleanup deleted what was registered at the end, not what was removed.
    EXPECT_TRUE(firstDestroyed);
    EXPECT_FALSE(secondDestroyed);
    // The manager let go of this one in removeCommand, so deleting it is left to the test.
    delete second;
}

TEST(CommandManagerTest, CleanupEmptiesTheRegistry) {
    RunLog log;
    bool a = false, b = false;
    CommandManager cm;
    cm.addCommand(new RecordingCommand("A", log, &a));
    cm.addCommand(new RecordingCommand("B", log, &b));
    cm.Cleanup();
    EXPECT_TRUE(a && b);
    EXPECT_TRUE(cm.run("A", std::vector<std::string>{})->isError());
    // With nothing registered the list is a JSON null, not an empty array.
    EXPECT_TRUE(cm.getDescriptions().isNull());
    // The commands are already deleted, so a second pass has to find an empty registry. Entries
    // left behind by the first pass would be deleted twice.
    cm.Cleanup(); // the destructor runs it again
}

// A command whose description is filled in from outside, since the base class builds it from its
// public fields. Its fixed "ok" shows that it ran.
class DescribedCommand : public Command {
public:
    explicit DescribedCommand(const std::string& n, bool hide = false)
        : Command(n), hiddenFlag(hide) {}
    bool hidden() const override { return hiddenFlag; }
    std::unique_ptr<Result> run(const std::vector<std::string>&) override {
        return std::make_unique<Result>("ok");
    }
    bool hiddenFlag;
};

// Each row compares the whole one-line text, so an extra key fails as well as a missing one.
// JsonCpp keeps object keys sorted, which is why the expected keys are in alphabetical order
// whatever order the setup uses.
TEST(CommandTest, DescriptionTable) {
    struct Case {
        const char* what;
        std::function<void(Command&)> setup;
        const char* expected;
    };
    const Case cases[] = {
        {"no arguments, no description", [](Command&) {}, R"({"name":"C"})"},
        {"description",
         [](Command& c) { c.description = "Does it."; },
         R"({"description":"Does it.","name":"C"})"},
        {"defaults: no range, no lists",
         [](Command& c) { c.args.emplace_back("a", "int", "A"); },
         R"({"args":[{"description":"A","name":"a","optional":false,"type":"int"}],"name":"C"})"},
        {"range and default",
         [](Command& c) {
             c.args.emplace_back("a", "int", "A", true);
             // The limits differ, so both are written, as numbers. The default stays a text: "3",
             // not 3.
             c.args.back().min = 1;
             c.args.back().max = 255;
             c.args.back().defaultValue = "3";
         },
         R"({"args":[{"default":"3","description":"A","max":255,"min":1,"name":"a","optional":true,"type":"int"}],"name":"C"})"},
        {"equal min and max: no range",
         [](Command& c) {
             c.args.emplace_back("a", "int", "A");
             // Equal limits count as no range, whatever their value: with 4 and 4 neither "min"
             // nor "max" appears.
             c.args.back().min = c.args.back().max = 4;
         },
         R"({"args":[{"description":"A","name":"a","optional":false,"type":"int"}],"name":"C"})"},
        {"content URL wins over the fixed list",
         [](Command& c) {
             c.args.emplace_back("a", "datalist", "A");
             // Both sources are set, yet "contents" is missing from the expected text.
             // "allowBlanks" comes along with the URL; the row with just a fixed list does not
             // have it.
             c.args.back().contentListUrl = "api/x";
             c.args.back().contentList = {"p", "q"};
         },
         R"({"args":[{"allowBlanks":false,"contentListUrl":"api/x","description":"A","name":"a","optional":false,"type":"datalist"}],"name":"C"})"},
        {"fixed list",
         [](Command& c) {
             c.args.emplace_back("a", "string", "A");
             c.args.back().contentList = {"GET", "POST"};
         },
         R"({"args":[{"contents":["GET","POST"],"description":"A","name":"a","optional":false,"type":"string"}],"name":"C"})"},
        {"adjustable without and with a value URL",
         [](Command& c) {
             c.args.emplace_back("a", "string", "A");
             c.args.back().adjustable = true;
             // An empty URL drops its own key but leaves "adjustable" in place. Argument b, with a
             // URL, shows both keys.
             c.args.back().adjustableGetValueURL = "";
             c.args.emplace_back("b", "int", "B");
             c.args.back().adjustable = true;
             c.args.back().adjustableGetValueURL = "api/v";
         },
         R"({"args":[{"adjustable":true,"description":"A","name":"a","optional":false,"type":"string"},)"
         R"({"adjustable":true,"adjustableGetValueURL":"api/v","description":"B","name":"b","optional":false,"type":"int"}],"name":"C"})"},
    };
    for (const auto& c : cases) {
        // A new command for each row, because the setups append to args and would otherwise pile
        // up.
        DescribedCommand cmd("C");
        c.setup(cmd);
        EXPECT_EQ(SaveJsonToString(cmd.getDescription(), ""), c.expected) << c.what;
    }
}

TEST(CommandManagerTest, DescriptionsLeaveOutHiddenCommandsInNameOrder) {
    CommandManager cm;
    EXPECT_TRUE(cm.getDescriptions().isNull());
    cm.addCommand(new DescribedCommand("b"));
    cm.addCommand(new DescribedCommand("B"));
    cm.addCommand(new DescribedCommand("secret", true));
    cm.addCommand(new DescribedCommand("a"));
    Json::Value d = cm.getDescriptions();
    // Four commands are registered and one is hidden, which leaves three. The lines below index
    // into the list, so a wrong size ends the test.
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0]["name"].asString(), "B"); // byte-wise: capitals first
    EXPECT_EQ(d[1]["name"].asString(), "a");
    EXPECT_EQ(d[2]["name"].asString(), "b");
    // Hidden, but it runs.
    EXPECT_EQ(cm.run("secret", std::vector<std::string>{})->get(), "ok");
}

// Without the multi-device sync unit nothing can be sent: the answer must
// not claim it was, and the command must not run here instead.
// A multisync command goes to MultiSync, which decides where it runs; the
// answer does not wait for that. No player is configured to receive it
// here, so nothing leaves this system.
TEST(CommandManagerTest, MultisyncCommandIsHandedToMultiSync) {
    RunLog log;
    CommandManager cm;
    cm.addCommand(new RecordingCommand("Rec", log));
    // Records what MultiSync passes to its plugins, which makes the hand-over visible without a
    // second device.
    RecordingSyncPlugin hooks;
    MultiSync::INSTANCE.addMultiSyncPlugin(&hooks);
    auto r = cm.run(parse(
        R"({"command": "Rec", "args": [1, "b"], "multisyncCommand": true, "multisyncHosts": ""})"));
    MultiSync::INSTANCE.ShutdownSync();
    EXPECT_FALSE(r->isError());
    EXPECT_EQ(r->get(), "Command Sent");
    ASSERT_EQ(hooks.events().size(), 2u) << "the command, then the shut-down";
    EXPECT_EQ(hooks.events()[0].what, "command");
    EXPECT_EQ(hooks.events()[0].file, "Rec");
    // For a command event the recorder's frame field carries the number of arguments, here 1 and
    // "b".
    EXPECT_EQ(hooks.events()[0].frame, 2) << "both arguments";
    EXPECT_TRUE(log.calls.empty()) << "this manager is not the daemon's";
    // false, or a value that is no boolean, runs it locally.
    cm.run(parse(R"({"command": "Rec", "multisyncCommand": false})"));
    // The text "yes" is not converted to a boolean. Together with the false above, that makes the
    // two local runs counted next.
    cm.run(parse(R"({"command": "Rec", "multisyncCommand": "yes"})"));
    EXPECT_EQ(log.calls.size(), 2u);
}

// The manager builds the address and body itself, then runs whatever command is registered as
// "URL". With a recorder under that name, the request can be read back and is not sent.
TEST(CommandManagerTest, RemoteCommandEscapesTheNameAndSendsTheArgumentsAsJson) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* url;
        const char* body;
    };
    // Letters, digits and - _ . ~ stay as they are; the other characters here become % and two hex
    // digits. The percent sign is among them, so "c#d%e" gives "c%23d%25e" and the receiver
    // decodes it back to the same name.
    const Case cases[] = {
        {"Trigger Command Preset", {"Show"},
         "http://10.0.0.2:32322/command/Trigger%20Command%20Preset", R"(["Show"])"},
        {"Effect Stop", {}, "http://10.0.0.2:32322/command/Effect%20Stop", "[]"},
        // Characters that would change the path or end it are escaped too.
        {"a/b?c#d%e&f", {"1", "a \"q\" \\"},
         "http://10.0.0.2:32322/command/a%2Fb%3Fc%23d%25e%26f", R"(["1","a \"q\" \\"])"},
        {"x-y_z.~", {"\n"}, "http://10.0.0.2:32322/command/x-y_z.~", R"(["\n"])"},
    };
    RunLog log;
    CommandManager cm;
    cm.addCommand(new RecordingCommand("URL", log));
    for (const auto& c : cases) {
        auto r = cm.runRemoteCommand("10.0.0.2", c.name, c.args);
        EXPECT_EQ(r->get(), "ran URL");
        ASSERT_FALSE(log.args.empty());
        // The recorder gets three arguments: address, method and body. The body is a one-line JSON
        // array, in which quotes, backslashes and line breaks are escaped.
        EXPECT_EQ(log.args.back(), (std::vector<std::string>{c.url, "POST", c.body})) << c.name;
    }
}

TEST(CommandManagerTest, RegistrationWhileOtherThreadsRunCommands) {
    RunLog log;
    CommandManager cm;
    // This command stays registered throughout, so the runners can expect "ok" on every round,
    // whatever else comes and goes.
    cm.addCommand(new DescribedCommand("Stay"));
    std::atomic<bool> stop{false};
    std::vector<std::thread> runners;
    for (int i = 0; i < 4; ++i) {
        runners.emplace_back([&] {
            for (int n = 0; !stop; ++n) {
                EXPECT_EQ(cm.run("Stay", std::vector<std::string>{})->get(), "ok");
                // On rounds 0, 64, 128 and so on the runner also walks the whole registry, which
                // overlaps with entries being added and removed.
                if (n % 64 == 0) {
                    cm.getDescriptions();
                }
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }
    // The commands belong to this vector, and the manager gets plain pointers. Growth of the
    // vector moves the owners but not the commands, so those pointers stay valid.
    std::vector<std::unique_ptr<DescribedCommand>> owned;
    for (int i = 0; i < 300; ++i) {
        owned.push_back(std::make_unique<DescribedCommand>("Extra" + std::to_string(i)));
        cm.addCommand(owned.back().get());
        // Odd numbers go again at once and even ones stay, so the registry both grows and shrinks
        // and ends with 150 extra entries.
        if (i % 2) {
            cm.removeCommand(owned.back().get());
        }
    }
    // Has to come before the joins, since the runners loop until they see it.
    stop = true;
    for (auto& t : runners) {
        t.join();
    }
    // Half of these are already out, so removing an absent command has to be harmless. An entry
    // left in would be deleted by the manager's destructor although the vector had deleted it
    // before.
    for (auto& c : owned) {
        cm.removeCommand(c.get()); // the test keeps ownership of these
    }
}

} // namespace
