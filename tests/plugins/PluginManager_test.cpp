/*
 * Loads plug-in libraries through the manager, sends data through plug-ins added by hand and reads
 * a settings file, each test in a media directory of its own. The library test follows two
 * instances from loading to destruction, and the test of bad names expects the manager to stay
 * empty. The settings test builds plug-ins directly, without the manager. MEDIADIR has to point at
 * the new directory before a plug-in is built, because its settings come from the config folder
 * there.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>

#include "Plugins.h"
#include "common.h"
#include "log.h"

namespace {

class Recorder : public RixPlugins::Plugin, public RixPlugins::ChannelDataPlugin {
public:
    explicit Recorder(const std::string& n) : Plugin(n) {}
    void modifySequenceData(int ms, uint8_t* data) override { data[0] = (uint8_t)ms; }
    void multiSyncData(const uint8_t* data, int length) override {
        // Bytes are appended, so a second delivery would show as "hihi". The length is passed on
        // because the data need not end in a zero byte.
        received += std::string((const char*)data, length);
    }
    std::string received;
};

class PluginManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "/rixpluginXXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable buffer.
        dir_ = mkdtemp(&tmpl[0]);
        setenv("MEDIADIR", dir_.c_str(), 1);
        mkdir((dir_ + "/config").c_str(), 0775);
    }
    void TearDown() override {
        // Plug-ins are destroyed first, while their media directory and MEDIADIR still exist.
        manager.Cleanup();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        unsetenv("MEDIADIR");
    }
    std::string dir_;
    PluginManager manager;
};

TEST_F(PluginManagerTest, LibraryLoadsByNameAndRolesAreListed) {
    EXPECT_FALSE(manager.hasPlugins());
    RixPlugins::Plugin* p = manager.findPlugin("UDPOutput", "rix-co-TestOut");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name, "UDP");
    EXPECT_TRUE(manager.hasPlugins());
    EXPECT_EQ(manager.channelOutputPlugins.size(), 1u);
    EXPECT_EQ(manager.apiProviderPlugins.size(), 1u);
    EXPECT_TRUE(manager.channelDataPlugins.empty());

    // The name never matches, so each call opens the library again.
    RixPlugins::Plugin* q = manager.findPlugin("UDPOutput", "rix-co-TestOut");
    ASSERT_NE(q, nullptr);
    EXPECT_NE(p, q);
    EXPECT_EQ(manager.libraryHandles.size(), 2u);
    // A lookup by the plug-in's own name finds the loaded one.
    EXPECT_EQ(manager.findPlugin("UDP"), p);

    descriptorMap m;
    manager.addControlCallbacks(m);
    ASSERT_EQ(m.count(99), 1u);
    EXPECT_TRUE(m[99](99));
    m.clear(); // the handler's code lives in the library

    // Opening one library file twice gives a single mapping, so both instances raise the same
    // counter and the difference after Cleanup is 2.
    int* destroyed = (int*)dlsym(manager.libraryHandles[0], "testPluginDestroyed");
    ASSERT_NE(destroyed, nullptr);
    int before = *destroyed;
    // Keep the library mapped past Cleanup so the counter can be read.
    void* keep = dlopen("librix-co-TestOut.so", RTLD_NOW);
    manager.Cleanup();
    EXPECT_EQ(*destroyed - before, 2);
    EXPECT_TRUE(manager.plugins.empty());
    EXPECT_TRUE(manager.channelOutputPlugins.empty());
    EXPECT_TRUE(manager.libraryHandles.empty());
    dlclose(keep);
}

TEST_F(PluginManagerTest, BadLibrariesLeaveNoTrace) {
    // The first three are plain names that fail in the loading itself; the others carry path
    // separators or are empty.
    const char* names[] = {"rix-co-NullPlugin", "rix-co-NoEntry", "rix-co-DoesNotExist",
                           "../../etc/evil", "rix-co-a/b", ""};
    for (const char* lib : names) {
        EXPECT_EQ(manager.findPlugin("X", lib), nullptr) << lib;
    }
    EXPECT_EQ(manager.findPlugin("bad/name"), nullptr);
    EXPECT_TRUE(manager.plugins.empty());
    EXPECT_TRUE(manager.libraryHandles.empty());
}

TEST_F(PluginManagerTest, DispatchAndMultiSyncByName) {
    // Cleanup destroys the plug-ins the manager holds, so the test must not delete these.
    auto* a = new Recorder("same");
    auto* b = new Recorder("same");
    auto* c = new Recorder("other");
    manager.addPlugin(a);
    manager.addPlugin(b);
    manager.addPlugin(c);
    EXPECT_EQ(manager.channelDataPlugins.size(), 3u);
    uint8_t data[4] = {0};
    manager.modifySequenceData(7, data);
    EXPECT_EQ(data[0], 7);
    manager.multiSyncData("same", (const uint8_t*)"hi", 2);
    EXPECT_EQ(a->received, "hi");
    EXPECT_EQ(b->received, "hi");
    EXPECT_EQ(c->received, "");
}

TEST_F(PluginManagerTest, SettingsFileLines) {
    PutFileContents(dir_ + "/config/plugin.demo",
                    "host = 10.0.0.1\n"
                    "a=b=c\n"
                    "=lead = value\n"
                    "novalue\n"
                    "empty=\n"
                    " spaced key =  spaced value  \n"
                    "host = later\n"
                    "x\n"
                    "last=");
    ::testing::internal::CaptureStderr();
    RixPlugins::Plugin p("demo");
    std::string err = ::testing::internal::GetCapturedStderr();
    // Leading "=" signs are skipped and the value stops at the next one, so "a=b=c" stores "b" and
    // "=lead = value" stores "value" under "lead". Spaces around keys and values go, and a
    // repeated key keeps its last value.
    std::map<std::string, std::string> expected = {
        {"host", "later"}, {"a", "b"}, {"lead", "value"}, {"spaced key", "spaced value"}};
    EXPECT_EQ(p.settings, expected);
    EXPECT_NE(err.find("Error tokenizing value for novalue setting\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Error tokenizing value for last setting\n"), std::string::npos) << err;
    // "empty=" is followed by a line break and is dropped silently, while "last=" ends the file
    // and is reported.
    EXPECT_EQ(err.find("for empty setting"), std::string::npos);

    RixPlugins::Plugin none("missing");
    EXPECT_TRUE(none.settings.empty());
}

} // namespace
