/*
 * Turns the printf-style calls into va_list calls of two virtual functions, where ok and error
 * differ only in the prefix they give the final line.
 */
#include "recording/job_client.h"

void JobClient::message(const char* prefix, const char* format, ...) {
    va_list args;
    va_start(args, format);
    informational(prefix, format, args);
    va_end(args);
}

void JobClient::ok() {
    ok("%s", "");
}

void JobClient::ok(const char* format, ...) {
    va_list args;
    va_start(args, format);
    finalReply("OK", format, args);
    va_end(args);
}

void JobClient::error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    finalReply("ERR", format, args);
    va_end(args);
}
