// Fuzz target for MultiSync control packets: every parser on arbitrary
// datagrams of at most one receive buffer, and what a parser accepted is
// built again (where a builder exists) without writing past the send
// buffer. Built with libFuzzer (clang), see scripts/fuzz-multisync.sh.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "MultiSyncPacket.h"

using namespace multisync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size > kMaxDatagram) {
        size = kMaxDatagram;
    }
    // An exact-size copy, so reading one byte past the datagram is caught.
    std::vector<uint8_t> datagram(input, input + size);
    const uint8_t* data = datagram.data();
    if (CheckHeader(data, size) != HeaderCheck::Ok) {
        return 0;
    }
    uint8_t out[kSendBufferSize];
    SyncPacket sync;
    if (ParseSyncPacket(data, size, sync)) {
        BuildSyncPacket(out, sync.action, sync.fileType, sync.frameNumber, sync.secondsElapsed,
                        sync.filename);
        IsPlainSyncName(sync.filename);
    }
    PingPacket ping;
    if (ParsePingPacket(data, size, ping)) {
        BuildPingPacket(out, ping);
    }
    PluginPacket plugin;
    if (ParsePluginPacket(data, size, plugin)) {
        BuildPluginPacket(out, plugin.name, plugin.data, plugin.length);
    }
    RixCommandPacket command;
    if (ParseRixCommandPacket(data, size, command)) {
        BuildRixCommandPacket(out, command.hosts, command.command, command.args);
    }
    std::string text;
    ParseCommandPacket(data, size, text);
    return 0;
}
