// The commands that open and close sessions and bring data into them.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "foundation/connection_stream.h"
#include "foundation/exception.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "protocol/arguments.h"
#include "protocol/commands.h"
#include "protocol/record_files.h"
#include "protocol/server.h"
#include "recording/scheduling.h"
#include "spool/client_name.h"
#include "spool/session.h"
#include "spool/store.h"

namespace {

Store& spool() {
    Store* store = Store::current();
    if (store == nullptr) throw Exception("the spool is not available");
    return *store;
}

// A number of the command line: digits only (in the given base), within
// [0, max]; nothing for anything else, a sign or blank included.
std::optional<int64_t> unsignedArgument(const char* text, int base, int64_t max) {
    if (*text == 0) return std::nullopt;
    for (const char* c = text; *c != 0; c++) {
        const bool digit = *c >= '0' && *c <= (base == 8 ? '7' : '9');
        if (!digit) return std::nullopt;
    }
    errno = 0;
    const long long value = std::strtoll(text, nullptr, base);
    if (errno == ERANGE || value > max) return std::nullopt;
    return value;
}

std::optional<int64_t> sizeArgument(const char* text) {
    return unsignedArgument(text, 10, INT64_MAX);
}

// Any octal mode, also one with the file-type bits that stat gives
// (100644); only the permission bits are ever applied.
std::optional<int32_t> modeArgument(const char* text) {
    std::optional<int64_t> mode = unsignedArgument(text, 8, INT32_MAX);
    if (!mode) return std::nullopt;
    return static_cast<int32_t>(*mode & 07777);
}

// Seconds since the epoch; times before 1970 are negative.
std::optional<time_t> timeArgument(const char* text) {
    const bool negative = *text == '-';
    std::optional<int64_t> seconds = unsignedArgument(negative ? text + 1 : text, 10, INT64_MAX);
    if (!seconds) return std::nullopt;
    return static_cast<time_t>(negative ? -*seconds : *seconds);
}

// bytesReceived is the sum of the announced upload sizes; it stops at its
// largest value rather than overflow.
void countUpload(Server& server, int64_t size) {
    const int64_t room = INT32_MAX - int64_t{server.bytesReceived};
    server.bytesReceived =
        size >= room ? INT32_MAX : server.bytesReceived + static_cast<int32_t>(size);
}

void requireSession(const Server& server) {
    if (!server.session) throw Exception("no open session");
}

// Refuses an upload before it is read: its bytes are skipped, so that they
// are not read as command lines, and the refusal is thrown.
[[noreturn]] void refuseUpload(Server& server, int64_t size, const char* reason) {
    server.in.skip(size);
    throw Exception("%s", reason);
}

std::string userName(const Server& server) {
    return orUnknown(server.user);
}

// The owner of the client's sessions, the same for every session command: the
// login name, or ":" and the client's user text while it is anonymous (no
// account name holds a ":", so the two kinds never meet).
std::string sessionOwner(const Server& server) {
    return server.isAnonymous() ? ":" + userName(server) : userName(server);
}

// newSession and openSession. A session opened without a name, or by an
// anonymous client, is named by the connection number and is temporary: it
// is removed at the next session change or when the connection ends.
void openSession(Server& server, const CommandArguments& args, bool isNew) {
    char number[16];
    std::snprintf(number, sizeof number, "%04d", server.number);
    const bool anonymous = server.isAnonymous();
    const std::string name = args.k == 1 && !anonymous ? args.a1 : number;
    server.closeSession();
    server.session = spool().createSession(
        server.number,
        [&server](const ServiceQueue& queue, int32_t slots) {
            return waitForService(server, queue, slots);
        },
        sessionOwner(server), name, isNew);
    const std::string& dirName = server.session->name();
    if (server.autoSessionName && !server.autoSessionName->equals(dirName.c_str()))
        server.removeAutoSession();
    if (anonymous || args.k == 0) server.autoSessionName = String(std::string_view(dirName));
    server.session->setTemporary(server.autoSessionName &&
                                 server.autoSessionName->equals(dirName.c_str()));
    if (!isNew) {
        server.message("HINT", "files %d", server.session->files());
        server.message("HINT", "tracks %d", server.session->tracks());
    }
    server.options.resetOptions();
    server.options.volumeID =
        String(std::string_view(args.k == 0 ? dateMinuteText(time(nullptr)) : name));
    server.ok();
    server.sessionOpenedTime = time(nullptr);
}

}  // namespace

void Server::closeSession() {
    session.reset();
}

