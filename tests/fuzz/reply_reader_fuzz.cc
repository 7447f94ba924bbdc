// The client's reader of server replies: the bytes split into lines in
// pieces of the size the first byte gives, each line taken as the greeting,
// a final reply and a job's progress line, shown on a plain and on a drawn
// display. A line beyond the limit must end the reading with ClientError; no
// line may be longer, and nothing shown may hold a control code.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/display.h"
#include "client/exit_status.h"
#include "client/job.h"
#include "client/reply_reader.h"
#include "fuzz_support.h"

namespace {

// Every line of the plain display's output must be shown as it stands.
void checkShown(const std::string& out) {
    size_t start = 0;
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = out.substr(start, end - start);
        if (printable(line) != line) std::abort();
        for (size_t i = 0; i < line.size(); i++) {
            const auto byte = static_cast<unsigned char>(line[i]);
            const auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
            if (byte < 32 || byte == 0x7F || (byte == 0xC2 && next >= 0x80 && next < 0xA0))
                std::abort();
        }
    }
    if (start != out.size()) std::abort();  // the plain display ends every line
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 64 * 128;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    size--;

    char* buffer = nullptr;
    size_t length = 0;
    std::FILE* plainOut = open_memstream(&buffer, &length);
    std::FILE* drawnOut = std::fopen("/dev/null", "w");
    {
        Display plain(plainOut, false), drawn(drawnOut, true);
        JobView plainView(plain, true), drawnView(drawn, false);
        Greeting greeting;
        ReplyLines lines;
        std::string line;
        try {
            for (size_t at = 0; at < size; at += piece) {
                lines.add(bytes + at, std::min(piece, size - at));
                while (lines.next(line)) {
                    if (line.size() > ReplyLines::kMaxLine || line.find('\n') != std::string::npos)
                        std::abort();
                    if (std::optional<FinalReply> reply = finalReply(line)) {
                        plain.line(reply->line());
                        continue;
                    }
                    if (std::optional<std::string> info = greeting.take(line)) plain.line(*info);
                    plainView.onLine(line);
                    drawnView.onLine(line);
                }
            }
        } catch (const ClientError& e) {
            if (e.status() != exitstatus::kConnection) std::abort();
        }
        if (greeting.hints.size() > Greeting::kMaxHints) std::abort();
        plain.endProgress();
        drawn.endProgress();
    }
    std::fclose(plainOut);
    std::fclose(drawnOut);
    checkShown(std::string(buffer, length));
    std::free(buffer);
    return 0;
}
