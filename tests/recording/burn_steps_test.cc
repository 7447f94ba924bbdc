// The write, blank and copy steps against the simulated drives, with the real
// mkisofs: what reaches the disc image, what the client is told, what the
// writer slot shows, and how the steps fail.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "foundation/exception.h"
#include "foundation/process.h"
#include "foundation/service_queue.h"
#include "recording/burn_jobs.h"
#include "recording/cdrecord_args.h"
#include "recording/cdrecord_steps.h"
#include "recording/device_slots.h"
#include "recording/job_context.h"
#include "recording/mkisofs.h"
#include "recording/scheduling.h"
#include "recording/wait_timing.h"
#include "support/client_recorder.h"
#include "support/disc_tree.h"
#include "support/wav_data.h"
#include "test_support.h"

namespace {

std::string tool(const char* name) {
    return std::string(LYR_TOOL_BIN) + "/" + name;
}

// Runs a program; its output, and its status in *status.
std::string run(const std::vector<std::string>& argv, int* status = nullptr) {
    Process process(argv.at(0).c_str());
    // Passing the argument through "%s" keeps a percent sign in it from being read as a format.
    for (size_t i = 1; i < argv.size(); i++) process.addArg("%s", argv[i].c_str());
    process.start(nullptr, false);
    std::string output;
    // The output is read to its end before the status is asked for, so a talkative program cannot
    // block on a full pipe. Every line gets a newline back, even a last one that had none.
    for (const std::string& line : allLines(process)) output += line + "\n";
    const int result = process.getResult();
    if (status) *status = result;
    return output;
}

// Changes or resets the simulated drives. A nonzero status fails the test with the tool's output
// as the message, but ASSERT_EQ leaves only this function, and the caller goes on.
void lyrsim(std::vector<std::string> args) {
    args.insert(args.begin(), tool("lyrsim"));
    int status = 0;
    std::string output = run(args, &status);
    ASSERT_EQ(status, 0) << output;
}

// Keeps, with every HINT line, what the watched writer slot showed then.
class SlotWatcher : public ClientRecorder {
  public:
    using ClientRecorder::ClientRecorder;
    // Holds copies of the slot's numbers, since the slot itself moves on while the step runs.
    struct Seen {
        std::string hint;
        int32_t progress;
        int32_t state;
    };
    const DeviceSlot* watched = nullptr;
    std::vector<Seen> seen;

  protected:
    void informational(const char* prefix, const char* format, va_list args) override {
        // The base class must record the line first, because lines.back() below has to be this
        // very hint. substr(5) then cuts off "HINT ". With watched null the line is only recorded.
        ClientRecorder::informational(prefix, format, args);
        if (watched && std::string(prefix) == "HINT")
            seen.push_back({lines.back().substr(5), watched->progress, watched->deviceState});
    }
};

class BurnStepsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directory(dir.file("sim"));
        setenv("LYRSIM_DIR", dir.file("sim").c_str(), 1);
        lyrsim({"reset"});
        configure([](Config&) {});
        job.take(JobContext::Device::writer, DeviceSlots::instance().reserveWriter(7, 2));
        ASSERT_TRUE(job.holdsWriter());
        client.watched = &job.writerSlot();
        options.speed = 4;
        tree = dir.file("tree");
        makeDiscTree(tree);
    }
    void TearDown() override {
        job.release();
        DeviceSlots::instance().reset();
        unsetenv("LYRSIM_DIR");
    }

    // The active configuration: the simulated bus and tools, then `change`.
    template <typename Change>
    void configure(Change change) {
        auto config = makeConfig(dir);
        config->item(config->indexOf("cdrecordPath")).value =
            std::make_unique<String>(tool("cdrecord-dummy").c_str());
        config->mkisofsPath = tool("mkisofs-dummy").c_str();
        config->cdrdaoPath = tool("cdrdao-dummy").c_str();
        config->writerCount = 2;
        config->readerCount = 1;
        config->writerDevices[0] = "0,0,0";
        config->writerDevices[1] = "0,1,0";
        config->readerDevices[0] = "1,0,0";
        config->readerRawDevices[0] = "/dev/scd2";
        config->imageFiles[0] = dir.file("image0").c_str();
        config->defaultFilesDir = dir.file("no-defaults").c_str();
        config->imageOnTheFly = false;
        change(*config);
        publishConfig(config);
        job.pinConfig(config);
    }

    // Returns the path of the file behind the disc in a simulated drive. lyrsim prints it as a
    // line, and the newline that run() adds is cut off.
    std::string image(const char* device = "scd0") {
        std::string path = run({tool("lyrsim"), "image", device});
        return path.substr(0, path.find('\n'));
    }

    // Duveroror finds every file of the tree in the disc's last session.
    void expectDiscHoldsTree(const std::string& source) {
        int status = 0;
        std::string output = run({tool("Duveroror"), source, image()}, &status);
        EXPECT_EQ(status, 0) << output;
    }

    // The hint lines that begin with word.
    std::vector<std::string> hints(const std::string& word) {
        std::vector<std::string> found;
        for (const std::string& h : client.linesOf("HINT"))
            if (h.rfind(word, 0) == 0) found.push_back(h);
        return found;
    }

    // The whole message must match, not just a part of it. Only Exception is caught; anything else
    // leaves the helper and fails the test as an unexpected exception.
    void expectThrows(const std::function<void()>& step, const std::string& message) {
        try {
            step();
            ADD_FAILURE() << "no exception, expected " << message;
        } catch (const Exception& e) {
            EXPECT_EQ(e.getMessage().cString(), message);
        }
    }

    // True marks a session made by mkisofs from a directory. Tests that write finished files, such
    // as WAV tracks or a ready image, pass false.
    SessionTracks dataSession() { return {true, {tree}}; }

    // The job holds the second writer while the first is taken by another
    // connection, for as long as the returned reservation lives.
    DeviceReservation useSecondWriter() {
        // The job must let go of writer 0 first, so that connection 8 gets it and the job's new
        // reservation falls on index 1. The caller has to keep the result in a variable: dropping
        // it would free writer 0 at once. The watcher is pointed at the new slot, as it would
        // otherwise keep reading the old one.
        job.release();
        DeviceReservation other = DeviceSlots::instance().reserveWriter(8, 2);
        job.take(JobContext::Device::writer, DeviceSlots::instance().reserveWriter(7, 2));
        EXPECT_EQ(job.writerIndex(), 1);
        client.watched = &job.writerSlot();
        return other;
    }

    TempDir dir;
    std::string tree;
    // client and options stand before job because job is built from them. Members are destroyed in
    // reverse order, so both also outlive it.
    SlotWatcher client{7, "alice"};
    Options options;
    JobContext job{client, options};
};

