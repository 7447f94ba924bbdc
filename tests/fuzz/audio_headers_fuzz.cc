// The MP3 and WAV header readers on any file a client may upload or export.
#include "foundation/exception.h"
#include "fuzz_support.h"
#include "spool/audio_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::MemoryFile file(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string path = file.path();
    try {
        Mp3Info info;
        readMp3Info(path.c_str(), info);
        if (info.headerOffset < 0 || info.fileSize != static_cast<int64_t>(size)) std::abort();
        (void)playingTime(info);
    } catch (const Exception&) {
    }
    try {
        WavInfo info;
        readWavInfo(path.c_str(), info);
        (void)playingTime(info);
    } catch (const Exception&) {
    }
    return 0;
}
