// What the benchmarks compute from their measurements: medians, and the CPU
// time a process has used.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

// Seconds from start until now.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The middle value (the mean of the two middle ones for an even count); 0
// for none.
inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// CPU seconds (user and system) of a process so far, from /proc/PID/stat:
// its own, all threads, and those of its children it has reaped. Zeros when
// the process cannot be read.
struct CpuTimes {
    double own = 0;
    double reapedChildren = 0;
};

inline CpuTimes cpuTimes(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return {};
    // Fields 14 to 17 (utime, stime, cutime, cstime), counted from the state,
    // field 3, that follows the command name.
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string word; f.size() < 15 && fields >> word;) f.push_back(word);
    if (f.size() < 15) return {};
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return {(std::stod(f[11]) + std::stod(f[12])) / tick,
            (std::stod(f[13]) + std::stod(f[14])) / tick};
}
