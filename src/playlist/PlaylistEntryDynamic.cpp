/*
 * Turns JSON text from a file, a web address or a plug-in page into a list of ordinary entries and
 * plays them in order. StartPlaying begins a cycle of preparing, reading, building the list and
 * starting its first entry. Process then moves `phase` on from one playlist pass to the next,
 * because web answers arrive between passes. The web calls share one transfer object, so a started
 * call still running is waited for before the next cycle asks again. A read that fails or yields
 * no entries ends the whole entry, which is also how draining stops.
 */
#include "PlaylistEntryDynamic.h"

#include <sys/stat.h>

#include <exception>

#include "Playlist.h"
#include "common.h"
#include "log.h"

namespace {
// This is 1,048,576 bytes. A file of exactly that size is still read; one byte more is refused.
constexpr size_t kMaxDataBytes = 1024 * 1024; // dynamic data, from the web or a file
constexpr long kConnectSeconds = 2;
// Applies to each request, so a plug-in cycle, with its prepare call and then its load call, can
// take about 10 s before anything plays.
constexpr long kTotalSeconds = 5;
// Untrusted text goes into the log only this far.
constexpr int kLoggedBytes = 256;

// Status values of the owning playlist that end the entry after its
// current sub-entry.
constexpr int kStoppingGracefully = 2;
constexpr int kStoppingAfterLoop = 3;

// Tried in this order, and the first key present decides: with an empty "mainPlaylist" beside a
// filled "playlistEntries" the read is rejected, as the later key is not looked at.
const char* const kDataKeys[] = {"mainPlaylist", "leadIn", "leadOut", "playlistEntries"};
// "dynamic" is not in the list, so fetched data can't nest another dynamic entry that would read
// sources in its turn.
const char* const kAllowedTypes[] = {"both",   "command", "effect",   "media", "pause",
                                     "remap",  "script",  "sequence", "url"};

// As the common JSON loader, whose log lines would quote the whole text.
bool parseData(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // The builder hands out a raw pointer that the caller must delete; the smart pointer also
    // frees it when parse throws.
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (const std::exception&) {
        return false; // a too-deep document
    }
}

// The match is exact and case-sensitive. A missing type arrives as an empty string, matches
// nothing and is refused like an unknown one.
bool allowedType(const std::string& t) {
    for (const char* a : kAllowedTypes) {
        if (t == a) {
            return true;
        }
    }
    return false;
}

// A missing key and a value that is not text both give "", so callers treat them alike as unset.
// `config` must be an object or null for isMember, which is why ReadFromString tests isObject()
// first.
std::string readText(const Json::Value& config, const char* key) {
    return config.isMember(key) && config[key].isString() ? config[key].asString() : "";
}
} // namespace

PlaylistEntryDynamic::PlaylistEntryDynamic(Playlist* pl, PlaylistEntryBase* p)
    : PlaylistEntryBase(pl, p) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryDynamic::PlaylistEntryDynamic()\n");
    type = "dynamic";
}

PlaylistEntryDynamic::~PlaylistEntryDynamic() {
    ClearPlaylistEntries();
}

// An unknown sub-type is not refused by this code; it ends the entry later, when ReadSource has no
// branch for it.
bool PlaylistEntryDynamic::Init(Json::Value& config) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryDynamic::Init()\n");
    m_subType = readText(config, "subType");
    // Numbers and booleans both end as 0 or 1: 5 and true give 1, 0 and false give 0. Anything
    // else, such as the text "1", leaves the field as it was.
    if (config.isMember("drainQueue") && config["drainQueue"].isNumeric()) {
        m_drainQueue = config["drainQueue"].asDouble() != 0 ? 1 : 0;
    } else if (config.isMember("drainQueue") && config["drainQueue"].isBool()) {
        m_drainQueue = config["drainQueue"].asBool() ? 1 : 0;
    }
    if (config.isMember("pluginHost")) {
        m_pluginHost = readText(config, "pluginHost");
    }
    // One field holds the path, the address or the plug-in name, so GetConfig has to pick the
    // matching key again from the sub-type.
    if (m_subType == "file") {
        m_data = readText(config, "dataFile");
    } else if (m_subType == "url") {
        m_data = readText(config, "url");
    } else if (m_subType == "plugin") {
        m_data = readText(config, "pluginName");
    }
    return PlaylistEntryBase::Init(config);
}

