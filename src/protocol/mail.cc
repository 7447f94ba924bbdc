#include "protocol/mail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/log.h"
#include "foundation/descriptor.h"
#include "foundation/exception.h"
#include "foundation/process.h"
#include "foundation/time_scale.h"

namespace {

// The mail program hands the message to the mail system and ends; one that
// takes longer has hung, and the connection that sends must not wait on it.
constexpr std::chrono::seconds kMailLimit{60};

// A pipe whose read end holds the whole body and whose write end is closed,
// so the mail program reads the body and then its end. A body that does not
// fit into the pipe gives an empty read end.
Descriptor bodyPipe(const char* body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Descriptor();
    Descriptor readEnd(fds[0]);
    Descriptor writeEnd(fds[1]);
    size_t left = std::strlen(body);
    if (static_cast<size_t>(::fcntl(writeEnd.get(), F_GETPIPE_SZ)) < left) return Descriptor();
    while (left > 0) {
        ssize_t n = ::write(writeEnd.get(), body, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Descriptor();
        body += n;
        left -= static_cast<size_t>(n);
    }
    return readEnd;
}

}  // namespace

bool isSafeRecipient(const char* address) {
    if (address[0] == 0 || std::strchr("-|+", address[0]) != nullptr) return false;
    if (std::strlen(address) >= static_cast<size_t>(Process::kArgBufferSize)) return false;
    for (const char* p = address; *p != 0; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c <= ' ' || c == 0x7f || c == '/' || c == ',' || c == '|') return false;
    }
    return true;
}

bool sendMail(const char* address, const char* subject, const char* body) {
    if (!isSafeRecipient(address)) {
        Log::info("mail: refused recipient <%s>", address);
        return false;
    }
    Descriptor input = bodyPipe(body);
    if (!input.valid()) {
        Log::info("mail: cannot pass the body to the mail program");
        return false;
    }
    try {
        Process mail("mail");
        mail.addArg("%s", "-s");
        mail.addArg("%s", subject);
        mail.addArg("%s", address);
        mail.setStdin(input.release());
        mail.logArgs();
        int result = mail.run(timeScale::scaled(kMailLimit));
        if (result == 0) return true;
        Log::info("mail to <%s> failed with result %d", address, result);
    } catch (const Exception& e) {
        Log::info("mail to <%s> failed: %s", address, e.getMessage().cString());
    }
    return false;
}
