#include "JsonSink.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common.h"

namespace {

// The library writer's precision for reals: enough to read back the same
// double. Such a text is at most 24 characters; a 64-bit integer 20.
constexpr int kRealDigits = 17;
constexpr size_t kRealTextSize = 32;
constexpr size_t kIntegerTextSize = 24;

// Bytes the library writer does not copy as they are: quote, backslash,
// control characters (NUL among them) and every non-ASCII byte, which it
// writes as escapes.
struct EscapeTable {
    bool escaped[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 256; ++c) {
            escaped[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
        }
    }
};
constexpr EscapeTable kEscape;

bool plainText(const char* begin, const char* end) {
    for (const char* c = begin; c != end; ++c) {
        if (kEscape.escaped[(unsigned char)*c]) {
            return false;
        }
    }
    return true;
}

void appendQuoted(const char* begin, const char* end, std::string& out) {
    if (plainText(begin, end)) {
        // Nearly every status text: no escape, so no temporary string.
        out += '"';
        out.append(begin, (size_t)(end - begin));
        out += '"';
    } else if (memchr(begin, '\0', (size_t)(end - begin))) {
        // The library's conversion of a C string would stop at the NUL;
        // its writer escapes it.
        out += SaveJsonToString(Json::Value(std::string(begin, end)), "");
    } else {
        out += Json::valueToQuotedString(begin);
    }
}

void appendQuoted(const std::string& text, std::string& out) {
    appendQuoted(text.data(), text.data() + text.size(), out);
}

// A real as the library writes it: printf's "%.17g" in the C locale (which
// the library gets from snprintf, with a comma of the locale made a point),
// a decimal point or exponent always present ("3.0"). The conversion of the
// C++ library makes the same digits without the formatted-output machinery.
void appendReal(double value, std::string& out) {
    if (!std::isfinite(value)) {
        out += Json::valueToString(value);
        return;
    }
    char buf[kRealTextSize];
    auto r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::general,
                           kRealDigits);
    if (r.ec != std::errc()) {
        out += Json::valueToString(value);
        return;
    }
    const size_t n = (size_t)(r.ptr - buf);
    out.append(buf, n);
    if (!memchr(buf, '.', n) && !memchr(buf, 'e', n)) {
        out += ".0";
    }
}

template <typename T>
void appendInteger(T value, std::string& out) {
    char buf[kIntegerTextSize];
    auto r = std::to_chars(buf, buf + sizeof(buf), value);
    out.append(buf, (size_t)(r.ptr - buf));
}

} // namespace

void AppendCompactJson(const Json::Value& value, std::string& out) {
    switch (value.type()) {
    case Json::nullValue:
        out += "null";
        return;
    case Json::intValue:
        appendInteger(value.asLargestInt(), out);
        return;
    case Json::uintValue:
        appendInteger(value.asLargestUInt(), out);
        return;
    case Json::realValue:
        appendReal(value.asDouble(), out);
        return;
    case Json::booleanValue:
        out += value.asBool() ? "true" : "false";
        return;
    case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (!value.getString(&begin, &end) || !begin) {
            out += "\"\"";
            return;
        }
        appendQuoted(begin, end, out);
        return;
    }
    case Json::arrayValue: {
        out += '[';
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            if (i) {
                out += ',';
            }
            AppendCompactJson(value[i], out);
        }
        out += ']';
        return;
    }
    case Json::objectValue: {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) {
                out += ',';
            }
            first = false;
            const char* end = nullptr;
            const char* begin = it.memberName(&end);
            appendQuoted(begin, end, out);
            out += ':';
            AppendCompactJson(*it, out);
        }
        out += '}';
        return;
    }
    }
}

// ---- into a tree ----------------------------------------------------------------

JsonTreeSink::JsonTreeSink(Json::Value& root) {
    if (!root.isObject()) {
        root = Json::Value(Json::objectValue);
    }
    open.push_back(&root);
}

Json::Value& JsonTreeSink::at(const char* key) {
    return (*open.back())[Json::StaticString(key)];
}

void JsonTreeSink::Text(const char* key, const std::string& value) {
    at(key) = value;
}

void JsonTreeSink::Fixed(const char* key, const char* literal) {
    at(key) = Json::StaticString(literal);
}

void JsonTreeSink::Int(const char* key, int64_t value) {
    at(key) = (Json::Int64)value;
}

void JsonTreeSink::Real(const char* key, double value) {
    at(key) = value;
}

void JsonTreeSink::Bool(const char* key, bool value) {
    at(key) = value;
}

void JsonTreeSink::Tree(const char* key, const Json::Value& value) {
    at(key) = value;
}

void JsonTreeSink::BeginObject(const char* key) {
    Json::Value& v = at(key);
    v = Json::Value(Json::objectValue);
    open.push_back(&v);
}

void JsonTreeSink::EndObject() {
    if (open.size() > 1) {
        open.pop_back();
    }
}

void JsonTreeSink::Remove(const char* key) {
    open.back()->removeMember(key);
}

// ---- into text ------------------------------------------------------------------

JsonTextSink::JsonTextSink(size_t expected) {
    out.reserve(expected);
    out += '{';
    hasKeys.push_back(0);
}

void JsonTextSink::key(const char* name) {
    if (hasKeys.back()) {
        out += ',';
    }
    hasKeys.back() = 1;
    appendQuoted(name, name + strlen(name), out);
    out += ':';
}

void JsonTextSink::Text(const char* name, const std::string& value) {
    key(name);
    appendQuoted(value, out);
}

void JsonTextSink::Fixed(const char* name, const char* literal) {
    key(name);
    appendQuoted(literal, literal + strlen(literal), out);
}

void JsonTextSink::Int(const char* name, int64_t value) {
    key(name);
    appendInteger(value, out);
}

void JsonTextSink::Real(const char* name, double value) {
    key(name);
    appendReal(value, out);
}

void JsonTextSink::Bool(const char* name, bool value) {
    key(name);
    out += value ? "true" : "false";
}

void JsonTextSink::Tree(const char* name, const Json::Value& value) {
    key(name);
    AppendCompactJson(value, out);
}

void JsonTextSink::BeginObject(const char* name) {
    key(name);
    out += '{';
    hasKeys.push_back(0);
}

void JsonTextSink::EndObject() {
    if (hasKeys.size() > 1) {
        out += '}';
        hasKeys.pop_back();
    }
}

void JsonTextSink::Remove(const char*) {}

std::string JsonTextSink::Finish() {
    out.append(hasKeys.size(), '}');
    std::string text = std::move(out);
    // Ready for another object.
    out = "{";
    hasKeys.assign(1, 0);
    return text;
}
