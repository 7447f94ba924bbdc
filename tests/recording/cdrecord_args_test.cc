/*
 * Checks the helpers that turn config, options and a source into command lines, and those that
 * estimate blanking time, compute remaining capacity and pick failure texts out of tool output.
 * The argument tests let a helper append to a Process that is never started, then compare the
 * whole list through argsOf(), so order matters as much as content. The fixture holds one config
 * and one set of options that a test changes step by step, and later expectations build on earlier
 * changes. The remaining tests call plain functions with fixed values.
 */
#include "recording/cdrecord_args.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "foundation/object.h"
#include "foundation/process.h"
#include "recording/disc_info.h"
#include "recording/options.h"
#include "test_support.h"

namespace {

using Args = std::vector<std::string>;

// Starts at 1 because argument 0 is the program name.
Args argsOf(const Process& p) {
    Args result;
    for (int i = 1; i < p.getArgCount(); i++) result.push_back(p.getArg(i));
    return result;
}

class CdrecordArgsTest : public ::testing::Test {
  protected:
    // The reader sits at index 0 and the writer at index 1, with different addresses, so mixing up
    // the two lists or indexes shows in the copy test.
    void SetUp() override {
        config = makeConfig(dir);
        config->readerDevices[0] = "1,0,0";
        config->writerDevices[1] = "0,1,0";
        options.speed = 4;
    }
    // Both steps are needed to get a gracetime argument: the value supplies the number, and
    // clearing the unset flag marks it as configured.
    void setGracetime(int32_t seconds) {
        ConfigItem& item = config->item(config->indexOf("gracetime"));
        item.value = std::make_unique<Integer>(seconds);
        item.unset = false;
    }
    // Builds a new Process per call, so arguments don't pile up, while config and options keep
    // what the test has set so far.
    Args writeOptions(bool withGracetime = true) {
        Process p("cdrecord");
        addCdrecordWriteOptions(p, *config, options, withGracetime);
        return argsOf(p);
    }

