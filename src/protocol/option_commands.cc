// The commands that set the recording options. The flag commands only switch
// on (setOptionFlag in commands.h); only resetOptions switches off. A refused
// value leaves the option as it was, so it never reaches a job.
#include <algorithm>
#include <optional>
#include <string_view>

#include "config/config.h"
#include "foundation/exception.h"
#include "protocol/arguments.h"
#include "protocol/commands.h"
#include "protocol/server.h"
#include "recording/mkisofs.h"
#include "spool/client_name.h"

namespace {

constexpr char kInvalidArgument[] = "missing or invalid argument";

}  // namespace

template <int32_t Options::*Flag>
void setOptionFlag(Server& server, const CommandArguments&) {
    server.options.*Flag = 1;
    server.ok();
}
template void setOptionFlag<&Options::blankTOC>(Server&, const CommandArguments&);
template void setOptionFlag<&Options::burnOffline>(Server&, const CommandArguments&);
template void setOptionFlag<&Options::closeCD>(Server&, const CommandArguments&);
template void setOptionFlag<&Options::dao>(Server&, const CommandArguments&);
template void setOptionFlag<&Options::format>(Server&, const CommandArguments&);
template void setOptionFlag<&Options::hfs>(Server&, const CommandArguments&);
template void setOptionFlag<&Options::joliet>(Server&, const CommandArguments&);
template void setOptionFlag<&Options::laserOff>(Server&, const CommandArguments&);
template void setOptionFlag<&Options::rockRidge>(Server&, const CommandArguments&);

void resetOptionsCommand(Server& server, const CommandArguments&) {
    server.options.resetOptions();
    server.ok();
}

void setShowCdrecordCommand(Server& server, const CommandArguments&) {
    server.showCdrecord = true;
    server.ok();
}

void setShowMkisofsCommand(Server& server, const CommandArguments&) {
    server.showMkisofs = true;
    server.ok();
}

// A protocol above 1 also forwards the output lines of cdrecord and mkisofs.
void setProtocolCommand(Server& server, const CommandArguments& args) {
    std::optional<int32_t> protocol = decimalArgument(args.a1);
    if (!protocol) throw Exception("invalid");
    server.options.protocol = *protocol;
    if (*protocol > 1) server.showCdrecord = server.showMkisofs = true;
    server.ok();
}

// A name inside the session, stored without its leading "/" characters. A
// name of nothing but "/" names no file and is refused like a missing one.
void setBootImageCommand(Server& server, const CommandArguments& args) {
    checkClientName(args.a1);
    std::string_view name = args.a1;
    name.remove_prefix(std::min(name.find_first_not_of('/'), name.size()));
    if (name.empty()) throw Exception("setBootImage <filename>");
    server.options.bootImage = String(name);
    server.ok();
}

void setCopiesCommand(Server& server, const CommandArguments& args) {
    std::optional<int32_t> copies = decimalArgument(args.a1);
    if (!copies || *copies < 1 || *copies > Config::current()->maxCopies) {
        server.error(kInvalidArgument);
        return;
    }
    server.options.copies = *copies;
    server.ok();
}

// Any word but the two DVD media means a CD.
void setMediumCommand(Server& server, const CommandArguments& args) {
    std::string_view medium = args.a1;
    server.options.medium = medium == "DVDplusRW" ? 4 : medium == "DVDplusR" ? 5 : 0;
    server.ok();
}

// 1 to 50 is taken, and then lowered to maxSpeed.
void setSpeedCommand(Server& server, const CommandArguments& args) {
    std::optional<int32_t> speed = decimalArgument(args.a1);
    if (!speed || *speed < 1 || *speed > 50) {
        server.error(kInvalidArgument);
        return;
    }
    server.options.speed = std::min(*speed, Config::current()->maxSpeed);
    server.ok();
}

void setVerifyCommand(Server& server, const CommandArguments&) {
    if (!Config::current()->verify) {
        server.error("not supported");
        return;
    }
    server.options.verify = 1;
    server.ok();
}

// mkisofs refuses a volume ID longer than ISO 9660 holds: refused here, it
// never fails a burn.
void setVolumeIDCommand(Server& server, const CommandArguments& args) {
    if (std::string_view(args.a1).size() > kMaxVolumeIDBytes) {
        server.error("volume ID too long (at most %zu bytes)", kMaxVolumeIDBytes);
        return;
    }
    server.options.volumeID = String(args.a1);
    server.ok();
}