// The range test also covers the -1 of an empty list. The list keeps ownership, so the pointer is
// good only until the next ClearPlaylistEntries.
PlaylistEntryBase* PlaylistEntryDynamic::GetCurrentEntry() {
    if (m_currentIndex < 0 || m_currentIndex >= (int)m_playlistEntries.size()) {
        return nullptr;
    }
    return m_playlistEntries[m_currentIndex].get();
}

// True can also mean that a request is under way and no sub-entry plays yet.
bool PlaylistEntryDynamic::StartPlaying() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryDynamic::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return false;
    }
    // Playing from here on, so that the playlist drives the requests.
    PlaylistEntryBase::StartPlaying();
    // A value left from an earlier run would make Process skip the new sub-entries and end or
    // repeat the cycle.
    afterStarted = AfterStarted::Nothing;
    return BeginCycle();
}

bool PlaylistEntryDynamic::BeginCycle() {
    phase = Phase::Idle;
    if (!isPrepared && !Prep()) {
        FinishPlay();
        return false;
    }
    if (phase == Phase::Preparing) {
        return true; // Process reads once the prepare call has ended
    }
    return ReadSource();
}

// For plug-ins, true means only that the request has begun; Process judges its outcome later.
bool PlaylistEntryDynamic::Prep() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryDynamic::Prep()\n");
    if (m_subType == "plugin") {
        if (!PrepPlugin()) {
            return false;
        }
        phase = Phase::Preparing;
    }
    return PlaylistEntryBase::Prep();
}

// File text is at hand at once and goes straight to AfterRead. Web and plug-in reads only start a
// request here, and Process calls AfterRead when the answer has come.
bool PlaylistEntryDynamic::ReadSource() {
    bool ok;
    if (m_subType == "command") {
        return AfterRead(ReadFromCommand());
    } else if (m_subType == "file") {
        return AfterRead(ReadFromFile());
    } else if (m_subType == "plugin") {
        ok = ReadFromPlugin();
    } else if (m_subType == "url") {
        ok = ReadFromURL(m_data);
    } else {
        ok = false;
    }
    // Without a running transfer nothing would ever move the entry out of Loading, so it ends
    // here.
    if (!ok) {
        FinishPlay();
        return false;
    }
    phase = Phase::Loading;
    return true;
}

bool PlaylistEntryDynamic::AfterRead(bool ok) {
    // Set before the checks, so that both failing exits leave Process with nothing to do.
    phase = Phase::Idle;
    if (!ok) {
        FinishPlay();
        return false;
    }
    // If this stayed set, a draining cycle would skip Prep and a plug-in would miss its prepare
    // call.
    isPrepared = false; // the next start prepares again
    PlaylistEntryBase* first = GetCurrentEntry();
    if (!first) {
        FinishPlay();
        return false;
    }
    phase = Phase::Playing;
    first->StartPlaying();
    // Sent once for each batch, not for each sub-entry. The result is ignored: a failed call
    // doesn't stop the playback.
    Started();
    return true;
}

