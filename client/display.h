// What a person sees while lyradesk works: plain lines for events and one
// progress bar. On a terminal the bar is drawn in place (carriage return and
// erase-to-end-of-line); otherwise, or with --plain, every update that
// matters is a line of its own and no control code is written.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

class Display {
  public:
    // drawn: draw the bar in place on out (a terminal).
    Display(std::FILE* out, bool drawn);
    // A bar still drawn is ended with a line end, so that what is printed
    // after it (an error) starts on a line of its own.
    ~Display();
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    // One event line (the bar, when shown, is drawn again below it).
    void line(const std::string& text);
    // An error line on standard error.
    void error(const std::string& text);
    // The bar: label, fraction done (0 to 1, more counts as 1; below 0 or NaN
    // when unknown), detail.
    // Plain output prints a line when the label changes or the whole percent
    // passes a multiple of plainStep.
    void progress(const std::string& label, double fraction, const std::string& detail,
                  int plainStep = 1);
    // Draws the bar again at once, for a change that must show although no
    // update follows soon (an update may otherwise wait for the next one).
    void redraw();
    // A line in the bar's place without a bar, for a state that changes by
    // itself (a countdown): drawn in place on a terminal, printed once
    // otherwise (until the next endProgress).
    void status(const std::string& text);
    // Ends the bar: a drawn bar stays on screen in its last state.
    void endProgress();

    bool drawn() const { return drawn_; }

    // The bar line for a width: "label [=====>    ]  45% detail", never
    // wider than width characters.
    static std::string barLine(const std::string& label, double fraction, const std::string& detail,
                               int width);
    // Terminal width of the descriptor, else $COLUMNS, else 80.
    static int width(int fd);

  private:
    void draw(bool force);
    void erase();

    std::FILE* out_;
    bool drawn_;
    bool shown_ = false;
    bool bare_ = false;  // the bar's place holds a status line
    std::string label_, detail_;
    double fraction_ = -1;
    long plainBucket_ = -1;
    std::chrono::steady_clock::time_point lastDraw_{};
};

// The text with its control characters shown as "\t", "\n", "\r" or "\xHH",
// so that no name or reply can steer the terminal: bytes below 32 and DEL,
// the C1 controls U+0080 to U+009F of UTF-8 (each of their two bytes shown)
// and the bytes 80 to 9F that are no part of a UTF-8 character (C1 controls
// of 8-bit terminals). Other UTF-8 characters and bytes stay as they are.
std::string printable(const std::string& text);

// "12.3 MB", "512 KB", "17 B": a byte count for people.
std::string humanBytes(double bytes);
// "1:05:03", "4:07": seconds as hours, minutes and seconds.
std::string humanSeconds(double seconds);
