// HTTPServer over real loopback connections against a configuration
// directory holding a copy of the installation data.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "web/html.h"
#include "web_fixture.h"

using namespace std::chrono_literals;
using webtest::Reply;

namespace {

// Bodies are compared whole, so a refused target and a page with a missing frame file must give
// exactly this text, without a hint at the reason or a path.
const std::string kNotFoundPage =
    "<html>\n<head><title>Not Found</title></head>\n<body><h1>Error 404: Not "
    "Found</h1></body>\n</html>\n";

// Uses the local time zone and pads with zeros, since the result is compared with what the server
// puts for "<yyyy/>/<mm/>/<dd/>".
std::string localDate() {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char text[32];
    // tm_year counts from 1900 and tm_mon from 0, so December 2026 is held as 126 and 11 and comes
    // out as "2026/12".
    std::snprintf(text, sizeof text, "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    return text;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The text with every digit written as "#", to compare texts by their form.
std::string shape(std::string text) {
    // Separators and length stay as they are, so "03:15:09" becomes "##:##:##" and a time without
    // its leading zero would not match.
    for (char& c : text)
        if (c >= '0' && c <= '9') c = '#';
    return text;
}

// The first "@NAME@" placeholder (upper-case letters) left in a text, or "".
std::string placeholderIn(const std::string& text) {
    // The search resumes one character after a failed "@", so the sign that closed nothing can
    // still open a placeholder. In "a@b @PORT@" the first sign is followed by a lower-case letter
    // and fails, and the second gives "@PORT@".
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
        size_t end = at + 1;
        while (end < text.size() && text[end] >= 'A' && text[end] <= 'Z') end++;
        // A name needs at least one letter, so "@@" is no placeholder. The size is tested before
        // text[end] is compared, as the letters may run to the end of the text.
        if (end > at + 1 && end < text.size() && text[end] == '@')
            return text.substr(at, end - at + 1);
    }
    return "";
}

// The keys of the "<i18n>" elements of a text.
std::vector<std::string> keysIn(const std::string& text) {
    // Keys come in the order of the text and repeats are kept; a caller that wants them once puts
    // them into a set.
    std::vector<std::string> keys;
    for (size_t at = text.find("<i18n>"); at != std::string::npos;
         at = text.find("<i18n>", at + 1)) {
        size_t end = text.find("</i18n>", at);
        // 6 is the length of "<i18n>". In "<i18n>Key</i18n>" the element starts at 0 and its end
        // tag at 9, so 9 - 0 - 6 = 3 characters are taken from position 6. An element without an
        // end tag is skipped.
        if (end != std::string::npos) keys.push_back(text.substr(at + 6, end - at - 6));
    }
    return keys;
}

// The request log lines (level 1, " - - [") of a log text.
std::vector<std::string> requestLines(const std::string& log) {
    // What stands before the level mark " L1 " is cut off together with the mark, so a returned
    // line begins with the client's address and can be compared from its start.
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (has(line, " - - [")) lines.push_back(line.substr(line.find(" L1 ") + 4));
    return lines;
}

class HTTPServerTest : public webtest::WebTest {};

}  // namespace

TEST_F(HTTPServerTest, RefusedTargetsGet404BeforeAnyFileIsTouched) {
    // Every refused name exists, so only the refusal can give 404.
    for (const char* name :
         {"accounts", "export/x", "messages_de", "configuration.txt", "config.html.bak"})
        write(name, "secret");
    // Written through dir_ and not through write(), this file lies outside the served directory,
    // where "/../outside.txt" would find it if the dots were followed.
    dir_.write("outside.txt", "outside");
    const char* refused[] = {
        "/accounts",
        "/accounts.html",
        "/export/x",
        "/export",
        "/messages",
        "/messages_de",
        "/config",
        "/configuration.txt",
        "/config.html.bak",
        "/../outside.txt",
        "/Lyradesk/../accounts",
        "/a..b",
        "outside.txt",
        "*",
        "//accounts",
        "/./accounts",
        "//config",
        "/.//export/x",
        "//messages_de",
    };
    // The targets differ in how they could slip past a comparison of names: with ".html" added,
    // with ".." inside, without a leading slash, or with empty and "." segments. A file system
    // takes "//accounts" and "/./accounts" for "/accounts", so these must be refused as well.
    for (const char* uri : refused) {
        Reply reply = get(uri);
        EXPECT_EQ(reply.statusLine, "HTTP/1.0 404 Not Found") << uri;
        EXPECT_EQ(reply.body, kNotFoundPage) << uri;
    }
    // The counterpart of the list: "/config" is refused but "/config.html" is not, so the name may
    // not be matched by its beginning. A query behind the name and a slash at the end of a folder
    // must not lead to a refusal either.
    EXPECT_FALSE(HTTPServer::isRefused(String("/config.html")));
    EXPECT_FALSE(HTTPServer::isRefused(String("/status.html?interval=5")));
    EXPECT_FALSE(HTTPServer::isRefused(String("/Lyradesk/")));
    EXPECT_EQ(get("/config.html").statusLine, "HTTP/1.0 200 OK");
}

TEST_F(HTTPServerTest, OnlyPagesAreServedNeverTheServersOwnFiles) {
    const char* kept[] = {"accounts.old",
                          "config.bak",
                          "greeting",
                          "waitForCD",
                          ".htpasswd",
                          "status.html~",
                          "about.html.bak",
                          "notes.txt",
                          "Lyradesk/.git/config",
                          "Lyradesk/index.html.orig",
                          "#status.html#"};
    // The files are created first, so a 404 below cannot come from a missing file. The names have
    // no extension, a segment with a leading dot, or something appended to a page's extension.
    for (const char* name : kept) write(name, "secret");
    for (const char* name : kept)
        EXPECT_EQ(get(std::string("/") + name).statusLine, "HTTP/1.0 404 Not Found") << name;
    // Every file the package ships is still served.
    const std::filesystem::path data(LYR_SOURCE_DIR "/data");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
        if (!entry.is_regular_file()) continue;
        // The walk goes over the source tree while the requests go to the copy, so the path is cut
        // to the part below the data directory: ".../data/Lyradesk/index.html" is asked for as
        // "/Lyradesk/index.html".
        std::string name = "/" + entry.path().lexically_relative(data).string();
        if (name.starts_with("/messages")) continue;  // catalogues are read, not served
        // The names are read from the directory, so a file added to the data is covered without a
        // change here, and one with an extension that is not served fails.
        EXPECT_EQ(get(name).statusLine, "HTTP/1.0 200 OK") << name;
    }
    write("style.css", "css");
    write("Lyradesk/client.jar", "jar");
    EXPECT_EQ(get("/style.css").body, "css");
    EXPECT_EQ(get("/Lyradesk/client.jar").body, "jar");
    // The client's folder is the one the configuration names.
    configure("LyradeskDir = Client\n");
    write("Client/app.jar", "app");
    EXPECT_EQ(get("/Client/app.jar").body, "app");
    // The jar is still on disk. It gives 404 because its folder is no longer the one named in the
    // configuration, so the permission moves with the setting.
    EXPECT_EQ(get("/Lyradesk/client.jar").statusLine, "HTTP/1.0 404 Not Found");
}

