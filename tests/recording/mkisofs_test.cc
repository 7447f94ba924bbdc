/*
 * Checks how addMkisofsArgs turns configuration, options and disc state into an mkisofs command
 * line, and how mkisofs output lines and an ISO 9660 descriptor sector are read. The fixture sets
 * up a minimal state; a test changes config, options or disc first and then calls args(), which
 * builds a new Process from that state and reads its arguments back without starting it. Since the
 * order of arguments matters, several tests compare whole lists. The parser tests at the end need
 * no fixture, as they pass text or bytes straight in.
 */
#include "recording/mkisofs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "foundation/process.h"
#include "recording/disc_info.h"
#include "recording/options.h"
#include "test_support.h"

namespace {

constexpr time_t kChristmasNoon = 1040731200;  // 2002-12-24 12:00:00 UTC
// The preparer text expected for user alice at kChristmasNoon. It depends on the organization and
// time zone from SetUp, and its tail is repeated in the cutting test, so both places change
// together.
const char* const kPreparer = "Org: ACME, User: alice, 20021224 12:00:00, Lyrserver 2.4.2";

class MkisofsArgsTest : public ::testing::Test {
  protected:
    // Runs before each test on a new fixture object, so changes to config, options or disc don't
    // leak into the next test. The time zone does outlast the test, being part of the process
    // environment.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the new TZ; without UTC the expected 12:00:00 would depend
        // on the machine's zone.
        tzset();
        config = makeConfig(dir);
        config->organization = "ACME";
        config->imageOnTheFly = false;
        config->imageFiles[0] = "/spool/image0";
        config->writerDevices[0] = "0,0,0";
        // A path that doesn't exist, so no default directory joins the arguments.
        // EveryOptionInItsPlace points it at an existing directory, which then appears just before
        // the final ".".
        config->defaultFilesDir = dir.file("absent").c_str();
        options.joliet = options.rockRidge = 0;
        // With both at 0 there is no earlier session, and neither -C nor -M is expected.
        disc.lastSessionStart = disc.nextSessionStart = 0;
    }

    // The arguments after the program.
    std::vector<std::string> args(const std::string& user = "alice") {
        Process p("mkisofs");
        addMkisofsArgs(p, {*config, 0, options, disc, dir.path(), kChristmasNoon, user});
        std::vector<std::string> result;
        for (int i = 1; i < p.getArgCount(); i++) result.push_back(p.getArg(i));
        return result;
    }

    TempDir dir;
    std::shared_ptr<Config> config;
    Options options;
    DiscInfo disc;
};

using Args = std::vector<std::string>;

TEST_F(MkisofsArgsTest, PlainImageFileInTheFixedOrder) {
    EXPECT_EQ(args(), (Args{"-follow-links", "-full-iso9660-filenames", "-verbose", "-gui", "-o",
                            "/spool/image0", "-p", kPreparer, "."}));
}

TEST_F(MkisofsArgsTest, EveryOptionInItsPlace) {
    // Runs of blanks and tabs separate the words and leave no empty arguments: three words come
    // out, ahead of all the others.
    config->mkisofsArgs = " -iso-level  2\t-quiet ";
    // On the fly there is no image file, so -o and its path are missing from the expected list.
    config->imageOnTheFly = true;
    config->defaultFilesDir = dir.path().c_str();
    options.hfs = options.joliet = options.rockRidge = 1;
    // Blanks and the semicolon must stay inside one argument, unlike the text in mkisofsArgs,
    // which is split.
    options.volumeID = String("My Disc; rm -rf /");
    // A last session starting at 0 is valid: -C gets "0,12345" because nextSessionStart isn't 0.
    disc.lastSessionStart = 0;
    disc.nextSessionStart = 12345;
    EXPECT_EQ(args(), (Args{"-iso-level",
                            "2",
                            "-quiet",
                            "-hfs",
                            "-joliet",
                            "-follow-links",
                            "-full-iso9660-filenames",
                            "-rational-rock",
                            "-verbose",
                            "-gui",
                            "-volid",
                            "My Disc; rm -rf /",
                            "-p",
                            kPreparer,
                            "-C",
                            "0,12345",
                            "-M",
                            "0,0,0",
                            dir.path(),
                            "."}));
}

