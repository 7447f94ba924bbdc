#include "protocol/event_mail.h"

#include <optional>

#include "config/limits.h"
#include "protocol/account_limits.h"
#include "protocol/client_state.h"
#include "protocol/mail.h"

namespace eventMail {

bool hasAddress(const ClientLogin& login) {
    return !login.isAnonymous() && login.address && login.address->length() > 0;
}

uint32_t wanted(const ClientLogin& login, const ClientOptions& options) {
    if (!hasAddress(login)) return 0;
    if (options.mailEvents) return *options.mailEvents;
    const std::optional<LimitClass> c = accountLimits::classOf(login);
    return c ? c->mail : 0;
}

// The body holds client texts (a session's name): control characters become
// blanks, and no line begins with "~", which some mail programs read as a
// command.
void send(const ClientLogin& login, const ClientOptions& options, uint32_t event,
          const std::string& subject, const std::string& body) {
    if ((wanted(login, options) & event) == 0) return;
    std::string text;
    bool lineStart = true;
    for (char c : body) {
        if (lineStart && c == '~') text += ' ';
        const bool control = (static_cast<unsigned char>(c) < ' ' && c != '\n') || c == 0x7f;
        text += control ? ' ' : c;
        lineStart = c == '\n';
    }
    sendMail(login.address->cString(), subject.c_str(), text.c_str());
}

}  // namespace eventMail
