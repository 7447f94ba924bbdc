/*
 * Defines the process-wide connection counters and the configuration error flag with their
 * starting values.
 */
#include "protocol/connection_counters.h"

std::atomic<int32_t> ConnectionCounters::open{0};
std::atomic<int32_t> ConnectionCounters::nextNumber{1};
std::atomic<bool> ConnectionCounters::configError{false};
