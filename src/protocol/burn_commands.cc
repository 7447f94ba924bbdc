// The commands that start work on the drives: blank, burnSession, burnCopy.
// The jobs run on the connection's thread and send the final reply
// themselves; their exceptions become the ERR line.
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "foundation/exception.h"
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

void blankCommand(CommandContext& cx, const CommandArguments&) {
    blankJob(cx.job, cx.connection.commandLine());
}

// "multi" anywhere in the line keeps the disc open, "offline" burns without
// the client; the single argument --reserveWriterOffline answers at once and
// lets the client go. The session is closed after the burn, whatever its end.
void burnSessionCommand(CommandContext& cx, const CommandArguments& args) {
    if (!cx.session.open) throw Exception("no open session");
    const char* line = cx.connection.commandLine();
    if (std::strstr(line, "multi")) cx.options.recording.closeCD = 0;
    if (std::strstr(line, "offline")) cx.options.recording.burnOffline = 1;
    if (args.k == 1 && std::strcmp(args.a1, "--reserveWriterOffline") == 0) {
        cx.connection.ok("reserving and burning offline");
        cx.connection.setOffline();
        cx.options.recording.burnOffline = 1;
    }
    try {
        burnSessionJob(cx.job, tracksOf(*cx.session.open));
    } catch (const Exception&) {
        cx.session.close();
        throw;
    }
    cx.session.close();
}

void burnCopyCommand(CommandContext& cx, const CommandArguments&) {
    std::shared_ptr<const Config> config = Config::current();
    if (!config->copySupport || config->readerCount <= 0) throw Exception("not supported");
    burnCopyJob(cx.job);
}
