// cdrecord-dummy: the simulated cdrecord. It answers the device commands
// (-scanbus, -inq, -inq -V, -prcap, -checkdrive, -eject, -load, -atip, -toc,
// -msinfo), blanks
// rewritable CDs and writes sessions of data (image files, standard input,
// an ISO file system read from another drive) and audio tracks into the
// drive's image file, printing the lines the real program prints.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "tool.h"

namespace lyrsim {

namespace {

constexpr int kExitFailure = 255;  // cdrecord ends every failure with -1
constexpr long long kMiB = 1 << 20;

// Holds the whole command line. Several requests may be set at once; run() carries out the first
// that matches in its own order, not in the order they were typed.
struct Options {
    std::string dev;
    int verbose = 0;
    int scsiVerbose = 0;
    bool scanbus = false, inquiry = false, version = false, help = false;
    bool eject = false, load = false, atip = false, toc = false, msinfo = false;
    bool multi = false, dummy = false, waiti = false, data = false, audio = false;
    bool dao = false, isosize = false, burnproof = false;
    bool prcap = false, checkdrive = false;
    int speed = 0;
    // Stays at -1 when tsize= is not given; sources() then refuses standard input, whose length
    // cannot be found otherwise.
    long tsize = -1;  // blocks
    int gracetime = 9;
    std::string blank;
    std::vector<std::string> tracks;
};

// A track to write: where its bytes come from and how many blocks it takes.
struct Source {
    // When the track names a simulated drive, sources() replaces this with the path of that
    // drive's image file.
    std::string path;  // "-" for standard input
    bool audio = false;
    long long offset = 0;  // first byte of the payload in the file
    // May be less than the sectors hold; writeTrack() fills the rest of the last sectors with
    // zeros.
    long long bytes = 0;
    long sectors = 0;  // 2048-byte blocks for data, 2352-byte sectors for audio
};

// Faults taken for one write or blank run; each fires at its place.
struct Faults {
    bool reload = false, highSpeed = false, noWritable = false, mayNotFit = false;
    std::optional<Sense> sense;
    // -1 means no such fault. 0 is a valid place and fails the track before its first byte.
    long writeErrorMB = -1;
    long slowMs = 0;
};

// Leaves by throwing Exit, so callers put no return after it and locals such as open Fd objects
// are released on the way out.
[[noreturn]] void fail(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) warn(line);
    throw Exit{kExitFailure};
}

[[noreturn]] void fail(const Forms& forms, const std::string& text) { fail({forms.message(text)}); }

// "name=value", "-name=value" or "--name=value".
bool valueOption(const std::string& arg, const char* name, std::string& value) {
    // The view points into `arg`, and only the matched value is copied out. An empty value, as in
    // "dev=", still counts as a match.
    std::string_view rest = arg;
    while (startsWith(rest, "-")) rest.remove_prefix(1);
    size_t length = strlen(name);
    // Demanding '=' straight after the name keeps names with a common start apart: "driveropts=x"
    // does not match "driver", because an 'o' stands where the '=' must be.
    if (rest.size() <= length || rest.substr(0, length) != name || rest[length] != '=')
        return false;
    value = std::string(rest.substr(length + 1));
    return true;
}

// Returns a size in 2048-byte blocks. With the suffix s the number already counts blocks; k and m
// multiply it, and no suffix means bytes. Bytes are rounded up: "300s" gives 300, "10m" gives
// 10485760 / 2048 = 5120, and "2049" gives 2.
long parseTsize(const Forms& forms, const std::string& text) {
    long value = 0;
    std::string digits = text;
    long unit = 1;
    char last = text.empty() ? '\0' : text.back();
    // -1 is a marker for "already in blocks" and never a factor; it must be tested before the
    // multiplication below.
    if (last == 's' || last == 'S') unit = -1;
    if (last == 'k' || last == 'K') unit = 1024;
    if (last == 'm' || last == 'M') unit = kMiB;
    if (unit != 1) digits.pop_back();
    if (!parseNumber(digits, value) || value < 0) fail(forms, "Bad size: " + text + ".");
    if (unit == -1) return value;
    return (value * unit + 2047) / 2048;
}

// Tries the name=value forms first, then runs of v or V, then the fixed words. What is left is an
// error when it starts with '-' and is longer than that, and a track otherwise. Options apply to
// the whole run wherever they stand among the tracks.
Options parseOptions(const Forms& forms, const std::vector<std::string>& args) {
    static const char* const ignored[] = {
        "-tao",   "-raw",  "-raw96r",  "-raw96p", "-raw16", "-overburn", "-immed", "-xa",
        "-xa1",   "-xa2",  "-mode2",   "-nopad",  "-swab",  "-fix",      "-nofix", "-force",
        "-reset", "-text", "-useinfo", "-silent", "-s",     "-sao"};
    Options o;
    for (const std::string& arg : args) {
        std::string value;
        if (valueOption(arg, "dev", value)) {
            o.dev = value;
        } else if (valueOption(arg, "speed", value)) {
            long n;
            if (!parseNumber(value, n) || n < 0) fail(forms, "Bad speed option: " + value + ".");
            o.speed = static_cast<int>(n);
        } else if (valueOption(arg, "blank", value)) {
            o.blank = value;
        } else if (valueOption(arg, "tsize", value)) {
            o.tsize = parseTsize(forms, value);
        } else if (valueOption(arg, "gracetime", value)) {
            long n;
            if (!parseNumber(value, n) || n < 0) fail(forms, "Bad gracetime: " + value + ".");
            // The cap keeps the number within an int and bounds the countdown, which prints a line
            // and waits for nearly every second.
            o.gracetime = static_cast<int>(std::min(n, 999L));
        } else if (valueOption(arg, "driveropts", value)) {
            // The value is only searched for these two words; other driver options in it are
            // accepted without effect.
            o.burnproof = value.find("burnproof") != std::string::npos ||
                          value.find("burnfree") != std::string::npos;
        } else if (valueOption(arg, "driver", value) || valueOption(arg, "fs", value) ||
                   valueOption(arg, "timeout", value) || valueOption(arg, "minbuf", value)) {
        } else if (arg.size() > 1 && arg[0] == '-' &&
                   arg.find_first_not_of("v", 1) == std::string::npos) {
            // Adds up over the whole command line: "-vv -v" gives 3.
            o.verbose += static_cast<int>(arg.size() - 1);
        } else if (arg.size() > 1 && arg[0] == '-' &&
                   arg.find_first_not_of("V", 1) == std::string::npos) {
            o.scsiVerbose += static_cast<int>(arg.size() - 1);
        } else if (arg == "-scanbus") {
            o.scanbus = true;
        } else if (arg == "-inq") {
            o.inquiry = true;
        } else if (arg == "-prcap") {
            o.prcap = true;
        } else if (arg == "-checkdrive") {
            o.checkdrive = true;
        } else if (arg == "-version") {
            o.version = true;
        } else if (arg == "-help" || arg == "-h") {
            o.help = true;
        } else if (arg == "-eject") {
            o.eject = true;
        } else if (arg == "-load") {
            o.load = true;
        } else if (arg == "-atip") {
            o.atip = true;
        } else if (arg == "-toc") {
            o.toc = true;
        } else if (arg == "-msinfo") {
            o.msinfo = true;
        } else if (arg == "-multi") {
            o.multi = true;
        } else if (arg == "-dummy") {
            o.dummy = true;
        } else if (arg == "-waiti") {
            o.waiti = true;
        } else if (arg == "-data") {
            o.data = true;
        } else if (arg == "-audio") {
            o.audio = true;
        } else if (arg == "-pad") {
        } else if (arg == "-dao") {
            o.dao = true;
        } else if (arg == "-isosize") {
            o.isosize = true;
        } else if (std::find(std::begin(ignored), std::end(ignored), arg) != std::end(ignored)) {
            // -sao is listed as ignored only to get here, where it means the same as -dao.
            if (arg == "-sao") o.dao = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            fail(forms.badOption(arg));
        } else {
            // A lone "-" also ends up here, since the option tests above ask for more than one
            // character; sources() reads it as standard input.
            o.tracks.push_back(arg);
        }
    }
    return o;
}

// Goes by the name alone and heeds case: ".WAV" is listed separately, while ".AU" is taken as
// data. sources() asks only when neither -data nor -audio was given.
bool isAudioName(const std::string& path) {
    return endsWith(path, ".wav") || endsWith(path, ".WAV") || endsWith(path, ".au") ||
           endsWith(path, ".cdr");
}

// The payload of a WAV file: offset and size of its "data" chunk; the whole
// file for anything else.
void audioPayload(int fd, long long size, Source& source) {
    unsigned char header[12];
    // The whole file is set first, so both a file that is no WAV and a WAV without a "data" chunk
    // keep this result.
    source.offset = 0;
    source.bytes = size;
    if (::pread(fd, header, sizeof header, 0) != 12 || memcmp(header, "RIFF", 4) != 0 ||
        memcmp(header + 8, "WAVE", 4) != 0)
        return;
    // The first chunk follows the 12-byte RIFF header. Each round reads an 8-byte chunk head, and
    // the walk ends when no full head is left.
    long long at = 12;
    unsigned char chunk[8];
    while (::pread(fd, chunk, 8, at) == 8) {
        // The length is stored with the lowest byte first. Widening the top byte before the shift
        // keeps lengths of 2 GiB and more positive.
        long long length = chunk[4] | chunk[5] << 8 | chunk[6] << 16 |
                           static_cast<long long>(chunk[7]) << 24;
        if (memcmp(chunk, "data", 4) == 0) {
            source.offset = at + 8;
            // The header's length may exceed what the file holds, so it is cut to the bytes that
            // follow. With a 16-byte format chunk first, the data chunk starts at 12 + 8 + 16 = 36
            // and its payload at 44.
            source.bytes = std::min(length, size - source.offset);
            return;
        }
        // Chunks are aligned to even offsets: a length of 5 moves on by 8 + 5 + 1 = 14 bytes.
        // Without the extra byte the next head would be read from the wrong place.
        at += 8 + length + (length & 1);
    }
}

// Carries out one run of the program. run() picks a command; a device command gets a copy of its
// device from locate(), and those that need the medium refresh that copy in openMedium() under the
// state lock. Printing and waiting work on the copy, outside the lock. Changes to the disc or tray
// go through a further update that looks the device up again by address, so a copy must never be
// taken for the stored state.
class Cdrecord {
public:
    Cdrecord(Tool& tool, Options options) : tool_(tool), forms_(tool.forms), o_(std::move(options)) {}
    int run();

private:
    int scanbus();
    int inquiry();
    int capabilities();
    int checkDrive();
    int trayCommand();
    int atip();
    int toc();
    int msinfo();
    int blank();
    int write();

