// The test setting that runs the server's waits and tool limits faster.
#pragma once

#include <chrono>
#include <cstdint>

// For tests only: the environment variable LYRSERVER_TEST_TIME_SCALE=N, read
// once at first use, divides the server's fixed periods (device waits, tool
// limits) by N (60: a minute lasts a second). Unset, or anything but a number
// from 1 to 1000, leaves the real periods. Safe to use from any thread.
namespace timeScale {

// The factor in use (1 for the real periods).
int32_t factor();
// Sets the factor for the rest of the process (unit tests), clamped to 1..1000.
void setFactor(int32_t scale);

// period, divided by the factor, at least 1 ms.
std::chrono::milliseconds scaled(std::chrono::milliseconds period);

}  // namespace timeScale
