/*
 * Pastes overlay models and constant range fills over the channel data of an output frame, and
 * answers the HTTP requests that control them. Records from the JSON config become models owned by
 * a name map; enabling one puts it on the active list, which doOverlays walks before it writes the
 * fills. Effect updates run on a timed thread or right after a frame, as their return values ask.
 * activeCount ties this together: active models, fills and releases being held, with zero meaning
 * that frames pass untouched. Effects must stop before models are deleted, because the schedule
 * holds plain pointers.
 */
#include "overlays/PixelOverlay.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>

#include <Magick++.h>

#include "channeloutput/channeloutputthread.h"
#include "command.h"
#include "common.h"
#include "httpAPI.h"
#include "log.h"
#include "overlays/PixelOverlayCommands.h"
#include "overlays/PixelOverlayEffects.h"
#include "overlays/PixelOverlayModelFB.h"
#include "overlays/PixelOverlayModelSub.h"
#include "settings.h"

PixelOverlayManager PixelOverlayManager::INSTANCE;

namespace {

// A range fill or a model state change to nothing active keeps output
// running this long, so the channels' own values go out once more.
constexpr auto kReleaseHold = std::chrono::milliseconds(125);
// Just the upper bound of an idle sleep: a newly queued update wakes the effect thread at once
// through effectCondition.
constexpr auto kIdleEffectWait = std::chrono::seconds(1);
// The starting folder has depth 0, so fonts up to 16 levels below it are still found.
constexpr int kMaxFontFolderDepth = 16;
const char* const kFontFolders[] = {"/usr/share/fonts/truetype/", "/usr/local/share/fonts/"};
constexpr const char* kSuccess = "{ \"Status\": \"OK\", \"Message\": \"\"}";

using Response = std::shared_ptr<httpserver::http_response>;

Response text(int code, const std::string& body) {
    return std::make_shared<httpserver::string_response>(body, code, "text/plain");
}

Response json(const Json::Value& v) {
    return std::make_shared<httpserver::string_response>(SaveJsonToString(v), 200,
                                                         "application/json");
}

// The body is JSON text but goes out as text/plain, unlike the answers made by json().
Response success() {
    return text(200, kSuccess);
}

// An int32 from a JSON number (not a string, not out of range).
bool jsonInt(const Json::Value& v, int64_t& out) {
    // Whole doubles count too: 5.0 gives 5, while 5.5 is refused because it does not survive the
    // round trip through int64_t. On failure `out` keeps its value.
    if (v.isInt()) {
        out = v.asInt();
        return true;
    }
    if (v.isDouble() && v.asDouble() == (double)(int64_t)v.asDouble() &&
        v.asDouble() >= INT32_MIN && v.asDouble() <= INT32_MAX) {
        out = (int64_t)v.asDouble();
        return true;
    }
    return false;
}

// Refuses instead of clamping: 256 and -1 both fail and leave `out` alone, so the caller can
// answer with an error.
bool jsonByte(const Json::Value& v, int& out) {
    int64_t i = 0;
    if (!jsonInt(v, i) || i < 0 || i > 255) {
        return false;
    }
    out = (int)i;
    return true;
}

// {"RGB": [r, g, b]} with three bytes; `present` tells whether the key exists.
bool readRGB(const Json::Value& body, bool& present, int& r, int& g, int& b) {
    // Callers need `present` to tell a missing colour from a bad one: the fill command goes on to
    // "Value" when the key is missing, but answers 400 when it is there and wrong. A bad third
    // element leaves r and g already written, so the three results count only when the function
    // returns true.
    present = body.isObject() && body.isMember("RGB");
    if (!present) {
        return false;
    }
    const Json::Value& a = body["RGB"];
    return a.isArray() && a.size() == 3 && jsonByte(a[0], r) && jsonByte(a[1], g) &&
           jsonByte(a[2], b);
}

// `body` must be an object, since isMember throws on arrays and plain values; putModel checks that
// first. A missing key and a value of another type both give an empty string.
std::string jsonString(const Json::Value& body, const char* key) {
    return body.isMember(key) && body[key].isString() ? body[key].asString() : std::string();
}

// A value of the wrong kind falls back to `def` just as a missing one does: a FontSize sent as the
// string "20" becomes 18 in the text command.
int jsonIntOr(const Json::Value& body, const char* key, int def) {
    int64_t v = def;
    return body.isMember(key) && jsonInt(body[key], v) ? (int)v : def;
}

// Only a JSON true counts; the number 1 and the string "true" read as false.
bool jsonBool(const Json::Value& body, const char* key) {
    return body.isMember(key) && body[key].isBool() && body[key].asBool();
}

// The manager whose commands the registry holds (tests make more than one).
std::atomic<PixelOverlayManager*> lastRegistrar{nullptr};

// Linux refuses thread names longer than 15 characters; "OverlayEffects" has 14.
void nameThisThread(const char* n) {
    pthread_setname_np(pthread_self(), n);
}

} // namespace

// Starting the output is a replaceable hook, called when something is active; the callers skip it
// when it is empty.
PixelOverlayManager::PixelOverlayManager() : startOutput([] { StartChannelOutputThread(); }) {}

// The order matters: the effect thread is joined before the models it points to are deleted, and
// the commands go last.
PixelOverlayManager::~PixelOverlayManager() {
    StopEffectThread();
    deleteModels();
    std::lock_guard<std::mutex> l(commandsLock);
    // Commands still registered are ours only while no later manager
    // replaced them; replaced ones are no longer in the registry.
    const bool registered = lastRegistrar.load() == this;
    for (OverlayCommand* c : ownCommands) {
        if (registered) {
            CommandManager::INSTANCE.removeCommand(c);
        }
        // A command destructor that called forgetCommand here would lock commandsLock a second
        // time and change ownCommands under this loop; with the pointer cleared it has no manager
        // to call.
        c->manager = nullptr;
        delete c;
    }
    ownCommands.clear();
}

