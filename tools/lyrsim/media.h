// The kinds of media the simulated drives take, their fixed properties, and
// reading the size of an ISO 9660 file system from an image.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lyrsim {

enum class Kind { None, CDR, CDRW, CDROM, DVDPlusRW, DVDPlusR, DVDROM };

// Fixed properties of a medium kind.
struct KindInfo {
    Kind kind;
    const char* name;      // as the state file and the control command write it
    bool dvd;
    bool recordable;       // a blank one can be written
    bool erasable;         // CD-RW and DVD+RW
    long capacity;         // blocks of 2048 bytes of a blank one
    int manufacturer;      // ATIP manufacturer index of a blank one; -1 without ATIP
    int profile;           // MMC profile number, as growisofs reports it
    const char* diskType;  // "Disk type:" text of the ATIP block
};

const KindInfo& kindInfo(Kind kind);
const char* kindName(Kind kind);
// Accepts the names of kindInfo, any case; false for an unknown name.
bool parseKind(std::string_view name, Kind& kind);
// "CD-R CD-RW" and back; unknown names are an Error.
std::string kindList(const std::vector<Kind>& kinds);
std::vector<Kind> parseKindList(std::string_view text);
// The manufacturer text for an ATIP manufacturer index.
const char* manufacturerName(int index);

// Blocks of the ISO 9660 file system whose primary volume descriptor lies at
// block sessionStart + 16 of the file (the volume space size, counted from
// block 0 of the disc); -1 when there is none.
long isoVolumeBlocks(const std::string& path, long sessionStart = 0);
// The same for a descriptor already in memory (at least 2048 bytes).
long isoVolumeBlocks(const char* descriptor);

}  // namespace lyrsim
