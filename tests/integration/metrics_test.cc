// /metrics of the running daemon: its text passes promtool's check, a real
// Prometheus scrapes it, and the setting turns it off.
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "foundation/version.h"
#include "server_fixture.h"
#include "support/program.h"

namespace lyrtest {
namespace {

using namespace std::chrono_literals;

// Reads the server's metrics in three ways: as plain text over HTTP, through promtool's check and
// through a Prometheus that scrapes them. A burn over the line protocol gives the counters known
// values to compare with. The two programs are optional: a test that needs one skips when it
// cannot be executed, and the text checks run before promtool is looked for.
constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPromtool = "/usr/bin/promtool";

// Cuts at the first empty line, skipping its four bytes. An answer without one gives "", so a
// broken reply fails the later comparisons instead of throwing.
std::string bodyOf(const std::string& answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

// Percent-encodes a query for a URL.
std::string encoded(const std::string& text) {
    std::string out;
    // The bytes are taken as unsigned because isalnum is undefined for negative values, and a
    // sign-extended byte would print more than two digits.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two digits and the terminator: "{" becomes %7B.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

class Metrics : public RunningServer {
  protected:
    std::string metrics() {
        return bodyOf(httpExchange(instance->port(), "GET /metrics HTTP/1.0\r\n\r\n"));
    }
    // A burn of a small session by joe on the first writer, to its end.
    void burn() {
        auto client = connect();
        EXPECT_EQ(client->final("user 4711 joe"), "OK ");
        EXPECT_EQ(client->final("newSession"), "OK ");
        // 300 * 1024 = 307200 bytes, the number the uploaded-bytes sample is compared with. A
        // change here has to be made there too.
        const std::string data(300 * 1024, 'm');
        client->send("putFile m.bin " + std::to_string(data.size()) + " 644 1000000000\n" + data);
        EXPECT_EQ(client->readReply().back(), "OK file stored");
        client->sendLine("burnSession");
        EXPECT_EQ(client->readReply(60s).back(), "OK cdrecord success");
    }
    // The value of an instant query through Prometheus's HTTP API; "" while
    // it has no sample.
    static std::string query(int port, const std::string& expression) {
        std::string answer = bodyOf(httpExchange(
            port, "GET /api/v1/query?query=" + encoded(expression) + " HTTP/1.0\r\n\r\n"));
        // With the last argument false a parse error gives a discarded value instead of an
        // exception. It is tested first below, before any member is read.
        nlohmann::json json = nlohmann::json::parse(answer, nullptr, false);
        if (json.is_discarded() || json["status"] != "success" || json["data"]["result"].empty())
            return "";
        // A sample is a pair of time and value, with the value as a string, hence index 1 and the
        // comparison with "2" and not 2. Only the first series is read, so the expression should
        // select a single one.
        return json["data"]["result"][0]["value"][1].get<std::string>();
    }
};

// The text names every family with HELP and TYPE, counts the burn and its
// bytes, and promtool finds nothing to complain about.
TEST_F(Metrics, TheTextCountsABurnAndPassesPromtool) {
    startServer({{"ejectOnReservation", "off"}});
    burn();
    // The writer is given back just after the burn's reply.
    std::string text = metrics();
    // On a timeout the loop just ends, and the checks below then fail with the last text read.
    const auto deadline = std::chrono::steady_clock::now() + scaledWait(10s);
    while (!contains(text, "\nlyrserver_writers{state=\"free\"} 2\n") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        text = metrics();
    }
    const std::pair<std::string, const char*> samples[] = {
        {"lyrserver_jobs_total{kind=\"session\",result=\"ok\"}", "1"},
        {"lyrserver_jobs_total{kind=\"blank\",result=\"ok\"}", "0"},
        {"lyrserver_writers{state=\"free\"}", "2"},
        {"lyrserver_writers{state=\"writing\"}", "0"},
        {"lyrserver_queue_length{queue=\"writer\"}", "0"},
        {"lyrserver_uploaded_bytes_total", "307200"},
        {"lyrserver_verify_errors_total", "0"},
        {"lyrserver_build_info{version=\"" + std::string(kVersion) + "\"}", "1"},
    };
    // The line breaks on both sides make it a whole-line match: a value of "1" is not found in
    // "10", nor a name inside a longer one.
    for (const auto& [name, value] : samples)
        EXPECT_TRUE(contains(text, "\n" + std::string(name) + " " + value + "\n")) << name << "\n"
                                                                                   << text;
    // The number of bytes written is not fixed by the test, so any whole number above zero will
    // do.
    EXPECT_TRUE(
        std::regex_search(text, std::regex("\nlyrserver_written_bytes_total [1-9][0-9]*\n")))
        << text;
    // Unix time in whole seconds: ten digits, with no fraction or exponent.
    EXPECT_TRUE(std::regex_search(text, std::regex("\nlyrserver_start_time_seconds 1[0-9]{9}\n")))
        << text;
    // Asked for again because metrics() drops the headers.
    const std::string answer = httpExchange(instance->port(), "GET /metrics HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(contains(answer, "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"))
        << answer;

    if (access(kPromtool, X_OK) != 0)
        GTEST_SKIP() << kPromtool << " is not installed (scripts/bootstrap installs prometheus)";
    TempDir dir;
    ProgramRun check = runProgram(dir, {kPromtool, "check", "metrics"}, text);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // promtool can also print remarks on style, so both of its outputs must be empty, besides the
    // status of 0.
    EXPECT_EQ(check.out + check.err, "") << text;
}

TEST_F(Metrics, TheSettingTurnsThemOff) {
    startServer({{"metrics", "off"}});
    const std::string answer = httpExchange(instance->port(), "GET /metrics HTTP/1.0\r\n\r\n");
    // With the setting off the path answers as an unknown page would, not with an empty text.
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 404 ")) << answer;
}

// A Prometheus that scrapes the server every second reads the writers'
// states and, after a burn, the jobs counter.
TEST_F(Metrics, PrometheusScrapesTheServer) {
    if (access(kPrometheus, X_OK) != 0)
        GTEST_SKIP() << kPrometheus << " is not installed (scripts/bootstrap installs it)";
    startServer({{"ejectOnReservation", "off"}});
    TempDir dir;
    const int port = TestInstance::freePort();
    // Scraping every second keeps several scrapes within the 30 s of waitFor; Prometheus's default
    // interval of one minute would not fit. The path is left out because /metrics is its default.
    dir.write("prometheus.yml",
              "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
              "scrape_configs:\n  - job_name: lyrserver\n    static_configs:\n"
              "      - targets: ['127.0.0.1:" +
                  std::to_string(instance->port()) + "']\n");
    // Declared after dir, so it is destroyed first and its data directory outlasts it.
    BackgroundProgram prometheus(dir, {kPrometheus, "--config.file=" + dir.file("prometheus.yml"),
                                       "--storage.tsdb.path=" + dir.file("data"),
                                       "--web.listen-address=127.0.0.1:" + std::to_string(port)});
    // Polls until the value appears and returns the last one seen, so a failed comparison shows
    // what was there: "" means no sample yet. It gives up early when Prometheus has ended.
    auto waitFor = [&](const std::string& expression, const std::string& value) {
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + scaledWait(30s);
        while (std::chrono::steady_clock::now() < deadline && prometheus.running()) {
            seen = query(port, expression);
            if (seen == value) break;
            std::this_thread::sleep_for(200ms);
        }
        return seen;
    };
    // This first wait also covers Prometheus's own start and its first scrape.
    EXPECT_EQ(waitFor("lyrserver_writers{state=\"free\"}", "2"), "2") << prometheus.output();
    EXPECT_EQ(waitFor("up{job=\"lyrserver\"}", "1"), "1");
    burn();
    // The server is new and burned once, so the counter must reach exactly 1; the wait allows for
    // the next scrape.
    EXPECT_EQ(waitFor("lyrserver_jobs_total{kind=\"session\",result=\"ok\"}", "1"), "1")
        << prometheus.output();
}

}  // namespace
}  // namespace lyrtest
