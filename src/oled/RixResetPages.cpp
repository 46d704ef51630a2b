/*
 * Fills two list pages over HTTP. The statistics page asks the daemon for its counters when shown
 * and on each iteration, and turns the JSON answer into fixed columns that replace its lines. The
 * reset page keeps its state in the menu text itself: a '*' as first character marks an area as
 * chosen, and after a confirming prompt the marked lines become one comma-separated request to the
 * web interface. The parent page then becomes current, whatever the reply was.
 */
#include "RixResetPages.h"

#include <jsoncpp/json/json.h>

#include <cstdio>
#include <utility>

#include "OledHttp.h"
#include "common.h"

namespace {
constexpr long kRequestTimeoutMs = 10000;
constexpr size_t kFirstArea = 4;
constexpr size_t kMaxUniverses = 1024;  // lines kept from one answer

// A number or a string from an answer, as text; anything else is absent.
std::string AsText(const Json::Value& v, const char* key) {
    if (!v.isObject() || !v.isMember(key)) {
        return "";
    }
    const Json::Value& x = v[key];
    if (x.isString() || x.isIntegral()) {
        return x.asString();
    }
    return "";
}

// Widens only: a field already past the column is kept whole and pushes what follows to the right.
void PadTo(std::string& s, size_t width) {
    if (s.size() < width) {
        s.append(width - s.size(), ' ');
    }
}

// Each token ends in a comma so that chosen areas can simply be joined; performReset drops the
// last one. The names must match the menu lines after their two marker characters.
const std::pair<const char*, const char*> kAreaTokens[] = {
    {"Networking", "networking,"}, {"Configuration", "config,"}, {"Outputs", "channeloutputs,"},
    {"Settings", "settings,"},     {"Sequences", "sequences,"}, {"Media", "media,"},
    {"Playlists", "playlists,"},   {"Schedule", "schedule,"},
};
}  // namespace

BridgeStatsPage::BridgeStatsPage(OLEDPage* parent, const std::string& rixd)
    : ListOLEDPage("Bridge Stats", {}, parent), rixd(rixd) {
    autoDelete = true;
}

bool BridgeStatsPage::refresh() {
    Json::Value stats;
    if (!LoadJsonFromString(OledHttpRequest("GET", rixd + "/rixd/e131stats", "", kRequestTimeoutMs), stats)) {
        return false;
    }
    std::vector<std::string> fresh{"Univ    Pckts  Err"};
    if (stats.isObject() && stats.isMember("universes") && stats["universes"].isArray()) {
        for (const auto& u : stats["universes"]) {
            // The heading counts as a line, so the loop stops at 1025 lines: the heading and 1024
            // universes.
            if (fresh.size() > kMaxUniverses) {
                break;
            }
            if (!u.isObject()) {
                continue;
            }
            std::string line = AsText(u, "id") + ":";
            PadTo(line, 8);
            line += AsText(u, "packetsReceived");
            PadTo(line, 15);
            line += AsText(u, "errors");
            fresh.push_back(line);
        }
    }
    // Replaced only after a good answer, so a failed request leaves the earlier figures on show.
    lines = fresh;
    display();
    return true;
}

bool BridgeStatsPage::doIteration(bool& displayOn) {
    (void)displayOn;
    refresh();
    return false;
}

void BridgeStatsPage::displaying() {
    topLine = 0;
    if (!refresh()) {
        display();
    }
}

ResetPage::ResetPage(OLEDPage* parent, const std::string& webui)
    : MenuOLEDPage("Reset RIX",
                   {"Perform Reset", "Back", "-------------", "All", "  Networking", "  Configuration",
                    "  Outputs", "  Settings", "  Sequences", "  Media", "  Playlists", "  Schedule"},
                   parent),
      webui(webui) {
    autoDelete = true;
}

bool ResetPage::itemSelected(const std::string& item) {
    if (item == "Back") {
        SetCurrentPage(parent);
    } else if (item == "Perform Reset") {
        auto* prompt = new PromptOLEDPage("Reset RIX?", "Reset RIX?", "", {"No", "Yes"},
                                          [this](const std::string& choice) {
                                              if (choice == "Yes") {
                                                  performReset();
                                              } else if (choice == "No") {
                                                  SetCurrentPage(parent);
                                              }
                                          });
        prompt->autoDelete = true;
        SetCurrentPage(prompt);
    } else if (!item.empty() && item[0] == '-') {
        // the divider
    } else if (item == "All") {
        // Only sets marks, so choosing All twice does not clear them. Starting at kFirstArea
        // leaves the three commands and the divider alone.
        for (size_t i = kFirstArea; i < lines.size(); ++i) {
            lines[i][0] = '*';
        }
        display();
    } else {
        for (auto& l : lines) {
            if (l == item && !l.empty()) {
                l[0] = l[0] == ' ' ? '*' : ' ';
            }
        }
        display();
    }
    return true;
}

void ResetPage::performReset() {
    printf("Performing reset\n");
    std::string tokens;
    // With "* Networking" and "* Outputs" marked, tokens becomes "networking,channeloutputs," and
    // loses its last comma below. With nothing marked no request is sent.
    for (size_t i = kFirstArea; i < lines.size(); ++i) {
        if (lines[i].size() < 3 || lines[i][0] != '*') {
            continue;
        }
        std::string name = lines[i].substr(2);
        for (const auto& [area, token] : kAreaTokens) {
            if (name == area) {
                tokens += token;
            }
        }
    }
    if (!tokens.empty()) {
        tokens.pop_back();
        std::string reply =
            OledHttpRequest("GET", webui + "/resetConfig.php?areas=" + tokens, "", kRequestTimeoutMs);
        printf("%s\n", reply.c_str());
    }
    SetCurrentPage(parent);
}
