#include "MultiSync.h"

#include "log.h"

MultiSync MultiSync::INSTANCE;
MultiSync* multiSync = &MultiSync::INSTANCE;

namespace {
void probe(MultiSync& ms, const char* what, const std::string& file, int frame, float seconds) {
    if (ms.packetProbe) {
        ms.packetProbe(what, file, frame, seconds);
    }
}
} // namespace

void MultiSync::SendSeqOpenPacket(const std::string& filename) {
    LogDebug(VB_SYNC, "SendSeqOpenPacket('%s')\n", filename.c_str());
    probe(*this, "open", filename, 0, 0.0f);
}

void MultiSync::SendSeqSyncStartPacket(const std::string& filename) {
    LogDebug(VB_SYNC, "SendSeqSyncStartPacket('%s')\n", filename.c_str());
    probe(*this, "start", filename, 0, 0.0f);
}

void MultiSync::SendSeqSyncStopPacket(const std::string& filename) {
    LogDebug(VB_SYNC, "SendSeqSyncStopPacket(%s)\n", filename.c_str());
    probe(*this, "stop", filename, 0, 0.0f);
}

void MultiSync::SendSeqSyncPacket(const std::string& filename, int frame, float seconds) {
    probe(*this, "sync", filename, frame, seconds);
}

void MultiSync::SendBlankingDataPacket() {
    LogDebug(VB_SYNC, "SendBlankingDataPacket()\n");
    probe(*this, "blank", "", 0, 0.0f);
}
