/*
 * Applies the shared time scale factor to the device waits and to the length of a reservation.
 */
#include "recording/wait_timing.h"

#include <algorithm>

#include "foundation/time_scale.h"

namespace waitTiming {

int32_t timeScale() {
    return ::timeScale::factor();
}

void setTimeScale(int32_t scale) {
    ::timeScale::setFactor(scale);
}

std::chrono::milliseconds scaled(std::chrono::milliseconds period) {
    return ::timeScale::scaled(period);
}

time_t reservationSeconds(int32_t minutes) {
    if (minutes <= 0) return 0;
    // Widened before multiplying, and multiplied before dividing: 5 minutes at factor 60 give 5 s.
    // One minute at factor 1000 would round to 0, hence the minimum.
    return std::max<time_t>(static_cast<time_t>(minutes) * 60 / timeScale(), 1);
}

}  // namespace waitTiming
