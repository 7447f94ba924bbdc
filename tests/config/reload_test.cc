// The whole reload: its steps in order on a copy of the active configuration,
// the failures that end it, and readers that hold a configuration while
// reloads run. The tools are stand-ins printing captured cdrecord output and
// the real genisoimage and mpg123; the package's own tools come from the build.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "reload_fixture.h"
#include "support/log_capture.h"

namespace {

const char kWodimVersion[] =
    "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd";

std::string item(const Config& c, const char* name) {
    return c.getActiveValue(name).cString();
}

// The path must not be empty, because front() of an empty string is undefined. A link to a regular
// file passes too, since is_regular_file follows links.
bool isProgram(const std::string& path) {
    return path.front() == '/' && std::filesystem::is_regular_file(path);
}

}  // namespace

TEST_F(ReloadTest, ReloadResolvesChecksAndDetects) {
    LogCapture logged(1);
    // The fixture publishes the loaded settings first and then reloads, so the log shows the
    // values from before the reload and the result those after it.
    auto c = reload("logLevel=4\ngracetime=9\n");

    ASSERT_FALSE(c->error) << errorOf(*c);
    EXPECT_EQ(item(*c, "cdrecordPath"), bin + "/cdrecord");
    EXPECT_EQ(item(*c, "DVDplusRW_formatPath"), bin + "/dvd+rw-format");
    EXPECT_EQ(item(*c, "growisofsPath"), bin + "/growisofs");
    // The settings file names none of these three, yet after the reload they count as set, because
    // the resolved paths were stored in the items.
    for (const char* name : {"cdrecordPath", "DVDplusRW_formatPath", "growisofsPath"})
        EXPECT_FALSE(c->item(c->indexOf(name)).unset) << name;
    EXPECT_TRUE(isProgram(c->mkisofsPath.cString())) << c->mkisofsPath.cString();
    // The package's own tools are expected in the build's tool directory, not in the bin directory
    // that the fixture puts first in PATH.
    EXPECT_STREQ(c->rtboostPath.cString(), LYR_TOOL_DIR "/rtboost");
    EXPECT_STREQ(c->verifyPath.cString(), LYR_TOOL_DIR "/Duveroror");

    EXPECT_STREQ(c->cdrecordVersion.cString(), kWodimVersion);
    EXPECT_STREQ(c->mkisofsVersion.cString(), "mkisofs 2.01");
    // The file asks for 9, but the reload leaves 3. The log lines below still show the 9 that was
    // there before.
    EXPECT_EQ(c->getActiveInt("gracetime"), 3);
    ASSERT_EQ(c->writerCount, 1);
    EXPECT_EQ(c->readerCount, 0);
    EXPECT_STREQ(c->writerDevices[0].cString(), "1,0,0");
    EXPECT_STREQ(c->writerRawDevices[0].cString(), "/dev/scd0");
    EXPECT_EQ(c->imageFiles[0].cString(), spool + "/cdimage0.iso");
    EXPECT_STREQ(c->writerTypes[0].cString(), "HL-DT-ST' DVDRAM 1.05");
    EXPECT_EQ(c->writerDVDplusRW[0], 0);
    // Neither limit is in the settings file; both values are filled in by the reload.
    EXPECT_EQ(c->maxOpenSessions, 2);
    EXPECT_EQ(c->maxMBytesPerSession, 800);

    for (const std::string& line : {
             std::string(" L3 Config::reload() started\n"),
             std::string(" L1 <cdrecordPath> <cdrecord>\n"),  // the items as they were before
             std::string(" L1 <gracetime> <9>\n"),
             " L2 cdrecordPath = " + bin + "/cdrecord\n",
             " L2 growisofsPath = " + bin + "/growisofs\n",
             " L4 mkisofsPath = " + std::string(c->mkisofsPath.cString()) + "\n",
             std::string(" L4 rtboostPath = " LYR_TOOL_DIR "/rtboost\n"),
             std::string(" L4 verifyPath = " LYR_TOOL_DIR "/Duveroror\n"),
             " L3 " + std::string(kWodimVersion) + " \n",
             std::string(" L3 CDROMs = 0, writers = 1\n"),
             std::string(" L3 writer = 1,0,0, writerRawDevice = /dev/scd0\n"),
         })
        EXPECT_TRUE(logged.contains(line)) << line << "in\n" << logged.text();
}

