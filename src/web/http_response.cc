#include "web/http_response.h"

#include <sys/stat.h>

#include <cstdio>

#include "foundation/version.h"

namespace {

struct Phrase {
    int32_t code;
    const char* text;
};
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
};

String line(const char* name, const String& value) {
    String text(name);
    text.append(value)->append("\r\n");
    return text;
}

String line(const char* name, int64_t value) {
    String text(name);
    text.append(value)->append("\r\n");
    return text;
}

HTTPResponse errorResponse(int32_t code) {
    HTTPResponse response;
    response.setStatus(code);
    response.setBody(response.errorPage(), "text/html");
    return response;
}

}  // namespace

HTTPResponse::HTTPResponse()
    : statusText_("OK"),
      contentTypeLine_(line("Content-Type: ", String("application/octet-stream"))) {}

void HTTPResponse::setStatus(int32_t code) {
    status_ = code;
    for (const Phrase& phrase : kPhrases)
        if (phrase.code == code) statusText_ = phrase.text;
}

void HTTPResponse::setLocation(const String& url) {
    locationLine_ = line("Location: ", url);
}

void HTTPResponse::setBody(const String& text, const char* type) {
    contentLengthLine_ = line("Content-Length: ", static_cast<int64_t>(text.length()));
    contentTypeLine_ = line("Content-Type: ", String(type));
    body_ = text;
}

void HTTPResponse::setFile(const String& path) {
    bodyFile_.reset();
    bodyFile_ = std::make_unique<InputFile>(path.cString());
    struct stat info;
    int64_t size = fstat(fileno(bodyFile_->getStream()), &info) == 0 ? info.st_size : 0;
    contentLengthLine_ = line("Content-Length: ", size);
    contentTypeLine_ = line("Content-Type: ", String(contentType(path)));
}

const char* HTTPResponse::contentType(const String& path) {
    for (const Suffix& type : kTypes)
        if (path.endsWith(type.suffix)) return type.type;
    return "application/octet-stream";
}

void HTTPResponse::writeHeader(PrintWriter& writer) const {
    String header("HTTP/1.0 ");
    header.append(status_)->append(" ")->append(statusText_)->append("\r\n");
    header.append(locationLine_);
    header.append("Server: ")->append(kProgramName)->append("/")->append(kVersion)->append("\r\n");
    header.append("Connection: close\r\n");
    header.append(contentLengthLine_)->append(contentTypeLine_)->append("\r\n");
    writer.print(header);
    writer.flush();
}

void HTTPResponse::write(PrintWriter& writer) {
    writeHeader(writer);
    writer.print(body_);
    bytesSent_ = body_.length();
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
    HTTPResponse response = errorResponse(301);
    response.setLocation(url);
    return response;
}
