/*
 * Answers questions about medium kinds from two constant tables and reads the volume size out of
 * an ISO 9660 descriptor. Names and kinds are converted through the same table, so text written by
 * kindList can be read back by parseKindList as long as it holds no "none". The file version of
 * isoVolumeBlocks only fetches the descriptor block and leaves the decoding to the in-memory
 * version.
 */
#include "media.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>

#include "util.h"

namespace lyrsim {

namespace {

// The None row must stay first, because kindInfo falls back to it for a kind without a row.
const KindInfo kinds[] = {
    {Kind::None, "none", false, false, false, 0, -1, 0, ""},
    {Kind::CDR, "CD-R", false, true, false, 359848, 22, 0x09,
     "Long strategy type (Cyanine, AZO or similar)"},
    {Kind::CDRW, "CD-RW", false, true, true, 359848, 11, 0x0A, "Phase change"},
    {Kind::CDROM, "CD-ROM", false, false, false, 0, -1, 0x08, ""},
    {Kind::DVDPlusRW, "DVD+RW", true, true, true, 2295104, -1, 0x1A, ""},
    {Kind::DVDPlusR, "DVD+R", true, true, false, 2295104, -1, 0x1B, ""},
    {Kind::DVDROM, "DVD-ROM", true, false, false, 0, -1, 0x10, ""},
};

struct Manufacturer {
    int index;
    const char* name;
};

const Manufacturer manufacturers[] = {
    {3, "CMC Magnetics Corporation"},
    {11, "Mitsubishi Chemical Corporation"},
    {22, "Ritek Co."},
    {40, "INFODISC Technology Co., Ltd."},
};

}  // namespace

const KindInfo& kindInfo(Kind kind) {
    for (const KindInfo& info : kinds)
        if (info.kind == kind) return info;
    return kinds[0];
}

const char* kindName(Kind kind) { return kindInfo(kind).name; }

bool parseKind(std::string_view name, Kind& kind) {
    for (const KindInfo& info : kinds) {
        // The lengths are compared first because a string_view need not end in a null byte, and so
        // that "cd-r" matches CD-R but not CD-RW. On failure the caller's kind is left untouched.
        if (name.size() == strlen(info.name) &&
            strncasecmp(name.data(), info.name, name.size()) == 0) {
            kind = info.kind;
            return true;
        }
    }
    return false;
}

std::string kindList(const std::vector<Kind>& list) {
    std::string text;
    for (Kind kind : list) {
        if (!text.empty()) text += ' ';
        text += kindName(kind);
    }
    return text;
}

// Empty text gives an empty list. "none" is refused although parseKind knows it, since a list
// names real media.
std::vector<Kind> parseKindList(std::string_view text) {
    std::vector<Kind> list;
    for (const std::string& word : splitWords(text)) {
        Kind kind;
        if (!parseKind(word, kind) || kind == Kind::None)
            throw Error("unknown medium kind: " + word);
        list.push_back(kind);
    }
    return list;
}

const char* manufacturerName(int index) {
    for (const Manufacturer& m : manufacturers)
        if (m.index == index) return m.name;
    return "unknown";
}

long isoVolumeBlocks(const char* descriptor) {
    if (descriptor[0] != 1 || memcmp(descriptor + 1, "CD001", 5) != 0) return -1;
    const auto* p = reinterpret_cast<const unsigned char*>(descriptor + 80);
    // The size is stored low byte first: bytes 00 08 00 00 give 2048. The top byte is widened
    // before the shift, as shifting it as an int could run into the sign bit.
    return static_cast<long>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<unsigned long>(p[3]) << 24));
}

long isoVolumeBlocks(const std::string& path, long sessionStart) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    Fd owner(fd);
    char block[2048];
    // For session start 0 the read begins at byte 16 * 2048 = 32768. A file that ends before the
    // block is complete counts as having no file system.
    ssize_t n = ::pread(fd, block, sizeof block, (sessionStart + 16) * 2048L);
    if (n != static_cast<ssize_t>(sizeof block)) return -1;
    return isoVolumeBlocks(block);
}

}  // namespace lyrsim
