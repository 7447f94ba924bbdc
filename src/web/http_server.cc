#include "web/http_server.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "foundation/exception.h"
#include "foundation/log.h"
#include "foundation/string_buffer.h"
#include "foundation/version.h"
#include "foundation/websocket_transport.h"
#include "web/header_deadline.h"
#include "web/html.h"
#include "web/status.h"
#include "web/status_sections.h"
#include "web/websocket_handshake.h"

// Incremented before use, so the first status page shows 1; being atomic, it gives simultaneous
// requests different numbers.
std::atomic<int32_t> HTTPServer::statusNo_{0};

namespace {

constexpr const char* kNetscapePage = "/Lyradesk/4netscape.html";
constexpr const char* kSwingJar = "/Lyradesk/4netscape/swing.jar";
constexpr const char* kSwingPage = "/Lyradesk/4netscape/swing.html";
constexpr const char* kRefreshPrefix = "/status.html?interval=";

bool exists(const String& path) {
    struct stat info;
    return ::stat(path.cString(), &info) == 0;
}

bool isDirectory(const String& path) {
    struct stat info;
    return ::stat(path.cString(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool contains(std::string_view page, std::string_view text) {
    return findText(page, text) != std::string_view::npos;
}

// HTTPServer::replaceAll on the page's bytes.
void replaceText(std::string& page, std::string_view key, std::string_view insert) {
    // An empty key would never move the search position forward, and the loop below would not end.
    if (key.empty()) return;
    size_t at = findText(page, key);
    // A page without the key is left as it is, with no copy made.
    if (at == std::string::npos) return;
    // One pass: the page is copied once, with the text at each occurrence.
    // The debug lines carry the length the page has before and after each
    // single replacement, as if they were made one after the other.
    const bool debugging = Log::debugging("HTTPServer");
    // Change in length per replacement, negative when the text is shorter than its key: "@PORT@"
    // (6) replaced by "8080" (4) gives -2.
    const int64_t step = static_cast<int64_t>(insert.size()) - static_cast<int64_t>(key.size());
    int64_t length = static_cast<int64_t>(page.size());
    std::string out;
    // Leaves room for four growing replacements; with more, the string simply grows. A shrinking
    // one never needs more than the page's own size.
    out.reserve(page.size() + (step > 0 ? 4 * static_cast<size_t>(step) : 0));
    size_t from = 0;
    for (; at != std::string::npos; at = findText(page, key, from)) {
        if (debugging) Log::debug("HTTPServer", "replace %d", static_cast<int>(length));
        out.append(page, from, at - from).append(insert);
        // The search goes on behind the key in the old page, so inserted text is not searched in
        // this pass, even when it contains the key.
        from = at + key.size();
        length += step;
        if (debugging) Log::debug("HTTPServer", "replace2 %d", static_cast<int>(length));
    }
    out.append(page, from);
    page = std::move(out);
}

void replaceText(std::string& page, std::string_view key, const String& text) {
    replaceText(page, key, text.view());
}

// The temporary string lives until the inner call returns, so the view of it stays valid.
void replaceText(std::string& page, std::string_view key, int64_t n) {
    replaceText(page, key, std::string_view(std::to_string(n)));
}

// configDir (which ends with "/"), "/" and the request target, as the files
// of a request are named.
String requestPath(const Config& config, const String& uri) {
    String path(config.configDir);
    path.append("/")->append(uri);
    return path;
}

String inConfigDir(const Config& config, const char* name) {
    String path(config.configDir);
    path.append(name);
    return path;
}

// The request target with empty and "." components dropped, so that "//x"
// and "/./x" are checked like "/x".
std::string normalised(std::string_view uri) {
    std::string path;
    size_t start = 0;
    while (start <= uri.size()) {
        size_t end = uri.find('/', start);
        if (end == std::string_view::npos) end = uri.size();
        std::string_view part = uri.substr(start, end - start);
        if (!part.empty() && part != ".") path.append("/").append(part);
        start = end + 1;
    }
    return path.empty() ? "/" : path;
}

// The page types of the package, served wherever they lie.
constexpr std::string_view kPageSuffixes[] = {".html", ".htm", ".jnlp", ".css", ".js", ".png",
                                              ".gif",  ".jpg", ".jpeg", ".ico", ".svg"};
// The frame of the pages.
constexpr std::string_view kFrameFiles[] = {"/head", "/header", "/footer"};
// What editors and people leave beside a file they change.
constexpr std::string_view kBackupSuffixes[] = {
    "~",    "#",    ".bak",      ".old",       ".orig",    ".new",   ".save",
    ".swp", ".tmp", ".dpkg-old", ".dpkg-dist", ".rpmsave", ".rpmnew"};

bool endsWithAny(std::string_view text, const auto& suffixes) {
    for (std::string_view suffix : suffixes)
        if (text.ends_with(suffix)) return true;
    return false;
}

// True for a file of the configuration directory that pages may show: rel is
// its path below the directory, "/" first. The configuration, the accounts,
// the greeting and every other file of the server are not pages; neither are
// dotfiles and backups anywhere. Everything else in the client program's
// folder (the LyradeskDir setting) is the client's.
bool isServable(std::string_view rel, const Config& config) {
    // Looks at every component, so "/.x/a.html" is refused as well as "/a/.x". This and the backup
    // test come before the client folder's blanket permission, so they hold inside that folder
    // too.
    if (rel.find("/.") != std::string_view::npos || rel.find("/#") != std::string_view::npos)
        return false;
    if (endsWithAny(rel, kBackupSuffixes)) return false;
    const String clientDir = config.getActiveValue("LyradeskDir");
    // The slashes on both sides make this match whole folder names: with the setting "Lyradesk",
    // "/Lyradesk/a.jar" passes here but "/Lyradesk2/a.jar" does not. An empty setting gives "//",
    // which stands for no client folder.
    const std::string clientFolder = "/" + std::string(clientDir.view()) + "/";
    if (clientFolder != "//" && rel.starts_with(clientFolder)) return true;
    // Compared as a whole, so only the frame files directly in the configuration directory match,
    // not "/sub/head".
    for (std::string_view frame : kFrameFiles)
        if (rel == frame) return true;
    return endsWithAny(rel, kPageSuffixes);
}

// The absolute path with links and dot components resolved, or none when the path does not exist
// or cannot be followed. realpath() allocates its result when given a null buffer, so it has to be
// released with free() once copied.
std::optional<std::string> resolved(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::nullopt;
    std::string text(real);
    std::free(real);
    return text;
}

// The file a request target names, resolved, when it lies below the
// configuration directory (links followed, none leading out of it) and is
// servable; none otherwise, also while configDir is not an absolute path.
// A directory stands for its "index.html".
std::optional<std::string> servedFile(const Config& config, const String& uri) {
    std::string_view dir = config.configDir.view();
    if (dir.empty() || dir[0] != '/') return std::nullopt;
    // The root is resolved too, because the file's resolved path is compared with it; a link
    // within configDir itself would otherwise make every file seem to lie outside.
    std::optional<std::string> root = resolved(std::string(dir));
    if (!root) return std::nullopt;
    // With the root "/" the base is empty, so that base + "/" is "/" and not "//", which no
    // resolved path would start with.
    std::string base = *root == "/" ? "" : *root;
    std::optional<std::string> file = resolved(base + normalised(uri.view()));
    if (file && isDirectory(String(std::string_view(*file))))
        file = resolved(*file + "/index.html");
    // The added slash keeps out neighbours with the same beginning: for the base "/srv/lyr", the
    // file "/srv/lyr2/a.html" is not below it.
    if (!file || !file->starts_with(base + "/")) return std::nullopt;
    // Judges the resolved name, not the requested one: a link "/a.html" that leads to "/notes.bak"
    // is refused.
    if (!isServable(std::string_view(*file).substr(base.size()), config)) return std::nullopt;
    return file;
}

// "/status.html?interval=N" becomes "/status.html"; returns N, or 0 for any
// other target. Every character after the "=" counts as a digit.
int32_t takeInterval(String& uri) {
    if (!uri.startsWith(kRefreshPrefix)) return 0;
    std::string_view text = uri.view();
    // Unsigned, so that a long number wraps around instead of overflowing a signed type.
    // "interval=30" gives 3, then 30; an empty value gives 0.
    uint32_t interval = 0;
    for (char c : text.substr(text.find('=') + 1))
        interval = 10 * interval + (static_cast<uint32_t>(static_cast<unsigned char>(c)) - '0');
    // Assigned only after the loop, because text is a view into the old target.
    uri = "/status.html";
    return static_cast<int32_t>(interval);
}

std::string refreshElement(int32_t interval) {
    const std::string seconds = std::to_string(interval);
    // Only without script: with it, the page's own script keeps it current
    // in place every two seconds.
    std::string element("<head>\n<noscript><meta http-equiv=\"Refresh\" content=\"");
    element.append(seconds)
        .append("; url=http://@SERVER@:@PORT@")
        .append(kRefreshPrefix)
        .append(seconds)
        .append("\"></noscript>");
    return element;
}

// Uses localtime_r() because several servers can run at once, and localtime() would share one
// result between their threads.
struct tm localNow() {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    return tm;
}

std::string twoDigits(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", n);
    return text;
}

void replaceDate(std::string& page) {
    struct tm now = localNow();
    // tm_year counts from 1900 and tm_mon from 0, so January gives "01".
    replaceText(page, "<yyyy/>", int64_t{now.tm_year} + 1900);
    replaceText(page, "<mm/>", twoDigits(now.tm_mon + 1));
    replaceText(page, "<dd/>", twoDigits(now.tm_mday));
}

std::string timeOfDay() {
    struct tm now = localNow();
    return twoDigits(now.tm_hour) + ":" + twoDigits(now.tm_min) + ":" + twoDigits(now.tm_sec);
}

// Latin-1 o with diaeresis becomes its UTF-8 form.
void toUtf8(std::string& page) {
    std::string_view text = page;
    if (text.find('\xF6') == std::string_view::npos) return;
    std::string out;
    out.reserve(text.size() + 64);
    for (char c : text) {
        if (static_cast<unsigned char>(c) == 0xF6)
            out += "\xC3\xB6";
        else
            out += c;
    }
    page = std::move(out);
}

}  // namespace

HTTPRequest HTTPServer::readRequest(Socket& socket, std::chrono::milliseconds limit) {
    HeaderDeadline deadline(socket.getFd(), limit);
    std::optional<HTTPRequest> request;
    try {
        request.emplace(socket.getStream());
    } catch (const Exception&) {
        if (deadline.finish()) throw Exception("HTTPServer::run: request header timed out");
        throw;
    }
    if (deadline.finish()) throw Exception("HTTPServer::run: request header timed out");
    return std::move(*request);
}

HTTPServer::HTTPServer(Socket& socket, RecordingHandler recordingHandler,
                       std::chrono::milliseconds headerLimit, WebSocketHandler webSocketHandler)
    : socket_(socket),
      recordingHandler_(std::move(recordingHandler)),
      webSocketHandler_(std::move(webSocketHandler)),
      headerLimit_(headerLimit) {}

void HTTPServer::run() {
    // The texts of the level 4 lines are built only when they are written.
    const bool detailed = Log::level() >= 4;
    if (detailed)
        Log::log(4, emptyString.append("HTTPServer::run() start ")->append(socket_.getFd()));
    HTTPRequest request = readRequest(socket_, headerLimit_);
    config_ = Config::current();
    if (request.method.equalsIgnoreCase("LyrP") && recordingHandler_) {
        recordingHandler_(socket_);
        Log::log(4, "HTTPServer::run() end");
        return;
    }
    if (request.isGetOrHead() && asksForUpgrade(request)) {
        serveWebSocket(request);
        Log::log(4, "HTTPServer::run() end");
        return;
    }
    PrintWriter writer(socket_.getStream().transport());
    if (request.isGetOrHead()) {
        if (detailed)
            Log::log(4, emptyString.append(socket_.getPeerName())
                            ->append(" <")
                            ->append(request.method)
                            ->append("> <")
                            ->append(request.uri)
                            ->append("> <")
                            ->append(request.protocol)
                            ->append(">"));
        if (request.uri.equals(kNetscapePage) && !exists(requestPath(*config_, String(kSwingJar))))
            request.uri = kSwingPage;
        if (request.uri.equals("/") || request.uri.equals("/index.html"))
            request.uri = "/status.html";
        if (isRefused(request.uri))
            HTTPResponse::notFound().write(writer);
        else if (handlePage(request, writer))
            Log::log(4, "HTTPServer::run() OK");
    } else {
        HTTPResponse::notImplemented().write(writer);
    }
    Log::log(4, "HTTPServer::run() end");
    writer.close();
}

// Refuses ".." anywhere, even in "/a..b", as well as an empty target or one without a leading
// slash. The names are matched as prefixes of the normalised path, so "/accounts.old" and
// "//accounts" are refused like "/accounts". Of the targets that begin with "/config", only
// exactly "/config.html" passes.
bool HTTPServer::isRefused(const String& uri) {
    std::string_view raw = uri.view();
    if (raw.find("..") != std::string_view::npos || raw.empty() || raw[0] != '/') return true;
    std::string path = normalised(raw);
    for (const char* prefix : {"/accounts", "/export", "/messages"})
        if (path.starts_with(prefix)) return true;
    return path.starts_with("/config") && path != "/config.html";
}

bool HTTPServer::handlePage(HTTPRequest& request, PrintWriter& writer) {
    int32_t interval = takeInterval(request.uri);
    HTTPResponse response;
    try {
        response = buildResponse(request, interval, *config_);
    } catch (const Exception&) {
        // A missing or unreadable file is simply not there for the client.
        HTTPResponse::notFound().write(writer);
        return false;
    }
    if (request.isHead())
        response.writeHeader(writer);
    else
        response.write(writer);
    logRequest(request, response.status(), response.bytesSent());
    return true;
}

HTTPResponse HTTPServer::buildResponse(HTTPRequest& request, int32_t interval,
                                       const Config& config) {
    if (request.uri.equals("/status.json")) {  // the status for monitoring, not a file
        HTTPResponse response;
        response.setBody(Status::json(), "application/json");
        return response;
    }
    if (request.uri.equals("/metrics") && config.metrics) {  // for a Prometheus scrape
        HTTPResponse response;
        response.setBody(Status::metrics(), "text/plain; version=0.0.4; charset=utf-8");
        return response;
    }
    std::optional<std::string> file = servedFile(config, request.uri);
    if (!file) throw Exception("HTTPServer: not served");
    std::string_view path = *file;
    HTTPResponse response;
    if (path.ends_with(".html") || path.ends_with(".jnlp")) {
        // The page is templated on a copy of its bytes and becomes the body as it is.
        std::string page = *request.acceptLanguage.readLocalizedText(path);
        fillTemplate(page, request, interval, config);
        response.setBody(std::move(page),
                         path.ends_with(".html") ? "text/html" : "application/x-java-jnlp-file");
    } else {
        response.setFile(String(path));
    }
    return response;
}

void HTTPServer::fillTemplate(std::string& page, HTTPRequest& request, int32_t interval,
                              const Config& config) {
    const bool statusPage = request.uri.equals("/status.html");
    if (request.uri.equals("/about.html")) {
        insertAboutPage(page);
    } else if (statusPage) {
        replaceText(page, "@STATUSNO@", int64_t{++statusNo_});
    } else if (request.uri.equals("/config.html")) {
        replaceText(page, "<!-- config -->", config.configPage());
    }
    replaceText(page, "@CONFIGDIR@", config.configDir);
    insertFrame(page, request.acceptLanguage, interval, config);
    applyPlaceholders(page, request, config);
    // The status sections hold texts that clients chose (user names, system
    // texts, also as read back from the sessions record): they go in once the
    // placeholders are filled, so that none of those texts is taken for one.
    // Their catalogue keys are translated with the page's.
    if (statusPage) insertStatusSections(page);
    finishPage(page, request.acceptLanguage, config);
}

void HTTPServer::insertFrame(std::string& page, const AcceptLanguage& languages, int32_t interval,
                             const Config& config) {
    if (contains(page, "<head>")) {
        auto head = languages.readLocalizedText(inConfigDir(config, "head").view());
        // The file's text replaces the tag instead of following it, so the file has to bring its
        // own "<head>" if the page is to keep one. The same holds for "<body>" and "</body>"
        // below.
        if (!head->empty()) replaceText(page, "<head>", *head);
        // Runs second, so it finds the page's own tag when the head file is empty, or else a tag
        // the file brought along. If neither is there, the page does not refresh.
        if (interval > 0) replaceText(page, "<head>", refreshElement(interval));
    }
    // The footer depends on this test too: a page with "</body>" but no "<body>" gets none.
    if (contains(page, "<body>")) {
        auto header = languages.readLocalizedText(inConfigDir(config, "header").view());
        auto footer = languages.readLocalizedText(inConfigDir(config, "footer").view());
        if (!header->empty()) replaceText(page, "<body>", *header);
        if (!footer->empty()) replaceText(page, "</body>", *footer);
    }
}

void HTTPServer::applyPlaceholders(std::string& page, HTTPRequest& request, const Config& config) {
    AcceptLanguage& languages = request.acceptLanguage;
    replaceText(page, "@AUTHOR@", std::string_view(kAuthor));
    replaceText(page, "@AUTHORHOME@", std::string_view(kAuthorHome));
    if (config.logoURL) {
        String logo("<img align=\"right\" src=\"");
        logo.append(*config.logoURL)->append("\">");
        replaceText(page, "<!-- logo -->", logo);
    }
    if (contains(page, "@LANGUAGE@")) {
        replaceText(page, "@LANGUAGE@", languages.chooseLanguage(config.configDir));
        replaceText(page, "@COUNTRY@", languages.country());
    }
    if (contains(page, "@LOCALES@")) replaceText(page, "@LOCALES@", languages.locales());
    if (contains(page, "@PORT@"))
        replaceText(page, "@PORT@", int64_t{config.getActiveInt("portNo")});
    replaceText(page, "@PRODUCT@", std::string_view(kProgramName));
    replaceText(page, "@PROJECTHOME@", std::string_view(kProjectHome));
    if (contains(page, "<!-- StringBufferExisting -->"))
        replaceText(page, "<!-- StringBufferExisting -->", StringBuffer::existingCount());
    if (contains(page, "<!-- StringBufferNo -->"))
        replaceText(page, "<!-- StringBufferNo -->", StringBuffer::createdCount());
    replaceText(page, "@VERSION@", std::string_view(kVersion));
    // The Host header is the client's text: escaped like every client text,
    // and filled last, so that no placeholder in it is filled.
    if (!request.host.isEmpty()) replaceText(page, "@SERVER@", htmlEscape(request.host));
}

void HTTPServer::finishPage(std::string& page, const AcceptLanguage& languages,
                            const Config& config) {
    if (contains(page, "<i18n>")) languages.translate(page, config.configDir);
    if (contains(page, "<dd/>")) replaceDate(page);
    if (contains(page, "<time/>")) replaceText(page, "<time/>", timeOfDay());
    if (contains(page, "utf-8")) toUtf8(page);
}

void HTTPServer::replaceAll(String& page, const char* placeholder, const String& text) {
    std::string_view key(placeholder);
    // Spares pages without the placeholder the copy into a byte string and back.
    if (!contains(page.view(), key)) return;
    std::string bytes(page.view());
    replaceText(bytes, key, text);
    page = String(std::move(bytes));
}

void HTTPServer::replaceAll(std::string& page, std::string_view placeholder,
                            std::string_view text) {
    replaceText(page, placeholder, text);
}

void HTTPServer::serveWebSocket(const HTTPRequest& request) {
    WebSocketAnswer answer;
    if (webSocketHandler_) {
        const std::vector<std::string> origins =
            webSocketOrigins(socket_.getFd(), socket_.getStream().transport().encrypted(),
                             config_->getActiveValue("webSocketOrigins").view());
        answer = answerWebSocket(request, config_->getActiveValue("LyradeskDir").view(), origins);
    } else {
        answer.status = 501;
        answer.text = "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n\r\n";
    }
    {
        PrintWriter writer(socket_.getStream().transport());
        writer.write(answer.text.data(), 0, static_cast<int32_t>(answer.text.size()));
    }
    logRequest(request, answer.status, static_cast<int64_t>(answer.text.size()));
    if (!answer.accepted()) {
        Log::log(2, emptyString.append("WebSocket refused: ")
                        ->append(static_cast<int32_t>(answer.status))
                        ->append(" origin <")
                        ->append(request.origin)
                        ->append(">"));
        return;
    }
    // The bytes the client sent after its header, buffered or not, are its
    // first frames.
    WebSocketTransport transport(socket_.getStream());
    ConnectionStream stream(transport);
    webSocketHandler_(stream);
}

void HTTPServer::logRequest(const HTTPRequest& request, int32_t status, int64_t bytesSent) {
    struct tm now = localNow();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", now.tm_year + 1900,
                  now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
    std::string line(socket_.getPeerName().view());
    line.append(" - - [")
        .append(stamp)
        .append("] \"")
        .append(request.method.view())
        .append(" ")
        .append(request.uri.view())
        .append(" ")
        .append(request.protocol.view())
        .append("\" ")
        .append(std::to_string(status))
        .append(" ")
        .append(std::to_string(bytesSent));
    Log::log(1, line.c_str());
}
