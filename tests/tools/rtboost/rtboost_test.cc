// Runs the real rtboost on real processes.

#include "run_tool.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <string>
#include <vector>

using namespace tooltest;
using Args = std::vector<std::string>;

namespace {

// Runs the built rtboost binary through runTool and compares its exit status and error text with
// exact expectations. Bad arguments have to give status 2, and a request that cannot be carried
// out status 1. The last test starts a child and asks the kernel for its policy, so the tool's
// report is checked against the real outcome.
const std::string kRtboost = std::string(LYR_TOOL_BIN) + "/rtboost";
const std::string kUsage = "usage: rtboost PID RR PRIORITY\n";

// A `sleep` child, killed and reaped when the object goes.
class SleepingChild {
public:
    SleepingChild() : pid_(::fork()) {
        if (pid_ == 0) {
            char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
            ::execvp(argv[0], argv);
            ::_exit(127);
        }
    }
    ~SleepingChild() {
        ::kill(pid_, SIGKILL);
        waitStatus(pid_);
    }
    // A copy would kill and reap the same pid a second time, when the number may already belong to
    // another process.
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

ToolRun rtboost(Args args) {
    args.insert(args.begin(), kRtboost);
    return runTool(args);
}

TEST(RtboostTest, RefusesBadArgumentsWithTheUsageText) {
    struct Case {
        Args args;
        std::string err;
    };
    // A wrong argument count gives the usage text alone. The rows with three arguments have one
    // bad argument, which the message must quote. 0 and 100 lie just outside the range 1 to 99.
    const Case cases[] = {
        {{}, kUsage},
        {{"1", "RR"}, kUsage},
        {{"1", "RR", "5", "6"}, kUsage},
        {{"abc", "RR", "5"}, "rtboost: bad process id: abc\n" + kUsage},
        {{"12x", "RR", "5"}, "rtboost: bad process id: 12x\n" + kUsage},
        {{"0", "RR", "5"}, "rtboost: bad process id: 0\n" + kUsage},
        {{"-3", "RR", "5"}, "rtboost: bad process id: -3\n" + kUsage},
        {{"1", "FIFO", "5"}, "rtboost: the policy must be RR, not FIFO\n" + kUsage},
        {{"1", "rr", "5"}, "rtboost: the policy must be RR, not rr\n" + kUsage},
        {{"1", "RR", "x"}, "rtboost: the priority must be a number from 1 to 99: x\n" + kUsage},
        {{"1", "RR", "0"}, "rtboost: the priority must be a number from 1 to 99: 0\n" + kUsage},
        {{"1", "RR", "100"}, "rtboost: the priority must be a number from 1 to 99: 100\n" + kUsage},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += " [" + a + "]";
        SCOPED_TRACE("rtboost" + shown);
        ToolRun run = rtboost(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
}

TEST(RtboostTest, FailsForAProcessThatIsGone) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    // Until it is reaped, an exited child still holds its pid and the kernel would find it.
    waitStatus(pid);

    ToolRun run = rtboost({std::to_string(pid), "RR", "97"});

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "rtboost: cannot set SCHED_RR with priority 97 for process " +
                           std::to_string(pid) + ": No such process\n");
}

// Whether the kernel lets this account use real-time policies depends on the
// machine; either way the exit status has to tell the truth.
TEST(RtboostTest, ExitStatusAgreesWithThePolicyTheProcessGot) {
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);

    ToolRun run = rtboost({std::to_string(child.pid()), "RR", "97"});

    // The policy survives exec, so the answer holds even if the child has not become `sleep` yet.
    int policy = sched_getscheduler(child.pid());
    sched_param param{};
    ASSERT_EQ(sched_getparam(child.pid(), &param), 0);
    if (run.status == 0) {
        EXPECT_EQ(policy, SCHED_RR);
        EXPECT_EQ(param.sched_priority, 97);
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(policy, SCHED_RR);
        // The reason after the colon depends on the machine, so the text is compared up to there;
        // rfind from position 0 matches at the start alone.
        std::string expected = "rtboost: cannot set SCHED_RR with priority 97 for process " +
                               std::to_string(child.pid()) + ": ";
        EXPECT_EQ(run.err.rfind(expected, 0), 0u) << run.err;
    }
}

}  // namespace
