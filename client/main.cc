// lyradesk: the command-line client of Lyrserver.
#include <pwd.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string_view>

#include "client/connection.h"
#include "client/display.h"
#include "client/exit_status.h"
#include "client/fleet.h"
#include "client/job.h"
#include "client/listing.h"
#include "client/messages.h"
#include "client/reply_reader.h"
#include "client/status_view.h"
#include "client/upload.h"
#include "common/wire_text.h"

namespace {

// Printed by main as the footer of the help. The numbers and variable names are typed in by hand,
// so a change to the exitstatus constants or to the variables read below has to be made here too.
const char kExitStatuses[] = R"(Exit statuses:
  0    done
  1    refused: the server answered ERR (a wrong password, no account, a full spool,
       a name it does not take ...), or an input the protocol cannot carry
  2    usage: a wrong command line
  3    connection failure: no connection to the server, or it broke off
  4    burn failure: a burn, blank or copy job ended with ERR
  130  interrupted by Ctrl-C (a waiting job is cancelled on the server first)

Environment: LYRADESK_SERVER (HOST[:PORT], default localhost:12411, 12412 with --tls;
or several, separated by commas), LYRADESK_USER and LYRADESK_PASSWORD (the account to log in with).)";

// The options that do not belong to a single command. CLI11 writes into them through references
// while main parses. An empty string means "not given": servers then looks at the environment, and
// the Client constructor sends no login or setMailOn. forJob and accountNew change a copy, so the
// caller's values stay as they were.
struct Globals {
    std::string server;
    std::string user;
    std::string passwordFile;
    bool plain = false;
    bool showToolOutput = false;
    bool tls = false;
    std::string caFile;
    std::string mail;  // the events the server mails to the account
};

// An unset variable and an empty one both come back as "", so an empty LYRADESK_SERVER counts as
// missing. password calls std::getenv directly instead, and there a set but empty variable is
// taken as an empty password.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The servers from --server or LYRADESK_SERVER, in their order; with --tls
// on the TLS port unless the address names a port.
std::vector<ServerAddress> servers(const Globals& g) {
    // --server wins over LYRADESK_SERVER, and localhost is the last resort. The default goes
    // through serverList as well, so it is handled like an address somebody typed.
    const std::string list = !g.server.empty() ? g.server : environment("LYRADESK_SERVER");
    std::vector<ServerAddress> all = serverList(list.empty() ? "localhost" : list);
    for (ServerAddress& address : all) {
        address.tls = g.tls;
        address.caFile = g.caFile;
        // With --tls, "burner" goes to kTlsPort while "burner:5000" stays on 5000. forJob relies
        // on this: the address it writes back names its port, and the Client constructor runs it
        // through this function once more.
        if (g.tls && !address.portGiven) address.port = ServerAddress::kTlsPort;
    }
    return all;
}

// The server of the commands that are not sent to a chosen one: the first.
ServerAddress serverAddress(const Globals& g) {
    // front() needs at least one address in the list; with nothing configured that is the
    // localhost entry.
    return servers(g).front();
}

// The options with the server a job for medium goes to: with several servers
// the one pickServer chooses, named on standard output.
Globals forJob(const Globals& g, const std::string& medium, bool needsReader = false) {
    const std::vector<ServerAddress> all = servers(g);
    // With a single server there is nothing to choose, so pickServer is not called and nothing is
    // printed.
    if (all.size() < 2) return g;
    const ServerAddress chosen = pickServer(all, medium, needsReader, stderr);
    std::printf("%s\n", printable("sending the job to " + chosen.text()).c_str());
    // Standard output is buffered when it goes to a file or pipe. Without the flush, messages
    // written to standard error later on could appear ahead of this line.
    std::fflush(stdout);
    Globals on = g;
    // An IPv6 host has colons of its own, so brackets keep the port apart: "::1" with port 12411
    // becomes "[::1]:12411", while "burner" becomes "burner:12411". The text has to stay readable
    // for serverList, which parses it again.
    const bool v6 = chosen.host.find(':') != std::string::npos;
    on.server = (v6 ? "[" + chosen.host + "]" : chosen.host) + ":" + std::to_string(chosen.port);
    return on;
}

