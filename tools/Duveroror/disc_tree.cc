/*
 * Builds a partial copy of the disc in memory and lets libiso9660 read directories from it.
 * Construction runs in a fixed order: descriptors and their root directories are copied, the
 * naming scheme is chosen from what the library finds there, and only then is the root entry made,
 * since its conversion depends on that scheme. Later listings copy a directory's blocks on first
 * use and then parse them through a new handle. The set of copied first blocks is shared by
 * construction and listing, so a root directory already in place is not read from the device
 * again.
 */
#include "disc_tree.h"

#include <sys/mman.h>

#include <cdio/bytesex.h>
#include <cdio/ds.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// At most this many volume descriptors are taken from a session.
constexpr uint32_t kMaxDescriptors = 32;
// Directories are copied into the view this many blocks at a time.
constexpr uint64_t kCopyBlocks = 64;

// These deleters tie the library's C objects to unique_ptr, so they are released when an exception
// leaves the function as well.
struct IsoClose {
    void operator()(iso9660_t* iso) const { iso9660_close(iso); }
};
using IsoHandle = std::unique_ptr<iso9660_t, IsoClose>;

struct FileListFree {
    void operator()(CdioList_t* list) const { iso9660_filelist_free(list); }
};
using FileList = std::unique_ptr<CdioList_t, FileListFree>;

// For a stat the caller owns, as from iso9660_ifs_stat; the stats inside a file list belong to the
// list and must not be wrapped in this.
struct StatFree {
    void operator()(iso9660_stat_t* stat) const { iso9660_stat_free(stat); }
};
using Stat = std::unique_ptr<iso9660_stat_t, StatFree>;

// Reads errno, so it has to be called before anything else can change it.
std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Rounds up: 0 bytes take no block, and one byte more than kBlockSize takes two.
uint32_t blocksFor(uint64_t bytes) {
    return static_cast<uint32_t>((bytes + kBlockSize - 1) / kBlockSize);
}

}  // namespace

// The sparse memory file that libiso9660 reads instead of the device.
class DiscTree::View {
public:
    View() : fd_(::memfd_create("Duveroror-view", MFD_CLOEXEC)) {
        if (!fd_) throw std::runtime_error(systemError("memfd_create"));
        // A memfd has no name in the file system, while the library opens by path; this path works
        // in this process as long as fd_ stays open.
        path_ = "/proc/self/fd/" + std::to_string(fd_.get());
    }

    const std::string& path() const { return path_; }

    // Copies `count` blocks of `device` from block `first` on to the same blocks.
    void copy(const ReadOnlyFile& device, uint64_t first, uint64_t count) {
        std::vector<std::byte> buffer(kCopyBlocks * kBlockSize);
        for (uint64_t done = 0; done < count; done += kCopyBlocks) {
            // A count of 70 is copied as 64 blocks and then 6.
            size_t want = static_cast<size_t>(std::min(kCopyBlocks, count - done) * kBlockSize);
            ReadResult r = device.readAt((first + done) * kBlockSize, buffer.data(), want);
            if (r.error) {
                // The block named is the first of the failed piece; the unreadable one may lie
                // further on.
                throw std::runtime_error("read error at block " + std::to_string(first + done) +
                                         ": " + std::strerror(r.error));
            }
            put(first + done, buffer.data(), r.bytes);
            // A short read means the device has ended, so copying stops without an error and the
            // remaining blocks stay unwritten.
            if (r.bytes < want) return;
        }
    }

    // Writes `length` bytes of `data` at block `block`.
    void put(uint64_t block, const std::byte* data, size_t length) {
        // Writing far past the end leaves a hole that reads as zeros, so high block numbers cost
        // no memory for the blocks before them.
        uint64_t offset = block * kBlockSize;
        for (size_t done = 0; done < length;) {
            ssize_t n = ::pwrite(fd_.get(), data + done, length - done,
                                 static_cast<off_t>(offset + done));
            // An interrupted write is repeated, and a partial one continues from done.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error(systemError("cannot write the disc view"));
            done += static_cast<size_t>(n);
        }
    }

    IsoHandle open(uint8_t mask) const {
        IsoHandle iso(iso9660_open_ext(path_.c_str(), mask));
        if (!iso) throw std::runtime_error("libiso9660 cannot read the volume descriptors");
        return iso;
    }

private:
    UniqueFd fd_;
    std::string path_;
};

DiscTree::DiscTree(const ReadOnlyFile& device, const Session& session)
    : device_(device), view_(std::make_unique<View>()) {
    copyDescriptors(session);
    chooseNames();
    Stat root(iso9660_ifs_stat(view_->open(mask_).get(), "/"));
    if (!root) throw std::runtime_error("libiso9660 cannot read the root directory");
    root_ = toEntry("", *root);
    // toEntry derives the path from the stat's file name; the root needs exactly "/" so that its
    // children become "/name".
    root_.isoPath = "/";
}

DiscTree::~DiscTree() = default;

