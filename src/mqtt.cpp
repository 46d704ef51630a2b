#include "mqtt.h"

#include "log.h"

MosquittoClient* mqtt = nullptr;

MosquittoClient::MosquittoClient(const std::string& h, int p, const std::string& pre)
    : host(h), port(p), prefix(pre) {
    LogDebug(VB_CONTROL, "MosquittoClient::MosquittoClient('%s', %d, '%s')\n", host.c_str(), port,
             prefix.c_str());
}

MosquittoClient::~MosquittoClient() {}

bool MosquittoClient::Init(const std::string&, const std::string&, const std::string&) {
    // No broker connection is built in yet, so there is nothing to start.
    LogErr(VB_CONTROL, "MQTT client is not available; not connecting to %s:%d\n", host.c_str(),
           port);
    return false;
}

bool MosquittoClient::Publish(const std::string&, const std::string&) {
    return false;
}

bool MosquittoClient::Publish(const std::string&, int) {
    return false;
}

void MosquittoClient::RegisterCallback(const std::string&) {}

void MosquittoClient::RemoveCallback(const std::string&) {}

void MosquittoClient::PrepareForShutdown() {}

bool MosquittoClient::IsConnected() const {
    return false;
}

bool MosquittoClient::CacheCheckMessage(const std::string&, const std::string&) {
    return false;
}
