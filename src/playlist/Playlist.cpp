// Playlist files and loading, configuration JSON and the status readers.
#include "Playlist.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "Events.h"
#include "RegExCache.h"
#include "WarningHolder.h"
#include "common.h"
#include "log.h"
#include "mediaoutput/mediaoutput.h"
#include "mseq/MSEQFile.h"
#include "settings.h"

#include "PlaylistEntryBase.h"
#include "PlaylistEntryBoth.h"
#include "PlaylistEntryBranch.h"
#include "PlaylistEntryCommand.h"
#include "PlaylistEntryDynamic.h"
#include "PlaylistEntryEffect.h"
#include "PlaylistEntryMedia.h"
#include "PlaylistEntryPause.h"
#include "PlaylistEntryPlaceholder.h"
#include "PlaylistEntryPlaylist.h"
#include "PlaylistEntryScript.h"
#include "PlaylistEntrySequence.h"
#include "PlaylistEntryURL.h"

Playlist* playlist = nullptr;
std::vector<Playlist*>& PL_CLEANUPS = *new std::vector<Playlist*>();

namespace {
// Four nested "playlist" elements are flattened; the fifth is refused.
constexpr int kMaxSubPlaylistDepth = 4;
// Files one load may read: a few playlists that each include themselves
// many times would otherwise read hundreds of thousands under the lock.
constexpr int kMaxFilesPerLoad = 1000;
constexpr int kLoadWarningSeconds = 30;
constexpr int kMediaWarningSeconds = 60;

// Missing keys, and values of a type not handled here, read as 0, so callers need no default of
// their own. Booleans become 1 or 0.
int readInt(const Json::Value& json, const char* key) {
    if (!json.isMember(key)) {
        return 0;
    }
    const Json::Value& v = json[key];
    if (v.isBool()) {
        return v.asBool() ? 1 : 0;
    }
    // jsoncpp's asInt() throws for a number outside the int range, so the range is tested first. A
    // value such as 3000000000 fails the test, is no string either, and ends as 0 instead of an
    // exception during a load.
    if (v.isNumeric() && v.asDouble() >= -2147483648.0 && v.asDouble() <= 2147483647.0) {
        return v.asInt();
    }
    if (v.isString()) {
        // Numbers stored as text are accepted too: "5" gives 5, and text without leading digits
        // gives 0.
        return atoi(v.asString().c_str());
    }
    return 0;
}

// The name goes into the path unchanged, so it must have passed IsSafeRelativeName() first, as
// both LoadLocked() and LoadJSONIntoPlaylist() ensure.
std::string playlistPath(const std::string& name) {
    return getRixMediaDir("/playlists/" + name + ".json");
}

// Uses ctime_r with a local buffer because plain ctime shares one static buffer between threads.
// The text ends with a newline, and the fallback for a time that can't be converted keeps that
// form.
std::string ctimeText(time_t t) {
    char buf[64];
    if (!ctime_r(&t, buf)) {
        return "\n";
    }
    return buf;
}

// stat follows symbolic links, so a link that leads to a regular file counts as one; a missing
// path gives false.
bool isRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
} // namespace


