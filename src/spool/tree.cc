/*
 * Lists, walks and deletes directories through open descriptors and single names. A directory's
 * names are collected first, then the visiting or removing recurses over that list. Removal passes
 * back and forth between removeTreeAt and removeEntries until a directory is empty and can go
 * itself. Failures while visiting or removing are not reported: the entry concerned is skipped.
 */
#include "spool/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// O_NOFOLLOW refuses a link only as the last component of a path, which is why the walks below
// open one name at a time.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the directory, without "." and "..". Read through a duplicate
// so that dir stays open for the removals.
std::vector<std::string> entryNames(int dir) {
    std::vector<std::string> names;
    int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    // On success the stream owns copy and closedir closes it; only a failed call leaves copy to be
    // closed here.
    DIR* stream = fdopendir(copy);
    if (stream == nullptr) {
        ::close(copy);
        return names;
    }
    while (struct dirent* entry = readdir(stream)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(stream);
    return names;
}

void removeEntries(int dir, const BeforeEachPath& beforeEach) {
    for (const std::string& name : entryNames(dir)) removeTreeAt(dir, name.c_str(), beforeEach);
}

}  // namespace

Descriptor openDirectory(const char* path) {
    return Descriptor(::open(path, kDirectoryFlags));
}

Descriptor walkDirectories(int dir, std::span<const std::string> components, bool create) {
    Descriptor current(fcntl(dir, F_DUPFD_CLOEXEC, 0));
    for (const std::string& component : components) {
        if (!current.valid()) break;
        int next = openat(current.get(), component.c_str(), kDirectoryFlags);
        // Only a missing name is created; a link or a plain file fails with another error and
        // stays a failure.
        if (next < 0 && errno == ENOENT && create &&
            mkdirat(current.get(), component.c_str(), 0700) == 0)
            next = openat(current.get(), component.c_str(), kDirectoryFlags);
        current = Descriptor(next);
    }
    return current;
}

void forEachFileAt(int dir, const std::function<void(const struct stat&)>& visit) {
    for (const std::string& name : entryNames(dir)) {
        struct stat status;
        if (fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(status.st_mode)) {
            visit(status);
        } else if (S_ISDIR(status.st_mode)) {
            // The flags also refuse a link that took the name's place after fstatat.
            Descriptor sub(openat(dir, name.c_str(), kDirectoryFlags));
            if (sub.valid()) forEachFileAt(sub.get(), visit);
        }
    }
}

void removeTreeAt(int dir, const char* name, const BeforeEachPath& beforeEach) {
    if (beforeEach) beforeEach();
    struct stat status;
    if (fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(status.st_mode)) {
        unlinkat(dir, name, 0);
        return;
    }
    Descriptor subdir(openat(dir, name, kDirectoryFlags));
    if (!subdir.valid()) return;
    removeEntries(subdir.get(), beforeEach);
    subdir.close();
    // Fails while anything is left inside, so an entry that could not be removed keeps the
    // directories above it as well.
    unlinkat(dir, name, AT_REMOVEDIR);
}

void removeTree(const std::string& path, const BeforeEachPath& beforeEach) {
    if (beforeEach) beforeEach();
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) return;
    if (!S_ISDIR(status.st_mode)) {
        ::unlink(path.c_str());
        return;
    }
    Descriptor dir = openDirectory(path.c_str());
    if (!dir.valid()) return;
    removeEntries(dir.get(), beforeEach);
    dir.close();
    ::rmdir(path.c_str());
}