// "Track 01: n of m" only grows and ends with the whole track, the writer
// slot shows the same percentage, and fixating follows with the slot fixating.
void expectBelievableProgress(const SlotWatcher& client) {
    // Starting at -1 lets a first line of "0 of n" pass. If no Track line comes at all, last stays
    // -1 and total 0, so the checks at the end fail instead of passing on nothing.
    int last = -1;
    int total = 0;
    int tracks = 0;
    bool fixating = false;
    for (const SlotWatcher::Seen& s : client.seen) {
        int done = 0;
        if (sscanf(s.hint.c_str(), "Track 01: %d of %d", &done, &total) == 2) {
            // Once fixating has been seen, a further Track line is an error.
            EXPECT_FALSE(fixating) << s.hint;
            EXPECT_GE(done, last) << s.hint;
            EXPECT_EQ(s.progress, percentOf(done, total)) << s.hint;
            EXPECT_EQ(s.state, kDeviceWriting) << s.hint;
            last = done;
            tracks++;
        } else if (s.hint == "fixating") {
            EXPECT_EQ(s.state, kDeviceFixating);
            fixating = true;
        }
    }
    // A single line could not show that the figure grows, so at least two are required.
    EXPECT_GT(tracks, 1);
    EXPECT_EQ(last, total);
    EXPECT_TRUE(fixating);
}

TEST_F(BurnStepsTest, DataSessionFromTheImageFile) {
    options.joliet = options.rockRidge = 1;
    job.jobStartTime = std::time(nullptr);
    run_mkisofs(job, tree);
    EXPECT_GT(job.discInfo.imageKB, 1600);
    EXPECT_FALSE(hints("percentDone").empty());
    // On an empty disc there is no earlier session, so both the last and the next session start at
    // 0.
    EXPECT_EQ(hints("msinfo"), std::vector<std::string>{"msinfo 0 0"});

    runCdrecord(job, dataSession());
    expectDiscHoldsTree(tree);
    expectBelievableProgress(client);
    // The step leaves the slot in its last state. It becomes free only when the reservation is
    // released.
    EXPECT_EQ(job.writerSlot().deviceState, kDeviceFixating);
    EXPECT_EQ(hints("capacity").size(), 1u);
    EXPECT_EQ(hints("CD was closed").size(), 1u);
    // Joliet and Rock Ridge are there.
    std::string pvd = run({"isoinfo", "-d", "-i", image()});
    EXPECT_NE(pvd.find("Joliet"), std::string::npos) << pvd;
    EXPECT_NE(pvd.find("Rock Ridge"), std::string::npos) << pvd;
}

