#include "daemon/parked_threads.h"

#include <condition_variable>
#include <deque>

#include "foundation/mutex.h"

namespace {

Mutex mutex;
std::condition_variable_any handed;
// Parked threads, and the connections handed over that no parked thread has
// taken yet; there are never more of these than parked threads.
int parked GUARDED_BY(mutex) = 0;
std::deque<std::unique_ptr<Socket>> waiting GUARDED_BY(mutex);

}  // namespace

std::unique_ptr<Socket> ParkedThreads::handOver(std::unique_ptr<Socket> socket) {
    {
        MutexLock lock(mutex);
        if (parked <= static_cast<int>(waiting.size())) return socket;
        waiting.push_back(std::move(socket));
    }
    handed.notify_one();
    return nullptr;
}

std::unique_ptr<Socket> ParkedThreads::park() {
    MutexLock lock(mutex);
    if (parked >= kMaxParked) return nullptr;
    parked++;
    const auto deadline = std::chrono::steady_clock::now() + kParkTime;
    while (waiting.empty())
        if (handed.wait_until(mutex, deadline) == std::cv_status::timeout) break;
    parked--;
    if (waiting.empty()) return nullptr;
    std::unique_ptr<Socket> socket = std::move(waiting.front());
    waiting.pop_front();
    return socket;
}
