/*
 * Runs a server as a child process with its own directory tree, port and configuration, and talks
 * to it over loopback sockets. Constructing a TestInstance lays out the files and collects env_;
 * launching spawns the process with exactly that environment. From then on pid_ carries the state:
 * above zero while there is a child to signal or reap, -1 once it has been reaped. Waiting is
 * polling, of the log, the output or the child's status, up to a deadline. LineClient keeps
 * received bytes in buffer_ between reads, so one packet may serve several lines.
 */
#include "support/instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

// A user id without a passwd entry, as in some containers, is given as its decimal number.
std::string currentUser() {
    struct passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : std::to_string(geteuid());
}

std::string currentGroup() {
    struct group* gr = getgrgid(getegid());
    return gr ? gr->gr_name : std::to_string(getegid());
}

// True when a socket of this process may bind the port on every address.
bool canBind(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Without SO_REUSEADDR the bind also fails on a port that old connections in TIME_WAIT still
    // occupy. The port is only probed: nothing holds it after the close.
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

// The lowest port the kernel gives the local end of a connection.
int firstEphemeralPort() {
    // These are the kernel's usual defaults; they stay when the file below cannot be opened.
    int first = 32768, last = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first >> last;
    return first;
}

// The descriptor is released to the caller, who has to close it.
int connectTo(int port) { return lyrtest::connectLoopback(port).release(); }

// Starts argv with the environment env, standard output and error into outPath.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& outPath) {
    // All strings are in place before cenv takes pointers into them: a later push_back could move
    // them and leave the pointers dangling.
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : envStrings) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    // Opened for appending, so a second start of the server adds to the same output. The
    // descriptor is close-on-exec, but the copies dup2 makes as 1 and 2 stay open in the new
    // program.
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        // execve does not search PATH, so argv[0] must be a path. When it fails, the child ends
        // with status 127, as a shell reports a command it cannot run; _exit keeps it from running
        // the test's own exit handlers.
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    if (out >= 0) ::close(out);
    return pid;
}

// The exit status, or 128 plus the signal number as a shell gives it: a child killed by SIGKILL
// (9) yields 137.
int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::string TestInstance::serverPath() { return std::string(LYR_BINARY_DIR) + "/src/daemon/lyrserver"; }

