// The commands that open and close sessions and bring data into them.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "common/job_texts.h"
#include "config/config.h"
#include "foundation/connection_stream.h"
#include "foundation/exception.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "protocol/account_limits.h"
#include "protocol/arguments.h"
#include "protocol/commands.h"
#include "protocol/record_files.h"
#include "protocol/server.h"
#include "recording/device_slots.h"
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

ClientSession& requireSession(CommandContext& cx) {
    if (!cx.session.open) throw Exception("no open session");
    return cx.session;
}

// Refuses an upload before it is read: its bytes are skipped, so that they
// are not read as command lines, and the refusal is thrown.
[[noreturn]] void refuseUpload(CommandContext& cx, int64_t size, const char* reason) {
    cx.connection.input().skip(size);
    throw Exception("%s", reason);
}

// The owner of the client's sessions, the same for every session command: the
// login name, or ":" and the client's user text while it is anonymous (no
// account name holds a ":", so the two kinds never meet).
std::string sessionOwner(const ClientLogin& login) {
    return login.isAnonymous() ? ":" + login.userText() : login.userText();
}

// Tells the client that its upload pauses while a writer writes a disc, so
// that it does not take the pause for a stalled link; false when the writing
// has ended since the spool asked, and there is no pause to tell.
bool tellUploadPaused(Server& connection) {
    const int32_t writer = DeviceSlots::instance().writingWriter(Config::current()->writerCount);
    if (writer == 0) return false;
    connection.message("HINT", "%s %d %s", kHintUploadPaused, writer, kHintUploadPausedUntil);
    return true;
}

// newSession and openSession. A session opened without a name, or by an
// anonymous client, is named by the connection number and is temporary: it
// is removed at the next session change or when the connection ends.
void openSession(CommandContext& cx, const CommandArguments& args, bool isNew) {
    Server& connection = cx.connection;
    connection.holdReplyLines();
    ClientSession& state = cx.session;
    char number[16];
    std::snprintf(number, sizeof number, "%04d", connection.number);
    const bool anonymous = cx.login.isAnonymous();
    const std::string name = args.k == 1 && !anonymous ? args.a1 : number;
    state.close();
    state.open = spool().createSession(
        connection.number,
        [&connection](const ServiceQueue& queue, int32_t slots) {
            connection.sendHeld();
            return waitForService(connection, queue, slots, QueueKind::session);
        },
        sessionOwner(cx.login), name, isNew);
    // The room the owner's class leaves beside the owner's other sessions.
    if (const std::optional<int64_t> allowance = accountLimits::spoolAllowanceKB(cx.login)) {
        int64_t others = 0;
        const std::string owner = sessionOwner(cx.login);
        for (const String& other : spool().listSessions(owner, 1000))
            if (!other.equals(name.c_str()))
                others += spool().getSessionInfo(owner, other.cString()).sizeInKBytes;
        state.open->setOwnerLimit(*allowance - others, accountLimits::spoolRefusal(cx.login));
    }
    // The end of a pause is told only after its start was.
    state.open->setPauseNotice([&connection, told = false](bool paused) mutable {
        if (paused)
            told = tellUploadPaused(connection);
        else if (told)
            connection.message("HINT", "%s", kHintUploadResumed);
    });
    const std::string& dirName = state.open->name();
    if (state.autoSessionName && !state.autoSessionName->equals(dirName.c_str()))
        state.removeAutoSession();
    if (anonymous || args.k == 0) state.autoSessionName = String(std::string_view(dirName));
    state.open->setTemporary(state.autoSessionName &&
                             state.autoSessionName->equals(dirName.c_str()));
    if (!isNew) {
        connection.message("HINT", "files %d", state.open->files());
        connection.message("HINT", "tracks %d", state.open->tracks());
    }
    cx.options.recording.resetOptions();
    cx.options.recording.volumeID =
        String(std::string_view(args.k == 0 ? dateMinuteText(time(nullptr)) : name));
    connection.ok();
    state.openedTime = time(nullptr);
}

}  // namespace

void newSessionCommand(CommandContext& cx, const CommandArguments& args) {
    openSession(cx, args, true);
}

void openSessionCommand(CommandContext& cx, const CommandArguments& args) {
    openSession(cx, args, false);
}

void closeSessionCommand(CommandContext& cx, const CommandArguments&) {
    cx.session.close();
    cx.connection.ok();
}

void getSessionInfoCommand(CommandContext& cx, const CommandArguments& args) {
    cx.connection.holdReplyLines();
    SessionCounters counters = spool().getSessionInfo(sessionOwner(cx.login), args.a1);
    cx.connection.message("HINT", "files %d", counters.files);
    cx.connection.message("HINT", "tracks %d", counters.tracks);
    cx.connection.ok();
}

