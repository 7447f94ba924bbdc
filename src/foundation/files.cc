/*
 * Opens files for reading, creates parent directories and waits for input, with the waiting left
 * to waitForEvents().
 */
#include "foundation/files.h"

#include <poll.h>
#include <sys/stat.h>

#include <string>

#include "foundation/descriptor.h"
#include "foundation/exception.h"

InputFile::InputFile(const char* path) : stream_(std::fopen(path, "re")) {
    if (stream_ == nullptr) throw Exception("Cannot open %s", path);
}

InputFile::~InputFile() {
    std::fclose(stream_);
}

void mkdirs(const char* path) {
    std::string prefix(path);
    // The search starts at 1 to skip a leading slash: "/a/b/c" creates "/a" and then "/a/b".
    for (size_t slash = prefix.find('/', 1); slash != std::string::npos;
         slash = prefix.find('/', slash + 1)) {
        ::mkdir(prefix.substr(0, slash).c_str(), 0700);
    }
}

int waitReadable(FILE* stream, int seconds) {
    return waitForEvents(fileno(stream), POLLIN, seconds * 1000);
}