TEST_F(HTTPServerTest, NoPathLeadsOutOfTheConfigurationDirectory) {
    // The returned path is used twice: as the goal of a link and, further down, as a request
    // target of its own.
    std::string outside = dir_.write("outside.html", "outside");
    // Neither target has dots or a refused name, so the text of the request gives nothing away. It
    // takes the resolved path to see that one file and one folder in the middle of a path lead
    // outside.
    std::filesystem::create_symlink(outside, etc() + "/linked.html");
    std::filesystem::create_symlink(dir_.path(), etc() + "/up");
    EXPECT_EQ(get("/linked.html").statusLine, "HTTP/1.0 404 Not Found");
    EXPECT_EQ(get("/up/outside.html").statusLine, "HTTP/1.0 404 Not Found");

    // Started in the configuration directory with a bare file name: the
    // directory is made absolute, and a target naming an absolute path finds
    // nothing.
    std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(etc());
    // The bare name has a meaning only while the current directory is the configuration directory,
    // so the Config must be built between the two changes of directory.
    Config::publish(std::make_shared<Config>("config"));
    // Going back before the checks is what makes them tell: a directory kept in relative form
    // would now be looked up from the wrong place, and the status page below would not be found.
    std::filesystem::current_path(before);
    EXPECT_EQ(std::string(Config::current()->configDir.view()), configDir());
    EXPECT_EQ(get(outside).statusLine, "HTTP/1.0 404 Not Found");
    EXPECT_EQ(get("/status.html").statusLine, "HTTP/1.0 200 OK");
}

