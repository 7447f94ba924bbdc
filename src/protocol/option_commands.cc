// The commands that set the recording options. The flag commands only switch
// on (setOptionFlag in commands.h); only resetOptions switches off. A refused
// value leaves the option as it was, so it never reaches a job.
#include <algorithm>
#include <optional>
#include <string_view>

#include "config/config.h"
#include "config/limits.h"
#include "foundation/exception.h"
#include "protocol/account_limits.h"
#include "protocol/arguments.h"
#include "protocol/commands.h"
#include "protocol/event_mail.h"
#include "protocol/server.h"
#include "recording/mkisofs.h"
#include "recording/scheduling.h"
#include "spool/client_name.h"

namespace {

constexpr char kInvalidArgument[] = "missing or invalid argument";

}  // namespace

template <int32_t Options::*Flag>
void setOptionFlag(CommandContext& cx, const CommandArguments&) {
    cx.options.recording.*Flag = 1;
    cx.connection.ok();
}
template void setOptionFlag<&Options::blankTOC>(CommandContext&, const CommandArguments&);
template void setOptionFlag<&Options::burnOffline>(CommandContext&, const CommandArguments&);
template void setOptionFlag<&Options::closeCD>(CommandContext&, const CommandArguments&);
template void setOptionFlag<&Options::dao>(CommandContext&, const CommandArguments&);
template void setOptionFlag<&Options::format>(CommandContext&, const CommandArguments&);
template void setOptionFlag<&Options::hfs>(CommandContext&, const CommandArguments&);
template void setOptionFlag<&Options::joliet>(CommandContext&, const CommandArguments&);
template void setOptionFlag<&Options::laserOff>(CommandContext&, const CommandArguments&);
template void setOptionFlag<&Options::rockRidge>(CommandContext&, const CommandArguments&);

void resetOptionsCommand(CommandContext& cx, const CommandArguments&) {
    cx.options.recording.resetOptions();
    cx.connection.ok();
}

void setShowCdrecordCommand(CommandContext& cx, const CommandArguments&) {
    cx.options.showCdrecord = true;
    cx.connection.ok();
}

void setShowMkisofsCommand(CommandContext& cx, const CommandArguments&) {
    cx.options.showMkisofs = true;
    cx.connection.ok();
}

// A protocol above 1 also forwards the output lines of cdrecord and mkisofs.
void setProtocolCommand(CommandContext& cx, const CommandArguments& args) {
    std::optional<int32_t> protocol = decimalArgument(args.a1);
    if (!protocol) throw Exception("invalid");
    cx.options.recording.protocol = *protocol;
    if (*protocol > 1) cx.options.showCdrecord = cx.options.showMkisofs = true;
    cx.connection.ok();
}

// A name inside the session, stored without its leading "/" characters. A
// name of nothing but "/" names no file and is refused like a missing one.
void setBootImageCommand(CommandContext& cx, const CommandArguments& args) {
    checkClientName(args.a1);
    std::string_view name = args.a1;
    name.remove_prefix(std::min(name.find_first_not_of('/'), name.size()));
    if (name.empty()) throw Exception("setBootImage <filename>");
    cx.options.recording.bootImage = String(name);
    cx.connection.ok();
}

void setCopiesCommand(CommandContext& cx, const CommandArguments& args) {
    std::optional<int32_t> copies = decimalArgument(args.a1);
    if (!copies || *copies < 1 || *copies > Config::current()->maxCopies) {
        cx.connection.error(kInvalidArgument);
        return;
    }
    accountLimits::checkCopies(cx, *copies);
    cx.options.recording.copies = *copies;
    cx.connection.ok();
}

// The events mailed to the account's address for this connection's jobs.
void setMailOnCommand(CommandContext& cx, const CommandArguments& args) {
    const std::optional<uint32_t> events = mailEvent::parse(args.a1);
    if (!events) throw Exception("setMailOn done,failed,waiting | none");
    if (*events != 0 && !eventMail::hasAddress(cx.login))
        throw Exception("no mail address: log in with an account that has one");
    cx.options.mailEvents = *events;
    cx.connection.ok();
}

// Any word but the two DVD media means a CD.
void setMediumCommand(CommandContext& cx, const CommandArguments& args) {
    std::string_view medium = args.a1;
    const int32_t code = medium == "DVDplusRW" ? 4 : medium == "DVDplusR" ? 5 : 0;
    accountLimits::checkMedium(cx, code);
    cx.options.recording.medium = code;
    cx.connection.ok();
}

// 1 to 50 is taken, and then lowered to maxSpeed.
void setSpeedCommand(CommandContext& cx, const CommandArguments& args) {
    std::optional<int32_t> speed = decimalArgument(args.a1);
    if (!speed || *speed < 1 || *speed > 50) {
        cx.connection.error(kInvalidArgument);
        return;
    }
    accountLimits::checkSpeed(cx, *speed);
    cx.options.recording.speed = std::min(*speed, Config::current()->maxSpeed);
    cx.connection.ok();
}

void setVerifyCommand(CommandContext& cx, const CommandArguments&) {
    if (!Config::current()->verify) {
        cx.connection.error("not supported");
        return;
    }
    cx.options.recording.verify = 1;
    cx.connection.ok();
}

// 0 leaves the choice to the server; 1 to writerCount asks for that writer,
// refused when it cannot write the medium set so far (a medium set after it
// is checked again when the job starts).
void setWriterCommand(CommandContext& cx, const CommandArguments& args) {
    const Config& config = *Config::current();
    std::optional<int32_t> writer = decimalArgument(args.a1);
    if (!writer || *writer < 0 || *writer > config.writerCount) {
        cx.connection.error(kInvalidArgument);
        return;
    }
    const WriterChoice choice = writerPossible(config, cx.options.recording.medium, *writer);
    if (*writer > 0 && choice.action == WriterChoice::Action::refuse) {
        cx.connection.error("%s", choice.refusal.c_str());
        return;
    }
    cx.options.recording.writer = *writer;
    cx.connection.ok();
}

// mkisofs refuses a volume ID longer than ISO 9660 holds: refused here, it
// never fails a burn.
void setVolumeIDCommand(CommandContext& cx, const CommandArguments& args) {
    if (std::string_view(args.a1).size() > kMaxVolumeIDBytes) {
        cx.connection.error("volume ID too long (at most %zu bytes)", kMaxVolumeIDBytes);
        return;
    }
    cx.options.recording.volumeID = String(args.a1);
    cx.connection.ok();
}