TEST_F(BurnStepsTest, OnTheFlyMeasuresThenPipes) {
    configure([](Config& c) { c.imageOnTheFly = true; });
    options.rockRidge = 1;
    run_mkisofs(job, tree);
    // 800 blocks of 2048 bytes are 1600 KB, the same lower bound as for the image file.
    EXPECT_GT(job.discInfo.imageBlocks, 800);
    struct stat st;
    EXPECT_NE(stat(dir.file("image0").c_str(), &st), 0);  // measured, not written

    runCdrecord(job, dataSession());
    expectDiscHoldsTree(tree);
    expectBelievableProgress(client);
    std::string calls = run({tool("lyrsim"), "calls"});
    // A pipe has no length that cdrecord could look up, so the measured number of blocks must be
    // handed over exactly. The s after the number makes it sectors, and the final "-" names
    // standard input as the track.
    EXPECT_NE(calls.find("tsize=" + std::to_string(job.discInfo.imageBlocks) + "s -waiti -data -"),
              std::string::npos)
        << calls;
}

// On the fly the image's own mkisofs tells the image's size: the burn runs
// mkisofs once, cdrecord gets the size of the image the disc then holds, and
// the disc holds the tree; also for a second session, which takes in the
// first. For an image file and for audio tracks none is started.
TEST_F(BurnStepsTest, OnTheFlyTheImageRunAloneTellsTheSize) {
    configure([](Config& c) { c.imageOnTheFly = true; });
    options.joliet = options.rockRidge = 1;
    options.closeCD = 0;
    std::unique_ptr<Process> imageRun = startImage(job, dataSession());
    ASSERT_TRUE(imageRun);
    EXPECT_EQ(job.writerSlot().deviceState, kDeviceMakingImage);
    EXPECT_EQ(hints("msinfo"), std::vector<std::string>{"msinfo 0 0"});
    EXPECT_FALSE(client.linesOf("MKISOFS").empty());
    runCdrecord(job, dataSession(), std::move(imageRun));
    expectDiscHoldsTree(tree);
    const std::string pvd = run({"isoinfo", "-d", "-i", image()});
    EXPECT_NE(pvd.find("Volume size is: " + std::to_string(job.discInfo.imageBlocks) + "\n"),
              std::string::npos)
        << pvd;
    std::string calls = run({tool("lyrsim"), "calls"});
    EXPECT_NE(calls.find("tsize=" + std::to_string(job.discInfo.imageBlocks) + "s -waiti -data -"),
              std::string::npos)
        << calls;
    const auto mkisofsRuns = [](const std::string& calls) {
        size_t runs = 0;
        for (size_t at = calls.find("mkisofs-dummy "); at != std::string::npos;
             at = calls.find("mkisofs-dummy ", at + 1))
            runs++;
        return runs;
    };
    EXPECT_EQ(mkisofsRuns(calls), 1u) << calls;
    EXPECT_EQ(calls.find("-print-size"), std::string::npos) << calls;

    const std::string second = dir.file("second");
    ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
    writeFile(second + "/later.txt", "the second session\n");
    job.discInfo.reset();
    imageRun = startImage(job, {true, {second}});
    ASSERT_TRUE(imageRun) << "the CD holds a session now";
    EXPECT_GT(job.discInfo.nextSessionStart, 0);
    runCdrecord(job, {true, {second}}, std::move(imageRun));
    expectDiscHoldsTree(second);
    expectDiscHoldsTree(tree);  // the earlier files are in the last session too
    calls = run({tool("lyrsim"), "calls"});
    EXPECT_NE(calls.find("-C " + std::to_string(job.discInfo.lastSessionStart) + "," +
                         std::to_string(job.discInfo.nextSessionStart) + " -M "),
              std::string::npos)
        << calls;
    EXPECT_EQ(calls.find("-print-size"), std::string::npos) << calls;
    EXPECT_EQ(mkisofsRuns(calls), 2u) << calls;
    EXPECT_FALSE(startImage(job, {false, {tree}}));
    configure([](Config& c) { c.imageOnTheFly = false; });
    job.discInfo.reset();
    EXPECT_FALSE(startImage(job, dataSession()));
}

