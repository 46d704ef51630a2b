#pragma once
/*
 * The generic UDP output: a run of channels to one UDP destination, in a
 * datagram whose layout the user writes as a template of tokens ("tokens"):
 * fixed bytes, the channel or pixel count in one or two bytes, and the
 * channel data itself, which may appear more than once.
 *
 * The output sends nothing by itself. At Init it builds an entry from its
 * configuration and hands it to the one UDP output (UDPOutput::INSTANCE,
 * which owns it from then on); that output prepares, sends, de-duplicates
 * and pings it with its own entries. A destination whose last octet is 255
 * goes through the UDP output's broadcast socket and is never pinged.
 */

#include <cstdint>
#include <string>
#include <vector>

#include <sys/uio.h>

#include "ChannelOutput.h"
#include "UDPOutput.h"

class GenericUDPOutputData : public UDPOutputData {
public:
    // A destination that is neither a dotted address nor a resolvable name,
    // a "port" outside 1-65535 and a template whose datagram would exceed
    // the largest UDP payload disable the entry with a user warning.
    explicit GenericUDPOutputData(const Json::Value& config);
    virtual ~GenericUDPOutputData();

    virtual bool IsPingable() override;
    virtual void PrepareData(unsigned char* channelData, UDPOutputMessages& messages) override;
    virtual void DumpConfig() override;
    virtual std::string GetOutputTypeString() const override;

    // Cuts `tokens` into the datagram's pieces for `channels` channels: fixed
    // pieces, and an empty piece (its index in `dataIndexes`) wherever the
    // channel data goes.
    static void ParseTemplate(const std::string& tokens, int channels,
                              std::vector<std::vector<uint8_t>>& segments,
                              std::vector<int>& dataIndexes);

    int port = 0;
    bool broadcast = false;
    std::string tokens;
    struct sockaddr_in destination;
    std::vector<int> dataIndexes;
    std::vector<struct iovec> iovecs; // one per segment, in template order
    std::vector<std::vector<uint8_t>> segments;
};

class GenericUDPOutput : public ChannelOutput {
public:
    GenericUDPOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~GenericUDPOutput();

    // Main thread, after the UDP output's Init. Hands the entry to the UDP
    // output; without one (or with a disabled one) logs and warns why
    // nothing will be sent, and still succeeds.
    virtual int Init(Json::Value config) override;
    virtual int Close() override;
    // Sends nothing: the UDP output sends the entry.
    virtual int SendData(unsigned char* channelData) override;
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
};
