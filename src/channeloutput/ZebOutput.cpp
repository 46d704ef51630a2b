/*
 * Fills a function table with nulls, except isConfigured, which returns 0.
 */
#include "ZebOutput.h"

namespace {
int notConfigured() {
    return 0;
}
} // namespace

ChannelOutputTable ZebOutput = {nullptr, nullptr, nullptr, notConfigured,
                                nullptr, nullptr, nullptr, nullptr};
