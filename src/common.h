#pragma once
/*
 * Common utilities of the daemon, its plug-ins and tools: clocks, files,
 * dates, interfaces (common.cpp); JSON, HTTP client and base64
 * (common_json.cpp); strings and keyword replacement (common_string.cpp).
 *
 * Every function may be called from any thread unless it says otherwise.
 * Every time value comes from the wall clock, so a change of the system time
 * moves what is computed from it.
 */

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <json/json.h>

// ---- clocks -----------------------------------------------------------------
int64_t GetTime();       // wall-clock microseconds since the epoch
int64_t GetTimeMicros(); // the same
int64_t GetTimeMS();     // wall-clock milliseconds since the epoch

// ---- files ------------------------------------------------------------------
bool DirectoryExists(const char* path);
bool DirectoryExists(const std::string& path);
bool FileExists(const char* path);
bool FileExists(const std::string& path);
bool Touch(const std::string& path);
// 0775 for a directory, 0664 for a file, owner "rix" when that user exists.
// Failures are ignored; always true.
bool SetFilePerms(const std::string& path, bool isDirectory = false);
bool SetFilePerms(const char* path, bool isDirectory = false);
std::string GetFileExtension(const std::string& path);
std::string GetFileContents(const std::string& path);
bool PutFileContents(const std::string& path, const std::string& contents);
// Replaces a path by "<name>-<host>.<ext>" or "<name>_<host>.<ext>" when one exists.
bool CheckForHostSpecificFile(const std::string& host, std::string& path);
// The same into a caller's buffer, which must have room for the host name and
// one more character beyond the path.
bool CheckForHostSpecificFile(const char* host, char* path);
// A relative name that stays inside the folder it is looked up in: not
// empty, not absolute, no ".." component, no NUL byte. Names from files,
// commands, HTTP and MQTT go through it before they become paths.
bool IsSafeRelativeName(const std::string& name);

// ---- dates and durations ----------------------------------------------------
int DateStrToInt(const char* text);
int GetCurrentDateInt(int dayOffset = 0);
// Inclusive; a start or end below 10000 has no year, below 100 no month.
bool DateInRange(int date, int start, int end);
bool DateInRange(time_t when, int start, int end);
bool CurrentDateInRange(int start, int end);
std::string secondsToTime(int seconds);
// Days from 1970-01-01 to a civil date of the proleptic Gregorian calendar,
// and back (month 1-12, day 1-31); no time zone is involved.
long DaysFromCivil(long year, int month, int day);
void CivilFromDays(long days, int& year, int& month, int& day);
std::string GetTimeStr(const std::string& format);
// The same text of an already broken-down local time: callers that render
// several texts of one moment convert it once.
std::string GetTimeStr(const std::string& format, const struct tm& when);
std::string GetDateStr(const std::string& format);

// ---- network interfaces -----------------------------------------------------
// Buffers of at least 16 bytes, each may be null. Always 0.
int GetInterfaceAddress(const char* interface, char* ip, char* netmask, char* gateway);
// Returns a process-wide buffer: calls must not overlap.
const char* FindInterfaceForIP(const char* ip);

uint8_t ReverseBitsInByte(uint8_t value);

// The words thread-creation errors are reported with ("Insufficient
// Resources", "Invalid settings", "Invalid Permissions", else the system's).
const char* ThreadCreateErrorText(int code);

// Names the calling thread, so that `top -H` and the logs tell threads
// apart. The kernel keeps 15 characters; a longer name is cut. A failure is
// logged at debug level only: the thread works the same without a name.
void SetThreadName(const std::string& name);

// ---- daemon stop and restart ------------------------------------------------
// The one way any part of the system asks the daemon to stop (false) or to
// stop and start again (true). Any thread may call it; it hands the flag to
// the registered handler and does nothing while none is registered (the main
// loop registers its handler when it starts). Not for signal handlers.
void ShutdownRIXD(bool restart);
// Replaces the previous handler; an empty handler unregisters.
void RegisterShutdownHandler(const std::function<void(bool)>& handler);
// Closes every open descriptor from 3 up to the descriptor limit, so that a
// program started by exec inherits none of ours. Returns how many it closed.
int CloseOpenFiles();

// ---- JSON -------------------------------------------------------------------
bool LoadJsonFromString(const std::string& text, Json::Value& out);
Json::Value LoadJsonFromString(const std::string& text);
bool LoadJsonFromFile(const std::string& path, Json::Value& out);
bool LoadJsonFromFile(const char* path, Json::Value& out);
Json::Value LoadJsonFromFile(const std::string& path);
// An empty indentation gives one line; "\t" or two spaces give readable text.
std::string SaveJsonToString(const Json::Value& value, const std::string& indentation = "");
bool SaveJsonToString(const Json::Value& value, std::string& out,
                      const std::string& indentation = "");
bool SaveJsonToFile(const Json::Value& value, const std::string& path,
                    const std::string& indentation = "\t");
void MergeJsonValues(Json::Value& target, const Json::Value& source);

// ---- HTTP client (blocking) -------------------------------------------------
// True when the transfer completed, whatever the HTTP status; the caller
// reads the response text. Connect time-out 2 s, whole transfer timeoutSeconds.
bool urlHelper(const std::string& method, const std::string& url, const std::string& body,
               std::string& response, unsigned int timeoutSeconds = 30);
bool urlHelper(const std::string& method, const std::string& url, std::string& response,
               unsigned int timeoutSeconds = 30);
bool urlGet(const std::string& url, std::string& response);
bool urlPost(const std::string& url, const std::string& body, std::string& response);
bool urlPut(const std::string& url, const std::string& body, std::string& response);
bool urlDelete(const std::string& url, const std::string& body, std::string& response);
bool urlDelete(const std::string& url, std::string& response);
size_t urlWriteData(void* data, size_t size, size_t count, std::string* response);

// ---- base64 -----------------------------------------------------------------
std::string base64Encode(const unsigned char* bytes, size_t length);
std::vector<unsigned char> base64Decode(const std::string& text);

// ---- strings ----------------------------------------------------------------
void TrimWhiteSpace(std::string& text);
bool startsWith(const std::string& text, const std::string& prefix);
bool endsWith(const std::string& text, const std::string& suffix);
bool contains(const std::string& text, const std::string& part);
void toUpper(std::string& text);
void toLower(std::string& text);
std::string toUpperCopy(const std::string& text);
std::string toLowerCopy(const std::string& text);
std::string tail(const std::string& text, unsigned int count);
std::vector<std::string> split(const std::string& text, char separator);
std::vector<std::string>& split(const std::string& text, char separator,
                                std::vector<std::string>& out);
std::vector<std::string> splitWithQuotes(const std::string& text, char separator);
void replaceAll(std::string& text, const std::string& from, const std::string& to);
void ReplaceString(std::string& text, const std::string& from, const std::string& to);
bool replaceStart(std::string& text, const std::string& prefix, const std::string& replacement);
bool replaceEnd(std::string& text, const std::string& suffix, const std::string& replacement);
std::string ReplaceKeywords(std::string text, const std::map<std::string, std::string>& keywords);
std::string getSimpleXMLTag(const std::string& document, const std::string& tag);
std::string getSimpleHTMLTTag(const std::string& document, const std::string& marker,
                              const std::string& start, const std::string& end);
