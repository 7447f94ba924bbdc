// The configuration file: reading it, splitting its lines, and the key table
// that applies each key = value pair.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/config.h"
#include "config/users.h"
#include "foundation/log.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool missingOrEmpty(const String& path) {
    struct stat status;
    return ::stat(path.cString(), &status) != 0 || status.st_size == 0;
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// Reads the next piece of the file: a whole line with its newline, or the
// next kLineSize - 1 characters of a longer line. A line of exactly
// kLineSize - 1 characters takes its newline along, so that it does not
// arrive as one more (empty) line.
bool readPiece(FILE* file, char (&line)[Config::kLineSize]) {
    if (std::fgets(line, sizeof line, file) == nullptr) return false;
    size_t n = std::strlen(line);
    if (n == sizeof line - 1 && line[n - 1] != '\n') {
        int c = std::getc(file);
        if (c != '\n' && c != EOF) std::ungetc(c, file);
    }
    return true;
}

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

// One number of a device entry with scanf's %d rules (white space, sign,
// digits); false when there is none or it does not fit in 32 bits.
bool readDeviceNumber(const char*& p, int32_t& n) {
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(p, &end, 10);
    if (end == p || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
    p = end;
    n = static_cast<int32_t>(value);
    return true;
}

bool readComma(const char*& p) {
    if (*p != ',') return false;
    p++;
    return true;
}

// --- The plain keys ------------------------------------------------------

using Apply = void (*)(Config& config, const char* value);

template <bool Config::*flag>
void onOff(Config& c, const char* value) {
    c.*flag = parseBoolean(value);
}

template <String Config::*text>
void textKey(Config& c, const char* value) {
    c.*text = value;
}

template <std::optional<String> Config::*text>
void optionalTextKey(Config& c, const char* value) {
    c.*text = String(value);
}

template <int32_t Config::*number>
void integerKey(Config& c, const char* value) {
    c.*number = readInteger(value);
}

void statusPortNoKey(Config& c, const char* value) {
    c.statusPortNo = static_cast<uint16_t>(static_cast<uint32_t>(readInteger(value)) & 0xffffu);
}

void reservedMBytesKey(Config& c, const char* value) {
    int32_t n = readInteger(value);
    c.reservedMBytes = n <= 9 ? 10 : n;
}

void maxOpenSessionsKey(Config& c, const char* value) {
    c.maxOpenSessions = std::strcmp(value, "auto") == 0 ? 0 : readInteger(value);
}

// logRequests, logVerbose, logSubProcess: raise logLevel, store nothing else.
template <int32_t level>
void raiseLogLevel(Config& c, const char* value) {
    if (parseBoolean(value) && c.logLevel < level) c.logLevel = level;
}

void groupKey(Config& c, const char* value) {
    int32_t id = groupId(value);  // an unknown group changes nothing
    c.gid = id;
    c.group = value;
}

void userKey(Config& c, const char* value) {
    int32_t id = userId(value);
    c.uid = id;
    c.user = value;
}

// The environment is process-wide, so HOME is set at load time: a load runs
// in the constructor before any thread exists, or inside the one reload that
// runs at a time. It is only written when the value changes, so that a reload
// of an unchanged file leaves the environment of the running threads alone.
void homeDirKey(Config& c, const char* value) {
    c.homeDir = value;
    const char* now = std::getenv("HOME");
    if (now == nullptr || std::strcmp(now, value) != 0) setenv("HOME", value, 1);
}

void writersKey(Config& c, const char* value) {
    Config::parseDeviceList(value, c.writerDevices, c.writerCount);
}

void readersKey(Config& c, const char* value) {
    Config::parseDeviceList(value, c.readerDevices, c.readerCount);
}

// Two characters of the crypt() salt alphabet, as the traditional hashes use.
void passwordSaltKey(Config& c, const char* value) {
    auto inAlphabet = [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '.' || ch == '/';
    };
    if (std::strlen(value) != 2 || !inAlphabet(value[0]) || !inAlphabet(value[1]))
        throw Exception("invalid value");
    c.passwordSalt = value;
}

struct KeyRow {
    const char* key;
    Apply apply;             // null for a refused key
    const char* refusal;     // the message of a refused key
};

// Every plain key; the nine items are found in the item table first.
constexpr KeyRow kKeys[] = {
    {"anonymousUse", onOff<&Config::anonymousUse>, nullptr},
    {"burnProof", onOff<&Config::burnProof>, nullptr},
    {"cdrdao", onOff<&Config::cdrdao>, nullptr},
    {"cdrdaoArgs", textKey<&Config::cdrdaoArgs>, nullptr},
    {"cdrdaoPath", textKey<&Config::cdrdaoPath>, nullptr},
    {"cdrecordArgs", textKey<&Config::cdrecordArgs>, nullptr},
    {"cdrecordDevArg", writersKey, nullptr},
    {"CDwriter", writersKey, nullptr},
    {"CDwriters", writersKey, nullptr},
    {"CDROM", readersKey, nullptr},
    {"CDROMs", readersKey, nullptr},
    {"copySupport", onOff<&Config::copySupport>, nullptr},
    {"debug", textKey<&Config::debug>, nullptr},
    {"defaultFilesDir", textKey<&Config::defaultFilesDir>, nullptr},
    {"defaultSpeed", integerKey<&Config::defaultSpeed>, nullptr},
    {"ejectOnDone", onOff<&Config::ejectOnDone>, nullptr},
    {"ejectOnReservation", onOff<&Config::ejectOnReservation>, nullptr},
    {"eMailOnError", optionalTextKey<&Config::eMailOnError>, nullptr},
    {"exportArchive", onOff<&Config::exportArchive>, nullptr},
    {"exportDir", textKey<&Config::exportDir>, nullptr},
    {"ftpPubDir", textKey<&Config::exportDir>, nullptr},
    {"group", groupKey, nullptr},
    {"homeDir", homeDirKey, nullptr},
    {"imageOnTheFly", onOff<&Config::imageOnTheFly>, nullptr},
    {"laser", onOff<&Config::laser>, nullptr},
    {"logDir", textKey<&Config::logDir>, nullptr},
    {"logLevel", integerKey<&Config::logLevel>, nullptr},
    {"logoURL", optionalTextKey<&Config::logoURL>, nullptr},
    {"logRequests", raiseLogLevel<3>, nullptr},
    {"logVerbose", raiseLogLevel<4>, nullptr},
    {"logSubProcess", raiseLogLevel<5>, nullptr},
    {"maxCopies", integerKey<&Config::maxCopies>, nullptr},
    {"maxMBytesInSpoolDir", integerKey<&Config::maxMBytesInSpoolDir>, nullptr},
    {"maxMBytesPerSession", integerKey<&Config::maxMBytesPerSession>, nullptr},
    {"maxOpenConnections", integerKey<&Config::maxOpenConnections>, nullptr},
    {"firstCommandTimeout", integerKey<&Config::firstCommandTimeout>, nullptr},
    {"idleTimeout", integerKey<&Config::idleTimeout>, nullptr},
    {"maxOpenSessions", maxOpenSessionsKey, nullptr},
    {"maxSpeed", integerKey<&Config::maxSpeed>, nullptr},
    {"mkisofsArgs", textKey<&Config::mkisofsArgs>, nullptr},
    {"mkisofsPath", textKey<&Config::mkisofsPath>, nullptr},
    {"MP3decoding", onOff<&Config::MP3decoding>, nullptr},
    {"mpg123Path", textKey<&Config::mpg123Path>, nullptr},
    {"organization", textKey<&Config::organization>, nullptr},
    {"passwordSalt", passwordSaltKey, nullptr},
    {"removeSessions", onOff<&Config::removeSessions>, nullptr},
    {"reservedMBytes", reservedMBytesKey, nullptr},
    {"showUsers", onOff<&Config::showUsers>, nullptr},
    {"spoolDir", textKey<&Config::spoolDir>, nullptr},
    {"statusPortNo", statusPortNoKey, nullptr},
    {"user", userKey, nullptr},
    {"verify", onOff<&Config::verify>, nullptr},
    {"waitForCD", integerKey<&Config::waitForCD>, nullptr},
    {"speed", nullptr, "use defaultSpeed and maxSpeed"},
    {"imageFile", nullptr, "now internal, remove line"},
    {"mkisofsMArg", nullptr, "now internal, remove line"},
    {"maxStoreMBs", nullptr, ": use maxMBytesInSpoolDir (see Lyrserver/config.eg)"},
};

}  // namespace

