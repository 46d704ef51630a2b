#pragma once
/*
 * A compiled regular expression (ECMAScript grammar), built from its
 * pattern for the caller's use and released with the object. Callers keep
 * the object for as long as they use the expression.
 */

#include <memory>
#include <regex>
#include <string>

class RegExCache {
public:
    explicit RegExCache(const std::string& pattern);

    // Null when the pattern does not compile (logged).
    std::regex* regex;

private:
    std::unique_ptr<std::regex> compiled;
};
