// The one diagnostic log of the process: levelled lines, debug categories and
// the collapsing of repeated lines.
#pragma once

#include <string>

class String;

// Every operation is static and thread-safe: one mutex serialises the repeat
// comparison, the queue of lines to write and Log::reopen. The write itself
// happens outside the mutex, by one thread at a time, which writes the lines
// queued meanwhile by others in order (whole lines, at most PIPE_BUF bytes a
// write where lines allow). The descriptor never changes its number (a reopen
// moves the new file onto it), so Log::signalLine can write without the mutex.
class Log {
public:
    // Starts the output: standard output, or logDir/log opened for appending.
    // When the file cannot be opened every later line is dropped silently.
    static void open(bool toStdout, const char* logDir);
    // Lines go to standard error until open is called: for what the server
    // says before it may open its log file.
    static void openStandardError();
    // Closes and opens the file again (after it was moved away); nothing for
    // standard output.
    static void reopen();
    // Drops the output again (tests).
    static void close();

    // The settings the filters read; called whenever a configuration becomes active.
    static void configure(int logLevel, const std::string& debug);
    static int level();

    // Writes text when level <= logLevel. The String form takes over a
    // temporary (or frees it through String::free) in every case.
    static void log(int level, const char* text);
    static void log(int level, String* text);
    // printf-style (at most 1023 characters), level 3 / 4 whatever logLevel is.
    static void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void detail(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // category + " " + text at level 9, when logLevel > 8 or debug names the category.
    static void trace(const char* category, String* text);
    // An "L*" line, not collapsed, when logLevel > 8 or debug names the category.
    static void debug(const char* category, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static bool debugging(const char* category);
    // The one writer of levelled lines; takes over the text.
    static void write(int level, String* text);
    static void write(int level, const char* text);

    // Async-signal-safe: writes one levelled line without the mutex and without
    // allocating. For the signal handlers.
    static void signalLine(int level, const char* text);
};
