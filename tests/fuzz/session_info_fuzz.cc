// The reader of a session's info file, whatever a crash or a person left in it.
#include <fstream>

#include "foundation/exception.h"
#include "fuzz_support.h"
#include "spool/session_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::useScratchConfig();
    const std::string dir = fuzz::scratchDir() + "/session";
    static const bool made = std::filesystem::create_directories(dir);
    (void)made;
    {
        std::ofstream out(dir + "/" + kSessionInfoFile, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        (void)readSessionInfo(dir);
        (void)readSessionSizeKB(dir);
    } catch (const Exception&) {
    }
    return 0;
}
