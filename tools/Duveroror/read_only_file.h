// A file, block device or character device opened for positioned reads.
#pragma once

#include "unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

// The outcome of one positioned read: the bytes read (fewer than asked at the
// end of the file) or, when `error` is not 0, the errno of the failed read.
struct ReadResult {
    size_t bytes = 0;
    int error = 0;
};

// Thrown when a file cannot be opened; what() is "PATH: cannot open: REASON".
class OpenError : public std::runtime_error {
public:
    OpenError(const std::string& path, int error);
    const std::string& path() const { return path_; }
    int error() const { return error_; }

private:
    std::string path_;
    int error_;
};

// Owns its descriptor (opened with O_CLOEXEC). Used by one thread.
class ReadOnlyFile {
public:
    // Opens `path` read-only; throws OpenError when that fails.
    explicit ReadOnlyFile(std::string path);

    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }
    // Size in bytes (the device size for a block device); 0 when unknown.
    uint64_t size() const { return size_; }
    bool isBlockDevice() const { return blockDevice_; }

    // Reads up to `length` bytes at `offset`, retrying interrupted and short
    // reads until the length, the end of the file or an error.
    ReadResult readAt(uint64_t offset, std::byte* buffer, size_t length) const;

private:
    std::string path_;
    UniqueFd fd_;
    uint64_t size_ = 0;
    bool blockDevice_ = false;
};
