#include "httpAPI.h"

#include "log.h"

// Serves nothing yet: no resources exist to register.

APIServer::APIServer() {}

APIServer::~APIServer() {}

void APIServer::Init() {
    LogDebug(VB_HTTP, "APIServer::Init()\n");
}
