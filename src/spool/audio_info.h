// Readers of MP3 and WAV file headers: what the file listing needs to show a
// playing time. Pure functions over one file; safe from any thread.
#pragma once

#include <cstdint>

// What the first MPEG audio frame header of a file says.
struct Mp3Info {
    int32_t channels = 0;        // 1 for a single channel (or a file ending in the header), else 2
    int32_t sampleRate = 0;      // Hz; -1 for the reserved value
    int32_t bytesPerSecond = 0;  // bitrate * 125
    int64_t fileSize = 0;        // bytes; 0 when the file cannot be examined
    int32_t headerOffset = 0;    // bytes before the frame header
    int32_t version = 0;         // 1 MPEG-1, 2 MPEG-2
    int32_t layer = 0;           // 1, 2, 3; 0 reserved
    int32_t bitrate = 0;         // kbit/s; 1 for free format, 0 for the reserved layer
};

// The canonical 44-byte header of a WAV file.
struct WavInfo {
    int32_t formatTag = 0;  // 1 (PCM) for every file read without error
    int32_t channels = 0;
    int32_t sampleRate = 0;
    int32_t byteRate = 0;
    int32_t blockAlign = 0;
    int32_t dataSize = 0;
};

// Scans path for the first byte pair 0xFF, >= 0xF0 that starts a frame header
// with a valid bitrate index and fills info from it. Throws "Cannot open
// PATH" and "is not a MP3" (no frame header before the end of the file, or
// within its first kMaxMp3Scan bytes).
void readMp3Info(const char* path, Mp3Info& info);
// Far beyond any tag a real file has before its first frame, and a scan of a
// large file that is no MP3 ends after a moment.
inline constexpr int32_t kMaxMp3Scan = 16 * 1024 * 1024;

// Reads the first 44 bytes of path as a canonical WAV header, without looking
// for the chunk names "fmt " and "data". Throws "Cannot open PATH", "is not a
// WAV" (shorter than 44 bytes, no "RIFF" ... "WAVE") and "has an invalid
// format" (a format tag other than 1).
void readWavInfo(const char* path, WavInfo& info);

// The playing time in whole seconds: fileSize / bytesPerSecond, dataSize /
// byteRate; 0 when the divisor is not positive.
int32_t playingTime(const Mp3Info& info);
int32_t playingTime(const WavInfo& info);
