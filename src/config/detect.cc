// What the reload asks the tools: their versions, cdrecord's grace time
// option, the devices on the SCSI bus and the type of each writer.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/checks.h"
#include "config/config.h"
#include "config/writer_media.h"
#include "foundation/exception.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/time_scale.h"

namespace {

// A tool asked during a reload answers at once (a bus scan within seconds);
// one that takes longer has hung and would hold every later reload back.
constexpr std::chrono::seconds kToolLimit{180};

// Runs program with the arguments, hands every output line (standard output
// and error together) to onLine and returns the exit status. A run past
// kToolLimit (scaled) throws "TOOL did not end within N s".
int runTool(const String& program, std::initializer_list<const char*> args,
            const Process::LineHandler& onLine) {
    Process process(program.cString());
    for (const char* arg : args) process.addArg("%s", arg);
    return process.run(timeScale::scaled(kToolLimit), onLine);
}

// Runs one of the drive's reports, handing each line to onLine. A drive that
// does not answer within the reload's tool limit is given up: the tool's
// process group is ended and the report tells nothing more.
void runReport(const String& program, std::initializer_list<const char*> args,
               const Process::LineHandler& onLine) {
    try {
        runTool(program, args, onLine);
    } catch (const Exception&) {
        Log::log(1, "Config::inquireWriter: no answer from cdrecord, its report is left out");
    }
}

// cdrecord's line about a device node it may not open ("PROGRAM: Permission
// denied. Cannot open '/dev/sg0'. Cannot open SCSI driver."), kept in
// failure without the program's name.
void noteOpenFailure(const char* line, std::string& failure) {
    const char* text = std::strstr(line, ": ");
    if (text != nullptr && std::strstr(line, "Cannot open SCSI driver")) failure = text + 2;
}

// A run that ended on such a line: its text, which names the node, and what
// lets the server's user open it.
[[noreturn]] void throwOpenFailure(const char* run, const std::string& failure, const String& user) {
    throw Exception("error running %s: %s", run, failure.c_str())
        .setHint("The server's user %s must be able to read and write the device: "
                 "make it a member of the device's group (cdrom).",
                 user.cString());
}

void logLine(int level, const char* format, const char* a, const char* b) {
    char text[1024];
    std::snprintf(text, sizeof text, format, a, b);
    Log::log(level, text);
}

// The first line of "TOOL -version" must hold two words, the name and the
// version. The output is read to its end so that the tool never blocks on a
// full pipe; the exit status is that of the whole run.
void readVersion(const String& program, const char* tool, String& version) {
    std::string first;
    bool any = false;
    int result = runTool(program, {"-version"}, [&](const char* line) {
        if (!any) first = line;
        any = true;
    });
    if (!any) throw Exception("can't run %s", tool);
    if (result != 0) throw Exception("error running %s -version", tool);
    std::vector<char> name(first.size() + 1), number(first.size() + 1);
    if (std::sscanf(first.c_str(), "%s %s", name.data(), number.data()) != 2)
        throw Exception("can't get version of %s", tool);
    version = String(emptyString.append(name.data())->append(" ")->append(number.data()));
    Log::log(3, first.c_str());
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// A device line of "cdrecord -scanbus": it names the kind CD-ROM or WORM and
// starts with the address bus,target,lun. The product is the second quoted
// field: the 16 characters after the third single quote.
bool readScanLine(const char* line, std::string& address, std::string& product) {
    if (!std::strstr(line, "CD-ROM") && !std::strstr(line, "WORM")) return false;
    int bus, target, lun;
    if (std::sscanf(line, "%d,%d,%d", &bus, &target, &lun) != 3) return false;
    address = std::to_string(bus) + "," + std::to_string(target) + "," + std::to_string(lun);
    const char* p = line;
    for (int quotes = 0; quotes < 3 && p != nullptr; quotes++) {
        p = std::strchr(p, '\'');
        if (p) p++;
    }
    product = p ? std::string(p).substr(0, 16) : std::string();
    return true;
}

// CD-ROM drives by name are readers; a product naming a recording technique
// or a known writer family is a writer. Many DVD writers name themselves by
// DVD-RAM alone ("DVDRAM GSA-H42N"), Blu-ray writers by BD-RE.
bool isWriterCandidate(const std::string& product) {
    if (contains(product, "CDROM") || contains(product, "CD-ROM")) return false;
    for (const char* mark : {"CD-R", "CDR", "CR", "CW", "RW", "LTR", "MP-7", "PX-R", "PX-W",
                             "CD-Writer", "DVDRAM", "DVD-RAM", "BD-RE"})
        if (contains(product, mark)) return true;
    return false;
}

// One device of the scan, found as the device number k.
struct ScanDevice {
    std::string address;
    std::string product;
    String rawDevice;
};

// Which tables the scan fills, fixed before the first line.
struct Detection {
    bool readers;
    bool writers;
};

// The index `at` of the listed device with this address; false when none has it.
bool matchListed(const String* devices, int32_t count, const std::string& address, int32_t& at) {
    for (at = 0; at < count; at++)
        if (devices[at].equals(address.c_str())) return true;
    return false;
}

void ignoreSurplus(const char* kind, const ScanDevice& device) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "Config::detectDevices: more than %d %s found, %s on %s ignored",
                  Config::kMaxDevices, kind, device.address.c_str(), device.rawDevice.cString());
    Log::log(1, text);
}

