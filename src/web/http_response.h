// One HTTP/1.0 response: status, header lines and a body of text and/or a file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/files.h"
#include "foundation/print_writer.h"
#include "foundation/string.h"

// Built, written once and destroyed by one thread; destroying it closes the
// body file. Movable.
class HTTPResponse {
  public:
    static constexpr int32_t kFilePiece = 4096;

    // Status 200 "OK", no location, no length, type application/octet-stream,
    // empty body, no file.
    HTTPResponse();
    HTTPResponse(HTTPResponse&&) = default;
    HTTPResponse& operator=(HTTPResponse&&) = default;

    // Sets the status; 200, 301, 404 and 501 also set their reason phrase, any
    // other code keeps the phrase there was.
    void setStatus(int32_t code);
    void setLocation(const String& url);
    // The body is text; its length and type go into the header.
    void setBody(const String& text, const char* type);
    void setBody(std::string text, const char* type);
    // The body is the file at path: its size at this moment (0 when unknown)
    // and the type of its suffix go into the header. Throws "Cannot open %s"
    // (an earlier file is closed first).
    void setFile(const String& path);

    // The status line and the header lines, then the empty line.
    void writeHeader(PrintWriter& writer) const;
    // The header, the text body, then the whole file; sets bytesSent(). The
    // header and the text go out in one write, so that a page leaves in as
    // few packets as its size allows.
    void write(PrintWriter& writer);

    // The HTML error page for the current status and phrase.
    String errorPage() const;
    // Ready responses with the error page as their text/html body.
    static HTTPResponse notFound();
    static HTTPResponse notImplemented();
    static HTTPResponse redirect(const String& url);

    // The content type for a file path, by case-sensitive suffix.
    static const char* contentType(const String& path);

    int32_t status() const { return status_; }
    const String& statusText() const { return statusText_; }
    std::string_view body() const { return body_; }
    int64_t bytesSent() const { return bytesSent_; }

  private:
    // The status line and the header lines, then the empty line.
    std::string header() const;

    int32_t status_ = 200;
    String statusText_;
    std::string locationLine_;
    std::string contentLengthLine_;
    std::string contentTypeLine_;
    std::string body_;
    std::unique_ptr<InputFile> bodyFile_;
    int64_t bytesSent_ = 0;
};
