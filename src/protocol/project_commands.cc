// saveProject and loadProject: a logged-in client's own description of a
// session, kept as the raw command lines it sent, in homeDir/user/name.
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "foundation/log.h"
#include "foundation/exception.h"
#include "foundation/files.h"
#include "protocol/commands.h"
#include "spool/client_name.h"
#include "protocol/server.h"

namespace {

void requireLogin(const ClientLogin& login) {
    if (login.isAnonymous()) throw Exception("Not logged in.");
}

// The checked path of a project of the logged-in client.
std::string projectPath(const ClientLogin& login, const char* name) {
    requireLogin(login);
    checkClientName(name);
    return std::string(Config::current()->homeDir.cString()) + "/" + login.userText() + "/" + name;
}

}  // namespace

// Opens the project file for the lines the dispatcher records into it until
// the next command that is neither a project line nor list.
void saveProjectCommand(CommandContext& cx, const CommandArguments& args) {
    const std::string path = projectPath(cx.login, args.a1);
    cx.project.stop();
    mkdirs(path.c_str());
    cx.project.file = Stream(std::fopen(path.c_str(), "we"));
    if (!cx.project.recording()) throw Exception("Cannot open %s", path.c_str());
    Log::info("project %s started", path.c_str());
    cx.connection.ok();
}

// Sends the project's lines back as HINT lines; a line longer than a command
// line is sent in pieces of at most 1023 characters. The newline that ends a
// line of exactly such a piece's length is no line of its own.
void loadProjectCommand(CommandContext& cx, const CommandArguments& args) {
    cx.connection.holdReplyLines();
    const std::string path = projectPath(cx.login, args.a1);
    cx.project.stop();
    InputFile file(path.c_str());
    char piece[Server::kLineSize];
    bool lineGoesOn = false;
    while (std::fgets(piece, sizeof piece, file.getStream()) != nullptr) {
        const size_t end = std::strcspn(piece, "\n");
        const bool lineEnds = piece[end] == '\n';
        if (!(lineGoesOn && end == 0 && lineEnds)) {
            piece[end] = 0;
            cx.connection.message("HINT", "%s", piece);
        }
        lineGoesOn = !lineEnds;
    }
    cx.connection.ok();
}
