/*
 * Supplies the behaviour that outputs inherit unless they override it: keeping the channel range,
 * reading the type and pins from the configuration, logging the settings, and frame hooks that do
 * nothing. Init ends in the virtual DumpConfig, so a subclass's dump runs from inside the base
 * Init. The legacy CSV line is built by a free function, which the member ConvertToCSV copies into
 * the caller's buffer.
 */
#include "ChannelOutput.h"

#include <cxxabi.h>

#include <cstring>
#include <memory>
#include <typeinfo>

#include "ChannelOutputPins.h"
#include "log.h"

namespace {
// A count of -1 in a configuration means "none".
constexpr uint32_t kNoChannels = 0xFFFFFFFFu;
} // namespace

ChannelOutput::ChannelOutput(unsigned int start, unsigned int count)
    : startChannel(start), channelCount(count) {}

ChannelOutput::~ChannelOutput() {
    LogDebug(VB_CHANNELOUT, "ChannelOutput::~ChannelOutput()\n");
}

// Because the class is polymorphic, typeid yields the most derived class, not ChannelOutput. A
// leading '*' is not part of the mangled name and would make demangling fail, so it is stepped
// over.
std::string ChannelOutput::GetOutputType() const {
    const char* mangled = typeid(*this).name();
    if (mangled[0] == '*') {
        ++mangled;
    }
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence free as the deleter. On failure it returns
    // null and the mangled name is used instead.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

int ChannelOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "ChannelOutput::Init(JSON)\n");
    outputType = config["type"].asString();
    // -1 arrives here as 0xFFFFFFFF; left alone, it would count as over four billion channels.
    if (channelCount == kNoChannels) {
        channelCount = 0;
    }
    if (config.isMember("base") && config["base"].isObject() && config["base"].isMember("gpios")) {
        ConfigureChannelOutputPins(config["base"]["gpios"]);
    }
    // Virtual call: a subclass must fill the fields its own dump prints before it calls this Init.
    DumpConfig();
    return 1;
}

int ChannelOutput::Close() {
    LogDebug(VB_CHANNELOUT, "ChannelOutput::Close()\n");
    return 1;
}

void ChannelOutput::PrepData(unsigned char*) {}

void ChannelOutput::StartingOutput() {}

void ChannelOutput::StoppingOutput() {}

void ChannelOutput::OverlayTestData(unsigned char*, int, float, int) {}

bool ChannelOutput::SupportsTesting() const {
    return false;
}

void ChannelOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "ChannelOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    Output Type      : %s\n", outputType.c_str());
    // The stored start is 0-based and is logged 1-based, so 0 shows as channel 1.
    LogDebug(VB_CHANNELOUT, "    Start Channel    : %u\n", startChannel + 1);
    LogDebug(VB_CHANNELOUT, "    Channel Count    : %u\n", channelCount);
}

// Four fixed fields come first, then every member again as name=value in getMemberNames order. An
// entry with type X, enabled 1 and startChannel 5 gives "1,X,5,1,enabled=1;startChannel=5;type=X",
// the fourth field being the default count. Arrays and objects become empty text, since asString
// would throw on them.
std::string ChannelOutputConfigToCSV(const Json::Value& config) {
    if (!config.isObject() || !config.isMember("type")) {
        return "";
    }
    auto text = [](const Json::Value& v) {
        return v.isConvertibleTo(Json::stringValue) ? v.asString() : std::string();
    };
    std::string line = config.isMember("enabled") ? text(config["enabled"]) : "0";
    line += "," + text(config["type"]);
    line += "," + (config.isMember("startChannel") ? text(config["startChannel"]) : "1");
    line += "," + (config.isMember("channelCount") ? text(config["channelCount"]) : "1");
    bool first = true;
    for (const auto& name : config.getMemberNames()) {
        line += first ? "," : ";";
        first = false;
        line += name + "=" + text(config[name]);
    }
    return line;
}

void ChannelOutput::ConvertToCSV(Json::Value config, char* out) {
    if (!out || !config.isMember("type")) {
        return;
    }
    std::string line = ChannelOutputConfigToCSV(config);
    // The extra byte copies the terminating zero.
    memcpy(out, line.c_str(), line.size() + 1);
}
