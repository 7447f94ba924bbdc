// What the client tells about its system and its user.
#include <string>

#include "protocol/commands.h"
#include "protocol/server.h"

void systemCommand(Server& server, const CommandArguments& args) {
    if (args.k >= 1) server.clientSystem = String(args.a1);
    if (args.k >= 2) server.clientSystemVersion = String(args.a2);
    server.ok();
}

// A client without a login is named after its system and user:
// "system-name", or "system-id-name" when it gave a user id.
void userCommand(Server& server, const CommandArguments& args) {
    if (args.k >= 1 && std::string_view(args.a1) != "noID") server.clientUserId = String(args.a1);
    if (args.k >= 2) server.clientUserName = String(args.a2);
    if (!server.user) {
        std::string name = orUnknown(server.clientSystem);
        if (server.clientUserId) name = name + "-" + server.clientUserId->cString();
        name = name + "-" + orUnknown(server.clientUserName);
        server.user = String(std::string_view(name));
    }
    server.ok();
}