void PixelOverlayManager::Initialize() {
    loadModelMap();
    loadFonts();
}

// ---- models -----------------------------------------------------------------

void PixelOverlayManager::StopEffectThread() {
    {
        std::lock_guard<std::mutex> l(updateLock);
        // Changed under updateLock, so the effect thread cannot test the flag, miss the notify and
        // then go to sleep.
        effectThreadRunning = false;
        periodicUpdates.clear();
        nextFrameUpdates.clear();
        nextFrameCount = 0;
    }
    effectCondition.notify_all();
    // Joined without updateLock, which the thread needs in order to see the flag and leave. Once
    // joined the thread object is no longer joinable, and that is how addPeriodicUpdate knows to
    // start a new one.
    if (effectThread.joinable()) {
        effectThread.join();
    }
}

// Call StopEffectThread first. The active list is emptied before any model is freed, so doOverlays
// finds no pointer to a deleted one.
void PixelOverlayManager::deleteModels() {
    {
        std::lock_guard<std::mutex> l(overlayLock);
        // Takes off the models' share of the count and no more. Range fills keep theirs, so they
        // stay in force across a reload.
        activeCount -= (int32_t)activeModels.size();
        activeModels.clear();
        activeSubs = 0;
    }
    std::map<std::string, std::unique_ptr<PixelOverlayModel>> old;
    {
        std::lock_guard<std::mutex> l(modelsLock);
        old.swap(models);
        modelNames.clear();
    }
    // Deleted outside the lock: a model's destructor calls back into the
    // effect schedule.
    old.clear();
}

// Rebuilds the models from nothing: effects stop, old models go, a legacy file is converted, then
// the JSON records are added one by one. A missing or broken config leaves no models and keeps
// autoCreate as it was. A refused record does not stop the ones after it.
void PixelOverlayManager::loadModelMap() {
    LogDebug(VB_CHANNELOUT, "PixelOverlayManager::loadModelMap()\n");
    StopEffectThread();
    deleteModels();
    // Runs before the config file is looked for, so a freshly converted file is read in this same
    // call.
    ConvertCMMFileToJSON();

    const std::string path = getRixMediaDir(kConfigFile);
    if (!FileExists(path)) {
        return;
    }
    Json::Value root;
    if (!LoadJsonFromFile(path, root) || !root.isObject()) {
        LogErr(VB_CHANNELOUT, "Error parsing model-overlays.json.\n");
        return;
    }
    if (root.isMember("autoCreate") && root["autoCreate"].isBool()) {
        autoCreate = root["autoCreate"].asBool();
    }
    // A missing "models" key gives a null value here, which the isArray test passes over.
    const Json::Value& list = root["models"];
    if (list.isArray()) {
        for (const auto& record : list) {
            addModel(record);
        }
    }
}

// Turns lines of name, start, count, orientation, corner, strings and strands into records of the
// JSON config. "Tree,1,300,vertical,TL,2,1" becomes StartChannel 1, ChannelCount 300, StringCount
// 2 and StrandsPerString 1. Comment lines, lines with fewer than seven fields and lines whose
// start or count is not positive are dropped without a message.
void PixelOverlayManager::ConvertCMMFileToJSON() {
    const std::string path = getRixMediaDir(kLegacyFile);
    if (!FileExists(path)) {
        return;
    }
    LogDebug(VB_CHANNELOUT, "Loading Channel Memory Map data.\n");
    std::ifstream in(path);
    if (!in) {
        LogErr(VB_CHANNELOUT, "Could not open Channel Memory Map config file %s\n", path.c_str());
        return;
    }
    // Reads the leading number and ignores what follows it, so "12x" gives 12. The upper limit
    // keeps the later cast to int exact.
    auto positive = [](const std::string& s, long& out) {
        char* end = nullptr;
        out = strtol(s.c_str(), &end, 10);
        return end != s.c_str() && out > 0 && out <= INT32_MAX;
    };
    // Text without a number becomes 0, and values beyond the int range are clamped to its ends
    // instead of wrapping.
    auto number = [](const std::string& s) {
        long v = strtol(s.c_str(), nullptr, 10);
        return (int)std::max<long>(std::min<long>(v, INT32_MAX), INT32_MIN);
    };
    Json::Value root(Json::objectValue);
    root["models"] = Json::Value(Json::arrayValue);
    std::string line;
    while (std::getline(in, line)) {
        // getline leaves the carriage return of CRLF files on the line; without this an empty line
        // would not look empty, and the last field would carry it.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        auto f = split(line, ',');
        long start = 0, count = 0;
        if (f.size() < 7 || !positive(f[1], start) || !positive(f[2], count)) {
            continue;
        }
        Json::Value m;
        m["Name"] = f[0];
        m["StartChannel"] = (int)start;
        m["ChannelCount"] = (int)count;
        // Anything but the exact word "vertical" counts as horizontal.
        m["Orientation"] = f[3] == "vertical" ? "vertical" : "horizontal";
        m["StartCorner"] = f[4];
        m["StringCount"] = number(f[5]);
        m["StrandsPerString"] = number(f[6]);
        root["models"].append(m);
    }
    in.close();
    unlink(path.c_str());
    SaveJsonToFile(root, getRixMediaDir(kConfigFile), "\t");
}

