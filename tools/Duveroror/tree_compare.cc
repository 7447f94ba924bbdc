/*
 * Walks the source directory and looks up each entry in the disc listing of the same directory, so
 * extra files on the disc go unmentioned. compareRoot starts the recursion; compareDirectory lists
 * both sides and passes each source name to compareEntry, which leads to enterDirectory or
 * compareFile. File contents come straight from the device, at the block given by the disc entry.
 * An error is reported where it is found and the walk continues with the next entry. The two
 * buffers and the ancestor set are shared by the whole walk.
 */
#include "tree_compare.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 64 * 1024;
// Disc names at least this long may have been cut short (see findOnDisc).
constexpr size_t kCutNameLength = 64;

using Listing = std::map<std::string, DiscEntry>;

// The root has an empty name, so its children get no leading slash: "" and "a" give "a", then "a"
// and "b" give "a/b".
std::string childName(const std::string& parent, const std::string& child) {
    return parent.empty() ? child : parent + "/" + child;
}

// The disc entry for the source name `key`. libiso9660 does not follow Rock
// Ridge continuation areas, so a name longer than about 145 bytes comes out
// cut short: when no name matches, the one long disc name that is the start
// of `key` stands for it.
const DiscEntry* findOnDisc(const Listing& listing, const std::string& key) {
    // An exact match wins, so the scan over the listing runs only for names that were not found.
    if (auto it = listing.find(key); it != listing.end()) return &it->second;
    const DiscEntry* match = nullptr;
    int matches = 0;
    for (const auto& [name, entry] : listing) {
        // A disc name of 145 bytes can stand for a 200 byte key that begins with it, but "photos"
        // never stands for "photos-old", being shorter than 64 bytes.
        if (name.size() >= kCutNameLength && name.size() < key.size() &&
            key.compare(0, name.size(), name) == 0) {
            match = &entry;
            ++matches;
        }
    }
    // With two or more candidates the right one is unknown, so the name counts as not found.
    return matches == 1 ? match : nullptr;
}

// Holds references to the tree, device and report, which must outlive it.
class TreeComparison {
public:
    TreeComparison(DiscTree& disc, const ReadOnlyFile& device, Report& report)
        : disc_(disc), device_(device), report_(report), sourceBuffer_(kChunk), discBuffer_(kChunk) {}

    void compareRoot(const fs::path& source, const DiscEntry& discRoot) {
        struct stat st {};
        // The root goes into the set as well, so that a link back to the top is recognised as a
        // loop.
        if (::stat(source.c_str(), &st) == 0) ancestors_.insert(std::make_pair(st.st_dev, st.st_ino));
        compareDirectory(source, "", discRoot);
    }

private:
    // Compares the source directory `source` (NAME `name`) with `discDir`.
    void compareDirectory(const fs::path& source, const std::string& name, const DiscEntry& discDir) {
        std::optional<std::vector<std::string>> children = sourceChildren(source, name);
        // A failed listing on either side has been reported once by now; going on would add an
        // error for each child.
        if (!children) return;
        std::optional<Listing> listing = discChildren(name, discDir);
        if (!listing) return;
        for (const std::string& child : *children) {
            compareEntry(source / child, childName(name, child), *listing);
        }
    }

