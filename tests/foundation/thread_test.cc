#include "foundation/thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace {

// Reports the thread its run() ran on, and its own destruction.
class Probe : public Thread {
  public:
    Probe(std::promise<std::thread::id>& ran, std::promise<void>& deleted)
        : ran_(ran), deleted_(deleted) {}
    ~Probe() override { deleted_.set_value(); }
    void run() override { ran_.set_value(std::this_thread::get_id()); }

  private:
    std::promise<std::thread::id>& ran_;
    std::promise<void>& deleted_;
};

// The child of the failure test: exits 0 when start() failed and left the
// object alone.
[[noreturn]] void startWithoutAddressSpace() {
    std::promise<std::thread::id> ran;
    std::promise<void> deleted;
    std::future<void> gone = deleted.get_future();
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    rlimit limit = {used + (1 << 20), RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &limit);
    Probe* probe = new Probe(ran, deleted);
    bool started = probe->start();
    bool kept = gone.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    if (!started) delete probe;
    _exit(!started && kept ? 0 : 1);
}

}  // namespace

TEST(Thread, RunsInItsOwnThreadAndDeletesItself) {
    std::promise<std::thread::id> ran;
    std::promise<void> deleted;
    std::future<std::thread::id> ranOn = ran.get_future();
    std::future<void> gone = deleted.get_future();
    ASSERT_TRUE((new Probe(ran, deleted))->start());
    ASSERT_EQ(ranOn.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(ranOn.get(), std::this_thread::get_id());
    EXPECT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// With the address space limited to what the process already uses, no stack
// can be had for a new thread: start() says so and the object stays the
// caller's. Runs in a child process, which exits 0 when all went as expected.
TEST(Thread, StartReportsAFailureAndKeepsTheObject) {
    if (kSanitized) GTEST_SKIP() << "sanitizers reserve the address space themselves";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(startWithoutAddressSpace(), ::testing::ExitedWithCode(0), "");
}