// Tries the name as given before its cleaned form, and music before videos; the first regular file
// found wins. The result is relative to its folder and does not say which of the two folders
// matched. An unsafe name is refused before any path is built from it.
std::string sanitizeMediaName(std::string name) {
    LogDebug(VB_PLAYLIST, "Searching for Media File (%s)\n", name.c_str());
    if (!IsSafeRelativeName(name)) {
        LogWarn(VB_PLAYLIST, "SanitizeMedia: Unable to find Media: (%s)\n", name.c_str());
        return "";
    }
    std::string cleaned = name;
    // Removes what is not a word character, white space or one of the listed punctuation marks:
    // "My Song!.mp3" becomes "My Song.mp3". The slash is not in the set, so "sub/a.mp3" is cleaned
    // to "suba.mp3", while the raw candidate still finds the file in its subfolder.
    RegExCache re("([^\\w\\s\\d\\-_~,;\\[\\]\\(\\).])");
    // Without a usable expression the cleaned name stays equal to the raw one, and the lookup
    // merely checks the same paths twice.
    if (re.regex) {
        cleaned = std::regex_replace(name, *re.regex, "");
    }
    struct Candidate {
        const char* folder;
        const std::string* file;
        const char* what;
    };
    const Candidate candidates[] = {
        {"/music/", &name, "SanitizeMedia: Checking Raw Music (%s)\n"},
        {"/music/", &cleaned, "SanitizeMedia: Checking Cleaned Music (%s)\n"},
        {"/videos/", &name, "SanitizeMedia: Checking Raw Video (%s)\n"},
        {"/videos/", &cleaned, "SanitizeMedia: Checking Clean Video (%s)\n"},
    };
    for (const auto& c : candidates) {
        // A name made up wholly of removed characters cleans to nothing, and the path would then
        // be the folder itself.
        if (c.file->empty()) {
            continue;
        }
        std::string path = getRixMediaDir(c.folder + *c.file);
        LogDebug(VB_PLAYLIST, c.what, path.c_str());
        // Only a file will play; a folder of the same name does not count.
        if (isRegularFile(path)) {
            return *c.file;
        }
    }
    LogWarn(VB_PLAYLIST, "SanitizeMedia: Unable to find Media: (%s)\n", name.c_str());
    return "";
}

Playlist::Playlist(Playlist* p) : parent(p) {
    SetIdle(false);
    SetRepeat(0);
    // If the constructing thread holds a playlist lock, the registration waits until it has
    // released the last one.
    RunWhenPlaylistsUnlocked(RegisterDeprecatedPlaylistTopics);
}

// Cleanup() deletes nothing; it moves the entries to the retired list. The second call is what
// frees them, so the order matters: reversed, the entries of the three sections would leak.
Playlist::~Playlist() {
    Cleanup();
    DeleteRetiredEntries();
}

// Creates the object for the element's type and lets Init() read the settings. Elements of type
// "playlist" that come through LoadJSONIntoPlaylist() never get here, because that method expands
// them in place; such an entry is created only for a caller that passes the element directly.
PlaylistEntryBase* Playlist::LoadPlaylistEntry(Json::Value element) {
    if (!element.isObject() || !element.isMember("type") || !element["type"].isString()) {
        LogErr(VB_PLAYLIST, "Unknown Playlist Entry Type: %s\n", "");
        return nullptr;
    }
    std::string type = element["type"].asString();
    std::unique_ptr<PlaylistEntryBase> entry;
    if (type == "effect") {
        entry.reset(new PlaylistEntryEffect(this, nullptr));
    } else if (type == "image") {
        entry.reset(new PlaylistEntryImage(this, nullptr));
    } else if (type == "pause") {
        entry.reset(new PlaylistEntryPause(this, nullptr));
    } else if (type == "plugin") {
        entry.reset(new PlaylistEntryPlugin(this, nullptr));
    } else if (type == "remap") {
        entry.reset(new PlaylistEntryRemap(this, nullptr));
    } else if (type == "script") {
        entry.reset(new PlaylistEntryScript(this, nullptr));
    } else if (type == "sequence") {
        entry.reset(new PlaylistEntrySequence(this, nullptr));
    } else if (type == "command") {
        entry.reset(new PlaylistEntryCommand(this, nullptr));
    } else if (type == "branch") {
        entry.reset(new PlaylistEntryBranch(this, nullptr));
    } else if (type == "dynamic") {
        entry.reset(new PlaylistEntryDynamic(this, nullptr));
    } else if (type == "playlist") {
        entry.reset(new PlaylistEntryPlaylist(this, nullptr));
    } else if (type == "url") {
        entry.reset(new PlaylistEntryURL(this, nullptr));
    } else if (type == "media") {
        entry.reset(new PlaylistEntryMedia(this, nullptr));
    } else if (type == "both") {
        entry.reset(new PlaylistEntryBoth(this, nullptr));
    } else {
        LogErr(VB_PLAYLIST, "Unknown Playlist Entry Type: %s\n", type.c_str());
        return nullptr;
    }
    // The unique_ptr still owns the entry here, so a failed Init() also destroys it; release()
    // hands it over only on success.
    if (!entry->Init(element)) {
        return nullptr;
    }
    return entry.release();
}