// mkisofs refuses a volume ID above 32 bytes and a preparer text above 128:
// both are cut, and never inside a UTF-8 character.
TEST_F(MkisofsArgsTest, VolumeIDAndPreparerAreCutToWhatIso9660Holds) {
    const std::string preparerStart = "Org: ACME, User: ";
    // Lengths count bytes. 31 + 2 bytes would split the é at 32, leaving 31; 29 + 3 bytes is
    // exactly 32, so the first euro sign stays and the second goes. The preparer start has 17
    // bytes: with 100 user bytes and a 36-byte tail it makes 153, cut to 128; with 110 it reaches
    // 127, so the 4-byte character no longer fits and is dropped whole.
    struct Case {
        std::string volumeID, user;
        std::string volid, preparer;
    } cases[] = {
        {std::string(32, 'v'), "alice", std::string(32, 'v'), kPreparer},
        {"holiday-photos-summer-in-italy-2024", "alice", "holiday-photos-summer-in-italy-2",
         kPreparer},
        {std::string(31, 'v') + "\xc3\xa9", "alice", std::string(31, 'v'), kPreparer},
        {std::string(29, 'v') + "\xe2\x82\xac\xe2\x82\xac", "alice",
         std::string(29, 'v') + "\xe2\x82\xac", kPreparer},
        {"v", std::string(100, 'u'), "v",
         (preparerStart + std::string(100, 'u') + ", 20021224 12:00:00, Lyrserver 2.4.2")
             .substr(0, 128)},
        {"v", std::string(110, 'u') + "\xf0\x9f\x93\x80", "v",
         preparerStart + std::string(110, 'u')},
    };
    for (const Case& c : cases) {
        options.volumeID = String(std::string_view(c.volumeID));
        const Args a = args(c.user);
        const auto volid = std::find(a.begin(), a.end(), "-volid");
        const auto preparer = std::find(a.begin(), a.end(), "-p");
        // Must be an ASSERT: it leaves the test before [1] below would read past an end iterator.
        ASSERT_TRUE(volid != a.end() && preparer != a.end()) << c.volumeID;
        EXPECT_EQ(volid[1], c.volid) << c.volumeID;
        EXPECT_EQ(preparer[1], c.preparer) << c.user;
    }
}

TEST_F(MkisofsArgsTest, EarlierSessionsOnlyForACd) {
    disc.lastSessionStart = 0;
    disc.nextSessionStart = 12345;
    // The session numbers are those that give -C and -M in EveryOptionInItsPlace; here the DVD
    // medium has to suppress them.
    options.medium = kMediumDVDplusRW;
    Args dvd = args();
    EXPECT_EQ(std::count(dvd.begin(), dvd.end(), "-C"), 0);
    EXPECT_EQ(std::count(dvd.begin(), dvd.end(), "-M"), 0);
}

