// Burns through lyradesk on the simulated drives, read back from the drive's
// image.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "client_fixture.h"

namespace fs = std::filesystem;
using lyrtest::contains;

namespace {

// Runs the client program against a server with simulated drives and checks a burn from several
// sides: the client's exit status and text, the server's log, and the image read back from the
// drive. A test starts the server, prepares the drives through lyrsim (medium, pace, fault) and
// then runs the client. Tests that act in the middle of a burn slow the writing down, run a
// RunningClient in the background and wait for a line of its output before the next step.
// FleetTest adds a second server, to check which one of a list the client picks.
class ClientBurnTest : public lyrtest::ClientFixture {
  protected:
    // The writer keeps its medium at the reservation; waits run at the
    // instance's time scale.
    void start(std::map<std::string, std::string> settings = {}) {
        // emplace leaves an entry that is already there, so a value passed by the test, such as
        // waitForCD=10, wins over these defaults.
        settings.emplace("verify", "on");
        settings.emplace("MP3decoding", "on");
        settings.emplace("ejectOnReservation", "off");
        settings.emplace("waitForCD", "1");
        startServer(settings);
    }
    // An ISO image (with Rock Ridge) of the odd tree in source/tree; empty
    // when genisoimage failed.
    std::string oddTreeImage() {
        lyrtest::makeOddTree(source.file("tree"), false);
        const std::string iso = source.file("tree.iso");
        // -R records the long names; discPaths lists them with -R too, so both sides show the
        // names as they are in the tree.
        ClientRun made =
            runProgram({"genisoimage", "-quiet", "-R", "-o", iso, source.file("tree")});
        return made.status == 0 ? iso : "";
    }
    // The command prints the path of the image file, which the tests hand to isoinfo and
    // TempDir::read.
    std::string image() { return lyrsim({"image", "scd0"}); }
    // The server is free again: a new client is served at once.
    void expectServedAgain() {
        ClientRun next = run({"sessions"});
        EXPECT_EQ(next.status, 0) << next.err;
    }
};

// Paths get a leading "/" to match isoinfo's listing: root + "/deep dir/empty" becomes "/deep
// dir/empty". Directories are included, so an empty one counts as well.
std::set<std::string> sourcePaths(const std::string& root) {
    std::set<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(root))
        paths.insert("/" + fs::relative(e.path(), root).string());
    return paths;
}

// isoinfo -f prints one path per line, so this holds for trees without a line end in a name. The
// set makes the order on the disc irrelevant.
std::set<std::string> discPaths(const std::string& image) {
    ClientRun listing = runProgram({"isoinfo", "-R", "-f", "-i", image});
    std::set<std::string> paths;
    std::istringstream in(listing.out);
    for (std::string line; std::getline(in, line);) paths.insert(line);
    return paths;
}

// Every file of the tree, extracted from the image, equals its source.
void expectDiscHoldsTree(const std::string& image, const std::string& root) {
    // The loop below walks the source alone; this comparison of the names is what notices an entry
    // that the disc has in excess.
    EXPECT_EQ(discPaths(image), sourcePaths(root));
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // Directories have no content to extract; that they are present was checked with the
        // names.
        if (!e.is_regular_file()) continue;
        const std::string path = "/" + fs::relative(e.path(), root).string();
        ClientRun extracted = runProgram({"isoinfo", "-R", "-i", image, "-x", path});
        // A plain comparison inside EXPECT_TRUE keeps the contents, up to 300003 bytes, out of a
        // failure's message.
        EXPECT_TRUE(extracted.out == TempDir::read(e.path().string())) << path;
    }
    // A second opinion from a separate program, which gets the source tree and the image and
    // reports through its exit status.
    ClientRun verify = runProgram({std::string(LYR_TOOL_BIN) + "/Duveroror", root, image});
    EXPECT_EQ(verify.status, 0) << verify.out;
}

}  // namespace