// The session's volume descriptors go to block 16 of the view, the root
// directory of each primary and supplementary one to its own block.
void DiscTree::copyDescriptors(const Session& session) {
    for (uint32_t i = 0; i < kMaxDescriptors; ++i) {
        // For a session starting at block 1000, descriptor i comes from 1000 + kDescriptorBlock +
        // i and goes to kDescriptorBlock + i in the view.
        uint64_t block = session.start + kDescriptorBlock + i;
        std::vector<std::byte> buffer(kBlockSize);
        ReadResult r = device_.readAt(block * kBlockSize, buffer.data(), buffer.size());
        // A failed or short read, or a block without the standard identifier, ends the scan
        // quietly. If nothing usable was copied, the failure shows when the library opens the
        // view.
        if (r.error || r.bytes < kBlockSize || std::memcmp(&buffer[1], ISO_STANDARD_ID, 5) != 0) {
            return;
        }
        view_->put(kDescriptorBlock + i, buffer.data(), buffer.size());
        int type = std::to_integer<int>(buffer[0]);
        // The terminator has already been put into the view, so the library finds the end of the
        // descriptors there too.
        if (type == ISO_VD_END) return;
        if (type == ISO_VD_PRIMARY || type == ISO_VD_SUPPLEMENTARY) {
            // Both descriptors keep their root directory record at the same place.
            iso9660_pvd_t pvd;
            std::memcpy(&pvd, buffer.data(), sizeof pvd);
            uint32_t lsn = iso9660_get_root_lsn(&pvd);
            uint32_t bytes = from_733(pvd.root_directory_record.size);
            // The root blocks must be present before chooseNames, which lists the root directory.
            view_->copy(device_, lsn, blocksFor(bytes));
            copied_.insert(lsn);
        }
    }
}

// Sets names_, mask_ and jolietLevel_ together; they have to agree, because the mask decides which
// names the library returns and the other two how these are translated.
void DiscTree::chooseNames() {
    IsoHandle rock = view_->open(ISO_EXTENSION_ROCK_RIDGE);
    FileList rootList(iso9660_ifs_readdir(rock.get(), "/"));
    if (!rootList) throw std::runtime_error("libiso9660 cannot read the root directory");
    for (CdioListNode_t* node = _cdio_list_begin(rootList.get()); node;
         node = _cdio_list_node_next(node)) {
        auto* stat = static_cast<iso9660_stat_t*>(_cdio_list_node_data(node));
        // One entry with Rock Ridge data settles the choice for the whole tree, and jolietLevel_
        // then stays 0.
        if (stat->rr.b3_rock == yep) {
            names_ = DiscNames::RockRidge;
            mask_ = ISO_EXTENSION_ROCK_RIDGE;
            return;
        }
    }
    // All extensions are enabled for this handle so that the library looks for a Joliet
    // descriptor; level 0 means it found none.
    jolietLevel_ = iso9660_ifs_get_joliet_level(view_->open(ISO_EXTENSION_ALL).get());
    names_ = jolietLevel_ > 0 ? DiscNames::Joliet : DiscNames::Iso;
    mask_ = jolietLevel_ > 0 ? ISO_EXTENSION_ALL : ISO_EXTENSION_NONE;
}

std::vector<DiscEntry> DiscTree::list(const DiscEntry& dir) {
    // insert reports true only for a first block not yet in the set, so listing a directory twice
    // copies it once.
    if (copied_.insert(dir.lsn).second) view_->copy(device_, dir.lsn, dir.blocks);
    return readDirectory(dir);
}

// A fresh handle for every directory: a handle's stdio buffer may still hold
// blocks of the view from before the last copy.
std::vector<DiscEntry> DiscTree::readDirectory(const DiscEntry& dir) const {
    IsoHandle iso = view_->open(mask_);
    FileList list(iso9660_ifs_readdir(iso.get(), dir.isoPath.c_str()));
    if (!list) throw std::runtime_error("libiso9660 cannot read the directory");
    std::vector<DiscEntry> entries;
    for (CdioListNode_t* node = _cdio_list_begin(list.get()); node;
         node = _cdio_list_node_next(node)) {
        const auto& stat = *static_cast<iso9660_stat_t*>(_cdio_list_node_data(node));
        if (std::strcmp(stat.filename, ".") == 0 || std::strcmp(stat.filename, "..") == 0) continue;
        // toEntry copies the strings out of the stat, so the entries remain valid once the list is
        // freed.
        entries.push_back(toEntry(dir.isoPath, stat));
    }
    return entries;
}

DiscEntry DiscTree::toEntry(const std::string& parent, const iso9660_stat_t& stat) const {
    DiscEntry entry;
    std::string raw = stat.filename;
    // Checked per entry: one without Rock Ridge data is translated even in a Rock Ridge tree.
    if (names_ == DiscNames::RockRidge && stat.rr.b3_rock == yep) {
        entry.name = raw;
    } else {
        // The extra byte holds the terminator. At level 0 "README.TXT;1" becomes "readme.txt", and
        // taking c_str() drops the unused tail.
        std::string translated(raw.size() + 1, '\0');
        iso9660_name_translate_ext(raw.c_str(), translated.data(), jolietLevel_);
        entry.name = translated.c_str();
    }
    // Built from the untranslated name, which is what the library looks up: "/" gives "/raw" and
    // "/a" gives "/a/raw".
    entry.isoPath = parent.empty() || parent.back() == '/' ? parent + raw : parent + "/" + raw;
    entry.directory = stat.type == iso9660_stat_s::_STAT_DIR;
    entry.lsn = stat.lsn;
    entry.size = stat.size;
    entry.blocks = stat.secsize;
    return entry;
}

std::string DiscTree::key(std::string_view sourceName) const {
    std::string key(sourceName);
    if (names_ == DiscNames::Iso) {
        // Matches the lowercasing done in toEntry; the unsigned char parameter keeps bytes above
        // 127 from reaching tolower as negative values.
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    return key;
}