// With simulation on, the three disc tools and the verify program get the suffix -dummy, while
// mkisofs and rtboost keep their real names.
TEST_F(ReloadTest, SimulationRunsTheDummyTools) {
    standInCdrecord("cdrecord-dummy");
    tool("dvd+rw-format-dummy");
    tool("growisofs-dummy");
    tool("Duveroror-dummy");
    // Replaces the good scan of the fixture with an empty one that exits with 1, so a reload that
    // ran the real name could not find the writer expected below.
    answer("cdrecord", "-scanbus", "", 1);  // the real names must not be used
    auto base = load("simulation=on\n");
    base->verifyPath = (bin + "/Duveroror").c_str();
    Config::publish(base);

    // The second round starts from names that already end in -dummy. Adding the suffix again would
    // ask for cdrecord-dummy-dummy, which does not exist.
    for (int round = 1; round <= 2; round++) {  // a second reload keeps the names
        SCOPED_TRACE(round);
        Config::reload();
        auto c = Config::current();
        ASSERT_FALSE(c->error) << errorOf(*c);
        EXPECT_EQ(item(*c, "cdrecordPath"), bin + "/cdrecord-dummy");
        EXPECT_EQ(item(*c, "DVDplusRW_formatPath"), bin + "/dvd+rw-format-dummy");
        EXPECT_EQ(item(*c, "growisofsPath"), bin + "/growisofs-dummy");
        EXPECT_EQ(c->verifyPath.cString(), bin + "/Duveroror-dummy");
        EXPECT_TRUE(isProgram(c->mkisofsPath.cString())) << c->mkisofsPath.cString();
        EXPECT_EQ(std::filesystem::path(c->mkisofsPath.cString()).filename(), "mkisofs");
        EXPECT_STREQ(c->rtboostPath.cString(), LYR_TOOL_DIR "/rtboost");
        EXPECT_STREQ(c->writerRawDevices[0].cString(), "/dev/scd0");
    }
}

