// All settings of the server (their keys, defaults and listing are the rows
// of config/settings.cc), the configuration file, the reader and writer
// tables, and the remembered configuration error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "foundation/exception.h"
#include "foundation/object.h"
#include "foundation/string.h"

class AccountLimits;

// The value of an item: an Integer, a Boolean or a String, held by value, so
// that copying an item copies its value whatever its kind. It is read through
// the Object interface (instanceOf, toString) and replaced by assigning a
// new heap value of one of the three kinds.
class ItemValue {
  public:
    // Takes over value, which must be an Integer, Boolean or String.
    explicit ItemValue(Object* value);
    ItemValue& operator=(std::unique_ptr<Object> value);

    const Object* get() const;
    const Object* operator->() const { return get(); }
    const Object& operator*() const { return *get(); }

  private:
    static std::variant<Integer, Boolean, String> take(std::unique_ptr<Object> value);
    std::variant<Integer, Boolean, String> value_;
};

// One of the item keys (the item rows of the settings table) whose values are
// held as Integer, Boolean or String.
struct ConfigItem {
    ConfigItem(const char* name, Object* value) : name(name), value(value) {}
    String name;
    ItemValue value;
    bool unset = true;  // until the file gives the key a value or a check confirms it
};

// Copying is member by member (the compiler's), so a copy keeps every field.
// How it may be used from several threads: a Config is never changed once it
// is the active one. Readers take the active configuration with
// Config::current() and keep the snapshot for as long as they need consistent
// values; Config::reload builds a new Config (a copy of the active one), runs
// its steps on the copy and publishes it in one atomic swap, so a reader never
// sees a half-done reload. Only one reload runs at a time.
class Config {
public:
    static constexpr int kMaxDevices = 10;
    static constexpr int kLineSize = 1024;  // read buffer of a line, NUL included

    // Reads LyrserverConfig (or /etc/Lyrserver/config), sets every default and
    // loads the file; a load failure is kept in `error`, never thrown.
    Config();
    // The same with an explicit configuration file path (tests).
    explicit Config(const char* configFilePath);
    Config(const Config& other) = default;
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
    const ConfigItem& item(int index) const { return items[index]; }
    ConfigItem& item(int index) { return items[index]; }
    int itemCount() const { return static_cast<int>(items.size()); }

    // --- File format -----------------------------------------------------
    // These change the object: call them only on a Config that is not (yet)
    // the active one (the constructor, or the copy that a reload publishes).

    // Writes the default configuration, greeting and writer-reserved files
    // when they are missing or empty, then reads the file line by line and
    // applies it. A refused line does not stop the reading: the first one is
    // recorded in `error` as "error in FILE: line N: \"key=value\": reason"
    // and logged at level 1, later ones are ignored; at the end `error` is
    // thrown when set (by this load, or left from before). Also throws "can't open configFile FILE" and the creation
    // errors of the default files. Forgets the device lists of earlier loads.
    void load();
    // Applies one key/value pair by its row of the settings table (an item
    // first, by the class of its value); throws the bare reason ("unknown
    // symbol", "invalid boolean", ...) and then changes nothing, except that a
    // device list keeps the entries before the refused one. Setting homeDir
    // also sets the environment variable HOME.
    void set(const char* key, const char* value);
    // Splits one line (at most 1023 characters) into two caller buffers of
    // kLineSize bytes; a comment line gives two empty texts.
    static void splitLine(const char* line, char* key, char* value);
    // Appends the entries of a device list value ("auto" adds nothing) to
    // `table` in the form bus,target,lun; throws "invalid value" for an entry
    // that is not three numbers or does not fit (at most kMaxDevices). Entries
    // before the refused one stay.
    static void parseDeviceList(const char* value, String* table, int32_t& count);

    // --- Generated files and page ------------------------------------------
    // Appends the listing of the settings to pageText: the file form
    // (key=value lines) or the HTML form (key = value<br>), section by section
    // as the rows of the settings table say. Throws the item accessors'
    // errors when the item table is wrong.
    void writeSettings(String& pageText, bool html) const;
    // Write configFile, greetingFile and waitForCDFile (created with mode
    // 0644 less the umask, truncated when they exist); throw
    // "can't create configFile FILE" or "can't create FILE".
    void createConfigFile() const;
    void createGreetingFile() const;
    void createWaitForCDFile() const;
    // The configuration page: an HTML document holding the listing.
    String configPage() const;

