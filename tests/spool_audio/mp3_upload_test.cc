// MP3 uploads through the real server: putTrack in one piece and in parts
// gives the WAV tracks mpg123 makes of the files on its own, a refused
// upload leaves the protocol in step, and the greeting offers MP3 only when
// the server decodes it.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "integration/server_fixture.h"
#include "spool_audio/audio_fixtures.h"

namespace lyrtest {
namespace {

using audiofixtures::cdWavHeader;
using audiofixtures::decodeAlone;
using audiofixtures::makeMp3;

// Source files live in a directory of their own, apart from the server's, so they never show up in
// its spool.
class Mp3Upload : public RunningServer {
  protected:
    // Sends the command line and the data in one write. The byte count tells the server where the
    // data ends, so no line end follows it. Lines before the final reply line are dropped.
    static std::string putTrack(LineClient& client, const std::string& type,
                                const std::string& data) {
        client.send("putTrack " + type + " " + std::to_string(data.size()) + "\n" + data);
        return client.readReply().back();
    }
    std::string mp3(const std::string& name, int seconds, int rate, int channels) {
        const std::string path = files.file(name);
        // EXPECT rather than ASSERT, as gtest's ASSERT macros cannot be used in a function that
        // returns a value. After a failed encode the path is still returned and the test runs on.
        EXPECT_TRUE(makeMp3(path, seconds, rate, channels)) << "sox or lame failed";
        return path;
    }
    // The only session directory in the spool.
    std::string sessionDir() const {
        std::vector<std::string> dirs;
        for (auto& entry : std::filesystem::directory_iterator(instance->spoolDir()))
            if (entry.is_directory()) dirs.push_back(entry.path().string());
        EXPECT_EQ(dirs.size(), 1u);
        // The count check above does not stop the test, so an empty spool must not reach dirs[0].
        return dirs.empty() ? "" : dirs[0];
    }
    TempDir files;
};

TEST_F(Mp3Upload, TracksInPiecesAndWholeBecomeWavTracksAndARefusalKeepsTheStreamInStep) {
    startServer();
    const std::string stereo = mp3("stereo.mp3", 4, 44100, 2);
    // One channel at half the CD rate: this track has to be converted as well as decoded.
    const std::string mono = mp3("mono.mp3", 2, 22050, 1);
    auto client = connect();
    ASSERT_EQ(client->final("newSession"), "OK ");

    const std::string data = TempDir::read(stereo);
    // A third of the bytes is an arbitrary place, so the cut may fall inside an MP3 frame. Both
    // pieces together must give one track, which is why the mono file is expected as track002
    // below.
    const size_t cut = data.size() / 3;
    EXPECT_EQ(putTrack(*client, "mp3", data.substr(0, cut)), "OK file stored");
    EXPECT_EQ(putTrack(*client, "continue", data.substr(cut)), "OK file stored");
    EXPECT_EQ(putTrack(*client, "mp3", TempDir::read(mono)), "OK file stored");
    // The server has to consume the whole million bytes although it refuses them. Leftover data
    // would be read as commands, and the noop below would not get its single "OK " line.
    EXPECT_EQ(putTrack(*client, "mp3", std::string(1000000, 'x')),
              "ERR error_converting_MP3_to_WAV");
    EXPECT_EQ(client->command("noop"), Lines{"OK "});
    EXPECT_EQ(client->final("closeSession"), "OK ");

    const std::string dir = sessionDir();
    for (const auto& [track, source] :
         {std::pair{"/track001.wav", stereo}, {"/track002.wav", mono}}) {
        SCOPED_TRACE(track);
        const std::string samples = decodeAlone(source);
        const std::string wav = TempDir::read(dir + track);
        // Sizes are in bytes: four seconds of 16-bit stereo at 44100 Hz are about 705600 bytes,
        // plus 44 for the header. This has to be an ASSERT, because substr(44) throws on a shorter
        // file.
        ASSERT_EQ(wav.size(), samples.size() + 44);
        EXPECT_EQ(wav.substr(0, 44), cdWavHeader(static_cast<uint32_t>(samples.size())));
        // Compared with == so that a mismatch does not print both binary strings, as EXPECT_EQ
        // would.
        EXPECT_TRUE(wav.substr(44) == samples) << "the samples differ";
    }
}

// The decoded tracks burned as an audio CD on the simulated writer: the disc
// holds each track's samples at the place its table of contents gives.
TEST_F(Mp3Upload, AnAudioCdBurnedFromMp3TracksHoldsTheirSamples) {
    // The TestInstance constructor copies this variable into the server's environment, so it has
    // to be set before the start. Clearing it afterwards keeps it from later tests in this
    // process.
    setenv("LYRSERVER_TEST_TIME_SCALE", "60", 1);
    startServer({{"ejectOnReservation", "off"}, {"waitForCD", "1"}});
    unsetenv("LYRSERVER_TEST_TIME_SCALE");
    const std::string sources[] = {mp3("stereo.mp3", 3, 48000, 2), mp3("mono.mp3", 2, 22050, 1)};
    auto client = connect();
    ASSERT_EQ(client->final("newSession"), "OK ");
    for (const std::string& source : sources)
        ASSERT_EQ(putTrack(*client, "mp3", TempDir::read(source)), "OK file stored");
    // Sent without final() because that waits 30 s for a line, and a burn gets 60 s here.
    client->sendLine("burnSession");
    ASSERT_EQ(client->readReply(std::chrono::seconds(60)).back(), "OK cdrecord success");

    std::string out;
    ASSERT_EQ(instance->runTool({"lyrsim", "close", "scd0"}), 0);
    ASSERT_EQ(instance->runTool({"lyrsim", "image", "scd0"}, &out), 0) << out;
    // The first line of the tool's output is the path of the image file.
    const std::string disc = TempDir::read(out.substr(0, out.find('\n')));
    instance->runTool({"cdrecord-dummy", "dev=0,0,0", "-toc"}, &out);
    std::istringstream toc(out);
    std::vector<long> starts;
    for (std::string line; std::getline(toc, line);) {
        int number;
        long lba;
        // Lines without a numeric track and an address, such as a lead-out entry, give fewer than
        // two values and are skipped.
        if (std::sscanf(line.c_str(), "track:%d lba: %ld", &number, &lba) == 2)
            starts.push_back(lba);
    }
    ASSERT_EQ(starts.size(), 2u) << out;
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(sources[i]);
        const std::string samples = decodeAlone(sources[i]);
        // An empty decode would match at whatever place and prove nothing.
        ASSERT_FALSE(samples.empty());
        // An audio sector holds 2352 bytes, so a track starting at sector 302 begins at byte
        // 710304 of the image. Padding after the samples is not compared.
        EXPECT_TRUE(disc.substr(static_cast<size_t>(starts[i]) * 2352, samples.size()) == samples)
            << "the disc does not hold the samples";
    }
}

TEST_F(Mp3Upload, WithoutDecodingTheGreetingOffersNoMp3AndAnUploadIsRefused) {
    // An mpg123 that cannot run is a configuration error: the client is refused.
    startServer({{"mpg123Path", "nosuchmpg123"}});
    // The temporary client disconnects at the end of this statement, before the server is stopped.
    Lines greeting = LineClient(instance->port()).readReply();
    EXPECT_EQ(std::count(greeting.begin(), greeting.end(), "HINT mp3"), 0);
    EXPECT_EQ(greeting.back().rfind("ERR server configuration error", 0), 0u) << greeting.back();
    EXPECT_EQ(instance->stop(), 0);

    // The same unusable path is accepted once decoding is off, so the greeting succeeds and just
    // lacks the hint.
    startServer({{"MP3decoding", "off"}, {"mpg123Path", "nosuchmpg123"}});
    LineClient client(instance->port());
    greeting = client.readReply();
    EXPECT_EQ(std::count(greeting.begin(), greeting.end(), "HINT mp3"), 0);
    EXPECT_EQ(greeting.back(), "OK connected");
    ASSERT_EQ(client.final("newSession"), "OK ");
    EXPECT_EQ(putTrack(client, "mp3", TempDir::read(mp3("a.mp3", 1, 44100, 2))),
              "ERR error_converting_MP3_to_WAV");
    // Shows that the refused upload was read to its end here too.
    EXPECT_EQ(client.command("noop"), Lines{"OK "});
}

}  // namespace
}  // namespace lyrtest
