// The web pages served by the running daemon on its protocol port.
#include "server_fixture.h"

namespace lyrtest {
namespace {

// SetUp() starts a daemon before each test body, so a test only sends raw requests. get() returns
// the answer as it came, header and body in one string, and the static helpers take it apart.
class Web : public RunningServer {
  protected:
    void SetUp() override { startServer(); }
    std::string get(const std::string& request) { return httpExchange(instance->port(), request); }
    static std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
    static std::string body(const std::string& answer) {
        // The check for npos is needed: npos + 4 wraps round to 3, and substr(3) would then pass
        // off header text as a body or throw on a very short answer.
        size_t at = answer.find("\r\n\r\n");
        return at == std::string::npos ? "" : answer.substr(at + 4);
    }
};

TEST_F(Web, PagesRefusalsAndMethods) {
    // A query after the path does not stop a page from being found. The refused paths must give
    // the same 404 as a file that does not exist, while an unknown method is told apart by 501.
    const std::pair<std::string, std::string> cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
        {"GET /index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
        {"GET /status.html?interval=5 HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
        {"GET /about.html HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
        {"GET /accounts HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
        {"GET //accounts HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
        {"GET /config HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
        {"GET /messages HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
        {"GET /export/x HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
        {"GET /../etc/passwd HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
        {"GET /nosuchfile HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
        {"POST / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
    };
    for (const auto& [request, status] : cases) EXPECT_EQ(statusLine(get(request)), status) << request;

    std::string page = get("GET /status.html?interval=5 HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(contains(page, "<meta http-equiv=\"Refresh\" content=\"5; url=http://")) << page;
    // HEAD announces the length of the whole page and sends no body.
    std::string head = get("HEAD /config.html HTTP/1.0\r\n\r\n");
    // Content-Length is compared with the body of a GET for the same page, so both requests must
    // render the same number of bytes.
    std::string whole = get("GET /config.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(body(head), "");
    EXPECT_TRUE(contains(head, "Content-Length: " + std::to_string(body(whole).size()) + "\r\n")) << head;
}

TEST_F(Web, TheBrowsersLanguageChoosesTheTexts) {
    // The two requests differ only in Accept-Language, so differing bodies must come from the
    // language. A leftover <i18n> tag would mean that a text was sent without being replaced.
    std::string german = get("GET /config.html HTTP/1.0\r\nAccept-Language: de\r\n\r\n");
    std::string english = get("GET /config.html HTTP/1.0\r\nAccept-Language: en\r\n\r\n");
    EXPECT_EQ(statusLine(german), "HTTP/1.0 200 OK");
    EXPECT_NE(body(german), body(english));
    EXPECT_FALSE(contains(german, "<i18n>")) << german;
}

}  // namespace
}  // namespace lyrtest
