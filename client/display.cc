/*
 * Shows events and one progress bar on a stdio stream, either redrawn in place or as plain lines.
 * progress() stores label, fraction and detail, already made printable, and draw() builds the row
 * from them through barLine(). line() and error() erase the row, print their text and draw the bar
 * again from the same stored state. shown_ means that a bar stands on the current row; draw() sets
 * it and endProgress() clears it.
 */
#include "client/display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

Display::Display(std::FILE* out, bool drawn) : out_(out), drawn_(drawn) {}

int Display::width(int fd) {
    winsize size{};
    // ioctl fails when fd is no terminal, and a terminal may report 0 columns; both fall through
    // to COLUMNS. atoi gives 0 for a text that is no number, which then leads to 80.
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
        std::snprintf(text, sizeof text, "%3d%%", static_cast<int>(fraction * 100));
        percent = text;
    } else {
        percent = "   ";
    }
    // label, blank, [bar], blank, percent, blank, detail
    const int fixed = static_cast<int>(label.size() + percent.size() + detail.size()) + 5;
    // The 5 in fixed stands for three blanks and two brackets. One more column stays free so that
    // the cursor does not wrap to the next row. With width 80, label "writing" and no detail,
    // fixed is 7 + 4 + 0 + 5 = 16, so 63 columns remain and the cap makes them 40.
    int barWidth = width - 1 - fixed;
    if (barWidth > 40) barWidth = 40;
    std::string line = label + " ";
    if (barWidth >= 10) {
        // Half done in 40 columns gives 20 "=", the ">" and 19 blanks. At fraction 1 filled equals
        // barWidth and the tip is left out, which also keeps the count of blanks from going
        // negative.
        int filled = fraction >= 0 ? static_cast<int>(std::floor(fraction * barWidth)) : 0;
        line += "[" + std::string(filled, '=');
        if (filled < barWidth)
            line += (fraction >= 0 ? ">" : " ") + std::string(barWidth - filled - 1, ' ');
        line += "] ";
    }
    line += percent;
    if (!detail.empty()) line += " " + detail;
    if (static_cast<int>(line.size()) > width - 1) line.resize(width > 1 ? width - 1 : 0);
    return line;
}

std::string printable(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would count as below 32; the
        // cast lets UTF-8 text pass unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 32 && byte != 0x7F) {
            shown += c;
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            shown += hex;
        }
    }
    return shown;
}

void Display::erase() {
    // shown_ stays true here, which tells line() and error() to draw the bar again.
    if (drawn_ && shown_) std::fputs("\r\033[K", out_);
}

void Display::draw(bool force) {
    auto now = std::chrono::steady_clock::now();
    // At most ten draws a second unless forced. A skipped update is not lost: its values are in
    // the fields and the next draw shows them.
    if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    std::fputs("\r", out_);
    std::fputs(barLine(label_, fraction_, detail_, width(fileno(out_))).c_str(), out_);
    // Clears what a longer previous row left to the right of the new one.
    std::fputs("\033[K", out_);
    std::fflush(out_);
    shown_ = true;
}

void Display::line(const std::string& text) {
    erase();
    std::fprintf(out_, "%s\n", printable(text).c_str());
    if (drawn_ && shown_) draw(true);
    std::fflush(out_);
}

void Display::error(const std::string& text) {
    erase();
    // The erase must reach the terminal before the message, because standard error does not share
    // out_'s buffer.
    std::fflush(out_);
    std::fprintf(stderr, "%s\n", printable(text).c_str());
    if (drawn_ && shown_) draw(true);
}

void Display::progress(const std::string& label, double fraction, const std::string& detail,
                       int plainStep) {
    const bool newLabel = printable(label) != label_;
    label_ = printable(label);
    fraction_ = fraction;
    detail_ = printable(detail);
    if (drawn_) {
        draw(newLabel || fraction >= 1);
        return;
    }
    // With plainStep 10, fractions 0.42 and 0.48 both give bucket 4 and print once; 0.55 gives 5
    // and prints again. An unknown fraction is -1, so it prints once per label. plainStep must not
    // be 0.
    long bucket = fraction >= 0 ? static_cast<long>(fraction * 100) / plainStep : -1;
    if (!newLabel && bucket == plainBucket_) return;
    plainBucket_ = bucket;
    std::string text = label_;
    if (fraction >= 0) text += " " + std::to_string(static_cast<int>(fraction * 100)) + "%";
    if (!detail_.empty()) text += " " + detail_;
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
}

void Display::endProgress() {
    if (drawn_ && shown_) {
        // Forced, so that the last state appears even when the time limit had held it back.
        draw(true);
        std::fputs("\n", out_);
        std::fflush(out_);
    }
    shown_ = false;
    // With the label cleared, a following bar of the same name counts as new and is shown at once.
    label_.clear();
    plainBucket_ = -1;
}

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

std::string humanSeconds(double seconds) {
    // Rounds to the nearest second: 246.6 becomes 247 and prints as "4:07". Negative values count
    // as 0.
    long s = seconds > 0 ? static_cast<long>(seconds + 0.5) : 0;
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}
