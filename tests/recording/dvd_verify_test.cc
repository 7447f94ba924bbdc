// The DVD+RW steps and the verification: what growisofs and dvd+rw-format
// are given, how their lines become hints and how they fail (stand-in tools
// printing real transcripts), the retry of a drive that cannot be opened,
// and the verify tool's verdicts, down to a disc changed after the write in a
// whole burn job on the simulated bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/writer_media.h"
#include "foundation/exception.h"
#include "recording/burn_jobs.h"
#include "recording/cdrecord_steps.h"
#include "recording/device_slots.h"
#include "recording/dvd_steps.h"
#include "recording/job_context.h"
#include "recording/scheduling.h"
#include "recording/verify.h"
#include "recording/wait_timing.h"
#include "support/client_recorder.h"
#include "support/wait_scale.h"
#include "test_support.h"

namespace {

using Lines = std::vector<std::string>;

// A stand-in tool: notes its arguments (one run per line) in `args`, prints
// `lines` and ends with `status`.
std::string standIn(const TempDir& dir, const char* name, const std::string& lines, int status) {
    // The output goes into a file beside the script, which prints it with cat, so quotes and
    // backspaces in a transcript need no shell quoting. The arguments are appended, so the number
    // of lines in args is the number of runs until a test removes the file.
    const std::string path = dir.file(name);
    writeFile(dir.file(std::string(name) + ".out"), lines);
    writeFile(path,
              "#!/bin/sh\necho \"$*\" >> " + dir.file("args") + "\ncat " + path + ".out\nexit " +
                  std::to_string(status) + "\n",
              true);
    return path;
}

// Keeps a job that already holds the writer, so that single steps can be called without the burn
// job around them. The tools are the simulated ones unless a test replaces them through
// configure().
class DvdStepsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directory(dir.file("sim"));
        // Has to be set before lyrsim is started, because the child inherits the environment of
        // this process.
        setenv("LYRSIM_DIR", dir.file("sim").c_str(), 1);
        ASSERT_EQ(std::system(LYR_TOOL_BIN "/lyrsim reset >/dev/null"), 0);
        configure([](Config&) {});
        options.medium = kMediumDVDplusRW;
        // The reservation is made for 7, the number the client has below, and the job then owns
        // the writer that the steps work on.
        job.take(JobContext::Device::writer, DeviceSlots::instance().reserveWriter(7, 1));
        tree = dir.file("tree");
        ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
        writeFile(tree + "/a.txt", "a\n");
    }
    // Slots, time scale and environment belong to the whole process and would outlast the fixture.
    // The job gives its writer back before the slots are reset.
    void TearDown() override {
        job.release();
        DeviceSlots::instance().reset();
        waitTiming::setTimeScale(1);
        unsetenv("LYRSIM_DIR");
    }

    // The simulated DVD+RW writer as the only writer, the simulated tools,
    // then `change`.
    void configure(const std::function<void(Config&)>& change) {
        // Starts from a new configuration at every call, so changes made by an earlier call are
        // gone and do not add up.
        auto config = makeConfig(dir);
        auto setItem = [&](const char* key, const std::string& value) {
            config->item(config->indexOf(key)).value = std::make_unique<String>(value.c_str());
        };
        setItem("cdrecordPath", LYR_TOOL_BIN "/cdrecord-dummy");
        setItem("growisofsPath", LYR_TOOL_BIN "/growisofs-dummy");
        setItem("DVDplusRW_formatPath", LYR_TOOL_BIN "/dvd+rw-format-dummy");
        config->mkisofsPath = LYR_TOOL_BIN "/mkisofs-dummy";
        config->verifyPath = LYR_TOOL_BIN "/Duveroror-dummy";
        config->writerCount = 1;
        config->writerDevices[0] = "0,1,0";
        // growisofs and dvd+rw-format are given this raw device, while the 0,1,0 above is the
        // address in cdrecord's form.
        config->writerRawDevices[0] = "/dev/scd1";
        config->writerMedia[0] = kWritesCD | kWritesDVDplus;
        config->imageFiles[0] = dir.file("image0").c_str();
        config->defaultFilesDir = dir.file("no-defaults").c_str();
        config->imageOnTheFly = false;
        config->waitForCD = 1;
        config->ejectOnReservation = false;
        // Runs after the defaults, so that a test can override any of them, and before the
        // configuration is published.
        change(*config);
        publishConfig(config);
        // The job was built before this configuration, so it has to be pinned to the new one for
        // its steps to use the changed paths.
        job.pinConfig(config);
    }
    void useGrowisofs(const std::string& path) {
        configure([&](Config& c) {
            c.item(c.indexOf("growisofsPath")).value = std::make_unique<String>(path.c_str());
        });
    }

    Lines hints() { return client.linesOf("HINT"); }
    // One entry per run of a tool made by standIn(). If no tool ran, the file is missing and the
    // list is empty, which VerifyVerdicts relies on.
    Lines args() {
        Lines lines;
        std::ifstream in(dir.file("args"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Turns the outcome of a step into a text that can be compared with the table. Exceptions of
    // other types pass through and fail the test.
    std::string failure(const std::function<void()>& step) {
        try {
            step();
        } catch (const Exception& e) {
            return e.getMessage().cString();
        }
        return "no exception";
    }

    TempDir dir;
    std::string tree;
    ClientRecorder client{7, "alice"};
    Options options;
    // Refers to client and options and does not copy them: tests change options afterwards and the
    // steps see it. It must stay below both, since members are built in the order of their
    // declaration.
    JobContext job{client, options};
};

// A data session is appended with -M unless blanking or formatting was asked for, which starts the
// medium anew with -Z. An image goes through -Z too, attached to the device with an equals sign.
TEST_F(DvdStepsTest, GrowisofsCommandLines) {
    struct Case {
        const char* name;
        std::function<void(Options&)> set;
        bool data;
        std::string start;  // how the arguments begin
    } cases[] = {
        {"append", [](Options&) {}, true, "-M /dev/scd1 -joliet "},
        {"blank first, test write", [](Options& o) { o.blankTOC = o.laserOff = 1; }, true,
         "-Z /dev/scd1 -force -dry-run -joliet "},
        {"formatted first", [](Options& o) { o.format = 1; }, true, "-Z /dev/scd1 -joliet "},
        {"image", [](Options&) {}, false, "-Z /dev/scd1=" + dir.file("x.iso")},
    };
    useGrowisofs(standIn(dir, "growisofs", "", 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dir.file("args").c_str());
        // Wipes what the previous case set; the medium and joliet then have to be set again before
        // the case adds its own options.
        options = Options();
        options.medium = kMediumDVDplusRW;
        options.joliet = 1;
        c.set(options);
        growisofs(job, {c.data, {c.data ? tree : dir.file("x.iso")}});
        ASSERT_EQ(args().size(), 1u);
        const std::string line = args()[0];
        // rfind with position 0 tests for a prefix: the options and paths that follow are not
        // fixed here.
        EXPECT_EQ(line.rfind(c.start, 0), 0u) << line;
        if (!c.data) {
            // For an image the whole line must match: joliet is set, yet no file system options
            // may be passed along with a finished image.
            EXPECT_EQ(line, c.start);
        }
        // growisofs puts the image on the medium: never into the image file.
        EXPECT_EQ(line.find(" -o "), std::string::npos) << line;
    }
}

TEST_F(DvdStepsTest, GrowisofsProgressOfAnAppendedSession) {
    useGrowisofs(standIn(dir, "growisofs",
                         "Executing 'genisoimage -C 16,12000 -M /dev/fd/3 -R . | builtin_dd "
                         "of=/dev/scd1 obs=32k seek=750'\n"
                         " 40.00% done, estimate finish Thu Feb  7 10:57:36 2008\n"
                         " 70.00% done, estimate finish Thu Feb  7 10:57:37 2008\n"
                         "  47000000/94000000 (50.0%) @3.9x, remaining 0:05 RBU 100.0% UBU 99.9%\n"
                         "12000 extents written (23 MB)\n"
                         "builtin_dd: 12000*2KB out @ average 1.1x1352KBps\n",
                         0));
    growisofs(job, {true, {tree}});
    // An appended session's percentages begin with the earlier data, so the first one counts as
    // the start: 40 becomes 0 and 70 becomes (70 - 40) / (100 - 40) = 50. In the capacity hint
    // each figure is 24000 KB below the one before, once for the 12000 extents of 2 KB already
    // there and once for the 12000 written now.
    EXPECT_EQ(hints(), (Lines{"percentDone 0.000000", "percentDone 50.000000",
                              "percentDone 50.000000", "percentDone 100",
                              // the room before and after this session, less the earlier one
                              "capacity 4590208 4566208 4542208"}));
    EXPECT_EQ(job.discInfo.imageKB, 24000);
    // The difference holds the blocks of this session alone, without those of the earlier one.
    EXPECT_EQ(job.discInfo.freeBlocks - job.discInfo.remainingBlocks, 12000);
    EXPECT_EQ(job.writerSlot().deviceState, kDeviceWriting);
    // The output has six lines and each of them reaches the client, the progress lines included.
    EXPECT_EQ(client.linesOf("MKISOFS").size(), 6u);
}

TEST_F(DvdStepsTest, GrowisofsFailures) {
    struct Case {
        const char* transcript;  // or the output itself
        // Up to 255 an exit status; above that 1000 plus the signal that ends the tool.
        int status;
        std::string message;
    } cases[] = {
        {"growisofs-Z-devzero-dvdplusrw-write-error-01.txt", 1, "write failed: Invalid argument"},
        {"growisofs-M-genisoimage-fail-01.txt", 1, "genisoimage has failed: 1"},
        {"growisofs-open64-fail-01.txt", 1, "unable to open /dev/scd1"},
        // A user the kernel refuses the drive's commands: the device is named.
        {"growisofs-Z-iso-nonroot-permission-fail-lkml-01.txt", 1,
         "unable to PREVENT MEDIA REMOVAL: Operation not permitted (device /dev/scd1)"},
        {"", 1, "growisofs failed"},
        {"", 1000 + SIGKILL, "growisofs failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transcript);
        // An empty name stands for a tool that prints nothing. With no known line to quote, the
        // step can then report just "growisofs failed".
        const std::string lines = *c.transcript ? readFile(transcript(c.transcript)) : "";
        if (c.status > 255) {
            // An exit status cannot express a death by signal, so this script kills itself.
            writeFile(dir.file("growisofs"), "#!/bin/sh\nkill -9 $$\n", true);
            useGrowisofs(dir.file("growisofs"));
        } else {
            useGrowisofs(standIn(dir, "growisofs", lines, c.status));
        }
        EXPECT_EQ(failure([&] {
                      growisofs(job, {true, {tree}});
                  }),
                  c.message)
            << ::testing::PrintToString(client.lines);
    }
}

TEST_F(DvdStepsTest, SilentGrowisofsIsStoppedWithItsMkisofs) {
    // Notes its own process id and that of a background sleep, which plays the mkisofs below
    // growisofs, then waits without printing anything.
    writeFile(dir.file("growisofs"),
              "#!/bin/sh\necho $$ > " + dir.file("pid") + "\nsleep 100 &\necho $! > " +
                  dir.file("child") + "\nwait\n",
              true);
    useGrowisofs(dir.file("growisofs"));
    waitTiming::setTimeScale(120);  // the 120 s become one
    EXPECT_EQ(failure([&] { growisofs(job, {true, {tree}}); }), "growisofs timeout");
    // Both have to go: ending just the shell would leave its child running for the rest of the 100
    // seconds.
    for (const char* file : {"pid", "child"}) {
        // Gone, or at most a zombie waiting for the init process; a process
        // killed with SIGKILL may still run for a moment after the kill.
        const std::string pid = readFile(dir.file(file));
        const auto deadline = std::chrono::steady_clock::now() + scaledWait(std::chrono::seconds(10));
        std::string state;
        for (;;) {
            // The id was written by echo and ends with a newline, which must not get into the
            // path. The third field of stat is the process state; reading the name as one word
            // works because neither name here contains a blank.
            std::ifstream stat("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
            std::string self, name;
            if (!(stat >> self >> name >> state) || state == "Z" ||
                std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!state.empty()) {
            EXPECT_EQ(state, "Z") << file;
        }
    }
}

TEST_F(DvdStepsTest, UnableToOpenIsTriedOnceMore) {
    // Waits inside the step take a hundredth of their time, so the second attempt does not hold up
    // the test.
    waitTiming::setTimeScale(100);
    // Fails the first time only.
    writeFile(
        dir.file("growisofs"),
        "#!/bin/sh\necho \"$*\" >> " + dir.file("args") + "\n[ -e " + dir.file("once") +
            " ] && exit 0\n: > " + dir.file("once") +
            "\necho ':-( unable to open64(\"/dev/scd1\",O_RDONLY): No medium found'\nexit 1\n",
        true);
    useGrowisofs(dir.file("growisofs"));
    // The first run leaves the file "once" and fails, the second finds it and succeeds. The step
    // must therefore return normally after exactly two runs.
    writeDvdPlusRw(job, {true, {tree}});
    EXPECT_EQ(args().size(), 2u);

    // A tool that fails at each attempt is also run just twice; then the message of the failure
    // comes through.
    useGrowisofs(
        standIn(dir, "growisofs", readFile(transcript("growisofs-open64-fail-01.txt")), 1));
    std::remove(dir.file("args").c_str());
    EXPECT_EQ(failure([&] { writeDvdPlusRw(job, {true, {tree}}); }), "unable to open /dev/scd1");
    EXPECT_EQ(args().size(), 2u);
}

TEST_F(DvdStepsTest, FormatProgressAndFailures) {
    struct Case {
        std::string output;
        int status;
        std::string message;  // empty: success
        Lines hints;
    } cases[] = {
        // Progress redrawn with backspaces, as dvd+rw-format does.
        {"* 4.7GB DVD+RW media detected.\n* formatting 0.8/\b\b\b\b12.5|\n",
         0,
         "",
         {"percentDone 0.800000", "percentDone 12.500000"}},
        {readFile(transcript("dvd+rw-format-v7-gui-blank-fail-01.txt")),
         1,
         "FORMAT UNIT failed with SK=5h/CANNOT WRITE - APPLICATION CODE MISMATCH]: Wrong medium "
         "type",
         {}},
        {"- media is already formatted, lead-out is currently at\n", 1, "dvd+rw-format failed", {}},
    };
    for (const Case& c : cases) {
        // hints() picks from what the client has collected so far, so lines of the previous case
        // must go first.
        client.lines.clear();
        const std::string format = standIn(dir, "format", c.output, c.status);
        configure([&](Config& config) {
            config.item(config.indexOf("DVDplusRW_formatPath")).value =
                std::make_unique<String>(format.c_str());
        });
        // The redrawn figures stand in a single line, with four backspaces wiping out "0.8/", and
        // still give a hint apiece. In the last case the tool's remark is not a known failure
        // text, so the general message is used.
        EXPECT_EQ(failure([&] { run_DVDplusRW_format(job); }),
                  c.message.empty() ? "no exception" : c.message);
        EXPECT_EQ(hints(), c.hints);
    }
    EXPECT_EQ(args().back(), "/dev/scd1");
}

TEST_F(DvdStepsTest, FormatOnlyWhenAskedAndNeverInATestWrite) {
    // Here the simulated tools run, not a script, so the simulated drive needs a medium.
    ASSERT_EQ(std::system(LYR_TOOL_BIN "/lyrsim insert scd1 DVD+RW >/dev/null"), 0);
    options.format = 1;
    options.laserOff = 1;
    writeDvdPlusRw(job, {true, {tree}});
    const std::string calls = readFile(dir.file("sim/calls"));
    // With the laser off, the format request must be passed over, since formatting would change
    // the medium during a test write.
    EXPECT_EQ(calls.find("dvd+rw-format"), std::string::npos) << calls;
    EXPECT_NE(calls.find("-dry-run"), std::string::npos) << calls;
    options.laserOff = 0;
    writeDvdPlusRw(job, {true, {tree}});
    // The call log keeps growing, but the check above found no format call in it, so this one
    // stems from the second write.
    EXPECT_NE(readFile(dir.file("sim/calls")).find("dvd+rw-format-dummy /dev/scd1"),
              std::string::npos);
}

// The second argument is in KB: 153600 blocks of 2 KB are 307200 KB, and 150 MB compared are
// 153600 KB, hence 50.
TEST(VerifyPercent, OfTheWrittenKilobytes) {
    // 300 MB written (200000 blocks free before, 46400 after), 150 MB compared.
    EXPECT_EQ(verifyPercent(150, (200000 - 46400) * 4 / 2), 50);
    EXPECT_EQ(verifyPercent(50, 0), 50);  // size unknown (a cdrdao copy): 100 MB
    // More compared than the assumed 100 MB must not go beyond 100 percent.
    EXPECT_EQ(verifyPercent(150, 0), 100);
}

TEST_F(DvdStepsTest, VerifyVerdicts) {
    // The number in the message is the count of "error:" lines, not the exit status: two such
    // lines with status 1 give 2, and one with status 0 still fails. A bad status without such a
    // line gives "verify failed".
    struct Case {
        const char* name;
        std::string output;
        int status;
        std::string message;  // empty: success
    } cases[] = {
        {"equal", "Duveroror: comparing\n1 MB compared\n\n1 MB compared, 0 errors\n", 0, ""},
        {"two differences", "error: a: contents differ\n7 MB\nerror: b: missing on disc\nlast\n", 1,
         "2 verify errors"},
        {"a difference, status 0", "error: a: size differs\n", 0, "1 verify errors"},
        {"could not run", "", 128, "verify failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client.lines.clear();
        const std::string tool = standIn(dir, "verify", c.output, c.status);
        configure([&](Config& config) { config.verifyPath = tool.c_str(); });
        options.verify = 1;
        EXPECT_EQ(failure([&] { verify(job, tree); }),
                  c.message.empty() ? "no exception" : c.message);
        EXPECT_EQ(args().back(), tree + " /dev/scd1");
        EXPECT_EQ(hints().front(), "verifying");
        EXPECT_EQ(job.writerSlot().deviceState, kDeviceVerifying);
        // Every line was read, the empty one not forwarded.
        Lines shown = client.linesOf("Duveroror");
        // The expected number is taken from the newlines of the output. "equal" has four, one of
        // them ending the empty line, so three lines are shown. Comparing with a std::string
        // compares the text and not the pointers.
        EXPECT_EQ(shown.size(),
                  static_cast<size_t>(std::count(c.output.begin(), c.output.end(), '\n') -
                                      (c.name == std::string("equal") ? 1 : 0)));
        if (c.message.empty()) {
            EXPECT_EQ(hints().back(), "percentDone 100");
        }
    }
    // Not compared: a test write, an audio session.
    std::remove(dir.file("args").c_str());
    options.laserOff = 1;
    verify(job, tree);
    options.laserOff = 0;
    verify(job, dir.file("track001.wav"));
    EXPECT_TRUE(args().empty());
}

// A whole burn job on the simulated DVD+RW whose disc is changed between the
// write and the comparison: the copy fails and its session line says why.
TEST_F(DvdStepsTest, ChangedDiscFailsTheBurn) {
    ASSERT_EQ(std::system(LYR_TOOL_BIN "/lyrsim insert scd1 DVD+RW formatted=yes >/dev/null"), 0);
    // The marker makes the file's place in the disc image findable, and the long run of one letter
    // after it gives room for a changed byte.
    writeFile(tree + "/marked.bin", "MARK" + std::string(100000, 'm'));
    // The verify tool, after a byte of the marked file was overwritten on the disc.
    const std::string corrupting = dir.file("corrupting");
    // grep prints the byte offset of the marker and cut isolates it. 50 bytes further on lies
    // within the run of m, so the X changes file contents and not the file system. conv=notrunc
    // keeps dd from cutting the image off there, and the final exec hands arguments and exit
    // status through to the simulated verify tool.
    writeFile(corrupting,
              "#!/bin/sh\nimg=$(" LYR_TOOL_BIN
              "/lyrsim image scd1)\n"
              "at=$(grep -obUa MARKm \"$img\" | head -1 | cut -d: -f1)\n"
              "printf X | dd of=\"$img\" bs=1 seek=$((at + 50)) conv=notrunc 2>/dev/null\n"
              "exec " LYR_TOOL_BIN "/Duveroror-dummy \"$@\"\n",
              true);
    configure([&](Config& c) { c.verifyPath = corrupting.c_str(); });
    createDeviceQueues(3);
    waitTiming::setTimeScale(60);
    // The burn job reserves its writer itself, so the one the fixture took has to be given back
    // first.
    job.release();
    options.medium = kMediumDVDplusRW;
    options.verify = 1;
    options.rockRidge = 1;
    EXPECT_EQ(failure([&] { burnSessionJob(job, {true, {tree}}); }), "1 verify errors");
    // Exactly one session line is expected, and it carries the same text as the exception.
    EXPECT_EQ(client.sessions,
              (std::vector<std::pair<char, std::string>>{{'S', "1 verify errors"}}));
    // The writer must be free again even though the job ended with an exception.
    EXPECT_FALSE(job.holdsWriter());
}

}  // namespace
