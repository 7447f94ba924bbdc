// The dispatcher: the steps every command line goes through before (and
// instead of) its handler.
#include <cstdio>
#include <optional>
#include <string>

#include "config/config.h"
#include "foundation/connection_stream.h"
#include "foundation/log.h"
#include "foundation/exception.h"
#include "protocol/arguments.h"
#include "protocol/command_table.h"
#include "protocol/server.h"

namespace {

constexpr char kMask[] = "********";

// The words of the line by scanf's "%s" rule: runs of non-blanks.
void splitLine(const char* line, CommandArguments& words) {
    int n = std::sscanf(line, "%2047s %2047s %2047s %2047s %2047s", words.command, words.a1,
                        words.a2, words.a3, words.a4);
    words.k = n > 1 ? n - 1 : 0;
}

char* argument(CommandArguments& words, int i) {
    char* const all[] = {words.a1, words.a2, words.a3, words.a4};
    return all[i];
}

// The line rebuilt with its password argument masked, so that neither the log
// nor anything else that reads `line` sees the clear text; the handler still
// gets the argument itself. Words after the password are masked too: a client
// that sends "changePassword OLD NEW" has its new password in the second word.
void maskPassword(const CommandRow& row, CommandArguments& words, char (&line)[Server::kLineSize]) {
    if ((row.flags & (kSecretA1 | kSecretA2)) == 0) return;
    const int firstSecret = (row.flags & kSecretA1) ? 0 : 1;
    std::string rebuilt = words.command;
    for (int i = 0; i < words.k; i++) {
        const bool secret = i >= firstSecret;
        rebuilt += ' ';
        rebuilt += secret ? kMask : argument(words, i);
    }
    std::snprintf(line, sizeof line, "%s", rebuilt.c_str());
}

void logCommand(const CommandRow* row, const char* line) {
    if (row != nullptr && (row->flags & kLogDetail))
        Log::detail("command: <%s>", line);
    else
        Log::info("command: <%s>", line);
}

// An upload refused before its handler runs still has its data on the way:
// they are skipped, so that a client that sends its next command without
// waiting for this reply has that command read as a command. Only a line the
// handler would accept tells the size; any other is refused as it stands.
void skipRefusedData(Server& server, const CommandRow* row, const CommandArguments& words) {
    if (row == nullptr || (row->flags & kCarriesData) == 0 || !row->arguments.allows(words.k))
        return;
    if (std::optional<int64_t> size = sizeArgument(words.a2)) server.input().skip(*size);
}

void anonymousGate(Server& server, const CommandRow* row, const CommandArguments& words) {
    if (!server.login.isAnonymous() || Config::current()->anonymousUse) return;
    if (row != nullptr && (row->flags & kAnonymousAllowed)) return;
    skipRefusedData(server, row, words);
    throw Exception("Anonymous use is not permitted.");
}

void refuseArguments(Server& server, const CommandRow& row) {
    const ArgumentRule& rule = row.arguments;
    if (rule.refusalIsReply) {
        server.error(rule.refusal, row.name);
        return;
    }
    throw Exception(rule.refusal, row.name);
}

}  // namespace

bool Server::recordProjectLine(const CommandRow* row) {
    if (!project.recording()) return false;
    if (row != nullptr && (row->flags & kProjectLine)) {
        project.record(line_);
        ok();
        return true;
    }
    if (row == nullptr || (row->flags & kKeepsProject) == 0) project.stop();
    return false;
}

void Server::dispatch() {
    openCommands_++;
    CommandArguments words;
    splitLine(line_, words);
    const CommandRow* row = findCommand(words.command);
    if (row != nullptr) maskPassword(*row, words, line_);
    for (int i = 0; i < words.k; i++)
        decodeArgument(argument(words, i), options.recording.protocol);
    logCommand(row, line_);
    anonymousGate(*this, row, words);
    if (recordProjectLine(row)) return;
    if (line_[0] == 0) throw Exception("empty command");
    if (row == nullptr || row->handler == nullptr) {
        saveLineStr();
        throw Exception("unknown command");
    }
    if (!row->arguments.allows(words.k)) {
        refuseArguments(*this, *row);
        return;
    }
    CommandContext context{*this, identity, login, options, session, project, job};
    row->handler(context, words);
}
