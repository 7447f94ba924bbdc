// The command table of the recording protocol: one row per command word with
// its argument rule, its flags and its handler.
#pragma once

#include <cstdint>
#include <span>

class JobContext;
class Server;
struct ClientIdentity;
struct ClientLogin;
struct ClientOptions;
struct ClientSession;
struct ProjectRecorder;

// The words of one command line: the command and up to four arguments, split
// at blanks; the arguments decoded for the client's protocol.
struct CommandArguments {
    static constexpr int kWordSize = 2048;  // a word holds at most 2047 characters
    char command[kWordSize] = {};
    char a1[kWordSize] = {};
    char a2[kWordSize] = {};
    char a3[kWordSize] = {};
    char a4[kWordSize] = {};
    int32_t k = 0;  // number of arguments given; the others are ""
};

// What a handler works with: the connection it answers on, and the client's
// state in its groups; each handler uses the groups its command changes or
// reads. Made by the dispatcher for one command line.
struct CommandContext {
    Server& connection;  // replies, the command line, the input (uploads), the end
    ClientIdentity& identity;
    ClientLogin& login;
    ClientOptions& options;
    ClientSession& session;
    ProjectRecorder& project;
    JobContext& job;  // the recording jobs of the connection
};

// A command's work after the dispatcher's common steps. The argument count is
// already checked; the final reply is ok()/error() or an Exception.
using CommandHandler = void (*)(CommandContext& cx, const CommandArguments& args);

// Row flags.
enum CommandFlag : uint32_t {
    kAnonymousAllowed = 1u << 0,  // runs for an anonymous client while anonymousUse is off
    kProjectLine = 1u << 1,       // while a project is recorded: written into it instead of run
    kKeepsProject = 1u << 2,      // runs without ending the recording of a project
    kLogDetail = 1u << 3,         // its line is logged at level 4 (Log::detail), not 3
    kSecretA1 = 1u << 4,          // a1 is a password: masked in the log and in `line`
    kSecretA2 = 1u << 5,          // a2 is a password
    kCarriesData = 1u << 6,       // a2 announces that many bytes of data after the line
};

// The argument counts a command accepts, and how any other count is refused.
struct ArgumentRule {
    int8_t min;
    int8_t max;
    const char* refusal;  // a format; its one "%s", if any, is the command word
    bool refusalIsReply;  // sent as the final ERR line itself rather than raised
    constexpr bool allows(int32_t k) const { return k >= min && k <= max; }
};

inline constexpr char kErrorInCommand[] = "error in command";
inline constexpr ArgumentRule kAnyArguments{0, 4, nullptr, false};
constexpr ArgumentRule exactly(int8_t n, const char* refusal = kErrorInCommand) {
    return {n, n, refusal, false};
}
constexpr ArgumentRule atMost(int8_t n) {
    return {0, n, kErrorInCommand, false};
}
constexpr ArgumentRule between(int8_t min, int8_t max) {
    return {min, max, kErrorInCommand, false};
}
// Exactly n arguments; any other count gets `reply` as its final ERR line.
constexpr ArgumentRule exactlyElseReply(int8_t n, const char* reply) {
    return {n, n, reply, true};
}

// One command word. A row without a handler is a command this server does not
// implement: its word is answered "unknown command" like a word that is no
// command, after the same common steps (logging, anonymous gate, project).
struct CommandRow {
    const char* name;
    ArgumentRule arguments;
    uint32_t flags;
    CommandHandler handler;
};

// The row of a command word (exact, case-sensitive), or nullptr.
const CommandRow* findCommand(const char* word);
// Every row, in byte order of the names.
std::span<const CommandRow> commandTable();
