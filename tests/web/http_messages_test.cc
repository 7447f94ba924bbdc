// HTTPRequest, AcceptLanguage::add and HTTPResponse on real pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/connection_stream.h"
#include "foundation/descriptor.h"
#include "foundation/exception.h"
#include "foundation/print_writer.h"
#include "support/temp_dir.h"
#include "web/http_request.h"
#include "web/http_response.h"
#include "web_fixture.h"

namespace {

// Lets the tests work on real descriptors without a network: request bytes go in at `out` and are
// parsed from `in`, or a response is written to `out` and read back from `in`.
struct Pipe {
    Descriptor in, out;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        in = Descriptor(fds[0]);
        out = Descriptor(fds[1]);
    }
};

// The entries as "ll_CC q" texts joined by ", ".
std::string entries(const AcceptLanguage& languages) {
    std::string out;
    for (int32_t i = 0; i < languages.count(); i++) {
        const AcceptLanguage::Entry& e = languages.entry(i);
        if (i > 0) out += ", ";
        // The length is given, so exactly two characters are taken and the code needs no
        // terminating zero.
        out += std::string(e.language, 2);
        if (e.hasCountry()) out += "_" + std::string(e.country, 2);
        out += " " + std::to_string(e.quality);
    }
    return out;
}

// The parsed request in one line, or the parser's message.
std::string parse(const std::string& bytes) {
    Pipe pipe;
    // The whole request is written before anything reads, in the same thread, so it has to fit
    // into the pipe. The longest case is about 2000 bytes, far below the usual capacity.
    EXPECT_EQ(::write(pipe.out.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    // Without this the parser would wait for more bytes in the cases that break off early, instead
    // of meeting the end of the input.
    pipe.out.close();
    DescriptorTransport transport(pipe.in.get());
    ConnectionStream in(transport);
    try {
        HTTPRequest r(in);
        return std::string(r.method.view()) + "|" + std::string(r.uri.view()) + "|" +
               std::string(r.protocol.view()) + "|host=" + std::string(r.host.view()) + "|" +
               entries(r.acceptLanguage);
    } catch (const Exception& e) {
        // The message takes the place of the parsed fields, so one table can hold accepted and
        // refused requests.
        return "error: " + std::string(e.getMessage().view());
    }
}

// What a response writes, read back from a pipe.
std::string written(const std::function<void(PrintWriter&)>& action) {
    Pipe pipe;
    {
        // The inner block ends the writer's life while the descriptor is still open; only then is
        // the write end closed.
        PrintWriter writer(pipe.out.get());
        // Nothing reads yet while the action writes, so a response must fit into the pipe as a
        // whole or this call would block.
        action(writer);
    }
    pipe.out.close();
    return webtest::readAll(pipe.in.get(), std::chrono::seconds(5));
}

}  // namespace

// The accepted cases cover line ends of CR LF, LF alone and CR alone, and header names in any
// case. A host loses its port and keeps its first word, and a later Host line replaces an earlier
// one, while several Accept-Language lines add up. The refused cases name the first item that is
// missing.
TEST(HTTPRequest, ParsesRequestLinesAndHeaders) {
    std::string commas;
    // Every comma counts as a word of its own, so after these 999 "de" is still read and "fr", the
    // 1001st word, is not.
    for (int i = 0; i < 999; i++) commas += ", ";
    struct Case {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", "GET|/|HTTP/1.0|host=|"},
        {"get /x whatever\n\n", "get|/x|whatever|host=|"},
        {"HEAD /a?b=c HTTP/1.1\r\r", "HEAD|/a?b=c|HTTP/1.1|host=|"},
        {"GET / HTTP/1.0\r\nHost: lyr.test:8080\r\n\r\n", "GET|/|HTTP/1.0|host=lyr.test|"},
        {"GET / HTTP/1.0\r\nhost: a\r\nHOST: b c\r\n\r\n", "GET|/|HTTP/1.0|host=b|"},
        {"GET / HTTP/1.0\nUser-Agent: x/1 (y)\nAccept-Language: de-de, en;q=0.5, fr;q=0.8\n\n",
         "GET|/|HTTP/1.0|host=|de_DE 100, fr 80, en 50"},
        {"GET / HTTP/1.0\r\naccept-language: de\r\nAccept-Language: fr;q=0.5,it\r\n\r\n",
         "GET|/|HTTP/1.0|host=|de 100, it 100, fr 50"},
        // Only the first 1000 words of a line make its value: "de" is the 1000th.
        {"GET / HTTP/1.0\r\nAccept-Language: " + commas + "de fr\r\n\r\n",
         "GET|/|HTTP/1.0|host=|de 100"},
        {"", "error: method expected"},
        {"\r\nGET / HTTP/1.0\r\n\r\n", "error: method expected"},
        {"GET\r\n\r\n", "error: URI expected"},
        {"GET /\r\n\r\n", "error: protocol expected"},
        {"GET / HTTP/1.0 more\r\n\r\n", "error: EOL expected"},
        {"GET /a,b HTTP/1.0\r\n\r\n", "error: EOL expected"},
        {"GET / HTTP/1.0", "error: protocol expected"},  // a word cut off by the end is dropped
        {"GET / HTTP/1.0 ", "error: EOL expected"},
        {"GET / HTTP/1.0\r\nHost lyr.test\r\n\r\n", "error: : expected"},
        {"GET / HTTP/1.0\r\nHost: lyr.test\r\n", "error: : expected"},
        {"GET / HTTP/1.0\r\nHost: lyr.te", "error: : expected"},
    };
    // The request in the message is cut to 80 characters because the case with the commas is some
    // 2000 bytes long.
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.bytes), c.expected) << "request: " << c.bytes.substr(0, 80);
}

