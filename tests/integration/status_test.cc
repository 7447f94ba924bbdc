// The status page, the status port and the machine-readable status of the
// running daemon.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "server_fixture.h"
#include "support/chromium.h"
#include "support/program.h"

namespace lyrtest {
namespace {

namespace fs = std::filesystem;
using lyrtest::BrowserRun;
using lyrtest::kChromium;
using lyrtest::runChromium;

bool seleniumInstalled() {
    return access("/usr/bin/chromedriver", X_OK) == 0 &&
           access("/usr/lib/python3/dist-packages/selenium", R_OK) == 0;
}

std::string bodyOf(const std::string& answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

class StatusPage : public RunningServer {
  protected:
    std::string status() {
        return bodyOf(httpExchange(instance->port(), "GET /status.html HTTP/1.0\r\n\r\n"));
    }
    nlohmann::json json() {
        std::string answer = httpExchange(instance->port(), "GET /status.json HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(contains(answer, "Content-Type: application/json\r\n")) << answer;
        return nlohmann::json::parse(bodyOf(answer));
    }

    // A client named joe (uid 4711) on a system "Linux" that uploads a file
    // of megabytes into a new session and asks for its burn on the first
    // writer, whose drive writes eight times faster than a real one.
    std::unique_ptr<LineClient> startBurn(int megabytes, const std::string& system = "Linux",
                                          const std::string& user = "joe") {
        std::string out;
        EXPECT_EQ(instance->runTool({"lyrsim", "pace", "8"}, &out), 0) << out;
        auto client = connect();
        EXPECT_EQ(client->final("system " + system), "OK ");
        EXPECT_EQ(client->final("user 4711 " + user), "OK ");
        EXPECT_EQ(client->final("newSession"), "OK ");
        std::string data(static_cast<size_t>(megabytes) << 20, 'd');
        client->send("putFile data.bin " + std::to_string(data.size()) + " 644 1000000000\n" +
                     data);
        EXPECT_EQ(client->readReply().back(), "OK file stored");
        client->sendLine("burnSession");
        return client;
    }
    // The percentage of the first writer while it writes for joe; -1 otherwise.
    static int writingPercent(const std::string& page) {
        static const std::regex writing(
            "<td[^>]*>1</td><td[^>]*>[^<]*</td><td[^>]*>writing \\(cdrecord\\) by "
            "Linux-4711-joe@127\\.0\\.0\\.1</td><td[^>]*>&nbsp;([0-9]+)%</td>");
        std::smatch match;
        return std::regex_search(page, match, writing) ? std::stoi(match[1]) : -1;
    }
    // Waits until the first writer is writing; false after 30 s.
    bool waitForWriting() {
        auto deadline = std::chrono::steady_clock::now() + scaledWait(std::chrono::seconds(30));
        while (std::chrono::steady_clock::now() < deadline) {
            if (json()["writers"][0]["state"] == "writing") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // A client named user that asks for a blank and is queued behind the
    // burn: its rank hint.
    std::pair<std::unique_ptr<LineClient>, std::string> queueBlank(const std::string& user) {
        auto client = connect();
        EXPECT_EQ(client->final("system Linux"), "OK ");
        EXPECT_EQ(client->final("user 4712 " + user), "OK ");
        client->sendLine("blank fast");
        std::string hint = client->readLine();
        return {std::move(client), hint};
    }
};

// A SIGHUP during a burn reopens the log at once, but the reload it asks for,
// whose detection would inquire the drives, waits until the burn has ended.
TEST_F(StatusPage, AHangupDuringABurnReloadsOnceNoDriveIsInUse) {
    startServer({{"ejectOnReservation", "off"}});
    auto client = startBurn(8);
    ASSERT_TRUE(waitForWriting());
    instance->signal(SIGHUP);
    EXPECT_TRUE(instance->waitForLog(
        "configuration reload after SIGHUP waits until no drive is in use"))
        << instance->log();
    EXPECT_FALSE(contains(instance->log(), "configuration reloaded after SIGHUP"));
    EXPECT_EQ(client->readReply(scaledWait(std::chrono::seconds(60))).back(),
              "OK cdrecord success");
    EXPECT_TRUE(instance->waitForLog("configuration reloaded after SIGHUP")) << instance->log();
    EXPECT_EQ(client->final("noop"), "OK ");
}

// The status page and the JSON status follow a burn at the pace of a drive:
// the writer writing for its user with a growing percentage, then the
// finished burn among the recent sessions and in the statistics.
TEST_F(StatusPage, ABurnIsFollowedOnThePageAndInTheJsonStatus) {
    startServer({{"ejectOnReservation", "off"}});
    auto client = startBurn(8);
    std::vector<int> pagePercents;
    int jsonPercent = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        int percent = writingPercent(status());
        if (percent >= 0 && (pagePercents.empty() || percent != pagePercents.back()))
            pagePercents.push_back(percent);
        nlohmann::json writer = json()["writers"][0];
        if (writer["state"] == "writing") {
            EXPECT_EQ(writer["holder"], "Linux-4711-joe@127.0.0.1");
            EXPECT_GE(writer["progress"].get<int>(), jsonPercent);
            jsonPercent = writer["progress"].get<int>();
        }
        if (!pagePercents.empty() && writer["state"] == "free") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GE(pagePercents.size(), 3u) << "the page showed the burn too seldom";
    EXPECT_TRUE(std::is_sorted(pagePercents.begin(), pagePercents.end()));
    EXPECT_GT(jsonPercent, 0);
    EXPECT_EQ(client->readReply(std::chrono::seconds(60)).back(), "OK cdrecord success");

    std::string page = status();
    EXPECT_TRUE(std::regex_search(
        page, std::regex("<td[^>]*>1</td><td[^>]*>[0-9]{4}-[0-9]{2}-[0-9]{2}</td><td[^>]*>[0-9:]{8}</td>"
                         "<td[^>]*>joe@127\\.0\\.0\\.1</td><td[^>]*>8\\.[0-9] MB</td><td[^>]*>OK</td>")))
        << page;
    EXPECT_TRUE(
        std::regex_search(page, std::regex("<td[^>]*>Sessions</td><td[^>]*>1</td><td[^>]*>1</td>")))
        << page;
    nlohmann::json after = json();
    // Each writer's media as detection learnt them from the simulated drives.
    EXPECT_EQ(after["writers"][0]["media"], nlohmann::json::array({"CD-R", "CD-RW"}));
    EXPECT_EQ(after["writers"][1]["media"],
              nlohmann::json::array({"CD-R", "CD-RW", "DVD+R", "DVD+RW"}));
    EXPECT_TRUE(std::regex_search(
        page, std::regex("<td[^>]*>2</td><td[^>]*>[^<]*</td>(<td[^>]*>[^<]*</td>){3}"
                         "<td[^>]*>CD-R,CD-RW,DVD\\+R,DVD\\+RW</td></tr>")))
        << page;
    EXPECT_EQ(after["statistics"]["sessionsSinceStart"], 1);
    EXPECT_EQ(after["recentSessions"][0]["client"], "joe@127.0.0.1");
    EXPECT_EQ(after["recentSessions"][0]["result"], "OK");
    EXPECT_EQ(after["writers"][0]["state"], "free");
}

// While one client writes, two more wait for the writer: /status.json and
// the page's Queue section show them with their ranks, and the writer's job
// with a time left that falls as the burn goes on.
TEST_F(StatusPage, QueuedClientsShowWithTheirRanksAndTheBurnsTimeLeftFalls) {
    startServer({{"ejectOnReservation", "off"}, {"CDwriters", "0,0,0"}});
    auto writing = startBurn(24);
    ASSERT_TRUE(waitForWriting());
    auto [second, secondHint] = queueBlank("bea");
    EXPECT_EQ(secondHint, "HINT rank 1");
    auto [third, thirdHint] = queueBlank("cem");
    EXPECT_EQ(thirdHint, "HINT rank 2");

    nlohmann::json now = json();
    ASSERT_EQ(now["queue"].size(), 2u) << now.dump();
    EXPECT_EQ(now["queueLengths"]["writer"], 2);
    EXPECT_EQ(now["queueLengths"]["session"], 0);
    EXPECT_EQ(now["freeWriters"], 0);
    for (int i = 0; i < 2; i++) {
        const nlohmann::json& row = now["queue"][i];
        EXPECT_EQ(row["kind"], "writer");
        EXPECT_EQ(row["rank"], i + 1);
        EXPECT_EQ(row["client"], std::string("Linux-4712-") + (i == 0 ? "bea" : "cem") +
                                     "@127.0.0.1");
        EXPECT_EQ(row["medium"], "CD");
        EXPECT_TRUE(std::regex_match(row["since"].get<std::string>(),
                                     std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}")));
    }
    const std::string page = status();
    EXPECT_TRUE(std::regex_search(
        page, std::regex("<td[^>]*>1</td><td[^>]*>a writer</td><td[^>]*>CD</td>"
                         "<td[^>]*>Linux-4712-bea@127\\.0\\.0\\.1</td><td[^>]*>[0-9]+:[0-9]{2}</td>"
                         "</tr>\\s*<tr><td[^>]*>2</td><td[^>]*>a writer</td><td[^>]*>CD</td>"
                         "<td[^>]*>Linux-4712-cem@127\\.0\\.0\\.1</td>")))
        << page;

    // The estimate of the time left, sampled while the burn writes.
    std::vector<int64_t> left;
    auto deadline = std::chrono::steady_clock::now() + scaledWait(std::chrono::seconds(60));
    while (std::chrono::steady_clock::now() < deadline) {
        nlohmann::json writer = json()["writers"][0];
        if (writer["state"] != "writing") break;
        if (writer["secondsLeft"].is_number()) {
            left.push_back(writer["secondsLeft"].get<int64_t>());
            EXPECT_EQ(writer["sizeMB"], 24) << writer.dump();
            EXPECT_GT(writer["bytesPerSecond"].get<int64_t>(), 0) << writer.dump();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GE(left.size(), 5u) << "the burn showed an estimate too seldom";
    EXPECT_GT(left.front(), 0);
    EXPECT_LT(left.back(), left.front());
    EXPECT_LE(*std::max_element(left.begin() + left.size() / 2, left.end()), left.front());

    for (auto* client : {third.get(), second.get()}) {
        client->sendLine("noop");
        EXPECT_EQ(client->readReply(), Lines{"ERR waiting for writer cancelled"});
        EXPECT_EQ(client->readReply(), Lines{"OK "});
    }
    EXPECT_EQ(json()["queue"].size(), 0u);
    EXPECT_EQ(writing->readReply(std::chrono::seconds(60)).back(), "OK cdrecord success");
}

// An upload that arrives while a writer writes pauses until the medium is
// written; /status.json and the Queue section show it paused, then it flows
// on and is stored.
TEST_F(StatusPage, AnUploadPausedByAWritingWriterShowsAsPaused) {
    startServer({{"ejectOnReservation", "off"}});
    auto writing = startBurn(16);
    ASSERT_TRUE(waitForWriting());
    auto uploader = connect();
    EXPECT_EQ(uploader->final("user 4713 dan"), "OK ");
    EXPECT_EQ(uploader->final("newSession"), "OK ");
    const std::string data(512 * 1024, 'u');
    std::thread sending([&] {
        uploader->send("putFile paused.bin " + std::to_string(data.size()) +
                       " 644 1000000000\n" + data);
    });
    nlohmann::json upload;
    auto deadline = std::chrono::steady_clock::now() + scaledWait(std::chrono::seconds(30));
    while (std::chrono::steady_clock::now() < deadline) {
        nlohmann::json now = json();
        if (!now["uploads"].empty() && now["uploads"][0]["paused"] == true) {
            upload = now["uploads"][0];
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(upload.is_null()) << json().dump();
    EXPECT_EQ(upload["state"], "paused");
    EXPECT_EQ(upload["size"], 512 * 1024);
    EXPECT_LT(upload["bytes"].get<int64_t>(), 512 * 1024);
    EXPECT_EQ(upload["client"], "unknown-4713-dan@127.0.0.1");
    EXPECT_TRUE(std::regex_search(
        status(), std::regex("<td[^>]*>:?unknown_4713_dan-[0-9]+</td><td[^>]*>unknown-4713-dan@"
                             "127\\.0\\.0\\.1</td><td[^>]*>[^<]* / 512 KB</td>"
                             "<td[^>]*>paused</td>")))
        << status();

    EXPECT_EQ(writing->readReply(std::chrono::seconds(60)).back(), "OK cdrecord success");
    sending.join();
    EXPECT_EQ(uploader->readReply().back(), "OK file stored");
    EXPECT_TRUE(json()["uploads"].empty());
}

// The texts a client chose, its system text and its user name, show on the
// page as they are, while it holds the writer and among the recent sessions:
// the page's placeholders in them are not filled.
TEST_F(StatusPage, PlaceholdersInClientTextsStayAsTheyAre) {
    startServer({{"ejectOnReservation", "off"}});
    auto client = startBurn(4, "@CONFIGDIR@", "@PORT@");
    const std::string holder = " by @CONFIGDIR@-4711-@PORT@@127.0.0.1</td>";
    std::string page;
    bool shown = false, busy = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!shown && std::chrono::steady_clock::now() < deadline) {
        page = status();
        shown = contains(page, holder);
        const bool free = json()["writers"][0]["state"] == "free";
        if (busy && free) break;  // the burn is over
        busy = busy || !free;
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(shown) << page;
    EXPECT_FALSE(contains(page, instance->configDir())) << page;
    EXPECT_EQ(client->readReply(std::chrono::seconds(60)).back(), "OK cdrecord success");

    page = status();
    EXPECT_TRUE(contains(page, ">@PORT@@127.0.0.1</td>")) << page;
    EXPECT_FALSE(contains(page, "@" + std::to_string(instance->port()))) << page;
}

// A missing tool keeps the server from recording; every visit of the status
// page retries, and the first one after the tool appears brings it fully up.
TEST_F(StatusPage, ABrokenConfigurationIsShownAndRetriedUntilMended) {
    TempDir tools;
    const std::string mkisofs = tools.file("mkisofs");
    startServer({{"mkisofsPath", mkisofs}});
    LineClient refused(instance->port());
    EXPECT_TRUE(refused.readReply().back().starts_with("ERR server configuration error"));

    std::string page = status();
    EXPECT_TRUE(contains(page, "<h2>Server Configuration Error</h2>\n<h3>Cannot find " + mkisofs))
        << page;
    EXPECT_FALSE(contains(page, "<i18n>writing</i18n>"));
    EXPECT_TRUE(contains(status(), "Server Configuration Error"));  // still broken

    fs::create_symlink("/usr/bin/genisoimage", mkisofs);
    page = status();
    EXPECT_FALSE(contains(page, "Configuration Error")) << page;
    EXPECT_TRUE(contains(page, "CD-RW")) << page;       // the writers section
    EXPECT_TRUE(contains(page, ">0 B</td>")) << page;  // the spool section: a Store exists
    EXPECT_EQ(connect()->final("noop"), "OK ");
    EXPECT_TRUE(instance->waitForLog("CD-writer used: "));
}

// In a real browser the page shows the writer's progress as a bar while it
// writes; the screenshot stays in the build directory to be looked at.
TEST_F(StatusPage, ABrowserShowsTheProgressOfABurnAsABar) {
    if (access(kChromium, X_OK) != 0)
        GTEST_SKIP() << kChromium << " is not installed (scripts/bootstrap installs it)";
    startServer({{"ejectOnReservation", "off"}});
    auto client = startBurn(24);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (writingPercent(status()) < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string url =
        "http://127.0.0.1:" + std::to_string(instance->port()) + "/status.html?interval=5";
    TempDir browser;
    BrowserRun run = runChromium(browser, {"--dump-dom", url});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::regex_search(
        run.out, std::regex("writing \\(cdrecord\\) by Linux-4711-joe@127\\.0\\.0\\.1</td><td[^>]*>"
                            "<div class=\"bar\"><div class=\"fill\" style=\"width: [0-9]+%;\">"
                            "</div><span class=\"label\">[0-9]+%</span></div></td>")))
        << run.out;
    EXPECT_EQ(run.err.find("CONSOLE"), std::string::npos) << run.err;
    const std::string shots = std::string(LYR_BINARY_DIR) + "/artifacts";
    fs::create_directories(shots);
    runChromium(browser, {"--window-size=1200,900", "--hide-scrollbars",
                          "--screenshot=" + shots + "/status-during-burn.png", url});
    EXPECT_TRUE(fs::exists(shots + "/status-during-burn.png"));
    EXPECT_EQ(client->readReply(std::chrono::seconds(120)).back(), "OK cdrecord success");
}

// In a real browser the page keeps itself current: during a burn the bar's
// value grows while the document stays the same one (no reload, also with a
// refresh interval asked for), and at 360 px the page needs no sideways
// scrolling.
TEST_F(StatusPage, TheLivePageGrowsTheBarWithoutAReloadAndFitsAPhone) {
    if (access(kChromium, X_OK) != 0 || !seleniumInstalled())
        GTEST_SKIP() << "chromium, chromium-driver or python3-selenium is missing "
                        "(scripts/bootstrap installs them)";
    startServer({{"ejectOnReservation", "off"}});
    auto client = startBurn(40);
    ASSERT_TRUE(waitForWriting());
    fs::create_directories(std::string(LYR_BINARY_DIR) + "/artifacts");
    TempDir browser;
    const ProgramRun run = runProgram(
        browser,
        {"/usr/bin/python3", std::string(LYR_SOURCE_DIR) + "/tests/integration/live_status.py",
         "http://127.0.0.1:" + std::to_string(instance->port()) + "/status.html?interval=2",
         std::string(LYR_BINARY_DIR) + "/artifacts/status-live-360.png"},
        "", std::chrono::seconds(90));
    const std::string printed = run.out + run.err;
    nlohmann::json seen = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_EQ(run.status, 0) << printed;
    ASSERT_FALSE(seen.is_discarded()) << printed;
    EXPECT_TRUE(seen["sameDocument"].get<bool>()) << printed;
    std::vector<int> percents;
    for (const auto& label : seen["labels"]) percents.push_back(std::stoi(label.get<std::string>()));
    ASSERT_GE(percents.size(), 3u) << printed;
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << printed;
    EXPECT_LE(seen["scrollWidth"].get<int>(), seen["clientWidth"].get<int>()) << printed;
    EXPECT_EQ(seen["clientWidth"], 360) << printed;
    EXPECT_TRUE(seen["errors"].empty()) << printed;
    EXPECT_EQ(client->readReply(std::chrono::seconds(120)).back(), "OK cdrecord success");
}

TEST_F(StatusPage, TheStatusPortSendsBrowsersToTheMainPort) {
    const int statusPort = TestInstance::freePort();
    startServer({{"statusPortNo", std::to_string(statusPort)}});
    // The status port is bound by a thread of its own, after the main port:
    // refused until then.
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + scaledWait(std::chrono::seconds(30));
    while (!answer.starts_with("HTTP/") && std::chrono::steady_clock::now() < deadline) {
        answer = httpExchange(statusPort, "GET /x HTTP/1.0\r\nHost: lyr.test:81\r\n\r\n");
        if (!answer.starts_with("HTTP/"))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 301 ")) << answer;
    EXPECT_TRUE(
        contains(answer, "Location: http://lyr.test:" + std::to_string(instance->port()) + "\r\n"))
        << answer;
}

}  // namespace
}  // namespace lyrtest
