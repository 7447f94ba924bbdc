/*
 * Checks how Cdrecord turns the tool's output into line kinds, progress, command records,
 * exceptions and DiscInfo values. A test either starts a shell script through play(), which reads
 * a transcript back from a real child process, or hands single lines to interpret() on an object
 * that was not started. The fixture publishes a configuration naming the script before a Cdrecord
 * is built, because the constructor takes program and device from the configuration it is given.
 * What Cdrecord learns about the medium goes into the DiscInfo passed to it, so later lines are
 * judged by what earlier ones left there.
 */
#include "recording/cdrecord.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "foundation/exception.h"
#include "test_support.h"

namespace {

// Stand-ins for cdrecord: they print the transcript named by their last
// argument without its three provenance lines; the lingering one then stays
// silent like a tool counting down before it writes.
const char* const kPlayer =
    "#!/bin/sh\n"
    "for argument; do transcript=$argument; done\n"
    "exec tail -n +4 \"$transcript\"\n";
// The tail runs without exec so that the shell lives on to start the sleep. The exec before sleep
// keeps the process id of the started tool, so a signal sent to that id ends the sleep itself and
// not a shell waiting for it.
const char* const kLingeringPlayer =
    "#!/bin/sh\n"
    "for argument; do transcript=$argument; done\n"
    "tail -n +4 \"$transcript\"\n"
    "exec sleep 60\n";

// The state a job sees after one line.
struct Step {
    std::string line;
    int32_t lineKind;
    // A progress line without a fifo figure counts as 100; a line of another kind shows the value
    // kept from the last progress line.
    int32_t fifoPercent;
    int32_t doneMB;
    int32_t totalMB;
};

// What play() saw of one run. The line that raised an exception is not among the steps, because
// the exception leaves the loop before the push_back.
struct Played {
    std::vector<Step> steps;
    std::optional<std::string> error;  // the exception that ended the reading
    int result = -1;

    // Matches the whole line, blanks included, and returns the first hit if a line occurs twice.
    // The pointer leads into steps, so it holds only while this Played exists unchanged; callers
    // check it for null before they use it.
    const Step* find(const std::string& line) const {
        for (const Step& s : steps)
            if (s.line == line) return &s;
        return nullptr;
    }
};

// Gives a missing message a printable form, so that the case tables can hold plain strings for
// both outcomes.
std::string text(const std::optional<String>& s) {
    return s ? s->cString() : "<none>";
}

class CdrecordTest : public ::testing::Test {
  protected:
    // Both scripts lie ready in the temporary directory; a test that needs the lingering one calls
    // useProgram() before it builds its Cdrecord.
    void SetUp() override {
        writeFile(dir.file("cdrecord"), kPlayer, true);
        writeFile(dir.file("cdrecord-lingering"), kLingeringPlayer, true);
        useProgram("cdrecord");
    }

    // Publishes a new configuration in place of the current one. The two devices differ so that a
    // mixed-up writer index shows in the dev= argument.
    void useProgram(const char* name) {
        auto config = makeConfig(dir);
        config->item(config->indexOf("cdrecordPath")).value =
            std::make_unique<String>(dir.file(name).c_str());
        config->writerDevices[0] = "0,1,0";
        config->writerDevices[1] = "1,0,0";
        publishConfig(config);
    }

    // Runs cdrecord over a transcript file, reading as a job does.
    static Played play(Cdrecord& cdrecord, const std::string& file) {
        Played played;
        // The transcript has to be the last argument, since the scripts take the last one they are
        // given. Passing the path through "%s" keeps a percent sign in it from being read as a
        // format.
        cdrecord.addArg("%s", file.c_str());
        cdrecord.start(nullptr, false);
        try {
            // A null line ends the loop. The text is copied into a std::string in the Step, so the
            // step does not depend on what the next call does with the pointer.
            while (const char* line = cdrecord.nextLine(10)) {
                int32_t done, total;
                cdrecord.getProgress(done, total);
                played.steps.push_back(
                    {line, cdrecord.getLineKind(), cdrecord.getFifoPercent(), done, total});
            }
        } catch (const Exception& e) {
            played.error = e.getMessage().cString();
        }
        // Asked for after an exception too, so that a test can see how the child ended when the
        // reading was broken off.
        played.result = cdrecord.getResult();
        return played;
    }