// Appends to the section and recurses for included playlists. An element that can't be loaded is
// skipped and the rest still load, so the section may end up shorter than the array. The result is
// 1 in either case and tells nothing about skipped elements.
int Playlist::LoadJSONIntoPlaylist(std::vector<PlaylistEntryBase*>& section,
                                   const Json::Value& elements) {
    if (!elements.isArray()) {
        LogErr(VB_PLAYLIST, "Playlist section is not an array\n");
        return 1;
    }
    for (Json::ArrayIndex i = 0; i < elements.size(); i++) {
        const Json::Value& element = elements[i];
        if (element.isObject() && element.isMember("type") && element["type"].isString() &&
            element["type"].asString() == "playlist") {
            std::string sub = element.isMember("name") && element["name"].isString()
                                  ? element["name"].asString()
                                  : std::string();
            // Raised before the checks and lowered after them on each path, so siblings at one
            // level see the same depth. With nestingBase 0 the first include runs at depth 1; a
            // playlist whose nestingBase is 2 has just two more levels before the limit.
            subPlaylistDepth++;
            if (subPlaylistDepth > kMaxSubPlaylistDepth) {
                if (!depthErrorLogged) {
                    depthErrorLogged = true;
                    LogErr(VB_PLAYLIST,
                       "Error, recursive playlist.  Sub-playlist depth exceeded 5 trying to include "
                       "'%s'\n",
                       sub.c_str());
                }
            } else if (filesRead >= kMaxFilesPerLoad) {
                // The increment inside the test makes the message appear once: the first refusal
                // sees 1000 and leaves 1001, so later ones no longer match. They are still
                // refused, since the count stays at or above the limit.
                if (filesRead++ == kMaxFilesPerLoad) { // once per load
                    LogErr(VB_PLAYLIST,
                           "Error, recursive playlist.  More than %d playlist files read trying to "
                           "include '%s'\n",
                           kMaxFilesPerLoad, sub.c_str());
                }
            } else if (!IsSafeRelativeName(sub)) {
                LogErr(VB_PLAYLIST, "Refusing sub-playlist name '%s'\n", sub.c_str());
            } else {
                // Counted before the read, so files that are missing or broken use up the limit as
                // well. The top-level file is not counted, because it is read before Load() sets
                // the counter to 0.
                filesRead++;
                Json::Value subJson = LoadJSON(playlistPath(sub).c_str());
                if (subJson.isObject()) {
                    // All three sections of the included playlist go into the one section being
                    // filled. An include in the main section with one lead-in, three main and one
                    // lead-out entry adds five main entries, in that order.
                    for (const char* key : {"leadIn", "mainPlaylist", "leadOut"}) {
                        if (subJson.isMember(key)) {
                            LoadJSONIntoPlaylist(section, subJson[key]);
                        }
                    }
                }
            }
            subPlaylistDepth--;
            continue;
        }
        PlaylistEntryBase* entry = LoadPlaylistEntry(element);
        if (entry) {
            section.push_back(entry);
        }
    }
    return 1;
}

// Gives a null value when the file can't be read or its root is not an object, after raising a
// warning. ReloadPlaylistLocked() relies on that null to keep what it has, while Load() turns it
// into an empty playlist.
Json::Value Playlist::LoadJSON(const char* path) {
    std::string p = path ? path : "";
    LogDebug(VB_PLAYLIST, "Playlist::LoadJSON(%s)\n", p.c_str());
    Json::Value root;
    if (LoadJsonFromFile(p, root) && root.isObject()) {
        // Included playlists are read through here too. Only the playlist's own file may set
        // fileTime, or FileHasBeenModified() would compare that file with the time of another one.
        // This is why filename must be set before the call.
        if (p == filename) {
            struct stat st;
            if (stat(p.c_str(), &st) == 0) {
                fileTime = st.st_mtime;
                LogDebug(VB_PLAYLIST, "Playlist Last Modified: %s\n", ctimeText(fileTime).c_str());
            }
        }
        return root;
    }
    WarningHolder::AddWarningTimeout("Could not load playlist " + p, kLoadWarningSeconds);
    LogErr(VB_PLAYLIST, "Error loading %s\n", p.c_str());
    return Json::Value();
}