TEST_F(HTTPServerTest, RootAndIndexAreTheStatusPageAndDirectoriesTheirIndex) {
    // The capture has to exist before the first request, because the lines are read from it after
    // the loop.
    LogCapture log(1);
    for (const char* uri : {"/", "/index.html", "/status.html"}) {
        Reply reply = get(uri);
        EXPECT_EQ(reply.statusLine, "HTTP/1.0 200 OK") << uri;
        EXPECT_TRUE(has(reply.body, "<title>Lyrserver - Status</title>")) << uri;
    }
    std::vector<std::string> lines = requestLines(log.text());
    // Without lines the loop below would check nothing and pass, so the count is asserted first.
    ASSERT_EQ(lines.size(), 3u);
    // The log shows the page that was served and not the target as sent: "/" and "/index.html" are
    // both logged as "/status.html".
    for (const std::string& line : lines)
        EXPECT_TRUE(has(line, "\"GET /status.html HTTP/1.0\" 200 ")) << line;

    // The folder without its slash is answered directly with the index page and not with a
    // redirect. Its target has no extension, so the content type has to come from the page that
    // was found.
    for (const char* uri : {"/Lyradesk/", "/Lyradesk"}) {
        Reply reply = get(uri);
        EXPECT_EQ(reply.statusLine, "HTTP/1.0 200 OK") << uri;
        EXPECT_TRUE(has(reply.body, "<title>Lyrserver - Client program</title>")) << uri;
        EXPECT_EQ(reply.field("Content-Type"), "text/html") << uri;
    }
}

TEST_F(HTTPServerTest, TheNetscapePageFallsBackToSwingWithoutItsJar) {
    write("Lyradesk/4netscape.html", "netscape page");
    write("Lyradesk/4netscape/swing.html", "swing page");
    // The choice is made at the time of the request: the jar is absent here and present two lines
    // further on, and the same target then gives the other page without a new configuration.
    EXPECT_EQ(get("/Lyradesk/4netscape.html").body, "swing page");
    write("Lyradesk/4netscape/swing.jar", "jar");
    EXPECT_EQ(get("/Lyradesk/4netscape.html").body, "netscape page");
}

TEST_F(HTTPServerTest, HeadSendsTheFullLengthWithoutABody) {
    LogCapture log(1);
    // A file that is no page, with a round size that is easy to find again in the log line.
    write("logo.png", std::string(5000, 'p'));
    for (const char* uri : {"/status.html", "/logo.png"}) {
        // GET goes before HEAD in both rounds, which fixes the log indexes used below: 0 and 1
        // belong to the status page, 2 and 3 to the picture.
        Reply full = get(uri);
        Reply head = exchange(std::string("HEAD ") + uri + " HTTP/1.0\r\nHost: lyr.test\r\n\r\n");
        EXPECT_EQ(head.statusLine, "HTTP/1.0 200 OK") << uri;
        // The length must be that of the body a GET receives, although none follows, so a page has
        // to be built in full for HEAD too.
        EXPECT_EQ(head.field("Content-Length"), std::to_string(full.body.size())) << uri;
        EXPECT_EQ(head.field("Content-Type"), full.field("Content-Type")) << uri;
        EXPECT_EQ(head.body, "") << uri;
    }
    std::vector<std::string> lines = requestLines(log.text());
    ASSERT_EQ(lines.size(), 4u);
    // The log counts the body bytes that were sent and not the announced length: 0 for HEAD, 5000
    // for the GET of the picture.
    EXPECT_TRUE(has(lines[1], "\"HEAD /status.html HTTP/1.0\" 200 0")) << lines[1];
    EXPECT_TRUE(has(lines[2], "\"GET /logo.png HTTP/1.0\" 200 5000")) << lines[2];
}

