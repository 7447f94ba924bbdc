// The main thread's work once the server is set up.
#pragma once

#include <chrono>
#include <cstddef>

class ServerSocket;

// The stack of a connection thread. The deepest paths measured (a burn, an
// MP3 upload, a configuration reload from the pages, which copies cdrdao
// through a 64 KB buffer) use up to about 120 KB; the rest is margin. A
// small stack is cheap to start, and the C library keeps the stacks of ended
// threads for the next ones. The sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kConnectionStack = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr size_t kConnectionStack = 1024 * 1024;
#else
inline constexpr size_t kConnectionStack = 256 * 1024;
#endif
#else
inline constexpr size_t kConnectionStack = 256 * 1024;
#endif

// How long the loop pauses after a passing shortage before it accepts again.
inline constexpr std::chrono::milliseconds kAcceptPause{250};

// Accepts connections for ever and starts one Lyrserver thread for each. A
// failure from a passing shortage (EMFILE, ENFILE, ENOBUFS, ENOMEM,
// ECONNABORTED, EINTR) is logged and accept is tried again after
// kAcceptPause; any other failure ends the process through abort(). A
// connection whose thread cannot be started is closed at once and logged.
[[noreturn]] void acceptConnections(ServerSocket& listener);