// The password: from the file, the environment, or asked on the terminal
// with echo off. Never printed.
std::string password(const Globals& g) {
    // The file comes before the environment, and the terminal is asked last. Only the first line
    // of the file counts. A file that cannot be opened, or that is empty, ends the command with
    // the usage status; the other sources are not tried in its place.
    if (!g.passwordFile.empty()) {
        std::ifstream in(g.passwordFile);
        std::string line;
        if (!in || !std::getline(in, line))
            throw ClientError(exitstatus::kUsage, "lyradesk: cannot read " + g.passwordFile);
        return line;
    }
    if (const char* env = std::getenv("LYRADESK_PASSWORD")) return env;
    // /dev/tty is the controlling terminal itself, so the question can be asked and answered even
    // when standard input and output are redirected. A process without a terminal, such as a
    // scheduled job, gets the usage error below.
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr)
        throw ClientError(exitstatus::kUsage,
                          "lyradesk: no password (use --password-file or LYRADESK_PASSWORD)");
    std::fprintf(tty, "Password for %s: ", g.user.c_str());
    std::fflush(tty);
    termios saved{};
    // saved keeps the settings to put back later. When they cannot be read, echo is left alone and
    // nothing is restored.
    const bool isTerminal = tcgetattr(fileno(tty), &saved) == 0;
    if (isTerminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards input that was typed but not yet read, so keys pressed before
        // the question do not become part of the password.
        tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
    }
    char buffer[512] = {};
    const bool got = std::fgets(buffer, sizeof buffer, tty) != nullptr;
    // The settings are restored and the terminal is closed before got is tested, so a failed read
    // does not leave the user's shell without echo.
    if (isTerminal) tcsetattr(fileno(tty), TCSAFLUSH, &saved);
    // The Enter key was not echoed either; this moves the cursor to a new line.
    std::fprintf(tty, "\n");
    std::fclose(tty);
    if (!got) throw ClientError(exitstatus::kUsage, "lyradesk: no password");
    std::string text = buffer;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A connection past its greeting, in protocol 4, logged in when a user is
// given, with the client's system and user names told to the server.
class Client {
  public:
    // Connects and brings the session to the point where a command can start: protocol, system and
    // user names, then the login, then the mail choice for that account. If one of these steps
    // throws, no Client exists, so the destructor does not run and no quit is sent. showGreeting
    // decides whether the text the connection reports is displayed.
    Client(const Globals& g, bool showGreeting)
        : display_(stdout, !g.plain && isatty(STDOUT_FILENO) && environment("TERM") != "dumb"),
          address_(serverAddress(g)) {
        connection_ = std::make_unique<Connection>(address_, [&](const std::string& text) {
            if (showGreeting) display_.line(text);
        });
        connection_->require("setProtocol 4");
        introduce();
        // password is called only when there is a user, and only after the connection has been
        // made, so nobody is asked to type a password for a server that cannot be reached.
        if (!g.user.empty())
            connection_->require("login " + encodeArgument(g.user) + " " +
                                 encodeArgument(password(g)));
        if (!g.mail.empty()) connection_->require("setMailOn " + encodeArgument(g.mail));
    }
    ~Client() {
        // Leaving on an error (a second Ctrl-C while a job writes, say) must
        // not wait for the server's answer to a quit.
        if (connection_ && open_ && std::uncaught_exceptions() == 0) {
            // A destructor may not let an exception out: it would end the program through
            // std::terminate. A failed quit is dropped, since the command's own result is already
            // settled by then.
            try {
                connection_->command("quit");
            } catch (const ClientError&) {
            }
        }
    }

    Connection& connection() { return *connection_; }
    Display& display() { return display_; }
    const ServerAddress& address() const { return address_; }
    const Greeting& greeting() const { return connection_->greeting(); }
    // The connection is left without a quit (an offline burn goes on).
    void leave() { open_ = false; }
    // A command whose HINT lines are the answer: each text goes to onHint as
    // it arrives (a listing may be of any length).
    void hints(const std::string& line, const std::function<void(const std::string&)>& onHint) {
        // Replies without the "HINT " prefix are passed over here. substr(5) cuts the prefix off,
        // so "HINT backup 3 1" reaches onHint as "backup 3 1".
        connection_->require(line, [&](const std::string& reply) {
            if (reply.rfind("HINT ", 0) == 0) onHint(reply.substr(5));
        });
    }

  private:
    // Tells the server about the local machine and the local login name, which is separate from
    // the account in --user. If uname fails, the system command is left out; the user command is
    // sent in either case, with "unknown" for a user ID that has no passwd entry.
    void introduce() {
        utsname system{};
        if (uname(&system) == 0)
            connection_->require("system " + encodeArgument(system.sysname) + " " +
                                 encodeArgument(system.release));
        const passwd* pw = getpwuid(getuid());
        connection_->require("user " + std::to_string(getuid()) + " " +
                             encodeArgument(pw ? pw->pw_name : "unknown"));
    }

