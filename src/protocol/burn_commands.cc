// The commands that start work on the drives: blank, burnSession, burnCopy.
// The jobs run on the connection's thread and send the final reply
// themselves; their exceptions become the ERR line.
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/job_texts.h"
#include "config/config.h"
#include "config/limits.h"
#include "foundation/exception.h"
#include "protocol/account_limits.h"
#include "protocol/burn_arguments.h"
#include "protocol/commands.h"
#include "protocol/event_mail.h"
#include "protocol/server.h"
#include "recording/burn_jobs.h"
#include "spool/session.h"

namespace {

// The session's tracks in order; a data session when the first one is a
// directory.
SessionTracks tracksOf(Session& session) {
    SessionTracks tracks;
    for (std::optional<std::string> t = session.firstTrack(); t; t = session.nextTrack())
        tracks.paths.push_back(*t);
    struct stat st;
    tracks.data = !tracks.paths.empty() && ::stat(tracks.paths.front().c_str(), &st) == 0 &&
                  S_ISDIR(st.st_mode);
    return tracks;
}

// Runs a burn job and mails its outcome to the user who asked for it: the
// summary when it is done, the reason when it failed.
void withOutcomeMail(CommandContext& cx, const std::string& what,
                     const std::function<void()>& job) {
    const int copies = cx.options.recording.copies;
    try {
        job();
    } catch (const Exception& e) {
        eventMail::send(cx.login, cx.options, mailEvent::kFailed, "Lyrserver: your burn failed",
                        "Your " + what + " failed: " + e.getMessage().cString() + "\n");
        throw;
    }
    eventMail::send(cx.login, cx.options, mailEvent::kDone, "Lyrserver: your burn is done",
                    "Your " + what + " is done: " + std::to_string(copies) +
                        (copies == 1 ? " copy" : " copies") + " written.\n");
}

}  // namespace

// A line that names no mode is refused before any device is taken.
void blankCommand(CommandContext& cx, const CommandArguments&) {
    const std::optional<BlankMode> mode = blankModeOf(cx.connection.commandLine());
    if (!mode) throw Exception("missing or invalid argument");
    accountLimits::checkWriters(cx);
    blankJob(cx.job, *mode);
}

// "multi" keeps the disc open, "offline" burns without the client;
// --reserveWriterOffline answers at once and lets the client go. The session
// is closed after the burn, whatever its end.
void burnSessionCommand(CommandContext& cx, const CommandArguments& args) {
    if (!cx.session.open) throw Exception("no open session");
    const SessionBurnRequest request = sessionBurnRequestOf(cx.connection.commandLine(), args);
    if (request.multi) cx.options.recording.closeCD = 0;
    if (request.offline) cx.options.recording.burnOffline = 1;
    // A refused burn leaves the session open for another try.
    accountLimits::checkBurnStart(cx);
    if (request.reserveWriterOffline) {
        cx.connection.ok("%s", kReservingAndBurningOffline);
        cx.connection.setOffline();
        cx.options.recording.burnOffline = 1;
    }
    const Session& open = *cx.session.open;
    const std::string what =
        "burn of the session " + open.name() + " (" + std::to_string(open.files()) +
        (open.files() == 1 ? " file, " : " files, ") + std::to_string(open.sizeInKBytes()) + " KB)";
    try {
        withOutcomeMail(cx, what, [&] { burnSessionJob(cx.job, tracksOf(*cx.session.open)); });
    } catch (const Exception&) {
        cx.session.close();
        throw;
    }
    cx.session.close();
}

void burnCopyCommand(CommandContext& cx, const CommandArguments&) {
    std::shared_ptr<const Config> config = Config::current();
    if (!config->copySupport || config->readerCount <= 0) throw Exception("not supported");
    accountLimits::checkBurnStart(cx);
    withOutcomeMail(cx, "copy of the disc", [&] { burnCopyJob(cx.job); });
}
