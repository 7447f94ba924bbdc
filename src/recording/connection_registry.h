// The live connections of the recording protocol, for the status pages.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "foundation/mutex.h"

// What the status pages show of one connection: copies, never a pointer into
// the connection, so a reader may hold them after the connection is gone.
struct ConnectionEntry {
    int32_t number = 0;
    std::string user;         // "unknown" until the client names itself or logs in
    std::string peerAddress;  // "unknown" when it could not be found
    time_t startTime = 0;
    int32_t reader = -1;  // index of the reader the connection holds; -1: none
    int32_t writer = -1;  // index of the writer it holds or has reserved; -1: none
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

    // The connections alive now, in the order of their numbers, with the
    // reader and writer each one holds according to the device slots.
    std::vector<ConnectionEntry> snapshot() const;

  private:
    ConnectionRegistry() = default;

    mutable Mutex mutex_;
    std::map<int32_t, ConnectionEntry> entries_ GUARDED_BY(mutex_);
};
