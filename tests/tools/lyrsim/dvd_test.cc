// growisofs-dummy, dvd+rw-format-dummy and cdrdao-dummy.
#include <cstdio>

#include "sim_harness.h"

namespace lyrsim_test {
namespace {

// Checks the simulated DVD writer, the DVD+RW formatter and the disc copier by their console
// output and by the bytes left in the drive images. The helpers build expected lines from block
// counts and scan numbers out of the output, so that a test can derive its expectations from what
// a run reported. A test inserts a medium, runs a tool and then reads the image directly or
// through isoinfo. Several tests run tools in sequence on one disc, where a later run depends on
// what the earlier one wrote or left alone.
std::string format(const char* fmt, long a, long b = 0) {
    char buffer[256];
    snprintf(buffer, sizeof buffer, fmt, a, b);
    return buffer;
}

// The number of a "N extents written (M MB)" line; -1 without one.
long extentsWritten(const Result& r) {
    for (const std::string& line : r.lines()) {
        long n;
        char rest[64];
        // The second field takes everything up to the bracket, spaces included, and at most 63
        // characters, which leaves room for the terminator. For "310 extents written (0 MB)" it
        // yields 310 and " extents written ", so other lines that begin with a number are passed
        // over.
        if (sscanf(line.c_str(), "%ld%63[^(]", &n, rest) == 2 && std::string(rest) == " extents written ")
            return n;
    }
    return -1;
}

// The last growisofs progress line scanned as done/total bytes.
std::pair<long long, long long> lastProgress(const Result& r) {
    // This pair is returned when no line matches, and cannot be mistaken for real progress.
    std::pair<long long, long long> last = {-1, -1};
    for (const std::string& line : r.lines()) {
        long long done, total;
        // Later matches replace earlier ones, so the final state of the run remains. Lines with a
        // total of zero are skipped.
        if (sscanf(line.c_str(), "%lld/%lld", &done, &total) == 2 && total >= 1) last = {done, total};
    }
    return last;
}

TEST_F(SimTest, GrowingADvdPlusRwKeepsEverySessionVisible) {
    lyrsim({"insert", "scd1", "DVD+RW"});
    std::string one = makeTree("one", {{"one.txt", pattern(500000, '1')}});
    // The last argument is the directory that "." refers to, so the tree's files land in the root
    // of the disc.
    Result first = run({"growisofs-dummy", "-M", "/dev/scd1", "-R", "."}, "/dev/null", one);
    EXPECT_EQ(first.status, 0) << first.output;
    EXPECT_TRUE(first.has("/dev/scd1: pre-formatting blank DVD+RW...")) << first.output;
    EXPECT_TRUE(first.has("Executing 'mkisofs -R . | builtin_dd of=/dev/scd1 obs=32k seek=0'")) << first.output;
    long n1 = extentsWritten(first);
    // Stops the test here, because the start of the second session is computed from this number.
    ASSERT_GT(n1, 0) << first.output;
    EXPECT_EQ(lastProgress(first), std::make_pair(n1 * 2048LL, n1 * 2048LL));
    EXPECT_TRUE(first.has("/dev/scd1: writing lead-out")) << first.output;

    // Rounds up to the next multiple of 16 blocks, as a session starts on a 32 KB boundary: 250
    // gives 265 / 16 * 16 = 256. A count that is already a multiple stays as it is.
    long next = (n1 + 15) / 16 * 16;
    std::string two = makeTree("two", {{"two.txt", "second\n"}});
    Result second = run({"growisofs-dummy", "-M", "/dev/scd1", "-R", "."}, "/dev/null", two);
    EXPECT_EQ(second.status, 0) << second.output;
    // The same position appears in two units: mkisofs gets it in 2048-byte blocks, the seek in
    // units of 32 KB. Block 256 is therefore seek 16.
    EXPECT_TRUE(second.has(format("Executing 'mkisofs -C 16,%ld -M /dev/fd/3 -R . | builtin_dd of=/dev/scd1 "
                                  "obs=32k seek=%ld'",
                                  next, next / 16)))
        << second.output;
    long total = extentsWritten(second);
    ASSERT_GT(total, next) << second.output;
    // The extent count covers the disc from block 0, but the progress covers what this run wrote.
    // With a start at 256 and a total of 420, that is 164 blocks or 335872 bytes.
    EXPECT_EQ(lastProgress(second), std::make_pair((total - next) * 2048LL, (total - next) * 2048LL));

    // isoinfo gets no session offset, so it reads the volume found at the start of the image. Both
    // files show up because that volume has been updated to cover the second session.
    Result listing = run({"isoinfo", "-l", "-i", image("scd1")});
    EXPECT_GE(listing.find("ONE.TXT;1"), 0) << listing.output;
    EXPECT_GE(listing.find("TWO.TXT;1"), 0) << listing.output;
    EXPECT_TRUE(run({"isoinfo", "-d", "-i", image("scd1")}).has(format("Volume size is: %ld", total)));
}

TEST_F(SimTest, GrowisofsWritesImagesStartsOverAndSimulates) {
    lyrsim({"insert", "scd1", "DVD+RW"});
    std::string iso = makeIso("image", {{"i.bin", pattern(700000, 'i')}});
    Result image1 = run({"growisofs-dummy", "-Z", "/dev/scd1=" + iso});
    EXPECT_EQ(image1.status, 0) << image1.output;
    EXPECT_TRUE(image1.has("Executing 'builtin_dd if=" + iso + " of=/dev/scd1 obs=32k seek=0'")) << image1.output;
    // An image is written byte for byte, with no padding at the end. The dry run below is measured
    // against the same bytes.
    EXPECT_EQ(read(image("scd1")), read(iso));

    std::string tree = makeTree("tree", {{"new.txt", "new\n"}});
    // Must run before the real overwrite, while the disc still equals the image file.
    Result dry = run({"growisofs-dummy", "-Z", "/dev/scd1", "-dry-run", "-R", "."}, "/dev/null", tree);
    EXPECT_EQ(dry.status, 0) << dry.output;
    EXPECT_EQ(read(image("scd1")), read(iso)) << "a dry run writes nothing";

    // The file system left by the image triggers the warning, but the run goes on and succeeds.
    Result over = run({"growisofs-dummy", "-Z", "/dev/scd1", "-R", "."}, "/dev/null", tree);
    EXPECT_EQ(over.status, 0) << over.output;
    EXPECT_TRUE(over.has("WARNING: /dev/scd1 already carries isofs!")) << over.output;
    Result listing = run({"isoinfo", "-l", "-i", image("scd1")});
    EXPECT_GE(listing.find("NEW.TXT;1"), 0) << listing.output;
    // A negative index means that no line matched: starting over has dropped the old file from the
    // listing.
    EXPECT_LT(listing.find("I.BIN;1"), 0) << listing.output;
    // The disc carries the file system of the previous run at this point, so the missing warning
    // is due to -force and not to an empty disc.
    EXPECT_FALSE(run({"growisofs-dummy", "-Z", "/dev/scd1", "-force", "-R", "."}, "/dev/null", tree)
                     .has("WARNING: /dev/scd1 already carries isofs!"));
}

TEST_F(SimTest, GrowisofsRefusesWhatTheDriveCannotWrite) {
    // The file serves twice: as content that needs about 196 blocks, too many for a disc of 100,
    // and as the raw data of the DVD+R that is already recorded.
    std::string tree = makeTree("tree", {{"big.bin", pattern(400000, 'g')}});
    // The setup holds complete lyrsim commands and may be empty, in which case the drive stays as
    // the reset leaves it. The line may be just the beginning of the message, as in the case with
    // 100 free blocks.
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> setup;
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {"empty drive", {}, {"-Z", "/dev/scd1"}, ":-( unable to open64(\"/dev/scd1\",O_RDONLY): No medium found"},
        {"unknown device", {}, {"-Z", "/dev/scd7"},
         ":-( unable to open64(\"/dev/scd7\",O_RDONLY): No such file or directory"},
        {"a CD-R", {{"insert", "scd1", "CD-R"}}, {"-Z", "/dev/scd1"},
         ":-( /dev/scd1: media is not recognized as recordable DVD: 9"},
        {"too little room", {{"insert", "scd1", "DVD+R", "capacity=100"}}, {"-Z", "/dev/scd1"},
         ":-( /dev/scd1: 100 blocks are free, "},
        {"a recorded DVD+R started over", {{"insert", "scd1", "DVD+R", "from=" + tree + "/big.bin"}},
         {"-Z", "/dev/scd1"}, ":-( /dev/scd1: DVD+R is not blank, use -M to append"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the medium of the previous case; otherwise the cases without a setup would depend
        // on their place in the table.
        lyrsim({"reset"});
        for (const auto& words : c.setup) lyrsim(words);
        std::vector<std::string> argv = {"growisofs-dummy"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"-R", "."});
        Result r = run(argv, "/dev/null", tree);
        EXPECT_EQ(r.status, 1) << r.output;
        // Comparing with the last index checks two things at once: the message is there, and
        // nothing follows it.
        EXPECT_EQ(r.find(c.line), static_cast<int>(r.lines().size()) - 1) << "the last line\n" << r.output;
    }
}

TEST_F(SimTest, DvdPlusRwFormatReportsItsProgress) {
    // The insert field is a whole lyrsim command, which is how the last case can eject instead. A
    // formatted disc is refused with status 1 unless -force is given.
    struct Case {
        const char* name;
        std::vector<std::string> insert;
        std::vector<std::string> args;
        std::vector<std::string> lines;
        int status;
    } cases[] = {
        {"new DVD+RW", {"insert", "scd1", "DVD+RW"}, {"/dev/scd1"},
         {"* 4.7GB DVD+RW media detected.", "* formatting 0.0%", "* formatting 55.0%", "* formatting 100.0%"}, 0},
        {"formatted DVD+RW", {"insert", "scd1", "DVD+RW", "formatted=yes"}, {"/dev/scd1"},
         {"- media is already formatted, lead-out is currently at"}, 1},
        {"formatted DVD+RW with -force", {"insert", "scd1", "DVD+RW", "formatted=yes"}, {"-force", "/dev/scd1"},
         {"* formatting 100.0%"}, 0},
        {"a CD-RW", {"insert", "scd1", "CD-RW"}, {"/dev/scd1"},
         {":-( mounted media doesn't appear to be DVD+-RW or DVD-RAM"}, 1},
        {"empty drive", {"eject", "scd1"}, {"/dev/scd1"},
         {":-( unable to open64(\"/dev/scd1\",O_RDONLY): No medium found"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lyrsim({"reset"});
        lyrsim(c.insert);
        std::vector<std::string> argv = {"dvd+rw-format-dummy"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result r = run(argv);
        EXPECT_EQ(r.status, c.status) << r.output;
        // Looks for each expected line on its own, so the order of the progress lines is not
        // checked.
        for (const std::string& line : c.lines) EXPECT_TRUE(r.has(line)) << line << "\n" << r.output;
    }
}

TEST_F(SimTest, CdrdaoCopiesTheReadersDiscOnTheFly) {
    std::string iso = makeIso("master", {{"m.bin", pattern(2500000, 'm')}});
    // The number of 2048-byte blocks in the image, needed for the summary line of the copy.
    long blocks = static_cast<long>(read(iso).size() / 2048);
    lyrsim({"insert", "scd2", "CD-ROM", "from=" + iso});
    // The additional options go before the speed and the devices. The source 1,0,0 is the drive
    // addressed as scd2 above, and the target 0,0,0 is scd0.
    auto copy = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv = {"cdrdao-dummy", "copy", "-n", "--on-the-fly"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {"--speed", "4", "-v", "2", "--source-device", "1,0,0", "--device", "0,0,0"});
        return run(argv);
    };

    // The simulation comes first because it needs a blank recorder and has to leave it blank for
    // the real copy.
    Result simulated = copy({"--simulate"});
    EXPECT_EQ(simulated.status, 0) << simulated.output;
    EXPECT_TRUE(simulated.has("Starting simulation at speed 4...")) << simulated.output;
    EXPECT_EQ(read(image("scd0")), "");

    Result r = copy({});
    EXPECT_EQ(r.status, 0) << r.output;
    int dataRows = 0, progress = 0;
    for (const std::string& line : r.lines()) {
        int track, flags, written, total, buffer;
        if (sscanf(line.c_str(), "%d DATA %d", &track, &flags) == 2 && track == 1) ++dataRows;
        // Three fields are required, so the final "Wrote N blocks" line, which stops matching
        // after its number, is not counted as progress.
        int fields = sscanf(line.c_str(), "Wrote %d of %d MB (Buffer %d", &written, &total, &buffer);
        if (fields == 3) {
            // The 2500000 bytes and the file system around them make more than 2 but less than 3
            // MB, and the total is shown in whole MB. The two progress lines expected below fit
            // this size.
            EXPECT_EQ(total, 2) << line;
            ++progress;
        }
    }
    EXPECT_EQ(dataRows, 1) << r.output;
    EXPECT_EQ(progress, 2) << r.output;
    EXPECT_TRUE(r.has("Writing track 01 (mode MODE1/MODE1 )...")) << r.output;
    // The doubled percent signs are for the helper, which passes the text through snprintf; the
    // tool's line has single ones.
    EXPECT_TRUE(r.has(format("Wrote %ld blocks. Buffer fill min 100%%/max 100%%.", blocks))) << r.output;
    EXPECT_EQ(read(image("scd0")), read(iso));
    // A disc left open would answer with a pair of block numbers; the error shows that nothing can
    // be appended.
    Result again = run({"cdrecord-dummy", "dev=0,0,0", "-msinfo"});
    EXPECT_EQ(again.output, "cdrecord: Cannot read first writable address.\n") << "the copy closes the disc";

    // Runs against the disc that the second copy has just filled, so the refusal depends on that
    // copy having succeeded.
    Result notEmpty = copy({});
    EXPECT_EQ(notEmpty.status, 1);
    EXPECT_TRUE(notEmpty.has("ERROR: Medium in recorder is not empty or not recordable.")) << notEmpty.output;
}

}  // namespace
}  // namespace lyrsim_test
