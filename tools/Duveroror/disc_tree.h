// The directory tree of a disc's last session, read through libiso9660.
#pragma once

#include "read_only_file.h"
#include "session.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Which names the disc's entries are known by: Rock Ridge when the root
// directory carries Rock Ridge entries, else Joliet when the session has a
// Joliet descriptor, else the ISO 9660 names (without ";1", lowercased).
enum class DiscNames { RockRidge, Joliet, Iso };

struct DiscEntry {
    std::string name;       // compared with DiscTree::key of a source name
    std::string isoPath;    // the path libiso9660 knows the entry by
    bool directory = false;
    uint32_t lsn = 0;       // first block of the entry's data
    uint64_t size = 0;      // bytes
    uint32_t blocks = 0;    // blocks the data takes
};

// libiso9660 reads the volume descriptors at block 16 only, and the
// directories of an appended session name absolute blocks. So the tree is read
// from a view of the disc, a sparse memory file: the last session's volume
// descriptors sit at block 16, and every directory is copied to its own block
// just before it is listed. File data is never copied; it is read from the
// device at DiscEntry::lsn. Used by one thread.
class DiscTree {
public:
    // Reads the volume descriptors and the root directory of `session` from
    // `device` (which must outlive the tree). Throws std::runtime_error when
    // they cannot be read.
    DiscTree(const ReadOnlyFile& device, const Session& session);
    ~DiscTree();
    DiscTree(const DiscTree&) = delete;
    DiscTree& operator=(const DiscTree&) = delete;

    DiscNames names() const { return names_; }
    const DiscEntry& root() const { return root_; }

    // The entries of directory `dir`, without "." and "..". Throws
    // std::runtime_error when the directory cannot be read.
    std::vector<DiscEntry> list(const DiscEntry& dir);

    // The form of a source name that DiscEntry::name is compared with: the
    // name itself, lowercased for ISO 9660 names.
    std::string key(std::string_view sourceName) const;

private:
    class View;

    void copyDescriptors(const Session& session);
    void chooseNames();
    DiscEntry toEntry(const std::string& parent, const iso9660_stat_t& stat) const;
    std::vector<DiscEntry> readDirectory(const DiscEntry& dir) const;

    const ReadOnlyFile& device_;
    std::unique_ptr<View> view_;
    std::set<uint32_t> copied_;  // first blocks of the directories in the view
    DiscNames names_ = DiscNames::Iso;
    uint8_t mask_ = 0;           // libiso9660 extension mask for names_
    uint8_t jolietLevel_ = 0;
    DiscEntry root_;
};
