// The interpreters of cdrecord's and cdrdao's output, line by line over a
// whole run, as the jobs feed them.
#include <string>

#include "config/config.h"
#include "foundation/exception.h"
#include "fuzz_support.h"
#include "recording/cdrdao.h"
#include "recording/cdrecord.h"
#include "recording/disc_info.h"
#include "recording/tool_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::useScratchConfig();
    const std::string text(reinterpret_cast<const char*>(data), size);
    DiscInfo cdrecordInfo;
    DiscInfo cdrdaoInfo;
    Cdrecord cdrecord(*Config::current(), 0, &cdrecordInfo);
    Cdrdao cdrdao(*Config::current(), &cdrdaoInfo);
    bool cdrecordStopped = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, std::min<size_t>(end - start, 1023));
        start = end + 1;
        (void)parseCdrecordLine(line.c_str());
        (void)parseCdrdaoLine(line.c_str());
        try {
            if (!cdrecordStopped) cdrecord.interpret(line.c_str());
        } catch (const Exception&) {
            cdrecordStopped = true;  // a job ends the run here
        }
        try {
            cdrdao.interpret(line.c_str());
        } catch (const Exception&) {
        }
    }
    int32_t done = 0;
    int32_t total = 0;
    cdrecord.getProgress(done, total);
    (void)cdrecord.errorMessage();
    return 0;
}
