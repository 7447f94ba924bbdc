/*
 * Shows status and progress on one terminal row that is redrawn in place, or, when drawing is off,
 * as occasional plain lines. status and progress store the label, fraction and detail, from which
 * draw renders the row; line and error clear it, print their text and draw it again. endProgress
 * leaves the row standing and resets the state for the next one. Text given to these methods
 * passes through printable, which makes control characters visible instead of letting the terminal
 * act on them.
 */
#include "client/display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

// out is borrowed: it is not closed here and must outlive the object, whose destructor may still
// write to it.
Display::Display(std::FILE* out, bool drawn) : out_(out), drawn_(drawn) {}

Display::~Display() {
    if (drawn_ && shown_) {
        std::fputs("\n", out_);
        std::fflush(out_);
    }
}

// A stream that is no terminal falls back to COLUMNS and then to 80; atoi gives 0 for text that is
// no number, which also leads to 80.
int Display::width(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (const char* columns = std::getenv("COLUMNS")) {
        int n = std::atoi(columns);
        if (n > 0) return n;
    }
    return 80;
}

std::string Display::barLine(const std::string& label, double fraction, const std::string& detail,
                             int width) {
    std::string percent;
    if (fraction >= 0) {
        if (fraction > 1) fraction = 1;
        char text[8];
        // Cuts instead of rounding, so 0.999 shows 99% and 100% appears only at the end.
        std::snprintf(text, sizeof text, "%3d%%", static_cast<int>(fraction * 100));
        percent = text;
    } else {
        percent = "   ";
    }
    // label, blank, [bar], blank, percent, blank, detail
    const int fixed = static_cast<int>(label.size() + percent.size() + detail.size()) + 5;
    // The last column stays free, since filling it can wrap the cursor to the next row, where "\r"
    // no longer reaches the start. Label and detail of 7 characters each with a 4-character
    // percentage make fixed 23; 80 columns would leave 56, capped to 40, while 33 columns leave 9
    // and drop the bar.
    int barWidth = width - 1 - fixed;
    if (barWidth > 40) barWidth = 40;
    std::string line = label + " ";
    if (barWidth >= 10) {
        int filled = fraction >= 0 ? static_cast<int>(std::floor(fraction * barWidth)) : 0;
        line += "[" + std::string(filled, '=');
        // A full bar has no tip; without this test the blank count would be -1, a huge size once
        // converted.
        if (filled < barWidth)
            line += (fraction >= 0 ? ">" : " ") + std::string(barWidth - filled - 1, ' ');
        line += "] ";
    }
    line += percent;
    if (!detail.empty()) line += " " + detail;
    if (static_cast<int>(line.size()) > width - 1) line.resize(width > 1 ? width - 1 : 0);
    return line;
}

namespace {

// The length of the well-formed UTF-8 sequence at text[at] of two to four
// bytes (no overlong form, no surrogate, nothing above U+10FFFF), else 0.
size_t utf8Length(const std::string& text, size_t at) {
    // Reads as 0 past the end, which no continuation range accepts, so a sequence cut off by the
    // end of the text is rejected.
    const auto byte = [&](size_t i) {
        return at + i < text.size() ? unsigned{static_cast<unsigned char>(text[at + i])} : 0u;
    };
    const unsigned lead = byte(0);
    size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    // The second byte's range rules out the overlong forms and what is not
    // a character; later bytes are plain continuation bytes.
    unsigned low = 0x80, high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    // F4 90 80 80 would be U+110000; 90 lies above 8F, so the result is 0.
    if (lead == 0xF4) high = 0x8F;
    if (length == 0 || byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; i++)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

void appendEscaped(std::string& shown, unsigned char byte) {
    switch (byte) {
        case '\t':
            shown += "\\t";
            break;
        case '\n':
            shown += "\\n";
            break;
        case '\r':
            shown += "\\r";
            break;
        default: {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            shown += hex;
        }
    }
}

}  // namespace

// Walks the text one character at a time. ESC followed by "[2J" comes out as the visible text
// \x1B[2J. Backslashes pass unchanged, so the result cannot be turned back into the input with
// certainty, but applying it twice changes nothing more.
std::string printable(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const size_t length = byte < 0x80 ? 1 : utf8Length(text, at);
        if (length == 0) {
            // A byte outside any UTF-8 character: 80 to 9F are the C1
            // controls of an 8-bit terminal.
            if (byte < 0xA0)
                appendEscaped(shown, byte);
            else
                shown += text[at];
            at++;
            continue;
        }
        // U+0080 to U+009F, the C1 controls of a UTF-8 terminal, are C2 80 to C2 9F.
        const bool c1 = byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
        // All bytes of the character are escaped: U+0085 becomes \xC2\x85.
        if (byte < 32 || byte == 0x7F || c1) {
            for (size_t i = 0; i < length; i++)
                appendEscaped(shown, static_cast<unsigned char>(text[at + i]));
        } else {
            shown.append(text, at, length);
        }
        at += length;
    }
    return shown;
}

