/*
 * Builds an HTTP/1.0 response and sends it through a PrintWriter. The setters store complete
 * header lines, line ends included, which header() joins in a fixed order. The body is either
 * bytes in body_ or an open file in bodyFile_; setBody and setFile each set Content-Length for
 * their own kind alone, so a response should be given just one of them. The ready-made error and
 * redirect responses go through errorResponse, which makes a small page from the status.
 */
#include "web/http_response.h"

#include <sys/stat.h>

#include <cstdio>

#include "foundation/version.h"

namespace {

struct Phrase {
    int32_t code;
    const char* text;
};
// A new status code needs a row here, since setStatus leaves the former text in place for a code
// it does not find.
constexpr Phrase kPhrases[] = {
    {200, "OK"},
    {301, "Moved Permanently"},
    {404, "Not Found"},
    {501, "Not Implemented"},
};

struct Suffix {
    const char* suffix;
    const char* type;
};
// Tested in this order; the first match wins.
constexpr Suffix kTypes[] = {
    {".html", "text/html"},        {".ico", "image/x-icon"},
    {".jar", "application/x-jar"}, {".jnlp", "application/x-java-jnlp-file"},
    {".png", "image/png"},         {".gif", "image/gif"},
    {".java", "text/plain"},       {".txt", "text/plain"},
    // The browser client's style sheet and modules: a module script of any
    // other type is refused by browsers.
    {".css", "text/css"},          {".js", "text/javascript"},
    {".svg", "image/svg+xml"},
};

// Adds the line end itself, so callers pass the name with its colon and blank: "Content-Length: "
// and 5 give "Content-Length: 5" and CR LF.
std::string line(std::string_view name, std::string_view value) {
    std::string text;
    text.reserve(name.size() + value.size() + 2);
    text.append(name).append(value).append("\r\n");
    return text;
}

std::string line(std::string_view name, int64_t value) {
    return line(name, std::to_string(value));
}

HTTPResponse errorResponse(int32_t code) {
    HTTPResponse response;
    // The status must be set first, because errorPage() writes the current code and text into the
    // page.
    response.setStatus(code);
    response.setBody(response.errorPage(), "text/html");
    return response;
}

}  // namespace

HTTPResponse::HTTPResponse()
    : statusText_("OK"), contentTypeLine_(line("Content-Type: ", "application/octet-stream")) {}

void HTTPResponse::setStatus(int32_t code) {
    status_ = code;
    for (const Phrase& phrase : kPhrases)
        if (phrase.code == code) statusText_ = phrase.text;
}

void HTTPResponse::setLocation(const String& url) {
    locationLine_ = line("Location: ", url.view());
}

void HTTPResponse::setBody(const String& text, const char* type) {
    setBody(std::string(text.view()), type);
}

void HTTPResponse::setBody(std::string text, const char* type) {
    // The size is taken before text is moved into body_, which leaves text unspecified.
    contentLengthLine_ = line("Content-Length: ", static_cast<int64_t>(text.size()));
    contentTypeLine_ = line("Content-Type: ", type);
    body_ = std::move(text);
}

void HTTPResponse::setFile(const String& path) {
    // Lets go of the former file first, so that none is left in place when opening the new one
    // throws.
    bodyFile_.reset();
    bodyFile_ = std::make_unique<InputFile>(path.cString());
    struct stat info;
    // Asks the open stream rather than the path, so the length belongs to the very file that
    // write() sends, even if the path is replaced meanwhile.
    int64_t size = fstat(fileno(bodyFile_->getStream()), &info) == 0 ? info.st_size : 0;
    contentLengthLine_ = line("Content-Length: ", size);
    contentTypeLine_ = line("Content-Type: ", contentType(path));
}

const char* HTTPResponse::contentType(const String& path) {
    for (const Suffix& type : kTypes)
        if (path.endsWith(type.suffix)) return type.type;
    return "application/octet-stream";
}

std::string HTTPResponse::header() const {
    std::string header;
    // Counts body_ too, because write() appends the body to the returned string.
    header.reserve(128 + locationLine_.size() + body_.size());
    header.append("HTTP/1.0 ")
        .append(std::to_string(status_))
        .append(" ")
        .append(statusText_.view())
        .append("\r\n")
        .append(locationLine_)
        .append("Server: ")
        .append(kProgramName)
        .append("/")
        .append(kVersion)
        .append("\r\n")
        .append("Connection: close\r\n")
        .append(contentLengthLine_)
        .append(contentTypeLine_)
        .append("\r\n");
    return header;
}

// Sends the header without the body, as a HEAD request wants it; Content-Length still tells the
// size of the body, and bytesSent_ is not changed.
void HTTPResponse::writeHeader(PrintWriter& writer) const {
    std::string text = header();
    writer.write(text.data(), 0, static_cast<int32_t>(text.size()));
    writer.flush();
}

// Header and body_ go out in one write, a file after them in pieces. The file is read to its end
// without rewinding, so a response with a file can be written only once.
void HTTPResponse::write(PrintWriter& writer) {
    std::string text = header();
    text.append(body_);
    writer.write(text.data(), 0, static_cast<int32_t>(text.size()));
    // Counts the body alone, without the header; the pieces of a file are added below.
    bytesSent_ = static_cast<int64_t>(body_.size());
    if (bodyFile_) {
        char piece[kFilePiece];
        size_t n;
        while ((n = std::fread(piece, 1, sizeof piece, bodyFile_->getStream())) > 0) {
            writer.write(piece, 0, static_cast<int32_t>(n));
            bytesSent_ += static_cast<int64_t>(n);
        }
    }
    writer.flush();
}

// For 404 the title is "Not Found" and the heading "Error 404: Not Found".
String HTTPResponse::errorPage() const {
    String page("<html>\n");
    page.append("<head><title>")->append(statusText_)->append("</title></head>\n");
    page.append("<body><h1>Error ")
        ->append(status_)
        ->append(": ")
        ->append(statusText_)
        ->append("</h1></body>\n");
    page.append("</html>\n");
    return page;
}

HTTPResponse HTTPResponse::notFound() {
    return errorResponse(404);
}

HTTPResponse HTTPResponse::notImplemented() {
    return errorResponse(501);
}

HTTPResponse HTTPResponse::redirect(const String& url) {
    // Keeps the 301 page as its body, for clients that do not follow Location.
    HTTPResponse response = errorResponse(301);
    response.setLocation(url);
    return response;
}