// Takes no lock, so that the locked loaders can call it; the caller has to hold it where other
// threads can reach the playlist. Afterwards currentEntries is null: nothing is current until a
// section is selected.
int Playlist::Load(Json::Value& json) {
    LogDebug(VB_PLAYLIST, "Playlist::Load(JSON)\n");
    Cleanup();
    // Anything but an object (a file that did not load) gives an empty playlist.
    Json::Value empty(Json::objectValue);
    const Json::Value& root = json.isObject() ? json : empty;
    if (root.isMember("name") && root["name"].isString()) {
        name = root["name"].asString();
    }
    if (root.isMember("desc") && root["desc"].isString()) {
        desc = root["desc"].asString();
    }
    repeat = readInt(root, "repeat");
    loopCount = readInt(root, "loopCount");
    // The per-load counters start afresh here, before the first section is expanded. All three
    // sections then share one file limit and one depth message.
    subPlaylistDepth = nestingBase;
    filesRead = 0;
    depthErrorLogged = false;
    playlistInfo = root.isMember("playlistInfo") ? root["playlistInfo"] : Json::Value();
    if (root.isMember("leadIn")) {
        LogDebug(VB_PLAYLIST, "Loading LeadIn:\n");
        LoadJSONIntoPlaylist(leadIn, root["leadIn"]);
    }
    if (root.isMember("mainPlaylist")) {
        LogDebug(VB_PLAYLIST, "Loading MainPlaylist:\n");
        LoadJSONIntoPlaylist(mainPlaylist, root["mainPlaylist"]);
    }
    if (root.isMember("leadOut")) {
        LogDebug(VB_PLAYLIST, "Loading LeadOut:\n");
        LoadJSONIntoPlaylist(leadOut, root["leadOut"]);
    }
    // The index runs on through the sections, 0-based: with two lead-in and three main entries,
    // the main section has 2 to 4 and the lead-out starts at 5. FindPosForMS() and
    // GetFilenamesForPos() work with these numbers.
    int index = 0;
    for (auto* section : {&leadIn, &mainPlaylist, &leadOut}) {
        for (auto* e : *section) {
            e->positionIndex = index++;
        }
    }
    random = readInt(root, "random");
    sectionPosition = 0;
    currentEntries = nullptr;
    // Dump() walks every entry, so it is skipped unless its debug lines would be logged.
    if (WillLog(LOG_LEVEL_DEBUG, VB_PLAYLIST)) {
        Dump();
    }
    return 1;
}

// A null name is treated like an empty one: it is refused with 0, and the playlist is left empty.
int Playlist::Load(const char* nameArg) {
    std::string n = nameArg ? nameArg : "";
    Lock lock(*this);
    return LoadLocked(n);
}

