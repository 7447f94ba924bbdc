/*
 * Turns the events of a comparison into output lines that all pass through line(), and keeps the
 * totals behind the progress and closing lines.
 */
#include "report.h"

#include <cstdio>
#include <string>

namespace {
constexpr uint64_t kMB = 1024 * 1024;
}

Report::Report() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

void Report::compared(uint64_t bytes) {
    bytes_ += bytes;
    // A step from 900000 to 3200000 bytes prints only "3 MB compared"; the values between are
    // skipped.
    if (bytes_ / kMB > reportedMB_) {
        reportedMB_ = bytes_ / kMB;
        line(std::to_string(reportedMB_) + " MB compared");
    }
}

void Report::error(std::string_view name, std::string_view what) {
    ++errors_;
    line(std::string("error: ").append(name).append(": ").append(what));
}

void Report::note(std::string_view text) {
    line(std::string("Duveroror: ").append(text));
}

void Report::finish() {
    line(std::to_string(bytes_ / kMB) + " MB compared, " + std::to_string(errors_) + " errors");
}

void Report::line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
