/*
 * Exercises the process-wide table of writers and readers, the reservations that hold its slots,
 * and what the connection registry derives from them. A reservation marks a slot with a connection
 * number and frees it when released or destroyed, also while an exception unwinds. The registry
 * looks holders up by that same number. A separate test covers the replies a job client sends.
 */
#include "recording/device_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "recording/connection_registry.h"
#include "support/client_recorder.h"

namespace {

class DeviceSlotsTest : public ::testing::Test {
  protected:
    // The table is a singleton that outlives each test, so it is cleared before and after to keep
    // tests independent of their order.
    void SetUp() override { slots.reset(); }
    void TearDown() override { slots.reset(); }
    DeviceSlots& slots = DeviceSlots::instance();
};

TEST_F(DeviceSlotsTest, AReservationTakesTheFirstFreeDeviceAndFreesItOnEveryPath) {
    DeviceReservation first = slots.reserveWriter(7, 2);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.index(), 0);
    EXPECT_EQ(slots.writer(0).deviceState, kDeviceTaken);
    EXPECT_EQ(slots.writer(0).reservedBy, 7);
    try {
        DeviceReservation second = slots.reserveWriter(8, 2);
        ASSERT_EQ(second.index(), 1);
        second.slot().deviceState = kDeviceWriting;
        second.slot().progress = 40;
        EXPECT_FALSE(slots.reserveWriter(9, 2)) << "both writers are held";
        // Unwinding destroys the second reservation. The slot must come back completely free,
        // although its state and progress were changed after it was reserved.
        throw std::runtime_error("job failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(slots.writer(1).deviceState, kDeviceFree);
    EXPECT_EQ(slots.writer(1).reservedBy, 0);
    EXPECT_EQ(slots.writer(1).progress, 0);

    DeviceReservation moved = std::move(first);
    // A moved-from reservation holds nothing. The move itself must not free the slot, which the
    // new owner keeps until release.
    EXPECT_FALSE(first);
    EXPECT_EQ(slots.writer(0).deviceState, kDeviceTaken);
    moved.release();
    EXPECT_EQ(slots.writer(0).deviceState, kDeviceFree);
    // Readers are a table of their own, limited to the count given.
    EXPECT_FALSE(slots.reserveReader(7, 0));
    EXPECT_EQ(slots.reserveReader(7, 1).index(), 0);
}

TEST_F(DeviceSlotsTest, ConnectionsRacingForWritersNeverShareOne) {
    // Eight threads compete for three writers, so some attempts find none free and skip their
    // round.
    constexpr int kThreads = 8, kWriters = 3, kRounds = 200;
    std::atomic<int> holders[kWriters] = {};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; round++) {
                DeviceReservation r = slots.reserveWriter(t + 1, kWriters);
                if (!r) continue;
                // A count that was not zero before the increment means that another thread holds
                // the same slot. The decrement below comes before the reservation is destroyed at
                // the end of the round; the other way round, a rightful new holder would look like
                // an overlap.
                if (holders[r.index()].fetch_add(1) != 0) overlaps++;
                // Numbers start at 1 because 0 marks a slot that nobody holds.
                if (r.slot().reservedBy != t + 1) overlaps++;
                holders[r.index()].fetch_sub(1);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(overlaps, 0);
    for (int i = 0; i < kWriters; i++) EXPECT_EQ(slots.writer(i).deviceState, kDeviceFree);
}

TEST_F(DeviceSlotsTest, OnlyAnUnfinishedWriteCountsAsWriting) {
    DeviceSlot& writer = slots.writer(2);
    writer.deviceState = kDeviceWriting;
    writer.progress = 99;
    EXPECT_TRUE(slots.writerIsWriting(3));
    // The argument is a count, not an index: 2 covers writers 0 and 1 only.
    EXPECT_FALSE(slots.writerIsWriting(2)) << "writer 2 is beyond the count";
    writer.progress = 100;
    EXPECT_FALSE(slots.writerIsWriting(3));
    writer.progress = 10;
    writer.deviceState = kDeviceFixating;
    EXPECT_FALSE(slots.writerIsWriting(3));
}

TEST_F(DeviceSlotsTest, TheRegistryShowsWhichWriterAConnectionHolds) {
    ConnectionRegistry& registry = ConnectionRegistry::instance();
    registry.enter(9001, "10.0.0.1", 100);
    registry.enter(9002, "10.0.0.2", 200);
    registry.setUser(9002, "joe");
    auto find = [&](int32_t number) {
        // Returns a copy, as the snapshot is gone after the loop. An absent connection yields a
        // default entry with number 0.
        for (const ConnectionEntry& e : registry.snapshot())
            if (e.number == number) return e;
        return ConnectionEntry{};
    };
    {
        // Takes writer 0 for an unrelated number, so the connection under test gets writer 1 and
        // cannot pass by a default of 0.
        DeviceReservation other = slots.reserveWriter(77, 1);
        DeviceReservation held = slots.reserveWriter(9002, 2);
        ConnectionEntry joe = find(9002);
        EXPECT_EQ(joe.user, "joe");
        EXPECT_EQ(joe.peerAddress, "10.0.0.2");
        EXPECT_EQ(joe.startTime, 200);
        EXPECT_EQ(joe.writer, 1);
        EXPECT_EQ(joe.reader, -1);
        EXPECT_EQ(find(9001).user, "unknown");
        EXPECT_EQ(find(9001).writer, -1);
    }
    EXPECT_EQ(find(9002).writer, -1);
    // The fixture resets only the slots, so entries in the global registry have to be removed by
    // hand.
    registry.leave(9001);
    registry.leave(9002);
    EXPECT_EQ(find(9001).number, 0);
    EXPECT_EQ(find(9002).number, 0);
}

TEST(JobClient, FormatsLinesAndSendsOneFinalReply) {
    ClientRecorder client;
    client.showMkisofs = false;
    client.message("HINT", "rank %d", 2);
    client.message("MKISOFS", "%s", "hidden");
    client.message("INFO", "%s", "first\nsecond");
    client.ok("cdrecord %s", "success");
    client.error("late");
    // The hidden tool's line is missing, the message ends at its first newline, and the error
    // after the OK is counted as an extra final reply instead of being recorded as a line.
    EXPECT_EQ(client.lines,
              (std::vector<std::string>{"HINT rank 2", "INFO first", "OK cdrecord success"}));
    EXPECT_EQ(client.extraFinals, 1);
    client.setOffline();
    client.message("HINT", "gone");
    EXPECT_EQ(client.lines.size(), 3u);
}

}  // namespace