// A method other than GET or HEAD is no error for the parser: it stops after that word and leaves
// the rest unread.
TEST(HTTPRequest, OtherMethodsAreReadOnlyUpToTheirFirstWord) {
    Pipe pipe;
    std::string bytes = "POST /upload HTTP/1.0\r\n";
    ASSERT_EQ(::write(pipe.out.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    pipe.out.close();
    DescriptorTransport transport(pipe.in.get());
    ConnectionStream in(transport);
    HTTPRequest request(in);
    EXPECT_EQ(request.method.view(), "POST");
    // The URI was in the input but was not parsed, so the field stays empty.
    EXPECT_TRUE(request.uri.isEmpty());
    EXPECT_FALSE(request.isGetOrHead());
    // The next byte is the blank right after "POST", so the parser has taken nothing beyond the
    // method from the stream.
    EXPECT_EQ(in.read(), ' ');
    EXPECT_EQ(in.read(), '/');
}

TEST(AcceptLanguage, AddKeepsTwentyEntriesSortedByQuality) {
    // Languages come out in lower and countries in upper case, and a malformed tag such as "x",
    // "1a" or "de-1X" is dropped without a trace. Quality is a whole percentage with further
    // digits cut off, so 0.875 gives 87. Entries of equal quality keep the order in which they
    // were added, as "fr" and "it" at 50 do.
    struct Case {
        std::vector<std::string> tags;
        std::string expected;
    } cases[] = {
        {{"de-de", "en;q=0.5", "fr;q=0.8"}, "de_DE 100, fr 80, en 50"},
        {{"x", "1a", "de-1X", "d\xC3\xA9"}, ""},
        {{"en_us", "DE-at", "en-", "Fr"}, "en_US 100, de_AT 100, en 100, fr 100"},
        {{"a1-bc"}, ""},
        {{"fr;q=0.85", "it;q=.5", "es;q=0.875", "nl;q=0.05"}, "es 87, fr 85, it 50, nl 5"},
        {{"da;q=1", "sv;q=1.0", "no;q=0", "pt;x=0.1"}, "da 100, sv 100, no 100, pt 100"},
        {{"fr;q=0.5", "it;q=0.5", "de", "es;q=0.7"}, "de 100, es 70, fr 50, it 50"},
    };
    for (const Case& c : cases) {
        // A new list for each case, because add() collects entries from call to call.
        AcceptLanguage languages;
        for (const std::string& tag : c.tags) languages.add(String(tag.c_str()));
        std::string tags;
        for (const std::string& tag : c.tags) tags += tag + " ";
        EXPECT_EQ(entries(languages), c.expected) << "tags: " << tags;
    }
}

TEST(AcceptLanguage, TagsAfterTheTwentiethAreIgnoredAndLocalesListTheRest) {
    AcceptLanguage languages;
    // Adds "xa;q=.5" to "xt;q=.5", twenty tags that differ in their second letter only and all
    // have quality 50.
    for (char c = 'a'; c < 'a' + 20; c++)
        languages.add(String(std::string{'x', c, ';', 'q', '=', '.', '5'}.c_str()));
    // With quality 100 this would sort first, but the list is full: a late tag is ignored and does
    // not push out a weaker one.
    languages.add(String("de"));
    EXPECT_EQ(languages.count(), 20);
    // Equal qualities keep their order, so the second letters still run from 'a' to 't' and show
    // that no entry was replaced.
    EXPECT_EQ(languages.entry(0).language[1], 'a');
    EXPECT_EQ(languages.entry(19).language[1], 't');

    AcceptLanguage few;
    for (const char* tag : {"de-de", "en;q=0.5", "fr;q=0.8"}) few.add(String(tag));
    // The text follows the sorted list, not the order of adding: "fr" at 80 comes before "en" at
    // 50. The qualities themselves are left out.
    EXPECT_EQ(few.locales().view(), "de_DE, fr, en");
    EXPECT_EQ(AcceptLanguage().locales().view(), "");
}

TEST(HTTPResponse, StatusPhrasesAndContentTypes) {
    struct Code {
        int32_t code;
        const char* phrase;
    } codes[] = {
        {200, "OK"}, {301, "Moved Permanently"}, {404, "Not Found"}, {501, "Not Implemented"}};
    for (const Code& c : codes) {
        HTTPResponse response;
        response.setStatus(c.code);
        EXPECT_EQ(response.statusText().view(), c.phrase) << c.code;
    }
    HTTPResponse other;
    other.setStatus(404);
    // 302 has no phrase of its own here: the number changes while the text of the status set
    // before stays.
    other.setStatus(302);
    EXPECT_EQ(other.status(), 302);
    EXPECT_EQ(other.statusText().view(), "Not Found");

    // Only the text after the last dot decides, and its case matters: "a.jnlp.html" is HTML, while
    // "logo.PNG", "page.html.bak" and a name without a dot get the general binary type.
    struct Type {
        const char* path;
        const char* type;
    } types[] = {
        {"/etc/x/status.html", "text/html"},
        {"favicon.ico", "image/x-icon"},
        {"Lyradesk/Lyradesk.jar", "application/x-jar"},
        {"a.jnlp", "application/x-java-jnlp-file"},
        {"logo.png", "image/png"},
        {"logo.gif", "image/gif"},
        {"Main.java", "text/plain"},
        {"notes.txt", "text/plain"},
        {"logo.PNG", "application/octet-stream"},
        {"page.html.bak", "application/octet-stream"},
        {"a.jnlp.html", "text/html"},
        {"style.css", "text/css"},
        {"Lyradesk/web/app.js", "text/javascript"},
        {"status.js", "text/javascript"},
        {"app.JS", "application/octet-stream"},
        {"README", "application/octet-stream"},
    };
    // Compares the characters, not the addresses, of the two C strings.
    for (const Type& t : types)
        EXPECT_STREQ(HTTPResponse::contentType(String(t.path)), t.type) << t.path;
}

TEST(HTTPResponse, WritesItsHeaderLinesInOrder) {
    // An untouched response is a 200 without a body; it then has no Content-Length line at all.
    EXPECT_EQ(written([](PrintWriter& w) { HTTPResponse().write(w); }),
              "HTTP/1.0 200 OK\r\n"
              "Server: Lyrserver/2.4.2\r\n"
              "Connection: close\r\n"
              "Content-Type: application/octet-stream\r\n"
              "\r\n");

    HTTPResponse redirect = HTTPResponse::redirect(String("http://lyr.test:12411"));
    // The page is spelled out here and its size used for the expected Content-Length, so header
    // and body are checked against the same text.
    std::string page =
        "<html>\n<head><title>Moved Permanently</title></head>\n"
        "<body><h1>Error 301: Moved Permanently</h1></body>\n</html>\n";
    EXPECT_EQ(redirect.body(), page);
    EXPECT_EQ(written([&](PrintWriter& w) { redirect.write(w); }),
              "HTTP/1.0 301 Moved Permanently\r\n"
              "Location: http://lyr.test:12411\r\n"
              "Server: Lyrserver/2.4.2\r\n"
              "Connection: close\r\n"
              "Content-Length: " +
                  std::to_string(page.size()) +
                  "\r\n"
                  "Content-Type: text/html\r\n"
                  "\r\n" +
                  page);
    // Counts the bytes of the body only; the header lines are not included.
    EXPECT_EQ(redirect.bytesSent(), static_cast<int64_t>(page.size()));
}

// Both responses bring a complete page built from their own code and phrase, so a caller need not
// set a body.
TEST(HTTPResponse, ErrorPagesOfTheReadyResponses) {
    HTTPResponse missing = HTTPResponse::notFound();
    EXPECT_EQ(missing.status(), 404);
    EXPECT_EQ(missing.body(),
              "<html>\n<head><title>Not Found</title></head>\n"
              "<body><h1>Error 404: Not Found</h1></body>\n</html>\n");
    HTTPResponse unknown = HTTPResponse::notImplemented();
    EXPECT_EQ(unknown.status(), 501);
    EXPECT_EQ(unknown.body(),
              "<html>\n<head><title>Not Implemented</title></head>\n"
              "<body><h1>Error 501: Not Implemented</h1></body>\n</html>\n");
    // Only the header is written, as an answer to HEAD needs it: it still names the type of the
    // page and ends with the empty line, but no HTML follows.
    std::string head = written([&](PrintWriter& w) { unknown.writeHeader(w); });
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.0 501 Not Implemented");
    EXPECT_NE(head.find("Content-Type: text/html\r\n\r\n"), std::string::npos);
    EXPECT_EQ(head.find("<html>"), std::string::npos);
}

TEST(HTTPResponse, FileBodiesCarryTheirSizeAndAreSentWhole) {
    TempDir dir;
    std::string data;
    // The letters repeat every 26 bytes, which does not divide the usual block sizes: a lost block
    // of 4096 bytes would shift the rest by 14 letters and fail the comparison.
    for (int i = 0; i < 10000; i++) data += static_cast<char>('a' + i % 26);
    std::string path = dir.write("logo.png", data);

    HTTPResponse response;
    response.setFile(String(path.c_str()));
    std::string out = written([&](PrintWriter& w) { response.write(w); });
    webtest::Reply reply(out);
    EXPECT_EQ(reply.field("Content-Length"), "10000");
    // The type was never set by the test; it follows from the ".png" in the file's name.
    EXPECT_EQ(reply.field("Content-Type"), "image/png");
    EXPECT_EQ(reply.body, data);
    EXPECT_EQ(response.bytesSent(), 10000);

    HTTPResponse missing;
    std::string gone = dir.file("gone.png");
    // The exception has to come from setFile() itself, before any header is written, so that a
    // caller can still send another response. Reaching the line after the call fails the test.
    try {
        missing.setFile(String(gone.c_str()));
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().view(), "Cannot open " + gone);
    }
}
