// Running the lyradesk program in the tests: on pipes, or on a pseudo-terminal.
#pragma once

#include <map>
#include <string>
#include <vector>

struct ClientRun {
    int status = -1;  // exit status; 128 + signal when killed; -1 after the time limit
    std::string out;  // standard output (on a terminal: everything the terminal got)
    std::string err;  // standard error (empty on a terminal)
};

// Runs lyradesk with args, the environment of the test plus env, standard
// input from /dev/null; kills it after timeoutSeconds.
ClientRun runClient(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {}, int timeoutSeconds = 60);

// Runs a program (found through PATH) with its standard output captured;
// standard error is left as it is.
ClientRun runProgram(const std::vector<std::string>& argv, int timeoutSeconds = 60);

// A client running in the background, its output on pipes.
class RunningClient {
  public:
    RunningClient(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env);
    ~RunningClient();
    // Waits until standard output or error holds text; false after the limit.
    bool waitForOutput(const std::string& text, int timeoutSeconds = 30);
    void signal(int sig);
    // Waits for the end (kills it after the limit) and returns what it did.
    ClientRun finish(int timeoutSeconds = 60);

  private:
    void readAvailable(int timeoutMs);
    int pid_ = -1;
    int out_ = -1, err_ = -1;
    ClientRun run_;
};

// The same on a pseudo-terminal of the given width. With a prompt, input is
// typed once the terminal shows the prompt.
ClientRun runClientOnTerminal(const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env, int columns = 100,
                              int timeoutSeconds = 60, const std::string& prompt = "",
                              const std::string& input = "");
