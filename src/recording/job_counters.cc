/*
 * Creates the one counter set on first use and names kinds and results from tables in enum order;
 * an index out of range gives "".
 */
#include "recording/job_counters.h"

JobCounters& JobCounters::instance() {
    static JobCounters counters;
    return counters;
}

const char* JobCounters::kindName(int kind) {
    static constexpr const char* kNames[kKinds] = {"blank", "session", "copy"};
    return kind >= 0 && kind < kKinds ? kNames[kind] : "";
}

const char* JobCounters::resultName(int result) {
    static constexpr const char* kNames[kResults] = {"ok", "failed", "cancelled"};
    return result >= 0 && result < kResults ? kNames[result] : "";
}
