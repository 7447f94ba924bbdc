// The TLS port with lyradesk and with clients that break the handshake; the
// certificates are made for each test with the openssl command.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "client_fixture.h"

namespace fs = std::filesystem;
using lyrtest::contains;
using std::chrono::seconds;

namespace {

// A certificate authority and a server certificate it signed for localhost
// and 127.0.0.1, in dir: NAME-ca.pem, NAME.pem and NAME.key.
void makeCertificates(const TempDir& dir, const std::string& name) {
    const std::string ca = dir.file(name + "-ca");
    const std::string server = dir.file(name);
    std::ofstream(dir.file("san.cnf")) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    const std::vector<std::vector<std::string>> steps = {
        {"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:P-256",
         "-nodes",
         "-keyout",
         ca + ".key",
         "-out",
         ca + ".pem",
         "-days",
         "2",
         "-subj",
         "/CN=" + name + " test CA",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", server + ".key", "-out", server + ".csr", "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", server + ".csr", "-CA", ca + ".pem", "-CAkey",
         ca + ".key", "-CAcreateserial", "-out", server + ".pem", "-days", "2", "-extfile",
         dir.file("san.cnf")},
    };
    for (const auto& step : steps) ASSERT_EQ(runProgram(step).status, 0) << step[1];
}

class TlsTest : public lyrtest::ClientFixture {
  protected:
    void start(std::map<std::string, std::string> settings = {}) {
        makeCertificates(certs, "first");
        tlsPort = TestInstance::freePort();
        settings["tlsPortNo"] = std::to_string(tlsPort);
        settings["tlsCertificate"] = certs.file("first.pem");
        settings["tlsKey"] = certs.file("first.key");
        startServer(settings);
    }
    // lyradesk on the TLS port, verifying against the CA of certs' name.
    ClientRun runTls(const std::vector<std::string>& args, const std::string& ca = "first",
                     std::map<std::string, std::string> extra = {}) {
        std::vector<std::string> all = {"--tls", "--ca", certs.file(ca + "-ca.pem"), "--server",
                                        "127.0.0.1:" + std::to_string(tlsPort)};
        all.insert(all.end(), args.begin(), args.end());
        return run(all, std::move(extra));
    }
    // The password mailed for the account made over TLS.
    std::string newAccount(const std::string& name) {
        ClientRun created = runTls({"account", "new", name, name + "@example.org"});
        EXPECT_EQ(created.status, 0) << created.out << created.err;
        std::string mailed;
        for (const auto& entry : fs::directory_iterator(instance->mailDir()))
            mailed = TempDir::read(entry.path().string());
        std::smatch m;
        EXPECT_TRUE(std::regex_search(mailed, m, std::regex("Password: ([A-Z]+)"))) << mailed;
        return m.size() > 1 ? m[1].str() : "";
    }
    std::map<std::string, std::string> loggedIn(const std::string& user, const std::string& pw) {
        return {{"LYRADESK_USER", user}, {"LYRADESK_PASSWORD", pw}};
    }
    // Sends SIGHUP and waits until the reload it asks for has been done.
    void hangUpAndWaitForReload() {
        const size_t before = reloads();
        instance->signal(SIGHUP);
        const auto deadline = std::chrono::steady_clock::now() + seconds(60);
        while (reloads() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_GT(reloads(), before) << instance->log();
    }
    size_t reloads() const {
        const std::string log = instance->log();
        size_t count = 0;
        for (size_t at = log.find(kReloaded); at != std::string::npos;
             at = log.find(kReloaded, at + 1))
            count++;
        return count;
    }
    static constexpr const char* kReloaded = "configuration reloaded after SIGHUP";

    // A connection to the TLS port that sends bytes and, unless keepOpen,
    // then ends its sending direction.
    std::unique_ptr<LineClient> rawClient(const std::string& bytes, bool keepOpen) {
        auto client = std::make_unique<LineClient>(tlsPort, false);
        client->send(bytes);
        if (!keepOpen) client->shutdownSending();
        return client;
    }

    TempDir certs;
    int tlsPort = 0;
};

// The first bytes of a TLS 1.2 ClientHello record: a handshake record of
// 512 bytes that begins with a ClientHello of 508.
const std::string kHelloStart("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);

}  // namespace

TEST_F(TlsTest, BurnAndStatusOverTlsWithTheServersCertificateVerified) {
    start({{"ejectOnReservation", "off"}});
    std::ofstream(source.file("notes.txt")) << "over TLS\n";
    ClientRun burn = runTls({"--plain", "burn", source.path()});
    EXPECT_EQ(burn.status, 0) << burn.out << burn.err;
    EXPECT_TRUE(contains(burn.out, "done: ")) << burn.out;
    // What crossed the TLS connection is on the disc as it was sent.
    const ClientRun listing = runProgram({"isoinfo", "-R", "-f", "-i", lyrsim({"image", "scd0"})});
    EXPECT_EQ(listing.out, "/notes.txt\n");
    const ClientRun file =
        runProgram({"isoinfo", "-R", "-i", lyrsim({"image", "scd0"}), "-x", "/notes.txt"});
    EXPECT_EQ(file.out, "over TLS\n");
    ClientRun status = runTls({"status", "--json"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(contains(status.out, "\"writers\"")) << status.out;
    EXPECT_TRUE(instance->waitForLog("TLS handshake done, TLSv1.3")) << instance->log();
    // The plain port serves as before.
    EXPECT_EQ(run({"sessions"}).status, 0);
}

TEST_F(TlsTest, ACertificateThatDoesNotVerifyStopsTheClientBeforeItSendsAnything) {
    start();
    makeCertificates(certs, "other");
    const auto withPassword = loggedIn("ann", "SECRETPW");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        // A CA that did not sign the server's certificate.
        {{"--tls", "--ca", certs.file("other-ca.pem"), "--server",
          "127.0.0.1:" + std::to_string(tlsPort), "login"},
         "lyradesk: the server's certificate is not trusted: unable to get local issuer "
         "certificate\n"},
        // The right CA, but a name the certificate does not carry.
        {{"--tls", "--ca", certs.file("first-ca.pem"), "--server",
          "127.0.0.2:" + std::to_string(tlsPort), "login"},
         "lyradesk: the server's certificate is not trusted: IP address mismatch\n"},
        // --tls against the plain port: no TLS there, and no password sent.
        {{"--tls", "--ca", certs.file("first-ca.pem"), "--server",
          "127.0.0.1:" + std::to_string(instance->port()), "login"},
         ""},
        {{"--tls", "--ca", certs.file("missing.pem"), "--server",
          "127.0.0.1:" + std::to_string(tlsPort), "login"},
         "lyradesk: cannot read the CA file " + certs.file("missing.pem") + "\n"},
    };
    for (const Case& c : cases) {
        ClientRun r = run(c.args, withPassword);
        EXPECT_EQ(r.status, 3) << c.args[4] << ": " << r.out << r.err;
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err) << c.args[4];
        }
    }
    EXPECT_FALSE(contains(instance->log(), "SECRETPW")) << instance->log();
    EXPECT_FALSE(contains(instance->log(), "command: <login")) << instance->log();
    // --ca without --tls is a usage error.
    EXPECT_EQ(run({"--ca", certs.file("first-ca.pem"), "sessions"}).status, 2);
}

TEST_F(TlsTest, WithPlainLoginOffPasswordsAreTakenOnlyOverTls) {
    start({{"plainLogin", "off"}});
    const std::string refusal =
        "ERR Passwords are taken only over TLS: use port " + std::to_string(tlsPort) + ".\n";
    ClientRun plainNew = run({"account", "new", "ann", "ann@example.org"});
    EXPECT_EQ(plainNew.status, 1);
    EXPECT_EQ(plainNew.err, refusal);
    const std::string password = newAccount("ann");
    ClientRun plainLogin = run({"login"}, loggedIn("ann", password));
    EXPECT_EQ(plainLogin.status, 1);
    EXPECT_EQ(plainLogin.err, refusal);
    ClientRun tlsLogin = runTls({"login"}, "first", loggedIn("ann", password));
    EXPECT_EQ(tlsLogin.status, 0) << tlsLogin.err;
    EXPECT_EQ(tlsLogin.out, "LOGIN completed\n");
    // Anonymous use of the plain port stays as it was.
    EXPECT_EQ(run({"sessions"}).status, 0);
}

TEST_F(TlsTest, BrokenHandshakesAreDroppedWithoutHoldingAThread) {
    start();
    struct Case {
        const char* what;
        std::string bytes;
        bool keepOpen;
        const char* logged;
    };
    const Case cases[] = {
        {"plain text", "LyrP\nsetProtocol 4\n", true, "failed: wrong version number"},
        {"an HTTP request", "GET / HTTP/1.0\r\n\r\n", true, "failed: http request"},
        {"a truncated ClientHello", kHelloStart, false, "failed: closed by the peer"},
        {"an oversized record", std::string("\x16\x03\x01\xff\xff", 5) + std::string(64, 'x'), true,
         "failed: "},
    };
    for (const Case& c : cases) {
        auto client = rawClient(c.bytes, c.keepOpen);
        EXPECT_TRUE(client->closedByServer(seconds(10))) << c.what;
        EXPECT_TRUE(instance->waitForLog(c.logged)) << c.what << "\n" << instance->log();
    }

    // A ClientHello that never ends holds its thread only up to the limit;
    // the others are served meanwhile.
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<LineClient>> slow;
    for (int i = 0; i < 3; i++) slow.push_back(rawClient(kHelloStart, true));
    ClientRun served = runTls({"sessions"});
    EXPECT_EQ(served.status, 0) << served.err;
    for (auto& client : slow) EXPECT_TRUE(client->closedByServer(seconds(20)));
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500));
    EXPECT_TRUE(instance->waitForLog("failed: timed out, connection closed")) << instance->log();
    EXPECT_EQ(runTls({"sessions"}).status, 0);
}

TEST_F(TlsTest, HangupReloadsTheCertificate) {
    start();
    makeCertificates(certs, "second");
    EXPECT_EQ(runTls({"sessions"}, "second").status, 3);
    fs::copy_file(certs.file("second.pem"), certs.file("first.pem"),
                  fs::copy_options::overwrite_existing);
    fs::copy_file(certs.file("second.key"), certs.file("first.key"),
                  fs::copy_options::overwrite_existing);
    hangUpAndWaitForReload();
    ClientRun renewed = runTls({"sessions"}, "second");
    EXPECT_EQ(renewed.status, 0) << renewed.err;
    EXPECT_EQ(runTls({"sessions"}, "first").status, 3);

    // A certificate that no longer loads leaves the one in use in place.
    std::ofstream(certs.file("first.pem")) << "not a certificate\n";
    hangUpAndWaitForReload();
    EXPECT_EQ(runTls({"sessions"}, "second").status, 0);
    EXPECT_TRUE(instance->waitForLog("the certificate loaded before stays in use"))
        << instance->log();
}
