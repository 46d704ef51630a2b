/*
 * Compiles the pattern once, in the constructor; the public pointer borrows from the owning one
 * and stays null if compiling throws.
 */
#include "RegExCache.h"

#include "log.h"

RegExCache::RegExCache(const std::string& pattern) : regex(nullptr) {
    try {
        compiled.reset(new std::regex(pattern, std::regex::ECMAScript));
        regex = compiled.get();
    } catch (const std::regex_error& e) {
        LogErr(VB_GENERAL, "Invalid regular expression '%s': %s\n", pattern.c_str(), e.what());
    }
}