TEST_F(HTTPServerTest, TheRequestLogLines) {
    // Level 4 is needed for the start, request and end lines checked at the bottom; the request
    // line itself is of level 1.
    LogCapture log(4);
    Reply reply = get("/about.html");
    std::string text = log.text();
    std::vector<std::string> lines = requestLines(text);
    ASSERT_EQ(lines.size(), 1u);
    // sizeof counts the closing null of the literal, so 1 is taken off and the stamp starts at 15.
    // It is 19 characters long, as in "2026-12-21 03:00:00". std::min keeps the position inside a
    // shorter line, where substr would throw.
    std::string stamp =
        lines[0].substr(std::min(lines[0].size(), sizeof "127.0.0.1 - - [" - 1), 19);
    EXPECT_EQ(shape(stamp), "####-##-## ##:##:##") << lines[0];
    // The stamp was checked for its form alone and is put back here, so that the rest of the line
    // can be compared exactly without knowing the time.
    EXPECT_EQ(lines[0], "127.0.0.1 - - [" + stamp + "] \"GET /about.html HTTP/1.0\" 200 " +
                            std::to_string(reply.body.size()));

    size_t at = 0;
    for (std::string part :
         {"L4 HTTPServer::run() start " + std::to_string(reply.servedFd),
          std::string("L4 127.0.0.1 <GET> </about.html> <HTTP/1.0>"), std::string(" - - ["),
          std::string("L4 HTTPServer::run() OK"), std::string("L4 HTTPServer::run() end")}) {
        // The position found is the start of the next search, so the parts must appear in this
        // order. Once one is missing, at is npos and the later searches fail too; the first
        // failure is the one to look at.
        at = text.find(part, at);
        EXPECT_NE(at, std::string::npos) << part << " in order in\n" << text;
    }
}

TEST_F(HTTPServerTest, OtherMethodsAreNotImplemented) {
    // "LyrP" comes without a target, a protocol or an empty line and still gets 501 and not a
    // parse error: without a handler it counts as one more method that is not implemented.
    for (const char* request :
         {"DELETE /status.html HTTP/1.0\r\n\r\n", "POST / HTTP/1.0\r\n\r\n", "LyrP\r\n"}) {
        Reply reply = exchange(request);
        EXPECT_EQ(reply.statusLine, "HTTP/1.0 501 Not Implemented") << request;
        EXPECT_TRUE(has(reply.body, "<h1>Error 501: Not Implemented</h1>")) << request;
    }
}

TEST_F(HTTPServerTest, LyrPHandsTheDescriptorToTheRecordingHandler) {
    // The method is recognised in lower, upper and mixed case.
    for (const char* method : {"LyrP", "lyrp", "LYRP"}) {
        std::vector<int> calls;
        Reply reply = exchange(std::string(method) + "\r\n", [&](Socket& socket) {
            calls.push_back(socket.getFd());
            // The handler writes its answer straight to the descriptor, past whatever the server
            // uses for its own replies.
            webtest::sendAll(socket.getFd(), "INFO greeting\n");
        });
        // Comparing with a vector of one element checks two things at once: the handler ran a
        // single time, and on the very descriptor that was served.
        EXPECT_EQ(calls, std::vector<int>{reply.servedFd}) << method;
        // The raw bytes are compared because the server may add nothing of its own here, neither a
        // status line nor a header.
        EXPECT_EQ(reply.raw, "INFO greeting\n") << method;
        EXPECT_EQ(reply.serverError, "") << method;
    }
}

