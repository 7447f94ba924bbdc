// What a reload reads from the tools: versions, the grace time option, the
// devices of a bus scan, the writers' inquiry data, and the session count
// derived from the spool limits. The tools are the real genisoimage and mpg123
// or stand-ins that print captured output of the real cdrecord.
#include <string>
#include <vector>

#include "config/users.h"
#include "config/writer_media.h"
#include "reload_fixture.h"
#include "support/log_capture.h"

namespace {

// The reader and writer tables in one line: "W address raw; R address 'id' raw; ".
std::string tables(const Config& c) {
    // Shows the entries up to the counts only. The product is put in quotes because its padding
    // blanks are kept, as in 'CD-ROM CDU-55S  '.
    std::string out;
    for (int i = 0; i < c.writerCount; i++)
        out += std::string("W ") + c.writerDevices[i].cString() + " " +
               c.writerRawDevices[i].cString() + "; ";
    for (int i = 0; i < c.readerCount; i++)
        out += std::string("R ") + c.readerDevices[i].cString() + " '" + c.readerIds[i].cString() +
               "' " + c.readerRawDevices[i].cString() + "; ";
    return out;
}

// Scan lines in the form wodim prints them.
const std::string kHeader = "scsibus0:\n";
// The middle number of the address differs from line to line, so a device can be recognised in the
// tables. The CD-RW, WORM and DVDRAM lines are writer candidates, the DVD-ROM and CD-ROM products
// are readers, and the disk and the empty slot are not counted as devices.
const std::string kCdrw = "\t0,0,0\t  0) 'LITE-ON ' 'CD-RW SOHR-5239V' 'VS0B' Removable CD-ROM\n";
const std::string kDvdrom = "\t0,1,0\t  1) 'HL-DT-ST' 'DVD-ROM GDR8163B' '0L23' Removable CD-ROM\n";
const std::string kCdrom = "\t0,2,0\t  2) 'SONY    ' 'CD-ROM CDU-55S  ' '1.0t' Removable CD-ROM\n";
const std::string kWorm = "\t0,3,0\t  3) 'PLEXTOR ' 'CD-R   PX-W1210A' '1.10' Removable WORM\n";
const std::string kZip = "\t0,4,0\t  4) 'IOMEGA  ' 'ZIP 100         ' 'D.13' Removable Disk\n";
const std::string kNone = "\t0,5,0\t  5) *\n";
const std::string kDvdram = "\t0,6,0\t  6) 'HL-DT-ST' 'DVDRAM GSA-H42N ' 'RL00' Removable CD-ROM\n";

}  // namespace

