/*
 * Reads source and device in step, one chunk at a time at equal offsets, and compares the bytes
 * the two reads have in common. When either read fails, the same chunk is read again block by
 * block, which narrows the loss to the blocks that fail. Differences and read errors do not go
 * straight to the report: each kind collects in a run that joins close neighbours, so a stretch is
 * reported only when a distant one follows or the runs are flushed. The two buffers are shared by
 * the chunk and block paths, so each comparison has to follow directly on its own reads.
 */
#include "byte_compare.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Serves both as the unit of rereading after an error and as the distance below which two faults
// join.
constexpr size_t kBlock = 2048;
constexpr size_t kChunk = 32 * kBlock;

// A stretch [start, end) of bytes with the same fault. Pieces that begin less
// than one block after the end of the stretch join it; any other piece first
// reports the stretch so far.
class FaultRun {
public:
    using Flush = std::function<void(uint64_t start, uint64_t end)>;
    explicit FaultRun(Flush flush) : flush_(std::move(flush)) {}

    void add(uint64_t start, uint64_t end) {
        // With [100, 200) open, a piece starting at 2247 still joins and one at 2248 starts a new
        // stretch. The equal bytes in a joined gap count towards the reported length.
        if (open_ && start < end_ + kBlock) {
            end_ = std::max(end_, end);
            return;
        }
        flush();
        open_ = true;
        start_ = start;
        end_ = end;
    }

    void flush() {
        // Clearing open_ makes a second flush do nothing, which matters because checkLength may
        // flush before run does.
        if (open_) flush_(start_, end_);
        open_ = false;
    }

private:
    Flush flush_;
    bool open_ = false;
    uint64_t start_ = 0;
    uint64_t end_ = 0;
};

std::string stretch(uint64_t start, uint64_t end) {
    return "at offset " + std::to_string(start) + " (" + std::to_string(end - start) + " bytes)";
}

class ByteComparison {
public:
    // The callbacks hold this and references to members, so the object must stay where it was
    // built.
    ByteComparison(const ReadOnlyFile& source, const ReadOnlyFile& device, Report& report)
        : source_(source), device_(device), report_(report),
          differences_([this](uint64_t s, uint64_t e) {
              report_.error(device_.path(), "contents differ " + stretch(s, e));
          }),
          sourceErrors_(readErrorFlush(source_, sourceErrno_)),
          deviceErrors_(readErrorFlush(device_, deviceErrno_)),
          sourceBuffer_(kChunk), deviceBuffer_(kChunk) {}

    void run(uint64_t length) {
        for (uint64_t offset = 0; offset < length; offset += kChunk) {
            // The last chunk is cut to fit: a length of 70000 gives 65536 and then 4464 bytes.
            size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, length - offset));
            if (!compareChunk(offset, want, length)) break;
            report_.compared(want);
        }
        // Reached after an early break too; without it the last open stretches would be lost.
        flushAll();
    }

private:
    void flushAll() {
        differences_.flush();
        sourceErrors_.flush();
        deviceErrors_.flush();
    }

    FaultRun::Flush readErrorFlush(const ReadOnlyFile& file, const int& error) {
        // The error number is captured by reference because it is still 0 here; readBlock sets it
        // before it adds the first stretch.
        return [this, &file, &error](uint64_t s, uint64_t e) {
            report_.error(file.path(), "read error " + stretch(s, e) + ": " + std::strerror(error));
        };
    }

    // Compares one chunk; false when the comparison has to end here.
    bool compareChunk(uint64_t offset, size_t want, uint64_t length) {
        ReadResult a = source_.readAt(offset, sourceBuffer_.data(), want);
        ReadResult b = device_.readAt(offset, deviceBuffer_.data(), want);
        if (a.error || b.error) return compareBlockwise(offset, want, length);
        compareBuffers(offset, std::min(a.bytes, b.bytes));
        return checkLength(offset, want, a.bytes, b.bytes, length);
    }

    // After a read error: every block of the chunk alone, so that only the
    // unreadable blocks are lost.
    bool compareBlockwise(uint64_t offset, size_t want, uint64_t length) {
        for (size_t done = 0; done < want; done += kBlock) {
            size_t n = std::min(kBlock, want - done);
            uint64_t at = offset + done;
            ReadResult a = readBlock(source_, at, n, sourceBuffer_, sourceErrors_, sourceErrno_);
            ReadResult b = readBlock(device_, at, n, deviceBuffer_, deviceErrors_, deviceErrno_);
            // Both sides have been read by now, so a block that fails on both is recorded for each
            // before it is skipped.
            if (a.error || b.error) continue;
            compareBuffers(at, std::min(a.bytes, b.bytes));
            if (!checkLength(at, n, a.bytes, b.bytes, length)) return false;
        }
        return true;
    }

    ReadResult readBlock(const ReadOnlyFile& file, uint64_t at, size_t n,
                         std::vector<std::byte>& buffer, FaultRun& errors, int& error) {
        ReadResult r = file.readAt(at, buffer.data(), n);
        if (r.error) {
            if (error == 0) error = r.error;
            // The whole block counts as unreadable. Failing blocks at 4096 and 6144 join into
            // [4096, 8192).
            errors.add(at, at + n);
        }
        return r;
    }

    // A short read ends the comparison; a short device is an error.
    bool checkLength(uint64_t offset, size_t want, size_t sourceBytes, size_t deviceBytes,
                     uint64_t length) {
        // If 2048 bytes are wanted and the source gives 1000, a device that also gives 1000 is no
        // error, and the comparison just ends. Flushing first puts earlier faults ahead of the
        // closing message.
        if (deviceBytes < std::min(want, sourceBytes)) {
            flushAll();
            report_.error(device_.path(), "ends at offset " + std::to_string(offset + deviceBytes) +
                                              ", before the end of the source (" +
                                              std::to_string(length) + " bytes)");
            return false;
        }
        return sourceBytes == want;
    }

    void compareBuffers(uint64_t offset, size_t n) {
        for (size_t block = 0; block < n; block += kBlock) {
            size_t end = std::min(block + kBlock, n);
            const std::byte* a = sourceBuffer_.data();
            const std::byte* b = deviceBuffer_.data();
            if (std::memcmp(a + block, b + block, end - block) == 0) continue;
            // Neither scan needs a bound, since memcmp has shown that the block holds a differing
            // byte.
            size_t first = block;
            while (a[first] == b[first]) ++first;
            size_t last = end;
            while (a[last - 1] == b[last - 1]) --last;
            // In a chunk at 65536, differences at bytes 10 and 12 give first 10 and last 13, hence
            // [65546, 65549).
            differences_.add(offset + first, offset + last);
        }
    }

    const ReadOnlyFile& source_;
    const ReadOnlyFile& device_;
    Report& report_;
    int sourceErrno_ = 0;
    int deviceErrno_ = 0;
    FaultRun differences_;
    FaultRun sourceErrors_;
    FaultRun deviceErrors_;
    std::vector<std::byte> sourceBuffer_;
    std::vector<std::byte> deviceBuffer_;
};

}  // namespace

void compareBytes(const ReadOnlyFile& source, const ReadOnlyFile& device, uint64_t length,
                  Report& report) {
    ByteComparison(source, device, report).run(length);
}
