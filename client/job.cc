/*
 * Builds the option command lines for a job, runs the job and turns the server's lines into what
 * the display shows. runJob sends the command and hands control to the connection's readReply,
 * whose callbacks feed a JobView: onLine sorts text by its prefix, onHint changes the stage or
 * updates the bar, and tick refreshes the countdown for inserting a medium. The view also gathers
 * facts that runJob copies into the outcome after the final reply, and its atWork state decides
 * whether Ctrl-C sends a cancel. openSession takes the same path to wait for a session.
 */
#include "client/job.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

#include "client/connection.h"
#include "client/display.h"
#include "client/exit_status.h"
#include "client/reply_reader.h"
#include "common/job_texts.h"
#include "common/wire_text.h"

namespace {

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Bounds of the sizes a job's lines tell: far above any disc, so that
// nothing the server sends overflows on the way to the screen.
constexpr long long kMaxMB = 1000000000;
constexpr long long kMaxKB = 1000000000000000;

ClientError notOffered(const std::string& what) {
    return ClientError(exitstatus::kRefused, "lyradesk: this server does not offer " + what);
}

// Keyword hints: the bar's label from now on, and the line that announces it.
struct Stage {
    const char* label;
    const char* announce;
};
const std::map<std::string, Stage>& stages() {
    static const std::map<std::string, Stage> table = {
        {kHintWriterReserved, {"waiting for a medium", "writer reserved"}},
        {kHintDiscDetected, {"medium found", "medium found"}},
        {kHintBlankingToc, {"blanking", "blanking the disc"}},
        {kHintMakingImage, {"making image", "making the image"}},
        {kHintImageReady, {"image ready", "image ready"}},
        {kHintFixating, {"fixating", "fixating"}},
        {kHintDiscClosed, {"closed", "the disc was closed"}},
        {kHintVerifying, {"verifying", "verifying"}},
    };
    return table;
}

}  // namespace

std::vector<std::string> optionCommands(const RecordingOptions& o, bool dataDisc,
                                        const Greeting& greeting) {
    // Lines are only collected here, so an option the server does not offer throws before the
    // caller has any line to send.
    std::vector<std::string> lines;
    if (o.copies > 0) {
        if (o.copies > greeting.maxCopies)
            throw notOffered(std::to_string(o.copies) + " copies (at most " +
                             std::to_string(greeting.maxCopies) + ")");
        lines.push_back("setCopies " + std::to_string(o.copies));
    }
    if (o.speed > 0) lines.push_back("setSpeed " + std::to_string(o.speed));
    if (!o.medium.empty()) {
        static const std::map<std::string, std::string> media = {
            {"cd", "CDR"}, {"dvd+rw", "DVDplusRW"}, {"dvd+r", "DVDplusR"}};
        lines.push_back("setMedium " + media.at(o.medium));
    }
    // After the medium: the server refuses a writer that cannot write it.
    if (o.writer > 0) lines.push_back("setWriter " + std::to_string(o.writer));
    if (o.verify) {
        if (!greeting.has("verify")) throw notOffered("verification");
        lines.push_back("setVerify");
    }
    // A disc is closed unless the client asks to leave it open: the server
    // leaves it open by default from protocol 2 on.
    if (o.close || !o.multi) lines.push_back("setCloseCD");
    if (o.dao) lines.push_back("setDAO");
    if (o.testWrite) lines.push_back("setLaserOff");
    if (o.blankFirst) lines.push_back("setBlankTOC");
    if (o.format) lines.push_back("setFormat");
    if (o.hfs) lines.push_back("setHFS");
    if (dataDisc && !o.noJoliet) lines.push_back("setJoliet");
    if (dataDisc && !o.noRockRidge) lines.push_back("setRockRidge");
    if (!o.volumeId.empty()) lines.push_back("setVolumeID " + encodeArgument(o.volumeId));
    if (!o.bootImage.empty()) lines.push_back("setBootImage " + encodeArgument(o.bootImage));
    return lines;
}

std::string burnSessionLine(const RecordingOptions& options) {
    std::string line = "burnSession";
    if (options.multi) line += " multi";
    if (options.offline) line += " offline";
    return line;
}

void JobView::stage(const std::string& label, const std::string& announce) {
    // Ending the bar first leaves the previous stage's last state on screen and lets a later
    // status text be printed again in plain output.
    display_.endProgress();
    stage_ = label;
    display_.line(announce);
}

