// The browser client in a real browser: headless Chromium, driven through
// Selenium (tests/integration/browser_client.py), burns on the simulated
// drives of a running server, and the discs are read back here.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "integration/server_fixture.h"
#include "support/disc_tree.h"
#include "support/wav_data.h"

namespace lyrtest {
namespace {

using std::chrono::seconds;

// Drives the web page with a Python script against a server started for the test, then checks what
// the simulated writer's disc holds. A test calls startServer() before page(), because the default
// origin and the trees' directory come from the running instance. page() runs one named scenario
// and hands back its exit status and output, and image() names the file behind the writer, which
// Duveroror, isoinfo or a comparison of bytes then reads. The cancel test goes on with a plain
// line client to show that the writer is free.
void writeFile(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

class BrowserClient : public RunningServer {
  protected:
    // A machine without the driver or the Python package skips the tests instead of failing them.
    // The skip keeps the test body from running, but TearDown still runs, with no server started.
    void SetUp() override {
        if (access("/usr/bin/chromedriver", X_OK) != 0 || access(kSelenium, R_OK) != 0)
            GTEST_SKIP() << "chromium-driver and python3-selenium are needed (scripts/bootstrap)";
    }
    // Runs a scenario of the page script on the page at origin (the plain
    // port's by default); its exit status, its output in out.
    int page(const std::string& scenario, const std::vector<std::string>& paths, std::string& out,
             std::string origin = {}) {
        // The default is worked out here and not in the signature, because the port is known only
        // once the server runs.
        if (origin.empty()) origin = "http://127.0.0.1:" + std::to_string(instance->port());
        // popen hands the command to a shell, so the quotes keep a path such as "odd tree" in one
        // argument. A path must not hold a single quote itself, and the scenario, which is
        // unquoted, must be one plain word.
        std::string command = "/usr/bin/python3 '" + std::string(LYR_SOURCE_DIR) +
                              "/tests/integration/browser_client.py' '" + origin +
                              "/Lyradesk/web/' " + scenario;
        for (const std::string& path : paths) command += " '" + path + "'";
        FILE* pipe = popen((command + " 2>&1").c_str(), "r");
        if (pipe == nullptr) return -1;
        // The output is read to its end before pclose waits for the script; otherwise a script
        // with more output than the pipe holds would block, and both would wait.
        char piece[4096];
        size_t n;
        while ((n = std::fread(piece, 1, sizeof piece, pipe)) > 0) out.append(piece, n);
        // A script ended by a signal gives -1, like a failed popen, so neither can pass for exit
        // status 0.
        const int status = pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string image() {
        const std::string path = lyrsim({"image", "scd0"});
        return path.substr(0, path.find('\n'));
    }

    static constexpr const char* kSelenium = "/usr/lib/python3/dist-packages/selenium/__init__.py";
};

TEST_F(BrowserClient, AFolderTreeWithOddNamesIsBurnedVerifiedAndReadsBackEqual) {
    startServer({{"ejectOnReservation", "off"}, {"waitForCD", "1"}});
    const std::string tree = instance->dir() + "/odd tree";
    makeDiscTree(tree);
    std::string out;
    EXPECT_EQ(page("tree", {tree}, out), 0) << out;
    std::string verify;
    EXPECT_EQ(instance->runTool({"Duveroror", tree, image()}, &verify), 0) << verify;
    std::string pvd;
    instance->runTool({"/usr/bin/isoinfo", "-d", "-i", image()}, &pvd);
    EXPECT_TRUE(contains(pvd, "Volume id: ODD NAMES")) << pvd;
    EXPECT_TRUE(contains(pvd, "Joliet")) << pvd;
    EXPECT_TRUE(contains(pvd, "Rock Ridge")) << pvd;
}

// The page from the TLS port opens its WebSocket there (wss:), whose origin
// is the server's own https one.
TEST_F(BrowserClient, ThePageOfTheTlsPortBurnsOverAnEncryptedWebSocket) {
    TempDir certs;
    const std::string key = certs.file("server.key");
    const std::string certificate = certs.file("server.pem");
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                           "-nodes -days 2 -subj /CN=127.0.0.1 -addext "
                           "subjectAltName=IP:127.0.0.1 -keyout '" +
                           key + "' -out '" + certificate + "' 2>/dev/null")
                              .c_str()),
              0);
    // The port is picked before the start because both the server's settings and the page's origin
    // must name it.
    const int tlsPort = TestInstance::freePort();
    startServer({{"ejectOnReservation", "off"},
                 {"waitForCD", "1"},
                 {"tlsPortNo", std::to_string(tlsPort)},
                 {"tlsCertificate", certificate},
                 {"tlsKey", key}});
    const std::string tree = instance->dir() + "/tree";
    writeFile(tree + "/docs/note.txt", "a note over TLS\n");
    writeFile(tree + "/data.bin", std::string(200000, '\x5a'));
    std::string out;
    EXPECT_EQ(page("tree", {tree}, out, "https://127.0.0.1:" + std::to_string(tlsPort)), 0)
        << out;
    std::string verify;
    EXPECT_EQ(instance->runTool({"Duveroror", tree, image()}, &verify), 0) << verify;
    // The disc would look the same after a burn over the plain port; this log line shows that TLS
    // was used.
    EXPECT_TRUE(contains(instance->log(), "TLS handshake done")) << instance->log();
}

TEST_F(BrowserClient, AnAudioDiscHasTheTracksInTheOrderChosen) {
    startServer({{"ejectOnReservation", "off"}, {"waitForCD", "1"}});
    const std::string first = instance->dir() + "/first.wav";
    const std::string second = instance->dir() + "/second.wav";
    // 176400 bytes are one second of CD audio (44100 samples of two channels with two bytes each).
    // The two fill bytes tell the tracks apart on the disc.
    writeFile(first, wavData(176400, '\x11'));
    writeFile(second, wavData(88200, '\x22'));
    std::string out;
    EXPECT_EQ(page("audio", {first, second}, out), 0) << out;
    // cdrecord-dummy reads the disc through the drive, so the tray is closed first; reading the
    // image file below needs no drive.
    lyrsim({"close", "scd0"});
    std::string toc;
    instance->runTool({"cdrecord-dummy", "dev=0,0,0", "-toc"}, &toc);
    EXPECT_TRUE(contains(toc, "first: 1 last 2")) << toc;
    const std::string disc = TempDir::read(image());
    EXPECT_EQ(disc.substr(0, 88200), std::string(88200, '\x22')) << "the second file comes first";
    // 88200 bytes are 37.5 audio sectors of 2352 bytes, so the next track need not start right
    // behind them; its samples are searched for instead of expected at an offset.
    EXPECT_NE(disc.find(std::string(176400, '\x11')), std::string::npos);
}

TEST_F(BrowserClient, CancelDuringTheWaitForADiscFreesTheWriter) {
    // The reservation ejects the writer and waits for a disc (30 s under the
    // tests' time scale).
    startServer({{"waitForCD", "30"}});
    const std::string tree = instance->dir() + "/tree";
    writeFile(tree + "/note.txt", "a note\n");
    std::string out;
    EXPECT_EQ(page("cancel", {tree}, out), 0) << out;

    // The next client has the writer at once: no rank, a reservation, and
    // its burn once a disc is in.
    auto next = connect();
    ASSERT_EQ(next->final("newSession"), "OK ");
    next->send("putFile next.txt 5 644 1000000000\nnext\n");
    ASSERT_EQ(next->readReply().back(), "OK file stored");
    next->sendLine("burnSession");
    std::string line;
    // Reads up to the reservation, an ERR or a line starting with '<', so that a refusal ends the
    // loop too; the assertion below then shows which line it was.
    do {
        line = next->readLine(seconds(30));
        EXPECT_NE(line.rfind("HINT rank", 0), 0u) << "the writer is still held";
    } while (line != "HINT writer reserved" && line[0] != '<' && line.rfind("ERR", 0) != 0);
    ASSERT_EQ(line, "HINT writer reserved");
    // The disc goes in only after the reservation, which opens the tray under this test's
    // settings.
    lyrsim({"insert", "scd0", "CD-R"});
    EXPECT_EQ(next->readReply(seconds(60)).back(), "OK cdrecord success");
}

}  // namespace
}  // namespace lyrtest
