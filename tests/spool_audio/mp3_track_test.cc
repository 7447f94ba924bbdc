// MP3 tracks of a session decoded by the real mpg123 while they are
// uploaded: the WAV track must hold exactly what mpg123 makes of the file on
// its own, behind a header that describes it, however the upload is cut into
// parts and however the track is closed; a refused upload is still consumed.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include "spool/mp3_decoder.h"
#include "spool/spool_fixture.h"
#include "spool_audio/audio_fixtures.h"

namespace {

using audiofixtures::cdWavHeader;
using audiofixtures::decodeAlone;
using audiofixtures::makeMp3;

class Mp3Track : public spooltest::SpoolTest {
  protected:
    void SetUp() override {
        SpoolTest::SetUp();
        signal(SIGPIPE, SIG_IGN);  // the server ignores it too: a gone mpg123 is a write error
        makeStore();
    }
    // Uploads data as one MP3 track in the given number of parts, each
    // followed in the stream by nothing but the next; after the last comes
    // "next\n", which must be what is left unread.
    void upload(Session& session, const std::string& data, int parts) {
        const std::string stream = data + "next\n";
        ConnectionStream& in = input(stream);
        session.newTrack("mp3");
        size_t start = 0;
        for (int i = 0; i < parts; i++) {
            const size_t end = i + 1 == parts ? data.size() : data.size() * (i + 1) / parts;
            session.putTrack(in, static_cast<int64_t>(end - start));
            start = end;
        }
        EXPECT_EQ(rest(in), "next\n");
    }
    std::string track(const std::string& session, int number) const {
        char name[32];
        std::snprintf(name, sizeof name, "/track%03d.wav", number);
        return read(sessionDir(session) + name);
    }
    std::string mp3(const std::string& name, int seconds, int rate, int channels,
                    const std::string& title = "") {
        const std::string path = dir.file(name);
        EXPECT_TRUE(makeMp3(path, seconds, rate, channels, title)) << "sox or lame failed";
        return path;
    }
};

TEST_F(Mp3Track, DecodedTracksHoldWhatMpg123MakesOfTheFileAlone) {
    struct Case {
        const char* what;
        int rate, channels;
        const char* title;
        int parts;
        const char* closedBy;
    };
    const Case cases[] = {
        {"mono 22.05 kHz (MPEG-2)", 22050, 1, "", 1, "newTrack"},
        {"stereo 44.1 kHz", 44100, 2, "", 3, "destruction"},
        {"stereo 48 kHz with ID3 tags", 48000, 2, "A Title", 2, "firstTrack"},
        {"mono 44.1 kHz in parts of a few bytes", 44100, 1, "", 40, "destruction"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = mp3("tone.mp3", 3, c.rate, c.channels, c.title);
        const std::string samples = decodeAlone(file);
        ASSERT_GE(samples.size(), 2u * 176400) << "mpg123 alone decoded too little";
        std::unique_ptr<Session> session = open("s");
        upload(*session, read(file), c.parts);
        EXPECT_EQ(session->tracks(), 1);
        if (std::string(c.closedBy) == "newTrack") session->newTrack("wav");
        if (std::string(c.closedBy) == "firstTrack") {
            EXPECT_EQ(session->firstTrack(), sessionDir("s") + "/track001.wav");
        }
        session.reset();
        const std::string wav = track("s", 1);
        ASSERT_EQ(wav.size(), samples.size() + 44);
        EXPECT_EQ(wav.substr(0, 44), cdWavHeader(static_cast<uint32_t>(samples.size())));
        EXPECT_TRUE(wav.substr(44) == samples) << "the samples differ";
        // Counted in full blocks and a last one: the file's size in KB.
        EXPECT_EQ(readSessionInfo(sessionDir("s")).sizeInKBytes,
                  toKBytes(static_cast<int64_t>(wav.size())));
        std::filesystem::remove_all(sessionDir("s"));
    }
}

TEST_F(Mp3Track, ALinkedMp3FileBecomesAWavTrack) {
    const std::string file = mp3("export/linked.mp3", 2, 44100, 2);
    const std::string samples = decodeAlone(file);
    std::unique_ptr<Session> session = open("s");
    session->linkTrack(file.c_str(), "mp3");
    EXPECT_EQ(errorOf([&] { session->linkTrack((exportDir + "/none.mp3").c_str(), "mp3"); }),
              "cannot open " + exportDir + "/none.mp3");
    session.reset();
    EXPECT_EQ(track("s", 1), cdWavHeader(static_cast<uint32_t>(samples.size())) + samples);
    EXPECT_FALSE(isLink(sessionDir("s") + "/track001.wav"));
}

// Data mpg123 gives up on, a decoder that cannot run and a session limit
// reached while decoding: the upload is refused, its bytes consumed, and the
// track left as a WAV file whose header describes what it holds.
TEST_F(Mp3Track, ARefusedUploadIsConsumedAndLeavesAValidTrack) {
    std::string noise;
    for (int i = 0; noise.size() < 1000000; i++) noise += "not an mp3 frame " + std::to_string(i);
    const std::string longMp3 = read(mp3("long.mp3", 12, 44100, 2));
    struct Case {
        const char* what;
        std::map<std::string, std::string> settings;
        std::string data;
        std::string error;
    } cases[] = {
        {"not MP3 data", {}, noise, "error_converting_MP3_to_WAV"},
        {"no mpg123",
         {{"mpg123Path", "/nonexistent/mpg123"}},
         longMp3,
         "error_converting_MP3_to_WAV"},
        {"more than the session may hold",
         {{"maxMBytesPerSession", "1"}},
         longMp3,
         "session to big"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        configure(c.settings);
        std::unique_ptr<Session> session = open("s");
        ConnectionStream& in = input(c.data + c.data + "next\n");
        session->newTrack("mp3");
        const auto size = static_cast<int64_t>(c.data.size());
        EXPECT_EQ(errorOf([&] { session->putTrack(in, size); }), c.error);
        // A second part to the same track is refused as well, and consumed.
        EXPECT_NE(errorOf([&] { session->putTrack(in, size); }), "(no error)");
        EXPECT_EQ(rest(in), "next\n");
        session.reset();
        const std::string wav = track("s", 1);
        ASSERT_GE(wav.size(), 44u);
        EXPECT_EQ(wav.substr(0, 44), cdWavHeader(static_cast<uint32_t>(wav.size() - 44)));
        std::filesystem::remove_all(sessionDir("s"));
    }
}

// mpg123's messages are read as they come: one that says more than its
// error pipe holds before it decodes must not stall the upload.
TEST_F(Mp3Track, ATalkativeDecoderIsHeardAndStillDecodes) {
    const std::string talkative = dir.write(
        "bin/talkative-mpg123",
        "#!/bin/sh\nyes 'a warning from mpg123' | head -c 300000 >&2\nexec mpg123 \"$@\"\n");
    chmod(talkative.c_str(), 0755);
    configure({{"mpg123Path", talkative}});
    const std::string file = mp3("tone.mp3", 2, 44100, 2);
    std::unique_ptr<Session> session = open("s");
    upload(*session, read(file), 1);
    session.reset();
    EXPECT_EQ(track("s", 1).size(), decodeAlone(file).size() + 44);
    EXPECT_TRUE(log.contains("mpg123: a warning from mpg123"));
}

// A decoder that neither takes input nor gives output is killed after its
// idle limit, and the upload part is skipped.
TEST_F(Mp3Track, ASilentDecoderIsKilledAfterItsIdleLimit) {
    const std::string silent = dir.write("bin/silent-mpg123", "#!/bin/sh\nexec sleep 60\n");
    chmod(silent.c_str(), 0755);
    const std::string data(300000, 'x');
    ConnectionStream& in = input(data + "next\n");
    const auto start = std::chrono::steady_clock::now();
    {
        Mp3Decoder decoder(silent.c_str(), 200);
        decoder.setInput(&in);
        decoder.addInput(static_cast<int64_t>(data.size()));
        const char* block;
        EXPECT_EQ(errorOf([&] { decoder.nextBlock(block); }), "error_converting_MP3_to_WAV");
        EXPECT_EQ(rest(in), "next\n");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
