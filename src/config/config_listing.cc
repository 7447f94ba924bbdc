// The listing of the settings, and the default files and page built from it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "config/config.h"
#include "config/limits.h"
#include "config/settings.h"

namespace {

// The building blocks of the listing in its file or HTML form.
class Listing {
public:
    // Keeps a reference, so the caller's text must outlive the Listing. Everything is appended
    // after what the text already holds, which is why the callers put their headings in first.
    Listing(String& text, bool html) : text_(text), html_(html) {}

    void section(const char* title) {
        if (html_)
            text_.append("<h2>")->append(title)->append("</h2>\n");
        else
            text_.append("\n")->append(title)->append("\n\n");
    }
    void text(const char* key, const char* value) {
        text_.append(key)->append(html_ ? " = " : "=")->append(value)->append(html_ ? "<br>\n" : "\n");
    }
    void text(const char* key, const String& value) { text(key, value.cString()); }
    // A commented line: "#" and the key, then the example value.
    void example(const char* key, const char* value) {
        text_.append("#");
        text(key, value);
    }

private:
    String& text_;
    bool html_;
};

// Owns a descriptor for the length of one file write.
class OutputFile {
public:
    // O_TRUNC empties an existing file at once, so a write that fails later leaves it short and
    // the old contents are gone. The mode counts only when the file is created, and the umask
    // reduces it.
    explicit OutputFile(const String& path, mode_t mode)
        : fd_(::open(path.cString(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)) {}
    // A copy would hold the same descriptor, and both destructors would close it.
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Closes only what writeAndClose did not, as after a failed write.
    ~OutputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool isOpen() const { return fd_ >= 0; }
    // Writes all of the text and closes the file; false on any failure.
    bool writeAndClose(const String& text) {
        std::string_view rest = text.view();
        while (!rest.empty()) {
            // write may take only part of the data: if it takes 4096 of 10000 bytes, the next
            // round starts with the remaining 5904. An empty text skips the loop and leaves an
            // empty file.
            ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            // Zero counts as a failure too, since retrying without progress could loop forever.
            if (n <= 0) return false;
            rest.remove_prefix(static_cast<size_t>(n));
        }
        int fd = fd_;
        // Cleared before the close, so that the destructor does not close the number a second
        // time, even when this close fails.
        fd_ = -1;
        // Some file systems report a write error only at close, so its result decides as well.
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// Writes a generated file; a failure to create or write it throws `failure`
// followed by the path.
void writeGenerated(const String& path, const String& text, const char* failure) {
    OutputFile file(path, 0644);
    // The test order matters: nothing is written unless the open succeeded. A partly written file
    // is not removed.
    if (!file.isOpen() || !file.writeAndClose(text)) {
        StringPtr message(emptyString.append(failure)->append(path));
        throw Exception(*message);
    }
}

// Throws when a listed row has no value to show: a row of the table that
// cannot be listed as it says.
void listRow(Listing& out, const Config& config, const Setting& row, bool html) {
    if (row.shown == Shown::Example) return out.example(row.name, row.example);
    if (row.shown == Shown::Fixed) return out.text(row.name, row.example);
    if (row.shown == Shown::FileOnly && html) return;
    std::optional<String> value = settingText(config, row);
    if (value) return out.text(row.name, *value);
    if (row.shown == Shown::ExampleWhenUnset) return out.example(row.name, row.example);
    throw Exception("%s has no value to list", row.name);
}

}  // namespace

void Config::writeSettings(String& pageText, bool html) const {
    Listing out(pageText, html);
    for (int section = kFeatures; section < kSectionCount; section++) {
        out.section(kSectionTitles[section]);
        for (const Setting& row : settings())
            if (row.section == section) listRow(out, *this, row, html);
    }
}

// Replaces an existing configFile with the current values, and throws if that fails.
void Config::createConfigFile() const {
    String text;
    text.append("# Configuration of Lyrserver\n")->append("# See config.html for details\n\n");
    // The file form also lists group and user, which the page leaves out.
    writeSettings(text, false);
    writeGenerated(configFile, text, "can't create configFile ");
}

void Config::createGreetingFile() const {
    String text;
    text.append("Welcome to Lyrserver.\n")
        ->append("\n")
        ->append("This is the contents of ")
        ->append(greetingFile)
        ->append(".\n");
    writeGenerated(greetingFile, text, "can't create ");
}

void Config::createWaitForCDFile() const {
    String text;
    // The $ names go into the file literally; nothing is substituted here.
    text.append("The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n")
        ->append("Please insert a CD-R(W) and wait until it is ejected!\n")
        ->append("\n")
        ->append("This is the contents of ")
        ->append(waitForCDFile)
        ->append(".\n");
    writeGenerated(waitForCDFile, text, "can't create ");
}

String Config::configPage() const {
    String page;
    page.append("<html>\n")
        ->append("<head><title>Configuration of Lyrserver</title></head>")
        ->append("<body>\n\n")
        ->append("<h1># Configuration of Lyrserver</h1>\n\n");
    writeSettings(page, true);
    if (limits && !limits->empty()) {
        page.append("\n<h2># Limits per account</h2>\n");
        std::string lines = limits->describe();
        std::string html;
        for (char c : lines) {
            if (c == '<')
                html += "&lt;";
            else if (c == '>')
                html += "&gt;";
            else if (c == '&')
                html += "&amp;";
            else if (c == '\n')
                html += "<br>\n";
            else
                html += c;
        }
        page.append(std::string_view(html));
    }
    page.append("</body>\n")->append("</html>\n");
    return page;
}