TEST_F(ClientBurnTest, DataDiscWithVerifyReadsBackAsTheSourceTree) {
    start();
    // The files of this tree hold 300045 bytes, 300003 of them in one file. Divided by 1024 that
    // is 293.01, the "293 KB" in the last line of the output.
    lyrtest::makeOddTree(source.path(), false);
    ClientRun burn = run({"burn", "--verify", "--volume-id", "LYRTEST", source.path()});
    ASSERT_EQ(burn.status, 0) << burn.out << burn.err;
    for (const char* step : {"stored deep dir/sub dir/inner file", "writer reserved",
                             "making the image", "writing", "verifying"})
        EXPECT_TRUE(contains(burn.out, step)) << step << "\n" << burn.out;
    // The writer is named when the status still showed it at work (a fast
    // simulated burn may be over first).
    EXPECT_TRUE(std::regex_search(
        burn.out, std::regex("\ndone: wrote a data disc of 293 KB, 1 track, 1 copy, "
                             "in [0-9]+:[0-9]{2}, verified(, on writer 1 \\([^)]+\\))?\n$")))
        << burn.out;
    // The recorder's own lines belong to --show-tool-output, which the audio test below gives and
    // this one does not.
    EXPECT_FALSE(contains(burn.out, "CDRECORD ")) << burn.out;
    // Output on a pipe must hold neither a carriage return nor an escape character; find_first_of
    // looks for either of them in both streams.
    EXPECT_EQ((burn.out + burn.err).find_first_of("\r\x1b"), std::string::npos) << burn.out;
    expectDiscHoldsTree(image(), source.path());
    ClientRun volume = runProgram({"isoinfo", "-d", "-i", image()});
    EXPECT_TRUE(contains(volume.out, "Volume id: LYRTEST")) << volume.out;
    expectServedAgain();
}

TEST_F(ClientBurnTest, AudioDiscFromWavAndMp3InTheOrderGiven) {
    start();
    const std::string wav = source.file("one.wav"), mp3 = source.file("two.mp3");
    // Two seconds of a tone in the format of CD audio: 44100 samples a second, two channels, 16
    // bits.
    ASSERT_EQ(runProgram({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "2",
                          "sine", "440"})
                  .status,
              0);
    // The MP3 is made from the WAV, so the WAV must exist first. Burning it relies on the
    // MP3decoding setting that start turns on.
    ASSERT_EQ(runProgram({"lame", "--quiet", wav, mp3}).status, 0);
    ClientRun burn = run({"burn", "--dao", "--show-tool-output", wav, mp3});
    ASSERT_EQ(burn.status, 0) << burn.out << burn.err;
    EXPECT_TRUE(contains(burn.out, "CDRECORD ")) << burn.out;
    const std::string shown = lyrsim({"show"});
    EXPECT_TRUE(contains(shown, "session 1 audio track at 0, ")) << shown;
    // The number has to begin with a digit from 1 to 9, so the first track at 0 cannot match and a
    // second track must exist.
    EXPECT_TRUE(std::regex_search(shown, std::regex("session 1 audio track at [1-9][0-9]*, ")))
        << shown;
}

TEST_F(ClientBurnTest, IsoImageIsWrittenAsItIs) {
    start();
    const std::string iso = oddTreeImage();
    ASSERT_FALSE(iso.empty());
    ClientRun burn = run({"burn", iso});
    ASSERT_EQ(burn.status, 0) << burn.out << burn.err;
    const std::string written = TempDir::read(image());
    const std::string original = TempDir::read(iso);
    // The image may be longer than the file that was burnt, so only its first original.size()
    // bytes are compared.
    ASSERT_GE(written.size(), original.size());
    EXPECT_TRUE(written.compare(0, original.size(), original) == 0);
}

TEST_F(ClientBurnTest, BlankARewritableDisc) {
    start();
    // Replaces the medium in the writer with a rewritable one before the client asks for the
    // blanking.
    lyrsim({"insert", "scd0", "CD-RW"});
    ClientRun blank = run({"blank", "all"});
    ASSERT_EQ(blank.status, 0) << blank.out << blank.err;
    EXPECT_TRUE(contains(blank.out, "blanking")) << blank.out;
    EXPECT_TRUE(contains(blank.out, "done: blanked the disc (all), in ")) << blank.out;
    // The client's text alone would not prove that the mode arrived; the simulator's list of calls
    // shows the option with which the recorder was run.
    EXPECT_TRUE(contains(lyrsim({"calls"}), "blank=all"));
}