    // --- Reload, environment checks and device detection -------------------
    // Copies the active configuration, runs reloadSteps() on the copy and
    // publishes the copy whatever the outcome, so that after a failure the
    // steps before it have taken effect. One reload runs at a time: a second
    // caller waits for the running one and then reloads on its result. Never
    // throws; the outcome is the published configuration's `error`.
    static void reload();
    // The steps of a reload, on a Config that is not the active one: list the
    // items in the log, clear `error`, load, check the user and group and the
    // directories, resolve and check the tools (their "-dummy" names with
    // simulation on), check the permissions (not as root), read the versions,
    // the grace time option and the devices, inquire every writer, read the
    // mpg123 version (MP3decoding on) and compute maxOpenSessions ("auto").
    // Never throws: the first failure is kept in `error` and ends the steps.
    void reloadSteps();

    // The single steps; each throws its failure as an Exception.
    // A tool the server runs: "Cannot find PATH." when it does not exist.
    // True when it runs with root rights: uid is 0, or it is set-user-id root
    // and executable by gid's group or by others (set-user-id root but not
    // executable so: "Cannot run PATH as root." with a hint to change the
    // group). False when it runs with the server's own rights: the server's
    // user may execute it, and checkDeviceNodes() decides later. Otherwise
    // "Cannot run PATH as root." with a hint to make it set-user-id root.
    bool checkTool(const char* path) const;
    // With toolWithoutRoot set (and uid not 0): every writer's and reader's
    // raw device (with simulation on the simulator's image file of that
    // drive) must be readable and writable by uid as its owner or as a member
    // of its group, with the server's groups; else "Cannot run TOOL as root,
    // and user USER cannot read and write DEVICE (group GROUP)." with a hint
    // to join the group.
    void checkDeviceNodes() const;
    // The access and owner checks of configDir, accountsFile, logDir and
    // spoolDir for uid and gid, with their messages and hints.
    void checkPermissions() const;
    // cdrecordVersion and mkisofsVersion from the first line of "-version".
    void readCdrecordVersion();
    void readMkisofsVersion();
    // Sets the gracetime item to 3 when cdrecord's "-help" offers gracetime=#.
    void checkGracetime();
    // Fills the reader and writer tables from "cdrecord -scanbus": detects the
    // kinds given as "auto" (at most kMaxDevices each; the surplus is ignored
    // and logged), matches the given addresses, and gives each device its raw
    // device /dev/scdN and each writer its image file.
    void detectDevices();
    // writerTypes[i] from "cdrecord dev=ADDRESS -inq"; then writerMedia[i]
    // from what the drive reports ("cdrecord dev=ADDRESS -prcap" for CD-R/RW
    // and DVD-R/RAM, the profile list of "cdrecord dev=ADDRESS -v
    // -checkdrive" for DVD+R and DVD+RW; see writerMediaOf) and
    // writerDVDplusRW[i] from it. A failed -prcap or -checkdrive run, or one
    // silent for 60 s (then ended), only leaves out what it would have told.
    // Media stated by writerMedia (statedWriterMedia[i]) are taken instead of
    // the reports, which are then not run.
    void inquireWriter(int i);
    // mpg123Found and mpg123Version from "mpg123 --longhelp": the word after
    // a line's first word "Version" (older mpg123) or "version" (the banner
    // of 1.x, "version 1.31.2; written ..."), without a trailing ";"; the
    // last such line wins. Throws "cannot run mpg123 (PATH)" when the
    // program gives no output at all.
    void readMpg123Version();
    // With maxOpenSessions 0 ("auto"): the number of sessions the spool holds,
    // lowering maxMBytesPerSession when the spool is smaller. Refuses settings
    // that leave no room for a session ("maxMBytesPerSession must be at least
    // 1", "maxMBytesInSpoolDir must be at least 1", "maxMBytesInSpoolDir must
    // be at least 2 when images are written to files").
    void computeMaxOpenSessions();
    // Reads limitsFile into `limits` (none when there is no file); throws
    // "error in FILE: line N: \"LINE\": reason".
    void readLimits();

    // --- Start-up steps, run as root before the switch of user and group ----
    // Gives logDir/connects and logDir/log to uid and gid; failures ignored.
    void chownLogFiles() const;
    // Copies the cdrdao program (cdrdaoPath along PATH) to homeDir/bin, keeping
    // its times, as set-user-id root with group gid and mode 4710 (bin 755),
    // and points cdrdaoPath at the copy. Changes this Config: run it on one
    // that is not yet active. Failures are ignored.
    void installCdrdao();