void JobView::showWait() {
    std::string detail = "into the writer, ";
    if (writer_) {
        const auto passed = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::steady_clock::now() - reservedAt_)
                                .count();
        // The seconds left were read when the writer was reserved, so the time since then is taken
        // off. With 120 at the start and 45 seconds passed, 75 remain, shown as "1:15"; once the
        // time is used up it stays at 0.
        const long long left = std::max(0LL, writer_->reservationSecondsLeft - passed);
        detail = "into writer " + std::to_string(writer_->number);
        if (!writer_->type.empty()) detail += " (" + writer_->type + ")";
        detail += ", " + humanSeconds(static_cast<double>(left)) + " left, ";
    }
    display_.status("insert " + names_.medium + " " + detail + "Ctrl-C cancels");
}

void JobView::tick() {
    if (waiting_) showWait();
}

void JobView::onHint(const std::string& hint) {
    if (hint == kHintToolStarted) {
        // Asked again when the reservation passed too quickly for the status
        // to show it: now the writer is at work.
        if (!writer_ && names_.findWriter) writer_ = names_.findWriter();
        stage(names_.working, names_.working);
        return;
    }
    auto known = stages().find(hint);
    if (known != stages().end()) {
        // Only the reservation hint starts a wait. Every other hint of the table ends it and marks
        // the disc as at work, after which runJob no longer sends a cancel on Ctrl-C.
        waiting_ = hint == kHintWriterReserved;
        if (!waiting_) atWork_ = true;
        if (hint == kHintVerifying) verified_ = true;
        stage(known->second.label, known->second.announce);
        if (waiting_) {
            // Taken before findWriter runs, so time spent in that call counts as passed and the
            // countdown errs towards showing too little time.
            reservedAt_ = std::chrono::steady_clock::now();
            if (names_.findWriter) writer_ = names_.findWriter();
            showWait();
        }
        return;
    }
    if (startsWith(hint, "percentDone ")) {
        if (std::optional<double> fraction = percentFraction(std::string_view(hint).substr(12)))
            display_.progress(stage_, *fraction, "");
        return;
    }
    // Each of these returns true only when it has shown the hint. A hint with the right first word
    // but unusable numbers gets false from all three and is printed as it came by the last line.
    if (trackProgress(hint) || rank(hint) || capacity(hint)) return;
    if (startsWith(hint, "KByte ") || startsWith(hint, "msinfo ")) return;
    display_.line(hint);
}

bool JobView::trackProgress(const std::string& hint) {
    // "Track 01: 5 of 10": MB written of the track's MB.
    const std::vector<std::string_view> w = words(hint);
    // The count is checked first, so the indexes below are valid, and the colon test ensures that
    // w[1] has a last character to cut off.
    if (w.size() != 5 || w[0] != "Track" || !w[1].ends_with(':') || w[3] != "of") return false;
    const std::optional<long long> track = wholeNumber(w[1].substr(0, w[1].size() - 1), 0, 999);
    const std::optional<long long> done = wholeNumber(w[2], 0, kMaxMB);
    const std::optional<long long> total = wholeNumber(w[4], 0, kMaxMB);
    if (!track || !done || !total) return false;
    // On a disc of three tracks, "Track 2: 5 of 10" reads "track 2 of 3, 5 of 10 MB"; with one
    // track or none given, the hint's own wording is kept and MB added.
    const std::string detail =
        names_.tracks > 1
            ? "track " + std::to_string(*track) + " of " + std::to_string(names_.tracks) + ", " +
                  std::to_string(*done) + " of " + std::to_string(*total) + " MB"
            : std::string(w[0]) + " " + std::string(w[1]) + " " + std::to_string(*done) + " of " +
                  std::to_string(*total) + " MB";
    // The cast avoids integer division, which would turn 5 of 10 into 0 instead of 0.5. A track of
    // 0 MB counts as done, which also avoids dividing by zero.
    display_.progress(stage_, *total > 0 ? static_cast<double>(*done) / *total : 1, detail);
    return true;
}

bool JobView::rank(const std::string& hint) {
    const std::vector<std::string_view> w = words(hint);
    const std::optional<long long> rank =
        w.size() == 2 && w[0] == "rank" ? wholeNumber(w[1], 0, 1000000) : std::nullopt;
    if (!rank) return false;
    display_.line("waiting for " + names_.waitingFor + ": " + std::to_string(*rank) +
                  (*rank == 1 ? " client" : " clients") + " before this one");
    return true;
}

