// The configuration file: reading it, splitting its lines, and handing each
// key = value pair to its row of the settings table.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/config.h"
#include "config/settings.h"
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
    const Setting* row = findSetting(key);
    if (row == nullptr) throw Exception("unknown symbol");
    applySetting(*this, *row, value);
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
