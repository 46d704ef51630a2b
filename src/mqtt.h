#pragma once
/*
 * The daemon's connection to an MQTT broker, an event handler of the bus.
 * The global `mqtt` is null unless "MQTTHost" is set.
 */

#include <string>

#include "Events.h"

class MosquittoClient : public EventHandler {
public:
    MosquittoClient(const std::string& host, int port, const std::string& prefix);
    virtual ~MosquittoClient();

    // False when the client cannot be set up; the daemon then runs without MQTT.
    bool Init(const std::string& username, const std::string& password,
              const std::string& caFile);

    bool Publish(const std::string& topic, const std::string& payload) override;
    bool Publish(const std::string& topic, int value) override;
    void RegisterCallback(const std::string& topic) override;
    void RemoveCallback(const std::string& topic) override;
    void PrepareForShutdown() override;
    // Whether the broker connection is up.
    bool IsConnected() const;
    // Whether the last message received on `topic` equals `value`.
    bool CacheCheckMessage(const std::string& topic, const std::string& value);

private:
    std::string host;
    int port;
    std::string prefix;
};

extern MosquittoClient* mqtt;
