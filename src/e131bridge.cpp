#include "e131bridge.h"

#include "log.h"

// Opens no input sockets yet, so nothing is added to the map.

void Bridge_Initialize(std::map<int, std::function<bool(int)>>&) {
    LogExcess(VB_E131BRIDGE, "Bridge_Initialize()\n");
}

void Bridge_Shutdown() {}

bool HasBridgeData() {
    return false;
}

Json::Value GetE131UniverseBytesReceived() {
    return Json::Value(Json::objectValue);
}

void ResetBytesReceived() {}