// Turns the name into playlist JSON in one of three ways: a sequence file, a media file, or else a
// playlist file to read. All of them then go through Load(json), so generated playlists follow the
// same rules as stored ones. The lock must be held.
int Playlist::LoadLocked(const std::string& n) {
    LogDebug(VB_PLAYLIST, "Playlist::Load(%s)\n", n.c_str());
    Events::Publish("playlist/name/status", n);
    mediaOnTheFly = false;
    Json::Value json;
    if (n.empty() || !IsSafeRelativeName(n)) {
        LogErr(VB_PLAYLIST, "Refusing to load playlist '%s': not a name inside the media folders\n",
               n.c_str());
        // json is still null here, which Load() treats as an empty playlist.
        Load(json); // nothing stays playable from before
        return 0;
    }
    std::string ext = GetFileExtension(n);
    if (endsWith(n, ".mseq")) {
        filename = getRixMediaDir("/sequences/" + n);
        json["name"] = n;
        json["repeat"] = 0;
        json["loopCount"] = 0;
        std::string media;
        // A sequence that does not open still gets a playlist, with a plain sequence entry and no
        // media.
        std::unique_ptr<MSEQFile> seq(MSEQFile::openMSEQFile(filename));
        if (seq) {
            std::string mf = seq->getMediaFilename();
            // The media name stored in a sequence can be a full path from another computer, so
            // only its last part is used. The backslash is tried when there is no slash:
            // "C:\Music\a.mp3" gives "a.mp3".
            size_t cut = mf.rfind('/');
            if (cut == std::string::npos) {
                cut = mf.rfind('\\');
            }
            std::string base = cut == std::string::npos ? mf : mf.substr(cut + 1);
            // A sequence made without media names none; only a named file is looked up.
            if (!base.empty()) {
                media = sanitizeMediaName(base);
                // Media that is named but not found does not stop the load: a warning is raised
                // and the sequence plays on its own.
                if (media.empty()) {
                    std::string warning = "mseq \"" + n + "\" lists a media file of \"" + base +
                                          "\" but it can not be found";
                    WarningHolder::AddWarningTimeout(warning, kMediaWarningSeconds);
                    LogDebug(VB_PLAYLIST, "%s\n", warning.c_str());
                }
            }
        }
        Json::Value entry;
        if (!media.empty()) {
            entry["type"] = "both";
            entry["mediaName"] = media;
            LogDebug(VB_PLAYLIST, "Generated an on-the-fly playlist for %s/%s\n", n.c_str(),
                     media.c_str());
        } else {
            entry["type"] = "sequence";
            LogDebug(VB_PLAYLIST, "Generated an on-the-fly playlist for %s\n", n.c_str());
        }
        entry["enabled"] = 1;
        entry["playOnce"] = 0;
        entry["sequenceName"] = n;
        entry["videoOut"] = "--Default--";
        json["mainPlaylist"].append(entry);
    } else if (!ext.empty() && (IsExtensionAudio(ext) || IsExtensionVideo(ext))) {
        json["name"] = n;
        json["repeat"] = 0;
        json["loopCount"] = 0;
        Json::Value entry;
        entry["type"] = "media";
        entry["mediaName"] = n;
        entry["enabled"] = 1;
        entry["playOnce"] = 0;
        entry["videoOut"] = "--Default--";
        json["mainPlaylist"].append(entry);
        // This branch leaves filename as it was, possibly naming a playlist loaded earlier. The
        // flag keeps FileHasBeenModified() from watching that file and replacing the media
        // playlist with it.
        mediaOnTheFly = true;
        LogDebug(VB_PLAYLIST, "Generated an on-the-fly playlist for %s\n", n.c_str());
    } else {
        filename = playlistPath(n);
        json = LoadJSON(filename.c_str());
    }
    // Load() returns 1 even when the playlist file could not be read and the result is empty. A 0
    // from this method therefore means that the name was refused.
    int result = Load(json);
    GetConfigLocked(); // refreshes the configuration cache
    return result;
}

// Compares whole seconds and reports a change only when the file is newer than at its last load. A
// file that has disappeared counts as unchanged, so the loaded copy goes on playing. Sequence
// playlists are left out because their filename is not a JSON file.
int Playlist::FileHasBeenModified() {
    if (endsWith(filename, ".mseq") || mediaOnTheFly) {
        return 0;
    }
    struct stat st;
    if (stat(filename.c_str(), &st) != 0) {
        return 0;
    }
    LogDebug(VB_PLAYLIST, "Playlist Last Modified: %s\n", ctimeText(st.st_mtime).c_str());
    return st.st_mtime > fileTime ? 1 : 0;
}

void Playlist::ReloadIfNeeded() {
    Lock lock(*this);
    ReloadIfNeededLocked();
}

void Playlist::ReloadIfNeededLocked() {
    if (FileHasBeenModified()) {
        LogDebug(VB_PLAYLIST, "Playlist .json file has been modified, reloading playlist\n");
        if (!ReloadPlaylistLocked()) {
            LogErr(VB_PLAYLIST, "Error reloading playlist, continuing with existing copy.\n");
        }
    }
}