// An image run that ends, or falls silent, before it has written the
// image's size fails as the measuring run fails, with its lines forwarded
// and no process left; one whose first sectors hold no size is ended and
// leaves the measuring to run_mkisofs.
TEST_F(BurnStepsTest, TheImageRunFailingBeforeItsSize) {
    struct Case {
        const char* name;
        std::string body;
        const char* message;  // null: no image run, and no error
    } cases[] = {
        {"fails at once", "echo 'mkisofs: Permission denied' >&2; exit 1", "can't make CD-image"},
        {"fails within the system area",
         "echo 'mkisofs: Permission denied' >&2; head -c 10000 /dev/zero; exit 1",
         "can't make CD-image"},
        {"ends well but short", "echo 'mkisofs: Permission denied' >&2; head -c 30000 /dev/zero",
         "can't make CD-image"},
        {"falls silent", "echo 'mkisofs: Permission denied' >&2; head -c 4096 /dev/zero; sleep 100",
         "mkisofs timeout"},
        {"writes no descriptor", "echo 'mkisofs: Permission denied' >&2; head -c 40960 /dev/zero",
         nullptr},
    };
    const std::string fake = dir.file("mkisofs");
    const std::string pidFile = dir.file("pid");
    configure([&](Config& c) {
        c.imageOnTheFly = true;
        c.mkisofsPath = fake.c_str();
    });
    waitTiming::setTimeScale(120);  // the 120 s become one
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(fake, "#!/bin/sh\necho $$ > " + pidFile + "\n" + c.body + "\n", true);
        client.lines.clear();
        job.discInfo.reset();
        job.discInfo.lastSessionStart = job.discInfo.nextSessionStart = 0;
        if (c.message) {
            expectThrows([&] { startImage(job, dataSession()); }, c.message);
        } else {
            EXPECT_FALSE(startImage(job, dataSession()));
        }
        EXPECT_EQ(client.linesOf("MKISOFS"), std::vector<std::string>{"mkisofs: Permission denied"});
        const pid_t pid = std::stoi(readFile(pidFile));
        EXPECT_NE(kill(pid, 0), 0);  // gone and reaped
    }
    waitTiming::setTimeScale(1);
}

// cdrecord writes DVD+R media too: the image must reach it apart from
// mkisofs's lines there as well.
TEST_F(BurnStepsTest, OnTheFlyToADvdPlusR) {
    configure([](Config& c) { c.imageOnTheFly = true; });
    lyrsim({"insert", "scd1", "DVD+R"});
    // Held to the end of the test, so the write stays on the second writer, where the DVD+R is.
    // The check below asks for scd1 itself, because expectDiscHoldsTree looks at the default drive
    // scd0.
    DeviceReservation other = useSecondWriter();
    options.medium = kMediumDVDplusR;
    options.rockRidge = 1;
    run_mkisofs(job, tree);
    runCdrecord(job, dataSession());
    int status = 0;
    std::string output = run({tool("Duveroror"), tree, image("scd1")}, &status);
    EXPECT_EQ(status, 0) << output;
}

TEST_F(BurnStepsTest, SecondSessionAppends) {
    options.rockRidge = 1;
    // The first session must leave the disc open, or nothing could be appended to it.
    options.closeCD = 0;
    run_mkisofs(job, tree);
    runCdrecord(job, dataSession());

    const std::string second = dir.file("second");
    ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
    writeFile(second + "/later.txt", "the second session\n");
    // Clears what was learned for the first session, so the second mkisofs run works with the disc
    // as it is now.
    job.discInfo.reset();
    run_mkisofs(job, second);
    // The last session still starts at 0, but the next one must start somewhere behind it, so the
    // line begins "msinfo 0 " without being "msinfo 0 0".
    EXPECT_EQ(hints("msinfo").back().rfind("msinfo 0 ", 0), 0u);
    EXPECT_NE(hints("msinfo").back(), "msinfo 0 0");
    runCdrecord(job, {true, {second}});
    expectDiscHoldsTree(second);
    expectDiscHoldsTree(tree);  // the earlier files are in the last session too
}

TEST_F(BurnStepsTest, NoRoomForAFurtherSessionWritesAgainClosed) {
    lyrsim({"insert", "scd0", "CD-R", "capacity=12000"});
    lyrsim({"pace", "20"});  // a countdown to stop the write in, as on a real drive
    options.closeCD = 0;
    run_mkisofs(job, tree);
    // An exception that escaped would hide its text, so it is caught here only to put the message
    // into the failure.
    try {
        runCdrecord(job, dataSession());
    } catch (const Exception& e) {
        FAIL() << e.getMessage().cString();
    }
    // The step itself changes the job's options: the test asked for an open disc and finds it
    // closed. The single session shown below proves that the first attempt was stopped before it
    // put anything on the disc.
    EXPECT_EQ(options.closeCD, 1);
    expectDiscHoldsTree(tree);
    std::string show = run({tool("lyrsim"), "show"});
    EXPECT_NE(show.find("1 session(s), closed,"), std::string::npos) << show;
}

