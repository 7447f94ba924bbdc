// The commands that set the recording options.
#include <optional>

#include "foundation/exception.h"
#include "protocol/arguments.h"
#include "protocol/commands.h"
#include "protocol/server.h"

// A protocol above 1 also forwards the output lines of cdrecord and mkisofs.
void setProtocolCommand(Server& server, const CommandArguments& args) {
    std::optional<int32_t> protocol = decimalArgument(args.a1);
    if (!protocol) throw Exception("invalid");
    server.options.protocol = *protocol;
    if (*protocol > 1) server.showCdrecord = server.showMkisofs = true;
    server.ok();
}
