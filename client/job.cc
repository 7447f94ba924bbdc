#include "client/job.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "client/connection.h"
#include "client/display.h"
#include "client/exit_status.h"
#include "common/job_texts.h"
#include "common/wire_text.h"

namespace {

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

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
    display_.endProgress();
    stage_ = label;
    display_.line(announce);
}

void JobView::onHint(const std::string& hint) {
    if (hint == kHintToolStarted) {
        stage(names_.working, names_.working);
        return;
    }
    auto known = stages().find(hint);
    if (known != stages().end()) {
        stage(known->second.label, known->second.announce);
        return;
    }
    if (startsWith(hint, "percentDone ")) {
        display_.progress(stage_, std::atof(hint.c_str() + 12) / 100, "");
        return;
    }
    int done = 0, total = 0;
    if (std::sscanf(hint.c_str(), "Track %*d: %d of %d", &done, &total) == 2) {
        display_.progress(stage_, total > 0 ? static_cast<double>(done) / total : 1,
                          hint.substr(0, hint.find(':') + 1) + " " + std::to_string(done) + " of " +
                              std::to_string(total) + " MB");
        return;
    }
    int rank = 0;
    if (std::sscanf(hint.c_str(), "rank %d", &rank) == 1) {
        display_.line("waiting for " + names_.waitingFor + ": " + std::to_string(rank) +
                      (rank == 1 ? " client" : " clients") + " before this one");
        return;
    }
    long capacity = 0, free = 0, after = 0;
    if (std::sscanf(hint.c_str(), "capacity %ld %ld %ld", &capacity, &free, &after) == 3) {
        display_.line("medium: " + humanBytes(free * 1024.0) + " free of " +
                      humanBytes(capacity * 1024.0) + ", " + humanBytes(after * 1024.0) +
                      " left after this session");
        return;
    }
    if (startsWith(hint, "KByte ") || startsWith(hint, "msinfo ")) return;
    display_.line(hint);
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
    JobView view(display, showToolOutput, names);
    bool cancelSent = false;
    connection.sendLine(line);
    FinalReply reply = connection.readReply(
        [&](const std::string& text) {
            if (!text.empty()) {
                view.onLine(text);
                return;
            }
            // Ctrl-C: any line cancels a wait for a writer or a medium; the
            // server reads it as a command of its own afterwards.
            if (cancelSent) throw ClientError(exitstatus::kInterrupted, "lyradesk: interrupted");
            cancelSent = true;
            connection.sendLine("noop");
            display.line("cancelling: the server stops the job if it still waits for " +
                         names.waitingFor + (names.waitingFor == "a writer" ? " or a medium" : "") +
                         " (Ctrl-C again leaves at once)");
        },
        Connection::OnInterrupt::kReport);
    display.endProgress();
    return {reply.ok, cancelSent && !reply.ok, reply.text};
}

void openSession(Connection& connection, const std::string& line, Display& display) {
    JobOutcome outcome = runJob(connection, line, display, false, {"a session", ""});
    if (outcome.cancelled) throw ClientError(exitstatus::kInterrupted, "ERR " + outcome.text);
    if (!outcome.ok) throw ClientError(exitstatus::kRefused, "ERR " + outcome.text);
}
