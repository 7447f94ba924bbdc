// mail: the mail sink. "mail -s SUBJECT RECIPIENT..." with the body on
// standard input keeps the message as DIR/mail/NNNN (To, Subject, a blank
// line, the body) and ends with status 0; the fault "fail" makes it refuse.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "tool.h"

namespace lyrsim {

namespace {

// Collects standard input in blocks of up to 64 KiB. A short block is taken as the end of the
// input, so no further read follows it; a read error also ends the loop and keeps what has arrived
// so far.
std::string readInput() {
    std::string body;
    char buffer[65536];
    for (;;) {
        ssize_t n = readFull(0, buffer, sizeof buffer);
        if (n <= 0) break;
        body.append(buffer, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof buffer) break;
    }
    return body;
}

}  // namespace

int mailMain(Tool& tool, const std::vector<std::string>& args) {
    std::string subject;
    std::vector<std::string> to, cc;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // These options take a value. Those of -b, -r and -a are dropped, but must be consumed
        // here or they would be counted as recipients.
        if (arg == "-s" || arg == "-c" || arg == "-b" || arg == "-r" || arg == "-a") {
            if (i + 1 >= args.size()) {
                warn("mail: option requires an argument -- '" + arg.substr(1) + "'");
                return 1;
            }
            const std::string& value = args[++i];
            if (arg == "-s") subject = value;
            if (arg == "-c") cc.push_back(value);
        } else if (startsWith(arg, "-s") && arg.size() > 2) {
            // The attached form: "-sHello" gives the subject "Hello".
            subject = arg.substr(2);
        } else if (startsWith(arg, "-") && arg.size() > 1) {
        } else {
            to.push_back(arg);
        }
    }
    if (to.empty()) {
        warn("mail: no recipients specified");
        return 1;
    }
    tool.hangIfAsked(nullptr);
    std::string body = readInput();
    bool refused = false;
    // The fault is taken inside update so that its lowered use count is stored. With no device
    // given, only faults whose device is "*" match.
    tool.state.update([&](Bus& bus) { refused = bus.takeFault("fail", tool.name, nullptr); });
    if (refused) {
        warn(tool.forms.mailFailure());
        return 1;
    }
    auto join = [](const std::vector<std::string>& list) {
        std::string text;
        for (const std::string& item : list) text += (text.empty() ? "" : ", ") + item;
        return text;
    };
    std::string message = "To: " + join(to) + "\n";
    if (!cc.empty()) message += "Cc: " + join(cc) + "\n";
    message += "Subject: " + subject + "\n\n" + body;
    std::string dir = tool.state.mailDir();
    // Choosing the number and writing the file share one lock, so two mails sent at once cannot
    // get the same number.
    tool.state.locked([&] {
        makeDirs(dir);
        long last = 0;
        // Only names made of digits count, and gaps are not refilled: 0001 and 0007 lead to 0008,
        // an empty directory to 0001.
        for (const std::string& name : listDir(dir))
            if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
                last = std::max(last, std::stol(name));
        writeFileAtomic(format("%s/%04ld", dir.c_str(), last + 1), message);
    });
    return 0;
}

}  // namespace lyrsim
