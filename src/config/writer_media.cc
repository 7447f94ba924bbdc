#include "config/writer_media.h"

#include <cstdio>
#include <string>

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

bool consume(std::string_view& text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) return false;
    text.remove_prefix(prefix.size());
    return true;
}

}  // namespace

uint32_t capabilityLine(std::string_view line, bool& writes) {
    std::string_view text = trimmed(line);
    if (consume(text, "Does write "))
        writes = true;
    else if (consume(text, "Does not write "))
        writes = false;
    else
        return 0;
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
    const std::string digits(text.substr(0, 8));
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
            return 0u;
    }
}

uint32_t writerMediaOf(std::optional<uint32_t> capabilities, std::optional<uint32_t> profiles,
                       std::string_view type) {
    uint32_t media = capabilities ? *capabilities : kWritesCD;
    if (capabilities && *capabilities == 0) return 0;
    if (profiles) {
        media |= *profiles & kWritesDVDplus;
    } else if (type.find("DVD") != std::string_view::npos &&
               type.find("+RW") != std::string_view::npos) {
        media |= kWritesDVDplus;
    }
    return media;
}
