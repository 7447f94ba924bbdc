/*
 * Builds the text that the simulated cdrecord, growisofs, dvd+rw-format, cdrdao and mail show, as
 * single strings or lists of lines; printing them is left to the caller. The member wodim_ chooses
 * between two sets of wording, the classic one and that of wodim, and it governs the cdrdao texts
 * too. The methods are const and work only from their arguments and that flag, so they need no
 * order of calls. Blanks, tabs and column widths belong to the output, since front ends read these
 * lines. Block addresses are turned into times by small helpers, of which msf adds the lead-in
 * offset and the others do not.
 */
#include "forms.h"

#include "util.h"

namespace lyrsim {

namespace {

// The table covers the keys 0 to 8, so 3 gives "Medium Error"; any key outside that range,
// negative ones included, gets the last name.
const char* senseKeyName(int key) {
    static const char* const names[] = {"No Additional Sense", "Recovered Error", "Not Ready",
                                        "Medium Error",        "Hardware Error",  "Illegal Request",
                                        "Unit Attention",      "Data Protect",    "Blank Check"};
    return key >= 0 && key < 9 ? names[key] : "Vendor Unique";
}

// Gives exactly width characters: longer text is cut and shorter text is filled with blanks, so
// "ABC" at width 8 gets five blanks. An empty text gives blanks only.
std::string padded(const std::string& text, size_t width) {
    std::string out = text.substr(0, width);
    out.resize(width, ' ');
    return out;
}

// Each byte brings its own leading blank, so callers that want one blank after a colon must not
// add another. The mask keeps a value to two digits: -1 prints as FF.
std::string hexBytes(const std::vector<int>& bytes) {
    std::string text;
    for (int b : bytes) text += format(" %02X", b & 0xff);
    return text;
}

// Shifting by 20 divides by 1048576 and drops the rest, so a track of 1000000 bytes is shown as 0
// MB.
long megabytes(long long bytes) { return static_cast<long>(bytes >> 20); }

// "mm:ss.hh" of a number of sectors played at 75 a second.
std::string playTime(long sectors) {
    // Works in whole hundredths of a second: 100 sectors give 10000 / 75 = 133, which prints as
    // 00:01.33. The remainder is dropped, not rounded.
    long hundredths = sectors * 100 / 75;
    return format("%02ld:%02ld.%02ld", hundredths / 6000, hundredths / 100 % 60, hundredths % 100);
}

// A minute has 60 * 75 = 4500 frames, so 4650 frames print as 01:02:00. Unlike msf it adds no
// offset, which makes it fit for lengths as well as for starts counted from 0.
std::string plainMsf(long frames) {
    return format("%02ld:%02ld:%02ld", frames / 4500, frames / 75 % 60, frames % 75);
}

}  // namespace

// The comparison is exact, so "Wodim" is unknown. The flavour command asks here before it stores a
// name.
bool knownFlavour(const std::string& flavour) { return flavour == "classic" || flavour == "wodim"; }

// Time on the disc of a block address. Block 0 lies 150 frames, or two seconds, after the start of
// the count, so it gives minute 00, second 02, frame 00.
std::string msf(long lba, char secondSeparator) {
    long frames = lba + 150;
    // Addresses before -150 lie in the lead-in and are counted back from 100 minutes, which is
    // 450000 frames. For -11634 the sum is -11484 + 450000 = 438516, that is 97 minutes, 26
    // seconds and 66 frames. Without this step the fields would come out negative.
    if (frames < 0) frames += 450000;
    return format("%02ld:%02ld%c%02ld", frames / 4500, frames / 75 % 60, secondSeparator,
                  frames % 75);
}

// ---- cdrecord ------------------------------------------------------------------

std::string Forms::message(const std::string& text) const {
    // The program name is put in front here, so the texts passed in must not carry one.
    return std::string(cdrecordName()) + ": " + text;
}

namespace {
// Part of the version lines of both flavours, so that the output of a simulated run can be told
// from that of a real drive.
const char* const kSimulated =
    "Simulated drives of Lyrserver (lyrsim): nothing is written to a real disc.";
}  // namespace

// Also the source of the banner: in the classic flavour runBanner returns these same lines, so a
// change shows up in both places.
std::vector<std::string> Forms::versionLines() const {
    if (wodim_)
        // The first line is wodim's own, trailing blank included; it is the
        // line front ends read, and it is two words.
        return {"Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd ",
                "Wodim 1.1.11", "Copyright (C) 2006 Cdrkit suite contributors",
                "Based on works from Joerg Schilling, Copyright (C) 1995-2006, J. Schilling",
                kSimulated};
    return {"Cdrecord-Clone 2.01.01a03-lyrsim", kSimulated};
}

std::vector<std::string> Forms::runBanner() const {
    // wodim starts a run without a banner; the classic program repeats its version lines.
    if (wodim_) return {};
    return versionLines();
}

// The two flavours have separate lists with different wording and order. An option that the
// simulator learns has to be added to both by hand.
std::vector<std::string> Forms::helpLines() const {
    if (wodim_)
        // wodim's own lines for the options the simulator takes, in its order.
        return {
            "Usage: wodim [options] track1...trackn",
            "Options:",
            "\t-version\tprint version information and exit",
            "\tdev=target\tSCSI target to use as CD/DVD-Recorder",
            "\tgracetime=#\tset the grace time before starting to write to #.",
            "\t-verbose,-v\tincrement general verbose level by one",
            "\t-Verbose,-V\tincrement SCSI command transport verbose level by one",
            "\tdriveropts=opt\ta comma separated list of driver specific options",
            "\t-inq\t\tdo an inquiry for the drive and exit",
            "\t-scanbus\tscan the SCSI and IDE buses and exit",
            "\tspeed=#\t\tset speed of drive",
            "\tblank=type\tblank a CD-RW disc (see blank=help)",
            "\t-load\t\tload the disk and exit (works only with tray loader)",
            "\t-eject\t\teject the disk after doing the work",
            "\t-dummy\t\tdo everything with laser turned off",
            "\t-msinfo\t\tretrieve multi-session info for genisoimage",
            "\t-toc\t\tretrieve and print TOC/PMA data",
            "\t-atip\t\tretrieve and print ATIP data",
            "\t-multi\t\tgenerate a TOC that allows multi session",
            "\t\t\tIn this case default track type is CD-ROM XA mode 2 form 1 - 2048 bytes",
            "\t-waiti\t\twait until input is available before opening SCSI",
            "\t-dao\t\tWrite disk in SAO mode.",
            "\t-sao\t\tWrite disk in SAO mode.",
            "\ttsize=#\t\tLength of valid data in next track",
            "\t-audio\t\tSubsequent tracks are CD-DA audio tracks",
            "\t-data\t\tSubsequent tracks are CD-ROM data mode 1 - 2048 bytes (default)",
            "\t-isosize\tUse iso9660 file system size for next data track",
            "\t-pad\t\tPad data tracks with 15 zeroed sectors",
            "\t\t\tPad audio tracks to a multiple of 2352 bytes",
        };
    // The classic list names only the short forms -v and -V and speaks of mkisofs, where the wodim
    // list also has the long forms and names genisoimage.
    return {
        "Usage: cdrecord [options] track1...trackn",
        "Options:",
        "\t-version\tprint version information and exit",
        "\tdev=target\tSCSI target to use as CD/DVD-Recorder",
        "\tgracetime=#\tset the grace time before starting to write to #.",
        "\t-v\t\tincrement general verbose level by one",
        "\t-V\t\tincrement SCSI command transport verbose level by one",
        "\tspeed=#\t\tset speed of drive",
        "\tblank=type\tblank a CD-RW disc (see blank=help)",
        "\t-eject\t\teject the disk after doing the work",
        "\t-dummy\t\tdo everything with laser turned off",
        "\t-msinfo\t\tretrieve multi-session info for mkisofs >= 1.10",
        "\t-toc\t\tretrieve and print TOC/PMA data",
        "\t-atip\t\tretrieve and print ATIP data",
        "\t-multi\t\tgenerate a TOC that allows multi session",
        "\t-load\t\tload the disk and exit (works only with tray loader)",
        "\t-dao\t\tWrite disk in SAO mode.",
        "\t-waiti\t\twait until input is available before opening SCSI",
        "\t-inq\t\tdo an inquiry for the drive and exit",
        "\t-scanbus\tscan the SCSI bus and exit",
        "\tdriveropts=opt\topt= one of the driver specific options",
        "\ttsize=#\t\tannounces exact size of track",
        "\t-data\t\tSubsequent tracks are CD-ROM data mode 1 (default)",
        "\t-audio\t\tSubsequent tracks are CD-DA audio tracks",
        "\t-pad\t\tPad data tracks with 15 zeroed sectors",
        "\t\t\tPad audio tracks to a multiple of 2352 bytes",
        "\t-isosize\tUse iso9660 file system size for next data track",
    };
}

// Shared by both flavours and appended by badBlankingType, so a new type listed here also turns up
// after a refused one.
std::vector<std::string> Forms::blankHelpLines() const {
    // The blanking types the simulator takes, in the words of both programs.
    return {
        "Blanking options:",
        "\tall\t\tblank the entire disk",
        "\tdisc\t\tblank the entire disk",
        "\tdisk\t\tblank the entire disk",
        "\tfast\t\tminimally blank the entire disk (PMA, TOC, pregap)",
        "\tminimal\t\tminimally blank the entire disk (PMA, TOC, pregap)",
        "\tsession\t\tblank last session",
    };
}

namespace {
// What wodim adds to a refused command line.
const char* const kWodimUsage[] = {
    "Usage: wodim [options] track1...trackn",
    "",
    "Use\twodim -help",
    "to get a list of valid options.",
    "",
    "Use\twodim blank=help",
    "to get a list of valid blanking options.",
    "",
    "Use\twodim dev=b,t,l driveropts=help -checkdrive",
    "to get a list of drive specific options.",
    "",
    "Use\twodim dev=help",
    "to get a list of possible SCSI transport specifiers.",
};

// Puts the complaint itself first and the fixed usage lines after it; badOption and noTracks share
// it.
std::vector<std::string> withWodimUsage(std::string first) {
    std::vector<std::string> lines = {std::move(first)};
    lines.insert(lines.end(), std::begin(kWodimUsage), std::end(kWodimUsage));
    return lines;
}
}  // namespace

// The classic flavour answers with the one complaint line, while wodim lets its usage text follow.
// The argument is quoted as it was given, with a full stop after it.
std::vector<std::string> Forms::badOption(const std::string& arg) const {
    std::string text = message("Bad Option: " + arg + ".");
    if (wodim_) return withWodimUsage(text);
    return {text};
}

// For a write without any track; it has the same shape as badOption in both flavours.
std::vector<std::string> Forms::noTracks() const {
    std::string text = message("No tracks specified. Need at least one.");
    if (wodim_) return withWodimUsage(text);
    return {text};
}

std::vector<std::string> Forms::badBlankingType(const std::string& type) const {
    // Only the classic wording carries the program name; the wodim line is used bare and does not
    // go through message. The list of types follows in both cases, with no usage text.
    std::vector<std::string> lines = {wodim_ ? "Illegal blanking type '" + type + "'."
                                             : message("Bad blanking type '" + type + "'.")};
    for (const std::string& line : blankHelpLines()) lines.push_back(line);
    return lines;
}

// Empty for wodim, so a caller can print the result without asking for the flavour.
std::vector<std::string> Forms::scanbusHeader() const {
    if (wodim_) return {};
    return {"Linux sg driver version: 3.5.34", "Using libscg version 'schily-0.8'."};
}

std::string Forms::scanbusBus(int bus) const { return format("scsibus%d:", bus); }

// Vendor, product and revision are brought to 8, 16 and 4 characters, so the quotes line up from
// drive to drive. The number is the caller's and is set right-aligned in three places; it is not
// derived from the address here.
std::string Forms::scanbusDevice(const Device& device, int number) const {
    return format("\t%s\t%3d) '%s' '%s' '%s' Removable %s", device.address.text().c_str(), number,
                  padded(device.vendor, 8).c_str(), padded(device.product, 16).c_str(),
                  padded(device.revision, 4).c_str(), device.type.c_str());
}

// Uses the same first two columns as scanbusDevice, with a star in place of the drive.
std::string Forms::scanbusEmpty(const Address& address, int number) const {
    return format("\t%s\t%3d) *", address.text().c_str(), number);
}

std::vector<std::string> Forms::deviceWarning(const std::string& dev) const {
    Address address;
    // The address is parsed only as a test and its value is not used. A dev such as "0,1,0" brings
    // the warning in the wodim flavour; one that is no bus,target,lun address brings nothing, and
    // neither does the classic flavour.
    if (!wodim_ || !Address::parse(dev, address)) return {};
    return {"WARNING: the deprecated pseudo SCSI syntax found as device specification.",
            "Support for that may cease in the future versions of wodim. For now,",
            "the device will be mapped to a block device file where possible.",
            "Run \"wodim --devices\" for details."};
}

std::vector<std::string> Forms::cannotOpen() const {
    // wodim ends its message with a blank and puts "Cannot open SCSI driver!" on a line of its
    // own, where the classic program has both in one line. Only the first wodim line carries the
    // program name; both classic lines do.
    if (wodim_)
        return {message("No such file or directory. "), "Cannot open SCSI driver!",
                "For possible targets try 'wodim --devices' or 'wodim -scanbus'.",
                "For possible transport specifiers try 'wodim dev=help'.",
                "For IDE/ATAPI devices configuration, see the file README.ATAPI.setup from",
                "the wodim documentation."};
    return {message("No such file or directory. Cannot open SCSI driver."),
            message("For possible targets try 'cdrecord -scanbus'. Make sure you are root.")};
}

// The classic flavour prints its lines whether or not verbose is set; wodim prints nothing unless
// it is.
std::vector<std::string> Forms::openLines(const std::string& dev, const Address& address,
                                          bool verbose) const {
    if (!wodim_)
        return {format("scsidev: '%s'", dev.c_str()),
                format("scsibus: %d target: %d lun: %d", address.bus, address.target, address.lun),
                "Linux sg driver version: 3.5.34", "Using libscg version 'schily-0.8'."};
    if (!verbose) return {};
    std::vector<std::string> lines = {format("scsidev: '%s'", dev.c_str())};
    // The spelling of dev decides here, not the address: for "/dev/scd0" the address passed in is
    // ignored, and for "0,1,0" it is printed.
    if (startsWith(dev, "/dev/")) {
        // A device file is opened as it is: wodim knows no address for it.
        lines.push_back(format("devname: '%s'", dev.c_str()));
        lines.push_back("scsibus: -2 target: -2 lun: -2");
    } else {
        lines.push_back(
            format("scsibus: %d target: %d lun: %d", address.bus, address.target, address.lun));
    }
    lines.push_back("Linux sg driver version: 3.5.36");
    lines.push_back("Wodim version: 1.1.11");
    lines.push_back("SCSI buffer size: 64512");
    return lines;
}

std::vector<std::string> Forms::inquiryLines(const Device& device) const {
    // The order of the tests matters: a drive that writes DVD+RW is a writer too and would
    // otherwise be announced as a CD-RW drive. What is left after both tests only reads.
    const char* seems = device.canWrite(Kind::DVDPlusRW) ? "Generic mmc2 DVD-R/DVD-RW."
                        : device.isWriter()               ? "Generic mmc CD-RW."
                                                          : "Generic mmc2 DVD-ROM.";
    // The fields are padded to the same widths as in the bus scan. The spelling "Identifikation"
    // belongs to the classic flavour and is deliberate text, while wodim has the English word; the
    // colons line up in both.
    return {
        "Device type    : Removable " + device.type,
        "Version        : 5",
        "Response Format: 2",
        "Capabilities   : ",
        "Vendor_info    : '" + padded(device.vendor, 8) + "'",
        (wodim_ ? "Identification : '" : "Identifikation : '") + padded(device.product, 16) + "'",
        "Revision       : '" + padded(device.revision, 4) + "'",
        std::string("Device seems to be: ") + seems,
    };
}

std::vector<std::string> Forms::profileLines(const Device& device) const {
    // A medium lying on an open tray does not count as loaded, so no profile is then marked as
    // current.
    const bool loaded = device.medium.present() && !device.trayOpen;
    // Both flavours print the number as four hex digits; only wodim adds the name. Without a
    // medium that gives "0x0000 (Reserved/Unknown)" or just "0x0000".
    auto named = [this](int profile, const char* name) {
        return wodim_ ? format("0x%04X (%s)", profile, name) : format("0x%04X", profile);
    };
    std::vector<std::string> lines;
    if (loaded)
        lines.push_back("Current: " +
                        named(kindInfo(device.medium.kind).profile, kindName(device.medium.kind)));
    else
        lines.push_back("Current: " + named(0, "Reserved/Unknown"));
    // In the order wodim lists them: the DVD profiles first.
    for (Kind kind :
         {Kind::DVDPlusRW, Kind::DVDPlusR, Kind::DVDROM, Kind::CDR, Kind::CDRW, Kind::CDROM}) {
        // Only kinds the drive can read are listed. A loaded medium of another kind still shows in
        // the Current line above, but has no Profile line of its own.
        if (!device.canRead(kind)) continue;
        std::string line = "Profile: " + named(kindInfo(kind).profile, kindName(kind));
        // Compares kinds, so at most one line is marked. In the wodim flavour the unmarked lines
        // end in a blank instead.
        const bool current = loaded && device.medium.kind == kind;
        if (current)
            line += " (current)";
        else if (wodim_)
            line += " ";
        lines.push_back(line);
    }
    // This profile closes the list for any drive, whatever it can read.
    lines.push_back(wodim_ ? "Profile: 0x0002 (Removable disk) " : "Profile: 0x0002");
    return lines;
}

std::vector<std::string> Forms::capabilityLines(const Device& device) const {
    // Turns a yes or no into the wording of a capability line: true with "read CD-R media" gives "
    // Does read CD-R media".
    auto does = [](bool yes, const char* what) {
        return std::string(yes ? "  Does " : "  Does not ") + what;
    };
    // Being able to read any one of the three DVD kinds counts as reading DVDs in general. This
    // one value answers both the DVD-ROM and the DVD-R line below.
    const bool dvd = device.canRead(Kind::DVDROM) || device.canRead(Kind::DVDPlusRW) ||
                     device.canRead(Kind::DVDPlusR);
    return {
        "",
        "Drive capabilities, per MMC-3 page 2A:",
        "",
        does(device.canRead(Kind::CDR), "read CD-R media"),
        does(device.canWrite(Kind::CDR), "write CD-R media"),
        does(device.canRead(Kind::CDRW), "read CD-RW media"),
        does(device.canWrite(Kind::CDRW), "write CD-RW media"),
        does(dvd, "read DVD-ROM media"),
        does(dvd, "read DVD-R media"),
        // The simulated drives take no DVD-R or DVD-RAM media.
        does(false, "write DVD-R media"),
        does(false, "read DVD-RAM media"),
        does(false, "write DVD-RAM media"),
        does(device.isWriter(), "support test writing"),
    };
}

// Announces the search for a drive when no dev was given; usingDev then names the one that was
// found.
std::string Forms::noTarget() const {
    if (wodim_) return "Device was not specified. Trying to find an appropriate drive...";
    return "No target specified, trying to find one...";
}

std::string Forms::usingDev(const std::string& dev) const {
    if (wodim_) return "Using drive: " + dev;
    return "Using dev=" + dev + ".";
}

// Both numbers are fixed text, so a short inquiry answer is never shown.
std::string Forms::inquiryData() const { return "Got 36 (0x24), expecting 36 (0x24) bytes of data."; }

std::string Forms::fifoSize() const {
    // Debian's /etc/wodim.conf sets CDR_FIFOSIZE=12m.
    if (wodim_) return "FIFO size      : 12582912 = 12288 KB";
    // Both figures are the same size: 4194304 / 1024 = 4096 KB. They are fixed text and have to be
    // changed together.
    return "FIFO size      : 4194304 = 4096 KB";
}

std::string Forms::performingOpc() const { return "Performing OPC..."; }

std::vector<std::string> Forms::driverLines(bool burnproof) const {
    std::vector<std::string> lines;
    // This line appears only when the option was given. The flags and modes after it are the same
    // for each drive, since no device is passed in.
    if (burnproof) lines.push_back("Driveropts: 'burnproof'");
    lines.push_back("Using generic SCSI-3/mmc   CD-R/CD-RW driver (mmc_cdr).");
    lines.push_back("Driver flags   : MMC-3 SWABAUDIO BURNFREE ");
    lines.push_back("Supported modes: TAO PACKET SAO SAO/R96P SAO/R96R RAW/R16 RAW/R96P RAW/R96R");
    // The KB figure is rounded down: 1422080 / 1024 is 1388.75.
    lines.push_back("Drive buf size : 1422080 = 1388 KB");
    return lines;
}

// The timeout is printed from the command, as in finished(), so the two lines around a command
// agree.
std::string Forms::executing(const Command& command, const Address& address) const {
    return format("Executing '%s' command on Bus %d Target %d, Lun %d timeout %ds", command.name,
                  address.bus, address.target, address.lun, command.timeout);
}

// hexBytes starts with a blank of its own, so two blanks follow the colon: a command of 00 00
// prints as "CDB:  00 00".
std::string Forms::cdb(const Command& command) const { return "CDB: " + hexBytes(command.cdb); }

std::string Forms::finished(const Command& command) const {
    // The duration is fixed text; only the timeout depends on the command.
    return format("cmd finished after 0.001s timeout %ds", command.timeout);
}

// The report of a failed command, from the error line down to the finishing line. In the wodim
// flavour command.cdb must hold at least one byte, because at(0) throws on an empty one.
std::vector<std::string> Forms::senseBlock(const Command& command, const Sense& sense) const {
    // Position matters in this list: the key is byte 2, the code byte 12 and the qualifier byte
    // 13, and the lines below print the same three values. Key 2 with code 0x3A and qualifier 0
    // prints as 70 00 02 00 00 00 00 0A 00 00 00 00 3A 00 00 00.
    std::vector<int> bytes = {0x70, 0, sense.key, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0,
                              sense.code, sense.qualifier, 0, 0};
    // wodim names the errno of the command first: a TEST UNIT READY that
    // reports its sense data succeeds as a system call, every other failed
    // command ends with an I/O error.
    std::string first = !wodim_            ? format("%s: scsi sendcmd: no error", command.name)
                        : command.cdb.at(0) == 0
                            ? format("Errno: 0 (Success), %s scsi sendcmd: no error", command.name)
                            : format("Errno: 5 (Input/output error), %s scsi sendcmd: no error",
                                     command.name);
    // Here hexBytes supplies the only blank after the colon, unlike in the CDB line. The text in
    // brackets comes from the Sense itself, while the key's name is looked up.
    return {
        first,
        cdb(command),
        "status: 0x2 (CHECK CONDITION)",
        "Sense Bytes:" + hexBytes(bytes),
        format("Sense Key: 0x%X %s, Segment 0", sense.key, senseKeyName(sense.key)),
        format("Sense Code: 0x%02X Qual 0x%02X (%s) Fru 0x0", sense.code, sense.qualifier,
               sense.text.c_str()),
        "Sense flags: Blk 0 (not valid) ",
        finished(command),
    };
}

std::string Forms::noDisk() const { return message("No disk / Wrong disk!"); }

std::string Forms::noRecorder() const {
    return message("Sorry, no CD/DVD-Recorder or unsupported CD/DVD-Recorder found on this target.");
}

// The playing time is shown for audio only; for a data track the count of sectors goes unused.
std::string Forms::trackAnnounce(int track, bool audio, long long bytes, long sectors) const {
    if (audio)
        return format("Track %02d: audio %4ld MB (%s) no preemp pad", track, megabytes(bytes),
                      playTime(sectors).c_str());
    // wodim pads the line with trailing blanks, the classic program does not. The two formats take
    // the same arguments, so only the string is chosen here.
    return format(wodim_ ? "Track %02d: data  %4ld MB        " : "Track %02d: data  %4ld MB", track,
                  megabytes(bytes));
}

std::vector<std::string> Forms::totalSize(long long bytes, long sectors) const {
    // The same count of sectors is shown in two ways: playTime gives the bare duration and msf the
    // place on the disc. For 4500 sectors these are 01:00.00 and 01:02/00. The size in the second
    // line has two more blocks of 2048 bytes added before it is cut to whole megabytes.
    return {format("Total size:     %4ld MB (%s) = %ld sectors", megabytes(bytes),
                   playTime(sectors).c_str(), sectors),
            format("Lout start:     %4ld MB (%s) = %ld sectors", megabytes(bytes + 2 * 2048),
                   msf(sectors, '/').c_str(), sectors)};
}

std::string Forms::secsize(int bytes) const { return format("Current Secsize: %d", bytes); }

// Takes one of three ways: a DVD in the wodim flavour gets only a hint, a DVD in the classic
// flavour a short report with an unknown manufacturer, and a CD the full report in both flavours.
std::vector<std::string> Forms::atipLines(const Medium& medium) const {
    const KindInfo& info = kindInfo(medium.kind);
    std::vector<std::string> lines;
    if (info.dvd && wodim_)
        // wodim's DVD driver reads no ATIP: no erasable and no manufacturer line.
        return {"HINT: use dvd+rw-mediainfo from dvd+rw-tools for information extraction."};
    // Only the classic flavour gets here with a DVD. The index is fixed at -1, and the
    // manufacturer of the medium is not looked at.
    if (info.dvd) {
        lines.push_back(format("Mounted media type: %s", info.name));
        lines.push_back("ATIP info from disk:");
        lines.push_back(info.erasable ? "  Is erasable" : "  Is not erasable");
        lines.push_back("Manuf. index: -1");
        lines.push_back("Manufacturer: unknown (no ATIP on DVD media)");
        return lines;
    }
    lines.push_back("ATIP info from disk:");
    lines.push_back("  Indicated writing power: 5");
    // Rewritable discs get a reference speed, the others a sub type further down; no disc has both
    // lines.
    if (info.erasable) lines.push_back("  Reference speed: 2");
    lines.push_back("  Is not unrestricted");
    lines.push_back(info.erasable ? "  Is erasable" : "  Is not erasable");
    if (!info.erasable) lines.push_back("  Disk sub type: Medium Type A, high Beta category (A+) (3)");
    // The lead-in starts before block 0, so msf wraps the address and the line shows 97:26/66.
    lines.push_back(format("  ATIP start of lead in:  -11634 (%s)", msf(-11634, '/').c_str()));
    // The lead-out is taken to start at the capacity: 336000 blocks give 336150 frames with the
    // offset, that is 74:42/00.
    lines.push_back(format("  ATIP start of lead out: %ld (%s)", medium.capacity,
                           msf(medium.capacity, '/').c_str()));
    lines.push_back(format("Disk type:    %s", info.diskType));
    lines.push_back(format("Manuf. index: %d", medium.manufacturer));
    // The name is looked up by the same index as the line above prints. The index may be negative,
    // which elsewhere means that none is set.
    lines.push_back(format("Manufacturer: %s", manufacturerName(medium.manufacturer)));
    return lines;
}

// The three counts are printed as given; nothing here checks that they add up.
std::string Forms::capacity(long total, long current, long remaining) const {
    return format("Blocks total: %ld Blocks current: %ld Blocks remaining: %ld", total, current,
                  remaining);
}

std::string Forms::mayNotFit() const { return message("WARNING: Data may not fit on current disk."); }

std::string Forms::startWrite(int speed, bool dummy, const char* mode, bool multi) const {
    const char* real = dummy ? "dummy" : "real";
    const char* session = multi ? "multi" : "single";
    // wodim shows the speed with one decimal in five places, so speed 4 reads "at speed   4.0 in";
    // the classic form is "at speed 4 in". The cast is needed because %f takes a double.
    if (wodim_)
        return format("Starting to write CD/DVD at speed %5.1f in %s %s mode for %s session.",
                      static_cast<double>(speed), real, mode, session);
    return format("Starting to write CD/DVD at speed %d in %s %s mode for %s session.", speed, real,
                  mode, session);
}

std::string Forms::lastChance(bool dummy, int seconds) const {
    // Announces the countdown; the seconds take four places, as they do in countdown().
    return format("Last chance to quit, starting %s write in %4d seconds.", dummy ? "dummy" : "real",
                  seconds);
}

std::string Forms::countdown(int seconds) const { return format("%4d seconds.", seconds); }

// The zero is typed out with the width that countdown() uses, so that the last line stands in the
// same column as the ones before.
std::string Forms::countdownEnd() const { return "   0 seconds. Operation starts."; }

std::string Forms::reload() const { return "Re-load disk and hit <CR>"; }

std::string Forms::highSpeed() const {
    return message("Trying to use high speed medium on low speed writer.");
}

std::string Forms::noWritableAddress() const {
    return message("Cannot read first writable address.");
}

std::vector<std::string> Forms::beforeTracks(bool burnproof) const {
    // The waiting line is shared by both flavours.
    const char* waiting = "Waiting for reader process to fill input buffer ... input buffer ready.";
    if (wodim_) return {waiting, performingOpc()};
    // Only the classic flavour reports the state of burnproof; for wodim the argument has no
    // effect.
    return {waiting, burnproof ? "BURN-Free is ON." : "BURN-Free is OFF.", performingOpc()};
}

std::string Forms::newTrack(long sector) const {
    return format("Starting new track at sector: %ld", sector);
}

std::string Forms::firstProgress(int track, long totalMB) const {
    // The zero is written as 0L because %ld expects a long. There are no buffer and speed columns
    // yet, as progress() has them.
    return format("Track %02d: %4ld of %4ld MB written.", track, 0L, totalMB);
}

// The start of the line matches firstProgress, so a reader can pick up the megabytes from both in
// the same way. The fill values are percentages, printed as given.
std::string Forms::progress(int track, long doneMB, long totalMB, int fifo, int buffer,
                            double speed) const {
    return format("Track %02d: %4ld of %4ld MB written (fifo %3d%%) [buf %3d%%] %5.1fx.", track,
                  doneMB, totalMB, fifo, buffer, speed);
}

std::string Forms::totalBytes(int track, long long bytes, long sectors) const {
    // One count fills both places, so the bytes read and the bytes written always agree.
    return format("Track %02d: Total bytes read/written: %lld/%lld (%ld sectors).", track, bytes,
                  bytes, sectors);
}

std::vector<std::string> Forms::afterWriting(double seconds, double speed) const {
    // Time and speed come from the caller; the buffer fill is fixed text.
    return {format("Writing  time: %8.3fs", seconds), format("Average write speed %5.1fx.", speed),
            "Min drive buffer fill was 99%"};
}

std::string Forms::fixating() const { return "Fixating..."; }

std::vector<std::string> Forms::afterFixating(double seconds, long puts) const {
    // One count serves as puts, as gets and as the times the fifo was full, while the count of
    // empty states is fixed at 0. The text is formatted first and then given its program name.
    return {format("Fixating time: %8.3fs", seconds),
            message(format("fifo had %ld puts and %ld gets.", puts, puts)),
            message(format("fifo was 0 times empty and %ld times full, min fill was 97%%.", puts))};
}

std::vector<std::string> Forms::writeError(long long bytes) const {
    // The three lines are the same in both flavours and only their order differs: the classic
    // program names the byte count first, wodim last.
    std::string after = format("write track data: error after %lld bytes", bytes);
    std::string occurred = message("A write error occured.");
    std::string read = message("Please properly read the error message above.");
    if (wodim_) return {occurred, read, after};
    return {after, occurred, read};
}

// Describes what is about to be blanked. all, disc and disk reach the last line, and so would an
// unknown mode: the type has to be checked before this call.
std::string Forms::blanking(const std::string& mode) const {
    if (mode == "session") return "Blanking last session";
    if (mode == "fast" || mode == "minimal") return "Blanking PMA, TOC, pregap";
    return "Blanking entire disk";
}

std::string Forms::blankingTime(double seconds) const {
    return format("Blanking time: %8.3fs", seconds);
}

std::string Forms::cannotBlank() const { return message("Cannot blank disk, aborting."); }

std::string Forms::tocHeader(int first, int last) const {
    return format("first: %d last %d", first, last);
}

// The number in brackets is the address in units of 512 bytes, four to a block of 2048, so block
// 16 shows 64. Audio tracks have control 0 and mode 0, data tracks control 4 and mode 1.
std::string Forms::tocTrack(int number, long lba, bool audio) const {
    return format("track:%4d lba: %9ld (%9ld) %s adr: 1 control: %d mode: %d", number, lba, lba * 4,
                  msf(lba).c_str(), audio ? 0 : 4, audio ? 0 : 1);
}

// Keeps the columns of tocTrack, with "lout" in place of the number. Control and mode are fixed
// and do not follow the tracks before it.
std::string Forms::tocLeadOut(long lba) const {
    return format("track:lout lba: %9ld (%9ld) %s adr: 1 control: 4 mode: -1", lba, lba * 4,
                  msf(lba).c_str());
}

// Just the two numbers with a comma and no blank, the form that mkisofs takes after its -C option.
std::string Forms::msinfo(long last, long next) const { return format("%ld,%ld", last, next); }

std::string Forms::dvdPlusRWUnsupported() const {
    return message("Found DVD+RW media but DVD+RW support code is missing.");
}

// ---- growisofs and dvd+rw-format -------------------------------------------------

std::string Forms::growFailure(const std::string& text) const { return ":-( " + text; }

std::string Forms::growUnableToOpen(const std::string& device, const char* reason) const {
    // The reason is put in by the caller, and the wording names a read-only open.
    return format(":-( unable to open64(\"%s\",O_RDONLY): %s", device.c_str(), reason);
}

std::string Forms::growExecuting(const std::string& command) const {
    return "Executing '" + command + "'";
}

std::string Forms::growCarriesIsofs(const std::string& device) const {
    return format("WARNING: %s already carries isofs!", device.c_str());
}

std::string Forms::growPreformatting(const std::string& device) const {
    // The media kind is part of the text, so this line suits only a blank DVD+RW.
    return format("%s: pre-formatting blank DVD+RW...", device.c_str());
}

std::string Forms::growWriteSpeed(const std::string& device, double speed) const {
    return format("%s: \"Current Write Speed\" is %.1fx1352KBps.", device.c_str(), speed);
}

// remainingSeconds is split into minutes and two-digit seconds: 125 prints as 2:05. The two buffer
// figures at the end are fixed text.
std::string Forms::growProgress(long long done, long long total, double speed,
                                long remainingSeconds) const {
    // A total of 0 gives 0 percent and not a division by zero. The values become doubles before
    // the division, since whole numbers would lose the fraction: 512 of 2048 gives 25.0.
    double percent = total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 0;
    return format("%10lld/%lld (%4.1f%%) @%.1fx, remaining %ld:%02ld RBU 100.0%% UBU  99.9%%", done,
                  total, percent, speed, remainingSeconds / 60, remainingSeconds % 60);
}

std::string Forms::growWriteError(long lba) const {
    // The address is printed in hex with a closing h, so block 256 reads 100h. The sense values
    // are fixed, which makes this the text of one kind of failure only.
    return format(":-[ WRITE@LBA=%lxh failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error", lba);
}

std::string Forms::growSummary(long blocks, double speed) const {
    // The count is in blocks of 2048 bytes, which is what the *2KB says.
    return format("builtin_dd: %ld*2KB out @ average %.1fx1352KBps", blocks, speed);
}

std::string Forms::growDevice(const std::string& device, const char* what) const {
    return device + ": " + what;
}

std::vector<std::string> Forms::formatBanner(const Medium& medium) const {
    // Only the name of the kind comes from the medium; the size in front of it is fixed text.
    return {"* DVD+-RW/-RAM format utility, lyrsim simulation of version 7.1.",
            format("* 4.7GB %s media detected.", kindName(medium.kind))};
}

std::string Forms::formatting(double percent) const {
    return format("* formatting %.1f%%", percent);
}

std::vector<std::string> Forms::formatAlreadyDone(const Medium& medium) const {
    // Blocks of 2048 bytes are turned into KiB by doubling, so a capacity of 1000 blocks reads
    // 2000 KiB. The share is fixed at 100.0%, as the lead-out is taken to lie at the full
    // capacity.
    return {"- media is already formatted, lead-out is currently at",
            format("  %ld KiB which is 100.0%% of total capacity.", medium.capacity * 2),
            "- you have the option to re-run dvd+rw-format with:",
            "  -force     to enforce new format (not recommended)"};
}

// ---- cdrdao ------------------------------------------------------------------------

std::vector<std::string> Forms::cdrdaoBanner() const {
    // One line for wodim; the classic banner has an empty line after it.
    if (wodim_) return {"Cdrdao version 1.2.4 - (C) Andreas Mueller <andreas@daneb.de>"};
    return {"Cdrdao version 1.2.4-lyrsim - simulated drives of Lyrserver", ""};
}

std::vector<std::string> Forms::cdrdaoUsage() const {
    // The classic answer is a single line without the banner, while the other one starts with it.
    if (!wodim_) return {"Usage: cdrdao copy [options]   (the simulated cdrdao only copies discs)"};
    // cdrdao's own lines, with the one command the simulator knows.
    std::vector<std::string> lines = cdrdaoBanner();
    // The empty strings are blank lines of the output and must stay in their places.
    for (const char* line : {"", "Usage: cdrdao <command> [options] [toc-file]", "command:",
                             "  copy       - copies CD", "", "",
                             " Try 'cdrdao <command> -h' to get a list of available options", ""})
        lines.push_back(line);
    return lines;
}

std::vector<std::string> Forms::cdrdaoCannotOpen(const std::string& dev) const {
    // The classic flavour gives no lines here, so a caller cannot take an empty result as success.
    if (!wodim_) return {};
    return {cdrdaoError("Unable to open SCSI device " + dev + ": No such file or directory."),
            cdrdaoError("Please use option '--device {[proto:]bus,id,lun}|device', e.g. --device "
                        "0,6,0, --device ATA:0,0,0 or --device /dev/cdrom")};
}

std::string Forms::cdrdaoDevice(const std::string& dev, const Device& device) const {
    // Vendor, product and revision are printed unpadded here, unlike in the cdrecord texts, and a
    // tab comes before the revision.
    return format("%s: %s %s\tRev: %s", dev.c_str(), device.vendor.c_str(), device.product.c_str(),
                  device.revision.c_str());
}

std::string Forms::cdrdaoDriver() const {
    return "Using driver: Generic SCSI-3/MMC - Version 2.0 (options 0x0000)";
}

std::string Forms::cdrdaoCopyStart(int speed) const {
    return format("Starting on-the-fly CD copy at speed %d...", speed);
}

std::string Forms::cdrdaoUnitNotReady() const { return "WARNING: Unit not ready, still trying..."; }

std::vector<std::string> Forms::cdrdaoPause(bool pausing) const {
    std::vector<std::string> lines;
    // Only announces the pause; the waiting is up to the caller. The line about the QUIT signal
    // follows in either case.
    if (pausing) lines.push_back("Pausing 10 seconds - hit CTRL-C to abort.");
    lines.push_back("Process can be aborted with QUIT signal (usually CTRL-\\).");
    return lines;
}

std::vector<std::string> Forms::cdrdaoTrackTable(const Medium& medium) const {
    std::vector<std::string> lines = {
        "Track   Mode    Flags  Start                Length",
        "------------------------------------------------------------"};
    // Tracks are numbered from 1 across all sessions, in the order they are stored; the session of
    // a track is not shown.
    int number = 0;
    for (const Track& track : medium.tracks) {
        const char* mode = track.audio ? "AUDIO" : "DATA";
        // Start and length each appear as a time and as a count of blocks. plainMsf adds no
        // offset, so a first track at block 0 starts at 00:00:00 and not two seconds later. Flag 4
        // marks a data track and 0 an audio track.
        lines.push_back(format("%2d      %-5s   %d      %s(%6ld)     %s(%6ld)", ++number, mode,
                               track.audio ? 0 : 4, plainMsf(track.start).c_str(), track.start,
                               plainMsf(track.blocks).c_str(), track.blocks));
    }
    // The lead-out takes the mode of the last track. A medium without tracks is shown as DATA; the
    // test for empty has to come first, because back() on an empty vector is undefined.
    bool audio = !medium.tracks.empty() && medium.tracks.back().audio;
    lines.push_back(format("Leadout %-5s   %d      %s(%6ld)", audio ? "AUDIO" : "DATA",
                           audio ? 0 : 4, plainMsf(medium.endBlock()).c_str(), medium.endBlock()));
    // An empty line closes the table.
    lines.push_back("");
    return lines;
}

std::string Forms::cdrdaoStartWrite(int speed, bool simulate) const {
    return format("Starting %s at speed %d...", simulate ? "simulation" : "write", speed);
}

std::string Forms::cdrdaoWritingTrack(int track, bool audio) const {
    // The blank before the closing bracket is part of the line in both cases.
    return format("Writing track %02d (mode %s )...", track,
                  audio ? "AUDIO/AUDIO" : "MODE1/MODE1");
}

std::string Forms::cdrdaoWrote(long doneMB, long totalMB, int buffer) const {
    // cdrdao 1.2.4 shows its own buffer and the drive's; the drive's stays at 94%.
    if (wodim_)
        return format("Wrote %ld of %ld MB (Buffers %3d%% %3d%%).", doneMB, totalMB, buffer, 94);
    // The classic line has a single buffer figure, so a reader of these lines has to allow for
    // both forms.
    return format("Wrote %ld of %ld MB (Buffer %d%%).", doneMB, totalMB, buffer);
}

std::vector<std::string> Forms::cdrdaoFinished(long blocks) const {
    // Covers everything from the last count to the success message, so it fits only a copy that
    // went through. The buffer figures are fixed, and the flavours differ only in the last line.
    return {"", format("Wrote %ld blocks. Buffer fill min 100%%/max 100%%.", blocks),
            "Flushing cache...", "Writing finished successfully.",
            wodim_ ? "On-the-fly CD copying finished successfully."
                   : "On-the-fly CD copy finished successfully."};
}

std::string Forms::cdrdaoError(const std::string& text) const { return "ERROR: " + text; }

// ---- mail ----------------------------------------------------------------------------

std::string Forms::mailFailure() const {
    // The text is fixed and names no cause, so each failure of the simulated mail reads the same.
    return "mail: cannot send message: Process exited with a non-zero status";
}

}  // namespace lyrsim
