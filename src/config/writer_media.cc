/*
 * Works out which kinds of media a writer can write, held as a bit mask with one bit per kind.
 * capabilityLine and profileLine each read one line of drive output, and writerMediaOf joins a
 * capability mask with a profile mask. statedWriterMedia parses the configured list, one entry per
 * writer, and writerMediaAt chooses between the stated mask, the one in writerMedia and a
 * fallback. A zero mask counts as no information in that choice.
 */
#include "config/writer_media.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "config/config.h"
#include "foundation/exception.h"

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

bool consume(std::string_view& text, std::string_view prefix) {
    // On a mismatch text stays whole, so the caller can try another prefix.
    if (text.substr(0, prefix.size()) != prefix) return false;
    text.remove_prefix(prefix.size());
    return true;
}

struct MediumName {
    const char* name;
    uint32_t media;
};
// In the order writerMediaNames gives them; "CD" only names both CD kinds.
constexpr MediumName kMediumNames[] = {
    {"CD-R", kWritesCDR},       {"CD-RW", kWritesCDRW},     {"DVD-R", kWritesDVDminusR},
    {"DVD-RAM", kWritesDVDRAM}, {"DVD+R", kWritesDVDplusR}, {"DVD+RW", kWritesDVDplusRW},
    {"CD", kWritesCD},
};

bool sameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The pieces of text between the separators.
std::vector<std::string_view> split(std::string_view text, char separator) {
    // The pieces are views into text, and empty ones are kept: "CD;;DVD+R" gives three, so each
    // entry keeps its writer's position.
    std::vector<std::string_view> pieces;
    for (;;) {
        const size_t end = text.find(separator);
        pieces.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return pieces;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

// Sets writes as soon as a prefix matches, even if the medium is then unknown and 0 is returned;
// other lines leave it untouched.
uint32_t capabilityLine(std::string_view line, bool& writes) {
    std::string_view text = trimmed(line);
    if (consume(text, "Does write "))
        writes = true;
    else if (consume(text, "Does not write "))
        writes = false;
    else
        return 0;
    // Seven is the six characters of " media" plus at least one for the name.
    if (text.size() < 7 || text.substr(text.size() - 6) != " media") return 0;
    const std::string_view name = text.substr(0, text.size() - 6);
    if (name == "CD-R") return kWritesCDR;
    if (name == "CD-RW") return kWritesCDRW;
    if (name == "DVD-R") return kWritesDVDminusR;
    if (name == "DVD-RAM") return kWritesDVDRAM;
    return 0;
}

std::optional<uint32_t> profileLine(std::string_view line) {
    std::string_view text = trimmed(line);
    if (!consume(text, "Profile: 0x")) return std::nullopt;
    unsigned number = 0;
    int used = 0;
    // sscanf needs a terminated string, which a view does not promise.
    const std::string digits(text.substr(0, 8));
    // Exactly four characters must be read: "001B" passes, "1B" stops at two and is refused.
    if (std::sscanf(digits.c_str(), "%4x%n", &number, &used) != 1 || used != 4) return std::nullopt;
    switch (number) {
        case 0x0009:
            return kWritesCDR;
        case 0x000A:
            return kWritesCDRW;
        case 0x0011:
            return kWritesDVDminusR;
        case 0x0012:
            return kWritesDVDRAM;
        case 0x001A:
            return kWritesDVDplusRW;
        case 0x001B:
            return kWritesDVDplusR;
        default:
            // A well-formed profile of another kind gives 0, which keeps it distinct from a line
            // that is no profile at all.
            return 0u;
    }
}

uint32_t writerMediaOf(std::optional<uint32_t> capabilities, std::optional<uint32_t> profiles,
                       std::string_view type) {
    uint32_t media = capabilities ? *capabilities : kWritesCD;
    // A report that names no writable media outranks both the profiles and the type text.
    if (capabilities && *capabilities == 0) return 0;
    if (profiles) {
        // Profiles add only the DVD+ bits; the rest comes from the capabilities. Once profiles are
        // present, even as 0, the type text is not consulted.
        media |= *profiles & kWritesDVDplus;
    } else if (type.find("DVD") != std::string_view::npos &&
               type.find("+RW") != std::string_view::npos) {
        media |= kWritesDVDplus;
    }
    return media;
}

std::vector<uint32_t> statedWriterMedia(std::string_view text, size_t most) {
    std::vector<uint32_t> media;
    // Without this, split would return one empty piece and blank text would count as one writer.
    if (trimmed(text).empty()) return media;
    for (std::string_view entry : split(text, ';')) {
        uint32_t writes = 0;
        // A blank entry stays 0 and holds its place, but a blank word inside an entry, as in
        // "CD,,DVD-R", throws.
        if (!trimmed(entry).empty()) {
            for (std::string_view word : split(entry, ',')) {
                word = trimmed(word);
                const MediumName* known = nullptr;
                for (const MediumName& medium : kMediumNames)
                    if (sameWord(word, medium.name)) known = &medium;
                if (known == nullptr)
                    throw Exception(
                        "unknown medium '%.*s' (CD, CD-R, CD-RW, DVD-R, DVD-RAM, "
                        "DVD+R or DVD+RW)",
                        static_cast<int>(word.size()), word.data());
                writes |= known->media;
            }
        }
        media.push_back(writes);
    }
    // readWriterMedia copies the result into a fixed array of this many entries, so a longer list
    // must not get through.
    if (media.size() > most) throw Exception("media for more than %zu writers", most);
    return media;
}

std::string writerMediaNames(uint32_t media) {
    std::string names;
    for (const MediumName& medium : kMediumNames) {
        // Skips the "CD" alias, which would otherwise follow "CD-R" for the same bit.
        if (medium.media == kWritesCD || (media & medium.media) == 0) continue;
        if (!names.empty()) names += ',';
        names += medium.name;
    }
    return names.empty() ? "none" : names;
}

// i is not checked and must be a valid index into the writer tables.
uint32_t writerMediaAt(const Config& config, int32_t i) {
    if (config.statedWriterMedia[i] != 0) return config.statedWriterMedia[i];
    if (config.writerMedia[i] != 0) return config.writerMedia[i];
    return kWritesCD | (config.writerDVDplusRW[i] != 0 ? kWritesDVDplus : 0);
}