void placeDevice(Config& c, const Detection& detect, const ScanDevice& device) {
    int32_t at;
    if (!detect.writers && matchListed(c.writerDevices, c.writerCount, device.address, at)) {
        c.writerRawDevices[at] = device.rawDevice;
        return;
    }
    if (!detect.readers && matchListed(c.readerDevices, c.readerCount, device.address, at)) {
        c.readerIds[at] = String(std::string_view(device.product));
        c.readerRawDevices[at] = device.rawDevice;
        return;
    }
    if (isWriterCandidate(device.product) && detect.writers) {
        if (c.writerCount >= Config::kMaxDevices) return ignoreSurplus("writers", device);
        c.writerDevices[c.writerCount] = String(std::string_view(device.address));
        c.writerRawDevices[c.writerCount++] = device.rawDevice;
    } else if (detect.readers) {
        if (c.readerCount >= Config::kMaxDevices) return ignoreSurplus("readers", device);
        c.readerDevices[c.readerCount] = String(std::string_view(device.address));
        c.readerIds[c.readerCount] = String(std::string_view(device.product));
        c.readerRawDevices[c.readerCount++] = device.rawDevice;
    }
}

bool isInquiryField(const char* word) {
    for (const char* field : {"Vendor_info", "Identifikation", "Identification", "Revision"})
        if (std::strcmp(word, field) == 0) return true;
    return false;
}

}  // namespace

void Config::readCdrecordVersion() {
    readVersion(getActiveValue("cdrecordPath"), "cdrecord", cdrecordVersion);
}

void Config::readMkisofsVersion() {
    readVersion(mkisofsPath, "mkisofs", mkisofsVersion);
}

void Config::checkGracetime() {
    bool offered = false;
    runTool(getActiveValue("cdrecordPath"), {"-help"}, [&](const char* line) {
        if (std::strstr(line, "gracetime=#")) offered = true;
    });
    if (!offered) return;
    ConfigItem& gracetime = item(indexOf("gracetime"));
    gracetime.value = std::make_unique<Integer>(3);
    gracetime.unset = false;
}

void Config::detectDevices() {
    for (int i = 0; i < kMaxDevices; i++) {
        readerRawDevices[i] = String();
        writerRawDevices[i] = String();
    }
    const Detection detect{readerCount == 0, writerCount == 0};
    int k = 0;
    std::string cannotOpen;
    int result = runTool(getActiveValue("cdrecordPath"), {"-scanbus"}, [&](const char* line) {
        noteOpenFailure(line, cannotOpen);
        ScanDevice device;
        if (!readScanLine(line, device.address, device.product)) return;
        device.rawDevice = rawDeviceName(k++);  // the k-th device line is /dev/scdk (srk)
        placeDevice(*this, detect, device);
    });
    char counts[64];
    std::snprintf(counts, sizeof counts, "CDROMs = %d, writers = %d", readerCount, writerCount);
    Log::log(3, counts);
    if (result != 0 && !cannotOpen.empty()) throwOpenFailure("cdrecord -scanbus", cannotOpen, user);
    if (result != 0) throw Exception("error running cdrecord -scanbus");
    if (writerCount == 0) throw Exception("Cannot autodetect the CDwriter.");
    for (int i = 0; i < readerCount; i++) {
        if (readerRawDevices[i].isEmpty())
            throw Exception("Cannot find reader %s", readerDevices[i].cString());
        logLine(3, "reader = %s, readerRawDevice = %s", readerDevices[i].cString(),
                readerRawDevices[i].cString());
    }
    for (int i = 0; i < writerCount; i++) {
        if (writerRawDevices[i].isEmpty())
            throw Exception("Cannot find writer %s", writerDevices[i].cString());
        imageFiles[i] = String(emptyString.append(spoolDir)
                                   ->append("/cdimage")
                                   ->append(static_cast<int32_t>(i))
                                   ->append(".iso"));
        writerTypes[i] = "unknown";
        logLine(3, "writer = %s, writerRawDevice = %s", writerDevices[i].cString(),
                writerRawDevices[i].cString());
    }
}

