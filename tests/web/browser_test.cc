// The status and configuration pages in a real browser: headless Chromium
// loads them from an HTTPServer on 127.0.0.1 and the test reads the DOM it
// built. With LYR_WEB_SCREENSHOTS naming a directory it also leaves
// screenshots there, to look at the pages.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "support/chromium.h"
#include "web_fixture.h"

using namespace std::chrono_literals;
using lyrtest::BrowserRun;
using lyrtest::kChromium;
using lyrtest::runChromium;

namespace {

// Serves every connection of a listening socket with an HTTPServer in a
// thread of its own (the browser opens several, some of them speculatively).
class PageServer {
  public:
    PageServer() : listener_(0, 1, 0ms), thread_([this] { acceptLoop(); }) {}
    ~PageServer() {
        stop_ = true;
        thread_.join();
        for (std::thread& t : connections_) t.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(webtest::boundPort(listener_.getFd())) + path;
    }

  private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listener_.getFd(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            std::shared_ptr<Socket> socket(listener_.accept());
            connections_.emplace_back([socket] {
                try {
                    HTTPServer(*socket, {}, 2s).run();
                } catch (const Exception&) {
                    // A connection the browser opened and never used.
                }
            });
        }
    }

    ServerSocket listener_;
    std::atomic<bool> stop_{false};
    std::list<std::thread> connections_;  // touched by the accept thread only, joined after it
    std::thread thread_;
};

// Status sections in the form the status model writes them, to see the
// page's tables, bars and layout filled.
std::string cell(const std::string& text) {
    return "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">" + text + "</td>";
}
struct Section {
    const char* marker;
    std::string text;
};
std::vector<Section> sampleSections() {
    std::string cellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
    std::string header =
        "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n"
        "<th><i18n>No</i18n></th><th><i18n>Date</i18n></th><th><i18n>Time</i18n></th>"
        "<th><i18n>User</i18n></th><th><i18n>Size</i18n></th><th><i18n>Result</i18n></th>\n</tr>\n";
    std::string session =
        "<tr>" + cell("2") + cell("20240611") + cell("14:02:10") +
        "<td align=\"center\" "
        "bgcolor=\"<i18n>colorTableCellBackground</i18n>\">anna@10.0.0.7</td>" +
        "<td align=\"right\" bgcolor=\"<i18n>colorTableCellBackground</i18n>\">73400320</td>" +
        cell("OK") + "</tr>\n";
    return {
        {"<!-- writers -->", "<tr>" + cell("1") + cell("SIMUL CD-RW 1") + cellStart +
                                 "<i18n>writing</i18n> (cdrecord)</td>" + cell("&nbsp;37%") +
                                 "</tr>" + "<tr>" + cell("2") + cell("SIMUL DVD+RW 2") + cellStart +
                                 "<i18n>reserved</i18n> <i18n>by</i18n> anna@10.0.0.7</td>" +
                                 cell("00:01:30") + "</tr>" + "<tr>" + cell("3") +
                                 cell("SIMUL CD-R 3") + cellStart + "<i18n>free</i18n></td>" +
                                 cell("&nbsp;") + "</tr>"},
        {"<!-- connects -->", "<tr>\n" + cell("<i18n>Connections</i18n>") + cell("2") + cell("10") +
                                  "</tr><tr>\n" + cell("<i18n>Projects</i18n>") + cell("1") +
                                  cell("4") + "</tr>\n"},
        {"<!-- sessions -->", header + session},
        {"<!-- store -->", "<tr>" + cellStart + "1 <i18n>projects</i18n></td>" + cellStart +
                               "800 <i18n>MB</i18n> <i18n>per project</i18n></td></tr><tr>" +
                               cellStart + "70 <i18n>MB</i18n></td>" + cellStart +
                               "1600 <i18n>MB</i18n></td></tr>\n"},
        {"<!-- statistics -->", "<tr>" + cell("<i18n>Sessions</i18n>") + cell("1") + cell("12") +
                                    "</tr>\n<tr>" + cell("<i18n>GB written</i18n>") + cell("0") +
                                    cell("5") + "</tr>\n"},
    };
}

class BrowserTest : public webtest::WebTest {};

}  // namespace

TEST_F(BrowserTest, StatusAndConfigurationPagesRenderInChromium) {
    if (access(kChromium, X_OK) != 0)
        GTEST_SKIP() << kChromium << " is not installed (scripts/bootstrap installs it)";
    std::string page = TempDir::read(etc() + "/status.html");
    for (const Section& s : sampleSections())
        page.replace(page.find(s.marker), std::string(s.marker).size(), s.text);
    write("status.html", page);

    PageServer server;
    BrowserRun status = runChromium(dir_, {"--dump-dom", server.url("/status.html?interval=30")});
    ASSERT_EQ(status.status, 0) << status.err;
    const std::string& dom = status.out;
    EXPECT_NE(dom.find("<title>Lyrserver - Status</title>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("http-equiv=\"Refresh\" content=\"30; "
                       "url=http://127.0.0.1:12411/status.html?interval=30\""),
              std::string::npos);
    // The writer at 37 percent shows a bar; the reserved one keeps its time.
    EXPECT_NE(dom.find("<div class=\"bar\"><div class=\"fill\" style=\"width: 37%;\"></div>"
                       "<span class=\"label\">37%</span></div>"),
              std::string::npos)
        << dom;
    EXPECT_NE(dom.find(">00:01:30</td>"), std::string::npos);
    // The readers' section has no rows and is hidden; the current interval is marked.
    EXPECT_NE(dom.find("<div class=\"optional\" style=\"display: none;\">"), std::string::npos);
    EXPECT_NE(dom.find("<a href=\"/status.html?interval=30\" class=\"current\">"),
              std::string::npos);
    EXPECT_EQ(dom.find("<i18n>"), std::string::npos);
    EXPECT_EQ(status.err.find("CONSOLE"), std::string::npos) << status.err;

    BrowserRun config = runChromium(dir_, {"--dump-dom", server.url("/config.html")});
    ASSERT_EQ(config.status, 0) << config.err;
    EXPECT_NE(config.out.find("<title>Configuration of Lyrserver</title>"), std::string::npos)
        << config.out;
    EXPECT_NE(config.out.find("portNo = 12411<br>"), std::string::npos);
    EXPECT_NE(config.out.find("class=\"masthead\""), std::string::npos);
    EXPECT_EQ(config.err.find("CONSOLE"), std::string::npos) << config.err;

    if (const char* shots = std::getenv("LYR_WEB_SCREENSHOTS")) {
        for (const char* p : {"status", "config", "about"}) {
            std::string path = std::string(shots) + "/" + p + ".png";
            std::string uri = std::string("/") + p + ".html";
            runChromium(dir_, {"--window-size=1200,1000", "--hide-scrollbars",
                               "--screenshot=" + path, server.url(uri)});
        }
    }
}
