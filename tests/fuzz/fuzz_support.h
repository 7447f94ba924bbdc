// What the fuzz targets share: the entry point's declaration, a scratch
// directory with a configuration of its own (so that no target reads or
// writes the machine's), and the input as a file.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// A directory that lives as long as the process.
inline const std::string& scratchDir() {
    struct Dir {
        std::string path;
        Dir() {
            char name[] = "/tmp/lyrfuzz-XXXXXX";
            if (mkdtemp(name) == nullptr) std::abort();
            path = name;
        }
        ~Dir() { std::filesystem::remove_all(path); }
    };
    static Dir dir;
    return dir.path;
}

// Publishes a configuration read from the scratch directory once.
inline void useScratchConfig() {
    static const bool done = [] {
        Config::publish(std::make_shared<Config>((scratchDir() + "/config").c_str()));
        return true;
    }();
    (void)done;
}

// The input as a file without a name on disk; path() names it for open().
class MemoryFile {
  public:
    explicit MemoryFile(std::string_view data) : fd_(memfd_create("fuzz", MFD_CLOEXEC)) {
        if (fd_ < 0) std::abort();
        for (size_t done = 0; done < data.size();) {
            ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
        ::lseek(fd_, 0, SEEK_SET);
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    int fd() const { return fd_; }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

  private:
    int fd_;
};

// The input cut to at most size - 1 bytes and ended by a 0 byte, as a C
// string buffer of that size.
template <size_t N>
void copyCut(const uint8_t* data, size_t size, char (&out)[N]) {
    size_t n = size < N - 1 ? size : N - 1;
    std::memcpy(out, data, n);
    out[n] = 0;
}

}  // namespace fuzz
