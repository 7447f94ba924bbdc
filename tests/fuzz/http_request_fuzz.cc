// The HTTP request parser on any bytes a browser might send.
#include "foundation/connection_stream.h"
#include "foundation/exception.h"
#include "fuzz_support.h"
#include "web/http_request.h"

// Feeds the input to the request parser through the descriptor of a memory file, so that it
// arrives over a transport; an Exception counts as a refusal, and whatever else escapes ends the
// run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::MemoryFile file(std::string_view(reinterpret_cast<const char*>(data), size));
    DescriptorTransport transport(file.fd());
    ConnectionStream in(transport, 1024);
    try {
        HTTPRequest request(in);
        (void)request.isGetOrHead();
        (void)request.acceptLanguage.locales();
    } catch (const Exception&) {
    }
    return 0;
}
