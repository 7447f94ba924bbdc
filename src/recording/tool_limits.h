// The limits of the jobs' short tool runs, in real time; waitTiming::scaled
// gives the limit in force (shorter under the test time scale).
#pragma once

#include <chrono>

namespace toolLimits {

// A device command on a drive: the medium probe (cdrecord -inq -V), -eject,
// -load, -atip, -toc, -msinfo; also rtboost. A drive spinning a disc up
// answers within seconds; one that has not ended after this has hung.
constexpr std::chrono::seconds kDeviceCommand{180};

// The verify tool between two of its progress lines: it reads the disc MB by
// MB, so a pause as long as the DVD tools' silence limit means it has hung.
constexpr std::chrono::seconds kVerifySilence{120};

// A blank may take this long beyond twice the time it is expected to take.
constexpr std::chrono::seconds kBlankMargin{600};

}  // namespace toolLimits
