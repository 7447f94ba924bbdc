// The decoder of a client's WebSocket frames, fed the same bytes whole and in
// pieces of varying sizes: the payload, the close code and the ping to answer
// come out the same, however the bytes arrive, and the payload is never
// longer than the input.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/websocket_frames.h"
#include "fuzz_support.h"

namespace {

struct Outcome {
    std::string payload;
    uint16_t closeCode = 0;
    bool closedByClient = false;
    std::string pings;  // every ping's payload, each with its length first
};

Outcome decodeInPieces(std::string_view bytes, std::string_view pieces, uint64_t limit) {
    WebSocketDecoder decoder(limit);
    Outcome out;
    std::vector<char> buffer;
    size_t pos = 0;
    for (size_t n = 0; pos < bytes.size(); n++) {
        const size_t piece =
            pieces.empty() ? bytes.size()
                           : static_cast<unsigned char>(pieces[n % pieces.size()]) + 1;
        const size_t length = std::min(piece, bytes.size() - pos);
        buffer.assign(bytes.data() + pos, bytes.data() + pos + length);
        const size_t produced = decoder.decode(buffer.data(), length);
        if (produced > length) std::abort();
        out.payload.append(buffer.data(), produced);
        if (std::optional<std::string> ping = decoder.takePing()) {
            out.pings += static_cast<char>(ping->size());
            out.pings += *ping;
        }
        pos += length;
    }
    out.closeCode = decoder.closeCode();
    out.closedByClient = decoder.closedByClient();
    return out;
}

}  // namespace

// The input: a byte for the message limit, a length byte, that many bytes of
// piece sizes, and the client's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const uint64_t limit = uint64_t{static_cast<unsigned char>(all[0])} * 64;
    const size_t n = std::min<size_t>(static_cast<unsigned char>(all[1]) % 32, size - 2);
    const std::string_view pieces = all.substr(2, n);
    const std::string_view bytes = all.substr(2 + n);

    // Whole, one ping per decode at most is seen: compare byte by byte then.
    const Outcome bytewise = decodeInPieces(bytes, std::string_view("\0", 1), limit);
    const Outcome split = decodeInPieces(bytes, pieces.empty() ? std::string_view("\0", 1) : pieces,
                                         limit);
    if (split.payload.size() > bytes.size()) std::abort();
    if (bytewise.closeCode != split.closeCode || bytewise.closedByClient != split.closedByClient)
        std::abort();
    if (bytewise.payload != split.payload) std::abort();
    // A piece may hold several pings, of which the last is answered.
    if (split.pings.size() > bytewise.pings.size()) std::abort();
    return 0;
}
