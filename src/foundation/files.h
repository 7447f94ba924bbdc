// Small file functions: a read-only stdio file, creating directories and
// waiting for input.
#pragma once

#include <cstdint>
#include <cstdio>

// A stdio stream opened for reading; closed when the InputFile is destroyed.
class InputFile {
  public:
    // Throws "Cannot open %s" with the path when the file cannot be opened.
    explicit InputFile(const char* path);
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    FILE* getStream() const { return stream_; }

  private:
    FILE* stream_;
};

// Creates every directory named by a prefix of path that ends just before a
// "/", from left to right, with permission bits 0700 (less the file-creation
// mask). Errors, existing directories among them, are ignored. The part after
// the last "/" is not created, so a file's path can be passed.
void mkdirs(const char* path);

// Waits until the stream's descriptor is readable or seconds have passed.
// Returns a positive number when readable, 0 when the time is up, -1 on an
// error; an interrupted wait is resumed with the time that is left. Bytes
// already in the stream's own buffer are not looked at.
int waitReadable(FILE* stream, int seconds);
