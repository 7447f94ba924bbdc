// The periods of the device waits, and the test setting that shortens them.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

// The waits for a device and for a medium poll and sleep for fixed periods
// (1 s steps in a queue, 5 s for a medium, 1 s and 2 s between probes of a
// drive) and a reservation lasts waitForCD minutes. For tests only: the
// environment variable LYRSERVER_TEST_TIME_SCALE=N, read once at the first
// wait, runs every one of these N times faster (60: a minute lasts a second).
// Unset, or anything but a number from 1 to 1000, leaves the real periods.
// The factor is that of foundation/time_scale.h, shared with the tool limits.
namespace waitTiming {

// The factor in use (1 for the real periods).
int32_t timeScale();
// Sets the factor for the rest of the process (unit tests).
void setTimeScale(int32_t scale);

// period, divided by the factor, at least 1 ms.
std::chrono::milliseconds scaled(std::chrono::milliseconds period);
// Seconds from now to the end of a reservation of `minutes`, divided by the
// factor; at least 1 for a positive number of minutes.
time_t reservationSeconds(int32_t minutes);

}  // namespace waitTiming
