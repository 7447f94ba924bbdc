/*
 * Checks a proposed account name byte by byte, without touching any file; newAccount asks
 * isReservedName first, so a name that fails both checks is refused as reserved.
 */
#include "protocol/account_names.h"

#include <cstring>

namespace {

constexpr const char* kReservedNames[] = {
    "CDinfos", "archive", "bin", "connects", "lineStr", "log", "projects", "sessions", "vlog",
};

bool hasControlCharacter(const char* text) {
    for (const char* p = text; *p != 0; p++) {
        // Where char is signed, UTF-8 bytes would be negative and pass for control characters
        // without this cast.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

}  // namespace

bool isReservedName(const char* name) {
    for (const char* reserved : kReservedNames)
        if (std::strcmp(name, reserved) == 0) return true;
    return std::strstr(name, ".log") != nullptr || std::strstr(name, ".vlog") != nullptr;
}

bool isInvalidName(const char* name) {
    return name[0] == 0 || name[0] == '#' || std::strpbrk(name, "-:/") != nullptr ||
           std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || hasControlCharacter(name);
}