// Checks the record, builds the class that its Type names and hands the model to the map; false
// means that nothing was added. The record is taken by value because a missing Type is filled in
// as "Channel".
bool PixelOverlayManager::addModel(Json::Value record) {
    std::string why;
    if (!PixelOverlayModel::CheckRecord(record, why)) {
        LogErr(VB_CHANNELOUT, "Overlay model refused: %s\n", why.c_str());
        return false;
    }
    if (!record.isMember("Type")) {
        record["Type"] = "Channel";
    }
    const std::string type = record["Type"].isString() ? record["Type"].asString() : "";
    std::string name = record["Name"].asString();
    // A slash would split the name in a request path. getModel makes the same change, so
    // "roof/left" and "roof_left" count as one name and the second record is refused.
    std::replace(name.begin(), name.end(), '/', '_');
    if (getModel(name)) {
        // Replacing would leave the old model in the active list and the
        // effect schedule; the first one stays.
        LogErr(VB_CHANNELOUT, "Overlay model '%s' exists already; record ignored\n",
               name.c_str());
        return false;
    }
    std::unique_ptr<PixelOverlayModel> model;
    if (type == "Channel") {
        model = std::make_unique<PixelOverlayModel>(record);
    } else if (type == "FB") {
        model = std::make_unique<PixelOverlayModelFB>(record);
    } else if (type == "Sub") {
        model = std::make_unique<PixelOverlayModelSub>(record, this);
    } else {
        return false;
    }
    // Set before the model enters the map, where other threads can find it.
    model->setManager(this);
    bool first = false;
    {
        std::lock_guard<std::mutex> l(modelsLock);
        // True whenever the map goes from empty to filled, so the commands are registered again on
        // a reload and not at all while there are no models. The registration itself waits until
        // modelsLock is free.
        first = models.empty();
        models[model->getName()] = std::move(model);
        modelNames.push_back(name);
    }
    if (first) {
        RegisterCommands();
    }
    return true;
}

bool PixelOverlayManager::addAutoOverlayModel(const std::string& name, unsigned startChannel,
                                              unsigned channelCount, unsigned channelsPerNode,
                                              const std::string& orientation,
                                              const std::string& startCorner,
                                              unsigned stringCount, unsigned strandsPerString) {
    Json::Value r;
    r["Name"] = name;
    r["Type"] = "Channel";
    // The argument counts channels from 0 and the record from 1, so 0 becomes 1. Widening before
    // the addition keeps the largest unsigned value from wrapping to 0.
    r["StartChannel"] = (Json::Int64)startChannel + 1;
    r["ChannelCount"] = (Json::UInt)channelCount;
    r["StringCount"] = (Json::UInt)stringCount;
    r["StrandsPerString"] = (Json::UInt)strandsPerString;
    r["Orientation"] = orientation;
    r["StartCorner"] = startCorner;
    r["ChannelCountPerNode"] = (Json::UInt)channelsPerNode;
    r["autoCreated"] = true;
    return addModel(r);
}

// The map keeps the ownership, so the pointer is good only until deleteModels runs. Null means
// that no model has this name.
PixelOverlayModel* PixelOverlayManager::getModel(const std::string& n) {
    std::string key = n;
    std::replace(key.begin(), key.end(), '/', '_');
    std::lock_guard<std::mutex> l(modelsLock);
    auto it = models.find(key);
    return it == models.end() ? nullptr : it->second.get();
}

// Returns a copy in the order the models were added. Callers can therefore loop over it and call
// getModel, which takes the same lock.
std::vector<std::string> PixelOverlayManager::getModelNames() {
    std::lock_guard<std::mutex> l(modelsLock);
    return modelNames;
}

// The commands are noted in ownCommands so that the destructor can free them, and lastRegistrar
// tells it whether the registry still holds this manager's set. commandsLock is released before
// addCommand, because a replaced command that calls forgetCommand needs it.
void PixelOverlayManager::RegisterCommands() {
    std::vector<OverlayCommand*> made = {
        new EnableOverlayCommand(this), new FillOverlayCommand(this),
        new TextOverlayCommand(this), new ClearOverlayCommand(this),
        new ApplyEffectOverlayCommand(this)};
    {
        std::lock_guard<std::mutex> l(commandsLock);
        ownCommands.insert(ownCommands.end(), made.begin(), made.end());
    }
    lastRegistrar = this;
    for (OverlayCommand* c : made) {
        CommandManager::INSTANCE.addCommand(c);
    }
}

// Drops the pointer without deleting the command, so that the destructor does not free a command
// that is already gone.
void PixelOverlayManager::forgetCommand(OverlayCommand* command) {
    std::lock_guard<std::mutex> l(commandsLock);
    ownCommands.erase(std::remove(ownCommands.begin(), ownCommands.end(), command),
                      ownCommands.end());
}

// ---- the frame ----------------------------------------------------------------

void PixelOverlayManager::modelStateChanged(PixelOverlayModel* model,
                                            const PixelOverlayState& oldState,
                                            const PixelOverlayState& newState) {
    const bool wasOn = oldState != PixelOverlayState::Disabled;
    const bool isOn = newState != PixelOverlayState::Disabled;
    // A change between two enabled states leaves the list alone, so a model keeps its place and is
    // not entered twice. A newly enabled model goes to the end and is pasted after the others of
    // its kind.
    if (wasOn != isOn) {
        std::lock_guard<std::mutex> l(overlayLock);
        if (isOn) {
            activeModels.push_back(model);
            // Counting the active sub-models lets doOverlays skip its first pass when there are
            // none.
            activeSubs += model->isSub();
            ++activeCount;
        } else {
            auto it = std::find(activeModels.begin(), activeModels.end(), model);
            // The model may be off the list already, since deleteModels clears it first. Lowering
            // activeCount regardless would take the same model off twice.
            if (it != activeModels.end()) {
                activeModels.erase(it);
                activeSubs -= model->isSub();
                --activeCount;
            }
        }
    }
    // Called after overlayLock is released, and on every state change that leaves something
    // active, not just on the first.
    if (activeCount.load() > 0 && startOutput) {
        startOutput();
    }
}