    std::optional<std::vector<std::string>> sourceChildren(const fs::path& source,
                                                           const std::string& name) {
        std::error_code ec;
        std::vector<std::string> children;
        // The error_code forms do not throw. An error ends the loop, and the check after it tells
        // that apart from a normal end.
        for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
            children.push_back(it->path().filename().string());
        }
        if (ec) {
            report_.error(name.empty() ? "." : name, "cannot read source: " + ec.message());
            return std::nullopt;
        }
        // Directory order is arbitrary; sorting makes the output order repeatable.
        std::sort(children.begin(), children.end());
        return children;
    }

    std::optional<Listing> discChildren(const std::string& name, const DiscEntry& discDir) {
        try {
            Listing listing;
            for (DiscEntry& entry : disc_.list(discDir)) {
                // The key is copied out first because the entry, including its name, is moved in
                // the next step. If two entries share a name, emplace keeps the first.
                std::string key = entry.name;
                listing.emplace(std::move(key), std::move(entry));
            }
            return listing;
        } catch (const std::runtime_error& e) {
            report_.error(name.empty() ? "." : name,
                          std::string("cannot read directory on disc: ") + e.what());
            return std::nullopt;
        }
    }

    void compareEntry(const fs::path& source, const std::string& name, const Listing& listing) {
        struct stat st {};
        if (::stat(source.c_str(), &st) != 0) {
            // Has to follow the failed stat directly, as the callee reads errno.
            skipUnreadable(source, name);
            return;
        }
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            report_.note("skipping " + name + ": not a regular file");
            return;
        }
        // The source name is passed through disc_.key before the lookup, because the listing is
        // indexed by the names as the disc tree gives them.
        const DiscEntry* found = findOnDisc(listing, disc_.key(source.filename().string()));
        if (!found) {
            report_.error(name, "missing on disc");
        } else if (S_ISDIR(st.st_mode)) {
            enterDirectory(source, name, st, *found);
        } else if (found->directory) {
            report_.error(name, "is a directory on disc");
        } else {
            compareFile(source, name, static_cast<uint64_t>(st.st_size), *found);
        }
    }

    // A name that stat cannot follow: a link to nothing (which mkisofs
    // leaves out) or an error.
    void skipUnreadable(const fs::path& source, const std::string& name) {
        // Saved before lstat can overwrite it, so the message gives the reason stat failed.
        int error = errno;
        struct stat st {};
        if (::lstat(source.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            report_.note("skipping " + name + ": symbolic link to nothing");
        } else {
            report_.error(name, std::string("cannot read source: ") + std::strerror(error));
        }
    }

    void enterDirectory(const fs::path& source, const std::string& name, const struct stat& st,
                        const DiscEntry& entry) {
        if (!entry.directory) {
            report_.error(name, "is not a directory on disc");
            return;
        }
        auto id = std::make_pair(st.st_dev, st.st_ino);
        // insert fails when this directory is already open further up the path, which would make
        // the recursion endless.
        if (!ancestors_.insert(id).second) {
            report_.note("skipping " + name + ": a link back to a directory above it");
            return;
        }
        compareDirectory(source, name, entry);
        // Only open directories stay in the set, so a directory reached through two sibling links
        // is compared both times.
        ancestors_.erase(id);
    }

    void compareFile(const fs::path& source, const std::string& name, uint64_t size,
                     const DiscEntry& entry) {
        // Equal sizes are a precondition for the chunk loop, which uses one length for both sides.
        if (size != entry.size) {
            report_.error(name, "size differs (source " + std::to_string(size) + " bytes, disc " +
                                    std::to_string(entry.size) + " bytes)");
            return;
        }
        try {
            ReadOnlyFile file(source.string());
            // A file of 150000 bytes is compared in chunks of 65536, 65536 and 18928. An empty
            // file runs no chunk but is still opened, so an unreadable one is reported.
            for (uint64_t offset = 0; offset < size; offset += kChunk) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - offset));
                // The first failing chunk ends the file, giving one error per file; only equal
                // chunks are counted as compared.
                if (!compareChunk(file, name, entry, offset, n)) return;
                report_.compared(n);
            }
        } catch (const OpenError& e) {
            report_.error(name, std::string("cannot read source: ") + std::strerror(e.error()));
        }
    }

    // Compares `n` bytes at `offset` of the file; false after an error.
    bool compareChunk(const ReadOnlyFile& file, const std::string& name, const DiscEntry& entry,
                      uint64_t offset, size_t n) {
        ReadResult a = file.readAt(offset, sourceBuffer_.data(), n);
        // Fewer bytes without an error means that the source file has shrunk since stat.
        if (a.error || a.bytes < n) {
            report_.error(name, std::string("cannot read source: ") +
                                    (a.error ? std::strerror(a.error) : "shorter than its size"));
            return false;
        }
        // The file is read as one contiguous run from its first block: block 300 and offset 65536
        // give device offset 614400 + 65536 = 679936.
        ReadResult b = device_.readAt(entry.lsn * kBlockSize + offset, discBuffer_.data(), n);
        if (b.error || b.bytes < n) {
            // The offset counts from the start of the file and names the first byte that could not
            // be read.
            report_.error(name, "read error on disc at offset " + std::to_string(offset + b.bytes) +
                                    ": " + (b.error ? std::strerror(b.error) : "the disc ends there"));
            return false;
        }
        // Limited to n because bytes beyond it are left over from an earlier chunk.
        auto mismatch = std::mismatch(sourceBuffer_.begin(), sourceBuffer_.begin() + n,
                                      discBuffer_.begin());
        if (mismatch.first == sourceBuffer_.begin() + n) return true;
        report_.error(name, "contents differ at offset " +
                                std::to_string(offset + (mismatch.first - sourceBuffer_.begin())));
        return false;
    }

    DiscTree& disc_;
    const ReadOnlyFile& device_;
    Report& report_;
    std::set<std::pair<dev_t, ino_t>> ancestors_;  // source directories being compared
    std::vector<std::byte> sourceBuffer_;
    std::vector<std::byte> discBuffer_;
};

}  // namespace

void compareTree(const fs::path& sourceDir, DiscTree& disc, const ReadOnlyFile& device,
                 Report& report) {
    TreeComparison(disc, device, report).compareRoot(sourceDir, disc.root());
}