int Playlist::ReloadPlaylist() {
    Lock lock(*this);
    return ReloadPlaylistLocked();
}

// Reads the file before touching the entries, so a failed read returns 0 with the playlist intact.
// After a successful one, playback is set to the first entry of the main section; the lead-in is
// not played again.
int Playlist::ReloadPlaylistLocked() {
    LogDebug(VB_PLAYLIST, "Playlist::ReloadPlaylist()\n");
    // Load() clears startTime and takes repeat and loopCount from the file. The running values are
    // saved here and put back afterwards, so a repeat setting made since the start survives the
    // reload.
    int keptRepeat = repeat;
    int keptLoopCount = loopCount;
    int64_t keptStartTime = startTime;
    Json::Value json = LoadJSON(filename.c_str());
    if (json.isNull()) {
        return 0;
    }
    Load(json);
    // The file gives the entries in their stored order, so a random playlist has to be shuffled
    // again.
    if (random > 0) {
        RandomizeMainPlaylist();
    }
    repeat = keptRepeat;
    loopCount = keptLoopCount;
    startTime = keptStartTime;
    sectionPosition = 0;
    currentSection = "MainPlaylist";
    // Load() has left this null; without a section here, no entry would be current after the
    // reload.
    currentEntries = &mainPlaylist;
    GetConfigLocked();
    return 1;
}

// Takes no lock itself. It empties the sections and resets names, counters and position, but
// leaves status, filename and random alone.
int Playlist::Cleanup() {
    for (auto* section : {&leadIn, &mainPlaylist, &leadOut}) {
        while (!section->empty()) {
            retiredEntries.push_back(section->back());
            section->pop_back();
        }
    }
    name.clear();
    desc.clear();
    repeat = 0;
    loopCount = 0;
    startTime = 0;
    sectionPosition = 0;
    startPosition = 0;
    currentSection = "New";
    currentEntries = nullptr;
    return 1;
}

int Playlist::CleanupIfIdle() {
    Lock lock(*this);
    // Status and clean-up are handled under the same lock, so no start can slip in between the
    // two. Returns 0 when nothing was done.
    if (status != 0) {
        return 0;
    }
    return Cleanup();
}

void Playlist::DeleteRetiredEntries() {
    for (auto* e : retiredEntries) {
        delete e;
    }
    retiredEntries.clear();
}

Json::Value Playlist::GetInfo() {
    Lock lock(*this);
    return GetInfoLocked();
}

// Each key is present even when idle, with an empty or zero value, so readers need not test for
// it. It uses the Locked helpers because the mutex is not recursive: the public getters would
// block on the lock already held.
Json::Value Playlist::GetInfoLocked() {
    Json::Value result;
    result["currentState"] = currentState;
    bool idle = currentState == "idle";
    result["name"] = idle ? "" : name;
    result["desc"] = idle ? "" : desc;
    result["repeat"] = idle ? 0 : repeat;
    result["loop"] = idle ? 0 : loop;
    result["loopCount"] = idle ? 0 : loopCount;
    result["random"] = idle ? 0 : random;
    result["blankBetweenSequences"] = idle ? 0 : blankBetweenSequences;
    result["blankBetweenIterations"] = idle ? 0 : blankBetweenIterations;
    result["blankAtEnd"] = idle ? 0 : blankAtEnd;
    result["size"] = idle ? 0 : GetSizeLocked();
    result["currentEntry"] = GetCurrentEntryLocked();
    return result;
}

Json::Value Playlist::GetConfig() {
    Lock lock(*this);
    return GetConfigLocked();
}

// Besides returning the configuration it stores it in configCache with the time, so the loaders
// call it for that effect alone. A section without entries gets no key at all.
Json::Value Playlist::GetConfigLocked() {
    Json::Value result = GetInfoLocked();
    const struct {
        const char* key;
        std::vector<PlaylistEntryBase*>* section;
    } sections[] = {{"leadIn", &leadIn}, {"mainPlaylist", &mainPlaylist}, {"leadOut", &leadOut}};
    for (const auto& s : sections) {
        if (!s.section->empty()) {
            Json::Value list(Json::arrayValue);
            for (auto* e : *s.section) {
                list.append(e->GetConfig());
            }
            result[s.key] = list;
        }
    }
    configTime = time(nullptr);
    result["configTime"] = (Json::Int64)configTime;
    // Replaces the value from GetInfoLocked(), which is 0 when idle, with the real setting.
    result["random"] = random;
    result["playlistInfo"] = playlistInfo;
    configCache = result;
    return result;
}