TEST_F(HTTPServerTest, AnUnfinishedHeaderIsDroppedAfterTheLimit) {
    // A client that sends part of a header and then nothing...
    auto start = std::chrono::steady_clock::now();
    // The text ends in the middle of a header line, so the server goes on reading until its limit
    // of 300 ms. It then gives up with an exception and sends nothing, not even an error page.
    Reply silent = exchange("GET / HTTP/1.0\r\nHost: lyr", {}, 300ms);
    EXPECT_EQ(silent.serverError, "HTTPServer::run: request header timed out");
    EXPECT_EQ(silent.raw, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // ...and one that sends a byte now and then: the limit is for the whole header.
    ServerSocket listener(0, 1, 0ms);
    Descriptor client = webtest::connectTo(webtest::boundPort(listener.getFd()));
    std::unique_ptr<Socket> served = listener.accept();
    // done is atomic because this thread polls it while the server thread sets it. error needs no
    // such care, as it is read after join().
    std::atomic<bool> done{false};
    std::string error;
    std::thread server([&] {
        try {
            HTTPServer(*served, {}, 300ms).run();
        } catch (const Exception& e) {
            error = std::string(e.getMessage().view());
        }
        done = true;
    });
    start = std::chrono::steady_clock::now();
    webtest::sendAll(client.get(), "GET / HTTP/1.0\r\n");
    // A byte arrives about every 20 ms, so a limit of 300 ms that began anew with each read would
    // not run out. One for the whole header ends the loop after some 15 bytes. The 5 s stop the
    // loop if the server does not give up.
    while (!done && std::chrono::steady_clock::now() - start < 5s) {
        webtest::sendAll(client.get(), "X");
        std::this_thread::sleep_for(20ms);  // the pace of the trickle, not a wait for the server
    }
    EXPECT_TRUE(done.load());
    // The bound lies well below the 5 s of the loop, so a run that ended by the loop's own limit
    // fails here as well.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // Closing before join() lets a server that is still reading see the end of the connection, so
    // that a failed test does not hang here.
    client.close();
    server.join();
    // The thread works on *served, so the socket may go only after join().
    served.reset();
    EXPECT_EQ(error, "HTTPServer::run: request header timed out");
}

TEST_F(HTTPServerTest, AnUnparsableRequestLeavesRunWithItsMessage) {
    // The request line has a target but no protocol. The exception passes out of run(), and the
    // client gets no reply at all.
    Reply reply = exchange("GET /\r\n\r\n");
    EXPECT_EQ(reply.serverError, "protocol expected");
    EXPECT_EQ(reply.raw, "");
}

TEST_F(HTTPServerTest, TheStatusPageRefreshesWhenAskedTo) {
    std::string refresh =
        "<meta http-equiv=\"Refresh\" content=\"30; "
        "url=http://lyr.test:12411/status.html?interval=30\">";
    Reply asked = get("/status.html?interval=30");
    EXPECT_EQ(asked.statusLine, "HTTP/1.0 200 OK");
    EXPECT_TRUE(has(asked.body, "<head>\n<noscript>" + refresh + "</noscript>"))
        << asked.body.substr(0, 400);
    EXPECT_EQ(asked.body.find("Refresh\""), asked.body.rfind("Refresh\""));
    for (const char* uri : {"/status.html", "/status.html?interval=0", "/status.html?interval=-5"})
        EXPECT_FALSE(has(get(uri).body, "http-equiv=\"Refresh\"")) << uri;

    // The refresh element goes where the head file leaves "<head>": an empty
    // head file keeps the page's own, a head file without it gets none.
    write("head", "");
    EXPECT_TRUE(has(get("/status.html?interval=7").body,
                    "content=\"7; url=http://lyr.test:12411/status.html?interval=7\""));
    write("head", "<meta name=\"x\" content=\"y\">\n");
    EXPECT_FALSE(has(get("/status.html?interval=7").body, "http-equiv=\"Refresh\""));
}

TEST_F(HTTPServerTest, StatusNoCountsTheStatusPageRequests) {
    // The page is cut down to the counter, so that its body can be read as a number.
    write("status.html", "no @STATUSNO@");
    std::string first = get("/status.html").body;
    // "no " has three characters, so "no 12" gives 12. The count may already have moved through
    // earlier requests in this process, so the test measures from the number it finds and expects
    // no fixed one.
    int n = std::stoi(first.substr(3));
    // "/" is the status page too and takes the next number.
    EXPECT_EQ(get("/").body, "no " + std::to_string(n + 1));
    EXPECT_EQ(HTTPServer::statusNo(), n + 1);
    write("other.html", "no @STATUSNO@");
    // On another page the placeholder is left standing.
    EXPECT_EQ(get("/other.html").body, "no @STATUSNO@");
}

TEST_F(HTTPServerTest, PlaceholdersAndTheirConditions) {
    write("messages", "Version = @VERSION@\nKey = text\n");
    write("Lyradesk/i18n/Messages_de_AT.properties", "");
    struct Case {
        std::string page;
        std::string headers;
        std::string expected;
    } cases[] = {
        {"@CONFIGDIR@", "", configDir()},
        {"@SERVER@ @SERVER@", "Host: lyr.test:99\r\n", "lyr.test lyr.test"},
        {"@SERVER@", "", "@SERVER@"},
        {"@SERVER@", "Host: @SERVER@\r\n", "@SERVER@"},
        {"@SERVER@ @PORT@ @VERSION@", "Host: @PORT@@VERSION@\r\n", "@PORT@@VERSION@ 12411 2.4.2"},
        {"@SERVER@", "Host: a\"<b>&c\r\n", "a&quot;&lt;b&gt;&amp;c"},
        {"@PORT@", "", "12411"},
        {"@PRODUCT@ @VERSION@", "", "Lyrserver 2.4.2"},
        {"@AUTHOR@ @AUTHORHOME@ @PROJECTHOME@", "",
         "the Lyrapress team https://lyrapress.example/ https://lyrapress.example/lyrserver/"},
        {"<!-- logo -->", "", "<!-- logo -->"},
        {"[@LANGUAGE@|@COUNTRY@]", "Accept-Language: fr, de-at, de\r\n", "[de|AT]"},
        {"[@LANGUAGE@|@COUNTRY@]", "Accept-Language: fr, de-ch, de;q=0.5\r\n", "[de|]"},
        {"[@LANGUAGE@|@COUNTRY@]", "", "[|]"},
        {"[@COUNTRY@]", "Accept-Language: de-at\r\n", "[@COUNTRY@]"},
        {"@LOCALES@", "Accept-Language: de-de, en;q=0.5, fr;q=0.8\r\n", "de_DE, fr, en"},
        {"[@LOCALES@]", "", "[]"},
        {"<mm/>", "", "<mm/>"},
        {"<yyyy/>/<mm/>/<dd/>", "", localDate()},
        {"<!-- StringBufferNo --> <!-- StringBufferExisting -->", "", "(two numbers)"},
        {"<time/>", "", "(a time)"},
        {"@STATUSNO@", "", "@STATUSNO@"},
        // Translation comes after the other placeholders: its texts keep theirs.
        {"<i18n>Version</i18n> <i18n>Key</i18n>", "", "@VERSION@ text"},
        {"utf-8 \xF6\xF6", "", "utf-8 \xC3\xB6\xC3\xB6"},
        {"latin-1 \xF6", "", "latin-1 \xF6"},
    };
    for (const Case& c : cases) {
        write("t.html", c.page);
        Reply reply = exchange("GET /t.html HTTP/1.0\r\n" + c.headers + "\r\n");
        if (c.expected == "(two numbers)") {
            size_t blank = reply.body.find(' ');
            EXPECT_TRUE(blank != std::string::npos && blank > 0 && blank + 1 < reply.body.size() &&
                        shape(reply.body) == std::string(blank, '#') + " " +
                                                 std::string(reply.body.size() - blank - 1, '#'))
                << reply.body;
        } else if (c.expected == "(a time)") {
            EXPECT_EQ(shape(reply.body), "##:##:##") << reply.body;
        } else {
            EXPECT_EQ(reply.body, c.expected) << "page: " << c.page << " headers: " << c.headers;
        }
    }

    configure("logoURL = http://lyr.test/logo.png\n");
    write("t.html", "<!-- logo -->");
    EXPECT_EQ(get("/t.html").body, "<img align=\"right\" src=\"http://lyr.test/logo.png\">");
}

TEST_F(HTTPServerTest, HeadHeaderAndFooterFiles) {
    LogCapture log(1);
    write("head", "<head>[head]");
    write("header", "<body>[header <i18n>Key</i18n> @PRODUCT@]");
    write("footer", "[footer]</body>");
    write("messages", "Key = translated\n");
    struct Case {
        std::string page;
        std::vector<std::string> files;  // files to empty ("name=") or remove ("-name") first
        std::string expected;
    } cases[] = {
        {"<head></head><body>x</body>",
         {},
         "<head>[head]</head><body>[header translated Lyrserver]x[footer]</body>"},
        {"<head></head>", {"head="}, "<head></head>"},
        {"<body>x</body>", {"header="}, "<body>x[footer]</body>"},
        {"<body>x</body>", {"footer="}, "<body>[header translated Lyrserver]x</body>"},
        {"x</body>", {}, "x</body>"},
        {"no frame", {"-head", "-header", "-footer"}, "no frame"},
        {"<head>", {"-head"}, "404"},
        {"<body>", {"-header"}, "404"},
        {"<body>", {"-footer"}, "404"},
    };
    // An empty file leaves the page's own tag, a missing one fails a page that needs it. "<body>"
    // needs the header and the footer file, even though that page has no "</body>". A "</body>"
    // without "<body>" is left alone, and a page with neither is served although all three files
    // are gone.
    for (const Case& c : cases) {
        // A case may have emptied or removed a file, so the three are restored before each one;
        // the order of the cases does not matter.
        write("head", "<head>[head]");
        write("header", "<body>[header <i18n>Key</i18n> @PRODUCT@]");
        write("footer", "[footer]</body>");
        for (const std::string& f : c.files) {
            // "-head" removes the file "head"; "head=" loses its last character and leaves "head"
            // empty.
            if (f[0] == '-')
                remove(f.substr(1));
            else
                write(f.substr(0, f.size() - 1), "");
        }
        write("t.html", c.page);
        Reply reply = get("/t.html");
        if (c.expected == "404") {
            // files[0] may be read here because the three cases that expect 404 all name a file.
            EXPECT_EQ(reply.statusLine, "HTTP/1.0 404 Not Found") << c.page << " " << c.files[0];
            EXPECT_EQ(reply.body, kNotFoundPage);
        } else {
            EXPECT_EQ(reply.body, c.expected) << c.page;
        }
    }
    // Failed pages write no request log line.
    EXPECT_EQ(requestLines(log.text()).size(), 6u);
    // A missing page and a missing picture add no line either, so the count below is still six.
    EXPECT_EQ(get("/missing.html").statusLine, "HTTP/1.0 404 Not Found");
    EXPECT_EQ(get("/missing.png").statusLine, "HTTP/1.0 404 Not Found");
    EXPECT_EQ(requestLines(log.text()).size(), 6u);
}

TEST_F(HTTPServerTest, LanguageChoiceAndFallbacks) {
    // This gives French a page but no catalogue, so the cases can tell the choice of a page file
    // from the choice of the translation.
    write("Lyradesk/index_fr.html", "<title>page en français</title>");
    struct Case {
        std::string acceptLanguage;
        std::string uri;
        std::string expected;
    } cases[] = {
        {"", "/status.html", "<h1>Server status</h1>"},
        {"de-de, de;q=0.8", "/status.html", "<h1>Serverstatus</h1>"},
        {"fr, de;q=0.5", "/status.html", "<h1>Serverstatus</h1>"},
        {"en-US, en;q=0.9, de;q=0.8", "/status.html", "<h1>Server status</h1>"},
        {"de-at", "/status.html", "<h1>Server status</h1>"},  // de_AT has no catalogue of its own
        {"fr", "/Lyradesk/", "page en français"},
        {"en, fr", "/Lyradesk/", "<title>Lyrserver - Client program</title>"},
        {"de", "/Lyradesk/", "<title>Lyrserver - Client-Programm</title>"},
        {"de", "/about.html", "Deutsch: das Lyrapress-Team"},
        {"", "/about.html", "English: the Lyrapress team"},
    };
    // "fr, de;q=0.5" gets the German status page, as French has no catalogue to translate it.
    // "de-at" is not widened to "de" and gets the default texts.
    for (const Case& c : cases) {
        std::string headers = "Host: lyr.test\r\n";
        // An empty entry stands for a request without the header, not for a header with an empty
        // value.
        if (!c.acceptLanguage.empty()) headers += "Accept-Language: " + c.acceptLanguage + "\r\n";
        Reply reply = get(c.uri, headers);
        EXPECT_TRUE(has(reply.body, c.expected)) << c.uri << " with " << c.acceptLanguage;
    }
}

TEST_F(HTTPServerTest, TheConfigurationPage) {
    configure("organization = <b>Lyr & Co</b>\n");
    Reply reply = get("/config.html");
    EXPECT_EQ(reply.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(reply.field("Content-Type"), "text/html");
    EXPECT_TRUE(reply.body.starts_with("<!DOCTYPE HTML PUBLIC")) << reply.body.substr(0, 200);
    EXPECT_TRUE(has(reply.body, "<title>Configuration of Lyrserver</title>"));
    EXPECT_TRUE(has(reply.body, "portNo = 12411<br>"));
    // The administrator's values are shown as written.
    EXPECT_TRUE(has(reply.body, "organization = <b>Lyr & Co</b><br>"));
    // The mark was replaced by the list of settings and not left beside it.
    EXPECT_FALSE(has(reply.body, "<!-- config -->"));
    EXPECT_TRUE(has(reply.body, "charset=utf-8"));       // the head file
    EXPECT_TRUE(has(reply.body, "class=\"masthead\""));  // the header file
}

TEST_F(HTTPServerTest, TheInstalledPagesAreComplete) {
    // The empty entry sends no Accept-Language at all, so the default texts are checked as well as
    // the two languages.
    for (const char* language : {"", "de", "en"}) {
        for (const char* uri :
             {"/status.html?interval=10", "/config.html", "/about.html", "/Lyradesk/"}) {
            std::string headers = "Host: lyr.test\r\n";
            if (*language) headers += std::string("Accept-Language: ") + language + "\r\n";
            Reply reply = get(uri, headers);
            EXPECT_EQ(reply.statusLine, "HTTP/1.0 200 OK") << uri;
            // These three checks look for what a broken page leaves behind: an untranslated
            // element, an unfilled placeholder, or an end that is missing.
            EXPECT_FALSE(has(reply.body, "<i18n>")) << uri;
            EXPECT_EQ(placeholderIn(reply.body), "") << uri << " " << language;
            EXPECT_TRUE(has(reply.body, "</html>")) << uri;
        }
    }
}

TEST_F(HTTPServerTest, EveryKeyOfThePagesHasItsTexts) {
    // The keys of the installed pages and of the generated status sections.
    std::set<std::string> keys = {"anonymous",
                                  "No",
                                  "Date",
                                  "Time",
                                  "User",
                                  "Size",
                                  "Result",
                                  "free",
                                  "reserved",
                                  "reading",
                                  "by",
                                  "blanking CD-RW",
                                  "creating image",
                                  "writing",
                                  "fixating",
                                  "verifying",
                                  "Connections",
                                  "Projects",
                                  "projects",
                                  "MB",
                                  "per project",
                                  "Sessions",
                                  "MB written",
                                  "project",
                                  "elapsed",
                                  "left",
                                  "a project",
                                  "a writer",
                                  "a reader",
                                  "Nobody is waiting.",
                                  "No upload in progress.",
                                  "Rank",
                                  "Waiting for",
                                  "Medium",
                                  "Waiting time",
                                  "Upload into",
                                  "Received",
                                  "paused",
                                  "flowing",
                                  "About",
                                  "Translation",
                                  "Translator(s)",
                                  "The local",
                                  "uses"};
    for (const auto& file : std::filesystem::recursive_directory_iterator(LYR_SOURCE_DIR "/data")) {
        if (!file.is_regular_file() || file.path().filename().string().starts_with("messages"))
            continue;
        std::ifstream in(file.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        for (const std::string& key : keysIn(text.str())) keys.insert(key);
    }
    auto catalogue = [&](const char* name) {
        std::ifstream in(etc() + "/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    std::string de = catalogue("messages_de"), en = catalogue("messages_en"),
                all = catalogue("messages");
    std::string text;
    for (const char* colour :
         {"colorTableHeaderBackground", "colorTableGrid", "colorTableCellBackground"}) {
        EXPECT_TRUE(AcceptLanguage::lookUp(all, colour, text)) << colour;
        EXPECT_TRUE(text.size() == 7 && text[0] == '#' &&
                    text.find_first_not_of("0123456789abcdef", 1) == std::string::npos)
            << colour << " = " << text;
        keys.erase(colour);
    }
    EXPECT_TRUE(AcceptLanguage::lookUp(all, "Translator(s)", text));
    for (const std::string& key : keys) {
        EXPECT_TRUE(AcceptLanguage::lookUp(de, key, text)) << "messages_de lacks " << key;
        EXPECT_TRUE(AcceptLanguage::lookUp(en, key, text)) << "messages_en lacks " << key;
    }
}

TEST(HTMLEscape, ClientTextsShowAsTheyAre) {
    EXPECT_EQ(htmlEscape(String("anna@10.0.0.7")).view(), "anna@10.0.0.7");
    // The ampersands of the inserted entities must not be escaped again: "<" gives "&lt;" and not
    // "&amp;lt;".
    EXPECT_EQ(htmlEscape(String("<script>alert('x')</script> & \"q\"")).view(),
              "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;");
    EXPECT_EQ(htmlEscape(String("")).view(), "");
}

TEST(ReplaceAll, InsertedTextIsNotSearchedAgain) {
    struct Case {
        const char* page;
        const char* placeholder;
        const char* text;
        const char* expected;
    } cases[] = {
        {"aXbXc", "X", "XX", "aXXbXXc"},
        {"XXX", "XX", "", "X"},
        {"none", "X", "Y", "none"},
        {"<head><head>", "<head>", "<head>\n<meta>", "<head>\n<meta><head>\n<meta>"},
        {"abc", "", "Y", "abc"},
    };
    // The search goes on behind the inserted text, so a text that contains the placeholder does
    // not loop. Matches do not overlap: "XXX" without "XX" leaves "X". An empty placeholder, which
    // would match at any position, changes nothing.
    for (const Case& c : cases) {
        String page(c.page);
        HTTPServer::replaceAll(page, c.placeholder, String(c.text));
        EXPECT_EQ(page.view(), c.expected) << c.page << " " << c.placeholder;
    }
}
