/*
 * Opens, skips and waits on stdio streams and creates parent directories; a failed open throws,
 * while mkdir errors and a short skip go unreported.
 */
#include "foundation/files.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "foundation/descriptor.h"
#include "foundation/exception.h"

InputFile::InputFile(const char* path) : stream_(std::fopen(path, "re")) {
    if (stream_ == nullptr) throw Exception("Cannot open %s", path);
}

InputFile::~InputFile() {
    // stream_ is not null here, since a constructor that throws leaves no object to destroy.
    std::fclose(stream_);
}

void skipBytes(FILE* stream, int64_t n) {
    char piece[16384];
    while (n > 0) {
        size_t wanted = static_cast<size_t>(std::min<int64_t>(n, sizeof piece));
        size_t got = std::fread(piece, 1, wanted, stream);
        n -= static_cast<int64_t>(got);
        if (got < wanted) return;  // end of the stream or a read error
    }
}

void mkdirs(const char* path) {
    std::string prefix(path);
    // Starting at 1 passes over the root slash: "/a/b/c" creates "/a", then "/a/b".
    for (size_t slash = prefix.find('/', 1); slash != std::string::npos;
         slash = prefix.find('/', slash + 1)) {
        ::mkdir(prefix.substr(0, slash).c_str(), 0700);
    }
}

int waitReadable(FILE* stream, int seconds) {
    return waitForEvents(fileno(stream), POLLIN, seconds * 1000);
}
