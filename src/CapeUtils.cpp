#include "CapeUtils.h"

#include "log.h"

CapeUtils CapeUtils::INSTANCE;

bool CapeUtils::getStringConfig(const std::string& name, Json::Value&) {
    // No board has been detected, so no configuration exists.
    LogDebug(VB_CHANNELOUT, "No string configuration '%s': no add-on board\n", name.c_str());
    return false;
}
