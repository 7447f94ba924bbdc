// The commands that start work on the drives: blank, burnSession, burnCopy.
// The jobs run on the connection's thread and send the final reply
// themselves; their exceptions become the ERR line.
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "common/job_texts.h"
#include "config/config.h"
#include "foundation/exception.h"
#include "protocol/burn_arguments.h"
#include "protocol/commands.h"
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

}  // namespace

// A line that names no mode is refused before any device is taken.
void blankCommand(Server& server, const CommandArguments&) {
    const std::optional<BlankMode> mode = blankModeOf(server.line);
    if (!mode) throw Exception("missing or invalid argument");
    blankJob(server.job, *mode);
}

// "multi" keeps the disc open, "offline" burns without the client;
// --reserveWriterOffline answers at once and lets the client go. The session
// is closed after the burn, whatever its end.
void burnSessionCommand(Server& server, const CommandArguments& args) {
    if (!server.session) throw Exception("no open session");
    const SessionBurnRequest request = sessionBurnRequestOf(server.line, args);
    if (request.multi) server.options.closeCD = 0;
    if (request.offline) server.options.burnOffline = 1;
    if (request.reserveWriterOffline) {
        server.ok("%s", kReservingAndBurningOffline);
        server.setOffline();
        server.options.burnOffline = 1;
    }
    try {
        burnSessionJob(server.job, tracksOf(*server.session));
    } catch (const Exception&) {
        server.closeSession();
        throw;
    }
    server.closeSession();
}

void burnCopyCommand(Server& server, const CommandArguments&) {
    std::shared_ptr<const Config> config = Config::current();
    if (!config->copySupport || config->readerCount <= 0) throw Exception("not supported");
    burnCopyJob(server.job);
}
