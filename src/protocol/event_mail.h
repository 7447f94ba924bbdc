// Mail to a user about their job: done, failed, or a writer that waits for
// their disc. The administrator's error mail is the record files' own.
#pragma once

#include <cstdint>
#include <string>

struct ClientLogin;
struct ClientOptions;

namespace eventMail {

// The client logged in with an account that has an address.
bool hasAddress(const ClientLogin& login);
// The events mailed to the client: its setMailOn choice, else its class's
// default; none for a client without an account address.
uint32_t wanted(const ClientLogin& login, const ClientOptions& options);

// Sends subject and body to the account's address when event (a
// mailEvent bit) is wanted, through sendMail (no shell; the address is checked
// there). Never throws; blocks while the mail program runs.
void send(const ClientLogin& login, const ClientOptions& options, uint32_t event,
          const std::string& subject, const std::string& body);

}  // namespace eventMail