    // What the run does, as a fault's op= names it: version, help, scanbus,
    // msinfo, inq, toc, atip, blank, write, eject, load.
    std::string operation() const;
    // Finds the device of dev= (or the first writer) and answers a hang fault.
    // Exits with the real program's message when there is no such device.
    Device locate();
    // The banner and the lines naming the opened device.
    void printOpen(const Device& device, bool inquiryBlock, bool driver);
    void printVersion();
    void printSense(const Command& command, const Sense& sense);
    // For a drive that is not ready: its sense data and "No disk"; true then.
    bool reportNotReady(Readiness state);
    // Under the lock: readiness of the device (see readiness()), with its
    // current state copied out; `more` runs in the same update.
    Readiness openMedium(Device& device, bool probe, const std::function<void(Bus&, Device&)>& more);
    // The common start of a write or a blank, in two steps: the device lines
    // and the refusals of a reader and of a drive without a usable medium;
    // then the reload and high-speed faults, the sector size and the ATIP.
    // False when the run must end (with status 255).
    bool openDrive(const Device& device, Readiness state);
    bool showMedium(const Device& device, const Faults& faults);
    void countdown();
    // Reports the failed WRITE after `done` bytes of the track (the part that
    // still fit, or came before the write-error fault), records the damaged
    // track and ends the run.
    [[noreturn]] void failTrack(const Source& source, long start, long long done, bool full,
                                const Device& device, std::vector<Track>& written);
    // Takes up to `size` bytes of the track's input and puts them into the
    // image at `offset` (fd -1: nowhere); the count taken, less at the end of
    // the input.
    long long takeInput(int in, int fd, std::vector<char>& buffer, long long size,
                        long long offset);
    void finishSession(const Device& device, const std::vector<Track>& written, double seconds,
                       long long bytes, int speed);
    Faults takeWriteFaults(Bus& bus, Device& device);
    std::vector<Source> sources(const Bus& bus);
    int speedOf(const Device& device) const;
    void writeTrack(const Source& source, int number, long start, const Device& device, int fd,
                    int speed, const Faults& faults, std::vector<Track>& written);
    void record(const Device& device, const std::vector<Track>& tracks, bool closed);
    void waitForInput();
    // Asks for the medium to be loaded again and waits for a line on standard
    // input, unless standard input carries a track.
    void waitForReload();