TEST_F(ClientBurnTest, CopyOfTheMasterInTheReader) {
    start();
    const std::string iso = oddTreeImage();
    ASSERT_FALSE(iso.empty());
    // The master is in scd2 before the client starts, while image() reads scd0, so the comparison
    // at the end shows that the data went from one drive to the other.
    lyrsim({"insert", "scd2", "CD-ROM", "from=" + iso});
    ClientRun copy = run({"copy"});
    ASSERT_EQ(copy.status, 0) << copy.out << copy.err;
    EXPECT_TRUE(contains(copy.out, "Please insert the master CD into the CD-ROM drive No. 1!"))
        << copy.out;
    EXPECT_TRUE(contains(copy.out, "copying")) << copy.out;
    expectDiscHoldsTree(image(), source.file("tree"));
}

TEST_F(ClientBurnTest, OnATerminalTheWriteIsABarDrawnInPlace) {
    start();
    // Exactly 4 MB of content, for the "of 4 MB" in the pattern below.
    std::ofstream(source.file("data.bin")) << std::string(4 * 1024 * 1024, 'w');
    lyrsim({"pace", "5"});  // a few seconds of writing, so that the bar moves
    ClientRun burn = runClientOnTerminal({"burn", source.path()}, env(), 100);
    ASSERT_EQ(burn.status, 0) << burn.out;
    // One drawing of the bar: back to the start of the line, the bar with its percentage and
    // track, then the code that erases the rest of the line.
    const std::regex drawn("\rwriting \\[[=> ]+\\] +[0-9]+% Track 01: [0-9] of 4 MB\x1b\\[K");
    // A single match would also fit a bar printed once at the end; two show that it was drawn
    // again.
    EXPECT_GE(std::distance(std::sregex_iterator(burn.out.begin(), burn.out.end(), drawn),
                            std::sregex_iterator()),
              2)
        << burn.out;
    // The bar stays in its last state when the next stage begins.
    EXPECT_TRUE(contains(burn.out, "\x1b[K\r\nfixating\r\n")) << burn.out;
    // The terminal turns a line end into "\r\n", hence the "\r" here. The server's verify setting
    // is on, yet a burn without --verify is reported as not verified.
    EXPECT_TRUE(std::regex_search(burn.out, std::regex("\r\ndone: wrote a data disc of 4.0 MB, "
                                                       "[^\r\n]+, not verified, on writer 1 "
                                                       "\\([^)]+\\)\r\n$")))
        << burn.out;
}

TEST_F(ClientBurnTest, OnATerminalTheWaitForADiscCountsDownTheReservation) {
    // A longer reservation than the default of 1, so that it does not run out before the disc is
    // inserted.
    start({{"waitForCD", "10"}});
    std::ofstream(source.file("data.bin")) << std::string(4096, 'w');
    lyrsim({"eject", "scd0"});
    // runClientOnTerminal returns when the client has ended, so the disc has to come from another
    // thread while the client waits.
    std::thread inserting([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        lyrsim({"insert", "scd0", "CD-R"});
    });
    ClientRun burn = runClientOnTerminal({"burn", source.path()}, env(), 100);
    // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole program.
    inserting.join();
    ASSERT_EQ(burn.status, 0) << burn.out;
    const std::regex wait(
        "\rinsert a blank CD-R into writer 1 \\([^)]+\\), ([0-9]+:[0-9]{2}) left, Ctrl-C "
        "cancels\x1b\\[K");
    // Collects the times left that were drawn, without repeats: 0:09 drawn twice counts once, 0:09
    // and 0:08 count as two. Two different times prove that the display counts down.
    std::set<std::string> shown;
    for (auto m = std::sregex_iterator(burn.out.begin(), burn.out.end(), wait);
         m != std::sregex_iterator(); ++m)
        shown.insert((*m)[1]);
    EXPECT_GE(shown.size(), 2u) << burn.out;
}

