// The live connections of the recording protocol, for the status pages.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "foundation/mutex.h"

// The queue a connection waits in (ConnectionEntry::waitingFor).
enum class QueueKind : int32_t { none, session, writer, reader };
// "session", "writer", "reader", or "" for none.
const char* queueKindName(QueueKind kind);

// What the status pages show of one connection: copies, never a pointer into
// the connection, so a reader may hold them after the connection is gone.
struct ConnectionEntry {
    int32_t number = 0;
    std::string user;         // "unknown" until the client names itself or logs in
    std::string peerAddress;  // "unknown" when it could not be found
    time_t startTime = 0;
    int32_t reader = -1;  // index of the reader the connection holds; -1: none
    int32_t writer = -1;  // index of the writer it holds or has reserved; -1: none
    // While it waits in a queue: which one, since when, its rank (1: next
    // when a slot frees) and the medium it needs ("" when none).
    QueueKind waitingFor = QueueKind::none;
    time_t waitingSince = 0;
    int32_t rank = 0;
    std::string medium;
};

// One process-wide registry. A connection enters when its handler is built
// and leaves when it is destroyed; its thread updates the user text. Every
// operation takes the registry's mutex for a moment; nothing waits while it is
// held.
class ConnectionRegistry {
  public:
    static ConnectionRegistry& instance();

    void enter(int32_t number, std::string peerAddress, time_t startTime);
    void setUser(int32_t number, const std::string& user);
    void leave(int32_t number);
    // A wait in a queue begins (since now, rank 0 until setRank) or ends.
    // beginWait does nothing and returns false when the connection waits
    // already, so that a wait inside a wait keeps the outer one's start.
    bool beginWait(int32_t number, QueueKind kind, std::string medium);
    void setRank(int32_t number, int32_t rank);
    void endWait(int32_t number);

    // Marks the connection as waiting for the lifetime of the object (when it
    // was not waiting already).
    class Wait {
      public:
        Wait(int32_t number, QueueKind kind, std::string medium)
            : number_(number), owner_(instance().beginWait(number, kind, std::move(medium))) {}
        ~Wait() {
            if (owner_) instance().endWait(number_);
        }
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;

      private:
        const int32_t number_;
        const bool owner_;
    };

    // The connections alive now, in the order of their numbers, with the
    // reader and writer each one holds according to the device slots.
    std::vector<ConnectionEntry> snapshot() const;

  private:
    ConnectionRegistry() = default;

    mutable Mutex mutex_;
    std::map<int32_t, ConnectionEntry> entries_ GUARDED_BY(mutex_);
};
