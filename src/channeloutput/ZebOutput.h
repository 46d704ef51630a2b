#pragma once
/*
 * The plain function table of the pixel daughterboard output. This build
 * drives no such board: the table reports itself as not configured.
 */

struct ChannelOutputTable {
    int (*maxChannels)(void* data);
    int (*open)(const char* config, void** data);
    int (*close)(void* data);
    int (*isConfigured)(void);
    int (*isActive)(void* data);
    int (*send)(void* data, const char* channelData, int channelCount);
    int (*startThread)(void* data);
    int (*stopThread)(void* data);
};

extern ChannelOutputTable ZebOutput;
