// The MP3 and WAV header readers on files made by sox and lame, and on small
// hand-made files where one byte shows the fault.
#include "spool/audio_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "foundation/exception.h"
#include "spool_audio/audio_fixtures.h"
#include "support/temp_dir.h"

namespace {

using audiofixtures::makeLowRateMp3;
using audiofixtures::makeStereoMp3;
using audiofixtures::makeWav;

// The message the reader throws, or "" when it succeeds.
template <typename Info, typename Reader>
std::string errorOf(Reader reader, const std::string& path) {
    // Info appears in no parameter, so callers name it explicitly while Reader is deduced. Only
    // Exception is caught here: anything else thrown by the reader escapes and fails the test
    // instead of being compared as a message.
    Info info;
    try {
        reader(path.c_str(), info);
    } catch (const Exception& e) {
        return e.getMessage().cString();
    }
    return "";
}

std::string mp3Error(const std::string& path) {
    return errorOf<Mp3Info>(readMp3Info, path);
}
std::string wavError(const std::string& path) {
    return errorOf<WavInfo>(readWavInfo, path);
}

// Taking int lets callers write values such as 0xFF without a narrowing error where char is
// signed. Appending one char at a time also keeps zero bytes, at which a string built from a
// literal would end.
std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (int v : values) text += static_cast<char>(v);
    return text;
}

// GoogleTest constructs the fixture anew for each test, so the tests do not share a TempDir
// object.
class AudioInfo : public ::testing::Test {
  protected:
    TempDir dir;
};

TEST_F(AudioInfo, RealWavFilesGiveTheirHeaderAndPlayingTime) {
    struct Case {
        int seconds, rate, channels;
    };
    // The two cases differ in length, rate and channels, so a reader that mixes up fields is
    // noticed. For the second, the byte rate is 44100 * 2 * 2 = 176400 and the data size 352800,
    // which gives 2 seconds.
    for (const Case& c : {Case{3, 8000, 1}, Case{2, 44100, 2}}) {
        const std::string path = dir.file("tone" + std::to_string(c.rate) + ".wav");
        ASSERT_TRUE(makeWav(path, c.seconds, c.rate, c.channels));
        WavInfo info;
        readWavInfo(path.c_str(), info);
        SCOPED_TRACE(path);
        EXPECT_EQ(info.formatTag, 1);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.sampleRate, c.rate);
        EXPECT_EQ(info.byteRate, c.rate * 2 * c.channels);
        EXPECT_EQ(info.blockAlign, 2 * c.channels);
        EXPECT_EQ(info.dataSize, c.seconds * c.rate * 2 * c.channels);
        EXPECT_EQ(playingTime(info), c.seconds);
    }
}

TEST_F(AudioInfo, WavHeaderFaults) {
    const std::string real = dir.file("real.wav");
    ASSERT_TRUE(makeWav(real, 1));
    // The 44 bytes are the whole header sox writes before the samples. The cases below spoil one
    // part of it at a time: cutting at 40 drops the data size field, and the "AVI " case keeps the
    // first 8 bytes and replaces only the form type at offset 8.
    const std::string header = TempDir::read(real).substr(0, 44);
    const std::string floats = dir.file("float.wav");
    ASSERT_TRUE(makeWav(floats, 1, 8000, 1, "floating-point"));
    const std::pair<std::string, std::string> cases[] = {
        {dir.file("missing.wav"), "Cannot open " + dir.file("missing.wav")},
        {dir.write("empty.wav", ""), "is not a WAV"},
        {dir.write("short.wav", header.substr(0, 40)), "is not a WAV"},
        {dir.write("rifx.wav", "RIFX" + header.substr(4)), "is not a WAV"},
        {dir.write("avi.wav", header.substr(0, 8) + "AVI " + header.substr(12)), "is not a WAV"},
        {dir.write("text.wav", std::string(100, 'x')), "is not a WAV"},
        {floats, "has an invalid format"},
        {dir.write("header-only.wav", header), ""},
    };
    // The expected text must match in full. Only the message for a missing file contains its path,
    // so the path is printed to tell the other cases apart. The bare header must succeed although
    // it announces 16000 bytes of samples that the file does not hold.
    for (const auto& [path, message] : cases) EXPECT_EQ(wavError(path), message) << path;
}

