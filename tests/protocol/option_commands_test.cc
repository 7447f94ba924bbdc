// The option commands through the dispatcher of a real connection handler.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "protocol/server.h"
#include "support/paired_server.h"
#include "support/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

// Each test calls start() itself, since some need extra settings. Until then there is no server,
// and options() and command() would reach through an empty pointer. After that a test sends lines
// one at a time and looks at both the reply and the option values inside the server.
class OptionCommands : public ::testing::Test, protected PairedServer {
  protected:
    void start(const std::string& settings = "") {
        // The configuration is published before the pair is opened because a new connection takes
        // its first options from it: with defaultSpeed = 4 the speed starts at 4. A test's own
        // settings are added as further lines at the end.
        Config::publish(std::make_shared<Config>(
            dir.write("config", "logDir = " + dir.path() + "\ndefaultSpeed = 4\nmaxSpeed = 8\nmaxCopies = 10\n" + settings)
                .c_str()));
        openPair();
    }
    std::string reply(const std::string& line) {
        Lines lines = command(line);
        return lines.empty() ? "<none>" : lines.back();
    }
    // A reference into the running server, not a copy: it shows what the latest command did, and
    // it dangles once the server is replaced.
    const Options& options() const { return server->options.recording; }

    TempDir dir;
};

TEST_F(OptionCommands, FlagsOnlySwitchOnAndResetFollowsTheProtocol) {
    start();
    EXPECT_EQ(options().closeCD, 1);  // protocol 1
    EXPECT_EQ(options().joliet, 1);
    EXPECT_EQ(options().rockRidge, 1);
    EXPECT_EQ(options().speed, 4);
    // The words after a flag are ignored. closeCD, joliet and rockRidge are 1 before the loop and
    // still 1 after it, which a command that toggles would fail.
    for (const char* flag : {"setBlankTOC", "setBurnOffline", "setCloseCD", "setDAO", "setFormat",
                             "setHFS", "setJoliet", "setLaserOff", "setRockRidge", "setVerify"})
        EXPECT_EQ(command(std::string(flag) + " any words"), Lines{"OK "}) << flag;
    EXPECT_EQ(reply("setCopies 3"), "OK ");
    EXPECT_EQ(reply("setMedium DVDplusR"), "OK ");
    EXPECT_EQ(reply("setBootImage boot.img"), "OK ");
    EXPECT_EQ(reply("setVolumeID MyDisc"), "OK ");
    // Bound by reference, so the checks after resetOptions read the new values through the same
    // name.
    const Options& o = options();
    for (int32_t flag : {o.blankTOC, o.burnOffline, o.closeCD, o.dao, o.format, o.hfs, o.joliet,
                         o.laserOff, o.rockRidge, o.verify})
        EXPECT_EQ(flag, 1);

    // The protocol is raised before the reset because the reset depends on it: under protocol 1 a
    // connection starts with closeCD, joliet and rockRidge at 1, under protocol 4 the reset leaves
    // them at 0.
    EXPECT_EQ(reply("setProtocol 4"), "OK ");
    EXPECT_EQ(reply("resetOptions"), "OK ");
    for (int32_t flag : {o.blankTOC, o.burnOffline, o.closeCD, o.dao, o.format, o.hfs, o.joliet,
                         o.laserOff, o.rockRidge, o.verify, o.medium})
        EXPECT_EQ(flag, 0);
    // Copies go from 3 back to 1, and the speed goes to defaultSpeed, not to 0.
    EXPECT_EQ(o.copies, 1);
    EXPECT_EQ(o.speed, 4);
    EXPECT_FALSE(o.bootImage.has_value());
    ASSERT_TRUE(o.volumeID.has_value());  // kept
    EXPECT_STREQ(o.volumeID->cString(), "MyDisc");
    EXPECT_EQ(o.protocol, 4);
}