void PixelOverlayManager::doOverlays(uint8_t* channels) {
    // The cheap way out for frames with nothing active, taken without a lock. Next-frame updates
    // are not run on such frames and stay queued.
    if (activeCount.load() == 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> l(overlayLock);
        // A model's pending shared-memory frame is taken just before the
        // model pastes; no model reads another's data, so this is the same
        // as taking all of them first. Sub-models go first, so plain models
        // cover them.
        auto paste = [&](PixelOverlayModel* m) {
            if (m->overlayBufferIsDirty()) {
                m->flushOverlayBuffer();
            }
            m->doOverlay(channels);
        };
        if (activeSubs) {
            for (PixelOverlayModel* m : activeModels) {
                if (m->isSub()) {
                    paste(m);
                }
            }
        }
        for (PixelOverlayModel* m : activeModels) {
            if (!m->isSub()) {
                paste(m);
            }
        }
        // Fills are written last and so cover the models, a later fill covering an earlier one.
        // `last` is included, hence the + 1: 0 to 9 writes 10 bytes. The low byte alone is used,
        // so a value of 300 writes 44.
        for (const RangeFill& f : rangeFills) {
            memset(channels + f.first, (uint8_t)(f.value & 0xFF), (size_t)(f.last - f.first + 1));
        }
    }
    // Runs after overlayLock is released: an update that switches a model on or off reaches
    // modelStateChanged, which takes that lock.
    runNextFrameUpdates();
}

// ---- effects ------------------------------------------------------------------

void PixelOverlayManager::schedule(uint64_t due, PixelOverlayModel* model) {
    // The caller must hold updateLock. The map is sorted by due time, so its first entry is the
    // next one to run, and models due in the same millisecond share an entry.
    periodicUpdates[due].push_back(model);
}

void PixelOverlayManager::runNextFrameUpdates() {
    // Read without the lock: most frames have no next-frame update, and an
    // update queued just now runs on the next frame.
    if (nextFrameCount.load() == 0) {
        return;
    }
    std::unique_lock<std::mutex> l(updateLock);
    // Kept apart until the loop has ended: an effect that asks for the next frame each time would
    // otherwise keep this loop going within one frame.
    std::list<PixelOverlayModel*> again;
    while (!nextFrameUpdates.empty()) {
        PixelOverlayModel* m = nextFrameUpdates.front();
        nextFrameUpdates.pop_front();
        // updateLock is free during the update, so an effect can add or remove schedule entries
        // without blocking itself.
        l.unlock();
        // A negative result asks for the next frame, zero for no further call, and a positive one
        // for a wait in milliseconds. The wait counts from now here: 50 at time 1000 is due at
        // 1050.
        const int32_t r = m->updateRunningEffects();
        l.lock();
        // An effect that wants more gets it, by the effect thread's rules.
        if (r < 0) {
            again.push_back(m);
        } else if (r > 0) {
            schedule((uint64_t)GetTimeMS() + (uint64_t)r, m);
        }
    }
    nextFrameUpdates.splice(nextFrameUpdates.end(), again);
    nextFrameCount = nextFrameUpdates.size();
    l.unlock();
    // A model scheduled above may be due before the entry the effect thread is sleeping for, so
    // the thread has to look again.
    effectCondition.notify_all();
}

void PixelOverlayManager::addPeriodicUpdate(int delayMs, PixelOverlayModel* model) {
    {
        std::lock_guard<std::mutex> l(updateLock);
        // The thread starts with the first update, and anew after StopEffectThread has joined it.
        // It blocks on updateLock until this block ends, so it finds the update already queued.
        if (!effectThread.joinable()) {
            effectThreadRunning = true;
            effectThread = std::thread([this] {
                nameThisThread("OverlayEffects");
                doOverlayModelEffects();
            });
        }
        // A delay below 1 means after the next output frame, which runNextFrameUpdates serves;
        // longer ones belong to the effect thread.
        if (delayMs < 1) {
            nextFrameUpdates.push_back(model);
            nextFrameCount = nextFrameUpdates.size();
        } else {
            schedule((uint64_t)GetTimeMS() + (uint64_t)delayMs, model);
        }
    }
    effectCondition.notify_all();
}

// Takes the model out of both queues, wherever it is entered. Time entries left empty stay until
// doOverlayModelEffects clears them away.
void PixelOverlayManager::removePeriodicUpdate(PixelOverlayModel* model) {
    std::lock_guard<std::mutex> l(updateLock);
    for (auto& entry : periodicUpdates) {
        entry.second.remove(model);
    }
    nextFrameUpdates.remove(model);
    nextFrameCount = nextFrameUpdates.size();
}

// The effect thread's loop: it takes the entry with the earliest due time, sleeps until then and
// runs its models. After each sleep it starts over from the top, because the schedule may have
// changed meanwhile.
void PixelOverlayManager::doOverlayModelEffects() {
    std::unique_lock<std::mutex> l(updateLock);
    while (effectThreadRunning) {
        // Entries emptied by removePeriodicUpdate go first.
        while (!periodicUpdates.empty() && periodicUpdates.begin()->second.empty()) {
            periodicUpdates.erase(periodicUpdates.begin());
        }
        if (periodicUpdates.empty()) {
            effectCondition.wait_for(l, kIdleEffectWait);
            continue;
        }
        const uint64_t now = (uint64_t)GetTimeMS();
        const uint64_t due = periodicUpdates.begin()->first;
        if (due > now) {
            // Sleeps with updateLock released, at most 50 ms for an entry due at 1050 when it is
            // 1000. A notify can end the wait early, so the first entry is read again and not
            // assumed to be the same one.
            effectCondition.wait_for(l, std::chrono::milliseconds(due - now));
            continue;
        }
        std::list<PixelOverlayModel*> run;
        // The whole entry is taken out before the lock is dropped. Updates scheduled meanwhile
        // make entries of their own, and no iterator is held while others may change the map.
        run.swap(periodicUpdates.begin()->second);
        periodicUpdates.erase(periodicUpdates.begin());
        l.unlock();
        for (PixelOverlayModel* m : run) {
            const int32_t r = m->updateRunningEffects();
            // Locked per model and after its update, so effect code runs with the lock free. If a
            // stop came in meanwhile, nothing more is put into the queues that StopEffectThread
            // has just cleared.
            std::lock_guard<std::mutex> g(updateLock);
            if (!effectThreadRunning) {
                break;
            }
            // A negative result hands the effect over to the frame queue, and zero drops it. A
            // positive one adds to `due`: with 1000 and a result of 50 the next run is at 1050,
            // even if this update ended at 1030.
            if (r < 0) {
                nextFrameUpdates.push_back(m);
                nextFrameCount = nextFrameUpdates.size();
            } else if (r > 0) {
                // From the due time, not from now: a periodic effect keeps
                // its rhythm however long the update took.
                schedule(due + (uint64_t)r, m);
            }
        }
        l.lock();
    }
}

