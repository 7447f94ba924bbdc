// The status page, the status port and the machine-readable status of the
// running daemon.
#include <filesystem>
#include <thread>

#include "server_fixture.h"

namespace lyrtest {
namespace {

namespace fs = std::filesystem;

std::string bodyOf(const std::string& answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

class StatusPage : public RunningServer {
  protected:
    std::string status() {
        return bodyOf(httpExchange(instance->port(), "GET /status.html HTTP/1.0\r\n\r\n"));
    }
};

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
    EXPECT_TRUE(contains(page, ">0 MB</td>")) << page;  // the spool section: a Store exists
    EXPECT_EQ(connect()->final("noop"), "OK ");
    EXPECT_TRUE(instance->waitForLog("CD-writer used: "));
}

TEST_F(StatusPage, TheStatusPortSendsBrowsersToTheMainPort) {
    const int statusPort = TestInstance::freePort();
    startServer({{"statusPortNo", std::to_string(statusPort)}});
    std::string answer;
    for (int i = 0; i < 250 && !answer.starts_with("HTTP/"); i++) {  // once it listens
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
