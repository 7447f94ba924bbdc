// Start-up steps that need root rights: handing the log files to the server's
// user and installing the private set-user-id copy of cdrdao.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "config/checks.h"
#include "config/config.h"
#include "foundation/log.h"
#include "foundation/descriptor.h"
#include "foundation/files.h"

namespace {

bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool copyData(int from, int to) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!writeAll(to, buffer, static_cast<size_t>(n))) return false;
    }
}

// Removes whatever is at path without following a symbolic link, so that a
// link placed there cannot make root remove or write anything elsewhere.
void removeAt(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// bin must be a real directory before anything below it is removed or
// created: a link or file in its place is removed first.
void clearBinDir(const std::string& bin) {
    struct stat status;
    if (::lstat(bin.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) removeAt(bin);
}

// Copies source to a new file at target with the source's mode and times and
// then makes it set-user-id root with the given group, mode 4710.
void installCopy(const std::string& source, const std::string& target, gid_t group) {
    Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (!in.valid() || ::fstat(in.get(), &status) != 0) return;
    Descriptor out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out.valid()) return;
    copyData(in.get(), out.get());
    ::fchmod(out.get(), status.st_mode & 07777);
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    ::futimens(out.get(), times);
    // The owner change clears the set-user-id bit, so the mode comes after it.
    if (::fchown(out.get(), 0, group) != 0) {
        // not examined: the mode is set all the same
    }
    ::fchmod(out.get(), 04710);
}

}  // namespace

void Config::chownLogFiles() const {
    // lchown: a symbolic link in the log directory is changed itself, so that
    // it cannot hand another file to the server's user.
    for (const char* name : {"/connects", "/log"}) {
        std::string path = std::string(logDir.cString()) + name;
        if (::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
            // failures are ignored
        }
    }
}

void Config::installCdrdao() {
    String source = resolveInPath(cdrdaoPath.cString());
    struct stat status;
    if (::stat(source.cString(), &status) != 0 || S_ISDIR(status.st_mode)) return;
    std::string path(source.cString());
    std::string name = path.substr(path.rfind('/') + 1);  // whole path when there is no "/"
    if (name.empty()) return;

    std::string bin = std::string(homeDir.cString()) + "/bin";
    std::string target = bin + "/" + name;
    clearBinDir(bin);
    removeAt(target);
    mkdirs(target.c_str());
    Log::log(4, emptyString.append("cp -p ")->append(source)->append(" ")->append(
                    std::string_view(target)));
    installCopy(path, target, static_cast<gid_t>(gid));
    ::chmod(bin.c_str(), 0755);
    cdrdaoPath = String(std::string_view(target));
}
