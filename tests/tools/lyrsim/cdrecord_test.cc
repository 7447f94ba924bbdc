// cdrecord-dummy: the device commands, the medium probe, data, multi-session
// and audio writes, blanking, the writes a drive refuses, and the faults.
#include <cstdio>

#include "sim_harness.h"

namespace lyrsim_test {
namespace {

// Both values are passed to snprintf whether or not the pattern uses them; surplus arguments are
// ignored, so patterns with one or two conversions share this helper. The conversions have to be
// of the long kind, as in %ld or %4ld, and a literal percent sign is written %%. Text beyond 255
// characters is cut off. In "tsize=%lds" the final s is plain text: 1500 gives "tsize=1500s".
std::string format(const char* fmt, long a, long b = 0) {
    char buffer[256];
    snprintf(buffer, sizeof buffer, fmt, a, b);
    return buffer;
}

// Lines of `r` that must appear, each after the one before.
void expectInOrder(const Result& r, const std::vector<std::string>& expected) {
    // Starting at -1 lets a line at index 0 pass while a result of -1 fails. An empty list checks
    // nothing, so a caller that expects silence has to test the output itself.
    int previous = -1;
    for (const std::string& line : expected) {
        int at = r.indexOf(line);
        EXPECT_GT(at, previous) << "missing or out of order: [" << line << "]\n" << r.output;
        // The maximum keeps the last good position when a line fails, so one missing line does not
        // loosen the order check for those after it. With finds at 4, -1 and 3, the third is still
        // compared with 4 and fails too.
        previous = std::max(previous, at);
    }
}

// How a -scanbus line is taken: a writer unless the product (16 characters
// after the third quote) names a CD-ROM, else when it holds a writer mark.
std::string classify(const std::string& line) {
    // Each round moves just past the next quote: the first opens the vendor, the second closes it,
    // the third opens the product. Were a quote not found, npos + 1 would wrap to 0 and the search
    // would start again at the front, so the line has to carry at least three quotes for the
    // result to mean anything.
    size_t quote = 0;
    for (int i = 0; i < 3; ++i) quote = line.find('\'', quote) + 1;
    std::string product = line.substr(quote, 16);
    // This test has to come before the marks, because "CD-ROM" contains "CD-R" and "CDROM"
    // contains "CDR". It looks at the product alone since the scan lines end in "Removable CD-ROM"
    // for writers too. "DVD-ROM DRIVE" does not contain "CD-ROM"; it becomes a reader by matching
    // none of the marks below.
    if (product.find("CDROM") != std::string::npos || product.find("CD-ROM") != std::string::npos)
        return "reader";
    for (const char* mark : {"CD-R", "CDR", "CR", "CW", "RW", "LTR", "MP-7", "PX-R", "PX-W", "CD-Writer"})
        if (product.find(mark) != std::string::npos) return "writer";
    return "reader";
}

// The type text an -inq answer gives: the first word of each quoted field.
std::string typeText(const Result& r) {
    std::string text;
    for (const std::string& line : r.lines()) {
        char word[64], value[64];
        // %63s stops at white space, so 'CD-RW WRITER    ' yields CD-RW, and the blank padding
        // keeps the closing quote out of the value. The width of 63 leaves room for the
        // terminating zero. Lines without the colon and opening quote convert fewer than two
        // fields and are skipped. Each value gets a trailing blank, which is why the expected
        // texts end in one, as in "LYRSIM CD-RW 1.0 ".
        if (sscanf(line.c_str(), "%63s : '%63s", word, value) == 2 &&
            (std::string(word) == "Vendor_info" || std::string(word) == "Identifikation" ||
             std::string(word) == "Revision"))
            text += std::string(value) + " ";
    }
    return text;
}

TEST_F(SimTest, DeviceCommandsAnswerInTheFormsOfTheRealProgram) {
    Result version = run({"cdrecord-dummy", "-version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.lines().at(0), "Cdrecord-Clone 2.01.01a03-lyrsim");
    EXPECT_GE(run({"cdrecord-dummy", "-help"}).find("gracetime=#"), 0);

    Result scan = run({"cdrecord-dummy", "-scanbus"});
    EXPECT_EQ(scan.status, 0);
    // Each row follows one drive through both commands: its line on the bus scan, how that line is
    // classified, and what -inq says at the same address. The number before the bracket in a scan
    // line combines bus and target, so 0,1,0 shows 1 and 1,0,0 shows 100.
    struct Case {
        const char* dev;
        const char* scanLine;
        const char* kind;
        const char* identification;
        const char* type;
    } cases[] = {
        {"0,0,0", "\t0,0,0\t  0) 'LYRSIM  ' 'CD-RW WRITER    ' '1.0 ' Removable CD-ROM", "writer",
         "Identifikation : 'CD-RW WRITER    '", "LYRSIM CD-RW 1.0 "},
        {"0,1,0", "\t0,1,0\t  1) 'LYRSIM  ' 'DVD+RW WRITER   ' '1.0 ' Removable CD-ROM", "writer",
         "Identifikation : 'DVD+RW WRITER   '", "LYRSIM DVD+RW 1.0 "},
        {"1,0,0", "\t1,0,0\t100) 'LYRSIM  ' 'DVD-ROM DRIVE   ' '1.0 ' Removable CD-ROM", "reader",
         "Identifikation : 'DVD-ROM DRIVE   '", "LYRSIM DVD-ROM 1.0 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dev);
        EXPECT_TRUE(scan.has(c.scanLine)) << scan.output;
        // The expected line is classified, not one cut from the output; the check above has just
        // tied the two together.
        EXPECT_EQ(classify(c.scanLine), c.kind);
        Result inq = run({"cdrecord-dummy", std::string("dev=") + c.dev, "-inq"});
        EXPECT_EQ(inq.status, 0);
        EXPECT_TRUE(inq.has("Vendor_info    : 'LYRSIM  '")) << inq.output;
        EXPECT_TRUE(inq.has(c.identification)) << inq.output;
        EXPECT_TRUE(inq.has("Revision       : '1.0 '")) << inq.output;
        EXPECT_EQ(typeText(inq), c.type);
    }
    // An address without a drive has to fail with its own message and status 255, not answer with
    // empty fields.
    Result missing = run({"cdrecord-dummy", "dev=0,5,0", "-inq"});
    EXPECT_EQ(missing.status, 255);
    EXPECT_TRUE(missing.has("cdrecord: No such file or directory. Cannot open SCSI driver.")) << missing.output;
}

// -prcap tells CD-R/RW and DVD-R/RAM only; DVD+R and DVD+RW show in the
// profile list of a verbose run, with "(current)" after the loaded medium.
TEST_F(SimTest, CapabilitiesAndProfilesTellWhatEachDriveWrites) {
    // Inserted once, ahead of the loop, and not reset between rows, so all rows see the DVD+RW in
    // scd1. The rows reach that drive as 0,1,0 in the classic flavour and as /dev/scd1 in the
    // wodim one.
    lyrsim({"insert", "scd1", "DVD+RW"});
    // The prcap and profiles lists are in output order, because they go through expectInOrder;
    // absent is an unordered list of texts that must not occur. checkStatus belongs to the verbose
    // -checkdrive run, while -prcap has to succeed for all rows, including the one whose
    // -checkdrive ends with 255.
    struct Case {
        const char* flavour;
        const char* dev;
        std::vector<std::string> prcap, profiles, absent;
        int checkStatus;
    } cases[] = {
        {"classic",
         "0,0,0",
         {"  Does write CD-R media", "  Does write CD-RW media", "  Does not read DVD-ROM media",
          "  Does not write DVD-R media", "  Does support test writing"},
         {"Current: 0x0009", "Profile: 0x0009 (current)", "Profile: 0x000A", "Profile: 0x0008"},
         {"Profile: 0x001A", "Profile: 0x001B"},
         0},
        {"classic",
         "0,1,0",
         {"  Does write CD-RW media", "  Does read DVD-ROM media", "  Does not write DVD-R media",
          "  Does not write DVD-RAM media"},
         {"Current: 0x001A", "Profile: 0x001A (current)", "Profile: 0x001B", "Profile: 0x0009"},
         {},
         0},
        {"wodim",
         "/dev/scd1",
         {"  Does write CD-R media", "  Does not write DVD-R media"},
         {"Current: 0x001A (DVD+RW)", "Profile: 0x001A (DVD+RW) (current)",
          "Profile: 0x001B (DVD+R) ", "Profile: 0x0010 (DVD-ROM) ", "Profile: 0x000A (CD-RW) ",
          "Profile: 0x0002 (Removable disk) "},
         {},
         0},
        {"wodim",
         "/dev/scd2",
         {"  Does not write CD-R media", "  Does not support test writing"},
         {"Current: 0x0000 (Reserved/Unknown)", "Profile: 0x001A (DVD+RW) "},
         {},
         255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.flavour) + " " + c.dev);
        // The flavour is simulator state that outlasts a run, so each row sets its own before its
        // first command.
        lyrsim({"flavour", c.flavour});
        Result prcap = run({"cdrecord-dummy", std::string("dev=") + c.dev, "-prcap"});
        EXPECT_EQ(prcap.status, 0);
        expectInOrder(prcap, c.prcap);
        EXPECT_EQ(prcap.find("Profile:"), -1) << prcap.output;
        // This also rules out " DVD+RW". The leading blank keeps a quoted product name such as
        // 'DVD+RW WRITER   ' from counting as a capability line.
        EXPECT_EQ(prcap.find(" DVD+R"), -1) << prcap.output;
        Result check = run({"cdrecord-dummy", "-v", std::string("dev=") + c.dev, "-checkdrive"});
        EXPECT_EQ(check.status, c.checkStatus) << check.output;
        expectInOrder(check, c.profiles);
        for (const std::string& line : c.absent) EXPECT_EQ(check.find(line), -1) << check.output;
        // Without -v there is no profile list.
        Result quiet = run({"cdrecord-dummy", std::string("dev=") + c.dev, "-checkdrive"});
        EXPECT_EQ(quiet.find("Profile:"), -1) << quiet.output;
    }
}

TEST_F(SimTest, ProbeTraceTellsReadyAbsentOpenAndBecomingReady) {
    // In these rows the first Probe flag is set when a medium is ready, the second while it is
    // becoming ready, the third when none is present. The fourth is set for a closed tray, with or
    // without a medium, but stays false while becoming ready and for the medium the drive cannot
    // read, so it does not mean the tray is open in those rows.
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> setup;
        const char* dev;
        std::vector<Probe> probes;  // one per run, in order
        const char* senseLine;      // of the first run; empty: none
    } cases[] = {
        {"medium in a closed tray", {}, "0,0,0", {{true, false, false, true}}, ""},
        {"empty closed tray", {}, "0,1,0", {{false, false, true, true}},
         "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0"},
        {"open tray", {{"open", "scd0"}}, "0,0,0", {{false, false, true, false}},
         "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0"},
        {"becoming ready for two probes", {{"fault", "becoming-ready", "dev=scd0", "times=2"}}, "0,0,0",
         {{false, true, false, false}, {false, true, false, false}, {true, false, false, true}},
         "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0"},
        {"no medium once", {{"fault", "no-medium"}}, "0,0,0",
         {{false, false, true, true}, {true, false, false, true}},
         "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0"},
        {"a medium the drive cannot read", {{"insert", "scd0", "DVD+RW"}}, "0,0,0",
         {{false, false, false, false}},
         "Sense Code: 0x30 Qual 0x00 (incompatible medium installed) Fru 0x0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset drops the media changes and faults of the row before; the setup has to follow it.
        // The rows rely on the state it leaves: scd0 holds a readable medium and scd1 is empty
        // with its tray closed.
        lyrsim({"reset"});
        for (const auto& words : c.setup) lyrsim(words);
        // The runs share one setup on purpose, as each uses up a firing of the fault. With times=2
        // the first two probes say becoming ready and the third says ready; a fault without times
        // is gone by the second probe.
        for (size_t i = 0; i < c.probes.size(); ++i) {
            Result r = run({"cdrecord-dummy", std::string("dev=") + c.dev, "-inq", "-V"});
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(interpretProbe(r.output), c.probes[i]) << "probe " << i << "\n" << r.output;
            if (i == 0 && *c.senseLine != '\0') {
                EXPECT_TRUE(r.has(c.senseLine)) << r.output;
            }
            // The inquiry part has to answer even when the medium is absent or unreadable, so this
            // is checked for all rows.
            if (i == 0) {
                EXPECT_TRUE(r.has("Vendor_info    : 'LYRSIM  '")) << r.output;
            }
        }
    }
}

TEST_F(SimTest, DataCdFromAnImageFileOrStandardInputHoldsTheImage) {
    std::string iso = makeIso("data", {{"big.bin", pattern(3000000, 'a')}, {"a.txt", "one\n"}});
    // Sizes are used in two units: sectors of 2048 bytes for tsize and the block counts, and whole
    // units of 1048576 bytes, rounded down, for the progress lines. An image of 3358720 bytes
    // gives 1640 blocks and 3 MB, hence 359848 - 1640 = 358208 blocks remaining.
    long size = static_cast<long>(read(iso).size());
    long blocks = size / 2048, mb = size >> 20;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string stdinPath;
    } cases[] = {
        {"image file", {"-data", iso}, "/dev/null"},
        {"standard input", {format("tsize=%lds", blocks), "-waiti", "-data", "-"}, iso},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lyrsim({"reset"});
        std::vector<std::string> argv = {"cdrecord-dummy", "dev=0,0,0", "gracetime=2", "speed=4", "-v"};
        // The row's arguments go after the common options, since the track, a file name or "-" for
        // standard input, comes last. Standard input is given its length through tsize; the image
        // file needs none.
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result r = run(argv, c.stdinPath);
        EXPECT_EQ(r.status, 0) << r.output;
        // These lines follow the run from the track list through the medium's data and the
        // countdown to fixation. The 2 seconds come from gracetime=2, and %4ld reproduces the
        // four-column numbers of the progress lines.
        expectInOrder(r, {format("Track 01: data  %4ld MB", mb), "Current Secsize: 2048",
                          "  Is not erasable", "Manuf. index: 22",
                          format("Blocks total: 359848 Blocks current: 359848 Blocks remaining: %ld",
                                 359848 - blocks),
                          "Starting to write CD/DVD at speed 4 in real TAO mode for single session.",
                          "Last chance to quit, starting real write in    2 seconds.",
                          "   0 seconds. Operation starts.", format("Track 01:    0 of %4ld MB written.", mb),
                          format("Track 01:    1 of %4ld MB written (fifo  99%%) [buf  99%%]   4.0x.", mb),
                          format("Track 01: %4ld of %4ld MB written (fifo 100%%) [buf 100%%]   4.0x.", mb, mb),
                          "Fixating..."});
        EXPECT_EQ(read(image("scd0")), read(iso));
        // Written without -multi, the disc is closed, so there is no next writable address. The
        // whole output is compared, which also rules out a stray number pair next to the message.
        Result msinfo = run({"cdrecord-dummy", "dev=0,0,0", "-msinfo"});
        EXPECT_EQ(msinfo.status, 255);
        EXPECT_EQ(msinfo.output, "cdrecord: Cannot read first writable address.\n");
    }
}

TEST_F(SimTest, ImageFromAPipeIsPaddedWhenShortAndCutAtAWriteError) {
    // A pipe is taken by splice, not by read: its own path through padding
    // and faults, checked on the image the drive ends up with.
    std::string iso = makeIso("data", {{"big.bin", pattern(3000000, 'p')}});
    std::string bytes = read(iso);
    long blocks = static_cast<long>(bytes.size() / 2048);
    // The row "input ends early" announces 10 sectors more than the pipe delivers: the run still
    // succeeds, and the disc gains 10 * 2048 = 20480 zero bytes. With at=1 the write stops after 1
    // << 20 = 1048576 bytes, and exactly that prefix stays on the disc.
    struct Case {
        const char* name;
        std::vector<std::string> fault;
        long tsize;
        int status;
        std::vector<std::string> lines;
        std::string disc;
    } cases[] = {
        {"whole", {}, blocks, 0, {"Fixating..."}, bytes},
        {"input ends early",
         {},
         blocks + 10,
         0,
         {"cdrecord: WARNING: input ended early, track 01 padded with zeros.", "Fixating..."},
         bytes + std::string(10 * 2048, '\0')},
        {"write error",
         {"fault", "write-error", "at=1"},
         blocks,
         255,
         {"write track data: error after 1048576 bytes", "cdrecord: A write error occured."},
         bytes.substr(0, 1 << 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lyrsim({"reset"});
        if (!c.fault.empty()) lyrsim(c.fault);
        // The shell takes the image path as $0 and the tool with its arguments as "$@", so no path
        // needs quoting inside the script. The tool stands last in the pipeline because the shell
        // returns the status of the last command, which is the one checked below.
        Result r = run({"sh", "-c", "cat \"$0\" | \"$@\"", iso,
                        std::string(LYR_TOOL_BIN) + "/cdrecord-dummy", "dev=0,0,0", "gracetime=0",
                        format("tsize=%lds", c.tsize), "-waiti", "-data", "-"});
        EXPECT_EQ(r.status, c.status) << r.output;
        expectInOrder(r, c.lines);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of image data,
        // which EXPECT_EQ would do.
        EXPECT_TRUE(read(image("scd0")) == c.disc) << "the disc's image differs";
    }
}

TEST_F(SimTest, MultiSessionCdMovesItsMsinfoOnAfterEachSession) {
    // The output is the pair of last session start and next writable address; a blank disc gives
    // 0,0. The test asks again after each write, as the answer must move with the disc.
    auto msinfo = [&] { return run({"cdrecord-dummy", "dev=0,0,0", "-msinfo"}).output; };
    EXPECT_EQ(msinfo(), "0,0\n");

    std::string first = makeIso("one", {{"one.txt", pattern(300000, '1')}});
    long n1 = static_cast<long>(read(first).size() / 2048);
    Result r1 = run({"cdrecord-dummy", "dev=0,0,0", "gracetime=2", "-multi", "-data", first});
    EXPECT_EQ(r1.status, 0) << r1.output;
    EXPECT_TRUE(r1.has("Starting to write CD/DVD at speed 24 in real TAO mode for multi session.")) << r1.output;
    // The next session starts 11400 sectors after the end of the first one. With n1 = 300 that
    // makes next 11700 and the answer "0,11700".
    long next = n1 + 11400;
    EXPECT_EQ(msinfo(), format("0,%ld\n", next));

    // The second session merges the first one: mkisofs reads it through the
    // drive's address, as the server passes it.
    std::string tree = makeTree("two", {{"two.txt", "second\n"}});
    std::string second = path("two.iso");
    // The pair for -C is the msinfo answer from above, so the new image is laid out for the place
    // where it will be written. It has to be made before the second write, while 0,0,0 still ends
    // with the first session.
    Result mk = run({"mkisofs-dummy", "-quiet", "-R", "-C", format("0,%ld", next), "-M", "0,0,0", "-o",
                     second, tree});
    ASSERT_EQ(mk.status, 0) << mk.output;
    long n2 = static_cast<long>(read(second).size() / 2048);
    Result r2 = run({"cdrecord-dummy", "dev=0,0,0", "gracetime=2", "-multi", format("tsize=%lds", n2),
                     "-waiti", "-data", "-"},
                    second);
    EXPECT_EQ(r2.status, 0) << r2.output;
    // Current counts from the new session's start and remaining also takes off the new data: with
    // next = 11700 and n2 = 200 the line shows 348148 and 347948.
    EXPECT_TRUE(r2.has(format("Blocks total: 359848 Blocks current: %ld Blocks remaining: %ld",
                              359848 - next, 359848 - next - n2)))
        << r2.output;
    // After the second session the gap is 6900 sectors, not 11400, and the first number moves to
    // that session's start. For next = 11700 and n2 = 200 the answer is "11700,18800".
    EXPECT_EQ(msinfo(), format("%ld,%ld\n", next, next + n2 + 6900));
    // With -T the listing starts from the second session's own descriptors, so finding both files
    // there shows that its directory took over the first session's file.
    Result listing = run({"isoinfo", "-l", "-i", image("scd0"), "-T", format("%ld", next)});
    EXPECT_GE(listing.find("ONE.TXT;1"), 0) << listing.output;
    EXPECT_GE(listing.find("TWO.TXT;1"), 0) << listing.output;

    // Leaving out -multi closes the disc: the third session is still written, but msinfo has no
    // address to give afterwards.
    Result last = run({"cdrecord-dummy", "dev=0,0,0", "gracetime=2", "-data", first});
    EXPECT_TRUE(last.has("Starting to write CD/DVD at speed 24 in real TAO mode for single session.")) << last.output;
    EXPECT_EQ(msinfo(), "cdrecord: Cannot read first writable address.\n");
    Result toc = run({"cdrecord-dummy", "dev=0,0,0", "-toc"});
    EXPECT_TRUE(toc.has("first: 1 last 3")) << toc.output;
    // Disc time runs 150 frames ahead of the block address, at 75 frames a second and 4500 a
    // minute. For next = 11700 there are 11850 frames, shown as 02:38:00. The text is built apart
    // because format() takes two numbers, and both go to the address and its fourfold value in
    // brackets.
    long frames = next + 150;
    char msf[48];
    snprintf(msf, sizeof msf, "%02ld:%02ld:%02ld", frames / 4500, frames / 75 % 60, frames % 75);
    EXPECT_TRUE(toc.has(format("track:   2 lba: %9ld (%9ld) ", next, next * 4) + msf +
                        " adr: 1 control: 4 mode: 1"))
        << toc.output;
}

// Builds a 44-byte header for 16-bit stereo sound at 44100 Hz, followed by the payload. The first
// length field counts what comes after it, the 36 remaining header bytes plus the data; 176400 is
// 44100 samples of 4 bytes. The helper le writes the low byte first, so le(44100, 4) gives 44 AC
// 00 00 in hex.
std::string wav(const std::string& payload) {
    auto le = [](uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i) & 0xff);
        return s;
    };
    uint32_t size = static_cast<uint32_t>(payload.size());
    return "RIFF" + le(size + 36, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(44100, 4) +
           le(176400, 4) + le(4, 2) + le(16, 2) + "data" + le(size, 4) + payload;
}

TEST_F(SimTest, AudioTracksArePaddedToWholeSectorsAndWrittenDiscAtOnce) {
    // Neither length is a multiple of the 2352-byte audio sector: 1500000 bytes need 638 sectors
    // and 1000000 need 426. At 75 sectors a second these are the 8.50 and 5.68 seconds below, and
    // rounding down to whole MB leaves 1 and 0.
    std::string one = pattern(1500000, 'x'), two = pattern(1000000, 'y');
    write(path("track001.wav"), wav(one));
    write(path("track002.wav"), wav(two));
    Result r = run({"cdrecord-dummy", "dev=0,0,0", "gracetime=2", "speed=4", "-v", "-pad", "-dao",
                    path("track001.wav"), path("track002.wav")});
    EXPECT_EQ(r.status, 0) << r.output;
    expectInOrder(r, {"Track 01: audio    1 MB (00:08.50) no preemp pad",
                      "Track 02: audio    0 MB (00:05.68) no preemp pad",
                      "Starting to write CD/DVD at speed 4 in real SAO mode for single session.",
                      "Track 01:    1 of    1 MB written (fifo 100%) [buf 100%]   4.0x.",
                      "Track 02:    0 of    0 MB written (fifo 100%) [buf 100%]   4.0x.", "Fixating..."});
    Result toc = run({"cdrecord-dummy", "dev=0,0,0", "-toc"});
    // The second track starts where the padded first one ends, at sector 638. Adding 150 gives 788
    // frames, that is 10 seconds and 38 frames. Control is 0 for audio, where the data track of
    // the multi-session test shows 4.
    EXPECT_TRUE(toc.has("track:   2 lba:       638 (     2552) 00:10:38 adr: 1 control: 0 mode: 0")) << toc.output;
    std::string disc = read(image("scd0"));
    // This has to stop the test on failure, since substr below throws when its start lies past the
    // end. The 1064 sectors hold the bare sound data, without the WAV headers.
    ASSERT_EQ(disc.size(), (638u + 426u) * 2352u);
    EXPECT_EQ(disc.substr(0, one.size()), one);
    // The first track fills 638 * 2352 = 1500576 bytes, so 576 zero bytes follow its sound before
    // the second track begins.
    EXPECT_EQ(disc.substr(one.size(), 638 * 2352 - one.size()), std::string(638 * 2352 - one.size(), '\0'));
    EXPECT_EQ(disc.substr(638 * 2352, two.size()), two);
}

TEST_F(SimTest, BlankingEmptiesAnErasableMediumAndRefusesACdR) {
    std::string iso = makeIso("data", {{"a.txt", pattern(100000, 'b')}});
    long n = static_cast<long>(read(iso).size() / 2048);
    // With -multi the disc stays open, so the same image can be burned twice in a row, giving
    // blanking a last session to remove.
    auto burn = [&] { return run({"cdrecord-dummy", "dev=0,0,0", "gracetime=0", "-multi", "-data", iso}).status; };
    auto msinfo = [&] { return run({"cdrecord-dummy", "dev=0,0,0", "-msinfo"}).output; };
    auto blank = [&](const char* mode) {
        return run({"cdrecord-dummy", "dev=0,0,0", std::string("blank=") + mode, "speed=4", "-v"});
    };

    // Nothing has been inserted yet, so this meets the medium the fixture starts with, which
    // cannot be erased. The start message still appears before the refusal.
    Result refused = blank("fast");
    EXPECT_EQ(refused.status, 255);
    expectInOrder(refused, {"Starting to write CD/DVD at speed 4 in real BLANK mode for single session.",
                            "Sense Code: 0x30 Qual 0x00 (incompatible medium installed) Fru 0x0",
                            "cdrecord: Cannot blank disk, aborting."});

    lyrsim({"insert", "scd0", "CD-RW"});
    ASSERT_EQ(burn(), 0);
    ASSERT_EQ(burn(), 0);
    Result session = blank("session");
    EXPECT_EQ(session.status, 0) << session.output;
    EXPECT_TRUE(session.has("Blanking last session")) << session.output;
    // Two sessions were written; removing the last one brings back the answer that one session of
    // n sectors gives, 11400 past its end. With n = 250 that is "0,11650".
    EXPECT_EQ(msinfo(), format("0,%ld\n", n + 11400));
    Result fast = blank("fast");
    EXPECT_EQ(fast.status, 0) << fast.output;
    expectInOrder(fast, {"  Is erasable", "Manuf. index: 11",
                         "Starting to write CD/DVD at speed 4 in real BLANK mode for single session.",
                         "Blanking PMA, TOC, pregap"});
    EXPECT_EQ(msinfo(), "0,0\n");
    EXPECT_EQ(read(image("scd0")), "");
    EXPECT_TRUE(blank("all").has("Blanking entire disk"));
    Result help = blank("help");
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.has("Blanking options:")) << help.output;
}

TEST_F(SimTest, WritesADriveRefusesFailWithTheRealTexts) {
    std::string iso = makeIso("data", {{"big.bin", pattern(3000000, 'c')}});
    long blocks = static_cast<long>(read(iso).size() / 2048);
    // The first argument has to be the dev= one, because the loop cuts the drive's address out of
    // it. For the medium that is too small, the remaining count goes negative: an image of 1500
    // blocks on 1000 shows -500. The shortage is at first just a warning, and the run fails when
    // the write passes the last block.
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> setup;
        std::vector<std::string> args;
        std::vector<std::string> lines;  // in this order
        int status;
    } cases[] = {
        {"closed medium", {{"insert", "scd0", "CD-R", "from=" + iso, "closed=yes"}}, {"dev=0,0,0", "-data", iso},
         {"cdrecord: Cannot read first writable address."}, 255},
        {"no medium", {{"eject", "scd0"}}, {"dev=0,0,0", "-data", iso},
         {"Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0", "cdrecord: No disk / Wrong disk!"},
         255},
        {"data larger than the medium", {{"insert", "scd0", "CD-R", "capacity=1000"}}, {"dev=0,0,0", "-data", iso},
         {format("Blocks total: 1000 Blocks current: 1000 Blocks remaining: %ld", 1000 - blocks),
          "cdrecord: WARNING: Data may not fit on current disk.",
          "Last chance to quit, starting real write in    9 seconds.",
          "Sense Code: 0x21 Qual 0x00 (lba out of range) Fru 0x0", "cdrecord: A write error occured."},
         255},
        {"DVD+RW", {{"insert", "scd1", "DVD+RW"}}, {"dev=0,1,0", "-data", iso},
         {"Manuf. index: -1", "cdrecord: Found DVD+RW media but DVD+RW support code is missing."}, 255},
        {"a reader", {{"insert", "scd2", "CD-R"}}, {"dev=1,0,0", "-data", iso},
         {"cdrecord: Sorry, no CD/DVD-Recorder or unsupported CD/DVD-Recorder found on this target."}, 255},
        {"a pressed disc", {{"insert", "scd0", "CD-ROM", "from=" + iso}}, {"dev=0,0,0", "-data", iso},
         {"cdrecord: Cannot read first writable address."}, 255},
        {"simulation", {}, {"dev=0,0,0", "-dummy", "-data", iso},
         {"Starting to write CD/DVD at speed 24 in dummy TAO mode for single session.",
          "Last chance to quit, starting dummy write in    9 seconds.", "Fixating..."},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lyrsim({"reset"});
        for (const auto& words : c.setup) lyrsim(words);
        // Dropping the four characters of "dev=" leaves an address such as 0,0,0, which image() is
        // given in place of a name like scd0. The content is taken after the setup, so that a
        // simulated write can be compared with the disc as it stood just before the run.
        std::string before = read(image(c.args[0].substr(4)));
        std::vector<std::string> argv = {"cdrecord-dummy"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result r = run(argv);
        EXPECT_EQ(r.status, c.status) << r.output;
        expectInOrder(r, c.lines);
        if (c.status == 0) {
            EXPECT_EQ(read(image(c.args[0].substr(4))), before) << "a simulation writes nothing";
        }
    }
}

TEST_F(SimTest, IsosizeCopiesTheFileSystemOfAReadersDisc) {
    std::string iso = makeIso("master", {{"m.bin", pattern(1200000, 'm')}});
    // scd2 has no disc yet, so the source cannot be opened; the blank disc in 0,0,0 stays usable
    // for the second run.
    Result empty = run({"cdrecord-dummy", "dev=0,0,0", "-isosize", "/dev/scd2"});
    EXPECT_EQ(empty.status, 255);
    EXPECT_TRUE(empty.has("cdrecord: No medium found. Cannot open '/dev/scd2'.")) << empty.output;

    lyrsim({"insert", "scd2", "CD-ROM", "from=" + iso});
    Result r = run({"cdrecord-dummy", "dev=0,0,0", "gracetime=2", "-v", "-isosize", "/dev/scd2"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(r.has("Track 01: data     1 MB")) << r.output;
    // The source is a device, so the track length comes from the size recorded in its file system.
    // Equality with the whole image shows that the copy neither stops short nor runs on.
    EXPECT_EQ(read(image("scd0")), read(iso));
}

TEST_F(SimTest, EveryInjectedFaultProducesItsLine) {
    std::string iso = makeIso("data", {{"big.bin", pattern(3000000, 'f')}});
    long mb = static_cast<long>(read(iso).size() >> 20);
    const std::vector<std::string> burn = {"cdrecord-dummy", "dev=0,0,0", "gracetime=0", "-data", iso};
    std::string tree = makeTree("tree", {{"a.txt", pattern(2000000, 't')}});
    std::string body = path("body");
    write(body, "the body\n");
    // Rows without tool= aim at cdrecord-dummy; the others name the program that is to fail and
    // run that one. With at=1 growisofs stops at block 200h, which is 512 * 2048 = 1048576 bytes,
    // the same point cdrecord reports in bytes. A row with no lines expects a run that prints
    // nothing.
    struct Case {
        std::vector<std::string> fault;
        std::vector<std::string> setup;  // one lyrsim command before the run
        std::vector<std::string> argv;
        std::string stdinPath;
        std::vector<std::string> lines;
        int status;
    } cases[] = {
        {{"no-medium"}, {}, burn, "/dev/null",
         {"Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0", "cdrecord: No disk / Wrong disk!"},
         255},
        {{"sense", "key=4", "code=0x08", "qual=0x03", "text=logical unit communication crc error (ultra-dma/32)"},
         {},
         burn,
         "/dev/null",
         {"Sense Key: 0x4 Hardware Error, Segment 0",
          "Sense Code: 0x08 Qual 0x03 (logical unit communication crc error (ultra-dma/32)) Fru 0x0",
          "cdrecord: A write error occured."},
         255},
        {{"may-not-fit"}, {}, burn, "/dev/null",
         {"cdrecord: WARNING: Data may not fit on current disk.",
          "Last chance to quit, starting real write in    0 seconds.", "Fixating..."},
         0},
        {{"reload"}, {}, burn, "/dev/null", {"Re-load disk and hit <CR>", "Fixating..."}, 0},
        {{"high-speed"}, {}, burn, "/dev/null", {"cdrecord: Trying to use high speed medium on low speed writer."},
         255},
        {{"no-nwa"}, {}, {"cdrecord-dummy", "dev=0,0,0", "-msinfo"}, "/dev/null",
         {"cdrecord: Cannot read first writable address."}, 255},
        {{"write-error", "at=1"}, {}, burn, "/dev/null",
         {format("Track 01:    1 of %4ld MB written (fifo  99%%) [buf  99%%]  24.0x.", mb),
          "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0", "write track data: error after 1048576 bytes",
          "cdrecord: A write error occured."},
         255},
        {{"write-error", "at=1", "tool=growisofs"}, {"insert", "scd1", "DVD+RW"},
         {"growisofs-dummy", "-Z", "/dev/scd1", "-R", tree}, "/dev/null",
         {":-[ WRITE@LBA=200h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error",
          ":-( write failed: Input/output error"},
         1},
        {{"no-medium", "tool=growisofs"}, {"insert", "scd1", "DVD+RW"},
         {"growisofs-dummy", "-Z", "/dev/scd1", "-R", tree}, "/dev/null",
         {":-( unable to open64(\"/dev/scd1\",O_RDONLY): No medium found"}, 1},
        {{"fail", "tool=mail"}, {}, {"mail", "-s", "CD-Writer-Error", "root"}, body,
         {"mail: cannot send message: Process exited with a non-zero status"}, 1},
        {{"hang", "seconds=1"}, {}, burn, "/dev/null", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault.at(0) + " " + c.argv.at(0));
        lyrsim({"reset"});
        if (!c.setup.empty()) lyrsim(c.setup);
        std::vector<std::string> words = {"fault"};
        words.insert(words.end(), c.fault.begin(), c.fault.end());
        // The fault is armed last, after the reset that would clear it and the insert that readies
        // the drive, so the run below is the first command able to use it up.
        lyrsim(words);
        Result r = run(c.argv, c.stdinPath);
        EXPECT_EQ(r.status, c.status) << r.output;
        expectInOrder(r, c.lines);
        // A hanging tool shows itself by time alone: no output, and at least the one second asked
        // for with seconds=1.
        if (c.lines.empty()) {
            EXPECT_EQ(r.output, "");
            EXPECT_GE(r.seconds, 1.0);
        }
        // No row gives times=, so each fault is good for one firing and the list has to be empty
        // after the run. A leftover would mean that the run did not reach the point where the
        // fault fires.
        EXPECT_EQ(lyrsim({"fault", "list"}), "") << "a fault given once stays";
    }
}

TEST_F(SimTest, FaultsFireAsOftenAsTheyWereGiven) {
    // Each status stands for one run in turn, 255 while the fault fires and 0 once it is used up;
    // "2" therefore gives two failures and then a success.
    struct Case {
        const char* times;
        std::vector<int> statuses;
    } cases[] = {
        {"once", {255, 0, 0}},
        {"2", {255, 255, 0}},
        {"always", {255, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.times);
        lyrsim({"reset"});
        lyrsim({"fault", "no-nwa", "dev=0,0,0", std::string("times=") + c.times});
        for (int status : c.statuses) EXPECT_EQ(run({"cdrecord-dummy", "dev=0,0,0", "-msinfo"}).status, status);
        // After a reset the second drive is empty, so this message is its ordinary answer and not
        // the fault's. The row "always" tests most here, as its fault is still armed when the
        // other drive is asked.
        EXPECT_EQ(run({"cdrecord-dummy", "dev=0,1,0", "-msinfo"}).output, "cdrecord: No disk / Wrong disk!\n")
            << "a fault of one drive leaves the others alone";
    }
}

}  // namespace
}  // namespace lyrsim_test
