// The main thread's work once the server is set up.
#pragma once

#include <chrono>

class ServerSocket;

// How long the loop pauses after a passing shortage before it accepts again.
inline constexpr std::chrono::milliseconds kAcceptPause{250};

// Accepts connections for ever and starts one Lyrserver thread for each. A
// failure from a passing shortage (EMFILE, ENFILE, ENOBUFS, ENOMEM,
// ECONNABORTED, EINTR) is logged and accept is tried again after
// kAcceptPause; any other failure ends the process through abort(). A
// connection whose thread cannot be started is closed at once and logged.
[[noreturn]] void acceptConnections(ServerSocket& listener);