// Takes a step at a time. With a "url" source that gives two elements, passes in Loading return 1
// until the answer is there; that pass builds both entries and starts index 0. When it finishes,
// index 1 starts, and after that the entry either ends or, when draining, begins a new cycle in
// Loading.
int PlaylistEntryDynamic::Process() {
    switch (phase) {
    case Phase::Idle:
        return 0;
    case Phase::Preparing:
        if (!transfer.Poll()) {
            return 1;
        }
        // A failed prepare call ends the entry without trying the load call.
        if (!transfer.Succeeded()) {
            LogErr(VB_PLAYLIST, "curl_easy_perform returned an error: %s\n",
                   transfer.Error().c_str());
            phase = Phase::Idle;
            FinishPlay();
            return 1;
        }
        ReadSource();
        return 1;
    case Phase::Loading:
        if (!transfer.Poll()) {
            return 1;
        }
        if (!transfer.Succeeded()) {
            LogErr(VB_PLAYLIST, "curl_easy_perform() failed: %s\n", transfer.Error().c_str());
            AfterRead(false);
        } else {
            // The body is parsed only after a successful transfer, so the text of a failed one is
            // never taken for data.
            AfterRead(ReadFromString(transfer.Body()));
        }
        return 1;
    case Phase::Playing:
        break;
    }
    transfer.Poll(); // the started call; its answer is not used
    if (afterStarted != AfterStarted::Nothing) {
        // Only the end of the call counts; success and failure lead the same way.
        if (!transfer.Active()) {
            // Copied and cleared first, because BeginCycle may start a new batch, whose passes the
            // old value would swallow.
            AfterStarted next = afterStarted;
            afterStarted = AfterStarted::Nothing;
            if (next == AfterStarted::Cycle) {
                BeginCycle();
            } else {
                phase = Phase::Idle;
                FinishPlay();
            }
        }
        return 1;
    }
    PlaylistEntryBase* current = GetCurrentEntry();
    if (!current) {
        return 0;
    }
    current->Process();
    if (!current->IsFinished()) {
        return 1;
    }
    // Without a playlist the 0 matches neither stopping value, so the list simply plays on.
    int status = playlist ? playlist->getPlaylistStatus() : 0;
    // Looked at only once a sub-entry has finished, so the current one plays to its end. The test
    // must come before the step to the next index, or the rest of the list would still play.
    if (status == kStoppingGracefully || status == kStoppingAfterLoop) {
        transfer.Cancel();
        phase = Phase::Idle;
        FinishPlay();
        return 1;
    }
    // With two sub-entries, index 0 gives 1 < 2 and moves on; index 1 gives 2 < 2, which fails,
    // and the batch is done.
    if (m_currentIndex + 1 < (int)m_playlistEntries.size()) {
        m_currentIndex++;
        m_playlistEntries[m_currentIndex]->StartPlaying();
        return 1;
    }
    if (transfer.Active()) {
        afterStarted = m_drainQueue ? AfterStarted::Cycle : AfterStarted::Finish;
    } else if (m_drainQueue) {
        BeginCycle();
    } else {
        phase = Phase::Idle;
        FinishPlay();
    }
    return 1;
}

int PlaylistEntryDynamic::Stop() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryDynamic::Stop()\n");
    // The request and both state fields are reset before the sub-entry stops, so that no late
    // answer can start entries again.
    transfer.Cancel();
    phase = Phase::Idle;
    afterStarted = AfterStarted::Nothing;
    if (PlaylistEntryBase* current = GetCurrentEntry()) {
        current->Stop();
        FinishPlay();
        return 1;
    }
    return PlaylistEntryBase::Stop();
}

bool PlaylistEntryDynamic::Started() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryDynamic::Started()\n");
    if (m_subType == "plugin") {
        return StartedPlugin();
    }
    return true;
}

// Takes the data whole or not at all: one refused element empties the list, including the entries
// already built from the elements before it.
bool PlaylistEntryDynamic::ReadFromString(const std::string& text) {
    LogDebug(VB_PLAYLIST, "ReadFromString(): String:\n%.*s\n", kLoggedBytes, text.c_str());
    if (text.empty()) {
        LogDebug(VB_PLAYLIST, "Empty string in ReadFromString()\n");
        return false;
    }
    Json::Value root;
    if (!parseData(text, root)) {
        LogErr(VB_PLAYLIST, "Error parsing JSON: %.*s\n", kLoggedBytes, text.c_str());
        return false;
    }
    // Cleared only once the text has parsed, and before new entries are made, so two batches don't
    // exist side by side.
    ClearPlaylistEntries();
    const Json::Value* elements = nullptr;
    if (root.isObject()) {
        for (const char* key : kDataKeys) {
            if (root.isMember(key)) {
                // Points into `root`, so it is valid only while `root` lives unchanged.
                elements = &root[key];
                break;
            }
        }
    }
    if (!elements) {
        return false;
    }
    if (!elements->isArray()) {
        LogErr(VB_PLAYLIST, "Error, no valid playlistEntries in dynamic data!\n");
        return false;
    }
    for (Json::ArrayIndex i = 0; i < elements->size(); i++) {
        const Json::Value& element = (*elements)[i];
        std::string t = element.isObject() ? readText(element, "type") : std::string();
        if (!allowedType(t)) {
            LogErr(VB_PLAYLIST, "Invalid Playlist Entry Type: %.*s\n", kLoggedBytes, t.c_str());
            ClearPlaylistEntries();
            return false;
        }
        // The factory confines names as it does for playlist files and
        // fails the element when its Init fails.
        PlaylistEntryBase* entry = playlist ? playlist->LoadPlaylistEntry(element) : nullptr;
        if (!entry) {
            LogErr(VB_PLAYLIST, "Error initializing %s Playlist Entry\n", t.c_str());
            ClearPlaylistEntries();
            return false;
        }
        // From here the list owns the entry and deletes it.
        m_playlistEntries.emplace_back(entry);
    }
    // An empty array passes the loop untouched and is caught here. A draining source can end the
    // entry by answering with one.
    if (m_playlistEntries.empty()) {
        LogErr(VB_PLAYLIST, "Error, no valid playlistEntries in dynamic data!\n");
        return false;
    }
    m_currentIndex = 0;
    return true;
}

