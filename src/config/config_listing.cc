// The listing of the settings, and the default files and page built from it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "config/config.h"

namespace {

// Placeholders on the commented lines of settings that are not set.
constexpr const char* kExampleEMail = "burn-errors@example.invalid";
constexpr const char* kExampleLogoURL = "http://example.invalid/logo.png";

// The building blocks of the listing in its file or HTML form.
class Listing {
public:
    // Keeps a reference, so the caller's text must outlive the Listing. Everything is appended
    // after what the text already holds, which is why the callers put their headings in first.
    Listing(String& text, bool html) : text_(text), html_(html) {}

    // The title brings its own "#", so in the file the heading is a comment line: "# 2. Server"
    // stands between two blank lines. The page shows the same title, "#" included, as an h2.
    void section(const char* title) {
        if (html_)
            text_.append("<h2>")->append(title)->append("</h2>\n");
        else
            text_.append("\n")->append(title)->append("\n\n");
    }
    // A key that starts with "#" gives a commented line in the file. With key "user" and value
    // "lyr" the file gets "user=lyr" and the page "user = lyr<br>".
    void text(const char* key, const char* value) {
        text_.append(key)->append(html_ ? " = " : "=")->append(value)->append(html_ ? "<br>\n" : "\n");
    }
    void text(const char* key, const String& value) { text(key, value.cString()); }
    void number(const char* key, int32_t n) {
        text_.append(key)->append(html_ ? " = " : "=")->append(n)->append(html_ ? "<br>\n" : "\n");
    }
    void onOff(const char* key, bool on) { text(key, on ? "on" : "off"); }
    // "auto" for an empty device table, else its addresses joined by ";".
    void devices(const char* key, const String* table, int32_t count) {
        // An empty table is never read, and the key still gets a line.
        if (count == 0) return text(key, "auto");
        String joined;
        for (int32_t i = 0; i < count; i++) {
            // The separator goes before every address but the first, so "0,1,0" and "0,2,0" give
            // "0,1,0;0,2,0" and a single address has no ";". A comma could not separate them, as
            // the addresses contain commas.
            if (i > 0) joined.append(";");
            joined.append(table[i]);
        }
        text(key, joined);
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

}  // namespace

// Appends to pageText in one fixed order for both createConfigFile and configPage, so a setting
// added here appears in the file and on the page unless it is guarded by html.
void Config::writeSettings(String& pageText, bool html) const {
    Listing out(pageText, html);
    out.section("# 1. Features");
    out.onOff("audioCDSupport", getActiveBoolean("audioCDSupport"));
    out.onOff("burnProof", burnProof);
    out.onOff("cdrdao", cdrdao);
    out.onOff("copySupport", copySupport);
    out.onOff("imageOnTheFly", imageOnTheFly);
    out.onOff("laser", laser);
    out.onOff("MP3decoding", MP3decoding);
    out.onOff("simulation", getActiveBoolean("simulation"));
    out.onOff("verify", verify);

    out.section("# 2. Server");
    if (!html) {  // the page does not show whom the server runs as
        out.text("group", group);
        out.text("user", user);
    }
    out.number("portNo", getActiveInt("portNo"));
    out.number("statusPortNo", statusPortNo);
    out.number("maxOpenConnections", maxOpenConnections);
    out.number("firstCommandTimeout", firstCommandTimeout);
    out.number("idleTimeout", idleTimeout);

    out.section("# 3. Directories");
    out.text("exportDir", exportDir);
    out.text("homeDir", homeDir);
    out.text("logDir", logDir);
    out.text("spoolDir", spoolDir);

    out.section("# 4. Cache");
    out.number("maxMBytesInSpoolDir", maxMBytesInSpoolDir);
    out.number("maxMBytesPerSession", maxMBytesPerSession);
    out.text("maxOpenSessions", "auto");  // the computed number is not a setting
    out.number("reservedMBytes", reservedMBytes);

    out.section("# 5. CD-ROM(s) and CD-writer(s)");
    // detectDevices adds the devices it finds to these tables. A listing made after it therefore
    // shows the addresses found, and "auto" only for a table that is still empty.
    out.devices("CDROMs", readerDevices, readerCount);
    out.devices("CDwriters", writerDevices, writerCount);
    out.number("defaultSpeed", defaultSpeed);
    out.number("maxSpeed", maxSpeed);

    out.section("# 6. Programs");
    // After installCdrdao has made its copy, this is the path of that copy below homeDir/bin.
    out.text("cdrdaoPath", cdrdaoPath);
    out.text("cdrecordPath", getActiveValue("cdrecordPath"));
    out.text("DVDplusRW_formatPath", getActiveValue("DVDplusRW_formatPath"));
    out.text("growisofsPath", getActiveValue("growisofsPath"));
    out.text("mkisofsPath", mkisofsPath);
    out.text("mpg123Path", mpg123Path);

    out.section("# 7. Options");
    out.onOff("anonymousUse", anonymousUse);
    out.text("cdrecordArgs", cdrecordArgs);
    // The leading "#" makes this and the next line commented examples with fixed values, whatever
    // is in effect.
    out.text("#debug", "Process,Server::noDisc()");
    out.text("#defaultFilesDir", "/etc/Lyrserver/default_files");
    out.onOff("ejectOnDone", ejectOnDone);
    out.onOff("ejectOnReservation", ejectOnReservation);
    // Tested before it is dereferenced: when unset, the line becomes "#eMailOnError=" with the
    // placeholder, which shows the key without setting it.
    if (eMailOnError)
        out.text("eMailOnError", *eMailOnError);
    else
        out.text("#eMailOnError", kExampleEMail);
    out.number("logLevel", logLevel);
    if (logoURL)
        out.text("logoURL", *logoURL);
    else
        out.text("#logoURL", kExampleLogoURL);
    out.number("maxCopies", maxCopies);
    out.text("organization", organization);
    out.onOff("removeSessions", removeSessions);
    out.onOff("showUsers", showUsers);
    out.number("waitForCD", waitForCD);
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
    // Must come between the opening and closing tags, as it only appends.
    writeSettings(page, true);
    page.append("</body>\n")->append("</html>\n");
    return page;
}
