/*
 * Points the process-wide log at a private mkdtemp directory, lets a test read the log file back,
 * and closes the log before its directory is removed.
 */
#include "support/log_capture.h"

#include <filesystem>

#include "foundation/log.h"
#include "support/temp_dir.h"

LogCapture::LogCapture(int logLevel, const std::string& debug) {
    std::string pattern = (std::filesystem::temp_directory_path() / "lyrlog-XXXXXX").string();
    if (mkdtemp(pattern.data())) dir_ = pattern;
    Log::configure(logLevel, debug);
    Log::open(false, dir_.c_str());
}

LogCapture::~LogCapture() {
    Log::close();
    Log::configure(1, "");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string LogCapture::text() const { return TempDir::read(path()); }
