/*
 * Reads what a burn or blank command asks for by searching the raw line, using the parsed
 * arguments for one option only.
 */
#include "protocol/burn_arguments.h"

#include <cstring>
#include <string>

#include "protocol/command_table.h"

std::optional<BlankMode> blankModeOf(const char* line) {
    // The added blank lets a mode at the end match: "blank fast" then contains " fast ".
    const std::string text = std::string(line) + " ";
    for (BlankMode mode : {BlankMode::all, BlankMode::fast, BlankMode::session})
        if (text.find(std::string(" ") + blankModeName(mode) + " ") != std::string::npos)
            return mode;
    return std::nullopt;
}

SessionBurnRequest sessionBurnRequestOf(const char* line, const CommandArguments& args) {
    SessionBurnRequest request;
    request.multi = std::strstr(line, "multi") != nullptr;
    request.offline = std::strstr(line, "offline") != nullptr;
    request.reserveWriterOffline =
        args.k == 1 && std::strcmp(args.a1, "--reserveWriterOffline") == 0;
    return request;
}
