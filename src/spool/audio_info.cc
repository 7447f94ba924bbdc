#include "spool/audio_info.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/exception.h"
#include "foundation/files.h"

namespace {

// kbit/s by [version - 1][layer - 1][bitrate index 1..14]; index 0 (free
// format) and 15 (invalid) are handled by the caller. MPEG-2 is the
// lower-sampling-frequency extension, with one table for Layers II and III.
constexpr int32_t kBitrates[2][3][15] = {
    {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    },
    {
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    },
};

// Hz by [version - 1][sampling frequency bits]; the value 11 is reserved.
constexpr int32_t kSampleRates[2][4] = {
    {44100, 48000, 32000, -1},
    {22050, 24000, 16000, -1},
};

// The layer bits of the second header byte: 11 Layer I, 10 II, 01 III, 00 reserved.
int32_t layerOf(int b) {
    const int bits = (b >> 1) & 3;
    return bits == 0 ? 0 : 4 - bits;
}

// The reserved layer has no table; it gets no bitrate, so no playing time.
int32_t bitrateOf(int32_t version, int32_t layer, int index) {
    if (layer == 0) return 0;
    if (index == 0) return 1;
    return kBitrates[version - 1][layer - 1][index];
}

int64_t sizeOf(FILE* stream) {
    struct stat status;
    if (fstat(fileno(stream), &status) != 0) return 0;
    return status.st_size;
}

// The bytes of a stream through a buffer of its own, without a lock per
// byte, ending after `limit` bytes as at the end of the file.
class ByteReader {
  public:
    ByteReader(FILE* stream, int32_t limit) : stream_(stream), left_(limit) {}
    int get() {
        if (pos_ == count_) {
            if (left_ <= 0) return EOF;
            const size_t wanted = std::min<size_t>(sizeof buffer_, static_cast<size_t>(left_));
            count_ = std::fread(buffer_, 1, wanted, stream_);
            left_ -= static_cast<int32_t>(count_);
            pos_ = 0;
            if (count_ == 0) return EOF;
        }
        return buffer_[pos_++];
    }

  private:
    FILE* stream_;
    int32_t left_;
    unsigned char buffer_[65536];
    size_t pos_ = 0;
    size_t count_ = 0;
};

int32_t le16(const unsigned char* p) {
    return p[0] | p[1] << 8;
}

int32_t le32(const unsigned char* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 |
                                static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

void readMp3Info(const char* path, Mp3Info& info) {
    InputFile file(path);
    FILE* in = file.getStream();
    auto reader = std::make_unique<ByteReader>(in, kMaxMp3Scan);
    info.headerOffset = 0;
    for (;;) {
        const int a = reader->get();
        if (a == EOF) break;
        if (a != 0xFF) {
            info.headerOffset += 1;
            continue;
        }
        const int b = reader->get();
        if (b == EOF) break;
        if (b < 0xF0) {
            info.headerOffset += 2;
            continue;
        }
        info.version = (b & 0x08) != 0 ? 1 : 2;
        info.layer = layerOf(b);
        const int c = reader->get();
        if (c == EOF) break;
        if (c >= 0xF0) {  // bitrate index 15 is invalid: no frame header here
            info.headerOffset += 3;
            continue;
        }
        info.bitrate = bitrateOf(info.version, info.layer, c >> 4);
        info.sampleRate = kSampleRates[info.version - 1][(c >> 2) & 3];
        const int d = reader->get();
        info.channels = d == EOF || (d & 0xC0) == 0xC0 ? 1 : 2;
        info.fileSize = sizeOf(in);
        info.bytesPerSecond = info.bitrate * 125;
        return;
    }
    throw Exception("is not a MP3");
}

void readWavInfo(const char* path, WavInfo& info) {
    InputFile file(path);
    unsigned char header[44];
    if (std::fread(header, 1, sizeof header, file.getStream()) != sizeof header ||
        std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0)
        throw Exception("is not a WAV");
    info.formatTag = le16(header + 20);
    if (info.formatTag != 1) throw Exception("has an invalid format");
    info.channels = le16(header + 22);
    info.sampleRate = le32(header + 24);
    info.byteRate = le32(header + 28);
    info.blockAlign = le16(header + 32);
    info.dataSize = le32(header + 40);
}

int32_t playingTime(const Mp3Info& info) {
    if (info.bytesPerSecond <= 0) return 0;
    return static_cast<int32_t>(std::min<int64_t>(info.fileSize / info.bytesPerSecond, INT32_MAX));
}

int32_t playingTime(const WavInfo& info) {
    return info.byteRate > 0 ? info.dataSize / info.byteRate : 0;
}