bool JobView::capacity(const std::string& hint) {
    // "capacity TOTAL FREE AFTER" in KB.
    const std::vector<std::string_view> w = words(hint);
    if (w.size() != 4 || w[0] != "capacity") return false;
    std::optional<long long> kb[3];
    for (int i = 0; i < 3; i++)
        if (!(kb[i] = wholeNumber(w[i + 1], -kMaxKB, kMaxKB))) return false;
    // A negative third number is the room that is missing: -50000 stores 50000, while 0 or more
    // resets it to 0, so the latest capacity hint counts. All three numbers have been read by now,
    // so a malformed hint changes nothing.
    shortKB_ = *kb[2] < 0 ? -*kb[2] : 0;
    display_.line("medium: " + humanBytes(*kb[1] * 1024.0) + " free of " +
                  humanBytes(*kb[0] * 1024.0) + ", " + humanBytes(*kb[2] * 1024.0) +
                  " left after this session");
    return true;
}

void JobView::onLine(const std::string& line) {
    if (startsWith(line, "HINT ")) {
        onHint(line.substr(5));
    } else if (startsWith(line, "INFO ")) {
        display_.line(line.substr(5));
    } else if (startsWith(line, "CDRECORD ") || startsWith(line, "MKISOFS ") ||
               startsWith(line, "Duveroror ")) {
        if (showTools_) display_.line(line);
    } else if (!line.empty()) {
        display_.line(line);
    }
}

JobOutcome runJob(Connection& connection, const std::string& line, Display& display,
                  bool showToolOutput, const JobNames& names) {
    // Started before the command is sent, so the time taken includes the wait for a writer and a
    // medium.
    const auto start = std::chrono::steady_clock::now();
    JobView view(display, showToolOutput, names);
    bool cancelSent = false, interrupted = false;
    connection.sendLine(line);
    FinalReply reply = connection.readReply(
        [&](const std::string& text) {
            // An empty text is taken as a Ctrl-C, which OnInterrupt::kReport below asks readReply
            // to report; it is therefore not passed on to the view.
            if (!text.empty()) {
                view.onLine(text);
                return;
            }
            // Thrown out through readReply, so a second Ctrl-C yields no JobOutcome, whether or
            // not the first one sent a cancel.
            if (interrupted) throw ClientError(exitstatus::kInterrupted, "lyradesk: interrupted");
            interrupted = true;
            if (view.atWork()) {
                // Nothing stops a disc at work: the server finishes it, and a
                // cancel line would only be read after the job.
                display.line((names.working == "writing"
                                  ? std::string("a disc being written cannot be stopped")
                                  : "the " + names.working + " cannot be stopped") +
                             ": the server goes on to the end (Ctrl-C again leaves without "
                             "waiting)");
                return;
            }
            // Ctrl-C: any line cancels a wait for a writer or a medium; the
            // server reads it as a command of its own afterwards.
            cancelSent = true;
            connection.sendLine("noop");
            display.line("cancelling: the server stops the job if it still waits for " +
                         names.waitingFor + (names.waitingFor == "a writer" ? " or a medium" : "") +
                         " (Ctrl-C again leaves at once)");
        },
        Connection::OnInterrupt::kReport, [&] { view.tick(); });
    display.endProgress();
    // Filled by position, so the order must match the fields of JobOutcome. A cancel that comes
    // too late does not hide a success: the job counts as cancelled only when the final reply is
    // also an error.
    return {reply.ok,
            cancelSent && !reply.ok,
            reply.text,
            view.writer(),
            view.verified(),
            view.shortKB(),
            std::chrono::steady_clock::now() - start};
}

void openSession(Connection& connection, const std::string& line, Display& display) {
    JobNames names;
    // Any name other than "a writer" also drops "or a medium" from runJob's cancel message.
    names.waitingFor = "a session";
    names.working = "";
    JobOutcome outcome = runJob(connection, line, display, false, names);
    // Tested first because a cancelled outcome also has ok false and would otherwise end with the
    // status of a refusal.
    if (outcome.cancelled) throw ClientError(exitstatus::kInterrupted, "ERR " + outcome.text);
    if (!outcome.ok) throw ClientError(exitstatus::kRefused, "ERR " + outcome.text);
}
