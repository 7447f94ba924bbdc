// Test helper: the bytes of a WAV file, for audio tracks.
#pragma once

#include <cstdint>
#include <string>

// A 16-bit stereo 44100 Hz WAV file whose data chunk holds `bytes` bytes,
// every one of them `sample`.
inline std::string wavData(uint32_t bytes, char sample = 0) {
    auto le32 = [](uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                           static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    };
    std::string header = "RIFF" + le32(36 + bytes) + "WAVEfmt " + le32(16);
    header += std::string("\x01\x00\x02\x00", 4) + le32(44100) + le32(44100 * 4);
    header += std::string("\x04\x00\x10\x00", 4) + "data" + le32(bytes);
    return header + std::string(bytes, sample);
}