int TestInstance::freePort() {
    // Ports picked at random, so that tests running side by side rarely try
    // the same one; one the server then cannot bind only delays it, as it
    // tries again until the port is free.
    static std::minstd_rand random(static_cast<unsigned>(std::random_device{}()) ^
                                   static_cast<unsigned>(getpid()));
    // Staying below the ephemeral range keeps the kernel from giving the port to an outgoing
    // connection in the meantime. With a range starting at 32768, last is 32767 and the modulus
    // below is 22768, so both ends can be drawn. A range starting at 10001 or lower leaves nothing
    // to draw from and skips the loop.
    const int first = 10000, last = firstEphemeralPort() - 1;
    for (int attempt = 0; last > first && attempt < 1000; attempt++) {
        int port = first + static_cast<int>(random() % static_cast<unsigned>(last - first + 1));
        if (canBind(port)) return port;
    }
    // No room below the ephemeral range: a port the kernel picks.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0, left by the zeroed address, asks the kernel to choose; getsockname then tells which
    // port it was.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

TestInstance::TestInstance(const std::map<std::string, std::string>& settings) : port_(freePort()) {
    for (const char* d : {"etc", "spool", "log", "home", "export", "sim"})
        std::filesystem::create_directories(dir_.file(d));
    // The installation data of the configuration directory: pages, catalogues.
    std::filesystem::copy(std::string(LYR_SOURCE_DIR) + "/data", dir_.file("etc"),
                          std::filesystem::copy_options::recursive);
    writeConfig(settings);
    std::ofstream(dir_.file("etc/accounts"));  // an empty accounts file, as an installation has
    const char* path = getenv("PATH");
    // The tools' directory comes first, so that its programs are found before installed ones of
    // the same name.
    env_["PATH"] = std::string(LYR_TOOL_BIN) + ":" + (path ? path : "/usr/bin:/bin");
    env_["LyrserverConfig"] = configPath();
    env_["pidFile"] = dir_.file("lyrserver.pid");
    env_["LYRSIM_DIR"] = simDir();
    env_["HOME"] = homeDir();
    env_["LANG"] = "C";
    // The drive waits 60 times faster: a waitForCD minute lasts a second.
    env_["LYRSERVER_TEST_TIME_SCALE"] = "60";
    // The child sees nothing of the test's environment but what is copied into env_, so the time
    // zone has to be passed on explicitly.
    if (const char* tz = getenv("TZ")) env_["TZ"] = tz;
    // The test time scale of the device waits (recording/wait_timing.h).
    if (const char* scale = getenv("LYRSERVER_TEST_TIME_SCALE"))
        env_["LYRSERVER_TEST_TIME_SCALE"] = scale;
    // A sanitizer build of the server: it ends with its connection threads
    // still running (there is no orderly shutdown), which is no leak.
    const char* tsan = getenv("TSAN_OPTIONS");
    // Options already set are kept and this one is appended after a colon: "halt_on_error=1"
    // becomes "halt_on_error=1:report_thread_leaks=0".
    env_["TSAN_OPTIONS"] = std::string(tsan ? tsan : "") + (tsan ? ":" : "") + "report_thread_leaks=0";
}

// Writes the whole file anew from the defaults and the given settings; settings of an earlier call
// are not carried over.
void TestInstance::writeConfig(const std::map<std::string, std::string>& settings) {
    std::map<std::string, std::string> all = {
        {"portNo", std::to_string(port_)},
        {"simulation", "on"},
        {"user", currentUser()},
        {"group", currentGroup()},
        {"spoolDir", spoolDir()},
        {"logDir", logDir()},
        {"homeDir", homeDir()},
        {"exportDir", exportDir()},
        {"defaultFilesDir", dir_.file("etc/default_files")},
        {"cdrdaoPath", "cdrdao-dummy"},
        // mkisofs reads an earlier session through the drive's address; the
        // simulator's wrapper maps the address to the drive's image.
        {"mkisofsPath", "mkisofs-dummy"},
        {"maxMBytesInSpoolDir", "200"},
        {"maxMBytesPerSession", "100"},
        {"logLevel", "4"},
    };
    for (const auto& [k, v] : settings) all[k] = v;
    std::ofstream out(configPath());
    out << "# test instance\n";
    // An empty value drops the key, so a test can remove a default by setting it to "". The two
    // argument lists are the exception: for them an empty value is written out as a setting of its
    // own.
    for (const auto& [k, v] : all)
        if (!v.empty() || k == "cdrecordArgs" || k == "mkisofsArgs") out << k << " = " << v << "\n";
}

// Members are destroyed after this body, so the server is stopped while dir_ still exists.
TestInstance::~TestInstance() {
    if (pid_ > 0) stop();
}

bool TestInstance::start(const std::vector<std::string>& extraArgs, bool logToStdout) {
    launch(extraArgs, logToStdout);
    return waitStarted();
}

void TestInstance::launch(const std::vector<std::string>& extraArgs, bool logToStdout) {
    // Set before the process starts, because log() chooses its source by it and waitStarted polls
    // log().
    logToStdout_ = logToStdout;
    // With a launcher, its first word is the program executed, and the server's path and options
    // become its arguments; pid_ is then the launcher's process.
    std::vector<std::string> argv = launcher_;
    argv.push_back(serverPath());
    argv.push_back("--fg");
    if (logToStdout) argv.push_back("--stdout");
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    pid_ = spawn(argv, env_, dir_.file("output.txt"));
}

// False when the server ended early or the time ran out. After a timeout pid_ is kept, so the
// process can still be stopped.
bool TestInstance::waitStarted() {
    auto deadline = Clock::now() + scaledWait(std::chrono::seconds(60));
    while (pid_ > 0 && Clock::now() < deadline) {
        // The accept loop's first line: the handlers are installed by then.
        if (log().find("waiting for request...") != std::string::npos) return true;
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is reaped and its number may be reused, so nothing may signal it any more.
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Returns the decoded status, or -1 when nothing runs or the time is up; in the latter case pid_
// stays set. The child is checked before the deadline, so even a zero timeout notices one that has
// already ended.
int TestInstance::waitExit(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + scaledWait(timeout);
    while (pid_ > 0) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return decodeStatus(status);
        }
        if (Clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

int TestInstance::stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = waitExit(std::chrono::seconds(15));
    // A status of -1 alone does not tell a timeout from other results; pid_ still being set does.
    // SIGKILL cannot be caught, so the second wait normally ends at once, with 137.
    if (status == -1 && pid_ > 0) {
        kill(pid_, SIGKILL);
        status = waitExit(std::chrono::seconds(15));
    }
    return status;
}

void TestInstance::signal(int sig) const {
    // The guard matters: kill with -1 would signal every process the user is allowed to signal.
    if (pid_ > 0) kill(pid_, sig);
}

std::string TestInstance::output() const { return TempDir::read(dir_.file("output.txt")); }

namespace {

// Reads the text again every 10 ms until it contains part; false when the
// timeout passes first.
bool waitUntilContains(const std::function<std::string()>& read, const std::string& part,
                       std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + scaledWait(timeout);
    // The text is read at least once, even with a zero timeout.
    do {
        if (read().find(part) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < deadline);
    return false;
}

}  // namespace

bool TestInstance::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitUntilContains([this] { return output(); }, text, timeout);
}

std::string TestInstance::log() const {
    return logToStdout_ ? output() : TempDir::read(dir_.file("log/log"));
}

bool TestInstance::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitUntilContains([this] { return log(); }, text, timeout);
}

// Waits without a time limit, and out receives standard output and error mixed. args must not be
// empty; a name without a slash is taken from the tools' directory. Calls on one instance share
// the output file and must not overlap.
int TestInstance::runTool(const std::vector<std::string>& args, std::string* out) const {
    std::vector<std::string> argv = args;
    if (argv[0].find('/') == std::string::npos) argv[0] = std::string(LYR_TOOL_BIN) + "/" + argv[0];
    std::string outPath = dir_.file("tool-output.txt");
    // spawn appends, so the output of the previous tool has to go first.
    std::filesystem::remove(outPath);
    pid_t pid = spawn(argv, env_, outPath);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out) *out = TempDir::read(outPath);
    return decodeStatus(status);
}

LineClient::LineClient(int port, bool lyrp, int receiveBuffer, bool ipv6) {
    // receiveBuffer applies to IPv4 connections only. A failed connection leaves fd_ negative,
    // which reads report as "<eof>".
    fd_ = (ipv6 ? lyrtest::connectLoopback6(port) : lyrtest::connectLoopback(port, receiveBuffer))
              .release();
    if (fd_ >= 0 && lyrp) send("LyrP\r\n");
}

LineClient::~LineClient() { close(); }

void LineClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close harmless. Complete lines already in buffer_ can still be read.
    fd_ = -1;
}