std::string Playlist::GetConfigStr() {
    Lock lock(*this);
    return SaveJsonToString(GetConfigLocked());
}

void Playlist::Dump() {
    LogDebug(VB_PLAYLIST, "Playlist: %s\n", name.c_str());
    LogDebug(VB_PLAYLIST, "  Description      : %s\n", desc.c_str());
    LogDebug(VB_PLAYLIST, "  Repeat           : %d\n", repeat);
    LogDebug(VB_PLAYLIST, "  Loop Count       : %d\n", loopCount);
    LogDebug(VB_PLAYLIST, "  Current Section  : %s\n", currentSection.c_str());
    LogDebug(VB_PLAYLIST, "  Section Position : %d\n", sectionPosition);
    const struct {
        std::vector<PlaylistEntryBase*>* section;
        const char* title;
        const char* none;
    } sections[] = {
        {&leadIn, "  Lead In:\n", "  Lead In          : (No Lead In)\n"},
        {&mainPlaylist, "  Main Playlist:\n", "  Main Playlist    : (No Main Playlist)\n"},
        {&leadOut, "  Lead Out:\n", "  Lead Out         : (No Lead Out)\n"},
    };
    for (const auto& s : sections) {
        if (s.section->empty()) {
            LogDebug(VB_PLAYLIST, "%s", s.none);
            continue;
        }
        LogDebug(VB_PLAYLIST, "%s", s.title);
        for (auto* e : *s.section) {
            e->Dump();
        }
    }
}

// ---- status -----------------------------------------------------------------

int Playlist::GetPosition() {
    Lock lock(*this);
    return GetPositionLocked();
}

// The position is 1-based across all sections, with 0 for idle or no section. With two lead-in
// entries, the second main entry has sectionPosition 1 and gives 2 + 1 + 1 = 4. The positionIndex
// of the same entry is 3.
int Playlist::GetPositionLocked() {
    if (currentState == "idle") {
        return 0;
    }
    int L = (int)leadIn.size();
    int M = (int)mainPlaylist.size();
    if (currentEntries == &leadIn) {
        return sectionPosition + 1;
    }
    if (currentEntries == &mainPlaylist) {
        return L + sectionPosition + 1;
    }
    if (currentEntries == &leadOut) {
        return L + M + sectionPosition + 1;
    }
    return 0;
}

int Playlist::GetSize() {
    Lock lock(*this);
    return GetSizeLocked();
}

int Playlist::GetSizeLocked() {
    if (currentState == "idle") {
        return 0;
    }
    return (int)(leadIn.size() + mainPlaylist.size() + leadOut.size());
}

Json::Value Playlist::GetCurrentEntry() {
    Lock lock(*this);
    return GetCurrentEntryLocked();
}

// Gives a null JSON value when idle or when no entry is current.
Json::Value Playlist::GetCurrentEntryLocked() {
    PlaylistEntryBase* e = currentState == "idle" ? nullptr : CurrentEntry();
    return e ? e->GetConfig() : Json::Value();
}

Json::Value Playlist::GetMqttStatusJSON() {
    Lock lock(*this);
    Json::Value result;
    result["status"] = currentState;
    // Set in advance so that the key is an empty array, not missing, when nothing plays.
    result["activePlaylists"] = Json::Value(Json::arrayValue);
    PlaylistEntryBase* e = currentState == "idle" ? nullptr : CurrentEntry();
    if (e) {
        Json::Value pl;
        pl["name"] = name;
        pl["repeat"] = repeat;
        pl["description"] = desc;
        pl["currentItems"].append(e->GetMqttStatus());
        result["activePlaylists"].append(pl);
    }
    return result;
}

