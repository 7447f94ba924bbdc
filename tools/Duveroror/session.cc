/*
 * Finds the last session of a disc and reads its primary volume descriptor. A block device is
 * asked first; if that gives no usable answer, the search begins with the session at block 0 and
 * hops forward, each session found being the base for the next hop, until a hop finds nothing. A
 * block is turned into a descriptor only after its type, identifier and version have matched.
 */
#include "session.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// One read of the search covers 64 blocks of 2048 bytes, 128 KiB.
constexpr uint64_t kScanBlocks = 64;
constexpr uint64_t kNoMoreData = UINT64_MAX;

bool holdsPrimaryDescriptor(const std::byte* block) {
    return std::to_integer<int>(block[0]) == ISO_VD_PRIMARY &&
           std::memcmp(block + 1, ISO_STANDARD_ID, 5) == 0 && std::to_integer<int>(block[6]) == 1;
}

iso9660_pvd_t toDescriptor(const std::byte* block) {
    iso9660_pvd_t pvd;
    std::memcpy(&pvd, block, sizeof pvd);
    return pvd;
}

// The start of the last session as the CD drive reports it (the question the
// kernel's own ISO 9660 reader asks).
std::optional<uint32_t> driveLastSessionStart(const ReadOnlyFile& device) {
    if (!device.isBlockDevice()) return std::nullopt;
    cdrom_multisession ms{};
    ms.addr_format = CDROM_LBA;
    if (::ioctl(device.fd(), CDROMMULTISESSION, &ms) != 0) return std::nullopt;
    // Without xa_flag the drive reports no later session, so the disc is taken to start at block
    // 0.
    return ms.xa_flag ? static_cast<uint32_t>(ms.addr.lba) : 0;
}

// The first offset at or after `offset` that holds data; skips the holes of a
// sparse image file. Devices and file systems without holes keep `offset`.
uint64_t nextData(const ReadOnlyFile& file, uint64_t offset) {
    // This moves the file offset, which does not disturb readAt because it passes its own offset.
    off_t data = ::lseek(file.fd(), static_cast<off_t>(offset), SEEK_DATA);
    if (data >= 0) return static_cast<uint64_t>(data);
    // ENXIO means that no data follows up to the end; other errors only mean that holes cannot be
    // queried.
    return errno == ENXIO ? kNoMoreData : offset;
}

uint64_t sessionEnd(const Session& session) {
    return session.start + volumeBytes(session.descriptor) / kBlockSize;
}

// Whether `pvd`, found in block `block`, describes a session after `current`.
bool startsLaterSession(const iso9660_pvd_t& pvd, uint64_t block, const Session& current) {
    uint64_t start = block - kDescriptorBlock;
    uint64_t root = iso9660_get_root_lsn(&pvd);
    // An ISO image stored as a file on the disc also contains a descriptor, but its root block
    // counts from the image's own start and so normally lies before `block`. For block 15016 and a
    // volume of 4000 blocks, start is 15000 and the root must lie in 15017 to 18999.
    bool rootInside = root > block && root < start + volumeBytes(pvd) / kBlockSize;
    // The date begins with 16 digits, year first, so byte order is time order; equal dates pass.
    bool notOlder = std::memcmp(&pvd.creation_date, &current.descriptor.creation_date, 16) >= 0;
    return rootInside && notOlder;
}

std::optional<Session> findNextSession(const ReadOnlyFile& device, const Session& current) {
    std::vector<std::byte> buffer(kScanBlocks * kBlockSize);
    // The minimum of start + 1 guarantees progress even if the volume size is 0; otherwise the
    // same session could be found again without end.
    uint64_t block = std::max<uint64_t>(sessionEnd(current), current.start + 1) + kDescriptorBlock;
    for (;;) {
        uint64_t data = nextData(device, block * kBlockSize);
        if (data == kNoMoreData) return std::nullopt;
        block = std::max(block, data / kBlockSize);
        ReadResult r = device.readAt(block * kBlockSize, buffer.data(), buffer.size());
        uint64_t blocks = r.bytes / kBlockSize;
        for (uint64_t i = 0; i < blocks; ++i) {
            const std::byte* b = buffer.data() + i * kBlockSize;
            if (!holdsPrimaryDescriptor(b)) continue;
            iso9660_pvd_t pvd = toDescriptor(b);
            if (startsLaterSession(pvd, block + i, current)) {
                return Session{static_cast<uint32_t>(block + i - kDescriptorBlock), pvd};
            }
        }
        // The blocks that did arrive have been examined by now; an error or a short window ends
        // the search.
        if (r.error || blocks < kScanBlocks) return std::nullopt;
        // Windows can simply abut, since a descriptor fills one block and cannot straddle two of
        // them.
        block += kScanBlocks;
    }
}

}  // namespace

std::optional<iso9660_pvd_t> readPrimaryDescriptor(const ReadOnlyFile& file, uint64_t block) {
    std::vector<std::byte> buffer(kBlockSize);
    ReadResult r = file.readAt(block * kBlockSize, buffer.data(), buffer.size());
    if (r.error || r.bytes < kBlockSize || !holdsPrimaryDescriptor(buffer.data())) {
        return std::nullopt;
    }
    return toDescriptor(buffer.data());
}

uint64_t volumeBytes(const iso9660_pvd_t& pvd) {
    // Both factors are widened first, so the product does not overflow 32 bits for volumes over 4
    // GiB.
    return static_cast<uint64_t>(iso9660_get_pvd_space_size(&pvd)) *
           static_cast<uint64_t>(iso9660_get_pvd_block_size(&pvd));
}

std::optional<Session> findLastSession(const ReadOnlyFile& device) {
    if (auto start = driveLastSessionStart(device)) {
        // When the reported session has no descriptor there, the search below takes over.
        if (auto pvd = readPrimaryDescriptor(device, *start + kDescriptorBlock)) {
            return Session{*start, *pvd};
        }
    }
    auto first = readPrimaryDescriptor(device, kDescriptorBlock);
    if (!first) return std::nullopt;
    Session session{0, *first};
    while (auto next = findNextSession(device, session)) session = *next;
    return session;
}
