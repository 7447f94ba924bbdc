// Counts of the finished jobs by kind and result and of the verify errors
// found, since start, for the metrics.
#pragma once

#include <atomic>
#include <cstdint>

// The jobs a client can ask for and how they end.
enum class JobKindCount : int32_t { blank, session, copy };
enum class JobResult : int32_t { ok, failed, cancelled };

// One process-wide set of counters, atomics only: any thread may count and read.
class JobCounters {
  public:
    static constexpr int kKinds = 3;
    static constexpr int kResults = 3;

    static JobCounters& instance();

    void count(JobKindCount kind, JobResult result) {
        jobs_[static_cast<int>(kind)][static_cast<int>(result)]++;
    }
    int64_t jobs(int kind, int result) const { return jobs_[kind][result]; }
    void addVerifyErrors(int64_t errors) { verifyErrors_ += errors; }
    int64_t verifyErrors() const { return verifyErrors_; }

    // "blank", "session", "copy"; "ok", "failed", "cancelled".
    static const char* kindName(int kind);
    static const char* resultName(int result);

  private:
    JobCounters() = default;
    std::atomic<int64_t> jobs_[kKinds][kResults] = {};
    std::atomic<int64_t> verifyErrors_{0};
};