TEST_F(BurnStepsTest, AudioTracksArePaddedInOrder) {
    // Two WAV files of one second and of half a second.
    auto wav = [&](const char* name, uint32_t bytes) {
        // CD audio takes 44100 samples of 4 bytes a second, so 176400 bytes are one second, or 75
        // sectors of 2352 bytes. The 88200 bytes of the second file make 37.5 sectors, and this is
        // why -pad is needed.
        writeFile(dir.file(name), wavData(bytes, '\x11'));
        return dir.file(name);
    };
    options.dao = 1;
    SessionTracks audio{false, {wav("track001.wav", 176400), wav("track002.wav", 88200)}};
    runCdrecord(job, audio);
    std::string calls = run({tool("lyrsim"), "calls"});
    // The paths must follow the options in the order of the session, as their order on the command
    // line decides the track numbers.
    EXPECT_NE(calls.find("-pad -dao " + audio.paths[0] + " " + audio.paths[1]), std::string::npos)
        << calls;
    std::string toc = run({tool("cdrecord-dummy"), "dev=0,0,0", "-toc"});
    EXPECT_NE(toc.find("first: 1 last 2"), std::string::npos) << toc;
}

TEST_F(BurnStepsTest, WriteFailures) {
    // An empty fault or medium skips that preparation. The row for writer 1 has to stay last,
    // because the job keeps the second writer after it.
    struct Case {
        std::vector<std::string> fault;
        std::string medium;  // inserted into the writer first, if any
        int writer;
        std::string message;
    } cases[] = {
        {{"fault", "write-error", "at=1"}, "", 0, "write error"},
        {{"fault", "no-medium", "times=always"}, "", 0, "medium not present - tray closed"},
        {{}, "DVD+RW", 1, "Found DVD+RW media but DVD+RW support code is missing."},
    };
    for (const Case& c : cases) {
        // Removes the fault and the disc of the row before.
        lyrsim({"reset"});
        if (!c.fault.empty()) lyrsim(c.fault);
        if (!c.medium.empty()) lyrsim({"insert", "scd1", c.medium});
        // Declared outside the if so that writer 0 stays taken until the step has run.
        DeviceReservation other;
        if (c.writer == 1) other = useSecondWriter();
        writeFile(dir.file("image0"), std::string(4 << 20, 'i'));
        expectThrows([&] { runCdrecord(job, {false, {dir.file("image0")}}); }, c.message);
    }
}