// ---- fonts and colours ----------------------------------------------------------

void PixelOverlayManager::loadFonts() {
    // Held for the whole scan, so a second caller waits and then finds the fonts loaded. The scan
    // is done once per manager; fonts installed later do not show up in it.
    std::lock_guard<std::mutex> l(fontLock);
    if (fontsLoaded) {
        return;
    }
    MagickLib::ExceptionInfo ex;
    MagickLib::GetExceptionInfo(&ex);
    for (const MagickLib::TypeInfo* t = MagickLib::GetTypeInfo("*", &ex); t; t = t->next) {
        if (t->name) {
            // An empty path marks a font known by name alone: isKnownFont and fontNames report it,
            // while mapFont and defaultFont treat it as having no file. The folder scan below may
            // still fill the path in.
            fonts[t->name] = "";
        }
    }
    MagickLib::DestroyExceptionInfo(&ex);
    for (const char* folder : kFontFolders) {
        searchFontFolder(folder, 0);
    }
    fontsLoaded = true;
}

// `folder` must end in a slash, because entry names are appended to it directly, and the caller
// must hold fontLock. A folder that cannot be opened is passed over without a message.
void PixelOverlayManager::searchFontFolder(const std::string& folder, int depth) {
    if (depth > kMaxFontFolderDepth) {
        return;
    }
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        return;
    }
    while (struct dirent* e = readdir(dir)) {
        const std::string entry = e->d_name;
        // Leaves out hidden entries and, above all, "." and "..", which would send the recursion
        // round in circles.
        if (entry.empty() || entry[0] == '.') {
            continue;
        }
        const std::string path = folder + entry;
        struct stat st;
        // lstat looks at the link and not at its target, so links are skipped. Following one that
        // points to a parent folder would repeat the scan down to the depth limit.
        if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            searchFontFolder(path + "/", depth + 1);
        } else if (S_ISREG(st.st_mode) && endsWith(entry, ".ttf")) {
            // Entered under the file name without its four-character ending: "DejaVuSans.ttf"
            // becomes "DejaVuSans". A file found later under the same name replaces the path.
            fonts[entry.substr(0, entry.size() - 4)] = path;
        }
    }
    closedir(dir);
}

// Gives the file of a font that has one; any other name comes back unchanged.
std::string PixelOverlayManager::mapFont(const std::string& n) {
    std::lock_guard<std::mutex> l(fontLock);
    auto it = fonts.find(n);
    if (it != fonts.end() && !it->second.empty()) {
        return it->second;
    }
    // Unknown names are not entered: the table stays what was found.
    return n;
}

bool PixelOverlayManager::isKnownFont(const std::string& n) {
    std::lock_guard<std::mutex> l(fontLock);
    return fonts.count(n) != 0;
}

// Prefers DejaVuSans, then takes the first entry of the table that has a file. Empty when no font
// has one.
std::string PixelOverlayManager::defaultFont() {
    std::lock_guard<std::mutex> l(fontLock);
    auto it = fonts.find("DejaVuSans");
    if (it != fonts.end() && !it->second.empty()) {
        return it->second;
    }
    for (const auto& f : fonts) {
        if (!f.second.empty()) {
            return f.second;
        }
    }
    return "";
}

std::vector<std::string> PixelOverlayManager::fontNames() {
    std::lock_guard<std::mutex> l(fontLock);
    std::vector<std::string> out;
    for (const auto& f : fonts) {
        out.push_back(f.first);
    }
    return out;
}

// Takes "#" with hex digits, a colour name or a number: "#FF0000", "red", "0xFF0000" and
// "16711680" all give 0xFF0000. Names must match exactly, so "Red" is unknown. Text that yields no
// number is logged and gives black.
uint32_t PixelOverlayManager::mapColor(const std::string& t) {
    if (!t.empty() && t[0] == '#') {
        char* end = nullptr;
        unsigned long v = strtoul(t.c_str() + 1, &end, 16);
        if (end != t.c_str() + 1) {
            return (uint32_t)v;
        }
    } else {
        static const std::map<std::string, uint32_t> kNames = {
            {"red", 0xFF0000},    {"green", 0x00FF00},   {"blue", 0x0000FF},
            {"yellow", 0xFFFF00}, {"black", 0x000000},   {"white", 0xFFFFFF},
            {"cyan", 0x00FFFF},   {"magenta", 0xFF00FF}, {"gray", 0x808080},
            {"grey", 0x808080}};
        auto it = kNames.find(t);
        if (it != kNames.end()) {
            return it->second;
        }
        char* end = nullptr;
        // Base 0 goes by the prefix: "0x10" is 16, but "010" is octal and gives 8.
        unsigned long v = strtoul(t.c_str(), &end, 0);
        if (end != t.c_str()) {
            return (uint32_t)v;
        }
    }
    LogWarn(VB_CHANNELOUT, "Unknown colour '%s', using black\n", t.c_str());
    return 0;
}

// ---- range fills --------------------------------------------------------------

void PixelOverlayManager::holdActive() {
    // While the count is raised, frames still count as active although nothing may be left to
    // paste. The caller is blocked for the whole hold and must not own overlayLock, or doOverlays
    // would wait as long.
    ++activeCount;
    std::this_thread::sleep_for(kReleaseHold);
    --activeCount;
}