std::string Playlist::ReplaceMatches(std::string in) {
    LogDebug(VB_PLAYLIST, "In: '%s'\n", in.c_str());
    LogDebug(VB_PLAYLIST, "Out: '%s'\n", in.c_str());
    return in;
}

// The topic comes without its "playlist/" prefix. The caller must not hold the lock, since the
// operations called here take it themselves. Returns false for a topic it does not know.
bool Playlist::MQTTHandler(std::string topic, std::string payload) {
    LogDebug(VB_PLAYLIST, "Playlist::MQTTHandler('%s', '%s') while playing '%s'\n", topic.c_str(),
             payload.c_str(), name.c_str());
    // A payload that is not a number gives 0; the value is used only by the repeat and position
    // topics.
    int value = atoi(payload.c_str());
    if (topic == "ALLPLAYLISTS/stop/now") {
        StopNow(1);
        return true;
    }
    if (topic == "ALLPLAYLISTS/stop/graceful") {
        StopGracefully(1, 0);
        return true;
    }
    if (topic == "ALLPLAYLISTS/stop/afterloop") {
        StopGracefully(1, 1);
        return true;
    }
    size_t slash = topic.find('/');
    if (slash == std::string::npos) {
        LogWarn(VB_PLAYLIST, "Ignoring Invalid playlist topic: playlist/%s\n", topic.c_str());
        return false;
    }
    // Only the part from the first slash on is compared, so "Show/next" and "Other/next" both act
    // on this playlist, whatever its name. The deprecated topics end in "/set", which matches none
    // of the tails, so they are compared as a whole.
    std::string tail = topic.substr(slash);
    if (tail == "/next") {
        NextItem();
    } else if (tail == "/prev") {
        PrevItem();
    } else if (tail == "/repeat") {
        SetRepeat(value);
    } else if (tail == "/startPosition") {
        SetPosition(value);
    } else if (tail == "/stop/now") {
        StopNow(1);
    } else if (tail == "/stop/graceful") {
        StopGracefully(1, 0);
    } else if (tail == "/stop/afterloop") {
        StopGracefully(1, 1);
    } else if (topic == "name/set" || topic == "repeat/set" || topic == "sectionPosition/set") {
        LogInfo(VB_PLAYLIST, "playlist/%s is deprecated and will be removed in a future release\n",
                topic.c_str());
        if (topic == "name/set") {
            // Starts the named playlist with the section position and repeat setting of the
            // current one.
            Play(payload.c_str(), sectionPosition, repeat, -1, -1);
        } else if (topic == "repeat/set") {
            SetRepeat(value);
        } else {
            SetPosition(value);
        }
    } else {
        LogWarn(VB_PLAYLIST, "Ignoring Invalid playlist topic: playlist/%s\n", topic.c_str());
        return false;
    }
    return true;
}

// Subtracts the lengths in turn until the rest falls inside an entry. With lengths 5000, 0 and
// 3000, ms = 6000 leaves 1000 after the first, skips the second and returns position 2 with ms =
// 1000. A time exactly at an entry's end belongs to the next one with a length: 5000 gives
// position 2 and offset 0.
int Playlist::FindPosForMS(uint64_t& ms) {
    Lock lock(*this);
    for (auto* section : {&leadIn, &mainPlaylist, &leadOut}) {
        for (auto* entry : *section) {
            const uint64_t length = entry->GetLengthInMS();
            if (!length) {
                continue;
            }
            if (ms < length) {
                return entry->positionIndex;
            }
            // Can't wrap below zero, because ms is at least length at this point.
            ms -= length;
        }
    }
    ms = 0;
    return -1;
}

void Playlist::GetFilenamesForPos(int position, std::string& sequenceName,
                                  std::string& mediaName) {
    Lock lock(*this);
    for (auto* section : {&leadIn, &mainPlaylist, &leadOut}) {
        for (auto* entry : *section) {
            // Matches the number given at load, not the place in the vector, so the position from
            // FindPosForMS() can be passed straight in.
            if (entry->positionIndex != position) {
                continue;
            }
            GetFilenames(entry, sequenceName, mediaName);
            return;
        }
    }
}