// What a failed write becomes is decided by what cdrecord showed of the
// medium, never by the words of its failure: a write that fails without a
// word on a medium without ATIP (a DVD in a CD writer) is an invalid medium,
// and a tool that prints the text of the restart does not get a second write.
TEST_F(BurnStepsTest, FailuresWithoutASayOfTheirOwn) {
    struct Case {
        const char* output;
        int32_t manufacturer;
        const char* message;
    } cases[] = {
        {"", -1, "Invalid medium!"},
        {"", 22, "unknown cdrecord error"},
        {"echo 'cdrecord: restartWithoutMulti'", 22, "restartWithoutMulti"},
    };
    const std::string fake = dir.file("cdrecord");
    const std::string runs = dir.file("runs");
    configure([&](Config& c) {
        c.item(c.indexOf("cdrecordPath")).value = std::make_unique<String>(fake.c_str());
    });
    writeFile(dir.file("image0"), std::string(1 << 20, 'i'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        writeFile(fake, "#!/bin/sh\necho run >> '" + runs + "'\n" + c.output + "\nexit 1\n", true);
        ::unlink(runs.c_str());
        job.discInfo.manufacturerIndex = c.manufacturer;
        expectThrows([&] { runCdrecord(job, {false, {dir.file("image0")}}); }, c.message);
        EXPECT_EQ(readFile(runs), "run\n");
    }
}

TEST_F(BurnStepsTest, MkisofsFailingOnTheFlyFailsTheWrite) {
    // An mkisofs that measures 100 blocks but dies after writing a few.
    const std::string fake = dir.file("mkisofs");
    // Asked for the size, the script answers 100. Otherwise it writes 40960 bytes, which is 20 of
    // the 100 promised blocks, and exits with 1. cdrecord thus runs short of data too, yet the
    // error expected is the one about making the image.
    writeFile(fake,
              "#!/bin/sh\n"
              "for a; do [ \"$a\" = -print-size ] && { echo 100; exit 0; }; done\n"
              "head -c 40960 /dev/zero; echo 'mkisofs: Input/output error' >&2; exit 1\n",
              true);
    configure([&](Config& c) {
        c.imageOnTheFly = true;
        c.mkisofsPath = fake.c_str();
    });
    // run_mkisofs is not called here, so the values it would have found are filled in by hand.
    job.discInfo.lastSessionStart = job.discInfo.nextSessionStart = 0;
    job.discInfo.imageBlocks = 100;
    expectThrows([&] { runCdrecord(job, dataSession()); }, "can't make CD-image");
}

TEST_F(BurnStepsTest, SilentMkisofsIsStopped) {
    const std::string fake = dir.file("mkisofs");
    const std::string pidFile = dir.file("pid");
    // exec lets sleep take over the shell's process, so the id written to the file is that of the
    // process that has to be stopped.
    writeFile(fake, "#!/bin/sh\necho $$ > " + pidFile + "\nexec sleep 100\n", true);
    configure([&](Config& c) { c.mkisofsPath = fake.c_str(); });
    waitTiming::setTimeScale(120);  // the 120 s become one
    job.discInfo.lastSessionStart = job.discInfo.nextSessionStart = 0;
    expectThrows([&] { run_mkisofs(job, tree); }, "mkisofs timeout");
    // The scale is shared by the whole program and would shorten the waits of later tests.
    // expectThrows has caught the exception, so this line is reached.
    waitTiming::setTimeScale(1);
    const pid_t pid = std::stoi(readFile(pidFile));
    // Signal 0 only asks whether the process exists. A killed child that nobody has waited for
    // would still count as existing.
    EXPECT_NE(kill(pid, 0), 0);  // gone and reaped
}

// Silent after a whole line, or in the middle of one.
TEST_F(BurnStepsTest, SilentCdrecordIsStopped) {
    for (const char* last : {"echo 'Track 01: data 3 MB'", "printf 'Track 01: data'"}) {
        SCOPED_TRACE(last);
        const std::string fake = dir.file("cdrecord");
        const std::string pidFile = dir.file("pid");
        writeFile(fake, "#!/bin/sh\necho $$ > " + pidFile + "\n" + last + "\nexec sleep 100\n",
                  true);
        configure([&](Config& c) {
            c.item(c.indexOf("cdrecordPath")).value = std::make_unique<String>(fake.c_str());
        });
        waitTiming::setTimeScale(600);  // the 600 s become one
        expectThrows([&] { runCdrecord(job, {false, {dir.file("image0")}}); }, "cdrecord timeout");
        waitTiming::setTimeScale(1);
        EXPECT_NE(kill(std::stoi(readFile(pidFile)), 0), 0);
    }
}

// When the kernel refuses, rtboost is run with the process id, "RR" and the
// priority as three arguments of their own.
TEST_F(BurnStepsTest, RealtimeThroughRtboostWhenTheKernelRefuses) {
    const std::string fake = dir.file("rtboost");
    writeFile(fake, "#!/bin/sh\nfor a; do echo \"$a\"; done > " + dir.file("args") + "\n", true);
    configure([&](Config& c) { c.rtboostPath = fake.c_str(); });
    Process gone("true");
    gone.start(nullptr, false);
    const pid_t pid = gone.getPid();
    gone.getResult();  // reaped: the kernel knows no such process now
    boostToRealtime(job.config(), pid);
    EXPECT_EQ(readFile(dir.file("args")), std::to_string(pid) + "\nRR\n97\n");
}

TEST_F(BurnStepsTest, BlankFastEmptiesACdrw) {
    lyrsim({"insert", "scd0", "CD-RW"});
    writeFile(dir.file("image0"), std::string(1 << 20, 'i'));
    runCdrecord(job, {false, {dir.file("image0")}});
    run_cdrecordBlank(job, BlankMode::fast);
    EXPECT_EQ(hints("percentDone").back(), "percentDone 100.000000");
    EXPECT_EQ(job.writerSlot().progress, 100);
    std::string msinfo = run({tool("cdrecord-dummy"), "dev=0,0,0", "-msinfo"});
    EXPECT_EQ(msinfo, "0,0\n");

    lyrsim({"insert", "scd0", "CD-R"});
    expectThrows([&] { run_cdrecordBlank(job, BlankMode::fast); }, "incompatible medium installed");
}

// Runs of a user other than root: the warnings about priority and locked
// memory end nothing, the device the kernel refuses ends the run, and the
// failure names it.
TEST_F(BurnStepsTest, ADeviceRefusedToCdrecordIsNamed) {
    const std::string fake = dir.file("cdrecord");
    configure([&](Config& c) {
        c.item(c.indexOf("cdrecordPath")).value = std::make_unique<String>(fake.c_str());
    });
    const std::string device = job.config().writerRawDevices[job.writerIndex()].cString();
    struct Case {
        const char* transcript;
        std::string message;
    } cases[] = {
        {"cdrecord-write-tao-multi-nonroot-sg-permission-denied-01.txt",
         "Permission denied. Cannot open '/dev/sg0'. Cannot open SCSI driver."},
        {"cdrecord-write-nonroot-cdrom-group-ioctl-not-permitted-01.txt",
         "Operation not permitted. Cannot send SCSI cmd via ioctl (device " + device + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transcript);
        writeFile(fake, "#!/bin/sh\ncat '" + transcript(c.transcript) + "'\nexit 255\n", true);
        expectThrows([&] { run_cdrecordBlank(job, BlankMode::fast); }, c.message);
    }
}

// A blank prints nothing while it works, so no silence limit can tell a hung
// one: it is ended after twice its expected time and a margin.
TEST_F(BurnStepsTest, BlankThatNeverEndsIsStopped) {
    const std::string fake = dir.file("cdrecord");
    const std::string pidFile = dir.file("pid");
    writeFile(fake, "#!/bin/sh\necho $$ > " + pidFile + "\nexec sleep 100\n", true);
    configure([&](Config& c) {
        c.item(c.indexOf("cdrecordPath")).value = std::make_unique<String>(fake.c_str());
    });
    job.discInfo.speed = 1;  // fast at speed 1: 298 s expected, so 1196 s allowed
    waitTiming::setTimeScale(1000);
    const auto started = std::chrono::steady_clock::now();
    expectThrows([&] { run_cdrecordBlank(job, BlankMode::fast); },
                 "cdrecord blank=fast did not end within 1196 ms");
    waitTiming::setTimeScale(1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_NE(kill(std::stoi(readFile(pidFile)), 0), 0);
    EXPECT_FALSE(hints("percentDone").empty()) << "the estimates went on meanwhile";
}

// Adds the reader to the held writer and puts a master disc made from the tree into scd2. A
// correct copy therefore passes the same check as a directly written session.
class CopyStepsTest : public BurnStepsTest {
  protected:
    void SetUp() override {
        // Comes first because the tree, the simulated drives and the job's writer are all used
        // below.
        BurnStepsTest::SetUp();
        job.take(JobContext::Device::reader, DeviceSlots::instance().reserveReader(7, 1));
        // A master disc made from the tree.
        ASSERT_EQ(system(("genisoimage -quiet -R -o '" + dir.file("master.iso") + "' '" + tree +
                          "' 2>/dev/null")
                             .c_str()),
                  0);
        lyrsim({"insert", "scd2", "CD-ROM", "from=" + dir.file("master.iso")});
    }
};

TEST_F(CopyStepsTest, CdrecordAndCdrdaoCopyTheMaster) {
    run_cdrecordCopy(job);
    expectDiscHoldsTree(tree);
    expectBelievableProgress(client);

    // The first copy has used up the disc. The recorded lines go as well, so that the Track hints
    // checked next can only come from cdrdao.
    lyrsim({"insert", "scd0", "CD-R"});
    client.lines.clear();
    client.seen.clear();
    run_cdrdaoCopy(job);
    expectDiscHoldsTree(tree);
    EXPECT_FALSE(hints("Track 01:").empty());
    // Set from cdrdao's own table of the source disc, where track 1 is listed as DATA.
    EXPECT_EQ(job.discInfo.firstTrackData, 1);
}

TEST_F(CopyStepsTest, FailedCdrdaoFailsTheCopy) {
    // The fault is limited to cdrdao.
    lyrsim({"fault", "write-error", "tool=cdrdao"});
    expectThrows([&] { run_cdrdaoCopy(job); }, "Write data failed.");
}

// The jobs' frame: after a failure the writer (and reader) are free, the
// queues empty, the medium ejected, and the failed copy logged.
class BurnJobsTest : public BurnStepsTest {
  protected:
    void SetUp() override {
        BurnStepsTest::SetUp();
        job.release();  // the jobs take their devices themselves
        createDeviceQueues(10);
        configure([](Config& c) {
            c.ejectOnReservation = false;
            c.waitForCDFile = "/nonexistent";
        });
    }
    bool trayOpen(const char* device) {
        // The listing names each drive by its /dev/ path, and "tray open" counts only when it
        // comes before the next such path. For the last drive that second search gives npos, which
        // is larger than any position found; when neither is found, the result is false.
        std::string show = run({tool("lyrsim"), "show"});
        size_t at = show.find(std::string("/dev/") + device);
        return show.find("tray open", at) < show.find("/dev/", at + 1);
    }
    void expectAllFree() {
        EXPECT_FALSE(job.holdsWriter());
        EXPECT_FALSE(job.holdsReader());
        EXPECT_EQ(DeviceSlots::instance().writer(0).deviceState, kDeviceFree);
        EXPECT_EQ(DeviceSlots::instance().reader(0).deviceState, kDeviceFree);
        EXPECT_EQ(writerQueue().count(), 0);
        EXPECT_EQ(readerQueue().count(), 0);
    }
};

TEST_F(BurnJobsTest, FailuresFreeEverythingAndEject) {
    expectThrows([&] { blankJob(job, BlankMode::fast); }, "incompatible medium installed");
    expectAllFree();
    EXPECT_TRUE(trayOpen("scd0"));
    EXPECT_TRUE(client.sessions.empty());

    lyrsim({"insert", "scd0", "CD-R"});
    lyrsim({"fault", "write-error", "at=1"});
    writeFile(dir.file("image0"), std::string(3 << 20, 'i'));
    expectThrows([&] { burnSessionJob(job, {false, {dir.file("image0")}}); }, "write error");
    expectAllFree();
    EXPECT_TRUE(trayOpen("scd0"));
    using Entry = std::pair<char, std::string>;
    EXPECT_EQ(client.sessions, (std::vector<Entry>{{'I', "write error"}}));

    // No master in the reader: the copy fails, the reader is opened too.
    lyrsim({"insert", "scd0", "CD-R"});
    client.sessions.clear();
    expectThrows([&] { burnCopyJob(job); }, "No medium found. Cannot open '/dev/scd2'.");
    expectAllFree();
    EXPECT_TRUE(trayOpen("scd2"));
    ASSERT_EQ(client.sessions.size(), 1u);
    EXPECT_EQ(client.sessions[0].first, 'C');
}

TEST_F(BurnJobsTest, CopiesRepeatTheWholeWrite) {
    // The finished disc is ejected after each copy, so a second one has to be waiting for the
    // drive.
    lyrsim({"stack", "scd0", "CD-R"});
    options.copies = 2;
    burnSessionJob(job, dataSession());
    EXPECT_EQ(client.finalLine(), "OK cdrecord success");
    using Entry = std::pair<char, std::string>;
    EXPECT_EQ(client.sessions, (std::vector<Entry>{{'S', "OK"}, {'S', "OK"}}));
    EXPECT_EQ(hints("CD detected").size(), 2u);
    // The image is made again for each copy, not kept from the first, and each disc gets its own
    // log entry.
    EXPECT_EQ(hints("making image").size(), 2u);
    expectAllFree();
    // A session without paths is refused by the job.
    expectThrows([&] { burnSessionJob(job, {false, {}}); }, "empty session");
}

}  // namespace

namespace {

// A reload while a job waits for its medium: everything the job does after
// it (image, write, eject) still uses the tools and files of the configuration
// it started with, and the next job those of the new one.
TEST_F(BurnJobsTest, AReloadDuringABurnChangesNothingForTheRunningJob) {
    // The new configuration's tools note each run, then do what the old ones do.
    const std::string used = dir.file("new-tools-used");
    for (const char* name : {"cdrecord", "mkisofs"})
        writeFile(dir.file(std::string("new-") + name),
                  "#!/bin/sh\necho " + std::string(name) + " >> '" + used + "'\nexec '" +
                      tool((std::string(name) + "-dummy").c_str()) + "' \"$@\"\n",
                  true);
    auto reloaded = std::make_shared<Config>(job.config());
    reloaded->item(reloaded->indexOf("cdrecordPath")).value =
        std::make_unique<String>(dir.file("new-cdrecord").c_str());
    reloaded->mkisofsPath = dir.file("new-mkisofs").c_str();
    reloaded->imageFiles[0] = dir.file("new-image0").c_str();
    const std::string oldImage = dir.file("image0");
    const std::string newImage = dir.file("new-image0");
    ::unlink(oldImage.c_str());

    waitTiming::setTimeScale(60);
    lyrsim({"eject", "scd0"});
    std::thread burn([&] { burnSessionJob(job, dataSession()); });
    // The job has reserved the writer and waits for a medium.
    const DeviceSlot& writer = DeviceSlots::instance().writer(0);
    for (int i = 0; i < 3000 && writer.reservedUntil == 0; i++) usleep(10000);
    EXPECT_NE(writer.reservedUntil, 0);
    publishConfig(reloaded);
    lyrsim({"insert", "scd0", "CD-R"});
    burn.join();
    waitTiming::setTimeScale(1);

    EXPECT_EQ(client.finalLine(), "OK cdrecord success");
    expectDiscHoldsTree(tree);
    EXPECT_EQ(::access(used.c_str(), F_OK), -1) << readFile(used);
    EXPECT_EQ(::access(oldImage.c_str(), F_OK), 0);
    EXPECT_EQ(::access(newImage.c_str(), F_OK), -1);

    // The next job starts with the new configuration.
    lyrsim({"insert", "scd0", "CD-R"});
    client.finalsOwed = 1;
    burnSessionJob(job, dataSession());
    EXPECT_EQ(client.finalLine(), "OK cdrecord success");
    expectDiscHoldsTree(tree);
    const std::string runs = readFile(used);
    EXPECT_NE(runs.find("cdrecord"), std::string::npos) << runs;
    EXPECT_NE(runs.find("mkisofs"), std::string::npos) << runs;
    EXPECT_EQ(::access(newImage.c_str(), F_OK), 0);
}

}  // namespace
