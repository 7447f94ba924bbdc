// Commands that only answer or end the connection.
#include "foundation/log.h"
#include "protocol/commands.h"
#include "protocol/server.h"

void noopCommand(Server& server, const CommandArguments&) {
    server.ok();
}

void quitCommand(Server& server, const CommandArguments&) {
    Log::info("connection terminated by client");
    server.ok();
    server.finished = true;
}
