// The program's entry: the command line, the start as root and the change to
// the configured user, then the accept loop.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "config/config.h"
#include "daemon/accept_loop.h"
#include "daemon/initialize.h"
#include "daemon/signals.h"
#include "daemon/tls_port.h"
#include "foundation/exception.h"
#include "foundation/log.h"
#include "foundation/server_socket.h"
#include "foundation/version.h"

namespace {

struct StartOptions {
    bool foreground = false;  // --fg
    bool toStdout = false;    // --stdout
};

// False when an argument is none of the options.
bool parseArguments(int argc, char** argv, StartOptions& options) {
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--fg") == 0)
            options.foreground = true;
        else if (std::strcmp(argv[i], "--stdout") == 0)
            options.toStdout = true;
        else
            return false;
    }
    return true;
}

void printUsage(const char* program) {
    std::printf("%s %s\n", kProgramName, kVersion);
    std::printf("Usage: %s [options]\n", program);
    std::printf("\t--fg\t\tdo not go to the background\n");
    std::printf("\t--stdout\twrite the log to stdout\n");
    std::printf("\n");
}

// The parent ends at once; when the fork fails the server stays in the foreground.
void goToBackground() {
    if (fork() > 0) _exit(0);
}

// Skipped when the file cannot be written.
void writePidFile() {
    const char* path = std::getenv("pidFile");
    if (path == nullptr) path = "/var/run/Lyrserver.pid";
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char text[32];
    int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (::write(fd, text, static_cast<size_t>(length)) < 0) {
        // skipped like a file that cannot be opened
    }
    ::close(fd);
}

// A server started without root keeps its own ids, so the results are not checked.
void becomeConfiguredUser(const Config& config) {
    if (initgroups(config.user.cString(), static_cast<gid_t>(config.gid)) != 0) {
    }
    if (setgid(static_cast<gid_t>(config.gid)) != 0) {
    }
    if (setuid(static_cast<uid_t>(config.uid)) != 0) {
    }
}

void logBanner() {
    time_t now = time(nullptr);
    char when[64] = "";
    ctime_r(&now, when);  // ends with a newline, which the log shows as "<br>"
    Log::log(1, emptyString.append("*** ")
                    ->append(kProgramName)
                    ->append(" ")
                    ->append(kVersion)
                    ->append(", ")
                    ->append(when));
    char ids[128];
    std::snprintf(ids, sizeof ids, "uid = %d, euid = %d, gid = %d, egid = %d",
                  static_cast<int>(getuid()), static_cast<int>(geteuid()),
                  static_cast<int>(getgid()), static_cast<int>(getegid()));
    Log::log(1, ids);
}

// While still root: the main log files go to the configured user, and the
// private set-user-id copy of cdrdao is installed (which changes cdrdaoPath).
void prepareAsRoot() {
    auto config = std::make_shared<Config>(*Config::current());
    config->chownLogFiles();
    config->installCdrdao();
    Config::publish(config);
}

// Everything up to the accept loop; its errors end the program.
[[noreturn]] void startServer(const StartOptions& options) {
    prepareAsRoot();
    std::shared_ptr<const Config> config = Config::current();
    const int port = config->getActiveInt("portNo") & 0xFFFF;
    const std::string address = config->listenAddress.value_or(String()).cString();
    std::unique_ptr<ServerSocket> listener;
    long heldSeconds = -1;  // how long the port was held by another program
    try {
        listener = std::make_unique<ServerSocket>(port, 1, std::chrono::milliseconds(0), address);
    } catch (const Exception&) {
        // The port is held: the retries say so, on standard output when
        // the log goes there, else on standard error (the journal under
        // systemd), since the log file is opened only as the configured
        // user, below.
        if (options.toStdout)
            Log::open(true, nullptr);
        else
            Log::openStandardError();
        const auto retriesBegan = std::chrono::steady_clock::now();
        listener = std::make_unique<ServerSocket>(port, ServerSocket::kBindAttempts,
                                                  ServerSocket::kBindPause, address);
        heldSeconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::steady_clock::now() - retriesBegan)
                                            .count());
    }
    // The TLS port and its key are taken while the server still runs as
    // root; a certificate that does not load stops the start.
    std::unique_ptr<ServerSocket> tlsListener;
    if (config->tlsPortNo != 0) {
        tlsPort::load();
        tlsListener = std::make_unique<ServerSocket>(config->tlsPortNo, ServerSocket::kBindAttempts,
                                                     ServerSocket::kBindPause, address);
    }
    becomeConfiguredUser(*config);
    umask(077);
    unsetenv("HOME");  // the reload sets it again from homeDir
    Log::open(options.toStdout, config->logDir.cString());
    logBanner();
    // The log file learns of a held port too, once it is open.
    if (heldSeconds >= 0)
        Log::log(1, emptyString.append("port ")
                        ->append(int32_t{port})
                        ->append(" was held by another program; bound after ")
                        ->append(int32_t{static_cast<int32_t>(heldSeconds)})
                        ->append(" s of retries"));
    initializeProtocol();
    if (tlsListener) tlsPort::keepForCurrent();
    installSignalHandlers();
    Acceptor::run(*listener, tlsListener.get());
}

}  // namespace

int main(int argc, char** argv) {
    StartOptions options;
    if (!parseArguments(argc, argv, options)) {
        printUsage(argv[0]);
        return 0;
    }
    if (!options.foreground) goToBackground();
    writePidFile();
    try {
        startServer(options);
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProgramName, e.getMessage().cString());
        return 1;
    }
}
