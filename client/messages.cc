/*
 * Rewords the server's ERR lines for a person and compares an upload's size with the room known
 * for it. A refusal runs through exact text matches, and one that matches none goes back as it
 * came. The size check looks at the limit per session before the spool. No state is kept between
 * calls.
 */
#include "client/messages.h"

#include "client/display.h"
#include "common/job_texts.h"

namespace {

std::string megabytes(long long kb) {
    return humanBytes(static_cast<double>(kb) * 1024);
}

}  // namespace

std::string explainRefusal(const std::string& errLine, const RefusalContext& context) {
    if (errLine.rfind("ERR ", 0) != 0) return errLine;
    const std::string text = errLine.substr(4);
    const std::string own = " (" + errLine + ")";
    if (text == "session to big")
        return context.sessionLimitMB > 0
                   ? "the session is too big for the server's limit of " +
                         std::to_string(context.sessionLimitMB) + " MB" + own
                   : "the session is too big for the server's limit per session" + own;
    if (text == kMayNotFit)
        return context.shortKB > 0
                   ? "the data need " + megabytes(context.shortKB) + " more than the disc has" + own
                   : "the data may need more room than the disc has" + own;
    // The same text in answer to another job goes back unchanged, since this explanation speaks of
    // blanking.
    if (text == "incompatible medium installed" && context.job == RefusalContext::Job::kBlank)
        return "this disc cannot be blanked because it is a CD-R: only a CD-RW or a DVD+RW can"
               " be blanked" +
               own;
    if (text == kEmptySession && !context.storedSession.empty())
        return "no stored session named " + context.storedSession + own;
    return errLine;
}

std::optional<std::string> uploadTooLarge(uint64_t uploadKB, const UploadRoom& room) {
    const long long kb = static_cast<long long>(uploadKB);
    // The limits are in MB and the size in KB: with a limit of 700, an upload of 716800 KB passes
    // and one of 716801 KB is refused. An unset limit skips its check, but 0 MB free in the spool
    // refuses any upload above 0 KB.
    if (room.sessionLimitMB && kb > *room.sessionLimitMB * 1024)
        return "lyradesk: the upload is " + megabytes(kb) + ", more than the server's limit of " +
               std::to_string(*room.sessionLimitMB) + " MB per session";
    if (room.spoolFreeMB && kb > *room.spoolFreeMB * 1024)
        return "lyradesk: the upload is " + megabytes(kb) + ", more than the " +
               std::to_string(*room.spoolFreeMB) + " MB the server's spool has free";
    return std::nullopt;
}
