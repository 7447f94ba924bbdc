// The exit statuses of lyradesk (listed in its --help).
#pragma once

#include <stdexcept>
#include <string>

namespace exitstatus {
constexpr int kDone = 0;
constexpr int kRefused = 1;        // the server answered ERR, or the input cannot be sent
constexpr int kUsage = 2;          // wrong command line
constexpr int kConnection = 3;     // no connection, or it broke off
constexpr int kBurnFailed = 4;     // a burn, blank or copy job ended with ERR
constexpr int kInterrupted = 130;  // Ctrl-C
}  // namespace exitstatus

// A failure that ends the program with its exit status. The message is printed
// as it stands (an ERR reply keeps its "ERR " prefix).
class ClientError : public std::runtime_error {
  public:
    ClientError(int status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};