// Deletes the sub-entries from last to first. The index goes back to -1 so that GetCurrentEntry
// gives null instead of an old position.
void PlaylistEntryDynamic::ClearPlaylistEntries() {
    while (!m_playlistEntries.empty()) {
        m_playlistEntries.pop_back();
    }
    m_currentIndex = -1;
}

bool PlaylistEntryDynamic::ReadFromFile() {
    LogDebug(VB_PLAYLIST, "ReadFromFile: %s\n", m_data.c_str());
    if (!FileExists(m_data)) {
        LogErr(VB_PLAYLIST, "Filename %s does not exist\n", m_data.c_str());
        return false;
    }
    struct stat st;
    // The size says something only for a regular file, so the kind is tested first; folders, pipes
    // and devices are refused. Both tests come before the contents are loaded into memory.
    if (stat(m_data.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (size_t)st.st_size > kMaxDataBytes) {
        LogErr(VB_PLAYLIST, "Dynamic data file %s is not a file of at most %zu bytes\n",
               m_data.c_str(), kMaxDataBytes);
        return false;
    }
    return ReadFromString(GetFileContents(m_data));
}

// The prepare, load and started calls all pass through here and so share the same limits. True
// means that the transfer began, not that an answer came.
bool PlaylistEntryDynamic::Request(const std::string& url) {
    PlaylistHttpTransfer::Limits limits;
    limits.connectSeconds = kConnectSeconds;
    limits.totalSeconds = kTotalSeconds;
    limits.maxBody = kMaxDataBytes;
    limits.cookies = true;
    return transfer.Start(url, false, "", limits);
}

bool PlaylistEntryDynamic::ReadFromURL(const std::string& url) {
    LogDebug(VB_PLAYLIST, "ReadFromURL: %s\n", url.c_str());
    return Request(url);
}

bool PlaylistEntryDynamic::ReadFromPlugin() {
    LogDebug(VB_PLAYLIST, "ReadFromPlugin: %s\n", m_data.c_str());
    return ReadFromURL(PluginURL("loadNextItem"));
}

bool PlaylistEntryDynamic::ReadFromCommand() {
    LogDebug(VB_PLAYLIST, "ReadFromCommand: %s\n", m_data.c_str());
    return false;
}

// An empty host means this machine. Other text goes in as it stands, so a host with a port, such
// as "box:8080", fits too.
std::string PlaylistEntryDynamic::PluginURL(const char* command) const {
    return "http://" + (m_pluginHost.empty() ? std::string("127.0.0.1") : m_pluginHost) +
           "/plugin.php?plugin=" + m_data + "&page=playlistCallback.php&nopage=1&command=" +
           command;
}

bool PlaylistEntryDynamic::PrepPlugin() {
    std::string url = PluginURL("prepNextItem");
    LogDebug(VB_PLAYLIST, "URL: %s\n", url.c_str());
    return Request(url);
}

bool PlaylistEntryDynamic::StartedPlugin() {
    return Request(PluginURL("startedNextItem"));
}

void PlaylistEntryDynamic::Dump() {
    LogDebug(VB_PLAYLIST, "SubType    : %s\n", m_subType.c_str());
    LogDebug(VB_PLAYLIST, "Data       : %s\n", m_data.c_str());
    LogDebug(VB_PLAYLIST, "Drain Queue: %d\n", m_drainQueue);
    LogDebug(VB_PLAYLIST, "Plugin Host: %s\n", m_pluginHost.c_str());
}

Json::Value PlaylistEntryDynamic::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["subType"] = m_subType;
    // The source is given twice: under "data" for every sub-type, and below under the key that
    // Init reads.
    result["data"] = m_data;
    if (m_subType == "file") {
        result["dataFile"] = m_data;
    } else if (m_subType == "plugin") {
        result["pluginName"] = m_data;
        result["pluginHost"] = m_pluginHost;
    } else if (m_subType == "url") {
        result["url"] = m_data;
    }
    result["drainQueue"] = m_drainQueue;
    // The "dynamic" key exists only while there is a sub-entry, so readers must test for it.
    if (PlaylistEntryBase* current = GetCurrentEntry()) {
        result["dynamic"] = current->GetConfig();
    }
    return result;
}
