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

// The same on a pseudo-terminal of the given width.
ClientRun runClientOnTerminal(const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env, int columns = 100,
                              int timeoutSeconds = 60);