// Both ends count from 0 and are included. A fill with exactly the same ends gets the new value in
// place and activeCount stays; any other range, even an overlapping one, becomes an entry of its
// own. False means a bad range or a full table.
bool PixelOverlayManager::setRangeFill(int first, int last, int value) {
    if (first < 0 || last < first || last >= (int)PixelOverlayModel::kMaxChannels) {
        return false;
    }
    bool found = false;
    {
        std::lock_guard<std::mutex> l(overlayLock);
        for (auto& f : rangeFills) {
            if (f.first == first && f.last == last) {
                f.value = value;
                found = true;
            }
        }
        if (!found) {
            if (rangeFills.size() >= kMaxRangeFills) {
                LogWarn(VB_CHANNELOUT, "Range fill %d-%d refused: %zu fills exist\n", first + 1,
                        last + 1, rangeFills.size());
                return false;
            }
            rangeFills.push_back({first, last, value});
            // Raised under the same lock as the insertion, so the count and the list stay in step
            // for whoever takes the lock next.
            ++activeCount;
        }
    }
    if (activeCount.load() > 0 && startOutput) {
        startOutput();
    }
    return true;
}

void PixelOverlayManager::deleteRangeFill(int first, int last) {
    // Remembered so that the hold follows a real change to nothing active; deleting an unknown
    // range while all is idle returns at once.
    const bool wasActive = activeCount.load() > 0;
    {
        std::lock_guard<std::mutex> l(overlayLock);
        for (auto it = rangeFills.begin(); it != rangeFills.end();) {
            // Both ends must match: deleting 0 to 4 does not cut a piece out of a fill from 0 to
            // 9.
            if (it->first == first && it->last == last) {
                it = rangeFills.erase(it);
                --activeCount;
            } else {
                ++it;
            }
        }
    }
    if (wasActive && activeCount.load() == 0) {
        holdActive();
    }
}

// Holds whenever nothing is active afterwards, even if there were no fills to delete, so the call
// then takes at least the hold time.
void PixelOverlayManager::deleteAllRangeFills() {
    {
        std::lock_guard<std::mutex> l(overlayLock);
        activeCount -= (int32_t)rangeFills.size();
        rangeFills.clear();
    }
    if (activeCount.load() == 0) {
        holdActive();
    }
}

// ---- HTTP -------------------------------------------------------------------------

Json::Value PixelOverlayManager::modelInfo(PixelOverlayModel* m) {
    Json::Value v;
    m->toJson(v);
    v["isActive"] = (int)m->getState().getState();
    const std::string effect = m->runningEffectName();
    v["effectRunning"] = !effect.empty();
    if (!effect.empty()) {
        v["effectName"] = effect;
        // Added while an effect runs; otherwise the answer has whatever toJson put there.
        v["isLocked"] = true;
    }
    v["width"] = m->getWidth();
    v["height"] = m->getHeight();
    return v;
}

// Serves the model list under "models" and the live state under "overlays". The two differ for
// unknown names: "models/x" answers 404, while "overlays/model/x" and unmatched "overlays" paths
// answer 200 with a JSON null.
Response PixelOverlayManager::render_GET(const httpserver::http_request& req) {
    LogRequest(req);
    const auto& p = req.get_path_pieces();
    const std::string c0 = p.empty() ? "" : p[0];
    LogDebug(VB_CHANNELOUT, "PixelOverlayManager::render_GET():   %s\n", c0.c_str());

    if (c0 == "models") {
        // Keeps the model commands of putModel from changing models while the list is being built.
        std::lock_guard<std::mutex> l(apiLock);
        if (p.size() == 1) {
            Json::Value out(Json::arrayValue);
            const bool simple = req.get_arg("simple") == "true";
            for (const auto& n : getModelNames()) {
                PixelOverlayModel* m = getModel(n);
                // The names are a copy, so a model may have gone since it was taken.
                if (!m) {
                    continue;
                }
                if (simple) {
                    out.append(m->getName());
                } else {
                    Json::Value r;
                    m->toJson(r);
                    out.append(r);
                }
            }
            return json(out);
        }
        PixelOverlayModel* m = getModel(p[1]);
        if (!m) {
            return text(404, "Model not found: " + p[1]);
        }
        Json::Value r;
        m->toJson(r);
        return json(r);
    }
    if (c0 != "overlays") {
        return text(404, "Not found: " + c0);
    }
    const std::string c1 = p.size() > 1 ? p[1] : "";
    if (c1 == "fonts" && p.size() == 2) {
        // Costs nothing after the first successful load; it is here for a request that comes
        // before Initialize has loaded the fonts.
        loadFonts();
        Json::Value out(Json::arrayValue);
        for (const auto& f : fontNames()) {
            out.append(f);
        }
        return json(out);
    }
    if (c1 == "settings" && p.size() == 2) {
        Json::Value out;
        out["autoCreate"] = isAutoCreate();
        return json(out);
    }
    if (c1 == "effects") {
        if (p.size() == 2) {
            Json::Value out(Json::arrayValue);
            for (const auto& e : PixelOverlayEffect::GetPixelOverlayEffects()) {
                out.append(e);
            }
            return json(out);
        }
        PixelOverlayEffect* e = PixelOverlayEffect::GetPixelOverlayEffect(p[2]);
        return json(e ? e->getDescription() : Json::Value());
    }
    if (c1 == "models" && p.size() == 2) {
        std::lock_guard<std::mutex> l(apiLock);
        Json::Value out(Json::arrayValue);
        for (const auto& n : getModelNames()) {
            if (PixelOverlayModel* m = getModel(n)) {
                out.append(modelInfo(m));
            }
        }
        return json(out);
    }
    if (c1 == "model" && p.size() >= 3) {
        std::lock_guard<std::mutex> l(apiLock);
        PixelOverlayModel* m = getModel(p[2]);
        if (p.size() == 3) {
            return json(m ? modelInfo(m) : Json::Value());
        }
        // Only "data" and "data/rle" match; any other ending falls through to the JSON null at the
        // end.
        if (m && p[3] == "data" && (p.size() == 4 || (p.size() == 5 && p[4] == "rle"))) {
            const bool rle = p.size() == 5;
            Json::Value out;
            out["data"] = Json::Value(Json::arrayValue);
            m->getDataJson(out["data"], rle);
            out["rle"] = rle;
            const bool running = m->isEffectRunning();
            out["isLocked"] = running;
            out["effectRunning"] = running;
            return json(out);
        }
        if (m && p[3] == "clear" && p.size() == 4) {
            m->clear();
            return success();
        }
    }
    return json(Json::Value());
}

