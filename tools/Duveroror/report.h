// The output of the verify tool: progress lines, error lines and notes.
#pragma once

#include <cstdint>
#include <string_view>

// Every line goes to standard output at once (the server reads it while the
// comparison runs). Lines have one of three forms:
//   "N MB compared"          progress, N the whole MB (1048576 bytes) compared so far
//   "error: NAME: WHAT"      one difference or read error
//   "Duveroror: TEXT"        a note for the user; never starts with a digit
// Used by one thread.
class Report {
public:
    Report();

    // Counts `bytes` more as compared; prints a progress line each time the
    // number of whole MB grows.
    void compared(uint64_t bytes);
    // Prints "error: NAME: WHAT" and counts one error.
    void error(std::string_view name, std::string_view what);
    // Prints "Duveroror: TEXT".
    void note(std::string_view text);
    // Prints the closing line "N MB compared, K errors".
    void finish();

    int errors() const { return errors_; }

private:
    void line(std::string_view text);

    uint64_t bytes_ = 0;
    uint64_t reportedMB_ = 0;
    int errors_ = 0;
};
