// The argument decoder of command lines and the name forms of replies: no
// decoded text grows, and each encoding decodes back to its text.
#include <cstring>
#include <string>

#include "common/wire_text.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (int32_t protocol : {1, 3, 4, 5}) {
        char argument[2048];
        fuzz::copyCut(data, size, argument);
        const size_t before = std::strlen(argument);
        decodeArgument(argument, protocol);
        if (std::strlen(argument) > before) std::abort();
    }
    // Names and arguments are C strings: the round trips hold for texts
    // without a 0 byte.
    if (text.find('\0') == std::string::npos) {
        if (decodeReplyName(encodeReplyName(text)) != text) std::abort();
        std::string encoded = encodeArgument(text);
        if (encoded.size() < 2048) {
            char argument[2048];
            fuzz::copyCut(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size(),
                          argument);
            decodeArgument(argument, 4);
            if (text != argument) std::abort();
        }
    }
    return 0;
}
