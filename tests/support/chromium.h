// Headless Chromium for the browser tests: runs it on a page and hands back
// what it printed (the DOM with --dump-dom).
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace lyrtest {

inline constexpr const char* kChromium = "/usr/bin/chromium";

struct BrowserRun {
    int status = -1;  // exit status, or -1 when it had to be killed
    std::string out;
    std::string err;
};

// Runs Chromium headless with a fresh profile below dir, with the extra
// arguments (--dump-dom URL, --screenshot=PATH URL); kills its process group
// after 60 s. --no-sandbox only when running as root.
BrowserRun runChromium(const TempDir& dir, const std::vector<std::string>& extra);

}  // namespace lyrtest
