// The settings table and the three things done with a row: reading a value
// from the file, storing the default, and giving the value as text.
#include "config/settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config/users.h"
#include "config/writer_media.h"

namespace {

// Placeholders on the commented lines of settings that are not set.
constexpr const char* kExampleEMail = "burn-errors@example.invalid";
constexpr const char* kExampleLogoURL = "http://example.invalid/logo.png";

// --- Row builders --------------------------------------------------------

constexpr Setting setting(const char* name, SettingField field, const char* byDefault = nullptr) {
    return Setting{name, field, byDefault};
}
constexpr Setting item(const char* name, ItemType type, const char* byDefault) {
    return Setting{name, type, byDefault};
}
constexpr Setting refused(const char* name, const char* message) {
    return Setting{name, Refusal{message}};
}
constexpr Setting action(const char* name, ReadSetting reader) {
    return Setting{name, std::monostate{}}.readBy(reader);
}

constexpr DeviceTable kWriters{&Config::writerDevices, &Config::writerCount};
constexpr DeviceTable kReaders{&Config::readerDevices, &Config::readerCount};

// --- Readers with more to do than store the text -------------------------

void readGroup(Config& c, const char* value) {
    int32_t id = groupId(value);  // an unknown group changes nothing
    c.gid = id;
    c.group = value;
}

void readUser(Config& c, const char* value) {
    int32_t id = userId(value);
    c.uid = id;
    c.user = value;
}

// The environment is process-wide, so HOME is set at load time: a load runs
// in the constructor before any thread exists, or inside the one reload that
// runs at a time. It is only written when the value changes, so that a reload
// of an unchanged file leaves the environment of the running threads alone.
void readHomeDir(Config& c, const char* value) {
    c.homeDir = value;
    const char* now = std::getenv("HOME");
    if (now == nullptr || std::strcmp(now, value) != 0) setenv("HOME", value, 1);
}

// The media stated per writer; a refused list changes nothing.
void readWriterMedia(Config& c, const char* value) {
    const std::vector<uint32_t> media = statedWriterMedia(value, Config::kMaxDevices);
    std::fill(std::begin(c.statedWriterMedia), std::end(c.statedWriterMedia), 0u);
    std::copy(media.begin(), media.end(), c.statedWriterMedia);
    c.writerMediaText = String(value);
}

// "*" (every address, as when unset), or one numeric IPv4 or IPv6 address, the
// latter also in brackets: the ports are opened with it at start-up.
void readListenAddress(Config& c, const char* value) {
    std::string text(value);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    unsigned char bytes[sizeof(in6_addr)];
    const bool numeric = inet_pton(AF_INET, value, bytes) == 1 ||
                         inet_pton(AF_INET6, text.c_str(), bytes) == 1;
    if (std::strcmp(value, "*") != 0 && !numeric) throw Exception("invalid value");
    c.listenAddress = String(value);
}

// Two characters of the crypt() salt alphabet, as the traditional hashes use.
void readPasswordSalt(Config& c, const char* value) {
    auto inAlphabet = [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '.' || ch == '/';
    };
    if (std::strlen(value) != 2 || !inAlphabet(value[0]) || !inAlphabet(value[1]))
        throw Exception("invalid value");
    c.passwordSalt = value;
}

// logRequests, logVerbose, logSubProcess: raise logLevel, store nothing else.
template <int32_t level>
void raiseLogLevel(Config& c, const char* value) {
    if (parseBoolean(value) && c.logLevel < level) c.logLevel = level;
}

// --- The table -----------------------------------------------------------
// A new setting is one row here (and its field in Config). Listed rows come
// in the order of their section's lines; the rest follow.
constexpr Setting kSettings[] = {
    item("audioCDSupport", ItemType::Boolean, "on").listed(kFeatures),
    setting("burnProof", &Config::burnProof, "off").listed(kFeatures),
    setting("cdrdao", &Config::cdrdao, "off").listed(kFeatures),
    setting("copySupport", &Config::copySupport, "on").listed(kFeatures),
    setting("imageOnTheFly", &Config::imageOnTheFly, "on").listed(kFeatures),
    setting("laser", &Config::laser, "on").listed(kFeatures),
    setting("MP3decoding", &Config::MP3decoding, "on").listed(kFeatures),
    item("simulation", ItemType::Boolean, "off").listed(kFeatures),
    setting("verify", &Config::verify, "on").listed(kFeatures),

    // The page does not show whom the server runs as.
    setting("group", &Config::group, "cdwriter").readBy(readGroup).listed(kServer, Shown::FileOnly),
    setting("user", &Config::user, "cdwriter").readBy(readUser).listed(kServer, Shown::FileOnly),
    item("portNo", ItemType::Integer, "12411").listed(kServer),
    // Unset: every address, IPv6 and IPv4.
    setting("listenAddress", &Config::listenAddress)
        .readBy(readListenAddress)
        .listed(kServer, Shown::ExampleWhenUnset, "127.0.0.1"),
    setting("statusPortNo", &Config::statusPortNo, "0").listed(kServer),
    setting("maxOpenConnections", &Config::maxOpenConnections, "10").listed(kServer),
    setting("firstCommandTimeout", &Config::firstCommandTimeout, "60").listed(kServer),
    setting("idleTimeout", &Config::idleTimeout, "3600").listed(kServer),

    setting("exportDir", &Config::exportDir, "/etc/Lyrserver/export").listed(kDirectories),
    setting("homeDir", &Config::homeDir, "/home/Lyrserver")
        .readBy(readHomeDir)
        .listed(kDirectories),
    setting("logDir", &Config::logDir, "/var/log/Lyrserver").listed(kDirectories),
    setting("spoolDir", &Config::spoolDir, "/var/spool/Lyrserver").listed(kDirectories),

    setting("maxMBytesInSpoolDir", &Config::maxMBytesInSpoolDir, "1600").listed(kCache),
    setting("maxMBytesPerSession", &Config::maxMBytesPerSession, "800").listed(kCache),
    // The number a reload computes for "auto" is not a setting, so "auto" is listed.
    setting("maxOpenSessions", &Config::maxOpenSessions, "auto")
        .orAutoAsZero()
        .listed(kCache, Shown::Fixed, "auto"),
    setting("reservedMBytes", &Config::reservedMBytes, "10").atLeast(10).listed(kCache),

    setting("CDROMs", kReaders, "auto").listed(kDevices),
    setting("CDwriters", kWriters, "auto").listed(kDevices),
    setting("defaultSpeed", &Config::defaultSpeed, "4").listed(kDevices),
    setting("maxSpeed", &Config::maxSpeed, "8").listed(kDevices),
    setting("writerMedia", &Config::writerMediaText)
        .readBy(readWriterMedia)
        .listed(kDevices, Shown::ExampleWhenUnset, "CD;CD,DVD+RW,DVD+R"),

    setting("cdrdaoPath", &Config::cdrdaoPath, "cdrdao").listed(kPrograms),
    item("cdrecordPath", ItemType::String, "cdrecord").listed(kPrograms),
    item("DVDplusRW_formatPath", ItemType::String, "dvd+rw-format").listed(kPrograms),
    item("growisofsPath", ItemType::String, "growisofs").listed(kPrograms),
    setting("mkisofsPath", &Config::mkisofsPath, "mkisofs").listed(kPrograms),
    setting("mpg123Path", &Config::mpg123Path, "mpg123").listed(kPrograms),

    setting("anonymousUse", &Config::anonymousUse, "on").listed(kOptions),
    setting("cdrecordArgs", &Config::cdrecordArgs, "").listed(kOptions),
    setting("debug", &Config::debug, "")
        .listed(kOptions, Shown::Example, "Process,Server::noDisc()"),
    setting("defaultFilesDir", &Config::defaultFilesDir, "/etc/Lyrserver/default_files")
        .listed(kOptions, Shown::Example, "/etc/Lyrserver/default_files"),
    setting("ejectOnDone", &Config::ejectOnDone, "on").listed(kOptions),
    setting("ejectOnReservation", &Config::ejectOnReservation, "on").listed(kOptions),
    setting("eMailOnError", &Config::eMailOnError)
        .listed(kOptions, Shown::ExampleWhenUnset, kExampleEMail),
    setting("logLevel", &Config::logLevel, "1").listed(kOptions),
    setting("logoURL", &Config::logoURL).listed(kOptions, Shown::ExampleWhenUnset, kExampleLogoURL),
    setting("maxCopies", &Config::maxCopies, "10").listed(kOptions),
    setting("metrics", &Config::metrics, "on").listed(kOptions),
    setting("organization", &Config::organization, "unknown").listed(kOptions),
    setting("removeSessions", &Config::removeSessions, "off").listed(kOptions),
    setting("showUsers", &Config::showUsers, "on").listed(kOptions),
    setting("waitForCD", &Config::waitForCD, "10").listed(kOptions),

    // Not listed: a generated file leaves them at their defaults.
    setting("cdrdaoArgs", &Config::cdrdaoArgs,
            "--source-driver generic-mmc-raw --driver generic-mmc"),
    setting("exportArchive", &Config::exportArchive, "on"),
    setting("mkisofsArgs", &Config::mkisofsArgs, ""),
    setting("passwordSalt", &Config::passwordSalt, "Ly").readBy(readPasswordSalt),
    setting("plainLogin", &Config::plainLogin, "on"),
    setting("tlsCertificate", &Config::tlsCertificate, ""),
    setting("tlsKey", &Config::tlsKey, ""),
    setting("tlsPortNo", &Config::tlsPortNo, "0"),
    item("gracetime", ItemType::Integer, "9"),
    item("LyradeskDir", ItemType::String, "Lyradesk"),
    // Origins, besides the server's own, whose pages may open the browser
    // client's WebSocket: blanks or commas between them.
    item("webSocketOrigins", ItemType::String, ""),
    item("SMTPserver", ItemType::String, "localhost"),
    action("logRequests", raiseLogLevel<3>),
    action("logVerbose", raiseLogLevel<4>),
    action("logSubProcess", raiseLogLevel<5>),

    // Other names of the settings above.
    setting("cdrecordDevArg", kWriters),
    setting("CDwriter", kWriters),
    setting("CDROM", kReaders),
    setting("ftpPubDir", &Config::exportDir),

    refused("speed", "use defaultSpeed and maxSpeed"),
    refused("imageFile", "now internal, remove line"),
    refused("mkisofsMArg", "now internal, remove line"),
    refused("maxStoreMBs", ": use maxMBytesInSpoolDir (see Lyrserver/config.eg)"),
};

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// A plain integer key: the C library's long syntax, the whole value consumed,
// and the result within 32 bits.
int32_t readInteger(const char* value) {
    errno = 0;
    char* end = nullptr;
    long n = std::strtol(value, &end, 10);
    if (*end != 0 || errno == ERANGE || n < INT32_MIN || n > INT32_MAX)
        throw Exception("invalid integer value");
    return static_cast<int32_t>(n);
}

std::unique_ptr<Object> itemValue(ItemType type, const char* value) {
    switch (type) {
        case ItemType::Boolean:
            return std::make_unique<Boolean>(parseBoolean(value));
        case ItemType::Integer:
            return std::make_unique<Integer>(parseInteger(value));
        case ItemType::String:
            break;
    }
    return std::make_unique<String>(value);
}

// Stores a value by the rule of the row's field alone.
void store(Config& c, const Setting& row, const char* value) {
    std::visit(Overloaded{
                   [](std::monostate) {},
                   [&](bool Config::*flag) { c.*flag = parseBoolean(value); },
                   [&](int32_t Config::*number) {
                       if (row.orAuto && std::strcmp(value, "auto") == 0) {
                           c.*number = 0;
                           return;
                       }
                       int32_t n = readInteger(value);
                       c.*number = n < row.floor ? row.floor : n;
                   },
                   [&](uint16_t Config::*number) {
                       c.*number = static_cast<uint16_t>(static_cast<uint32_t>(readInteger(value)) &
                                                         0xffffu);
                   },
                   [&](String Config::*text) { c.*text = value; },
                   [&](std::optional<String> Config::*text) { c.*text = String(value); },
                   [&](DeviceTable devices) {
                       Config::parseDeviceList(value, c.*devices.table, c.*devices.count);
                   },
                   [&](ItemType type) {
                       ConfigItem& item = c.item(c.indexOf(row.name));
                       item.value = itemValue(type, value);
                       item.unset = false;
                   },
                   [](Refusal refusal) { throw Exception("%s", refusal.message); },
               },
               row.field);
}

String devicesText(const String* table, int32_t count) {
    if (count == 0) return String("auto");
    String joined;
    for (int32_t i = 0; i < count; i++) {
        if (i > 0) joined.append(";");
        joined.append(table[i]);
    }
    return joined;
}

String numberText(int32_t n) {
    String text;
    text.append(n);
    return text;
}

}  // namespace

