#pragma once
#include <string>

// One request to the local web interface or daemon: plain HTTP only
// (redirects too), at most 256 KiB of answer kept, a total time-out.
// Blocks the caller for at most the time-out. The answer body; empty on any
// failure (logged).
std::string OledHttpRequest(const std::string& method, const std::string& url,
                            const std::string& body, long timeoutMs);