    // Googletest builds a new fixture for each test, so the directory and the DiscInfo below start
    // fresh and nothing learnt from one transcript reaches another test.
    TempDir dir;
    DiscInfo info;
};

TEST_F(CdrecordTest, ProgramAndDeviceComeFromTheConfiguration) {
    Cdrecord first(*Config::current(), 0, &info);
    // Built without a DiscInfo: a null pointer is allowed and the arguments are put together just
    // the same.
    Cdrecord second(*Config::current(), 1, nullptr);
    EXPECT_EQ(std::string(first.getArg(0)), dir.file("cdrecord"));
    EXPECT_STREQ(first.getArg(1), "dev=0,1,0");
    EXPECT_STREQ(second.getArg(1), "dev=1,0,0");
    // Program and device are arguments 0 and 1, so whatever play() adds comes after them.
    EXPECT_EQ(first.getArgCount(), 2);
}

TEST_F(CdrecordTest, MissingProgramItemPassesItsExceptionThrough) {
    auto config = makeConfig(dir);
    Config& c = *config;
    // An Integer where the program's String belongs makes the lookup in the constructor throw. The
    // message must arrive unchanged, not wrapped or replaced by Cdrecord.
    c.item(c.indexOf("cdrecordPath")).value = std::make_unique<Integer>(3);
    publishConfig(config);
    try {
        Cdrecord cdrecord(*Config::current(), 0, &info);
        FAIL() << "built without a program";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.getMessage().cString(), "invalid item in getActiveValue");
    }
}

// The facts of whole transcripts are in the transcript table
// (transcripts_test.cc); these look at single lines of them.
TEST_F(CdrecordTest, EachLineOfATaoWriteHasItsKindFifoAndProgress) {
    Cdrecord cdrecord(*Config::current(), 0, &info);
    Played run = play(cdrecord, transcript("cdrecord-write-tao-cdr-ok-lkml-01.txt"));
    EXPECT_EQ(run.result, 0);
    const Step* capacity =
        run.find("Blocks total: 336225 Blocks current: 336225 Blocks remaining: 78466");
    ASSERT_NE(capacity, nullptr);
    EXPECT_EQ(capacity->lineKind, Cdrecord::kCapacityLine);
    const Step* first = run.find("Track 01:   0 of 503 MB written.");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->lineKind, Cdrecord::kProgressLine);
    // This line has no fifo part, which counts as a full fifo and not as 0 or as unknown.
    EXPECT_EQ(first->fifoPercent, 100);
    const Step* second = run.find("Track 01:   1 of 503 MB written (fifo  98%).");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->fifoPercent, 98);
    EXPECT_EQ(second->doneMB, 1);
    EXPECT_EQ(second->totalMB, 503);
    const Step* last = run.find("Track 01: 503 of 503 MB written (fifo 100%).");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->doneMB, 503);

    // The closing statistics mention the fifo and end in a percentage, yet they must not be taken
    // for progress.
    EXPECT_EQ(run.steps.back().line,
              "cdrecord: fifo was 0 times empty and 8195 times full, min fill was 95%.");
    EXPECT_EQ(run.steps.back().lineKind, Cdrecord::kOtherLine);
}

TEST_F(CdrecordTest, HugeSizesInTheOutputStopAtTheLargestNumber) {
    Cdrecord cdrecord(*Config::current(), 0, &info);
    // One track's 2000000000 MB still fits an int32_t, whose largest value is 2147483647, but the
    // sum of 4000000000 does not. Wrapped around it would read -294967296, so both sums have to
    // stop at the limit.
    for (const char* line : {"Track 01: audio 2000000000 MB", "Track 02: audio 2000000000 MB",
                             "Track 01: 2000000000 of 2000000000 MB written (fifo 100%)",
                             "Track 02: 2000000000 of 2000000000 MB written (fifo 100%)"})
        cdrecord.interpret(line);
    int32_t done, total;
    cdrecord.getProgress(done, total);
    EXPECT_EQ(done, INT32_MAX);
    EXPECT_EQ(total, INT32_MAX);
}