TEST_F(ReloadTest, ReloadFailures) {
    struct Case {
        std::string settings;
        std::string error;
    } cases[] = {
        {"user=nobody\n", "Restart Lyrserver as root to set user nobody and group root!"},
        {"group=nogroup\n", "Restart Lyrserver as root to set user root and group nogroup!"},
        {"homeDir=" + home + "/missing\n", "homeDir " + home + "/missing does not exist"},
        {"logDir=" + log + "/missing\n", "logDir " + log + "/missing does not exist"},
        {"spoolDir=" + spool + "/missing\n", "spoolDir " + spool + "/missing does not exist"},
        {"cdrecordPath=nosuchcdrecord\n", "Cannot find nosuchcdrecord."},
        {"DVDplusRW_formatPath=nosuchformat\n", "Cannot find nosuchformat."},
        {"growisofsPath=" + bin + "/nosuchgrowisofs\n", "Cannot find " + bin + "/nosuchgrowisofs."},
        {"mkisofsPath=nosuchmkisofs\n", "Cannot find nosuchmkisofs."},
        {"bogus=1\n", "error in " + configPath + ": line 6: \"bogus=1\": unknown symbol"},
        {"CDwriters=0,4,0\n", "Cannot find writer 0,4,0"},
        {"mpg123Path=nosuchmpg123\n", "cannot run mpg123 (nosuchmpg123)"},
        {"MP3decoding=off\nmpg123Path=nosuchmpg123\n", "(no error)"},
        {"maxMBytesPerSession=0\n", "maxMBytesPerSession must be at least 1"},
        {"maxMBytesInSpoolDir=1\nimageOnTheFly=off\n",
         "maxMBytesInSpoolDir must be at least 2 when images are written to files"},
        {"maxMBytesPerSession=0\nmaxOpenSessions=3\n", "(no error)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // The fixture publishes a newly loaded Config for each case before reloading, so no error
        // or path is carried over from the case before.
        EXPECT_EQ(errorOf(*reload(c.settings)), c.error);
    }
}

// A cdrecord that may not open the device node says so among warnings and
// advice; the configuration error names the node, for the scan and for the
// inquiry of a writer.
TEST_F(ReloadTest, ARunThatCannotOpenTheDeviceNamesIt) {
    const std::string refusal =
        "cdrecord: Operation not permitted. WARNING: Cannot set RR-scheduler\n"
        "Error trying to open /dev/sg0 exclusively (Permission denied)... retrying in 1 second.\n"
        "cdrecord: Permission denied. Cannot open '/dev/sg0'. Cannot open SCSI driver.\n"
        "cdrecord: For possible targets try 'cdrecord -scanbus'. Make sure you are root.\n";
    // Only the third line of the output, without its "cdrecord: " prefix, belongs in the error.
    // The scheduler warning, the retry notice and the advice must be left out, although two of
    // them also speak of missing permission.
    const std::string said = "Permission denied. Cannot open '/dev/sg0'. Cannot open SCSI driver.";
    answer("cdrecord", "-scanbus", refusal, 1);
    EXPECT_EQ(errorOf(*reload()), "error running cdrecord -scanbus: " + said);
    // Restores the good scan so that the next reload gets as far as the inquiry. It also rewrites
    // the inquiry's answer, so the refusal must be set after it.
    standInCdrecord("cdrecord");
    answer("cdrecord", "dev=1,0,0 -inq", refusal, 1);
    auto c = reload();
    EXPECT_EQ(errorOf(*c), "error running cdrecord dev=1,0,0 -inq: " + said);
    EXPECT_NE(std::string(c->error->getHint().cString()).find("(cdrom)"), std::string::npos);
}

TEST_F(ReloadTest, AFailedReloadKeepsTheStepsBeforeTheFailure) {
    auto c = reload("CDwriters=0,4,0\n");
    EXPECT_EQ(errorOf(*c), "Cannot find writer 0,4,0");
    EXPECT_EQ(item(*c, "cdrecordPath"), bin + "/cdrecord");
    EXPECT_STREQ(c->cdrecordVersion.cString(), kWodimVersion);
    EXPECT_EQ(c->getActiveInt("gracetime"), 3);
    EXPECT_TRUE(c->writerRawDevices[0].isEmpty());
    // The steps after the failure are not done.
    EXPECT_EQ(c->maxOpenSessions, 0);
    EXPECT_STREQ(c->writerTypes[0].cString(), "");
}

TEST_F(ReloadTest, AReloadClearsTheErrorOfTheLastOne) {
    auto failed = reload("bogus=1\n");
    ASSERT_TRUE(failed->error);
    writeConfig("");
    // Called directly, because the fixture's own reload() would first publish a new Config without
    // an error, and there would be nothing left to clear.
    Config::reload();
    auto c = Config::current();
    EXPECT_EQ(errorOf(*c), "(no error)");
    EXPECT_STREQ(c->writerRawDevices[0].cString(), "/dev/scd0");
    // The pointer taken earlier still shows its own error: a reload publishes another object and
    // leaves the one a reader holds unchanged.
    EXPECT_EQ(errorOf(*failed), "error in " + configPath + ": line 6: \"bogus=1\": unknown symbol");
}

// Readers hold the active configuration while two threads reload, one of them
// switching the file between a working and a failing setting. Every snapshot
// must be one finished reload: working with all its results, or failed with
// its error and the tables of the failing step.
TEST_F(ReloadTest, ReadersNeverSeeAHalfDoneReload) {
    // Publishes a finished reload before the readers start. The configuration from the fixture's
    // set-up was only loaded, so it has no detected writer and would be counted as broken.
    reload("");
    // Writes the text beside the real file and renames it into place, since the other thread may
    // be reading the configuration at that moment. Both names are in one directory, so the rename
    // replaces the file in one step.
    auto replaceConfig = [&](const std::string& extra) {
        dir.write("etc/config.new", baseText() + extra);
        std::rename((etc + "/config.new").c_str(), configPath.c_str());  // never seen half-written
    };
    std::atomic<bool> done{false};
    std::atomic<int> broken{0};
    std::atomic<long> seen{0};
    const std::string cdrecord = bin + "/cdrecord";
    auto read = [&] {
        while (!done) {
            // One snapshot serves for all the checks of a round. Asking for the current
            // configuration again for each field could mix the results of two reloads.
            std::shared_ptr<const Config> c = Config::current();
            bool whole;
            if (!c->error)
                whole = c->writerCount == 1 && c->writerRawDevices[0].equals("/dev/scd0") &&
                        c->writerTypes[0].equals("HL-DT-ST' DVDRAM 1.05") &&
                        c->maxOpenSessions == 2 && c->cdrecordVersion.equals(kWodimVersion) &&
                        c->getActiveValue("cdrecordPath").equals(cdrecord.c_str());
            else
                whole = c->error->getMessage().equals("Cannot find writer 0,4,0") &&
                        c->writerRawDevices[0].isEmpty();
            if (!whole) broken++;
            seen++;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; i++) readers.emplace_back(read);
    std::thread switcher([&] {
        for (int i = 0; i < 6; i++) {
            // Even rounds write the failing setting and odd ones the working one, so the last of
            // the six, i = 5, leaves a working file behind.
            replaceConfig(i % 2 == 0 ? "CDwriters=0,4,0\nmaxOpenSessions=auto\n"
                                     : "maxOpenSessions=auto\n");
            Config::reload();
        }
    });
    std::thread again([&] {
        // Reloads whatever file is in place at the time, so its reloads overlap with those of the
        // switching thread.
        for (int i = 0; i < 6; i++) Config::reload();
    });
    // Both reloading threads are joined before done is set, which keeps the readers checking
    // through the last reload. The readers are joined next, before the counters they share are
    // judged.
    switcher.join();
    again.join();
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(broken.load(), 0);
    // Without this the test would also pass if the readers had never looked at a configuration.
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(errorOf(*Config::current()), "(no error)");
}