    // The order of these members matters, because they are built from top to bottom: the
    // connection is made from address_ and may write to display_ while it is being made, so both
    // have to exist before it.
    Display display_;
    ServerAddress address_;
    std::unique_ptr<Connection> connection_;
    // Cleared by leave, after which the destructor sends no quit.
    bool open_ = true;
};

// The server's status, or nothing when its page cannot be had: what it
// tells is a help, never a condition.
std::optional<nlohmann::json> statusIfAny(const ServerAddress& address) {
    // A ClientError from fetching or parsing the page turns into nullopt. checkRoom then lets the
    // upload start without a check, and a job's summary names no writer.
    try {
        return parseStatus(httpGet(address, "/status.json"));
    } catch (const ClientError&) {
        return std::nullopt;
    }
}

// Asks the status page which writer the job was given.
std::function<std::optional<WriterFacts>()> writerFinder(const ServerAddress& address) {
    // The address is captured by value because the returned function outlives this call. Each call
    // fetches the page anew, so it sees the reservation as it stands at that moment.
    return [address]() -> std::optional<WriterFacts> {
        std::optional<nlohmann::json> status = statusIfAny(address);
        std::optional<WriterFacts> writer = status ? reservedWriter(*status) : std::nullopt;
        // Trailing blanks in the type would leave a gap before the closing bracket that onWriter
        // adds: "CD-RW 1.0  " is to be shown as "(CD-RW 1.0)".
        if (writer)
            while (!writer->type.empty() && writer->type.back() == ' ') writer->type.pop_back();
        return writer;
    };
}

// "on writer 1 (LYRSIM CD-RW 1.0)", or "" when the writer is not known.
std::string onWriter(const JobOutcome& outcome) {
    if (!outcome.writer) return "";
    // The text brings its own leading comma, so callers append it directly and an unknown writer
    // leaves no stray ", " at the end of the summary.
    std::string text = ", on writer " + std::to_string(outcome.writer->number);
    if (!outcome.writer->type.empty()) text += " (" + outcome.writer->type + ")";
    return text;
}

// Converts the duration to seconds as a double, whatever unit it is kept in, so that 42000
// milliseconds reach humanSeconds as 42.0.
std::string taken(const JobOutcome& outcome) {
    return humanSeconds(std::chrono::duration<double>(outcome.taken).count());
}

