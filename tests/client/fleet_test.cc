// The choice among several servers, from what their status pages tell.
#include "client/fleet.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/exit_status.h"

namespace {

// Cases differ only in the figures that decide the choice, so a failure, reported by the case's
// name, points at one rule.
TEST(ServerChoice, FreeWriterFirstThenShortestQueue) {
    // answered, able, free, queued, readers
    const ServerFigures none{}, busy{true, 1, 0, 0, 0}, busyQueue2{true, 1, 0, 2, 0},
        free{true, 1, 1, 0, 0}, freeWithReader{true, 1, 1, 0, 1}, noWriter{true, 0, 0, 0, 1},
        busyWithReader{true, 1, 0, 3, 1};
    // chosen is an index into servers, so equal servers can be told apart; nullopt means that none
    // qualifies.
    struct Case {
        const char* name;
        std::vector<ServerFigures> servers;
        bool needsReader;
        std::optional<size_t> chosen;
    };
    // With a reader needed, {free, busyWithReader} gives 1: the free server has 0 readers and
    // drops out, so the busy one wins despite its three queued jobs.
    const Case cases[] = {
        {"both free: the first", {free, free}, false, 0},
        {"the free one after a busy one", {busy, free}, false, 1},
        {"a free one wins over a shorter queue", {busy, busyQueue2, free}, false, 2},
        {"none free: the shortest queue", {busyQueue2, busy}, false, 1},
        {"equal queues: the first", {busy, busy}, false, 0},
        {"one that did not answer is passed over", {none, busyQueue2}, false, 1},
        {"no writer for the medium is passed over", {noWriter, busyQueue2}, false, 1},
        {"a copy needs a reader", {free, busyWithReader}, true, 1},
        {"a copy takes the free one with a reader", {busyWithReader, freeWithReader}, true, 1},
        {"none qualifies", {none, noWriter}, false, std::nullopt},
        {"no servers", {}, false, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chooseServer(c.servers, c.needsReader), c.chosen) << c.name;
}

TEST(ServerChoice, FiguresCountTheWritersAndQueueOfTheJobsMedium) {
    // The writer length of 9 deliberately differs from the three writer jobs listed in queue, so
    // the counts below show which of the two was used. The session and reader entries must not
    // count as queued burns.
    const nlohmann::json status = nlohmann::json::parse(R"({
      "writers": [
        {"media": ["CD-R", "CD-RW"], "stateCode": 0, "state": "free"},
        {"media": ["CD-R", "CD-RW", "DVD+R", "DVD+RW"], "stateCode": 4, "state": "writing"},
        {"stateCode": 0},
        {"media": ["DVD-RAM"], "stateCode": 0}
      ],
      "readers": [{"number": 1}],
      "queueLengths": {"session": 1, "writer": 9, "reader": 0},
      "queue": [
        {"kind": "session", "medium": null},
        {"kind": "writer", "medium": "CD"},
        {"kind": "writer", "medium": "CD"},
        {"kind": "writer", "medium": "DVD+RW"},
        {"kind": "reader", "medium": "CD"}
      ]})");
    // For CD the first three writers are able, the second is writing (stateCode 4), so two are
    // free, and two CD writer jobs wait. For DVD+R the second and third are able and only the
    // third is free; the DVD+RW job does not count, as the medium must match exactly.
    struct Case {
        const char* medium;
        int able, free, queued;
    };
    // The third writer names no media (an older server): it counts for any.
    for (const Case& c : {Case{"CD", 3, 2, 2}, Case{"DVD+RW", 2, 1, 1}, Case{"DVD+R", 2, 1, 0}}) {
        const ServerFigures f = figuresOf(status, c.medium);
        EXPECT_TRUE(f.answered);
        EXPECT_EQ(f.able, c.able) << c.medium;
        EXPECT_EQ(f.free, c.free) << c.medium;
        EXPECT_EQ(f.queued, c.queued) << c.medium;
        EXPECT_EQ(f.readers, 1);
    }
    // Without the queue list the writer queue's length stands in.
    nlohmann::json older = status;
    older.erase("queue");
    EXPECT_EQ(figuresOf(older, "CD").queued, 9);
    // A status that is not an object offers nothing.
    EXPECT_EQ(figuresOf(nlohmann::json::array(), "CD").able, 0);
}

TEST(ServerChoice, ServerListSplitsOnCommas) {
    const std::vector<ServerAddress> list = serverList(" a , b:5000,[::1]:7");
    // An assertion that ends the test here keeps the indexing below within the list.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].text(), "a:12411");
    EXPECT_EQ(list[1].text(), "b:5000");
    // The brackets keep the colons of an IPv6 address apart from the one before the port, and host
    // holds it without them.
    EXPECT_EQ(list[2].host, "::1");
    EXPECT_EQ(list[2].port, 7);
    // One bad entry refuses the whole list: nothing at all, an empty entry in the middle or at the
    // end, or a port that is no number.
    for (const char* bad : {"", "a,,b", "a,", "a,b:x"}) {
        try {
            serverList(bad);
            // Reached only when serverList did not throw; the loop still goes on to the remaining
            // inputs.
            ADD_FAILURE() << bad;
        } catch (const ClientError& e) {
            EXPECT_EQ(e.status(), exitstatus::kUsage) << bad;
        }
    }
}

}  // namespace
