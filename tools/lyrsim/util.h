// Small helpers shared by the simulated tools: owned descriptors, whole-file
// reads and atomic writes, unbuffered output lines, child processes and the
// exit of a tool with a status.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lyrsim {

// A failure of the simulator itself (state directory, files); main prints it
// with the tool's name and exits with status 2.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Thrown to end a tool with an exit status after its last line was printed;
// unwinding releases every descriptor and lock on the way out.
struct Exit {
    int status;
};

// An owned file descriptor; closed when the object goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

// Opens with O_CLOEXEC added; throws Error naming the path on failure.
Fd openFile(const std::string& path, int flags, mode_t mode = 0644);

bool exists(const std::string& path);
bool isDirectory(const std::string& path);
// Size in bytes, or -1 when the file cannot be examined.
int64_t fileSize(const std::string& path);
// The whole content; throws Error when the file cannot be read.
std::string readFile(const std::string& path);
// Writes path.tmp.PID and renames it over path, so readers see the old or the new text.
void writeFileAtomic(const std::string& path, std::string_view content);
// Creates the directory and its parents (mode 0700 for new ones).
void makeDirs(const std::string& path);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string& path);

// Writes all bytes, repeating on EINTR and short writes; false on an error.
bool writeAll(int fd, const void* data, size_t size);
// Reads up to size bytes, repeating until size or end of input; returns the count or -1.
ssize_t readFull(int fd, void* data, size_t size);
bool pwriteAll(int fd, const void* data, size_t size, int64_t offset);
// Moves data from a pipe into a file with splice(2), without taking it
// through user memory. It goes by a pipe of its own: a splice straight from
// the input pipe into the file would hold the input pipe's lock for the whole
// file write, and the program writing into that pipe would wait for it;
// moving the input's pages over to the own pipe takes that lock only briefly.
class PipeToFile {
  public:
    // Moves up to size bytes from the pipe in into out at offset, repeating
    // until size or the end of the input; returns the count or -1 (errno
    // EINVAL: no splice between these descriptors, and nothing was taken).
    ssize_t move(int in, int out, size_t size, int64_t offset);

  private:
    Fd read_, write_;
};

// One line on standard output or standard error, written at once so that the
// two streams keep their order when a reader merges them.
void say(std::string_view line);
void warn(std::string_view line);

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::vector<std::string> splitWords(std::string_view text);
std::vector<std::string> split(std::string_view text, char separator);
std::string trim(std::string_view text);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
// Parses a whole decimal (or 0x hexadecimal) number; false when it is not one.
bool parseNumber(std::string_view text, long& value);
std::string baseName(std::string_view path);
std::string dirName(std::string_view path);

// Sleeps the given seconds (fractions allowed); nothing for 0 or less.
void sleepSeconds(double seconds);

// A program found along PATH (a name with "/" is taken as it is), skipping the
// directory skipDir; empty when there is none.
std::string findInPath(const std::string& name, const std::string& skipDir = "");

// The directory of the running program as it was called (argv[0]), with
// symbolic links of the program itself left unresolved.
std::string programDir(const char* argv0);

// A started child process; the destructor waits for it.
class Child {
public:
    // Starts argv[0] (looked up along PATH) with the given descriptor moves:
    // each pair (from, to) is duplicated onto `to` in the child. Every other
    // descriptor is closed on exec. Throws Error when fork fails; a failed exec
    // ends the child with status 127.
    Child(const std::vector<std::string>& argv, const std::vector<std::pair<int, int>>& moves,
          const std::string& workingDir = "");
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // Waits for the end; the exit status, or 128 + signal.
    int wait();

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace lyrsim