// Leaves shown_ set, by which line and error know that the row has to come back.
void Display::erase() {
    if (drawn_ && shown_) std::fputs("\r\033[K", out_);
}

// Does not check drawn_; callers do. An update skipped by the 100 ms limit stays in the fields and
// appears with the next draw.
void Display::draw(bool force) {
    auto now = std::chrono::steady_clock::now();
    if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    std::fputs("\r", out_);
    const int columns = width(fileno(out_));
    std::fputs(bare_ ? label_.substr(0, columns > 1 ? columns - 1 : 0).c_str()
                     : barLine(label_, fraction_, detail_, columns).c_str(),
               out_);
    // Clearing what is left of a longer earlier row after writing, not before, avoids flicker.
    std::fputs("\033[K", out_);
    std::fflush(out_);
    shown_ = true;
}

void Display::line(const std::string& text) {
    erase();
    std::fprintf(out_, "%s\n", printable(text).c_str());
    // Forced, because the time limit could otherwise leave the row blank after erase.
    if (drawn_ && shown_) draw(true);
    std::fflush(out_);
}

void Display::error(const std::string& text) {
    erase();
    // out_ and stderr are buffered separately; the erasing must reach the terminal before the
    // message does.
    std::fflush(out_);
    std::fprintf(stderr, "%s\n", printable(text).c_str());
    if (drawn_ && shown_) draw(true);
}

void Display::status(const std::string& text) {
    // True for the first status after a reset or a progress display. In plain output later texts
    // are not printed, so a changing countdown yields one line.
    const bool first = label_.empty() || !bare_;
    bare_ = true;
    label_ = printable(text);
    fraction_ = -1;
    detail_.clear();
    if (drawn_) {
        draw(first);
    } else if (first) {
        std::fprintf(out_, "%s\n", label_.c_str());
        std::fflush(out_);
    }
}

void Display::progress(const std::string& label, double fraction, const std::string& detail,
                       int plainStep) {
    bare_ = false;
    if (fraction > 1) fraction = 1;  // NaN, like a negative fraction, shows as unknown
    const bool newLabel = printable(label) != label_;
    label_ = printable(label);
    fraction_ = fraction;
    detail_ = printable(detail);
    if (drawn_) {
        // The final state is forced out, as no later call may come to show it.
        draw(newLabel || fraction >= 1);
        return;
    }
    // plainStep must not be 0. With a step of 10, both 0.25 and 0.28 fall in bucket 2, and only
    // the first is printed unless the label changes. An unknown fraction stays at -1, one line per
    // label.
    long bucket = fraction >= 0 ? static_cast<long>(fraction * 100) / plainStep : -1;
    if (!newLabel && bucket == plainBucket_) return;
    plainBucket_ = bucket;
    std::string text = label_;
    if (fraction >= 0) text += " " + std::to_string(static_cast<int>(fraction * 100)) + "%";
    if (!detail_.empty()) text += " " + detail_;
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
}

void Display::redraw() {
    if (drawn_) draw(true);
}

void Display::endProgress() {
    if (drawn_ && shown_) {
        // Brings out values the time limit held back before the newline fixes the row. Clearing
        // shown_ below keeps the destructor from adding a second newline.
        draw(true);
        std::fputs("\n", out_);
        std::fflush(out_);
    }
    shown_ = false;
    bare_ = false;
    label_.clear();
    plainBucket_ = -1;
}

// Units are powers of 1024: 5242880 gives "5.0 MB". The unit is chosen before rounding, so 1048575
// shows as "1024 KB".
std::string humanBytes(double bytes) {
    char text[32];
    if (bytes >= 1024.0 * 1024 * 1024)
        std::snprintf(text, sizeof text, "%.2f GB", bytes / (1024.0 * 1024 * 1024));
    else if (bytes >= 1024.0 * 1024)
        std::snprintf(text, sizeof text, "%.1f MB", bytes / (1024.0 * 1024));
    else if (bytes >= 1024)
        std::snprintf(text, sizeof text, "%.0f KB", bytes / 1024);
    else
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    return text;
}

// Rounds before splitting, so 59.6 gives "1:00" and not "0:60"; 3725 gives "1:02:05". Negative
// values and NaN fail the comparison and give "0:00".
std::string humanSeconds(double seconds) {
    // Capped at about 30000 years, so that the conversion cannot overflow.
    long s = seconds > 0 ? static_cast<long>(std::min(seconds, 1e12) + 0.5) : 0;
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}
