// What the server knows about one client of the recording protocol, grouped
// by the commands that change it.
#pragma once

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "foundation/string.h"
#include "recording/options.h"

class Session;

// The text of a client field that has no value.
inline constexpr char kUnknown[] = "unknown";

// The text of a client field, or kUnknown when it has none.
inline const char* orUnknown(const std::optional<String>& field) {
    return field ? field->cString() : kUnknown;
}

// Closes a stdio stream owned by a unique_ptr.
struct StreamCloser {
    void operator()(FILE* stream) const { std::fclose(stream); }
};
using Stream = std::unique_ptr<FILE, StreamCloser>;

// Each group belongs to the connection's thread; nothing here is locked.

// Who the client is: its address, found when the connection starts, and
// what the system and user commands tell. No value is shown as kUnknown.
struct ClientIdentity {
    std::optional<String> peerAddress;
    std::optional<String> clientSystem;
    std::optional<String> clientSystemVersion;
    std::optional<String> clientUserId;
    std::optional<String> clientUserName;
    bool encrypted = false;  // the connection's bytes travel encrypted (the TLS port)
};

// The name the client works under: set by login, or made by the user command
// while the client is anonymous; the password hash only by login.
struct ClientLogin {
    std::optional<String> user;
    std::optional<String> password;  // the login's password hash; none while anonymous
    std::optional<String> address;   // the account's mail address, from the login

    // Anonymous until a login stores the password hash.
    bool isAnonymous() const { return !password.has_value(); }
    // The user name, or kUnknown.
    std::string userText() const { return orUnknown(user); }
};

// The recording options of the option commands (reset when a connection
// starts, at newSession and openSession) and which tool output is echoed to
// the client.
struct ClientOptions {
    Options recording;
    bool showCdrecord = false;  // CDRECORD lines are sent
    bool showMkisofs = false;   // MKISOFS lines are sent
    // The events mailed to the account (config/limits.h mailEvent), as
    // setMailOn chose them; unset: the class's default.
    std::optional<uint32_t> mailEvents;
};

// The open session of the session commands.
struct ClientSession {
    ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;
    ~ClientSession();

    // Deletes the open session, if any: it writes its info file and gives
    // its slot back.
    void close();
    // Removes the directory of the temporary session (autoSessionName) from
    // the spool and forgets the name; failures are logged.
    void removeAutoSession();

    std::unique_ptr<Session> open;          // the open session, or none
    std::optional<String> autoSessionName;  // a temporary session's directory
    time_t openedTime = 0;                  // when the last session was opened
};

// A project being recorded (saveProject): the dispatcher writes its lines
// into the file until a command ends the recording.
struct ProjectRecorder {
    bool recording() const { return static_cast<bool>(file); }
    // Writes the line and a line end.
    void record(const char* line) const;
    void stop() { file.reset(); }

    Stream file;
};