void Server::removeAutoSession() {
    if (!autoSessionName) return;
    if (Store* store = Store::current()) {
        try {
            store->remove(autoSessionName->view());
        } catch (const Exception& e) {
            Log::log(1, emptyString.append("Server::removeAutoSession: ")->append(e.getMessage()));
        }
    }
    autoSessionName.reset();
}

void newSessionCommand(Server& server, const CommandArguments& args) {
    openSession(server, args, true);
}

void openSessionCommand(Server& server, const CommandArguments& args) {
    openSession(server, args, false);
}

void closeSessionCommand(Server& server, const CommandArguments&) {
    server.closeSession();
    server.ok();
}

void getSessionInfoCommand(Server& server, const CommandArguments& args) {
    SessionCounters counters = spool().getSessionInfo(sessionOwner(server), args.a1);
    server.message("HINT", "files %d", counters.files);
    server.message("HINT", "tracks %d", counters.tracks);
    server.ok();
}

void listSessionsCommand(Server& server, const CommandArguments&) {
    for (const String& name : spool().listSessions(sessionOwner(server), 100))
        server.message("HINT", "%s", name.cString());
    server.ok();
}

void listProjectsCommand(Server& server, const CommandArguments&) {
    const std::string user = userName(server);
    checkClientName(user);
    const std::string path = std::string(Config::current()->homeDir.cString()) + "/" + user;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
    if (!dir)
        throw Exception(String(
            emptyString.append("Cannot open the directory ")->append(std::string_view(path))));
    while (struct dirent* entry = readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        SessionCounters counters = spool().getSessionInfo(user, name);
        struct stat status;
        const std::string project = path + "/" + std::string(name);
        const long long modified = stat(project.c_str(), &status) == 0 ? status.st_mtime : 0;
        server.message("HINT", "%s %d %d %lld %lld", encodeName(entry->d_name).cString(),
                       counters.files, counters.tracks,
                       static_cast<long long>(counters.sizeInKBytes), modified);
    }
    server.ok();
}

void putFileCommand(Server& server, const CommandArguments& args) {
    const std::optional<int64_t> size = sizeArgument(args.a2);
    const std::optional<int32_t> mode = modeArgument(args.a3);
    const std::optional<time_t> mtime = timeArgument(args.a4);
    if (!size) throw Exception(kErrorInCommand);
    // With the size known, the data is skipped even when the rest of the
    // line is wrong: the client sends it all the same, and read as command
    // lines it would be commands the client never meant.
    if (!mode || !mtime) refuseUpload(server, *size, kErrorInCommand);
    countUpload(server, *size);
    if (!server.session) refuseUpload(server, *size, "no open session");
    if (hasParentComponent(args.a1)) refuseUpload(server, *size, "filename contains ../");
    server.session->putFile(server.in, args.a1, *size, *mode, *mtime);
    server.ok("file stored");
}

// putTrack TYPE SIZE starts a new track; putTrack continue SIZE appends to
// the current one, so that a track can be sent in several pieces.
void putTrackCommand(Server& server, const CommandArguments& args) {
    const std::optional<int64_t> size = sizeArgument(args.a2);
    if (!size) throw Exception(kErrorInCommand);
    countUpload(server, *size);
    if (!server.session) refuseUpload(server, *size, "no open session");
    if (std::string_view(args.a1) != "continue") {
        try {
            server.session->newTrack(args.a1);
        } catch (const Exception& e) {
            server.in.skip(*size);
            throw;
        }
    }
    server.session->putTrack(server.in, *size);
    server.ok("file stored");
}

void mkdirCommand(Server& server, const CommandArguments& args) {
    const std::optional<int32_t> mode = modeArgument(args.a2);
    const std::optional<time_t> mtime = timeArgument(args.a3);
    if (!mode || !mtime) throw Exception(kErrorInCommand);
    requireSession(server);
    checkClientName(args.a1);
    server.session->mkdir(args.a1, *mode, *mtime);
    server.ok("directory created");
}

void linkFileCommand(Server& server, const CommandArguments& args) {
    requireSession(server);
    checkClientName(args.a1);
    checkClientName(args.a2);
    const std::string source = pathInside(Config::current()->exportDir.cString(), args.a1);
    server.session->linkFile(source.c_str(), args.a2);
    server.ok("file linked");
}

void linkTrackCommand(Server& server, const CommandArguments& args) {
    requireSession(server);
    checkClientName(args.a1);
    const std::string source = pathInside(Config::current()->exportDir.cString(), args.a1);
    server.session->linkTrack(source.c_str(), args.a2);
    server.ok("track linked");
}