const char* const kSectionTitles[kSectionCount] = {
    "",
    "# 1. Features",
    "# 2. Server",
    "# 3. Directories",
    "# 4. Cache",
    "# 5. CD-ROM(s) and CD-writer(s)",
    "# 6. Programs",
    "# 7. Options",
};

std::span<const Setting> settings() {
    return kSettings;
}

const Setting* findSetting(const char* name) {
    for (const Setting& row : kSettings)
        if (std::strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

void applySetting(Config& config, const Setting& row, const char* value) {
    if (row.read != nullptr)
        row.read(config, value);
    else
        store(config, row, value);
}

void applyDefault(Config& config, const Setting& row) {
    if (row.byDefault == nullptr) return;
    if (auto type = std::get_if<ItemType>(&row.field)) {
        int i = config.findItem(row.name);
        if (i < 0) {
            config.addItem(new ConfigItem(row.name, itemValue(*type, row.byDefault).release()));
        } else {
            config.item(i).value = itemValue(*type, row.byDefault);
            config.item(i).unset = true;
        }
        return;
    }
    store(config, row, row.byDefault);
}

std::optional<String> settingText(const Config& c, const Setting& row) {
    return std::visit(
        Overloaded{
            [](std::monostate) -> std::optional<String> { return std::nullopt; },
            [](Refusal) -> std::optional<String> { return std::nullopt; },
            [&](bool Config::*flag) -> std::optional<String> {
                return String(c.*flag ? "on" : "off");
            },
            [&](int32_t Config::*number) -> std::optional<String> {
                if (row.orAuto && c.*number == 0) return String("auto");
                return numberText(c.*number);
            },
            [&](uint16_t Config::*number) -> std::optional<String> {
                return numberText(c.*number);
            },
            [&](String Config::*text) -> std::optional<String> { return c.*text; },
            [&](std::optional<String> Config::*text) -> std::optional<String> { return c.*text; },
            [&](DeviceTable devices) -> std::optional<String> {
                return devicesText(c.*devices.table, c.*devices.count);
            },
            // Read through the accessors, so that a wrong item table throws their errors.
            [&](ItemType type) -> std::optional<String> {
                switch (type) {
                    case ItemType::Boolean:
                        return String(c.getActiveBoolean(row.name) ? "on" : "off");
                    case ItemType::Integer:
                        return numberText(c.getActiveInt(row.name));
                    case ItemType::String:
                        break;
                }
                return c.getActiveValue(row.name);
            },
        },
        row.field);
}
