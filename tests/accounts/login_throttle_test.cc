// The delays of repeated failed logins: growth, bound, forgetting, and the
// bounded table of peers.
#include "protocol/login_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

// The test passes the time in as a value, so it checks long delays without sleeping.
TEST(LoginThrottle, DelaysGrowPerPeerUpToTheirBoundAndAreForgotten) {
    LoginThrottle throttle;
    const Clock::time_point t0 = Clock::now();
    // The first failure costs nothing. From 200 ms the delay doubles up to 1600 ms; the next step
    // would be 3200 ms and is held at 3000 ms.
    const std::chrono::milliseconds expected[] = {0ms, 200ms, 400ms, 800ms, 1600ms, 3000ms, 3000ms};
    Clock::time_point now = t0;
    for (std::chrono::milliseconds delay : expected) {
        EXPECT_EQ(throttle.failed("10.0.0.1", now), delay);
        now += 1s;
    }
    EXPECT_EQ(throttle.failed("10.0.0.2", now), 0ms) << "another peer";
    EXPECT_EQ(throttle.failed("10.0.0.1", now + LoginThrottle::kForget + 1s), 0ms)
        << "a quiet while forgets";
    EXPECT_EQ(throttle.failed("10.0.0.2", now + 1s), 200ms);
    throttle.succeeded("10.0.0.2");
    EXPECT_EQ(throttle.failed("10.0.0.2", now + 2s), 0ms) << "a login forgets";
}

// The peers fail one millisecond apart, which gives the table a clear order of age with peer0 as
// the oldest.
TEST(LoginThrottle, AFullTableMakesRoomForANewPeer) {
    LoginThrottle throttle;
    const Clock::time_point t0 = Clock::now();
    for (size_t i = 0; i < LoginThrottle::kMaxPeers; i++)
        throttle.failed("peer" + std::to_string(i), t0 + std::chrono::milliseconds(i));
    EXPECT_EQ(throttle.failed("peer0", t0 + 10s), 200ms) << "refreshed: peer1 is the oldest now";
    EXPECT_EQ(throttle.failed("new", t0 + 10s), 0ms);
    EXPECT_EQ(throttle.failed("new", t0 + 11s), 200ms) << "the new peer is kept";
    EXPECT_EQ(throttle.failed("peer1", t0 + 12s), 0ms) << "the oldest made room";
    EXPECT_EQ(throttle.failed("peer0", t0 + 12s), 400ms) << "a recent peer is kept";
    // Peers forgotten by time go before the oldest one still remembered.
    EXPECT_EQ(throttle.failed("late", t0 + LoginThrottle::kForget + 1s), 0ms);
    // This is the fourth failure of peer0, after 0, 200 and 400 ms. Its last one was at 12 s, so
    // it has been quiet for ten seconds less than kForget and is still remembered.
    EXPECT_EQ(throttle.failed("peer0", t0 + LoginThrottle::kForget + 2s), 800ms);
}

}  // namespace
