// Commands that only answer or end the connection.
#include "foundation/log.h"
#include "protocol/commands.h"
#include "protocol/server.h"

void noopCommand(CommandContext& cx, const CommandArguments&) {
    cx.connection.ok();
}

void quitCommand(CommandContext& cx, const CommandArguments&) {
    Log::info("connection terminated by client");
    cx.connection.ok();
    cx.connection.finish();
}
