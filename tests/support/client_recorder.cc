/*
 * Formats what a job sends and stores it as single lines. Both reply paths apply their own filter
 * first and then share add().
 */
#include "support/client_recorder.h"

#include <cstdio>
#include <cstring>

void ClientRecorder::add(const char* prefix, const char* format, va_list args) {
    char text[8192];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = std::string(prefix) + " " + text;
    // Keeps the text before the first line break; without one, find gives npos and the line stays
    // whole.
    line = line.substr(0, line.find('\n'));
    lines.push_back(line);
}

void ClientRecorder::informational(const char* prefix, const char* format, va_list args) {
    if (offline) return;
    if (!showCdrecord && std::strcmp(prefix, "CDRECORD") == 0) return;
    if (!showMkisofs && std::strcmp(prefix, "MKISOFS") == 0) return;
    add(prefix, format, args);
}

void ClientRecorder::finalReply(const char* prefix, const char* format, va_list args) {
    if (offline) return;
    // With finalsOwed at 1 the first final line is stored and the second is merely counted. A test
    // that runs another command has to raise finalsOwed first.
    if (finalsOwed == 0) {
        extraFinals++;
        return;
    }
    finalsOwed--;
    add(prefix, format, args);
    final_ = lines.back();
}

std::string ClientRecorder::finalLine() const {
    return final_;
}

std::vector<std::string> ClientRecorder::linesOf(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (line.starts_with(prefix + " ")) found.push_back(line.substr(prefix.size() + 1));
    return found;
}

std::string ClientRecorder::nextLogFileName() {
    if (copyFileDir.empty()) return "";
    char name[16];
    std::snprintf(name, sizeof name, "/%03d", ++copyFiles_);
    return copyFileDir + name;
}
