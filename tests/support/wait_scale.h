// Test helper: the limits of the tests' waits, longer on a slow build.
#pragma once

#include <chrono>

// The factor of the harness's waits (the limits of readLine, waitForLog,
// start and the like): LYRSERVER_TEST_WAIT_SCALE when it is set, otherwise 4 in
// a sanitizer build, which runs 3 to 10 times slower, and 1 in any other.
double testWaitScale();
// A wait of the harness multiplied by testWaitScale().
std::chrono::milliseconds scaledWait(std::chrono::milliseconds wait);