// Only exactly 1 takes the singular: 1 gives "1 copy", 0 gives "0 copies".
std::string count(long long n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The end of a job: its summary line when it succeeded, else the refusal
// explained.
int jobResult(Client& client, const JobOutcome& outcome, const std::string& summary,
              RefusalContext context = {}) {
    if (outcome.ok) {
        client.display().line("done: " + summary);
        return exitstatus::kDone;
    }
    // The shortage is known only once the job has ended, so it is added here. context is a copy,
    // and the caller's stays unchanged.
    context.shortKB = outcome.shortKB;
    client.display().error(explainRefusal("ERR " + outcome.text, context));
    // A job the user cancelled ends with 130 and one that failed with 4, so that a script can tell
    // them apart.
    return outcome.cancelled ? exitstatus::kInterrupted : exitstatus::kBurnFailed;
}

// What to insert for a job with the medium option ("", "cd", "dvd+rw", "dvd+r").
std::string mediumToInsert(const std::string& medium) {
    // Both "" and "cd" fall through to the CD-R.
    if (medium == "dvd+rw") return "a DVD+RW";
    if (medium == "dvd+r") return "a blank DVD+R";
    return "a blank CD-R";
}

// Refuses at once an upload that the server's room cannot take, before
// anything is sent.
void checkRoom(const ServerAddress& address, const UploadPlan& plan, RefusalContext& context) {
    std::optional<nlohmann::json> status = statusIfAny(address);
    if (!status) return;
    const UploadRoom room = uploadRoom(*status);
    // Set before the size test, and 0 when the server names no limit. burn and uploadOnly pass the
    // same context on to sendPlan, which needs the limit to explain a refusal that comes during
    // the upload.
    context.sessionLimitMB = room.sessionLimitMB.value_or(0);
    if (std::optional<std::string> refusal = uploadTooLarge(plan.kilobytes(), room))
        throw ClientError(exitstatus::kRefused, *refusal);
}

// Sends the plan; a refusal of the server is explained.
void sendPlan(Client& client, const UploadPlan& plan, const RefusalContext& context) {
    try {
        sendUpload(client.connection(), plan, client.display());
    } catch (const ClientError& e) {
        // Only a refusal is reworded. Any other error, such as a lost connection, is thrown on as
        // it is and keeps its own exit status.
        if (e.status() != exitstatus::kRefused) throw;
        throw ClientError(e.status(), explainRefusal(e.what(), context));
    }
}

// optionCommands turns the options into protocol lines, with the server's greeting at hand. They
// are sent in its order, and the first one refused ends the command. The callers run this before
// runJob, so a refused option means that no job is started.
void setOptions(Client& client, const RecordingOptions& options, bool dataDisc) {
    for (const std::string& line : optionCommands(options, dataDisc, client.greeting()))
        client.connection().require(line);
}

// Shared by burn and upload; upload uses only paths and session. For burn the combination decides:
// paths alone make a new session without a name, paths with a session make a new one of that name,
// and a session alone opens the stored one.
struct BurnArgs {
    std::vector<std::string> paths;
    std::string session;
    RecordingOptions options;
};

// The cheap checks come first: the plan is made from the local files, a server is chosen and its
// room is compared with the plan, all before the Client is built. An input that fails there leaves
// no session behind on the server. After that come the session, the options, the files and the
// job, in this order.
int burn(const Globals& given, const BurnArgs& a) {
    if (a.paths.empty() && a.session.empty())
        throw ClientError(exitstatus::kUsage, "lyradesk: burn needs a PATH or --session");
    UploadPlan plan;
    if (!a.paths.empty()) plan = planUpload(a.paths);
    const bool upload = !a.paths.empty();
    // A stored session is on the server that keeps it: the first of a list.
    const std::string& m = a.options.medium;
    // pickServer gets the medium in capitals, and both "" and "cd" ask for "CD".
    const Globals g = !upload ? given
                              : forJob(given, m == "dvd+rw"  ? "DVD+RW"
                                              : m == "dvd+r" ? "DVD+R"
                                                             : "CD");
    RefusalContext context;
    context.job = RefusalContext::Job::kBurn;
    // This must use g and not given: after forJob, g names the chosen server, and it is that
    // server's room that counts.
    if (upload) checkRoom(serverAddress(g), plan, context);
    if (!upload) context.storedSession = a.session;
    Client client(g, true);
    // The greeting is there only once the client is connected, so this check cannot come earlier.
    // It stands before openSession so that no session is made for files the server would not take.
    if (plan.hasMp3() && !client.greeting().has("mp3"))
        throw ClientError(exitstatus::kRefused, "lyradesk: this server does not take MP3 files");
    // The name may be missing only for newSession. For openSession it is always present, because
    // the first check in this function refuses a call with neither a path nor a session.
    openSession(client.connection(),
                std::string(upload ? "newSession" : "openSession") +
                    (a.session.empty() ? "" : " " + encodeArgument(a.session)),
                client.display());
    // What a stored session holds is not known here, so its options are sent as for a data disc.
    // An uploaded ISO image does not count as one.
    setOptions(client, a.options, upload ? plan.disc == UploadPlan::Disc::kData : true);
    if (upload) sendPlan(client, plan, context);
    JobNames names;
    names.medium = mediumToInsert(a.options.medium);
    // Each item of an audio plan becomes one track; for other discs tracks keeps its default.
    if (plan.disc == UploadPlan::Disc::kAudio) names.tracks = static_cast<int>(plan.items.size());
    names.findWriter = writerFinder(client.address());
    JobOutcome outcome = runJob(client.connection(), burnSessionLine(a.options), client.display(),
                                g.showToolOutput, names);
    // With --offline, ok means that the server has taken the burn over, not that the disc is
    // written. That is why no "done:" summary is shown, and why leave keeps the destructor from
    // sending a quit.
    if (outcome.ok && a.options.offline) {
        client.display().line("the server burns on without this client: " + outcome.text);
        client.leave();
        return exitstatus::kDone;
    }
    // done: a data disc of 4.0 MB, 1 track, 1 copy, in 0:42, verified, on writer 1 (...)
    std::string what;
    if (!upload) {
        what = "the stored session " + a.session;
    } else {
        // A data disc or an image is one track however many files it holds, while 12 sound files
        // give "12 tracks".
        const long long tracks =
            plan.disc == UploadPlan::Disc::kAudio ? static_cast<long long>(plan.items.size()) : 1;
        what = std::string(plan.disc == UploadPlan::Disc::kAudio   ? "an audio disc"
                           : plan.disc == UploadPlan::Disc::kImage ? "an image"
                                                                   : "a data disc") +
               " of " + humanBytes(static_cast<double>(plan.totalBytes)) + ", " +
               count(tracks, "track", "tracks");
    }
    // A number below 1 is reported as one copy; copy does the same.
    const int copies = a.options.copies > 0 ? a.options.copies : 1;
    return jobResult(client, outcome,
                     "wrote " + what + ", " + count(copies, "copy", "copies") + ", in " +
                         taken(outcome) + ", " + (outcome.verified ? "verified" : "not verified") +
                         onWriter(outcome),
                     context);
}

// Stores a session on the first server of the list, with no choice through forJob, because that is
// where a later burn with --session alone looks for it. The user has to be tested here and not by
// CLI11, since it may also come from LYRADESK_USER, which main reads after parsing.
int uploadOnly(const Globals& g, const BurnArgs& a) {
    if (g.user.empty() || a.session.empty())
        throw ClientError(exitstatus::kUsage,
                          "lyradesk: upload keeps a session only with --user and --session");
    UploadPlan plan = planUpload(a.paths);
    RefusalContext context;
    checkRoom(serverAddress(g), plan, context);
    Client client(g, false);
    openSession(client.connection(), "newSession " + encodeArgument(a.session), client.display());
    sendPlan(client, plan, context);
    // require throws on a refusal, so "stored" is printed only after the server has accepted the
    // close.
    client.connection().require("closeSession");
    client.display().line("session " + a.session + " stored");
    return exitstatus::kDone;
}

int blank(const Globals& g, const std::string& mode, const RecordingOptions& options) {
    Client client(forJob(g, "CD"), true);
    setOptions(client, options, false);
    // These values go by position: the third is the medium to insert, the fourth the number of
    // tracks, the last findWriter. Moving a field in JobNames would shift them here and in copy.
    JobNames names{"a writer", "blanking", "a CD-RW or DVD+RW", 0, writerFinder(client.address())};
    JobOutcome outcome =
        runJob(client.connection(), "blank " + mode, client.display(), g.showToolOutput, names);
    RefusalContext context;
    context.job = RefusalContext::Job::kBlank;
    return jobResult(client, outcome,
                     "blanked the disc (" + mode + "), in " + taken(outcome) + onWriter(outcome),
                     context);
}

int copy(const Globals& g, const RecordingOptions& options) {
    // The last argument tells pickServer that the job also needs a reader, since the source disc
    // is read on the server.
    Client client(forJob(g, "CD", true), true);
    if (!client.greeting().has("copySupport"))
        throw ClientError(exitstatus::kRefused, "lyradesk: this server does not copy discs");
    setOptions(client, options, false);
    JobNames names{"a writer", "copying", "a blank CD-R", 0, writerFinder(client.address())};
    JobOutcome outcome =
        runJob(client.connection(), "burnCopy", client.display(), g.showToolOutput, names);
    const int copies = options.copies > 0 ? options.copies : 1;
    return jobResult(client, outcome,
                     "copied the disc, " + count(copies, "copy", "copies") + ", in " +
                         taken(outcome) + ", " + (outcome.verified ? "verified" : "not verified") +
                         onWriter(outcome));
}

// The long form of the listing, with each session's size and date; a server
// without it ignores the word and sends the names alone, which are shown so.
int sessions(const Globals& g) {
    Client client(g, false);
    bool any = false;
    // Each line is printed as it arrives. any is set inside the callback, so the message for an
    // empty list can be decided only after the whole reply has been read.
    client.hints("listSessions long", [&](const std::string& line) {
        any = true;
        std::printf("%s\n", sessionLine(line).c_str());
    });
    if (!any) std::printf("no stored sessions\n");
    return exitstatus::kDone;
}

int projects(const Globals& g) {
    Client client(g, false);
    bool any = false;
    client.hints("listProjects", [&](const std::string& line) {
        any = true;
        constexpr long long kMax = std::numeric_limits<long long>::max();
        // NAME FILES TRACKS KB MTIME
        const std::vector<std::string_view> w = words(line);
        std::optional<long long> n[4];
        // With any word count but 5 the loop does not run, the numbers stay empty and the line is
        // printed as it came. "backup 3 1 2048 0" gives "backup  3 files, 1 tracks, 2048 KB, saved
        // -".
        for (size_t i = 0; w.size() == 5 && i < 4; i++) n[i] = wholeNumber(w[i + 1], 0, kMax);
        if (!n[0] || !n[1] || !n[2] || !n[3]) {
            std::printf("%s\n", printable(line).c_str());
            return;
        }
        std::printf("%s  %lld files, %lld tracks, %lld KB, saved %s\n",
                    printable(decodeReplyName(std::string(w[0]))).c_str(), *n[0], *n[1], *n[2],
                    localTime(*n[3]).c_str());
    });
    if (!any) std::printf("no saved projects\n");
    return exitstatus::kDone;
}

// The long form of the listing, with each entry's date; a server without it
// refuses the second word as an error in the command, and the short form is
// asked for instead.
int list(const Globals& g, const std::string& dir) {
    Client client(g, false);
    bool any = false;
    // Used for both forms of the command. It sets any through a reference, so the checks after the
    // first attempt and the message at the end see what either attempt printed.
    const auto show = [&](const std::string& reply) {
        if (reply.rfind("HINT ", 0) != 0) return;
        any = true;
        std::printf("%s\n", exportLine(reply.substr(5)).c_str());
    };
    const std::string line = "list " + encodeArgument(dir);
    // command is used here and not require, because a refusal has to be looked at before it may
    // count as an error.
    const FinalReply reply = client.connection().command(line + " long", show);
    // The short form is tried only if the long one was refused with exactly this text and nothing
    // has been shown yet; otherwise entries could be printed twice. Any other refusal ends the
    // command with the server's reply as the message.
    if (!reply.ok && !any && reply.text == "error in command")
        client.connection().require(line, show);
    else if (!reply.ok)
        throw ClientError(exitstatus::kRefused, reply.line());
    if (!any) std::printf("%s\n", emptyExportText(dir).c_str());
    return exitstatus::kDone;
}

// Works without a login: main may have filled in the user from --user or LYRADESK_USER, and with
// it the Client constructor would ask for a password and log in before the account exists. The
// name is cleared in a copy for that reason.
int accountNew(const Globals& g, const std::string& name, const std::string& address) {
    Globals anonymous = g;
    anonymous.user.clear();
    Client client(anonymous, false);
    FinalReply reply = client.connection().require("newAccount " + encodeArgument(name) + " " +
                                                   encodeArgument(address));
    std::printf("%s\n", printable("account " + name + " " + reply.text +
                                  "; the password was sent to " + address)
                            .c_str());
    return exitstatus::kDone;
}

int login(const Globals& g) {
    if (g.user.empty())
        throw ClientError(exitstatus::kUsage, "lyradesk: login needs --user or LYRADESK_USER");
    // The constructor does all the work. A refused login throws out of it, so reaching the next
    // line means that the server accepted the account.
    Client client(g, false);
    std::printf("LOGIN completed\n");
    return exitstatus::kDone;
}

// One server's status: the JSON as it came or the lines for a person.
std::string statusText(const ServerAddress& server, bool raw) {
    const std::string body = httpGet(server, "/status.json");
    // Parsed for the raw form too, although its result is not used there: a body that parseStatus
    // rejects then ends in an error and is not printed as if it were a status.
    const nlohmann::json json = parseStatus(body);
    if (raw) return jsonForTerminal(body) + "\n";
    // Texts of clients (a user name) come inside the JSON; no control code
    // of theirs reaches the terminal.
    std::string out;
    // The rendered text is split first and each line gets its newline back afterwards, so
    // printable never has to deal with line breaks.
    std::istringstream lines(renderStatus(json, Display::width(STDOUT_FILENO)));
    for (std::string line; std::getline(lines, line);) out += printable(line) + "\n";
    return out;
}

// With several servers each one's status follows under a heading naming it
// (as JSON: one object of the statuses by server, null for one that did not
// answer); one that does not answer is told on standard error, the others are
// still shown, and the exit status is that of the last failure.
int status(const Globals& g, bool raw) {
    const std::vector<ServerAddress> all = servers(g);
    // A single server gets no heading and no enclosing object, and its error goes up to main,
    // which prints it and returns its status.
    if (all.size() == 1) {
        std::printf("%s", statusText(all.front(), raw).c_str());
        return exitstatus::kDone;
    }
    int result = exitstatus::kDone;
    std::string object;
    for (size_t i = 0; i < all.size(); i++) {
        const std::string name = all[i].text();
        if (!raw) std::printf("%s== %s ==\n", i > 0 ? "\n" : "", printable(name).c_str());
        std::string text;
        try {
            text = statusText(all[i], raw);
        } catch (const ClientError& e) {
            // Flushed so that the heading already printed stands above its error message when both
            // streams go to the same place.
            std::fflush(stdout);
            std::fprintf(stderr, "%s\n", printable(e.what()).c_str());
            result = e.status();
            text = raw ? "null" : "";
        }
        if (!raw) {
            std::printf("%s", text.c_str());
            std::fflush(stdout);
            // The text form is shown server by server; the JSON is collected in object and printed
            // after the last answer.
            continue;
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // dump adds the quotes and escapes the name. For servers a and b, of which b fails, the
        // result is an object with "a" set to its status and "b" to null, separated by a comma.
        // The trailing newlines were cut off above so that the comma follows the value directly.
        object += (i > 0 ? ",\n" : "{\n") + nlohmann::json(name).dump() + ": " + text;
    }
    if (raw) std::printf("%s\n}\n", object.c_str());
    return result;
}

// Adds the options that several commands share; session is false for blank, which takes only those
// before the return. CLI11 keeps references to the fields of o, so o must live until parsing is
// over. The ranges are checked while parsing, before any connection is made.
void addRecordingOptions(CLI::App* app, RecordingOptions& o, bool session) {
    app->add_option("--speed", o.speed, "writing speed (the server's default otherwise)")
        ->check(CLI::Range(1, 50));
    app->add_flag("--test-write", o.testWrite, "write with the laser off (a simulation)");
    app->add_option("--writer", o.writer, "use the server's writer N (0: any, the default)")
        ->check(CLI::Range(0, 99));
    if (!session) return;
    app->add_option("--copies", o.copies, "number of copies")->check(CLI::Range(1, 99));
    app->add_flag("--verify", o.verify, "compare the written disc with its source");
    app->add_flag("--blank-first", o.blankFirst, "blank a rewritable disc first");
    app->add_flag("--close", o.close,
                  "close the disc, no further sessions (the default unless --multi)");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"lyradesk: burn discs on a Lyrserver recording server", "lyradesk"};
    // Exactly one command per call, so at most one of the tests at the end of main can match.
    app.require_subcommand(1);
    app.fallthrough();  // the global options may also follow the command
    app.footer(kExitStatuses);
    app.set_version_flag("--version", "lyradesk " LYRADESK_VERSION);
    Globals g;
    app.add_option("--server", g.server,
                   "HOST[:PORT] of the server (default localhost:12411), or several: A,B,C");
    app.add_option("--user", g.user, "log in as this account (or LYRADESK_USER)");
    app.add_option("--password-file", g.passwordFile,
                   "read the password from the file's first line (or LYRADESK_PASSWORD, or asked)");
    // Kept in a variable because --ca depends on it: a CA file without --tls is a usage error.
    CLI::Option* tlsFlag =
        app.add_flag("--tls", g.tls,
                     "connect over TLS (port 12412 unless --server names one) and verify the "
                     "server's certificate; nothing is sent before it is verified");
    app.add_option("--ca", g.caFile,
                   "verify the server's certificate against this CA file (PEM) instead of the "
                   "system's store")
        ->needs(tlsFlag);
    app.add_option("--mail", g.mail,
                   "have the server mail the account's address: done, failed, waiting (for the "
                   "disc), comma-separated, or none (the account's class decides otherwise)");
    app.add_flag("--plain", g.plain, "one line per event, no progress bars or control codes");
    app.add_flag("--show-tool-output", g.showToolOutput,
                 "pass the CDRECORD, MKISOFS and Duveroror lines through");

    BurnArgs burnArgs;
    // A reference into burnArgs, so what the options below write reaches burn together with the
    // paths.
    RecordingOptions& o = burnArgs.options;
    CLI::App* burnCmd = app.add_subcommand(
        "burn",
        "burn a directory (a data disc), an ISO image, or WAV and MP3 files (an audio disc)");
    burnCmd->add_option("PATH", burnArgs.paths, "what to burn");
    burnCmd->add_option("--session", burnArgs.session,
                        "name the session (without PATH: burn this stored session)");
    addRecordingOptions(burnCmd, o, true);
    burnCmd->add_flag("--multi", o.multi,
                      "leave the disc open for further sessions (wins over --close)");
    // burn and mediumToInsert compare against these same words; a new medium has to be added in
    // all three places, or it is treated as a CD.
    burnCmd->add_option("--medium", o.medium, "cd, dvd+rw or dvd+r")
        ->check(CLI::IsMember({"cd", "dvd+rw", "dvd+r"}));
    burnCmd->add_flag("--dao", o.dao, "write disc-at-once (audio)");
    burnCmd->add_flag("--format", o.format, "format a DVD+RW first");
    burnCmd->add_option("--volume-id", o.volumeId, "volume ID of the data disc");
    burnCmd->add_flag("--no-joliet", o.noJoliet, "leave out Joliet names (on for data discs)");
    burnCmd->add_flag("--no-rock-ridge", o.noRockRidge,
                      "leave out Rock Ridge names, modes and times (on for data discs)");
    burnCmd->add_flag("--hfs", o.hfs, "add an HFS file system");
    burnCmd->add_option("--boot-image", o.bootImage, "boot image: its path on the disc");
    burnCmd->add_flag("--offline", o.offline,
                      "return once the writer is reserved; the server burns on alone");

    BurnArgs uploadArgs;
    CLI::App* uploadCmd = app.add_subcommand(
        "upload", "store a directory, image or audio files as a named session, without burning");
    uploadCmd->add_option("PATH", uploadArgs.paths, "what to store")->required();
    uploadCmd->add_option("--session", uploadArgs.session, "the session's name")->required();

    // "fast" stays when no MODE is given. blank puts the word into its command without encoding
    // it, so the check below, which admits three plain words, also keeps that command well formed.
    std::string blankMode = "fast";
    RecordingOptions blankOptions;
    CLI::App* blankCmd = app.add_subcommand("blank", "blank a rewritable disc");
    blankCmd->add_option("MODE", blankMode, "fast (default), all or session")
        ->check(CLI::IsMember({"fast", "all", "session"}));
    addRecordingOptions(blankCmd, blankOptions, false);

    RecordingOptions copyOptions;
    CLI::App* copyCmd = app.add_subcommand("copy", "copy the disc in the server's reader");
    addRecordingOptions(copyCmd, copyOptions, true);

    CLI::App* sessionsCmd = app.add_subcommand("sessions", "list your sessions in the spool");
    CLI::App* projectsCmd = app.add_subcommand("projects", "list your saved projects");

    std::string accountName, accountAddress;
    CLI::App* accountCmd = app.add_subcommand("account", "accounts on the server");
    accountCmd->require_subcommand(1);
    CLI::App* accountNewCmd =
        accountCmd->add_subcommand("new", "create an account; the password is mailed to ADDRESS");
    accountNewCmd->add_option("NAME", accountName)->required();
    accountNewCmd->add_option("ADDRESS", accountAddress)->required();

    CLI::App* loginCmd = app.add_subcommand("login", "check that the account's login works");

    bool rawStatus = false;
    CLI::App* statusCmd = app.add_subcommand("status", "the server's writers, readers and spool");
    statusCmd->add_flag("--json", rawStatus, "print the machine-readable status as it came");

    // "." stands for the top, and emptyExportText recognises it as such.
    std::string listDir = ".";
    CLI::App* listCmd =
        app.add_subcommand("list", "list a directory of the server's export directory");
    listCmd->add_option("DIR", listDir, "the directory (default: the top)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // The first word that is neither an option nor a command is named.
        if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr ||
            dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
            for (int i = 1; i < argc; i++) {
                const std::string word = argv[i];
                if (word.starts_with("-")) {
                    // The value of a global option is no command.
                    if (word == "--server" || word == "--user" || word == "--password-file") i++;
                    continue;
                }
                bool known = false;
                // With an empty filter get_subcommands returns all the commands defined; called
                // without an argument it would return only those found on the command line.
                for (const CLI::App* command : app.get_subcommands({}))
                    known = known || command->get_name() == word;
                // The first word is a valid command, so the mistake lies further on and CLI11's
                // own message below describes it.
                if (known) break;
                std::fprintf(stderr, "lyradesk: unknown command \"%s\" (see lyradesk --help)\n",
                             printable(word).c_str());
                return exitstatus::kUsage;
            }
        }
        // --help and --version arrive here as well: exit prints their text and returns 0. CLI11's
        // various other codes are all turned into the one usage status.
        int rc = app.exit(e);
        return rc == 0 ? exitstatus::kDone : exitstatus::kUsage;
    }
    // Read after parsing, so that --user wins, and stored in g, so that the commands have one
    // place to look.
    if (g.user.empty()) g.user = environment("LYRADESK_USER");

    // Installed before any command runs, so that it is in place when a job starts to wait.
    installInterruptHandler();
    try {
        if (*burnCmd) return burn(g, burnArgs);
        if (*uploadCmd) return uploadOnly(g, uploadArgs);
        if (*blankCmd) return blank(g, blankMode, blankOptions);
        if (*copyCmd) return copy(g, copyOptions);
        if (*sessionsCmd) return sessions(g);
        if (*projectsCmd) return projects(g);
        if (*accountNewCmd) return accountNew(g, accountName, accountAddress);
        if (*loginCmd) return login(g);
        if (*statusCmd) return status(g, rawStatus);
        if (*listCmd) return list(g, listDir);
    } catch (const ClientError& e) {
        // Output still in the buffer is written first, so that the error comes after it. The
        // message may hold words from the server, hence printable.
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", printable(e.what()).c_str());
        return e.status();
    }
    return exitstatus::kUsage;
}
