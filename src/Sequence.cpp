#include "Sequence.h"

#include <cstring>

#include "log.h"

Sequence* sequence = nullptr;

Sequence::Sequence() {
    memset(seqData, 0, sizeof(seqData));
    seqData[RIX_MAX_CHANNELS + 4] = 255;
}

Sequence::~Sequence() {}

void Sequence::SendBlankingData() {
    LogDebug(VB_SEQUENCE, "SendBlankingData()\n");
    // Channels only: the spare bytes keep their fixed values.
    memset(seqData, 0, RIX_MAX_CHANNELS);
}

bool Sequence::hasBridgeData() const {
    return false;
}
