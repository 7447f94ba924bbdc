// The device queues, the medium wait and the device operations, against the
// drive simulator's bus with the waits made 60 times shorter.
#include "recording/scheduling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/writer_media.h"
#include "foundation/exception.h"
#include "foundation/service_queue.h"
#include "protocol/record_files.h"
#include "protocol/server.h"
#include "recording/device_ops.h"
#include "recording/device_slots.h"
#include "recording/job_context.h"
#include "recording/wait_timing.h"
#include "support/client_recorder.h"
#include "support/paired_server.h"
#include "support/wait_scale.h"
#include "test_support.h"

namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// A recorder whose count of lines another thread may watch while the job
// runs; the lines themselves are read once the job's thread has ended.
class WatchedClient : public ClientRecorder {
  public:
    using ClientRecorder::ClientRecorder;
    // Raised only after the base class has recorded the line, so a count of n means that n lines
    // are complete. It is atomic because the job's thread writes it while the test's thread polls.
    std::atomic<int> sent{0};

    // Waits until `count` lines have been sent.
    bool waitForLines(int count) const {
        // The deadline turns a line that never comes into a false result instead of a hanging
        // test.
        const auto deadline = std::chrono::steady_clock::now() + scaledWait(30s);
        while (sent < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return sent >= count;
    }

  protected:
    void informational(const char* prefix, const char* format, va_list args) override {
        ClientRecorder::informational(prefix, format, args);
        sent++;
    }
    void finalReply(const char* prefix, const char* format, va_list args) override {
        ClientRecorder::finalReply(prefix, format, args);
        sent++;
    }
};

// The message of the Exception that f throws, or "" when it returns.
std::string failure(const std::function<void()>& f) {
    // Only Exception is turned into text; an exception of another type passes through to the
    // caller.
    try {
        f();
    } catch (const Exception& e) {
        return e.getMessage().cString();
    }
    return "";
}

class Scheduling : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directory(dir.file("sim"));
        setenv("LYRSIM_DIR", dir.file("sim").c_str(), 1);
        lyrsim("reset");
        auto config = makeConfig(dir);
        config->item(config->indexOf("cdrecordPath")).value =
            std::make_unique<String>(LYR_TOOL_BIN "/cdrecord-dummy");
        config->writerCount = 1;
        config->writerDevices[0] = "0,0,0";
        config->writerTypes[0] = "LYRSIM CD-RW WRITER 1.0";
        config->readerCount = 1;
        config->readerDevices[0] = "1,0,0";
        config->waitForCD = 1;  // a second, 60 times faster
        config->waitForCDFile = dir.file("waitForCD").c_str();
        config->createWaitForCDFile();
        publishConfig(config);
        job.pinConfig(config);
        waitTiming::setTimeScale(60);
        createDeviceQueues(3);
        DeviceSlots::instance().reset();
    }
    void TearDown() override {
        waitTiming::setTimeScale(1);
        DeviceSlots::instance().reset();
        unsetenv("LYRSIM_DIR");
    }

    // std::system waits for the tool, so the simulator has changed state when this returns. A
    // failed ASSERT leaves only this helper, not the test that called it.
    void lyrsim(const std::string& args) const {
        ASSERT_EQ(std::system((LYR_TOOL_BIN "/lyrsim " + args + " >/dev/null").c_str()), 0) << args;
    }
    // The simulator's call log: one line per tool run.
    Lines calls() const {
        Lines lines;
        std::istringstream in(readFile(dir.file("sim/calls")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Forgets the calls so far.
    void clearCalls() const { writeFile(dir.file("sim/calls"), ""); }

    TempDir dir;
    WatchedClient client{1, "alice"};
    Options options;
    // Built from client and options, so it is declared after them and is destroyed before them.
    // The client's number, 1, is what the slots show in reservedBy.
    JobContext job{client, options};
};

TEST_F(Scheduling, ClientsAreToldTheirRankAndTakeTurns) {
    WatchedClient b(2), c(3);
    // Queued here and not in the threads, so the order 1, 2, 3 does not depend on which thread
    // starts first.
    for (int32_t number : {1, 2, 3}) writerQueue().enqueue(number);
    std::atomic<int> bResult{-1}, cResult{-1};
    std::thread bWait([&] { bResult = waitForService(b, writerQueue(), 0); });
    std::thread cWait([&] { cResult = waitForService(c, writerQueue(), 0); });
    // Both must have reported their first rank before 1 leaves; otherwise B could get its turn
    // without a hint, and C could start at rank 1 and never send rank 2.
    ASSERT_TRUE(b.waitForLines(1));
    ASSERT_TRUE(c.waitForLines(1));

    writerQueue().leave(1);
    // The join comes before the look at b.lines, which has no lock of its own.
    bWait.join();
    EXPECT_EQ(bResult, 0);
    EXPECT_EQ(b.lines, Lines{"HINT rank 1"});
    ASSERT_TRUE(c.waitForLines(2));
    EXPECT_EQ(cResult, -1);  // still waiting behind B
    writerQueue().leave(2);
    cWait.join();
    EXPECT_EQ(cResult, 0);
    EXPECT_EQ(c.lines, (Lines{"HINT rank 2", "HINT rank 1"}));
}

TEST_F(Scheduling, AnyInputCancelsTheQueueWait) {
    DeviceReservation other = DeviceSlots::instance().reserveWriter(9, 1);
    writerQueue().enqueue(9);
    // Set before the wait begins: the client still gets its rank once, then the wait throws and
    // takes its own entry out of the queue again.
    client.inputPending = true;
    EXPECT_EQ(failure([&] { waitForWriter(job); }), "waiting for writer cancelled");
    EXPECT_EQ(client.lines, Lines{"HINT rank 1"});
    EXPECT_EQ(writerQueue().count(), 1);  // only 9 is left
    EXPECT_FALSE(job.holdsWriter());

    client.offline = true;  // an offline client is not watched: it gets its turn
    std::thread leave([&] {
        std::this_thread::sleep_for(50ms);
        // The writer is freed before the queue entry goes, so it is available when the client's
        // turn comes. The delay gives waitForWriter time to start waiting.
        other.release();
        writerQueue().leave(9);
    });
    waitForWriter(job);
    leave.join();
    EXPECT_EQ(job.writerIndex(), 0);
}

TEST_F(Scheduling, AFullQueueIsRefusedAndLeftAsItWas) {
    for (int32_t number : {7, 8, 9}) writerQueue().enqueue(number);
    EXPECT_EQ(failure([&] { waitForWriter(job); }), "too many users at the same time");
    EXPECT_EQ(writerQueue().count(), 3);
    // Entries have positions 0 to 2 here; for a number that is not queued, position returns the
    // count, 3.
    EXPECT_EQ(writerQueue().position(1), 3);
    writerQueue().leave(1);  // no entry: nothing changes
    EXPECT_EQ(writerQueue().count(), 3);
}

// Its turn has come, but another connection still holds the only writer:
// the connection waits on instead of sharing it.
TEST_F(Scheduling, ATurnWithoutAFreeWriterWaitsForOne) {
    DeviceReservation other = DeviceSlots::instance().reserveWriter(9, 1);
    std::atomic<bool> got{false};
    std::thread wait([&] {
        waitForWriter(job);
        got = true;
    });
    // Time for the other thread to reach its turn and find the writer taken. If that thread is
    // slow, the check below still holds.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(got);
    EXPECT_EQ(DeviceSlots::instance().writer(0).reservedBy, 9);
    other.release();
    wait.join();
    EXPECT_EQ(job.writerIndex(), 0);
    EXPECT_EQ(DeviceSlots::instance().writer(0).reservedBy, 1);
    waitForWriter(job);  // held already: no second wait for it
    EXPECT_EQ(job.writerIndex(), 0);

    // Releasing gives back both the slot and the queue entry.
    job.release();
    EXPECT_EQ(DeviceSlots::instance().writer(0).deviceState, kDeviceFree);
    EXPECT_EQ(writerQueue().count(), 0);
}

// Entries of different kinds do not count for each other's place in line;
// leaving closes the gap for the rest.
TEST(ServiceQueueKinds, APlaceCountsOnlyTheEntriesOfTheSameKind) {
    ServiceQueue queue(5);
    queue.enqueue(1);
    queue.enqueue(2, kMediumDVDplusRW);
    queue.enqueue(3);
    queue.enqueue(4, kMediumDVDplusRW);
    EXPECT_EQ(queue.position(1), 0);
    EXPECT_EQ(queue.position(2), 0);
    EXPECT_EQ(queue.position(3), 1);
    EXPECT_EQ(queue.position(4), 1);
    EXPECT_EQ(queue.position(9), 4);  // no entry: the whole count
    queue.leave(1);
    EXPECT_EQ(queue.position(3), 0);
    EXPECT_EQ(queue.position(4), 1);
    EXPECT_EQ(queue.count(), 3);
}

// Writer 0 writes CDs only, writer 1 CDs and DVD+ media.
class TwoKindsOfWriter : public Scheduling {
  protected:
    void SetUp() override {
        Scheduling::SetUp();
        auto config = std::make_shared<Config>(*Config::current());
        config->writerCount = 2;
        config->writerDevices[1] = "0,1,0";
        config->writerMedia[0] = kWritesCD;
        config->writerMedia[1] = kWritesCD | kWritesDVDplus;
        publishConfig(config);
        job.pinConfig(config);
        createDeviceQueues(5);
    }
    // Another connection `number` that waits for `medium` and, with `writer`
    // 0 or 1, holds that writer.
    DeviceReservation other(int32_t number, int32_t medium, int32_t writer = -1) {
        writerQueue().enqueue(number, medium);
        if (writer < 0) return {};
        return DeviceSlots::instance().reserveWriterAt(number, writer);
    }
};

TEST_F(TwoKindsOfWriter, ADvdJobIsRefusedAtOnceWhenNoWriterWritesItsMedium) {
    auto config = std::make_shared<Config>(*Config::current());
    config->writerMedia[1] = kWritesCD | kWritesDVDplusR;
    job.pinConfig(config);
    DeviceReservation busy = other(9, kMediumCD, 0);
    options.medium = kMediumDVDplusRW;
    EXPECT_EQ(failure([&] { waitForWriter(job); }),
              "no writer of this server can write DVD+RW media");
    EXPECT_TRUE(client.lines.empty());
    EXPECT_EQ(writerQueue().count(), 1);  // only 9
}

TEST_F(TwoKindsOfWriter, JobsTakeOnlyWritersThatWriteTheirMedium) {
    options.medium = kMediumDVDplusRW;
    waitForWriter(job);
    EXPECT_EQ(job.writerIndex(), 1);  // though writer 0 is free
    job.release();

    options.medium = kMediumCD;
    waitForWriter(job);
    EXPECT_EQ(job.writerIndex(), 0);  // the DVD writer stays free
    job.release();

    DeviceReservation busy = other(9, kMediumCD, 0);
    waitForWriter(job);
    EXPECT_EQ(job.writerIndex(), 1);  // any writer of CDs when the CD-only one is busy
    EXPECT_TRUE(client.lines.empty());
}

// The rank counts the connections waiting for the same medium; the wait
// ends when a writer for it is free, not when any writer is.
TEST_F(TwoKindsOfWriter, ARankCountsOnlyTheClientsOfTheSameMedium) {
    DeviceReservation cd = other(8, kMediumCD, 0);
    other(7, kMediumCD);
    DeviceReservation dvd = other(9, kMediumDVDplusRW, 1);
    options.medium = kMediumDVDplusRW;
    std::atomic<bool> got{false};
    std::thread wait([&] {
        waitForWriter(job);
        got = true;
    });
    ASSERT_TRUE(client.waitForLines(1));
    cd.release();
    writerQueue().leave(8);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(got);  // writer 0 is free, but it writes no DVD
    dvd.release();
    writerQueue().leave(9);
    wait.join();
    EXPECT_EQ(job.writerIndex(), 1);
    EXPECT_EQ(client.lines, Lines{"HINT rank 1"});
}

// A job does not take the writer that an earlier job of another medium,
// still waiting, can take: the CD job leaves the free DVD writer to it.
TEST_F(TwoKindsOfWriter, AnEarlierJobOfAnotherMediumKeepsItsWriter) {
    DeviceReservation cd = other(8, kMediumCD, 0);
    other(9, kMediumDVDplusRW);
    std::atomic<bool> got{false};
    std::thread wait([&] {
        waitForWriter(job);
        got = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(got);
    cd.release();
    wait.join();
    EXPECT_EQ(job.writerIndex(), 0);
}

TEST_F(Scheduling, NoDiscEjectsAnEmptyClosedTray) {
    waitForWriter(job);
    // Ejecting and closing again leaves the tray shut without a disc. The log is cleared
    // afterwards so that it holds only what noDisc runs.
    lyrsim("eject scd0");
    lyrsim("close scd0");
    clearCalls();
    EXPECT_EQ(noDisc(job, true), 1);
    EXPECT_EQ(calls(),
              (Lines{"cdrecord-dummy dev=0,0,0 -inq -V", "cdrecord-dummy dev=0,0,0 -inq -V",
                     "cdrecord-dummy dev=0,0,0 -eject"}));
    clearCalls();
    // The eject made by the call before left the tray open, so it is closed to start from the same
    // state.
    lyrsim("close scd0");
    EXPECT_EQ(noDisc(job, false), 1);
    EXPECT_EQ(calls().size(), 2u);  // probed twice, not ejected

    lyrsim("insert scd0 CD-R");
    clearCalls();
    EXPECT_EQ(noDisc(job, true), 0);
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(Scheduling, ADriveThatStaysBecomingReadyIsProbedTwentyTimes) {
    waitForWriter(job);
    lyrsim("fault becoming-ready times=always");
    clearCalls();
    // The eject flag is set, yet the log holds exactly the twenty probes: a drive that never
    // becomes ready is given up without an eject.
    EXPECT_EQ(noDisc(job, true), 1);
    EXPECT_EQ(calls().size(), 20u);
}

TEST_F(Scheduling, TheReservationEndsWhenAMediumIsInserted) {
    waitForWriter(job);
    // A leftover value, to show that waitForDisc clears the disc data of the previous medium.
    job.discInfo.freeBlocks = 99;
    std::thread wait([&] { waitForDisc(job); });
    // Once lines have arrived, the reservation is in place and the slot can be inspected while the
    // other thread goes on waiting for a disc.
    ASSERT_TRUE(client.waitForLines(3));
    EXPECT_EQ(DeviceSlots::instance().writer(0).reservedBy, 1);
    EXPECT_GT(DeviceSlots::instance().writer(0).reservedUntil, time(nullptr) - 1);
    lyrsim("insert scd0 CD-R");
    wait.join();
    EXPECT_EQ(
        client.lines,
        (Lines{"INFO The CD-writer No. 1 (LYRSIM CD-RW WRITER 1.0) was reserved for 1 minutes.",
               "INFO Please insert a CD-R(W) and wait until it is ejected!", "INFO ",
               "INFO This is the contents of " + dir.file("waitForCD") + ".",
               "HINT writer reserved", "HINT CD detected"}));
    EXPECT_EQ(calls().front(), "cdrecord-dummy dev=0,0,0 -eject");  // ejectOnReservation
    EXPECT_EQ(job.discInfo.freeBlocks, 0);                          // reset for the new medium
    // The reservation is over but the job keeps the writer, ready for the work that follows.
    EXPECT_EQ(DeviceSlots::instance().writer(0).deviceState, kDeviceTaken);
}

TEST_F(Scheduling, TheReservationTimesOutAndClosesTheTray) {
    waitForWriter(job);
    // The reserved minute lasts about a second at 60 times the speed, so the limit of 10 seconds
    // fails if the time scale is ignored.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([&] { waitForDisc(job); }), "reservation timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(calls().back(), "cdrecord-dummy dev=0,0,0 -load");
}

TEST_F(Scheduling, InputCancelsTheReservation) {
    waitForWriter(job);
    std::thread wait(
        [&] { EXPECT_EQ(failure([&] { waitForDisc(job); }), "reservation cancelled"); });
    // The fifth line is the hint that the writer is reserved. Waiting for it makes the last line
    // predictable: cancelling must add none.
    ASSERT_TRUE(client.waitForLines(5));
    client.inputPending = true;
    wait.join();
    EXPECT_EQ(calls().back(), "cdrecord-dummy dev=0,0,0 -load");
    EXPECT_EQ(client.lines.back(), "HINT writer reserved");
}

// Offline: the OK is the client's last line, and its input no longer counts.
TEST_F(Scheduling, AnOfflineReservationSaysSoAndGoesSilent) {
    waitForWriter(job);
    options.burnOffline = 1;
    std::thread insert([&] {
        client.waitForLines(5);
        // Input is raised before the disc goes in: if it still counted, waitForDisc would throw
        // instead of returning.
        client.inputPending = true;
        lyrsim("insert scd0 CD-R");
    });
    waitForDisc(job);
    insert.join();
    EXPECT_TRUE(client.isOffline());
    EXPECT_EQ(client.lines.back(), "OK burning offline");
    EXPECT_EQ(client.finalLine(), "OK burning offline");
}

TEST_F(Scheduling, ReservationTextLines) {
    struct Case {
        const char* line;
        const char* sent;
    };
    // Each name is replaced once per line, and so is %d: the second $writerNo and the second %d
    // stay as they are. A %s passes through unchanged, so the text is not used as a format.
    const Case cases[] = {
        {"No. $writerNo ($writerType), $reservedMinutes min\n", "No. 2 (Acme 1.0), 7 min\n"},
        {"%d minutes, %d again, $writerNo $writerNo\n", "7 minutes, %d again, 2 $writerNo\n"},
        {"$writerType has %s and $writerNo\n", "Acme 1.0 has %s and 2\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reservationLine(c.line, 7, 2, "Acme 1.0"), c.sent) << c.line;
    // A line that grows past the 1023 characters read at a time is sent whole.
    std::string longType(2000, 't');
    // 1000 characters, one blank and the 2000 of the type make 3001.
    EXPECT_EQ(reservationLine(std::string(1000, 'x') + " $writerType", 7, 2, longType).size(),
              3001u);

    waitForWriter(job);
    // "writer $writerNo " takes 17 of the first 1023 characters read, which leaves 1006 of the
    // long type for the first piece and 994 for the second. The last line has no line end and is
    // not sent.
    writeFile(dir.file("waitForCD"), "writer $writerNo " + longType + "\nno line end");
    sendInsertDiscText(job);
    ASSERT_EQ(client.lines.size(), 2u);  // the 2000 characters came in two pieces
    EXPECT_EQ(client.lines[0], "INFO writer 1 " + longType.substr(0, 1023 - 17));
    EXPECT_EQ(client.lines[1], "INFO " + longType.substr(1023 - 17));
    // Without the file, one built-in line is sent instead.
    std::filesystem::remove(dir.file("waitForCD"));
    client.lines.clear();
    sendInsertDiscText(job);
    EXPECT_EQ(client.lines, Lines{"INFO Please insert a CD-R(W)!"});
}

TEST_F(Scheduling, MsinfoLines) {
    struct Case {
        const char* line;
        bool numbers;
        int32_t last, next;
    };
    // Blanks and a carriage return around the pair are accepted; a third number, trailing words or
    // a value beyond 32 bits, such as 99999999999, make the whole line no answer.
    const Case cases[] = {
        {"0,12345", true, 0, 12345},
        {"  21000,32550 \r", true, 21000, 32550},
        {"0,0", true, 0, 0},
        {"WARNING: the deprecated pseudo SCSI syntax", false, 0, 0},
        {"12345", false, 0, 0},
        {"1,2,3", false, 0, 0},
        {"1,2 blocks", false, 0, 0},
        {"", false, 0, 0},
        {"99999999999,1", false, 0, 0},
    };
    for (const Case& c : cases) {
        // -7 is in no case's numbers, so it shows that a refused line leaves both outputs
        // untouched.
        int32_t last = -7, next = -7;
        EXPECT_EQ(parseMsinfoLine(c.line, last, next), c.numbers) << c.line;
        if (c.numbers)
            EXPECT_EQ(std::make_pair(last, next), std::make_pair(c.last, c.next));
        else
            EXPECT_EQ(std::make_pair(last, next), std::make_pair(-7, -7)) << c.line;
    }
}

// wodim warns about the device syntax before it answers: the answer is still
// found, so a disc with sessions is not taken for an empty one.
TEST_F(Scheduling, MsinfoOfADiscWithASessionAfterWodimsWarning) {
    waitForWriter(job);
    client.copyFileDir = dir.file("copies");
    writeFile(dir.file("track.dat"), std::string(4096, 'd'));
    // Burns a first session and, with -multi, leaves the disc open for another one. This happens
    // before the switch to wodim, so the warning matters only for readMsinfo.
    ASSERT_EQ(std::system((LYR_TOOL_BIN "/cdrecord-dummy dev=0,0,0 -multi -data " +
                           dir.file("track.dat") + " >/dev/null 2>&1")
                              .c_str()),
              0);
    lyrsim("flavour wodim");
    readMsinfo(job);
    EXPECT_EQ(job.discInfo.lastSessionStart, 0);
    EXPECT_EQ(job.discInfo.nextSessionStart, 11402);
    // The client is sent the next start doubled, 2 * 11402 = 22804, while discInfo keeps 11402.
    EXPECT_EQ(client.lines, Lines{"HINT msinfo 0 22804"});

    // A new blank disc replaces the burned one, and both starts are reported as 0.
    lyrsim("insert scd0 CD-R");
    client.lines.clear();
    readMsinfo(job);
    EXPECT_EQ(client.lines, Lines{"HINT msinfo 0 0"});
}

TEST_F(Scheduling, DeviceOperationsRunOnTheHeldDevices) {
    waitForWriter(job);
    waitForReader(job);
    clearCalls();
    ejectWriter(job);
    loadWriter(job);
    ejectReader(job);
    readAtip(job);
    readToc(job);
    EXPECT_EQ(calls(), (Lines{"cdrecord-dummy dev=0,0,0 -eject", "cdrecord-dummy dev=0,0,0 -load",
                              "cdrecord-dummy dev=1,0,0 -eject", "cdrecord-dummy dev=0,0,0 -atip",
                              "cdrecord-dummy dev=0,0,0 -toc"}));
    EXPECT_EQ(job.discInfo.manufacturerIndex, 22);  // from the ATIP of the simulator's CD-R
    EXPECT_EQ(job.discInfo.erasable, 0);

    job.release();
    EXPECT_EQ(readerQueue().count(), 0);
    // After the release the job has no writer index, so a device operation throws instead of
    // touching a drive that may belong to another connection.
    EXPECT_EQ(failure([&] { ejectWriter(job); }), "internal error in JobContext: no writer");
}

// With the real connection handler: the cancelling line stays input of the
// command loop and is run as the next command.
TEST_F(Scheduling, TheCancellingLineIsTheNextCommand) {
    PairedServer paired;
    paired.openPair();
    DeviceReservation other = DeviceSlots::instance().reserveWriter(99, 1);
    writerQueue().enqueue(99);
    paired.send("noop\n");
    paired.server->job.pinConfig(Config::current());
    EXPECT_EQ(failure([&] { waitForWriter(paired.server->job); }), "waiting for writer cancelled");
    paired.server->handleCommand();
    EXPECT_EQ(paired.received(), (Lines{"HINT rank 1", "OK "}));
}

// With logLevel 9 each tool run of a connection is copied into a file of its
// own below logDir, named after the user and the connection's start.
TEST_F(Scheduling, ToolRunsAreCopiedPerConnectionAtLogLevelNine) {
    openLog(dir, 9);
    PairedServer paired;
    paired.openPair();
    paired.command("user noID bob");
    JobContext& serverJob = paired.server->job;
    serverJob.pinConfig(Config::current());
    waitForWriter(serverJob);
    readAtip(serverJob);
    readToc(serverJob);
    closeLog();
    const std::string base = dir.file("unknown-bob/") + timestampText(paired.server->startTime);
    EXPECT_NE(readFile(base + ".001").find("Manuf. index: 22"), std::string::npos);
    EXPECT_NE(readFile(base + ".002").find("Cannot read TOC"), std::string::npos);  // a blank disc
}

}  // namespace
