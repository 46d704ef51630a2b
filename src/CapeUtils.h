#pragma once
/*
 * The add-on board (cape): its EEPROM image, the installation of what the
 * image carries, and the board's string configurations.
 *
 * Every image is untrusted input: it has no signature, so each length is
 * checked against the image and each file it carries stays inside the
 * temporary directory it is unpacked into. Diagnostics go to standard
 * output.
 */

#include <map>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

class CapeInfo {
public:
    explicit CapeInfo(bool readOnly);
    ~CapeInfo();
    CapeInfo(const CapeInfo&) = delete;
    CapeInfo& operator=(const CapeInfo&) = delete;

    bool hasFile(const std::string& path) const { return files.count(path) != 0; }
    const std::vector<uint8_t>& getFile(const std::string& path) const;

    // Old string configuration ("type:subType") to board name; its rows
    // come with the board images, so it starts empty.
    static std::map<std::string, std::string>& upgradeMap();

    // Parses `image` into name, version, serial number and records and
    // writes the file records below `tempDir`. Public for tests and the
    // fuzz target.
    bool parseImage(const std::string& image);

    bool readOnly;
    int i2cBus = 2;
    std::string eepromFile;
    std::string tempDir;
    std::string name;
    std::string version;
    std::string serialNumber;
    std::map<std::string, std::vector<std::string>> records;
    std::map<std::string, std::vector<uint8_t>> files;

    // Test hooks: build without discovery, run the steps one by one.
    struct NoDiscovery {};
    CapeInfo(bool readOnly, NoDiscovery);
    void findCapeEEPROM();
    void parseEEPROM();
    void processEEPROM();
    void loadFiles();
    bool makeTempDir();
    void removeTempDir();

private:
    std::string mapV5Config(const std::string& path);
    bool writeRecordFile(const std::string& relPath, const uint8_t* data, size_t len);
    void unpackArchive(int type, const std::string& relPath);
    void cleanTempTree();
    void processSettings(const Json::Value& info, const std::set<std::string>& removes,
                         std::vector<std::string>& lines, bool& changed);
    void processBootConfig(const Json::Value& bootConfig);
    void processCopies(const Json::Value& info);
    void processDefaults();
    void processStrings();
};

class CapeUtils {
public:
    static CapeUtils INSTANCE;
    ~CapeUtils();

    CapeInfo* initCapeInfo(bool readOnly);
    // 0 when no board image was found, 1 otherwise.
    int initCape(bool readOnly);
    bool hasFile(const std::string& path);
    std::vector<uint8_t> getFile(const std::string& path);
    // False when the board has no string configuration of that name.
    bool getStringConfig(const std::string& name, Json::Value& out);

    // Tests: forget the record so the next call builds it again.
    void reset();

private:
    CapeInfo* info = nullptr;
};

// Whether `text` (a "defaultSettings" value, module name, ...) has the
// safe form the installation requires. Exposed for tests.
bool CapeSafeModuleName(const std::string& text);
bool CapeSafeSettingName(const std::string& text);
bool CapeSafeSettingValue(const std::string& text);
bool CapeSafeI2CDevice(const std::string& text);