// A refused value leaves the option as it was.
TEST_F(OptionCommands, LimitsOfSpeedAndCopies) {
    start();
    struct Case {
        const char* line;
        const char* reply;
        int32_t speed, copies;
    };
    // The rows run in order on one connection, so each expected pair builds on the rows before it.
    // A speed above maxSpeed is lowered (12 gives 8) but 51 is refused outright, whereas copies
    // are not lowered at all: 10 equals maxCopies and passes, 11 is refused.
    const Case cases[] = {
        {"setSpeed 12", "OK ", 8, 1},  // lowered to maxSpeed
        {"setSpeed 6", "OK ", 6, 1},
        {"setSpeed 51", "ERR missing or invalid argument", 6, 1},
        {"setSpeed 0", "ERR missing or invalid argument", 6, 1},
        {"setSpeed fast", "ERR missing or invalid argument", 6, 1},
        {"setSpeed", "ERR missing or invalid argument", 6, 1},
        {"setCopies 3", "OK ", 6, 3},
        {"setCopies 10", "OK ", 6, 10},
        {"setCopies 11", "ERR missing or invalid argument", 6, 10},
        {"setCopies 0", "ERR missing or invalid argument", 6, 10},
        {"setCopies -1", "ERR missing or invalid argument", 6, 10},
        {"setCopies 2 3", "ERR missing or invalid argument", 6, 10},
    };
    // Both values are checked after each line, so a command that changed the other option would
    // show.
    for (const Case& c : cases) {
        EXPECT_EQ(command(c.line), Lines{c.reply}) << c.line;
        EXPECT_EQ(options().speed, c.speed) << c.line;
        EXPECT_EQ(options().copies, c.copies) << c.line;
    }
}

TEST_F(OptionCommands, ArgumentsAndTheirRefusals) {
    start();
    struct Case {
        const char* line;
        const char* reply;
    };
    // The order matters for the checks after the loop, which see the last accepted value of each
    // option. The longest volume ID taken has 26 letters and 6 digits, 32 bytes; one more digit is
    // refused.
    const Case cases[] = {
        {"setMedium DVDplusRW", "OK "},
        {"setMedium", "ERR setMedium [CDR | DVDplusRW | DVDplusR]"},
        {"setBootImage /boot/img", "OK "},
        {"setBootImage a/../b", "ERR filename contains ../"},
        {"setBootImage ///", "ERR setBootImage <filename>"},
        {"setBootImage", "ERR setBootImage <filename>"},
        {"setVolumeID", "ERR setVolumeID <ID>"},
        {"setVolumeID ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "OK "},  // 32 bytes
        {"setVolumeID My\\_Disc", "OK "},
        {"setVolumeID ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456",
         "ERR volume ID too long (at most 32 bytes)"},
        // 17 characters, 34 bytes of UTF-8: mkisofs counts bytes.
        {"setVolumeID \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
         "ERR volume ID too long (at most 32 bytes)"},
        {"setProtocol x", "ERR invalid"},
        {"setProtocol", "ERR invalid"},
    };
    for (const Case& c : cases) EXPECT_EQ(command(c.line), Lines{c.reply}) << c.line;
    // The refused lines that followed changed nothing: the medium is still that of DVDplusRW, the
    // boot image has lost its leading slash, and the \_ in the volume ID has become a space.
    EXPECT_EQ(options().medium, 4);
    EXPECT_STREQ(options().bootImage->cString(), "boot/img");
    EXPECT_STREQ(options().volumeID->cString(), "My Disc");
    // A word that names no known medium is not refused; it selects 0, as CDR does. The first round
    // also shows that CDR takes the medium back from 4.
    for (const char* medium : {"CDR", "cd", "xyz"}) {
        EXPECT_EQ(reply(std::string("setMedium ") + medium), "OK ");
        EXPECT_EQ(options().medium, 0) << medium;
    }
}

TEST_F(OptionCommands, ShowFlagsAndTheProtocol) {
    start();
    EXPECT_EQ(reply("setProtocol 1"), "OK ");
    EXPECT_FALSE(server->options.showCdrecord);
    EXPECT_FALSE(server->options.showMkisofs);
    EXPECT_EQ(reply("setShowMkisofs"), "OK ");
    EXPECT_FALSE(server->options.showCdrecord);
    EXPECT_TRUE(server->options.showMkisofs);
    // Moving to protocol 2 switches the forwarding on, but going back to protocol 1 below does not
    // switch it off again.
    EXPECT_EQ(reply("setProtocol 2"), "OK ");
    EXPECT_TRUE(server->options.showCdrecord);
    EXPECT_EQ(reply("resetOptions"), "OK ");  // the show flags are no options
    EXPECT_EQ(reply("setProtocol 1"), "OK ");
    EXPECT_TRUE(server->options.showCdrecord);
    EXPECT_TRUE(server->options.showMkisofs);
}

TEST_F(OptionCommands, VerifyNeedsTheSetting) {
    // The same command is accepted in the first test, which runs without this setting; here the
    // refusal must also leave the flag at 0.
    start("verify = off\n");
    EXPECT_EQ(command("setVerify"), Lines{"ERR not supported"});
    EXPECT_EQ(options().verify, 0);
}

}  // namespace
