// The interpreters of cdrecord's and cdrdao's output, line by line over a
// whole run, as the jobs feed them, and the readers of the drive reports
// that detection learns a writer's media from.
#include <cstdlib>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/writer_media.h"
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
    std::optional<uint32_t> capabilities;
    std::optional<uint32_t> profiles;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, std::min<size_t>(end - start, 1023));
        start = end + 1;
        (void)parseCdrecordLine(line.c_str());
        (void)parseCdrdaoLine(line.c_str());
        bool writes = false;
        if (const uint32_t medium = capabilityLine(line, writes))
            capabilities = capabilities.value_or(0) | (writes ? medium : 0);
        if (const std::optional<uint32_t> medium = profileLine(line))
            profiles = profiles.value_or(0) | *medium;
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
    // What the reports name is all a writer is taken to write.
    const uint32_t media = writerMediaOf(capabilities, profiles, text.substr(0, 64));
    if (capabilities && profiles && (media & ~(*capabilities | *profiles)) != 0) std::abort();
    return 0;
}
