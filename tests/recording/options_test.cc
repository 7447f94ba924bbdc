/*
 * Fills an Options with values that differ from the expected defaults, resets it and checks the
 * fields, once per protocol number: 1 turns the image defaults on, 2 and 4 turn them off.
 */
#include "recording/options.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "test_support.h"

namespace {

TEST(Options, ResetFollowsTheProtocolAndKeepsProtocolAndVolumeID) {
    TempDir dir;
    auto config = makeConfig(dir);
    config->defaultSpeed = 6;
    // resetOptions takes no argument, so the speed of 6 expected below has to come from the
    // published configuration; publish before resetting.
    publishConfig(config);
    struct Case {
        int32_t protocol;
        int32_t imageDefaults;  // closeCD, joliet, rockRidge
    };
    for (const Case c : {Case{1, 1}, Case{2, 0}, Case{4, 0}}) {
        SCOPED_TRACE(c.protocol);
        Options options;
        options.protocol = c.protocol;
        options.blankTOC = options.burnOffline = options.dao = options.format = 1;
        options.hfs = options.laserOff = options.verify = 1;
        // Starts at the opposite of the expected value, so a reset that leaves one of these fields
        // alone fails for every protocol tried.
        options.closeCD = options.joliet = options.rockRidge = 1 - c.imageDefaults;
        options.medium = kMediumDVDplusR;
        options.copies = 3;
        options.speed = 2;
        options.bootImage = String("boot/img");
        options.volumeID = String("vol");
        options.resetOptions();
        EXPECT_EQ(options.protocol, c.protocol);
        for (int32_t flag : {options.closeCD, options.joliet, options.rockRidge})
            EXPECT_EQ(flag, c.imageDefaults);
        for (int32_t flag : {options.blankTOC, options.burnOffline, options.dao, options.format,
                             options.hfs, options.laserOff, options.verify, options.medium})
            EXPECT_EQ(flag, 0);
        EXPECT_EQ(options.copies, 1);
        EXPECT_EQ(options.speed, 6);
        EXPECT_FALSE(options.bootImage.has_value());
        ASSERT_TRUE(options.volumeID.has_value());
        EXPECT_STREQ(options.volumeID->cString(), "vol");
    }
}

}  // namespace