// One line per stored session of the client: its name as it is, blanks and
// all. With the word "long", each line is "NAME FILES TRACKS KB MTIME" as in
// listProjects (the name in the backslash form of reply names; MTIME is the
// session directory's modification time, the time it was last opened or
// closed, by which the spool removes its oldest sessions). The figures are the
// session's kept counters, so a line costs the read of one small file
// whatever the session holds. Other arguments are ignored, as they always were.
void listSessionsCommand(CommandContext& cx, const CommandArguments& args) {
    cx.connection.holdReplyLines();
    const std::string owner = sessionOwner(cx.login);
    const bool withFigures = args.k >= 1 && std::string_view(args.a1) == "long";
    for (const String& name : spool().listSessions(owner, 100)) {
        if (!withFigures) {
            cx.connection.message("HINT", "%s", name.cString());
            continue;
        }
        SessionCounters counters;
        try {
            counters = spool().getSessionInfo(owner, name.cString());
        } catch (const Exception& e) {
            // One unreadable info file (a session being made this moment)
            // does not end the listing: that session shows zeros.
            Log::log(1, emptyString.append("listSessions: ")
                            ->append(std::string_view(name.cString()))
                            ->append(": ")
                            ->append(e.getMessage()));
        }
        struct stat status;
        const std::string dir = spool().sessionDir(Store::makeSessionName(owner, name.cString()));
        const long long modified = stat(dir.c_str(), &status) == 0 ? status.st_mtime : 0;
        cx.connection.message("HINT", "%s %d %d %lld %lld", encodeName(name.cString()).cString(),
                              counters.files, counters.tracks,
                              static_cast<long long>(counters.sizeInKBytes), modified);
    }
    cx.connection.ok();
}

void listProjectsCommand(CommandContext& cx, const CommandArguments&) {
    cx.connection.holdReplyLines();
    const std::string user = cx.login.userText();
    checkClientName(user);
    const std::string path = std::string(Config::current()->homeDir.cString()) + "/" + user;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
    if (!dir && errno == ENOENT) {
        // A new account has no directory yet: it gets one, and its list is
        // empty. An anonymous client's name is its own claim, so nothing is
        // made for it.
        if (!cx.login.isAnonymous()) mkdirs((path + "/").c_str());
        cx.connection.ok();
        return;
    }
    if (!dir) {
        // The server's paths are its own business: the log has this one.
        Log::log(1, emptyString.append("listProjects: cannot open ")
                        ->append(std::string_view(path))
                        ->append(": ")
                        ->append(std::strerror(errno)));
        throw Exception("Cannot open the directory of your projects");
    }
    while (struct dirent* entry = readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        SessionCounters counters = spool().getSessionInfo(user, name);
        struct stat status;
        const std::string project = path + "/" + std::string(name);
        const long long modified = stat(project.c_str(), &status) == 0 ? status.st_mtime : 0;
        cx.connection.message("HINT", "%s %d %d %lld %lld", encodeName(entry->d_name).cString(),
                              counters.files, counters.tracks,
                              static_cast<long long>(counters.sizeInKBytes), modified);
    }
    cx.connection.ok();
}

void putFileCommand(CommandContext& cx, const CommandArguments& args) {
    const std::optional<int64_t> size = sizeArgument(args.a2);
    const std::optional<int32_t> mode = modeArgument(args.a3);
    const std::optional<time_t> mtime = timeArgument(args.a4);
    if (!size) throw Exception(kErrorInCommand);
    // With the size known, the data is skipped even when the rest of the
    // line is wrong: the client sends it all the same, and read as command
    // lines it would be commands the client never meant.
    if (!mode || !mtime) refuseUpload(cx, *size, kErrorInCommand);
    cx.connection.countUpload(*size);
    if (!cx.session.open) refuseUpload(cx, *size, "no open session");
    if (hasParentComponent(args.a1)) refuseUpload(cx, *size, "filename contains ../");
    cx.session.open->putFile(cx.connection.input(), args.a1, *size, *mode, *mtime);
    cx.connection.ok("file stored");
}

// putTrack TYPE SIZE starts a new track; putTrack continue SIZE appends to
// the current one, so that a track can be sent in several pieces.
void putTrackCommand(CommandContext& cx, const CommandArguments& args) {
    const std::optional<int64_t> size = sizeArgument(args.a2);
    if (!size) throw Exception(kErrorInCommand);
    cx.connection.countUpload(*size);
    if (!cx.session.open) refuseUpload(cx, *size, "no open session");
    Session& session = *cx.session.open;
    if (std::string_view(args.a1) != "continue") {
        try {
            session.newTrack(args.a1);
        } catch (const Exception& e) {
            cx.connection.input().skip(*size);
            throw;
        }
    }
    session.putTrack(cx.connection.input(), *size);
    cx.connection.ok("file stored");
}

void mkdirCommand(CommandContext& cx, const CommandArguments& args) {
    const std::optional<int32_t> mode = modeArgument(args.a2);
    const std::optional<time_t> mtime = timeArgument(args.a3);
    if (!mode || !mtime) throw Exception(kErrorInCommand);
    ClientSession& state = requireSession(cx);
    checkClientName(args.a1);
    state.open->mkdir(args.a1, *mode, *mtime);
    cx.connection.ok("directory created");
}

void linkFileCommand(CommandContext& cx, const CommandArguments& args) {
    ClientSession& state = requireSession(cx);
    checkClientName(args.a1);
    checkClientName(args.a2);
    const std::string source = pathInside(Config::current()->exportDir.cString(), args.a1);
    state.open->linkFile(source.c_str(), args.a2);
    cx.connection.ok("file linked");
}

void linkTrackCommand(CommandContext& cx, const CommandArguments& args) {
    ClientSession& state = requireSession(cx);
    checkClientName(args.a1);
    const std::string source = pathInside(Config::current()->exportDir.cString(), args.a1);
    state.open->linkTrack(source.c_str(), args.a2);
    cx.connection.ok("track linked");
}
