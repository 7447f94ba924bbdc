/*
 * Divides waiting periods by one process-wide atomic factor, which starts from the environment and
 * which setFactor() can replace while other threads read it.
 */
#include "foundation/time_scale.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace timeScale {
namespace {

int32_t scaleFromEnvironment() {
    const char* text = std::getenv("LYRSERVER_TEST_TIME_SCALE");
    if (text == nullptr) return 1;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // Empty text and trailing characters count as invalid, so "60s" gives 1, not 60.
    if (end == text || *end != 0 || value < 1 || value > 1000) return 1;
    return static_cast<int32_t>(value);
}

std::atomic<int32_t>& value() {
    static std::atomic<int32_t> current{scaleFromEnvironment()};
    return current;
}

}  // namespace

int32_t factor() {
    return value();
}

void setFactor(int32_t scale) {
    value() = std::clamp(scale, 1, 1000);
}

std::chrono::milliseconds scaled(std::chrono::milliseconds period) {
    // Integer division truncates: 30 ms at factor 60 gives 0, raised here to 1 ms.
    return std::max(period / factor(), std::chrono::milliseconds(1));
}

}  // namespace timeScale