TEST_F(ClientBurnTest, StatusShowsTheWriterAtWorkForItsClient) {
    start();
    std::ofstream(source.file("data.bin")) << std::string(4 * 1024 * 1024, 's');
    lyrsim({"pace", "5"});
    RunningClient burning({"burn", source.path()}, env());
    // From this line on the disc is being written. Asking for the status earlier could show
    // another stage. If the line never comes, finish(1) ends the client and yields its output for
    // the message.
    ASSERT_TRUE(burning.waitForOutput("Track 01: 1 of 4 MB")) << burning.finish(1).out;
    ClientRun status = run({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    // Two lines are matched: the writer with the client it works for, and below it the bar with
    // the percentage and the recorder's buffer level.
    EXPECT_TRUE(std::regex_search(
        status.out,
        std::regex(
            "\n  1 \\([^)]*\\) writing, for [^\n]+\n    \\[[=> ]+\\] +[0-9]+% fifo [0-9]+%")))
        << status.out;
    ClientRun burnt = burning.finish();
    EXPECT_EQ(burnt.status, 0) << burnt.out << burnt.err;
}

// An upload while another client's disc is written stands still until the
// writing ends: lyradesk says why while it happens, although it is still
// sending (the upload is larger than the connection's buffers), instead of
// showing a falling rate.
TEST_F(ClientBurnTest, AnUploadPausedByAnotherClientsWriteSaysWhy) {
    start();
    fs::create_directories(source.file("writing"));
    fs::create_directories(source.file("uploading"));
    std::ofstream(source.file("writing/data.bin")) << std::string(4 * 1024 * 1024, 'w');
    std::ofstream(source.file("uploading/data.bin")) << std::string(16 * 1024 * 1024, 'u');
    lyrsim({"insert", "scd1", "CD-R"});  // the second burn's writer
    lyrsim({"pace", "3"});  // a few seconds of writing, ended sooner once the pace is raised
    RunningClient writing({"burn", source.file("writing")}, env());
    // The second client starts once the first is writing, so that its upload is the one that has
    // to stand still.
    ASSERT_TRUE(writing.waitForOutput("Track 01: 1 of 4 MB")) << writing.finish(1).out;
    RunningClient uploading({"burn", "--plain", source.file("uploading")}, env());
    ASSERT_TRUE(uploading.waitForOutput("\npaused: writer 1 is writing a disc\n"))
        << uploading.finish(1).out;
    // Here the wait is meant to time out: for one second nothing may resume. It has to come before
    // the pace is raised, which ends the writing and with it the pause.
    EXPECT_FALSE(uploading.waitForOutput("upload resumed", 1));
    lyrsim({"pace", "fast"});
    const ClientRun written = writing.finish();
    EXPECT_EQ(written.status, 0) << written.out << written.err;
    const ClientRun uploaded = uploading.finish();
    EXPECT_EQ(uploaded.status, 0) << uploaded.out << uploaded.err;
    EXPECT_TRUE(contains(uploaded.out, "\nupload resumed\n")) << uploaded.out;
    // The pause is told to the user as a sentence; this bare word must not show up in the output.
    EXPECT_FALSE(contains(uploaded.out, "uploadPaused")) << uploaded.out;
}

TEST_F(ClientBurnTest, OfflineBurnReturnsAtOnceAndFinishesWithoutTheClient) {
    start();
    lyrtest::makeOddTree(source.path(), false);
    lyrsim({"pace", "4"});  // the write takes a while; the client does not wait for it
    ClientRun burn = run({"burn", "--offline", source.path()});
    ASSERT_EQ(burn.status, 0) << burn.out << burn.err;
    EXPECT_TRUE(contains(burn.out, "burning offline")) << burn.out;
    // The client is gone before the recorder reports success, which shows that it did not wait for
    // the write.
    EXPECT_FALSE(contains(burn.out, "cdrecord success")) << burn.out;
    // With no client left to report the end, the log tells it. The image is read after that, when
    // the disc is complete.
    EXPECT_TRUE(instance->waitForLog("cdrecord success", std::chrono::seconds(120)))
        << instance->log();
    expectDiscHoldsTree(image(), source.path());
}

TEST_F(ClientBurnTest, CtrlCWhileWaitingForADiscCancelsTheReservation) {
    start({{"waitForCD", "10"}});
    lyrtest::makeOddTree(source.path(), false);
    // With the drive empty the client stays in the wait for a disc, which is the stage to be
    // interrupted.
    lyrsim({"eject", "scd0"});
    RunningClient client({"burn", source.path()}, env());
    ASSERT_TRUE(client.waitForOutput("writer reserved")) << client.finish(1).out;
    client.signal(SIGINT);
    ClientRun cancelled = client.finish();
    // 130 is 128 + 2, the number of SIGINT. The ERR line checked next shows that the client still
    // received the server's answer before it left.
    EXPECT_EQ(cancelled.status, 130) << cancelled.out << cancelled.err;
    EXPECT_TRUE(contains(cancelled.err, "ERR reservation cancelled")) << cancelled.err;
    // A burn from start to end follows, to show that the cancelled reservation does not keep the
    // writer occupied.
    lyrsim({"insert", "scd0", "CD-R"});
    expectServedAgain();
    ClientRun burn = run({"burn", source.path()});
    EXPECT_EQ(burn.status, 0) << burn.out << burn.err;
}

TEST_F(ClientBurnTest, CtrlCWhileWritingSaysTheDiscGoesOnAndASecondLeaves) {
    start();
    std::ofstream(source.file("data.bin")) << std::string(4 * 1024 * 1024, 'c');
    lyrsim({"pace", "5"});
    RunningClient burning({"burn", source.path()}, env());
    ASSERT_TRUE(burning.waitForOutput("Track 01: 1 of 4 MB")) << burning.finish(1).out;
    burning.signal(SIGINT);
    // The second signal must wait for this message: two SIGINTs sent in quick succession can merge
    // into one, and the client would then see a single Ctrl-C.
    ASSERT_TRUE(burning.waitForOutput(
        "a disc being written cannot be stopped: the server goes on to the end (Ctrl-C again "
        "leaves without waiting)"))
        << burning.finish(1).out;
    burning.signal(SIGINT);
    ClientRun left = burning.finish();
    EXPECT_EQ(left.status, 130) << left.out << left.err;
    EXPECT_FALSE(contains(left.out, "cancelling")) << left.out;
    // The disc is written all the same.
    EXPECT_TRUE(instance->waitForLog("cdrecord success", std::chrono::seconds(120)))
        << instance->log();
}

TEST_F(ClientBurnTest, AFailedWriteIsABurnFailure) {
    start();
    lyrtest::makeOddTree(source.path(), false);
    lyrsim({"fault", "may-not-fit"});
    ClientRun burn = run({"burn", source.path()});
    // Status 4 sets a failed burn apart from a refusal (1), wrong arguments (2) and a failed
    // connection (3), which other tests check.
    EXPECT_EQ(burn.status, 4) << burn.out << burn.err;
    EXPECT_TRUE(contains(burn.err, "ERR ")) << burn.err;
    expectServedAgain();
}

namespace {

// Two servers: the fixture's instance and another one, each with its own
// simulated drives and one writer.
class FleetTest : public ClientBurnTest {
  protected:
    // Starts both servers, so the tests of this class do not call start themselves. The defaults
    // in start reach the first server alone; the second gets its settings spelled out here.
    void SetUp() override {
        start({{"CDwriters", "0,0,0"}});
        other = std::make_unique<TestInstance>(std::map<std::string, std::string>{
            {"CDwriters", "0,0,0"}, {"ejectOnReservation", "off"}, {"waitForCD", "1"}});
        ASSERT_TRUE(other->start()) << other->output();
    }
    void TearDown() override {
        // other is null when SetUp ended before creating it. The fixture's own server is taken
        // down afterwards by the base class.
        if (other) {
            EXPECT_EQ(other->stop(), 0) << other->output();
        }
        ClientBurnTest::TearDown();
    }
    static std::string address(const TestInstance& server) {
        return "127.0.0.1:" + std::to_string(server.port());
    }
    // The counterpart of image() for the second server. The line end is cut off because the result
    // is used as a path.
    std::string otherImage() {
        std::string out;
        EXPECT_EQ(other->runTool({"lyrsim", "image", "scd0"}, &out), 0) << out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::unique_ptr<TestInstance> other;
};

TEST_F(FleetTest, TheBurnGoesToTheServerWithAFreeWriter) {
    // The fixture's instance is busy: a paced burn holds its only writer.
    TempDir big;
    std::ofstream(big.file("data.bin")) << std::string(4 * 1024 * 1024, 'b');
    lyrsim({"pace", "5"});
    RunningClient busy({"burn", big.path()}, env());
    ASSERT_TRUE(busy.waitForOutput("Track 01: 1 of 4 MB")) << busy.finish(1).out;

    // A server that does not answer is skipped with a note.
    const std::string dead = "127.0.0.1:" + std::to_string(TestInstance::freePort());
    lyrtest::makeOddTree(source.path(), false);
    // The list names a dead server, then the busy one, then the free one, so neither "the first"
    // nor "the first that answers" would pass. The --server option takes precedence over the
    // address that run puts into the environment.
    ClientRun burn = run({"burn", "--server",
                          dead + "," + address(*instance) + "," + address(*other), source.path()});
    ASSERT_EQ(burn.status, 0) << burn.out << burn.err;
    EXPECT_TRUE(contains(burn.out, "sending the job to " + address(*other) + "\n")) << burn.out;
    EXPECT_TRUE(contains(burn.err, "lyradesk: skipping " + dead + " (")) << burn.err;
    expectDiscHoldsTree(otherImage(), source.path());

    ClientRun burnt = busy.finish();
    EXPECT_EQ(burnt.status, 0) << burnt.out << burnt.err;
}

TEST_F(FleetTest, WithBothFreeTheFirstListedIsUsedAndStatusShowsEach) {
    lyrtest::makeOddTree(source.path(), false);
    // Through the environment's list, the other instance first.
    const std::string both = address(*other) + "," + address(*instance);
    // Calls runClient directly, because env() would overwrite LYRADESK_SERVER with the address of
    // the fixture's instance. The empty user keeps the client anonymous.
    ClientRun burn =
        runClient({"burn", source.path()}, {{"LYRADESK_SERVER", both}, {"LYRADESK_USER", ""}});
    ASSERT_EQ(burn.status, 0) << burn.out << burn.err;
    EXPECT_TRUE(contains(burn.out, "sending the job to " + address(*other) + "\n")) << burn.out;
    expectDiscHoldsTree(otherImage(), source.path());

    ClientRun status = run({"status", "--server", both});
    EXPECT_EQ(status.status, 0) << status.err;
    // The "^" demands that the output begins with the other instance: the sections follow the
    // order of the list.
    EXPECT_TRUE(std::regex_search(
        status.out, std::regex("^== " + address(*other) + " ==\nLyrserver [^\n]*\nwriters:\n")))
        << status.out;
    EXPECT_TRUE(contains(status.out, "\n\n== " + address(*instance) + " ==\n")) << status.out;
    EXPECT_TRUE(contains(status.out, "burnt: 1 sessions")) << status.out;

    ClientRun json = run({"status", "--json", "--server", both});
    ASSERT_EQ(json.status, 0) << json.err;
    const nlohmann::json byServer = nlohmann::json::parse(json.out);
    // The JSON output has one object per address. The counts 1 and 0 show that the burn reached
    // the chosen server and left the second one alone.
    EXPECT_EQ(byServer[address(*other)]["statistics"]["sessionsSinceStart"], 1) << json.out;
    EXPECT_EQ(byServer[address(*instance)]["statistics"]["sessionsSinceStart"], 0) << json.out;
}

// Needs no server and so no fixture: both addresses use ports on which nothing listens, and the
// message must name them in the order given.
TEST(Fleet, NoServerAnsweringIsAConnectionFailure) {
    const std::string dead1 = "127.0.0.1:" + std::to_string(TestInstance::freePort());
    const std::string dead2 = "127.0.0.1:" + std::to_string(TestInstance::freePort());
    TempDir source;
    std::ofstream(source.file("a.txt")) << "a\n";
    ClientRun burn = runClient({"burn", "--server", dead1 + "," + dead2, source.path()});
    EXPECT_EQ(burn.status, 3) << burn.out << burn.err;
    EXPECT_TRUE(
        contains(burn.err, "lyradesk: none of the servers answered (" + dead1 + ", " + dead2 + ")"))
        << burn.err;
}

}  // namespace