    TempDir dir;
    std::shared_ptr<Config> config;
    Options options;
};

TEST_F(CdrecordArgsTest, WriteOptionsInTheirOrder) {
    EXPECT_EQ(writeOptions(), (Args{"speed=4", "-v"}));  // closed disc, grace time unset

    // Leading, trailing and tab whitespace must only separate words and never yield an empty
    // argument.
    config->cdrecordArgs = "  -eject\t-overburn ";
    config->burnProof = true;
    setGracetime(3);
    options.laserOff = 1;
    options.closeCD = 0;
    EXPECT_EQ(writeOptions(), (Args{"-eject", "-overburn", "driveropts=burnproof", "-dummy",
                                    "gracetime=3", "-multi", "speed=4", "-v"}));
    // Turning grace time off drops that one argument even though it is configured, and the rest
    // keep their order.
    EXPECT_EQ(writeOptions(false), (Args{"-eject", "-overburn", "driveropts=burnproof", "-dummy",
                                         "-multi", "speed=4", "-v"}));

    options.laserOff = 0;
    config->laser = false;  // the server's setting alone makes it a test write too
    // Index 3 follows the two configured words and driveropts, which are still set from above.
    EXPECT_EQ(writeOptions()[3], "-dummy");
}

TEST_F(CdrecordArgsTest, SessionSources) {
    struct Case {
        const char* name;
        WriteSource source;
        int32_t dao;
        Args expected;
    } cases[] = {
        {"on the fly", {true, true, 1649, "", {}}, 0, {"tsize=1649s", "-waiti", "-data", "-"}},
        {"image file", {true, false, 1649, "/spool/img0", {}}, 0, {"-data", "/spool/img0"}},
        {"wav",
         {false, false, 0, "", {"/s/track001.wav", "/s/track002.wav"}},
         0,
         {"-pad", "/s/track001.wav", "/s/track002.wav"}},
        {"wav dao",
         {false, false, 0, "", {"/s/track001.wav"}},
         1,
         {"-pad", "-dao", "/s/track001.wav"}},
        {"iso", {false, false, 0, "", {"/s/track001.iso"}}, 1, {"-data", "/s/track001.iso"}},
    };
    for (const Case& c : cases) {
        Process p("cdrecord");
        // The options belong to the fixture, so dao is set again for each case.
        options.dao = c.dao;
        addSessionSource(p, options, c.source);
        EXPECT_EQ(argsOf(p), c.expected) << c.name;
    }
}

TEST_F(CdrecordArgsTest, CdrdaoCopy) {
    config->cdrdaoArgs = "--driver generic-mmc";
    options.laserOff = 1;
    Process p("cdrdao");
    // The reader index 0 becomes --source-device and the writer index 1 becomes --device. The
    // configured words are split and placed before --simulate, which comes from laserOff.
    addCdrdaoCopyArgs(p, *config, options, 0, 1);
    EXPECT_EQ(argsOf(p),
              (Args{"copy", "-n", "--on-the-fly", "--driver", "generic-mmc", "--simulate",
                    "--speed", "4", "-v", "2", "--source-device", "1,0,0", "--device", "0,1,0"}));
}

TEST(BlankTest, EstimatedProgress) {
    // Integer arithmetic: 240 / 4 + 9 is 69, times 12 is 828, and dividing by 10 drops the
    // remainder to give 82.
    EXPECT_EQ(blankExpectedSeconds(BlankMode::fast, 4, 0), 82);  // (240 / 4 + 9) * 12 / 10
    EXPECT_DOUBLE_EQ(blankPercent(41, 82), 50.0);
    // The estimate can run out before the blanking does, so the percentage stops at 99 rather than
    // claiming completion.
    EXPECT_DOUBLE_EQ(blankPercent(82, 82), 99.0);
    EXPECT_DOUBLE_EQ(blankPercent(500, 82), 99.0);
    EXPECT_EQ(blankExpectedSeconds(BlankMode::fast, 0, 0), (240 + 9) * 12 / 10);  // speed 1
    // Here the block count sets the time: 359848 / 75 is 4797, divided by 4 is 1199, plus 9 is
    // 1208, and the factor makes it 1449. With a count of 0 the next expectation is a flat 5760,
    // with neither the speed nor the 9 applied.
    EXPECT_EQ(blankExpectedSeconds(BlankMode::all, 4, 359848), (359848 / 75 / 4 + 9) * 12 / 10);
    EXPECT_EQ(blankExpectedSeconds(BlankMode::all, 4, 0), 4800 * 12 / 10);
}

// A block counts as 2 KB, so 336225 blocks give 672450. The overhead depends on whether the disc
// is still empty: with all blocks free it is 11250 blocks, (200000 - 11250) * 2 = 377500, and once
// some are used it is 6750, (16750 - 6750) * 2 = 20000.
TEST(CapacityTest, KilobytesLessTheNextSessionsOverhead) {
    DiscInfo empty;
    empty.totalBlocks = empty.freeBlocks = 336225;
    empty.remainingBlocks = 200000;
    Capacity c = capacityHint(empty);
    EXPECT_EQ(c.totalKB, 672450);
    EXPECT_EQ(c.freeKB, 672450);
    EXPECT_EQ(c.afterKB, 377500);

    DiscInfo appended = empty;
    appended.freeBlocks = 300000;
    appended.remainingBlocks = 5000;  // less than the overhead: nothing after
    EXPECT_EQ(capacityHint(appended).afterKB, 0);
    appended.remainingBlocks = 16750;
    EXPECT_EQ(capacityHint(appended).afterKB, 20000);
}

// The program name, with or without a path, and trailing blanks are cut from a reported reason. An
// empty result means the line is no failure of the recording tool: warnings, advice, statistics,
// progress, and lines from another program or without the prefix. An error phrase at the start is
// not enough, since a warning may follow it.
TEST(FailureReasonTest, OnlyTheToolsOwnFailureTexts) {
    struct Case {
        const char* line;
        const char* reason;
    } cases[] = {
        {"cdrecord: Found DVD+RW media but DVD+RW support code is missing.",
         "Found DVD+RW media but DVD+RW support code is missing."},
        {"wodim: No disk / Wrong disk!", "No disk / Wrong disk!"},
        {"/usr/bin/wodim: A write error occured.", "A write error occured."},
        {"wodim: Device or resource busy. ", "Device or resource busy."},
        {"cdrecord: WARNING: Data may not fit on current disk.", ""},
        {"cdrecord: Warning: controller returns wrong size for CD write parameter page.", ""},
        {"/usr/bin/wodim: Please properly read the error message above.", ""},
        {"cdrecord: fifo had 64 puts and 0 gets.", ""},
        {"Track 01:    1 of    3 MB written (fifo  99%) [buf  99%]  24.0x.", ""},
        {"write track data: error after 1048576 bytes", ""},
        {"mkisofs: Permission denied", ""},
        // A user other than root: warnings about priority and locked memory
        // are no failure, the node that cannot be opened is, and the advice
        // after it does not hide it.
        {"wodim: Operation not permitted. Warning: Cannot raise RLIMIT_MEMLOCK limits.", ""},
        {"cdrecord: Permission denied. WARNING: Cannot set priority using setpriority().", ""},
        {"/usr/bin/X11/cdrecord: Permission denied. Cannot open '/dev/sg0'. Cannot open SCSI "
         "driver.",
         "Permission denied. Cannot open '/dev/sg0'. Cannot open SCSI driver."},
        {"cdrecord: For possible targets try 'cdrecord -scanbus'. Make sure you are root.", ""},
        {"cdrecord: For possible transport specifiers try 'cdrecord dev=help'.", ""},
        {"cdrecord: For more information, install the cdrtools-doc", ""},
        {"cdrecord: package and read /usr/share/doc/cdrecord/README.ATAPI.setup .", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(failureReason(c.line), c.reason) << c.line;
}

}  // namespace

// The device is appended when the text says the operation was not permitted, wherever that phrase
// stands. A reason that already names a node stays as it is, and so does a busy device, which is
// not a refusal.
TEST(NamingDeviceTest, ARefusedDeviceIsNamed) {
    struct Case {
        const char* reason;
        const char* text;
    } cases[] = {
        {"unable to GET CONFIGURATION: Operation not permitted",
         "unable to GET CONFIGURATION: Operation not permitted (device /dev/scd1)"},
        {"Operation not permitted. Cannot send SCSI cmd via ioctl",
         "Operation not permitted. Cannot send SCSI cmd via ioctl (device /dev/scd1)"},
        {"Permission denied. Cannot open '/dev/sg0'. Cannot open SCSI driver.",
         "Permission denied. Cannot open '/dev/sg0'. Cannot open SCSI driver."},
        {"unable to proceed with format: Device or resource busy",
         "unable to proceed with format: Device or resource busy"},
    };
    for (const Case& c : cases) EXPECT_EQ(namingDevice(c.reason, "/dev/scd1"), c.text);
}
