// The control command, the stack of blank media, the mail sink, the verify
// stand-in, the pace and tools changing the state at the same time.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "sim_harness.h"

namespace lyrsim_test {
namespace {

// Adds two helpers to the shared fixture: one starts several commands at once, the other reduces a
// verbose inquiry to a Probe. Each command here is a process of its own, so the tests see the
// simulator's state only through what later commands print and the files left in the state
// directory.
class ControlTest : public SimTest {
protected:
    // Runs the commands at the same time, each as its own child process.
    std::vector<Result> together(const std::vector<std::vector<std::string>>& commands,
                                 const std::string& stdinPath = "/dev/null") {
        // Sized before any thread starts: each thread then assigns only its own element and the
        // vector never reallocates under them. Results keep the order of the commands, whichever
        // finishes first.
        std::vector<Result> results(commands.size());
        std::vector<std::thread> threads;
        // The index is captured by value because the loop goes on changing it while the threads
        // run; the rest is captured by reference and outlives them thanks to the joins below.
        for (size_t i = 0; i < commands.size(); ++i)
            threads.emplace_back([&, i] { results[i] = run(commands[i], stdinPath); });
        for (std::thread& t : threads) t.join();
        return results;
    }
    std::string msinfo() { return run({"cdrecord-dummy", "dev=0,0,0", "-msinfo"}).output; }
    Probe probe() { return interpretProbe(run({"cdrecord-dummy", "dev=0,0,0", "-inq", "-V"}).output); }
};

TEST_F(ControlTest, StackedBlankMediaComeInWhenAnOpenDriveIsProbed) {
    std::string iso = makeIso("data", {{"a.txt", "a\n"}});
    lyrsim({"stack", "scd0", "CD-R", "CD-RW"});
    // An assertion rather than an expectation, since everything below needs the disc this writes
    // and leaves on the open tray.
    ASSERT_EQ(run({"cdrecord-dummy", "dev=0,0,0", "gracetime=0", "-multi", "-eject", "-data", iso}).status, 0);
    EXPECT_NE(lyrsim({"show"}).find("tray open, CD-R, 1 session(s)"), std::string::npos)
        << "the written disc stays on the open tray";

    // Eject and load, as before a verify: the same disc comes back.
    run({"cdrecord-dummy", "dev=0,0,0", "-load"});
    // A blank medium answers "0,0", so any other text shows that the written disc was loaded. The
    // text is kept to recognise the same disc after the next eject and load.
    std::string written = msinfo();
    EXPECT_NE(written, "0,0\n");
    run({"cdrecord-dummy", "dev=0,0,0", "-eject"});
    run({"cdrecord-dummy", "dev=0,0,0", "-load"});
    EXPECT_EQ(msinfo(), written);

    // The fields are set by position: unit ready, not becoming ready, medium not absent, tray
    // closed.
    const Probe ready = {true, false, false, true};
    // No -load follows this time. The probe on the open drive is what brings in the next medium,
    // so it has to come before the -msinfo query that expects a blank.
    run({"cdrecord-dummy", "dev=0,0,0", "-eject"});
    EXPECT_EQ(probe(), ready);
    EXPECT_EQ(msinfo(), "0,0\n") << "a blank medium of the stack came in";
    // The stack was CD-R, CD-RW. Only the CD-RW is left, so media are taken in the order in which
    // they were stacked.
    EXPECT_EQ(lyrsim({"stack", "scd0"}), "CD-RW\n");

    run({"cdrecord-dummy", "dev=0,0,0", "-eject"});
    EXPECT_EQ(probe(), ready);
    // Both stacked media are blank, so -msinfo could not tell them apart; the erasable line shows
    // that this one is the CD-RW.
    EXPECT_TRUE(run({"cdrecord-dummy", "dev=0,0,0", "-atip"}).has("  Is erasable"));
    EXPECT_EQ(lyrsim({"stack", "scd0"}), "\n");

    run({"cdrecord-dummy", "dev=0,0,0", "-eject"});
    EXPECT_EQ(probe(), (Probe{false, false, true, false})) << "an empty stack leaves the tray open";
    // A direct insert needs neither the stack nor a -load: the next probe finds the drive closed
    // and ready.
    lyrsim({"insert", "scd0", "CD-R"});
    EXPECT_EQ(probe(), ready);
}

TEST_F(ControlTest, MailSinkKeepsEveryMessageAsAFile) {
    std::string body = path("body");
    write(body, "Writer 1 failed.\n");
    // The file is passed as standard input, which is where mail takes the message text from.
    Result r = run({"mail", "-s", "CD-Writer-Error", "admin@example.org"}, body);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(read(stateDir_ + "/mail/0001"),
              "To: admin@example.org\nSubject: CD-Writer-Error\n\nWriter 1 failed.\n");

    // The same body goes to twelve different recipients at the same time, so the messages can be
    // told apart by their first line only.
    std::vector<std::vector<std::string>> many;
    for (int i = 0; i < 12; ++i) many.push_back({"mail", "-s", "Lyrapress Account", "user" + std::to_string(i)});
    for (const Result& each : together(many, body)) EXPECT_EQ(each.status, 0) << each.output;
    std::set<std::string> recipients;
    // The single message above took 0001, so the twelve parallel ones are looked for in 0002 to
    // 0013, in no particular order.
    for (int n = 2; n <= 13; ++n) {
        char name[16];
        snprintf(name, sizeof name, "/mail/%04d", n);
        std::string text = read(stateDir_ + name);
        recipients.insert(text.substr(0, text.find('\n')));
    }
    EXPECT_EQ(recipients.size(), 12u) << "every message has a file of its own";
    EXPECT_EQ(run({"mail", "-s", "x"}).output, "mail: no recipients specified\n");
}

TEST_F(ControlTest, ToolsRunningAtOnceLoseNoChange) {
    std::vector<std::vector<std::string>> commands;
    // Each command adds a fault with a delay of its own, 0 to 15, so every single change can be
    // looked for in the list afterwards.
    for (int i = 0; i < 16; ++i)
        commands.push_back({"lyrsim", "fault", "slow", "ms=" + std::to_string(i), "times=always"});
    // These drive commands run among the fault commands, so programs of both kinds work on one
    // state directory at once.
    for (int i = 0; i < 4; ++i) commands.push_back({"cdrecord-dummy", "dev=0,0,0", "-inq", "-V"});
    for (const Result& r : together(commands)) EXPECT_EQ(r.status, 0) << r.output;
    std::string list = lyrsim({"fault", "list"});
    // The newline belongs to the search text: without it "ms=1" would also be found in "ms=10" to
    // "ms=15", and a lost entry could go unnoticed.
    for (int i = 0; i < 16; ++i)
        EXPECT_NE(list.find("ms=" + std::to_string(i) + "\n"), std::string::npos) << i << "\n" << list;
}

TEST_F(ControlTest, ControlCommandRefusesBadInputAndChangesNothing) {
    // Each case pairs the words after "lyrsim" with the exact output. Both output streams are
    // merged, so a match also shows that nothing else was printed.
    struct Case {
        std::vector<std::string> words;
        const char* error;
    } cases[] = {
        {{"insert", "scd9", "CD-R"}, "lyrsim: no such device: scd9\n"},
        {{"insert", "scd0", "BD-R"}, "lyrsim: unknown medium kind: BD-R\n"},
        {{"insert", "scd0", "CD-R", "size=3"}, "lyrsim: unknown setting size\n"},
        {{"eject"}, "lyrsim: usage: lyrsim eject DEV\n"},
        {{"fault", "bogus"}, "lyrsim: unknown fault: bogus\n"},
        {{"fault", "hang", "tool=wodim"}, "lyrsim: unknown tool: wodim\n"},
        {{"fault", "hang", "op=burn"}, "lyrsim: unknown operation: burn\n"},
        {{"fault", "hang", "dev=scd5"}, "lyrsim: no such device: scd5\n"},
        {{"stack", "scd0", "LP"}, "lyrsim: unknown medium kind: LP\n"},
        {{"pace", "slow"}, "lyrsim: pace is fast, real or a factor (a whole number above 0)\n"},
        {{"flavour", "cdrkit"}, "lyrsim: unknown flavour: cdrkit (classic or wodim)\n"},
        {{"device", "0,0", "type=TAPE"}, "lyrsim: type is CD-ROM or WORM\n"},
        {{"frobnicate"}, "lyrsim: unknown command frobnicate; try lyrsim help\n"},
    };
    // Taken before the refused commands and compared after the last one, so a command that altered
    // the listing before failing would show.
    std::string before = lyrsim({"show"});
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"lyrsim"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        // Calls run() directly because the lyrsim() helper fails the test on any status other than
        // 0, and 2 is expected here.
        Result r = run(argv);
        EXPECT_EQ(r.status, 2) << c.words[0];
        EXPECT_EQ(r.output, c.error) << c.words[0];
    }
    EXPECT_EQ(lyrsim({"show"}), before);
}

// A mistyped LYRSIM_DIR must not quietly start a new bus of its own.
TEST_F(ControlTest, AStateDirectoryThatDoesNotExistIsRefused) {
    const std::string missing = path("missing/state");
    // Child processes inherit the environment of the test process, so this reaches both programs
    // started below. The fixture's own directory is put back before the results are checked.
    setenv("LYRSIM_DIR", missing.c_str(), 1);
    Result control = run({"lyrsim", "show"});
    Result tool = run({"cdrecord-dummy", "-scanbus"});
    setenv("LYRSIM_DIR", stateDir_.c_str(), 1);
    EXPECT_EQ(control.status, 2);
    EXPECT_EQ(control.output,
              "lyrsim: the state directory " + missing + " (LYRSIM_DIR) does not exist\n");
    EXPECT_EQ(tool.status, 2);
    EXPECT_EQ(tool.output,
              "cdrecord-dummy: the state directory " + missing + " (LYRSIM_DIR) does not exist\n");
    // Checks the parent, which did not exist either, so creating any part of the path would be
    // noticed.
    EXPECT_FALSE(std::filesystem::exists(path("missing")));
}

TEST_F(ControlTest, DevicesCanBeAddedAndTheResetRestoresTheDefaultBus) {
    lyrsim({"device", "0,4,0", "vendor=PLEXTOR", "product=CD-R PX-W1210A", "revision=1.10", "type=WORM"});
    Result scan = run({"cdrecord-dummy", "-scanbus"});
    // The whole line has to match, padding included: the vendor is filled to 8 characters and the
    // 14 characters of the product to 16.
    EXPECT_TRUE(scan.has("\t0,4,0\t  4) 'PLEXTOR ' 'CD-R PX-W1210A  ' '1.10' Removable WORM")) << scan.output;
    EXPECT_EQ(image("/dev/scd2"), stateDir_ + "/drive-0.4.0.img") << "raw names follow the scan order";
    // Removes a drive by its raw name; the next line addresses the same drive as 0,1,0 and expects
    // it to be gone.
    lyrsim({"device", "scd1", "remove"});
    EXPECT_EQ(run({"cdrecord-dummy", "dev=0,1,0", "-inq"}).status, 255);

    // The reset has to work both ways: the removed drive 0,1,0 is scd1 again, and the added 0,4,0
    // is no longer found.
    lyrsim({"reset"});
    EXPECT_EQ(image("/dev/scd1"), stateDir_ + "/drive-0.1.0.img");
    EXPECT_EQ(run({"cdrecord-dummy", "dev=0,4,0", "-inq"}).status, 255);
}

TEST_F(ControlTest, VerifyStandInHandsTheDrivesImageToDuveroror) {
    // A folder holding the stand-in and a Duveroror that shows what it got.
    std::string bin = path("bin");
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(std::string(LYR_TOOL_BIN) + "/lyrsim", bin + "/Duveroror-dummy");
    write(bin + "/Duveroror", "#!/bin/sh\necho \"$*\"\n");
    chmod((bin + "/Duveroror").c_str(), 0755);

    Result r = run({bin + "/Duveroror-dummy", "/spool/session", "/dev/scd0"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "/spool/session " + image("scd0") + "\n");
    // With a drive as the first argument too, both names are replaced by image files and --copy is
    // put in front; a session folder, as above, is passed on unchanged.
    Result copy = run({bin + "/Duveroror-dummy", "/dev/scd2", "/dev/scd0"});
    EXPECT_EQ(copy.output, "--copy " + image("scd2") + " " + image("scd0") + "\n");

    std::filesystem::remove(bin + "/Duveroror");
    Result missing = run({bin + "/Duveroror-dummy", "/spool/session", "/dev/scd0"});
    // 127 is the status a shell gives for a command it cannot find.
    EXPECT_EQ(missing.status, 127);
    EXPECT_EQ(missing.output,
              "Duveroror-dummy: cannot run " + bin + "/Duveroror: No such file or directory\n");
}

TEST_F(ControlTest, PaceStretchesSimulatedTimeAndCallsAreLogged) {
    lyrsim({"pace", "40"});
    Result slow = run({"cdrecord-dummy", "dev=0,0,0", "gracetime=2", "-dummy", "-data", "/dev/null"});
    EXPECT_EQ(slow.status, 0) << slow.output;
    // 32 simulated seconds at a pace of 40 take 32 / 40 = 0.8 real seconds; the limit of 0.75
    // leaves a small margin. There is no upper limit because a busy machine may take longer.
    EXPECT_GE(slow.seconds, 0.75) << "2 seconds of grace and 30 of fixation at 40 times real speed";
    EXPECT_EQ(lyrsim({"pace"}), "40\n");
    EXPECT_NE(lyrsim({"calls"}).find("cdrecord-dummy dev=0,0,0 gracetime=2 -dummy -data /dev/null\n"),
              std::string::npos);
}

}  // namespace
}  // namespace lyrsim_test
