/*
 * Divides wait periods and reservation lengths by one process-wide atomic factor, which both
 * conversions read afresh on each call.
 */
#include "recording/wait_timing.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

namespace waitTiming {
namespace {

int32_t scaleFromEnvironment() {
    const char* text = std::getenv("LYRSERVER_TEST_TIME_SCALE");
    if (text == nullptr) return 1;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // Rejects empty text and trailing characters; an overflowing number saturates in strtol and
    // fails the range test.
    if (end == text || *end != 0 || value < 1 || value > 1000) return 1;
    return static_cast<int32_t>(value);
}

std::atomic<int32_t>& factor() {
    static std::atomic<int32_t> value{scaleFromEnvironment()};
    return value;
}

}  // namespace

int32_t timeScale() {
    return factor();
}

void setTimeScale(int32_t scale) {
    // Out-of-range values are clamped here, not replaced by 1, so the divisor never reaches zero.
    factor() = std::clamp(scale, 1, 1000);
}

std::chrono::milliseconds scaled(std::chrono::milliseconds period) {
    return std::max(period / timeScale(), std::chrono::milliseconds(1));
}

time_t reservationSeconds(int32_t minutes) {
    if (minutes <= 0) return 0;
    // Multiplying first keeps precision: 1 minute at factor 7 gives 60 / 7 = 8.
    return std::max<time_t>(static_cast<time_t>(minutes) * 60 / timeScale(), 1);
}

}  // namespace waitTiming