TEST_F(ReloadTest, VersionOfCdrecordFromTheFirstLine) {
    // The version is the first two words of the first line, so "wodim" alone is refused. Missing
    // output is tested before the exit status: silence with status 1 still gives "can't run
    // cdrecord". Exit status 2 is an error although the line could be read. After each failure the
    // version is the bare name "cdrecord".
    struct Case {
        const char* what;
        std::string output;
        int status;
        std::string version;
        std::string error;
    } cases[] = {
        {"real wodim", fixture("wodim-version-01.txt"), 0,
         "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd",
         "(no error)"},
        {"no output", "", 0, "cdrecord", "can't run cdrecord"},
        {"no output and a failure", "", 1, "cdrecord", "can't run cdrecord"},
        {"exit status", "Cdrecord 2.01\n", 2, "cdrecord", "error running cdrecord -version"},
        {"one word", "wodim\nCopyright\n", 0, "cdrecord", "can't get version of cdrecord"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sets what the tool prints and returns for these arguments, so it has to come before the
        // call that runs the tool.
        answer("cdrecord", "-version", c.output, c.status);
        auto config = load("cdrecordPath=" + bin + "/cdrecord\n");
        EXPECT_EQ(failureOf([&] { config->readCdrecordVersion(); }), c.error);
        EXPECT_STREQ(config->cdrecordVersion.cString(), c.version.c_str());
    }
}

TEST_F(ReloadTest, VersionOfMkisofs) {
    // genisoimage run as mkisofs begins with a line made for front ends.
    auto config = load("mkisofsPath=mkisofs\n");
    EXPECT_EQ(failureOf([&] { config->readMkisofsVersion(); }), "(no error)");
    EXPECT_STREQ(config->mkisofsVersion.cString(), "mkisofs 2.01");

    // A program that cannot be started leaves the plain name as the version, without a number.
    config = load("mkisofsPath=nosuchmkisofs\n");
    EXPECT_EQ(failureOf([&] { config->readMkisofsVersion(); }), "can't run mkisofs");
    EXPECT_STREQ(config->mkisofsVersion.cString(), "mkisofs");
}

TEST_F(ReloadTest, VersionOfMpg123) {
    // The imitation has a name of its own, so "mpg123" in the real case still means the installed
    // program.
    tool("mpg123-old");
    // The version is the word after "Version", and it ends at the blank: "Version 0.59s (1999)"
    // gives "0.59s". When several lines match, the last one replaces the earlier ones. On a
    // failure the version stays empty and the message names the configured path.
    struct Case {
        const char* what;
        std::string path;
        std::string output;
        std::string version;  // "*": any version
        std::string error;
    } cases[] = {
        {"old help text", bin + "/mpg123-old", fixture("mpg123-longhelp-0.59s-win32-01.txt"),
         "0.59s-mh2", "(no error)"},
        {"the last Version line wins", bin + "/mpg123-old", "Version 0.59r\nVersion 0.59s (1999)\n",
         "0.59s", "(no error)"},
        {"Debian's 1.x banner", bin + "/mpg123-old", fixture("mpg123-longhelp-1.31.2-local-01.txt"),
         "1.31.2", "(no error)"},
        {"the real mpg123", "mpg123", "", "*", "(no error)"},
        {"no output", bin + "/mpg123-old", "", "", "cannot run mpg123 (" + bin + "/mpg123-old)"},
        {"not found", "nosuchmpg123", "", "", "cannot run mpg123 (nosuchmpg123)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answer("mpg123-old", "--longhelp", c.output, 1);  // the exit status does not count
        auto config = load("mpg123Path=" + c.path + "\n");
        EXPECT_EQ(failureOf([&] { config->readMpg123Version(); }), c.error);
        // The flag has to agree with the outcome, since it records whether the program could be
        // used.
        EXPECT_EQ(config->mpg123Found, c.error == "(no error)");
        const std::string version = config->mpg123Version.cString();
        // The installed version differs between machines, so only its form is checked: it has a
        // dot, and the ";" that can follow it in the banner has been cut off.
        if (c.version == "*") {
            EXPECT_NE(version.find('.'), std::string::npos) << version;
            EXPECT_EQ(version.find(';'), std::string::npos) << version;
        } else {
            EXPECT_EQ(version, c.version);
        }
    }
}

TEST_F(ReloadTest, GracetimeIsThreeWhenCdrecordOffersIt) {
    // If the help text offers the option, 3 replaces even a 9 from the file, and the item then
    // counts as set. If not, the item is left alone. The last two cases both end at 9, the value
    // from the file and the default, and only the unset flag tells them apart.
    struct Case {
        const char* what;
        std::string setting;
        std::string help;
        int32_t gracetime;
        bool unset;
    } cases[] = {
        {"offered, file says 9", "gracetime=9\n", fixture("wodim-help-local-01.txt"), 3, false},
        {"offered, not in the file", "", fixture("wodim-help-local-01.txt"), 3, false},
        {"not offered, file says 9", "gracetime=9\n", "Usage: cdrecord [options]\n\t-dummy\n", 9,
         false},
        {"not offered, not in the file", "", "Usage: cdrecord [options]\n\t-dummy\n", 9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The help call returns status 1 here, and its text is used all the same.
        answer("cdrecord", "-help", c.help, 1);
        auto config = load("cdrecordPath=" + bin + "/cdrecord\n" + c.setting);
        config->checkGracetime();
        EXPECT_EQ(config->getActiveInt("gracetime"), c.gracetime);
        EXPECT_EQ(config->item(config->indexOf("gracetime")).unset, c.unset);
    }
}

TEST_F(ReloadTest, DetectDevices) {
    // With "auto" a candidate becomes a writer and other drives become readers. Listed writers are
    // matched by address, and a candidate outside the list becomes a reader unless the readers are
    // listed too. The number in /dev/scd counts CD-ROM and WORM lines in scan order: after kCdrom
    // on scd0, the disk and the empty slot take no number, so kWorm gets scd1. Devices are stored
    // while the scan is read, which is why the failing scan still leaves a writer in the table.
    struct Case {
        const char* what;
        std::string settings;
        std::string scan;
        int status;
        std::string tables;
        std::string error;
    } cases[] = {
        {"CD-RW and DVD-ROM, both auto", "", kHeader + kCdrw + kDvdrom, 0,
         "W 0,0,0 /dev/scd0; R 0,1,0 'DVD-ROM GDR8163B' /dev/scd1; ", "(no error)"},
        {"the real wodim scan", "", fixture("wodim-scanbus-01.txt"), 0, "W 1,0,0 /dev/scd0; ",
         "(no error)"},
        {"a CD-ROM product is a reader, WORM counts, other lines are not devices", "",
         kHeader + kCdrom + kZip + kNone + kWorm, 0,
         "W 0,3,0 /dev/scd1; R 0,2,0 'CD-ROM CDU-55S  ' /dev/scd0; ", "(no error)"},
        {"a DVD writer named by DVD-RAM alone is a writer", "", kHeader + kDvdrom + kDvdram, 0,
         "W 0,6,0 /dev/scd1; R 0,1,0 'DVD-ROM GDR8163B' /dev/scd0; ", "(no error)"},
        {"a listed writer is found by its address, an unlisted writer candidate becomes a reader",
         "CDwriters=0,1,0\n", kHeader + kCdrw + kDvdrom, 0,
         "W 0,1,0 /dev/scd1; R 0,0,0 'CD-RW SOHR-5239V' /dev/scd0; ", "(no error)"},
        {"a listed reader gets its product, unlisted readers are not added", "CDROMs=0,1,0\n",
         kHeader + kCdrw + kDvdrom + kCdrom, 0,
         "W 0,0,0 /dev/scd0; R 0,1,0 'DVD-ROM GDR8163B' /dev/scd1; ", "(no error)"},
        {"both listed: other devices are ignored", "CDwriters=0,0,0\nCDROMs=0,1,0\n",
         kHeader + kCdrw + kDvdrom + kWorm, 0,
         "W 0,0,0 /dev/scd0; R 0,1,0 'DVD-ROM GDR8163B' /dev/scd1; ", "(no error)"},
        {"a listed writer that is not on the bus", "CDwriters=0,4,0\n", kHeader + kCdrw + kDvdrom,
         0,
         "W 0,4,0 ; R 0,0,0 'CD-RW SOHR-5239V' /dev/scd0; R 0,1,0 'DVD-ROM GDR8163B' /dev/scd1; ",
         "Cannot find writer 0,4,0"},
        {"a listed reader that is not on the bus", "CDROMs=0,9,0\n", kHeader + kCdrw + kDvdrom, 0,
         "W 0,0,0 /dev/scd0; R 0,9,0 '' ; ", "Cannot find reader 0,9,0"},
        {"no writer", "", kHeader + kDvdrom, 0, "R 0,1,0 'DVD-ROM GDR8163B' /dev/scd0; ",
         "Cannot autodetect the CDwriter."},
        {"the scan fails", "", kHeader + kCdrw, 1, "W 0,0,0 /dev/scd0; ",
         "error running cdrecord -scanbus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answer("cdrecord", "-scanbus", c.scan, c.status);
        auto config = load("cdrecordPath=" + bin + "/cdrecord\n" + c.settings);
        // Raw devices of an earlier detection must not count for this one.
        for (String& raw : config->writerRawDevices) raw = "/dev/stale";
        // A listed device that is not on the bus must end with an empty raw device, as in "W 0,4,0
        // ;". Without clearing, the old "/dev/stale" would appear there.
        for (String& raw : config->readerRawDevices) raw = "/dev/stale";
        EXPECT_EQ(failureOf([&] { config->detectDevices(); }), c.error);
        EXPECT_EQ(tables(*config), c.tables);
        // The condition on the error is part of the loop, so image files and types are checked
        // only after a successful detection. The type stays "unknown" until inquireWriter replaces
        // it.
        for (int i = 0; c.error == "(no error)" && i < config->writerCount; i++) {
            EXPECT_EQ(config->imageFiles[i].cString(),
                      spool + "/cdimage" + std::to_string(i) + ".iso");
            EXPECT_STREQ(config->writerTypes[i].cString(), "unknown");
        }
    }
}

TEST_F(ReloadTest, DetectDevicesIgnoresMoreThanTenOfAKind) {
    std::string scan = kHeader;
    // Builds one scan line in the format of the constants above. With eight targets to a bus, the
    // writers fill buses 0 and 1 and the readers 2 and 3, so the writer with i = 10 has the
    // address 1,2,0.
    auto line = [](int bus, int target, const char* product) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "\t%d,%d,0\t%3d) 'VENDOR  ' '%s' '1.00' Removable CD-ROM\n", bus, target,
                      bus * 100 + target, product);
        return std::string(text);
    };
    for (int i = 0; i < 11; i++) scan += line(i / 8, i % 8, "CD-RW WRITER    ");
    for (int i = 0; i < 11; i++) scan += line(2 + i / 8, i % 8, "DVD-ROM READER  ");
    answer("cdrecord", "-scanbus", scan);
    auto config = load("cdrecordPath=" + bin + "/cdrecord\n");
    // Must exist before the detection, because it collects the messages that the checks at the end
    // look for.
    LogCapture log(3);

    EXPECT_EQ(failureOf([&] { config->detectDevices(); }), "(no error)");
    ASSERT_EQ(config->writerCount, 10);
    ASSERT_EQ(config->readerCount, 10);
    EXPECT_STREQ(config->writerDevices[9].cString(), "1,1,0");
    EXPECT_STREQ(config->writerRawDevices[9].cString(), "/dev/scd9");
    // The surplus writer still takes its place in the numbering.
    EXPECT_STREQ(config->readerDevices[0].cString(), "2,0,0");
    // Eleven writers use the numbers 0 to 10, including the one that was ignored, so the first
    // reader is scd11, the tenth scd20 and the surplus one scd21. If ignored devices were not
    // counted, later readers would point to the wrong drive.
    EXPECT_STREQ(config->readerRawDevices[0].cString(), "/dev/scd11");
    EXPECT_STREQ(config->readerRawDevices[9].cString(), "/dev/scd20");
    EXPECT_TRUE(log.contains(
        "Config::detectDevices: more than 10 writers found, 1,2,0 on /dev/scd10 ignored"))
        << log.text();
    EXPECT_TRUE(log.contains(
        "Config::detectDevices: more than 10 readers found, 3,2,0 on /dev/scd21 ignored"))
        << log.text();
    // The summary gives the number of devices kept, 10 of each, and not the 11 found.
    EXPECT_TRUE(log.contains("CDROMs = 10, writers = 10")) << log.text();
}

TEST_F(ReloadTest, InquireWriter) {
    // The type joins the first word of vendor and product with the revision: 'PLEXTOR ', 'CD-R
    // PX-W1210A' and '1.10' give "PLEXTOR CD-R 1.10". Both spellings, Identifikation and
    // Identification, are understood. The +RW flag follows the product text here, so "DVD+RW" sets
    // it and "DVD-RW" does not. If the inquiry fails, the type is not replaced, although a vendor
    // line was printed.
    struct Case {
        const char* what;
        std::string output;
        int status;
        std::string type;
        int32_t dvdPlusRW;
        std::string error;
    } cases[] = {
        {"PLEXTOR",
         "Vendor_info    : 'PLEXTOR '\nIdentifikation : 'CD-R   PX-W1210A'\nRevision       : "
         "'1.10'\n",
         0, "PLEXTOR CD-R 1.10", 0, "(no error)"},
        // A vendor that fills its 8 characters is read with its closing quote.
        {"real cdrecord -inq", fixture("cdrecord-inq-prodvd-01.txt"), 0, "HL-DT-ST' DVDRAM 1.05", 0,
         "(no error)"},
        {"wodim's Identification, a DVD+RW drive",
         "Device type    : Removable CD-ROM\nVendor_info    : 'SONY    '\nIdentification : 'DVD+RW "
         "DRU-510A '\n"
         "Revision       : '1.0g'\nDevice seems to be: Generic mmc2 DVD-R/DVD-RW.\n",
         0, "SONY DVD+RW 1.0g", 1, "(no error)"},
        {"a DVD writer without +RW",
         "Vendor_info    : 'PIONEER '\nIdentifikation : 'DVD-RW  DVR-107D'\nRevision       : "
         "'1.20'\n",
         0, "PIONEER DVD-RW 1.20", 0, "(no error)"},
        {"the inquiry fails", "Vendor_info    : 'PLEXTOR '\n", 1, "unknown", 0,
         "error running cdrecord dev=0,6,0 -inq"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answer("cdrecord", "dev=0,6,0 -inq", c.output, c.status);
        auto config = load("cdrecordPath=" + bin + "/cdrecord\nCDwriters=0,6,0\n");
        // detectDevices is not run in this test, so the type it would leave behind is set by hand.
        // The failing case relies on it staying unchanged.
        config->writerTypes[0] = "unknown";
        EXPECT_EQ(failureOf([&] { config->inquireWriter(0); }), c.error);
        EXPECT_STREQ(config->writerTypes[0].cString(), c.type.c_str());
        EXPECT_EQ(config->writerDVDplusRW[0], c.dvdPlusRW);
    }
}

// What a writer writes comes from its capability report (-prcap) and the
// profile list of a verbose run, here the captured output of real drives.
TEST_F(ReloadTest, InquireWriterLearnsTheMediaFromTheDrive) {
    // The product says "DVD RW" without a plus, so a +RW result in the cases below can come only
    // from the reports and not from the type text.
    const std::string optiarcInquiry =
        "Vendor_info    : 'Optiarc '\nIdentification : 'DVD RW AD-7590S '\nRevision       : "
        "'1.00'\n";
    // The expected media are a bit mask, and the +RW number goes with it: it is 1 in the cases
    // that contain kWritesDVDplus and 0 in the others. When the reports are refused, what remains
    // is the type text, and for this drive that means CDs only.
    struct Case {
        const char* what;
        std::string inquiry, prcap, checkdrive;
        int prcapStatus;
        uint32_t media;
        int32_t dvdPlusRW;
    } cases[] = {
        {"a DVD writer that names no +RW", optiarcInquiry,
         fixture("wodim-prcap-dvd-writer-nonroot-optiarc-01.txt"),
         fixture("wodim-write-sao-dvdplusr-crc-error-fail-01.txt"), 0,
         kWritesCD | kWritesDVDminusR | kWritesDVDRAM | kWritesDVDplus, 1},
        {"a CD-RW/DVD-ROM combo drive", fixture("cdrecord-prcap-cdrw-dvdrom-nonroot-01.txt"),
         fixture("cdrecord-prcap-cdrw-dvdrom-nonroot-01.txt"),
         fixture("wodim-write-nodisk-sense-01.txt"), 0, kWritesCD, 0},
        {"an old cdrecord prints the profile numbers alone", optiarcInquiry,
         fixture("wodim-prcap-dvd-writer-nonroot-optiarc-01.txt"),
         fixture("cdrecord-write-nonroot-cdrom-group-ioctl-not-permitted-01.txt"), 0,
         kWritesCD | kWritesDVDminusR | kWritesDVDRAM | kWritesDVDplus, 1},
        {"the reports refused: CDs only, as the type text has no +RW", optiarcInquiry,
         "cdrecord: Permission denied. Cannot open '/dev/sg0'. Cannot open SCSI driver.\n", "", 1,
         kWritesCD, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One inquiry runs the tool three times for the same address, each time with other
        // arguments. The inquiry itself succeeds in all cases, while prcapStatus applies to both
        // reports.
        answer("cdrecord", "dev=0,6,0 -inq", c.inquiry);
        answer("cdrecord", "dev=0,6,0 -prcap", c.prcap, c.prcapStatus);
        answer("cdrecord", "dev=0,6,0 -v -checkdrive", c.checkdrive, c.prcapStatus);
        auto config = load("cdrecordPath=" + bin + "/cdrecord\nCDwriters=0,6,0\n");
        // Refused reports are not an error of the inquiry; the last case returns status 1 for both
        // of them and still expects success.
        EXPECT_EQ(failureOf([&] { config->inquireWriter(0); }), "(no error)");
        EXPECT_EQ(config->writerMedia[0], c.media);
        EXPECT_EQ(config->writerDVDplusRW[0], c.dvdPlusRW);
    }
}

TEST_F(ReloadTest, MaxOpenSessions) {
    // Sessions are the spool limit divided by the space per session: 1600 / 800 = 2. Without
    // on-the-fly writing a session needs its size twice, so 1600 / (2 * 800) = 1. If not even one
    // fits, one session is allowed and its size shrinks: 1000 MB with files gives 500. The case
    // with 2147483647 shows that doubling the size must not overflow 32 bits. A spool of 1 cannot
    // be halved, hence the minimum of 2 with files. A count given in the file skips the
    // computation and its checks.
    struct Case {
        int32_t total, per;
        bool onTheFly;
        int32_t given;  // maxOpenSessions from the file, 0 for "auto"
        int32_t sessions, perAfter;
        std::string error;
    } cases[] = {
        {1600, 800, true, 0, 2, 800, "(no error)"},
        {1600, 800, false, 0, 1, 800, "(no error)"},
        {1000, 800, false, 0, 1, 500, "(no error)"},
        {500, 800, true, 0, 1, 500, "(no error)"},
        {1, 800, true, 0, 1, 1, "(no error)"},
        {2, 800, false, 0, 1, 1, "(no error)"},
        {2147483647, 2000000000, false, 0, 1, 1073741823, "(no error)"},
        {0, 0, true, 7, 7, 0, "(no error)"},  // not computed, nothing to refuse
        {1600, 0, true, 0, 0, 0, "maxMBytesPerSession must be at least 1"},
        {1600, -5, false, 0, 0, -5, "maxMBytesPerSession must be at least 1"},
        {0, 800, true, 0, 0, 800, "maxMBytesInSpoolDir must be at least 1"},
        {1, 800, false, 0, 0, 800,
         "maxMBytesInSpoolDir must be at least 2 when images are written to files"},
    };
    // One configuration serves the whole table, because each case overwrites the limits, the
    // on-the-fly switch and the count before the call.
    auto config = load("");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.total) + "/" + std::to_string(c.per) +
                     (c.onTheFly ? " on the fly" : " files") + " given " + std::to_string(c.given));
        config->maxMBytesInSpoolDir = c.total;
        config->maxMBytesPerSession = c.per;
        config->imageOnTheFly = c.onTheFly;
        // Assigned directly instead of through set(), so the numbers reach the computation as they
        // are listed, including 0 and -5.
        config->maxOpenSessions = c.given;
        EXPECT_EQ(failureOf([&] { config->computeMaxOpenSessions(); }), c.error);
        // In the refused cases both results must equal the input: the count stays 0 and the size
        // per session is not changed.
        EXPECT_EQ(config->maxOpenSessions, c.sessions);
        EXPECT_EQ(config->maxMBytesPerSession, c.perAfter);
    }
}