TEST_F(MkisofsArgsTest, BootImageEmulationBySize) {
    // 1228800, 1474560 and 2949120 bytes are the 1200, 1440 and 2880 KiB floppy sizes, which El
    // Torito can emulate. 20 MiB counts as a hard disk, while 10485759, one byte below 10 MiB,
    // gets no emulation.
    struct Case {
        int64_t size;
        std::vector<std::string> expected;
    } cases[] = {
        {1474560, {"-eltorito-boot", "boot/img"}},
        {1228800, {"-eltorito-boot", "boot/img"}},
        {2949120, {"-eltorito-boot", "boot/img"}},
        {20 * 1024 * 1024, {"-eltorito-boot", "boot/img", "-hard-disk-boot"}},
        {10485759, {"-eltorito-boot", "boot/img", "-no-emul-boot"}},
        {2048, {"-eltorito-boot", "boot/img", "-no-emul-boot"}},
        {-1, {"-eltorito-boot", "boot/img", "-no-emul-boot"}},  // missing file: 0 bytes
    };
    options.bootImage = String("boot/img");
    ASSERT_EQ(mkdir(dir.file("boot").c_str(), 0700), 0);
    for (const Case& c : cases) {
        // Clears the previous case's image; the case of size -1 relies on finding none.
        std::remove(dir.file("boot/img").c_str());
        if (c.size >= 0) {
            writeFile(dir.file("boot/img"), "");
            // Extends the empty file to the wanted size without writing its content.
            ASSERT_EQ(truncate(dir.file("boot/img").c_str(), c.size), 0);
        }
        Args a = args();
        a.resize(c.expected.size());
        EXPECT_EQ(a, c.expected) << "size " << c.size;
    }
}

TEST(MkisofsLineTest, ReadsTheLinesThatReportProgress) {
    using Kind = MkisofsLine::Kind;
    // Extents and blocks share the field blocks, told apart by kind; a line of kind other leaves
    // both numbers at 0.
    struct Case {
        const char* line;
        Kind kind;
        int64_t blocks;
        double percent;
    } cases[] = {
        {" 12.34% done, estimate finish Mon Dec 21 02:13:11 2026", Kind::percentDone, 0, 12.34},
        {"1649 extents written (3 MB)", Kind::extentsWritten, 1649, 0},
        {"  1024 blocks", Kind::blocksWritten, 1024, 0},
        {"1649", Kind::other, 0, 0},  // the bare size of -print-size
        {"Total extents scheduled to be written = 1649", Kind::other, 0, 0},
        {"Writing:   The File(s)                             Start Block 33", Kind::other, 0, 0},
        {"", Kind::other, 0, 0},
    };
    for (const Case& c : cases) {
        MkisofsLine line = parseMkisofsLine(c.line);
        EXPECT_EQ(line.kind, c.kind) << c.line;
        EXPECT_EQ(line.blocks, c.blocks) << c.line;
        EXPECT_DOUBLE_EQ(line.percent, c.percent) << c.line;
    }
    // The scheduled total is reported through the optional totalExtents although the kind of that
    // line is other, so a caller can't skip such lines by kind alone.
    EXPECT_EQ(parseMkisofsLine("Total extents scheduled to be written = 1649").totalExtents, 1649);
    EXPECT_FALSE(parseMkisofsLine("1649 extents written (3 MB)").totalExtents);
}

// The size is read in both byte orders at offset 80 and believed only when
// they agree and the sector is a primary volume descriptor.
TEST(MkisofsLineTest, VolumeSpaceSizeOfTheDescriptor) {
    std::string pvd(2048, '\0');
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, it
    // would swallow the C, the D and the digits.
    pvd.replace(0, 6, "\x01" "CD001");
    // The little-endian copy comes first, then the big-endian one, both 0x01020304. Four different
    // bytes expose a wrong byte order, and none is zero because replace() reads a C string here.
    pvd.replace(80, 8, "\x04\x03\x02\x01\x01\x02\x03\x04");
    EXPECT_EQ(volumeSpaceBlocks(pvd), 0x01020304);
    std::string other = pvd;
    other[0] = 2;  // a supplementary descriptor (Joliet)
    std::string torn = pvd;
    // Alters the last byte of the big-endian copy, which becomes 0x01020305 and no longer matches
    // the other.
    torn[87] = 5;
    // The 84-byte piece ends right after the little-endian copy, so there is nothing to compare it
    // with; the zeroed sector lacks the descriptor's type and identifier.
    for (const std::string& sector : {other, torn, pvd.substr(0, 84), std::string(2048, '\0')})
        EXPECT_FALSE(volumeSpaceBlocks(sector));
}

}  // namespace
