#pragma once
/*
 * Twinkly entries of the UDP output (type 8): a light set with an HTTP
 * interface for control and UDP port 7777 for real-time frames.
 *
 * When output starts the entry logs in to the device (login, verify, then
 * the "rt" mode) and keeps the authentication token; every frame it sends
 * its channels in fragments of at most 900 bytes, each behind a 12-byte
 * header that carries the first 8 bytes of the decoded token; when output
 * stops it switches the device off and forgets the token. The log-in is
 * repeated every 576,000 frames (8 hours at 20 frames a second). A failed
 * log-in is tried again once a minute, not every frame: the HTTP calls block
 * the channel-output thread for up to their time-outs.
 *
 * The token is a secret of the device: it is sent in the "X-Auth-Token"
 * header and never written to the log.
 */

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/uio.h>

#include "UDPOutput.h"

constexpr uint16_t kTwinklyPort = 7777;
constexpr size_t kTwinklyHeaderSize = 12;
constexpr int kTwinklyMaxData = 900;      // channels per fragment
constexpr int kTwinklyMaxFragments = 256; // the fragment number is one byte
constexpr unsigned kTwinklyReloginFrames = 576000;
constexpr int64_t kTwinklyLoginRetryMS = 60 * 1000;

class TwinklyOutputData : public UDPOutputData {
public:
    // No network traffic. Counts below 1 or above 256 fragments are refused:
    // the entry is disabled with a user warning.
    explicit TwinklyOutputData(const Json::Value& config);
    virtual ~TwinklyOutputData();

    virtual bool IsPingable() override;
    // Channel-output thread; may run the log-in (blocking, see above).
    virtual void PrepareData(unsigned char* channelData, UDPOutputMessages& messages) override;
    virtual void DumpConfig() override;
    // Channel-output thread, blocking: log in / switch off.
    virtual void StartingOutput() override;
    virtual void StoppingOutput() override;
    virtual std::string GetOutputTypeString() const override;

    // One HTTP exchange with the device: the answer parsed as JSON, or null
    // when the transfer failed (logged).
    Json::Value callRestAPI(bool post, const std::string& path, const std::string& body);

    int packetCount = 0;
    struct sockaddr_in destination;
    std::vector<struct iovec> iovecs; // two per fragment: header, data
    std::vector<std::array<uint8_t, kTwinklyHeaderSize>> headers;
    std::string authToken; // empty while not logged in
    unsigned int frameCounter = 0; // frames prepared since the last successful log-in
    // After a failed log-in, the next one is due at this steady-clock time
    // (milliseconds); tests move it.
    bool loginFailed = false;
    int64_t loginRetryAtMS = 0;

private:
    // Login, verify, rt; true when a token was obtained.
    bool login();

    // The decoded token's first bytes, written into the headers by the next
    // PrepareData: a worker may still be sending the previous frame from them.
    std::array<uint8_t, 8> tokenBytes{};
    size_t tokenLength = 0;
    bool tokenPending = false;
};
