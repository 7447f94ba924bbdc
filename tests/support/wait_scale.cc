/*
 * Works out one wait factor on first use and keeps it for the whole process, so later changes to
 * the environment have no effect.
 */
#include "support/wait_scale.h"

#include <cstdlib>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kDefaultScale = 4;
#else
constexpr double kDefaultScale = 1;
#endif

}  // namespace

double testWaitScale() {
    static const double scale = [] {
        const char* text = std::getenv("LYRSERVER_TEST_WAIT_SCALE");
        double value = text ? std::strtod(text, nullptr) : 0;
        // Text without a number parses as 0 and, like a negative value, gives the default.
        return value > 0 ? value : kDefaultScale;
    }();
    return scale;
}

std::chrono::milliseconds scaledWait(std::chrono::milliseconds wait) {
    return std::chrono::milliseconds(
        static_cast<long long>(static_cast<double>(wait.count()) * testWaitScale()));
}
