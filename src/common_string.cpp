/*
 * Provides string helpers for trimming, comparing, changing case, splitting, replacing, filling in
 * %NAME% placeholders and cutting values out of XML or HTML text. The void functions, with
 * replaceStart and replaceEnd, change the string they are given; the rest leave the source text as
 * it is. Nothing is shared between calls. ReplaceKeywords works through ReplaceString, which
 * chooses between a single pass and repeated passes, and both tag readers trim what they cut out.
 * Searches compare bytes, so they are case-sensitive.
 */
#include "common.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "settings.h"

namespace {
constexpr const char* kWhiteSpace = " \t\n\v\f\r";
}

void TrimWhiteSpace(std::string& text) {
    size_t b = text.find_first_not_of(kWhiteSpace);
    // Empty or all-blank text has no first character to keep; without this exit substr would be
    // given npos and throw.
    if (b == std::string::npos) {
        text.clear();
        return;
    }
    size_t e = text.find_last_not_of(kWhiteSpace);
    // Both positions are inclusive, hence the + 1: "  ab " gives b = 2 and e = 3, so two
    // characters are kept.
    text = text.substr(b, e - b + 1);
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    // The size test must come first: with a suffix longer than the text the subtraction would wrap
    // and compare would throw. An empty suffix matches any text.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

void toUpper(std::string& text) {
    // std::toupper accepts only EOF and unsigned char values, so the lambda's parameter type keeps
    // bytes above 127 from arriving as negative numbers. toLower relies on the same.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return (char)std::toupper(c); });
}

void toLower(std::string& text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return (char)std::tolower(c); });
}

std::string toUpperCopy(const std::string& text) {
    std::string t = text;
    toUpper(t);
    return t;
}

std::string toLowerCopy(const std::string& text) {
    std::string t = text;
    toLower(t);
    return t;
}

std::string tail(const std::string& text, unsigned int count) {
    // Also keeps the subtraction below from wrapping. With count 5, "abc" comes back whole and
    // "abcdefg" gives "cdefg".
    if (text.size() <= count) {
        return text;
    }
    return text.substr(text.size() - count);
}

// Appends to out without clearing it. Empty pieces between separators are kept, but not one after
// the last separator: "a,,b," adds "a", "" and "b", and empty text adds nothing.
std::vector<std::string>& split(const std::string& text, char separator,
                                std::vector<std::string>& out) {
    size_t start = 0;
    while (start < text.size()) {
        size_t pos = text.find(separator, start);
        if (pos == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    return out;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    split(text, separator, out);
    return out;
}

// A separator inside quotes does not split: a,"b,c" gives a and b,c. Unlike split, the last field
// is added even when empty, so "a," gives two fields and empty text gives one.
std::vector<std::string> splitWithQuotes(const std::string& text, char separator) {
    std::vector<std::string> out;
    auto add = [&out](std::string field) {
        if (field.size() > 2 && (field.front() == '\'' || field.front() == '"') &&
            field.back() == field.front()) {
            field = field.substr(1, field.size() - 2);
        }
        out.push_back(field);
    };
    bool inQuotes = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\'' || c == '"') {
            inQuotes = !inQuotes;
        } else if (c == separator && !inQuotes) {
            add(text.substr(start, i - start));
            start = i + 1;
        }
    }
    add(text.substr(start));
    return out;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // An empty search text matches at every position, so the loop below would never end.
    if (from.empty()) {
        return;
    }
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Steps over the inserted text so that it is not searched again: replacing "a" with "aa"
        // in "a" stops at "aa".
        pos += to.size();
    }
}

void ReplaceString(std::string& text, const std::string& from, const std::string& to) {
    // A replacement that holds the search text would be found again for ever
    // (a playlist named "%PLAYLIST_NAME%"): replace each occurrence once then.
    if (from.empty() || to.find(from) != std::string::npos) {
        replaceAll(text, from, to);
        return;
    }
    // Otherwise search again from the start, so that an occurrence formed by a
    // replacement together with the text around it is replaced too. Such
    // rewriting can in rare texts grow without end, so the passes are bounded.
    constexpr size_t kMaxPasses = 100000;
    size_t pos;
    // Removing "ab" from "aabb" leaves "ab" after the first pass and nothing after the second;
    // replaceAll would stop at "ab". When the passes run out, the text stays as it is then.
    for (size_t pass = 0; pass < kMaxPasses && (pos = text.find(from)) != std::string::npos;
         ++pass) {
        text.replace(pos, from.size(), to);
    }
}

bool replaceStart(std::string& text, const std::string& prefix, const std::string& replacement) {
    if (!startsWith(text, prefix)) {
        return false;
    }
    text = replacement + text.substr(prefix.size());
    return true;
}

bool replaceEnd(std::string& text, const std::string& suffix, const std::string& replacement) {
    if (!endsWith(text, suffix)) {
        return false;
    }
    text = text.substr(0, text.size() - suffix.size()) + replacement;
    return true;
}

// Works on its own copy of the text. Keywords are applied in map order and the built-in ones last,
// so a value may itself hold a later placeholder, which is then filled too. Unknown placeholders
// stay in the text.
std::string ReplaceKeywords(std::string text, const std::map<std::string, std::string>& keywords) {
    for (const auto& kw : keywords) {
        ReplaceString(text, "%" + kw.first + "%", kw.second);
    }
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char buf[32];
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    ReplaceString(text, "%TIME%", buf);
    // tm_year counts from 1900 and tm_mon from 0, so a tm_mon of 2 prints as 03.
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    ReplaceString(text, "%DATE%", buf);
    ReplaceString(text, "%RIX_VERSION%", getRixVersionTriplet());
    ReplaceString(text, "%RIX_SOURCE_VERSION%", getRixVersion());
    ReplaceString(text, "%RIX_BRANCH%", getRixBranch());
    return text;
}

std::string getSimpleXMLTag(const std::string& document, const std::string& tag) {
    std::string open = "<" + tag + ">";
    std::string close = "</" + tag + ">";
    size_t o = document.find(open);
    size_t c = document.find(close);
    // Both searches take the first match in the document, so a closing tag ahead of the opening
    // one gives an empty result. The last test also keeps the unsigned length below from wrapping.
    if (o == std::string::npos || c == std::string::npos || c < o + open.size()) {
        return "";
    }
    // For "<a> 5 </a>" o is 0 and c is 6, so three characters from position 3 are taken, and
    // trimming leaves "5".
    std::string value = document.substr(o + open.size(), c - o - open.size());
    TrimWhiteSpace(value);
    return value;
}

std::string getSimpleHTMLTTag(const std::string& document, const std::string& marker,
                              const std::string& start, const std::string& end) {
    std::string rest = document;
    if (!marker.empty()) {
        size_t m = document.find(marker);
        if (m == std::string::npos) {
            return "";
        }
        rest = document.substr(m + marker.size());
    }
    size_t s = rest.find(start);
    if (s == std::string::npos) {
        return "";
    }
    std::string value = rest.substr(s + start.size());
    if (end.empty()) {
        return "";
    }
    size_t e = value.find(end);
    // When end is not found, the remaining text counts as the value only if start is empty;
    // otherwise the result is empty.
    if (e == std::string::npos) {
        if (!start.empty()) {
            return "";
        }
    } else {
        value = value.substr(0, e);
    }
    TrimWhiteSpace(value);
    replaceAll(value, "  ", " ");
    return value;
}