    Tool& tool_;
    const Forms& forms_;
    Options o_;
    // Set by locate(), which therefore has to run before printOpen().
    std::string devText_;  // the dev= text as the drive is named in messages
    // takeInput() clears it at the first EINVAL, and it stays off for the rest of the run, later
    // tracks included.
    bool splice_ = true;   // a pipe as input goes to the image by splice(2)
    PipeToFile pipeToImage_;
};

// The tests must keep the order of run(), or a hang fault would be matched against another command
// than the one carried out. -prcap and -checkdrive have no name of their own here.
std::string Cdrecord::operation() const {
    if (o_.version) return "version";
    if (o_.help || o_.blank == "help") return "help";
    if (o_.scanbus) return "scanbus";
    if (o_.msinfo) return "msinfo";
    if (o_.inquiry) return "inq";
    if (o_.toc) return "toc";
    if (o_.atip) return "atip";
    if (!o_.blank.empty()) return "blank";
    if (!o_.tracks.empty()) return "write";
    if (o_.eject) return "eject";
    if (o_.load) return "load";
    return "";
}

// The first request that matches wins and the rest are not carried out: -toc together with a track
// prints the table and writes nothing. -eject with a write or blank is not lost, because those
// commands open the tray in their own last update.
int Cdrecord::run() {
    // The runs without a device answer a hang fault here, the others when
    // they have found their device.
    if (o_.version || o_.help || o_.blank == "help" || o_.scanbus)
        tool_.hangIfAsked(nullptr, operation());
    if (o_.version) {
        printVersion();
        return 0;
    }
    if (o_.help) {
        for (const std::string& line : forms_.helpLines()) warn(line);
        return 0;
    }
    if (o_.blank == "help") {
        for (const std::string& line : forms_.blankHelpLines()) warn(line);
        return 0;
    }
    if (o_.scanbus) return scanbus();
    // Comes before any device command, so the state of the drive is read only once input is there.
    if (o_.waiti) waitForInput();
    if (o_.msinfo) return msinfo();
    if (o_.inquiry) return inquiry();
    if (o_.prcap) return capabilities();
    if (o_.checkdrive) return checkDrive();
    if (o_.toc) return toc();
    if (o_.atip) return atip();
    if (!o_.blank.empty()) return blank();
    if (!o_.tracks.empty()) return write();
    if (o_.eject || o_.load) return trayCommand();
    fail(forms_.noTracks());
}

void Cdrecord::printVersion() {
    for (const std::string& line : forms_.versionLines()) say(line);
}

int Cdrecord::scanbus() {
    Bus bus = tool_.state.read();
    for (const std::string& line : forms_.runBanner()) say(line);
    for (const std::string& line : forms_.scanbusHeader()) say(line);
    // Holds the bus numbers in order of first appearance, each once, so the devices need not be
    // sorted by bus.
    std::vector<int> buses;
    for (const Device& d : bus.devices)
        if (std::find(buses.begin(), buses.end(), d.address.bus) == buses.end())
            buses.push_back(d.address.bus);
    for (int number : buses) {
        say(forms_.scanbusBus(number));
        // Prints eight targets for every bus found, used or not. The second number combines bus
        // and target: bus 1, target 3 gives 103. Devices that share a target get a line each.
        for (int target = 0; target < 8; ++target) {
            bool any = false;
            for (const Device& d : bus.devices) {
                if (d.address.bus != number || d.address.target != target) continue;
                say(forms_.scanbusDevice(d, number * 100 + target));
                any = true;
            }
            if (!any) say(forms_.scanbusEmpty({number, target, 0}, number * 100 + target));
        }
    }
    return 0;
}

// Reads the state without changing it. The result is a copy, because `found` points into the local
// `bus`, which ends with this method.
Device Cdrecord::locate() {
    Bus bus = tool_.state.read();
    const Device* found = nullptr;
    std::string dev = o_.dev;
    // Only the lookup name loses the transport prefix; `dev` keeps it, so messages name the drive
    // as it was typed.
    std::string_view name = dev;
    for (std::string_view prefix : {"ATA:", "ATAPI:", "SG:"})
        if (startsWith(name, prefix)) name.remove_prefix(prefix.size());
    std::vector<std::string> warning = forms_.deviceWarning(dev);
    for (const std::string& line : warning) warn(line);
    if (!warning.empty()) tool_.pacer.wait(5);  // wodim gives the reader time for it
    // Without dev= the first writer in the list is taken and its address becomes the device text.
    // With -msinfo the choice is made without a message.
    if (dev.empty()) {
        if (!o_.msinfo) warn(forms_.noTarget());
        for (const Device& d : bus.devices)
            if (d.isWriter() && found == nullptr) found = &d;
        if (found != nullptr && !o_.msinfo) warn(forms_.usingDev(found->address.text()));
        if (found != nullptr) dev = found->address.text();
    } else {
        found = bus.find(name);
    }
    // Covers both a name that matches no device and a bus without a writer.
    if (found == nullptr) fail(forms_.cannotOpen());
    devText_ = dev;
    Device device = *found;
    // Waits until the device is known, so that a hang fault can be matched against it as well as
    // against the operation.
    tool_.hangIfAsked(&device, operation());
    return device;
}

// The two flags select the blocks a command shows. `inquiry -V` passes false for both, since it
// prints the inquiry lines itself after the command trace; the profile lines also need -v.
void Cdrecord::printOpen(const Device& device, bool inquiryBlock, bool driver) {
    for (const std::string& line : forms_.runBanner()) say(line);
    for (const std::string& line : forms_.openLines(devText_, device.address, o_.verbose > 0))
        say(line);
    if (inquiryBlock)
        for (const std::string& line : forms_.inquiryLines(device)) say(line);
    if (inquiryBlock && o_.verbose > 0)
        for (const std::string& line : forms_.profileLines(device)) say(line);
    if (driver)
        for (const std::string& line : forms_.driverLines(o_.burnproof)) say(line);
}

void Cdrecord::printSense(const Command& command, const Sense& sense) {
    for (const std::string& line : forms_.senseBlock(command, sense)) warn(line);
}

// Looks the device up again because the state may have changed since locate() read it. An empty
// `more` is skipped, so callers pass nullptr when they have nothing to add.
Readiness Cdrecord::openMedium(Device& device, bool probe,
                               const std::function<void(Bus&, Device&)>& more) {
    Readiness state = Readiness::Ready;
    tool_.state.update([&](Bus& bus) {
        Device* current = bus.find(device.address.text());
        // Here a vanished device ends the run with an Error; the later updates of tray and tracks
        // just do nothing in that case.
        if (current == nullptr) throw Error("the device went away");
        state = readiness(bus, *current, tool_.name, probe);
        if (more) more(bus, *current);
        // Copied last, so the caller sees what readiness() and `more` changed in this update.
        device = *current;
    });
    return state;
}

int Cdrecord::inquiry() {
    Device device = locate();
    // Without -V the medium is not asked for at all, so the inquiry does not depend on a disc.
    if (o_.scsiVerbose == 0) {
        printOpen(device, true, false);
        return 0;
    }
    Readiness state = openMedium(device, true, nullptr);
    printOpen(device, false, false);
    Command tur = scsi::testUnitReady();
    warn(forms_.executing(tur, device.address));
    warn(forms_.cdb(tur));
    // A drive that is not ready only changes the trace; the INQUIRY below still succeeds and the
    // run ends with 0.
    if (state == Readiness::Ready)
        warn(forms_.finished(tur));
    else
        printSense(tur, senseOf(state));
    Command inq = scsi::inquiry();
    warn(forms_.executing(inq, device.address));
    warn(forms_.cdb(inq));
    warn(forms_.finished(inq));
    warn(forms_.inquiryData());
    for (const std::string& line : forms_.inquiryLines(device)) say(line);
    return 0;
}

int Cdrecord::capabilities() {
    Device device = locate();
    printOpen(device, true, false);
    for (const std::string& line : forms_.capabilityLines(device)) say(line);
    return 0;
}

// The exit status is the answer. Readiness is not tested, so a writer without a disc passes.
int Cdrecord::checkDrive() {
    Device device = locate();
    printOpen(device, true, true);
    if (device.isWriter()) return 0;
    warn(forms_.noRecorder());
    return kExitFailure;
}

int Cdrecord::trayCommand() {
    Device device = locate();
    printOpen(device, true, false);
    tool_.state.update([&](Bus& bus) {
        Device* current = bus.find(device.address.text());
        if (current == nullptr) return;
        // -load acts only on an open tray, and a new medium is put in only when the drive is
        // empty; a disc already lying there stays.
        if (o_.load && current->trayOpen) {
            if (!current->medium.present()) bus.autoload(*current);
            current->trayOpen = false;
        }
        // Comes after the load, so with both options the tray ends up open.
        if (o_.eject) current->trayOpen = true;
    });
    return 0;
}

int Cdrecord::atip() {
    Device device = locate();
    Readiness state = openMedium(device, false, nullptr);
    printOpen(device, true, true);
    if (reportNotReady(state)) return kExitFailure;
    say(forms_.secsize(2048));
    if (!kindInfo(device.medium.kind).recordable) fail(forms_, "Cannot read ATIP.");
    for (const std::string& line : forms_.atipLines(device.medium)) say(line);
    return 0;
}

int Cdrecord::toc() {
    Device device = locate();
    Readiness state = openMedium(device, false, nullptr);
    printOpen(device, true, true);
    if (reportNotReady(state)) return kExitFailure;
    const Medium& medium = device.medium;
    // A blank disc is ready but has no tracks to list, so it fails here and not in
    // reportNotReady().
    if (medium.blank()) {
        warn(forms_.message("Cannot read TOC header"));
        fail(forms_, "Cannot read TOC/PMA");
    }
    say(forms_.tocHeader(1, static_cast<int>(medium.tracks.size())));
    int number = 0;
    // Numbers run from 1 across the whole disc and do not start again with each session.
    for (const Track& track : medium.tracks) say(forms_.tocTrack(++number, track.start, track.audio));
    say(forms_.tocLeadOut(medium.endBlock()));
    return 0;
}

int Cdrecord::msinfo() {
    Device device = locate();
    bool noWritable = false;
    Readiness state = openMedium(device, false, [&](Bus& bus, Device& d) {
        // Taken inside the update, so that using up the fault is stored together with the
        // readiness check.
        noWritable = bus.takeFault("no-nwa", tool_.name, &d);
    });
    // Unlike the other device commands this one never calls printOpen(), so no banner precedes the
    // pair of numbers a caller wants to parse.
    if (state != Readiness::Ready) {
        warn(forms_.noDisk());
        return kExitFailure;
    }
    const Medium& medium = device.medium;
    // The same three conditions make write() refuse the disc, so a pair is printed only for a disc
    // that can be appended to or started.
    if (noWritable || medium.closed || !device.canWrite(medium.kind))
        fail(forms_, "Cannot read first writable address.");
    if (medium.blank())
        say(forms_.msinfo(0, 0));
    else
        say(forms_.msinfo(medium.lastSessionStart(), medium.nextWritable()));
    return 0;
}

void Cdrecord::countdown() {
    say(forms_.lastChance(o_.dummy, o_.gracetime));
    for (int left = o_.gracetime - 1; left > 0; --left) {
        tool_.pacer.wait(1);
        say(forms_.countdown(left));
    }
    if (o_.gracetime > 0) tool_.pacer.wait(1);
    say(forms_.countdownEnd());
}

// Must be called within a state update, because taking a fault changes the bus. The faults are all
// asked for at once, before it is known how far the run will get.
Faults Cdrecord::takeWriteFaults(Bus& bus, Device& device) {
    Faults f;
    // Shared by the three faults that carry arguments; each one's values are read before the next
    // call can fill it again. Arguments left out get the defaults given below.
    Fault fault;
    const std::string& name = tool_.name;
    f.reload = bus.takeFault("reload", name, &device);
    f.highSpeed = bus.takeFault("high-speed", name, &device);
    f.noWritable = bus.takeFault("no-nwa", name, &device);
    f.mayNotFit = bus.takeFault("may-not-fit", name, &device);
    if (bus.takeFault("sense", name, &device, &fault)) {
        Sense sense;
        sense.key = static_cast<int>(fault.number("key", 3));
        sense.code = static_cast<int>(fault.number("code", 0x0C));
        sense.qualifier = static_cast<int>(fault.number("qual", 0));
        sense.text = fault.arg("text", "write error");
        f.sense = sense;
    }
    if (bus.takeFault("write-error", name, &device, &fault)) f.writeErrorMB = fault.number("at", 1);
    if (bus.takeFault("slow", name, &device, &fault)) f.slowMs = fault.number("ms", 200);
    return f;
}

// The reader check comes first, so a reader without a disc is refused as no recorder and not for
// its missing disc.
bool Cdrecord::openDrive(const Device& device, Readiness state) {
    printOpen(device, true, true);
    if (!device.isWriter()) {
        warn(forms_.noRecorder());
        return false;
    }
    return !reportNotReady(state);
}

bool Cdrecord::reportNotReady(Readiness state) {
    if (state == Readiness::Ready) return false;
    printSense(scsi::testUnitReady(), senseOf(state));
    warn(forms_.noDisk());
    return true;
}

bool Cdrecord::showMedium(const Device& device, const Faults& faults) {
    const Medium& medium = device.medium;
    if (faults.reload) waitForReload();
    if (faults.highSpeed) warn(forms_.highSpeed());
    say(forms_.secsize(2048));
    if (kindInfo(medium.kind).recordable)
        for (const std::string& line : forms_.atipLines(medium)) say(line);
    // The high-speed fault ends the run only here, after the sector size and ATIP lines have been
    // printed.
    return !faults.highSpeed;
}

// Without speed=, or with speed=0, the drive's own speed counts; a higher request is cut to it, so
// speed=52 on a drive of 16 gives 16. The lower limit of 1 matters because callers divide by the
// result.
int Cdrecord::speedOf(const Device& device) const {
    int speed = o_.speed > 0 ? std::min(o_.speed, device.speed) : device.speed;
    return std::max(speed, 1);
}

int Cdrecord::blank() {
    static const char* const modes[] = {"all", "disc", "disk", "fast", "minimal", "session"};
    if (std::find(std::begin(modes), std::end(modes), o_.blank) == std::end(modes)) {
        fail(forms_.badBlankingType(o_.blank));
    }
    Device device = locate();
    Faults faults;
    Readiness state = openMedium(device, false, [&](Bus& bus, Device& d) {
        faults = takeWriteFaults(bus, d);
    });
    // showMedium() runs only when openDrive() has accepted the drive; it relies on a medium being
    // there.
    if (!openDrive(device, state) || !showMedium(device, faults)) return kExitFailure;
    const Medium& medium = device.medium;
    if (medium.kind == Kind::DVDPlusRW) {
        warn(forms_.dvdPlusRWUnsupported());
        return kExitFailure;
    }
    int speed = speedOf(device);
    say(forms_.startWrite(speed, o_.dummy, "BLANK", false));
    countdown();
    say(forms_.performingOpc());
    // Both the kind of disc and the drive must allow it. A refusal comes only after the countdown,
    // and a sense fault takes the same path with its own sense data.
    bool erasable = kindInfo(medium.kind).erasable && device.canWrite(medium.kind);
    if (!erasable || faults.sense) {
        printSense(scsi::blank(o_.blank == "session" ? 6 : o_.blank == "all" ? 0 : 1),
                   faults.sense ? *faults.sense : Sense{5, 0x30, 0x00, "incompatible medium installed"});
        warn(forms_.cannotBlank());
        return kExitFailure;
    }
    say(forms_.blanking(o_.blank));
    bool fast = o_.blank == "fast" || o_.blank == "minimal" || o_.blank == "session";
    // A full blank passes over the whole capacity at 75 blocks a second times the speed, plus 9
    // seconds: 360000 blocks at speed 10 take 480 + 9 = 489 seconds. The short modes take 240 / 10
    // + 9 = 33 seconds at that speed.
    double seconds = fast ? 240.0 / speed + 9 : static_cast<double>(medium.capacity) / 75 / speed + 9;
    tool_.pacer.wait(seconds);
    say(forms_.blankingTime(tool_.pacer.shown(seconds)));
    // The disc changes only after the wait, so a run stopped during it leaves the tracks as they
    // were. With -dummy nothing is erased, but -eject still opens the tray.
    tool_.state.update([&](Bus& bus) {
        Device* current = bus.find(device.address.text());
        if (current == nullptr) return;
        if (!o_.dummy) {
            Medium& m = current->medium;
            // Only a disc with more than one session loses just its last one; with a single
            // session this mode clears everything, as the other modes do.
            if (o_.blank == "session" && m.sessions() > 1) {
                // The start and number of the last session are derived from the tracks, so both
                // must be taken before the tracks are erased.
                long start = m.lastSessionStart();
                int last = m.sessions();
                std::erase_if(m.tracks, [last](const Track& t) { return t.session == last; });
                // Cuts the image where the erased session began: a start at block 1000 leaves
                // 2048000 bytes.
                if (::truncate(tool_.state.imagePath(*current).c_str(), start * 2048L) != 0) {
                }
            } else {
                m.tracks.clear();
                bus.imageActions.push_back({current->address, ""});
            }
            // Whatever was erased, the disc is open for writing again.
            m.closed = false;
        }
        if (o_.eject) current->trayOpen = true;
    });
    return 0;
}

void Cdrecord::waitForReload() {
    say(forms_.reload());
    // Reading here would swallow the first bytes of a track that comes from standard input.
    if (std::find(o_.tracks.begin(), o_.tracks.end(), "-") != o_.tracks.end()) return;
    char c;
    // Reads byte by byte so that nothing after the newline is consumed. The end of the input or an
    // error ends the wait too.
    while (::read(0, &c, 1) == 1 && c != '\n') {
    }
}

void Cdrecord::waitForInput() {
    struct pollfd p = {0, POLLIN, 0};
    // poll() leaves the input unread for the track that follows. There is no time limit, and only
    // an interruption by a signal makes it wait again.
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// Works out origin, type and length of each track before anything is written; a track that cannot
// be used ends the run through fail(). `bus` must be the state the write was opened with, since a
// track may name another drive.
std::vector<Source> Cdrecord::sources(const Bus& bus) {
    std::vector<Source> list;
    for (const std::string& track : o_.tracks) {
        Source source;
        source.path = track;
        // -data wins over -audio and over the file name.
        source.audio = !o_.data && (o_.audio || isAudioName(track));
        if (track == "-") {
            if (o_.tsize < 0) fail(forms_, "Need track size for input from stdin (use tsize=).");
            source.bytes = o_.tsize * 2048LL;
            source.sectors = o_.tsize;
            list.push_back(source);
            continue;
        }
        // A path below /dev/ that matches no simulated drive is treated as an ordinary file.
        const Device* drive = startsWith(track, "/dev/") ? bus.find(track) : nullptr;
        if (drive != nullptr) {
            if (!drive->medium.present() || drive->medium.blank())
                fail(forms_, "No medium found. Cannot open '" + track + "'.");
            source.path = tool_.state.imagePath(*drive);
        }
        int64_t size = fileSize(source.path);
        if (size < 0) fail(forms_, std::string(strerror(errno)) + ". Cannot open '" + track + "'.");
        if (o_.isosize && !source.audio) {
            long blocks = isoVolumeBlocks(source.path);
            if (blocks < 0) fail(forms_, "Cannot read an ISO-9660 file system size from '" + track + "'.");
            // The volume size decides the length. A longer file is cut to it, and a shorter one
            // keeps its own byte count while the missing blocks are written as zeros.
            source.bytes = std::min<long long>(blocks * 2048LL, size);
            source.sectors = blocks;
        } else if (source.audio) {
            Fd fd = openFile(source.path, O_RDONLY);
            audioPayload(fd.get(), size, source);
            // Rounds up to whole sectors: 5000 bytes need (5000 + 2351) / 2352 = 3.
            source.sectors = static_cast<long>((source.bytes + 2351) / 2352);
        } else {
            source.bytes = size;
            source.sectors = static_cast<long>((size + 2047) / 2048);
        }
        list.push_back(source);
    }
    return list;
}

// Makes the written tracks part of the disc, in one update. With -dummy only the tray is touched.
void Cdrecord::record(const Device& device, const std::vector<Track>& tracks, bool closed) {
    tool_.state.update([&](Bus& bus) {
        Device* current = bus.find(device.address.text());
        if (current == nullptr) return;
        if (!o_.dummy) {
            // Computed once before the loop, so that the tracks written in one run share one
            // session number; the tracks passed in carry a 0 in its place.
            int session = current->medium.sessions() + 1;
            for (Track track : tracks) {
                track.session = session;
                current->medium.tracks.push_back(track);
            }
            // A disc that is closed stays closed, whatever this session asks for.
            current->medium.closed = current->medium.closed || closed;
        }
        if (o_.eject) current->trayOpen = true;
    });
}

void Cdrecord::failTrack(const Source& source, long start, long long done, bool full,
                         const Device& device, std::vector<Track>& written) {
    const int sectorSize = source.audio ? 2352 : 2048;
    // Counts whole sectors only. For a data track starting at block 100 that stopped after 5000000
    // bytes, 5000000 / 2048 = 2441, so the failed address is 2541.
    long lba = start + static_cast<long>(done / sectorSize);
    printSense(scsi::write10(lba), full ? scsi::lbaOutOfRange() : scsi::writeError());
    for (const std::string& line : forms_.writeError(done)) warn(line);
    written.push_back({0, source.audio, start, static_cast<long>(done / sectorSize)});
    // The tracks finished earlier are recorded together with the damaged one, and the disc is
    // closed, so nothing can be appended after a failed write.
    record(device, written, true);
    throw Exit{kExitFailure};
}

// writeTrack() takes a count below `size` as the end of the input, so a short count must not be
// returned while more is to come.
long long Cdrecord::takeInput(int in, int fd, std::vector<char>& buffer, long long size,
                              long long offset) {
    // A drive takes the image from the pipe with one copy; so does the image
    // file here, without a pass through this program's own buffer.
    struct stat st;
    if (splice_ && fd >= 0 && ::fstat(in, &st) == 0 && S_ISFIFO(st.st_mode)) {
        ssize_t got = pipeToImage_.move(in, fd, static_cast<size_t>(size), offset);
        if (got >= 0) return got;
        // EINVAL means that splice does not work with these files, and the plain copy below takes
        // over; any other error ends the run.
        if (errno != EINVAL) fail(forms_, "Cannot write the image of the simulated disc.");
        splice_ = false;  // no splice into this image file: read and write
    }
    ssize_t got = readFull(in, buffer.data(), static_cast<size_t>(size));
    // A read error counts as the end of the input: the track is then padded and a warning printed,
    // but the run goes on.
    if (got < 0) got = 0;
    // With fd -1 the input is still read and then dropped, so a program feeding the pipe runs as
    // it would for a real write.
    if (fd >= 0 && got > 0 && !pwriteAll(fd, buffer.data(), static_cast<size_t>(got), offset))
        fail(forms_, "Cannot write the image of the simulated disc.");
    return got;
}

// Writes one track in chunks of up to 1 MiB: work out how much still reaches the disc, copy input,
// pad with zeros, then either fail or wait and report. On success the track is added to `written`;
// the disc's state is left to record().
void Cdrecord::writeTrack(const Source& source, int number, long start, const Device& device,
                          int fd, int speed, const Faults& faults, std::vector<Track>& written) {
    const int sectorSize = source.audio ? 2352 : 2048;
    Fd input;
    int in = 0;
    if (source.path != "-") {
        input = openFile(source.path, O_RDONLY);
        in = input.get();
        if (::lseek(in, source.offset, SEEK_SET) < 0) fail(forms_, "Cannot seek in '" + source.path + "'.");
    }
    const long long first = start * static_cast<long long>(sectorSize);
    // The loop runs to this length and not to source.bytes. A data track of 5000 bytes takes 3
    // sectors, or 6144 bytes, of which the last 1144 are zeros.
    const long long padded = static_cast<long long>(source.sectors) * sectorSize;
    const long totalMB = static_cast<long>(source.bytes >> 20);
    const double bytesPerSecond = speed * (kindInfo(device.medium.kind).dvd ? 1385000.0 : 153600.0);
    // Counted from the start of this track, like `done`, so the two can be compared directly.
    const long long room = (device.medium.capacity - start) * static_cast<long long>(sectorSize);
    say(forms_.newTrack(start));
    say(forms_.firstProgress(number, totalMB));
    std::vector<char> buffer(kMiB);
    long long done = 0;
    long shownMB = 0;
    bool shortInput = false;
    while (done < padded) {
        const long long chunk = std::min<long long>(kMiB, padded - done);
        // The write stops at the end of the medium or at the write-error
        // fault: only the part before it reaches the disc.
        const bool full = done + chunk > room;
        // Fires in the chunk that would pass the mark. With at=2 two chunks are written in full,
        // and the third fails with 2097152 bytes done; a track of exactly 2 MiB does not fail.
        const bool failing = faults.writeErrorMB >= 0 && done + chunk > faults.writeErrorMB << 20;
        // The bytes of this chunk that are still stored. When both limits are hit the end of the
        // medium counts, and the clamp keeps the result between nothing and the whole chunk.
        long long part = chunk;
        if (full || failing)
            part = std::clamp((full ? room : faults.writeErrorMB << 20) - done, 0LL, chunk);
        long long got = 0;
        // Input that has come up short is not read again; the rest of the track is padding.
        if (!shortInput && done < source.bytes) {
            const long long payload = std::min(part, source.bytes - done);
            got = takeInput(in, fd, buffer, payload, first + done);
            if (got < payload) shortInput = true;
        }
        // takeInput() has already stored its bytes, so the front of the buffer can be reused for
        // the zeros.
        if (fd >= 0 && got < part) {
            // Past the input's end the track is padded with zeros.
            std::fill(buffer.begin(), buffer.begin() + (part - got), 0);
            if (!pwriteAll(fd, buffer.data(), static_cast<size_t>(part - got), first + done + got))
                fail(forms_, "Cannot write the image of the simulated disc.");
        }
        // Comes after the partial chunk is in the image, so that the damaged track that gets
        // recorded covers bytes really written.
        if (full || failing) failTrack(source, start, done + part, full, device, written);
        done += chunk;
        tool_.pacer.wait(static_cast<double>(chunk) / bytesPerSecond);
        // Counts payload and not padding, so the figure cannot run past totalMB.
        long nowMB = static_cast<long>(std::min(done, source.bytes) >> 20);
        // The last MB is left to the closing progress line after the loop, which is printed for a
        // track below 1 MiB as well.
        if (nowMB > shownMB && nowMB < totalMB) {
            shownMB = nowMB;
            say(forms_.progress(number, nowMB, totalMB, 100 - static_cast<int>(nowMB % 3), 99, speed));
            // The slow fault adds its delay once per progress line, on top of the normal pace.
            if (faults.slowMs > 0) sleepSeconds(static_cast<double>(faults.slowMs) / 1000);
        }
    }
    if (shortInput)
        warn(forms_.message(format("WARNING: input ended early, track %02d padded with zeros.", number)));
    say(forms_.progress(number, totalMB, totalMB, 100, 100, speed));
    say(forms_.totalBytes(number, padded, source.sectors));
    // The session number 0 is a placeholder that record() replaces.
    written.push_back({0, source.audio, start, source.sectors});
}

int Cdrecord::write() {
    Device device = locate();
    Faults faults;
    Bus snapshot;
    Readiness state = openMedium(device, false, [&](Bus& bus, Device& d) {
        faults = takeWriteFaults(bus, d);
        // Copied in the same update as the device, so the sizes of tracks read from other drives
        // belong to the same moment.
        snapshot = bus;
    });
    // Runs before the device lines are printed, so a bad track ends the run without them. For a
    // reader it is skipped, which leaves the refusal to openDrive().
    std::vector<Source> list = device.isWriter() ? sources(snapshot) : std::vector<Source>{};
    long long totalBytes = 0;
    long totalSectors = 0;
    for (const Source& source : list) {
        totalBytes += source.bytes;
        totalSectors += source.sectors;
    }
    if (!openDrive(device, state)) return kExitFailure;
    say(forms_.fifoSize());
    for (size_t i = 0; i < list.size(); ++i)
        say(forms_.trackAnnounce(static_cast<int>(i + 1), list[i].audio, list[i].bytes, list[i].sectors));
    for (const std::string& line : forms_.totalSize(totalBytes, totalSectors)) say(line);
    if (!showMedium(device, faults)) return kExitFailure;
    const Medium& medium = device.medium;
    if (medium.kind == Kind::DVDPlusRW) {
        warn(forms_.dvdPlusRWUnsupported());
        return kExitFailure;
    }
    if (faults.noWritable || medium.closed || !device.canWrite(medium.kind)) {
        warn(forms_.noWritableAddress());
        return kExitFailure;
    }
    long start = medium.nextWritable();
    long free = medium.freeBlocks();
    say(forms_.capacity(medium.capacity, free, free - totalSectors));
    // Only a warning: the write goes ahead, and writeTrack() fails when it reaches the end of the
    // medium.
    if (faults.mayNotFit || totalSectors > free) warn(forms_.mayNotFit());
    int speed = speedOf(device);
    say(forms_.startWrite(speed, o_.dummy, o_.dao ? "SAO" : "TAO", o_.multi));
    countdown();
    for (const std::string& line : forms_.beforeTracks(o_.burnproof)) say(line);
    // This fault stops the run before the image is opened, so neither the image nor the recorded
    // tracks change.
    if (faults.sense) {
        say(forms_.newTrack(start));
        printSense(scsi::write10(start), *faults.sense);
        for (const std::string& line : forms_.writeError(0)) warn(line);
        return kExitFailure;
    }
    Fd image;
    // Opened without O_TRUNC, because the earlier sessions lie in the same file in front of the
    // new one. With -dummy the image stays unopened and the tracks are only read.
    if (!o_.dummy) image = openFile(tool_.state.imagePath(device), O_WRONLY | O_CREAT, 0644);
    std::vector<Track> written;
    long at = start;
    for (size_t i = 0; i < list.size(); ++i) {
        writeTrack(list[i], static_cast<int>(i + 1), at, device, image.get(), speed, faults, written);
        // The next track starts right after the sectors of this one, padding included.
        at += list[i].sectors;
    }
    // Closes the image before finishSession() records the tracks that point into it.
    image.reset();
    double rate = speed * (kindInfo(medium.kind).dvd ? 1385000.0 : 153600.0);
    // The writing time is computed and not measured: 61440000 bytes on a CD at speed 4 give
    // 61440000 / 614400 = 100 seconds.
    finishSession(device, written, static_cast<double>(totalBytes) / rate, totalBytes, speed);
    return 0;
}

void Cdrecord::finishSession(const Device& device, const std::vector<Track>& written, double seconds,
                             long long bytes, int speed) {
    for (const std::string& line : forms_.afterWriting(tool_.pacer.shown(seconds), speed)) say(line);
    say(forms_.fixating());
    double fixation = o_.multi ? 20 : 30;
    tool_.pacer.wait(fixation);
    for (const std::string& line :
         forms_.afterFixating(tool_.pacer.shown(fixation), static_cast<long>(bytes >> 16) + 1))
        say(line);
    // Recorded last, so a run stopped during fixation leaves bytes in the image but no new tracks
    // on the disc. Without -multi the disc is closed and takes no further session.
    record(device, written, !o_.multi);
}

}  // namespace

// Options are parsed in full before the run starts, so a bad one fails before any device is looked
// up.
int cdrecordMain(Tool& tool, const std::vector<std::string>& args) {
    Options options = parseOptions(tool.forms, args);
    Cdrecord cdrecord(tool, std::move(options));
    return cdrecord.run();
}

}  // namespace lyrsim
