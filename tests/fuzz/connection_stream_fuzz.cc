// A connection's byte stream, read the way the command loop, the uploads and
// the page server read it, over a transport that hands out the bytes in
// pieces of varying sizes: every byte comes out once and in order, whatever
// mix of lines, exact reads, skips and peeks takes it, and no line is longer
// than its buffer.
#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/connection_stream.h"
#include "foundation/transport.h"
#include "fuzz_support.h"

namespace {

// The input in pieces: the n-th read takes at most pieces[n % count] + 1 bytes.
class PieceTransport final : public Transport {
  public:
    PieceTransport(std::string_view bytes, std::string_view pieces)
        : bytes_(bytes), pieces_(pieces) {}
    ssize_t read(void* buffer, size_t length) override {
        size_t piece = pieces_.empty()
                           ? length
                           : static_cast<unsigned char>(pieces_[reads_++ % pieces_.size()]) + 1;
        size_t n = std::min({length, piece, bytes_.size() - pos_});
        std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const void*, size_t length) override { return static_cast<ssize_t>(length); }
    int waitReadable(int) override { return 1; }
    int waitWritable(int) override { return 1; }
    int fd() const override { return -1; }
    int rawFd() const override { return -1; }

  private:
    std::string_view bytes_;
    std::string_view pieces_;
    size_t pos_ = 0;
    size_t reads_ = 0;
};

}  // namespace

// The input: a length byte, that many bytes of read sizes, that many of
// operations, and the stream's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const size_t n =
        all.empty() ? 0 : std::min<size_t>(static_cast<unsigned char>(all[0]) % 32, (size - 1) / 2);
    const std::string_view pieces = all.substr(std::min<size_t>(1, size), n);
    const std::string_view ops = all.substr(std::min(size, 1 + n), n);
    const std::string_view bytes = all.substr(std::min(size, 1 + 2 * n));

    PieceTransport transport(bytes, pieces);
    ConnectionStream stream(transport, 64);
    std::string out;
    for (size_t step = 0; out.size() < bytes.size(); step++) {
        const unsigned op = ops.empty() ? 0 : static_cast<unsigned char>(ops[step % ops.size()]);
        const size_t amount = op >> 2;
        const size_t before = out.size();
        switch (op & 3) {
            case 0: {
                char line[1024];
                const int length = stream.readLine(line, sizeof line);
                if (length < 0) std::abort();
                if (length >= static_cast<int>(sizeof line) || line[length] != 0) std::abort();
                const char* feed = static_cast<const char*>(std::memchr(line, '\n', length));
                if (feed != nullptr && feed != line + length - 1) std::abort();
                out.append(line, length);
                break;
            }
            case 1: {
                std::string piece(amount, '\0');
                piece.resize(stream.read(piece.data(), amount));
                out += piece;
                break;
            }
            case 2: {
                const size_t at = out.size();
                const int64_t skipped = stream.skip(static_cast<int64_t>(amount));
                if (skipped < 0 || at + skipped > bytes.size()) std::abort();
                out.append(bytes.substr(at, skipped));
                break;
            }
            default: {
                const int c = stream.peek();
                if (c < 0 || c != stream.read()) std::abort();
                out += static_cast<char>(c);
            }
        }
        if (out.size() > before) continue;
        // Only a read or skip of nothing may take nothing before the end;
        // then one byte is taken, so that every script ends.
        if (amount > 0 || (op & 3) == 0 || (op & 3) == 3) std::abort();
        const int c = stream.read();
        if (c < 0) std::abort();
        out += static_cast<char>(c);
    }
    if (out != bytes || stream.read() != -1) std::abort();
    return 0;
}
