/*
 * Sends one web request and stays the current entry until it has ended. StartPlaying() fills in
 * the keywords and starts the transfer, Process() polls it, and Finished() logs the outcome and
 * ends the entry. A failed request is logged and finishes the entry just like a successful one, so
 * it does not hold up the playlist.
 */
#include "PlaylistEntryURL.h"

#include "log.h"

namespace {
// A web hook's answer only goes to the debug log; more is not kept.
constexpr size_t kMaxAnswerBytes = 1024 * 1024;
// An int because printf's ".*" precision takes one.
constexpr int kLoggedAnswerBytes = 256;

std::string textOf(const Json::Value& config, const char* key) {
    return config.isMember(key) && config[key].isString() ? config[key].asString() : "";
}
} // namespace

PlaylistEntryURL::PlaylistEntryURL(Playlist* pl, PlaylistEntryBase* p) : PlaylistEntryBase(pl, p) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryURL::PlaylistEntryURL()\n");
    type = "url";
}

PlaylistEntryURL::~PlaylistEntryURL() {}

bool PlaylistEntryURL::Init(Json::Value& config) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryURL::Init()\n");
    method = textOf(config, "method");
    url = textOf(config, "url");
    // Records only that "data" is present; a value that is not a string is sent as an empty body.
    hasData = config.isMember("data");
    data = textOf(config, "data");
    return PlaylistEntryBase::Init(config);
}

bool PlaylistEntryURL::StartPlaying() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryURL::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return false;
    }
    // Keywords are replaced on every start and the stored url and data stay untouched, so a
    // repeated entry gets fresh values.
    std::string target = ReplaceMatches(url);
    std::string body = hasData ? ReplaceMatches(data) : std::string();
    PlaylistHttpTransfer::Limits limits;
    limits.connectSeconds = 2;
    limits.totalSeconds = 30;
    limits.maxBody = kMaxAnswerBytes;
    if (!transfer.Start(target, method == "POST", body, limits)) {
        FinishPlay();
        return false;
    }
    PlaylistEntryBase::StartPlaying();
    // Start() already polls once, so the request may be over here. Finished() has to follow the
    // base StartPlaying(), or the entry would be finished before it was started.
    if (!transfer.Active()) { // answered at once
        Finished();
    }
    return true;
}

int PlaylistEntryURL::Process() {
    // Poll() also returns true when nothing is in flight, so the Active() test is what keeps
    // Finished() from running again on later passes.
    if (transfer.Active() && transfer.Poll()) {
        Finished();
    }
    return PlaylistEntryBase::Process();
}

void PlaylistEntryURL::Finished() {
    if (transfer.Succeeded()) {
        LogDebug(VB_PLAYLIST, "m_resp: %.*s\n", kLoggedAnswerBytes, transfer.Body().c_str());
    } else {
        LogErr(VB_PLAYLIST, "curl_easy_perform() failed: %s\n", transfer.Error().c_str());
    }
    FinishPlay();
}

int PlaylistEntryURL::Stop() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryURL::Stop()\n");
    // Leaves the transfer inactive, so a later Process() does not report the dropped request as
    // finished.
    transfer.Cancel();
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryURL::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(VB_PLAYLIST, "URL     : %s\n", url.c_str());
    LogDebug(VB_PLAYLIST, "Method  : %s\n", method.c_str());
}

Json::Value PlaylistEntryURL::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["url"] = url;
    result["method"] = method;
    return result;
}

std::string PlaylistEntryURL::ReplaceMatches(std::string in) {
    LogDebug(VB_PLAYLIST, "In: '%s'\n", in.c_str());
    std::string out = PlaylistEntryBase::ReplaceMatches(in);
    LogDebug(VB_PLAYLIST, "Out: '%s'\n", out.c_str());
    return out;
}
