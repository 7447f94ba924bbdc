/*
 * Wraps POSIX calls for files, pipes, text and processes so that the tools need not handle partial
 * transfers and interrupted calls themselves. openFile() and the whole-file helpers built on it
 * throw Error with the system's message, while the helpers working on bare descriptors return
 * false or -1 and leave errno to the caller. Descriptors opened here are close-on-exec, so a Child
 * passes on just those that its moves duplicate. Fd closes its descriptor during unwinding, which
 * is why the throwing helpers need no cleanup for it.
 */
#include "util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace lyrsim {

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and leave the object empty.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() { reset(); }

// The caller owns the descriptor from here on; the -1 left behind keeps the destructor from
// closing it.
int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Fd openFile(const std::string& path, int flags, mode_t mode) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) throw Error(format("cannot open %s: %s", path.c_str(), strerror(errno)));
    return Fd(fd);
}

// stat() follows symbolic links, so a dangling link counts as missing.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t fileSize(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return st.st_size;
}

std::string readFile(const std::string& path) {
    Fd fd = openFile(path, O_RDONLY);
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(format("cannot read %s: %s", path.c_str(), strerror(errno)));
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

void writeFileAtomic(const std::string& path, std::string_view content) {
    // The temporary file lies beside the target because rename() replaces atomically only within
    // one file system. The process id keeps writers in different processes apart.
    std::string temp = format("%s.tmp.%d", path.c_str(), static_cast<int>(::getpid()));
    {
        Fd fd = openFile(temp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!writeAll(fd.get(), content.data(), content.size()))
            throw Error(format("cannot write %s: %s", temp.c_str(), strerror(errno)));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // unlink() may change errno, so the reason for the failed rename is kept first.
        int saved = errno;
        ::unlink(temp.c_str());
        throw Error(format("cannot rename %s: %s", temp.c_str(), strerror(saved)));
    }
}

void makeDirs(const std::string& path) {
    if (path.empty() || isDirectory(path)) return;
    std::string parent = dirName(path);
    // dirName() returns "/" and "." unchanged, which ends the recursion there.
    if (parent != path) makeDirs(parent);
    // EEXIST is accepted because another process may create the directory between the test above
    // and this call.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw Error(format("cannot create %s: %s", path.c_str(), strerror(errno)));
}

std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    // A directory that cannot be opened gives the same empty list as one without entries.
    if (dir == nullptr) return names;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure, as repeating it could loop for ever.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A count below size means the input ended. After an error the result is -1 even if some bytes
// were already read.
ssize_t readFull(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Writes at explicit offsets, so the descriptor's own file position neither matters nor moves.
bool pwriteAll(int fd, const void* data, size_t size, int64_t offset) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

ssize_t PipeToFile::move(int in, int out, size_t size, int64_t offset) {
    // The own pipe is made on the first call and kept for later ones.
    if (!read_.valid()) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
        read_ = Fd(fds[0]);
        write_ = Fd(fds[1]);
        // As large as the input's pipe may be, so that a move takes all it holds.
        ::fcntl(write_.get(), F_SETPIPE_SZ, 1 << 20);
    }
    size_t done = 0;
    loff_t at = offset;
    while (done < size) {
        ssize_t n = ::splice(in, nullptr, write_.get(), nullptr, size - done, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        // Empties the own pipe before more is taken from the input, so the next splice into it
        // finds room. splice() advances at by the bytes written, so the chunks follow one another
        // in the file.
        for (ssize_t left = n; left > 0;) {
            ssize_t m =
                ::splice(read_.get(), nullptr, out, &at, static_cast<size_t>(left), SPLICE_F_MOVE);
            if (m < 0 && errno == EINTR) continue;
            if (m <= 0) {
                // EINVAL would tell the caller that nothing was taken and another way of copying
                // may be tried, but these bytes have already left the input pipe.
                if (m == 0 || errno == EINVAL) errno = EIO;  // the bytes taken are lost
                return -1;
            }
            left -= m;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// The newline is joined to the text first so that both go out in one write; with two, another
// process's output could come between them. A failed write is ignored.
static void line(int fd, std::string_view text) {
    std::string out(text);
    out += '\n';
    writeAll(fd, out.data(), out.size());
}

void say(std::string_view text) { line(1, text); }
void warn(std::string_view text) { line(2, text); }

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The first vsnprintf only measures and uses up its argument list, so it gets a copy and the
    // second call still has the original.
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The extra byte is for the terminator, which falls on the string's own closing null.
    if (n > 0) vsnprintf(text.data(), text.size() + 1, fmt, args);
    va_end(args);
    return text;
}

// Runs of blanks separate words and never give empty ones; quotes have no special meaning.
std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        // Without a further separator, end is npos and the length is huge; substr() cuts it to the
        // rest of the text.
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

std::string trim(std::string_view text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return "";
    size_t end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    // The size test must come first, because the subtraction would wrap around for a text shorter
    // than the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool parseNumber(std::string_view text, long& value) {
    std::string copy(text);
    if (copy.empty()) return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose: "0x1F" is 31 and "010" is octal, 8. Overflow sets errno and
    // is refused like trailing characters; value is then left untouched.
    long v = strtol(copy.c_str(), &end, 0);
    if (errno != 0 || end == copy.c_str() || *end != '\0') return false;
    value = v;
    return true;
}

std::string baseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Gives "/a" for "/a/b", "/" for "/a" and "." for a name without a slash.
std::string dirName(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

void sleepSeconds(double seconds) {
    // Written as a negation so that NaN returns here too.
    if (!(seconds > 0)) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
    // nanosleep() stores the time left in ts, so an interrupted sleep goes on with the rest
    // instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string findInPath(const std::string& name, const std::string& skipDir) {
    if (name.find('/') != std::string::npos) return exists(name) ? name : "";
    const char* path = getenv("PATH");
    if (path == nullptr) return "";
    for (const std::string& dir : split(path, ':')) {
        // An empty PATH entry stands for the current directory.
        std::string where = dir.empty() ? "." : dir;
        // Compared as text, so skipDir must be spelled as it is in PATH.
        if (!skipDir.empty() && where == skipDir) continue;
        std::string candidate = where + "/" + name;
        // Directories usually have execute permission too, so access() alone would accept them.
        if (::access(candidate.c_str(), X_OK) == 0 && !isDirectory(candidate)) return candidate;
    }
    return "";
}

std::string programDir(const char* argv0) {
    std::string called = argv0 != nullptr ? argv0 : "";
    if (called.find('/') == std::string::npos) called = findInPath(called);
    // The last resort when the name called is not found along PATH; this link names the resolved
    // program file. readlink() adds no terminator, hence the explicit length.
    if (called.empty()) {
        char buffer[4096];
        ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        if (n <= 0) return ".";
        called.assign(buffer, static_cast<size_t>(n));
    }
    return dirName(called);
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::pair<int, int>>& moves,
             const std::string& workingDir) {
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlive the exec because the child runs on
    // inside this constructor.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw Error(format("fork failed: %s", strerror(errno)));
    if (pid_ > 0) return;
    // Child: move every source out of the way first so that a source that is
    // also another move's target is not overwritten before it is used.
    std::vector<std::pair<int, int>> staged;
    // With the moves 3 to 1 and 1 to 2, a direct dup2(3, 1) would make 2 a copy of 3. The copies
    // are numbered from 100 up, so targets must lie below that. They close on exec, while the
    // targets made by dup2() stay open.
    for (auto [from, to] : moves) staged.emplace_back(::fcntl(from, F_DUPFD_CLOEXEC, 100), to);
    for (auto [from, to] : staged) ::dup2(from, to);
    if (!workingDir.empty() && ::chdir(workingDir.c_str()) != 0) _exit(127);
    ::execvp(args[0], args.data());
    // _exit() skips the exit handlers and stdio buffers inherited from the parent, which exit()
    // would run and flush a second time.
    _exit(127);
}

Child::~Child() { wait(); }

int Child::wait() {
    // The child was already waited for: the stored status is returned, so calling wait() again, as
    // the destructor does, is harmless.
    if (pid_ < 0) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            pid_ = -1;
            return status_ = 127;
        }
    }
    pid_ = -1;
    // A child ended by signal 9 gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

}  // namespace lyrsim