void LineClient::shutdownSending() {
    // Closes one direction only: the server sees the end of input while its replies can still be
    // read.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void LineClient::send(const std::string& text) {
    size_t done = 0;
    while (fd_ >= 0 && done < text.size()) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a connection the
        // server has closed into an error instead of a SIGPIPE that would end the test.
        ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string LineClient::readLine(std::chrono::milliseconds timeout) {
    return readLineUntil(Clock::now() + scaledWait(timeout));
}

// Takes one line off buffer_ without its "\n"; a "\r" before it would stay. "<eof>" and
// "<timeout>" stand in for a line when none can be had. Buffered lines are handed out first, even
// past the deadline.
std::string LineClient::readLineUntil(Clock::time_point deadline) {
    while (true) {
        size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (fd_ < 0) return "<eof>";
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return "<timeout>";
        pollfd p{fd_, POLLIN, 0};
        // Nothing arrived or poll was interrupted: the loop works out the remaining time again and
        // ends there if none is left.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            // Text without a line end before the connection closed counts as a last line; the next
            // call returns "<eof>".
            if (!buffer_.empty()) {
                std::string rest = buffer_;
                buffer_.clear();
                return rest;
            }
            return "<eof>";
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

// The timeout holds for each line, not for the reply as a whole. The closing line, or the marker
// that ended the wait, is the last element.
std::vector<std::string> LineClient::readReply(std::chrono::milliseconds timeout) {
    std::vector<std::string> lines;
    while (true) {
        std::string line = readLine(timeout);
        lines.push_back(line);
        if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0 || line == "<eof>" ||
            line == "<timeout>")
            return lines;
    }
}

bool LineClient::closedByServer(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + scaledWait(timeout);
    while (Clock::now() < deadline) {
        // Lines still arriving are discarded, and all of them share one deadline, so a server that
        // keeps sending cannot prolong the wait.
        std::string line = readLineUntil(deadline);
        if (line == "<eof>") return true;
        if (line == "<timeout>") return false;
    }
    return false;
}

// Reads until the server closes the connection; at the deadline it returns what has come so far.
std::string httpExchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
    int fd = connectTo(port);
    if (fd < 0) return "<no connection>";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    auto deadline = Clock::now() + scaledWait(timeout);
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // At least 1 ms, because the deadline may pass after the loop's check and a negative
        // timeout would make poll wait forever.
        if (poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        answer.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}