void Config::load() {
    if (missingOrEmpty(configFile)) createConfigFile();
    if (missingOrEmpty(greetingFile)) createGreetingFile();
    if (missingOrEmpty(waitForCDFile)) createWaitForCDFile();

    std::unique_ptr<FILE, FileCloser> file(std::fopen(configFile.cString(), "re"));
    if (!file) throw Exception("can't open configFile %s", configFile.cString());
    readerCount = 0;
    writerCount = 0;

    char line[kLineSize];
    char key[kLineSize];
    char value[kLineSize];
    for (int32_t lineNo = 1; readPiece(file.get(), line); lineNo++) {
        splitLine(line, key, value);
        if (key[0] == 0 && value[0] == 0) continue;
        try {
            set(key, value);
        } catch (const Exception& e) {
            if (!error) recordLineError(lineNo, key, value, e);
        }
    }
    if (error) throw *error;
}

void Config::recordLineError(int32_t lineNo, const char* key, const char* value,
                             const Exception& reason) {
    StringPtr message(emptyString.append("error in ")
                          ->append(configFile)
                          ->append(": line ")
                          ->append(lineNo)
                          ->append(": \"")
                          ->append(key)
                          ->append("=")
                          ->append(value)
                          ->append("\": ")
                          ->append(reason.getMessage()));
    error = Exception(*message);
    Log::log(1, message.release());
}

