// All settings of the server: the key table, the configuration file, the
// reader and writer tables, and the remembered configuration error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/exception.h"
#include "foundation/object.h"
#include "foundation/string.h"

// One of the nine item keys whose values are held as Integer, Boolean or String.
struct ConfigItem {
    ConfigItem(const char* name, Object* value) : name(name), value(value) {}
    ConfigItem(const ConfigItem& other);
    String name;
    std::unique_ptr<Object> value;
    bool unset = true;  // until the file gives the key a value or a check confirms it
};

// How it may be used from several threads: a Config is never changed once it
// is the active one. Readers take the active configuration with
// Config::current() and keep the snapshot for as long as they need consistent
// values; Config::reload builds a new Config (a copy of the active one), runs
// its steps on the copy and publishes it in one atomic swap, so a reader never
// sees a half-done reload. Only one reload runs at a time.
class Config {
public:
    static constexpr int kMaxDevices = 10;
    static constexpr int kMaxItems = 100;

    // Reads LyrserverConfig (or /etc/Lyrserver/config), sets every default and
    // loads the file; a load failure is kept in `error`, never thrown.
    Config();
    // The same with an explicit configuration file path (tests).
    explicit Config(const char* configFilePath);
    Config(const Config& other);
    Config& operator=(const Config&) = delete;

    // The active configuration. The first call builds it from the environment.
    static std::shared_ptr<const Config> current();
    // Makes `next` the active configuration and tells the log its filters.
    static void publish(std::shared_ptr<Config> next);

    // --- Items -----------------------------------------------------------
    // Inserts an item in byte order of names; throws "<name> already exists".
    int addItem(ConfigItem* item);
    // Binary search; -1 when absent.
    int findItem(const char* name) const;
    // Throws "<name> does not exist".
    int indexOf(const char* name) const;
    // Typed accessors; throw "<name> does not exist" or "invalid item in ...".
    String getActiveValue(const char* name) const;
    int32_t getActiveInt(const char* name) const;
    bool getActiveBoolean(const char* name) const;
    const ConfigItem& item(int index) const { return *items[index]; }
    ConfigItem& item(int index) { return *items[index]; }
    int itemCount() const { return static_cast<int>(items.size()); }

    // --- File format -----------------------------------------------------
    // Creates missing default files, reads and applies the file; throws the
    // first line's error ("error in FILE: line N: ...") or "can't open configFile %s".
    void load();
    // Applies one key/value pair; throws the bare reason ("unknown symbol", ...).
    void set(const char* key, const char* value);
    // Splits a line into key and value (each at most 1023 characters).
    static void splitLine(const char* line, char* key, char* value);
    // Appends the entries of a device list value; throws "invalid value".
    static void parseDeviceList(const char* value, String* table, int32_t& count);

    // --- Generated files and page ------------------------------------------
    void writeSettings();
    void createConfigFile();
    void createGreetingFile();
    void createWaitForCDFile();
    // The configuration page (HTML); built in pageText.
    const String& configPage();

    // --- Fields, in the order of the key table ---------------------------
    String cdrecordVersion{"cdrecord"};
    String configDir;
    String configFile;
    std::optional<Exception> error;
    String mkisofsVersion{"mkisofs"};
    int32_t readerCount = 0;
    int32_t writerCount = 0;
    String pageText;
    bool html = false;
    String readerIds[kMaxDevices];
    String writerTypes[kMaxDevices];
    String accountsFile;
    bool anonymousUse = true;
    bool burnProof = false;
    bool cdrdao = false;
    String cdrdaoArgs{"--source-driver generic-mmc-raw --driver generic-mmc"};
    String cdrdaoPath{"cdrdao"};
    String cdrecordArgs;
    String readerDevices[kMaxDevices];
    bool copySupport = true;
    String debug;
    String defaultFilesDir{"/etc/Lyrserver/default_files"};
    int32_t defaultSpeed = 4;
    int32_t writerDVDplusRW[kMaxDevices] = {};
    bool ejectOnDone = true;
    bool ejectOnReservation = true;
    std::optional<String> eMailOnError;
    bool exportArchive = true;
    String exportDir{"/etc/Lyrserver/export"};
    int32_t gid = 0;
    String group{"cdwriter"};
    String homeDir{"/home/Lyrserver"};
    String imageFiles[kMaxDevices];
    bool imageOnTheFly = true;
    String greetingFile;
    bool laser = true;
    String logDir{"/var/log/Lyrserver"};
    std::optional<String> logoURL;
    int32_t logLevel = 1;
    int32_t maxCopies = 10;
    int32_t maxMBytesInSpoolDir = 1600;
    int32_t maxMBytesPerSession = 800;
    int32_t maxOpenConnections = 10;
    int32_t maxOpenSessions = 0;  // 0: "auto", computed by the reload
    int32_t maxSpeed = 8;
    String mkisofsArgs;
    String mkisofsPath{"mkisofs"};
    bool MP3decoding = true;
    String mpg123Version;
    String mpg123Path{"mpg123"};
    String organization{"unknown"};
    String readerRawDevices[kMaxDevices];
    bool removeSessions = false;
    int32_t reservedMBytes = 10;
    String rtboostPath{LYR_TOOL_DIR "/rtboost"};
    bool showUsers = true;
    String spoolDir{"/var/spool/Lyrserver"};
    uint16_t statusPortNo = 0;
    int32_t uid = 0;
    String user{"cdwriter"};
    bool verify = true;
    String verifyPath{LYR_TOOL_DIR "/Duveroror"};
    int32_t waitForCD = 10;
    String waitForCDFile;
    String writerDevices[kMaxDevices];
    String writerRawDevices[kMaxDevices];

private:
    void construct(const char* configFilePath);
    std::vector<std::unique_ptr<ConfigItem>> items;  // sorted by name, byte order
};

// Values of the on/off and Integer item syntaxes; throw "invalid boolean" or
// "invalid integer <text>".
bool parseBoolean(const char* text);
int32_t parseInteger(const char* text);