void Config::inquireWriter(int i) {
    std::string type;
    std::string dev = std::string("dev=") + writerDevices[i].cString();
    std::string cannotOpen;
    int result =
        runTool(getActiveValue("cdrecordPath"), {dev.c_str(), "-inq"}, [&](const char* line) {
            noteOpenFailure(line, cannotOpen);
            // word : 'first word of the field -- only that word is taken
            std::vector<char> word(std::strlen(line) + 1), value(std::strlen(line) + 1);
            if (std::sscanf(line, "%s : '%s", word.data(), value.data()) != 2) return;
            if (!isInquiryField(word.data())) return;
            type += value.data();
            type += ' ';
        });
    if (result != 0 && !cannotOpen.empty())
        throwOpenFailure((std::string("cdrecord ") + dev + " -inq").c_str(), cannotOpen, user);
    if (result != 0)
        throw Exception("error running cdrecord dev=%s -inq", writerDevices[i].cString());
    // A revision read with its closing quote loses the quote and the last blank.
    if (type.size() > 1 && type[type.size() - 2] == '\'') type.resize(type.size() - 2);
    writerTypes[i] = String(std::string_view(type));

    // Media the configuration states need not be asked of the drive.
    if (statedWriterMedia[i] != 0) {
        writerMedia[i] = statedWriterMedia[i];
        writerDVDplusRW[i] = (writerMedia[i] & kWritesDVDplusRW) != 0 ? 1 : 0;
        return;
    }
    // The drive's own reports: -prcap names CD-R/RW and DVD-R/RAM, only the
    // profile list of a verbose run names DVD+R and DVD+RW. The output is
    // read whatever the status: a refused run simply gives no such lines.
    std::optional<uint32_t> capabilities, profiles;
    runReport(getActiveValue("cdrecordPath"), {dev.c_str(), "-prcap"}, [&](const char* line) {
        bool writes = false;
        const uint32_t medium = capabilityLine(line, writes);
        if (medium == 0) return;
        capabilities = capabilities.value_or(0) | (writes ? medium : 0);
    });
    runReport(getActiveValue("cdrecordPath"), {dev.c_str(), "-v", "-checkdrive"},
              [&](const char* line) {
                  if (std::optional<uint32_t> medium = profileLine(line))
                      profiles = profiles.value_or(0) | *medium;
              });
    writerMedia[i] = writerMediaOf(capabilities, profiles, type);
    writerDVDplusRW[i] = (writerMedia[i] & kWritesDVDplusRW) != 0 ? 1 : 0;
}

void Config::readMpg123Version() {
    bool any = false;
    mpg123Found = false;
    runTool(mpg123Path, {"--longhelp"}, [&](const char* line) {
        any = true;
        std::vector<char> word(std::strlen(line) + 1), version(std::strlen(line) + 1);
        if (std::sscanf(line, "%s %s", word.data(), version.data()) != 2) return;
        if (std::strcmp(word.data(), "Version") != 0 && std::strcmp(word.data(), "version") != 0)
            return;
        std::string text(version.data());
        if (text.back() == ';') text.pop_back();
        mpg123Version = text.c_str();
    });
    if (!any) throw Exception("cannot run mpg123 (%s)", mpg123Path.cString());
    mpg123Found = true;
}