TEST_F(AudioInfo, AWavWithoutAByteRateHasNoPlayingTime) {
    const std::string real = dir.file("real.wav");
    ASSERT_TRUE(makeWav(real, 2));
    std::string header = TempDir::read(real).substr(0, 44);
    // Offset 28 holds the four-byte byte rate. The count constructor is needed because a literal
    // of zero bytes would convert to an empty string, and replace would then shorten the header
    // and shift the data size. That size stays 2 * 8000 * 2 = 32000, so the zero time comes from
    // the divisor alone.
    header.replace(28, 4, std::string(4, '\0'));
    WavInfo info;
    readWavInfo(dir.write("rate0.wav", header).c_str(), info);
    EXPECT_EQ(info.byteRate, 0);
    EXPECT_EQ(info.dataSize, 32000);
    EXPECT_EQ(playingTime(info), 0);
}

TEST_F(AudioInfo, ALameFileOfThreeMinutesPlays180Seconds) {
    const std::string longMp3 = dir.file("long.mp3");
    ASSERT_TRUE(makeLowRateMp3(longMp3, 180)) << "sox or lame failed";
    Mp3Info info;
    readMp3Info(longMp3.c_str(), info);
    EXPECT_EQ(info.version, 2);
    EXPECT_EQ(info.layer, 3);
    EXPECT_EQ(info.bitrate, 8);
    EXPECT_EQ(info.sampleRate, 16000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.headerOffset, 0);
    EXPECT_EQ(info.bytesPerSecond, 1000);
    EXPECT_EQ(info.fileSize, static_cast<int32_t>(TempDir::read(longMp3).size()));
    EXPECT_EQ(playingTime(info), 180);

    // Cut short, the same frames give the time of the bytes that are left.
    const std::string cut = dir.write("cut.mp3", TempDir::read(longMp3).substr(0, 2500));
    // The same info is filled a second time, so a size left over from the long file would show.
    // 2500 bytes at 1000 a second give 2, the half second being dropped.
    readMp3Info(cut.c_str(), info);
    EXPECT_EQ(info.fileSize, 2500);
    EXPECT_EQ(playingTime(info), 2);
}

TEST_F(AudioInfo, AStereoLameFileAndTheSameAfterATag) {
    const std::string mp3 = dir.file("stereo.mp3");
    ASSERT_TRUE(makeStereoMp3(mp3));
    // The byte 'T' is not 0xFF and so cannot begin a frame header; the scan has to step over all
    // 128 of them, and headerOffset must count them.
    const std::string tagged = dir.write("tagged.mp3", std::string(128, 'T') + TempDir::read(mp3));
    for (const auto& [path, offset] : {std::pair{mp3, 0}, std::pair{tagged, 128}}) {
        Mp3Info info;
        readMp3Info(path.c_str(), info);
        SCOPED_TRACE(path);
        EXPECT_EQ(info.version, 1);
        EXPECT_EQ(info.layer, 3);
        EXPECT_EQ(info.bitrate, 128);
        EXPECT_EQ(info.bytesPerSecond, 16000);
        EXPECT_EQ(info.sampleRate, 44100);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.headerOffset, offset);
    }
}

// Frame headers from the bitrate and sampling frequency tables of MPEG-1 and
// MPEG-2, and the bytes the scan steps over before a header.
TEST_F(AudioInfo, FrameHeaderFields) {
    // The member bytes hides the helper function of that name only inside the struct; the
    // initialisers below still call the function.
    struct Case {
        std::string bytes;
        int32_t version, layer, bitrate, sampleRate, channels, headerOffset;
    };
    const Case cases[] = {
        {bytes({0xFF, 0xFF, 0xE0, 0x00}), 1, 1, 448, 44100, 2, 0},
        {bytes({0xFF, 0xFD, 0xA4, 0xC0}), 1, 2, 192, 48000, 1, 0},
        {bytes({0xFF, 0xFB, 0x58, 0x80}), 1, 3, 64, 32000, 2, 0},
        {bytes({0xFF, 0xF7, 0x98, 0x00}), 2, 1, 144, 16000, 2, 0},
        {bytes({0xFF, 0xF5, 0xE4, 0x40}), 2, 2, 160, 24000, 2, 0},
        {bytes({0xFF, 0xF3, 0x10, 0xC4}), 2, 3, 8, 22050, 1, 0},
        {bytes({0xFF, 0xFB, 0x0C, 0x00}), 1, 3, 1, -1, 2, 0},     // free format, reserved rate
        {bytes({0xFF, 0xF9, 0x90, 0x00}), 1, 0, 0, 44100, 2, 0},  // reserved layer
        {bytes({0xFF, 0xFB, 0x90}), 1, 3, 128, 44100, 1, 0},      // the file ends in the header
        // 1 + 1, then 0xFF with a byte below 0xF0 (2), then bitrate index 15 (3).
        {bytes({0x00, 0x49, 0xFF, 0x12, 0xFF, 0xF3, 0xF0, 0xFF, 0xF3, 0x18, 0x00}), 2, 3, 8, 16000,
         2, 7},
    };
    for (const Case& c : cases) {
        const std::string path = dir.write("frame.mp3", c.bytes);
        Mp3Info info;
        readMp3Info(path.c_str(), info);
        // The cases are all written under one file name, so the trace prints the bytes rather than
        // the path.
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(info.version, c.version);
        EXPECT_EQ(info.layer, c.layer);
        EXPECT_EQ(info.bitrate, c.bitrate);
        // One kbit/s is 1000 / 8 = 125 bytes a second. The reserved layer's bitrate of 0 therefore
        // expects 0, and the free format row's 1 expects 125.
        EXPECT_EQ(info.bytesPerSecond, c.bitrate * 125);
        EXPECT_EQ(info.sampleRate, c.sampleRate);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.headerOffset, c.headerOffset);
        EXPECT_EQ(info.fileSize, static_cast<int32_t>(c.bytes.size()));
    }
}