bool PixelOverlayManager::writeConfigFile(const std::string& path, const std::string& body) {
    // A temporary file renamed over the old one: a reader never sees half a
    // file, and a link planted under the name is replaced, not followed.
    const std::string tmp = path + ".tmp";
    unlink(tmp.c_str());
    // O_EXCL makes the open fail if the name has come back since the unlink, so the descriptor is
    // sure to belong to a new file. O_CLOEXEC keeps it from programs started meanwhile.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (fd < 0) {
        return false;
    }
    // open() reduces the mode by the process's umask, so the wanted bits are set once more.
    fchmod(fd, 0664);
    const char* data = body.data();
    size_t left = body.size();
    bool ok = true;
    // write may take just part of the data or be interrupted by a signal, so the loop goes on from
    // where it stopped. An empty body skips it and gives an empty file.
    while (left > 0) {
        ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        left -= (size_t)n;
    }
    // The data is flushed before the rename, so that a power cut does not leave the new name on
    // unfinished contents. The calls stand before `&& ok` so that close runs even after an earlier
    // failure.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    // On any failure the old file stays as it was and the temporary one is removed.
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    SetFilePerms(path);
    return true;
}

// Stores the body as it came, without parsing it: "models" writes the JSON config and "models/raw"
// the legacy file that ConvertCMMFileToJSON reads. The running models do not change until
// loadModelMap runs again. The result of setting the flag is not looked at, so the answer speaks
// for the file alone.
Response PixelOverlayManager::render_POST(const httpserver::http_request& req) {
    LogRequest(req);
    const auto& p = req.get_path_pieces();
    std::string path;
    if (p.size() == 1 && p[0] == "models") {
        path = getRixMediaDir(kConfigFile);
    } else if (p.size() == 2 && p[0] == "models" && p[1] == "raw") {
        path = getRixMediaDir(kLegacyFile);
    } else {
        return text(404, "POST Not found " + req.get_path());
    }
    if (!writeConfigFile(path, req.get_content())) {
        LogErr(VB_CHANNELOUT, "Could not open Channel Memory Map config file %s\n", path.c_str());
        return text(500, "Could not open Channel Memory Map config file");
    }
    std::string answer;
    urlPut(restartFlagURL, "1", answer);
    return success();
}

Response PixelOverlayManager::render_PUT(const httpserver::http_request& req) {
    LogRequest(req);
    const auto& p = req.get_path_pieces();
    if (p.empty() || p[0] != "overlays") {
        return text(404, "PUT Not found " + req.get_path());
    }
    if (p.size() == 4 && p[1] == "model") {
        return putModel(req);
    }
    // Four pieces carry the value in the path, as in overlays/range/1-10/255; with three the body
    // holds it.
    if ((p.size() == 3 || p.size() == 4) && p[1] == "range") {
        return putRange(req);
    }
    return text(404, "PUT Not found " + req.get_path());
}

// Runs one command on one model, holding apiLock so that requests on models do not mix. Checks
// come before changes in each branch, so a refused request leaves the model as it was.
Response PixelOverlayManager::putModel(const httpserver::http_request& req) {
    const auto& p = req.get_path_pieces();
    const std::string& command = p[3];
    const std::string& bodyText = req.get_content();
    Json::Value body;
    // A body that does not parse is no error yet, because "mmap" needs none; the other commands
    // test `parsed` themselves.
    const bool parsed = LoadJsonFromString(bodyText, body) && body.isObject();
    const Response notFound = text(404, "PUT Not found " + req.get_path());
    const Response badValue = text(400, "Invalid value in " + bodyText);

    std::unique_lock<std::mutex> l(apiLock);
    PixelOverlayModel* m = getModel(p[2]);
    if (!m) {
        return text(404, "Model Not found " + p[2]);
    }
    if (command == "state") {
        if (!parsed) {
            return text(500, "Could not parse request " + bodyText);
        }
        if (!body.isMember("State")) {
            return text(500, "Invalid request " + bodyText);
        }
        int64_t st = -1;
        if (!jsonInt(body["State"], st) || st < 0 || st > 3) {
            return text(400, "State must be 0 to 3: " + bodyText);
        }
        m->setState(PixelOverlayState((int)st));
        return success();
    }
    if (command == "fill") {
        if (!parsed) {
            return notFound;
        }
        int r = 0, g = 0, b = 0;
        bool hasRGB = false;
        if (readRGB(body, hasRGB, r, g, b)) {
            m->fill(r, g, b);
            return success();
        }
        if (hasRGB) {
            return badValue;
        }
        if (!body.isMember("Value")) {
            return notFound;
        }
        int v = 0;
        if (!jsonByte(body["Value"], v)) {
            return badValue;
        }
        // A single value sets all three colours: 128 fills with 128, 128, 128.
        m->fill(v, v, v);
        return success();
    }
    if (command == "pixel") {
        int r = 0, g = 0, b = 0;
        bool hasRGB = false;
        if (!parsed) {
            return notFound;
        }
        // hasRGB splits the errors: no "RGB" key answers 404, while a malformed colour goes on to
        // the 400 below.
        const bool rgbOk = readRGB(body, hasRGB, r, g, b);
        if (!hasRGB) {
            return notFound;
        }
        int64_t x = -1, y = -1;
        // The position is compared as int64_t before it is cast, and runs from 0 to width - 1 and
        // height - 1. Missing keys and fractions are refused too.
        if (!rgbOk || !body.isMember("X") || !body.isMember("Y") || !jsonInt(body["X"], x) ||
            !jsonInt(body["Y"], y) || x < 0 || y < 0 || x >= m->getWidth() ||
            y >= m->getHeight()) {
            return text(400, "Pixel outside the model or invalid colour: " + bodyText);
        }
        m->setPixelValue((int)x, (int)y, r, g, b);
        return success();
    }
    if (command == "save") {
        if (!parsed || !body.isMember("File") || !body["File"].isString()) {
            return notFound;
        }
        if (!m->saveOverlayAsImage(body["File"].asString())) {
            return text(400, "Could not save image " + body["File"].asString());
        }
        return success();
    }
    if (command == "text") {
        if (!parsed || !body.isMember("Message") || !body["Message"].isString()) {
            return notFound;
        }
        // The command gets its arguments by position, so their order must stay. Left-out settings
        // become "false", an empty string, font size 18 or speed 10.
        std::vector<std::string> args = {
            m->getName(),
            jsonBool(body, "AutoEnable") ? "true" : "false",
            "Text",
            jsonString(body, "Color"),
            jsonString(body, "Font"),
            std::to_string(jsonIntOr(body, "FontSize", 18)),
            jsonBool(body, "AntiAlias") ? "true" : "false",
            jsonString(body, "Position"),
            std::to_string(jsonIntOr(body, "PixelsPerSecond", 10)),
            "0",
            body["Message"].asString()};
        // The effect command takes the lock itself.
        l.unlock();
        CommandManager::INSTANCE.run("Overlay Model Effect", args);
        return success();
    }
    if (command == "mmap") {
        if (!m->getOverlayBuffer()) {
            return text(500, "Could not create the overlay buffer of " + m->getName());
        }
        return success();
    }
    return text(404, "Model Command Not found " + command);
}

