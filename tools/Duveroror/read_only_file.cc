/*
 * Opens a path once, learns its kind and size from the descriptor, and then serves positioned
 * reads that neither use nor move the file offset.
 */
#include "read_only_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

OpenError::OpenError(const std::string& path, int error)
    : std::runtime_error(path + ": cannot open: " + std::strerror(error)),
      path_(path), error_(error) {}

ReadOnlyFile::ReadOnlyFile(std::string path) : path_(std::move(path)) {
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // fstat is skipped when open failed, so its own failure cannot replace the errno of open.
    if (!fd_ || ::fstat(fd_.get(), &st) != 0) {
        throw OpenError(path_, errno);
    }
    blockDevice_ = S_ISBLK(st.st_mode);
    if (S_ISREG(st.st_mode)) {
        size_ = static_cast<uint64_t>(st.st_size);
    } else if (blockDevice_) {
        // st_size does not give the capacity of a block device, so the offset of its end is used;
        // a failed seek leaves 0, meaning unknown.
        off_t end = ::lseek(fd_.get(), 0, SEEK_END);
        size_ = end > 0 ? static_cast<uint64_t>(end) : 0;
    }
}

ReadResult ReadOnlyFile::readAt(uint64_t offset, std::byte* buffer, size_t length) const {
    ReadResult result;
    while (result.bytes < length) {
        ssize_t n = ::pread(fd_.get(), buffer + result.bytes, length - result.bytes,
                            static_cast<off_t>(offset + result.bytes));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.error = errno;
            return result;
        }
        if (n == 0) break;
        result.bytes += static_cast<size_t>(n);
    }
    return result;
}
