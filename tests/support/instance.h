// Test harness: a temporary, self-contained server instance running the real
// lyrserver binary on a free loopback port, and line clients that speak to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait_scale.h"

// A directory holding etc/config, spool, log, home, export, the simulator's
// state (sim) and the pid file; `simulation=on`, `user` and `group` of the
// account running the tests, PATH starting with the build's tool folder, and
// the drive waits run 60 times faster (LYRSERVER_TEST_TIME_SCALE).
class TestInstance {
public:
    // Settings given here are written after the defaults and so override them.
    explicit TestInstance(const std::map<std::string, std::string>& settings = {});
    ~TestInstance();  // SIGTERM, then SIGKILL after 15 s; removes the directory
    TestInstance(const TestInstance&) = delete;
    TestInstance& operator=(const TestInstance&) = delete;

    // Starts `lyrserver --fg --stdout` (plus extra arguments) and waits until it
    // is set up: its accept loop has logged "waiting for request...". False when
    // it exited before that. Every limit of the instance and of its clients is
    // scaled by testWaitScale(); the defaults leave room for a loaded machine.
    // With logToStdout false the server runs without --stdout and logs into
    // logDir()/log.
    bool start(const std::vector<std::string>& extraArgs = {}, bool logToStdout = true);
    // The two halves of start(): start the process, then wait until it is set
    // up (false when the server exited first or 60 s passed).
    void launch(const std::vector<std::string>& extraArgs = {}, bool logToStdout = true);
    bool waitStarted();
    // Starts the server through a launcher (for example setpriv to run it as
    // another user): the launcher's words come before the server's path.
    void setLauncher(const std::vector<std::string>& launcher) { launcher_ = launcher; }
    // SIGTERM and wait; returns the exit status (128 + signal when killed).
    int stop();
    // Sends a signal to the running server.
    void signal(int sig) const;
    // Waits for the process to end on its own; returns the status or -1 on timeout.
    int waitExit(std::chrono::milliseconds timeout);

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& dir() const { return dir_.path(); }
    std::string configPath() const { return dir_.file("etc/config"); }
    std::string configDir() const { return dir_.file("etc"); }
    std::string spoolDir() const { return dir_.file("spool"); }
    std::string logDir() const { return dir_.file("log"); }
    std::string homeDir() const { return dir_.file("home"); }
    std::string exportDir() const { return dir_.file("export"); }
    std::string simDir() const { return dir_.file("sim"); }
    std::string mailDir() const { return dir_.file("sim/mail"); }
    // Everything the server wrote to standard output and error.
    std::string output() const;
    // Waits until the output contains text; false on timeout.
    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // The server's log: the output, or logDir()/log when it logs into its file.
    std::string log() const;
    bool waitForLog(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Environment the server runs with (also for running the simulator's tools).
    const std::map<std::string, std::string>& environment() const { return env_; }
    // Runs a tool of the build's tool folder (e.g. lyrsim) with the instance's
    // environment; returns its exit status and fills out with its output.
    int runTool(const std::vector<std::string>& args, std::string* out = nullptr) const;

    static std::string serverPath();
    // A port nothing listens on, below the kernel's range of ephemeral ports:
    // the local end of an outgoing connection never takes it before the
    // server binds it.
    static int freePort();

private:
    void writeConfig(const std::map<std::string, std::string>& settings);

    TempDir dir_;
    int port_;
    pid_t pid_ = -1;
    bool logToStdout_ = true;
    std::vector<std::string> launcher_;
    std::map<std::string, std::string> env_;
};

// A client of the recording protocol: connects, skips the 10-second wait with
// the "LyrP" request line and reads the greeting.
class LineClient {
public:
    // Connects to 127.0.0.1:port ([::1]:port with ipv6). With lyrp false
    // nothing is sent (the server then greets after its wait). A
    // receiveBuffer above 0 is the socket's SO_RCVBUF, set before it connects
    // (a client that takes little at a time; IPv4 only).
    explicit LineClient(int port, bool lyrp = true, int receiveBuffer = 0, bool ipv6 = false);
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    void send(const std::string& text);  // raw bytes
    // Ends the sending direction: the server reads the end of its input.
    void shutdownSending();
    void sendLine(const std::string& line) { send(line + "\n"); }
    // Next line without its newline; "<eof>" at the end, "<timeout>" after the limit.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Lines up to and including the final OK or ERR line.
    std::vector<std::string> readReply(
        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::vector<std::string> command(const std::string& line) {
        sendLine(line);
        return readReply();
    }
    // The final line of a command ("OK ...", "ERR ...").
    std::string final(const std::string& line) { return command(line).back(); }
    // True when the server closed the connection (within the timeout).
    bool closedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    void close();
    int fd() const { return fd_; }

private:
    std::string readLineUntil(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
};

// A plain HTTP/1.0 exchange: sends the request text as it is and returns
// everything the server answered until it closed the connection.
std::string httpExchange(int port, const std::string& request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