// Sets or deletes fills for the ranges in the path. The value, or "delete", comes from the fourth
// path piece or else from the JSON body. A body without a usable "Value", or with "delete" true,
// deletes the ranges.
Response PixelOverlayManager::putRange(const httpserver::http_request& req) {
    const auto& p = req.get_path_pieces();
    bool del = false;
    int value = 0;
    if (p.size() == 4) {
        if (p[3] == "delete") {
            del = true;
        } else {
            char* end = nullptr;
            errno = 0;
            long long v = strtoll(p[3].c_str(), &end, 10);
            // The whole piece must be one int32: "12x" and an empty piece are refused.
            if (end == p[3].c_str() || *end || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
                return text(400, "Invalid range value " + p[3]);
            }
            value = (int)v;
        }
    } else {
        Json::Value body;
        const bool parsed = LoadJsonFromString(req.get_content(), body) && body.isObject();
        int64_t v = 0;
        // Goes before the range text is read, so the range in the path does not matter here.
        if (parsed && jsonBool(body, "deleteAll")) {
            deleteAllRangeFills();
            return success();
        }
        if (parsed && !jsonBool(body, "delete") && body.isMember("Value") &&
            jsonInt(body["Value"], v)) {
            value = (int)v;
        } else {
            del = true;
        }
    }

    // The whole text is read before anything changes: a bad piece anywhere
    // leaves the fills as they were.
    struct Range {
        int64_t start, end;
    };
    std::vector<Range> ranges;
    const std::string& t = p[2];
    const char* s = t.c_str();
    const char* stop = s + t.size();
    auto number = [&](int64_t& out) {
        // strtoll by itself would skip leading white space; asking for a digit or a sign first
        // refuses it. On success `s` moves behind the number, which drives the loop below.
        if (s >= stop || !(isdigit((unsigned char)*s) || *s == '+' || *s == '-')) {
            return false;
        }
        char* end = nullptr;
        errno = 0;
        long long v = strtoll(s, &end, 10);
        if (end == s || errno == ERANGE || v > INT32_MAX || v < INT32_MIN) {
            return false;
        }
        s = end;
        out = v;
        return true;
    };
    // With "1-10", the first number stops at the "-", which is stepped over, and 10 becomes the
    // end. A lone "5" is the range from 5 to 5.
    while (s < stop) {
        int64_t start = 0, end = 0;
        if (!number(start)) {
            return text(400, "Invalid channel range " + t);
        }
        end = start;
        bool valid = true;
        if (s < stop && *s == '-') {
            ++s;
            if (!number(end)) {
                return text(400, "Invalid channel range " + t);
            }
            valid = end >= start;
        }
        // Tested ahead of `valid`, so an end that is too high refuses the whole request, while the
        // test below just drops a single range.
        if (end > PixelOverlayModel::kMaxChannels) {
            return text(400, "Channel range " + t + " ends past channel " +
                                 std::to_string(PixelOverlayModel::kMaxChannels));
        }
        // Backward ranges such as "10-5" and starts below 1 are left out without an error.
        if (valid && start > 0) {
            ranges.push_back({start, end});
        }
    }
    if (!del) {
        size_t fills = 0;
        {
            std::lock_guard<std::mutex> l(overlayLock);
            fills = rangeFills.size();
        }
        // Counts every range as a new fill, even one that would just update an existing entry.
        // Checking the sum first means a request that is too large changes nothing instead of
        // stopping halfway.
        if (fills + ranges.size() > kMaxRangeFills) {
            return text(400, "Too many channel range fills (at most " +
                                 std::to_string(kMaxRangeFills) + ")");
        }
    }
    for (const Range& r : ranges) {
        if (del) {
            // Requests count channels from 1 and fills from 0, so "1-10" becomes 0 to 9.
            deleteRangeFill((int)r.start - 1, (int)r.end - 1);
        } else {
            setRangeFill((int)r.start - 1, (int)r.end - 1, value);
        }
    }
    return success();
}
