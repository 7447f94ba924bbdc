/*
 * Refuses names that climb out of their root, judging the text alone.
 */
#include "protocol/names.h"

#include <string_view>

#include "foundation/exception.h"

bool escapesRoot(const char* name) {
    const std::string_view text(name);
    if (text.find("../") != std::string_view::npos) return true;
    size_t start = 0;
    for (;;) {
        const size_t slash = text.find('/', start);
        // Without a further slash the count is huge and substr clamps it, so "a/.." is caught too.
        if (text.substr(start, slash - start) == "..") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

void checkName(const char* name) {
    if (escapesRoot(name)) throw Exception("filename contains ../");
}
