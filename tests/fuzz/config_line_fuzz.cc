// The line splitting of the configuration file, and the device lists it holds.
#include <cstring>

#include "config/config.h"
#include "foundation/exception.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::useScratchConfig();
    char line[Config::kLineSize];
    char key[Config::kLineSize];
    char value[Config::kLineSize];
    fuzz::copyCut(data, size, line);
    Config::splitLine(line, key, value);
    // Both parts come out of the line, so neither may be longer than it.
    if (std::strlen(key) > std::strlen(line) || std::strlen(value) > std::strlen(line))
        std::abort();
    String devices[Config::kMaxDevices];
    int32_t count = 0;
    try {
        Config::parseDeviceList(value, devices, count);
    } catch (const Exception&) {
    }
    // Checked after a refused list too: the exception is swallowed above, and the count left
    // behind must still fit the devices array.
    if (count < 0 || count > Config::kMaxDevices) std::abort();
    return 0;
}