    // --- Fields ------------------------------------------------------------
    // The settings that the file sets get their defaults from their rows of
    // the settings table (config/settings.cc); the rest are derived or filled
    // by the reload.
    String cdrecordVersion{"cdrecord"};
    String configDir;
    String configFile;
    std::optional<Exception> error;
    String mkisofsVersion{"mkisofs"};
    int32_t readerCount = 0;
    int32_t writerCount = 0;
    String readerIds[kMaxDevices];
    String writerTypes[kMaxDevices];
    String accountsFile;
    // The limits per account (config/limits.h), read from limitsFile, beside
    // the accounts, at each reload; null while there is no such file.
    String limitsFile;
    std::shared_ptr<const AccountLimits> limits;
    bool anonymousUse{};
    bool burnProof{};
    bool cdrdao{};
    String cdrdaoArgs;
    String cdrdaoPath;
    String cdrecordArgs;
    String readerDevices[kMaxDevices];
    bool copySupport{};
    String debug;
    String defaultFilesDir;
    int32_t defaultSpeed{};
    int32_t writerDVDplusRW[kMaxDevices] = {};  // 1 when writerMedia[i] holds DVD+RW
    // What writer i writes (WriterMedia bits of config/writer_media.h), as
    // the reload learns it from the drive.
    uint32_t writerMedia[kMaxDevices] = {};
    // What writer i writes as the writerMedia setting states it (0: not
    // stated), and the setting's text. Stated media win over the drive's.
    uint32_t statedWriterMedia[kMaxDevices] = {};
    std::optional<String> writerMediaText;
    bool ejectOnDone{};
    bool ejectOnReservation{};
    std::optional<String> eMailOnError;
    bool exportArchive{};
    String exportDir;
    int32_t gid = 0;
    String group;
    String homeDir;
    // Where the ports listen: unset for every address, else one address
    // (read at start-up only, as the ports are).
    std::optional<String> listenAddress;
    String imageFiles[kMaxDevices];
    bool imageOnTheFly{};
    String greetingFile;
    bool laser{};
    String logDir;
    std::optional<String> logoURL;
    int32_t logLevel{};
    int32_t maxCopies{};
    int32_t maxMBytesInSpoolDir{};
    int32_t maxMBytesPerSession{};
    int32_t maxOpenConnections{};
    // Seconds a recording client may take for its first command line after
    // the greeting, and may stay idle between commands; 0: no limit.
    int32_t firstCommandTimeout{};
    int32_t idleTimeout{};
    int32_t maxOpenSessions{};  // 0: "auto", computed by the reload
    int32_t maxSpeed{};
    String mkisofsArgs;
    String mkisofsPath;
    bool MP3decoding{};
    String mpg123Version;
    bool mpg123Found = false;  // mpg123 answered at the last reload: MP3 tracks can be decoded
    String mpg123Path;
    String organization;
    // The two salt characters of the traditional password hashes (stored
    // without them); only those hashes depend on it.
    String passwordSalt;
    // Off: login, newAccount and changePassword are refused on the plain
    // port, so that passwords travel only over the TLS port.
    bool plainLogin{};
    String readerRawDevices[kMaxDevices];
    bool removeSessions{};
    int32_t reservedMBytes{};
    String rtboostPath{LYR_TOOL_DIR "/rtboost"};
    bool showUsers{};
    bool metrics{};  // /metrics answers on the main port
    String spoolDir;
    uint16_t statusPortNo{};
    // The TLS port (0: none, read at start like portNo) and the PEM files of
    // its certificate chain and unencrypted key, read at start and again
    // whenever a reload has published a new configuration.
    String tlsCertificate;
    String tlsKey;
    uint16_t tlsPortNo{};
    int32_t uid = 0;
    String user;
    bool verify{};
    String verifyPath{LYR_TOOL_DIR "/Duveroror"};
    int32_t waitForCD{};
    String waitForCDFile;
    String writerDevices[kMaxDevices];
    String writerRawDevices[kMaxDevices];
    // The first tool of the last reload that runs with the server's own
    // rights (empty: all run with root rights).
    String toolWithoutRoot;

private:
    void construct(const char* configFilePath);
    // Every setting and item of the settings table at its default.
    void setDefaults();
    // Keeps the first refused line of a load in `error` and logs it.
    void recordLineError(int32_t lineNo, const char* key, const char* value, const Exception& reason);
    static void setItem(ConfigItem& item, const char* value);
    std::vector<ConfigItem> items;  // sorted by name, byte order
};

// The on/off syntax: "1", "on", "true" or "0", "off", "false", with blanks
// (space, tab) around it ignored; anything else throws "invalid boolean".
bool parseBoolean(const char* text);
// The syntax of Integer items: leading spaces, an optional "-", decimal
// digits; "" and "-" read as 0. Anything else, and values outside 32 bits,
// throw "invalid integer <TEXT>" with the text unchanged.
int32_t parseInteger(const char* text);
