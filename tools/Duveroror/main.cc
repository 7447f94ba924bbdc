// Duveroror, the verify tool: compares a written disc with its source.
//   Duveroror [--copy] SOURCE DEVICE
// SOURCE is a data directory, an ISO image file, or the raw device of a
// master disc; DEVICE is the raw device of the written disc or an image file.
// The output lines are described in report.h; the exit status is 0 when
// everything is equal, 1 when errors were reported, 2 for bad arguments.

#include "byte_compare.h"
#include "disc_tree.h"
#include "read_only_file.h"
#include "report.h"
#include "session.h"
#include "tree_compare.h"

#include <sys/stat.h>

#include <cdio/logging.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

// main prints this to stderr together with exit status 2, before any Report exists, so standard
// output stays empty for bad arguments.
const char kUsage[] =
    "usage: Duveroror [--copy] SOURCE DEVICE\n"
    "  SOURCE  a data directory, an ISO image file or the raw device of a master disc\n"
    "  DEVICE  the raw device of the written disc, or an image file\n"
    "  --copy  SOURCE is a master disc even though it is a file: compare over its ISO size\n";

struct Arguments {
    bool copy = false;
    std::string source;
    std::string device;
};

// Accepts --copy only as the first argument, then wants exactly two more. With "--copy A B" argc
// is 4 and first is 2, leaving 2; "--copy A" leaves 1 and gives nullopt.
std::optional<Arguments> parseArguments(int argc, char** argv) {
    Arguments args;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--copy") == 0) {
        args.copy = true;
        first = 2;
    }
    if (argc - first != 2) return std::nullopt;
    args.source = argv[first];
    args.device = argv[first + 1];
    return args;
}

// Tree compares by file name, while Image and Copy compare raw bytes and differ in where the
// length comes from.
enum class Mode { Tree, Image, Copy };

std::optional<Mode> modeOf(const Arguments& args, Report& report) {
    struct stat st {};
    // stat follows links, so a symbolic link to a device node is classified as the device itself.
    if (::stat(args.source.c_str(), &st) != 0) {
        report.error(args.source, std::string("cannot open: ") + std::strerror(errno));
        return std::nullopt;
    }
    // The directory test comes first, so --copy has no effect on a directory.
    if (S_ISDIR(st.st_mode)) return Mode::Tree;
    if (args.copy || S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) return Mode::Copy;
    return Mode::Image;
}

const char* namesText(DiscNames names) {
    switch (names) {
    case DiscNames::RockRidge: return "Rock Ridge names";
    case DiscNames::Joliet: return "Joliet names";
    case DiscNames::Iso: return "ISO 9660 names";
    }
    // Reached only for a value outside the enumerators; it keeps every path returning a string.
    return "";
}

void verifyTree(const std::string& source, const ReadOnlyFile& device, Report& report) {
    std::optional<Session> session = findLastSession(device);
    if (!session) {
        report.error(device.path(), "no ISO 9660 file system (no primary volume descriptor at block 16)");
        return;
    }
    // The tree is built from the session found above, so that lookup has to succeed first.
    DiscTree tree(device, *session);
    report.note("comparing directory " + source + " with the last session of " + device.path() +
                " (block " + std::to_string(session->start) + ", " + namesText(tree.names()) + ")");
    compareTree(source, tree, device, report);
}

void verifyImage(const std::string& source, const ReadOnlyFile& device, Report& report) {
    ReadOnlyFile image(source);
    report.note("comparing image " + source + " with " + device.path() + " over " +
                std::to_string(image.size()) + " bytes");
    // The length is the image's own size, because the device may be larger than what was written
    // to it.
    compareBytes(image, device, image.size(), report);
}

// Takes the length from the master's volume descriptor and not from size(), which is 0 for a
// character device.
void verifyCopy(const std::string& source, const ReadOnlyFile& device, Report& report) {
    ReadOnlyFile master(source);
    std::optional<iso9660_pvd_t> pvd = readPrimaryDescriptor(master, kDescriptorBlock);
    if (!pvd) {
        report.error(source, "no ISO 9660 primary volume descriptor at block 16");
        return;
    }
    // For example, 350000 blocks of 2048 bytes give 716800000 bytes.
    uint64_t length = volumeBytes(*pvd);
    report.note("comparing disc " + source + " with " + device.path() + " over its ISO size of " +
                std::to_string(length) + " bytes");
    compareBytes(master, device, length, report);
}

// Classifies the source before opening the device, so a missing source is the only error reported.
// Failures end up as error lines in the report, which main turns into the exit status.
void verify(const Arguments& args, Report& report) {
    std::optional<Mode> mode = modeOf(args, report);
    if (!mode) return;
    try {
        ReadOnlyFile device(args.device);
        switch (*mode) {
        case Mode::Tree: verifyTree(args.source, device, report); break;
        case Mode::Image: verifyImage(args.source, device, report); break;
        case Mode::Copy: verifyCopy(args.source, device, report); break;
        }
    } catch (const OpenError& e) {
        // OpenError derives from runtime_error, so its handler has to stand first. Its path names
        // whichever file failed to open, source or device.
        report.error(e.path(), std::string("cannot open: ") + std::strerror(e.error()));
    } catch (const std::runtime_error& e) {
        // These exceptions carry no path, so the line is filed under the device.
        report.error(args.device, e.what());
    }
}

// libiso9660's warnings become notes, so that none of them can look like a
// progress line.
Report* libraryReport = nullptr;

void libraryLog(cdio_log_level_t level, const char message[]) {
    // The pointer is null until main sets it, and messages below warning level are dropped.
    if (level < CDIO_LOG_WARN || !libraryReport) return;
    // Trailing newlines are cut because Report ends each line itself; keeping them would print
    // empty lines.
    std::string text = message;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    libraryReport->note("libiso9660: " + text);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Arguments> args = parseArguments(argc, argv);
    if (!args) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    Report report;
    // Set before the handler is installed, so a warning raised during verify has a report to go
    // to.
    libraryReport = &report;
    cdio_log_set_handler(libraryLog);
    verify(*args, report);
    // Runs after failures too, so the closing line with the totals ends the output in either case.
    report.finish();
    return report.errors() == 0 ? 0 : 1;
}