TEST_F(CdrecordTest, FailedCommandsKeepTheirSenseData) {
    {
        // The inner block ends this Cdrecord before the next one is built for the second
        // transcript. Command records are looked up by the opcode in the first CDB byte, so
        // command(0) is TEST UNIT READY.
        Cdrecord cdrecord(*Config::current(), 0, &info);
        play(cdrecord, transcript("wodim-write-nodisk-sense-01.txt"));
        EXPECT_EQ(cdrecord.command(0).senseKey, 2);
        EXPECT_EQ(cdrecord.command(0).okCount, 0);
    }
    Cdrecord cdrecord(*Config::current(), 0, &info);
    play(cdrecord, transcript("wodim-write-sao-dvdplusr-crc-error-fail-01.txt"));
    // The explanation is cut after 45 characters, here in the middle of the sentence and with its
    // trailing blank kept.
    EXPECT_EQ(cdrecord.command(0x5B).text, "session fixation error - incomplete track in ");
    EXPECT_EQ(cdrecord.command(0x35).senseKey, 5);
    EXPECT_EQ(cdrecord.command(0x35).senseCode, 0xA0);
    EXPECT_EQ(cdrecord.command(0x35).senseQualifier, 0x80);
}

// Runs against a real process, because the exception alone does not show that the tool was ended
// before its countdown ran out.
TEST_F(CdrecordTest, LastChanceStopsTheToolBeforeItWrites) {
    useProgram("cdrecord-lingering");
    struct Case {
        const char* name;
        std::vector<const char*> lines;
        const char* error;
    };
    // In the first case the capacity line leaves 11249 blocks and the start line says multi
    // session, so the last-chance line asks for a restart. The second has no capacity line: the
    // warning is enough by itself.
    const Case cases[] = {
        {"too little room for a further session",
         {"Blocks total: 359848 Blocks current: 20000 Blocks remaining: 11249",
          "Starting to write CD/DVD at speed  10.0 in real TAO mode for multi session.",
          "Last chance to quit, starting real write in  2 seconds."},
         "restartWithoutMulti"},
        {"data may not fit",
         {"WARNING: Data may not fit on current disk.",
          "Starting to write CD/DVD at speed 4 in real TAO mode for single session.",
          "Last chance to quit, starting real write in  2 seconds."},
         "may not fit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script prints from the fourth line on, so three filler lines must come first or it
        // would swallow part of the case.
        std::string lines = "# source\n# command\n# note\n";
        for (const char* line : c.lines) lines += std::string(line) + "\n";
        writeFile(dir.file("transcript"), lines);
        DiscInfo disc;
        Cdrecord cdrecord(*Config::current(), 0, &disc);
        auto started = std::chrono::steady_clock::now();
        Played run = play(cdrecord, dir.file("transcript"));
        EXPECT_EQ(run.error, c.error);
        // A child ended by a signal reports 1000 plus the signal number, which keeps it apart from
        // exit statuses, which end at 255.
        EXPECT_EQ(run.result, 1000 + SIGTERM) << "terminated and reaped";
        // The script would sleep for 60 seconds, so finishing within 10 shows that the tool was
        // stopped and not waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
}

// --- Line by line, on a Cdrecord that was not started ------------------------

TEST_F(CdrecordTest, LastChanceDecidesByRemainingBlocksSessionAndFit) {
    // Sets the DiscInfo fields directly instead of through capacity and start lines, so that each
    // row isolates one condition of the decision.
    struct Case {
        const char* name;
        bool withDiscInfo;
        int32_t singleSession;
        int32_t remainingBlocks;
        bool mayNotFit;
        const char* error;  // null: goes on
    };
    // The limit is 11250 blocks: 11249 or a negative number asks for a restart, exactly 11250 goes
    // on. It matters only for a multi session; a single session goes on with 0 left. The warning
    // about the fit is looked at first, so 100 blocks in a multi session still give "may not fit".
    // Without a DiscInfo the room is not judged.
    const Case cases[] = {
        {"multi session, 11249 left", true, 0, 11249, false, "restartWithoutMulti"},
        {"multi session, negative left", true, 0, -1130, false, "restartWithoutMulti"},
        {"multi session, 11250 left", true, 0, 11250, false, nullptr},
        {"single session, nothing left", true, 1, 0, false, nullptr},
        {"may not fit, room enough", true, 1, 900000, true, "may not fit"},
        {"may not fit wins over multi session", true, 0, 100, true, "may not fit"},
        {"without DiscInfo", false, 0, 0, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiscInfo disc;
        disc.singleSession = c.singleSession;
        disc.remainingBlocks = c.remainingBlocks;
        Cdrecord cdrecord(*Config::current(), 0, c.withDiscInfo ? &disc : nullptr);
        if (c.mayNotFit) cdrecord.interpret("WARNING: Data may not fit on current disk.");
        std::optional<std::string> error;
        try {
            cdrecord.interpret("Last chance to quit, starting real write in  9 seconds.");
        } catch (const Exception& e) {
            error = e.getMessage().cString();
        }
        // Comparing optionals catches both mistakes: an exception where none is due and a missing
        // one, as an empty optional equals only another empty one.
        EXPECT_EQ(error, c.error ? std::optional<std::string>(c.error) : std::nullopt);
    }
}

TEST_F(CdrecordTest, LinesThatEndTheRunThrowTheirTexts) {
    struct Case {
        const char* line;
        const char* error;
    };
    // The first two get a text of their own, while the third keeps the tool's words without the
    // leading program name. That name may be wodim or cdrecord.
    const Case cases[] = {
        {"wodim: Cannot read first writable address.", "can't read first writable address"},
        {"Re-load disk and hit <CR>", "Hardware error. Try again!"},
        {"cdrecord: Trying to use high speed medium on low speed writer.",
         "Trying to use high speed medium on low speed writer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Cdrecord cdrecord(*Config::current(), 0, &info);
        try {
            cdrecord.interpret(c.line);
            // ADD_FAILURE lets the remaining cases run, where FAIL would leave the test at the
            // first one.
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.getMessage().cString(), c.error);
        }
    }
}

TEST_F(CdrecordTest, CapacityLineNeedsAllThreeNumbers) {
    Cdrecord cdrecord(*Config::current(), 0, &info);
    // Two of three numbers must leave both the line kind and the DiscInfo untouched, so that a
    // truncated line does not store half a capacity.
    cdrecord.interpret("Blocks total: 336225 Blocks current: 336225");
    EXPECT_EQ(cdrecord.getLineKind(), Cdrecord::kOtherLine);
    EXPECT_EQ(info.totalBlocks, 0);
    // The current figure now differs from the total, so that the check of freeBlocks shows which
    // of the two was stored.
    cdrecord.interpret("Blocks total: 336225 Blocks current: 330000 Blocks remaining: 78466");
    EXPECT_EQ(cdrecord.getLineKind(), Cdrecord::kCapacityLine);
    EXPECT_EQ(info.freeBlocks, 330000);
    // A line can fill in the DiscInfo without having a kind of its own.
    cdrecord.interpret("Current Secsize: 2352");
    EXPECT_EQ(cdrecord.getLineKind(), Cdrecord::kOtherLine) << "every line sets the kind again";
    EXPECT_EQ(info.sectorSize, 2352);
}

TEST_F(CdrecordTest, CommandRecordsFollowTheVerboseTrace) {
    // Lines of a verbose trace and what the queries must answer after the last of them. The four
    // flags come from the TEST UNIT READY record, the message from whichever command failed.
    struct Probe {
        const char* name;
        std::vector<const char*> lines;
        int32_t okCount;
        bool unitReady, becomingReady, mediumAbsent, trayClosed;
        const char* errorMessage;
    };
    // A CDB line opens the record of its opcode afresh, sense lines fill it, and "cmd finished"
    // counts a success if no sense key came in between. In "failed, then ready" the second CDB
    // line drops key 2 and code 0x3A, so the finish raises okCount to 1 and no message is left.
    // Code 0x3A means no medium, with qualifier 1 for a closed and 2 for an open tray; code 0x04
    // with qualifier 1 means becoming ready.
    const Probe probes[] = {
        {"cmd finished before any CDB",
         {"cmd finished after 0.001s timeout 40s"},
         0,
         false,
         false,
         false,
         false,
         "<none>"},
        {"ready",
         {"CDB:  00 00 00 00 00 00", "cmd finished after 0.001s timeout 40s"},
         1,
         true,
         false,
         false,
         true,
         "<none>"},
        {"no medium, tray closed",
         {"CDB:  00 00 00 00 00 00", "status: 0x2 (CHECK CONDITION)",
          "Sense Key: 0x2 Not Ready, Segment 0",
          "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0",
          "cmd finished after 0.004s timeout 40s"},
         0,
         false,
         false,
         true,
         true,
         "medium not present - tray closed"},
        {"no medium, tray open",
         {"CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready, Segment 0",
          "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0",
          "cmd finished after 0.004s timeout 40s"},
         0,
         false,
         false,
         true,
         false,
         "medium not present - tray open"},
        {"becoming ready",
         {"CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready, Segment 0",
          "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0",
          "cmd finished after 0.004s timeout 40s"},
         0,
         false,
         true,
         false,
         false,
         "logical unit is in process of becoming ready"},
        {"failed, then ready: the record starts again at its CDB",
         {"CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready, Segment 0",
          "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0",
          "cmd finished after 0.004s timeout 40s", "CDB:  00 00 00 00 00 00",
          "cmd finished after 0.001s timeout 40s"},
         1,
         true,
         false,
         false,
         true,
         "<none>"},
        {"sense code without explanation",
         {"CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready, Segment 0",
          "Sense Code: 0x3A Qual 0x01 Fru 0x0", "cmd finished after 0.004s timeout 40s"},
         0,
         false,
         false,
         true,
         true,
         "<none>"},
        {"other commands leave TEST UNIT READY alone",
         {"CDB:  12 00 00 00 60 00", "cmd finished after 0.001s timeout 40s",
          "CDB:  2A 00 00 00 00 00 00 00 1F 00", "Sense Key: 0x4 Hardware Error, Segment 0",
          "Sense Code: 0x08 Qual 0x03 (logical unit communication crc error (ultra-dma/32)) Fru "
          "0x0",
          "cmd finished after 0.023s timeout 200s"},
         0,
         false,
         false,
         false,
         false,
         "logical unit communication crc error (ultra-d"},
    };
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.name);
        DiscInfo disc;
        // A new object for each probe, since records and message would otherwise carry over into
        // the next one.
        Cdrecord cdrecord(*Config::current(), 0, &disc);
        for (const char* line : p.lines) cdrecord.interpret(line);
        EXPECT_EQ(cdrecord.command(0).okCount, p.okCount);
        EXPECT_EQ(cdrecord.unitReady(), p.unitReady);
        EXPECT_EQ(cdrecord.becomingReady(), p.becomingReady);
        EXPECT_EQ(cdrecord.mediumAbsent(), p.mediumAbsent);
        EXPECT_EQ(cdrecord.trayClosed(), p.trayClosed);
        EXPECT_EQ(text(cdrecord.errorMessage()), p.errorMessage);
    }
}

TEST_F(CdrecordTest, ProgressAddsUpTracks) {
    Cdrecord cdrecord(*Config::current(), 0, &info);
    // The track list comes before the writing, so the total of 40 + 35 = 75 MB is known before the
    // first progress line.
    for (const char* line : {"Track 01: audio   40 MB (03:58.40) no preemp pad",
                             "Track 02: audio   35 MB (03:30.00) no preemp pad"})
        cdrecord.interpret(line);
    int32_t done, total;
    cdrecord.getProgress(done, total);
    EXPECT_EQ(total, 75);

    struct Case {
        const char* line;
        int32_t doneMB;
        int32_t fifoPercent;
    };
    // Finished tracks stay in the sum: at 20 MB of track 2 the result is 40 + 20 = 60. The figure
    // in [buf ...] must not be taken for the fifo, as 98 against 97 in the first line shows.
    const Case cases[] = {
        {"Track 01:   12 of   40 MB written (fifo  98%) [buf  97%]   4.0x.", 12, 98},
        {"Track 01:   40 of   40 MB written (fifo 100%) [buf  99%]   4.0x.", 40, 100},
        {"Track 02:    0 of   35 MB written.", 40, 100},
        {"Track 02:   20 of   35 MB written (fifo  91%) [buf  99%]   4.0x.", 60, 91},
        {"Track 02:   35 of   35 MB written.", 75, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        cdrecord.interpret(c.line);
        cdrecord.getProgress(done, total);
        EXPECT_EQ(cdrecord.getLineKind(), Cdrecord::kProgressLine);
        EXPECT_EQ(done, c.doneMB);
        EXPECT_EQ(cdrecord.getFifoPercent(), c.fifoPercent);
    }
    cdrecord.interpret("Fixating...");
    EXPECT_EQ(cdrecord.getFifoPercent(), 100) << "kept from the last progress line";
    EXPECT_EQ(cdrecord.getLineKind(), Cdrecord::kOtherLine);
}

TEST_F(CdrecordTest, StartLineSetsSpeedAndSession) {
    struct Case {
        const char* line;
        int32_t speed;
        int32_t singleSession;  // before: 7, so that "unchanged" shows
    };
    // "10.0" is read as 10 and a speed of 0 becomes 1. The dummy line names no session type, so
    // singleSession keeps its 7.
    const Case cases[] = {
        {"Starting to write CD/DVD at speed  10.0 in real TAO mode for multi session.", 10, 0},
        {"Starting to write CD/DVD at speed 4 in real SAO mode for single session.", 4, 1},
        {"Starting to write CD/DVD at speed 0 in dummy TAO mode", 1, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        DiscInfo disc;
        disc.singleSession = 7;
        Cdrecord cdrecord(*Config::current(), 0, &disc);
        cdrecord.interpret(c.line);
        EXPECT_EQ(disc.speed, c.speed);
        EXPECT_EQ(disc.singleSession, c.singleSession);
    }
}

TEST_F(CdrecordTest, ErrorMessageFallsBackToFitAndDvdHints) {
    struct Case {
        const char* name;
        int32_t manufacturerIndex;
        bool mayNotFit;
        const char* message;
    };
    // With no failed command the message comes from other hints, the fit before the medium. An
    // index of -1 means that the ATIP was read without a manufacturer and suggests a DVD; -2, the
    // value after reset(), means that nothing is known yet and gives no hint.
    const Case cases[] = {
        {"nothing known", -2, false, "<none>"},
        {"no ATIP manufacturer", -1, false, "perhaps a DVD+RW"},
        {"may not fit first", -1, true, "may not fit"},
        {"a CD-R's manufacturer", 22, false, "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiscInfo disc;
        disc.manufacturerIndex = c.manufacturerIndex;
        Cdrecord cdrecord(*Config::current(), 0, &disc);
        if (c.mayNotFit) cdrecord.interpret("WARNING: Data may not fit on current disk.");
        EXPECT_EQ(text(cdrecord.errorMessage()), c.message);
    }
    // With no DiscInfo there is no manufacturer index to draw a hint from, so the message stays
    // missing.
    Cdrecord withoutDisc(*Config::current(), 0, nullptr);
    EXPECT_EQ(text(withoutDisc.errorMessage()), "<none>");
}

TEST(DiscInfo, ResetRestoresTheValuesOfANewMedium) {
    DiscInfo disc;
    // The values set here differ from those reset() must restore, so a field it left out would
    // show in the checks below.
    disc.totalBlocks = 1;
    disc.sectorSize = 2352;
    disc.lastSessionStart = 0;
    disc.nextSessionStart = 11400;
    disc.manufacturerIndex = 11;
    disc.speed = 24;
    disc.erasable = 1;
    disc.reset();
    EXPECT_EQ(disc.totalBlocks, 0);
    EXPECT_EQ(disc.erasable, 0);
    EXPECT_EQ(disc.sectorSize, 2048);
    EXPECT_EQ(disc.lastSessionStart, -1);
    EXPECT_EQ(disc.nextSessionStart, -1);
    EXPECT_EQ(disc.manufacturerIndex, -2);
    EXPECT_EQ(disc.speed, 1);
}

}  // namespace