void Config::splitLine(const char* line, char* key, char* value) {
    key[0] = 0;
    value[0] = 0;
    if (line[0] == '#') return;
    const char* p = line;
    while (isBlank(*p)) p++;
    int n = 0;
    while (*p != 0 && *p != '\n' && !isBlank(*p) && *p != '=' && n < kLineSize - 1) key[n++] = *p++;
    key[n] = 0;
    while (isBlank(*p) || *p == '=') p++;
    n = 0;
    while (*p != 0 && *p != '\n' && n < kLineSize - 1) value[n++] = *p++;
    while (n > 0 && isBlank(value[n - 1])) n--;
    value[n] = 0;
}

void Config::set(const char* key, const char* value) {
    int i = findItem(key);
    if (i >= 0) {
        setItem(items[i], value);
        return;
    }
    for (const KeyRow& row : kKeys) {
        if (std::strcmp(row.key, key) != 0) continue;
        if (row.apply == nullptr) throw Exception("%s", row.refusal);
        row.apply(*this, value);
        return;
    }
    throw Exception("unknown symbol");
}

void Config::setItem(ConfigItem& item, const char* value) {
    // The class of the current value decides how the text is read.
    std::unique_ptr<Object> parsed;
    if (item.value->instanceOf("Boolean"))
        parsed = std::make_unique<Boolean>(parseBoolean(value));
    else if (item.value->instanceOf("Integer"))
        parsed = std::make_unique<Integer>(parseInteger(value));
    else
        parsed = std::make_unique<String>(value);
    item.value = std::move(parsed);
    item.unset = false;
}

void Config::parseDeviceList(const char* value, String* table, int32_t& count) {
    if (std::strcmp(value, "auto") == 0) return;  // detected at reload
    const char* p = value;
    for (;;) {
        int32_t bus = 0, target = 0, lun = 0;
        if (!readDeviceNumber(p, bus) || !readComma(p) || !readDeviceNumber(p, target) ||
            !readComma(p) || !readDeviceNumber(p, lun) || count >= kMaxDevices)
            throw Exception("invalid value");
        StringPtr entry(emptyString.append(bus)->append(",")->append(target)->append(",")->append(lun));
        table[count++] = String(entry.release());
        p = std::strchr(p, ';');  // anything up to the next ";" is ignored
        if (p == nullptr) return;
        p++;
    }
}

bool parseBoolean(const char* text) {
    const char* begin = text;
    while (isBlank(*begin)) begin++;
    const char* end = begin + std::strlen(begin);
    while (end > begin && isBlank(end[-1])) end--;
    std::string_view word(begin, static_cast<size_t>(end - begin));
    if (word == "1" || word == "on" || word == "true") return true;
    if (word == "0" || word == "off" || word == "false") return false;
    throw Exception("invalid boolean");
}

int32_t parseInteger(const char* text) {
    const char* p = text;
    while (*p == ' ') p++;
    bool negative = *p == '-';
    if (negative) p++;
    int64_t n = 0;
    for (; *p != 0; p++) {
        if (*p < '0' || *p > '9') throw Exception("invalid integer <%s>", text);
        n = n * 10 + (*p - '0');
        // Checked per digit, so that a long text cannot overflow n.
        if (n > int64_t{INT32_MAX} + 1) throw Exception("invalid integer <%s>", text);
    }
    if (negative) n = -n;
    if (n > INT32_MAX) throw Exception("invalid integer <%s>", text);
    return static_cast<int32_t>(n);
}