TEST_F(AudioInfo, FilesWithoutAFrameHeader) {
    // Two bytes of a header are too few, whereas the three-byte file in FrameHeaderFields is
    // accepted. In the last case 0xF3 becomes the third byte, which means bitrate index 15, so
    // three bytes are used up and the 0x18 left over cannot form a header.
    const std::pair<std::string, std::string> cases[] = {
        {dir.file("missing.mp3"), "Cannot open " + dir.file("missing.mp3")},
        {dir.write("empty.mp3", ""), "is not a MP3"},
        {dir.write("text.mp3", "no audio here\n"), "is not a MP3"},
        {dir.write("sync.mp3", bytes({0x00, 0xFF})), "is not a MP3"},
        {dir.write("two.mp3", bytes({0xFF, 0xFB})), "is not a MP3"},
        {dir.write("index15.mp3", bytes({0xFF, 0xFB, 0xF0, 0x00})), "is not a MP3"},
        // The second 0xFF is taken as the first header's second byte.
        {dir.write("eaten.mp3", bytes({0xFF, 0xFF, 0xF3, 0x18})), "is not a MP3"},
    };
    for (const auto& [path, message] : cases) EXPECT_EQ(mp3Error(path), message) << path;
}

// Files of 3 GiB (sparse, so they cost no room): the scan for a frame ends
// after its bound, and the size and playing time of a real header are right.
TEST_F(AudioInfo, FilesLargerThanTwoGiB) {
    // The shift is done in 64 bits because 3 << 30 does not fit a 32-bit int.
    constexpr int64_t kSize = int64_t{3} << 30;
    const std::string noHeader = dir.write("large.mp3", "");
    // Extending the empty file leaves a hole that reads as zeros, so no 0xFF ever appears and only
    // the bound or the end of the file stops the scan.
    ASSERT_EQ(truncate(noHeader.c_str(), kSize), 0);
    EXPECT_EQ(mp3Error(noHeader), "is not a MP3");

    // The header starts exactly kMaxMp3Scan bytes in. The same four bytes are accepted at offset 0
    // below, so it is their position that makes the reader refuse them.
    const std::string late =
        dir.write("late.mp3", std::string(kMaxMp3Scan, 'x') + bytes({0xFF, 0xFB, 0x90, 0x00}));
    EXPECT_EQ(mp3Error(late), "is not a MP3");

    const std::string withHeader = dir.write("header.mp3", bytes({0xFF, 0xFB, 0x90, 0x00}));
    // Growing the file keeps its first four bytes, a 128 kbit/s header. The time is 3221225472 /
    // 16000 = 201326 whole seconds, and the size is beyond what a signed 32-bit field could hold.
    ASSERT_EQ(truncate(withHeader.c_str(), kSize), 0);
    Mp3Info info;
    readMp3Info(withHeader.c_str(), info);
    EXPECT_EQ(info.fileSize, kSize);
    EXPECT_EQ(playingTime(info), kSize / 16000);
}

// No file is read here: playingTime depends only on the fields set by hand, so the fixture is not
// needed.
TEST(PlayingTime, NoTimeWithoutAPositiveDivisor) {
    Mp3Info mp3;
    mp3.fileSize = 5000;
    // Plain division by -125 would give -40, so the negative rate shows that the check covers more
    // than zero.
    for (int32_t rate : {0, -125}) {
        mp3.bytesPerSecond = rate;
        EXPECT_EQ(playingTime(mp3), 0) << rate;
    }
    mp3.bytesPerSecond = 2000;
    EXPECT_EQ(playingTime(mp3), 2) << "whole seconds, rounded down";
}

}  // namespace
